#include "udrv_system.h"

#include "fund_event_queue.h"
#include "fund_port.h"

#include <string.h>

static_assert(sizeof(udrv_system_event_t) == EVENT_DATA_SIZE, "a slot holds one system event");

int32_t udrv_system_event_init(void) {
  // The queue starts out set up this way; setting it up again would drop
  // the events that producers posted during start-up.
  if (fund_event_queue_is_configured(EVENT_DATA_SIZE, EVENT_QUEUE_SIZE, FUND_EVENT_QUEUE_BUF)) {
    return 0;
  }
  return fund_event_queue_init(EVENT_DATA_SIZE, EVENT_QUEUE_SIZE, FUND_EVENT_QUEUE_BUF);
}

// A port's received data: the handler reads all that the port holds, so one
// waiting event serves every byte that arrives before it runs.
static bool is_serial_data(udrv_system_event_op_t op) {
  switch (op) {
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
      return true;
    default:
      return false;
  }
}

__attribute__((weak)) void uhal_sys_event_posted(void) {}

#ifdef SUPPORT_LORA
static volatile uint32_t lorawan_posted;
uint32_t udrv_system_lorawan_posted(void) { return lorawan_posted; }
#endif

int32_t udrv_system_event_produce(udrv_system_event_t *event) {
  // The copy has no stray padding bytes, so that equal events compare equal.
  udrv_system_event_t copy;
  memset(&copy, 0, sizeof copy);
  copy.request = event->request;
  copy.p_context = event->p_context;
  uint32_t mask;
  udrv_system_critical_section_begin(&mask);
  int32_t result;
  if (is_serial_data(copy.request) ||
      fund_event_queue_space_get() < UDRV_SYSTEM_EVENT_COALESCE_BELOW) {
    // Serial data always, every other event once the queue runs short: an
    // event equal to one still waiting is served by that one, so that a
    // flood of one kind never takes the slots that another kind's event
    // (the MAC's step, a timer, a radio interrupt) needs.
    result = fund_event_queue_put_once(&copy, sizeof copy, qiv_event_handler_func);
  } else {
    result = fund_event_queue_put(&copy, sizeof copy, qiv_event_handler_func);
  }
#ifdef SUPPORT_LORA
  if (copy.request == UDRV_SYS_EVT_OP_LORAWAN) {
    lorawan_posted = lorawan_posted + 1;
  }
#endif
  udrv_system_critical_section_end(&mask);
  uhal_sys_event_posted();
  return result;
}

uint32_t udrv_system_event_dropped(void) { return fund_event_queue_dropped_get(); }

// The turns asked for during the current consume (see the header).
static udrv_system_turn_t later_turns[4];
static volatile uint8_t later_count;

void udrv_system_event_after_consume(udrv_system_turn_t turn) {
  uint32_t mask;
  udrv_system_critical_section_begin(&mask);
  for (uint8_t i = 0; i < later_count; ++i) {
    if (later_turns[i] == turn) {
      udrv_system_critical_section_end(&mask);
      return;
    }
  }
  if (later_count < sizeof later_turns / sizeof later_turns[0]) {
    later_turns[later_count] = turn;
    later_count = static_cast<uint8_t>(later_count + 1);
    udrv_system_critical_section_end(&mask);
    return;
  }
  udrv_system_critical_section_end(&mask);
  turn();
}

void udrv_system_event_consume(void) {
  fund_event_queue_execute();
  // Taken from the list before they run: a turn may ask for itself again
  // (from an interrupt) and then belongs to the next consume.
  udrv_system_turn_t turns[sizeof later_turns / sizeof later_turns[0]];
  uint32_t mask;
  udrv_system_critical_section_begin(&mask);
  uint8_t const n = later_count;
  for (uint8_t i = 0; i < n; ++i) {
    turns[i] = later_turns[i];
  }
  later_count = 0;
  udrv_system_critical_section_end(&mask);
  for (uint8_t i = 0; i < n; ++i) {
    turns[i]();
  }
}

bool udrv_system_event_waiting(void) { return fund_event_queue_space_get() != EVENT_QUEUE_SIZE; }

void udrv_system_critical_section_begin(uint32_t *mask) {
  uhal_sys_board_critical_section_begin(mask);
}

void udrv_system_critical_section_end(uint32_t *mask) { uhal_sys_board_critical_section_end(mask); }

// The foundation's queues run under the driver layer's critical section and
// lock, and answer with its codes.
static_assert(FUND_INTERNAL_ERR == UDRV_INTERNAL_ERR && FUND_BUFF_OVERFLOW == UDRV_BUFF_OVERFLOW &&
                  FUND_ADDR_NOT_ALIGNED == UDRV_ADDR_NOT_ALIGNED &&
                  FUND_NOT_FOUND == UDRV_NOT_FOUND,
              "the queues' result codes are the driver layer's");
void fund_critical_section_begin(uint32_t *mask) { udrv_system_critical_section_begin(mask); }
void fund_critical_section_end(uint32_t *mask) { udrv_system_critical_section_end(mask); }
void fund_thread_lock(void) { udrv_thread_lock(); }
void fund_thread_unlock(void) { udrv_thread_unlock(); }

void udrv_thread_lock(void) {}

void udrv_thread_unlock(void) {}

void udrv_system_reboot(void) { uhal_sys_reboot(); }

#ifdef SUPPORT_LORA
uint32_t udrv_system_random(uint32_t maxvalue) { return uhal_sys_random(maxvalue); }
#endif
