// The RTC timer adapter, the timer server on it and the driver-layer timers.
#include <string>
#include <utility>

#include "port_fixture.h"

namespace {

// Simulated time is in microseconds, so run_for(20 * kMs) runs 20 ms.
constexpr sim::time_us kMs = 1000;

// Name and simulated time of each expiry, in firing order; the name arrives as the timer's context
// argument.
std::vector<std::pair<std::string, sim::time_us>> g_fired;
void record(void* name) { g_fired.emplace_back(static_cast<const char*>(name), sim::now()); }

// The user handler counts its runs and keeps the last context, so the tests check which context
// reached it.
int g_handled = 0;
void* g_handled_with = nullptr;
void handler(void* m_data) {
  ++g_handled;
  g_handled_with = m_data;
}

// Runs the dispatcher's part for timer events: the expiry in the main loop.
size_t handle_timer_events(const std::vector<udrv_system_event_t>& events,
                           udrv_system_event_op_t op) {
  // Counts each event of the op even when the record's timer has since been stopped or restarted
  // and its handler does not run.
  size_t n = 0;
  for (const auto& e : events) {
    if (e.request != op) continue;
    ++n;
    uhal_timer_run_handler(e.p_context);
  }
  return n;
}

}  // namespace

// 1 ms is 32.768 ticks, rounded down to 32; 131072000 ms is 2^32 ticks, which wraps to 0 in 32
// bits. Back the other way, 33 ticks give 1.007 ms, so 1, and 32767 ticks give 999.97 ms, so 999.
TEST_F(PortTest, TickConversionsRoundDown) {
  struct Case {
    uint32_t ms;
    uint32_t ticks;
  };
  for (const Case& c : {Case{1000, 32768}, Case{1, 32}, Case{0, 0}, Case{131072000, 0}}) {
    EXPECT_EQ(TIMER_IF_Convert_ms2Tick(c.ms), c.ticks) << c.ms;
  }
  EXPECT_EQ(TIMER_IF_Convert_Tick2ms(33), 1u);
  EXPECT_EQ(TIMER_IF_Convert_Tick2ms(32767), 999u);
  EXPECT_EQ(TIMER_IF_Convert_Tick2ms(0xFFFFFFFFu), 131071999u);
  EXPECT_EQ(TIMER_IF_GetMinimumTimeout(), 3u);
}

// Five wraps of 131072 s plus 10.5 s of ticks: 5 * 131072 + 10 = 655370 s, and 16384 ticks make
// 500 ms.
TEST_F(PortTest, CalendarTimeCountsWrapsAndTicks) {
  HAL_RTCEx_BKUPWrite(&hrtc, RTC_BKP_DR2, 5);
  stm32sim::rtc_set_ticks(32768u * 10 + 16384);
  uint16_t ms = 0;
  EXPECT_EQ(TIMER_IF_GetTime(&ms), 655370u);
  EXPECT_EQ(ms, 500u);
}

// 0xFFFFFFFF - 32768 ticks is 131070 s and 999 ms; 2.5 s later the count is 131073 s = 131070 + 2
// + (999 + 500) / 1000, with one wrap counted in backup register DR2.
TEST_F(PortTest, TheCounterWrapIsCountedAndTimeGoesOn) {
  stm32sim::rtc_set_ticks(0xFFFFFFFFu - 32768u);  // one second before the wrap
  uint16_t ms0 = 0;
  uint32_t s0 = TIMER_IF_GetTime(&ms0);
  uint64_t t0 = uhal_rtc_get_timestamp();
  run_for(2500 * kMs);
  EXPECT_EQ(HAL_RTCEx_BKUPRead(&hrtc, RTC_BKP_DR2), 1u);
  uint64_t t1 = uhal_rtc_get_timestamp();
  EXPECT_GE(t1 - t0, 2499u);
  EXPECT_LE(t1 - t0, 2501u);
  uint16_t ms1 = 0;
  EXPECT_EQ(TIMER_IF_GetTime(&ms1), s0 + 2 + (ms0 + 500) / 1000);
}

// 327 ticks are about 10 ms. With interrupts masked the wrap count still reads 0, yet the time
// already includes the wrap; once the interrupt runs the count is 1 and the time is not counted
// twice.
TEST_F(PortTest, AWrapWhoseInterruptIsHeldOffIsStillCounted) {
  stm32sim::rtc_set_ticks(0xFFFFFFFFu - 327u);  // 10 ms before the wrap
  uint32_t mask;
  uhal_sys_board_critical_section_begin(&mask);
  run_for(20 * kMs);  // the wrap happens, its interrupt waits
  EXPECT_EQ(HAL_RTCEx_BKUPRead(&hrtc, RTC_BKP_DR2), 0u);
  EXPECT_EQ(TIMER_IF_GetTime(nullptr), RTC_WRAP_SECONDS);
  uhal_sys_board_critical_section_end(&mask);
  EXPECT_EQ(HAL_RTCEx_BKUPRead(&hrtc, RTC_BKP_DR2), 1u);
  EXPECT_EQ(TIMER_IF_GetTime(nullptr), RTC_WRAP_SECONDS);
}

