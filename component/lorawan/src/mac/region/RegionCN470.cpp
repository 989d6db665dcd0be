/*!
 * \file RegionCN470.cpp
 *
 * \brief CN470 and its four channel plans. Each plan is a data row; its
 *        routines read that row.
 */
#include <string.h>

#include "radio.h"
#include "utilities.h"

#include "RegionBaseUS.h"
#include "RegionCN470.h"
#include "RegionCommon.h"
#include "RegionPlanEngine.h"

namespace {

// Channel grid step. It is used for uplink and RX1 frequencies and as the spacing of accepted
// downlink frequencies.
constexpr uint32_t kChannelStep = 200000;
constexpr uint8_t kMaxDr = DR_7;
constexpr int8_t kMinUplinkDr = DR_1;
constexpr int8_t kMaxUplinkDr = DR_5;
constexpr int8_t kMaxTxPowerIdx = TX_POWER_7;
constexpr int8_t kMaxRx1DrOffset = 5;
constexpr uint8_t kFskDr = DR_7;
constexpr uint8_t kCfListTypeChannelMask = 1;
constexpr uint32_t kUnknownPlanFrequency = 486900000;
// Maximum data rate in the high nibble and minimum in the low one: (5 << 4) | 1 = 0x51, that is
// DR_1 to DR_5.
constexpr DrRange_t kPlanDrRange = {(DR_5 << 4) | DR_1};

const uint8_t kDatarates[8] = {12, 11, 10, 9, 8, 7, 7, 50};
const uint32_t kBandwidths[8] = {125000, 125000, 125000, 125000, 125000, 125000, 500000, 0};
// DR_0 allows no payload, which is in line with kMinUplinkDr being DR_1.
const uint8_t kMaxPayloadOfDatarate[8] = {0, 23, 86, 184, 242, 242, 242, 242};

// RX1 data rate by uplink data rate DR_0-DR_7 and offset 0-5.
const uint8_t kDatarateOffsets[8][6] = {
    {DR_0, DR_0, DR_0, DR_0, DR_0, DR_0}, {DR_1, DR_1, DR_1, DR_1, DR_1, DR_1},
    {DR_2, DR_1, DR_1, DR_1, DR_1, DR_1}, {DR_3, DR_2, DR_1, DR_1, DR_1, DR_1},
    {DR_4, DR_3, DR_2, DR_1, DR_1, DR_1}, {DR_5, DR_4, DR_3, DR_2, DR_1, DR_1},
    {DR_6, DR_5, DR_4, DR_3, DR_2, DR_1}, {DR_7, DR_6, DR_5, DR_4, DR_3, DR_2},
};

// The common join channels: uplink frequency, RX1 frequency, DR_1-DR_5,
// band 0. Join requests are sent on this list before a plan is known. Each
// join channel is an uplink channel of the plan it selects, and its join
// accept comes in RX1 where that plan's rule puts the answer to that
// channel: the 26 MHz plans answer channel n on 490.1 (type A) or 500.1
// (type B) + 0.2 x (n mod 24) MHz, n being the channel's place in the plan.
ChannelParams_t CommonJoinChannels[CN470_COMMON_JOIN_CHANNELS] = {
    {470900000, 484500000, kPlanDrRange, 0}, {472500000, 486100000, kPlanDrRange, 0},
    {474100000, 487700000, kPlanDrRange, 0}, {475700000, 489300000, kPlanDrRange, 0},
    {504100000, 490900000, kPlanDrRange, 0}, {505700000, 492500000, kPlanDrRange, 0},
    {507300000, 494100000, kPlanDrRange, 0}, {508900000, 495700000, kPlanDrRange, 0},
    {479900000, 479900000, kPlanDrRange, 0}, {499900000, 499900000, kPlanDrRange, 0},
    {470300000, 490100000, kPlanDrRange, 0}, {472300000, 492100000, kPlanDrRange, 0},
    {474300000, 494100000, kPlanDrRange, 0}, {476300000, 491300000, kPlanDrRange, 0},
    {478300000, 493300000, kPlanDrRange, 0}, {480300000, 500100000, kPlanDrRange, 0},
    {482300000, 502100000, kPlanDrRange, 0}, {484300000, 504100000, kPlanDrRange, 0},
    {486300000, 501300000, kPlanDrRange, 0}, {488300000, 503300000, kPlanDrRange, 0},
};
// Bits 0 to 15 of word 0 and bits 0 to 3 of word 1 enable all 20 common join channels. NextChannel
// disables channels only after the join, so this mask stays whole.
uint16_t JoinChannelsMask[REGION_NVM_CHANNELS_MASK_SIZE] = {0xFFFF, 0x000F, 0, 0, 0, 0};

// Which plan each common join channel selects (any index above 19: 20 MHz A).
const RegionCN470ChannelPlan_t kPlanOfJoinChannel[CN470_COMMON_JOIN_CHANNELS] = {
    CHANNEL_PLAN_20MHZ_TYPE_A, CHANNEL_PLAN_20MHZ_TYPE_A, CHANNEL_PLAN_20MHZ_TYPE_A,
    CHANNEL_PLAN_20MHZ_TYPE_A, CHANNEL_PLAN_20MHZ_TYPE_A, CHANNEL_PLAN_20MHZ_TYPE_A,
    CHANNEL_PLAN_20MHZ_TYPE_A, CHANNEL_PLAN_20MHZ_TYPE_A, CHANNEL_PLAN_20MHZ_TYPE_B,
    CHANNEL_PLAN_20MHZ_TYPE_B, CHANNEL_PLAN_26MHZ_TYPE_A, CHANNEL_PLAN_26MHZ_TYPE_A,
    CHANNEL_PLAN_26MHZ_TYPE_A, CHANNEL_PLAN_26MHZ_TYPE_A, CHANNEL_PLAN_26MHZ_TYPE_A,
    CHANNEL_PLAN_26MHZ_TYPE_B, CHANNEL_PLAN_26MHZ_TYPE_B, CHANNEL_PLAN_26MHZ_TYPE_B,
    CHANNEL_PLAN_26MHZ_TYPE_B, CHANNEL_PLAN_26MHZ_TYPE_B,
};

/*
 * One plan as data. Uplink and RX1 frequencies of channel n are
 * Base[n / Split] + 200 kHz x (n mod Split). Downlink frequencies are accepted
 * on a 200 kHz grid in the ranges.
 */
struct Cn470PlanData {
  // Uplink channels in the plan. InitializeChannels zeroes table entries from here up to
  // REGION_NVM_MAX_NB_CHANNELS.
  uint8_t NbChannels;
  // Channels per uplink base. For example, A20 channel 40 is 503.5 + 0.2 x (40 mod 32) = 505.1
  // MHz.
  uint8_t UplinkSplit;
  uint32_t UplinkBase[2];
  // This split can differ from UplinkSplit. In A26, 48 uplink channels share one base while RX1
  // wraps every 24, so channel 30 answers on 490.1 + 0.2 x 6 = 491.3 MHz.
  uint8_t Rx1Split;
  uint32_t Rx1Base[2];
  // Number of DownlinkRange rows that PlanVerifyRfFreq checks.
  uint8_t NbDownlinkRanges;
  uint32_t DownlinkRange[2][2];
  // RX2 of an OTAA device by join channel, from FirstJoinChannel on;
  // otherwise (ABP, or a join channel without a row) Rx2Default.
  uint8_t FirstJoinChannel;
  uint8_t NbRx2Otaa;
  uint32_t Rx2Otaa[8];
  uint32_t Rx2Default;
  // Beacon: on the RX1 frequency of the given channel, or fixed (the first
  // value for a join on FirstJoinChannel, the second otherwise).
  bool BeaconOnRx1;
  // Index 0 is used when the join channel equals FirstJoinChannel and index 1 otherwise. The
  // values are used only when BeaconOnRx1 is false.
  uint32_t BeaconFrequency[2];
  bool PingSlotOnRx1;
  uint32_t PingSlotFrequency;
  // Beacon channel offset: (join channel mod OffsetModulo) x OffsetFactor.
  uint8_t OffsetModulo;
  // An OffsetModulo of 1 with factor 0 gives offset 0 for every join channel and keeps the modulo
  // defined.
  uint8_t OffsetFactor;
};

// Channel 0 sends on 470.3 MHz and is answered on 483.9 MHz; channel 32 sends on 503.5 and is
// answered on 490.3. Join channels 0 to 7 each have their own RX2 row, so join channel 1 gets
// 486.9 MHz.
const Cn470PlanData kPlanA20 = {
    .NbChannels = 64,
    .UplinkSplit = 32,
    .UplinkBase = {470300000, 503500000},
    .Rx1Split = 32,
    .Rx1Base = {483900000, 490300000},
    .NbDownlinkRanges = 1,
    .DownlinkRange = {{483900000, 496500000}, {0, 0}},
    .FirstJoinChannel = 0,
    .NbRx2Otaa = 8,
    // Every 1.6 MHz on the plan's downlink grid.
    .Rx2Otaa = {485300000, 486900000, 488500000, 490100000, 491700000, 493300000, 494900000,
                496500000},
    .Rx2Default = 486900000,
    .BeaconOnRx1 = true,
    .BeaconFrequency = {0, 0},
    .PingSlotOnRx1 = true,
    .PingSlotFrequency = 0,
    .OffsetModulo = 32,
    .OffsetFactor = 8,
};

// Uplink and RX1 frequencies are the same. Only join channels 8 and 9 have RX2 rows, 478.3 and
// 498.3 MHz, and the beacon is fixed at 481.5 MHz for join channel 8 and at 501.5 otherwise.
const Cn470PlanData kPlanB20 = {
    .NbChannels = 64,
    .UplinkSplit = 32,
    .UplinkBase = {476900000, 496900000},
    .Rx1Split = 32,
    .Rx1Base = {476900000, 496900000},
    .NbDownlinkRanges = 2,
    .DownlinkRange = {{476900000, 483100000}, {496900000, 503100000}},
    .FirstJoinChannel = 8,
    .NbRx2Otaa = 2,
    .Rx2Otaa = {478300000, 498300000},
    .Rx2Default = 498300000,
    .BeaconOnRx1 = false,
    .BeaconFrequency = {481500000, 501500000},
    .PingSlotOnRx1 = true,
    .PingSlotFrequency = 0,
    .OffsetModulo = 8,
    .OffsetFactor = 32,
};

// 48 channels on one base from 470.3 MHz. NbRx2Otaa is 0, so RX2 is always 492.5 MHz, and beacons
// and ping slots stay on 494.9 MHz.
const Cn470PlanData kPlanA26 = {
    .NbChannels = 48,
    .UplinkSplit = 48,
    .UplinkBase = {470300000, 470300000},
    .Rx1Split = 24,
    .Rx1Base = {490100000, 490100000},
    .NbDownlinkRanges = 1,
    .DownlinkRange = {{490100000, 494700000}, {0, 0}},
    .FirstJoinChannel = 10,
    .NbRx2Otaa = 0,
    .Rx2Otaa = {0},
    .Rx2Default = 492500000,
    .BeaconOnRx1 = false,
    .BeaconFrequency = {494900000, 494900000},
    .PingSlotOnRx1 = false,
    .PingSlotFrequency = 494900000,
    .OffsetModulo = 1,
    .OffsetFactor = 0,
};

// This is the same layout as 26 MHz type A, shifted up by 10 MHz in uplink and 10 MHz in downlink.
const Cn470PlanData kPlanB26 = {
    .NbChannels = 48,
    .UplinkSplit = 48,
    .UplinkBase = {480300000, 480300000},
    .Rx1Split = 24,
    .Rx1Base = {500100000, 500100000},
    .NbDownlinkRanges = 1,
    .DownlinkRange = {{500100000, 504700000}, {0, 0}},
    .FirstJoinChannel = 15,
    .NbRx2Otaa = 0,
    .Rx2Otaa = {0},
    .Rx2Default = 502500000,
    .BeaconOnRx1 = false,
    .BeaconFrequency = {504900000, 504900000},
    .PingSlotOnRx1 = false,
    .PingSlotFrequency = 504900000,
    .OffsetModulo = 1,
    .OffsetFactor = 0,
};

// A channel outside the plan gives 0, which RegionCN470RxConfig treats as a refusal. For example,
// B20 channel 35 gives 496.9 + 0.2 x (35 mod 32) = 497.5 MHz.
uint32_t PlanRx1Frequency(const Cn470PlanData& plan, uint8_t channel) {
  if (channel >= plan.NbChannels) {
    return 0;
  }
  return plan.Rx1Base[channel / plan.Rx1Split] + kChannelStep * (channel % plan.Rx1Split);
}

// channel matters only when the plan puts the beacon or ping slot on RX1 frequencies.
// joinChannelIndex only chooses between the two fixed beacon frequencies.
uint32_t PlanDownlinkFrequency(const Cn470PlanData& plan, uint8_t channel, uint8_t joinChannelIndex,
                               bool isPingSlot) {
  if (isPingSlot) {
    return plan.PingSlotOnRx1 ? PlanRx1Frequency(plan, channel) : plan.PingSlotFrequency;
  }
  if (plan.BeaconOnRx1) {
    return PlanRx1Frequency(plan, channel);
  }
  return plan.BeaconFrequency[(joinChannelIndex == plan.FirstJoinChannel) ? 0 : 1];
}

// For example, A20 join channel 3 gives (3 mod 32) x 8 = 24, and B20 join channel 9 gives (9 mod
// 8) x 32 = 32.
uint8_t PlanBeaconChannelOffset(const Cn470PlanData& plan, uint8_t joinChannelIndex) {
  return static_cast<uint8_t>((joinChannelIndex % plan.OffsetModulo) * plan.OffsetFactor);
}

// Returns true as soon as one range accepts freq on the 200 kHz grid. A frequency outside all
// NbDownlinkRanges ranges is refused.
bool PlanVerifyRfFreq(const Cn470PlanData& plan, uint32_t freq) {
  for (uint8_t i = 0; i < plan.NbDownlinkRanges; i++) {
    if (RegionBaseUSVerifyFrequencyGroup(freq, plan.DownlinkRange[i][0], plan.DownlinkRange[i][1],
                                         kChannelStep)) {
      return true;
    }
  }
  return false;
}

// Fills the whole table, not just the plan's channels. Entries at or above NbChannels get
// frequency 0 and an empty DrRange, and ChMaskUpdate counts those as absent.
void PlanInitializeChannels(const Cn470PlanData& plan, ChannelParams_t* channels) {
  for (uint8_t i = 0; i < REGION_NVM_MAX_NB_CHANNELS; i++) {
    ChannelParams_t channel = {};
    if (i < plan.NbChannels) {
      channel.Frequency =
          plan.UplinkBase[i / plan.UplinkSplit] + kChannelStep * (i % plan.UplinkSplit);
      channel.DrRange = kPlanDrRange;
    }
    channels[i] = channel;
  }
}

// Only an OTAA device whose join channel falls in the plan's RX2 rows gets a row value. For
// example, ABP on A20 gives 486.9 MHz, and B20 join channel 12 gives 12 - 8 = 4, which is not
// below 2, so it gets the default 498.3.
uint32_t PlanRx2Frequency(const Cn470PlanData& plan, uint8_t joinChannelIndex, bool isOtaaDevice) {
  if (isOtaaDevice && joinChannelIndex >= plan.FirstJoinChannel &&
      joinChannelIndex - plan.FirstJoinChannel < plan.NbRx2Otaa) {
    return plan.Rx2Otaa[joinChannelIndex - plan.FirstJoinChannel];
  }
  return plan.Rx2Default;
}

// Channel-mask update of one LinkADRReq block. allOnCntl and allOffCntl are
// the control values that switch every channel on or off; below
// firstRefusedCntl a control value names one mask word.
uint8_t ChMaskUpdate(uint16_t* channelsMask, uint8_t chMaskCntl, uint16_t chanMask,
                     ChannelParams_t* channels, uint8_t firstRefusedCntl, uint8_t lastRefusedCntl,
                     uint8_t allOnCntl, uint8_t allOffCntl) {
  // The checks run in order: the refused range first, then all-on and all-off, and only then a
  // single word. Every refusal returns 0x06, which clears the lowest bit of 0x07, the same bit
  // that RegionCN470LinkAdrReq clears for an empty mask.
  if (chMaskCntl >= firstRefusedCntl && chMaskCntl <= lastRefusedCntl) {
    return 0x06;
  }
  if (chMaskCntl == allOnCntl) {
    // All-on enables the first four words, that is channels 0 to 63, and clears the rest.
    for (uint8_t i = 0; i < REGION_NVM_CHANNELS_MASK_SIZE; i++) {
      channelsMask[i] = (i < 4) ? 0xFFFF : 0x0000;
    }
    return 0x07;
  }
  if (chMaskCntl == allOffCntl) {
    memset(channelsMask, 0, REGION_NVM_CHANNELS_MASK_SIZE * sizeof(uint16_t));
    return 0x07;
  }
  // Any other control value names one mask word, so it must index inside the mask.
  if (chMaskCntl >= REGION_NVM_CHANNELS_MASK_SIZE) {
    return 0x06;
  }

  uint8_t status = 0x07;
  for (uint8_t bit = 0; bit < 16; bit++) {
    // Enabling a channel whose table frequency is 0 lowers the status, but the word is still
    // written. The status goes back to the caller, and RegionCN470LinkAdrReq copies its working
    // mask back only on 0x07.
    if ((chanMask & (1U << bit)) != 0 && channels[16 * chMaskCntl + bit].Frequency == 0) {
      status = 0x06;
    }
  }
  channelsMask[chMaskCntl] = chanMask;
  return status;
}

}  // namespace

