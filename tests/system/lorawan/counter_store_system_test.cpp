// The frame counters an ABP module stores with every exchange, on the air.
// A downlink the module has taken, recorded off the air and played back
// after the module lost its supply at any flash operation of the counter
// store, is never taken a second time; and a day of traffic at one exchange
// a minute erases each flash page only a few times. The test network judges
// the exchanges; erases are read from the flash itself (a bit that went from
// 0 to 1 was erased) and checked against the flash's own erase count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lorawan_test_keys.h"
#include "network/control.h"
#include "network/gateway.h"
#include "systest/world.h"

namespace {

using namespace sim::network;
using namespace lorawan_test;
using systest::ms;
using systest::sec;

const std::string kBanner = "Current Work Mode: LoRaWAN.";

struct Module {
  const char* image;
  std::vector<std::pair<std::string, int>> pins;
  std::vector<int> ports;  // empty: the image's defaults
  int at;
  uint32_t page;    // flash page size
  size_t counters;  // the counter area, as offsets into the flash file
  size_t counters_size;
  uint64_t record_cuts;  // flash operations a counter record is cut in
};
// Brisola-T: 2 KB pages, double words (a 40-byte record, five operations).
// Tarnelka: 8 KB pages, a record in one program run of words.
const Module kBrisolaT{"brisola-t", {{"PB12", 1}}, {}, 2, 0x800, 0x38000, 0x4000, 5};
const Module kTarnelka{"tarnelka", {}, {0, 1}, 0, 0x2000, 0xEC000, 0x6000, 1};

DeviceEntry abp_entry() {
  DeviceEntry e;
  e.name = "a";
  e.otaa = false;
  e.dev_addr = kDevAddr;
  e.keys.fnwk_s_int = e.keys.snwk_s_int = e.keys.nwk_s_enc = kNwkSKey;
  e.keys.app_s = kAppSKey;
  return e;
}

struct ModuleRun {
  systest::World w;
  NetworkServer ns{RegionId::kEU868};
  Gateway gw{ns, w.master()};
  NetworkControl control{ns, w.master(), &gw};
  systest::Device* d = nullptr;
  const Module& m;

  // `fcnt_down`: the network's next downlink counter, where an earlier world
  // left it.
  ModuleRun(const Module& mod, const std::vector<uint8_t>& flash, uint32_t fcnt_down,
            const std::string& cut = "")
      : m(mod) {
    ns.add_device(abp_entry());
    ns.set_fcnt_down("a", fcnt_down);
    systest::DeviceOptions o;
    o.image = m.image;
    for (const auto& [pin, level] : m.pins) o.pins.push_back({pin, level});
    if (!m.ports.empty()) o.ports = m.ports;
    o.initial_flash = flash;
    if (!cut.empty()) o.extra_args = {"--flash-cut-after", cut};
    d = &w.start("a", o);
  }

  testing::AssertionResult at(const std::string& command, const std::string& reply = "OK") {
    d->write(m.at, command + "\r\n");
    testing::AssertionResult r = d->wait_line(m.at, reply, sec(3));
    if (!r || reply.rfind("AT+", 0) != 0) return r;
    return d->wait_line(m.at, "OK", sec(2));
  }

  bool restarted() const {
    const std::string out = d->output(m.at);
    const size_t first = out.find(kBanner);
    return first != std::string::npos && out.find(kBanner, first + 1) != std::string::npos;
  }

  // How often the module reported a downlink with this payload (hex, as the
  // module prints it).
  size_t reported(const std::string& hex) const {
    const std::string out = d->output(m.at);
    size_t n = 0;
    for (size_t at = out.find(":" + hex + "\r\n"); at != std::string::npos;
         at = out.find(":" + hex + "\r\n", at + 1))
      if (out.rfind("+EVT:RX_", at) != std::string::npos) ++n;
    return n;
  }

  size_t reported_rx() const {
    const std::string out = d->output(m.at);
    size_t n = 0;
    for (size_t at = out.find("+EVT:RX_"); at != std::string::npos;
         at = out.find("+EVT:RX_", at + 1))
      ++n;
    return n;
  }

