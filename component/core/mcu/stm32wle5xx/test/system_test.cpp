// Critical section, unique ID, flash primitives, stop-mode sleep and the
// bootloader entry of the port.
#include <cstring>

#include "port_fixture.h"
#include "qiv_runtime.h"
#include "udrv_flash.h"
#include "udrv_powersave.h"

namespace {

// Turns a flash address into a byte pointer, so the tests read the cells directly instead of
// through uhal_flash_read.
const uint8_t* flash_at(uint32_t addr) {
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(addr));
}

// True when every byte of the range reads 0xFF, the erased value; a zero length gives true.
bool erased(uint32_t addr, uint32_t len) {
  for (uint32_t i = 0; i < len; ++i)
    if (flash_at(addr)[i] != 0xFF) return false;
  return true;
}

// The power-save timer's callback: clearing the flag ends the sleep loop of
// SleepLevelChoosesTheStopMode.
void on_wake(void*) { udrv_powersave_in_sleep = false; }

}  // namespace

// Tried with interrupts unmasked and masked on entry: each begin keeps the PRIMASK it found in its
// argument and masks, so the inner end restores 1 and only the outer end restores the entry value.
TEST_F(PortTest, CriticalSectionsNest) {
  for (uint32_t entry : {0u, 1u}) {
    __set_PRIMASK(entry);
    uint32_t outer, inner;
    uhal_sys_board_critical_section_begin(&outer);
    EXPECT_EQ(__get_PRIMASK(), 1u);
    uhal_sys_board_critical_section_begin(&inner);
    uhal_sys_board_critical_section_end(&inner);
    EXPECT_EQ(__get_PRIMASK(), 1u) << "inner exit keeps interrupts masked";
    uhal_sys_board_critical_section_end(&outer);
    EXPECT_EQ(__get_PRIMASK(), entry) << "outer exit restores the state found on entry";
  }
  // Leaves interrupts unmasked for the tests that follow.
  __set_PRIMASK(0);
}

// The handler lambda captures nothing, so it reaches the local flag through the static pointer;
// the pending RNG interrupt must stay pending through 1 ms of simulated time and run as soon as
// the section ends.
TEST_F(PortTest, AnInterruptWaitsForTheEndOfTheSection) {
  bool ran = false;
  static bool* ran_ptr;
  ran_ptr = &ran;
  sim::irq_set_handler(stm32sim::sim_irq(RNG_IRQn), [] { *ran_ptr = true; });
  sim::irq_enable(stm32sim::sim_irq(RNG_IRQn), true);
  uint32_t mask;
  uhal_sys_board_critical_section_begin(&mask);
  NVIC_SetPendingIRQ(RNG_IRQn);
  run_for(1000);
  EXPECT_FALSE(ran);
  uhal_sys_board_critical_section_end(&mask);
  EXPECT_TRUE(ran);
}

TEST_F(PortTest, UniqueIdWordsInOrder) {
  sim::host::set_unique_id(0x11111111u, 0x22222222u, 0x33333333u);
  uint32_t w0, w1, w2;
  uhal_sys_get_uid(&w0, &w1, &w2);
  EXPECT_EQ(w0, 0x11111111u);
  EXPECT_EQ(w1, 0x22222222u);
  EXPECT_EQ(w2, 0x33333333u);
}

// The bounds cover zero and the largest 32-bit value; each must come back unchanged.
TEST_F(PortTest, RandomAnswersItsBound) {
  for (uint32_t max : {0u, 100u, 0xFFFFFFFFu}) EXPECT_EQ(uhal_sys_random(max), max);
}

// 0x08030000 is the start of page 96 (0x30000 / 2048).
TEST_F(PortTest, FlashProgramsOnlyErasedDoubleWords) {
  const uint32_t addr = 0x08030000u;
  uint8_t first[16], second[16], back[16];
  for (int i = 0; i < 16; ++i) {
    first[i] = static_cast<uint8_t>(i);
    second[i] = static_cast<uint8_t>(0xA0 + i);
  }
  EXPECT_EQ(uhal_flash_write(addr, first, 16), 0);
  EXPECT_TRUE(stm32sim::flash_locked());
  EXPECT_EQ(uhal_flash_read(addr, back, 16), 0);
  EXPECT_EQ(std::memcmp(back, first, 16), 0);
  // Cells that are not erased refuse a new value; the flash is locked again.
  EXPECT_EQ(uhal_flash_write(addr, second, 16), -7);
  EXPECT_TRUE(stm32sim::flash_locked());
  EXPECT_EQ(std::memcmp(flash_at(addr), first, 16), 0);
  // After the page erase they take it.
  EXPECT_EQ(uhal_flash_erase(addr, 2048), 0);
  EXPECT_EQ(uhal_flash_write(addr, second, 16), 0);
  EXPECT_EQ(std::memcmp(flash_at(addr), second, 16), 0);
}

// Flash is programmed in 8-byte double words: 5 bytes of data leave the last 3 bytes of the word
// at 0xFF.
TEST_F(PortTest, AShortLastDoubleWordIsCompletedWithErasedBytes) {
  const uint32_t addr = 0x08031000u;
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(uhal_flash_write(addr, data, 5), 0);
  const uint8_t want[8] = {1, 2, 3, 4, 5, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::memcmp(flash_at(addr), want, 8), 0);
}

