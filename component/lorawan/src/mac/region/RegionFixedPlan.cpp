/*!
 * \file RegionFixedPlan.cpp
 *
 * \brief The 72-channel fixed plans, driven by a profile row.
 */
#include "radio.h"
#include "utilities.h"

#include "RegionBaseUS.h"
#include "RegionCommon.h"
#include "RegionFixedPlan.h"
#include "RegionPlanEngine.h"

namespace {

constexpr uint32_t kChannel125kHzStep = 200000;
constexpr uint32_t kChannel500kHzStep = 1600000;
constexpr uint32_t kDownlinkBase = 923300000;
constexpr uint32_t kDownlinkStep = 600000;
constexpr uint8_t kNbDatarates = 16;
constexpr uint8_t kCfListTypeChannelMask = 1;
constexpr uint8_t kNbBands = 1;

// Every table pointer checked here is set by RegionFixedBindGroups, so the public functions below
// quietly do nothing, or refuse, until it has run. JoinChannelGroupsCurrentIndex is not checked
// here; the code null-checks it where it is used.
bool Ready(const RegionFixedPlan_t* plan) {
  const RegionFixedCtx_t* ctx = plan->Ctx;
  return ctx->Channels != nullptr && ctx->ChannelsMask != nullptr &&
         ctx->ChannelsDefaultMask != nullptr && ctx->ChannelsMaskRemaining != nullptr &&
         ctx->JoinTrialsCounter != nullptr && ctx->Bands != nullptr;
}

// A data rate the plan defines (uplink or downlink).
bool DrDefined(const RegionFixedPlan_t* plan, int8_t dr) {
  // A data rate exists only when it lies in 0..15 and its bandwidth entry is non-zero, so a zero
  // in the profile's Bandwidths table marks a rate the plan leaves out.
  return dr >= DR_0 && dr < kNbDatarates && plan->Bandwidths[dr] != 0;
}

// Bundles the active channel table and its two masks for the shared plan helpers; the helpers read
// and write the NVM arrays through these pointers.
RegionPlanChannels_t Tables(const RegionFixedPlan_t* plan) {
  return {plan->Ctx->Channels, plan->Ctx->ChannelsMask, plan->Ctx->ChannelsDefaultMask,
          REGION_FIXED_NB_CHANNELS};
}

// With uplink dwell time on, the profile's higher floor MinTxDrDwell applies; otherwise every rate
// from DR_0 up may be used.
int8_t MinTxDr(const RegionFixedPlan_t* plan, uint8_t uplinkDwellTime) {
  return (uplinkDwellTime != 0) ? plan->MinTxDrDwell : DR_0;
}

// The dwell-time table is used only when dwell time is on and the profile has one; otherwise the
// plain table applies. A rate outside the chosen table's length gives 0 rather than reading past
// its end.
uint8_t MaxPayload(const RegionFixedPlan_t* plan, int8_t dr, uint8_t uplinkDwellTime) {
  if (uplinkDwellTime != 0 && plan->MaxPayloadOfDatarateDwell1 != nullptr) {
    return (dr >= DR_0 && dr < plan->NbMaxPayloadOfDatarateDwell1)
               ? plan->MaxPayloadOfDatarateDwell1[dr]
               : 0;
  }
  return (dr >= DR_0 && dr < plan->NbMaxPayloadOfDatarate) ? plan->MaxPayloadOfDatarate[dr] : 0;
}

// A frequency passes only if the radio accepts it and it fits the downlink grid. The grid starts
// at kDownlinkBase, steps by kDownlinkStep, and ends at the last downlink channel.
bool VerifyRfFreq(uint32_t freq) {
  if (!Radio.CheckRfFrequency(freq)) {
    return false;
  }
  return RegionBaseUSVerifyFrequencyGroup(
      freq, kDownlinkBase, kDownlinkBase + (REGION_FIXED_NB_DOWNLINK_CHANNELS - 1) * kDownlinkStep,
      kDownlinkStep);
}

RegionPlanRates_t Rates(const RegionFixedPlan_t* plan) {
  return {plan->Datarates, plan->Bandwidths, -1};
}

// An undefined rate yields 0 time on air instead of reaching the shared calculation with a missing
// bandwidth.
TimerTime_t GetTimeOnAir(const RegionFixedPlan_t* plan, int8_t dr, uint16_t pktLen) {
  if (!DrDefined(plan, dr)) {
    return 0;
  }
  RegionPlanRates_t rates = Rates(plan);
  return RegionPlanTimeOnAir(&rates, dr, pktLen);
}

}  // namespace