  std::vector<UplinkRecord> uplinks() const {
    std::vector<UplinkRecord> r;
    for (const UplinkRecord& u : ns.uplinks())
      if (u.device == "a") r.push_back(u);
    return r;
  }
};

// A provisioned ABP module at DR5 without ADR, which has sent one uplink;
// in class C (the network told so too) when `class_c`, having taken one
// downlink already.
struct Provisioned {
  std::vector<uint8_t> flash;
  uint32_t fcnt_down = 0;   // the network's next
  uint32_t first_fcnt = 0;  // of the one uplink
};

Provisioned provisioned(const Module& m, bool class_c) {
  ModuleRun r(m, {}, 0);
  EXPECT_TRUE(r.d->wait_line(m.at, kBanner, sec(2)));
  for (const char* c :
       {"AT+DEVADDR=26011234", "AT+NWKSKEY=112233445566778899AABBCCDDEEFF00",
        "AT+APPSKEY=0F1E2D3C4B5A69788796A5B4C3D2E1F0", "AT+NJM=0", "AT+ADR=0", "AT+DR=5"})
    EXPECT_TRUE(r.at(c)) << c;
  if (class_c) {
    EXPECT_TRUE(r.at("AT+CLASS=C"));
    r.ns.set_class("a", 'C');
  }
  EXPECT_TRUE(r.at("AT+SEND=2:01"));
  EXPECT_TRUE(r.d->wait_line(m.at, "+EVT:TX_DONE", sec(10)));
  if (class_c) {
    r.ns.queue_downlink("a", 3, Bytes{0x5E});
    EXPECT_TRUE(r.w.run_until([&] { return r.reported("5e") == 1; }, sec(10))) << r.d->output(m.at);
  }
  EXPECT_TRUE(r.d->quiet(m.at, sec(2)));
  EXPECT_EQ(r.uplinks().size(), 1u);
  // Started once more: the flash given to the sweeps is one a start has
  // found (a start writes nothing; boot_flash_writes_test shows it).
  r.d->restart();
  EXPECT_TRUE(r.d->wait_line(m.at, kBanner, sec(2)));
  EXPECT_TRUE(r.d->quiet(m.at, sec(2)));
  return {r.d->flash(), r.ns.fcnt_down("a"), r.uplinks().empty() ? 0 : r.uplinks()[0].fcnt};
}

// Writes the rest of the counter area's page that holds its newest bytes:
// the slot the next record would take is then not erased (as a cut in the
// middle of a record leaves it), and the record must start the next page;
// that page holds old bytes (as when the records come round to it), so it
// is erased first.
void scribble_after_newest(const Module& m, std::vector<uint8_t>* flash) {
  size_t last = m.counters;
  for (size_t i = m.counters; i < m.counters + m.counters_size; ++i)
    if ((*flash)[i] != 0xFF) last = i;
  const size_t from = (last + 8) / 8 * 8;
  const size_t page_end = (last / m.page + 1) * m.page;
  ASSERT_LT(from + 40, page_end) << "room for a record in the page";
  ASSERT_LE(page_end + 40, m.counters + m.counters_size) << "a page after it";
  std::fill(flash->begin() + from, flash->begin() + page_end + 40, 0x00);
}

// A class C downlink (c0de) is taken while the supply is cut at each flash
// operation the module makes for it (with nothing of the operation done and
// places inside it); the module is started again, and the frame, recorded
// off the air, is played back to it on its class C channel. It reports the
// frame at most once in all, and still takes the network's next downlink.
void replay_sweep(const Module& m) {
  const Provisioned base = provisioned(m, true);
  ASSERT_FALSE(testing::Test::HasFailure());
  const std::vector<uint8_t>& clean = base.flash;
  std::vector<uint8_t> scribbled = clean;
  scribble_after_newest(m, &scribbled);
  ASSERT_FALSE(testing::Test::HasFailure());
  const struct {
    const char* what;
    const std::vector<uint8_t>& flash;
    uint64_t cuts;  // the counter store's flash operations for the frame
  } cases[] = {
      {"the next slot erased", clean, m.record_cuts},
      {"the next slot written: a page erased first", scribbled, 1 + m.record_cuts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The frame, and the operations it costs (nothing cut).
    sim::AirFrame recorded{};
    {
      ModuleRun r(m, c.flash, base.fcnt_down);
      ASSERT_TRUE(r.d->wait_line(m.at, kBanner, sec(2)));
      r.ns.set_class("a", 'C');
      const sim::FlashCounters before = r.d->flash_counters();
      ASSERT_EQ(before.erases + before.programs, 0u) << "the cut points count from the start";
      const size_t frames = r.w.frames().size();
      r.ns.queue_downlink("a", 3, Bytes{0xC0, 0xDE});
      ASSERT_TRUE(r.w.run_until([&] { return r.reported("c0de") == 1; }, sec(10)));
      ASSERT_TRUE(r.d->quiet(m.at, sec(2)));
      const sim::FlashCounters after = r.d->flash_counters();
      const uint64_t erases = after.erases - before.erases;
      EXPECT_EQ(erases, c.cuts - m.record_cuts) << "a page erased for the record, or none";
      for (size_t i = frames; i < r.w.frames().size(); ++i)
        if (r.w.frames()[i].frame.sender == 0) recorded = r.w.frames()[i].frame;
      ASSERT_NE(recorded.len, 0) << "the downlink went on the air";
    }
    std::vector<std::string> points;
    for (uint64_t k = 0; k <= c.cuts; ++k) points.push_back(std::to_string(k) + ":0");
    for (uint64_t k = 0; k < c.cuts; ++k)
      for (int percent : {50, 95})
        points.push_back(std::to_string(k) + ":" + std::to_string(percent));
    int cut = 0, taken_before = 0;
    for (const std::string& point : points) {
      SCOPED_TRACE("supply lost at flash operation " + point);
      ModuleRun r(m, c.flash, base.fcnt_down, point);
      ASSERT_TRUE(r.d->wait_line(m.at, kBanner, sec(2)));
      r.ns.set_class("a", 'C');
      r.ns.queue_downlink("a", 3, Bytes{0xC0, 0xDE});
      r.w.run_for(sec(5));
      if (r.restarted()) {
        ++cut;
      } else {
        // Past the store: the supply is lost afterwards.
        r.d->restart();
        ASSERT_TRUE(r.d->wait_line(m.at, kBanner, sec(2)));
      }
      const size_t before = r.reported("c0de");
      taken_before += before == 1;
      EXPECT_LE(before, 1u);
      // Class C again after the start, and the recording played back.
      r.w.run_for(sec(2));
      sim::AirFrame replay = recorded;
      replay.start_us = r.w.now();
      replay.end_us = replay.start_us + (recorded.end_us - recorded.start_us);
      r.w.inject_frame(replay);
      r.w.run_for(sec(3));
      EXPECT_LE(r.reported("c0de"), 1u) << "the recorded downlink was taken again";
      // The session goes on: the network's next downlink is taken.
      r.ns.queue_downlink("a", 4, Bytes{0x0E, 0x0F});
      EXPECT_TRUE(r.w.run_until([&] { return r.reported("0e0f") == 1; }, sec(10)))
          << r.d->output(m.at);
      if (testing::Test::HasFatalFailure()) return;
    }
    EXPECT_GT(cut, 0);
    EXPECT_GT(taken_before, 0);
    std::printf("%s, %s: %zu cut points, %d cut, frame taken before the loss in %d\n", m.image,
                c.what, points.size(), cut, taken_before);
  }
}

TEST(CounterStore, ReplayedDownlinkIsRefusedAfterACutInTheStore) { replay_sweep(kBrisolaT); }
TEST(CounterStore, TarnelkaReplayedDownlinkIsRefusedAfterACutInTheStore) {
  replay_sweep(kTarnelka);
}

// A flash file of the firmware that kept the counters in the MAC block alone:
// the block holds the session (its uplink counter reserved ahead) and the
// counter area is as that firmware left it: erased on the STM32WLE5, on
// Tarnelka the end of the BLE update's staging area, which may hold the
// bytes of an image. The module goes on from the block: no uplink counter
// again, a class C downlink taken and, after a restart, its recording
// refused.
TEST(CounterStore, FlashOfTheBlockOnlyStoreGoesOn) {
  const struct {
    const Module* m;
    const char* area;
  } cases[] = {{&kBrisolaT, "erased"}, {&kTarnelka, "an image's bytes"}};
  for (const auto& c : cases) {
    const Module& m = *c.m;
    SCOPED_TRACE(std::string(m.image) + ", counter area " + c.area);
    Provisioned base = provisioned(m, false);
    ASSERT_FALSE(testing::Test::HasFailure());
    uint32_t x = 0x12345678;
    for (size_t i = m.counters; i < m.counters + m.counters_size; ++i) {
      x = x * 1103515245u + 12345u;
      base.flash[i] = c.m == &kBrisolaT ? 0xFF : static_cast<uint8_t>(x >> 24);
    }
    ModuleRun r(m, base.flash, base.fcnt_down);
    ASSERT_TRUE(r.d->wait_line(m.at, kBanner, sec(2)));
    ASSERT_TRUE(r.at("AT+CLASS=C"));
    r.ns.set_class("a", 'C');
    ASSERT_TRUE(r.at("AT+SEND=2:02"));
    ASSERT_TRUE(r.d->wait_line(m.at, "+EVT:TX_DONE", sec(10)));
    const size_t frames = r.w.frames().size();
    r.ns.queue_downlink("a", 3, Bytes{0xC0, 0xDE});
    ASSERT_TRUE(r.w.run_until([&] { return r.reported("c0de") == 1; }, sec(10)));
    sim::AirFrame recorded{};
    for (size_t i = frames; i < r.w.frames().size(); ++i)
      if (r.w.frames()[i].frame.sender == 0) recorded = r.w.frames()[i].frame;
    ASSERT_NE(recorded.len, 0);
    r.w.run_for(sec(2));
    r.d->restart();
    ASSERT_TRUE(r.d->wait_line(m.at, kBanner, sec(2)));
    r.w.run_for(sec(2));
    sim::AirFrame replay = recorded;
    replay.start_us = r.w.now();
    replay.end_us = replay.start_us + (recorded.end_us - recorded.start_us);
    r.w.inject_frame(replay);
    r.w.run_for(sec(3));
    EXPECT_EQ(r.reported("c0de"), 1u) << "the recorded downlink was taken again";
    ASSERT_TRUE(r.at("AT+SEND=2:03"));
    ASSERT_TRUE(r.d->wait_line(m.at, "+EVT:TX_DONE", sec(10)));
    r.w.run_for(sec(2));
    const std::vector<UplinkRecord> ups = r.uplinks();
    ASSERT_EQ(ups.size(), 2u);
    for (const UplinkRecord& u : ups) EXPECT_EQ(u.status, "ok") << u.line();
    EXPECT_GT(ups[0].fcnt, base.first_fcnt) << ups[0].line();
    EXPECT_GT(ups[1].fcnt, ups[0].fcnt) << ups[1].line();
    // The network's next downlink is still taken.
    r.ns.queue_downlink("a", 4, Bytes{0x0E, 0x0F});
    EXPECT_TRUE(r.w.run_until([&] { return r.reported("0e0f") == 1; }, sec(10)));
  }
}

// A recorded downlink put back on the air as given, through the network's
// raw-frame command (as qivnet gives it); the network logs it.
void replay_raw(ModuleRun& r, const Transmission& tx) {
  const std::string frame = hex(tx.bytes.data(), tx.bytes.size());
  std::vector<std::string> reply;
  r.control.command("raw " + std::to_string(tx.freq) + " DR" + std::to_string(tx.dr) + " " + frame,
                    [&](const std::string& l) { reply.push_back(l); });
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.back(), "OK");
  r.w.run_for(sec(3));
  bool logged = false;
  for (const std::string& l : r.ns.log())
    logged = logged || l.find(frame + " (given, not the network's)") != std::string::npos;
  EXPECT_TRUE(logged) << "the recording went on the air as given";
}

// The ABP session typed in (the test keys), in class C at DR5.
void enter_session(ModuleRun& r, const char* addr, const char* nwk, const char* app) {
  for (const std::string& c :
       {std::string("AT+DEVADDR=") + addr, std::string("AT+NWKSKEY=") + nwk,
        std::string("AT+APPSKEY=") + app, std::string("AT+NJM=0"), std::string("AT+ADR=0"),
        std::string("AT+DR=5"), std::string("AT+CLASS=C")})
    EXPECT_TRUE(r.at(c)) << c;
}

constexpr const char* kAddrText = "26011234";
constexpr const char* kNwkText = "112233445566778899AABBCCDDEEFF00";
constexpr const char* kAppText = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";

// Three uplinks and a class C downlink (recorded off the air); then the
// band changed away and back, or the settings reset (ATR) and the same
// session typed in again; three uplinks more. The network takes all six
// (no counter again: it logs a repeated one as a replay), the recorded
// downlink put back on the air is not taken again and the network's next
// one is. After another ATR a session of new keys starts afresh at 0.
void session_kept_across(const Module& m, bool band_change) {
  ModuleRun r(m, {}, 0);
  DeviceEntry other;
  other.name = "b";
  other.otaa = false;
  other.dev_addr = 0x26015678;
  other.keys.fnwk_s_int = other.keys.snwk_s_int = other.keys.nwk_s_enc = kAppSKey;
  other.keys.app_s = kNwkSKey;
  r.ns.add_device(other);
  ASSERT_TRUE(r.d->wait_line(m.at, kBanner, sec(2)));
  enter_session(r, kAddrText, kNwkText, kAppText);
  r.ns.set_class("a", 'C');
  auto send = [&](int i) {
    ASSERT_TRUE(r.at("AT+SEND=2:0" + std::to_string(i)));
    ASSERT_TRUE(r.d->wait_line(m.at, "+EVT:TX_DONE", sec(10))) << r.d->output(m.at);
    r.w.run_for(sec(1));
  };
  for (int i = 1; i <= 3; ++i) send(i);
  if (testing::Test::HasFatalFailure()) return;
  r.ns.queue_downlink("a", 3, Bytes{0xC0, 0xDE});
  ASSERT_TRUE(r.w.run_until([&] { return r.reported("c0de") == 1; }, sec(10)));
  const Transmission recorded = r.ns.downlinks().back().tx;
  ASSERT_TRUE(r.d->quiet(m.at, sec(1)));
  if (band_change) {
    ASSERT_TRUE(r.at("AT+BAND=5"));
    ASSERT_TRUE(r.at("AT+BAND=4"));
    // The session's settings as the band change left them, the keys kept.
    ASSERT_TRUE(r.at("AT+DEVADDR=?", std::string("AT+DEVADDR=") + kAddrText));
    ASSERT_TRUE(r.at("AT+APPSKEY=?", std::string("AT+APPSKEY=") + kAppText));
    for (const char* c : {"AT+DR=5", "AT+CLASS=C"}) EXPECT_TRUE(r.at(c)) << c;
  } else {
    ASSERT_TRUE(r.at("ATR", kBanner));
    ASSERT_TRUE(r.d->quiet(m.at, sec(1)));
    enter_session(r, kAddrText, kNwkText, kAppText);
  }
  r.w.run_for(sec(2));
  replay_raw(r, recorded);
  EXPECT_EQ(r.reported("c0de"), 1u) << "the recorded downlink was taken again";
  for (int i = 4; i <= 6; ++i) send(i);
  if (testing::Test::HasFatalFailure()) return;
  const std::vector<UplinkRecord> ups = r.uplinks();
  ASSERT_EQ(ups.size(), 6u);
  for (size_t i = 0; i < ups.size(); ++i) {
    EXPECT_EQ(ups[i].status, "ok") << ups[i].line();
    if (i > 0) {
      EXPECT_GT(ups[i].fcnt, ups[i - 1].fcnt) << "a counter again: " << ups[i].line();
    }
  }
  std::printf("%s, %s: uplink counters", m.image, band_change ? "band change" : "ATR");
  for (const UplinkRecord& u : ups) std::printf(" %u", u.fcnt);
  std::printf("\n");
  replay_raw(r, recorded);
  EXPECT_EQ(r.reported("c0de"), 1u) << "the recorded downlink was taken again";
  r.ns.queue_downlink("a", 4, Bytes{0x0E, 0x0F});
  EXPECT_TRUE(r.w.run_until([&] { return r.reported("0e0f") == 1; }, sec(10)));
  // New keys: a session of their own, from 0.
  ASSERT_TRUE(r.at("ATR", kBanner));
  ASSERT_TRUE(r.d->quiet(m.at, sec(1)));
  enter_session(r, "26015678", kAppText, kNwkText);
  ASSERT_TRUE(r.at("AT+SEND=2:07"));
  ASSERT_TRUE(r.d->wait_line(m.at, "+EVT:TX_DONE", sec(10)));
  r.w.run_for(sec(1));
  bool fresh = false;
  for (const UplinkRecord& u : r.ns.uplinks())
    if (u.device == "b") fresh = u.fcnt == 0 && u.status == "ok";
  EXPECT_TRUE(fresh) << "the new session's first uplink, at 0";
}

TEST(CounterStore, BandChangeKeepsTheSessionCounters) {
  for (const Module* m : {&kBrisolaT, &kTarnelka}) {
    SCOPED_TRACE(m->image);
    session_kept_across(*m, true);
  }
}

TEST(CounterStore, SessionTypedInAgainAfterAtrKeepsItsCounters) {
  for (const Module* m : {&kBrisolaT, &kTarnelka}) {
    SCOPED_TRACE(m->image);
    session_kept_across(*m, false);
  }
}

// The supply lost at flash operations of a band change (every one of its
// first, where the session's counters are kept, then spread over the
// settings and the block it writes): after the start the band change is
// given again and the band set back, and two uplinks go out, each with a
// counter above every one sent before.
TEST(CounterStore, CutsInABandChangeSendNoCounterAgain) {
  const Module& m = kBrisolaT;
  std::vector<uint8_t> ready;
  uint32_t last_fcnt = 0;
  {
    ModuleRun r(m, {}, 0);
    ASSERT_TRUE(r.d->wait_line(m.at, kBanner, sec(2)));
    enter_session(r, kAddrText, kNwkText, kAppText);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(r.at("AT+SEND=2:01"));
      ASSERT_TRUE(r.d->wait_line(m.at, "+EVT:TX_DONE", sec(10)));
      r.w.run_for(sec(1));
    }
    ASSERT_EQ(r.uplinks().size(), 3u);
    last_fcnt = r.uplinks().back().fcnt;
    r.d->restart();
    ASSERT_TRUE(r.d->wait_line(m.at, kBanner, sec(2)));
    ASSERT_TRUE(r.d->quiet(m.at, sec(1)));
    ready = r.d->flash();
  }
  uint64_t ops = 0;
  {
    ModuleRun r(m, ready, 0);
    ASSERT_TRUE(r.d->wait_line(m.at, kBanner, sec(2)));
    ASSERT_TRUE(r.at("AT+BAND=5"));
    const sim::FlashCounters c = r.d->flash_counters();
    ops = c.erases + c.programs;
  }
  std::vector<std::string> points;
  for (uint64_t k = 0; k < ops; k += k < 12 ? 1 : ops / 40 + 1) {
    points.push_back(std::to_string(k) + ":0");
    if (k < 12) points.push_back(std::to_string(k) + ":50");
  }
  points.push_back(std::to_string(ops - 1) + ":50");
  int cut = 0;
  for (const std::string& point : points) {
    SCOPED_TRACE("supply lost at flash operation " + point);
    ModuleRun r(m, ready, 0, point);
    ASSERT_TRUE(r.d->wait_line(m.at, kBanner, sec(2)));
    r.d->write(m.at, "AT+BAND=5\r\n");
    r.w.run_for(sec(2));
    EXPECT_TRUE(r.restarted()) << "the supply was cut";
    ++cut;
    r.d->take(m.at);
    // The band change given again, whole (a cut part-way leaves some of its
    // settings written), and back.
    ASSERT_TRUE(r.at("AT+BAND=5"));
    ASSERT_TRUE(r.at("AT+BAND=4"));
    for (const char* c : {"AT+DR=5", "AT+ADR=0"}) EXPECT_TRUE(r.at(c)) << c;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(r.at("AT+SEND=2:02"));
      ASSERT_TRUE(r.d->wait_line(m.at, "+EVT:TX_DONE", sec(10))) << r.d->output(m.at);
      r.w.run_for(sec(1));
    }
    const std::vector<UplinkRecord> ups = r.uplinks();
    ASSERT_EQ(ups.size(), 2u);
    EXPECT_GT(ups[0].fcnt, last_fcnt) << "a counter sent again: " << ups[0].line();
    EXPECT_GT(ups[1].fcnt, ups[0].fcnt) << ups[1].line();
    for (const UplinkRecord& u : ups) EXPECT_EQ(u.status, "ok") << u.line();
  }
  EXPECT_GT(cut, 0);
  std::printf("%s band change: %llu flash operations, %zu cut points, %d cut\n", m.image,
              static_cast<unsigned long long>(ops), points.size(), cut);
}

