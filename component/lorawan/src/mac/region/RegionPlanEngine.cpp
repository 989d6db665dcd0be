/*!
 * \file RegionPlanEngine.cpp
 *
 * \brief The steps every channel plan takes the same way, over the plan's
 *        own data.
 */
#include "radio.h"
#include "utilities.h"

#include "RegionPlanEngine.h"

namespace {

// A CFList is exactly 16 bytes, and its last byte carries the list type that
// RegionPlanCfListOfType compares.
constexpr uint8_t kCfListSize = 16;

// Clamps a packet length into the uint8_t result: 300 gives 255, and 40 stays 40.
uint8_t FrameLength(uint16_t pktLen) { return static_cast<uint8_t>(pktLen > 255 ? 255 : pktLen); }

}  // namespace

// The FSK rate's table entry is scaled by 1000 before it is passed as the rate. Every other rate
// is LoRa, with its table entry passed as the spreading factor. Both branches use the 255-clamped
// length.
TimerTime_t RegionPlanTimeOnAir(const RegionPlanRates_t* rates, int8_t dr, uint16_t pktLen) {
  // The bandwidth is looked up before branching because both modem calls take it.
  uint32_t bandwidth = RegionCommonGetBandwidth(static_cast<uint32_t>(dr), rates->Bandwidths);
  uint8_t len = FrameLength(pktLen);
  if (dr == rates->FskDr) {
    return Radio.TimeOnAir(MODEM_FSK, bandwidth, static_cast<uint32_t>(rates->Datarates[dr]) * 1000,
                           0, 5, false, len, true);
  }
  return Radio.TimeOnAir(MODEM_LORA, bandwidth, rates->Datarates[dr], 1, 8, false, len, true);
}

// dr is clamped into DR_0..maxDr before any table lookup, which keeps the index in bounds. For
// example, datarate 9 with maxDr 7 is configured as DR_7, and -1 as DR_0. rxConfigParams->Datarate
// records the clamped value, not the requested one.
void RegionPlanComputeRxWindowParameters(const RegionPlanRates_t* rates, int8_t maxDr,
                                         int8_t datarate, uint8_t minRxSymbols, uint32_t rxError,
                                         RxConfigParams_t* rxConfigParams) {
  int8_t dr = datarate;
  if (dr > maxDr) {
    dr = maxDr;
  }
  if (dr < DR_0) {
    dr = DR_0;
  }

  rxConfigParams->Datarate = dr;
  rxConfigParams->Bandwidth =
      static_cast<uint8_t>(RegionCommonGetBandwidth(static_cast<uint32_t>(dr), rates->Bandwidths));

  // The FSK symbol time comes from the rate entry alone, while the LoRa symbol time combines the
  // spreading factor with the bandwidth entry of the same index.
  uint32_t tSymbol = (dr == rates->FskDr) ? RegionCommonComputeSymbolTimeFsk(rates->Datarates[dr])
                                          : RegionCommonComputeSymbolTimeLoRa(
                                                rates->Datarates[dr], rates->Bandwidths[dr]);

  // The window timeout and offset are derived from the symbol time, the minimum symbols, the
  // timing error and the radio's wake-up time. Both are written straight into rxConfigParams.
  RegionCommonComputeRxWindowParameters(tSymbol, minRxSymbols, rxError, Radio.GetWakeupTime(),
                                        &rxConfigParams->WindowTimeout,
                                        &rxConfigParams->WindowOffset);
}

// Expects rxConfig to have been filled by RegionPlanComputeRxWindowParameters for this same dr.
// Its WindowTimeout is narrowed to 16 bits for SetRxConfig, and the LoRa branch takes
// rxConfig->Bandwidth rather than looking the bandwidth up again.
void RegionPlanRadioRx(const RegionPlanRates_t* rates, uint32_t frequency,
                       const RxConfigParams_t* rxConfig, int8_t dr, uint8_t maxPayload) {
  Radio.SetChannel(frequency);

  RadioModems_t modem;
  if (dr == rates->FskDr) {
    modem = MODEM_FSK;
    uint32_t bitRate = static_cast<uint32_t>(rates->Datarates[dr]) * 1000;
    Radio.SetRxConfig(modem, 50000, bitRate, 0, 83333, 5,
                      static_cast<uint16_t>(rxConfig->WindowTimeout), false, 0, true, false, 0,
                      false, rxConfig->RxContinuous);
  } else {
    modem = MODEM_LORA;
    Radio.SetRxConfig(modem, rxConfig->Bandwidth, rates->Datarates[dr], 1, 0, 8,
                      static_cast<uint16_t>(rxConfig->WindowTimeout), false, 0, false, false, 0,
                      true, rxConfig->RxContinuous);
  }

  // The radio's length limit is the MAC payload limit plus 13: a limit of 51 allows 64 bytes.
  Radio.SetMaxPayloadLength(modem, static_cast<uint8_t>(maxPayload + 13));
}

