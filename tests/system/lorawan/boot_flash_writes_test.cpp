// A start writes nothing to flash when nothing changed: an ABP module whose
// counter records are newer than its stored MAC block (a downlink taken
// since the block was written) is started, again after each of a few
// downlinks, and no start erases or programs its settings pages or any
// other page.
// Judged by the flash itself (its bytes before and after each start) and
// the flash's own operation counts; the session still works on the air
// afterwards, judged by the test network.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lorawan_test_keys.h"
#include "network/gateway.h"
#include "systest/world.h"

namespace {

using namespace sim::network;
using namespace lorawan_test;
using systest::sec;

const std::string kBanner = "Current Work Mode: LoRaWAN.";

struct Module {
  const char* image;
  std::vector<std::pair<std::string, int>> pins;
  std::vector<int> ports;  // empty: the image's defaults
  int at;
  uint32_t page;  // flash page size
  // The settings record's pages (both copies), as offsets into the flash
  // file.
  std::vector<size_t> settings;
};
const Module kBrisolaT{"brisola-t", {{"PB12", 1}}, {}, 2, 0x800, {0x3F000, 0x3F800}};
const Module kTarnelka{"tarnelka", {}, {0, 1}, 0, 0x2000, {0xF4000, 0xF2000}};

DeviceEntry abp_entry() {
  DeviceEntry e;
  e.name = "a";
  e.otaa = false;
  e.dev_addr = kDevAddr;
  e.keys.fnwk_s_int = e.keys.snwk_s_int = e.keys.nwk_s_enc = kNwkSKey;
  e.keys.app_s = kAppSKey;
  return e;
}

bool same_page(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t at,
               uint32_t size) {
  return std::equal(a.begin() + at, a.begin() + at + size, b.begin() + at);
}

TEST(BootFlashWrites, StartsWithNewerCounterRecordsWriteNothing) {
  for (const Module* m : {&kBrisolaT, &kTarnelka}) {
    SCOPED_TRACE(m->image);
    systest::World w;
    NetworkServer ns{RegionId::kEU868};
    Gateway gw{ns, w.master()};
    ns.add_device(abp_entry());
    systest::DeviceOptions o;
    o.image = m->image;
    for (const auto& [pin, level] : m->pins) o.pins.push_back({pin, level});
    if (!m->ports.empty()) o.ports = m->ports;
    systest::Device& d = w.start("a", o);
    auto at = [&](const std::string& command) {
      d.write(m->at, command + "\r\n");
      return d.wait_line(m->at, "OK", sec(3));
    };
    ASSERT_TRUE(d.wait_line(m->at, kBanner, sec(3)));
    for (const char* c : {"AT+DEVADDR=26011234", "AT+NWKSKEY=112233445566778899AABBCCDDEEFF00",
                          "AT+APPSKEY=0F1E2D3C4B5A69788796A5B4C3D2E1F0", "AT+NJM=0", "AT+ADR=0",
                          "AT+DR=5", "AT+CLASS=C"})
      ASSERT_TRUE(at(c)) << c;
    ns.set_class("a", 'C');
    ASSERT_TRUE(at("AT+SEND=2:01"));
    ASSERT_TRUE(d.wait_line(m->at, "+EVT:TX_DONE", sec(10)));
    // A downlink before each start: its counters go to a record, the block
    // stays as it was, and the start finds the records newer.
    for (uint8_t start = 1; start <= 3; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      ns.queue_downlink("a", 3, Bytes{0x5E, start});
      char line[32];
      std::snprintf(line, sizeof line, ":UNICAST:3:5e%02x", start);
      ASSERT_TRUE(d.wait_output(m->at, std::string(line) + "\r\n", sec(10))) << d.output(m->at);
      ASSERT_TRUE(d.quiet(m->at, sec(2)));
      const std::vector<uint8_t> before = d.flash();
      d.restart();
      ASSERT_TRUE(d.wait_line(m->at, kBanner, sec(3)));
      ASSERT_TRUE(d.quiet(m->at, sec(2)));
      const std::vector<uint8_t> after = d.flash();
      const sim::FlashCounters ops = d.flash_counters();
      for (size_t page : m->settings)
        EXPECT_TRUE(same_page(before, after, page, m->page))
            << "settings page at 0x" << std::hex << page << " written by the start";
      EXPECT_EQ(ops.erases, 0u);
      EXPECT_EQ(ops.programs, 0u);
    }
    // The session goes on from the counters: the network takes the next
    // uplink and the module its next downlink.
    const size_t ups = ns.uplinks().size();
    ASSERT_TRUE(at("AT+SEND=2:02"));
    ASSERT_TRUE(d.wait_line(m->at, "+EVT:TX_DONE", sec(10)));
    ASSERT_GT(ns.uplinks().size(), ups);
    EXPECT_EQ(ns.uplinks().back().status, "ok") << ns.uplinks().back().line();
    ns.queue_downlink("a", 3, Bytes{0x5E, 0x09});
    EXPECT_TRUE(d.wait_output(m->at, ":UNICAST:3:5e09\r\n", sec(10)));
  }
}

}  // namespace
