/*
 * Forwards the driver-layer timer calls to the port and returns their results unchanged. Only
 * set-up goes through the port's timer_driver table, and only when the port filled that entry; the
 * system timers and the single user application timer call the uhal functions directly.
 */
#include "udrv_timer.h"

void udrv_timer_init(void) {
  // A port without a set-up entry leaves TIMER_INIT null, and init then does nothing.
  if (timer_driver.TIMER_INIT != nullptr) {
    timer_driver.TIMER_INIT();
  }
}

int32_t udrv_system_timer_create(SysTimerID_E timer_id, timer_handler tmr_handler,
                                 TimerMode_E mode) {
  return uhal_sys_timer_create(timer_id, tmr_handler, mode);
}

int32_t udrv_system_timer_start(SysTimerID_E timer_id, uint32_t count, void *m_data) {
  return uhal_sys_timer_start(timer_id, count, m_data);
}

int32_t udrv_system_timer_stop(SysTimerID_E timer_id) { return uhal_sys_timer_stop(timer_id); }

// The pdata is the timer record carried by a timer event; the port runs that record's handler.
void udrv_system_timer_run_handler(void *pdata) { uhal_timer_run_handler(pdata); }

int32_t udrv_system_user_app_timer_create(timer_handler tmr_handler, TimerMode_E mode) {
  return uhal_sys_user_app_timer_create(tmr_handler, mode);
}

int32_t udrv_system_user_app_timer_start(uint32_t count, void *m_data) {
  return uhal_sys_user_app_timer_start(count, m_data);
}

int32_t udrv_system_user_app_timer_stop(void) { return uhal_sys_user_app_timer_stop(); }