// Tunes the radio and configures transmission for dr. It returns the time on air from
// RegionPlanTimeOnAir for the same dr and length, so the reported airtime matches the
// configuration just set.
TimerTime_t RegionPlanRadioTx(const RegionPlanRates_t* rates, uint32_t frequency, int8_t phyTxPower,
                              int8_t dr, uint16_t pktLen) {
  uint32_t bandwidth = RegionCommonGetBandwidth(static_cast<uint32_t>(dr), rates->Bandwidths);

  Radio.SetChannel(frequency);

  RadioModems_t modem;
  if (dr == rates->FskDr) {
    modem = MODEM_FSK;
    Radio.SetTxConfig(modem, phyTxPower, 25000, bandwidth,
                      static_cast<uint32_t>(rates->Datarates[dr]) * 1000, 0, 5, false, true, false,
                      0, false, 4000);
  } else {
    modem = MODEM_LORA;
    Radio.SetTxConfig(modem, phyTxPower, 0, bandwidth, rates->Datarates[dr], 1, 8, false, true,
                      false, 0, false, 4000);
  }

  TimerTime_t timeOnAir = RegionPlanTimeOnAir(rates, dr, pktLen);
  // Both the length limit and the airtime use the same 255-clamped length.
  Radio.SetMaxPayloadLength(modem, FrameLength(pktLen));
  return timeOnAir;
}

// Merges the caller's frequency, receive time and symbol timeout with the plan's beacon size, rate
// and bandwidth, then starts the common beacon reception. beaconDr is reported back through outDr
// in every case.
void RegionPlanRxBeaconSetup(const uint8_t* datarates, uint8_t beaconSize, uint8_t beaconDr,
                             uint8_t beaconBw, RxBeaconSetup_t* rxBeaconSetup, uint8_t* outDr) {
  RegionCommonRxBeaconSetupParams_t regionCommonRxBeaconSetup = {};
  regionCommonRxBeaconSetup.Datarates = datarates;
  regionCommonRxBeaconSetup.Frequency = rxBeaconSetup->Frequency;
  regionCommonRxBeaconSetup.BeaconSize = beaconSize;
  regionCommonRxBeaconSetup.BeaconDatarate = beaconDr;
  regionCommonRxBeaconSetup.BeaconChannelBW = beaconBw;
  regionCommonRxBeaconSetup.RxTime = rxBeaconSetup->RxTime;
  regionCommonRxBeaconSetup.SymbolTimeout = rxBeaconSetup->SymbolTimeout;

  RegionCommonRxBeaconSetup(&regionCommonRxBeaconSetup);
  *outDr = beaconDr;
}

// Reads one LinkADRReq block at offset *bytesProcessed and advances the offset past it. It returns
// false, leaving the offset unchanged, when the payload is null, when it is fully consumed, when
// fewer than REGION_LINK_ADR_REQ_LENGTH bytes remain, or when the parser consumes nothing. Callers
// loop until it returns false to walk chained blocks.
bool RegionPlanNextLinkAdrBlock(const LinkAdrReqParams_t* linkAdrReq, uint8_t* bytesProcessed,
                                RegionCommonLinkAdrParams_t* params) {
  if (linkAdrReq->Payload == nullptr || *bytesProcessed >= linkAdrReq->PayloadSize) {
    return false;
  }
  // The check at 370 ensures PayloadSize exceeds *bytesProcessed, so this difference is positive.
  if (linkAdrReq->PayloadSize - *bytesProcessed < REGION_LINK_ADR_REQ_LENGTH) {
    return false;
  }
  uint8_t nextIndex = RegionCommonParseLinkAdrReq(&linkAdrReq->Payload[*bytesProcessed], params);
  if (nextIndex == 0) {
    return false;
  }
  *bytesProcessed = static_cast<uint8_t>(*bytesProcessed + nextIndex);
  return true;
}

