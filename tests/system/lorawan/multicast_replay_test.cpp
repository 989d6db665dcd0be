// Class C multicast downlinks recorded off the air and put back on it after
// the module has lost what it held in RAM (ATZ, its supply cut and back, a
// cut at each flash operation of the counter store): a group's keys are
// stored and outlive the restart, so the frames they verified stay taken.
// The test network builds the group's frames (its own codec and OpenSSL)
// and puts the recordings back on the air through its raw-frame command,
// logged as given; the module's reply words say what reached the host.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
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
constexpr uint64_t kDevEui = 0x0202020202020202ull;
constexpr uint64_t kJoinEui = 0x0101010101010101ull;
constexpr uint32_t kGroupAddr = 0x01020304;
const char kGroupText[] = "01020304";

// The group's keys as typed (network key, then application key), and a
// second pair for a group set up again with other keys.
struct GroupKeys {
  Key nwk;
  Key app;
};
const GroupKeys kKeys{{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC,
                       0xAD, 0xAE, 0xAF},
                      {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC,
                       0xBD, 0xBE, 0xBF}};
const GroupKeys kOtherKeys{{0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB,
                            0xCC, 0xCD, 0xCE, 0xCF},
                           {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB,
                            0xDC, 0xDD, 0xDE, 0xDF}};

