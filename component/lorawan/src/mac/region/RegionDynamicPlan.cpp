/*!
 * \file RegionDynamicPlan.cpp
 *
 * \brief The 16-channel plans built at run time, driven by a profile row.
 */
#include <string.h>

#include "radio.h"
#include "utilities.h"

#include "RegionCommon.h"
#include "RegionDynamicPlan.h"
#include "RegionLbt.h"
#include "RegionPlanEngine.h"

namespace {

// Builds a LoRaWAN regional channel plan at run time from a RegionDynamicPlan_t profile. It
// answers the MAC's region queries by reading profile fields and hands the generic work to
// RegionPlan* helpers. All channel state lives in the NVM group and band array reached through
// plan->Ctx, which RegionDynamicInitDefaults with INIT_TYPE_DEFAULTS binds; until then Ready fails
// and most entry points return early with a zero, false or not-found result. Channels are enabled
// through the bits of word 0 of the channel mask. MAC command handlers build their answer status
// by starting with all bits set and clearing one bit for each failed check.
constexpr uint8_t kCfListTypeChannels = 0;
// Packs the data-rate range with the maximum in the high nibble and the minimum in the low nibble,
// as the DrRange union reads it: with DR_5 and DR_0 this is 0x50, so every CFList channel allows
// DR_0 through DR_5.
constexpr DrRange_t kCfListDrRange = {static_cast<int8_t>((DR_5 << 4) | DR_0)};
// Bandwidth in Hz handed to Radio.IsChannelFree for each listen-before-talk probe.
constexpr uint32_t kLbtRxBandwidth = 200000;
// Upper bound on channel-free checks in one listen-before-talk pass, whatever the number of
// enabled channels.
constexpr uint8_t kLbtMaxProbes = 16;

// True once InitDefaults has bound both the NVM channel group and the band array; the accessors
// below dereference those pointers, so callers test this first.
bool Ready(const RegionDynamicPlan_t* plan) {
  return plan->Ctx->RegionNvmGroup2 != nullptr && plan->Ctx->RegionBands != nullptr;
}

ChannelParams_t* Channels(const RegionDynamicPlan_t* plan) {
  return plan->Ctx->RegionNvmGroup2->Channels;
}

uint16_t* ChannelsMask(const RegionDynamicPlan_t* plan) {
  return plan->Ctx->RegionNvmGroup2->ChannelsMask;
}

uint16_t* ChannelsDefaultMask(const RegionDynamicPlan_t* plan) {
  return plan->Ctx->RegionNvmGroup2->ChannelsDefaultMask;
}

// Accepts DR_0 through the profile's MaxDr inclusive; it does not exclude DrHole, which callers
// test separately where it matters.
bool DrValid(const RegionDynamicPlan_t* plan, int8_t dr) { return dr >= DR_0 && dr <= plan->MaxDr; }

// Selects the active sub-band row through SubBandIndex when the profile has a sub-band table;
// nullptr means the plan's flat frequencies apply instead.
const RegionSubBand_t* SubBand(const RegionDynamicPlan_t* plan) {
  return (plan->SubBands != nullptr) ? &plan->SubBands[*plan->SubBandIndex] : nullptr;
}

// Frequency of default channel i, taken from the selected sub-band if there is one, else from the
// plan's own list; i must be below NbDefaultChannels.
uint32_t DefaultFrequency(const RegionDynamicPlan_t* plan, uint8_t i) {
  const RegionSubBand_t* subBand = SubBand(plan);
  return (subBand != nullptr) ? subBand->DefaultChannels[i] : plan->DefaultFrequencies[i];
}

// The range (and so, where ranges are bands, the band) a frequency lies in.
bool FindRange(const RegionDynamicPlan_t* plan, uint32_t freq, uint8_t* band) {
  // The first matching range wins, so overlapping ranges resolve to the lower index.
  for (uint8_t i = 0; i < plan->NbRanges; i++) {
    const RegionFreqRange_t* range = &plan->Ranges[i];
    if (freq < range->Min || freq > range->Max) {
      continue;
    }
    // When a grid is set, the frequency must sit a whole number of grid steps above the first
    // range's minimum, whichever range matched: with Ranges[0].Min 920000000 and a 200000 grid,
    // 920400000 passes and 920300000 is skipped.
    if (plan->FrequencyGrid != 0 && ((freq - plan->Ranges[0].Min) % plan->FrequencyGrid) != 0) {
      continue;
    }
    *band = plan->RangesAreBands ? i : 0;
    return true;
  }
  return false;
}

// A frequency is usable only if the radio can tune to it and it lies in one of the profile's
// ranges; band receives the range index or 0.
bool VerifyRfFreq(const RegionDynamicPlan_t* plan, uint32_t freq, uint8_t* band) {
  if (!Radio.CheckRfFrequency(freq)) {
    return false;
  }
  return FindRange(plan, freq, band);
}

RegionPlanRates_t Rates(const RegionDynamicPlan_t* plan) {
  return {plan->Datarates, plan->Bandwidths, plan->FskDr};
}

// Returns 0 for a data rate outside DR_0..MaxDr instead of indexing the rate tables.
TimerTime_t GetTimeOnAir(const RegionDynamicPlan_t* plan, int8_t dr, uint16_t pktLen) {
  if (!DrValid(plan, dr)) {
    return 0;
  }
  RegionPlanRates_t rates = Rates(plan);
  return RegionPlanTimeOnAir(&rates, dr, pktLen);
}

// The channel tables; all nullptr until the plan is bound.
RegionPlanChannels_t Tables(const RegionDynamicPlan_t* plan) {
  // An unbound plan reports null arrays alongside the fixed channel count.
  if (!Ready(plan)) {
    return {nullptr, nullptr, nullptr, REGION_DYNAMIC_MAX_NB_CHANNELS};
  }
  return {Channels(plan), ChannelsMask(plan), ChannelsDefaultMask(plan),
          REGION_DYNAMIC_MAX_NB_CHANNELS};
}

// With the uplink dwell-time limit on, the lowest uplink rate rises to MinDrDwell; with it off,
// DR_0 is the floor.
int8_t MinTxDr(const RegionDynamicPlan_t* plan, uint8_t uplinkDwellTime) {
  return (uplinkDwellTime != 0) ? plan->MinDrDwell : DR_0;
}

}  // namespace