// Merges the parsed request, the device's current settings and the plan's limits into one check.
// The plan's largest power index goes in as the minimum power and TX_POWER_0 as the maximum, so a
// higher index means a lower power.
uint8_t RegionPlanLinkAdrReqVerify(const LinkAdrReqParams_t* linkAdrReq,
                                   const RegionCommonLinkAdrParams_t* params, uint8_t status,
                                   const RegionPlanLinkAdrLimits_t* limits, int8_t* drOut,
                                   int8_t* txPowOut, uint8_t* nbRepOut) {
  RegionCommonLinkAdrReqVerifyParams_t verify = {};
  verify.Version = linkAdrReq->Version;
  verify.Status = status;
  verify.AdrEnabled = linkAdrReq->AdrEnabled;
  verify.Datarate = params->Datarate;
  verify.TxPower = params->TxPower;
  verify.NbRep = params->NbRep;
  verify.CurrentDatarate = linkAdrReq->CurrentDatarate;
  verify.CurrentTxPower = linkAdrReq->CurrentTxPower;
  verify.CurrentNbRep = static_cast<int8_t>(linkAdrReq->CurrentNbRep);
  verify.NbChannels = limits->NbChannels;
  verify.ChannelsMask = limits->ChannelsMask;
  verify.MinDatarate = limits->MinDr;
  verify.MaxDatarate = limits->MaxDr;
  verify.Channels = limits->Channels;
  verify.MinTxPower = limits->MaxTxPowerIdx;
  verify.MaxTxPower = TX_POWER_0;

  return RegionCommonLinkAdrReqVerifyParams(&verify, drOut, txPowOut, nbRepOut);
}

// All three acknowledgement bits start set. Bit 0 is cleared for a bad frequency, bit 1 for a bad
// data rate, and bit 2 for an offset outside 0..maxRx1DrOffset. For example, a valid frequency, a
// bad data rate and offset 8 against a maximum of 7 give 0x07 & 0xFD & 0xFB = 0x01.
uint8_t RegionPlanRxParamSetupStatus(bool frequencyOk, bool datarateOk, int8_t drOffset,
                                     int8_t maxRx1DrOffset) {
  uint8_t status = 0x07;
  if (!frequencyOk) {
    status &= 0xFE;
  }
  if (!datarateOk) {
    status &= 0xFD;
  }
  if (RegionCommonValueInRange(drOffset, 0, maxRx1DrOffset) == 0) {
    status &= 0xFB;
  }
  return status;
}

// Clamps both values in place. For example, dr 9 with maxDr 7 becomes 7, and offset -2 becomes 0.
void RegionPlanClampDrOffset(int8_t* dr, int8_t maxDr, int8_t* drOffset, int8_t maxOffset) {
  if (*dr < DR_0) {
    *dr = DR_0;
  }
  if (*dr > maxDr) {
    *dr = maxDr;
  }
  if (*drOffset < 0) {
    *drOffset = 0;
  }
  if (*drOffset > maxOffset) {
    *drOffset = maxOffset;
  }
}

// Fills the counting and identifying parameter blocks from the MAC's request and the plan's
// channel set, then delegates to the common routine. It returns the usable channels, their count,
// the wait time and the aggregated time-off, while the count of restricted channels is discarded.
LoRaMacStatus_t RegionPlanIdentifyChannels(const NextChanParams_t* nextChanParams,
                                           const RegionPlanChannelSet_t* set,
                                           TimerTime_t expectedTimeOnAir,
                                           TimerTime_t* aggregatedTimeOff, uint8_t* enabledChannels,
                                           uint8_t* nbEnabledChannels, TimerTime_t* time) {
  uint8_t nbRestrictedChannels = 0;

  RegionCommonCountNbOfEnabledChannelsParams_t countChannelsParams = {};
  countChannelsParams.Joined = nextChanParams->Joined;
  countChannelsParams.Datarate = static_cast<uint8_t>(nextChanParams->Datarate);
  countChannelsParams.ChannelsMask = set->ChannelsMask;
  countChannelsParams.Channels = set->Channels;
  countChannelsParams.Bands = set->Bands;
  countChannelsParams.MaxNbChannels = set->MaxNbChannels;
  countChannelsParams.JoinChannels = set->JoinChannels;

  RegionCommonIdentifyChannelsParam_t identifyChannelsParam = {};
  identifyChannelsParam.AggrTimeOff = nextChanParams->AggrTimeOff;
  identifyChannelsParam.LastAggrTx = nextChanParams->LastAggrTx;
  identifyChannelsParam.DutyCycleEnabled = nextChanParams->DutyCycleEnabled;
  identifyChannelsParam.MaxBands = set->MaxBands;
  identifyChannelsParam.ElapsedTimeSinceStartUp = nextChanParams->ElapsedTimeSinceStartUp;
  identifyChannelsParam.LastTxIsJoinRequest = nextChanParams->LastTxIsJoinRequest;
  identifyChannelsParam.ExpectedTimeOnAir = expectedTimeOnAir;
  identifyChannelsParam.CountNbOfEnabledChannelsParam = &countChannelsParams;

  return RegionCommonIdentifyChannels(&identifyChannelsParam, aggregatedTimeOff, enabledChannels,
                                      nbEnabledChannels, &nbRestrictedChannels, time);
}