// Erases of each flash page over `hours` of traffic at one exchange a minute,
// per day. A page counts an erase when a bit went from 0 to 1 between two
// looks at the flash, one after every exchange; the sum must equal the
// flash's own erase count, or some page was erased twice between two looks.
enum class Traffic { kUnconfirmed, kConfirmed, kClassC };

// `warm_hours` of the traffic come first, uncounted (the counter records
// have then come round their area, whose pages they erase from then on).
std::map<size_t, double> erases_per_page_per_day(const Module& m, Traffic t, int warm_hours,
                                                 int hours) {
  const Provisioned base = provisioned(m, t == Traffic::kClassC);
  ModuleRun r(m, base.flash, base.fcnt_down);
  EXPECT_TRUE(r.d->wait_line(m.at, kBanner, sec(2)));
  if (t == Traffic::kClassC) r.ns.set_class("a", 'C');
  if (t == Traffic::kConfirmed) {
    EXPECT_TRUE(r.at("AT+CFM=1"));
  }
  sim::FlashCounters first = r.d->flash_counters();
  std::vector<uint8_t> look = r.d->flash();
  std::map<size_t, int> erased;
  const systest::time_us start = r.w.now();
  for (int minute = 1; minute <= (warm_hours + hours) * 60; ++minute) {
    const std::string payload = std::to_string(1000 + minute % 9000);
    if (t == Traffic::kClassC) {
      r.ns.queue_downlink("a", 3,
                          Bytes{static_cast<uint8_t>(minute >> 8), static_cast<uint8_t>(minute)});
    } else {
      r.d->write(m.at, "AT+SEND=2:" + payload + "\r\n");
    }
    r.w.run_until(start + static_cast<systest::time_us>(minute) * sec(60));
    std::vector<uint8_t> now = r.d->flash();
    if (minute <= warm_hours * 60) {
      look = std::move(now);
      first = r.d->flash_counters();
      continue;
    }
    for (size_t page = 0; page < now.size() / m.page; ++page) {
      for (size_t i = page * m.page; i < (page + 1) * m.page; ++i) {
        if ((~look[i] & now[i]) != 0) {  // a bit that went from 0 to 1
          ++erased[page];
          break;
        }
      }
    }
    look = std::move(now);
    if (testing::Test::HasFatalFailure()) break;
  }
  const sim::FlashCounters last = r.d->flash_counters();
  int sum = 0;
  for (const auto& [page, n] : erased) sum += n;
  EXPECT_EQ(static_cast<uint64_t>(sum), last.erases - first.erases)
      << "a page was erased more than once between two looks";
  // The traffic went through: the network heard every minute's uplink, or
  // the module reported every minute's downlink.
  const size_t exchanges = static_cast<size_t>((warm_hours + hours) * 60);
  if (t == Traffic::kClassC) {
    EXPECT_GE(r.ns.downlinks().size(), exchanges);
    EXPECT_GE(r.reported_rx(), exchanges);
  } else {
    EXPECT_GE(r.uplinks().size(), exchanges);
    for (const UplinkRecord& u : r.uplinks()) EXPECT_EQ(u.status, "ok") << u.line();
  }
  std::map<size_t, double> per_day;
  for (const auto& [page, n] : erased) per_day[page] = n * 24.0 / hours;
  return per_day;
}