// Must run before any other function here. Channels and the two masks come from NVM group 2, while
// the remaining mask and join counters come from group 1. Because these are pointers into the NVM
// groups, every later change lands directly in the stored data.
void RegionFixedBindGroups(RegionFixedCtx_t* ctx, InitDefaultsParams_t* params) {
  ctx->Channels = params->NvmGroup2->Channels;
  ctx->ChannelsMask = params->NvmGroup2->ChannelsMask;
  ctx->ChannelsDefaultMask = params->NvmGroup2->ChannelsDefaultMask;
  ctx->ChannelsMaskRemaining = params->NvmGroup1->ChannelsMaskRemaining;
  ctx->JoinChannelGroupsCurrentIndex = &params->NvmGroup1->JoinChannelGroupsCurrentIndex;
  ctx->JoinTrialsCounter = &params->NvmGroup1->JoinTrialsCounter;
  ctx->Bands = params->Bands;
}

PhyParam_t RegionFixedGetPhyParam(const RegionFixedPlan_t* plan, GetPhyParams_t* getPhy) {
  PhyParam_t phyParam = {0};

  // For profiles with this flag, any attribute ordered after PHY_PING_SLOT_CHANNEL_DR gets the
  // zeroed answer.
  if (plan->AnswersOnlyUpToPingSlotDr && getPhy->Attribute > PHY_PING_SLOT_CHANNEL_DR) {
    return phyParam;
  }

  const RegionPlanChannels_t tables = Tables(plan);
  const RegionPlanRates_t rates = Rates(plan);
  switch (getPhy->Attribute) {
    case PHY_MIN_RX_DR:
      phyParam.Value =
          RegionPlanDrValue((getPhy->DownlinkDwellTime != 0) ? plan->MinRxDrDwell : plan->MinRxDr);
      break;
    case PHY_MIN_TX_DR:
      phyParam.Value = RegionPlanDrValue(MinTxDr(plan, getPhy->UplinkDwellTime));
      break;
    case PHY_DEF_TX_DR:
      phyParam.Value = RegionPlanDrValue(plan->DefTxDr);
      break;
    case PHY_DEF_TX_POWER:
      phyParam.Value = plan->DefTxPower;
      break;
    case PHY_MAX_PAYLOAD:
      phyParam.Value = MaxPayload(plan, getPhy->Datarate, getPhy->UplinkDwellTime);
      break;
    case PHY_MAX_RX_WINDOW:
      phyParam.Value = plan->MaxRxWindow;
      break;
    case PHY_RECEIVE_DELAY1:
      phyParam.Value = plan->ReceiveDelay1;
      break;
    case PHY_RECEIVE_DELAY2:
      phyParam.Value = plan->ReceiveDelay2;
      break;
    case PHY_JOIN_ACCEPT_DELAY1:
      phyParam.Value = plan->JoinAcceptDelay1;
      break;
    case PHY_JOIN_ACCEPT_DELAY2:
      phyParam.Value = plan->JoinAcceptDelay2;
      break;
    case PHY_DEF_RX2_FREQUENCY:
      // The default RX2 frequency is the first downlink channel, and the next case pairs it with
      // the lowest RX rate.
      phyParam.Value = kDownlinkBase;
      break;
    case PHY_DEF_RX2_DR:
      phyParam.Value = RegionPlanDrValue(plan->MinRxDr);
      break;
    case PHY_DEF_UPLINK_DWELL_TIME:
      phyParam.Value = plan->DefUplinkDwellTime;
      break;
    case PHY_DEF_MAX_EIRP:
      phyParam.fValue = plan->MaxEirp;
      break;
    case PHY_NEXT_LOWER_TX_DR: {
      int8_t minDr = MinTxDr(plan, getPhy->UplinkDwellTime);
      int8_t dr = getPhy->Datarate;
      // Example of this branch: DR_5 becomes DR_4, and DR_8 becomes DR_6, skipping DR_7. A rate at
      // or below the floor stays at the floor.
      if (plan->NextLowerDrWithoutMask) {
        // Down one step, from the first 500 kHz downlink rate to the
        // 500 kHz uplink rate, never below the lowest uplink rate.
        if (dr <= minDr) {
          dr = minDr;
        } else if (dr == DR_8) {
          dr = DR_6;
        } else {
          dr--;
        }
        phyParam.Value = RegionPlanDrValue(dr);
      } else if (Ready(plan)) {
        // This branch walks down through the channel mask and depends on the bound tables. When
        // they are missing, the answer stays 0.
        phyParam.Value = RegionPlanNextLowerTxDr(&tables, dr, minDr, plan->LinkAdrMaxDr);
      }
      break;
    }
    case PHY_BEACON_CHANNEL_FREQ:
    case PHY_PING_SLOT_CHANNEL_FREQ:
      // Beacon and ping-slot frequencies follow the downlink grid by channel index. Profiles
      // without the flag, or an index past the last downlink channel, get 0.
      if (plan->BeaconFrequencies && getPhy->Channel < REGION_FIXED_NB_DOWNLINK_CHANNELS) {
        phyParam.Value =
            RegionBaseUSCalcDownlinkFrequency(getPhy->Channel, kDownlinkBase, kDownlinkStep);
      }
      break;
    case PHY_BEACON_FORMAT:
      phyParam.BeaconFormat = plan->BeaconFormat;
      break;
    case PHY_BEACON_CHANNEL_DR:
    case PHY_PING_SLOT_CHANNEL_DR:
      phyParam.Value = plan->BeaconDatarate;
      break;
    case PHY_BEACON_NB_CHANNELS:
      phyParam.Value = plan->NbBeaconChannels;
      break;
    case PHY_PING_SLOT_NB_CHANNELS:
      phyParam.Value = plan->NbPingSlotChannels;
      break;
    default:
      // Unhandled attributes go to the shared answers first, then the channel-table answers, then
      // the rate answers. Spreading factor and bandwidth come from the rate only when the profile
      // allows it and the rate is in 0..15.
      if (!RegionPlanSharedPhyParam(getPhy->Attribute, &phyParam) &&
          !RegionPlanChannelPhyParam(getPhy->Attribute, &tables, &phyParam)) {
        (void)RegionPlanRatePhyParam(
            getPhy->Attribute, &rates, getPhy->Datarate,
            plan->AnswersSfBwFromDr && getPhy->Datarate >= DR_0 && getPhy->Datarate < kNbDatarates,
            &phyParam);
      }
      break;
  }
  return phyParam;
}