// Generates the six per-plan entry points, each bound to one data row. kPlanCtx collects them as
// function pointers.
#define REGION_CN470_DEFINE_PLAN_ROUTINES(P, DATA)                                          \
  uint32_t RegionCN470##P##GetDownlinkFrequency(uint8_t channel, uint8_t joinChannelIndex,  \
                                                bool isPingSlot) {                          \
    return PlanDownlinkFrequency(DATA, channel, joinChannelIndex, isPingSlot);              \
  }                                                                                         \
  uint8_t RegionCN470##P##GetBeaconChannelOffset(uint8_t joinChannelIndex) {                \
    return PlanBeaconChannelOffset(DATA, joinChannelIndex);                                 \
  }                                                                                         \
  bool RegionCN470##P##VerifyRfFreq(uint32_t freq) { return PlanVerifyRfFreq(DATA, freq); } \
  void RegionCN470##P##InitializeChannels(ChannelParams_t* channels) {                      \
    PlanInitializeChannels(DATA, channels);                                                 \
  }                                                                                         \
  uint32_t RegionCN470##P##GetRx1Frequency(uint8_t channel) {                               \
    return PlanRx1Frequency(DATA, channel);                                                 \
  }                                                                                         \
  uint32_t RegionCN470##P##GetRx2Frequency(uint8_t joinChannelIndex, bool isOtaaDevice) {   \
    return PlanRx2Frequency(DATA, joinChannelIndex, isOtaaDevice);                          \
  }