// Answers a MAC query for one PHY attribute. Plan-specific attributes are read from the profile,
// and the active sub-band's frequencies are preferred. Any other attribute falls through the
// shared, channel, rate and delay helpers in that order, stopping at the first that handles it. An
// attribute that none of them knows returns the zero-initialized value.
PhyParam_t RegionDynamicGetPhyParam(const RegionDynamicPlan_t* plan, GetPhyParams_t* getPhy) {
  PhyParam_t phyParam = {0};
  const RegionSubBand_t* subBand = SubBand(plan);
  const RegionPlanChannels_t tables = Tables(plan);
  const RegionPlanRates_t rates = Rates(plan);

  switch (getPhy->Attribute) {
    case PHY_MIN_RX_DR:
      // The downlink dwell-time limit raises the lowest receive rate in the same way as for
      // uplink.
      phyParam.Value =
          RegionPlanDrValue((getPhy->DownlinkDwellTime != 0) ? plan->MinDrDwell : DR_0);
      break;
    case PHY_MIN_TX_DR:
      phyParam.Value = RegionPlanDrValue(MinTxDr(plan, getPhy->UplinkDwellTime));
      break;
    case PHY_DEF_TX_DR:
      phyParam.Value = RegionPlanDrValue(plan->DefTxDr);
      break;
    case PHY_MAX_PAYLOAD:
      // An out-of-range data rate leaves the value at 0 rather than indexing past the payload
      // tables.
      if (DrValid(plan, getPhy->Datarate)) {
        // The dwell-time payload table is optional; without it the normal table serves both cases.
        const uint8_t* table =
            (getPhy->UplinkDwellTime != 0 && plan->MaxPayloadOfDatarateDwell1 != nullptr)
                ? plan->MaxPayloadOfDatarateDwell1
                : plan->MaxPayloadOfDatarate;
        phyParam.Value = table[getPhy->Datarate];
      }
      break;
    case PHY_DUTY_CYCLE:
      phyParam.Value = plan->DutyCycleDefault;
      break;
    case PHY_MAX_RX_WINDOW:
      phyParam.Value = plan->MaxRxWindow;
      break;
    case PHY_DEF_RX2_FREQUENCY:
      phyParam.Value = (subBand != nullptr) ? subBand->Rx2Frequency : plan->Rx2Frequency;
      break;
    case PHY_DEF_RX2_DR:
      phyParam.Value = plan->Rx2Datarate;
      break;
    case PHY_DEF_UPLINK_DWELL_TIME:
      phyParam.Value = plan->DefUplinkDwellTime;
      break;
    case PHY_DEF_MAX_EIRP:
      phyParam.fValue = plan->MaxEirp;
      break;
    case PHY_NEXT_LOWER_TX_DR:
      // Needs the bound channel tables; an unbound plan reports 0.
      if (Ready(plan)) {
        phyParam.Value = RegionPlanNextLowerTxDr(
            &tables, getPhy->Datarate, MinTxDr(plan, getPhy->UplinkDwellTime), plan->MaxDr);
      }
      break;
    case PHY_BEACON_CHANNEL_FREQ:
      phyParam.Value = (subBand != nullptr) ? subBand->BeaconFrequency : plan->BeaconFrequency;
      break;
    case PHY_BEACON_FORMAT:
      phyParam.BeaconFormat = plan->BeaconFormat;
      break;
    case PHY_BEACON_CHANNEL_DR:
      phyParam.Value = plan->BeaconDatarate;
      break;
    case PHY_PING_SLOT_CHANNEL_FREQ:
      phyParam.Value = (subBand != nullptr) ? subBand->PingSlotFrequency : plan->PingSlotFrequency;
      break;
    case PHY_PING_SLOT_CHANNEL_DR:
      phyParam.Value = plan->PingSlotDatarate;
      break;
    default:
      if (!RegionPlanSharedPhyParam(getPhy->Attribute, &phyParam) &&
          !RegionPlanChannelPhyParam(getPhy->Attribute, &tables, &phyParam) &&
          !RegionPlanRatePhyParam(getPhy->Attribute, &rates, getPhy->Datarate,
                                  DrValid(plan, getPhy->Datarate), &phyParam)) {
        (void)RegionPlanDefaultDelays(getPhy->Attribute, &phyParam);
      }
      break;
  }
  return phyParam;
}