std::string key_text(const Key& k) {
  std::string s = hex(k.data(), k.size());
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string hex_byte(int v) {
  char b[3];
  std::snprintf(b, sizeof b, "%02x", v & 0xFF);
  return b;
}

std::string addmulc(const GroupKeys& k) {
  return std::string("AT+ADDMULC=C:") + kGroupText + ":" + key_text(k.nwk) + ":" + key_text(k.app);
}

struct Module {
  const char* image;
  std::vector<std::pair<std::string, int>> pins;
  std::vector<int> ports;  // empty: the image's defaults
  int at;
  int counter_slots;  // 40-byte records the counter area holds
};
// Brisola-T: 8 pages of 2 KB; Tarnelka: 3 pages of 8 KB.
const Module kBrisolaT{"brisola-t", {{"PB12", 1}}, {}, 2, 8 * (2048 / 40)};
const Module kTarnelka{"tarnelka", {}, {0, 1}, 0, 3 * (8192 / 40)};

struct Restart {
  const char* name;
  bool power_off;  // else ATZ
};
const Restart kAtz{"ATZ", false};
const Restart kPowerOff{"power off and on", true};

// A module and the test network, the network driven through its control as
// qivnet drives it.
struct Air {
  systest::World w;
  NetworkServer ns{RegionId::kEU868};
  Gateway gw{ns, w.master()};
  NetworkControl control{ns, w.master(), &gw};
  const Module& m;
  bool otaa;
  systest::Device* d = nullptr;
  uint32_t channel_freq = 0;  // where the group's frames went on the air
  uint8_t channel_dr = 0;

  // `join_nonce`: the last one the join server gave (a module that joined
  // in an earlier world refuses an accept at or below it).
  Air(const Module& mod, bool otaa_, const std::vector<uint8_t>& flash = {},
      const std::vector<std::string>& args = {}, uint32_t join_nonce = 0)
      : m(mod), otaa(otaa_) {
    DeviceEntry e;
    e.name = "a";
    if (otaa) {
      e.dev_eui = kDevEui;
      e.join_eui = kJoinEui;
      e.app_key = kAppKey;
      e.join_nonce = join_nonce;
    } else {
      e.otaa = false;
      e.dev_addr = kDevAddr;
      e.keys.fnwk_s_int = e.keys.snwk_s_int = e.keys.nwk_s_enc = kNwkSKey;
      e.keys.app_s = kAppSKey;
    }
    ns.add_device(e);
    systest::DeviceOptions o;
    o.image = m.image;
    for (const auto& [pin, level] : m.pins) o.pins.push_back({pin, level});
    if (!m.ports.empty()) o.ports = m.ports;
    o.initial_flash = flash;
    o.extra_args = args;
    d = &w.start("a", o);
  }

  testing::AssertionResult at(const std::string& command, const std::string& reply = "OK") {
    d->write(m.at, command + "\r\n");
    return d->wait_line(m.at, reply, sec(3));
  }

  std::vector<std::string> net(const std::string& line) {
    std::vector<std::string> out;
    control.command(line, [&](const std::string& l) { out.push_back(l); });
    return out;
  }

  // The session (ABP given, or OTAA joined), in class C.
  void provision() {
    ASSERT_TRUE(d->wait_line(m.at, kBanner, sec(3)));
    if (otaa) {
      ASSERT_TRUE(at("AT+DEVEUI=0202020202020202"));
      ASSERT_TRUE(at("AT+APPEUI=0101010101010101"));
      ASSERT_TRUE(at("AT+APPKEY=2B7E151628AED2A6ABF7158809CF4F3C"));
    } else {
      ASSERT_TRUE(at("AT+DEVADDR=26011234"));
      ASSERT_TRUE(at("AT+NWKSKEY=112233445566778899AABBCCDDEEFF00"));
      ASSERT_TRUE(at("AT+APPSKEY=0F1E2D3C4B5A69788796A5B4C3D2E1F0"));
      ASSERT_TRUE(at("AT+NJM=0"));
    }
    ASSERT_TRUE(at("AT+CLASS=C"));
    session();
    w.run_for(sec(2));
  }

  // After a start: an OTAA module joins again (a new session; the group is
  // not part of it).
  void session() {
    if (!otaa) return;
    ASSERT_TRUE(at("AT+JOIN=1:0:10:1"));
    ASSERT_TRUE(d->wait_line(m.at, "+EVT:JOINED", sec(15))) << netlog();
    ASSERT_TRUE(d->quiet(m.at, sec(2)));
  }

  void restart(const Restart& how) {
    d->take(m.at);
    if (how.power_off) {
      d->restart();
      ASSERT_TRUE(d->wait_line(m.at, kBanner, sec(3)));
    } else {
      ASSERT_TRUE(at("ATZ", kBanner));
    }
    ASSERT_TRUE(d->quiet(m.at, sec(2)));
    session();
  }

  // The group's frame from the network, with its counter: the bytes that
  // went on the air.
  Bytes multicast(const GroupKeys& k, uint32_t fcnt, const Bytes& payload) {
    Multicast g;
    g.name = "g" + std::to_string(fcnt);
    g.addr = kGroupAddr;
    g.nwk_s_key = k.nwk;
    g.app_s_key = k.app;
    g.fcnt = fcnt;
    g.group_class = 'C';
    ns.add_multicast(g);
    const size_t from = ns.downlinks().size();
    ns.queue_multicast(g.name, 7, payload);
    w.run_until([&] { return ns.downlinks().size() > from; }, sec(5));
    w.run_for(sec(2));
    if (ns.downlinks().size() <= from) {
      ADD_FAILURE() << "the network sent no multicast frame";
      return {};
    }
    const DownlinkRecord& r = ns.downlinks()[from];
    EXPECT_EQ(r.tx.what, "multicast " + g.name) << r.line();
    channel_freq = r.tx.freq;
    channel_dr = r.tx.dr;
    EXPECT_EQ(r.dev_addr, kGroupAddr);
    EXPECT_EQ(r.fcnt, fcnt);
    return r.tx.bytes;
  }

  // A recording put back on the air on the group's channel, now.
  void replay(const Bytes& frame) {
    ASSERT_NE(channel_freq, 0u) << "the group's channel, from its frames";
    const std::string hex_frame = hex(frame.data(), frame.size());
    const std::vector<std::string> reply = net("raw " + std::to_string(channel_freq) + " DR" +
                                               std::to_string(channel_dr) + " " + hex_frame);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back(), "OK");
    w.run_for(sec(3));
    bool logged = false;
    for (const std::string& l : ns.log())
      logged = logged || l.find(hex_frame + " (given, not the network's)") != std::string::npos;
    EXPECT_TRUE(logged) << "the recording went on the air as given";
  }

  // The network's log, for failure messages.
  // A group set up, its channel listened on.
  void add_group(const GroupKeys& k) {
    ASSERT_TRUE(at(addmulc(k)));
    w.run_for(sec(1));
  }

  std::string netlog() const {
    std::string all;
    for (const std::string& l : ns.log()) all += l + "\n";
    return all;
  }

  // How often the host was given a multicast frame with this payload.
  size_t delivered(const std::string& payload_hex) const {
    const std::string out = d->output(m.at);
    const std::string tail = ":MULTICAST:7:" + payload_hex + "\r\n";
    size_t n = 0;
    for (size_t at = out.find(tail); at != std::string::npos; at = out.find(tail, at + 1)) ++n;
    return n;
  }
};

