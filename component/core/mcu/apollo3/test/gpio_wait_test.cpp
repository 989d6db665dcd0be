// The Apollo3 port's pads whose edges the loop task's write wait serves as
// well (the radio's DIO1): one edge runs one routine, the wait's when the
// wait comes first, the pad's handler from its GPIO event otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "am_util.h"
#include "apollo3_port.h"
#include "apollo3_sim.h"
#include "rtos_sim.h"
#include "sim/host.h"
#include "sim/sim.h"
#include "udrv_powersave.h"

// What the pin path calls beyond the GPIO driver, recorded or inert.
volatile bool udrv_powersave_in_sleep;
volatile bool udrv_powersave_early_wakeup;
volatile bool is_mcu_sleeping;
void uhal_mcu_wake_up(void) {}
void apollo3_drain_while_sleeping(void) {}
void uhal_sys_board_critical_section_begin(uint32_t *mask) {
  *mask = __get_PRIMASK();
  __disable_irq();
}
void uhal_sys_board_critical_section_end(uint32_t *mask) { __set_PRIMASK(*mask); }
void assert_callback(uint32_t, const char *, uint32_t) { std::abort(); }

namespace {

std::vector<uint32_t> g_posted;

}  // namespace

int32_t udrv_system_event_produce(udrv_system_event_t *event) {
  EXPECT_EQ(event->request, UDRV_SYS_EVT_OP_GPIO_INTERRUPT);
  g_posted.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event->p_context)));
  return 0;
}

namespace {

struct EdgeCase {
  const char *what;
  uint32_t pad;
  bool wait_first;
  std::vector<std::string> runs;
};
const std::vector<EdgeCase> kCases = {
    {"the wait first", 4, true, {"wait routine 4"}},
    {"the event first", 5, false, {"event handler 5"}},
};

struct Result {
  bool unserved_before;
  bool unserved_after;
  std::vector<std::string> runs;
};
std::vector<Result> g_results;
std::vector<std::string> g_runs;

void on_event(uint32_t pad) { g_runs.push_back("event handler " + std::to_string(pad)); }
void on_wait(uint32_t pad) { g_runs.push_back("wait routine " + std::to_string(pad)); }
void pin_high(void *, uint32_t pad) { sim::pin_set_input(static_cast<uint16_t>(pad), 1); }

// Each marked pad rises; its GPIO event is posted as for any pad. Then the
// wait and the event each try to serve the edge, in the case's order.
void edge_task(void *) {
  for (const EdgeCase &c : kCases) {
    uhal_gpio_intc_trigger_mode(c.pad, GPIO_INTC_RISING_EDGE);
    uhal_gpio_register_isr(c.pad, on_event);
    uhal_gpio_serve_in_wait(c.pad, on_wait);
  }
  for (const EdgeCase &c : kCases) {
    g_runs.clear();
    sim::schedule(sim::now() + 500, pin_high, nullptr, c.pad);
    am_util_delay_us(1000);
    vTaskDelay(10);
    Result r;
    r.unserved_before = uhal_gpio_edges_unserved();
    void *const event_context = reinterpret_cast<void *>(uintptr_t{c.pad});
    if (c.wait_first) {
      uhal_gpio_serve_edges();
      uhal_gpio_run_handler(event_context);
    } else {
      uhal_gpio_run_handler(event_context);
      uhal_gpio_serve_edges();
    }
    r.unserved_after = uhal_gpio_edges_unserved();
    r.runs = g_runs;
    g_results.push_back(r);
  }
  vTaskEndScheduler();
}

TEST(GpioWait, AnEdgeOfAPadServedInTheWriteWaitRunsOneRoutine) {
  rtos_sim::reset();
  sim::host::reset_core();
  apollo3sim::reset_platform();
  apollo3sim::set_isr(GPIO_IRQn, am_gpio_isr);
  xTaskCreate(edge_task, "edge", 1024, nullptr, 1, nullptr);
  vTaskStartScheduler();
  EXPECT_EQ(g_posted, (std::vector<uint32_t>{4, 5}));
  ASSERT_EQ(g_results.size(), kCases.size());
  for (size_t i = 0; i < kCases.size(); ++i) {
    SCOPED_TRACE(kCases[i].what);
    EXPECT_TRUE(g_results[i].unserved_before);
    EXPECT_FALSE(g_results[i].unserved_after);
    EXPECT_EQ(g_results[i].runs, kCases[i].runs);
  }
  rtos_sim::reset();
  sim::host::reset_core();
}

}  // namespace