void RegionFixedSetBandTxDone(const RegionFixedPlan_t* plan, SetBandTxDoneParams_t* txDone) {
  if (!Ready(plan)) {
    return;
  }
  const RegionPlanChannels_t tables = Tables(plan);
  // Every channel sits on the single band 0, so the shared helper only ever touches Bands[0].
  RegionPlanSetBandTxDone(&tables, plan->Ctx->Bands, kNbBands, txDone);
}

void RegionFixedInitDefaults(const RegionFixedPlan_t* plan, InitType_t type) {
  RegionFixedCtx_t* ctx = plan->Ctx;

  if (!Ready(plan)) {
    return;
  }
  switch (type) {
    case INIT_TYPE_DEFAULTS: {
      // The one band starts with DCycle 1 and the TX_POWER_0 power limit.
      Band_t band = {};
      band.DCycle = 1;
      band.TxMaxPower = TX_POWER_0;
      ctx->Bands[0] = band;

      // Channel i below the 125 kHz count sits at Channel125kHzBase + i * 200000; for example,
      // channel 3 is base + 600000. The 500 kHz channel j = i minus that count sits at
      // Channel500kHzBase + j * 1600000.
      for (uint8_t i = 0; i < REGION_FIXED_NB_CHANNELS; i++) {
        ChannelParams_t* channel = &ctx->Channels[i];
        if (i < REGION_FIXED_NB_125KHZ_CHANNELS) {
          channel->Frequency = plan->Channel125kHzBase + i * kChannel125kHzStep;
          channel->DrRange = plan->DrRange125kHz;
        } else {
          channel->Frequency =
              plan->Channel500kHzBase + (i - REGION_FIXED_NB_125KHZ_CHANNELS) * kChannel500kHzStep;
          channel->DrRange = plan->DrRange500kHz;
        }
        channel->Band = 0;
      }

      // The default, active and remaining masks all start as copies of the profile's DefaultMask.
      for (uint8_t i = 0; i < REGION_NVM_CHANNELS_MASK_SIZE; i++) {
        ctx->ChannelsDefaultMask[i] = plan->DefaultMask[i];
        ctx->ChannelsMask[i] = ctx->ChannelsDefaultMask[i];
        ctx->ChannelsMaskRemaining[i] = ctx->ChannelsMask[i];
      }
      break;
    }
    case INIT_TYPE_RESET_TO_DEFAULT_CHANNELS:
    case INIT_TYPE_ACTIVATE_DEFAULT_CHANNELS:
      // Both reset kinds put the active mask back to the default mask and hand the remaining mask
      // to the same helper.
      RegionPlanMaskToDefault(ctx->ChannelsMask, ctx->ChannelsDefaultMask,
                              ctx->ChannelsMaskRemaining);
      break;
    default:
      break;
  }
}