// A group's frames, recorded off the air, given back after ATZ and after a
// power-off: refused, while the group's next frame is delivered; on an ABP
// and an OTAA session (joined again after the start), on both kinds of
// settings store (Brisola-T's apart, Tarnelka's shared with the MAC block).
TEST(MulticastReplay, RecordedFramesAfterARestartAreRefused) {
  struct Case {
    const Module* m;
    bool otaa;
    Restart how;
  };
  const Case cases[] = {{&kBrisolaT, false, kAtz},      {&kBrisolaT, false, kPowerOff},
                        {&kBrisolaT, true, kAtz},       {&kBrisolaT, true, kPowerOff},
                        {&kTarnelka, false, kPowerOff}, {&kTarnelka, true, kAtz}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.m->image) + (c.otaa ? ", OTAA, " : ", ABP, ") + c.how.name);
    Air a(*c.m, c.otaa);
    a.provision();
    if (testing::Test::HasFatalFailure()) return;
    a.add_group(kKeys);
    // Two frames, the second with a counter well above the first: neither
    // may come back, the older one included.
    const Bytes first = a.multicast(kKeys, 5, Bytes{0xA1});
    const Bytes second = a.multicast(kKeys, 40, Bytes{0xA2});
    ASSERT_EQ(a.delivered("a1"), 1u) << a.d->output(a.m.at) << a.netlog();
    ASSERT_EQ(a.delivered("a2"), 1u) << a.d->output(a.m.at);

    a.restart(c.how);
    if (testing::Test::HasFatalFailure()) return;
    a.replay(second);
    a.replay(first);
    EXPECT_EQ(a.delivered("a2"), 1u) << "taken again after the restart";
    EXPECT_EQ(a.delivered("a1"), 1u) << "taken again after the restart";
    // A second restart: what the first start took from the store is kept.
    a.restart(c.how);
    if (testing::Test::HasFatalFailure()) return;
    a.replay(second);
    EXPECT_EQ(a.delivered("a2"), 1u) << "taken again after a second restart";
    // The group goes on: its next frame reaches the host.
    a.multicast(kKeys, 41, Bytes{0xA3});
    EXPECT_EQ(a.delivered("a3"), 1u) << a.d->output(a.m.at);
  }
}

// The group removed and set up again: under the same keys it goes on from
// its counter (a recording stays refused), under new keys it starts afresh
// (the new group's first frames, counters below the old group's, are
// delivered), also after a restart.
TEST(MulticastReplay, AGroupSetUpAgainKeepsItsCounterOnlyUnderTheSameKeys) {
  Air a(kBrisolaT, false);
  a.provision();
  if (testing::Test::HasFatalFailure()) return;
  a.add_group(kKeys);
  const Bytes recorded = a.multicast(kKeys, 30, Bytes{0xB1});
  ASSERT_EQ(a.delivered("b1"), 1u);

  ASSERT_TRUE(a.at(std::string("AT+RMVMULC=") + kGroupText));
  a.add_group(kKeys);
  a.replay(recorded);
  EXPECT_EQ(a.delivered("b1"), 1u) << "the same group took its frame again";

  ASSERT_TRUE(a.at(std::string("AT+RMVMULC=") + kGroupText));
  a.add_group(kOtherKeys);
  a.multicast(kOtherKeys, 1, Bytes{0xB2});
  EXPECT_EQ(a.delivered("b2"), 1u) << "a new group's first frame " << a.d->output(kBrisolaT.at);
  a.restart(kPowerOff);
  if (testing::Test::HasFatalFailure()) return;
  a.multicast(kOtherKeys, 2, Bytes{0xB3});
  EXPECT_EQ(a.delivered("b3"), 1u) << a.d->output(kBrisolaT.at);
  a.replay(recorded);
  EXPECT_EQ(a.delivered("b1"), 1u) << "the old group's frame under the new keys";
}

