// The user API's members from a user program (user-api-<module>), each
// judged where a user sees its effect: the AT port, the stored settings in
// the flash file, the air, a restart, a timer's time.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "systest/world.h"

namespace {

using systest::Device;
using systest::DeviceOptions;
using systest::ms;
using systest::sec;
using systest::time_us;
using systest::World;

constexpr int kCmd = 1;  // UART1: the program's command port
constexpr int kAt = 2;   // UART2: Serial, the AT port of the STM32WLE5 modules

// A started Brisola-T with the program up (high band strap: 868 and 915 MHz
// bands).
Device &start(World &w, const std::string &name = "a") {
  DeviceOptions o;
  o.image = "user-api-brisola-t";
  o.pins = {{"PB12", 1}};
  Device &d = w.start(name, o);
  EXPECT_TRUE(d.wait_line(kCmd, "ready"));
  EXPECT_TRUE(d.wait_line(kAt, "Current Work Mode: LoRaWAN."));
  return d;
}

// After a restart: the program's line, and the AT port's start-up lines.
testing::AssertionResult up_again(Device &d) {
  testing::AssertionResult r = d.wait_line(kCmd, "ready");
  if (!r) {
    return r;
  }
  return d.wait_line(kAt, "Current Work Mode: LoRaWAN.");
}

void command(Device &d, const std::string &line) { d.write(kCmd, line + "\n"); }

// A command to the program and exactly its answer lines.
testing::AssertionResult ask(Device &d, const std::string &line,
                             const std::vector<std::string> &answer) {
  command(d, line);
  return d.expect_lines(kCmd, answer);
}

// The program told to stop resetting the watchdog: the time until it is
// ready again after the restart, or nothing when that takes over `limit`.
std::optional<time_us> restart_after_hang(Device &d, time_us limit) {
  if (!ask(d, "hang", {"hanging"})) {
    return std::nullopt;
  }
  const time_us hung = d.world().now();
  if (!d.wait_line(kCmd, "ready", limit)) {
    return std::nullopt;
  }
  return d.world().now() - hung;
}

testing::AssertionResult at(Device &d, const std::string &line,
                            const std::vector<std::string> &answer) {
  d.write(kAt, line + "\r\n");
  return d.expect_lines(kAt, answer);
}

// Print, println, write and printf tell the bytes they wrote to the port.
TEST(UserApi, PrintsCountTheirBytesOnTheAtPort) {
  World w;
  Device &d = start(w);
  command(d, "count");
  EXPECT_TRUE(d.expect_lines(kAt, {"abcd", "x42"}));
  EXPECT_TRUE(d.expect_lines(kCmd, {"counts 2 4 1 4"}));
}

// A port is true only when it can be written: UART0, which these boards
// never open, is false, and its write fails; the open ones are true and take
// the byte.
TEST(UserApi, PortIsTrueOnlyWhenItCanBeWritten) {
  World w;
  Device &d = start(w);
  command(d, "ports");
  EXPECT_TRUE(d.expect_lines(kCmd, {"port 0 0 -1", "port 1 1 0", "port 2 1 1"}));
}

// 32-bit long arithmetic as on the chip; huge doubles in exponent form.
TEST(UserApi, NumbersAsTheChipPrintsThem) {
  World w;
  Device &d = start(w);
  EXPECT_TRUE(ask(d, "numbers", {"4294967294", "512", "1.00e+61", "-1.000e+300"}));
}

// A rate no UART makes leaves the AT port as it was: no restart, the same
// rate stored and in use.
TEST(UserApi, ImpossibleBaudRateIsRefused) {
  World w;
  Device &d = start(w);
  for (const char *rate : {"0", "1000000"}) {
    EXPECT_TRUE(ask(d, std::string("baud ") + rate, {"baud done"})) << rate;
    EXPECT_TRUE(at(d, "AT+BAUD=?", {"AT+BAUD=115200", "OK"})) << rate;
  }
  EXPECT_TRUE(d.quiet(kCmd, sec(2))) << "no restart (it would print \"ready\")";
  d.restart();
  EXPECT_TRUE(up_again(d));
  EXPECT_TRUE(at(d, "AT+BAUD=?", {"AT+BAUD=115200", "OK"}));
}

// The watchdog restarts a program that stops resetting it, at the time it
// was given (the IWDG counts 32 kHz / 16 ticks: 2000 ms are 4000 ticks),
// and leaves one that resets it alone.
TEST(UserApi, WatchdogRestartsAProgramThatStopsFeedingIt) {
  World w;
  Device &d = start(w);
  EXPECT_TRUE(ask(d, "wdt 2000", {"wdt ok"}));
  EXPECT_TRUE(d.quiet(kCmd, sec(7))) << "fed by loop(): no restart";

  const std::optional<time_us> hung = restart_after_hang(d, sec(5));
  ASSERT_TRUE(hung);
  EXPECT_GE(*hung, ms(2000));
  EXPECT_LT(*hung, ms(2300)) << "the time-out, then the start-up";
  EXPECT_NE(d.log().find("IWDG"), std::string::npos);
  // After the restart the watchdog is off again until the program enables it.
  EXPECT_TRUE(d.quiet(kCmd, sec(5)));

  // Longer than the chip's watchdog can count: refused, nothing started.
  EXPECT_TRUE(ask(d, "wdt 40000", {"wdt refused"}));
}

// A timer's handler runs in the main loop at its time: a one-shot once, a
// periodic one every period until stopped.
TEST(UserApi, TimerCallbacksAtTheirTime) {
  World w;
  Device &d = start(w);
  EXPECT_TRUE(ask(d, "timer 1 300 0", {"timer ok"}));
  time_us t0 = w.now();
  ASSERT_TRUE(d.wait_line(kCmd, "tick 1 1", sec(1)));
  EXPECT_GE(w.now() - t0, ms(299));
  EXPECT_LT(w.now() - t0, ms(320));
  EXPECT_TRUE(d.quiet(kCmd, sec(1))) << "one-shot";

  EXPECT_TRUE(ask(d, "timer 2 250 1", {"timer ok"}));
  t0 = w.now();
  for (int n = 1; n <= 4; ++n) {
    ASSERT_TRUE(d.wait_line(kCmd, "tick 2 " + std::to_string(n), sec(1)));
    EXPECT_GE(w.now() - t0, ms(250 * n - 1)) << n;
    EXPECT_LT(w.now() - t0, ms(250 * n + 20)) << n;
  }
  EXPECT_TRUE(ask(d, "stoptimer 2", {"stoptimer ok"}));
  EXPECT_TRUE(d.quiet(kCmd, sec(1)));
  EXPECT_TRUE(ask(d, "timer 9 100 0", {"timer refused"}));
}

// The loop task ended by destroy() and started again by create() from a
// timer: lines typed meanwhile wait for it.
TEST(UserApi, LoopTaskEndsAndComesBack) {
  World w;
  Device &d = start(w);
  EXPECT_TRUE(ask(d, "pause 1000", {"pause ok"}));
  const time_us t0 = w.now();
  w.run_for(ms(100));
  command(d, "count");
  ASSERT_TRUE(d.wait_line(kCmd, "loop back", sec(2)));
  EXPECT_GE(w.now() - t0, ms(999));
  EXPECT_TRUE(d.expect_lines(kCmd, {"counts 2 4 1 4"})) << "the line waited for the loop";
}

// Texts set through the API are what AT shows, and stay across a restart.
TEST(UserApi, VersionTextsStoredAsAtShowsThem) {
  World w;
  Device &d = start(w);
  command(d, "fw MY-FW-1.0");
  command(d, "cli 9.9.9");
  EXPECT_TRUE(ask(d, "model Model-X", {"fw ok", "cli ok", "model ok"}));
  EXPECT_TRUE(ask(d, "model " + std::string(33, 'm'), {"model refused"}));
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(at(d, "AT+FIRMWAREVER=?", {"AT+FIRMWAREVER=MY-FW-1.0", "OK"}));
    EXPECT_TRUE(at(d, "AT+CLIVER=?", {"AT+CLIVER=9.9.9", "OK"}));
    EXPECT_TRUE(at(d, "AT+HWMODEL=?", {"AT+HWMODEL=Model-X", "OK"}));
    d.restart();
    ASSERT_TRUE(up_again(d));
  }
}

