// A module kept busy on its AT port (the whole command list printed again
// and again, hundreds of short lines behind it) still hears what it waits
// for: the LoRaWAN exchange in flight ends with its event and the next
// uplink goes on the air, a join is answered, and every point-to-point frame
// sent to it is received. The test network and the frames on the air judge.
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

constexpr uint32_t kDevAddr = 0x26011234;
const std::array<uint8_t, 16> kNwkSKey = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                          0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};
const std::array<uint8_t, 16> kAppSKey = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                                          0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
const std::array<uint8_t, 16> kAppKey = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                                         0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};

struct Image {
  const char* name;
  int at_port;
};
constexpr Image kBrisola{"brisola-t", 2};
constexpr Image kSaffrond{"saffrond", 2};
constexpr Image kTarnelka{"tarnelka", 0};
constexpr Image kQuenlar{"quenlarlp-sip", 2};

Device& start(World& w, const std::string& name, const Image& image) {
  systest::DeviceOptions o;
  o.image = image.name;
  o.ports = {image.at_port};
  const std::string n = image.name;
  if (n == "brisola-t" || n == "quenlarlp-sip") o.pins = {{"PB12", 1}};
  Device& d = w.start(name, o);
  EXPECT_TRUE(d.wait_line(image.at_port, "Current Work Mode: LoRaWAN.", sec(3)));
  return d;
}

void at(Device& d, int port, const std::string& cmd, const std::vector<std::string>& lines) {
  d.write(port, cmd + "\r\n");
  EXPECT_TRUE(d.expect_lines(port, lines, sec(3))) << d.name() << ": " << cmd;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ----------------------------------------------------------- LoRaWAN ----

// A world with the test network (EU868) for one module.
struct NetworkWorld {
  World w;
  NetworkServer ns{RegionId::kEU868};
  Gateway gw{ns, w.master()};

  void abp(Device& d, int port) {
    DeviceEntry e;
    e.name = d.name();
    e.otaa = false;
    e.dev_addr = kDevAddr;
    e.keys.fnwk_s_int = e.keys.snwk_s_int = e.keys.nwk_s_enc = kNwkSKey;
    e.keys.app_s = kAppSKey;
    ns.add_device(e);
    at(d, port, "AT+DEVADDR=26011234", {"OK"});
    at(d, port, "AT+NWKSKEY=112233445566778899AABBCCDDEEFF00", {"OK"});
    at(d, port, "AT+APPSKEY=0F1E2D3C4B5A69788796A5B4C3D2E1F0", {"OK"});
    at(d, port, "AT+NJM=0", {"OK"});
    at(d, port, "AT+DCS=0", {"OK"});
  }

  // The payloads of the device's uplinks the network took.
  std::vector<Bytes> payloads_heard(const std::string& device) const {
    std::vector<Bytes> out;
    for (const UplinkRecord& r : ns.uplinks()) {
      if (r.device == device && r.status == "ok" && r.fport) out.push_back(r.payload);
    }
    return out;
  }
};

// An uplink, then a burst of commands written at once while its exchange is
// in flight; the exchange must end and the next uplink go on the air.
// - Hundreds of short lines behind two command lists: the receive events
//   outnumber the queue's slots when the radio's TX done comes.
// - Six command lists right after the send: their answers run past both
//   receive windows; four: past the first one.
TEST(LoRaWanUnderLoad, TheExchangeInFlightEndsAndTheNextUplinkGoesOut) {
  std::string flood;
  flood += "AT?\r\nAT?\r\n";
  for (int i = 0; i < 300; ++i) flood += "AT\r\n";
  std::string late;
  for (int i = 0; i < 6; ++i) late += "AT?\r\n";
  const std::string between = "AT?\r\nAT?\r\nAT?\r\nAT?\r\n";
  struct Case {
    Image image;
    const char* what;
    std::string burst;
  };
  const std::vector<Case> cases = {
      {kBrisola, "queue full of serial events", flood},
      {kSaffrond, "queue full of serial events", flood},
      {kTarnelka, "queue full of serial events", flood},
      {kBrisola, "TX done handled after both windows", late},
      {kSaffrond, "TX done handled after both windows", late},
      {kTarnelka, "TX done handled after both windows", late},
      {kBrisola, "TX done handled after the first window", between},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image.name) + ": " + c.what);
    NetworkWorld nw;
    const std::string name = "m";
    Device& d = start(nw.w, name, c.image);
    const int port = c.image.at_port;
    nw.abp(d, port);
    d.write(port, "AT+SEND=2:01\r\n" + c.burst);
    ASSERT_TRUE(d.wait_line(port, "+EVT:TX_DONE", sec(60))) << d.unread(port).substr(0, 200);
    // Everything written has been answered before the next send (the TX
    // done may come while the lists are still being written).
    bool settled = false;
    for (int i = 0; i < 20 && !settled; ++i) settled = d.quiet(port, sec(1));
    ASSERT_TRUE(settled);
    d.take(port);
    at(d, port, "AT+SEND=2:02", {"OK"});
    EXPECT_TRUE(d.wait_line(port, "+EVT:TX_DONE", sec(10)));
    EXPECT_EQ(nw.payloads_heard(name), (std::vector<Bytes>{{0x01}, {0x02}}));
  }
}