// (40 * 131072 + 3) * 1000 + 500 = 5242883500 ms, above 2^32.
TEST_F(PortTest, TimestampDoesNotWrapAt32Bits) {
  // 60 days of RTC time: more milliseconds than 32 bits hold.
  HAL_RTCEx_BKUPWrite(&hrtc, RTC_BKP_DR2, 40);
  stm32sim::rtc_set_ticks(32768u * 3 + 16384);
  EXPECT_EQ(uhal_rtc_get_timestamp(), (40ull * RTC_WRAP_SECONDS + 3) * 1000 + 500);
}

// Started in the order a, b, c, d, they must fire by expiry time, with b before c at the same 10
// ms.
TEST_F(PortTest, TheServerRunsTimersInExpiryOrder) {
  static UTIL_TIMER_Object_t a, b, c, d;
  static const char* names[] = {"a30", "b10", "c10", "d20"};
  UTIL_TIMER_Object_t* objs[] = {&a, &b, &c, &d};
  const uint32_t periods[] = {30, 10, 10, 20};
  g_fired.clear();
  sim::time_us t0 = sim::now();
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(UTIL_TIMER_Create(objs[i], periods[i], UTIL_TIMER_ONESHOT, record,
                                const_cast<char*>(names[i])),
              UTIL_TIMER_OK);
    ASSERT_EQ(UTIL_TIMER_Start(objs[i]), UTIL_TIMER_OK);
  }
  run_for(100 * kMs);
  ASSERT_EQ(g_fired.size(), 4u);
  const char* order[] = {"b10", "c10", "d20", "a30"};
  const uint32_t at_ms[] = {10, 10, 20, 30};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(g_fired[i].first, order[i]);
    sim::time_us late = g_fired[i].second - t0 - at_ms[i] * kMs;
    EXPECT_LT(late, 1 * kMs) << order[i];  // within a millisecond of its time (tick rounding)
  }
}

// Started one second before the counter wraps, the 3 s timer expires after the wrap and within a
// millisecond of its time.
TEST_F(PortTest, ATimerStartedNearTheWrapExpiresOnTime) {
  static UTIL_TIMER_Object_t t;
  stm32sim::rtc_set_ticks(0xFFFFFFFFu - 32768u);
  g_fired.clear();
  sim::time_us t0 = sim::now();
  ASSERT_EQ(UTIL_TIMER_Create(&t, 3000, UTIL_TIMER_ONESHOT, record, const_cast<char*>("t")),
            UTIL_TIMER_OK);
  ASSERT_EQ(UTIL_TIMER_Start(&t), UTIL_TIMER_OK);
  run_for(5000 * kMs);
  ASSERT_EQ(g_fired.size(), 1u);
  EXPECT_GE(g_fired[0].second - t0, 2999 * kMs);
  EXPECT_LE(g_fired[0].second - t0, 3001 * kMs);
}

// Nothing by 4.9 s; by 24.9 s there is exactly one event, whose context is the timer's record, and
// running it calls the handler once with the context given to start.
TEST_F(PortTest, AOneShotSystemTimerPostsOneEventWithItsRecord) {
  g_handled = 0;
  int context = 0;
  ASSERT_EQ(uhal_sys_timer_create(SYSTIMER_LORAWAN, handler, HTMR_ONESHOT), 0);
  ASSERT_EQ(uhal_sys_timer_start(SYSTIMER_LORAWAN, 5000, &context), 0);
  run_for(4900 * kMs);
  EXPECT_TRUE(take_events().empty());
  run_for(20000 * kMs);
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].request, UDRV_SYS_EVT_OP_SYS_TIMER);
  EXPECT_EQ(static_cast<uhal_timer_data*>(events[0].p_context)->timer_id,
            uint32_t{SYSTIMER_LORAWAN});
  handle_timer_events(events, UDRV_SYS_EVT_OP_SYS_TIMER);
  EXPECT_EQ(g_handled, 1);
  EXPECT_EQ(g_handled_with, &context);
}

// Every 5 s over 20.5 s gives expiries at 5, 10, 15 and 20 s: four events.
TEST_F(PortTest, APeriodicTimerPostsUntilStopped) {
  g_handled = 0;
  ASSERT_EQ(uhal_timer_create(TIMER_2, handler, HTMR_PERIODIC), 0);
  ASSERT_EQ(uhal_timer_start(TIMER_2, 5000, nullptr), 0);
  run_for(20500 * kMs);
  EXPECT_EQ(handle_timer_events(take_events(), UDRV_SYS_EVT_OP_USER_TIMER), 4u);
  EXPECT_EQ(g_handled, 4);
  ASSERT_EQ(uhal_timer_stop(TIMER_2), 0);
  run_for(20000 * kMs);
  EXPECT_TRUE(take_events().empty());
}

