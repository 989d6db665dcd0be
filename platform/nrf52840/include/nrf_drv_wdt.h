// The watchdog timer (WDT) driver: a 32-bit down-counter on the 32.768 kHz
// low-frequency clock with reload channels. Once enabled it runs until a
// reset and its set-up cannot change; a feed of every allocated channel
// reloads it, and a counter reaching 0 resets the chip (after the handler,
// which has two 32 kHz ticks).
#pragma once

#include <stdint.h>

#include "sdk_errors.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  NRF_WDT_BEHAVIOUR_RUN_SLEEP = 1,  // counts while the CPU sleeps
  NRF_WDT_BEHAVIOUR_RUN_HALT = 8,   // counts while a debugger halts it
  NRF_WDT_BEHAVIOUR_RUN_SLEEP_HALT = 9,
  NRF_WDT_BEHAVIOUR_PAUSE_SLEEP_HALT = 0,
} nrf_wdt_behaviour_t;

typedef enum {
  NRF_WDT_RR0 = 0,
  NRF_WDT_RR1,
  NRF_WDT_RR2,
  NRF_WDT_RR3,
  NRF_WDT_RR4,
  NRF_WDT_RR5,
  NRF_WDT_RR6,
  NRF_WDT_RR7,
} nrf_wdt_rr_register_t;
typedef nrf_wdt_rr_register_t nrf_drv_wdt_channel_id;

typedef struct {
  nrf_wdt_behaviour_t behaviour;
  uint32_t reload_value;  // ms, 15 to 131071999
  uint8_t interrupt_priority;
} nrf_drv_wdt_config_t;

typedef void (*nrf_drv_wdt_event_handler_t)(void);

// NRF_ERROR_INVALID_STATE once enabled; NRF_ERROR_INVALID_PARAM for a
// reload value out of range.
ret_code_t nrf_drv_wdt_init(const nrf_drv_wdt_config_t *p_config,
                            nrf_drv_wdt_event_handler_t wdt_event_handler);
// NRF_ERROR_NO_MEM when all eight are taken or the watchdog runs.
ret_code_t nrf_drv_wdt_channel_alloc(nrf_drv_wdt_channel_id *p_channel_id);
void nrf_drv_wdt_enable(void);
void nrf_drv_wdt_channel_feed(nrf_drv_wdt_channel_id channel_id);

#ifdef __cplusplus
}  // extern "C"
#endif
