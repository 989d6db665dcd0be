// The api object family of an STM32WLE5 image.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <type_traits>
#include <vector>

#include "api_fakes.h"
#include "api_lora_fakes.h"
#include "api_members.h"
#include "api_objects.h"
#include "qiv_runtime.h"
#include "udrv_powersave.h"

using apifake::world;

namespace {

class ApiObjects : public ::testing::Test {
 protected:
  void SetUp() override { apifake::reset(); }
};

// Copies the String by its length rather than up to a terminator, so a text holding a NUL or
// lacking a terminator is compared whole.
std::string text(const String &s) { return std::string(s.c_str(), s.length()); }

// A second destroy() still reports success and leaves no_busy_loop set, so destroying an already
// destroyed loop is harmless.
TEST_F(ApiObjects, DestroyEndsTheLoopForGood) {
  EXPECT_FALSE(no_busy_loop);
  EXPECT_TRUE(api.system.scheduler.task.destroy());
  EXPECT_TRUE(no_busy_loop);
  EXPECT_TRUE(api.system.scheduler.task.destroy());
  EXPECT_TRUE(no_busy_loop);
}

// The constant texts sit in the members ver and id before any get() is called, and get() returns
// the same text.
TEST_F(ApiObjects, ConstantTextsAreThereFromTheStart) {
  EXPECT_EQ(text(api.system.apiVersion.ver), "3.2.11");
  EXPECT_EQ(text(api.system.apiVersion.get()), "3.2.11");
  EXPECT_EQ(text(api.system.chipId.id), "stm32wle5xx");
  EXPECT_EQ(text(api.system.chipId.get()), "stm32wle5xx");
}

// The stored texts are the record's, read when asked for: the record a
// start-up loaded, not what the image was built with.
TEST_F(ApiObjects, StoredTextsComeFromTheRecord) {
  // The fake record is written after the objects exist, so matching results show get() reads the
  // record at call time.
  strcpy(world.firmware_ver, "QIV_4.1.0_Brisola-T");
  strcpy(world.cli_ver, "1.5.14");
  strcpy(world.hwmodel, "Brisola-T");
  EXPECT_EQ(text(api.system.firmwareVersion.get()), "QIV_4.1.0_Brisola-T");
  EXPECT_EQ(text(api.system.firmwareVer.get()), "QIV_4.1.0_Brisola-T");
  EXPECT_EQ(text(api.system.cliVersion.get()), "1.5.14");
  EXPECT_EQ(text(api.system.cliVer.get()), "1.5.14");
  EXPECT_EQ(text(api.system.modelId.get()), "Brisola-T");
  EXPECT_EQ(text(api.system.hwModel.get()), "Brisola-T");
  EXPECT_EQ(text(api.system.hwModel.id), "Brisola-T") << "get() keeps the text in the member";

  // A text of all 32 bytes has no terminator in the record.
  memcpy(world.firmware_ver, "0123456789abcdef0123456789ABCDEF", 32);
  EXPECT_EQ(text(api.system.firmwareVersion.get()), "0123456789abcdef0123456789ABCDEF");

  // With the record's getter forced to fail, get() yields an empty text, not the one read earlier.
  world.getter_result = -UDRV_INTERNAL_ERR;
  EXPECT_EQ(text(api.system.cliVersion.get()), "");
}

TEST_F(ApiObjects, AutomaticSleepSettings) {
  struct Case {
    bool level;  // lpmlvl, else lpm
    uint8_t value;
    bool taken;
  };
  // lpm takes 0 and 1, and lpmlvl takes 1 and 2; any other value is refused, e.g. lpm.set(2)
  // returns false and lpm.get() still reads 7.
  for (const Case c :
       {Case{false, 0, true}, Case{false, 1, true}, Case{false, 2, false}, Case{true, 0, false},
        Case{true, 1, true}, Case{true, 2, true}, Case{true, 3, false}}) {
    apifake::reset();
    // Both settings start at 7, a value no accepted case sets, so a refused set shows as 7 read
    // back.
    world.auto_sleep_time = 7;
    world.auto_sleep_level = 7;
    bool ok = c.level ? api.system.lpmlvl.set(c.value) : api.system.lpm.set(c.value);
    EXPECT_EQ(ok, c.taken) << c.level << int(c.value);
    uint8_t now = c.level ? api.system.lpmlvl.get() : api.system.lpm.get();
    EXPECT_EQ(now, c.taken ? c.value : 7) << c.level << int(c.value);
  }
  // With the store forced to fail, even an in-range value is refused by both setters.
  world.setter_result = -UDRV_INTERNAL_ERR;
  EXPECT_FALSE(api.system.lpm.set(1));
  EXPECT_FALSE(api.system.lpmlvl.set(1));
}

TEST_F(ApiObjects, Alias) {
  EXPECT_TRUE(api.system.alias.set(String("node 7")));
  EXPECT_EQ(text(api.system.alias.get()), "node 7");
  EXPECT_TRUE(api.system.alias.set(String("sixteen chars!!!")));
  EXPECT_EQ(text(api.system.alias.get()), "sixteen chars!!!");
  // Empty, seventeen-character and tab-holding aliases are refused before any store: the log stays
  // empty.
  for (const char *refused : {"", "seventeen chars!!", "tab\there"}) {
    world.log.clear();
    EXPECT_FALSE(api.system.alias.set(String(refused))) << refused;
    EXPECT_TRUE(world.log.empty()) << refused;
  }
  world.setter_result = -UDRV_INTERNAL_ERR;
  EXPECT_FALSE(api.system.alias.set(String("x")));
}

TEST_F(ApiObjects, PasswordAndLock) {
  EXPECT_TRUE(api.system.pword.set(String("a1b2")));
  EXPECT_EQ(world.passwd, "a1b2");
  // Empty and nine-character passwords are refused, and the stored "a1b2" is left as it was.
  EXPECT_FALSE(api.system.pword.set(String("")));
  EXPECT_FALSE(api.system.pword.set(String("123456789")));
  EXPECT_EQ(world.passwd, "a1b2");
  // A failing store makes set() return false even for a valid password.
  world.setter_result = -UDRV_WRONG_ARG;
  EXPECT_FALSE(api.system.pword.set(String("ok")));
  EXPECT_TRUE(api.system.pword.lock());
  EXPECT_TRUE(api.system.pword.unlock());
  EXPECT_EQ(world.locks, 1);
  EXPECT_EQ(world.unlocks, 1);
}

TEST_F(ApiObjects, BatteryVoltage) {
  world.adc_raw[19] = 512;  // 512 / 1024 x 3.3 x 5 / 3
  // Traced: 512 / 1024 = 0.5, times 3.3 gives 1.65, times 5 / 3 gives 2.75; the tolerance absorbs
  // float rounding.
  EXPECT_NEAR(api.system.bat.get(), 2.75, 1e-6);
  // A failed ADC read gives 0 volts.
  world.adc_result = -UDRV_INTERNAL_ERR;
  EXPECT_EQ(api.system.bat.get(), 0.0f);
}

TEST_F(ApiObjects, SleepAndReboot) {
  EXPECT_TRUE(api.system.sleep.all(1000));
  // all() with no argument is recorded as a sleep of 0.
  EXPECT_TRUE(api.system.sleep.all());
  // A busy result makes all() return false, yet the requested 5 is still recorded.
  world.sleep_result = -UDRV_BUSY;
  EXPECT_FALSE(api.system.sleep.all(5));
  EXPECT_EQ(world.sleeps, (std::vector<uint32_t>{1000, 0, 5}));
  api.system.reboot();
  EXPECT_EQ(world.reboots, 1);
}

// The members of a Brisola-T image (an STM32WLE5 image): no ble, no nfc.
TEST_F(ApiObjects, MembersOfTheImage) {
  // members_of sorts by address, so this is also the order the members lie in the object.
  EXPECT_EQ(apitest::members_of(api),
            (std::vector<std::string>{"system", "lorawan", "lora", "apiMode"}));
  static_assert(
      std::is_same_v<decltype(api.system.firmwareVer), decltype(api.system.firmwareVersion)>);
  static_assert(std::is_same_v<decltype(api.system.hwModel), decltype(api.system.modelId)>);
}

// sleep.lora() puts the radio to sleep only when the LoRa service is idle;
// in a point-to-point mode it ends the reception first, as AT+PRECV=0 does.
TEST_F(ApiObjects, LoraSleepWaitsForTheService) {
  struct Case {
    SERVICE_LORA_WORK_MODE mode;
    bool busy;
    bool taken;
    std::vector<std::string> calls;
  };
  // The stop call is logged with the numeric value of SERVICE_LORA_P2P_RX_STOP, so the expected
  // text is built from that value.
  const std::string stop = "lora p2p_recv " + std::to_string(SERVICE_LORA_P2P_RX_STOP);
  const std::vector<Case> cases = {
      {SERVICE_LORAWAN, false, true, {"lora suspend"}},
      {SERVICE_LORAWAN, true, false, {}},
      {SERVICE_LORA_P2P, false, true, {stop, "lora suspend"}},
      {SERVICE_LORA_P2P, true, false, {stop}},
  };
  for (const Case &c : cases) {
    apifake::reset();
    apifake::lora = {c.mode, c.busy};
    // When the service is busy, suspend is never called; in point-to-point mode the reception is
    // still stopped first.
    EXPECT_EQ(api.system.sleep.lora(), c.taken) << c.mode << " " << c.busy;
    EXPECT_EQ(world.log, c.calls) << c.mode << " " << c.busy;
  }
  apifake::lora = {};
}

// A version or model text: 1 to 32 printable characters, stored as given.
TEST_F(ApiObjects, VersionTextsAreSetThroughTheRecord) {
  struct Case {
    std::string text;
    bool taken;
  };
  // 32 characters is the longest text taken, 33 is refused; a tab and the two bytes of a non-ASCII
  // letter are refused as unprintable.
  const std::vector<Case> cases = {
      {"X", true},          {std::string(32, 'v'), true},
      {"", false},          {std::string(33, 'v'), false},
      {"tab\there", false}, {"caf\xc3\xa9", false},
  };
  for (const Case &c : cases) {
    apifake::reset();
    const String value(c.text.c_str());
    EXPECT_EQ(api.system.firmwareVersion.set(value), c.taken) << c.text;
    EXPECT_EQ(api.system.cliVersion.set(value), c.taken) << c.text;
    EXPECT_EQ(api.system.modelId.set(value), c.taken) << c.text;
    // After reset the fake's set buffers are empty, so a refused text leaves them empty.
    const std::string stored = c.taken ? c.text : "";
    EXPECT_EQ(std::string(world.firmware_ver_set), stored);
    EXPECT_EQ(std::string(world.cli_ver_set), stored);
    EXPECT_EQ(std::string(world.hwmodel_set), stored);
  }
  world.setter_result = -UDRV_INTERNAL_ERR;
  // hwModel shares modelId's type, so a failed store is reported through it too.
  EXPECT_FALSE(api.system.hwModel.set(String("M"))) << "a failed store is reported";
}

// The user-data area: inside it, reads and writes go to the flash at the
// area's address; a range that leaves it is refused whole.
TEST_F(ApiObjects, UserFlashAreaIsBounded) {
  const uint32_t size = api.system.flash.size();
  EXPECT_EQ(size, static_cast<uint32_t>(QIV_CHIP_USER_DATA_SIZE));
  const uint8_t data[4] = {1, 2, 3, 4};
  struct Case {
    uint32_t offset;
    uint32_t len;
    bool taken;
  };
  // size - 4 ends exactly at the area's end, size - 3 passes it by one byte, 0xFFFFFFFF + 4 would
  // wrap past 32 bits, and a zero length is refused outright.
  for (const Case c : {Case{0, 4, true}, Case{size - 4, 4, true}, Case{size - 3, 4, false},
                       Case{size, 1, false}, Case{0xFFFFFFFFu, 4, false}, Case{4, 0, false}}) {
    apifake::reset();
    EXPECT_EQ(api.system.flash.set(c.offset, data, c.len), c.taken) << c.offset;
    // The fake flash holds one entry per written byte, so its size counts the bytes stored.
    EXPECT_EQ(world.flash.size(), c.taken ? c.len : 0u) << c.offset;
    if (c.taken) {
      // The last data byte, 4, lies at the area's address plus the offset plus 3.
      EXPECT_EQ(world.flash[QIV_CHIP_USER_DATA_ADDR + c.offset + 3], 4);
      uint8_t back[4] = {};
      EXPECT_TRUE(api.system.flash.get(c.offset, back, 4));
      EXPECT_EQ(memcmp(back, data, 4), 0);
    } else if (c.len != 0) {
      uint8_t back[4] = {};
      EXPECT_FALSE(api.system.flash.get(c.offset, back, c.len)) << c.offset;
    }
  }
  EXPECT_FALSE(api.system.flash.set(0, nullptr, 4));
  EXPECT_FALSE(api.system.flash.get(0, nullptr, 4));
}

TEST_F(ApiObjects, UserTimersGoToThePortsTimerTable) {
  auto handler = [](void *) {};
  // The port logs each call with its timer id and, for create, the mode.
  EXPECT_TRUE(api.system.timer.create(TIMER_1, handler, HTMR_PERIODIC));
  EXPECT_TRUE(api.system.timer.start(TIMER_1, 500));
  EXPECT_TRUE(api.system.timer.stop(TIMER_1));
  EXPECT_EQ(world.timers, (std::vector<std::string>{"create 1 1", "start 1 500", "stop 1"}));
  // Refused before the port: no such timer, no handler, no time.
  world.timers.clear();
  EXPECT_FALSE(api.system.timer.create(TIMER_ID_MAX, handler, HTMR_ONESHOT));
  EXPECT_FALSE(api.system.timer.create(TIMER_0, nullptr, HTMR_ONESHOT));
  EXPECT_FALSE(api.system.timer.create(TIMER_0, handler, static_cast<TimerMode_E>(2)));
  EXPECT_FALSE(api.system.timer.start(TIMER_0, 0));
  EXPECT_FALSE(api.system.timer.start(static_cast<TimerID_E>(9), 10));
  EXPECT_FALSE(api.system.timer.stop(static_cast<TimerID_E>(5)));
  // Every refused call above stopped before the port's timer table, so its log stays empty.
  EXPECT_TRUE(world.timers.empty());
}

TEST_F(ApiObjects, TheLoopTaskComesBack) {
  EXPECT_TRUE(api.system.scheduler.task.destroy());
  EXPECT_TRUE(no_busy_loop);
  // create() after destroy() clears no_busy_loop, so the loop runs again.
  EXPECT_TRUE(api.system.scheduler.task.create());
  EXPECT_FALSE(no_busy_loop);
}

TEST_F(ApiObjects, WatchdogForwardsToThePort) {
  EXPECT_TRUE(api.system.wdt.enable(2000));
  api.system.wdt.reset();
  world.wdt_result = -UDRV_WRONG_ARG;
  // The refused enable still reaches the port: its 0 is recorded next to 2000.
  EXPECT_FALSE(api.system.wdt.enable(0));
  EXPECT_EQ(world.wdt_enables, (std::vector<uint32_t>{2000, 0}));
  EXPECT_EQ(world.wdt_feeds, 1);
}

TEST_F(ApiObjects, RestoreIsTheCommandsOwn) {
  world.restore_result = AT_ERROR;
  EXPECT_FALSE(api.system.restoreDefault());
  // restoreDefault() returns true only for AT_OK, and the handler is called on both attempts.
  world.restore_result = AT_OK;  // the handler restarts; a fake one returns
  EXPECT_TRUE(api.system.restoreDefault());
  EXPECT_EQ(world.restores, 2);
}

TEST_F(ApiObjects, SleepsAndTheWakeUpPin) {
  EXPECT_TRUE(api.system.sleep.cpu(250));
  EXPECT_EQ(world.cpu_sleeps, (std::vector<uint32_t>{250}));
  // cpu() records only an MCU sleep; the module's sleep list stays empty.
  EXPECT_TRUE(world.sleeps.empty()) << "the MCU alone: not the module's sleep";
  world.sleep_result = -UDRV_TEMP_LOCKED;
  EXPECT_FALSE(api.system.sleep.cpu(0));

  EXPECT_TRUE(api.system.sleep.setup(GPIO_INTC_FALLING_EDGE, 12, GPIO_PULL_UP));
  // setup() configures pin 12, attaches its interrupt, then sets its trigger, in that order.
  EXPECT_EQ(world.gpio, (std::vector<std::string>{"init 12 0 1", "isr 12", "trigger 12 5"}));
  world.gpio.clear();
  // An unknown trigger value and GPIO_PULL_ERROR are refused before any GPIO call.
  EXPECT_FALSE(api.system.sleep.setup(static_cast<gpio_intc_trigger_mode_t>(1), 12));
  EXPECT_FALSE(api.system.sleep.setup(GPIO_INTC_RISING_EDGE, 12, GPIO_PULL_ERROR));
  EXPECT_TRUE(world.gpio.empty());

  auto hook = [] {};
  EXPECT_TRUE(api.system.sleep.registerWakeupCallback(hook));
  int hooks = 0;
  for (udrv_ps_cb cb : udrv_ps_wakeup_cb) {
    hooks += cb == hook ? 1 : 0;
  }
  // The hook is stored in exactly one slot of udrv_ps_wakeup_cb.
  EXPECT_EQ(hooks, 1);
  // Registering nullptr clears every slot, not just one.
  EXPECT_TRUE(api.system.sleep.registerWakeupCallback(nullptr));
  for (udrv_ps_cb cb : udrv_ps_wakeup_cb) {
    EXPECT_EQ(cb, nullptr);
  }
}

// The program's own AT commands: one row each in the user command table,
// taken by name only once, removed by name.
TEST_F(ApiObjects, ProtocolCommandsOfTheProgram) {
  auto handler = [](SERIAL_PORT, char *, stParam *) { return static_cast<int>(AT_OK); };
  EXPECT_TRUE(api.apiMode.registerHandler("PING", handler, "answers OK"));
  EXPECT_FALSE(api.apiMode.registerHandler("PING", handler)) << "the name is taken";
  EXPECT_TRUE(api.apiMode.registerHandler("PONG", handler));
  // An empty name, a null handler and a 32-character name are each refused.
  EXPECT_FALSE(api.apiMode.registerHandler("", handler));
  EXPECT_FALSE(api.apiMode.registerHandler("X", nullptr));
  EXPECT_FALSE(api.apiMode.registerHandler(std::string(32, 'N').c_str(), handler));
  // The first registration takes row 0, readable and writable.
  EXPECT_STREQ(atcmd_cust_tbl[0].atCmd, "PING");
  EXPECT_EQ(atcmd_cust_tbl[0].permission, ATCMD_PERM_READ | ATCMD_PERM_WRITE);
  EXPECT_TRUE(api.apiMode.deregisterHandler("PING"));
  // Deregistering frees the row by nulling its name, so a second deregister finds nothing.
  EXPECT_EQ(atcmd_cust_tbl[0].atCmd, nullptr);
  EXPECT_FALSE(api.apiMode.deregisterHandler("PING"));
  EXPECT_TRUE(api.apiMode.registerHandler("PING", handler)) << "its row is free again";
}

// Bytes for the hosts go to every open port in AT mode, NUL bytes and all.
TEST_F(ApiObjects, ProtocolSendReachesTheAtPorts) {
  // UART2 and UART0 are in AT mode, but UART0 is locked; UART1 keeps custom mode.
  world.mode[SERIAL_UART2] = SERVICE_MODE_TYPE_CLI;
  world.mode[SERIAL_UART0] = SERVICE_MODE_TYPE_CLI;
  world.port[SERIAL_UART0].lock_state = SERIAL_WLOCK_LOCKED;
  const uint8_t data[] = {'a', 0, 'b'};
  EXPECT_TRUE(api.apiMode.send(data, sizeof data));
  // The expected text is built with its length, 3, so the NUL in the middle is compared.
  EXPECT_EQ(world.port[SERIAL_UART2].tx, std::string("a\0b", 3));
  EXPECT_EQ(world.port[SERIAL_UART0].tx, "") << "locked";
  EXPECT_EQ(world.port[SERIAL_UART1].tx, "") << "custom mode";
  // A null buffer is refused even with a nonzero length.
  EXPECT_FALSE(api.apiMode.send(nullptr, 1));
}

}  // namespace
