// A phone and a wired host at a Tarnelka that sleeps on its own (AT+LPM=1):
// what a command sent over BLE prints on UART0 arrives whole even when the
// phone connects or disconnects while it runs; turning low-power mode off
// over BLE leaves the module awake for the next UART0 line; and the work
// mode line at start-up is printed whole when a phone connects meanwhile.
#include <gtest/gtest.h>

#include <string>

#include "ble_bench.h"
#include "tarnelka.h"

namespace {

namespace ble = sim::ble;
using systest::Device;
using systest::ms;
using systest::sec;
using systest::time_us;
using systest::World;
using tk::kUart0;
using tkble::connect_and_sleep;
using tkble::Phone;
using tkble::uart_reply;

constexpr ble::Address kPhone = {0x01, 0x02, 0x03, 0x04, 0x05, 0xC8};
// Drops the connection lines from UART0 output, so that the command's own
// answer can be compared.
std::string without(std::string s, const std::string& line) {
  for (size_t at = s.find(line); at != std::string::npos; at = s.find(line))
    s.erase(at, line.size());
  return s;
}

// The module sleeps on its own; a command the phone sends runs while it
// sleeps, and the link ends while the answer is still being printed (the
// phone leaves, or the command itself ends the link by changing the BLE
// address). UART0 shows the whole answer, as the same command typed there
// gets it, beside the connection line.
TEST(TarnelkaBleLpm, AnAnswerToThePhoneReachesUart0WholeWhenTheLinkEnds) {
  const struct {
    const char* command;
    bool phone_leaves;
  } cases[] = {
      {"AT?", true},
      {"AT+VER=?", true},
      {"AT+BLEMAC=c0ffee123456", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    World w;
    Device& d = tk::start(w, "m");
    const std::string typed = uart_reply(d, c.command);
    ASSERT_NE(typed.find("OK\r\n"), std::string::npos);
    Phone phone(w, kPhone);
    ASSERT_TRUE(connect_and_sleep(d, phone));
    d.take(kUart0);
    phone.send(std::string(c.command) + "\r\n");
    if (c.phone_leaves) {
      ASSERT_TRUE(phone.central.disconnect());
    }
    EXPECT_TRUE(phone.central.wait([&] { return !phone.central.connected(); }, sec(5)));
    w.run_for(sec(3));
    const std::string got = d.take(kUart0);
    EXPECT_NE(got.find("Disconnected.\r\n"), std::string::npos);
    EXPECT_EQ(without(got, "Disconnected.\r\n"), typed);
    // Asleep again on its own: a byte on UART0 wakes it, then it answers.
    d.write(kUart0, "\r");
    EXPECT_TRUE(d.wait_output(kUart0, "WAKE_UP\r\n", sec(1)));
    w.run_for(ms(50));
    EXPECT_EQ(uart_reply(d, "AT"), "OK\r\n");
  }
}

// Low-power mode turned off by the phone while the module sleeps: the
// module is awake at once, so a line typed on UART0 is answered as it was
// typed, with no wake-up eating its first byte, now and later.
TEST(TarnelkaBleLpm, LowPowerModeTurnedOffOverBleLeavesTheModuleAwake) {
  World w;
  Device& d = tk::start(w, "m");
  Phone phone(w, kPhone);
  ASSERT_TRUE(connect_and_sleep(d, phone));
  ASSERT_EQ(phone.command("AT+LPM=0\r\n"), "OK\r\n");
  EXPECT_EQ(phone.command("AT\r\n"), "OK\r\n");
  d.take(kUart0);
  EXPECT_EQ(uart_reply(d, "AT"), "OK\r\n");
  EXPECT_EQ(uart_reply(d, "AT+LPM=?"), "AT+LPM=0\r\nOK\r\n");
  EXPECT_TRUE(d.quiet(kUart0, sec(15))) << "no SLEEP line: the module stays awake";
  EXPECT_EQ(uart_reply(d, "AT+VER=?"), "AT+VER=QIV_4.2.4_Tarnelka\r\nOK\r\n");
}

// A phone that knows the module connects as soon as it advertises, which is
// while the start-up text is printed: each line of the text and the
// connection line come whole, at any baud rate.
TEST(TarnelkaBleLpm, TheStartUpLinesAreWholeWhenAPhoneConnectsMeanwhile) {
  const ble::Address module = {0x01, 0x00, 0x00, 0x22, 0x88, 0x66};  // 66:88:22:00:00:01
  for (const char* baud : {"115200", "9600", "1200"}) {
    SCOPED_TRACE(baud);
    World w;
    Device& d = tk::start(w, "m");
    ASSERT_EQ(uart_reply(d, std::string("AT+BAUD=") + baud), "OK\r\n");
    d.take(kUart0);
    d.restart();
    Phone phone(w, kPhone);
    ASSERT_TRUE(phone.central.connect(module));
    ASSERT_TRUE(phone.central.wait([&] { return phone.central.connected(); }, sec(3)));
    w.run_for(sec(2));
    EXPECT_EQ(without(d.take(kUart0), "Connected.\r\n"), tk::startup_text());
    EXPECT_NE(d.output(kUart0).find("\r\nConnected.\r\n"), std::string::npos);
  }
}

}  // namespace