// The user-data area: written where the flash map puts it (the flash file's
// bytes), read back after a restart, bounded by its size.
TEST(UserApi, UserFlashAreaKeepsItsBytes) {
  World w;
  Device &d = start(w);
  EXPECT_TRUE(ask(d, "flashset 100 hello flash", {"flashset ok"}));
  const std::vector<uint8_t> flash = d.flash();
  const size_t at_offset = 0x3C000 + 100;  // the user-data partition of the flash map
  ASSERT_GE(flash.size(), at_offset + 11);
  EXPECT_EQ(std::string(flash.begin() + at_offset, flash.begin() + at_offset + 11), "hello flash");
  d.restart();
  ASSERT_TRUE(up_again(d));
  EXPECT_TRUE(ask(d, "flashget 100 11", {"flash hello flash"}));
  EXPECT_TRUE(ask(d, "flashset 4090 toolong", {"flashset refused"}));
  // The settings are untouched by it.
  EXPECT_TRUE(at(d, "AT+BAUD=?", {"AT+BAUD=115200", "OK"}));
}

// api.lorawan.band numbers the bands as AT+BAND does; a join after the API
// chose EU868 goes out on one of the band's join channels (868.1, 868.3,
// 868.5 MHz in the regional parameters).
TEST(UserApi, BandNumbersOfAtBandAndTheAir) {
  World w;
  Device &d = start(w);
  EXPECT_TRUE(ask(d, "band 4", {"band ok"}));
  EXPECT_TRUE(at(d, "AT+BAND=?", {"AT+BAND=4", "OK"}));
  EXPECT_TRUE(at(d, "AT+BAND=5", {"OK"}));
  EXPECT_TRUE(ask(d, "bandget", {"band 5"}));
  EXPECT_TRUE(ask(d, "band 13", {"band refused"}));

  EXPECT_TRUE(ask(d, "band 4", {"band ok"}));
  const size_t before = w.frames().size();
  EXPECT_TRUE(ask(d, "join", {"join ok"}));
  ASSERT_TRUE(w.run_until([&] { return w.frames().size() > before; }, sec(15)));
  const uint32_t f = w.frames()[before].frame.frequency_hz;
  EXPECT_TRUE(f == 868100000 || f == 868300000 || f == 868500000) << f;
}