// A join whose accept comes while the module prints the command list again
// and again, each list asked for after the previous answer.
TEST(LoRaWanUnderLoad, AJoinAnsweredWhilePrintingLongAnswersCompletes) {
  for (const Image& image : {kBrisola, kSaffrond, kTarnelka}) {
    SCOPED_TRACE(image.name);
    NetworkWorld nw;
    const std::string name = "j";
    Device& d = start(nw.w, name, image);
    const int port = image.at_port;
    DeviceEntry e;
    e.name = name;
    e.dev_eui = 0x0202020202020202ull;
    e.join_eui = 0x0101010101010101ull;
    e.app_key = kAppKey;
    nw.ns.add_device(e);
    at(d, port, "AT+DEVEUI=0202020202020202", {"OK"});
    at(d, port, "AT+APPEUI=0101010101010101", {"OK"});
    at(d, port, "AT+APPKEY=2B7E151628AED2A6ABF7158809CF4F3C", {"OK"});
    at(d, port, "AT+NJM=1", {"OK"});
    at(d, port, "AT+JOIN=1:0:10:8", {"OK"});
    bool joined = false;
    for (int i = 0; i < 20 && !joined; ++i) {
      d.write(port, "AT?\r\n");
      // The list ends with the reply word.
      ASSERT_TRUE(d.wait_line(port, "OK", sec(10)));
      joined = d.output(port).find("+EVT:JOINED") != std::string::npos;
    }
    ASSERT_TRUE(d.quiet(port, sec(1)));
    const std::string out = d.output(port);
    ASSERT_TRUE(joined || out.find("+EVT:JOINED") != std::string::npos)
        << out.substr(out.size() > 400 ? out.size() - 400 : 0);
    d.take(port);
    at(d, port, "AT+SEND=2:03", {"OK"});
    EXPECT_TRUE(d.wait_line(port, "+EVT:TX_DONE", sec(10)));
    EXPECT_EQ(nw.payloads_heard(name), (std::vector<Bytes>{{0x03}}));
  }
}

// -------------------------------------------------------------- P2P -----

// Twenty frames sent to a module that is asked for the command list again
// and again: each frame's end comes while it prints. A Brisola-T sends.
TEST(P2pUnderLoad, EveryFrameIsReceivedWhilePrintingLongAnswers) {
  for (const Image& image : {kBrisola, kQuenlar, kTarnelka}) {
    SCOPED_TRACE(image.name);
    World w;
    Device& rx = start(w, "rx", image);
    Device& tx = start(w, "tx", kBrisola);
    for (auto [d, port] : {std::pair<Device*, int>{&rx, image.at_port}, {&tx, kBrisola.at_port}}) {
      d->write(port, "AT+NWM=0\r\n");
      ASSERT_TRUE(d->wait_output(port, "OK", sec(1)));
      ASSERT_TRUE(d->wait_line(port, "Current Work Mode: LoRa P2P.", sec(3)));
      at(*d, port, "AT+P2P=869100000:9:125:1:10:14", {"OK"});
    }
    const int port = image.at_port;
    at(rx, port, "AT+PRECV=65534", {"OK"});
    rx.take(port);
    constexpr int kFrames = 20;
    std::string load = "AT?\r\nAT?\r\n";
    for (int i = 0; i < 300; ++i) load += "AT\r\n";
    for (int i = 0; i < kFrames; ++i) {
      rx.write(port, load);
      w.run_for(ms(300));
      char payload[16];
      snprintf(payload, sizeof payload, "C0DE%04X", i);
      at(tx, kBrisola.at_port, std::string("AT+PSEND=") + payload, {"OK"});
      ASSERT_TRUE(tx.wait_line(kBrisola.at_port, "+EVT:TXP2P DONE", sec(3)));
      w.run_for(sec(2));
    }
    ASSERT_TRUE(rx.quiet(port, sec(2)));
    const std::string out = rx.output(port);
    EXPECT_EQ(count(out, "+EVT:RXP2P:"), static_cast<size_t>(kFrames));
    // An event line never splits a line of the answer it came during.
    for (size_t at = out.find("+EVT:RXP2P:"); at != std::string::npos;
         at = out.find("+EVT:RXP2P:", at + 1)) {
      EXPECT_TRUE(at == 0 || out[at - 1] == '\n') << out.substr(at > 80 ? at - 80 : 0, 160);
    }
    for (int i = 0; i < kFrames; ++i) {
      char payload[16];
      snprintf(payload, sizeof payload, "C0DE%04X", i);
      EXPECT_NE(out.find(std::string(":") + payload + "\r\n"), std::string::npos) << payload;
    }
  }
}

}  // namespace
