// The bench of the Tarnelka BLE system tests: a phone (the world's BLE
// central) that finds the module by its serial service's advertising,
// connects and talks to the service, and the wired host's replies on UART0.
#pragma once

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "sim/ble_central.h"
#include "sim/ble_world_radio.h"
#include "systest/ble_phone.h"
#include "systest/world.h"

namespace tkble {

// The module's advertising data: flags and the serial service's UUID.
extern const sim::ble::Bytes kUartAdv;

struct Phone {
  Phone(systest::World& w, const sim::ble::Address& own);

  // The module's advertising heard in a fresh scan of at most `scan` (with
  // its scan response when asked for), or nullptr.
  const sim::ble::Central::Device* find_module(bool with_scan_response = false,
                                               systest::time_us scan = systest::sec(5));
  // Finds the module and connects to it (its address kept in `address`).
  bool connect(systest::time_us scan = systest::sec(5));
  // Discovers the serial service and subscribes to its notifications.
  bool open_serial() { return serial.open(central); }
  // Writes `line` to the serial service without waiting for an answer.
  void send(const std::string& line);
  // Writes `line` to the serial service and gathers the notified text until
  // it ends with `end`.
  std::string command(const std::string& line, const std::string& end = "OK\r\n",
                      systest::time_us timeout = systest::sec(5)) {
    return serial.exchange(central, line, end, timeout);
  }
  std::string notified() { return serial.notified(central); }
  size_t longest_notification();

  systest::World& world;
  sim::ble::WorldRadio radio;
  sim::ble::Central central;
  sim::ble::Address address{};
  systest::SerialLink serial;
};

// The output on UART0 from now up to and including the first "OK\r\n" or
// "ERROR\r\n" (consumed), or all of it after `timeout`.
std::string uart_answer(systest::Device& d, systest::time_us timeout = systest::sec(5));

// The phone connected to the serial service (the connection line seen on
// UART0); then the module told to sleep on its own (AT+LPM=1) and asleep
// (nothing on UART0 for 2 s).
testing::AssertionResult connect_and_sleep(systest::Device& d, Phone& phone);

// `command` typed on UART0 (what was unread before is dropped) and its
// answer as uart_answer gives it.
std::string uart_reply(systest::Device& d, const std::string& command);

}  // namespace tkble
