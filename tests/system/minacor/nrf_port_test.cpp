// The serial ports of the nRF52840 images under load, as hosts load them: a
// burst of short lines written at once on UART0, an upload pasted on the
// Vostrel's USB port, and a USB host that stops reading for a while and then
// reads again.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation.h"
#include "hostutil/escape.h"

namespace {

using fdn::collect;
using fdn::exchange;
using systest::Device;
using systest::DeviceOptions;
using systest::ms;
using systest::sec;
using systest::World;

constexpr int kUart0 = 0, kUsb = 3;

std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

std::string modem_log(World& w) { return w.dir() + "/modem.log"; }

// Starts an image with the modem model on the Vostrel's UART1 and lets its
// start-up end.
Device& started(World& w, const std::string& image, std::vector<std::string> more = {}) {
  DeviceOptions o;
  o.image = image;
  o.ports = {kUart0, kUsb};
  o.extra_args = std::move(more);
  if (image == "vostrel") {
    o.extra_args.push_back("--device");
    o.extra_args.push_back("cellular-modem@uart1,log=" + modem_log(w));
  }
  Device& d = w.start("m", o);
  if (image == "vostrel") {
    EXPECT_TRUE(d.wait_output(kUart0, "Version: Vostrel", sec(20)));
  }
  w.run_for(sec(2));
  d.take(kUart0);
  d.take(kUsb);
  return d;
}

// What the modem model received, in order (its transcript's "in" records).
std::string modem_heard(World& w) {
  std::ifstream f(modem_log(w), std::ios::binary);
  std::string line, heard;
  while (std::getline(f, line)) {
    size_t at = line.find(" in ");
    if (at == std::string::npos) continue;
    std::string bytes, why;
    EXPECT_TRUE(hostutil::unescape(line.substr(at + 4), &bytes, &why)) << why;
    heard += bytes;
  }
  return heard;
}

// The modem's check of a stored file as it reports it: the byte count and
// the XOR of the data taken as big-endian 16-bit words, in hex.
std::string qfupl_report(const std::string& data) {
  uint16_t sum = 0;
  for (size_t i = 0; i < data.size(); i += 2) {
    uint16_t hi = static_cast<uint8_t>(data[i]);
    uint16_t lo = i + 1 < data.size() ? static_cast<uint8_t>(data[i + 1]) : 0;
    sum ^= static_cast<uint16_t>(hi << 8 | lo);
  }
  char hex[8];
  std::snprintf(hex, sizeof hex, "%x", sum);
  return "+QFUPL: " + std::to_string(data.size()) + "," + hex + "\r\n";
}

// A short line costs the module no more than the line takes to arrive: 3000
// "AT" lines written in one go are each answered, on UART0 and on the USB
// host that reads along, with no line lost or run with another's bytes.
TEST(ShortLines, ABurstOf3000IsAnsweredLineForLine) {
  for (const char* image : {"minacor", "vostrel"}) {
    SCOPED_TRACE(image);
    World w;
    Device& d = started(w, image);
    constexpr int kLines = 3000;
    d.write(kUart0, repeat("AT\r\n", kLines));
    w.run_until([&] { return systest::occurrences(d.unread(kUart0), "OK\r\n") >= kLines; },
                sec(10));
    std::string uart = collect(d, kUart0, sec(1));
    std::string usb = collect(d, kUsb, sec(1));
    EXPECT_EQ(systest::occurrences(uart, "OK\r\n"), size_t{kLines});
    EXPECT_EQ(uart, repeat("OK\r\n", kLines)) << "lines lost or garbled";
    EXPECT_EQ(usb, repeat("OK\r\n", kLines));
    EXPECT_TRUE(exchange(d, kUart0, "AT\r\n", "OK\r\n"));
  }
}

// An upload pasted on the USB port reaches the modem whole, in one write or
// in the pieces a USB host sends, and the upload ends with its last byte, so
// the modem commands work again at once.
TEST(VostrelUpload, APastedUploadArrivesWhole) {
  struct Case {
    const char* what;
    size_t size;
    size_t piece;  // bytes per host write (0: all in one)
    uint64_t pause_us;
  };
  const std::vector<Case> cases = {
      {"600 bytes in one write", 600, 0, 0},
      {"1000 bytes in 64-byte pieces every 10 ms", 1000, 64, ms(10)},
      {"1400 bytes in one write", 1400, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    Device& d = started(w, "vostrel");
    std::string data;
    for (size_t i = 0; i < c.size; ++i) {
      data +=
          static_cast<char>(i % 61 == 60 ? '\n' : "abcdefghijklmnopqrstuvwxyz0123456789"[i % 36]);
    }
    d.write(kUart0, "ATCELL+QFUPL=\"paste.txt\"," + std::to_string(c.size) + ",60\r");
    ASSERT_TRUE(d.wait_output(kUart0, "CONNECT\r\nOK\r\n", sec(2)));
    size_t before = modem_heard(w).size();
    const std::string pasted = data + "!";  // the byte after the data ends the upload
    for (size_t at = 0; at < pasted.size();) {
      size_t n = c.piece == 0 ? pasted.size() : std::min(c.piece, pasted.size() - at);
      d.write(kUsb, pasted.substr(at, n));
      at += n;
      if (c.pause_us) w.run_for(c.pause_us);
    }
    // The modem's own count and check of what it stored.
    ASSERT_TRUE(d.wait_output(kUart0, qfupl_report(data) + "\r\nOK\r\n", sec(5)))
        << d.unread(kUart0);
    // Echoed on the USB port whole too (a line end of the data is shown as
    // one on every AT port first).
    std::string echo;
    for (char ch : data) echo += ch == '\n' ? std::string("\r\n\n") : std::string(1, ch);
    EXPECT_NE(d.take(kUsb).find(echo), std::string::npos);
    // The upload is over: the other port's modem commands are not refused.
    w.run_for(ms(100));
    d.take(kUart0);
    EXPECT_TRUE(exchange(d, kUart0, "ATCELL+AT\r", "OK\r\nAT\r\n\r\nOK\r\n", ms(800)));
    EXPECT_EQ(modem_heard(w).substr(before), data + "AT\r\n");
  }
}

// The lines of `text` ("\r\n" ends each); `rest` gets what follows the last.
std::vector<std::string> lines_of(const std::string& text, std::string* rest) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", at)) {
    out.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  *rest = text.substr(at);
  return out;
}

// A USB host that stops reading while the module prints more than the port
// holds: when it reads again it gets whole lines only, each one a line the
// module printed (UART0 gets every line), and the port then answers as
// before. The module is held up by one write time limit at most.
TEST(UsbStall, AHostThatStopsReadingGetsWholeLinesOnly) {
  for (const char* image : {"minacor", "vostrel"}) {
    SCOPED_TRACE(image);
    World w;
    Device& d = started(w, image, {"--usb-event", "4s=stall", "--usb-event", "60s=read"});
    w.run_until(sec(4) + ms(100));
    d.take(kUsb);
    const std::vector<std::string> commands = {"AT+VER=?\r\n", "AT?\r\n", "AT+BAUD=?\r\n",
                                               "AT+HWMODEL=?\r\n", "AT?\r\n"};
    int waited = 0;  // answers held up by the host
    for (int round = 0; round < 4; ++round) {
      for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        systest::time_us typed = w.now();
        d.write(kUart0, command);
        ASSERT_TRUE(d.wait_output(kUart0, "OK\r\n", sec(20)));
        if (w.now() - typed > sec(1)) {
          ++waited;
          EXPECT_LT(w.now() - typed, sec(11));
        }
        w.run_for(ms(50));
      }
    }
    // One write waited for the host (its time limit), the others found room
    // or gave up at once.
    EXPECT_EQ(waited, 1);
    const std::string printed = d.output(kUart0);
    std::string rest;
    std::vector<std::string> uart_lines = lines_of(printed, &rest);
    std::set<std::string> known(uart_lines.begin(), uart_lines.end());
    w.run_until(sec(60) + ms(500));
    std::string got = d.take(kUsb);
    std::vector<std::string> usb_lines = lines_of(got, &rest);
    EXPECT_EQ(rest, "") << "a line's tail was lost";
    EXPECT_GT(usb_lines.size(), 20u) << "what fitted is kept for the host";
    EXPECT_LT(usb_lines.size(), uart_lines.size()) << "lines were dropped";
    for (const std::string& l : usb_lines) EXPECT_TRUE(known.count(l)) << fdn::printable(l);
    // Reading again, the port answers as before, its answers whole.
    d.take(kUart0);
    EXPECT_TRUE(exchange(
        d, kUsb, "AT+HWMODEL=?\r\n",
        "AT+HWMODEL=" + std::string(image == std::string("minacor") ? "Minacor" : "Vostrel") +
            "\r\nOK\r\n"));
  }
}

}  // namespace