bool RegionFixedVerify(const RegionFixedPlan_t* plan, VerifyParams_t* verify,
                       PhyAttribute_t phyAttribute) {
  switch (phyAttribute) {
    case PHY_FREQUENCY:
      return VerifyRfFreq(verify->Frequency);
    case PHY_TX_DR:
    case PHY_DEF_TX_DR:
      // A TX rate is valid from the dwell-dependent floor up to MaxTxDr, both ends included.
      return RegionCommonValueInRange(verify->DatarateParams.Datarate,
                                      MinTxDr(plan, verify->DatarateParams.UplinkDwellTime),
                                      plan->MaxTxDr) != 0;
    case PHY_RX_DR: {
      // The higher RX floor under downlink dwell time applies only to profiles that set
      // VerifyRxDrDwell.
      int8_t minDr = (plan->VerifyRxDrDwell && verify->DatarateParams.DownlinkDwellTime != 0)
                         ? plan->MinRxDrDwell
                         : plan->MinRxDr;
      return RegionCommonValueInRange(verify->DatarateParams.Datarate, minDr, plan->MaxRxDr) != 0;
    }
    case PHY_TX_POWER:
    case PHY_DEF_TX_POWER:
      return RegionCommonValueInRange(verify->TxPower, TX_POWER_0, plan->MaxTxPowerIdx) != 0;
    default:
      return false;
  }
}

void RegionFixedApplyCFList(const RegionFixedPlan_t* plan, ApplyCFListParams_t* applyCFList) {
  RegionFixedCtx_t* ctx = plan->Ctx;
  uint16_t mask[REGION_NVM_CHANNELS_MASK_SIZE] = {0};

  // When the single-channel hook reports the device is in single-channel mode, the CFList is
  // ignored and the current masks stay.
  if (plan->SingleChannel != nullptr && plan->SingleChannel->IsSingleChannel != nullptr &&
      plan->SingleChannel->IsSingleChannel() != 0) {
    return;
  }
  if (!Ready(plan) || !RegionPlanCfListOfType(applyCFList, kCfListTypeChannelMask)) {
    return;
  }

  // Four words of 125 kHz channels, then one byte of 500 kHz channels.
  RegionPlanCfListMask(applyCFList->Payload, 4, mask);
  // The four 16-bit words take payload bytes 0 to 7, so byte 8 carries the eight 500 kHz channel
  // bits.
  mask[4] = applyCFList->Payload[8];

  // A list that enables no channel would leave the device unable to send.
  if (!RegionPlanMaskHasChannel(mask, REGION_FIXED_NB_CHANNELS)) {
    return;
  }

  // Only the five words the CFList covers are replaced; later mask words keep their value.
  for (uint8_t i = 0; i < 5; i++) {
    ctx->ChannelsMask[i] = mask[i];
  }
  RegionPlanNarrowRemaining(ctx->ChannelsMaskRemaining, ctx->ChannelsMask, 5);
  // With CfListSetsDefaultMask, the received mask also becomes the default, so a later reset to
  // default channels returns to it instead of the profile's mask.
  if (plan->CfListSetsDefaultMask) {
    RegionCommonChanMaskCopy(ctx->ChannelsDefaultMask, ctx->ChannelsMask,
                             REGION_NVM_CHANNELS_MASK_SIZE);
  }
}

