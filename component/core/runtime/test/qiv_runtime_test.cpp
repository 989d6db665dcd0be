#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core_test_support.h"
#include "qiv_runtime.h"
#include "fund_event_queue.h"
#include "udrv_powersave.h"
#include "udrv_system.h"

// The port hooks of the test image: each call is written to the stand-in
// port's call log, between the driver calls the loop makes.
namespace {
bool g_may_sleep = true;
}  // namespace

void qiv_port_serial_event(const udrv_system_event_t *event) {
  fake::port.log.push_back("serial " + std::to_string(event->request));
}
void qiv_port_wait(void) { fake::port.log.push_back("wait"); }
void qiv_port_background(void) { fake::port.log.push_back("background"); }
void qiv_port_drained(void) { fake::port.log.push_back("drained"); }
void qiv_port_radio_process(void) { fake::port.log.push_back("radio"); }
void qiv_port_before_loop(void) { fake::port.log.push_back("before_loop"); }
bool qiv_port_may_sleep(void) { return g_may_sleep; }
void qiv_port_slept(int32_t result) { fake::port.log.push_back("slept " + std::to_string(result)); }

namespace {

using core_test::tx;
using Log = std::vector<std::string>;

class Skeleton : public ::testing::Test {
 protected:
  void SetUp() override {
    core_test::boot();
    no_busy_loop = false;
    g_may_sleep = true;
    udrv_powersave_last_wakeup_time = 0;
    fake::port.on_loop = [] { fake::port.log.push_back("loop"); };
    fake::port.log.clear();
  }
  void TearDown() override { service_nvm_set_auto_sleep_time_to_nvm(0); }

