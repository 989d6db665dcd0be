/*!
 * \file RegionPlanEngine.h
 *
 * \brief The steps every channel plan takes the same way (the 16-channel
 *        dynamic plans, the 72-channel fixed plans and CN470), each over the
 *        plan's own data: its data-rate table, its channel set and its
 *        limits. A plan keeps only what it decides differently.
 */
#ifndef __REGIONPLANENGINE_H__
#define __REGIONPLANENGINE_H__

#include "Region.h"
#include "RegionCommon.h"

/*! The radio side of a plan's data rates. */
typedef struct sRegionPlanRates {
  const uint8_t* Datarates;    // spreading factor; FSK: kbit/s
  const uint32_t* Bandwidths;  // Hz
  int8_t FskDr;                // -1: no FSK data rate
} RegionPlanRates_t;

/*! Time on air of a frame at a data rate the caller has checked. */
TimerTime_t RegionPlanTimeOnAir(const RegionPlanRates_t* rates, int8_t dr, uint16_t pktLen);

/*! RX window of a data rate, clamped to DR_0..maxDr. */
void RegionPlanComputeRxWindowParameters(const RegionPlanRates_t* rates, int8_t maxDr,
                                         int8_t datarate, uint8_t minRxSymbols, uint32_t rxError,
                                         RxConfigParams_t* rxConfigParams);

/*! Sets the radio up to receive at dr on frequency (maxPayload: the MAC payload limit of dr). */
void RegionPlanRadioRx(const RegionPlanRates_t* rates, uint32_t frequency,
                       const RxConfigParams_t* rxConfig, int8_t dr, uint8_t maxPayload);

/*! Sets the radio up to send pktLen bytes at dr on frequency; answers the time on air. */
TimerTime_t RegionPlanRadioTx(const RegionPlanRates_t* rates, uint32_t frequency, int8_t phyTxPower,
                              int8_t dr, uint16_t pktLen);

/*! Opens the beacon window (beaconBw: the bandwidth index of the beacon channel). */
void RegionPlanRxBeaconSetup(const uint8_t* datarates, uint8_t beaconSize, uint8_t beaconDr,
                             uint8_t beaconBw, RxBeaconSetup_t* rxBeaconSetup, uint8_t* outDr);

/*!
 * Reads the next whole LinkADRReq block of the request into params; false
 * when none is left (a truncated block is not read).
 */
bool RegionPlanNextLinkAdrBlock(const LinkAdrReqParams_t* linkAdrReq, uint8_t* bytesProcessed,
                                RegionCommonLinkAdrParams_t* params);

/*! The channels and limits a LinkADRReq is checked against. */
typedef struct sRegionPlanLinkAdrLimits {
  uint8_t NbChannels;
  uint16_t* ChannelsMask;  // the mask the request asks for
  ChannelParams_t* Channels;
  int8_t MinDr;
  int8_t MaxDr;
  int8_t MaxTxPowerIdx;
} RegionPlanLinkAdrLimits_t;

/*! Checks the last block's data rate, power and repetitions; answers the status. */
uint8_t RegionPlanLinkAdrReqVerify(const LinkAdrReqParams_t* linkAdrReq,
                                   const RegionCommonLinkAdrParams_t* params, uint8_t status,
                                   const RegionPlanLinkAdrLimits_t* limits, int8_t* drOut,
                                   int8_t* txPowOut, uint8_t* nbRepOut);

/*! Status of an RXParamSetupReq from the plan's verdicts on frequency and data rate. */
uint8_t RegionPlanRxParamSetupStatus(bool frequencyOk, bool datarateOk, int8_t drOffset,
                                     int8_t maxRx1DrOffset);

/*! Clamps an uplink data rate to DR_0..maxDr and an RX1 offset to 0..maxOffset. */
void RegionPlanClampDrOffset(int8_t* dr, int8_t maxDr, int8_t* drOffset, int8_t maxOffset);

/*! The channels a plan draws from for the next uplink. */
typedef struct sRegionPlanChannelSet {
  uint16_t* ChannelsMask;
  ChannelParams_t* Channels;
  Band_t* Bands;
  uint16_t MaxNbChannels;
  uint16_t* JoinChannels;  // nullptr: every channel may carry a join request
  uint8_t MaxBands;
} RegionPlanChannelSet_t;

/*! The channels of set free for the next uplink, or when one will be. */
LoRaMacStatus_t RegionPlanIdentifyChannels(const NextChanParams_t* nextChanParams,
                                           const RegionPlanChannelSet_t* set,
                                           TimerTime_t expectedTimeOnAir,
                                           TimerTime_t* aggregatedTimeOff, uint8_t* enabledChannels,
                                           uint8_t* nbEnabledChannels, TimerTime_t* time);