REGION_CN470_DEFINE_PLAN_ROUTINES(A20, kPlanA20)
REGION_CN470_DEFINE_PLAN_ROUTINES(B20, kPlanB20)
REGION_CN470_DEFINE_PLAN_ROUTINES(A26, kPlanA26)
REGION_CN470_DEFINE_PLAN_ROUTINES(B26, kPlanB26)

uint8_t RegionCN470A20LinkAdrChMaskUpdate(uint16_t* channelsMask, uint8_t chMaskCntl,
                                          uint16_t chanMask, ChannelParams_t* channels) {
  // For A20: control values 4 and 5 are refused, 6 enables all channels and 7 disables all. The
  // B20 context uses this routine as well.
  return ChMaskUpdate(channelsMask, chMaskCntl, chanMask, channels, 4, 5, 6, 7);
}

uint8_t RegionCN470A26LinkAdrChMaskUpdate(uint16_t* channelsMask, uint8_t chMaskCntl,
                                          uint16_t chanMask, ChannelParams_t* channels) {
  // For A26: control values 5 to 7 are refused, 3 enables all channels and 4 disables all, so only
  // words 0 to 2 can be set one by one. The B26 context uses this routine as well.
  return ChMaskUpdate(channelsMask, chMaskCntl, chanMask, channels, 5, 7, 3, 4);
}

