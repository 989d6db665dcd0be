// The test network's ADR with two LoRaWAN modules of which only one was
// given an extra channel: each LinkADRReq names only the channels its own
// device holds, so both take it (every status bit set) and both move up
// from the lowest data rate; the network does not ask again and again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/gateway.h"
#include "systest/world.h"

namespace {

using namespace sim::network;
using systest::sec;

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

}  // namespace
