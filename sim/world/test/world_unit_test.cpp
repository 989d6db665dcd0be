// The world's pure parts: the link budget and the duration syntax.
#include <gtest/gtest.h>

#include <cmath>

#include "world/link_budget.h"
#include "world/master.h"

namespace {

using sim::world::LinkBudget;

// Builds a frame with only sender, transmit power and bandwidth set; the value-initialised rest is
// zero, so apply sees nothing else.
sim::AirFrame frame(uint32_t sender, int8_t power, uint32_t bandwidth) {
  sim::AirFrame f{};
  f.sender = sender;
  f.tx_power_dbm = power;
  f.bandwidth_hz = bandwidth;
  return f;
}

// Thermal noise floor in dBm: -174 dBm/Hz plus 10·log10 of the bandwidth plus the noise figure;
// 125000 Hz and 6 dB give about -174 + 50.97 + 6 = -117.03.
double thermal(double bw, double nf) { return -174.0 + 10.0 * std::log10(bw) + nf; }

TEST(LinkBudget, RssiAndSnrFollowLossAndNoise) {
  LinkBudget b;
  b.set_path_loss(1, 2, 100.0);        // both ways
  b.set_path_loss(1, 3, 60.0, false);  // 1 -> 3 only
  struct Case {
    uint32_t from, to;
    int8_t power;
    uint32_t bw;
    double loss;
    double floor;
  } cases[] = {
      {1, 4, 14, 125000, 80.0, thermal(125000, 6)},   // default loss
      {2, 1, 14, 125000, 100.0, thermal(125000, 6)},  // pair, reverse direction
      {1, 3, 22, 500000, 60.0, thermal(500000, 6)},   // one-way pair
      {3, 1, 22, 500000, 80.0, thermal(500000, 6)},   // ... not the other way
      {0, 2, -9, 0, 80.0, thermal(125000, 6)},        // no bandwidth: 125 kHz
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << "->" << c.to);
    sim::AirFrame f = frame(c.from, c.power, c.bw);
    b.apply(f, c.to);
    // Expected RSSI is power minus loss, e.g. 14 - 80 = -66; SNR is that minus the floor, -66 +
    // 117.03 ≈ 51, both rounded to the nearest integer.
    double rssi = c.power - c.loss;
    EXPECT_EQ(f.rx_rssi_dbm, std::lround(rssi));
    EXPECT_EQ(f.rx_snr_db, std::lround(rssi - c.floor));
  }
}

TEST(LinkBudget, SettingsChangeTheBudget) {
  LinkBudget b;
  b.set_default_path_loss(120.0);
  b.set_noise_figure(3.0);
  sim::AirFrame f = frame(1, 14, 125000);
  b.apply(f, 2);
  // 14 dBm minus the 120 dB default loss gives -106.
  EXPECT_EQ(f.rx_rssi_dbm, -106);
  EXPECT_EQ(f.rx_snr_db, std::lround(-106.0 - thermal(125000, 3)));

  b.set_noise_floor(-100.0);
  b.apply(f, 2);
  // A set noise floor replaces the computed one: -106 - (-100) = -6.
  EXPECT_EQ(f.rx_snr_db, -6);

  b.set_path_loss(1, 2, 50.0);
  // Clearing drops the pair in both directions, so both lookups fall back to the default 120.
  b.clear_path_loss(1, 2);
  EXPECT_EQ(b.path_loss(1, 2), 120.0);
  EXPECT_EQ(b.path_loss(2, 1), 120.0);
}

TEST(LinkBudget, ExtremesSaturate) {
  LinkBudget b;
  b.set_noise_floor(-100.0);
  struct Case {
    double loss;
    int16_t rssi;
    int8_t snr;
  } cases[] = {{-300.0, 314, 127}, {40000.0, -32768, -128}};
  for (const Case& c : cases) {
    // Loss -300 gives RSSI 314, which fits int16, while SNR 414 clamps to int8's 127; loss 40000
    // gives -39986, clamped to -32768, with SNR clamped to -128.
    b.set_default_path_loss(c.loss);
    sim::AirFrame f = frame(1, 14, 125000);
    b.apply(f, 2);
    EXPECT_EQ(f.rx_rssi_dbm, c.rssi) << c.loss;
    EXPECT_EQ(f.rx_snr_db, c.snr) << c.loss;
  }
}

TEST(Duration, TimesAreWrittenInSeconds) {
  // 12345678 is printed as whole seconds plus six decimals; kNever prints as "never".
  EXPECT_EQ(sim::world::format_time(12345678), "12.345678s");
  EXPECT_EQ(sim::world::format_time(sim::kNever), "never");
}

}  // namespace