// 64 channels fill four mask words.
void RegionCN470A20InitializeChannelsMask(uint16_t* channelsDefaultMask) {
  const uint16_t mask[REGION_NVM_CHANNELS_MASK_SIZE] = {0xFFFF, 0xFFFF, 0xFFFF,
                                                        0xFFFF, 0x0000, 0x0000};
  memcpy(channelsDefaultMask, mask, sizeof(mask));
}

// 48 channels fill three mask words.
void RegionCN470A26InitializeChannelsMask(uint16_t* channelsDefaultMask) {
  const uint16_t mask[REGION_NVM_CHANNELS_MASK_SIZE] = {0xFFFF, 0xFFFF, 0xFFFF,
                                                        0x0000, 0x0000, 0x0000};
  memcpy(channelsDefaultMask, mask, sizeof(mask));
}

namespace {

// Plan contexts by RegionCN470ChannelPlan_t; row 0 (unknown) holds 20 MHz A.
const RegionCN470ChannelPlanCtx_t kPlanCtx[5] = {
    {4, 4, 8, 8, RegionCN470A20GetDownlinkFrequency, RegionCN470A20GetBeaconChannelOffset,
     RegionCN470A20LinkAdrChMaskUpdate, RegionCN470A20VerifyRfFreq,
     RegionCN470A20InitializeChannels, RegionCN470A20InitializeChannelsMask,
     RegionCN470A20GetRx1Frequency, RegionCN470A20GetRx2Frequency},
    {4, 4, 8, 8, RegionCN470A20GetDownlinkFrequency, RegionCN470A20GetBeaconChannelOffset,
     RegionCN470A20LinkAdrChMaskUpdate, RegionCN470A20VerifyRfFreq,
     RegionCN470A20InitializeChannels, RegionCN470A20InitializeChannelsMask,
     RegionCN470A20GetRx1Frequency, RegionCN470A20GetRx2Frequency},
    {4, 4, 1, 32, RegionCN470B20GetDownlinkFrequency, RegionCN470B20GetBeaconChannelOffset,
     RegionCN470A20LinkAdrChMaskUpdate, RegionCN470B20VerifyRfFreq,
     RegionCN470B20InitializeChannels, RegionCN470A20InitializeChannelsMask,
     RegionCN470B20GetRx1Frequency, RegionCN470B20GetRx2Frequency},
    {3, 3, 1, 1, RegionCN470A26GetDownlinkFrequency, RegionCN470A26GetBeaconChannelOffset,
     RegionCN470A26LinkAdrChMaskUpdate, RegionCN470A26VerifyRfFreq,
     RegionCN470A26InitializeChannels, RegionCN470A26InitializeChannelsMask,
     RegionCN470A26GetRx1Frequency, RegionCN470A26GetRx2Frequency},
    {3, 3, 1, 1, RegionCN470B26GetDownlinkFrequency, RegionCN470B26GetBeaconChannelOffset,
     RegionCN470A26LinkAdrChMaskUpdate, RegionCN470B26VerifyRfFreq,
     RegionCN470B26InitializeChannels, RegionCN470A26InitializeChannelsMask,
     RegionCN470B26GetRx1Frequency, RegionCN470B26GetRx2Frequency},
};

// These stay nullptr until INIT_TYPE_DEFAULTS binds them. Entry points that touch them check Ready
// first.
RegionNvmDataGroup1_t* RegionNvmGroup1 = nullptr;
RegionNvmDataGroup2_t* RegionNvmGroup2 = nullptr;
Band_t* RegionBands = nullptr;
// Set by NextChannel: the chosen channel indexes the common join list.
bool JoinChannelChosen = false;

bool Ready() {
  return RegionNvmGroup1 != nullptr && RegionNvmGroup2 != nullptr && RegionBands != nullptr;
}

// The plan in use follows the stored plan, so that a restored context keeps
// its plan's frequencies.
const RegionCN470ChannelPlanCtx_t* ChannelPlanCtx() {
  // RegionNvmGroup2 is dereferenced without a check, so callers reach this only after Ready.
  return RegionCN470GetChannelPlanCtx(RegionNvmGroup2->ChannelPlan);
}

// Indexes outside the common join list fall back to 20 MHz type A.
RegionCN470ChannelPlan_t PlanOfJoinChannel(uint8_t joinChannel) {
  return (joinChannel < CN470_COMMON_JOIN_CHANNELS) ? kPlanOfJoinChannel[joinChannel]
                                                    : CHANNEL_PLAN_20MHZ_TYPE_A;
}

// Covers DR_0 to DR_7, which is wider than the DR_1 to DR_5 range that RegionCN470Verify accepts.
bool DrValid(int8_t dr) { return dr >= DR_0 && dr <= kMaxDr; }

constexpr RegionPlanRates_t kRates = {kDatarates, kBandwidths, kFskDr};

// The channel tables; all nullptr until the region is bound.
RegionPlanChannels_t Tables() {
  if (!Ready()) {
    return {nullptr, nullptr, nullptr, REGION_NVM_MAX_NB_CHANNELS};
  }
  return {RegionNvmGroup2->Channels, RegionNvmGroup2->ChannelsMask,
          RegionNvmGroup2->ChannelsDefaultMask, REGION_NVM_MAX_NB_CHANNELS};
}

// An invalid data rate gives 0 instead of indexing the rate tables.
TimerTime_t GetTimeOnAir(int8_t dr, uint16_t pktLen) {
  if (!DrValid(dr)) {
    return 0;
  }
  return RegionPlanTimeOnAir(&kRates, dr, pktLen);
}

// Both the radio and the plan's downlink ranges must accept the frequency.
bool VerifyRfFreq(uint32_t freq) {
  return Radio.CheckRfFrequency(freq) && ChannelPlanCtx()->VerifyRfFreq(freq);
}

// Loads the channels and masks of the plan in use.
void LoadPlanChannels() {
  // The steps run in order: the plan's default mask is written first, then copied into the current
  // mask, and the current mask into the remaining one. After loading, all three equal the plan's
  // default.
  const RegionCN470ChannelPlanCtx_t* ctx = ChannelPlanCtx();
  ctx->InitializeChannels(RegionNvmGroup2->Channels);
  ctx->InitializeChannelsMask(RegionNvmGroup2->ChannelsDefaultMask);
  RegionCommonChanMaskCopy(RegionNvmGroup2->ChannelsMask, RegionNvmGroup2->ChannelsDefaultMask,
                           REGION_NVM_CHANNELS_MASK_SIZE);
  RegionCommonChanMaskCopy(RegionNvmGroup1->ChannelsMaskRemaining, RegionNvmGroup2->ChannelsMask,
                           REGION_NVM_CHANNELS_MASK_SIZE);
}

// words mask words cover words x 16 channels.
bool MaskIsEmpty(const uint16_t* mask, uint8_t words) {
  return !RegionPlanMaskHasChannel(mask, static_cast<uint8_t>(words * 16));
}

}  // namespace