// Restores every mask word to its default and drops from the remaining mask any channel the
// default disables, which keeps the remaining mask a subset of the active one.
void RegionPlanMaskToDefault(uint16_t* channelsMask, const uint16_t* channelsDefaultMask,
                             uint16_t* channelsMaskRemaining) {
  for (uint8_t i = 0; i < REGION_NVM_CHANNELS_MASK_SIZE; i++) {
    channelsMask[i] = channelsDefaultMask[i];
    channelsMaskRemaining[i] &= channelsMask[i];
  }
}

// Word-wise AND over the first `words` words only; later words of the remaining mask are left
// alone.
void RegionPlanNarrowRemaining(uint16_t* channelsMaskRemaining, const uint16_t* channelsMask,
                               uint8_t words) {
  for (uint8_t i = 0; i < words; i++) {
    channelsMaskRemaining[i] &= channelsMask[i];
  }
}

// Words 0 to 3 (channels 0 to 63) only narrow the remaining mask. Words 4 and 5 are copied
// outright, so channels enabled there come back into the remaining mask.
void RegionPlanTakeLinkAdrMask(uint16_t* channelsMask, uint16_t* newMask,
                               uint16_t* channelsMaskRemaining) {
  RegionCommonChanMaskCopy(channelsMask, newMask, REGION_NVM_CHANNELS_MASK_SIZE);
  RegionPlanNarrowRemaining(channelsMaskRemaining, channelsMask, 4);
  channelsMaskRemaining[4] = channelsMask[4];
  channelsMaskRemaining[5] = channelsMask[5];
}

// Returns true only for the attributes it answers, leaving the rest to the caller. The retransmit
// timeout is drawn anew on each call: 2000 plus a random offset in -1000..1000, giving 1000 to
// 3000.
bool RegionPlanSharedPhyParam(PhyAttribute_t attribute, PhyParam_t* phyParam) {
  switch (attribute) {
    case PHY_DEF_ADR_ACK_LIMIT:
      phyParam->Value = 64;
      return true;
    case PHY_DEF_ADR_ACK_DELAY:
      phyParam->Value = 32;
      return true;
    case PHY_RETRANSMIT_TIMEOUT:
      phyParam->Value = static_cast<uint32_t>(2000 + randr(-1000, 1000));
      return true;
    default:
      return false;
  }
}

// The same fixed delays for every plan that uses this helper. Any other attribute returns false
// with phyParam untouched.
bool RegionPlanDefaultDelays(PhyAttribute_t attribute, PhyParam_t* phyParam) {
  switch (attribute) {
    case PHY_RECEIVE_DELAY1:
      phyParam->Value = 1000;
      return true;
    case PHY_RECEIVE_DELAY2:
      phyParam->Value = 2000;
      return true;
    case PHY_JOIN_ACCEPT_DELAY1:
      phyParam->Value = 5000;
      return true;
    case PHY_JOIN_ACCEPT_DELAY2:
      phyParam->Value = 6000;
      return true;
    default:
      return false;
  }
}

// Hands out pointers to the live tables, so a caller reading PHY_CHANNELS_MASK sees, and can
// change, the masks the plan works on.
bool RegionPlanChannelPhyParam(PhyAttribute_t attribute, const RegionPlanChannels_t* tables,
                               PhyParam_t* phyParam) {
  switch (attribute) {
    case PHY_CHANNELS_MASK:
      phyParam->ChannelsMask = tables->ChannelsMask;
      return true;
    case PHY_CHANNELS_DEFAULT_MASK:
      phyParam->ChannelsMask = tables->ChannelsDefaultMask;
      return true;
    case PHY_CHANNELS:
      phyParam->Channels = tables->Channels;
      return true;
    case PHY_MAX_NB_CHANNELS:
      phyParam->Value = tables->NbChannels;
      return true;
    default:
      return false;
  }
}

