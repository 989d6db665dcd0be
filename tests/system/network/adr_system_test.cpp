// The test network's ADR with two LoRaWAN modules of which only one was
// given an extra channel: each LinkADRReq names only the channels its own
// device holds, so both take it (every status bit set) and both move up
// from the lowest data rate; the network does not ask again and again.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "network/gateway.h"
#include "systest/world.h"

namespace {

using namespace sim::network;
using systest::sec;
using systest::time_us;

constexpr int kAt = 2;

const Key kNwkSKey = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                      0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};
const Key kAppSKey = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                      0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};

struct Module {
  const char* name;
  uint32_t dev_addr;
  const char* dev_addr_text;
  bool extra_channel;
};

TEST(NetworkAdr, EachDeviceIsAskedForItsOwnChannelsOnly) {
  systest::World w;
  NetworkServer ns(RegionId::kEU868);
  Gateway gw(ns, w.master());
  const Module modules[] = {
      {"given", 0x26011001, "26011001", true},
      {"plain", 0x26011002, "26011002", false},
  };
  std::vector<systest::Device*> devices;
  for (const Module& m : modules) {
    systest::DeviceOptions o;
    o.image = "brisola-t";
    o.pins = {{"PB12", 1}};
    systest::Device& d = w.start(m.name, o);
    devices.push_back(&d);
    ASSERT_TRUE(d.wait_line(kAt, "Current Work Mode: LoRaWAN.", sec(2)));
    DeviceEntry e;
    e.name = m.name;
    e.otaa = false;
    e.dev_addr = m.dev_addr;
    e.keys.fnwk_s_int = e.keys.snwk_s_int = e.keys.nwk_s_enc = kNwkSKey;
    e.keys.app_s = kAppSKey;
    ns.add_device(e);
    for (const std::string& c :
         {std::string("AT+DEVADDR=") + m.dev_addr_text,
          std::string("AT+NWKSKEY=112233445566778899AABBCCDDEEFF00"),
          std::string("AT+APPSKEY=0F1E2D3C4B5A69788796A5B4C3D2E1F0"), std::string("AT+NJM=0"),
          std::string("AT+JOIN"), std::string("AT+DCS=0"), std::string("AT+ADR=1")}) {
      d.write(kAt, c + "\r\n");
      ASSERT_TRUE(d.expect_lines(kAt, {"OK"}, sec(3))) << c;
    }
    if (m.extra_channel) ns.queue_mac(m.name, mac::new_channel_req(3, 867100000, 0, 5));
  }

  // Uplinks in turn; each device's answers as the network decoded them.
  auto uplink = [&](size_t i) {
    systest::Device& d = *devices[i];
    const std::string name = modules[i].name;
    const size_t before = ns.uplinks().size();
    d.write(kAt, "AT+SEND=2:0102\r\n");
    EXPECT_TRUE(d.expect_lines(kAt, {"OK"}, sec(3))) << name;
    std::optional<UplinkRecord> up = wait_uplink(
        w.master(), ns, before, [&](const UplinkRecord& r) { return r.device == name; }, sec(10));
    EXPECT_TRUE(up) << name;
    EXPECT_TRUE(d.wait_line(kAt, "+EVT:TX_DONE", sec(10))) << name;
    return up;
  };
  // The extra channel first (sent in the answer to the first uplink, taken
  // by the second); then the network's ADR.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < devices.size(); ++i) uplink(i);
  }
  ns.adr = true;
  for (int round = 0; round < 8; ++round) {
    for (size_t i = 0; i < devices.size(); ++i) uplink(i);
  }

  for (size_t i = 0; i < devices.size(); ++i) {
    const Module& m = modules[i];
    SCOPED_TRACE(m.name);
    std::vector<uint8_t> adr_answers;
    bool new_channel_taken = false;
    for (const MacCommand& a : ns.answers(m.name)) {
      if (a.cid == 0x03 && !a.data.empty()) adr_answers.push_back(a.data[0]);
      if (a.cid == 0x07 && !a.data.empty()) new_channel_taken = (a.data[0] & 3) == 3;
    }
    EXPECT_EQ(new_channel_taken, m.extra_channel);
    // One request, taken whole: power, data rate and channel mask.
    ASSERT_EQ(adr_answers.size(), 1u);
    EXPECT_EQ(adr_answers[0] & 7, 7);
    // The LinkADRReq named the extra channel only for the device given it.
    for (const DownlinkRecord& dl : ns.downlinks()) {
      if (dl.dev_addr != m.dev_addr) continue;
      for (const MacCommand& c : dl.mac) {
        if (c.cid != 0x03 || c.data.size() < 3) continue;
        const uint16_t mask = static_cast<uint16_t>(c.data[1] | c.data[2] << 8);
        EXPECT_EQ(mask, m.extra_channel ? 0x000F : 0x0007);
      }
    }
    // The next uplink goes at the rate the network asked for.
    std::optional<UplinkRecord> up = uplink(i);
    ASSERT_TRUE(up);
    EXPECT_GT(up->meta.dr, 0);
  }
}