bool RegionFixedChanMaskSet(const RegionFixedPlan_t* plan, ChanMaskSetParams_t* chanMaskSet) {
  RegionFixedCtx_t* ctx = plan->Ctx;

  // A missing input mask and a mask with no channel of the plan are both refused before anything
  // is written.
  if (!Ready(plan) || chanMaskSet->ChannelsMaskIn == nullptr) {
    return false;
  }
  // A mask without any channel of the plan is refused.
  if (!RegionPlanMaskHasChannel(chanMaskSet->ChannelsMaskIn, REGION_FIXED_NB_CHANNELS)) {
    return false;
  }

  if (!RegionPlanChanMaskSet(chanMaskSet, ctx->ChannelsMask, ctx->ChannelsDefaultMask,
                             REGION_NVM_CHANNELS_MASK_SIZE)) {
    return false;
  }
  // After a new active mask, only the low byte of word 4 is kept in the default mask and word 5 is
  // cleared. The remaining mask is then narrowed over all words so channels just turned off are no
  // longer drawn.
  if (chanMaskSet->ChannelsMaskType == CHANNELS_MASK) {
    ctx->ChannelsDefaultMask[4] &= 0x00FF;
    ctx->ChannelsDefaultMask[5] = 0x0000;
    RegionPlanNarrowRemaining(ctx->ChannelsMaskRemaining, ctx->ChannelsMask,
                              REGION_NVM_CHANNELS_MASK_SIZE);
  }
  return true;
}

void RegionFixedComputeRxWindowParameters(const RegionFixedPlan_t* plan, int8_t datarate,
                                          uint8_t minRxSymbols, uint32_t rxError,
                                          RxConfigParams_t* rxConfigParams) {
  RegionPlanRates_t rates = Rates(plan);
  RegionPlanComputeRxWindowParameters(&rates, plan->MaxRxDr, datarate, minRxSymbols, rxError,
                                      rxConfigParams);
}

bool RegionFixedRxConfig(const RegionFixedPlan_t* plan, RxConfigParams_t* rxConfig,
                         int8_t* datarate) {
  int8_t dr = rxConfig->Datarate;
  uint32_t frequency = rxConfig->Frequency;

  if (Radio.GetStatus() != RF_IDLE) {
    return false;
  }
  if (!DrDefined(plan, dr)) {
    return false;
  }

  // The RX1 frequency is derived from the uplink channel: channel c maps to downlink channel c
  // modulo the downlink count. Uplink channels that far apart therefore share an RX1 frequency.
  // RX2 keeps the frequency it was given.
  if (rxConfig->RxSlot == RX_SLOT_WIN_1) {
    frequency =
        kDownlinkBase + (rxConfig->Channel % REGION_FIXED_NB_DOWNLINK_CHANNELS) * kDownlinkStep;
  }

  RegionPlanRates_t rates = Rates(plan);
  // The receive payload limit is always taken without dwell time.
  RegionPlanRadioRx(&rates, frequency, rxConfig, dr, MaxPayload(plan, dr, 0));

  *datarate = dr;
  return true;
}

bool RegionFixedTxConfig(const RegionFixedPlan_t* plan, TxConfigParams_t* txConfig, int8_t* txPower,
                         TimerTime_t* txTimeOnAir) {
  RegionFixedCtx_t* ctx = plan->Ctx;
  int8_t dr = txConfig->Datarate;

  if (!Ready(plan) || !DrDefined(plan, dr) || txConfig->Channel >= REGION_FIXED_NB_CHANNELS) {
    return false;
  }
  const ChannelParams_t* channel = &ctx->Channels[txConfig->Channel];
  if (channel->Band >= kNbBands) {
    return false;
  }

  int8_t txPowerLimited =
      RegionCommonLimitTxPower(txConfig->TxPower, ctx->Bands[channel->Band].TxMaxPower);
  int8_t phyTxPower;

  // This path ignores the caller's MaxEirp and AntennaGain and computes from 30 dBm with no gain.
  // A larger index means less power, so keeping the larger of the two indices caps the power as
  // the comment below says.
  if (plan->FixedEirp30dBm) {
    // 500 kHz uplinks at most 26 dBm; 125 kHz uplinks spread over fewer
    // than 50 channels at most 21 dBm.
    if (dr > plan->Dr500kHzAbove) {
      txPowerLimited = (txPowerLimited > TX_POWER_2) ? txPowerLimited : TX_POWER_2;
    } else if (RegionCommonCountChannels(ctx->ChannelsMask, 0, 4) < 50) {
      txPowerLimited = (txPowerLimited > TX_POWER_5) ? txPowerLimited : TX_POWER_5;
    }
    phyTxPower = RegionCommonComputeTxPower(txPowerLimited, 30.0f, 0.0f);
  } else {
    phyTxPower =
        RegionCommonComputeTxPower(txPowerLimited, txConfig->MaxEirp, txConfig->AntennaGain);
  }

  RegionPlanRates_t rates = Rates(plan);
  *txTimeOnAir = RegionPlanRadioTx(&rates, channel->Frequency, phyTxPower, dr, txConfig->PktLen);
  *txPower = txPowerLimited;
  return true;
}

