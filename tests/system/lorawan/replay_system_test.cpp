// Frames recorded off the air and put back on it after the module has
// restarted (ATZ, or its supply lost and back), through the test network's
// raw-frame commands. The judge is the test network (its own codec and
// OpenSSL): which join accepts and downlinks it built, which uplinks it can
// take, and what it logged as given rather than its own; and the module's
// reply words.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lorawan_test_devices.h"
#include "lorawan_test_keys.h"
#include "network/control.h"
#include "network/gateway.h"
#include "systest/world.h"

namespace {

using namespace sim::network;
using namespace lorawan_test;
using systest::sec;

constexpr int kAt = 2;
const std::string kBanner = "Current Work Mode: LoRaWAN.";
constexpr uint64_t kJoinEui = 0x0101010101010101ull;

// How the module lost what it held in RAM: a command (its last line the
// banner of the restart it causes, or "OK"), or its supply cut.
struct Restart {
  const char* name;
  std::vector<std::pair<std::string, std::string>> commands;  // command, its last reply
  bool power_off = false;
};
const Restart kAtz{"ATZ", {{"ATZ", "Current Work Mode: LoRaWAN."}}};
const Restart kPowerOff{"power off and on", {}, true};
// Back to the factory defaults: the identity is given again after it.
const Restart kDefaults{"factory defaults (ATR)", {{"ATR", "Current Work Mode: LoRaWAN."}}};
// Another band and back: the MAC starts again on each.
const Restart kBandChange{"band change and back", {{"AT+BAND=5", "OK"}, {"AT+BAND=4", "OK"}}};

// A Brisola-T and the test network, driven as a person would through
// qivnet: its commands go to the network's control.
struct Air {
  systest::World w;
  NetworkServer ns{RegionId::kEU868};
  Gateway gw{ns, w.master()};
  NetworkControl control{ns, w.master(), &gw};
  systest::Device* d = nullptr;

  explicit Air(const DeviceEntry& entry, const std::vector<uint8_t>& flash = {},
               const std::vector<std::string>& args = {}) {
    ns.add_device(entry);
    systest::DeviceOptions o;
    o.image = "brisola-t";
    o.pins = {{"PB12", 1}};
    o.initial_flash = flash;
    o.extra_args = args;
    d = &w.start("a", o);
  }

  testing::AssertionResult at(const std::string& command, const std::string& reply = "OK") {
    d->write(kAt, command + "\r\n");
    return d->wait_line(kAt, reply, sec(3));
  }

  // One network command that does not wait for the world: its reply lines.
  std::vector<std::string> net(const std::string& line) {
    std::vector<std::string> out;
    control.command(line, [&](const std::string& l) { out.push_back(l); });
    return out;
  }

  void restart(const Restart& how) {
    d->take(kAt);
    if (how.power_off) {
      d->restart();
      EXPECT_TRUE(d->wait_line(kAt, kBanner, sec(3)));
    }
    for (const auto& [command, reply] : how.commands) EXPECT_TRUE(at(command, reply)) << command;
  }