// The program's own AT commands are answered on the AT port until removed;
// what it sends reaches the AT port.
TEST(UserApi, OwnCommandsAndSendOnTheAtPort) {
  World w;
  Device &d = start(w);
  EXPECT_TRUE(ask(d, "reg PING", {"reg ok"}));
  EXPECT_TRUE(ask(d, "reg PING", {"reg refused"}));
  EXPECT_TRUE(at(d, "ATC+PING=1:2", {"OK"}));
  EXPECT_TRUE(d.expect_lines(kCmd, {"handled ATC+PING 2"}));
  EXPECT_TRUE(ask(d, "unreg PING", {"unreg ok"}));
  EXPECT_TRUE(at(d, "ATC+PING=1", {"AT_COMMAND_NOT_FOUND"}));

  command(d, "send +EVT:MINE");
  EXPECT_TRUE(d.expect_lines(kAt, {"+EVT:MINE"}));
  EXPECT_TRUE(d.expect_lines(kCmd, {"send ok"}));
}

// restoreDefault() is AT+RESTORE: the defaults stored, then a restart.
TEST(UserApi, RestoreDefaultAsAtRestore) {
  World w;
  Device &d = start(w);
  EXPECT_TRUE(at(d, "AT+ALIAS=mine", {"OK"}));
  command(d, "restore");
  ASSERT_TRUE(up_again(d));
  EXPECT_TRUE(at(d, "AT+ALIAS=?", {"AT+ALIAS=", "OK"}));
}