uint8_t RegionFixedLinkAdrReq(const RegionFixedPlan_t* plan, LinkAdrReqParams_t* linkAdrReq,
                              int8_t* drOut, int8_t* txPowOut, uint8_t* nbRepOut,
                              uint8_t* nbBytesParsed) {
  RegionFixedCtx_t* ctx = plan->Ctx;
  // The three status bits start set; the steps below clear those that fail.
  uint8_t status = 0x07;
  RegionCommonLinkAdrParams_t linkAdrParams = {};
  uint8_t bytesProcessed = 0;
  uint16_t channelsMask[REGION_NVM_CHANNELS_MASK_SIZE] = {0};

  if (!Ready(plan)) {
    *nbBytesParsed = 0;
    return 0;
  }
  RegionCommonChanMaskCopy(channelsMask, ctx->ChannelsMask, REGION_NVM_CHANNELS_MASK_SIZE);

  // Blocks are applied in order to a working copy, so later blocks override earlier ones. Only the
  // last block's data rate, power and repetition count reach the checks below.
  while (RegionPlanNextLinkAdrBlock(linkAdrReq, &bytesProcessed, &linkAdrParams)) {
    uint8_t low = static_cast<uint8_t>(linkAdrParams.ChMask & 0x00FF);
    switch (linkAdrParams.ChMaskCtrl) {
      // ChMaskCtrl 6 turns every 125 kHz channel on and 7 turns them all off. In both, the low
      // byte of ChMask sets the eight 500 kHz channels.
      case 6:
      case 7: {
        uint16_t all = (linkAdrParams.ChMaskCtrl == 6) ? 0xFFFF : 0x0000;
        for (uint8_t i = 0; i < 4; i++) {
          channelsMask[i] = all;
        }
        channelsMask[4] = low;
        break;
      }
      case 5:
        // Bit b enables or disables a group of eight 125 kHz channels, byte b % 2 of word b / 2,
        // and also the 500 kHz channel b. Example: a low byte of 0x01 turns on channels 0 to 7 and
        // 500 kHz channel 0, and turns off every other group.
        for (uint8_t b = 0; b < 8; b++) {
          uint16_t groupBits = static_cast<uint16_t>(0x00FF << ((b % 2) * 8));
          if ((low & (1U << b)) != 0) {
            channelsMask[b / 2] |= groupBits;
            channelsMask[4] |= static_cast<uint16_t>(1U << b);
          } else {
            channelsMask[b / 2] &= static_cast<uint16_t>(~groupBits);
            channelsMask[4] &= static_cast<uint16_t>(~(1U << b));
          }
        }
        break;
      default:
        // The remaining ChMaskCtrl values 0 to 4 overwrite that one mask word with the full 16-bit
        // ChMask.
        channelsMask[linkAdrParams.ChMaskCtrl] = linkAdrParams.ChMask;
        break;
    }
  }

  // A 125 kHz data rate needs at least two 125 kHz channels.
  if (linkAdrParams.Datarate > plan->Dr500kHzAbove ||
      RegionCommonCountChannels(channelsMask, 0, 4) >= 2) {
    status = 0x07;
  } else {
    status = 0x06;
  }

  RegionPlanLinkAdrLimits_t limits = {
      .NbChannels = REGION_FIXED_NB_CHANNELS,
      .ChannelsMask = channelsMask,
      .Channels = ctx->Channels,
      .MinDr = MinTxDr(plan, linkAdrReq->UplinkDwellTime),
      .MaxDr = plan->LinkAdrMaxDr,
      .MaxTxPowerIdx = plan->MaxTxPowerIdx,
  };
  status = RegionPlanLinkAdrReqVerify(linkAdrReq, &linkAdrParams, status, &limits, drOut, txPowOut,
                                      nbRepOut);

  // The working mask becomes the active mask only when all three bits survive; any refusal leaves
  // the current channels untouched.
  if (status == 0x07) {
    RegionPlanTakeLinkAdrMask(ctx->ChannelsMask, channelsMask, ctx->ChannelsMaskRemaining);
  }

  *nbBytesParsed = bytesProcessed;
  return status;
}