void expect_few_erases(const Module& m, Traffic t, const char* what, int warm_hours, int hours) {
  SCOPED_TRACE(std::string(m.image) + ", " + what);
  const std::map<size_t, double> per_day = erases_per_page_per_day(m, t, warm_hours, hours);
  double most = 0;
  for (const auto& [page, n] : per_day) {
    most = std::max(most, n);
    std::printf("%s %s (after %d h): page at 0x%05zx erased %.2f times a day\n", m.image, what,
                warm_hours, page * m.page, n);
  }
  EXPECT_LE(most, 3.0);
}

// Confirmed uplinks once a minute: every exchange brings a downlink (the
// acknowledgement) and so new counters. Over the first day no page is
// erased more than about three times (10,000 cycles then last about ten
// years).
TEST(CounterStore, ConfirmedUplinksEraseEachPageAFewTimesADay) {
#if defined(__SANITIZE_ADDRESS__)
  // Under the sanitizer (several times slower) one image for half a day.
  expect_few_erases(kBrisolaT, Traffic::kConfirmed, "confirmed", 0, 12);
#else
  for (const Module* m : {&kBrisolaT, &kTarnelka})
    expect_few_erases(*m, Traffic::kConfirmed, "confirmed", 0, 24);
#endif
}

// Erases of each flash page per day of an OTAA module's joins: `days` days,
// each of `joins` join requests spread over the day (out of coverage: the
// network does not know the device) or, when `restart`, one start and one
// join a day that the network accepts. Counted as the traffic above is.
std::map<size_t, double> join_erases_per_page_per_day(const Module& m, bool restart, int days,
                                                      int joins) {
  ModuleRun r(m, {}, 0);
  if (restart) {
    DeviceEntry e;
    e.name = "o";
    e.dev_eui = 0x0202020202020202ull;
    e.join_eui = 0x0101010101010101ull;
    e.app_key = kAppKey;
    r.ns.add_device(e);
  }
  EXPECT_TRUE(r.d->wait_line(m.at, kBanner, sec(2)));
  for (const char* c : {"AT+NJM=1", "AT+DEVEUI=0202020202020202", "AT+APPEUI=0101010101010101",
                        "AT+APPKEY=2B7E151628AED2A6ABF7158809CF4F3C"})
    EXPECT_TRUE(r.at(c)) << c;
  // The first join command stores its settings; the count starts after it.
  EXPECT_TRUE(r.at("AT+JOIN=1:0:10:1"));
  r.w.run_for(sec(30));
  uint64_t erases = 0;  // the flash's own count, over the program's starts
  uint64_t counted_from = r.d->flash_counters().erases;
  std::vector<uint8_t> look = r.d->flash();
  std::map<size_t, int> erased;
  const systest::time_us start = r.w.now();
  const systest::time_us period = sec(86400) / joins;
  const size_t before_all = r.ns.uplinks().size();
  size_t requests = 0;
  for (int n = 1; n <= days * joins; ++n) {
    if (restart) {
      erases += r.d->flash_counters().erases - counted_from;
      r.d->restart();
      EXPECT_TRUE(r.d->wait_line(m.at, kBanner, sec(2)));
      counted_from = r.d->flash_counters().erases;
    }
    const size_t before = r.ns.uplinks().size();
    r.d->write(m.at, "AT+JOIN=1:0:10:1\r\n");
    if (restart) {
      EXPECT_TRUE(r.d->wait_line(m.at, "+EVT:JOINED", sec(15))) << "day " << n;
    }
    r.w.run_until(start + static_cast<systest::time_us>(n) * period);
    requests += r.ns.uplinks().size() - before;
    std::vector<uint8_t> now = r.d->flash();
    for (size_t page = 0; page < now.size() / m.page; ++page) {
      for (size_t i = page * m.page; i < (page + 1) * m.page; ++i) {
        if ((~look[i] & now[i]) != 0) {
          ++erased[page];
          break;
        }
      }
    }
    look = std::move(now);
    if (testing::Test::HasFatalFailure()) break;
  }
  erases += r.d->flash_counters().erases - counted_from;
  int sum = 0;
  for (const auto& [page, n] : erased) sum += n;
  EXPECT_EQ(static_cast<uint64_t>(sum), erases)
      << "a page was erased more than once between two looks";
  // The requests went on the air (as the duty cycle let them: a join
  // refused for it stores nothing), each with a DevNonce above the one
  // before; with a restart, every one accepted.
  if (restart) {
    EXPECT_EQ(requests, static_cast<size_t>(days * joins));
  }
  EXPECT_GT(requests, static_cast<size_t>(days * joins / 4));
  uint16_t last = 0;
  for (size_t i = 0; i < r.ns.uplinks().size(); ++i) {
    const UplinkRecord& u = r.ns.uplinks()[i];
    EXPECT_EQ(u.mtype, MType::kJoinRequest) << u.line();
    if (i > 0) {
      EXPECT_GT(u.dev_nonce, last) << u.line();
    }
    last = u.dev_nonce;
  }
  std::printf("%s: %zu join requests on the air from %d commands\n", m.image,
              r.ns.uplinks().size() - before_all, days * joins);
  std::map<size_t, double> per_day;
  for (const auto& [page, n] : erased) per_day[page] = static_cast<double>(n) / days;
  return per_day;
}

