// The runtime skeleton shared by every image (see qiv_runtime.h).
#include "qiv_runtime.h"

#include "service_mode_cli.h"
#include "service_nvm.h"
#include "udrv_delay.h"
#include "udrv_rtc.h"
#include "udrv_serial.h"
#include "udrv_system.h"
#include "udrv_timer.h"

volatile bool no_busy_loop = false;

void qiv_set_busy_loop(bool on) { no_busy_loop = !on; }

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

// The ports whose turn waits for another port's line to end, and how each
// asks for its turn again.
static udrv_system_turn_t waiting_turn[SERIAL_MAX];

void qiv_serial_wait_for_line(SERIAL_PORT port, udrv_system_turn_t again) {
  if (port < SERIAL_MAX) {
    waiting_turn[port] = again;
  }
}

// Once the line that held them back has ended, the waiting ports get their
// turn (it is queued behind the events waiting).
static void release_waiting_turns(void) {
  for (int p = 0; p < SERIAL_MAX; ++p) {
    SERIAL_PORT const port = static_cast<SERIAL_PORT>(p);
    if (waiting_turn[p] != nullptr && !service_mode_cli_held_by_other(port)) {
      udrv_system_turn_t const again = waiting_turn[p];
      waiting_turn[p] = nullptr;
      again();
    }
  }
}

void qiv_running(void) {
  udrv_system_event_consume();
  release_waiting_turns();
#if !defined(__arm__)
  report_dropped_events();
#endif
}

void qiv_wait_serving_events(uint32_t ms) {
  static int depth = 0;
  uint64_t const end = udrv_rtc_get_timestamp(UDRV_RTC_2) + ms;
  udrv_system_user_app_timer_stop();
  if (depth >= QIV_SERVING_WAIT_DEPTH) {
    uint64_t const now = udrv_rtc_get_timestamp(UDRV_RTC_2);
    if (now < end) {
      udrv_delay_ms(static_cast<uint32_t>(end - now));
    }
    return;
  }
  ++depth;
  while (udrv_rtc_get_timestamp(UDRV_RTC_2) < end) {
    qiv_running();
  }
  --depth;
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

// Whether the port's bytes would go to the line editor now, while another
// port's line is half typed there.
static bool held_back(SERIAL_PORT port) {
  return service_nvm_get_mode_type_from_nvm(port) == SERVICE_MODE_TYPE_CLI &&
         udrv_serial_get_lock_state(port) == SERIAL_WLOCK_OPEN &&
         service_mode_cli_held_by_other(port);
}

void qiv_serial_turn(SERIAL_PORT port, udrv_system_turn_t again) {
  if (held_back(port)) {
    // Not a byte before the other port's line has ended.
    if (udrv_serial_read_available(port) > 0) {
      qiv_serial_wait_for_line(port, again);
    }
    return;
  }
  if (qiv_serial_drain_line(port)) {
    udrv_system_event_after_consume(again);
  }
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