// Passes the finished transmission to the shared band bookkeeping, which works on the bound band
// array limited to NbBands entries.
void RegionDynamicSetBandTxDone(const RegionDynamicPlan_t* plan, SetBandTxDoneParams_t* txDone) {
  const RegionPlanChannels_t tables = Tables(plan);
  RegionPlanSetBandTxDone(&tables, plan->Ctx->RegionBands, plan->NbBands, txDone);
}

// Handles the three init requests. INIT_TYPE_DEFAULTS must come first: it binds the caller's NVM
// group and bands into the shared context, then rebuilds the bands and default channels from the
// profile. The two reset types act only on a plan that is already bound and otherwise do nothing.
void RegionDynamicInitDefaults(const RegionDynamicPlan_t* plan, InitDefaultsParams_t* params) {
  switch (params->Type) {
    case INIT_TYPE_DEFAULTS: {
      // Without both pointers nothing is bound and the plan stays unbound.
      if (params->NvmGroup2 == nullptr || params->Bands == nullptr) {
        return;
      }
      plan->Ctx->RegionNvmGroup2 = params->NvmGroup2;
      plan->Ctx->RegionBands = params->Bands;

      for (uint8_t i = 0; i < plan->NbBands; i++) {
        // Each band starts from a zeroed record that keeps only the profile's duty cycle and
        // TX_POWER_0 as its power cap, so any earlier band timing state is dropped.
        Band_t band = {};
        band.DCycle = plan->BandDutyCycles[i];
        band.TxMaxPower = TX_POWER_0;
        plan->Ctx->RegionBands[i] = band;
      }

      ChannelParams_t* channels = Channels(plan);
      for (uint8_t i = 0; i < plan->NbDefaultChannels; i++) {
        uint8_t band = 0;
        channels[i].Frequency = DefaultFrequency(plan, i);
        channels[i].Rx1Frequency = 0;
        // Default channels accept DR_0 up to DefaultChannelMaxDr, packed with the maximum high and
        // the minimum low.
        channels[i].DrRange.Value = static_cast<int8_t>((plan->DefaultChannelMaxDr << 4) | DR_0);
        (void)FindRange(plan, channels[i].Frequency, &band);
        channels[i].Band = band;
      }

      // Only mask word 0 is written, matching the bit-per-channel layout that the other functions
      // read.
      ChannelsDefaultMask(plan)[0] = plan->DefaultMask;
      ChannelsMask(plan)[0] = ChannelsDefaultMask(plan)[0];

      // LBT thresholds are stored only for profiles flagged for them; other plans leave the NVM
      // values untouched.
      if (plan->SetsLbtDefaults) {
        plan->Ctx->RegionNvmGroup2->RssiFreeThreshold = plan->LbtRssiFreeThreshold;
        plan->Ctx->RegionNvmGroup2->CarrierSenseTime = plan->LbtCarrierSenseTime;
      }
      break;
    }
    case INIT_TYPE_RESET_TO_DEFAULT_CHANNELS:
      if (!Ready(plan)) {
        return;
      }
      // Keeps the default channel frequencies but drops any downlink frequency set by
      // DlChannelReq, then restores the default mask, which disables added channels.
      for (uint8_t i = 0; i < plan->NbDefaultChannels; i++) {
        Channels(plan)[i].Rx1Frequency = 0;
      }
      ChannelsMask(plan)[0] = ChannelsDefaultMask(plan)[0];
      break;
    case INIT_TYPE_ACTIVATE_DEFAULT_CHANNELS:
      if (!Ready(plan)) {
        return;
      }
      // ORs the defaults in and keeps any other channels that are enabled.
      ChannelsMask(plan)[0] |= ChannelsDefaultMask(plan)[0];
      break;
    default:
      break;
  }
}