// In both halves the stale event still reaches the dispatcher and is counted, but the handler must
// not run.
TEST_F(PortTest, AnExpiryQueuedBeforeStopOrRestartIsDropped) {
  int context = 0;
  ASSERT_EQ(uhal_sys_timer_create(SYSTIMER_LCT, handler, HTMR_ONESHOT), 0);
  // Stopped after its expiry was posted: the handler does not run.
  ASSERT_EQ(uhal_sys_timer_start(SYSTIMER_LCT, 10, &context), 0);
  run_for(20 * kMs);
  ASSERT_EQ(uhal_sys_timer_stop(SYSTIMER_LCT), 0);
  g_handled = 0;
  EXPECT_EQ(handle_timer_events(take_events(), UDRV_SYS_EVT_OP_SYS_TIMER), 1u);
  EXPECT_EQ(g_handled, 0);
  // Started again after its expiry was posted: only the new run's expiry counts.
  ASSERT_EQ(uhal_sys_timer_start(SYSTIMER_LCT, 10, &context), 0);
  run_for(20 * kMs);
  ASSERT_EQ(uhal_sys_timer_start(SYSTIMER_LCT, 50, &context), 0);
  EXPECT_EQ(handle_timer_events(take_events(), UDRV_SYS_EVT_OP_SYS_TIMER), 1u);
  EXPECT_EQ(g_handled, 0);
  run_for(60 * kMs);
  EXPECT_EQ(handle_timer_events(take_events(), UDRV_SYS_EVT_OP_SYS_TIMER), 1u);
  EXPECT_EQ(g_handled, 1);
}

// Ids 5, 6 and 255 are refused with -7 by every call that takes them.
TEST_F(PortTest, TimerIdsFromFiveUpAreRefused) {
  for (int id : {5, 6, 255}) {
    EXPECT_EQ(uhal_sys_timer_create(static_cast<SysTimerID_E>(id), handler, HTMR_ONESHOT), -7);
    EXPECT_EQ(uhal_sys_timer_start(static_cast<SysTimerID_E>(id), 10, nullptr), -7);
    EXPECT_EQ(uhal_sys_timer_stop(static_cast<SysTimerID_E>(id)), -7);
    EXPECT_EQ(uhal_timer_create(static_cast<TimerID_E>(id), handler, HTMR_ONESHOT), -7);
  }
}

// The counter stands at 100 s; 1.5 s after setting 1000000000 s 250 ms the system time reads
// 1000000001 s 750 ms, while the MCU time, 101 s, ignores the setting.
TEST_F(PortTest, SystemTimeKeepsItsOffsetInTheBackupRegisters) {
  stm32sim::rtc_set_ticks(32768u * 100);
  SysTime_t set = {1000000000u, 250};
  SysTimeSet(set);
  run_for(1500 * kMs);
  SysTime_t now = SysTimeGet();
  EXPECT_EQ(now.Seconds, 1000000001u);
  EXPECT_NEAR(now.SubSeconds, 750, 1);
  EXPECT_EQ(SysTimeGetMcuTime().Seconds, 101u);
}

namespace {
// In 64 bits, since 1400000000 s in milliseconds does not fit in 32.
uint64_t in_ms(SysTime_t t) {
  return static_cast<uint64_t>(t.Seconds) * 1000u + static_cast<uint16_t>(t.SubSeconds);
}
}  // namespace

// The counter wraps after 2^32 ticks (about 36.4 h). An MCU reset keeps the
// counter, the offset and the wrap count, so the system time runs on; only a
// backup-domain reset starts the counter, and its wrap count, again.
TEST_F(PortTest, SystemTimeRunsOnThroughAnMcuResetOnceTheCounterHasWrapped) {
  SysTimeSet(SysTime_t{1400000000u, 0});
  for (uint64_t hours : {40u, 80u}) {
    SCOPED_TRACE(std::to_string(hours) + " h");
    // run_for takes a span, so subtracting the current simulated time brings the total to 40 h,
    // and then to 80 h.
    run_for(hours * 3600u * 1000u * kMs - sim::now());
    uint64_t before = in_ms(SysTimeGet());
    uint64_t stamp_before = uhal_rtc_get_timestamp();
    mcu_reset();
    uint64_t after = in_ms(SysTimeGet());
    EXPECT_GE(after, before);
    EXPECT_LE(after, before + 1);
    EXPECT_GE(uhal_rtc_get_timestamp(), stamp_before);
    EXPECT_LE(uhal_rtc_get_timestamp(), stamp_before + 1);
    // 40 h is 144000 s, one wrap of 131072 s; 80 h is 288000 s, two wraps.
    EXPECT_EQ(HAL_RTCEx_BKUPRead(&hrtc, RTC_BKP_DR2), hours * 3600u / RTC_WRAP_SECONDS);
  }
  // A backup-domain reset clears the wrap count and restarts the counter, so after the next MCU
  // reset both read zero.
  stm32_rcc_backup_reset(1);
  stm32_rcc_backup_reset(0);
  mcu_reset();
  EXPECT_EQ(HAL_RTCEx_BKUPRead(&hrtc, RTC_BKP_DR2), 0u);
  EXPECT_EQ(SysTimeGetMcuTime().Seconds, 0u);
}
