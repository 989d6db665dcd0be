// An image program that runs for days in a world keeps its size: nothing the
// simulated chip or a stand-in keeps may grow with each sleep and wake-up
// of an idle module.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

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

TEST(ResidentSize, AnIdleModuleDoesNotGrowOverADay) {
#if defined(__SANITIZE_ADDRESS__)
  // The address checker's shadow and quarantine set the resident size of a
  // sanitized program, and a day runs too slowly under it: the plain build
  // measures.
  GTEST_SKIP() << "resident size is measured in the build without sanitizers";
#endif
  constexpr sim::time_us kHour = 3600ull * 1000 * 1000;
  // Well below what a day of sleeps would add if each kept a few bytes
  // (tens of thousands of them), well above the allocator's own moves.
  constexpr long kMostGrowthKb = 256;
  for (const char* image : {"brisola-t", "minacor", "tarnelka"}) {
    SCOPED_TRACE(image);
    World w;
    systest::Device& d = w.start("m", image);
    w.run_for(kHour);  // everything made once at start-up is there
    const pid_t pid = w.master().pid(d.id());
    const long before = resident_kb(pid);
    ASSERT_GT(before, 0);
    w.run_for(24 * kHour);
    ASSERT_TRUE(d.alive());
    const long after = resident_kb(pid);
    std::printf("%s: %ld kB after an hour, %ld kB a day later\n", image, before, after);
    EXPECT_LE(after - before, kMostGrowthKb)
        << before << " kB after an hour, " << after << " kB a day later";
  }
}

}  // namespace