/*! Every channel mask word back to the default; the remaining mask keeps only those. */
void RegionPlanMaskToDefault(uint16_t* channelsMask, const uint16_t* channelsDefaultMask,
                             uint16_t* channelsMaskRemaining);

/*! The remaining mask keeps only the channels of the mask (the first words words). */
void RegionPlanNarrowRemaining(uint16_t* channelsMaskRemaining, const uint16_t* channelsMask,
                               uint8_t words);

/*!
 * Takes the mask an accepted LinkADRReq asks for: the 125 kHz words narrow
 * the remaining mask, the last words replace it.
 */
void RegionPlanTakeLinkAdrMask(uint16_t* channelsMask, uint16_t* newMask,
                               uint16_t* channelsMaskRemaining);

/*!
 * Answers the attributes every plan gives the same value (ADR back-off,
 * retransmission timeout); false for any other.
 */
bool RegionPlanSharedPhyParam(PhyAttribute_t attribute, PhyParam_t* phyParam);

/*! Answers the usual receive delays (1 s, 2 s, joins 5 s, 6 s); false for any other attribute. */
bool RegionPlanDefaultDelays(PhyAttribute_t attribute, PhyParam_t* phyParam);

/*! Where a plan keeps its channels and masks. */
typedef struct sRegionPlanChannels {
  ChannelParams_t* Channels;  // nullptr (and the masks too) until the plan is bound
  uint16_t* ChannelsMask;
  uint16_t* ChannelsDefaultMask;
  uint8_t NbChannels;
} RegionPlanChannels_t;

/*!
 * Answers the attributes about the channel tables (the tables, the masks and
 * their size); false for any other.
 */
bool RegionPlanChannelPhyParam(PhyAttribute_t attribute, const RegionPlanChannels_t* tables,
                               PhyParam_t* phyParam);

/*!
 * Answers the spreading factor or bandwidth of dr when the plan knows dr
 * (drKnown); false for any other attribute.
 */
bool RegionPlanRatePhyParam(PhyAttribute_t attribute, const RegionPlanRates_t* rates, int8_t dr,
                            bool drKnown, PhyParam_t* phyParam);

/*! A data rate as a parameter value: widened as unsigned, as the MAC reads it back. */
uint32_t RegionPlanDrValue(int8_t dr);

/*! The next lower uplink data rate that an enabled channel of tables offers. */
uint32_t RegionPlanNextLowerTxDr(const RegionPlanChannels_t* tables, int8_t currentDr, int8_t minDr,
                                 int8_t maxDr);

/*!
 * Copies the mask of a ChanMaskSet request (words words) into the mask or
 * the default mask; false for an unknown mask type.
 */
bool RegionPlanChanMaskSet(const ChanMaskSetParams_t* chanMaskSet, uint16_t* channelsMask,
                           uint16_t* channelsDefaultMask, uint8_t words);

/*! A CFList of the size every plan takes (16 bytes), of the given type. */
bool RegionPlanCfListOfType(const ApplyCFListParams_t* applyCFList, uint8_t type);

/*! The first words mask words of a CFList of type 1, little-endian. */
void RegionPlanCfListMask(const uint8_t* payload, uint8_t words, uint16_t* mask);

/*! True when mask enables one of its first nbChannels channels. */
bool RegionPlanMaskHasChannel(const uint16_t* mask, uint8_t nbChannels);

/*! One of the nbEnabledChannels enabled channels (at least one), drawn at random. */
uint8_t RegionPlanDrawChannel(const uint8_t* enabledChannels, uint8_t nbEnabledChannels);

/*!
 * Counts a transmission against the band of channel (nothing for a channel
 * or band outside the plan's).
 */
void RegionPlanSetBandTxDone(const RegionPlanChannels_t* tables, Band_t* bands, uint8_t nbBands,
                             const SetBandTxDoneParams_t* txDone);

/*!
 * Defines the operations of region R that an engine (Dynamic, Fixed) takes
 * the same way for every plan, as calls of the engine's routines
 * (Region<ENGINE><Operation>) on the profile PLAN; InitDefaults is left to
 * the engine's own definitions.
 */
