// Channel choice with the real pseudo-random generator: over many uplinks
// and join requests every channel a plan offers is used, each about equally
// often, in every region and every CN470 plan. The MAC draws other numbers
// between two channel choices (back-offs, retransmission delays), always as
// many, so the choices are also taken a fixed number of draws apart.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "region_test_support.h"
#include "utilities.h"

namespace region_test {
namespace {

struct DrawCase {
  const char* name;
  LoRaMacRegion_t region;
  bool joined;
  int8_t datarate;
  int cn470JoinChannel;  // CN470: the common join channel of the accept (-1: none)
  bool cfList;           // dynamic plans: five channels added by a CFList
  size_t channels;       // channels the plan offers for this draw
};

// Pearson's statistic of the counts against equal shares.
double ChiSquare(const std::map<uint8_t, int>& counts, size_t cells) {
  double total = 0;
  for (const auto& [channel, n] : counts) total += n;
  const double expected = total / static_cast<double>(cells);
  double x2 = 0;
  for (const auto& [channel, n] : counts) x2 += (n - expected) * (n - expected) / expected;
  return x2 + static_cast<double>(cells - counts.size()) * expected;
}

class ChannelDraws : public RegionTest {
 protected:
  // `draws` channel choices, each `stride` draws of the generator after the
  // one before.
  std::map<uint8_t, int> Draw(const DrawCase& c, int draws, int stride, uint32_t seed) {
    Init(c.region);
    if (c.cn470JoinChannel >= 0)
      ApplyCfList(c.region, static_cast<uint8_t>(c.cn470JoinChannel), {});
    if (c.cfList) {
      // 867.1 to 867.9 MHz (EU868), CFList type 0.
      ApplyCfList(c.region, 0,
                  {0x18, 0x4F, 0x84, 0xE8, 0x56, 0x84, 0xB8, 0x5E, 0x84, 0x88, 0x66, 0x84, 0x58,
                   0x6E, 0x84, 0x00});
    }
    srand1(seed);
    std::map<uint8_t, int> counts;
    for (int i = 0; i < draws; ++i) {
      for (int k = 1; k < stride; ++k) (void)randr(-1000, 1000);
      NextChannelResult next = Next(c.region, c.datarate, c.joined);
      EXPECT_EQ(next.Status, LORAMAC_STATUS_OK);
      if (next.Status != LORAMAC_STATUS_OK) break;
      ++counts[next.Channel];
    }
    return counts;
  }
};

// The bound is far above the statistic's 99.9th percentile for k - 1 degrees
// of freedom (at most 2.2 k for the plans here) and far below what a draw
// that leaves channels out or favours some gives (of the order of the number
// of draws).
TEST_F(ChannelDraws, EveryChannelOfEveryPlanComesUpAboutEquallyOften) {
  const DrawCase cases[] = {
      // Join requests on the channels each region joins on.
      {"EU868 join", LORAMAC_REGION_EU868, false, DR_0, -1, false, 3},
      {"EU433 join", LORAMAC_REGION_EU433, false, DR_0, -1, false, 3},
      {"CN779 join", LORAMAC_REGION_CN779, false, DR_0, -1, false, 3},
      {"RU864 join", LORAMAC_REGION_RU864, false, DR_0, -1, false, 2},
      {"IN865 join", LORAMAC_REGION_IN865, false, DR_0, -1, false, 3},
      {"KR920 join", LORAMAC_REGION_KR920, false, DR_0, -1, false, 3},
      {"AS923 join", LORAMAC_REGION_AS923, false, DR_2, -1, false, 2},
      {"US915 join DR0", LORAMAC_REGION_US915, false, DR_0, -1, false, 64},
      {"US915 join DR4", LORAMAC_REGION_US915, false, DR_4, -1, false, 8},
      {"AU915 join DR2", LORAMAC_REGION_AU915, false, DR_2, -1, false, 64},
      {"AU915 join DR6", LORAMAC_REGION_AU915, false, DR_6, -1, false, 8},
      {"LA915 join", LORAMAC_REGION_LA915, false, DR_2, -1, false, 8},  // channels 0-7
      {"CN470 join", LORAMAC_REGION_CN470, false, DR_1, -1, false, 20},
      // Uplinks of a session.
      {"EU868 with CFList", LORAMAC_REGION_EU868, true, DR_0, -1, true, 8},
      {"EU433", LORAMAC_REGION_EU433, true, DR_0, -1, false, 3},
      {"KR920", LORAMAC_REGION_KR920, true, DR_0, -1, false, 3},
      {"AS923", LORAMAC_REGION_AS923, true, DR_2, -1, false, 2},
      {"US915", LORAMAC_REGION_US915, true, DR_0, -1, false, 64},
      {"AU915", LORAMAC_REGION_AU915, true, DR_2, -1, false, 64},
      {"LA915", LORAMAC_REGION_LA915, true, DR_2, -1, false, 8},
      {"CN470 20 MHz A", LORAMAC_REGION_CN470, true, DR_1, 0, false, 64},
      {"CN470 20 MHz B", LORAMAC_REGION_CN470, true, DR_1, 8, false, 64},
      {"CN470 26 MHz A", LORAMAC_REGION_CN470, true, DR_1, 10, false, 48},
      {"CN470 26 MHz B", LORAMAC_REGION_CN470, true, DR_1, 15, false, 48},
  };
  for (const DrawCase& c : cases) {
    for (int stride : {1, 2, 3, 4}) {
      for (uint32_t seed : {1u, 0x2545F491u}) {
        SCOPED_TRACE(std::string(c.name) + " stride " + std::to_string(stride) + " seed " +
                     std::to_string(seed));
        SetUp();
        const int draws = static_cast<int>(200 * c.channels);
        const std::map<uint8_t, int> counts = Draw(c, draws, stride, seed);
        EXPECT_EQ(counts.size(), c.channels);
        EXPECT_LT(ChiSquare(counts, c.channels), 3.0 * static_cast<double>(c.channels) + 30);
      }
    }
  }
}

}  // namespace
}  // namespace region_test
