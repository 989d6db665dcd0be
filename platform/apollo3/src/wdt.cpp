// The watchdog on the simulated chip: the reset scheduled at the counter's
// end, moved by every restart. It lives in RAM like the firmware, so a
// reset finds it stopped.
#include "am_mcu_apollo.h"
#include "sim/sim.h"

namespace {

am_hal_wdt_config_t config = {};
bool configured = false;
bool running = false;
sim::EventId expiry = 0;

uint32_t clock_hz() {
  switch (config.ui32Config & 0x03000000u) {
    case AM_HAL_WDT_LFRC_CLK_128HZ:
      return 128;
    case AM_HAL_WDT_LFRC_CLK_16HZ:
      return 16;
    default:
      return 1;
  }
}

void bite(void*, uint32_t) {
  sim::log("WDT: the counter reached 0, the chip resets");
  sim::system_reset();
}

void reload() {
  if (expiry != 0) sim::cancel(expiry);
  expiry = 0;
  if ((config.ui32Config & AM_HAL_WDT_ENABLE_RESET) == 0) return;
  const uint64_t hz = clock_hz();
  const uint64_t count = config.ui16ResetCount & 0xFFu;
  expiry = sim::schedule(sim::now() + (count * 1000000ull + hz - 1) / hz, bite, nullptr);
}

}  // namespace

extern "C" uint32_t am_hal_wdt_init(const am_hal_wdt_config_t* cfg) {
  if (cfg == nullptr || (cfg->ui32Config & 0x03000000u) == 0 ||
      (cfg->ui16ResetCount & 0xFFu) == 0 || cfg->ui16ResetCount > 0xFFu) {
    return AM_HAL_STATUS_INVALID_ARG;
  }
  config = *cfg;
  configured = true;
  if (running) reload();
  return AM_HAL_STATUS_SUCCESS;
}

extern "C" void am_hal_wdt_start(void) {
  if (!configured) return;
  running = true;
  reload();
}

extern "C" void am_hal_wdt_restart(void) {
  if (running) reload();
}
