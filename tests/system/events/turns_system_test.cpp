// A host that types ahead (it always has one more line waiting in the
// module) never holds the MAC back: the exchange in flight ends when its
// receive windows have passed, a join is accepted at its first attempt, and
// the downlinks of RX2 and of the class C window arrive during a burst. The
// test network's log and the frames on the air judge.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "network/gateway.h"
#include "systest/world.h"

namespace {

using namespace sim::network;
using systest::Device;
using systest::ms;
using systest::sec;
using systest::World;
using Bytes = std::vector<uint8_t>;

const std::array<uint8_t, 16> kNwkSKey = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                          0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};
const std::array<uint8_t, 16> kAppSKey = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                                          0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
const std::array<uint8_t, 16> kAppKey = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                                         0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};

struct Image {
  const char* name;
  int at_port;
  bool band_pin;  // PB12 high selects the high band
};
// Every image with the LoRaWAN MAC.
const Image kLoRaImages[] = {
    {"brisola-t", 2, true}, {"brisola-e", 2, true}, {"quenlarlp-sip", 2, true},
    {"saffrond", 2, false}, {"tarnelka", 0, false},
};

struct NetworkWorld {
  World w;
  NetworkServer ns{RegionId::kEU868};
  Gateway gw;
  Device* d = nullptr;
  int port = 0;

  static GatewayOptions gateway_options(bool beacons) {
    GatewayOptions g;
    g.beacons = beacons;
    return g;
  }

  explicit NetworkWorld(const Image& image, bool beacons = false)
      : gw(ns, w.master(), gateway_options(beacons)), port(image.at_port) {
    systest::DeviceOptions o;
    o.image = image.name;
    o.ports = {image.at_port};
    if (image.band_pin) o.pins = {{"PB12", 1}};
    d = &w.start("m", o);
    EXPECT_TRUE(d->wait_line(port, "Current Work Mode: LoRaWAN.", sec(3)));
  }

  void at(const std::string& cmd) {
    d->write(port, cmd + "\r\n");
    EXPECT_TRUE(d->expect_lines(port, {"OK"}, sec(3))) << cmd;
  }

  void abp(const char* dr) {
    DeviceEntry e;
    e.name = "m";
    e.otaa = false;
    e.dev_addr = 0x26011234;
    e.keys.fnwk_s_int = e.keys.snwk_s_int = e.keys.nwk_s_enc = kNwkSKey;
    e.keys.app_s = kAppSKey;
    ns.add_device(e);
    for (std::string c :
         {"AT+DEVADDR=26011234", "AT+NWKSKEY=112233445566778899AABBCCDDEEFF00",
          "AT+APPSKEY=0F1E2D3C4B5A69788796A5B4C3D2E1F0", "AT+NJM=0", "AT+DCS=0", "AT+ADR=0"})
      at(c);
    at(std::string("AT+DR=") + dr);
  }

  // The uplinks the network heard from the module (joins and data).
  std::vector<UplinkRecord> uplinks() const {
    std::vector<UplinkRecord> out;
    for (const UplinkRecord& r : ns.uplinks())
      if (r.device == "m") out.push_back(r);
    return out;
  }

  // The network's log, for a failure's message.
  std::string network_log() const {
    std::string out;
    for (const std::string& line : ns.log()) out += line + "\n";
    return out;
  }

  // Waits until the module has answered everything written (1 s without
  // output), at most `timeout`.
  testing::AssertionResult settle(time_us timeout = sec(30)) {
    const time_us end = w.now() + timeout;
    while (w.now() < end)
      if (d->quiet(port, sec(1))) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "still writing after " << timeout / 1000 << " ms";
  }

  // When the output first held `what` (the stamp of the chunk that ended it).
  std::optional<time_us> time_of(const std::string& what) const {
    std::string text;
    for (const systest::OutputChunk& c : d->chunks(port)) {
      text += c.bytes;
      if (text.find(what) != std::string::npos) return c.t;
    }
    return std::nullopt;
  }

  // A host one line ahead: it writes `line` twice at once, then once more at
  // each final "OK" of an answer, until `until` or until `done()` holds. The
  // module thus always has a whole line waiting while it answers another.
  void keep_busy(time_us until, const std::function<bool()>& done = nullptr,
                 const std::string& line = "AT?") {
    size_t scanned = d->output(port).size();
    d->write(port, line + "\r\n" + line + "\r\n");
    while (w.now() < until && !(done && done())) {
      size_t oks = 0;
      w.run_until(
          [&]() {
            const std::string out = d->output(port);
            for (size_t at = out.find("\nOK\r\n", scanned); at != std::string::npos;
                 at = out.find("\nOK\r\n", at + 1)) {
              ++oks;
              scanned = at + 1;
            }
            return oks > 0 || (done && done());
          },
          until - w.now());
      for (size_t i = 0; i < oks; ++i) d->write(port, line + "\r\n");
    }
  }
};