// A host that retries the join every 10 minutes out of coverage, for a day,
// and a module started and joined once a day, for ten days: no flash
// page is erased more often than the counter records of a day of
// confirmed uplinks erase theirs (about three times a day).
TEST(CounterStore, JoinsEraseNoPageMoreOftenThanTheCounters) {
  const struct {
    const char* what;
    bool restart;
    int days, joins;
#if defined(__SANITIZE_ADDRESS__)
    // Under the sanitizer (several times slower) one image, and four days
    // of daily starts.
  } cases[] = {{"a join every 10 minutes", false, 1, 144},
               {"a start and a join a day", true, 4, 1}};
  for (const Module* m : {&kBrisolaT}) {
#else
  } cases[] = {{"a join every 10 minutes", false, 1, 144},
               {"a start and a join a day", true, 10, 1}};
  for (const Module* m : {&kBrisolaT, &kTarnelka}) {
#endif
    // Tarnelka's idle days cost the most host time: three of them show a
    // daily start's erases as well as ten.
    const int days_of_starts = m == &kTarnelka ? 3 : 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(m->image) + ", " + c.what);
      const std::map<size_t, double> per_day = join_erases_per_page_per_day(
          *m, c.restart, c.restart && days_of_starts != 0 ? days_of_starts : c.days, c.joins);
      double most = 0;
      for (const auto& [page, n] : per_day) {
        most = std::max(most, n);
        std::printf("%s, %s: page at 0x%05zx erased %.2f times a day\n", m->image, c.what,
                    page * m->page, n);
      }
      std::printf("%s, %s: at most %.2f erases of a page a day\n", m->image, c.what, most);
      EXPECT_LE(most, 3.0);
    }
  }
}

// The figures for each kind of traffic once the records have come round
// their area (a day and a half per run: run by hand).
TEST(CounterStore, DISABLED_EachTrafficErasesEachPageAFewTimesADay) {
  const struct {
    Traffic t;
    const char* what;
  } traffic[] = {{Traffic::kUnconfirmed, "unconfirmed"},
                 {Traffic::kConfirmed, "confirmed"},
                 {Traffic::kClassC, "class C"}};
  for (const Module* m : {&kBrisolaT, &kTarnelka})
    for (const auto& c : traffic) expect_few_erases(*m, c.t, c.what, 12, 24);
}

}  // namespace