// An ABP module whose group took a frame, then more unicast downlinks than
// its counter area holds records (each one's counters a record, the area's
// pages erased as the records come round them): the group's frame, played
// back after a power-off, is still refused, and its next frame delivered.
TEST(MulticastReplay, GroupCounterOutlivesTheRecordsComingRoundTheirArea) {
  for (const Module* m : {&kBrisolaT, &kTarnelka}) {
    SCOPED_TRACE(m->image);
    Air a(*m, false);
    a.provision();
    if (testing::Test::HasFatalFailure()) return;
    a.ns.set_class("a", 'C');
    a.add_group(kKeys);
    const Bytes recorded = a.multicast(kKeys, 50, Bytes{0xD1});
    ASSERT_EQ(a.delivered("d1"), 1u);
    const sim::FlashCounters before = a.d->flash_counters();
    const int downlinks = m->counter_slots + 60;
    for (int i = 0; i < downlinks; ++i) {
      const std::string payload = hex_byte(i >> 8) + hex_byte(i);
      a.ns.queue_downlink("a", 3, Bytes{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
      ASSERT_TRUE(a.d->wait_output(m->at, ":UNICAST:3:" + payload + "\r\n", sec(10)))
          << "downlink " << i;
    }
    const sim::FlashCounters after = a.d->flash_counters();
    ASSERT_GT(after.erases - before.erases, 0u) << "the records came round their area";
    a.restart(kPowerOff);
    if (testing::Test::HasFatalFailure()) return;
    a.replay(recorded);
    EXPECT_EQ(a.delivered("d1"), 1u) << "the group's frame taken again";
    a.multicast(kKeys, 51, Bytes{0xD2});
    EXPECT_EQ(a.delivered("d2"), 1u) << a.d->output(m->at);
  }
}

// The supply lost at each flash operation the module makes for a group's
// frame (with nothing of it done, and half of it done), on an OTAA module
// (whose MAC block is never written for a frame): the frame reaches the
// host at most once across the cut and the recording put back after it,
// and the group's next frame is delivered.
TEST(MulticastReplay, RecordedFrameAfterACutInTheStoreIsRefused) {
  // The flash as it is when the frame comes.
  std::vector<uint8_t> ready;
  {
    Air a(kBrisolaT, true);
    a.provision();
    if (testing::Test::HasFatalFailure()) return;
    a.add_group(kKeys);
    a.multicast(kKeys, 3, Bytes{0xC1});
    ASSERT_EQ(a.delivered("c1"), 1u);
    ASSERT_TRUE(a.d->quiet(kBrisolaT.at, sec(1)));
    ready = a.d->flash();
  }
  // The same start uncut: the operations from the start to the frame, and
  // those the frame costs.
  Air a(kBrisolaT, true, ready, {}, 1);
  ASSERT_TRUE(a.d->wait_line(kBrisolaT.at, kBanner, sec(3)));
  a.session();
  if (testing::Test::HasFatalFailure()) return;
  const sim::FlashCounters before = a.d->flash_counters();
  const Bytes recorded = a.multicast(kKeys, 9, Bytes{0xC2});
  ASSERT_EQ(a.delivered("c2"), 1u);
  const sim::FlashCounters after = a.d->flash_counters();
  const uint64_t ops = (after.erases - before.erases) + (after.programs - before.programs);
  ASSERT_GT(ops, 0u) << "the frame's counter is stored";
  const uint64_t start_ops = before.erases + before.programs;
  std::vector<std::string> points;
  for (uint64_t k = 0; k < ops; ++k)
    for (int percent : {0, 50})
      points.push_back(std::to_string(start_ops + k) + ":" + std::to_string(percent));
  for (const std::string& point : points) {
    SCOPED_TRACE("supply lost at flash operation " + point);
    Air r(kBrisolaT, true, ready, {"--flash-cut-after", point}, 1);
    ASSERT_TRUE(r.d->wait_line(kBrisolaT.at, kBanner, sec(3)));
    r.session();
    if (testing::Test::HasFatalFailure()) return;
    r.multicast(kKeys, 9, Bytes{0xC2});
    ASSERT_TRUE(r.d->wait_line(kBrisolaT.at, kBanner, sec(3))) << "the supply was cut";
    ASSERT_TRUE(r.d->quiet(kBrisolaT.at, sec(2)));
    const size_t taken = r.delivered("c2");
    EXPECT_LE(taken, 1u);
    r.session();
    if (testing::Test::HasFatalFailure()) return;
    r.replay(recorded);
    EXPECT_LE(r.delivered("c2"), 1u) << "the recorded frame was taken again";
    r.multicast(kKeys, 10, Bytes{0xC3});
    EXPECT_EQ(r.delivered("c3"), 1u) << r.d->output(kBrisolaT.at);
    std::printf("cut at %s: frame taken %zu time(s) before the cut, %zu in all\n", point.c_str(),
                taken, r.delivered("c2"));
  }
}

}  // namespace

namespace {

// The counter area coming round with a group set: the supply lost at each
// flash operation (nothing of it done, and half of it) of the downlinks that
// take the records into their next page, at two such page changes in a row
// (each page erased as the records come round to it). After each cut two more
// downlinks, a restart, and the group's three frames recorded before are
// put back on the air: none reaches the host again, the group's next frame
// and the network's next downlink do. A cut in the copy of the group's
// record that follows the records into a page must not let the next record
// erase the page that holds its only whole copy.
void page_change_cut_sweep(const Module& m) {
  std::vector<uint8_t> ready[2];
  uint32_t next_down[2] = {};
  std::vector<Bytes> recorded;
  uint32_t group_fcnt = 0;
  uint32_t channel_freq = 0;
  uint8_t channel_dr = 0;
  {
    Air a(m, false);
    a.provision();
    if (testing::Test::HasFatalFailure()) return;
    a.ns.set_class("a", 'C');
    // No MAC command moves the session: the block is not written again, and
    // the group's counter is kept by its records alone.
    ASSERT_TRUE(a.at("AT+ADR=0"));
    a.add_group(kKeys);
    // Round the area once (erases begin), the group's three frames, then
    // the flash before each of the next two downlinks that erase a page.
    int found = 0;
    uint64_t erases = a.d->flash_counters().erases;
    bool came_round = false;
    for (int i = 0; found < 2 && i < 3 * m.counter_slots; ++i) {
      std::vector<uint8_t> before = a.d->flash();
      const uint32_t down = a.ns.fcnt_down("a");
      const std::string payload = hex_byte(i >> 8) + hex_byte(i);
      a.ns.queue_downlink("a", 3, Bytes{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
      ASSERT_TRUE(a.d->wait_output(m.at, ":UNICAST:3:" + payload + "\r\n", sec(10)))
          << "downlink " << i;
      ASSERT_TRUE(a.d->quiet(m.at, sec(1)));
      const uint64_t now = a.d->flash_counters().erases;
      if (now != erases) {
        if (came_round) {
          ready[found] = std::move(before);
          next_down[found] = down;
          ++found;
        } else {
          came_round = true;
          for (uint32_t f = 1; f <= 3; ++f) recorded.push_back(a.multicast(kKeys, f, Bytes{0xE0}));
          ASSERT_EQ(a.delivered("e0"), 3u);
          group_fcnt = 3;
          channel_freq = a.channel_freq;
          channel_dr = a.channel_dr;
        }
        erases = a.d->flash_counters().erases;
      }
    }
    ASSERT_EQ(found, 2) << "the records came round their area";
  }
  int cut = 0;
  for (int at = 0; at < 2; ++at) {
    SCOPED_TRACE("page change " + std::to_string(at + 1));
    auto downlink = [&](Air& r, int i) {
      r.ns.queue_downlink("a", 3, Bytes{0x7E, static_cast<uint8_t>(i)});
      r.w.run_for(sec(4));
    };
    // The same start uncut: the operations of the page change's downlink.
    uint64_t ops = 0;
    {
      Air r(m, false, ready[at]);
      r.ns.set_fcnt_down("a", next_down[at]);
      r.ns.set_class("a", 'C');
      ASSERT_TRUE(r.d->wait_line(m.at, kBanner, sec(3)));
      ASSERT_TRUE(r.d->quiet(m.at, sec(1)));
      const sim::FlashCounters before = r.d->flash_counters();
      ASSERT_EQ(before.erases + before.programs, 0u) << "a start writes nothing";
      downlink(r, 0);
      const sim::FlashCounters after = r.d->flash_counters();
      ASSERT_GT(after.erases - before.erases, 0u) << "the downlink erases a page";
      // At most this many: a program run the supply is cut in may count
      // several words.
      ops = (after.erases - before.erases) + (after.programs - before.programs);
    }
    bool past = false;
    uint64_t points = 0;
    for (uint64_t k = 0; k <= ops && !past; ++k) {
      for (int percent : {0, 50}) {
        const std::string point = std::to_string(k) + ":" + std::to_string(percent);
        SCOPED_TRACE("supply lost at flash operation " + point);
        Air r(m, false, ready[at], {"--flash-cut-after", point});
        r.ns.set_fcnt_down("a", next_down[at]);
        r.ns.set_class("a", 'C');
        ASSERT_TRUE(r.d->wait_line(m.at, kBanner, sec(3)));
        downlink(r, 0);
        if (!r.d->wait_line(m.at, kBanner, sec(3))) {
          ASSERT_EQ(percent, 0) << "cut half-way through an operation that was not made";
          ASSERT_GT(k, 1u) << "the erase and the record were cut";
          past = true;
          break;
        }
        ++cut;
        ++points;
        ASSERT_TRUE(r.d->quiet(m.at, sec(2)));
        downlink(r, 1);
        downlink(r, 2);
        // ATZ: a power-off would start the run's cut again.
        r.restart(kAtz);
        if (testing::Test::HasFatalFailure()) return;
        // Class C again: the group's channel is listened on.
        r.w.run_for(sec(2));
        r.channel_freq = channel_freq;
        r.channel_dr = channel_dr;
        for (const Bytes& f : recorded) r.replay(f);
        r.multicast(kKeys, group_fcnt + 1, Bytes{0xE1});
        EXPECT_EQ(r.delivered("e0"), 0u) << "a recorded frame of the group was taken again";
        EXPECT_EQ(r.delivered("e1"), 1u) << r.d->output(m.at) << r.netlog();
        r.ns.queue_downlink("a", 3, Bytes{0x0E, 0x0F});
        EXPECT_TRUE(r.d->wait_output(m.at, ":UNICAST:3:0e0f\r\n", sec(10)));
        if (testing::Test::HasFatalFailure()) return;
      }
    }
    EXPECT_TRUE(past) << "the sweep reached past the downlink's last operation";
    std::printf("%s page change %d: %llu cut points\n", m.image, at + 1,
                static_cast<unsigned long long>(points));
  }
  EXPECT_GT(cut, 0);
}

}  // namespace

TEST(MulticastReplay, TarnelkaCutsWhileTheRecordsComeRoundKeepTheGroupCounter) {
  page_change_cut_sweep(kTarnelka);
}
TEST(MulticastReplay, CutsWhileTheRecordsComeRoundKeepTheGroupCounter) {
  page_change_cut_sweep(kBrisolaT);
}
