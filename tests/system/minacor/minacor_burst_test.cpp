// Bursts of AT lines on the Minacor's ports: a host that writes many lines in
// one go (a script, a paste) is answered line for line, and while it keeps
// UART0 busy the other AT ports (the USB port, the phone on the BLE serial
// service) are answered in their turn instead of after the host has paused.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation.h"
#include "sim/ble_central.h"
#include "sim/ble_world_radio.h"
#include "systest/ble_phone.h"

namespace {

namespace ble = sim::ble;
using fdn::collect;
using systest::Device;
using systest::DeviceOptions;
using systest::ms;
using systest::sec;
using systest::World;

constexpr int kUart0 = 0, kUart1 = 1, kUsb = 3;
constexpr ble::Address kPhone = {0x01, 0x02, 0x03, 0x04, 0x05, 0xC6};
// The chip's own address C0:11:22:33:44:55 (FICR words of --uid).
const char* const kUid = "22334455:C011:0";
constexpr ble::Address kModule = {0x55, 0x44, 0x33, 0x22, 0x11, 0xC0};

DeviceOptions minacor() {
  DeviceOptions o;
  o.image = "minacor";
  o.ports = {kUart0, kUart1, kUsb};
  o.extra_args = {"--uid", kUid};
  return o;
}

std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Queries with answers that tell them apart, so that the order of the
// answers shows the order in which the lines ran.
struct Query {
  std::string line;
  std::string answer;
};
const std::vector<Query> kQueries = {
    {"AT+HWMODEL=?\r\n", "AT+HWMODEL=Minacor\r\n"},
    {"AT+HWID=?\r\n", "AT+HWID=nrf52840\r\n"},
    {"AT+CLIVER=?\r\n", "AT+CLIVER=1.5.15\r\n"},
};

// The answers of `queries` found in `text`, in the order they appear.
std::vector<std::string> answers_in(const std::string& text) {
  std::vector<std::pair<size_t, std::string>> found;
  for (const Query& q : kQueries)
    for (size_t at = text.find(q.answer); at != std::string::npos; at = text.find(q.answer, at + 1))
      found.push_back({at, q.answer});
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

Device& started(World& w) {
  Device& d = w.start("m", minacor());
  w.run_for(sec(1));
  d.take(kUart0);
  d.take(kUsb);
  return d;
}

// A burst written in one go is answered line for line, however many lines it
// holds, and the port answers the next line after it. A line longer than the
// line buffer inside the burst is refused whole and the lines around it run.
TEST(HostBurst, EveryLineOfABurstOnUart0IsAnswered) {
  struct Case {
    std::string burst;
    std::string want;
  };
  const std::string overlong = std::string(2100, 'A');
  const std::vector<Case> cases = {
      {repeat("AT\r\n", 1), repeat("OK\r\n", 1)},
      {repeat("AT\r\n", 39), repeat("OK\r\n", 39)},
      {repeat("AT\r\n", 40), repeat("OK\r\n", 40)},
      {repeat("AT\r\n", 41), repeat("OK\r\n", 41)},
      {repeat("AT\r\n", 200), repeat("OK\r\n", 200)},
      {repeat("AT\r\n", 500), repeat("OK\r\n", 500)},
      {repeat("AT\r", 100), repeat("OK\r\n", 100)},
      {repeat("AT+HWMODEL=?\r\nAT\r\n", 60), repeat("AT+HWMODEL=Minacor\r\nOK\r\nOK\r\n", 60)},
      {"AT\r\n" + overlong + "\r\nAT\r\n", "OK\r\nAT_PARAM_ERROR\r\nOK\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fdn::printable(c.burst.substr(0, 40)) + " x" + std::to_string(c.burst.size()));
    World w;
    Device& d = started(w);
    d.write(kUart0, c.burst);
    d.world().run_until([&] { return d.unread(kUart0).size() >= c.want.size(); }, sec(20));
    EXPECT_EQ(collect(d, kUart0, sec(1)), c.want);
    EXPECT_TRUE(fdn::exchange(d, kUart0, "AT\r\n", "OK\r\n"));
  }
}

// The same bursts on the AT port of every other image: Vostrel (the same
// chip), Tarnelka and Brisola-T, each burst within what the port's receive
// buffer holds at once.
TEST(HostBurst, EveryLineOfABurstIsAnsweredOnTheOtherImages) {
  struct Image {
    const char* name;
    int port;
    std::vector<int> ports;
    std::vector<std::pair<std::string, int>> pins;
    size_t room;        // bytes the AT port's receive buffer holds
    const char* ready;  // the last start-up line
  };
  const std::vector<Image> images = {
      {"vostrel", 0, {0, 3}, {}, 2048, "Version: Vostrel"},
      {"tarnelka", 0, {0, 1}, {}, 1024, "Current Work Mode: LoRaWAN."},
      {"brisola-t", 2, {1, 2}, {{"PB12", 1}}, 2048, "Current Work Mode: LoRaWAN."},
  };
  const std::string overlong = std::string(2100, 'A');
  struct Case {
    std::string burst;
    std::string want;
  };
  const std::vector<Case> cases = {
      {repeat("AT\r\n", 40), repeat("OK\r\n", 40)},
      {repeat("AT\r\n", 200), repeat("OK\r\n", 200)},
      {"AT\r\n" + overlong + "\r\nAT\r\n", "OK\r\nAT_PARAM_ERROR\r\nOK\r\n"},
  };
  for (const Image& im : images) {
    for (const Case& c : cases) {
      if (c.burst.size() > im.room + 64) continue;
      SCOPED_TRACE(std::string(im.name) + " " + std::to_string(c.burst.size()) + " bytes");
      World w;
      DeviceOptions o;
      o.image = im.name;
      o.ports = im.ports;
      o.pins = im.pins;
      Device& d = w.start("m", o);
      ASSERT_TRUE(d.wait_output(im.port, im.ready, sec(30)));
      w.run_for(sec(1));
      d.take(im.port);
      d.write(im.port, c.burst);
      w.run_until([&] { return d.unread(im.port).size() >= c.want.size(); }, sec(20));
      EXPECT_EQ(collect(d, im.port, sec(1)), c.want);
      EXPECT_TRUE(fdn::exchange(d, im.port, "AT\r\n", "OK\r\n"));
    }
  }
}

// While a host keeps UART0 busy with a long burst, lines on the USB port are
// answered in their turn, before the host's burst is through, and every line
// of both ports is answered in the order it was written.
TEST(HostBurst, TheUsbPortIsAnsweredWhileUart0IsBusy) {
  World w;
  Device& d = started(w);
  // Each answer goes to the USB host too, which sets the pace; 500 lines
  // still fit UART0's receive queue.
  constexpr int kHostLines = 500;
  d.write(kUart0, repeat("AT\r\n", kHostLines));
  w.run_for(ms(20));
  std::string usb_lines;
  std::vector<std::string> want;
  for (int i = 0; i < 30; ++i) {
    usb_lines += kQueries[i % kQueries.size()].line;
    want.push_back(kQueries[i % kQueries.size()].answer);
  }
  ASSERT_LE(usb_lines.size(), 512u) << "the lines fit the USB port's receive queue";
  d.write(kUsb, usb_lines);
  ASSERT_TRUE(
      w.run_until([&] { return answers_in(d.unread(kUsb)).size() == want.size(); }, sec(10)));
  std::string host = d.take(kUart0);
  EXPECT_LT(count_of(host, "OK\r\n"), kHostLines / 2) << "the USB lines waited for the host";
  host += collect(d, kUart0, sec(5));
  EXPECT_EQ(answers_in(d.take(kUsb)), want);
  EXPECT_EQ(answers_in(host), want);
  EXPECT_EQ(count_of(host, "OK\r\n"), kHostLines + want.size());
}

// A phone writing lines now and then while the host keeps UART0 busy: its
// lines are read in their turn, so its small receive queue never overflows;
// every one is answered, in order, and the host loses no line either.
TEST(HostBurst, APhoneIsAnsweredWhileUart0IsBusy) {
  World world;
  ble::WorldRadio radio(world.master());
  ble::Central central(radio, kPhone);
  systest::run_central_in(central, world);
  Device& d = started(world);
  ASSERT_TRUE(central.connect(kModule) &&
              central.wait([&] { return central.connected(); }, sec(3)));
  systest::SerialLink serial;
  ASSERT_TRUE(serial.open(central));
  world.run_for(ms(200));
  d.take(kUart0);
  d.take(kUsb);
  central.notifications().clear();
  // Every answer goes to the phone as well, so the link sets the pace: 400
  // lines keep the module busy for many seconds and still fit UART0's
  // receive queue.
  constexpr int kHostLines = 400;
  d.write(kUart0, repeat("AT\r\n", kHostLines));
  world.run_for(ms(100));
  std::vector<std::string> want;
  constexpr int kPhoneLines = 40;  // more than the phone's queue holds at once
  for (int i = 0; i < kPhoneLines; ++i) {
    const Query& q = kQueries[i % kQueries.size()];
    central.write_command(serial.rx->value_handle, ble::Bytes(q.line.begin(), q.line.end()));
    want.push_back(q.answer);
    world.run_for(ms(150));
  }
  world.run_until([&] { return answers_in(serial.notified(central)).size() >= want.size(); },
                  sec(60));
  std::string host = d.take(kUart0);
  EXPECT_LT(count_of(host, "OK\r\n"), kHostLines / 2) << "the phone's lines waited for the host";
  world.run_until(
      [&] { return count_of(host + d.unread(kUart0), "OK\r\n") >= kHostLines + want.size(); },
      sec(60));
  host += collect(d, kUart0, sec(1));
  EXPECT_EQ(answers_in(serial.notified(central)), want);
  EXPECT_EQ(answers_in(host), want);
  EXPECT_EQ(count_of(host, "OK\r\n"), kHostLines + want.size());
}

}  // namespace