// Checks one value against the plan's limits; attributes not listed are reported invalid.
bool RegionDynamicVerify(const RegionDynamicPlan_t* plan, VerifyParams_t* verify,
                         PhyAttribute_t phyAttribute) {
  switch (phyAttribute) {
    case PHY_FREQUENCY: {
      uint8_t band = 0;
      return VerifyRfFreq(plan, verify->Frequency, &band);
    }
    case PHY_TX_DR: {
      int8_t dr = verify->DatarateParams.Datarate;
      // Uplink rates must lie between the dwell-dependent floor and MaxDr and must not equal
      // DrHole; a negative DrHole matches no rate in that range.
      return RegionCommonValueInRange(dr, MinTxDr(plan, verify->DatarateParams.UplinkDwellTime),
                                      plan->MaxDr) &&
             dr != plan->DrHole;
    }
    case PHY_DEF_TX_DR:
      return RegionCommonValueInRange(verify->DatarateParams.Datarate, DR_0, plan->MaxDefTxDr);
    case PHY_RX_DR: {
      int8_t dr = verify->DatarateParams.Datarate;
      int8_t minDr = (verify->DatarateParams.DownlinkDwellTime != 0) ? plan->MinDrDwell : DR_0;
      return RegionCommonValueInRange(dr, minDr, plan->MaxDr) && dr != plan->DrHole;
    }
    case PHY_TX_POWER:
    case PHY_DEF_TX_POWER:
      return RegionCommonValueInRange(verify->TxPower, TX_POWER_0, plan->MaxTxPowerIdx);
    case PHY_DUTY_CYCLE:
      // Duty-cycle switching is allowed or refused as a whole by the profile flag.
      return plan->DutyCycleSwitchable;
    default:
      return false;
  }
}

// Reads a channel-type CFList into the non-default slots, starting at NbDefaultChannels. Each
// entry is three little-endian bytes in 100 Hz units: bytes 18 4F 84 give 0x844F18, which is
// 8670000, times 100 = 867000000 Hz. Nonzero entries are added through ChannelAdd. Zero entries,
// and every slot past the CFList's entries, are removed, so a CFList replaces all added channels.
void RegionDynamicApplyCFList(const RegionDynamicPlan_t* plan, ApplyCFListParams_t* applyCFList) {
  if (!Ready(plan) || !RegionPlanCfListOfType(applyCFList, kCfListTypeChannels)) {
    return;
  }

  const uint8_t first = plan->NbDefaultChannels;
  uint8_t byte = 0;
  for (uint8_t id = first; id < REGION_DYNAMIC_MAX_NB_CHANNELS; id++) {
    // Only the first REGION_DYNAMIC_CFLIST_CHANNELS slots read payload bytes; later slots fall
    // through to removal.
    if (id < first + REGION_DYNAMIC_CFLIST_CHANNELS) {
      const uint8_t* p = &applyCFList->Payload[byte];
      ChannelParams_t newChannel = {};
      newChannel.Frequency = (static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16)) *
                             100;
      newChannel.DrRange = kCfListDrRange;
      byte += 3;

      // A zero frequency skips the add and falls through to removal of the slot.
      if (newChannel.Frequency != 0) {
        ChannelAddParams_t channelAdd = {&newChannel, id};
        (void)RegionDynamicChannelAdd(plan, &channelAdd);
        continue;
      }
    }
    ChannelRemoveParams_t channelRemove = {id};
    (void)RegionDynamicChannelsRemove(plan, &channelRemove);
  }
}

bool RegionDynamicChanMaskSet(const RegionDynamicPlan_t* plan, ChanMaskSetParams_t* chanMaskSet) {
  // Refuses the request before binding or without an input mask.
  if (!Ready(plan) || chanMaskSet->ChannelsMaskIn == nullptr) {
    return false;
  }
  return RegionPlanChanMaskSet(chanMaskSet, ChannelsMask(plan), ChannelsDefaultMask(plan), 1);
}

void RegionDynamicComputeRxWindowParameters(const RegionDynamicPlan_t* plan, int8_t datarate,
                                            uint8_t minRxSymbols, uint32_t rxError,
                                            RxConfigParams_t* rxConfigParams) {
  // Uses this plan's rate tables and MaxDr; the shared helper fills rxConfigParams.
  RegionPlanRates_t rates = Rates(plan);
  RegionPlanComputeRxWindowParameters(&rates, plan->MaxDr, datarate, minRxSymbols, rxError,
                                      rxConfigParams);
}