const uint8_t (&DataratesCN470)[8] = kDatarates;
const uint32_t (&BandwidthsCN470)[8] = kBandwidths;
const uint8_t (&MaxPayloadOfDatarateCN470)[8] = kMaxPayloadOfDatarate;

// An out-of-range plan maps to the 20 MHz type A row, and so does CHANNEL_PLAN_UNKNOWN, because
// row 0 holds A20.
const RegionCN470ChannelPlanCtx_t* RegionCN470GetChannelPlanCtx(RegionCN470ChannelPlan_t plan) {
  return (plan <= CHANNEL_PLAN_26MHZ_TYPE_B) ? &kPlanCtx[plan]
                                             : &kPlanCtx[CHANNEL_PLAN_20MHZ_TYPE_A];
}

PhyParam_t RegionCN470GetPhyParam(GetPhyParams_t* getPhy) {
  PhyParam_t phyParam = {0};
  // With no plan yet, or before binding, the RX2, beacon and ping-slot frequencies fall back to
  // kUnknownPlanFrequency, and the beacon counts and offset fall back to 0.
  bool planKnown = Ready() && RegionNvmGroup2->ChannelPlan != CHANNEL_PLAN_UNKNOWN &&
                   RegionNvmGroup2->ChannelPlan <= CHANNEL_PLAN_26MHZ_TYPE_B;

  // Taken once per call. Before binding every table pointer is nullptr.
  const RegionPlanChannels_t tables = Tables();
  switch (getPhy->Attribute) {
    case PHY_MIN_RX_DR:
    case PHY_MIN_TX_DR:
    case PHY_DEF_TX_DR:
    case PHY_DEF_RX2_DR:
      phyParam.Value = DR_1;
      break;
    case PHY_MAX_PAYLOAD:
      // An invalid data rate leaves the value at 0.
      if (DrValid(getPhy->Datarate)) {
        phyParam.Value = kMaxPayloadOfDatarate[getPhy->Datarate];
      }
      break;
    case PHY_MAX_RX_WINDOW:
      phyParam.Value = 3000;
      break;
    case PHY_DEF_RX2_FREQUENCY:
      phyParam.Value =
          planKnown ? ChannelPlanCtx()->GetRx2Frequency(RegionNvmGroup2->CommonJoinChannelIndex,
                                                        RegionNvmGroup2->IsOtaaDevice)
                    : kUnknownPlanFrequency;
      break;
    case PHY_DEF_MAX_EIRP:
      phyParam.fValue = 19.15f;
      break;
    case PHY_NEXT_LOWER_TX_DR:
      // Before binding the value stays 0.
      if (Ready()) {
        phyParam.Value =
            RegionPlanNextLowerTxDr(&tables, getPhy->Datarate, kMinUplinkDr, kMaxUplinkDr);
      }
      break;
    case PHY_BEACON_CHANNEL_FREQ:
    case PHY_PING_SLOT_CHANNEL_FREQ:
      phyParam.Value = planKnown ? ChannelPlanCtx()->GetDownlinkFrequency(
                                       getPhy->Channel, RegionNvmGroup2->CommonJoinChannelIndex,
                                       getPhy->Attribute == PHY_PING_SLOT_CHANNEL_FREQ)
                                 : kUnknownPlanFrequency;
      break;
    case PHY_BEACON_FORMAT:
      phyParam.BeaconFormat = {19, 2, 1};
      break;
    case PHY_BEACON_CHANNEL_DR:
    case PHY_PING_SLOT_CHANNEL_DR:
      phyParam.Value = DR_2;
      break;
    case PHY_BEACON_NB_CHANNELS:
      phyParam.Value = planKnown ? ChannelPlanCtx()->NbBeaconChannels : 0;
      break;
    case PHY_PING_SLOT_NB_CHANNELS:
      phyParam.Value = planKnown ? ChannelPlanCtx()->NbPingSlotChannels : 0;
      break;
    case PHY_BEACON_CHANNEL_OFFSET:
      phyParam.Value =
          planKnown
              ? ChannelPlanCtx()->GetBeaconChannelOffset(RegionNvmGroup2->CommonJoinChannelIndex)
              : 0;
      break;
    default:
      // Each shared helper is tried in turn, and the first one that handles the attribute stops
      // the chain. The delay defaults are the last resort.
      if (!RegionPlanSharedPhyParam(getPhy->Attribute, &phyParam) &&
          !RegionPlanChannelPhyParam(getPhy->Attribute, &tables, &phyParam) &&
          !RegionPlanRatePhyParam(getPhy->Attribute, &kRates, getPhy->Datarate,
                                  DrValid(getPhy->Datarate), &phyParam)) {
        (void)RegionPlanDefaultDelays(getPhy->Attribute, &phyParam);
      }
      break;
  }
  return phyParam;
}

