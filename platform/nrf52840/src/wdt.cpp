// The WDT on the simulated chip: the reset scheduled at the counter's end,
// moved when every allocated channel has been fed since the last reload.
// It lives in RAM like the firmware, so a reset finds it stopped.
#include "nrf_drv_wdt.h"
#include "sim/sim.h"

namespace {

constexpr uint64_t kLfclkHz = 32768;

bool initialised = false;
bool running = false;
uint32_t crv = 0;  // counter reload value, 32 kHz ticks
nrf_drv_wdt_event_handler_t handler = nullptr;
uint8_t channels = 0;  // allocated, one bit each
uint8_t fed = 0;       // fed since the last reload
sim::EventId expiry = 0;

void bite(void*, uint32_t) {
  sim::log("WDT: the counter reached 0, the chip resets");
  // The handler's two ticks are spent before the reset.
  if (handler != nullptr) handler();
  sim::system_reset();
}

void reload() {
  if (expiry != 0) sim::cancel(expiry);
  expiry = sim::schedule(sim::now() + (crv * 1000000ull + kLfclkHz - 1) / kLfclkHz, bite, nullptr);
  fed = 0;
}

}  // namespace

extern "C" ret_code_t nrf_drv_wdt_init(const nrf_drv_wdt_config_t* p_config,
                                       nrf_drv_wdt_event_handler_t wdt_event_handler) {
  if (running) return NRF_ERROR_INVALID_STATE;
  if (p_config == nullptr || p_config->reload_value < 15 ||
      static_cast<uint64_t>(p_config->reload_value) * kLfclkHz / 1000 > 0xFFFFFFFFull) {
    return NRF_ERROR_INVALID_PARAM;
  }
  crv = static_cast<uint32_t>(static_cast<uint64_t>(p_config->reload_value) * kLfclkHz / 1000);
  handler = wdt_event_handler;
  initialised = true;
  return NRF_SUCCESS;
}

extern "C" ret_code_t nrf_drv_wdt_channel_alloc(nrf_drv_wdt_channel_id* p_channel_id) {
  if (!initialised || running || p_channel_id == nullptr) return NRF_ERROR_INVALID_STATE;
  for (uint8_t n = 0; n < 8; ++n) {
    if ((channels & (1u << n)) == 0) {
      channels = static_cast<uint8_t>(channels | (1u << n));
      *p_channel_id = static_cast<nrf_drv_wdt_channel_id>(n);
      return NRF_SUCCESS;
    }
  }
  return NRF_ERROR_NO_MEM;
}

extern "C" void nrf_drv_wdt_enable(void) {
  if (!initialised || running) return;
  running = true;
  reload();
}

extern "C" void nrf_drv_wdt_channel_feed(nrf_drv_wdt_channel_id channel_id) {
  if (!running || channel_id > NRF_WDT_RR7) return;
  fed = static_cast<uint8_t>(fed | ((1u << channel_id) & channels));
  if (fed == channels) reload();
}