// Configures the radio for a receive window and reports the data rate used. It refuses while the
// radio is busy, before binding, or for a rate outside the plan.
bool RegionDynamicRxConfig(const RegionDynamicPlan_t* plan, RxConfigParams_t* rxConfig,
                           int8_t* datarate) {
  int8_t dr = rxConfig->Datarate;
  uint32_t frequency = rxConfig->Frequency;

  if (Radio.GetStatus() != RF_IDLE) {
    return false;
  }
  if (!Ready(plan) || !DrValid(plan, dr)) {
    return false;
  }

  // RX1 listens on the uplink channel's downlink frequency if DlChannelReq set one, else on its
  // uplink frequency; other slots keep the frequency passed in.
  if (rxConfig->RxSlot == RX_SLOT_WIN_1) {
    if (rxConfig->Channel >= REGION_DYNAMIC_MAX_NB_CHANNELS) {
      return false;
    }
    const ChannelParams_t* channel = &Channels(plan)[rxConfig->Channel];
    frequency = (channel->Rx1Frequency != 0) ? channel->Rx1Frequency : channel->Frequency;
  }

  RegionPlanRates_t rates = Rates(plan);
  // The maximum payload for dr comes from the non-dwell table whatever the dwell setting.
  RegionPlanRadioRx(&rates, frequency, rxConfig, dr, plan->MaxPayloadOfDatarate[dr]);

  *datarate = dr;
  return true;
}

// Configures the radio to send on the chosen channel. The requested power index is first limited
// by the band's cap. It is then converted to a radio power against an EIRP that the profile may
// lower according to frequency.
bool RegionDynamicTxConfig(const RegionDynamicPlan_t* plan, TxConfigParams_t* txConfig,
                           int8_t* txPower, TimerTime_t* txTimeOnAir) {
  int8_t dr = txConfig->Datarate;

  if (!Ready(plan) || !DrValid(plan, dr) || txConfig->Channel >= REGION_DYNAMIC_MAX_NB_CHANNELS) {
    return false;
  }
  const ChannelParams_t* channel = &Channels(plan)[txConfig->Channel];
  // Band indexes the band array, so a channel whose band lies beyond NbBands is refused.
  if (channel->Band >= plan->NbBands) {
    return false;
  }

  int8_t txPowerLimited =
      RegionCommonLimitTxPower(txConfig->TxPower, plan->Ctx->RegionBands[channel->Band].TxMaxPower);

  float maxEirp = txConfig->MaxEirp;
  // A zero split frequency turns the profile cap off. Otherwise channels at or below the split
  // take EirpCapLow and those above take EirpCapHigh. The cap can only lower the MAC's EIRP: with
  // MAC 16 and a cap of 14, 14 is used; with a cap of 20, 16 stays.
  if (plan->EirpSplitFrequency != 0) {
    float cap =
        (channel->Frequency <= plan->EirpSplitFrequency) ? plan->EirpCapLow : plan->EirpCapHigh;
    if (cap < maxEirp) {
      maxEirp = cap;
    }
  }
  // The caller gets back the limited power index, not the radio power computed here.
  int8_t phyTxPower = RegionCommonComputeTxPower(txPowerLimited, maxEirp, txConfig->AntennaGain);
  RegionPlanRates_t rates = Rates(plan);
  *txTimeOnAir = RegionPlanRadioTx(&rates, channel->Frequency, phyTxPower, dr, txConfig->PktLen);
  *txPower = txPowerLimited;
  return true;
}