// Reports true even when drKnown is false. In that case Value is left as it was, so the caller
// decides what an unknown data rate answers.
bool RegionPlanRatePhyParam(PhyAttribute_t attribute, const RegionPlanRates_t* rates, int8_t dr,
                            bool drKnown, PhyParam_t* phyParam) {
  switch (attribute) {
    case PHY_SF_FROM_DR:
      if (drKnown) {
        phyParam->Value = rates->Datarates[dr];
      }
      return true;
    case PHY_BW_FROM_DR:
      if (drKnown) {
        phyParam->Value = RegionCommonGetBandwidth(static_cast<uint32_t>(dr), rates->Bandwidths);
      }
      return true;
    default:
      return false;
  }
}

// Goes through uint8_t, so a negative rate wraps into 0..255: -1 gives 255, not 0xFFFFFFFF.
uint32_t RegionPlanDrValue(int8_t dr) { return static_cast<uint8_t>(dr); }

// Delegates to the common lower-rate search over the plan's channels and active mask. The result
// passes through RegionPlanDrValue.
uint32_t RegionPlanNextLowerTxDr(const RegionPlanChannels_t* tables, int8_t currentDr, int8_t minDr,
                                 int8_t maxDr) {
  RegionCommonGetNextLowerTxDrParams_t nextLower = {
      .CurrentDr = currentDr,
      .MaxDr = maxDr,
      .MinDr = minDr,
      .NbChannels = tables->NbChannels,
      .ChannelsMask = tables->ChannelsMask,
      .Channels = tables->Channels,
  };
  return RegionPlanDrValue(RegionCommonGetNextLowerTxDr(&nextLower));
}

// Copies `words` words into the active or the default mask, according to the requested type. Any
// other mask type writes nothing and returns false.
bool RegionPlanChanMaskSet(const ChanMaskSetParams_t* chanMaskSet, uint16_t* channelsMask,
                           uint16_t* channelsDefaultMask, uint8_t words) {
  switch (chanMaskSet->ChannelsMaskType) {
    case CHANNELS_MASK:
      RegionCommonChanMaskCopy(channelsMask, chanMaskSet->ChannelsMaskIn, words);
      return true;
    case CHANNELS_DEFAULT_MASK:
      RegionCommonChanMaskCopy(channelsDefaultMask, chanMaskSet->ChannelsMaskIn, words);
      return true;
    default:
      return false;
  }
}

// True only for a non-null payload of exactly 16 bytes whose last byte equals type.
bool RegionPlanCfListOfType(const ApplyCFListParams_t* applyCFList, uint8_t type) {
  return applyCFList->Payload != nullptr && applyCFList->Size == kCfListSize &&
         applyCFList->Payload[kCfListSize - 1] == type;
}

// Each word is read little-endian from two payload bytes: bytes 0x01, 0x80 give 0x8001.
void RegionPlanCfListMask(const uint8_t* payload, uint8_t words, uint16_t* mask) {
  for (uint8_t i = 0; i < words; i++) {
    mask[i] = static_cast<uint16_t>(payload[2 * i] | (payload[2 * i + 1] << 8));
  }
}

// Tests bit i % 16 of word i / 16 and stops at the first set bit. With nbChannels 72 it reads
// words 0 to 4, but only bits 0 to 7 of word 4.
bool RegionPlanMaskHasChannel(const uint16_t* mask, uint8_t nbChannels) {
  for (uint8_t i = 0; i < nbChannels; i++) {
    if ((mask[i / 16] & (1U << (i % 16))) != 0) {
      return true;
    }
  }
  return false;
}

// Picks uniformly among the listed channels. It needs at least one enabled channel, since a count
// of 0 would ask randr for the range 0..-1.
uint8_t RegionPlanDrawChannel(const uint8_t* enabledChannels, uint8_t nbEnabledChannels) {
  return enabledChannels[randr(0, nbEnabledChannels - 1)];
}

// The airtime is charged to the band of the channel just used. A null channel table, a channel
// index at or beyond NbChannels, or a band index at or beyond nbBands makes the call a no-op.
void RegionPlanSetBandTxDone(const RegionPlanChannels_t* tables, Band_t* bands, uint8_t nbBands,
                             const SetBandTxDoneParams_t* txDone) {
  if (tables->Channels == nullptr || txDone->Channel >= tables->NbChannels) {
    return;
  }
  uint8_t band = tables->Channels[txDone->Channel].Band;
  if (band >= nbBands) {
    return;
  }
  RegionCommonSetBandTxDone(&bands[band], txDone->LastTxAirTime, txDone->Joined,
                            txDone->ElapsedTimeSinceStartUp);
}