// Channels are not mapped to bands; every transmission is charged to band 0.
void RegionCN470SetBandTxDone(SetBandTxDoneParams_t* txDone) {
  if (!Ready()) {
    return;
  }
  // One band for every channel, join channels included.
  RegionCommonSetBandTxDone(&RegionBands[0], txDone->LastTxAirTime, txDone->Joined,
                            txDone->ElapsedTimeSinceStartUp);
}

// INIT_TYPE_DEFAULTS binds the storage and resets to an ABP device on 20 MHz type A with that
// plan's channels. The other types need an earlier binding and return without it.
void RegionCN470InitDefaults(InitDefaultsParams_t* params) {
  switch (params->Type) {
    case INIT_TYPE_DEFAULTS: {
      if (params->NvmGroup1 == nullptr || params->NvmGroup2 == nullptr ||
          params->Bands == nullptr) {
        return;
      }
      RegionNvmGroup1 = params->NvmGroup1;
      RegionNvmGroup2 = params->NvmGroup2;
      RegionBands = params->Bands;

      // One band with DCycle 1, whose TxMaxPower of TX_POWER_0 later caps every transmission in
      // RegionCN470TxConfig.
      Band_t band = {};
      band.DCycle = 1;
      band.TxMaxPower = TX_POWER_0;
      RegionBands[0] = band;

      RegionNvmGroup2->IsOtaaDevice = false;
      RegionNvmGroup2->ChannelPlan = CHANNEL_PLAN_20MHZ_TYPE_A;
      RegionNvmGroup2->CommonJoinChannelIndex = 0;
      LoadPlanChannels();
      break;
    }
    case INIT_TYPE_RESET_TO_DEFAULT_CHANNELS:
    case INIT_TYPE_ACTIVATE_DEFAULT_CHANNELS:
      if (!Ready()) {
        return;
      }
      // Both channel reset types restore the default mask in the same way.
      RegionPlanMaskToDefault(RegionNvmGroup2->ChannelsMask, RegionNvmGroup2->ChannelsDefaultMask,
                              RegionNvmGroup1->ChannelsMaskRemaining);
      break;
    default:
      break;
  }
}

bool RegionCN470Verify(VerifyParams_t* verify, PhyAttribute_t phyAttribute) {
  switch (phyAttribute) {
    case PHY_FREQUENCY:
      // Frequency checks need the bound plan. The data-rate checks below need no binding.
      return Ready() && VerifyRfFreq(verify->Frequency);
    case PHY_TX_DR:
    case PHY_DEF_TX_DR:
    case PHY_RX_DR:
      return RegionCommonValueInRange(verify->DatarateParams.Datarate, kMinUplinkDr,
                                      kMaxUplinkDr) != 0;
    case PHY_TX_POWER:
    case PHY_DEF_TX_POWER:
      return RegionCommonValueInRange(verify->TxPower, TX_POWER_0, kMaxTxPowerIdx) != 0;
    default:
      return false;
  }
}

void RegionCN470ApplyCFList(ApplyCFListParams_t* applyCFList) {
  if (!Ready()) {
    return;
  }

  // The join channel of the accepted join request decides the plan; the
  // channel table and masks become that plan's.
  RegionNvmGroup2->CommonJoinChannelIndex = applyCFList->JoinChannel;
  RegionNvmGroup2->IsOtaaDevice = true;
  RegionNvmGroup2->ChannelPlan = PlanOfJoinChannel(applyCFList->JoinChannel);
  LoadPlanChannels();

  if (!RegionPlanCfListOfType(applyCFList, kCfListTypeChannelMask)) {
    return;
  }

  const RegionCN470ChannelPlanCtx_t* ctx = ChannelPlanCtx();
  uint16_t mask[REGION_NVM_CHANNELS_MASK_SIZE] = {0};
  // Reads JoinAcceptListSize mask words from the CFList payload.
  RegionPlanCfListMask(applyCFList->Payload, ctx->JoinAcceptListSize, mask);
  // A list that enables no channel would leave the device unable to send.
  if (MaskIsEmpty(mask, ctx->JoinAcceptListSize)) {
    return;
  }
  // Only the first JoinAcceptListSize words are replaced; the others keep the plan default that
  // LoadPlanChannels just wrote.
  for (uint8_t i = 0; i < ctx->JoinAcceptListSize; i++) {
    RegionNvmGroup2->ChannelsMask[i] = mask[i];
  }
  RegionPlanNarrowRemaining(RegionNvmGroup1->ChannelsMaskRemaining, mask, ctx->JoinAcceptListSize);
}