  // The calls of `log` that are hooks of the loop or the user's loop().
  static Log loop_calls(Log const &log) {
    Log out;
    for (std::string const &s : log) {
      if (s.rfind("mcu_sleep", 0) == 0 || s == "wait" || s == "loop" || s.rfind("slept", 0) == 0) {
        out.push_back(s);
      }
    }
    return out;
  }
};

std::string serial_uart() { return "serial " + std::to_string(UDRV_SYS_EVT_OP_SERIAL_UART); }

// The port's background work comes before the queue, the port's drain
// hook after it, and the user's loop() last.
TEST_F(Skeleton, APassRunsTheBackgroundWorkThenTheQueueThenTheUserLoop) {
  udrv_system_event_t data = {UDRV_SYS_EVT_OP_SERIAL_UART, nullptr};
  udrv_system_event_t pin = {UDRV_SYS_EVT_OP_GPIO_INTERRUPT, nullptr};
  ASSERT_EQ(udrv_system_event_produce(&data), 0);
  ASSERT_EQ(udrv_system_event_produce(&pin), 0);
  qiv_loop_pass();
  EXPECT_EQ(fake::port.log,
            (Log{"background", serial_uart(), "gpio_handler", "drained", "before_loop", "loop"}));
  EXPECT_EQ(fund_event_queue_space_get(), EVENT_QUEUE_SIZE);
}

// Once the user program turns busy looping off, loop() is never called
// again; the pass then sleeps or leaves it to the port to wait.
TEST_F(Skeleton, WithBusyLoopingOffThePassSleepsOrWaits) {
  struct Case {
    const char *what;
    uint32_t auto_sleep;
    bool may_sleep;
    bool wake_lock;
    Log calls;
  };
  const std::string refused = "slept " + std::to_string(-UDRV_TEMP_LOCKED);
  const Case cases[] = {
      {"no auto-sleep time", 0, true, false, {"wait"}},
      {"the port holds the module awake", 1000, false, false, {"wait"}},
      {"sleep", 1000, true, false, {"mcu_sleep 1", "slept 0"}},
      {"sleep refused for a wake lock", 1000, true, true, {refused}},
  };
  for (Case const &c : cases) {
    SetUp();
    fake::port.on_loop = [] {
      fake::port.log.push_back("loop");
      no_busy_loop = true;
    };
    qiv_loop_pass();
    ASSERT_EQ(loop_calls(fake::port.log), Log{"loop"}) << c.what;
    ASSERT_EQ(service_nvm_set_auto_sleep_time_to_nvm(c.auto_sleep), 0u);
    g_may_sleep = c.may_sleep;
    if (c.wake_lock) {
      udrv_powersave_wake_lock();
    }
    fake::port.log.clear();
    qiv_loop_pass();
    if (c.wake_lock) {
      udrv_powersave_wake_unlock();
    }
    EXPECT_EQ(loop_calls(fake::port.log), c.calls) << c.what;
    EXPECT_EQ(fake::port.loop_calls, 1) << c.what;
  }
}

// Each operation reaches its handler; the serial data events go to the port.
TEST_F(Skeleton, TheDispatcherHandsEachOperationToItsHandler) {
  struct Case {
    const char *what;
    int request;
    Log calls;
  };
  const Case cases[] = {
      {"UART data", UDRV_SYS_EVT_OP_SERIAL_UART, {serial_uart()}},
      // The image is compiled here without its LoRaWAN MAC: only the
      // radio's processing runs.
      {"LoRaWAN", UDRV_SYS_EVT_OP_LORAWAN, {"radio"}},
      {"join callback", UDRV_SYS_EVT_OP_LORAWAN_JOIN_CB, {}},
      {"user application", UDRV_SYS_EVT_OP_USER_APP, {}},
      {"user timer", UDRV_SYS_EVT_OP_USER_TIMER, {"timer_handler"}},
      {"system timer", UDRV_SYS_EVT_OP_SYS_TIMER, {"timer_handler"}},
      // A chip on a vendor timer server runs its timers without the event.
      {"RTC alarm", UDRV_SYS_EVT_OP_RTC, QIV_CHIP_RTC_ALARMS ? Log{"rtc_handler"} : Log{}},
      {"pin interrupt", UDRV_SYS_EVT_OP_GPIO_INTERRUPT, {"gpio_handler"}},
      {"no such operation", 200, {}},
  };
  for (Case const &c : cases) {
    fake::port.log.clear();
    udrv_system_event_t event = {static_cast<udrv_system_event_op_t>(c.request), nullptr};
    qiv_event_handler_func(&event, sizeof event);
    EXPECT_EQ(fake::port.log, c.calls) << c.what;
  }
}

// The bytes a port received in custom mode are the user program's: the
// fallback to AT mode drops them, never runs them as commands.
TEST_F(Skeleton, AFallbackPutsThePortInATModeAndDropsWhatItHadReceived) {
  ASSERT_EQ(service_nvm_get_mode_type_from_nvm(SERIAL_UART1), SERVICE_MODE_TYPE_CUSTOM);
  fake::port.serial[SERIAL_UART1].rx = "ATR\r";
  // The port is the low byte of the context.
  udrv_system_event_t event = {UDRV_SYS_EVT_OP_SERIAL_FALLBACK,
                               reinterpret_cast<void *>(uintptr_t{0x301})};
  qiv_event_handler_func(&event, sizeof event);
  EXPECT_EQ(service_nvm_get_mode_type_from_nvm(SERIAL_UART1), SERVICE_MODE_TYPE_CLI);
  EXPECT_EQ(fake::port.cli_inits[SERIAL_UART1], 1);
  EXPECT_EQ(fake::port.serial[SERIAL_UART1].rx, "");
  EXPECT_EQ(fake::port.cli_bytes[SERIAL_UART1], "");
  EXPECT_EQ(tx(SERIAL_UART2), "OK\r\n");
  // Nothing was kept, so no data event waits.
  EXPECT_EQ(fund_event_queue_space_get(), EVENT_QUEUE_SIZE);
}

TEST_F(Skeleton, DrainRoutesBytesByModeAndLockState) {
  struct Case {
    const char *what;
    SERVICE_MODE_TYPE mode;
    SERIAL_WLOCK_STATE lock;
    const char *to_cli;    // bytes the AT interpreter gets
    const char *echoed;    // the password line's echo
    size_t left_buffered;  // bytes left for the user program
  };
  const Case cases[] = {
      {"AT mode, open", SERVICE_MODE_TYPE_CLI, SERIAL_WLOCK_OPEN, "AT\r", "", 0},
      {"AT mode, locked", SERVICE_MODE_TYPE_CLI, SERIAL_WLOCK_LOCKED, "", "AT", 0},
      {"AT mode, disabled", SERVICE_MODE_TYPE_CLI, SERIAL_WLOCK_DISABLED, "", "", 0},
      {"custom mode", SERVICE_MODE_TYPE_CUSTOM, SERIAL_WLOCK_OPEN, "", "", 3},
  };
  for (Case const &c : cases) {
    core_test::boot();
    service_nvm_set_mode_type_to_nvm(SERIAL_UART2, c.mode);
    service_nvm_set_lock_status_to_nvm(SERIAL_UART2, c.lock);
    fake::port.serial[SERIAL_UART2].rx = "AT\r";
    qiv_serial_drain(SERIAL_UART2);
    EXPECT_EQ(fake::port.cli_bytes[SERIAL_UART2], c.to_cli) << c.what;
    EXPECT_EQ(tx(SERIAL_UART2).substr(0, std::string(c.echoed).size()), c.echoed) << c.what;
    EXPECT_EQ(fake::port.serial[SERIAL_UART2].rx.size(), c.left_buffered) << c.what;
  }
}

TEST_F(Skeleton, DrainOfOnePortLeavesTheOthersAlone) {
  fake::port.serial[SERIAL_UART1].rx = "raw";
  fake::port.serial[SERIAL_UART2].rx = "AT\r";
  qiv_serial_drain(SERIAL_UART1);
  qiv_serial_drain(SERIAL_UART2);
  EXPECT_EQ(fake::port.serial[SERIAL_UART1].rx, "raw");
  EXPECT_EQ(fake::port.cli_bytes[SERIAL_UART1], "");
  EXPECT_EQ(fake::port.cli_bytes[SERIAL_UART2], "AT\r");
}

// A port whose host always has one more line: its handler asks for its next
// turn, which is queued when the drain step has served what was waiting, so
// the step returns after each line and the events that came during a line
// (a pin, the MAC's step) run before the next one.
namespace turns {
Log seen;
void port_turn(void *, uint16_t);
void queue_port_turn(void) { fund_event_queue_put(nullptr, 0, port_turn); }
void pin(void *, uint16_t) { seen.push_back("pin"); }
void port_turn(void *, uint16_t) {
  seen.push_back("line");
  // An interrupt during the line's answer, then the port's next turn.
  fund_event_queue_put(nullptr, 0, pin);
  udrv_system_event_after_consume(queue_port_turn);
  udrv_system_event_after_consume(queue_port_turn);  // asked twice, queued once
}
}  // namespace turns

TEST_F(Skeleton, APortThatAlwaysHasOneMoreLineLetsEachDrainStepReturn) {
  turns::seen.clear();
  ASSERT_EQ(fund_event_queue_put(nullptr, 0, turns::port_turn), 0);
  for (int step = 1; step <= 3; ++step) {
    udrv_system_event_consume();
    EXPECT_EQ(turns::seen.size(), static_cast<size_t>(2 * step)) << step;
    EXPECT_TRUE(udrv_system_event_waiting());
    EXPECT_EQ(fund_event_queue_space_get(), EVENT_QUEUE_SIZE - 1);
  }
  EXPECT_EQ(turns::seen, (Log{"line", "pin", "line", "pin", "line", "pin"}));
}

// One line per turn through the runtime's drain: the rest waits for the
// port's next turn, asked for once the step is over.
int turns_asked;
void ask_turn(void) { ++turns_asked; }

TEST_F(Skeleton, ATurnTakesOneLineAndAsksForTheNextWhenBytesAreLeft) {
  turns_asked = 0;
  fake::port.serial[SERIAL_UART2].rx = "AT\r\nAT+VER=?\r\n";
  qiv_serial_turn(SERIAL_UART2, ask_turn);
  EXPECT_EQ(fake::port.cli_bytes[SERIAL_UART2], "AT\r");
  EXPECT_EQ(turns_asked, 0) << "asked for at the end of the drain step";
  udrv_system_event_consume();
  EXPECT_EQ(turns_asked, 1);
  qiv_serial_turn(SERIAL_UART2, ask_turn);  // the LF of the first line
  qiv_serial_turn(SERIAL_UART2, ask_turn);
  EXPECT_EQ(fake::port.cli_bytes[SERIAL_UART2], "AT\r\nAT+VER=?\r");
  udrv_system_event_consume();
  EXPECT_EQ(turns_asked, 2) << "asked twice in one step, run once";
  qiv_serial_turn(SERIAL_UART2, ask_turn);
  udrv_system_event_consume();
  EXPECT_EQ(turns_asked, 2) << "nothing was left";
  EXPECT_EQ(fake::port.serial[SERIAL_UART2].rx, "");
}

// While one port's line is half typed, another port's turn reads nothing;
// its turn is asked for again after the drain step in which that line
// ended.
TEST_F(Skeleton, APortWaitsWhileAnotherPortsLineIsHalfTyped) {
  turns_asked = 0;
  service_nvm_set_mode_type_to_nvm(SERIAL_UART1, SERVICE_MODE_TYPE_CLI);
  fake::port.serial[SERIAL_UART1].rx = "AT+V";
  fake::port.serial[SERIAL_UART2].rx = "AT\r";
  qiv_serial_turn(SERIAL_UART1, ask_turn);
  qiv_serial_turn(SERIAL_UART2, ask_turn);
  EXPECT_EQ(fake::port.cli_bytes[SERIAL_UART2], "");
  EXPECT_EQ(fake::port.serial[SERIAL_UART2].rx, "AT\r");
  qiv_running();
  EXPECT_EQ(turns_asked, 0) << "the line is still open";
  fake::port.serial[SERIAL_UART1].rx = "ER=?\r";
  qiv_serial_turn(SERIAL_UART1, ask_turn);
  EXPECT_EQ(fake::port.cli_bytes[SERIAL_UART1], "AT+VER=?\r");
  qiv_running();
  EXPECT_EQ(turns_asked, 1);
  qiv_serial_turn(SERIAL_UART2, ask_turn);
  EXPECT_EQ(fake::port.cli_bytes[SERIAL_UART2], "AT\r");
}

TEST_F(Skeleton, UserProgramEntryPoints) {
  qiv_setup();
  qiv_loop();
  qiv_loop();
  EXPECT_EQ(fake::port.setup_calls, 1);
  EXPECT_EQ(fake::port.loop_calls, 2);
}

// Only a queue full of distinct events refuses one; a host build then says
// how many were lost since start, at debug level 1 only.
TEST_F(Skeleton, EventsRefusedByAFullQueueAreReportedAtDebugLevelOne) {
  for (uint8_t level : {0, 1}) {
    core_test::boot();
    ASSERT_EQ(service_nvm_set_debug_level_to_nvm(level), 0u);
    qiv_running();
    tx(SERIAL_UART2).clear();
    static udrv_system_event_t pins[EVENT_QUEUE_SIZE + 3];
    for (size_t i = 0; i < EVENT_QUEUE_SIZE + 3; i++) {
      pins[i] = {UDRV_SYS_EVT_OP_GPIO_INTERRUPT, reinterpret_cast<void *>(uintptr_t{i})};
      udrv_system_event_produce(&pins[i]);
    }
    const uint32_t dropped = udrv_system_event_dropped();
    EXPECT_GE(dropped, 3u);
    qiv_running();
    const std::string line = "Events dropped:" + std::to_string(dropped) + "\r\n";
    EXPECT_EQ(tx(SERIAL_UART2).find(line) != std::string::npos, level == 1) << int{level};
    // Said once: nothing more was lost.
    tx(SERIAL_UART2).clear();
    qiv_running();
    EXPECT_EQ(tx(SERIAL_UART2).find("Events dropped"), std::string::npos);
  }
}

}  // namespace
