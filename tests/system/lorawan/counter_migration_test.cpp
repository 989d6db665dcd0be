// An STM32WLE5 module upgraded from the flash map whose counter area had ten
// pages: its newest counter records may lie in the two pages the area gave
// up to the user program's data. The flash file is built as that map left
// it (the area's first page holding older records, the newest ones in the
// former last pages), the module is started, and the test network judges
// the next uplink's counter; a downlink taken before the upgrade, recorded
// off the air and played back, must not be taken again. The same holds
// after the supply is lost at any flash operation of the start.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lorawan_test_keys.h"
#include "network/control.h"
#include "network/gateway.h"
#include "systest/world.h"

namespace {

using namespace sim::network;
using namespace lorawan_test;
using systest::sec;

const std::string kBanner = "Current Work Mode: LoRaWAN.";
constexpr int kAt = 2;
constexpr size_t kPage = 0x800;
constexpr size_t kRecord = 40;
constexpr size_t kArea = 0x38000;                   // the counter area, as a flash file offset
constexpr size_t kFormerPages = kArea + 8 * kPage;  // its pages 8 and 9 in the earlier map

struct ModuleRun {
  systest::World w;
  NetworkServer ns{RegionId::kEU868};
  Gateway gw{ns, w.master()};
  NetworkControl control{ns, w.master(), &gw};
  systest::Device* d = nullptr;

  ModuleRun(const std::vector<uint8_t>& flash, uint32_t fcnt_down, const std::string& cut = "") {
    DeviceEntry e;
    e.name = "a";
    e.otaa = false;
    e.dev_addr = kDevAddr;
    e.keys.fnwk_s_int = e.keys.snwk_s_int = e.keys.nwk_s_enc = kNwkSKey;
    e.keys.app_s = kAppSKey;
    ns.add_device(e);
    ns.set_fcnt_down("a", fcnt_down);
    ns.set_class("a", 'C');
    systest::DeviceOptions o;
    o.image = "brisola-t";
    o.pins.push_back({"PB12", 1});
    o.initial_flash = flash;
    if (!cut.empty()) o.extra_args = {"--flash-cut-after", cut};
    d = &w.start("a", o);
  }

  testing::AssertionResult at(const std::string& command) {
    d->write(kAt, command + "\r\n");
    return d->wait_line(kAt, "OK", sec(3));
  }

  size_t reported(const std::string& hex) const {
    const std::string out = d->output(kAt);
    size_t n = 0;
    for (size_t at = out.find(":" + hex + "\r\n"); at != std::string::npos;
         at = out.find(":" + hex + "\r\n", at + 1))
      if (out.rfind("+EVT:RX_", at) != std::string::npos) ++n;
    return n;
  }

  // The chip logs the supply lost in a flash operation.
  bool cut() const { return d->log().find("flash: power cut during") != std::string::npos; }

  std::vector<UplinkRecord> uplinks() const {
    std::vector<UplinkRecord> r;
    for (const UplinkRecord& u : ns.uplinks())
      if (u.device == "a") r.push_back(u);
    return r;
  }

  // The last frame the gateway put on the air since `from`.
  sim::AirFrame last_downlink(size_t from) const {
    sim::AirFrame f{};
    for (size_t i = from; i < w.frames().size(); ++i)
      if (w.frames()[i].frame.sender == 0) f = w.frames()[i].frame;
    return f;
  }