// A timed read waits for each further byte up to its time-out.
TEST(UserApi, TimedReadTakesBytesAsTheyCome) {
  World w;
  Device &d = start(w);
  EXPECT_TRUE(ask(d, "read 500", {"reading"}));
  w.run_for(ms(300));
  d.write(kCmd, "abc");
  w.run_for(ms(300));
  d.write(kCmd, "def#");
  EXPECT_TRUE(d.expect_lines(kCmd, {"got abcdef"}));
  EXPECT_TRUE(ask(d, "read 200", {"reading"}));
  const time_us t0 = w.now();
  ASSERT_TRUE(d.wait_line(kCmd, "got ", sec(1)));
  EXPECT_GE(w.now() - t0, ms(200));
  EXPECT_LT(w.now() - t0, ms(220));
}

// The program runs on every module with its own API (each image built with
// every member it offers); on Tarnelka the watchdog and a timer too.
TEST(UserApi, TarnelkaWatchdogAndTimer) {
  World w;
  Device &d = w.start("t", "user-api-tarnelka");
  ASSERT_TRUE(d.wait_line(kCmd, "ready"));
  EXPECT_TRUE(ask(d, "timer 0 400 0", {"timer ok"}));
  const time_us t0 = w.now();
  ASSERT_TRUE(d.wait_line(kCmd, "tick 0 1", sec(1)));
  // The kernel counts 400 ticks from the tick in progress when the timer
  // starts: up to one tick (1 ms) short of 400 ms.
  EXPECT_GE(w.now() - t0, ms(398));
  EXPECT_LT(w.now() - t0, ms(430));

  EXPECT_TRUE(ask(d, "wdt 3000", {"wdt ok"}));
  EXPECT_TRUE(d.quiet(kCmd, sec(8)));
  const std::optional<time_us> hung = restart_after_hang(d, sec(6));
  ASSERT_TRUE(hung);
  // 3000 ms at the watchdog's 16 Hz clock: 48 counts.
  EXPECT_GE(*hung, ms(3000));
  EXPECT_LT(*hung, ms(3600));
}

TEST(UserApi, MinacorWatchdog) {
  World w;
  Device &d = w.start("m", "user-api-minacor");
  ASSERT_TRUE(d.wait_line(kCmd, "ready"));
  EXPECT_TRUE(ask(d, "wdt 1500", {"wdt ok"}));
  EXPECT_TRUE(d.quiet(kCmd, sec(5)));
  const std::optional<time_us> hung = restart_after_hang(d, sec(6));
  ASSERT_TRUE(hung);
  EXPECT_GE(*hung, ms(1500));
  EXPECT_LT(*hung, ms(2000));
}

// A loop() that only polls and returns at once (poll-<module>): on a module
// of each chip the bytes it polls for reach it, typed ahead or key by key,
// and the AT port answers meanwhile, as on the chip, where a pass of the
// loop takes time and the interrupts come.
TEST(UserApi, PollingLoopIsServedWithItsPortAndTheAtPort) {
  struct Case {
    const char *image;
    int at;
  } const cases[] = {{"poll-brisola-t", 2}, {"poll-tarnelka", 0}, {"poll-minacor", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.image);
    World w;
    Device &d = w.start("p", c.image);
    ASSERT_TRUE(d.wait_line(kCmd, "ready"));
    d.write(kCmd, "typed ahead\r\n");
    EXPECT_TRUE(d.expect_lines(kCmd, {"typed ahead"}));
    for (char key : std::string("keys\r\n")) {
      d.write(kCmd, std::string(1, key));
      EXPECT_TRUE(d.wait_output(kCmd, std::string(1, key), ms(50)));
    }
    d.write(c.at, "AT\r\n");
    EXPECT_TRUE(d.wait_line(c.at, "OK", sec(1)));
    // Both at once.
    d.write(kCmd, "and again\r\n");
    d.write(c.at, "AT+VER=?\r\n");
    EXPECT_TRUE(d.expect_lines(kCmd, {"and again"}));
    EXPECT_TRUE(d.wait_line(c.at, "OK", sec(1)));
  }
}

}  // namespace