uint8_t RegionFixedRxParamSetupReq(const RegionFixedPlan_t* plan,
                                   RxParamSetupReqParams_t* rxParamSetupReq) {
  // The frequency must lie on the downlink grid, the rate between MinRxDr and MaxRxDr, and the
  // offset is checked against MaxRx1DrOffset.
  bool datarateOk =
      RegionCommonValueInRange(rxParamSetupReq->Datarate, plan->MinRxDr, plan->MaxRxDr) != 0;
  return RegionPlanRxParamSetupStatus(VerifyRfFreq(rxParamSetupReq->Frequency), datarateOk,
                                      rxParamSetupReq->DrOffset, plan->MaxRx1DrOffset);
}

int8_t RegionFixedNewChannelReq(const RegionFixedPlan_t* plan,
                                NewChannelReqParams_t* newChannelReq) {
  (void)newChannelReq;
  // These three requests are never parsed; each profile gives a fixed answer for them.
  return plan->NewChannelReqAnswer;
}

int8_t RegionFixedTxParamSetupReq(const RegionFixedPlan_t* plan,
                                  TxParamSetupReqParams_t* txParamSetupReq) {
  (void)txParamSetupReq;
  return plan->TxParamSetupReqAnswer;
}

int8_t RegionFixedDlChannelReq(const RegionFixedPlan_t* plan, DlChannelReqParams_t* dlChannelReq) {
  (void)dlChannelReq;
  return plan->DlChannelReqAnswer;
}

int8_t RegionFixedAlternateDr(const RegionFixedPlan_t* plan, int8_t currentDr,
                              AlternateDrType_t type) {
  RegionFixedCtx_t* ctx = plan->Ctx;
  (void)currentDr;

  if (!Ready(plan)) {
    // Without bound tables, the join rate falls back to the profile's low join rate.
    return plan->JoinDrLow;
  }

  if (plan->JoinDrScheme == JOIN_DR_ALTERNATE) {
    if (plan->JoinDrOpensAll500kHz) {
      ctx->ChannelsMask[4] = 0x00FF;
    }
    // An even trial count gives the low rate and an odd count the high rate, and each call
    // advances the count. So trials 0, 1 and 2 use low, high and low.
    int8_t dr = (*ctx->JoinTrialsCounter % 2 == 0) ? plan->JoinDrLow : plan->JoinDrHigh;
    (*ctx->JoinTrialsCounter)++;
    return dr;
  }

  // A non-zero rate from the single-channel hook overrides the counter scheme and leaves the
  // counter unchanged.
  if (plan->SingleChannel != nullptr && plan->SingleChannel->AlternateDr != nullptr) {
    uint8_t dr = plan->SingleChannel->AlternateDr();
    if (dr != 0) {
      return static_cast<int8_t>(dr);
    }
  }

  // ALTERNATE_DR counts a new trial, while any other type takes one back.
  if (type == ALTERNATE_DR) {
    (*ctx->JoinTrialsCounter)++;
  } else {
    (*ctx->JoinTrialsCounter)--;
  }
  // Only every ninth count gives the high rate. Counts 1 to 8 use the low rate and count 9 the
  // high one.
  return (*ctx->JoinTrialsCounter % 9 == 0) ? plan->JoinDrHigh : plan->JoinDrLow;
}