bool RegionCN470ChanMaskSet(ChanMaskSetParams_t* chanMaskSet) {
  if (!Ready() || chanMaskSet->ChannelsMaskIn == nullptr) {
    return false;
  }
  // A mask without any channel is refused.
  if (MaskIsEmpty(chanMaskSet->ChannelsMaskIn, REGION_NVM_CHANNELS_MASK_SIZE)) {
    return false;
  }
  if (!RegionPlanChanMaskSet(chanMaskSet, RegionNvmGroup2->ChannelsMask,
                             RegionNvmGroup2->ChannelsDefaultMask, REGION_NVM_CHANNELS_MASK_SIZE)) {
    return false;
  }
  // Only a change of the current mask narrows the remaining mask. Setting the default mask leaves
  // it alone.
  if (chanMaskSet->ChannelsMaskType == CHANNELS_MASK) {
    RegionPlanNarrowRemaining(RegionNvmGroup1->ChannelsMaskRemaining, RegionNvmGroup2->ChannelsMask,
                              REGION_NVM_CHANNELS_MASK_SIZE);
  }
  return true;
}

void RegionCN470ComputeRxWindowParameters(int8_t datarate, uint8_t minRxSymbols, uint32_t rxError,
                                          RxConfigParams_t* rxConfigParams) {
  RegionPlanComputeRxWindowParameters(&kRates, kMaxUplinkDr, datarate, minRxSymbols, rxError,
                                      rxConfigParams);
}

bool RegionCN470RxConfig(RxConfigParams_t* rxConfig, int8_t* datarate) {
  int8_t dr = rxConfig->Datarate;
  uint32_t frequency = rxConfig->Frequency;

  // The radio must be idle. A data rate above DR_5 is refused for reception as well.
  if (Radio.GetStatus() != RF_IDLE) {
    return false;
  }
  if (!Ready() || dr < DR_0 || dr > kMaxUplinkDr) {
    return false;
  }

  const RegionCN470ChannelPlanCtx_t* ctx = ChannelPlanCtx();
  if (rxConfig->NetworkActivation == ACTIVATION_TYPE_NONE) {
    // Before the join the answer comes where the plan of the join channel
    // puts it: RX1 by the channel, RX2 on that plan's RX2 channel for a
    // join on it.
    if (rxConfig->Channel >= CN470_COMMON_JOIN_CHANNELS) {
      return false;
    }
    // For example, join channel 9 selects B20, and 9 - 8 = 1 picks RX2 at 498.3 MHz, while its RX1
    // comes from the join list at 499.9 MHz.
    if (rxConfig->RxSlot == RX_SLOT_WIN_2) {
      frequency = RegionCN470GetChannelPlanCtx(PlanOfJoinChannel(rxConfig->Channel))
                      ->GetRx2Frequency(rxConfig->Channel, true);
    } else {
      frequency = CommonJoinChannels[rxConfig->Channel].Rx1Frequency;
    }
  } else if (rxConfig->RxSlot == RX_SLOT_WIN_1) {
    // Channels beyond the plan give 0 and are refused.
    frequency = ctx->GetRx1Frequency(rxConfig->Channel);
    if (frequency == 0) {
      return false;
    }
  }
  // After the join RX2 is the MAC's RX2 channel: the plan's own, taken at
  // the join, or where an RXParamSetupReq moved it.

  RegionPlanRadioRx(&kRates, frequency, rxConfig, dr, kMaxPayloadOfDatarate[dr]);

  *datarate = dr;
  return true;
}

bool RegionCN470TxConfig(TxConfigParams_t* txConfig, int8_t* txPower, TimerTime_t* txTimeOnAir) {
  int8_t dr = txConfig->Datarate;
  const ChannelParams_t* channel;

  if (!Ready() || !DrValid(dr)) {
    return false;
  }
  // A join request goes out on the common join list's uplink frequency.
  if (JoinChannelChosen) {
    if (txConfig->Channel >= CN470_COMMON_JOIN_CHANNELS) {
      return false;
    }
    channel = &CommonJoinChannels[txConfig->Channel];
  } else {
    if (txConfig->Channel >= REGION_NVM_MAX_NB_CHANNELS) {
      return false;
    }
    channel = &RegionNvmGroup2->Channels[txConfig->Channel];
  }

  // The power is capped by band 0's TxMaxPower before it is converted with the EIRP and antenna
  // gain.
  int8_t txPowerLimited = RegionCommonLimitTxPower(txConfig->TxPower, RegionBands[0].TxMaxPower);
  int8_t phyTxPower =
      RegionCommonComputeTxPower(txPowerLimited, txConfig->MaxEirp, txConfig->AntennaGain);
  *txTimeOnAir = RegionPlanRadioTx(&kRates, channel->Frequency, phyTxPower, dr, txConfig->PktLen);
  *txPower = txPowerLimited;
  return true;
}

uint8_t RegionCN470LinkAdrReq(LinkAdrReqParams_t* linkAdrReq, int8_t* drOut, int8_t* txPowOut,
                              uint8_t* nbRepOut, uint8_t* nbBytesParsed) {
  uint8_t status = 0x07;
  RegionCommonLinkAdrParams_t linkAdrParams = {};
  uint8_t bytesProcessed = 0;
  // The blocks work on a copy of the current mask, so a refused request leaves the stored mask
  // unchanged. The copy is taken back only when every status bit is set.
  uint16_t channelsMask[REGION_NVM_CHANNELS_MASK_SIZE] = {0};

  if (!Ready()) {
    *nbBytesParsed = 0;
    return 0;
  }
  const RegionCN470ChannelPlanCtx_t* ctx = ChannelPlanCtx();
  RegionCommonChanMaskCopy(channelsMask, RegionNvmGroup2->ChannelsMask,
                           REGION_NVM_CHANNELS_MASK_SIZE);

  while (RegionPlanNextLinkAdrBlock(linkAdrReq, &bytesProcessed, &linkAdrParams)) {
    status = ctx->LinkAdrChMaskUpdate(channelsMask, linkAdrParams.ChMaskCtrl, linkAdrParams.ChMask,
                                      RegionNvmGroup2->Channels);
  }

  // Counts only the plan's ChannelsMaskSize words, so bits set above them do not count as enabled
  // channels.
  if (RegionCommonCountChannels(channelsMask, 0, ctx->ChannelsMaskSize) == 0) {
    status &= 0xFE;
  }

  RegionPlanLinkAdrLimits_t limits = {
      .NbChannels = REGION_NVM_MAX_NB_CHANNELS,
      .ChannelsMask = channelsMask,
      .Channels = RegionNvmGroup2->Channels,
      .MinDr = kMinUplinkDr,
      .MaxDr = kMaxUplinkDr,
      .MaxTxPowerIdx = kMaxTxPowerIdx,
  };
  status = RegionPlanLinkAdrReqVerify(linkAdrReq, &linkAdrParams, status, &limits, drOut, txPowOut,
                                      nbRepOut);

  if (status == 0x07) {
    RegionPlanTakeLinkAdrMask(RegionNvmGroup2->ChannelsMask, channelsMask,
                              RegionNvmGroup1->ChannelsMaskRemaining);
  }

  *nbBytesParsed = bytesProcessed;
  return status;
}

