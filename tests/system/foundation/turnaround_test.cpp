// A host that sends its next command the moment the last byte of an answer
// has reached it: on a real line the chip has finished sending by then, so
// the command is taken every time, by the bootloader that polls its line as
// by an application that receives on interrupts.
#include <gtest/gtest.h>

#include <string>

#include "systest/world.h"
#include "world/driver.h"

namespace {

struct Case {
  const char* image;
  std::string command;
  std::string answer;
};

TEST(Turnaround, ACommandSentAsTheAnswerArrivesIsTaken) {
  const Case cases[] = {
      {"qiv-boot", "at+bootstatus\r", "Boot Mode\r\n"},
      {"brisola-t", "AT\r\n", "OK\r\n"},
      {"saffrond", "AT\r\n", "OK\r\n"},
  };
  constexpr int kRounds = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    sim::world::Driver::Options o;
    o.image_dir = systest::image_dir();
    sim::world::Driver w(o);
    const int id = w.start({.name = "m", .image = c.image});
    const int port = w.console(id);
    w.run_until(w.now() + 1'000'000);  // past the start-up

    std::string seen;
    int answers = 0;
    bool late = false;
    w.on_uart([&](int from, int p, sim::time_us t, const uint8_t* data, size_t len) {
      if (from != id || p != port) return;
      seen.append(reinterpret_cast<const char*>(data), len);
      if (seen.size() < c.answer.size() ||
          seen.compare(seen.size() - c.answer.size(), c.answer.size(), c.answer) != 0)
        return;
      seen.clear();
      if (++answers >= kRounds) return;
      // At the very time the answer's last byte arrived.
      if (t < w.master().now()) late = true;
      w.master().send_uart_at(id, port, std::max(t, w.master().now()),
                              reinterpret_cast<const uint8_t*>(c.command.data()), c.command.size());
    });
    w.master().send_uart(id, port, reinterpret_cast<const uint8_t*>(c.command.data()),
                         c.command.size());
    w.run_until(w.now() + 5'000'000, [] { return false; });
    EXPECT_FALSE(late) << "the harness sent later than the answer arrived";
    EXPECT_EQ(answers, kRounds) << "left unanswered: " << ::testing::PrintToString(seen);
    EXPECT_EQ(seen, "");
    w.end();
  }
}

}  // namespace
