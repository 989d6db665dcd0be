// A world with the test network that runs for a week keeps its size: the
// network's log goes to its file as it comes and the network keeps only its
// latest records and each device's state, so qivsim after seven days of
// uplinks is about as large as after one.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "hostutil/tempdir.h"
#include "systest/world.h"

namespace {

struct WorldRun {
  int status = -1;
  long peak_kb = -1;  // the largest resident size qivsim had (ru_maxrss)
  size_t uplinks = 0;
};

// qivsim with one joined module in low-power mode sending an uplink every
// 5 s (its certification mode) for `duration` of virtual time.
WorldRun run_world(const std::string& dir, const std::string& duration) {
  std::ofstream(dir + "/net.txt") << "region EU868\n"
                                  << "otaa a 0202020202020202 0101010101010101 "
                                     "2B7E151628AED2A6ABF7158809CF4F3C\n";
  const std::string world = dir + "/world-" + duration;
  const std::string log = dir + "/net-" + duration + ".log";
  std::vector<std::string> args = {
      systest::image_path("qivsim"),
      "--dir",
      world,
      "--run-for",
      duration,
      "--network",
      dir + "/net.txt",
      "--network-log",
      log,
      "--pin",
      "a=PB12=1",
      "--ports",
      "a=0",
      "--input",
      "a=AT+DEVEUI=0202020202020202\\r\\nAT+APPEUI=0101010101010101\\r\\n"
      "AT+APPKEY=2B7E151628AED2A6ABF7158809CF4F3C\\r\\nAT+LPM=1\\r\\nAT+CERTIF=1\\r\\n",
      "a=brisola-t"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  WorldRun r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &r.status, 0, &usage) != pid) return r;
  r.peak_kb = usage.ru_maxrss;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(" up ") != std::string::npos &&
        line.find("UnconfirmedUp a ") != std::string::npos)
      ++r.uplinks;
  return r;
}

TEST(QivsimResidentSize, AWeekWithTheNetworkStaysAsLargeAsADay) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident size is measured in the build without sanitizers";
#endif
  hostutil::TempDir dir("qiv-week", "/tmp");
  const WorldRun day = run_world(dir.path(), "1d");
  const WorldRun week = run_world(dir.path(), "7d");
  ASSERT_TRUE(WIFEXITED(day.status) && WEXITSTATUS(day.status) == 0) << day.status;
  ASSERT_TRUE(WIFEXITED(week.status) && WEXITSTATUS(week.status) == 0) << week.status;
  std::printf("a day: %zu uplinks, %ld kB; a week: %zu uplinks, %ld kB\n", day.uplinks, day.peak_kb,
              week.uplinks, week.peak_kb);
  // The module kept its pace (an uplink every 5 s, give or take), so the
  // week's six more days are about a hundred thousand more frames.
  EXPECT_GT(day.uplinks, 24u * 3600 / 5 * 9 / 10);
  EXPECT_GT(week.uplinks, 7 * day.uplinks * 9 / 10);
  // A few bytes kept per frame would be hundreds of kB more for the week;
  // the bound is well above the allocator's own moves. (The module's AT port
  // is on no pseudo-terminal: what nobody reads there is kept, up to 1 MiB.)
  constexpr long kMostGrowthKb = 256;
  EXPECT_LE(week.peak_kb - day.peak_kb, kMostGrowthKb)
      << day.peak_kb << " kB after a day, " << week.peak_kb << " kB after a week";
}

}  // namespace
