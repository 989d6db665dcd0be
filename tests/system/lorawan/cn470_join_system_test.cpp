// CN470 joins on each of the four channel plans of 20 MHz and 26 MHz
// antennas: the test network of one plan answers the join request in RX1
// (or RX2) by that plan's rules, and a low-band module takes the answer in
// that window and then talks in that plan. Judged by the network's records
// of what it heard and what it sent, and by the module's event lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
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

constexpr int kAt = 2;

struct Plan {
  RegionId region;
  const char* name;
};

const Plan kPlans[] = {
    {RegionId::kCN470_20A, "20A"},
    {RegionId::kCN470_20B, "20B"},
    {RegionId::kCN470_26A, "26A"},
    {RegionId::kCN470_26B, "26B"},
};

class Cn470Join : public ::testing::TestWithParam<Window> {};

// The join accept is answered in the chosen window on each plan; the module
// joins, and its next uplink is accepted with a downlink answered in RX1 of
// the plan it joined.
TEST_P(Cn470Join, JoinAcceptInTheWindowOfEachPlan) {
  const Window window = GetParam();
  systest::World w;
  int k = 0;
  for (const Plan& p : kPlans) {
    SCOPED_TRACE(p.name);
    NetworkServer ns(p.region);
    Gateway gw(ns, w.master());
    systest::DeviceOptions o;
    o.image = "brisola-t";
    o.pins = {{"PB12", 0}};  // low band: CN470
    systest::Device& d = w.start("m" + std::to_string(k++), o);
    ASSERT_TRUE(d.wait_line(kAt, "Current Work Mode: LoRaWAN.", sec(2)));
    auto at = [&](const std::string& command, const std::string& reply = "OK") {
      d.write(kAt, command + "\r\n");
      std::vector<std::string> lines = {reply};
      if (reply != "OK" && reply.rfind("AT_", 0) != 0) lines.push_back("OK");
      return d.expect_lines(kAt, lines, sec(3));
    };
    ns.add_device(otaa_device(d.name()));
    ns.set_window(d.name(), window);
    ASSERT_TRUE(at("AT+BAND=?", "AT+BAND=1"));
    ASSERT_TRUE(at("AT+NJM=1"));
    ASSERT_TRUE(each(kOtaaIdentity, [&](const std::string& c) { return at(c); }));
    // Join requests go out on all 20 common join channels in turn; only
    // those of the network's plan are answered where the module listens.
    ASSERT_TRUE(at("AT+JOIN=1:0:7:80"));
    ASSERT_TRUE(d.wait_line(kAt, "+EVT:JOINED", sec(1500)));

    // The accepted request came on one of the plan's join channels and its
    // answer went out in the chosen window.
    auto accepted = std::find_if(ns.uplinks().rbegin(), ns.uplinks().rend(),
                                 [](const UplinkRecord& r) { return r.accepted; });
    ASSERT_NE(accepted, ns.uplinks().rend());
    const Region& r = ns.region();
    EXPECT_NE(std::find(r.join_channels.begin(), r.join_channels.end(), accepted->meta.freq),
              r.join_channels.end())
        << accepted->meta.freq;
    ASSERT_FALSE(ns.downlinks().empty());
    const Transmission& answer = ns.downlinks().back().tx;
    EXPECT_EQ(answer.what, window == Window::kRx1 ? "RX1" : "RX2");
    if (window == Window::kRx1) {
      EXPECT_EQ(answer.freq, r.rx1_freq(accepted->meta.freq, accepted->meta.channel));
    } else {
      EXPECT_EQ(answer.freq, r.rx2_frequency(accepted->meta.freq));
    }

    // Data in the joined plan: an uplink on one of its channels, answered
    // by a downlink in the same window.
    ASSERT_TRUE(d.quiet(kAt, sec(1)));
    ns.queue_downlink(d.name(), 3, {0xAB});
    const size_t before = ns.uplinks().size();
    ASSERT_TRUE(at("AT+SEND=2:01"));
    const std::string name = d.name();
    std::optional<UplinkRecord> up = wait_uplink(
        w.master(), ns, before, [&](const UplinkRecord& u) { return u.device == name; }, sec(10));
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, "ok");
    EXPECT_GE(r.channel_index(up->meta.freq), 0) << up->meta.freq;
    ASSERT_TRUE(d.wait_line(kAt, "+EVT:TX_DONE", sec(10)));
    std::optional<std::string> rx = d.next_line(kAt, sec(1));
    ASSERT_TRUE(rx);
    EXPECT_EQ(rx->rfind(window == Window::kRx1 ? "+EVT:RX_1:" : "+EVT:RX_2:", 0), 0u) << *rx;
    d.kill();
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, Cn470Join, ::testing::Values(Window::kRx1, Window::kRx2),
                         [](const ::testing::TestParamInfo<Window>& i) {
                           return i.param == Window::kRx1 ? std::string("Rx1") : std::string("Rx2");
                         });

}  // namespace
