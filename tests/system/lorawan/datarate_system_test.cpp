// The data rate a user sets against what goes on the air: a rate set after a
// restart is the rate of the next uplink on every band, a payload is judged
// against the rate its frame will use, and a pinned channel's own rate serves
// only while the channel is pinned. Judged by the frames the test network
// received and by the reply words.
#include <gtest/gtest.h>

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

class DataRate : public ::testing::Test {
 protected:
  void start(RegionId region, int strap, const std::string& name = "a") {
    systest::DeviceOptions o;
    o.image = "brisola-t";
    o.pins = {{"PB12", strap}};
    d_ = &w_.start(name, o);
    ASSERT_TRUE(d_->wait_line(kAt, "Current Work Mode: LoRaWAN.", sec(2)));
    ns_ = std::make_unique<NetworkServer>(region);
    gw_ = std::make_unique<Gateway>(*ns_, w_.master());
  }

  // One command and exactly its reply: the error word, "OK", or a query's
  // line and "OK".
  testing::AssertionResult at(const std::string& command, const std::string& reply = "OK") {
    d_->write(kAt, command + "\r\n");
    std::vector<std::string> lines = {reply};
    if (reply != "OK" && reply.rfind("AT_", 0) != 0) lines.push_back("OK");
    return d_->expect_lines(kAt, lines, sec(3));
  }

  void abp() {
    ns_->add_device(abp_device(d_->name()));
    ASSERT_TRUE(each(kAbpSession, [&](const std::string& c) { return at(c); }));
    ASSERT_TRUE(at("AT+JOIN"));
  }

  void restart() {
    ASSERT_TRUE(d_->quiet(kAt, sec(1)));  // the session is stored
    d_->restart();
    ASSERT_TRUE(d_->wait_line(kAt, "Current Work Mode: LoRaWAN.", sec(2)));
  }

  // One send and the uplink the network received for it (none when the
  // reply is an error word other than AT_PARAM_ERROR, which still sends an
  // empty frame).
  std::optional<UplinkRecord> send(const std::string& command, const std::string& reply = "OK") {
    const size_t before = ns_->uplinks().size();
    EXPECT_TRUE(at(command, reply));
    const std::string name = d_->name();
    std::optional<UplinkRecord> up = wait_uplink(
        w_.master(), *ns_, before, [&](const UplinkRecord& r) { return r.device == name; },
        sec(10));
    if (up) {
      EXPECT_TRUE(d_->wait_line(kAt, "+EVT:TX_DONE", sec(10)));
    }
    return up;
  }

  static std::string payload(size_t n) { return std::string(2 * n, 'A'); }

  systest::World w_;
  std::unique_ptr<NetworkServer> ns_;
  std::unique_ptr<Gateway> gw_;
  systest::Device* d_ = nullptr;
};

// Fixed-plan bands (and EU868 alike) with ADR off: the rate set after a restart reads back and
// carries a payload only it (not the band's default) takes.
TEST_F(DataRate, RateSetAfterARestartIsTheUplinkRateOnFixedPlans) {
  struct Case {
    const char* band;  // AT+BAND
    RegionId region;
    int strap;  // PB12: 1 high band, 0 low band
    int dr;
    size_t fits;  // fits `dr`, not the band's default rate
  };
  const Case cases[] = {
      {"5", RegionId::kUS915, 1, 1, 53},
      {"6", RegionId::kAU915, 1, 3, 53},
      {"1", RegionId::kCN470_20A, 0, 3, 100},
      {"4", RegionId::kEU868, 1, 3, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.band);
    start(c.region, c.strap, std::string("band") + c.band);
    ASSERT_TRUE(at(std::string("AT+BAND=") + c.band));
    abp();
    // A session under the factory setting (ADR on), then ADR off just
    // before the restart.
    ASSERT_TRUE(at("AT+DCS=0"));
    ASSERT_TRUE(send("AT+SEND=2:01"));
    ASSERT_TRUE(at("AT+ADR=0"));
    restart();
    ASSERT_TRUE(at("AT+ADR=?", "AT+ADR=0"));
    const std::string dr = std::to_string(c.dr);
    ASSERT_TRUE(at("AT+DR=" + dr));
    ASSERT_TRUE(at("AT+DR=?", "AT+DR=" + dr));
    std::optional<UplinkRecord> up = send("AT+SEND=2:" + payload(c.fits));
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, "ok");
    EXPECT_EQ(up->meta.dr, c.dr);
    EXPECT_EQ(up->payload.size(), c.fits);
    EXPECT_TRUE(at("AT+DR=?", "AT+DR=" + dr));
    // And again after a second restart, without setting it.
    restart();
    EXPECT_TRUE(at("AT+DR=?", "AT+DR=" + dr));
    up = send("AT+SEND=2:" + payload(c.fits));
    ASSERT_TRUE(up);
    EXPECT_EQ(up->meta.dr, c.dr);
    d_->kill();
  }
}

