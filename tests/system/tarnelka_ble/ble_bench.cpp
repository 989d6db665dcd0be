/*
 * Helpers for the Tarnelka BLE tests: a Phone built on the world's BLE central, and UART0 command
 * helpers. Phone::connect finds the module with a fresh scan for kUartAdv, then connects; send and
 * command talk to the serial service once it is open. uart_reply clears UART0, types a line, and
 * gathers the output until OK or ERROR. connect_and_sleep chains connect, open_serial, the
 * "Connected." line, AT+LPM=1 and two quiet seconds.
 */
#include "ble_bench.h"

#include <algorithm>

#include "tarnelka.h"

namespace tkble {

namespace ble = sim::ble;
using systest::sec;
using tk::kUart0;

const ble::Bytes kUartAdv = {0x02, 0x01, 0x06, 0x11, 0x07, 0x9E, 0xCA, 0xDC, 0x24, 0x0E, 0xE5,
                             0xA9, 0xE0, 0x93, 0xF3, 0xA3, 0xB5, 0x01, 0x00, 0x40, 0x6E};

Phone::Phone(systest::World& w, const ble::Address& own)
    : world(w), radio(w.master()), central(radio, own) {
  systest::run_central_in(central, world);
}

const ble::Central::Device* Phone::find_module(bool with_scan_response, systest::time_us scan) {
  // A fresh scan: what was heard before may be an address the module no
  // longer has.
  central.clear_scan();
  central.start_scan(true);
  const ble::Central::Device* found = nullptr;
  central.wait(
      [&] {
        for (const auto& d : central.devices())
          if (d.adv_data == kUartAdv && (d.has_scan_rsp || !with_scan_response)) found = &d;
        return found != nullptr;
      },
      scan);
  central.stop_scan();
  return found;
}

bool Phone::connect(systest::time_us scan) {
  const ble::Central::Device* d = find_module(false, scan);
  if (d == nullptr) return false;
  address = d->address;
  return central.connect(address) && central.wait([&] { return central.connected(); }, sec(3));
}

void Phone::send(const std::string& line) {
  uint32_t wr = central.write(serial.rx->value_handle, ble::Bytes(line.begin(), line.end()));
  // This waits only until the write completes (at most 2 s), not for an answer, and ignores a
  // timeout.
  central.wait([&] { return central.done(wr); }, sec(2));
}

size_t Phone::longest_notification() {
  size_t m = 0;
  for (const auto& n : central.notifications()) m = std::max(m, n.value.size());
  return m;
}

std::string uart_answer(systest::Device& d, systest::time_us timeout) {
  std::string got;
  d.world().run_until(
      [&] {
        got = d.unread(kUart0);
        // Matching "ERROR\r\n" also catches "AT_ERROR\r\n", so "AT_ERROR\r\n" ends the wait like
        // "OK\r\n".
        return got.find("OK\r\n") != std::string::npos ||
               got.find("ERROR\r\n") != std::string::npos;
      },
      timeout);
  // This consumes all unread output, including any text after the OK.
  d.take(kUart0);
  return got;
}

testing::AssertionResult connect_and_sleep(systest::Device& d, Phone& phone) {
  if (!phone.connect()) return testing::AssertionFailure() << "no connection";
  if (!phone.open_serial()) return testing::AssertionFailure() << "no serial service";
  testing::AssertionResult r = d.wait_line(kUart0, "Connected.", sec(2));
  if (!r) return r;
  const std::string lpm = uart_reply(d, "AT+LPM=1");
  if (lpm != "OK\r\n") return testing::AssertionFailure() << "AT+LPM=1 answered " << lpm;
  // Two seconds with no output on UART0 are taken as a sign that the module is asleep.
  r = d.quiet(kUart0, sec(2));
  if (!r) return r << " (not asleep)";
  return testing::AssertionSuccess();
}

std::string uart_reply(systest::Device& d, const std::string& command) {
  // Dropping stale output first keeps an earlier line from being read as this command's answer.
  d.take(kUart0);
  d.write(kUart0, command + "\r\n");
  return uart_answer(d);
}

}  // namespace tkble