// One ABP module with ADR on in an EU868 world, the network's ADR on.
class OneModule : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceEntry e;
    e.name = "a";
    e.otaa = false;
    e.dev_addr = 0x26011001;
    e.keys.fnwk_s_int = e.keys.snwk_s_int = e.keys.nwk_s_enc = kNwkSKey;
    e.keys.app_s = kAppSKey;
    ns_.add_device(e);
    ASSERT_TRUE(d_.wait_line(kAt, "Current Work Mode: LoRaWAN.", sec(2)));
    for (const char* c : {"AT+DEVADDR=26011001", "AT+NWKSKEY=112233445566778899AABBCCDDEEFF00",
                          "AT+APPSKEY=0F1E2D3C4B5A69788796A5B4C3D2E1F0", "AT+NJM=0", "AT+JOIN",
                          "AT+DCS=0", "AT+ADR=1"}) {
      d_.write(kAt, std::string(c) + "\r\n");
      ASSERT_TRUE(d_.expect_lines(kAt, {"OK"}, sec(3))) << c;
    }
  }
  void TearDown() override {
    if (HasFailure())
      for (const std::string& line : ns_.log()) std::cerr << "network: " << line << "\n";
  }

  // One uplink; `heard` runs as soon as the network has it (its answer not
  // yet sent).
  std::optional<UplinkRecord> uplink(const std::function<void()>& heard = {}) {
    const size_t before = ns_.uplinks().size();
    d_.write(kAt, "AT+SEND=2:0102\r\n");
    EXPECT_TRUE(d_.expect_lines(kAt, {"OK"}, sec(3)));
    std::optional<UplinkRecord> up = wait_uplink(
        w_.master(), ns_, before, [](const UplinkRecord& r) { return r.device == "a"; }, sec(10));
    EXPECT_TRUE(up);
    if (up && heard) heard();
    EXPECT_TRUE(d_.wait_line(kAt, "+EVT:TX_DONE", sec(10)));
    return up;
  }

  // The last uplink frame the module put on the air.
  const sim::AirFrame* last_frame() const {
    for (auto it = w_.frames().rbegin(); it != w_.frames().rend(); ++it)
      if (it->frame.sender == static_cast<uint32_t>(d_.id())) return &it->frame;
    return nullptr;
  }

  size_t link_adr_reqs_sent() const {
    size_t n = 0;
    for (const DownlinkRecord& dl : ns_.downlinks())
      for (const MacCommand& c : dl.mac) n += c.cid == 0x03 ? 1 : 0;
    return n;
  }

  systest::World w_;
  NetworkServer ns_{RegionId::kEU868};
  Gateway gw_{ns_, w_.master()};
  systest::Device& d_ = w_.start("a", [] {
    systest::DeviceOptions o;
    o.image = "brisola-t";
    o.pins = {{"PB12", 1}};
    return o;
  }());
};