// EU868 ABP with ADR on and no LinkADRReq yet: the MAC sends at the lowest
// rate whatever the rate set, and a payload is judged against the rate its
// frame goes out at. One that does not fit is refused with AT_PARAM_ERROR
// and an empty frame (carrying what the MAC has to say) goes instead; one
// that fits goes whole; a long packet is cut to that rate's room.
TEST_F(DataRate, PayloadIsJudgedAgainstTheRateOfItsFrame) {
  start(RegionId::kEU868, 1);
  abp();
  ASSERT_TRUE(at("AT+DCS=0"));
  ASSERT_TRUE(at("AT+ADR=?", "AT+ADR=1"));
  ASSERT_TRUE(at("AT+DR=5"));
  // The room of EU868's rates: DR0-2 carry 51 bytes, DR3 115, DR4-5 222.
  auto room = [](int dr) -> size_t { return dr <= 2 ? 51 : dr == 3 ? 115 : 222; };
  struct Case {
    size_t len;
  };
  const Case cases[] = {{100}, {51}, {52}, {115}, {1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    const size_t before = ns_->uplinks().size();
    d_->write(kAt, "AT+SEND=2:" + payload(c.len) + "\r\n");
    std::optional<UplinkRecord> up = wait_uplink(
        w_.master(), *ns_, before, [](const UplinkRecord& r) { return r.device == "a"; }, sec(10));
    ASSERT_TRUE(up) << "nothing sent";
    EXPECT_EQ(up->status, "ok");
    const bool fits = c.len <= room(up->meta.dr);
    EXPECT_TRUE(d_->expect_lines(kAt, {fits ? "OK" : "AT_PARAM_ERROR"}, sec(1)));
    EXPECT_TRUE(d_->wait_line(kAt, "+EVT:TX_DONE", sec(10)));
    EXPECT_EQ(up->payload.size(), fits ? c.len : 0u);
    EXPECT_EQ(up->fport.has_value(), fits);
    // The rate in use reads back.
    EXPECT_TRUE(at("AT+DR=?", "AT+DR=" + std::to_string(up->meta.dr)));
  }

  // A long packet: every fragment fits the rate its frame goes out at, and
  // together they carry the whole packet.
  const size_t before = ns_->uplinks().size();
  ASSERT_TRUE(at("AT+DR=5"));
  ASSERT_TRUE(at("AT+LPSEND=2:0:" + payload(200)));
  ASSERT_TRUE(w_.run_until(
      [&] {
        size_t got = 0;
        for (size_t i = before; i < ns_->uplinks().size(); ++i) {
          const UplinkRecord& r = ns_->uplinks()[i];
          if (r.payload.size() > 6) got += r.payload.size() - 6;
        }
        return got >= 200;
      },
      sec(120)));
  for (size_t i = before; i < ns_->uplinks().size(); ++i) {
    const UplinkRecord& r = ns_->uplinks()[i];
    EXPECT_EQ(r.status, "ok");
    EXPECT_LE(r.payload.size(), room(r.meta.dr));
  }
}

// US915 with ADR on: a pinned 500 kHz channel takes only DR4, so its
// uplinks go at DR4 while it is pinned; once the pin moves to a 125 kHz
// channel or ends, the rate it replaced (the user's DR0) is the uplink rate
// again.
TEST_F(DataRate, PinnedChannelRateLastsOnlyWhileThePinNeedsIt) {
  start(RegionId::kUS915, 1);
  ASSERT_TRUE(at("AT+BAND=5"));
  ns_->add_device(otaa_device("a"));
  ASSERT_TRUE(at("AT+NJM=1"));
  ASSERT_TRUE(each(kOtaaIdentity, [&](const std::string& c) { return at(c); }));
  ASSERT_TRUE(at("AT+MASK=0001"));
  ASSERT_TRUE(at("AT+ADR=?", "AT+ADR=1"));
  ASSERT_TRUE(at("AT+DR=0"));
  ASSERT_TRUE(at("AT+JOIN=1:0:10:8"));
  ASSERT_TRUE(d_->wait_line(kAt, "+EVT:JOINED", sec(60)));
  ASSERT_TRUE(d_->quiet(kAt, sec(1)));
  struct Step {
    const char* command;
    uint32_t freq;  // 0: any channel of sub-band 1
    int dr;
  };
  const Step steps[] = {
      {"AT+CHS=903000000", 903000000, 4},
      {"AT+CHS=902300000", 902300000, 0},
      {"AT+CHS=903000000", 903000000, 4},
      {"AT+CHS=0", 0, 0},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.command);
    ASSERT_TRUE(at(st.command));
    for (int i = 0; i < 2; ++i) {
      std::optional<UplinkRecord> up = send("AT+SEND=2:0102");
      ASSERT_TRUE(up);
      EXPECT_EQ(up->status, "ok");
      EXPECT_EQ(up->meta.dr, st.dr);
      if (st.freq != 0) {
        EXPECT_EQ(up->meta.freq, st.freq);
      } else {
        EXPECT_GE(up->meta.freq, 902300000u);
        EXPECT_LE(up->meta.freq, 903700000u);
      }
    }
    EXPECT_TRUE(at("AT+DR=?", "AT+DR=" + std::to_string(st.dr)));
  }
}