#define REGION_PLAN_DEFINE_OPERATIONS(R, ENGINE, PLAN)                                            \
  PhyParam_t Region##R##GetPhyParam(GetPhyParams_t* getPhy) {                                     \
    return Region##ENGINE##GetPhyParam(&PLAN, getPhy);                                            \
  }                                                                                               \
  void Region##R##SetBandTxDone(SetBandTxDoneParams_t* txDone) {                                  \
    Region##ENGINE##SetBandTxDone(&PLAN, txDone);                                                 \
  }                                                                                               \
  bool Region##R##Verify(VerifyParams_t* verify, PhyAttribute_t phyAttribute) {                   \
    return Region##ENGINE##Verify(&PLAN, verify, phyAttribute);                                   \
  }                                                                                               \
  void Region##R##ApplyCFList(ApplyCFListParams_t* applyCFList) {                                 \
    Region##ENGINE##ApplyCFList(&PLAN, applyCFList);                                              \
  }                                                                                               \
  bool Region##R##ChanMaskSet(ChanMaskSetParams_t* chanMaskSet) {                                 \
    return Region##ENGINE##ChanMaskSet(&PLAN, chanMaskSet);                                       \
  }                                                                                               \
  void Region##R##ComputeRxWindowParameters(int8_t datarate, uint8_t minRxSymbols,                \
                                            uint32_t rxError, RxConfigParams_t* rxConfigParams) { \
    Region##ENGINE##ComputeRxWindowParameters(&PLAN, datarate, minRxSymbols, rxError,             \
                                              rxConfigParams);                                    \
  }                                                                                               \
  bool Region##R##RxConfig(RxConfigParams_t* rxConfig, int8_t* datarate) {                        \
    return Region##ENGINE##RxConfig(&PLAN, rxConfig, datarate);                                   \
  }                                                                                               \
  bool Region##R##TxConfig(TxConfigParams_t* txConfig, int8_t* txPower,                           \
                           TimerTime_t* txTimeOnAir) {                                            \
    return Region##ENGINE##TxConfig(&PLAN, txConfig, txPower, txTimeOnAir);                       \
  }                                                                                               \
  uint8_t Region##R##LinkAdrReq(LinkAdrReqParams_t* linkAdrReq, int8_t* drOut, int8_t* txPowOut,  \
                                uint8_t* nbRepOut, uint8_t* nbBytesParsed) {                      \
    return Region##ENGINE##LinkAdrReq(&PLAN, linkAdrReq, drOut, txPowOut, nbRepOut,               \
                                      nbBytesParsed);                                             \
  }                                                                                               \
  uint8_t Region##R##RxParamSetupReq(RxParamSetupReqParams_t* rxParamSetupReq) {                  \
    return Region##ENGINE##RxParamSetupReq(&PLAN, rxParamSetupReq);                               \
  }                                                                                               \
  int8_t Region##R##NewChannelReq(NewChannelReqParams_t* newChannelReq) {                         \
    return Region##ENGINE##NewChannelReq(&PLAN, newChannelReq);                                   \
  }                                                                                               \
  int8_t Region##R##TxParamSetupReq(TxParamSetupReqParams_t* txParamSetupReq) {                   \
    return Region##ENGINE##TxParamSetupReq(&PLAN, txParamSetupReq);                               \
  }                                                                                               \
  int8_t Region##R##DlChannelReq(DlChannelReqParams_t* dlChannelReq) {                            \
    return Region##ENGINE##DlChannelReq(&PLAN, dlChannelReq);                                     \
  }                                                                                               \
  int8_t Region##R##AlternateDr(int8_t currentDr, AlternateDrType_t type) {                       \
    return Region##ENGINE##AlternateDr(&PLAN, currentDr, type);                                   \
  }                                                                                               \
  LoRaMacStatus_t Region##R##NextChannel(NextChanParams_t* nextChanParams, uint8_t* channel,      \
                                         TimerTime_t* time, TimerTime_t* aggregatedTimeOff) {     \
    return Region##ENGINE##NextChannel(&PLAN, nextChanParams, channel, time, aggregatedTimeOff);  \
  }                                                                                               \
  uint8_t Region##R##ApplyDrOffset(uint8_t downlinkDwellTime, int8_t dr, int8_t drOffset) {       \
    return Region##ENGINE##ApplyDrOffset(&PLAN, downlinkDwellTime, dr, drOffset);                 \
  }                                                                                               \
  void Region##R##RxBeaconSetup(RxBeaconSetup_t* rxBeaconSetup, uint8_t* outDr) {                 \
    Region##ENGINE##RxBeaconSetup(&PLAN, rxBeaconSetup, outDr);                                   \
  }

#endif  // __REGIONPLANENGINE_H__