// Marks pages 109 to 112; 0x08037000 is the start of page 110, so erasing 4096 bytes clears pages
// 110 and 111 and must leave the marks on 109 (0x08036800) and 112.
TEST_F(PortTest, EraseTakesWholePagesFromTheAddress) {
  const uint8_t mark[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (uint32_t page : {109u, 110u, 111u, 112u}) {
    ASSERT_EQ(uhal_flash_write(0x08000000u + page * 2048u, mark, 8), 0);
  }
  EXPECT_EQ(uhal_flash_get_page_size(), 2048u);
  EXPECT_EQ(uhal_flash_erase(0x08037000u, 4096), 0);
  EXPECT_FALSE(erased(0x08000000u + 109u * 2048u, 8));
  EXPECT_TRUE(erased(0x08037000u, 4096));
  EXPECT_FALSE(erased(0x08000000u + 112u * 2048u, 8));
}

// With the failure count at zero both erase and write answer -7 and the flash is locked again
// afterwards; the count is set back to its largest value before the test ends.
TEST_F(PortTest, AFailingFlashOperationAnswersMinusSeven) {
  sim::host::flash_fail_after(0);
  const uint8_t data[8] = {1};
  EXPECT_EQ(uhal_flash_erase(0x08030000u, 2048), -7);
  EXPECT_EQ(uhal_flash_write(0x08030000u, data, 8), -7);
  EXPECT_TRUE(stm32sim::flash_locked());
  sim::host::flash_fail_after(~uint64_t{0});
}

// uhal_enter_dfu ends in a chip reset, which the test sees as the ChipReset exception.
TEST_F(PortTest, EnteringTheBootloaderSpoilsOnlyTheBootFlagByte) {
  // Boot flag "run", update flag "done", and a word further in the page.
  const uint8_t flags[8] = {0x5A, 0x5A, 0x5A, 0x5A, 0x02, 0x02, 0x02, 0x02};
  const uint8_t other[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(uhal_flash_write(QIV_STM32WLE5_BOOT_FLAGS_ADDR, flags, 8), 0);
  ASSERT_EQ(uhal_flash_write(QIV_STM32WLE5_BOOT_FLAGS_ADDR + 16, other, 8), 0);
  EXPECT_THROW(uhal_enter_dfu(), ChipReset);
  const uint8_t spoiled[8] = {0xFF, 0x5A, 0x5A, 0x5A, 0x02, 0x02, 0x02, 0x02};
  EXPECT_EQ(std::memcmp(flash_at(QIV_STM32WLE5_BOOT_FLAGS_ADDR), spoiled, 8), 0);
  EXPECT_EQ(std::memcmp(flash_at(QIV_STM32WLE5_BOOT_FLAGS_ADDR + 16), other, 8), 0);
  // The rest of the 2048 bytes from the flag address must still be erased.
  EXPECT_TRUE(erased(QIV_STM32WLE5_BOOT_FLAGS_ADDR + 24, 2048 - 24));
}

// Levels 1 and 2 pick stop mode 1 and 2, and level 0 falls back to stop mode 1.
TEST_F(PortTest, SleepLevelChoosesTheStopMode) {
  struct Case {
    uint8_t level;
    int stop;
  };
  ASSERT_EQ(uhal_ps_timer_create(on_wake, HTMR_ONESHOT), 0);
  for (const Case& c : {Case{1, 1}, Case{2, 2}, Case{0, 1}}) {
    stm32sim::clear_sleep_log();
    udrv_powersave_in_sleep = true;
    ASSERT_EQ(uhal_ps_timer_start(100), 0);
    uint32_t tick_before = HAL_GetTick();
    sim::time_us t0 = sim::now();
    while (udrv_powersave_in_sleep) uhal_mcu_sleep(c.level);
    EXPECT_GE(sim::now() - t0, 99000u);
    ASSERT_FALSE(stm32sim::sleep_log().empty());
    EXPECT_EQ(stm32sim::sleep_log()[0].level, c.stop) << int(c.level);
    // The tick does not count in stop mode.
    EXPECT_LE(HAL_GetTick() - tick_before, 2u);
  }
}

// Zero is included: the wait must lie between ms and ms + 1 milliseconds of simulated time.
TEST_F(PortTest, DelayWaitsAtLeastTheTime) {
  for (uint32_t ms : {0u, 1u, 250u}) {
    sim::time_us t0 = sim::now();
    uhal_delay_ms(ms);
    EXPECT_GE(sim::now() - t0, ms * 1000u);
    EXPECT_LE(sim::now() - t0, (ms + 1) * 1000u);
  }
}

// The wait is measured on the RTC timestamp and must also end within a millisecond of the request.
TEST_F(PortTest, ADelayThatKeepsServingEventsEnds) {
  // qiv_wait_serving_events polls the RTC timestamp between drain steps.
  for (uint32_t ms : {0u, 50u, 2000u}) {
    uint64_t t0 = uhal_rtc_get_timestamp();
    qiv_wait_serving_events(ms);
    uint64_t waited = uhal_rtc_get_timestamp() - t0;
    EXPECT_GE(waited, ms);
    EXPECT_LE(waited, ms + 1);
  }
}