// RX1 data-rate offsets 6 and 7 (AS923, IN865) raise the RX1 rate above the
// uplink's, to DR5 at most. The network's join accept sets the offset; a
// confirmed uplink at DR4 and DR5 is acknowledged in RX1 at the rate the
// network computes, which the module must listen at to take it.
TEST_F(DataRate, Rx1OffsetsSixAndSevenAnswerAtDr5AtMost) {
  struct Case {
    const char* band;
    RegionId region;
    uint8_t offset;
  };
  const Case cases[] = {
      {"8", RegionId::kAS923_1, 6},  {"8", RegionId::kAS923_1, 7},  {"9", RegionId::kAS923_2, 6},
      {"9", RegionId::kAS923_2, 7},  {"10", RegionId::kAS923_3, 6}, {"10", RegionId::kAS923_3, 7},
      {"11", RegionId::kAS923_4, 6}, {"11", RegionId::kAS923_4, 7}, {"3", RegionId::kIN865, 6},
      {"3", RegionId::kIN865, 7},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("band ") + c.band + " offset " + std::to_string(c.offset));
    start(c.region, 1, "m" + std::to_string(k++));
    ns_->join_rx1_dr_offset = c.offset;
    ns_->add_device(otaa_device(d_->name()));
    ASSERT_TRUE(at(std::string("AT+BAND=") + c.band));
    ASSERT_TRUE(at("AT+NJM=1"));
    ASSERT_TRUE(each(kOtaaIdentity, [&](const std::string& cmd) { return at(cmd); }));
    ASSERT_TRUE(at("AT+JOIN=1:0:10:8"));
    ASSERT_TRUE(d_->wait_line(kAt, "+EVT:JOINED", sec(60)));
    ASSERT_TRUE(d_->quiet(kAt, sec(1)));
    ASSERT_TRUE(at("AT+ADR=0"));
    ASSERT_TRUE(at("AT+DCS=0"));
    ASSERT_TRUE(at("AT+CFM=1"));
    for (int dr : {4, 5}) {
      SCOPED_TRACE("DR" + std::to_string(dr));
      ASSERT_TRUE(at("AT+DR=" + std::to_string(dr)));
      const size_t downs = ns_->downlinks().size();
      const size_t before = ns_->uplinks().size();
      ASSERT_TRUE(at("AT+SEND=2:01"));
      std::optional<UplinkRecord> up = wait_uplink(w_.master(), *ns_, before, {}, sec(10));
      ASSERT_TRUE(up);
      EXPECT_EQ(up->meta.dr, dr);
      EXPECT_TRUE(d_->wait_line(kAt, "+EVT:SEND_CONFIRMED_OK", sec(10)));
      ASSERT_GT(ns_->downlinks().size(), downs);
      EXPECT_EQ(ns_->downlinks().back().tx.what, "RX1");
      EXPECT_EQ(ns_->downlinks().back().tx.dr, 5);
    }
    d_->kill();
  }
}

}  // namespace
