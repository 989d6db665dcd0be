// The runtime skeleton shared by every image (see qiv_runtime.h).
#include "qiv_runtime.h"

#include "service_mode_cli.h"
#include "service_nvm.h"
#include "udrv_powersave.h"
#include "udrv_serial.h"
#include "udrv_system.h"
#include "udrv_gpio.h"
#include "udrv_timer.h"

volatile bool no_busy_loop = false;

#if !defined(__arm__)
// A host build tells at debug level 1 when the queue had to refuse events
// (only a queue full of distinct events does), with the count since start.
static void report_dropped_events(void) {
  static uint32_t reported = 0;
  uint32_t const dropped = udrv_system_event_dropped();
  if (dropped == reported) {
    return;
  }
  reported = dropped;
  if (service_nvm_get_debug_level_from_nvm() == 1) {
    udrv_serial_log_printf("Events dropped:%lu\r\n", static_cast<unsigned long>(dropped));
  }
}
#endif

void qiv_running(void) {
  udrv_system_event_consume();
#if !defined(__arm__)
  report_dropped_events();
#endif
}

void qiv_loop_pass(void) {
  if (!no_busy_loop) {
    qiv_loop();
  } else if (service_nvm_get_auto_sleep_time_from_nvm() != 0) {
    // The stored time only switches sleeping on; a wake source ends it.
    udrv_sleep_ms(0);
  }
}

void qiv_serial_drain(SERIAL_PORT port) {
  if (service_nvm_get_mode_type_from_nvm(port) == SERVICE_MODE_TYPE_CUSTOM) {
    return;
  }
  while (udrv_serial_read_available(port) > 0) {
    uint8_t ch;
    if (udrv_serial_read(port, &ch, 1) != 1) {
      return;
    }
    qiv_serial_byte(port, ch);
  }
}

bool qiv_serial_drain_line(SERIAL_PORT port) {
  if (service_nvm_get_mode_type_from_nvm(port) == SERVICE_MODE_TYPE_CUSTOM) {
    return false;
  }
  while (udrv_serial_read_available(port) > 0) {
    uint8_t ch;
    if (udrv_serial_read(port, &ch, 1) != 1) {
      return false;
    }
    qiv_serial_byte(port, ch);
    if (ch == '\r' || ch == '\n') {
      return udrv_serial_read_available(port) > 0;
    }
  }
  return false;
}

void qiv_serial_byte(SERIAL_PORT port, uint8_t ch) {
  if (service_nvm_get_mode_type_from_nvm(port) != SERVICE_MODE_TYPE_CLI) {
    return;
  }
  switch (udrv_serial_get_lock_state(port)) {
    case SERIAL_WLOCK_OPEN:
      service_mode_cli_handler(port, static_cast<char>(ch));
      break;
    case SERIAL_WLOCK_LOCKED:
      udrv_serial_wlock_handler(port, ch);
      break;
    default:
      break;
  }
}

extern "C" void qiv_setup(void) { setup(); }

extern "C" void qiv_loop(void) { loop(); }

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

bool qiv_dispatch_shared_event(const udrv_system_event_t *event) {
  switch (event->request) {
    case UDRV_SYS_EVT_OP_USER_TIMER:
    case UDRV_SYS_EVT_OP_SYS_TIMER:
      udrv_system_timer_handler_handler(event->p_context);
      return true;
    case UDRV_SYS_EVT_OP_SERIAL_FALLBACK: {
      SERIAL_PORT port =
          static_cast<SERIAL_PORT>(reinterpret_cast<uintptr_t>(event->p_context) & 0xFF);
      // What the port received in custom mode belongs to the user program:
      // the bytes it has not read, up to the escape line's end, are dropped
      // and never run as commands (an "ATR" inside binary data must not
      // reset the module). The escape itself is answered as the command it
      // spells. What came after the escape line is meant for the AT
      // interpreter: it stays, and the port's data event has the image's
      // dispatcher read it as it reads any AT port.
      int32_t const kept = udrv_serial_drop_to_escape(port);
      service_mode_cli_init(port);
      service_nvm_set_mode_type_to_nvm(port, SERVICE_MODE_TYPE_CLI);
      udrv_serial_log_printf("OK\r\n");
      if (kept > 0) {
        udrv_system_event_t data = {data_event_of(port), nullptr};
        udrv_system_event_produce(&data);
      }
      return true;
    }
    case UDRV_SYS_EVT_OP_GPIO_INTERRUPT:
      udrv_gpio_handler_handler(event->p_context);
      return true;
    default:
      return false;
  }
}
