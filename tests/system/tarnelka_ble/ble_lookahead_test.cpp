// A device whose BLE radio is off between its own radio events runs ahead of
// the world instead of stopping at every grant, and nothing that happens
// changes for it: advertising Tarnelkas, a Vostrel and a Minacor, each one
// listening after every advertising packet while the others' packets are on
// the air, and a phone scanning actively (its scan requests answered within
// those listening windows), run once with every device stopping at each
// grant (QIV_AIR_LEAD=0) and once with the lookahead, show the same packets
// on the air and the same console output at the same virtual times, with
// far fewer grants.
//
// Every action happens at a fixed virtual time (run_until, then act): a wait
// that stops at a line would stop at a round boundary, which is what the
// lookahead changes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/ble_central.h"
#include "sim/ble_world_radio.h"
#include "systest/world.h"

namespace {

using systest::ms;
using systest::sec;
using systest::time_us;

struct Member {
  const char* name;
  const char* image;
};
const Member kMembers[] = {
    {"t1", "tarnelka"}, {"t2", "tarnelka"}, {"v", "vostrel"}, {"m", "minacor"}};
constexpr int kConsole = 0;

// Restores QIV_AIR_LEAD as it was.
class LeadSetting {
 public:
  explicit LeadSetting(bool lead) {
    if (const char* v = std::getenv("QIV_AIR_LEAD")) saved_ = v;
    if (lead) {
      ::unsetenv("QIV_AIR_LEAD");
    } else {
      ::setenv("QIV_AIR_LEAD", "0", 1);
    }
  }
  ~LeadSetting() {
    if (saved_) {
      ::setenv("QIV_AIR_LEAD", saved_->c_str(), 1);
    } else {
      ::unsetenv("QIV_AIR_LEAD");
    }
  }
  LeadSetting(const LeadSetting&) = delete;
  LeadSetting& operator=(const LeadSetting&) = delete;

 private:
  std::optional<std::string> saved_;
};

struct Outcome {
  std::vector<std::string> frames;
  std::map<std::string, std::vector<std::string>> output;
  size_t scan_responses = 0;  // devices the phone heard a scan response of
  uint64_t grants = 0;
};

Outcome run(bool lead) {
  LeadSetting setting(lead);
  systest::World w;
  std::map<std::string, systest::Device*> dev;
  for (const Member& m : kMembers) {
    systest::DeviceOptions o;
    o.image = m.image;
    o.ports = {kConsole};
    dev[m.name] = &w.start(m.name, o);
  }
  sim::ble::WorldRadio radio(w.master());
  sim::ble::Central phone(radio, {0x01, 0x02, 0x03, 0x04, 0x05, 0xC6});

  const time_us t0 = w.now();
  w.run_until(t0 + sec(2));
  phone.start_scan(true);
  for (int k = 0; k < 4; ++k) {
    w.run_until(t0 + sec(3 + 4 * k) + ms(137 * k));
    for (const Member& m : kMembers) dev[m.name]->write(kConsole, "AT\r\n");
  }
  w.run_until(t0 + sec(20));
  phone.stop_scan();
  w.run_until(t0 + sec(40));

  Outcome out;
  for (const auto& r : w.frames()) {
    const sim::AirFrame& f = r.frame;
    std::ostringstream o;
    o << sim::world::format_time(r.t) << " " << f.sender << (f.cut ? " cut " : " ")
      << f.frequency_hz << " " << f.start_us << ".." << f.end_us << " "
      << systest::hex(f.payload, f.len < sizeof f.payload ? f.len : sizeof f.payload);
    out.frames.push_back(o.str());
  }
  for (const Member& m : kMembers) {
    for (const auto& c : dev[m.name]->chunks(kConsole))
      out.output[m.name].push_back(sim::world::format_time(c.t) + " " + c.bytes);
  }
  for (const auto& d : phone.devices())
    if (!d.scan_rsp.empty()) ++out.scan_responses;
  out.grants = w.master().grants();
  return out;
}

// The first place where two transcripts differ, with a little context.
testing::AssertionResult same(const std::vector<std::string>& stepwise,
                              const std::vector<std::string>& ahead) {
  size_t i = 0;
  while (i < stepwise.size() && i < ahead.size() && stepwise[i] == ahead[i]) ++i;
  if (i == stepwise.size() && i == ahead.size()) return testing::AssertionSuccess();
  auto r = testing::AssertionFailure();
  r << "differ at entry " << i << " (" << stepwise.size() << " stepwise, " << ahead.size()
    << " with lookahead)\n";
  for (size_t k = i >= 2 ? i - 2 : 0; k < i; ++k) r << "  both:      " << stepwise[k] << "\n";
  for (size_t k = i; k < i + 3; ++k) {
    if (k < stepwise.size()) r << "  stepwise:  " << stepwise[k] << "\n";
    if (k < ahead.size()) r << "  lookahead: " << ahead[k] << "\n";
  }
  return r;
}

TEST(BleLookahead, AdvertisersAndAScanningPhoneAreTheSameWithAndWithoutTheLookahead) {
  for (const Member& m : kMembers) {
    if (!systest::image_available(m.image)) GTEST_SKIP() << m.image << " not built";
  }
  const Outcome stepwise = run(false);
  const Outcome ahead = run(true);
  RecordProperty("grants_stepwise", std::to_string(stepwise.grants));
  RecordProperty("grants_lookahead", std::to_string(ahead.grants));

  EXPECT_TRUE(same(stepwise.frames, ahead.frames)) << "packets on the air";
  for (const Member& m : kMembers)
    EXPECT_TRUE(same(stepwise.output.at(m.name), ahead.output.at(m.name)))
        << "output of " << m.name;
  // The scenario does what it is meant to: many packets, answered scans,
  // every module answering on its console.
  EXPECT_GE(stepwise.frames.size(), 200u);
  EXPECT_GE(stepwise.scan_responses, 1u);
  for (const Member& m : kMembers) EXPECT_GE(stepwise.output.at(m.name).size(), 4u) << m.name;
  // The idle loop task blocks until work comes, so stepping has few kernel
  // ticks left to skip; the lookahead never costs grants of its own.
  EXPECT_LE(ahead.grants, stepwise.grants)
      << "stepwise " << stepwise.grants << ", with lookahead " << ahead.grants;
}

}  // namespace
