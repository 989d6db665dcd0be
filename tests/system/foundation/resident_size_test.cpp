// An image program that runs for days in a world keeps its size: nothing the
// simulated chip, a stand-in or a device model keeps may grow with each sleep
// and wake-up, each line a host sends or each uplink.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "network/gateway.h"
#include "systest/world.h"

namespace {

using systest::World;

// The resident size of a process in kB (VmRSS), or -1.
long resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A host that polls its module every 2 s: between the lines the module is
// idle (asleep, in low-power mode where the image has it), and each line
// wakes it, so a day is tens of thousands of sleeps and wake-ups.
TEST(ResidentSize, AModulePolledAllDayDoesNotGrow) {
#if defined(__SANITIZE_ADDRESS__)
  // The address checker's shadow and quarantine set the resident size of a
  // sanitized program, and a day runs too slowly under it: the plain build
  // measures.
  GTEST_SKIP() << "resident size is measured in the build without sanitizers";
#endif
  constexpr sim::time_us kSecond = 1000 * 1000;
  constexpr sim::time_us kHour = 3600 * kSecond;
  constexpr sim::time_us kPoll = 2 * kSecond;
  // Well below what a day of wake-ups would add if each kept a few bytes,
  // well above the allocator's own moves.
  constexpr long kMostGrowthKb = 256;
  struct Case {
    const char* image;
    int port;  // the AT port
    std::vector<const char*> setup;
    const char* poll;
    std::vector<std::string> devices;  // models beside the chip (--device)
    std::vector<int> ports;            // the world's ports (not the models')
  };
  const Case cases[] = {
      {"brisola-t", 2, {"AT+LPM=1"}, "AT", {}, {0, 1, 2, 3}},
      {"tarnelka", 0, {}, "AT", {}, {0, 1, 2, 3}},
      {"minacor", 0, {}, "AT", {}, {0, 1, 2, 3}},
      // A command to the cellular modem, which answers it.
      {"vostrel", 0, {}, "ATCELL+CSQ", {"cellular-modem@uart1"}, {0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    World w;
    systest::DeviceOptions o;
    o.image = c.image;
    o.ports = c.ports;
    for (const std::string& device : c.devices)
      o.extra_args.insert(o.extra_args.end(), {"--device", device});
    systest::Device& d = w.start("m", o);
    w.run_for(20 * kSecond);  // started (the Vostrel's modem takes 10 s)
    d.take(c.port);
    for (const char* line : c.setup) {
      d.write(c.port, std::string(line) + "\r\n");
      ASSERT_TRUE(d.wait_line(c.port, "OK", kPoll)) << line;
    }
    // One poll: the line, its answer, then quiet until the next one.
    auto poll_for = [&](sim::time_us duration) {
      const sim::time_us end = w.now() + duration;
      while (w.now() < end) {
        const sim::time_us next = w.now() + kPoll;
        d.write(c.port, std::string(c.poll) + "\r\n");
        if (!d.wait_line(c.port, "OK", kPoll)) return false;
        d.take(c.port);
        w.run_until(next);
      }
      return true;
    };
    ASSERT_TRUE(poll_for(kHour));  // everything made once at start-up is there
    const pid_t pid = w.master().pid(d.id());
    const long before = resident_kb(pid);
    ASSERT_GT(before, 0);
    ASSERT_TRUE(poll_for(24 * kHour));
    ASSERT_TRUE(d.alive());
    const long after = resident_kb(pid);
    std::printf("%s: %ld kB after an hour, %ld kB a day later\n", c.image, before, after);
    EXPECT_LE(after - before, kMostGrowthKb)
        << before << " kB after an hour, " << after << " kB a day later";
  }
}

// A joined module in low-power mode that sends an uplink every 5 s (its
// certification mode) enters a stop mode about once a second (the uplink,
// its receive windows): a day of it is about a hundred thousand sleeps and
// wake-ups, so that a few bytes kept for each would show as megabytes.
TEST(ResidentSize, AModuleSleepingAndWakingAllDayDoesNotGrow) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident size is measured in the build without sanitizers";
#endif
  namespace net = sim::network;
  constexpr sim::time_us kHour = 3600ull * 1000 * 1000;
  constexpr sim::time_us kSecond = 1000 * 1000;
  constexpr long kMostGrowthKb = 256;
  constexpr int kAt = 2;

  World w;
  net::NetworkServer ns(net::RegionId::kEU868);
  net::Gateway gw(ns, w.master());
  net::DeviceEntry e;
  e.name = "a";
  e.dev_eui = 0x0202020202020202ull;
  e.join_eui = 0x0101010101010101ull;
  e.app_key = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
               0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
  ns.add_device(e);

  systest::DeviceOptions o;
  o.image = "brisola-t";
  o.pins = {{"PB12", 1}};
  systest::Device& d = w.start("a", o);
  ASSERT_TRUE(d.wait_line(kAt, "Current Work Mode: LoRaWAN.", 2 * kSecond));
  for (const char* line :
       {"AT+DEVEUI=0202020202020202", "AT+APPEUI=0101010101010101",
        "AT+APPKEY=2B7E151628AED2A6ABF7158809CF4F3C", "AT+LPM=1", "AT+CERTIF=1"}) {
    d.write(kAt, std::string(line) + "\r\n");
    ASSERT_TRUE(d.wait_line(kAt, "OK", 2 * kSecond)) << line;
  }
  w.run_for(kHour);
  const pid_t pid = w.master().pid(d.id());
  const long before = resident_kb(pid);
  ASSERT_GT(before, 0);
  const size_t uplinks_before = ns.uplinks().size();
  w.run_for(24 * kHour);
  ASSERT_TRUE(d.alive());
  const long after = resident_kb(pid);
  const size_t uplinks = ns.uplinks().size() - uplinks_before;
  std::printf("%zu uplinks in a day; %ld kB after an hour, %ld kB a day later\n", uplinks, before,
              after);
  // The module kept its pace all day (one uplink every 5 s, give or take).
  EXPECT_GT(uplinks, 24u * 3600 / 5 * 9 / 10);
  EXPECT_LE(after - before, kMostGrowthKb)
      << before << " kB after an hour, " << after << " kB a day later";
}

}  // namespace