// An uplink at DR0 while the host keeps a command list waiting: TX done
// comes within a second of the end of the RX2 window (RX2 opens 2 s after
// the uplink's end; at DR0 it lasts well under half a second), not when the
// host stops.
TEST(TypeAheadHost, TxDoneComesWhenTheReceiveWindowsHavePassed) {
  for (const Image& image : kLoRaImages) {
    SCOPED_TRACE(image.name);
    NetworkWorld nw(image);
    nw.abp("0");
    nw.at("AT+SEND=2:01");
    const time_us busy_until = nw.w.now() + sec(12);
    nw.keep_busy(busy_until);
    const auto ups = nw.uplinks();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].status, "ok") << ups[0].line();
    const auto done = nw.time_of("+EVT:TX_DONE");
    ASSERT_TRUE(done.has_value()) << "no TX done while the host kept busy";
    EXPECT_LE(*done, ups[0].t + sec(2) + ms(500) + sec(1))
        << "TX done " << (*done - ups[0].t) / 1000 << " ms after the uplink's end";
    ASSERT_TRUE(nw.settle());
    nw.d->take(nw.port);
    nw.d->write(nw.port, "AT+SEND=2:02\r\n");
    EXPECT_TRUE(nw.d->wait_line(nw.port, "+EVT:TX_DONE", sec(10)))
        << nw.d->output(nw.port).substr(nw.d->output(nw.port).size() - 300) << nw.network_log();
    EXPECT_EQ(nw.uplinks().size(), 2u);
  }
}

// OTAA under the same host: the accept of the first join request (in RX1)
// is heard; no second request goes out.
TEST(TypeAheadHost, AJoinIsAcceptedAtItsFirstAttempt) {
  for (const Image& image : kLoRaImages) {
    SCOPED_TRACE(image.name);
    NetworkWorld nw(image);
    DeviceEntry e;
    e.name = "m";
    e.dev_eui = 0x0202020202020202ull;
    e.join_eui = 0x0101010101010101ull;
    e.app_key = kAppKey;
    nw.ns.add_device(e);
    nw.at("AT+DEVEUI=0202020202020202");
    nw.at("AT+APPEUI=0101010101010101");
    nw.at("AT+APPKEY=2B7E151628AED2A6ABF7158809CF4F3C");
    nw.at("AT+NJM=1");
    nw.at("AT+JOIN=1:0:10:8");
    auto joined = [&]() { return nw.d->output(nw.port).find("+EVT:JOINED") != std::string::npos; };
    // A retry would come 10 s after the first request.
    nw.keep_busy(nw.w.now() + sec(16), joined);
    ASSERT_TRUE(nw.settle());
    EXPECT_TRUE(joined()) << nw.d->output(nw.port).substr(0, 300);
    const auto ups = nw.uplinks();
    ASSERT_FALSE(ups.empty());
    EXPECT_EQ(ups.size(), 1u) << "join requests: " << ups.size();
    EXPECT_EQ(ups[0].status, "ok") << ups[0].line();
  }
}

// A host that starts typing ahead 0.9 s after the send's answer: the
// downlink the network sends in RX2 is received each time, three of three;
// the same for class C, whose continuous window the MAC reopens after the
// class A windows.
TEST(TypeAheadHost, DownlinksOfRx2AndClassCArriveDuringABurst) {
  struct Case {
    char dev_class;
    const char* event;
  };
  for (const Case c : {Case{'A', "+EVT:RX_2:"}, Case{'C', "+EVT:RX_C:"}}) {
    for (const Image& image : kLoRaImages) {
      SCOPED_TRACE(std::string(image.name) + " class " + c.dev_class);
      NetworkWorld nw(image);
      nw.abp("0");
      if (c.dev_class == 'C') {
        nw.at("AT+CLASS=C");
        nw.ns.set_class("m", 'C');
      } else {
        nw.ns.set_window("m", Window::kRx2);
      }
      for (uint8_t i = 1; i <= 3; ++i) {
        SCOPED_TRACE("uplink " + std::to_string(i));
        nw.d->take(nw.port);
        if (c.dev_class == 'A') nw.ns.queue_downlink("m", 3, Bytes{0xD0, i});
        const size_t before = nw.uplinks().size();
        nw.at("AT+SEND=2:0" + std::to_string(i));
        nw.w.run_for(ms(900));
        // The host starts 0.9 s after the answer, during the uplink, and
        // keeps a line ahead until past both windows.
        const time_us busy_until = nw.w.now() + sec(7);
        nw.keep_busy(nw.w.now() + sec(3));
        if (c.dev_class == 'C') {
          // Sent once RX2 has passed, while the host is still busy: the
          // module hears it in the continuous window that the MAC's step
          // reopens after the class A windows.
          ASSERT_EQ(nw.uplinks().size(), before + 1);
          nw.ns.queue_downlink("m", 3, Bytes{0xD0, i});
        }
        nw.keep_busy(busy_until);
        char tail[32];
        std::snprintf(tail, sizeof tail, ":UNICAST:3:d0%02x\r\n", i);
        EXPECT_TRUE(nw.d->wait_output(nw.port, tail, sec(20))) << nw.network_log();
        ASSERT_TRUE(nw.settle());
      }
      const std::string out = nw.d->output(nw.port);
      EXPECT_EQ(systest::occurrences(out, c.event), 3u)
          << out.substr(out.size() > 600 ? out.size() - 600 : 0);
    }
  }
}

