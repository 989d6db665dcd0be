// A host in a world that sends its next command the moment the last byte of
// an answer has reached it: on a real line the chip has finished sending by
// then, so the command is taken every time, by the bootloader that polls its
// line as by an application that receives on interrupts, on every chip's
// serial port and on the USB port. And the answer reaches the host no sooner
// than the command's bytes and its own have taken to cross the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "systest/world.h"
#include "world/driver.h"

namespace {

struct Case {
  const char* image;
  int port;  // -1: the image's console
  std::string command;
  std::string answer;
  // What the answer takes to cross: each byte at the port's baud rate, or
  // on the USB port one packet a frame, whatever its size.
  bool usb;
};

// 10 bits at 115200 baud, rounded up (the host's bytes come at this pace on
// the USB port too).
constexpr sim::time_us kByteTime = 87;
constexpr sim::time_us kUsbFrame = 1000;

// The least time between the command's first byte entering the line and the
// answer's last byte leaving it: the command's bytes up to the first byte of
// its line end (a module may answer at the CR while the LF is on its way),
// then the answer's.
sim::time_us least_turn(const Case& c) {
  const size_t ended = c.command.find_first_of("\r\n") + 1;
  return ended * kByteTime + (c.usb ? kUsbFrame : c.answer.size() * kByteTime);
}

TEST(Turnaround, ACommandSentAsTheAnswerArrivesIsTaken) {
  const Case cases[] = {
      {"qiv-boot", -1, "at+bootstatus\r", "Boot Mode\r\n", false},
      {"brisola-t", -1, "AT\r\n", "OK\r\n", false},
      {"saffrond", -1, "AT\r\n", "OK\r\n", false},
      {"tarnelka", -1, "AT\r\n", "OK\r\n", false},
      {"minacor", -1, "AT\r\n", "OK\r\n", false},
      {"minacor", 3, "AT\r\n", "OK\r\n", true},
  };
  constexpr int kRounds = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " port " + std::to_string(c.port));
    sim::world::Driver::Options o;
    o.image_dir = systest::image_dir();
    sim::world::Driver w(o);
    const int id = w.start({.name = "m", .image = c.image});
    const int port = c.port < 0 ? w.console(id) : c.port;
    w.run_until(w.now() + 1'000'000);  // past the start-up

    std::string seen;
    int answers = 0;
    bool late = false;
    sim::time_us sent = 0;
    sim::time_us quickest = sim::kNever;
    w.on_uart([&](int from, int p, sim::time_us t, const uint8_t* data, size_t len) {
      if (from != id || p != port) return;
      seen.append(reinterpret_cast<const char*>(data), len);
      if (seen.size() < c.answer.size() ||
          seen.compare(seen.size() - c.answer.size(), c.answer.size(), c.answer) != 0)
        return;
      seen.clear();
      quickest = std::min(quickest, t - sent);
      if (++answers >= kRounds) return;
      // At the very time the answer's last byte arrived.
      if (t < w.master().now()) late = true;
      sent = std::max(t, w.master().now());
      w.master().send_uart_at(id, port, sent, reinterpret_cast<const uint8_t*>(c.command.data()),
                              c.command.size());
    });
    sent = w.now();
    w.master().send_uart(id, port, reinterpret_cast<const uint8_t*>(c.command.data()),
                         c.command.size());
    w.run_until(w.now() + 5'000'000, [] { return false; });
    EXPECT_FALSE(late) << "the harness sent later than the answer arrived";
    EXPECT_EQ(answers, kRounds) << "left unanswered: " << ::testing::PrintToString(seen);
    EXPECT_EQ(seen, "");
    EXPECT_GE(quickest, least_turn(c)) << "an answer arrived before it could have crossed";
    w.end();
  }
}

}  // namespace