// Parses every LinkAdrReq block and answers with LoRaWAN status bits: bit 0 for the channel mask,
// bit 1 for the data rate, bit 2 for the power. Only the last block's mask and settings survive
// the loop. The new mask is applied only when all three bits remain set.
uint8_t RegionDynamicLinkAdrReq(const RegionDynamicPlan_t* plan, LinkAdrReqParams_t* linkAdrReq,
                                int8_t* drOut, int8_t* txPowOut, uint8_t* nbRepOut,
                                uint8_t* nbBytesParsed) {
  uint8_t status = 0x07;
  RegionCommonLinkAdrParams_t linkAdrParams = {};
  uint8_t bytesProcessed = 0;
  uint16_t chMask = 0;

  // Before binding nothing is parsed and every bit is cleared.
  if (!Ready(plan)) {
    *nbBytesParsed = 0;
    return 0;
  }
  ChannelParams_t* channels = Channels(plan);

  while (RegionPlanNextLinkAdrBlock(linkAdrReq, &bytesProcessed, &linkAdrParams)) {
    // Status restarts for each block, so only the checks on the last block decide the answer.
    status = 0x07;
    chMask = linkAdrParams.ChMask;

    // Controls 1 to 5 and 7, and control 0 with an empty mask, are refused for this single-word
    // mask.
    if ((linkAdrParams.ChMaskCtrl == 0 && chMask == 0) ||
        (linkAdrParams.ChMaskCtrl >= 1 && linkAdrParams.ChMaskCtrl <= 5) ||
        linkAdrParams.ChMaskCtrl == 7) {
      status &= 0xFE;
    } else if (linkAdrParams.ChMaskCtrl == 6) {
      // Control 6 turns on every channel that has a frequency: with channels 0 to 2 and 5 defined,
      // chMask becomes 0x0027.
      for (uint8_t i = 0; i < REGION_DYNAMIC_MAX_NB_CHANNELS; i++) {
        if (channels[i].Frequency != 0) {
          chMask |= static_cast<uint16_t>(1U << i);
        }
      }
    } else {
      // Control 0 refuses a mask that enables any channel without a frequency.
      for (uint8_t i = 0; i < REGION_DYNAMIC_MAX_NB_CHANNELS; i++) {
        if ((chMask & (1U << i)) != 0 && channels[i].Frequency == 0) {
          status &= 0xFE;
        }
      }
    }
  }

  // A negative DrHole means the plan has no gap in its rates.
  if (plan->DrHole >= 0 && linkAdrParams.Datarate == plan->DrHole) {
    // A data rate the region does not define: refused as it came.
    status &= 0xFD;
    *drOut = linkAdrParams.Datarate;
    *txPowOut = linkAdrParams.TxPower;
    *nbRepOut = linkAdrParams.NbRep;
    *nbBytesParsed = bytesProcessed;
    return status;
  }

  RegionPlanLinkAdrLimits_t limits = {
      .NbChannels = REGION_DYNAMIC_MAX_NB_CHANNELS,
      .ChannelsMask = &chMask,
      .Channels = channels,
      .MinDr = MinTxDr(plan, linkAdrReq->UplinkDwellTime),
      .MaxDr = plan->MaxDr,
      .MaxTxPowerIdx = plan->MaxTxPowerIdx,
  };
  // Shared verification checks the data rate and power against these limits, may clear further
  // bits, and writes the settings to report.
  status = RegionPlanLinkAdrReqVerify(linkAdrReq, &linkAdrParams, status, &limits, drOut, txPowOut,
                                      nbRepOut);

  if (status == 0x07) {
    // The whole NVM mask is cleared before word 0 is set, so no stale words survive.
    memset(ChannelsMask(plan), 0, REGION_NVM_CHANNELS_MASK_SIZE * sizeof(uint16_t));
    ChannelsMask(plan)[0] = chMask;
  }

  *nbBytesParsed = bytesProcessed;
  return status;
}

uint8_t RegionDynamicRxParamSetupReq(const RegionDynamicPlan_t* plan,
                                     RxParamSetupReqParams_t* rxParamSetupReq) {
  uint8_t band = 0;
  // The frequency must be tunable and in range, and the rate must be in the plan and not DrHole;
  // the shared helper also checks the RX1 offset against MaxRx1DrOffset and builds the status.
  bool frequencyOk = VerifyRfFreq(plan, rxParamSetupReq->Frequency, &band);
  bool datarateOk =
      DrValid(plan, rxParamSetupReq->Datarate) && rxParamSetupReq->Datarate != plan->DrHole;
  return RegionPlanRxParamSetupStatus(frequencyOk, datarateOk, rxParamSetupReq->DrOffset,
                                      plan->MaxRx1DrOffset);
}

// Answers NewChannelReq with bit 0 for the frequency and bit 1 for the data-rate range. A null
// channel clears both bits. A zero frequency asks for removal, and a refused removal, such as of a
// default channel, clears both bits.
int8_t RegionDynamicNewChannelReq(const RegionDynamicPlan_t* plan,
                                  NewChannelReqParams_t* newChannelReq) {
  uint8_t status = 0x03;

  if (newChannelReq->NewChannel == nullptr) {
    return 0;
  }
  if (newChannelReq->NewChannel->Frequency == 0) {
    ChannelRemoveParams_t channelRemove = {static_cast<uint8_t>(newChannelReq->ChannelId)};
    if (!RegionDynamicChannelsRemove(plan, &channelRemove)) {
      status &= 0xFC;
    }
    return static_cast<int8_t>(status);
  }

  ChannelAddParams_t channelAdd = {newChannelReq->NewChannel,
                                   static_cast<uint8_t>(newChannelReq->ChannelId)};
  switch (RegionDynamicChannelAdd(plan, &channelAdd)) {
    case LORAMAC_STATUS_OK:
      break;
    case LORAMAC_STATUS_FREQUENCY_INVALID:
      status &= 0xFE;
      break;
    case LORAMAC_STATUS_DATARATE_INVALID:
      status &= 0xFD;
      break;
    // Any other add failure, including FREQ_AND_DR_INVALID for a default channel id, clears both
    // bits.
    default:
      status &= 0xFC;
      break;
  }
  return static_cast<int8_t>(status);
}

int8_t RegionDynamicTxParamSetupReq(const RegionDynamicPlan_t* plan,
                                    TxParamSetupReqParams_t* txParamSetupReq) {
  (void)txParamSetupReq;
  // The answer is fixed by the profile; nothing in the request is applied.
  return plan->TxParamSetupReqAnswer;
}

