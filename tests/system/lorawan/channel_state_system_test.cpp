// The channel and receive-window state a LoRaWAN module holds, as the test
// network meets it: the channels and RX settings the network gave an ABP
// module survive a restart, an acknowledged RX2 setting is where the module
// listens (CN470 too), and a setting that would leave no channel for the
// next uplink is refused when it is given. Judged by the network's log and
// records of the frames on the air, and by the module's answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "lorawan_test_devices.h"
#include "lorawan_test_keys.h"
#include "network/gateway.h"
#include "systest/world.h"

namespace {

using namespace sim::network;
using namespace lorawan_test;
using systest::sec;

const std::string kBanner = "Current Work Mode: LoRaWAN.";

// A LoRaWAN image as the tests drive it: its AT port, and for Brisola-T
// the band strap.
struct Module {
  const char* image;
  int port;
};
const Module kBrisolaT{"brisola-t", 2};
const Module kTarnelka{"tarnelka", 0};

// A module (a Brisola-T by default; its band strap: high band unless
// `low_band`) and the test network of one region.
struct Air {
  systest::World w;
  NetworkServer ns;
  Gateway gw;
  systest::Device* d = nullptr;
  int port;

  explicit Air(RegionId region, bool low_band = false, const Module& m = kBrisolaT)
      : ns(region), gw(ns, w.master()), port(m.port) {
    systest::DeviceOptions o;
    o.image = m.image;
    if (std::string(m.image) == "brisola-t") {
      o.pins = {{"PB12", low_band ? 0 : 1}};
    } else {
      o.ports = {0, 1};
    }
    d = &w.start("a", o);
    EXPECT_TRUE(d->wait_line(port, kBanner, sec(2)));
  }

  // A command and its whole answer: "OK", an error word, or a value line
  // followed by "OK".
  testing::AssertionResult at(const std::string& command, const std::string& reply = "OK") {
    d->write(port, command + "\r\n");
    std::vector<std::string> lines = {reply};
    if (reply != "OK" && reply.rfind("AT_", 0) != 0) lines.push_back("OK");
    return d->expect_lines(port, lines, sec(3));
  }

  std::string netlog() const {
    std::string all;
    for (const std::string& l : ns.log()) all += l + "\n";
    return all;
  }

  // ABP session known to both sides, activated.
  void abp() {
    ns.add_device(abp_device("a"));
    ASSERT_TRUE(each(kAbpSession, [&](const std::string& c) { return at(c); }));
    ASSERT_TRUE(at("AT+JOIN"));
  }

  // An uplink of the module as the network received it (nothing when none
  // came within 10 s), with the module's closing event line.
  std::optional<UplinkRecord> uplink(const std::string& hex = "0102") {
    const size_t before = ns.uplinks().size();
    d->write(port, "AT+SEND=2:" + hex + "\r\n");
    if (!d->expect_lines(port, {"OK"}, sec(3))) return std::nullopt;
    std::optional<UplinkRecord> up = wait_uplink(
        w.master(), ns, before, [](const UplinkRecord& r) { return r.device == "a"; }, sec(10));
    EXPECT_TRUE(d->wait_line(port, "+EVT:TX_DONE", sec(10)));
    return up;
  }

