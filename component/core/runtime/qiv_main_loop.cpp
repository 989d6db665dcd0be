// The main loop and the dispatcher of the system events that every image
// runs (see qiv_runtime.h); the port hooks give what differs per chip or
// board.
#include <stdint.h>

#include "qiv_runtime.h"
#include "service_mode_cli.h"
#include "service_nvm.h"
#include "udrv_gpio.h"
#include "udrv_powersave.h"
#include "udrv_rtc.h"
#include "udrv_serial.h"
#include "udrv_system.h"
#include "udrv_timer.h"

#ifdef QIV_LORA_SERVICES_LINKED
#include "service_lora.h"
#endif

// The hooks' defaults: a port that has nothing to do there defines none.
__attribute__((weak)) void qiv_port_background(void) {}
__attribute__((weak)) void qiv_port_drained(void) {}
__attribute__((weak)) void qiv_port_radio_process(void) {}
__attribute__((weak)) void qiv_port_before_loop(void) {}
__attribute__((weak)) bool qiv_port_may_sleep(void) { return true; }
__attribute__((weak)) void qiv_port_slept(int32_t) {}

void qiv_loop_pass(void) {
  qiv_port_background();
  qiv_running();
  qiv_port_drained();
  if (!no_busy_loop) {
    qiv_port_before_loop();
    qiv_loop();
  } else if (udrv_system_event_waiting()) {
    // A port's next turn (or an event its handler caused) waits: no sleep
    // and no wait before the next drain step.
  } else if (service_nvm_get_auto_sleep_time_from_nvm() != 0 && qiv_port_may_sleep()) {
    // The stored time only switches sleeping on; a wake source ends it.
    qiv_port_slept(udrv_sleep_ms(0));
  } else {
    // Nothing but an interrupt or a port task can bring new work.
    qiv_port_wait();
  }
}

void qiv_main_loop(void) {
  for (;;) {
    qiv_loop_pass();
  }
}

// The event a port's receive path posts when data come in.
static udrv_system_event_op_t data_event_of(SERIAL_PORT port) {
  switch (port) {
#ifdef SUPPORT_USB
    case SERIAL_USB0:
      return UDRV_SYS_EVT_OP_SERIAL_USB;
#endif
#ifdef SUPPORT_BLE
    case SERIAL_BLE0:
      return UDRV_SYS_EVT_OP_SERIAL_BLE;
#endif
#ifdef SUPPORT_NFC
    case SERIAL_NFC:
      return UDRV_SYS_EVT_OP_SERIAL_NFC;
#endif
    default:
      return UDRV_SYS_EVT_OP_SERIAL_UART;
  }
}

// A port falls back from custom mode to AT mode.
static void serial_fallback(SERIAL_PORT port) {
  // What the port received in custom mode belongs to the user program: the
  // bytes it has not read, up to the escape line's end, are dropped and
  // never run as commands (an "ATR" inside binary data must not reset the
  // module). The escape itself is answered as the command it spells. What
  // came after the escape line is meant for the AT interpreter: it stays,
  // and the port's data event has the dispatcher read it as it reads any AT
  // port.
  int32_t const kept = udrv_serial_drop_to_escape(port);
  service_mode_cli_init(port);
  service_nvm_set_mode_type_to_nvm(port, SERVICE_MODE_TYPE_CLI);
  udrv_serial_log_printf("OK\r\n");
  if (kept > 0) {
    udrv_system_event_t data = {data_event_of(port), nullptr};
    udrv_system_event_produce(&data);
  }
}

#ifdef SUPPORT_LORA
// The LoRaWAN events the MAC's step has been run for (see qiv_serve_in_wait).
static uint32_t lorawan_served;
// The MAC's step is running (from the dispatcher or from a wait).
static uint8_t step_depth;

// The MAC's step of a LoRaWAN event: the radio's processing where the port
// leaves it to the loop, the MAC, the long-packet sender and the
// certification packages.
static void lorawan_step(void) {
  lorawan_served = udrv_system_lorawan_posted();
  step_depth = static_cast<uint8_t>(step_depth + 1);
  qiv_port_radio_process();
#ifdef QIV_LORA_SERVICES_LINKED
  LoRaMacProcess();
  service_lora_lptp_process();
#ifdef QIV_LORA_CERTIFICATION_LINKED
  LmHandlerPackagesProcess();
#endif
#endif
  step_depth = static_cast<uint8_t>(step_depth - 1);
}
#endif

void qiv_serve_in_wait(void) {
#ifdef SUPPORT_LORA
  // Never from inside the step, the MAC or one of its callbacks (their
  // state is half-way there), and only when a LoRaWAN event came since the
  // last step. The event itself stays queued: its step then finds nothing
  // left to do.
  if (step_depth != 0 || udrv_system_lorawan_posted() == lorawan_served) {
    return;
  }
#ifdef QIV_LORA_SERVICES_LINKED
  if (LoRaMacIsRunning()) {
    return;
  }
#endif
  lorawan_step();
#endif
}

void qiv_event_handler_func(void *p_event_data, uint16_t) {
  auto const *event = static_cast<const udrv_system_event_t *>(p_event_data);
  switch (event->request) {
    case UDRV_SYS_EVT_OP_SERIAL_UART:
#ifdef SUPPORT_USB
    case UDRV_SYS_EVT_OP_SERIAL_USB:
#endif
#ifdef SUPPORT_BLE
    case UDRV_SYS_EVT_OP_SERIAL_BLE:
#endif
#ifdef SUPPORT_NFC
    case UDRV_SYS_EVT_OP_SERIAL_NFC:
#endif
      qiv_port_serial_event(event);
      break;
#ifdef SUPPORT_LORA
    case UDRV_SYS_EVT_OP_LORAWAN:
      lorawan_step();
      break;
    case UDRV_SYS_EVT_OP_LORAWAN_JOIN_CB:
#ifdef QIV_LORA_SERVICES_LINKED
      // No image links a writer of the hook; the event then does nothing.
      if (service_lora_join_callback != nullptr) {
        service_lora_join_callback(
            static_cast<int32_t>(reinterpret_cast<uintptr_t>(event->p_context)));
      }
#endif
      break;
#endif
    case UDRV_SYS_EVT_OP_USER_TIMER:
    case UDRV_SYS_EVT_OP_SYS_TIMER:
      udrv_system_timer_run_handler(event->p_context);
      break;
    case UDRV_SYS_EVT_OP_SERIAL_FALLBACK:
      serial_fallback(
          static_cast<SERIAL_PORT>(reinterpret_cast<uintptr_t>(event->p_context) & 0xFF));
      break;
#if QIV_CHIP_RTC_ALARMS
    // A port on a vendor timer server runs its timers without this event.
    case UDRV_SYS_EVT_OP_RTC:
      udrv_rtc_timer_run_handler(nullptr);
      break;
#endif
    case UDRV_SYS_EVT_OP_GPIO_INTERRUPT:
      udrv_gpio_run_handler(event->p_context);
      break;
    case UDRV_SYS_EVT_OP_USER_APP:
    default:
      break;
  }
}