// A downlink with FPending set (the network has a second one queued) under
// a host that keeps a line ahead: the module's automatic empty uplink goes
// out without waiting for the host, and the second downlink arrives in its
// window.
TEST(TypeAheadHost, TheEmptyUplinkAfterFPendingGoesOutUnderLoad) {
  for (const Image& image : kLoRaImages) {
    SCOPED_TRACE(image.name);
    NetworkWorld nw(image);
    nw.abp("5");
    nw.ns.queue_downlink("m", 3, Bytes{0xD0, 0x01});
    nw.ns.queue_downlink("m", 3, Bytes{0xD0, 0x02});
    nw.at("AT+SEND=2:01");
    auto both = [&]() {
      return nw.d->output(nw.port).find(":UNICAST:3:d002\r\n") != std::string::npos;
    };
    nw.keep_busy(nw.w.now() + sec(20), both);
    EXPECT_TRUE(both()) << nw.network_log();
    const auto ups = nw.uplinks();
    ASSERT_GE(ups.size(), 2u) << nw.network_log();
    EXPECT_EQ(ups[0].fport, std::optional<uint8_t>(2));
    EXPECT_FALSE(ups[1].fport.has_value()) << ups[1].line();
    // The empty uplink went out in the seconds after the first exchange,
    // not when the host stopped.
    EXPECT_LE(ups[1].t - ups[0].t, sec(8)) << nw.network_log();
    ASSERT_TRUE(nw.settle());
    EXPECT_NE(nw.d->output(nw.port).find(":UNICAST:3:d001\r\n"), std::string::npos);
  }
}

// A long packet of three fragments at DR5 under a host that keeps a line
// ahead: each next fragment goes out once the exchange of the one before is
// over, not when the host stops.
TEST(TypeAheadHost, TheNextLongPacketFragmentGoesOutUnderLoad) {
  std::string hex;
  for (int i = 0; i < 500; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", (i * 7 + 3) & 0xFF);
    hex += b;
  }
  for (const Image& image : kLoRaImages) {
    SCOPED_TRACE(image.name);
    NetworkWorld nw(image);
    nw.abp("5");
    nw.at("AT+LPSEND=6:0:" + hex);
    auto fragments = [&]() {
      std::vector<UplinkRecord> out;
      for (const UplinkRecord& r : nw.uplinks())
        if (r.fport == std::optional<uint8_t>(6) && r.status == "ok") out.push_back(r);
      return out;
    };
    auto last_heard = [&]() {
      const auto f = fragments();
      return !f.empty() && f.back().payload.size() >= 3 && f.back().payload[2] == 0;
    };
    const time_us busy_until = nw.w.now() + sec(40);
    nw.keep_busy(busy_until, last_heard);
    EXPECT_TRUE(last_heard()) << nw.network_log();
    const auto f = fragments();
    ASSERT_EQ(f.size(), 3u) << nw.network_log();
    for (size_t i = 1; i < f.size(); ++i)
      EXPECT_LE(f[i].t - f[i - 1].t, sec(6)) << "fragment " << i + 1 << "\n" << nw.network_log();
    ASSERT_TRUE(nw.settle());
  }
}

