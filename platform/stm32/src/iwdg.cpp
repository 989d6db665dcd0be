// The IWDG on the simulated chip: a reset scheduled at the counter's end,
// moved by every reload. It lives in RAM like the firmware: a reset (the
// program executed anew) finds it stopped, as a software-started IWDG is.
#include "sim/sim.h"
#include "stm32wl_hal_iwdg.h"

IWDG_TypeDef stm32_iwdg = {0};

namespace {

sim::EventId expiry = 0;
sim::time_us period_us = 0;

void bite(void *, uint32_t) {
  sim::log("IWDG: the counter reached 0, the chip resets");
  sim::system_reset();
}

void reload() {
  if (expiry != 0) sim::cancel(expiry);
  expiry = sim::schedule(sim::now() + period_us, bite, nullptr);
}

}  // namespace

HAL_StatusTypeDef HAL_IWDG_Init(IWDG_HandleTypeDef *hiwdg) {
  if (hiwdg == nullptr || hiwdg->Init.Prescaler > IWDG_PRESCALER_256 ||
      hiwdg->Init.Reload > IWDG_RELOAD_MAX || hiwdg->Init.Window > IWDG_WINDOW_DISABLE) {
    return HAL_ERROR;
  }
  const uint64_t divider = 4ull << hiwdg->Init.Prescaler;
  // The counter counts Reload + 1 ticks of the divided LSI.
  period_us = (divider * (hiwdg->Init.Reload + 1ull) * 1000000ull + IWDG_LSI_HZ - 1) / IWDG_LSI_HZ;
  reload();
  return HAL_OK;
}

HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef *hiwdg) {
  if (hiwdg == nullptr) return HAL_ERROR;
  if (period_us != 0) reload();
  return HAL_OK;
}