  bool logged(const std::string& part) const {
    for (const std::string& l : ns.log())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  // The module's join, answered by the network: the accept it sent.
  Bytes join() {
    EXPECT_TRUE(at("AT+JOIN=1:0:10:1"));
    EXPECT_TRUE(d->wait_line(kAt, "+EVT:JOINED", sec(15)));
    for (auto it = ns.downlinks().rbegin(); it != ns.downlinks().rend(); ++it)
      if (it->tx.bytes.size() >= 17 && (it->tx.bytes[0] >> 5) == 1) return it->tx.bytes;
    ADD_FAILURE() << "no join accept on the air";
    return {};
  }

  // An uplink the network takes under the session it holds.
  testing::AssertionResult uplink_taken(const std::string& hex) {
    const size_t from = ns.uplinks().size();
    d->write(kAt, "AT+SEND=2:" + hex + "\r\n");
    if (testing::AssertionResult r = d->wait_line(kAt, "+EVT:TX_DONE", sec(15)); !r) return r;
    w.run_for(sec(3));
    for (size_t i = from; i < ns.uplinks().size(); ++i) {
      const UplinkRecord& u = ns.uplinks()[i];
      if (u.device == "a" && u.accepted && u.status == "ok") return testing::AssertionSuccess();
      return testing::AssertionFailure() << "the network refused it: " << u.line();
    }
    return testing::AssertionFailure() << "the network heard no uplink";
  }

  // Whether a frame with exactly these bytes went on the air from the
  // gateway.
  bool sent_on_air(const Bytes& bytes) const {
    for (const GatewayEvent& e : gw.events())
      if (!e.uplink && e.outcome == "sent" &&
          Bytes(e.frame.frame.payload, e.frame.frame.payload + e.frame.frame.len) == bytes)
        return true;
    return false;
  }
};

void provision_otaa(Air& a) {
  ASSERT_TRUE(a.d->wait_line(kAt, kBanner, sec(3)));
  ASSERT_TRUE(each(kOtaaIdentity, [&](const std::string& c) { return a.at(c); }));
}

// A join accept recorded off the air, given back in the window of the
// module's next join request after a restart (or the factory defaults, or a
// band change and back): the network stays silent so
// that only the recorded accept answers. The module refuses it (its
// JoinNonce is not above the one it took), and the network's next real
// answer gives it a session the network holds.
TEST(Replay, RecordedJoinAcceptAfterARestartIsRefused) {
  for (const Restart& how : {kAtz, kPowerOff, kDefaults, kBandChange}) {
    SCOPED_TRACE(how.name);
    Air a(otaa_device("a"));
    provision_otaa(a);
    if (testing::Test::HasFatalFailure()) return;
    const Bytes recorded = a.join();
    ASSERT_FALSE(recorded.empty());
    ASSERT_TRUE(a.uplink_taken("01"));

    const size_t mark = a.d->output(kAt).size();
    a.restart(how);
    // The identity again (the defaults have none); the same region.
    ASSERT_TRUE(each(kOtaaIdentity, [&](const std::string& c) { return a.at(c); }));
    ASSERT_TRUE(a.at("AT+BAND=?", "AT+BAND=4"));
    ASSERT_EQ(a.net("window a none"), std::vector<std::string>{"OK"});
    const std::string hex_frame = hex(recorded.data(), recorded.size());
    ASSERT_EQ(a.net("raw a rx1 " + hex_frame), std::vector<std::string>{"OK"});
    const size_t from = a.ns.uplinks().size();
    ASSERT_TRUE(a.at("AT+JOIN=1:0:10:1"));
    // Heard and refused: a join failure (7), not a window that stayed empty.
    ASSERT_TRUE(a.d->wait_line(kAt, "+EVT:JOIN_FAILED_7", sec(15)));
    a.w.run_for(sec(2));
    EXPECT_EQ(a.d->output(kAt).find("+EVT:JOINED", mark), std::string::npos) << a.d->output(kAt);
    // It was on the air, in the window of that request, logged as given.
    ASSERT_GT(a.ns.uplinks().size(), from);
    EXPECT_EQ(a.ns.uplinks()[from].mtype, MType::kJoinRequest);
    EXPECT_TRUE(a.sent_on_air(recorded));
    EXPECT_TRUE(a.logged(" raw RX1 a " + hex_frame + " (given, not the network's)"));
    EXPECT_TRUE(a.at("AT+NJS=?", "AT+NJS=0"));

    // The network answers again: the module's session is the network's.
    ASSERT_EQ(a.net("window a rx1"), std::vector<std::string>{"OK"});
    a.join();
    EXPECT_TRUE(a.uplink_taken("02"));
  }
}

// After a restart a join accept is taken only with a JoinNonce above the
// last one the module accepted. The accepts are built by the network's own
// code for the DevNonce of the request on the air, so only the JoinNonce
// decides; they go on the air at the request's RX1 time through the
// network's raw-frame command.
TEST(Replay, AfterARestartOnlyAJoinNonceAboveTheLastAcceptedIsTaken) {
  struct Case {
    uint32_t join_nonce;
    bool taken;
  };
  // The network gave JoinNonce 1 and 2 before the restart.
  const Case cases[] = {{1, false}, {2, false}, {3, true}, {0x10000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("JoinNonce " + std::to_string(c.join_nonce));
    Air a(otaa_device("a"));
    provision_otaa(a);
    if (testing::Test::HasFatalFailure()) return;
    a.join();
    a.join();
    a.restart(kPowerOff);
    ASSERT_EQ(a.net("window a none"), std::vector<std::string>{"OK"});
    const size_t from = a.ns.uplinks().size();
    ASSERT_TRUE(a.at("AT+JOIN=1:0:10:1"));
    ASSERT_TRUE(a.w.run_until([&] { return a.ns.uplinks().size() > from; }, sec(10)));
    const UplinkRecord request = a.ns.uplinks()[from];
    ASSERT_EQ(request.mtype, MType::kJoinRequest);
    JoinAccept ja;
    ja.join_nonce = c.join_nonce;
    ja.net_id = a.ns.net_id;
    ja.dev_addr = 0x26000042;
    ja.rx_delay = 1;
    const Bytes accept =
        build_join_accept(ja, kAppKey, kAppKey, false, 0xFF, kJoinEui, request.dev_nonce);
    char freq[32];
    std::snprintf(freq, sizeof freq, "%u", request.meta.freq);
    const auto reply = a.net("raw " + std::string(freq) + " DR" + std::to_string(request.meta.dr) +
                             " " + hex(accept.data(), accept.size()) + " at " +
                             sim::world::format_time(request.t + sec(5)));
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[1], "OK");
    // Heard either way: taken, or refused as a join failure (7).
    EXPECT_TRUE(a.d->wait_line(kAt, c.taken ? "+EVT:JOINED" : "+EVT:JOIN_FAILED_7", sec(10)));
    EXPECT_TRUE(a.sent_on_air(accept));
    EXPECT_TRUE(a.at("AT+NJS=?", c.taken ? "AT+NJS=1" : "AT+NJS=0"));
  }
}

// A join whose JoinNonce cannot be stored (the flash fails from the write
// after the accept on) is not used: a restart would let its accept in
// again. The module says the join failed, holds no session, and sends
// nothing under it.
TEST(Replay, AJoinWhoseJoinNonceCannotBeStoredIsNotUsed) {
  std::vector<uint8_t> joined_once;
  uint64_t request_ops = 0;
  {
    Air a(otaa_device("a"));
    provision_otaa(a);
    if (testing::Test::HasFatalFailure()) return;
    a.join();
    ASSERT_TRUE(a.d->quiet(kAt, sec(1)));
    joined_once = a.d->flash();
    // What a join's DevNonce write costs, before its request goes out.
    const sim::FlashCounters before = a.d->flash_counters();
    ASSERT_TRUE(a.at("AT+JOIN=1:0:10:1"));
    ASSERT_TRUE(a.w.run_until([&] { return a.ns.uplinks().size() == 2; }, sec(10)));
    const sim::FlashCounters after = a.d->flash_counters();
    request_ops = (after.erases - before.erases) + (after.programs - before.programs);
    ASSERT_GT(request_ops, 0u);
  }
  DeviceEntry entry = otaa_device("a");
  entry.join_nonce = 1;  // the join server goes on from the accept it gave
  Air a(entry, joined_once, {"--flash-fail-after", std::to_string(request_ops)});
  ASSERT_TRUE(a.d->wait_line(kAt, kBanner, sec(3)));
  ASSERT_TRUE(a.at("AT+JOIN=1:0:10:1"));
  ASSERT_TRUE(a.d->wait_line(kAt, "+EVT:JOIN_FAILED_1", sec(15)));
  a.w.run_for(sec(2));
  ASSERT_EQ(a.ns.uplinks().size(), 1u);
  EXPECT_EQ(a.ns.uplinks()[0].status, "ok") << "the network answered the request";
  EXPECT_TRUE(a.sent_on_air(a.ns.downlinks().back().tx.bytes));
  EXPECT_EQ(a.d->output(kAt).find("+EVT:JOINED"), std::string::npos) << a.d->output(kAt);
  EXPECT_TRUE(a.at("AT+NJS=?", "AT+NJS=0"));
  a.d->write(kAt, "AT+SEND=2:01\r\n");
  a.w.run_for(sec(5));
  EXPECT_EQ(a.ns.uplinks().size(), 1u) << a.ns.uplinks().back().line();
}

// A downlink recorded off the air, given back after a restart in the window
// of the module's next uplink: refused (its counter was taken), while the
// network's next downlink is taken.
TEST(Replay, RecordedDownlinkAfterARestartIsRefused) {
  for (const Restart& how : {kAtz, kPowerOff}) {
    SCOPED_TRACE(how.name);
    Air a(abp_device("a"));
    ASSERT_TRUE(a.d->wait_line(kAt, kBanner, sec(3)));
    ASSERT_TRUE(each(kAbpSession, [&](const std::string& c) { return a.at(c); }));
    ASSERT_EQ(a.net("downlink a 3 A1B2"), std::vector<std::string>{"OK"});
    ASSERT_TRUE(a.uplink_taken("01"));
    ASSERT_NE(a.d->output(kAt).find(":UNICAST:3:a1b2"), std::string::npos) << a.d->output(kAt);
    ASSERT_FALSE(a.ns.downlinks().empty());
    const Bytes recorded = a.ns.downlinks().back().tx.bytes;

    const size_t mark = a.d->output(kAt).size();
    a.restart(how);
    ASSERT_EQ(a.net("raw a rx1 " + hex(recorded.data(), recorded.size())),
              std::vector<std::string>{"OK"});
    ASSERT_TRUE(a.uplink_taken("02"));
    EXPECT_TRUE(a.sent_on_air(recorded));
    const std::string after = a.d->output(kAt).substr(mark);
    EXPECT_EQ(after.find("+EVT:RX_"), std::string::npos) << after;

    // The session stays: the network's next downlink is taken.
    ASSERT_EQ(a.net("downlink a 3 C3D4"), std::vector<std::string>{"OK"});
    ASSERT_TRUE(a.uplink_taken("03"));
    EXPECT_NE(a.d->output(kAt).find(":UNICAST:3:c3d4"), std::string::npos) << a.d->output(kAt);
  }
}

}  // namespace
