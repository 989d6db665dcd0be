// CN470 joins on each of the four channel plans of 20 MHz and 26 MHz
// antennas: the test network of one plan answers the join request in RX1
// (or RX2) by that plan's rules, and a low-band module takes the answer in
// that window and then talks in that plan. Judged by the network's records
// of what it heard and what it sent, and by the module's event lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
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

// Join requests are drawn evenly over the 20 common join channels, so a
// module finds a network of any plan: one module started twelve times (each
// start its own random numbers) makes about 170 requests while the network
// is silent, which use every channel about equally often (a chi-square bound
// far above chance, far below a draw that leaves channels out); then the
// 20 MHz plan B network, which answers on two of the channels only, takes
// the join of each of four modules in reasonable time.
TEST(Cn470Draws, JoinRequestsUseEveryCommonJoinChannelAndJoinThe20MHzPlanB) {
  systest::World w;
  NetworkServer ns(RegionId::kCN470_20B);
  Gateway gw(ns, w.master());
  // Modules that start joining, the network answering them or not.
  unsigned modules_started = 0;
  auto joining = [&](const std::string& prefix, Window window, int count) {
    std::vector<systest::Device*> modules;
    for (int i = 0; i < count; ++i) {
      systest::DeviceOptions o;
      o.image = "brisola-t";
      o.pins = {{"PB12", 0}};  // low band: CN470
      systest::Device& d = w.start(prefix + std::to_string(i), o);
      EXPECT_TRUE(d.wait_line(kAt, "Current Work Mode: LoRaWAN.", sec(2)));
      DeviceEntry e = otaa_device(d.name());
      e.dev_eui = 0x0202020202020000ull + modules_started * 0x10u;  // each its own
      ++modules_started;
      ns.add_device(e);
      ns.set_window(d.name(), window);
      char dev_eui[40];
      std::snprintf(dev_eui, sizeof dev_eui, "AT+DEVEUI=%016llX",
                    static_cast<unsigned long long>(e.dev_eui));
      std::vector<std::string> setup = {"AT+NJM=1"};
      setup.insert(setup.end(), kOtaaIdentity.begin(), kOtaaIdentity.end());
      setup.push_back(dev_eui);
      setup.push_back("AT+JOIN=1:0:7:200");
      for (const std::string& c : setup) {
        d.write(kAt, c + "\r\n");
        EXPECT_TRUE(d.expect_lines(kAt, {"OK"}, sec(3))) << c;
      }
      modules.push_back(&d);
    }
    return modules;
  };
  // One module, started again and again: each start draws its own channels.
  systest::Device& silent = *joining("silent", Window::kNone, 1).front();
  for (int start = 0; start < 12; ++start) {
    if (start > 0) {
      silent.restart();
      ASSERT_TRUE(silent.wait_line(kAt, "Current Work Mode: LoRaWAN.", sec(2)));
      silent.write(kAt, "AT+JOIN=1:0:7:200\r\n");
      ASSERT_TRUE(silent.expect_lines(kAt, {"OK"}, sec(3)));
    }
    w.run_for(sec(200));
  }
  std::map<uint32_t, int> used;
  int requests = 0;
  for (const sim::world::FrameRecord& f : w.frames()) {
    if (f.frame.sender == 0 || f.frame.iq_inverted) continue;
    ++used[f.frame.frequency_hz];
    ++requests;
  }
  ASSERT_GE(requests, 150);
  EXPECT_EQ(used.size(), 20u);
  const double expected = requests / 20.0;
  double x2 = 0;
  for (const auto& [freq, n] : used) x2 += (n - expected) * (n - expected) / expected;
  x2 += (20.0 - static_cast<double>(used.size())) * expected;
  EXPECT_LT(x2, 90.0) << requests << " requests";
  for (uint32_t f : ns.region().join_channels) EXPECT_GT(used[f], 0) << f;

  // Modules that start joining a network that answers: every one joins.
  silent.kill();
  const std::vector<systest::Device*> modules = joining("m", Window::kRx1, 4);
  const systest::time_us start = w.now();
  for (systest::Device* d : modules)
    EXPECT_TRUE(d->wait_line(kAt, "+EVT:JOINED", start + sec(900) - w.now())) << d->name();
  if (::testing::Test::HasFailure())
    for (const std::string& line : ns.log()) std::cerr << "network: " << line << "\n";
}

}  // namespace
