// A sleep asked for as a host sends it is slept: the line written in one
// piece, Enter typed as its own key, or the line sent right after the
// previous answer. What the line's own bytes leave behind (an event for the
// rest of a burst, the wake lock the waking byte took) must not refuse it.
// Judged by the reply word and by the time it takes: "OK" comes once the
// asked time has passed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "systest/world.h"

namespace {

using systest::Device;
using systest::ms;
using systest::sec;
using systest::World;

struct Piece {
  std::string bytes;
  uint64_t pause_after_us;  // before the next piece
};

struct Case {
  const char* what;
  const char* image;
  int port;
  std::vector<std::string> before;  // commands answered before the sleep
  std::vector<Piece> sleep;         // the sleep line as the host writes it
  uint64_t sleep_us;
  const char* reply = "OK\r\n";  // all that the sleep's write brings
  uint64_t within_us = 0;        // the sleep ends this soon after its time (0: not looked at)
};

Device& start(World& w, const Case& c) {
  systest::DeviceOptions o;
  o.image = c.image;
  o.ports = {c.port};
  if (std::string(c.image) == "brisola-t") o.pins = {{"PB12", 1}};
  if (std::string(c.image) == "vostrel") o.extra_args = {"--device", "cellular-modem@uart1"};
  Device& d = w.start("s", o);
  // Start-up ends (the tracker powers its modem up and prints its banner).
  w.run_for(sec(25));
  d.take(c.port);
  return d;
}

// Writes the case's commands and its sleep line; the sleep must be slept.
void sleep_as_sent(const Case& c) {
  World w;
  Device& d = start(w, c);
  for (const std::string& cmd : c.before) {
    d.write(c.port, cmd + "\r\n");
    ASSERT_TRUE(d.wait_output(c.port, "OK\r\n", sec(2))) << cmd;
    d.take(c.port);
  }
  // The sleep starts with the line's end: the first CR or LF written.
  uint64_t written = 0;
  bool ended = false;
  for (const Piece& p : c.sleep) {
    if (!ended) written = w.now();
    ended = ended || p.bytes.find_first_of("\r\n") != std::string::npos;
    d.write(c.port, p.bytes);
    if (p.pause_after_us != 0) w.run_for(p.pause_after_us);
  }
  ASSERT_TRUE(d.wait_output(c.port, c.reply, c.sleep_us + sec(3))) << d.unread(c.port);
  EXPECT_EQ(d.output(c.port).find("AT_BUSY_ERROR"), std::string::npos) << d.output(c.port);
  EXPECT_GE(w.now() - written, c.sleep_us);
  if (c.within_us != 0) {
    EXPECT_LT(w.now() - written, c.sleep_us + c.within_us);
  }
  // Awake again afterwards.
  d.take(c.port);
  d.write(c.port, "AT\r\n");
  EXPECT_TRUE(d.wait_output(c.port, "OK\r\n", sec(2)));
}

TEST(SleepAsAHostSendsIt, TheAskedSleepIsSlept) {
  const std::vector<Case> cases = {
      {"Vostrel UART0, the line in one write",
       "vostrel",
       0,
       {},
       {{"AT+SLEEP=2000\r\n", 0}},
       sec(2)},
      {"Vostrel UART0, CR only, in one write", "vostrel", 0, {}, {{"AT+SLEEP=2000\r", 0}}, sec(2)},
      {"STM32WLE5 with auto-sleep, Enter as its own key",
       "brisola-t",
       2,
       {"AT+LPM=1"},
       {{"AT+SLEEP=400", ms(300)}, {"\r\n", 0}},
       ms(400)},
      {"STM32WLE5 with auto-sleep, sent right after the previous answer",
       "brisola-t",
       2,
       {"AT+LPM=1"},
       {{"AT+SLEEP=500\r\n", 0}},
       ms(500)},
      {"STM32WLE5, auto-sleep switched on in the same write",
       "brisola-t",
       2,
       {},
       {{"AT+LPM=1\r\nAT+SLEEP=500\r\n", 0}},
       ms(500),
       "OK\r\nOK\r\n"},
      // The LF of a CR LF line end that comes a little after the CR is the
      // rest of the line's end, not a wake-up.
      {"STM32WLE5, the line's LF 3 ms after its CR",
       "brisola-t",
       2,
       {},
       {{"AT+SLEEP=500\r", ms(3)}, {"\n", 0}},
       ms(500),
       "OK\r\n",
       ms(50)},
      {"STM32WLE5 with auto-sleep, the line's LF 3 ms after its CR",
       "brisola-t",
       2,
       {"AT+LPM=1"},
       {{"AT+SLEEP=500\r", ms(3)}, {"\n", 0}},
       ms(500),
       "OK\r\n",
       ms(50)},
      {"Tarnelka UART0, the line's LF 3 ms after its CR",
       "tarnelka",
       0,
       {},
       {{"AT+SLEEP=500\r", ms(3)}, {"\n", 0}},
       ms(500),
       "OK\r\n",
       ms(50)},
      {"Tarnelka UART0, the line's LF 30 ms after its CR, the UART asleep",
       "tarnelka",
       0,
       {},
       {{"AT+SLEEP=500\r", ms(30)}, {"\n", 0}},
       ms(500),
       "OK\r\n",
       ms(50)},
      {"Minacor UART0, the line's LF 3 ms after its CR",
       "minacor",
       0,
       {},
       {{"AT+SLEEP=500\r", ms(3)}, {"\n", 0}},
       ms(500),
       "OK\r\n",
       ms(50)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sleep_as_sent(c);
  }
}

// With auto-sleep on, every key that wakes the module is read: a command
// typed one key at a time, each key waking it again, is answered at once.
TEST(SleepAsAHostSendsIt, KeysTypedAtASleepingModuleAreAllRead) {
  const std::vector<std::vector<std::string>> typings = {
      {"A", "T", "\r"},
      {"AT", "\r", "\n"},
      {"A", "T", "\r\n"},
  };
  for (const std::vector<std::string>& keys : typings) {
    World w;
    Case c{"", "brisola-t", 2, {}, {}, 0};
    Device& d = start(w, c);
    d.write(2, "AT+LPM=1\r\n");
    ASSERT_TRUE(d.wait_output(2, "OK\r\n", sec(2)));
    d.take(2);
    for (const std::string& key : keys) {
      w.run_for(ms(500));  // asleep again before each key
      d.write(2, key);
    }
    EXPECT_TRUE(d.wait_output(2, "OK\r\n", ms(100))) << keys.size();
  }
}

}  // namespace