// Answers DlChannelReq with bit 0 for a usable downlink frequency and bit 1 for an existing uplink
// channel. The frequency is stored only when both pass. Before binding, or for an id past the
// table, both bits are cleared.
int8_t RegionDynamicDlChannelReq(const RegionDynamicPlan_t* plan,
                                 DlChannelReqParams_t* dlChannelReq) {
  uint8_t status = 0x03;
  uint8_t band = 0;

  if (!Ready(plan) || dlChannelReq->ChannelId >= REGION_DYNAMIC_MAX_NB_CHANNELS) {
    return 0;
  }
  if (!VerifyRfFreq(plan, dlChannelReq->Rx1Frequency, &band)) {
    status &= 0xFE;
  }
  ChannelParams_t* channel = &Channels(plan)[dlChannelReq->ChannelId];
  if (channel->Frequency == 0) {
    status &= 0xFD;
  }
  if (status == 0x03) {
    channel->Rx1Frequency = dlChannelReq->Rx1Frequency;
  }
  return static_cast<int8_t>(status);
}

int8_t RegionDynamicAlternateDr(const RegionDynamicPlan_t* plan, int8_t currentDr,
                                AlternateDrType_t type) {
  (void)type;
  // A non-negative JoinDr pins every join attempt to that rate; otherwise the current rate is
  // kept. The alternation type is not used.
  return (plan->JoinDr >= 0) ? plan->JoinDr : currentDr;
}

// Picks the uplink channel. Shared code filters the channels by mask, data rate and band time-off.
// With LBT off, one of the remaining channels is drawn at random; with LBT on, they are probed
// until one is found free.
LoRaMacStatus_t RegionDynamicNextChannel(const RegionDynamicPlan_t* plan,
                                         NextChanParams_t* nextChanParams, uint8_t* channel,
                                         TimerTime_t* time, TimerTime_t* aggregatedTimeOff) {
  uint8_t nbEnabledChannels = 0;
  uint8_t enabledChannels[REGION_NVM_MAX_NB_CHANNELS] = {0};
  // A local copy of the default mask is handed to the shared helper as the join channel set, so
  // the helper works on the copy and not on the profile field.
  uint16_t joinChannels = plan->DefaultMask;

  if (!Ready(plan)) {
    return LORAMAC_STATUS_NO_CHANNEL_FOUND;
  }
  uint16_t* channelsMask = ChannelsMask(plan);

  // Every channel masked out: fall back to the default channels.
  if (RegionCommonCountChannels(channelsMask, 0, 1) == 0) {
    channelsMask[0] |= plan->DefaultMask;
  }

  RegionPlanChannelSet_t set = {
      .ChannelsMask = channelsMask,
      .Channels = Channels(plan),
      .Bands = plan->Ctx->RegionBands,
      .MaxNbChannels = REGION_DYNAMIC_MAX_NB_CHANNELS,
      .JoinChannels = &joinChannels,
      .MaxBands = plan->NbBands,
  };
  LoRaMacStatus_t status = RegionPlanIdentifyChannels(
      nextChanParams, &set, GetTimeOnAir(plan, nextChanParams->Datarate, nextChanParams->PktLen),
      aggregatedTimeOff, enabledChannels, &nbEnabledChannels, time);

  if (status == LORAMAC_STATUS_OK) {
    // LBT runs only when the profile supports it and the service has it turned on.
    if (!plan->Lbt || service_lora_get_lbt() != 1) {
      *channel = RegionPlanDrawChannel(enabledChannels, nbEnabledChannels);
      return LORAMAC_STATUS_OK;
    }

    // Listen before talk: probe the enabled channels round-robin from a
    // random start; with fewer than 16 channels some are probed again.
    int16_t rssiThreshold = service_lora_get_lbt_rssi();
    uint32_t scanTime = service_lora_get_lbt_scantime();
    uint8_t i = static_cast<uint8_t>(randr(0, nbEnabledChannels - 1));
    for (uint8_t probe = 0; probe < kLbtMaxProbes; probe++) {
      uint8_t candidate = enabledChannels[i];
      // With 3 enabled channels and start index 2, the probes visit indices 2, 0, 1, 2, 0 and so
      // on for up to 16 probes.
      i = static_cast<uint8_t>((i + 1) % nbEnabledChannels);
      if (Radio.IsChannelFree(Channels(plan)[candidate].Frequency, kLbtRxBandwidth, rssiThreshold,
                              scanTime)) {
        *channel = candidate;
        return LORAMAC_STATUS_OK;
      }
    }
    // Every probe found its channel busy.
    return LORAMAC_STATUS_NO_FREE_CHANNEL_FOUND;
  }

  if (status == LORAMAC_STATUS_NO_CHANNEL_FOUND) {
    // When no channel was found, the defaults are enabled again for the next attempt; other errors
    // leave the mask as it is.
    channelsMask[0] |= plan->DefaultMask;
  }
  return status;
}