// The gateway is still sending another frame when the answer carrying the
// LinkADRReq is due, so the answer is dropped and the module never hears
// the request: its next uplink carries no LinkADRAns, and the network asks
// again in the answer to it. The module then moves up from DR0 (judged by
// the spreading factor of its frames on the air).
TEST_F(OneModule, UnansweredLinkAdrReqIsAskedAgain) {
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(uplink());
  ns_.adr = true;
  time_us answer_at = 0;
  std::optional<UplinkRecord> up = uplink([&] {
    ASSERT_EQ(link_adr_reqs_sent(), 1u);
    answer_at = ns_.downlinks().back().tx.at;
    // Another transmission of the gateway from 100 ms before the answer
    // until after its start (SF12, 5 bytes: about 1 s), over before the
    // module's next uplink.
    gw_.send_raw(answer_at - 100000, 869525000, 0, Bytes(5, 0x5A));
  });
  ASSERT_TRUE(up);
  bool dropped = false;
  for (const GatewayEvent& ev : gw_.events())
    dropped = dropped || (ev.frame.t >= answer_at && ev.outcome.rfind("dropped", 0) == 0);
  ASSERT_TRUE(dropped) << "the answer went out";
  ASSERT_TRUE(last_frame());
  EXPECT_EQ(last_frame()->sf, 12);

  // The next uplink has no answer to give; the network asks again.
  up = uplink();
  ASSERT_TRUE(up);
  for (const MacCommand& c : up->mac) EXPECT_NE(c.cid, 0x03);
  EXPECT_EQ(link_adr_reqs_sent(), 2u);
  up = uplink();
  ASSERT_TRUE(up);
  bool answered = false;
  for (const MacCommand& c : up->mac)
    answered = answered || (c.cid == 0x03 && !c.data.empty() && (c.data[0] & 7) == 7);
  EXPECT_TRUE(answered) << up->line();
  ASSERT_TRUE(last_frame());
  EXPECT_LT(last_frame()->sf, 12);
  EXPECT_GT(up->meta.dr, 0);
}

// A NewChannelReq queued for the module goes out in the same downlink as the
// network's LinkADRReq: the request's channel mask keeps the new channel on
// (it comes after the NewChannelReq in the frame, when the module holds the
// channel), the module takes both, and its uplinks then use the channel.
TEST_F(OneModule, ChannelAddedInTheSameDownlinkStaysInTheMask) {
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(uplink());
  ns_.adr = true;
  ns_.queue_mac("a", mac::new_channel_req(3, 867100000, 0, 5));
  ASSERT_TRUE(uplink());
  const DownlinkRecord& answer = ns_.downlinks().back();
  std::vector<uint8_t> cids;
  uint16_t mask = 0;
  for (const MacCommand& c : answer.mac) {
    cids.push_back(c.cid);
    if (c.cid == 0x03 && c.data.size() >= 3)
      mask = static_cast<uint16_t>(c.data[1] | c.data[2] << 8);
  }
  ASSERT_EQ(cids, (std::vector<uint8_t>{0x07, 0x03}));
  EXPECT_EQ(mask, 0x000F);
  std::optional<UplinkRecord> up = uplink();
  ASSERT_TRUE(up);
  std::vector<std::pair<uint8_t, uint8_t>> answers;
  for (const MacCommand& c : up->mac)
    if (!c.data.empty()) answers.push_back({c.cid, static_cast<uint8_t>(c.data[0] & 7)});
  EXPECT_EQ(answers, (std::vector<std::pair<uint8_t, uint8_t>>{{0x07, 3}, {0x03, 7}}));
  std::set<uint32_t> freqs;
  for (int i = 0; i < 24; ++i) {
    ASSERT_TRUE(uplink());
    ASSERT_TRUE(last_frame());
    freqs.insert(last_frame()->frequency_hz);
  }
  EXPECT_EQ(freqs, (std::set<uint32_t>{868100000, 868300000, 868500000, 867100000}));
}

}  // namespace
