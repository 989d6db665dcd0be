// System services of the nRF52840 images: the critical section, reset, the
// chip's identity, the busy delay and the entry into the DFU bootloader.
#include "nrf52840_port.h"
#include "nrf_delay.h"
#include "nrf_drv_wdt.h"
#include "nrf_log.h"
#include "nrf_soc.h"
#include "udrv_delay.h"
#include "udrv_dfu.h"
#include "udrv_wdt.h"

// The stack's critical region: it masks the application's interrupts (every
// handler that posts events) and nests, the previous state kept in *mask.
void uhal_sys_board_critical_section_begin(uint32_t *mask) {
  uint8_t nested = 0;
  (void)sd_nvic_critical_region_enter(&nested);
  *mask = nested;
}

void uhal_sys_board_critical_section_end(uint32_t *mask) {
  (void)sd_nvic_critical_region_exit(static_cast<uint8_t>(*mask));
}

void uhal_sys_reboot(void) { port_reset(); }

void uhal_sys_get_uid(uint32_t *uid0, uint32_t *uid1, uint32_t *uid2) {
  *uid0 = NRF_FICR->DEVICEID[0];
  *uid1 = NRF_FICR->DEVICEID[1];
  *uid2 = NRF_FICR->DEVICEADDR[0];
}

void uhal_delay_ms(uint32_t ms_time) {
  for (uint32_t i = 0; i < ms_time; i++) {
    nrf_delay_ms(1);
  }
}

void uhal_enter_dfu(void) {
  for (uint32_t p = SERIAL_UART0; p <= SERIAL_UART2; p++) {
    serial_uart_driver.SERIAL_DEINIT(static_cast<SERIAL_PORT>(p));
  }
  nrf_log_panic();
  NRF_LOG_FLUSH();
  (void)sd_power_gpregret_set(0, BOOTLOADER_DFU_START);
  port_reset();
}

// ------------------------------------------------------------- watchdog ----
namespace {
nrf_drv_wdt_channel_id wdt_channel;
uint32_t wdt_reload_ms;
}  // namespace

int32_t uhal_wdt_enable(uint32_t reload_ms) {
  if (wdt_reload_ms != 0) {
    return reload_ms == wdt_reload_ms ? 0 : -UDRV_BUSY;
  }
  // It keeps counting while the CPU sleeps, as the other chips' do.
  nrf_drv_wdt_config_t config = {};
  config.behaviour = NRF_WDT_BEHAVIOUR_RUN_SLEEP;
  config.reload_value = reload_ms;
  config.interrupt_priority = 7;
  ret_code_t err = nrf_drv_wdt_init(&config, nullptr);
  if (err == NRF_ERROR_INVALID_PARAM) {
    return -UDRV_WRONG_ARG;
  }
  if (err != NRF_SUCCESS || nrf_drv_wdt_channel_alloc(&wdt_channel) != NRF_SUCCESS) {
    return -UDRV_INTERNAL_ERR;
  }
  nrf_drv_wdt_enable();
  wdt_reload_ms = reload_ms;
  return 0;
}

void uhal_wdt_feed(void) {
  if (wdt_reload_ms != 0) {
    nrf_drv_wdt_channel_feed(wdt_channel);
  }
}