// Checks run in a fixed order. Default ids are refused with FREQ_AND_DR_INVALID before any other
// test. A bad id, a null channel or an unbound plan then gives PARAMETER_INVALID. Frequency and
// data-rate range are judged together last.
LoRaMacStatus_t RegionDynamicChannelAdd(const RegionDynamicPlan_t* plan,
                                        ChannelAddParams_t* channelAdd) {
  uint8_t band = 0;
  uint8_t id = channelAdd->ChannelId;

  if (id < plan->NbDefaultChannels) {
    return LORAMAC_STATUS_FREQ_AND_DR_INVALID;
  }
  if (id >= REGION_DYNAMIC_MAX_NB_CHANNELS || channelAdd->NewChannel == nullptr || !Ready(plan)) {
    return LORAMAC_STATUS_PARAMETER_INVALID;
  }

  const ChannelParams_t* newChannel = channelAdd->NewChannel;
  int8_t minDr = newChannel->DrRange.Fields.Min;
  int8_t maxDr = newChannel->DrRange.Fields.Max;
  // Both ends must lie in DR_0..MaxDr and the minimum must not exceed the maximum; DrHole is not
  // checked here.
  bool drInvalid = RegionCommonValueInRange(minDr, DR_0, plan->MaxDr) == 0 ||
                   RegionCommonValueInRange(maxDr, DR_0, plan->MaxDr) == 0 || minDr > maxDr;
  bool freqInvalid = !VerifyRfFreq(plan, newChannel->Frequency, &band);

  if (freqInvalid && drInvalid) {
    return LORAMAC_STATUS_FREQ_AND_DR_INVALID;
  }
  if (freqInvalid) {
    return LORAMAC_STATUS_FREQUENCY_INVALID;
  }
  if (drInvalid) {
    return LORAMAC_STATUS_DATARATE_INVALID;
  }

  ChannelParams_t* channel = &Channels(plan)[id];
  *channel = *newChannel;
  // The band comes from the matching range and replaces whatever Band the caller supplied; the
  // channel is then enabled in mask word 0.
  channel->Band = band;
  ChannelsMask(plan)[0] |= static_cast<uint16_t>(1U << id);
  return LORAMAC_STATUS_OK;
}

// Default channels and ids past the table cannot be removed. The slot is zeroed so that later
// checks see no frequency, then its mask bit is cleared; the result is whatever the common disable
// returns.
bool RegionDynamicChannelsRemove(const RegionDynamicPlan_t* plan,
                                 ChannelRemoveParams_t* channelRemove) {
  uint8_t id = channelRemove->ChannelId;

  if (!Ready(plan) || id < plan->NbDefaultChannels || id >= REGION_DYNAMIC_MAX_NB_CHANNELS) {
    return false;
  }
  Channels(plan)[id] = ChannelParams_t{};
  return RegionCommonChanDisable(ChannelsMask(plan), id, REGION_DYNAMIC_MAX_NB_CHANNELS);
}

// Computes the RX1 data rate after the shared helper clamps dr to MaxDr and the offset to
// MaxRx1DrOffset. A profile table, with an optional dwell-time variant, maps rate and offset
// directly. Otherwise the offset is subtracted and the result floored at DR_0: dr 5 with offset 2
// gives DR_3, and dr 1 with offset 3 gives -2, floored to DR_0, when the clamp leaves both as
// given.
uint8_t RegionDynamicApplyDrOffset(const RegionDynamicPlan_t* plan, uint8_t downlinkDwellTime,
                                   int8_t dr, int8_t drOffset) {
  RegionPlanClampDrOffset(&dr, plan->MaxDr, &drOffset, plan->MaxRx1DrOffset);

  if (plan->Rx1DrTable != nullptr) {
    const uint8_t(*table)[8] = (downlinkDwellTime != 0 && plan->Rx1DrTableDwell1 != nullptr)
                                   ? plan->Rx1DrTableDwell1
                                   : plan->Rx1DrTable;
    return table[dr][drOffset];
  }

  int8_t datarate = static_cast<int8_t>(dr - drOffset);
  return static_cast<uint8_t>((datarate < DR_0) ? DR_0 : datarate);
}

void RegionDynamicRxBeaconSetup(const RegionDynamicPlan_t* plan, RxBeaconSetup_t* rxBeaconSetup,
                                uint8_t* outDr) {
  // Beacon reception uses the profile's rate table, beacon size and beacon data rate.
  RegionPlanRxBeaconSetup(plan->Datarates, plan->BeaconFormat.BeaconSize, plan->BeaconDatarate, 0,
                          rxBeaconSetup, outDr);
}