// Class B with a ping slot every second: a downlink the network sends in a
// ping slot while a host keeps a short query ahead is received. (A ping
// slot is a few symbols long: an answer that is being written when one
// opens, such as the whole command list, still holds the MAC's step past
// it.)
TEST(TypeAheadHost, APingSlotDownlinkArrivesUnderLoad) {
  for (const Image& image : kLoRaImages) {
    SCOPED_TRACE(image.name);
    NetworkWorld nw(image, true);
    nw.abp("5");
    nw.at("AT+PGSLOT=0");
    nw.at("AT+CLASS=B");
    nw.at("AT+SEND=2:01");
    ASSERT_TRUE(nw.d->wait_line(nw.port, "+BC:LOCKED", sec(140)));
    ASSERT_TRUE(nw.d->wait_line(nw.port, "+BC:DONE", sec(40)));
    // The empty uplink that tells the network of class B has receive
    // windows of its own; the ping slots start once they have passed.
    nw.w.run_for(sec(4));
    ASSERT_TRUE(nw.settle(sec(10)));
    nw.d->take(nw.port);
    for (uint8_t i = 1; i <= 3; ++i) {
      SCOPED_TRACE("downlink " + std::to_string(i));
      nw.ns.queue_downlink("m", 3, Bytes{0xB0, i});
      char tail[32];
      std::snprintf(tail, sizeof tail, ":UNICAST:3:b0%02x\r\n", i);
      auto heard = [&]() { return nw.d->output(nw.port).find(tail) != std::string::npos; };
      nw.keep_busy(nw.w.now() + sec(6), heard, "AT+DEVEUI=?");
      EXPECT_TRUE(heard()) << nw.network_log();
      ASSERT_TRUE(nw.settle());
    }
    EXPECT_EQ(systest::occurrences(nw.d->output(nw.port), "+EVT:RX_B:"), 3u);
  }
}

// A host that asks for the whole command list again and again: the module
// is writing one long answer or the next nearly all the time, and the MAC's
// steps (the RX1 timeout that opens RX2, a ping slot's opening) fall inside
// those answers. The class A downlink the network sends in RX2 and a
// downlink it sends in a ping slot are received each time.
TEST(LongAnswersBackToBack, Rx2AndPingSlotDownlinksArrive) {
  for (const Image& image : kLoRaImages) {
    SCOPED_TRACE(image.name);
    {
      SCOPED_TRACE("RX2");
      NetworkWorld nw(image);
      nw.abp("0");
      nw.ns.set_window("m", Window::kRx2);
      for (uint8_t i = 1; i <= 3; ++i) {
        SCOPED_TRACE("uplink " + std::to_string(i));
        nw.d->take(nw.port);
        nw.ns.queue_downlink("m", 3, Bytes{0xA0, i});
        nw.at("AT+SEND=2:0" + std::to_string(i));
        char tail[32];
        std::snprintf(tail, sizeof tail, ":UNICAST:3:a0%02x\r\n", i);
        auto heard = [&]() { return nw.d->output(nw.port).find(tail) != std::string::npos; };
        nw.keep_busy(nw.w.now() + sec(8), heard);
        ASSERT_TRUE(nw.settle());
        EXPECT_TRUE(heard()) << nw.network_log();
      }
      EXPECT_EQ(systest::occurrences(nw.d->output(nw.port), "+EVT:RX_2:"), 3u) << nw.network_log();
    }
    {
      SCOPED_TRACE("ping slot");
      NetworkWorld nw(image, true);
      nw.abp("5");
      nw.at("AT+PGSLOT=0");
      nw.at("AT+CLASS=B");
      nw.at("AT+SEND=2:01");
      ASSERT_TRUE(nw.d->wait_line(nw.port, "+BC:LOCKED", sec(140)));
      ASSERT_TRUE(nw.d->wait_line(nw.port, "+BC:DONE", sec(40)));
      nw.w.run_for(sec(4));
      ASSERT_TRUE(nw.settle(sec(10)));
      nw.d->take(nw.port);
      for (uint8_t i = 1; i <= 3; ++i) {
        SCOPED_TRACE("downlink " + std::to_string(i));
        nw.ns.queue_downlink("m", 3, Bytes{0xB0, i});
        char tail[32];
        std::snprintf(tail, sizeof tail, ":UNICAST:3:b0%02x\r\n", i);
        auto heard = [&]() { return nw.d->output(nw.port).find(tail) != std::string::npos; };
        nw.keep_busy(nw.w.now() + sec(8), heard);
        ASSERT_TRUE(nw.settle());
        EXPECT_TRUE(heard()) << nw.network_log();
      }
      EXPECT_EQ(systest::occurrences(nw.d->output(nw.port), "+EVT:RX_B:"), 3u);
    }
  }
}

}  // namespace
