// The Apollo3 port's blocking UART write on the kernel and the simulated
// chip: the work it serves while it waits may print, and what that work
// prints comes after the line being written, whole, never inside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apollo3_port.h"
#include "apollo3_sim.h"
#include "rtos_sim.h"
#include "sim/host.h"
#include "sim/sim.h"

// What the UART path calls beyond the UART driver, inert.
volatile bool is_mcu_resumed;
void serial_fallback_handler(SERIAL_PORT, uint8_t) {}
int32_t udrv_system_event_produce(udrv_system_event_t *) { return 0; }
void uhal_mcu_consume_event(void) {}
bool uhal_mcu_sleep_status(void) { return false; }
void uhal_mcu_resume(void) {}
void uhal_mcu_suspend(void) {}
void udrv_system_critical_section_begin(uint32_t *mask) {
  *mask = __get_PRIMASK();
  __disable_irq();
}
void udrv_system_critical_section_end(uint32_t *mask) { __set_PRIMASK(*mask); }
void fund_critical_section_begin(uint32_t *mask) { udrv_system_critical_section_begin(mask); }
void fund_critical_section_end(uint32_t *mask) { udrv_system_critical_section_end(mask); }
void assert_callback(uint32_t, const char *, uint32_t) { std::abort(); }

namespace {

// The work served in the write wait: it prints one event line, once.
std::string g_event_line;
int g_waits = 0;

}  // namespace

void apollo3_serve_in_wait(void) {
  ++g_waits;
  if (g_event_line.empty()) {
    return;
  }
  std::string const line = g_event_line;
  g_event_line.clear();
  serial_uart_driver.SERIAL_WRITE(SERIAL_UART0, reinterpret_cast<uint8_t const *>(line.data()),
                                  static_cast<uint32_t>(line.size()), 0);
}

namespace {

// The writes of a task; the wait's event line is printed during the first.
struct WriteCase {
  const char *what;
  std::vector<std::string> writes;
  std::string expected;
};

const std::string kA(200, 'a');
const std::string kB(200, 'b');
const std::vector<WriteCase> kCases = {
    {"the line ends with the write", {kA + "\r\n", "OK\r\n"}, kA + "\r\n+EVT:X\r\nOK\r\n"},
    {"the line ends with a later write",
     {kA, kB, "\r\n", "OK\r\n"},
     kA + kB + "\r\n+EVT:X\r\nOK\r\n"},
};

struct Result {
  std::string out;
  int waits;
};
std::vector<Result> g_results;
std::string g_out;

void collect(void *, int, const uint8_t *data, size_t len) {
  g_out.append(reinterpret_cast<const char *>(data), len);
}

void write_task(void *) {
  serial_uart_driver.SERIAL_INIT(SERIAL_UART0, 115200, SERIAL_WORD_LEN_8, SERIAL_STOP_BIT_1,
                                 SERIAL_PARITY_DISABLE, SERIAL_TWO_WIRE_NORMAL_MODE);
  for (const WriteCase &c : kCases) {
    g_out.clear();
    g_waits = 0;
    g_event_line = "+EVT:X\r\n";
    for (const std::string &w : c.writes) {
      serial_uart_driver.SERIAL_WRITE(SERIAL_UART0, reinterpret_cast<uint8_t const *>(w.data()),
                                      static_cast<uint32_t>(w.size()), 0);
    }
    vTaskDelay(10);
    sim::host::uart_flush_output();
    g_results.push_back({g_out, g_waits});
  }
  vTaskEndScheduler();
}

TEST(UartWrite, ALinePrintedInTheWriteWaitFollowsTheLineBeingWritten) {
  rtos_sim::reset();
  sim::host::reset_core();
  apollo3sim::reset_platform();
  apollo3sim::set_isr(UART0_IRQn, am_uart_isr);
  sim::host::uart_set_output(0, collect, nullptr);
  xTaskCreate(write_task, "test", 1024, nullptr, 1, nullptr);
  vTaskStartScheduler();
  sim::host::uart_set_output(0, nullptr, nullptr);
  ASSERT_EQ(g_results.size(), kCases.size());
  for (size_t i = 0; i < kCases.size(); ++i) {
    SCOPED_TRACE(kCases[i].what);
    // The 200 bytes take many slices of the transfer: the wait is served
    // while the first line goes out, not only once it has.
    EXPECT_GT(g_results[i].waits, 5);
    EXPECT_EQ(g_results[i].out, kCases[i].expected);
  }
  rtos_sim::reset();
  sim::host::reset_core();
}

}  // namespace