  void replay(const sim::AirFrame& recorded) {
    sim::AirFrame f = recorded;
    f.start_us = w.now();
    f.end_us = f.start_us + (recorded.end_us - recorded.start_us);
    w.inject_frame(f);
    w.run_for(sec(3));
  }
};

uint32_t record_number(const std::vector<uint8_t>& flash, size_t at) {
  uint32_t n;
  std::memcpy(&n, &flash[at], sizeof n);
  return n;
}

// The flash as the ten-page map left it, and what the network saw then.
struct OldLayout {
  std::vector<uint8_t> flash;
  uint32_t fcnt_down = 0;  // the network's next
  uint32_t last_fcnt = 0;  // the last uplink's before the upgrade
  sim::AirFrame downlink;  // taken before the upgrade, recorded off the air
};

// A provisioned ABP module in class C (flash `before`), started again: its
// uplink and a downlink add records after the ones `before` holds (flash
// `after`). In the old map the records had come round to page 8: `before`'s
// first page stays the area's, and the records `after` added lie in page 8
// (numbered on from the ones before them, as the area's sequence goes).
OldLayout old_layout() {
  OldLayout o;
  std::vector<uint8_t> before;
  uint32_t fcnt_down = 0;
  {
    ModuleRun r({}, 0);
    EXPECT_TRUE(r.d->wait_line(kAt, kBanner, sec(2)));
    for (const char* c : {"AT+DEVADDR=26011234", "AT+NWKSKEY=112233445566778899AABBCCDDEEFF00",
                          "AT+APPSKEY=0F1E2D3C4B5A69788796A5B4C3D2E1F0", "AT+NJM=0", "AT+ADR=0",
                          "AT+DR=5", "AT+CLASS=C"})
      EXPECT_TRUE(r.at(c)) << c;
    EXPECT_TRUE(r.at("AT+SEND=2:01"));
    EXPECT_TRUE(r.d->wait_line(kAt, "+EVT:TX_DONE", sec(10)));
    EXPECT_TRUE(r.d->quiet(kAt, sec(2)));
    before = r.d->flash();
    fcnt_down = r.ns.fcnt_down("a");
  }
  ModuleRun r(before, fcnt_down);
  EXPECT_TRUE(r.d->wait_line(kAt, kBanner, sec(2)));
  EXPECT_TRUE(r.at("AT+SEND=2:02"));
  EXPECT_TRUE(r.d->wait_line(kAt, "+EVT:TX_DONE", sec(10)));
  const size_t frames = r.w.frames().size();
  r.ns.queue_downlink("a", 3, Bytes{0xC0, 0xDE});
  EXPECT_TRUE(r.w.run_until([&] { return r.reported("c0de") == 1; }, sec(10)));
  EXPECT_TRUE(r.d->quiet(kAt, sec(2)));
  o.downlink = r.last_downlink(frames);
  EXPECT_NE(o.downlink.len, 0);
  const std::vector<UplinkRecord> ups = r.uplinks();
  EXPECT_EQ(ups.size(), 1u);
  if (!ups.empty()) o.last_fcnt = ups.back().fcnt;
  o.fcnt_down = r.ns.fcnt_down("a");

  const std::vector<uint8_t> after = r.d->flash();
  o.flash = after;
  std::fill(o.flash.begin() + kArea, o.flash.begin() + kArea + 10 * kPage, 0xFF);
  std::copy(before.begin() + kArea, before.begin() + kArea + kPage, o.flash.begin() + kArea);
  size_t to = kFormerPages;
  uint32_t newest_before = 0;
  for (size_t at = kArea; at + kRecord <= kArea + kPage; at += kRecord)
    if (record_number(before, at) != 0xFFFFFFFFu)
      newest_before = std::max(newest_before, record_number(before, at));
  for (size_t at = kArea; at + kRecord <= kArea + kPage; at += kRecord) {
    const uint32_t n = record_number(after, at);
    if (n == 0xFFFFFFFFu || n <= newest_before) continue;
    std::copy(after.begin() + at, after.begin() + at + kRecord, o.flash.begin() + to);
    to += kRecord;
  }
  EXPECT_GT(to, kFormerPages) << "records added after the first start";
  return o;
}

// After a start from `o`: an uplink the network takes with a counter above
// the last one before the upgrade, and the recorded downlink refused.
void check_goes_on(ModuleRun& r, const OldLayout& o) {
  r.replay(o.downlink);
  EXPECT_EQ(r.reported("c0de"), 0u) << "the downlink taken before the upgrade was taken again";
  ASSERT_TRUE(r.at("AT+SEND=2:03"));
  ASSERT_TRUE(r.d->wait_line(kAt, "+EVT:TX_DONE", sec(10)));
  r.w.run_for(sec(2));
  const std::vector<UplinkRecord> ups = r.uplinks();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].status, "ok") << ups[0].line();
  EXPECT_GT(ups[0].fcnt, o.last_fcnt) << ups[0].line();
  // The session goes on: the network's next downlink is taken.
  r.ns.queue_downlink("a", 4, Bytes{0x0E, 0x0F});
  EXPECT_TRUE(r.w.run_until([&] { return r.reported("0e0f") == 1; }, sec(10))) << r.d->output(kAt);
}

TEST(CounterMigration, NewestRecordsInTheFormerPagesAreCarriedIntoTheArea) {
  const OldLayout o = old_layout();
  ASSERT_FALSE(testing::Test::HasFailure());
  const std::vector<uint8_t> former(o.flash.begin() + kFormerPages,
                                    o.flash.begin() + kFormerPages + 2 * kPage);
  {
    ModuleRun r(o.flash, o.fcnt_down);
    ASSERT_TRUE(r.d->wait_line(kAt, kBanner, sec(2)));
    ASSERT_TRUE(r.d->quiet(kAt, sec(2)));
    check_goes_on(r, o);
    // The former pages are the user program's: the start left them as the
    // earlier map did.
    const std::vector<uint8_t> flash = r.d->flash();
    EXPECT_TRUE(std::equal(former.begin(), former.end(), flash.begin() + kFormerPages));
    // Started once more: nothing is carried again (a start writes nothing).
    r.w.run_for(sec(2));
    r.d->take(kAt);
    r.d->restart();
    ASSERT_TRUE(r.d->wait_line(kAt, kBanner, sec(2)));
    ASSERT_TRUE(r.d->quiet(kAt, sec(2)));
    EXPECT_EQ(r.d->flash(), flash);
  }
}

// The supply lost at each flash operation the start makes (with nothing of
// it done and inside it): the module started again carries the records, or
// already has, and never goes back.
TEST(CounterMigration, ACutInTheCarryLeavesCountersThatNeverGoBack) {
  const OldLayout o = old_layout();
  ASSERT_FALSE(testing::Test::HasFailure());
  uint64_t ops = 0;
  {
    ModuleRun r(o.flash, o.fcnt_down);
    ASSERT_TRUE(r.d->wait_line(kAt, kBanner, sec(2)));
    ASSERT_TRUE(r.d->quiet(kAt, sec(2)));
    const sim::FlashCounters c = r.d->flash_counters();
    ops = c.erases + c.programs;
  }
  ASSERT_GT(ops, 0u) << "the start carries the records";
  std::vector<std::string> points;
  for (uint64_t k = 0; k < ops; ++k)
    for (int percent : {0, 50, 95})
      points.push_back(std::to_string(k) + ":" + std::to_string(percent));
  int cut = 0;
  for (const std::string& point : points) {
    SCOPED_TRACE("supply lost at flash operation " + point);
    ModuleRun r(o.flash, o.fcnt_down, point);
    ASSERT_TRUE(r.d->wait_line(kAt, kBanner, sec(2)));
    r.w.run_for(sec(3));
    if (r.cut()) ++cut;
    ASSERT_TRUE(r.d->quiet(kAt, sec(2)));
    check_goes_on(r, o);
    if (testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(cut, static_cast<int>(points.size())) << "each point cuts the start";
  std::printf("%zu cut points over %llu flash operations\n", points.size(),
              static_cast<unsigned long long>(ops));
}

}  // namespace