uint8_t RegionCN470RxParamSetupReq(RxParamSetupReqParams_t* rxParamSetupReq) {
  // The new RX2 frequency must fit the current plan's downlink ranges, and the data rate must be
  // DR_1 to DR_5.
  bool frequencyOk = Ready() && VerifyRfFreq(rxParamSetupReq->Frequency);
  bool datarateOk =
      RegionCommonValueInRange(rxParamSetupReq->Datarate, kMinUplinkDr, kMaxUplinkDr) != 0;
  return RegionPlanRxParamSetupStatus(frequencyOk, datarateOk, rxParamSetupReq->DrOffset,
                                      kMaxRx1DrOffset);
}

// Every NewChannelReq gets -1; the channel table follows only from the plan.
int8_t RegionCN470NewChannelReq(NewChannelReqParams_t* newChannelReq) {
  (void)newChannelReq;
  return -1;
}

// Every TxParamSetupReq gets -1 regardless of its content.
int8_t RegionCN470TxParamSetupReq(TxParamSetupReqParams_t* txParamSetupReq) {
  (void)txParamSetupReq;
  return -1;
}

// Every DlChannelReq gets -1 regardless of its content.
int8_t RegionCN470DlChannelReq(DlChannelReqParams_t* dlChannelReq) {
  (void)dlChannelReq;
  return -1;
}

// The data rate never alternates; each join attempt uses currentDr as it is.
int8_t RegionCN470AlternateDr(int8_t currentDr, AlternateDrType_t type) {
  (void)type;
  return currentDr;
}

LoRaMacStatus_t RegionCN470NextChannel(NextChanParams_t* nextChanParams, uint8_t* channel,
                                       TimerTime_t* time, TimerTime_t* aggregatedTimeOff) {
  uint8_t nbEnabledChannels = 0;
  uint8_t enabledChannels[REGION_NVM_MAX_NB_CHANNELS] = {0};

  if (!Ready()) {
    return LORAMAC_STATUS_NO_CHANNEL_FOUND;
  }
  const RegionCN470ChannelPlanCtx_t* ctx = ChannelPlanCtx();
  uint16_t* remaining = RegionNvmGroup1->ChannelsMaskRemaining;
  uint8_t maskSize = ctx->ChannelsMaskSize;

  // Every channel of the mask used once: start over from the current mask
  // (the network's or the user's), or from the plan's default mask when the
  // current one has no channel of the plan.
  if (RegionCommonCountChannels(remaining, 0, maskSize) == 0) {
    // For example, a current mask left empty by the network refills from the plan default, so the
    // draw always has channels when the default has some.
    uint16_t* source = MaskIsEmpty(RegionNvmGroup2->ChannelsMask, maskSize)
                           ? RegionNvmGroup2->ChannelsDefaultMask
                           : RegionNvmGroup2->ChannelsMask;
    for (uint8_t i = 0; i < REGION_NVM_CHANNELS_MASK_SIZE; i++) {
      // Words beyond the plan's mask size are cleared, so no channel outside the plan is drawn.
      remaining[i] = (i < maskSize) ? source[i] : 0;
    }
  }

  // Before the join the draw is over the common join list.
  RegionPlanChannelSet_t set = {
      .ChannelsMask = remaining,
      .Channels = RegionNvmGroup2->Channels,
      .Bands = RegionBands,
      .MaxNbChannels = REGION_NVM_MAX_NB_CHANNELS,
      .JoinChannels = nullptr,
      .MaxBands = 1,
  };
  // Before the join the draw uses the join list and its own mask, and the remaining mask is left
  // as it is.
  if (!nextChanParams->Joined) {
    set.ChannelsMask = JoinChannelsMask;
    set.Channels = CommonJoinChannels;
    set.MaxNbChannels = CN470_COMMON_JOIN_CHANNELS;
    set.JoinChannels = JoinChannelsMask;
  }
  LoRaMacStatus_t status = RegionPlanIdentifyChannels(
      nextChanParams, &set, GetTimeOnAir(nextChanParams->Datarate, nextChanParams->PktLen),
      aggregatedTimeOff, enabledChannels, &nbEnabledChannels, time);
  if (status != LORAMAC_STATUS_OK) {
    return status;
  }

  *channel = RegionPlanDrawChannel(enabledChannels, nbEnabledChannels);
  // Stored for RegionCN470TxConfig, which reads the drawn index against the join list when this is
  // set.
  JoinChannelChosen = !nextChanParams->Joined;
  if (nextChanParams->Joined) {
    // Each used channel leaves the remaining mask until the refill.
    (void)RegionCommonChanDisable(remaining, *channel, REGION_NVM_MAX_NB_CHANNELS);
  }
  return LORAMAC_STATUS_OK;
}

// Downlink dwell time plays no part here. dr and drOffset are passed by address to the clamp, and
// the table is read with the values that call leaves.
uint8_t RegionCN470ApplyDrOffset(uint8_t downlinkDwellTime, int8_t dr, int8_t drOffset) {
  (void)downlinkDwellTime;
  RegionPlanClampDrOffset(&dr, kMaxDr, &drOffset, kMaxRx1DrOffset);
  return kDatarateOffsets[dr][drOffset];
}

void RegionCN470RxBeaconSetup(RxBeaconSetup_t* rxBeaconSetup, uint8_t* outDr) {
  // Beacons are received at DR_2, the same rate PHY_BEACON_CHANNEL_DR reports, with 19 as the
  // first beacon format value there.
  RegionPlanRxBeaconSetup(kDatarates, 19, DR_2, 0, rxBeaconSetup, outDr);
}