LoRaMacStatus_t RegionFixedNextChannel(const RegionFixedPlan_t* plan,
                                       NextChanParams_t* nextChanParams, uint8_t* channel,
                                       TimerTime_t* time, TimerTime_t* aggregatedTimeOff) {
  RegionFixedCtx_t* ctx = plan->Ctx;
  uint8_t nbEnabledChannels = 0;
  uint8_t enabledChannels[REGION_NVM_MAX_NB_CHANNELS] = {0};

  if (!Ready(plan)) {
    return LORAMAC_STATUS_NO_CHANNEL_FOUND;
  }
  uint16_t* remaining = ctx->ChannelsMaskRemaining;

  // Every 125 kHz channel used once: start over from the current mask.
  if (RegionCommonCountChannels(remaining, 0, 4) == 0) {
    RegionCommonChanMaskCopy(remaining, ctx->ChannelsMask, 4);
    if (ctx->JoinChannelGroupsCurrentIndex != nullptr) {
      *ctx->JoinChannelGroupsCurrentIndex = 0;
    }
  }
  // For a 500 kHz rate with no 500 kHz channel left, word 4 is refilled from the active mask.
  if (nextChanParams->Datarate > plan->Dr500kHzAbove && (remaining[4] & 0x00FF) == 0) {
    remaining[4] = ctx->ChannelsMask[4];
  }

  RegionPlanChannelSet_t set = {
      .ChannelsMask = remaining,
      .Channels = ctx->Channels,
      .Bands = ctx->Bands,
      .MaxNbChannels = REGION_FIXED_NB_CHANNELS,
      .JoinChannels = nullptr,
      .MaxBands = kNbBands,
  };
  // Candidates come from the remaining mask, not the active mask, so channels already used in this
  // round are skipped.
  LoRaMacStatus_t status = RegionPlanIdentifyChannels(
      nextChanParams, &set, GetTimeOnAir(plan, nextChanParams->Datarate, nextChanParams->PktLen),
      aggregatedTimeOff, enabledChannels, &nbEnabledChannels, time);
  if (status != LORAMAC_STATUS_OK) {
    if (status == LORAMAC_STATUS_NO_CHANNEL_FOUND) {
      *time = 0;
    }
    return status;
  }

  // Joined devices, and profiles without a join group index, draw one of the enabled channels.
  if (nextChanParams->Joined || ctx->JoinChannelGroupsCurrentIndex == nullptr) {
    *channel = RegionPlanDrawChannel(enabledChannels, nbEnabledChannels);
  } else if (nextChanParams->Datarate <= plan->Dr500kHzAbove) {
    // 125 kHz join requests try each group of eight in turn.
    LoRaMacStatus_t joinStatus = RegionBaseUSComputeNext125kHzJoinChannel(
        remaining, ctx->JoinChannelGroupsCurrentIndex, channel);
    if (joinStatus != LORAMAC_STATUS_OK) {
      return joinStatus;
    }
  } else {
    // 500 kHz join requests take the lowest remaining 500 kHz channel.
    uint8_t bits = static_cast<uint8_t>(remaining[4] & 0x00FF);
    if (bits == 0) {
      *time = 0;
      return LORAMAC_STATUS_NO_CHANNEL_FOUND;
    }
    *channel = static_cast<uint8_t>(REGION_FIXED_NB_125KHZ_CHANNELS + __builtin_ctz(bits));
  }

  (void)RegionCommonChanDisable(remaining, *channel, plan->ChanDisableLimit);
  return LORAMAC_STATUS_OK;
}

uint8_t RegionFixedApplyDrOffset(const RegionFixedPlan_t* plan, uint8_t downlinkDwellTime,
                                 int8_t dr, int8_t drOffset) {
  (void)downlinkDwellTime;
  // Both the rate and the offset are clamped to the table's last row and column before indexing.
  // Downlink dwell time plays no part.
  RegionPlanClampDrOffset(&dr, static_cast<int8_t>(plan->NbRx1DrRows - 1), &drOffset,
                          static_cast<int8_t>(plan->NbRx1DrColumns - 1));
  return plan->Rx1DrTable[dr][drOffset];
}

void RegionFixedRxBeaconSetup(const RegionFixedPlan_t* plan, RxBeaconSetup_t* rxBeaconSetup,
                              uint8_t* outDr) {
  RegionPlanRxBeaconSetup(plan->Datarates, plan->BeaconFormat.BeaconSize, plan->BeaconDatarate, 2,
                          rxBeaconSetup, outDr);
}