  // The status bytes of the module's answers to one network command.
  std::vector<uint8_t> answers(uint8_t cid) const {
    std::vector<uint8_t> out;
    for (const MacCommand& a : ns.answers("a"))
      if (a.cid == cid && !a.data.empty()) out.push_back(a.data[0]);
    return out;
  }
};

struct Restart {
  const char* name;
  const Module* module;
  bool power_off;  // else ATZ
};
void PrintTo(const Restart& r, std::ostream* os) { *os << r.name; }

class ChannelsAcrossRestart : public ::testing::TestWithParam<Restart> {};

// The network adds a channel and moves RX2; after the restart the network's
// LinkADRReq names the channel and is taken whole, ADR brings the module
// up to DR5, and the network's RX2 answers (at its new frequency and rate)
// are received.
TEST_P(ChannelsAcrossRestart, AbpModuleKeepsWhatTheNetworkGaveIt) {
  Air a(RegionId::kEU868, false, *GetParam().module);
  a.abp();
  ASSERT_TRUE(a.at("AT+DCS=0"));
  ASSERT_TRUE(a.at("AT+ADR=1"));
  a.ns.queue_mac("a", mac::new_channel_req(3, 867100000, 0, 5));
  a.ns.queue_mac("a", mac::rx_param_setup_req(0, 3, 869100000));
  // The commands go in the answer to the first uplink; the second uplink
  // carries the module's answers.
  ASSERT_TRUE(a.uplink());
  ASSERT_TRUE(a.uplink());
  ASSERT_EQ(a.answers(0x07), std::vector<uint8_t>{0x03}) << a.netlog();
  ASSERT_FALSE(a.answers(0x05).empty()) << a.netlog();
  for (uint8_t status : a.answers(0x05)) ASSERT_EQ(status, 0x07) << a.netlog();
  ASSERT_TRUE(a.d->quiet(a.port, sec(2)));

  a.d->take(a.port);
  if (GetParam().power_off) {
    a.d->restart();
    ASSERT_TRUE(a.d->wait_line(a.port, kBanner, sec(3)));
  } else {
    a.d->write(a.port, "ATZ\r\n");
    ASSERT_TRUE(a.d->wait_line(a.port, kBanner, sec(3)));
  }
  ASSERT_TRUE(a.d->quiet(a.port, sec(2)));

  // RX2 as the network set it: an answer there is received.
  ASSERT_TRUE(a.at("AT+RX2FQ=?", "AT+RX2FQ=869100000"));
  a.ns.set_window("a", Window::kRx2);
  a.ns.queue_downlink("a", 5, {0x5A});
  ASSERT_TRUE(a.uplink());
  std::optional<std::string> rx = a.d->next_line(a.port, sec(3));
  ASSERT_TRUE(rx) << a.netlog();
  EXPECT_EQ(rx->rfind("+EVT:RX_2:", 0), 0u) << *rx;
  EXPECT_TRUE(rx->ends_with(":UNICAST:5:5a")) << *rx;
  ASSERT_FALSE(a.ns.downlinks().empty());
  EXPECT_EQ(a.ns.downlinks().back().tx.freq, 869100000u);
  EXPECT_EQ(a.ns.downlinks().back().tx.dr, 3);

  // The network's ADR: its request names channel 3, which the module
  // holds, so the module takes it whole and goes up to DR5.
  a.ns.adr = true;
  std::optional<UplinkRecord> last;
  for (int i = 0; i < 8 && !(last && last->meta.dr == 5); ++i) {
    last = a.uplink();
    ASSERT_TRUE(last) << a.netlog();
  }
  std::vector<uint8_t> adr = a.answers(0x03);
  ASSERT_FALSE(adr.empty()) << a.netlog();
  for (uint8_t status : adr) EXPECT_EQ(status & 7, 7) << a.netlog();
  bool named = false;
  for (const DownlinkRecord& dl : a.ns.downlinks())
    for (const MacCommand& c : dl.mac)
      if (c.cid == 0x03 && c.data.size() >= 3) named = named || (c.data[1] & 0x08) != 0;
  EXPECT_TRUE(named) << "no LinkADRReq named channel 3\n" << a.netlog();
  EXPECT_EQ(last->meta.dr, 5) << a.netlog();
  // And the added channel carries uplinks again.
  bool on_added = false;
  // Four channels open: forty draws miss one of them about once in 10^5.
  for (int i = 0; i < 40 && !on_added; ++i) {
    std::optional<UplinkRecord> up = a.uplink();
    ASSERT_TRUE(up);
    on_added = up->meta.freq == 867100000;
  }
  EXPECT_TRUE(on_added) << "no uplink on the added channel";
}

INSTANTIATE_TEST_SUITE_P(Restarts, ChannelsAcrossRestart,
                         ::testing::Values(Restart{"BrisolaT_ATZ", &kBrisolaT, false},
                                           Restart{"BrisolaT_PowerCycle", &kBrisolaT, true},
                                           Restart{"Tarnelka_ATZ", &kTarnelka, false},
                                           Restart{"Tarnelka_PowerCycle", &kTarnelka, true}),
                         [](const ::testing::TestParamInfo<Restart>& i) {
                           return std::string(i.param.name);
                         });

// CN470, 26 MHz plan A, the network answering in RX2 only: after the join
// the module reads and listens on that plan's RX2 channel; an RX2 moved by
// RXParamSetupReq and acknowledged is where the network's next answers go,
// and the module receives them there.
TEST(Cn470Rx2, AcknowledgedRxParamSetupIsWhereTheModuleListens) {
  Air a(RegionId::kCN470_26A, true);
  a.ns.add_device(otaa_device("a"));
  a.ns.set_window("a", Window::kRx2);
  ASSERT_TRUE(a.at("AT+BAND=1"));
  ASSERT_TRUE(a.at("AT+NJM=1"));
  ASSERT_TRUE(each(kOtaaIdentity, [&](const std::string& c) { return a.at(c); }));
  ASSERT_TRUE(a.at("AT+DCS=0"));
  ASSERT_TRUE(a.at("AT+JOIN=1:0:7:80"));
  ASSERT_TRUE(a.d->wait_line(a.port, "+EVT:JOINED", sec(1500))) << a.netlog();
  ASSERT_TRUE(a.d->quiet(a.port, sec(1)));
  ASSERT_FALSE(a.ns.downlinks().empty());
  const uint32_t join_rx2 = a.ns.downlinks().back().tx.freq;
  EXPECT_EQ(join_rx2, 492500000u);
  EXPECT_TRUE(a.at("AT+RX2FQ=?", "AT+RX2FQ=" + std::to_string(join_rx2)));

  a.ns.queue_mac("a", mac::rx_param_setup_req(0, 1, 491100000));
  ASSERT_TRUE(a.uplink());  // takes the request (in RX2 at the join's channel)
  ASSERT_TRUE(a.d->quiet(a.port, sec(1)));
  a.ns.queue_downlink("a", 7, {0xC4});
  ASSERT_TRUE(a.uplink());  // carries the answer; the downlink comes at 491.1 MHz
  ASSERT_FALSE(a.answers(0x05).empty()) << a.netlog();
  EXPECT_EQ(a.answers(0x05).front(), 0x07) << a.netlog();
  std::optional<std::string> rx = a.d->next_line(a.port, sec(3));
  ASSERT_TRUE(rx) << a.netlog();
  EXPECT_EQ(rx->rfind("+EVT:RX_2:", 0), 0u) << *rx;
  EXPECT_TRUE(rx->ends_with(":UNICAST:7:c4")) << *rx;
  ASSERT_FALSE(a.ns.downlinks().empty());
  EXPECT_EQ(a.ns.downlinks().back().tx.freq, 491100000u) << a.netlog();
  EXPECT_EQ(a.ns.downlinks().back().tx.dr, 1);
  EXPECT_TRUE(a.at("AT+RX2FQ=?", "AT+RX2FQ=491100000"));
  // The answer reached the module: it stops repeating it.
  ASSERT_TRUE(a.d->quiet(a.port, sec(1)));
  const size_t answered = a.answers(0x05).size();
  ASSERT_TRUE(a.uplink());
  EXPECT_EQ(a.answers(0x05).size(), answered) << a.netlog();
}

// Settings that would leave the next uplink no channel to go on: each is
// refused when given, the module's setting stays as it was, and its next
// uplink still reaches the network. Then the same module takes a setting
// of the same kind that does leave a channel.
struct NoChannelCase {
  const char* name;
  RegionId region;
  bool low_band;
  std::vector<std::string> setup;  // each answered OK
  std::vector<std::string> refused;
  std::string query, unchanged;    // the setting read back after the refusals
  std::vector<std::string> taken;  // settings of the same kind that are fine
};

void PrintTo(const NoChannelCase& c, std::ostream* os) { *os << c.name; }

class NoChannelLeft : public ::testing::TestWithParam<NoChannelCase> {};

TEST_P(NoChannelLeft, SettingIsRefusedWhenGiven) {
  const NoChannelCase& c = GetParam();
  Air a(c.region, c.low_band);
  for (const std::string& command : c.setup) ASSERT_TRUE(a.at(command)) << command;
  a.abp();
  ASSERT_TRUE(a.at("AT+DCS=0"));
  for (const std::string& command : c.refused)
    EXPECT_TRUE(a.at(command, "AT_PARAM_ERROR")) << command;
  EXPECT_TRUE(a.at(c.query, c.unchanged));
  std::optional<UplinkRecord> up = a.uplink();
  ASSERT_TRUE(up) << a.netlog();
  EXPECT_EQ(up->status, "ok");
  ASSERT_TRUE(a.d->quiet(a.port, sec(2)));
  for (const std::string& command : c.taken) EXPECT_TRUE(a.at(command)) << command;
  up = a.uplink();
  ASSERT_TRUE(up) << a.netlog();
  EXPECT_EQ(up->status, "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, NoChannelLeft,
    ::testing::Values(
        // ADR on: the rate is the MAC's, and a 500 kHz channel takes only
        // DR4; a 125 kHz channel is fine.
        NoChannelCase{"US915_AdrOnPinnedWideChannel",
                      RegionId::kUS915,
                      false,
                      {"AT+BAND=5", "AT+ADR=1"},
                      {"AT+CHS=903000000", "AT+CHS=904600000"},
                      "AT+CHS=?",
                      "AT+CHS=0",
                      {"AT+CHS=902300000"}},
        // The same pin taken with ADR off (the rate is fitted to the
        // channel); ADR switched on afterwards would undo that.
        NoChannelCase{"US915_AdrOnAfterWideChannelPin",
                      RegionId::kUS915,
                      false,
                      {"AT+BAND=5", "AT+ADR=0", "AT+NJM=0", "AT+CHS=903000000"},
                      {"AT+ADR=1"},
                      "AT+ADR=?",
                      "AT+ADR=0",
                      {"AT+CHS=902300000", "AT+ADR=1"}},
        // No default channel takes DR6 (SF7 250 kHz) or DR7 (FSK).
        NoChannelCase{"EU868_RateWithoutChannel",
                      RegionId::kEU868,
                      false,
                      {"AT+DR=2"},
                      {"AT+DR=6", "AT+DR=7"},
                      "AT+DR=?",
                      "AT+DR=2",
                      {"AT+DR=5"}},
        // An ABP module runs the 64 channels of the 20 MHz plan A: sub-bands
        // 8 to 11 name channels it does not have.
        NoChannelCase{"CN470_MaskOfMissingChannels",
                      RegionId::kCN470_20A,
                      true,
                      {"AT+BAND=1"},
                      {"AT+MASK=0100", "AT+MASK=0F00"},
                      "AT+MASK=?",
                      "AT+MASK=0FFF",
                      {"AT+MASK=0180"}}),
    [](const ::testing::TestParamInfo<NoChannelCase>& i) { return std::string(i.param.name); });

// Where such a state comes about later (pinned to a 500 kHz channel in OTAA
// mode, then switched to ABP with ADR on), the send answers the service's
// error word for a MAC that finds no channel, and nothing goes on the air;
// the pin moved to a 125 kHz channel, the next send goes out.
TEST(NoChannelLater, SendAnswersErrorAndNothingGoesOnTheAir) {
  Air a(RegionId::kUS915);
  for (const char* command : {"AT+BAND=5", "AT+ADR=1", "AT+NJM=1", "AT+CHS=903000000"})
    ASSERT_TRUE(a.at(command)) << command;
  a.abp();
  ASSERT_TRUE(a.at("AT+DCS=0"));
  const size_t frames = a.w.frames().size();
  EXPECT_TRUE(a.at("AT+SEND=2:0102", "AT_ERROR"));
  EXPECT_TRUE(a.d->quiet(a.port, sec(5)));
  EXPECT_EQ(a.w.frames().size(), frames);
  EXPECT_TRUE(a.ns.uplinks().empty());
  ASSERT_TRUE(a.at("AT+CHS=902300000"));
  std::optional<UplinkRecord> up = a.uplink();
  ASSERT_TRUE(up) << a.netlog();
  EXPECT_EQ(up->status, "ok");
  EXPECT_EQ(up->meta.freq, 902300000u);
}

}  // namespace
