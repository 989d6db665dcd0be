/*!
 * \file LoRaMac.cpp
 *
 * \brief The LoRaWAN MAC: context and state, initialisation, requests, the
 *        uplink path, the receive windows and downlink processing, the
 *        downlink MAC-command processor, the information base and the
 *        process step.
 *
 * One instance with global state, driven by one client from its main
 * context. Radio callbacks only record what happened and ask for a process
 * step; timer callbacks of the receive windows and of the delayed
 * transmission drive the radio directly.
 */
#include "LoRaMac.h"

#include <string.h>

#include "LoRaMacAdr.h"
#include "LoRaMacClassB.h"
#include "LoRaMacCommands.h"
#include "LoRaMacConfirmQueue.h"
#include "LoRaMacCrypto.h"
#include "LoRaMacMessageTypes.h"
#include "LoRaMacNvm.h"
#include "LoRaMacSerializer.h"
#include "LoRaMacParser.h"
#include "Region.h"
#include "board.h"
#include "radio.h"
#include "secure-element.h"
#include "systime.h"
#include "timer.h"
#include "utilities.h"

/*!
 * The LoRa service's per-channel RSSI hook, called just before every
 * transmission. Images without that service get this empty one.
 */
extern "C++" void service_lora_arssi_tx_callback(uint8_t channel);
// A strong definition of this hook elsewhere in the image takes the place of this empty one at
// link time; this one ignores the channel it is given.
__attribute__((weak)) void service_lora_arssi_tx_callback(uint8_t) {}

namespace {

/*! Largest rejoin cycle whose period still fits in 32-bit milliseconds. */
constexpr uint32_t MAX_CYCLE_SECONDS = 4294967;
// FOptsLen is a four-bit field, so at most 15 bytes of commands can ride in FOpts. PrepareFrame
// and LoRaMacQueryTxPossible both use this as their cap.
constexpr uint8_t LORA_MAC_COMMAND_MAX_FOPTS_LENGTH = 15;
// Subtracted from a downlink's size before that size is compared with the region's maximum payload
// for the RX datarate.
constexpr uint8_t LORAMAC_FRAME_PAYLOAD_OVERHEAD_SIZE = 13;
// The capacity handed to the parser for the decrypted FRMPayload, which lands in MacCtx.RxPayload.
constexpr uint8_t LORAMAC_RX_PAYLOAD_SIZE = 255;

/*! Frame types of a data downlink, by what it carries. */
typedef enum eFType {
  FRAME_TYPE_A,  //!< FOpts and a payload on a port other than 0
  FRAME_TYPE_B,  //!< no payload
  FRAME_TYPE_C,  //!< MAC commands as the payload on port 0
  FRAME_TYPE_D,  //!< a payload on a port other than 0, no FOpts
} FType_t;

// The MAC's volatile run state. It is cleared by LoRaMacInitialization and is not part of Nvm, so
// nothing here survives a restore of the persistent context.
typedef struct sLoRaMacCtx {
  // Length of the frame in PktBuffer, as the serializer or the crypto layer last wrote it. It is
  // the length the radio sends and the packet length the region uses to choose a channel.
  uint16_t PktBufferLen;
  // Holds the outgoing frame, serialized in place. Each message's Buffer points here.
  uint8_t PktBuffer[LORAMAC_PHY_MAXPAYLOAD];
  // The message being built. Its Type selects which union member SerializeTxFrame and SecureFrame
  // work on, so it must be set together with that member.
  LoRaMacMessage_t TxMsg;
  // A copy of the application payload. The caller's buffer does not have to outlive the request,
  // since retransmissions resend from here.
  uint8_t AppData[LORAMAC_PHY_MAXPAYLOAD];
  uint8_t AppDataSize;
  // Receives the decrypted payload of a downlink. McpsIndication.Buffer points into it, so it
  // stays valid only until the next frame is processed.
  uint8_t RxPayload[LORAMAC_PHY_MAXPAYLOAD];
  SysTime_t LastTxSysTime;
  // A bit set of LORAMAC_* states (TX_RUNNING, TX_DELAYED, RX_ABORT, ABP_JOIN_PENDING).
  // LORAMAC_IDLE and LORAMAC_STOPPED are compared as whole values.
  uint32_t MacState;
  LoRaMacPrimitives_t* MacPrimitives;
  LoRaMacCallback_t* MacCallbacks;
  RadioEvents_t RadioEvents;
  TimerEvent_t TxDelayedTimer;
  TimerEvent_t RxWindowTimer1;
  TimerEvent_t RxWindowTimer2;
  // Milliseconds from TX done to the opening of RX1. This is the receive delay plus the region's
  // window offset, which is signed, so the delay can be shorter than the nominal one.
  uint32_t RxWindow1Delay;
  uint32_t RxWindow2Delay;
  RxConfigParams_t RxWindow1Config;
  RxConfigParams_t RxWindow2Config;
  RxConfigParams_t RxWindowCConfig;
  TimerEvent_t RetransmitTimeoutTimer;
  // Transmissions of the current frame so far. It is 0 before the first send; SecureFrame and the
  // stop decision of the process step both read it.
  uint8_t ChannelsNbTransCounter;
  // Set when the retransmit timer fires, or on a TX timeout, for a confirmed uplink. The process
  // step then decides whether to resend or to stop.
  bool RetransmitTimeoutRetry;
  // True while the current uplink is confirmed. It decides whether the retransmit timer runs and
  // whether a refused frame ends the exchange through the retransmit path.
  bool NodeAckRequested;
  // The channel chosen for the last uplink. RX1 listens on it and the band bookkeeping charges it.
  uint8_t Channel;
  // The air time the region computed for the last frame, in the timer's unit. It feeds the
  // duty-cycle back-off and the band bookkeeping.
  TimerTime_t TxTimeOnAir;
  McpsIndication_t McpsIndication;
  McpsConfirm_t McpsConfirm;
  MlmeConfirm_t MlmeConfirm;
  MlmeIndication_t MlmeIndication;
  // The window the radio is listening in now. Class C idles in RX_SLOT_WIN_CLASS_C, which is what
  // lets the process step reopen it.
  LoRaMacRxSlot_t RxSlot;
  LoRaMacFlags_t MacFlags;
  // LORAMAC_REQUEST_HANDLING_OFF while the process step delivers confirms. LoRaMacIsBusy reports
  // busy during that time, so a confirm callback cannot start a request halfway through the
  // bookkeeping.
  uint8_t AllowRequests;
  TimerEvent_t Rejoin0CycleTimer;
  TimerEvent_t Rejoin1CycleTimer;
  TimerEvent_t ForceRejoinReqCycleTimer;
  // The period of the rejoin-0 timer in milliseconds; 0 means the periodic rejoin is off.
  TimerTime_t Rejoin0CycleTime;
  TimerTime_t Rejoin1CycleTime;
  // Milliseconds between forced rejoin requests; 0 when the network's period did not fit in 32-bit
  // milliseconds.
  TimerTime_t ForceRejonCycleTime;
  // Written by the region's channel choice and returned to callers in ReqReturn.DutyCycleWaitTime.
  TimerTime_t DutyCycleWaitTime;
  // The time a class B/C confirmed downlink was received, when it needs an answer. 0 means no
  // answer is owed. Each transmission clears it.
  TimerTime_t ResponseTimeoutStartTime;
  TimerEvent_t AbpJoinPendingTimer;
  // Set when AbpJoinPendingTimer is first initialised, so that a reinitialisation does not stop a
  // timer that was never set up.
  bool AbpJoinPendingTimerInitialized;
  // The commands sent as a port-0 payload. Data.FRMPayload points here for the whole exchange,
  // including its retransmissions.
  uint8_t MacCommandsBuffer[LORA_MAC_COMMAND_MAX_LENGTH];
  // MAC commands of the current frame that did not fit and must stay
  // queued for a later uplink: the serialized commands, and where the part
  // that went out ends.
  uint8_t PendingCmds[LORAMAC_PHY_MAXPAYLOAD];
  // Bytes of serialized commands in PendingCmds; 0 outside the building of a frame.
  uint8_t PendingCmdsSize;
  // Bytes from the start of PendingCmds that went out in this frame. It always ends on a whole
  // command.
  uint8_t SentCmdsSize;
  // A valid downlink arrived in RX1 or RX2 during the current exchange.
  bool DownlinkInRx1Or2;
  // The exchange failed outside the receive path; the process step ends it
  // without a further transmission.
  bool EndExchange;
  // Times a stop put the radio to sleep in class C.
  uint32_t ClassCStops;
  // A join accept came in RX1 and was refused (MIC, nonce or RX2 data
  // rate); RX2 stays open, and if it brings nothing the join reports the
  // refusal, not a timeout.
  bool JoinAcceptRefused;
} LoRaMacCtx_t;

// The persistent context: everything the client may store and restore through MIB_NVM_CTXS.
LoRaMacNvmData_t Nvm;
// The single MAC instance's run state, shared by the radio callbacks, the timer callbacks and the
// process step.
LoRaMacCtx_t MacCtx;
/*! The duty-cycle bands of the active region, kept by the region. */
Band_t RegionBands[REGION_NVM_MAX_NB_BANDS];
// Set bit by bit from the radio's callbacks. LoRaMacProcess takes and clears the whole word inside
// a critical section, so no event set in between is lost.
volatile LoRaMacRadioEvents_t LoRaMacRadioEvents;

// The time of TX done, captured in the callback. The receive windows count from it rather than
// from when the process step runs.
struct {
  TimerTime_t CurTime;
} TxDoneParams;

// What RxDone reported. Payload is the radio's own buffer, not a copy, so it must be used before
// the radio receives again.
struct {
  TimerTime_t LastRxDone;
  uint8_t* Payload;
  uint16_t Size;
  int16_t Rssi;
  int8_t Snr;
} RxDoneParams;

// Pointers into Nvm and MacCtx handed to the class B module. ResetMacParameters rebuilds them.
LoRaMacClassBParams_t ClassBParams;
LoRaMacClassBCallback_t ClassBCallbacks;

/*! Payload sizes of the commands a device sends, CID byte not included. */
uint8_t UplinkCmdPayloadSize(uint8_t cid) {
  // Walks the serialized command list, where each command is its CID followed by this many bytes.
  // An unknown CID counts as 0, so it takes one byte. Example: DevStatusAns takes 1 + 2 = 3 bytes.
  switch (cid) {
    case MOTE_MAC_RESET_IND:
    case MOTE_MAC_LINK_ADR_ANS:
    case MOTE_MAC_RX_PARAM_SETUP_ANS:
    case MOTE_MAC_NEW_CHANNEL_ANS:
    case MOTE_MAC_DL_CHANNEL_ANS:
    case MOTE_MAC_REKEY_IND:
    case MOTE_MAC_REJOIN_PARAM_ANS:
    case MOTE_MAC_PING_SLOT_INFO_REQ:
    case MOTE_MAC_PING_SLOT_CHANNEL_ANS:
    case MOTE_MAC_BEACON_FREQ_ANS:
    case MOTE_MAC_DEVICE_MODE_IND:
      return 1;
    case MOTE_MAC_DEV_STATUS_ANS:
      return 2;
    default:
      return 0;
  }
}

// These answers stay queued until a downlink confirms that the network heard them
// (RemoveMacCommands). For that reason RequeueUnsentCmds does not add them to the list a second
// time.
bool IsStickyCmd(uint8_t cid) {
  switch (cid) {
    case MOTE_MAC_RESET_IND:
    case MOTE_MAC_RX_PARAM_SETUP_ANS:
    case MOTE_MAC_RX_TIMING_SETUP_ANS:
    case MOTE_MAC_TX_PARAM_SETUP_ANS:
    case MOTE_MAC_DL_CHANNEL_ANS:
    case MOTE_MAC_REKEY_IND:
    case MOTE_MAC_PING_SLOT_CHANNEL_ANS:
    case MOTE_MAC_DEVICE_MODE_IND:
      return true;
    default:
      return false;
  }
}

// --- small helpers ---------------------------------------------------------

LoRaMacParams_t& Params() { return Nvm.MacGroup2.MacParams; }

// The values a reset of the MAC parameters returns to.
LoRaMacParams_t& Defaults() { return Nvm.MacGroup2.MacParamsDefaults; }

LoRaMacRegion_t Region() { return Nvm.MacGroup2.Region; }

// Asks the client for a process step. Callbacks that are not set are skipped, so this is a no-op
// before initialisation.
void Notify() {
  if (MacCtx.MacCallbacks != nullptr && MacCtx.MacCallbacks->MacProcessNotify != nullptr) {
    MacCtx.MacCallbacks->MacProcessNotify();
  }
}

// A region lookup by attribute. The datarate defaults to 0 for attributes that ignore it, and the
// current dwell times are passed on every call.
uint32_t GetPhy(PhyAttribute_t attribute, int8_t datarate = 0) {
  GetPhyParams_t getPhy = {};
  getPhy.Attribute = attribute;
  getPhy.Datarate = datarate;
  getPhy.UplinkDwellTime = Params().UplinkDwellTime;
  getPhy.DownlinkDwellTime = Params().DownlinkDwellTime;
  return RegionGetPhyParam(Region(), &getPhy).Value;
}

// Only the attribute is set, for values the region reports as floating point (EIRP, antenna gain).
float GetPhyFloat(PhyAttribute_t attribute) {
  GetPhyParams_t getPhy = {};
  getPhy.Attribute = attribute;
  return RegionGetPhyParam(Region(), &getPhy).fValue;
}

// The time since LoRaMacInitialization. The region's duty-cycle rules depend on it.
SysTime_t ElapsedSinceInit() {
  return SysTimeSub(SysTimeGetMcuTime(), Nvm.MacGroup2.InitializationTime);
}

// The state the receive slot falls back to when a window closes: the continuous class C window for
// class C, none otherwise.
void UpdateRxSlotIdleState() {
  MacCtx.RxSlot = (Nvm.MacGroup2.DeviceClass == CLASS_C) ? RX_SLOT_WIN_CLASS_C : RX_SLOT_NONE;
}

// Any nonzero minor version is treated as 1.1 (separate counters, rejoins, rekeying).
bool IsLoRaWan11() { return Nvm.MacGroup2.Version.Fields.Minor != 0; }

// The largest MACPayload the region allows at this datarate under the uplink dwell time.
uint8_t MaxPayload(int8_t datarate) { return (uint8_t)GetPhy(PHY_MAX_PAYLOAD, datarate); }

// The same lookup for a downlink. The downlink dwell time goes into the field that GetPhy fills
// with the uplink one, since that is the field read for this attribute.
uint8_t MaxDownlinkPayload(int8_t datarate) {
  GetPhyParams_t getPhy = {};
  getPhy.Attribute = PHY_MAX_PAYLOAD;
  getPhy.Datarate = datarate;
  getPhy.UplinkDwellTime = Params().DownlinkDwellTime;
  return (uint8_t)RegionGetPhyParam(Region(), &getPhy).Value;
}

// Forward declarations of the parts that call each other.
LoRaMacStatus_t ScheduleTx(bool allowDelayedTx);
// Several of these are called from timer callbacks as well as from the process step, so their
// order in the file is free.
LoRaMacStatus_t SendReJoinReq(JoinReqIdentifier_t joinReqType);
void OnRetransmitTimeoutTimerEvent(void* context);
void OnTxDelayedTimerEvent(void* context);
void OpenContinuousRxCWindow();
void StopRetransmission();
void HandleRadioRxErrorTimeout(LoRaMacEventInfoStatus_t rx1EventInfoStatus,
                               LoRaMacEventInfoStatus_t rx2EventInfoStatus);
LoRaMacStatus_t SwitchClass(DeviceClass_t deviceClass);
void ProcessMacCommands(uint8_t* payload, uint8_t macIndex, uint8_t commandsSize, int8_t snr,
                        LoRaMacRxSlot_t rxSlot);

// --- initialisation and parameters ------------------------------------------

void ResetMacParameters(bool isRejoin) {
  // Named references to the two MAC groups: g1 holds counters and current settings, g2
  // configuration and session data.
  LoRaMacNvmDataGroup1_t& g1 = Nvm.MacGroup1;
  LoRaMacNvmDataGroup2_t& g2 = Nvm.MacGroup2;

  // A rejoin keeps the activation, so the session stays usable while the new parameters take
  // effect.
  if (!isRejoin) {
    g2.NetworkActivation = ACTIVATION_TYPE_NONE;
  }

  // Datarate and power return to the stored defaults, which may differ from the region's own
  // through the MIB.
  g1.ChannelsTxPower = g2.ChannelsTxPowerDefault;
  g1.ChannelsDatarate = g2.ChannelsDatarateDefault;
  Params().Rx1DrOffset = Defaults().Rx1DrOffset;
  Params().Rx2Channel = Defaults().Rx2Channel;
  Params().RxCChannel = Defaults().RxCChannel;
  Params().UplinkDwellTime = Defaults().UplinkDwellTime;
  Params().DownlinkDwellTime = Defaults().DownlinkDwellTime;
  Params().MaxEirp = Defaults().MaxEirp;
  Params().AntennaGain = Defaults().AntennaGain;
  Params().AdrAckLimit = Defaults().AdrAckLimit;
  Params().AdrAckDelay = Defaults().AdrAckDelay;

  // The ADR back-off counter, duty-cycle limit (AggregatedDCycle 1 means none), pending
  // acknowledgement and all rejoin bookkeeping start over.
  g1.AdrAckCounter = 0;
  g2.MaxDCycle = 0;
  g2.AggregatedDCycle = 1;
  g1.SrvAckRequested = false;
  g2.ChannelsDatarateChangedLinkAdrReq = false;
  g2.DownlinkReceived = false;
  g2.Rejoin0UplinksLimit = 0;
  g2.ForceRejoinMaxRetries = 0;
  g2.ForceRejoinType = 0;
  g2.Rejoin0CycleInSec = 0;
  g2.Rejoin1CycleInSec = 0;
  g2.IsRejoin0RequestQueued = false;
  g2.IsRejoin1RequestQueued = false;
  g2.IsRejoin2RequestQueued = false;
  MacCtx.ResponseTimeoutStartTime = 0;
  MacCtx.ChannelsNbTransCounter = 0;
  MacCtx.RetransmitTimeoutRetry = false;
  MacCtx.NodeAckRequested = false;

  // Restores the region's default channel plan and masks. Channels the network added are dropped.
  InitDefaultsParams_t params = {};
  params.Type = INIT_TYPE_RESET_TO_DEFAULT_CHANNELS;
  params.NvmGroup1 = &Nvm.RegionGroup1;
  params.NvmGroup2 = &Nvm.RegionGroup2;
  params.Bands = RegionBands;
  RegionInitDefaults(Region(), &params);

  // RX2 is rebuilt from the parameters just reset. The class C window below copies it, so this
  // step has to come first.
  MacCtx.RxWindow2Config = {};
  MacCtx.RxWindow2Config.Channel = 0;
  MacCtx.RxWindow2Config.Frequency = Params().Rx2Channel.Frequency;
  MacCtx.RxWindow2Config.DownlinkDwellTime = Params().DownlinkDwellTime;
  MacCtx.RxWindow2Config.RxContinuous = false;
  MacCtx.RxWindow2Config.RxSlot = RX_SLOT_WIN_2;
  MacCtx.RxWindow2Config.NetworkActivation = g2.NetworkActivation;

  // The class C window is RX2's channel, listening continuously.
  MacCtx.RxWindowCConfig = MacCtx.RxWindow2Config;
  MacCtx.RxWindowCConfig.RxContinuous = true;
  MacCtx.RxWindowCConfig.RxSlot = RX_SLOT_WIN_CLASS_C;

  MacCtx.Channel = 0;

  // The class B module keeps these pointers and reads and writes through them. It sees changes at
  // once, without a copy.
  ClassBParams.MlmeIndication = &MacCtx.MlmeIndication;
  ClassBParams.McpsIndication = &MacCtx.McpsIndication;
  ClassBParams.MlmeConfirm = &MacCtx.MlmeConfirm;
  ClassBParams.LoRaMacFlags = &MacCtx.MacFlags.Value;
  ClassBParams.LoRaMacDevAddr = &g2.DevAddr;
  ClassBParams.LoRaMacRegion = &g2.Region;
  ClassBParams.LoRaMacParams = &g2.MacParams;
  ClassBParams.MulticastChannels = &g2.MulticastChannelList[0];
  ClassBParams.NetworkActivation = &g2.NetworkActivation;
  // The client's callbacks are stored before the first reset, so class B
  // can ask for process steps from initialisation on.
  ClassBCallbacks.GetTemperatureLevel =
      (MacCtx.MacCallbacks != nullptr) ? MacCtx.MacCallbacks->GetTemperatureLevel : nullptr;
  ClassBCallbacks.MacProcessNotify =
      (MacCtx.MacCallbacks != nullptr) ? MacCtx.MacCallbacks->MacProcessNotify : nullptr;
  // Class B is reinitialised on each reset with its own persistent group.
  LoRaMacClassBInit(&ClassBParams, &ClassBCallbacks, &Nvm.ClassB);
}

// --- radio callbacks ----------------------------------------------------------

void OnRadioTxDone(void) {
  // Runs in the radio's interrupt context. It only stamps the time and sets a flag; the windows
  // are armed later in ProcessRadioTxDone.
  TxDoneParams.CurTime = TimerGetCurrentTime();
  // The system time of TX done, the reference a DeviceTimeAns is corrected against.
  MacCtx.LastTxSysTime = SysTimeGet();
  LoRaMacRadioEvents.Events.TxDone = 1;
  Notify();
}

// Also runs in interrupt context. The frame is processed by the next process step.
void OnRadioRxDone(uint8_t* payload, uint16_t size, int16_t rssi, int8_t snr) {
  RxDoneParams.LastRxDone = TimerGetCurrentTime();
  RxDoneParams.Payload = payload;
  RxDoneParams.Size = size;
  RxDoneParams.Rssi = rssi;
  RxDoneParams.Snr = snr;
  LoRaMacRadioEvents.Events.RxDone = 1;
  // RxProcessPending keeps LoRaMacIsBusy true until ProcessRadioRxDone has run, so no request
  // starts between reception and processing.
  LoRaMacRadioEvents.Events.RxProcessPending = 1;
  Notify();
}

// The three remaining radio events are recorded the same way, as one flag each.
void OnRadioTxTimeout(void) {
  LoRaMacRadioEvents.Events.TxTimeout = 1;
  Notify();
}

void OnRadioRxError(void) {
  LoRaMacRadioEvents.Events.RxError = 1;
  Notify();
}

void OnRadioRxTimeout(void) {
  LoRaMacRadioEvents.Events.RxTimeout = 1;
  Notify();
}

// --- receive windows -------------------------------------------------------------

void RxWindowSetup(TimerEvent_t* rxTimer, RxConfigParams_t* rxConfig) {
  // The window's timer is stopped, so it cannot fire again, and the radio is put in standby before
  // it is reconfigured.
  TimerStop(rxTimer);
  Radio.Standby();
  // The region writes the window's datarate into the indication. If it refuses the configuration,
  // the radio stays in standby and RxSlot is left unchanged.
  if (RegionRxConfig(Region(), rxConfig, (int8_t*)&MacCtx.McpsIndication.RxDatarate)) {
    // A single reception bounded by MaxRxWindow. The radio's RxTimeout or RxDone ends it.
    Radio.Rx(Params().MaxRxWindow);
    // RxSlot is updated only once the radio is actually listening; other code reads RX_SLOT_WIN_1
    // and RX_SLOT_WIN_2 as "a window is open".
    MacCtx.RxSlot = rxConfig->RxSlot;
  }
}

void OnRxWindow1TimerEvent(void*) {
  // RX1 listens on the uplink's channel, at the datarate less the RX1 offset. The rate itself was
  // set by ComputeRxWindowParameters.
  MacCtx.RxWindow1Config.Channel = MacCtx.Channel;
  MacCtx.RxWindow1Config.DrOffset = (int8_t)Params().Rx1DrOffset;
  MacCtx.RxWindow1Config.DownlinkDwellTime = Params().DownlinkDwellTime;
  MacCtx.RxWindow1Config.NetworkActivation = Nvm.MacGroup2.NetworkActivation;
  MacCtx.RxWindow1Config.RxContinuous = false;
  MacCtx.RxWindow1Config.RxSlot = RX_SLOT_WIN_1;
  RxWindowSetup(&MacCtx.RxWindowTimer1, &MacCtx.RxWindow1Config);
}

void OnRxWindow2TimerEvent(void*) {
  // A frame still arriving in RX1 keeps the radio.
  if (MacCtx.RxSlot == RX_SLOT_WIN_1) {
    return;
  }
  // RX2's frequency is read from the parameters each time, so an RXParamSetupReq or a join accept
  // takes effect on the next window.
  MacCtx.RxWindow2Config.Channel = MacCtx.Channel;
  MacCtx.RxWindow2Config.Frequency = Params().Rx2Channel.Frequency;
  MacCtx.RxWindow2Config.DownlinkDwellTime = Params().DownlinkDwellTime;
  MacCtx.RxWindow2Config.RxContinuous = false;
  MacCtx.RxWindow2Config.NetworkActivation = Nvm.MacGroup2.NetworkActivation;
  MacCtx.RxWindow2Config.RxSlot = RX_SLOT_WIN_2;
  RxWindowSetup(&MacCtx.RxWindowTimer2, &MacCtx.RxWindow2Config);
}

// The class C window's timing comes from the RxC datarate. RxContinuous makes the radio listen
// until it is stopped.
void OpenContinuousRxCWindow() {
  RegionComputeRxWindowParameters(Region(), (int8_t)Params().RxCChannel.Datarate,
                                  Params().MinRxSymbols, Params().SystemMaxRxError,
                                  &MacCtx.RxWindowCConfig);
  MacCtx.RxWindowCConfig.RxSlot = RX_SLOT_WIN_CLASS_C;
  MacCtx.RxWindowCConfig.NetworkActivation = Nvm.MacGroup2.NetworkActivation;
  MacCtx.RxWindowCConfig.RxContinuous = true;
  if (RegionRxConfig(Region(), &MacCtx.RxWindowCConfig,
                     (int8_t*)&MacCtx.McpsIndication.RxDatarate)) {
    // A timeout of 0 asks for continuous reception, which only a frame, an error or a stop ends.
    Radio.Rx(0);
    MacCtx.RxSlot = RX_SLOT_WIN_CLASS_C;
  }
}

/*! Whether the RX2 window is still ahead of now (its timer has not yet run). */
bool Rx2StillAhead() {
  // Measured from LastTxDoneTime, which ProcessRadioTxDone sets. For example, with an RX2 delay of
  // 2000 ms and 1500 ms elapsed, RX2 is still ahead.
  return TimerGetElapsedTime(Nvm.MacGroup1.LastTxDoneTime) < MacCtx.RxWindow2Delay;
}

// Called from the process step after TX done. It arms the windows, starts the acknowledgement
// timeout and charges the band for the air time.
void ProcessRadioTxDone() {
  // A new exchange begins, so a refusal remembered from the last one no longer applies.
  MacCtx.JoinAcceptRefused = false;
  // Class A and B put the radio to sleep until RX1; class C's radio is left as it is.
  if (Nvm.MacGroup2.DeviceClass != CLASS_C) {
    Radio.Sleep();
  }

  uint32_t mask;
  // The critical section keeps the timer interrupts from running between the time reads and the
  // starts, which would shift both windows.
  BoardCriticalSectionBegin(&mask);
  // The windows count from TX done, not from now. This step may run late
  // (the main loop was busy printing): a window whose opening has passed is
  // skipped rather than waited for, since its wait would wrap to a day, and
  // no window is waited for longer than its own delay.
  int32_t offset = (int32_t)(TxDoneParams.CurTime - TimerGetCurrentTime());
  if (offset > 0) {
    offset = 0;
  }
  int32_t const rx1In = (int32_t)MacCtx.RxWindow1Delay + offset;
  int32_t const rx2In = (int32_t)MacCtx.RxWindow2Delay + offset;
  if (rx1In >= 0) {
    TimerSetValue(&MacCtx.RxWindowTimer1, (uint32_t)rx1In);
    TimerStart(&MacCtx.RxWindowTimer1);
  }
  if (rx2In >= 0) {
    TimerSetValue(&MacCtx.RxWindowTimer2, (uint32_t)rx2In);
    TimerStart(&MacCtx.RxWindowTimer2);
  }
  BoardCriticalSectionEnd(&mask);

  // For a confirmed uplink, the retransmit timeout starts counting from now, after RX2's delay
  // plus the region's timeout. An unconfirmed uplink counts as sent already.
  if (MacCtx.NodeAckRequested) {
    TimerSetValue(&MacCtx.RetransmitTimeoutTimer,
                  MacCtx.RxWindow2Delay + GetPhy(PHY_RETRANSMIT_TIMEOUT));
    TimerStart(&MacCtx.RetransmitTimeoutTimer);
  } else {
    MacCtx.McpsConfirm.Status = LORAMAC_EVENT_INFO_STATUS_OK;
  }

  // LastTxDoneTime is what Rx2StillAhead and the duty-cycle choice measure from, so it must be the
  // TX-done stamp, not the current time.
  Nvm.MacGroup1.LastTxDoneTime = TxDoneParams.CurTime;
  SetBandTxDoneParams_t txDone = {};
  txDone.Channel = MacCtx.Channel;
  // The region applies joined or unjoined duty-cycle rules from this.
  txDone.Joined = Nvm.MacGroup2.NetworkActivation != ACTIVATION_TYPE_NONE;
  txDone.LastTxDoneTime = TxDoneParams.CurTime;
  txDone.LastTxAirTime = MacCtx.TxTimeOnAir;
  txDone.ElapsedTimeSinceStartUp = ElapsedSinceInit();
  RegionSetBandTxDone(Region(), &txDone);

  // rx2In below 0 means neither window was armed. Without this step, nothing would ever report a
  // timeout and the MAC would stay busy.
  if (rx2In < 0) {
    // Both windows passed unheard: the exchange ends as if RX2 had timed
    // out, so the confirm reaches the service and the MAC is free again.
    MacCtx.RxSlot = RX_SLOT_WIN_2;
    HandleRadioRxErrorTimeout(LORAMAC_EVENT_INFO_STATUS_RX1_TIMEOUT,
                              LORAMAC_EVENT_INFO_STATUS_RX2_TIMEOUT);
  }
}

/*!
 * Ends the handling of a received frame that is refused. A frame refused in
 * RX1 while RX2 is still to come leaves RX2 pending: it may have been meant
 * for another device, and the network may still answer in RX2.
 */
void PrepareRxDoneAbort() {
  // The indication still reaches the client, with the failure status set by the caller.
  MacCtx.MacFlags.Bits.McpsInd = 1;
  // The refused frame came in RX1 and RX2 is still ahead, so the exchange goes on. RxSlot returns
  // to idle so that RX2's timer is free to open its window.
  if (MacCtx.RxSlot == RX_SLOT_WIN_1 && Rx2StillAhead()) {
    UpdateRxSlotIdleState();
    return;
  }
  // RX_ABORT makes the process step clear TX_RUNNING for this exchange.
  MacCtx.MacState |= LORAMAC_RX_ABORT;
  // For a confirmed uplink, the refusal counts as an expired retransmit timeout, so the process
  // step decides at once between resending and stopping.
  if (MacCtx.NodeAckRequested) {
    OnRetransmitTimeoutTimerEvent(nullptr);
  }
  MacCtx.MacFlags.Bits.MacDone = 1;
  UpdateRxSlotIdleState();
}

// Handles the end of a window that heard nothing or heard garbage. Class B slots take precedence
// over class A bookkeeping.
void HandleRadioRxErrorTimeout(LoRaMacEventInfoStatus_t rx1EventInfoStatus,
                               LoRaMacEventInfoStatus_t rx2EventInfoStatus) {
  bool classBRx = false;

  if (Nvm.MacGroup2.DeviceClass != CLASS_C) {
    Radio.Sleep();
  }

  // A beacon window that ended is handed back to class B, which schedules the next acquisition
  // step.
  if (LoRaMacClassBIsBeaconExpected()) {
    LoRaMacClassBSetBeaconState(BEACON_STATE_TIMEOUT);
    LoRaMacClassBBeaconTimerEvent(nullptr);
    classBRx = true;
  }
  // A class B ping or multicast slot that ended moves on to its next slot. A multicast slot ends
  // the handling here, without touching any class A exchange.
  if (Nvm.MacGroup2.DeviceClass == CLASS_B) {
    if (LoRaMacClassBIsPingExpected()) {
      LoRaMacClassBSetPingSlotState(PINGSLOT_STATE_CALC_PING_OFFSET);
      LoRaMacClassBPingSlotTimerEvent(nullptr);
      classBRx = true;
    }
    if (LoRaMacClassBIsMulticastExpected()) {
      LoRaMacClassBSetMulticastSlotState(PINGSLOT_STATE_CALC_PING_OFFSET);
      LoRaMacClassBMulticastSlotTimerEvent(nullptr);
      UpdateRxSlotIdleState();
      return;
    }
  }

  // Only a class A window (or the class C window) updates the confirms.
  if (!classBRx) {
    // A failure in RX1 does not end the exchange while RX2 is still to come. MacDone waits for
    // RX2's own result.
    if (MacCtx.RxSlot == RX_SLOT_WIN_1) {
      if (MacCtx.NodeAckRequested) {
        MacCtx.McpsConfirm.Status = rx1EventInfoStatus;
      }
      // Every queued MLME confirm that waits on the common status takes RX1's status.
      LoRaMacConfirmQueueSetStatusCmn(rx1EventInfoStatus);
      // RX1 ended after RX2's opening time, so RX2's timer fired while RX1 held the radio and did
      // nothing. Its timer is stopped before it might run again.
      if (!Rx2StillAhead()) {
        TimerStop(&MacCtx.RxWindowTimer2);
        if (rx1EventInfoStatus == LORAMAC_EVENT_INFO_STATUS_RX1_TIMEOUT) {
          // RX1 listened past the opening of RX2 (a wide window at a slow
          // rate) and heard nothing, so RX2's timer found the radio busy.
          // RX2's window is at least as long as RX1's and starts later, so
          // it is still open: listen there now, the network may answer in
          // it. Only when it cannot be opened does the exchange end here.
          UpdateRxSlotIdleState();
          OnRxWindow2TimerEvent(nullptr);
          if (MacCtx.RxSlot == RX_SLOT_WIN_2) {
            return;
          }
        }
        MacCtx.MacFlags.Bits.MacDone = 1;
      }
    } else {
      // RX2 (or the class C window) ended, and with it the exchange.
      if (MacCtx.NodeAckRequested) {
        MacCtx.McpsConfirm.Status = rx2EventInfoStatus;
      }
      LoRaMacConfirmQueueSetStatusCmn(rx2EventInfoStatus);
      // A join accept already refused in RX1 turns a silent RX2 into a join failure rather than a
      // timeout.
      if (MacCtx.JoinAcceptRefused && LoRaMacConfirmQueueIsCmdActive(MLME_JOIN)) {
        LoRaMacConfirmQueueSetStatus(LORAMAC_EVENT_INFO_STATUS_JOIN_FAIL, MLME_JOIN);
      }
      MacCtx.MacFlags.Bits.MacDone = 1;
    }
  }

  // The slot returns to idle in every case above that reaches this point, which lets the class C
  // window be reopened by the process step.
  UpdateRxSlotIdleState();
}

/*! The kind of data downlink; false for FOpts together with port-0 commands. */
bool DetermineFrameType(const LoRaMacMessageData_t* macMsg, FType_t* fType) {
  // FOpts and port-0 commands together would carry two sets of commands in one frame. Such a frame
  // is refused as a whole.
  if (macMsg->FHDR.FCtrl.Bits.FOptsLen > 0 && macMsg->FRMPayloadSize > 0) {
    if (macMsg->FPort == 0) {
      return false;
    }
    *fType = FRAME_TYPE_A;
  } else if (macMsg->FRMPayloadSize == 0) {
    *fType = FRAME_TYPE_B;
  } else if (macMsg->FPort == 0) {
    *fType = FRAME_TYPE_C;
  } else {
    *fType = FRAME_TYPE_D;
  }
  // Example: FOptsLen 2 with a 10-byte payload on port 5 gives A; a frame with no payload gives B
  // whatever its FOpts.
  return true;
}

// Multicast groups each have their own downlink counter.
FCntIdentifier_t GetFCntDown(AddressIdentifier_t addrID, FType_t fType) {
  switch (addrID) {
    case MULTICAST_0_ADDR:
      return MC_FCNT_DOWN_0;
    case MULTICAST_1_ADDR:
      return MC_FCNT_DOWN_1;
    case MULTICAST_2_ADDR:
      return MC_FCNT_DOWN_2;
    case MULTICAST_3_ADDR:
      return MC_FCNT_DOWN_3;
    default:
      break;
  }
  // A 1.1 session counts application frames (with a payload on a port other than 0) and network
  // frames separately; 1.0 has one counter.
  if (IsLoRaWan11()) {
    return (fType == FRAME_TYPE_A || fType == FRAME_TYPE_D) ? A_FCNT_DOWN : N_FCNT_DOWN;
  }
  return FCNT_DOWN;
}

// Only the class A windows answer an uplink, so only there can a downlink prove that the network
// heard it.
void RemoveMacCommands(LoRaMacRxSlot_t rxSlot, LoRaMacFrameCtrl_t fCtrl, Mcps_t request) {
  if (rxSlot == RX_SLOT_WIN_1 || rxSlot == RX_SLOT_WIN_2) {
    // The sticky answers reached the network once this downlink shows
    // the uplink was received.
    if (request != MCPS_CONFIRMED || fCtrl.Bits.Ack == 1) {
      LoRaMacCommandsRemoveStickyAnsCmds();
    }
  }
}

/*! Frame accepted for this device; ends the exchange in RX1 or RX2. */
void FinishRxDone(bool exchangeEnded) {
  // exchangeEnded is true from every caller shown. The argument keeps the slot reset apart from
  // the end of the exchange.
  if (exchangeEnded) {
    if (MacCtx.RxSlot == RX_SLOT_WIN_1 || MacCtx.RxSlot == RX_SLOT_WIN_2) {
      // An acknowledgement arrived, so the retransmit path is entered at once. The process step
      // then sees the Ack and stops instead of waiting for the timer.
      if (MacCtx.NodeAckRequested && MacCtx.McpsConfirm.AckReceived) {
        OnRetransmitTimeoutTimerEvent(nullptr);
      }
    }
    // A frame in the continuous class C window does not belong to an uplink's exchange, so it does
    // not end one.
    if (MacCtx.McpsIndication.RxSlot != RX_SLOT_WIN_CLASS_C) {
      MacCtx.MacFlags.Bits.MacDone = 1;
    }
  }
  UpdateRxSlotIdleState();
}

/*!
 * Whether the region can use what an authentic join accept sets: its RX2
 * datarate (15 keeps the current one). Asked before the accept changes
 * anything, so a refused accept leaves keys, nonce and counters alone.
 */
bool JoinAcceptUsable(const LoRaMacMessageJoinAccept_t* accept) {
  // Called by the crypto layer after the MIC check and before anything is stored. A refusal
  // therefore leaves the device's state as it was.
  if (accept->DLSettings.Bits.RX2DataRate == 0x0F) {
    return true;
  }
  VerifyParams_t verify = {};
  verify.DatarateParams.Datarate = (int8_t)accept->DLSettings.Bits.RX2DataRate;
  verify.DatarateParams.DownlinkDwellTime = Params().DownlinkDwellTime;
  return RegionVerify(Region(), &verify, PHY_RX_DR);
}

// Checks a join accept against each request type that could have caused it and applies the first
// one the crypto layer accepts.
void ProcessJoinAccept(uint8_t* payload, uint16_t size) {
  LoRaMacMessageJoinAccept_t joinAccept = {};
  LoRaMacNvmDataGroup2_t& g2 = Nvm.MacGroup2;

  // A joined device takes a join accept only while a rejoin is waiting for one. Any other accept
  // is treated as malformed.
  if (size < LORAMAC_JOIN_ACCEPT_FRAME_MIN_SIZE ||
      (g2.NetworkActivation != ACTIVATION_TYPE_NONE && !g2.IsRejoinAcceptPending)) {
    MacCtx.McpsIndication.Status = LORAMAC_EVENT_INFO_STATUS_ERROR;
    PrepareRxDoneAbort();
    return;
  }

  // The crypto layer decrypts in place: each trial starts from the
  // received bytes again.
  uint8_t received[LORAMAC_PHY_MAXPAYLOAD];
  // Each trial below gets a fresh copy in RxPayload. The crypto layer's in-place decryption of one
  // trial must not be what the next trial decrypts.
  memcpy(received, payload, size);

  static const struct {
    JoinReqIdentifier_t Type;
    Mlme_t Mlme;
  } trials[] = {
      {JOIN_REQ, MLME_JOIN},
      {REJOIN_REQ_0, MLME_REJOIN_0},
      {REJOIN_REQ_1, MLME_REJOIN_1},
      {REJOIN_REQ_2, MLME_REJOIN_2},
  };
  bool accepted = false;
  Mlme_t mlmeType = MLME_JOIN;
  JoinReqIdentifier_t joinType = JOIN_REQ;
  // The order of the table fixes which request type is credited when more than one would verify;
  // the join request comes first.
  for (const auto& trial : trials) {
    memcpy(MacCtx.RxPayload, received, size);
    joinAccept = {};
    joinAccept.Buffer = MacCtx.RxPayload;
    joinAccept.BufSize = (uint8_t)size;
    if (LoRaMacCryptoHandleJoinAccept(trial.Type, SecureElementGetJoinEui(), &joinAccept,
                                      JoinAcceptUsable) == LORAMAC_CRYPTO_SUCCESS) {
      accepted = true;
      mlmeType = trial.Mlme;
      joinType = trial.Type;
      break;
    }
  }

  // Every trial failed: the MIC, the nonce or the RX2 datarate did not pass.
  if (!accepted) {
    if (LoRaMacConfirmQueueIsCmdActive(MLME_JOIN)) {
      LoRaMacConfirmQueueSetStatus(LORAMAC_EVENT_INFO_STATUS_JOIN_FAIL, MLME_JOIN);
    }
    // Not an answer to this device: RX2 may still bring one.
    if (MacCtx.RxSlot == RX_SLOT_WIN_1 && Rx2StillAhead()) {
      MacCtx.JoinAcceptRefused = true;
      UpdateRxSlotIdleState();
      return;
    }
    // Refused in RX2, or in RX1 after RX2's time: the exchange ends here and the join reports the
    // failure set above.
    FinishRxDone(true);
    return;
  }

  // NetID arrives as three little-endian bytes. For example, bytes 0x13, 0x00, 0x00 give NetID
  // 0x000013.
  g2.NetID = (uint32_t)joinAccept.NetID[0] | ((uint32_t)joinAccept.NetID[1] << 8) |
             ((uint32_t)joinAccept.NetID[2] << 16);
  g2.DevAddr = joinAccept.DevAddr;
  // The delays, offsets and RX2 datarate from the accept replace the current parameters. A
  // datarate of 15 keeps the current one, as JoinAcceptUsable allowed.
  Params().Rx1DrOffset = joinAccept.DLSettings.Bits.RX1DRoffset;
  if (joinAccept.DLSettings.Bits.RX2DataRate != 0x0F) {
    Params().Rx2Channel.Datarate = joinAccept.DLSettings.Bits.RX2DataRate;
    Params().RxCChannel.Datarate = joinAccept.DLSettings.Bits.RX2DataRate;
  }
  // RxDelay carries the delay in its low four bits; the others are RFU.
  uint32_t rxDelay = joinAccept.RxDelay & 0x0F;
  if (rxDelay == 0) {
    rxDelay = 1;
  }
  Params().ReceiveDelay1 = rxDelay * 1000;
  Params().ReceiveDelay2 = Params().ReceiveDelay1 + 1000;
  // OptNeg selects the 1.1 session format. IsLoRaWan11 and the counters depend on the minor
  // version set here.
  g2.Version.Value = joinAccept.DLSettings.Bits.OptNeg ? 0x01010100 : 0x01000400;
  // The number of transmissions per uplink returns to 1 for the new session.
  Params().ChannelsNbTrans = 1;

  ApplyCFListParams_t cfList = {};
  cfList.JoinChannel = MacCtx.Channel;
  cfList.Payload = joinAccept.CFList;
  // The CFList is whatever follows the minimum accept. For a minimum-size accept this is 0 bytes,
  // and the region then adds no channels.
  cfList.Size = (uint8_t)(size - LORAMAC_JOIN_ACCEPT_FRAME_MIN_SIZE);
  RegionApplyCFList(Region(), &cfList);

  // Where the join chose the channel plan (CN470), RX2 is that plan's
  // channel from now on: the default a rejoin or a reset goes back to, and
  // the one in use until an RXParamSetupReq moves it.
  const uint32_t rx2Frequency = GetPhy(PHY_DEF_RX2_FREQUENCY);
  if (rx2Frequency != Defaults().Rx2Channel.Frequency) {
    Defaults().Rx2Channel.Frequency = rx2Frequency;
    Defaults().RxCChannel.Frequency = rx2Frequency;
    Params().Rx2Channel.Frequency = rx2Frequency;
    Params().RxCChannel.Frequency = rx2Frequency;
    MacCtx.RxWindowCConfig.Frequency = rx2Frequency;
  }

  // Only here does a device become OTAA-activated. The MIB refuses to set OTAA directly.
  g2.NetworkActivation = ACTIVATION_TYPE_OTAA;

  // A 1.1 session announces its version until the network confirms it. StopRetransmission counts
  // the uplinks that carry the announcement.
  if (IsLoRaWan11()) {
    Nvm.MacGroup1.RekeyIndUplinksCounter = 0;
    uint8_t minor = g2.Version.Fields.Minor;
    LoRaMacCommandsAddCmd(MOTE_MAC_REKEY_IND, &minor, 1);
  }

  // Only the confirm of the request type that matched is marked OK.
  LoRaMacConfirmQueueSetStatus(LORAMAC_EVENT_INFO_STATUS_OK, mlmeType);
  g2.IsRejoinAcceptPending = false;
  TimerStop(&MacCtx.ForceRejoinReqCycleTimer);
  // Rejoin types 0 and 1 start from default parameters but keep the activation just set. Type 2
  // and a plain join keep the values taken from the accept above.
  if (joinType == REJOIN_REQ_0 || joinType == REJOIN_REQ_1) {
    ResetMacParameters(true);
  }
  // The join ends the exchange even in RX1.
  TimerStop(&MacCtx.RxWindowTimer2);
  FinishRxDone(true);
}

// Validates, decrypts and dispatches a data downlink. Each failure ends through PrepareRxDoneAbort
// with its own indication status.
void ProcessDataDownlink(uint8_t* payload, uint16_t size, LoRaMacHeader_t macHdr, int8_t snr) {
  LoRaMacNvmDataGroup1_t& g1 = Nvm.MacGroup1;
  LoRaMacNvmDataGroup2_t& g2 = Nvm.MacGroup2;
  McpsIndication_t& ind = MacCtx.McpsIndication;

  // Example: with a downlink maximum of 51 bytes, a frame of 65 bytes (65 - 13 = 52) is refused,
  // while 64 bytes passes.
  if ((size < LORAMAC_FRAME_PAYLOAD_MIN_SIZE) ||
      (size - LORAMAC_FRAME_PAYLOAD_OVERHEAD_SIZE > MaxDownlinkPayload((int8_t)ind.RxDatarate))) {
    ind.Status = LORAMAC_EVENT_INFO_STATUS_ERROR;
    PrepareRxDoneAbort();
    return;
  }

  LoRaMacMessageData_t macMsg = {};
  macMsg.Buffer = payload;
  macMsg.BufSize = (uint8_t)size;
  // The parser decrypts nothing yet; it places FRMPayload into RxPayload, with room for up to 255
  // bytes.
  macMsg.FRMPayload = MacCtx.RxPayload;
  macMsg.FRMPayloadSize = LORAMAC_RX_PAYLOAD_SIZE;
  if (LoRaMacParserData(&macMsg) != LORAMAC_PARSER_SUCCESS) {
    ind.Status = LORAMAC_EVENT_INFO_STATUS_ERROR;
    PrepareRxDoneAbort();
    return;
  }

  // A frame heard in a class B slot moves that slot on and reports its FPending bit before the
  // frame is authenticated.
  if (g2.DeviceClass == CLASS_B) {
    if (LoRaMacClassBIsPingExpected()) {
      LoRaMacClassBSetPingSlotState(PINGSLOT_STATE_CALC_PING_OFFSET);
      LoRaMacClassBPingSlotTimerEvent(nullptr);
      ind.RxSlot = RX_SLOT_WIN_CLASS_B_PING_SLOT;
      LoRaMacClassBSetFPendingBit(macMsg.FHDR.DevAddr, (uint8_t)macMsg.FHDR.FCtrl.Bits.FPending);
    } else if (LoRaMacClassBIsMulticastExpected()) {
      LoRaMacClassBSetMulticastSlotState(PINGSLOT_STATE_CALC_PING_OFFSET);
      LoRaMacClassBMulticastSlotTimerEvent(nullptr);
      ind.RxSlot = RX_SLOT_WIN_CLASS_B_MULTICAST_SLOT;
      LoRaMacClassBSetFPendingBit(macMsg.FHDR.DevAddr, (uint8_t)macMsg.FHDR.FCtrl.Bits.FPending);
    }
  }

  ind.DevAddress = macMsg.FHDR.DevAddr;
  FType_t fType = FRAME_TYPE_B;
  if (!DetermineFrameType(&macMsg, &fType)) {
    ind.Status = LORAMAC_EVENT_INFO_STATUS_ERROR;
    PrepareRxDoneAbort();
    return;
  }

  // Starts as unicast with the device's own address, and is replaced if the address names an
  // enabled multicast group.
  AddressIdentifier_t addrID = UNICAST_DEV_ADDR;
  uint32_t address = g2.DevAddr;
  uint8_t multicast = 0;
  for (uint8_t i = 0; i < LORAMAC_MAX_MC_CTX; i++) {
    const MulticastCtx_t& group = g2.MulticastChannelList[i];
    if (group.ChannelParams.Address == macMsg.FHDR.DevAddr && group.ChannelParams.IsEnabled) {
      multicast = 1;
      addrID = group.ChannelParams.GroupID;
      address = group.ChannelParams.Address;
      if (g2.DeviceClass == CLASS_C) {
        ind.RxSlot = RX_SLOT_WIN_CLASS_C_MULTICAST;
      }
      break;
    }
  }
  // A multicast frame may carry only application data: no commands, no Ack and no ADRACKReq.
  if (multicast == 1 && (fType != FRAME_TYPE_D || macMsg.FHDR.FCtrl.Bits.Ack == 1 ||
                         macMsg.FHDR.FCtrl.Bits.AdrAckReq == 1)) {
    ind.Status = LORAMAC_EVENT_INFO_STATUS_ERROR;
    PrepareRxDoneAbort();
    return;
  }

  // Chooses the counter the frame is checked against. LoRaMacCryptoGetFCntDown extends the 16-bit
  // FCnt into downLinkCounter.
  FCntIdentifier_t fCntID = GetFCntDown(addrID, fType);
  uint32_t downLinkCounter = 0;
  LoRaMacCryptoStatus_t cryptoStatus =
      LoRaMacCryptoGetFCntDown(fCntID, macMsg.FHDR.FCnt, &downLinkCounter);
  // A replayed or stale counter reports DOWNLINK_REPEATED with the counter reached. Any other
  // counter failure is a plain error.
  if (cryptoStatus != LORAMAC_CRYPTO_SUCCESS) {
    ind.Status = (cryptoStatus == LORAMAC_CRYPTO_FAIL_FCNT_DUPLICATED)
                     ? LORAMAC_EVENT_INFO_STATUS_DOWNLINK_REPEATED
                     : LORAMAC_EVENT_INFO_STATUS_ERROR;
    ind.DownLinkCounter = downLinkCounter;
    PrepareRxDoneAbort();
    return;
  }

  // MIC check and decryption. The counter advances only through this call, so nothing above
  // changes it for a refused frame.
  cryptoStatus = LoRaMacCryptoUnsecureMessage(addrID, address, fCntID, downLinkCounter, &macMsg);
  if (cryptoStatus != LORAMAC_CRYPTO_SUCCESS) {
    ind.Status = (cryptoStatus == LORAMAC_CRYPTO_FAIL_ADDRESS)
                     ? LORAMAC_EVENT_INFO_STATUS_ADDRESS_FAIL
                     : LORAMAC_EVENT_INFO_STATUS_MIC_FAIL;
    PrepareRxDoneAbort();
    return;
  }

  // Accepted for this device: in RX1 there is no need for RX2 any more.
  if (MacCtx.RxSlot == RX_SLOT_WIN_1) {
    TimerStop(&MacCtx.RxWindowTimer2);
  }

  ind.Status = LORAMAC_EVENT_INFO_STATUS_OK;
  ind.Multicast = multicast;
  ind.Buffer = nullptr;
  ind.BufferSize = 0;
  ind.DownLinkCounter = downLinkCounter;
  ind.AckReceived = macMsg.FHDR.FCtrl.Bits.Ack;
  MacCtx.McpsConfirm.Status = LORAMAC_EVENT_INFO_STATUS_OK;
  // Only a class A window answers an uplink. Such a downlink resets the ADR back-off counter and
  // tells the stop decision that the exchange got its answer.
  if (MacCtx.RxSlot == RX_SLOT_WIN_1 || MacCtx.RxSlot == RX_SLOT_WIN_2) {
    g2.DownlinkReceived = true;
    g1.AdrAckCounter = 0;
    MacCtx.DownlinkInRx1Or2 = true;
  }

  if (multicast == 1) {
    ind.McpsIndication = MCPS_MULTICAST;
  } else if (macHdr.Bits.MType == FRAME_TYPE_DATA_CONFIRMED_DOWN) {
    g1.SrvAckRequested = true;
    if (!IsLoRaWan11()) {
      // 1.0 sessions keep the MIC of the frame to be acknowledged; 1.1 sessions do not use it.
      g1.LastRxMic = macMsg.MIC;
    }
    ind.McpsIndication = MCPS_CONFIRMED;
    // Outside the class A windows the answer is owed within LORAMAC_CLASS_B_C_RESPONSE_TIMEOUT,
    // counted from reception.
    if (MacCtx.RxSlot != RX_SLOT_WIN_1 && MacCtx.RxSlot != RX_SLOT_WIN_2) {
      ind.ResponseTimeout = LORAMAC_CLASS_B_C_RESPONSE_TIMEOUT;
      MacCtx.ResponseTimeoutStartTime = RxDoneParams.LastRxDone;
    }
  } else {
    g1.SrvAckRequested = false;
    ind.McpsIndication = MCPS_UNCONFIRMED;
  }

  // The client is told to send soon: class A owes an Ack or has data pending at the network, and
  // class B/C owe an answer within the timeout.
  if ((g2.DeviceClass == CLASS_A && (g1.SrvAckRequested || macMsg.FHDR.FCtrl.Bits.FPending > 0)) ||
      ind.ResponseTimeout > 0) {
    ind.IsUplinkTxPending = 1;
  }

  MacCtx.McpsConfirm.AckReceived = macMsg.FHDR.FCtrl.Bits.Ack;
  // Runs before this frame's commands, so that the answers they queue are not taken for the sticky
  // answers just delivered.
  RemoveMacCommands(MacCtx.RxSlot, macMsg.FHDR.FCtrl, MacCtx.McpsConfirm.McpsRequest);

  // A downlink shows the network hears the device: forced rejoins stop.
  // This comes before the frame's own commands, so that a ForceRejoinReq
  // in it starts its requests and retries anew instead of being cancelled
  // by the frame that carried it.
  g2.IsRejoinAcceptPending = false;
  TimerStop(&MacCtx.ForceRejoinReqCycleTimer);

  // Commands come from FOpts for types A and B, from the payload for type C; type D carries none.
  switch (fType) {
    case FRAME_TYPE_A:
      ProcessMacCommands(macMsg.FHDR.FOpts, 0, macMsg.FHDR.FCtrl.Bits.FOptsLen, snr, MacCtx.RxSlot);
      ind.Port = macMsg.FPort;
      ind.Buffer = macMsg.FRMPayload;
      ind.BufferSize = macMsg.FRMPayloadSize;
      ind.RxData = true;
      break;
    case FRAME_TYPE_B:
      ProcessMacCommands(macMsg.FHDR.FOpts, 0, macMsg.FHDR.FCtrl.Bits.FOptsLen, snr, MacCtx.RxSlot);
      ind.Port = macMsg.FPort;
      break;
    case FRAME_TYPE_C:
      ProcessMacCommands(macMsg.FRMPayload, 0, macMsg.FRMPayloadSize, snr, MacCtx.RxSlot);
      ind.Port = macMsg.FPort;
      break;
    case FRAME_TYPE_D:
      ind.Port = macMsg.FPort;
      ind.Buffer = macMsg.FRMPayload;
      ind.BufferSize = macMsg.FRMPayloadSize;
      ind.RxData = true;
      break;
  }

  // A pending MLME request whose answer came in this frame gets OK. For example, a LinkCheck
  // confirm already has its own status set in ProcessMacCommands.
  if (MacCtx.MacFlags.Bits.MlmeReq == 1) {
    MacCtx.MlmeConfirm.Status = LORAMAC_EVENT_INFO_STATUS_OK;
  }

  // With the certification port off, a frame on that port is reported without its payload.
  if (ind.Port == LORAMAC_CERT_FPORT && !g2.IsCertPortOn) {
    ind.Buffer = nullptr;
    ind.BufferSize = 0;
    ind.RxData = false;
  }

  // The indication is delivered by the next pass of LoRaMacHandleIndicationEvents.
  MacCtx.MacFlags.Bits.McpsInd = 1;
  FinishRxDone(true);
}

// Resets the indication, lets class B claim the frame, then hands it on by message type.
void ProcessRadioRxDone() {
  uint8_t* payload = RxDoneParams.Payload;
  uint16_t size = RxDoneParams.Size;
  int16_t rssi = RxDoneParams.Rssi;
  int8_t snr = RxDoneParams.Snr;
  McpsIndication_t& ind = MacCtx.McpsIndication;

  // Cleared first: from here the MAC no longer counts this reception as pending.
  LoRaMacRadioEvents.Events.RxProcessPending = 0;
  // Every field of the indication is set again, so nothing from the last frame leaks into this
  // one.
  MacCtx.McpsConfirm.AckReceived = false;
  ind.McpsIndication = MCPS_UNCONFIRMED;
  ind.Status = LORAMAC_EVENT_INFO_STATUS_OK;
  ind.Multicast = 0;
  ind.Port = 0;
  ind.IsUplinkTxPending = 0;
  ind.Buffer = nullptr;
  ind.BufferSize = 0;
  ind.RxData = false;
  ind.AckReceived = false;
  ind.DownLinkCounter = 0;
  ind.DevAddress = 0;
  ind.DeviceTimeAnsReceived = false;
  ind.ResponseTimeout = 0;
  ind.Rssi = rssi;
  ind.Snr = snr;
  // The slot the frame arrived in. Class B may override it just below.
  ind.RxSlot = MacCtx.RxSlot;

  // RX2 stays armed until the frame is known to be for this device.
  Radio.Sleep();

  // A beacon is class B's alone. It takes the frame, no indication is raised, and RxSlot stays as
  // it was.
  if (LoRaMacClassBRxBeacon(payload, size)) {
    MacCtx.MlmeIndication.BeaconInfo.Rssi = rssi;
    MacCtx.MlmeIndication.BeaconInfo.Snr = snr;
    return;
  }
  if (Nvm.MacGroup2.DeviceClass == CLASS_B) {
    if (LoRaMacClassBIsPingExpected()) {
      LoRaMacClassBSetPingSlotState(PINGSLOT_STATE_CALC_PING_OFFSET);
      LoRaMacClassBPingSlotTimerEvent(nullptr);
      ind.RxSlot = RX_SLOT_WIN_CLASS_B_PING_SLOT;
    } else if (LoRaMacClassBIsMulticastExpected()) {
      LoRaMacClassBSetMulticastSlotState(PINGSLOT_STATE_CALC_PING_OFFSET);
      LoRaMacClassBMulticastSlotTimerEvent(nullptr);
      ind.RxSlot = RX_SLOT_WIN_CLASS_B_MULTICAST_SLOT;
    }
  }

  LoRaMacHeader_t macHdr;
  // An empty frame or a major version other than 0 is refused before MHDR is used.
  if (size == 0 || ((macHdr.Value = payload[0]), macHdr.Bits.Major != 0)) {
    ind.Status = LORAMAC_EVENT_INFO_STATUS_ERROR;
    PrepareRxDoneAbort();
    return;
  }

  switch (macHdr.Bits.MType) {
    case FRAME_TYPE_JOIN_ACCEPT:
      ProcessJoinAccept(payload, size);
      return;
    case FRAME_TYPE_DATA_CONFIRMED_DOWN:
    case FRAME_TYPE_DATA_UNCONFIRMED_DOWN:
      ProcessDataDownlink(payload, size, macHdr, snr);
      return;
    case FRAME_TYPE_PROPRIETARY:
      // Nothing authenticates a proprietary frame (no address, counter or
      // MIC): anyone on the channel can send one, so it is never taken as
      // a downlink of this device.
    default:
      ind.Status = LORAMAC_EVENT_INFO_STATUS_ERROR;
      PrepareRxDoneAbort();
      return;
  }
}

// --- uplink path -------------------------------------------------------------

/*!
 * Chooses the pending MAC commands that go out with this frame: whole
 * commands, in list order, up to \a budget bytes. The rest stays queued for
 * a later uplink (see RequeueUnsentCmds).
 */
LoRaMacStatus_t TakePendingCmds(uint8_t budget) {
  // Example: queued LinkADRAns (2 bytes), DevStatusAns (3), DutyCycleAns (1), with a budget of 4.
  // The first is taken and the second stops the walk at 5 > 4, so SentCmdsSize is 2. DutyCycleAns
  // waits too, because the list keeps its order.
  size_t serialized = 0;
  MacCtx.PendingCmdsSize = 0;
  MacCtx.SentCmdsSize = 0;
  // The whole list always fits this buffer, so nothing is dropped here.
  if (LoRaMacCommandsSerializeCmds(sizeof(MacCtx.PendingCmds), &serialized, MacCtx.PendingCmds) !=
      LORAMAC_COMMANDS_SUCCESS) {
    // Failure leaves both sizes at 0, so nothing is sent and nothing requeued.
    return LORAMAC_STATUS_MAC_COMMAD_ERROR;
  }
  MacCtx.PendingCmdsSize = (uint8_t)serialized;
  uint8_t taken = 0;
  while (taken < MacCtx.PendingCmdsSize) {
    // The CID byte plus its payload. The walk only lands on a CID because UplinkCmdPayloadSize
    // matches how the list was serialized.
    uint8_t cmdSize = (uint8_t)(1 + UplinkCmdPayloadSize(MacCtx.PendingCmds[taken]));
    if (taken + cmdSize > budget) {
      break;
    }
    taken = (uint8_t)(taken + cmdSize);
  }
  MacCtx.SentCmdsSize = taken;
  return LORAMAC_STATUS_OK;
}

/*!
 * After a frame went out, the non-sticky commands are taken off the list;
 * those that did not fit into it are queued again.
 */
void RequeueUnsentCmds() {
  // Walks the commands after the part that went out. A walk that reaches past the serialized bytes
  // stops there.
  uint8_t i = MacCtx.SentCmdsSize;
  while (i < MacCtx.PendingCmdsSize) {
    uint8_t cid = MacCtx.PendingCmds[i];
    uint8_t size = UplinkCmdPayloadSize(cid);
    if (i + 1 + size > MacCtx.PendingCmdsSize) {
      break;
    }
    // Sticky commands stay on the list and must not be added twice.
    if (!IsStickyCmd(cid)) {
      LoRaMacCommandsAddCmd(cid, &MacCtx.PendingCmds[i + 1], size);
    }
    i = (uint8_t)(i + 1 + size);
  }
  // The sizes are cleared, so a second call requeues nothing.
  MacCtx.PendingCmdsSize = 0;
  MacCtx.SentCmdsSize = 0;
}

// Builds the data message: copies the payload, fixes the counter, and places the queued MAC
// commands in FOpts or as a port-0 payload.
LoRaMacStatus_t PrepareFrame(LoRaMacHeader_t* macHdr, LoRaMacFrameCtrl_t* fCtrl, uint8_t fPort,
                             void* fBuffer, uint16_t fBufferSize) {
  // Cleared before any check, so a failed preparation leaves no acknowledgement request or command
  // selection behind.
  MacCtx.PktBufferLen = 0;
  MacCtx.NodeAckRequested = false;
  MacCtx.PendingCmdsSize = 0;
  MacCtx.SentCmdsSize = 0;
  if (fBuffer == nullptr) {
    fBufferSize = 0;
  }
  // Example: a 300-byte buffer is refused here, before anything is copied.
  if (fBufferSize > LORAMAC_PHY_MAXPAYLOAD) {
    return LORAMAC_STATUS_LENGTH_ERROR;
  }
  if (fBufferSize > 0) {
    memcpy(MacCtx.AppData, fBuffer, fBufferSize);
  }
  MacCtx.AppDataSize = (uint8_t)fBufferSize;
  MacCtx.PktBuffer[0] = macHdr->Value;

  // Only data uplinks are framed here; joins and rejoins are built by SendReJoinReq.
  switch (macHdr->Bits.MType) {
    case FRAME_TYPE_DATA_CONFIRMED_UP:
      MacCtx.NodeAckRequested = true;
      [[fallthrough]];
    case FRAME_TYPE_DATA_UNCONFIRMED_UP:
      break;
    default:
      return LORAMAC_STATUS_SERVICE_UNKNOWN;
  }

  LoRaMacMessageData_t& data = MacCtx.TxMsg.Message.Data;
  MacCtx.TxMsg.Type = LORAMAC_MSG_TYPE_DATA;
  data = {};
  data.Buffer = MacCtx.PktBuffer;
  data.BufSize = LORAMAC_PHY_MAXPAYLOAD;
  data.MHDR.Value = macHdr->Value;
  data.FPort = fPort;
  data.FHDR.DevAddr = Nvm.MacGroup2.DevAddr;
  data.FHDR.FCtrl.Value = fCtrl->Value;
  data.FRMPayload = MacCtx.AppData;
  data.FRMPayloadSize = MacCtx.AppDataSize;

  // Example: fCntUp 0x10005 gives FCnt 0x0004 in the header (the low 16 bits of fCntUp - 1), while
  // the confirm reports 0x10005.
  uint32_t fCntUp = 0;
  if (LoRaMacCryptoGetFCntUp(&fCntUp) != LORAMAC_CRYPTO_SUCCESS) {
    return LORAMAC_STATUS_FCNT_HANDLER_ERROR;
  }
  MacCtx.McpsConfirm.AckReceived = false;
  MacCtx.McpsConfirm.NbTrans = 0;
  data.FHDR.FCnt = (uint16_t)(fCntUp - 1);
  MacCtx.McpsConfirm.UpLinkCounter = fCntUp;

  size_t cmdsSize = 0;
  if (LoRaMacCommandsGetSizeSerializedCmds(&cmdsSize) != LORAMAC_COMMANDS_SUCCESS) {
    return LORAMAC_STATUS_MAC_COMMAD_ERROR;
  }
  // With no commands queued, the frame is just the application data on its port.
  if (cmdsSize == 0) {
    return LORAMAC_STATUS_OK;
  }

  uint8_t maxPayload = MaxPayload(Nvm.MacGroup1.ChannelsDatarate);
  // Example: maximum payload 11 bytes, no application data: at most 11 bytes of commands go as the
  // port-0 payload, the rest later.
  if (MacCtx.AppDataSize == 0) {
    // Commands only: they go as the payload on port 0.
    uint8_t budget =
        (maxPayload < LORA_MAC_COMMAND_MAX_LENGTH) ? maxPayload : LORA_MAC_COMMAND_MAX_LENGTH;
    if (TakePendingCmds(budget) != LORAMAC_STATUS_OK) {
      return LORAMAC_STATUS_MAC_COMMAD_ERROR;
    }
    memcpy(MacCtx.MacCommandsBuffer, MacCtx.PendingCmds, MacCtx.SentCmdsSize);
    data.FPort = 0;
    data.FRMPayload = MacCtx.MacCommandsBuffer;
    data.FRMPayloadSize = MacCtx.SentCmdsSize;
  } else {
    // Beside application data the commands ride in FOpts, as many whole
    // commands as fit; the others wait for a later uplink.
    uint8_t budget = 0;
    // Example: maximum 51 and 45 bytes of data leave a budget of 6; 20 bytes of data leave 31,
    // capped at 15. With data at or above the maximum the budget is 0, and every command waits.
    if (MacCtx.AppDataSize < maxPayload) {
      uint8_t room = (uint8_t)(maxPayload - MacCtx.AppDataSize);
      budget =
          (room < LORA_MAC_COMMAND_MAX_FOPTS_LENGTH) ? room : LORA_MAC_COMMAND_MAX_FOPTS_LENGTH;
    }
    if (TakePendingCmds(budget) != LORAMAC_STATUS_OK) {
      return LORAMAC_STATUS_MAC_COMMAD_ERROR;
    }
    memcpy(data.FHDR.FOpts, MacCtx.PendingCmds, MacCtx.SentCmdsSize);
    // Masked to the four-bit field. SentCmdsSize is never above 15 here, since the budget is
    // capped at 15.
    fCtrl->Bits.FOptsLen = MacCtx.SentCmdsSize & 0x0F;
    data.FHDR.FCtrl.Value = fCtrl->Value;
  }
  return LORAMAC_STATUS_OK;
}

// Example: 100 ms of air time with AggregatedDCycle 8 (MaxDCycle 3) gives a back-off of 700 ms. A
// back-off already set is left until it has been consumed.
void CalculateBackOff() {
  if (Nvm.MacGroup1.AggregatedTimeOff == 0) {
    Nvm.MacGroup1.AggregatedTimeOff = MacCtx.TxTimeOnAir * (Nvm.MacGroup2.AggregatedDCycle - 1);
  }
}

// Serializes whichever message TxMsg holds into PktBuffer and records its length. SecureFrame
// later writes the MIC and encryption over it.
LoRaMacStatus_t SerializeTxFrame() {
  LoRaMacSerializerStatus_t status;
  switch (MacCtx.TxMsg.Type) {
    case LORAMAC_MSG_TYPE_JOIN_REQUEST:
      status = LoRaMacSerializerJoinRequest(&MacCtx.TxMsg.Message.JoinReq);
      MacCtx.PktBufferLen = MacCtx.TxMsg.Message.JoinReq.BufSize;
      break;
    case LORAMAC_MSG_TYPE_RE_JOIN_1:
      status = LoRaMacSerializerReJoinType1(&MacCtx.TxMsg.Message.ReJoin1);
      MacCtx.PktBufferLen = MacCtx.TxMsg.Message.ReJoin1.BufSize;
      break;
    case LORAMAC_MSG_TYPE_RE_JOIN_0_2:
      status = LoRaMacSerializerReJoinType0or2(&MacCtx.TxMsg.Message.ReJoin0or2);
      MacCtx.PktBufferLen = MacCtx.TxMsg.Message.ReJoin0or2.BufSize;
      break;
    case LORAMAC_MSG_TYPE_DATA:
      status = LoRaMacSerializerData(&MacCtx.TxMsg.Message.Data);
      MacCtx.PktBufferLen = MacCtx.TxMsg.Message.Data.BufSize;
      break;
    default:
      return LORAMAC_STATUS_PARAMETER_INVALID;
  }
  return (status == LORAMAC_SERIALIZER_SUCCESS) ? LORAMAC_STATUS_OK : LORAMAC_STATUS_CRYPTO_ERROR;
}

// RX1's rate is the uplink datarate lowered by the offset; RX2 has its own rate. Both windows are
// computed before the send so that TX done can arm them at once.
void ComputeRxWindowParameters() {
  bool join = MacCtx.TxMsg.Type != LORAMAC_MSG_TYPE_DATA;
  int8_t rx1Dr =
      (int8_t)RegionApplyDrOffset(Region(), Params().DownlinkDwellTime,
                                  Nvm.MacGroup1.ChannelsDatarate, (int8_t)Params().Rx1DrOffset);
  RegionComputeRxWindowParameters(Region(), rx1Dr, Params().MinRxSymbols, Params().SystemMaxRxError,
                                  &MacCtx.RxWindow1Config);
  RegionComputeRxWindowParameters(Region(), (int8_t)Params().Rx2Channel.Datarate,
                                  Params().MinRxSymbols, Params().SystemMaxRxError,
                                  &MacCtx.RxWindow2Config);
  // Join and rejoin requests use the join-accept delays; data frames use the receive delays.
  uint32_t delay1 = join ? Params().JoinAcceptDelay1 : Params().ReceiveDelay1;
  uint32_t delay2 = join ? Params().JoinAcceptDelay2 : Params().ReceiveDelay2;
  // Example: a receive delay of 1000 ms and a window offset of -15 ms open RX1 after 985 ms.
  MacCtx.RxWindow1Delay = (uint32_t)((int32_t)delay1 + MacCtx.RxWindow1Config.WindowOffset);
  MacCtx.RxWindow2Delay = (uint32_t)((int32_t)delay2 + MacCtx.RxWindow2Config.WindowOffset);
}

/*! The frame as it goes out must fit the datarate's maximum payload. */
LoRaMacStatus_t VerifyTxFrame() {
  // Joins and rejoins have fixed sizes; only data frames are checked.
  const LoRaMacMessageData_t& data = MacCtx.TxMsg.Message.Data;
  if (MacCtx.TxMsg.Type != LORAMAC_MSG_TYPE_DATA) {
    return LORAMAC_STATUS_OK;
  }
  // The MACPayload counted as FOpts plus FRMPayload, the same measure PrepareFrame budgeted
  // against.
  uint16_t size = (uint16_t)(data.FHDR.FCtrl.Bits.FOptsLen + data.FRMPayloadSize);
  if (size > MaxPayload(Nvm.MacGroup1.ChannelsDatarate)) {
    return LORAMAC_STATUS_LENGTH_ERROR;
  }
  return LORAMAC_STATUS_OK;
}

// Applies MIC and encryption for the message type and records the secured length.
LoRaMacStatus_t SecureFrame(uint8_t txDr, uint8_t txCh) {
  LoRaMacCryptoStatus_t status;
  switch (MacCtx.TxMsg.Type) {
    case LORAMAC_MSG_TYPE_JOIN_REQUEST:
      status = LoRaMacCryptoPrepareJoinRequest(&MacCtx.TxMsg.Message.JoinReq);
      MacCtx.PktBufferLen = MacCtx.TxMsg.Message.JoinReq.BufSize;
      break;
    case LORAMAC_MSG_TYPE_RE_JOIN_1:
      status = LoRaMacCryptoPrepareReJoinType1(&MacCtx.TxMsg.Message.ReJoin1);
      MacCtx.PktBufferLen = MacCtx.TxMsg.Message.ReJoin1.BufSize;
      break;
    case LORAMAC_MSG_TYPE_RE_JOIN_0_2:
      status = LoRaMacCryptoPrepareReJoinType0or2(&MacCtx.TxMsg.Message.ReJoin0or2);
      MacCtx.PktBufferLen = MacCtx.TxMsg.Message.ReJoin0or2.BufSize;
      break;
    case LORAMAC_MSG_TYPE_DATA: {
      uint32_t fCntUp = 0;
      if (LoRaMacCryptoGetFCntUp(&fCntUp) != LORAMAC_CRYPTO_SUCCESS) {
        return LORAMAC_STATUS_FCNT_HANDLER_ERROR;
      }
      // A repetition goes out with the counter of the first transmission.
      if (MacCtx.ChannelsNbTransCounter >= 1) {
        fCntUp -= 1;
      }
      status = LoRaMacCryptoSecureMessage(fCntUp, txDr, txCh, &MacCtx.TxMsg.Message.Data);
      MacCtx.PktBufferLen = MacCtx.TxMsg.Message.Data.BufSize;
      break;
    }
    default:
      return LORAMAC_STATUS_PARAMETER_INVALID;
  }
  return (status == LORAMAC_CRYPTO_SUCCESS) ? LORAMAC_STATUS_OK : LORAMAC_STATUS_CRYPTO_ERROR;
}

// Configures the radio for the channel, records what the confirms report, then secures and sends
// the frame.
LoRaMacStatus_t SendFrameOnChannel(uint8_t channel) {
  TxConfigParams_t txConfig = {};
  int8_t txPower = 0;
  txConfig.Channel = channel;
  txConfig.Datarate = Nvm.MacGroup1.ChannelsDatarate;
  txConfig.TxPower = Nvm.MacGroup1.ChannelsTxPower;
  txConfig.MaxEirp = Params().MaxEirp;
  txConfig.AntennaGain = Params().AntennaGain;
  txConfig.PktLen = MacCtx.PktBufferLen;
  // The region sets the power it will actually use and the air time of a frame of PktBufferLen
  // bytes.
  RegionTxConfig(Region(), &txConfig, &txPower, &MacCtx.TxTimeOnAir);

  // The status stays ERROR until TX done sets it (unconfirmed) or a window sets it (confirmed).
  MacCtx.McpsConfirm.Status = LORAMAC_EVENT_INFO_STATUS_ERROR;
  MacCtx.McpsConfirm.Datarate = (uint8_t)Nvm.MacGroup1.ChannelsDatarate;
  MacCtx.McpsConfirm.TxPower = txPower;
  MacCtx.McpsConfirm.Channel = channel;
  MacCtx.McpsConfirm.TxTimeOnAir = MacCtx.TxTimeOnAir;
  MacCtx.MlmeConfirm.TxTimeOnAir = MacCtx.TxTimeOnAir;

  // A frame whose air time would overlap a beacon is not sent.
  if (LoRaMacClassBIsBeaconModeActive()) {
    if (LoRaMacClassBIsUplinkCollision(MacCtx.TxTimeOnAir) > 0) {
      return LORAMAC_STATUS_BUSY_UPLINK_COLLISION;
    }
  }
  if (Nvm.MacGroup2.DeviceClass == CLASS_B) {
    LoRaMacClassBStopRxSlots();
  }
  // Beaconing is halted for the exchange. LoRaMacHandleRequestEvents resumes it once the MAC is
  // idle again.
  LoRaMacClassBHaltBeaconing();

  LoRaMacStatus_t status = SecureFrame((uint8_t)Nvm.MacGroup1.ChannelsDatarate, MacCtx.Channel);
  if (status != LORAMAC_STATUS_OK) {
    return status;
  }

  // DownlinkInRx1Or2 covers all transmissions of one frame, so it is cleared only before the
  // first.
  if (MacCtx.ChannelsNbTransCounter == 0) {
    MacCtx.DownlinkInRx1Or2 = false;
  }
  // TX_RUNNING is what makes the MAC busy until the exchange ends. SecureFrame has already used
  // the counter for this send, so the count is raised only now.
  MacCtx.MacState |= LORAMAC_TX_RUNNING;
  MacCtx.ChannelsNbTransCounter++;
  MacCtx.McpsConfirm.NbTrans = MacCtx.ChannelsNbTransCounter;
  MacCtx.ResponseTimeoutStartTime = 0;
  Radio.Send(MacCtx.PktBuffer, (uint8_t)MacCtx.PktBufferLen);
  return LORAMAC_STATUS_OK;
}

// Serializes, chooses a channel under the duty cycle, and sends, or arms the delayed-transmission
// timer when the wait is allowed.
LoRaMacStatus_t ScheduleTx(bool allowDelayedTx) {
  if (LoRaMacClassBIsBeaconExpected()) {
    return LORAMAC_STATUS_BUSY_BEACON_RESERVED_TIME;
  }
  if (Nvm.MacGroup2.DeviceClass == CLASS_B &&
      (LoRaMacClassBIsPingExpected() || LoRaMacClassBIsMulticastExpected())) {
    return LORAMAC_STATUS_BUSY_PING_SLOT_WINDOW_TIME;
  }

  // The back-off of the last frame is computed before the channel choice, which reads it.
  CalculateBackOff();

  // The frame is serialized before the channel choice because the region needs its length.
  LoRaMacStatus_t status = SerializeTxFrame();
  if (status != LORAMAC_STATUS_OK) {
    return status;
  }

  NextChanParams_t nextChan = {};
  nextChan.AggrTimeOff = Nvm.MacGroup1.AggregatedTimeOff;
  nextChan.Datarate = Nvm.MacGroup1.ChannelsDatarate;
  nextChan.DutyCycleEnabled = Nvm.MacGroup2.DutyCycleOn;
  nextChan.ElapsedTimeSinceStartUp = ElapsedSinceInit();
  nextChan.LastAggrTx = Nvm.MacGroup1.LastTxDoneTime;
  nextChan.LastTxIsJoinRequest = Nvm.MacGroup2.NetworkActivation == ACTIVATION_TYPE_NONE;
  nextChan.Joined = Nvm.MacGroup2.NetworkActivation != ACTIVATION_TYPE_NONE;
  nextChan.PktLen = MacCtx.PktBufferLen;
  // The region picks the channel and reports any wait. It also updates the aggregated back-off it
  // consumed.
  status = RegionNextChannel(Region(), &nextChan, &MacCtx.Channel, &MacCtx.DutyCycleWaitTime,
                             &Nvm.MacGroup1.AggregatedTimeOff);
  if (status != LORAMAC_STATUS_OK) {
    if (status != LORAMAC_STATUS_DUTYCYCLE_RESTRICTED) {
      return status;
    }
    // DUTYCYCLE_RESTRICTED with no wait sends at once. Requests that do not allow a delay get the
    // status back together with the wait time.
    if (MacCtx.DutyCycleWaitTime != 0) {
      if (!allowDelayedTx) {
        return status;
      }
      // The frame stays serialized in PktBuffer. OnTxDelayedTimerEvent calls ScheduleTx again when
      // the wait is over.
      MacCtx.MacState |= LORAMAC_TX_DELAYED;
      TimerSetValue(&MacCtx.TxDelayedTimer, MacCtx.DutyCycleWaitTime);
      TimerStart(&MacCtx.TxDelayedTimer);
      return LORAMAC_STATUS_OK;
    }
  }

  ComputeRxWindowParameters();

  // Only data frames of an activated device are size-checked; the check is against the datarate
  // chosen for this frame.
  if (Nvm.MacGroup2.NetworkActivation != ACTIVATION_TYPE_NONE) {
    status = VerifyTxFrame();
    if (status != LORAMAC_STATUS_OK) {
      return status;
    }
  }

  // Called just before the radio transmits, with the channel the region chose.
  service_lora_arssi_tx_callback(MacCtx.Channel);
  return SendFrameOnChannel(MacCtx.Channel);
}

// Runs ADR, builds the frame and schedules it. On failure it rolls back ADR's datarate and power
// changes.
LoRaMacStatus_t Send(LoRaMacHeader_t* macHdr, uint8_t fPort, void* fBuffer, uint16_t fBufferSize) {
  LoRaMacNvmDataGroup1_t& g1 = Nvm.MacGroup1;
  LoRaMacNvmDataGroup2_t& g2 = Nvm.MacGroup2;

  if (g2.NetworkActivation == ACTIVATION_TYPE_NONE) {
    return LORAMAC_STATUS_NO_NETWORK_JOINED;
  }
  // Without a duty-cycle limit from the network, no aggregated back-off carries over.
  if (g2.MaxDCycle == 0) {
    g1.AggregatedTimeOff = 0;
  }

  LoRaMacFrameCtrl_t fCtrl;
  fCtrl.Value = 0;
  fCtrl.Bits.Adr = g2.AdrCtrlOn ? 1 : 0;
  // FPending on an uplink signals class B to the network.
  fCtrl.Bits.FPending = (g2.DeviceClass == CLASS_B) ? 1 : 0;
  fCtrl.Bits.Ack = g1.SrvAckRequested ? 1 : 0;

  // Kept so a frame that cannot be sent leaves the datarate and power as they were.
  int8_t datarate = g1.ChannelsDatarate;
  int8_t txPower = g1.ChannelsTxPower;

  CalcNextAdrParams_t adrNext = {};
  adrNext.UpdateChanMask = true;
  adrNext.AdrEnabled = g2.AdrCtrlOn;
  adrNext.AdrAckCounter = g1.AdrAckCounter;
  adrNext.AdrAckLimit = Params().AdrAckLimit;
  adrNext.AdrAckDelay = Params().AdrAckDelay;
  adrNext.Datarate = g1.ChannelsDatarate;
  adrNext.TxPower = g1.ChannelsTxPower;
  adrNext.NbTrans = Params().ChannelsNbTrans;
  adrNext.UplinkDwellTime = Params().UplinkDwellTime;
  adrNext.Region = Region();
  // ADR may lower the datarate or raise the power. It reports when the frame must ask the network
  // for a downlink (ADRACKReq).
  fCtrl.Bits.AdrAckReq = LoRaMacAdrCalcNext(&adrNext, &g1.ChannelsDatarate, &g1.ChannelsTxPower,
                                            &Params().ChannelsNbTrans, &g1.AdrAckCounter)
                             ? 1
                             : 0;

  LoRaMacStatus_t status = PrepareFrame(macHdr, &fCtrl, fPort, fBuffer, fBufferSize);
  if (status == LORAMAC_STATUS_OK || status == LORAMAC_STATUS_SKIPPED_APP_DATA) {
    status = ScheduleTx(false);
  }

  // The command selection is dropped as well, so a later Send starts from the full list.
  if (status != LORAMAC_STATUS_OK) {
    g1.ChannelsDatarate = datarate;
    g1.ChannelsTxPower = txPower;
    MacCtx.PendingCmdsSize = 0;
    MacCtx.SentCmdsSize = 0;
    return status;
  }

  // The Ack went out with this frame, so it is no longer owed.
  g1.SrvAckRequested = false;
  if (LoRaMacCommandsRemoveNoneStickyCmds() != LORAMAC_COMMANDS_SUCCESS) {
    return LORAMAC_STATUS_MAC_COMMAD_ERROR;
  }
  // Must follow the removal above. Requeueing first would add duplicates that the removal then
  // deletes with the rest.
  RequeueUnsentCmds();
  return LORAMAC_STATUS_OK;
}

// Builds a join or rejoin request into TxMsg and schedules it. Only the rejoins may wait for the
// duty cycle.
LoRaMacStatus_t SendReJoinReq(JoinReqIdentifier_t joinReqType) {
  LoRaMacNvmDataGroup2_t& g2 = Nvm.MacGroup2;
  LoRaMacHeader_t macHdr;
  macHdr.Value = 0;
  bool allowDelayedTx = true;

  switch (joinReqType) {
    case JOIN_REQ: {
      // A join always starts from class A. The result of the switch is not checked.
      SwitchClass(CLASS_A);
      LoRaMacMessageJoinRequest_t& msg = MacCtx.TxMsg.Message.JoinReq;
      MacCtx.TxMsg.Type = LORAMAC_MSG_TYPE_JOIN_REQUEST;
      msg = {};
      msg.Buffer = MacCtx.PktBuffer;
      msg.BufSize = LORAMAC_PHY_MAXPAYLOAD;
      macHdr.Bits.MType = FRAME_TYPE_JOIN_REQ;
      msg.MHDR.Value = macHdr.Value;
      memcpy(msg.JoinEUI, SecureElementGetJoinEui(), LORAMAC_JOIN_EUI_FIELD_SIZE);
      memcpy(msg.DevEUI, SecureElementGetDevEui(), LORAMAC_DEV_EUI_FIELD_SIZE);
      // A join request that the duty cycle holds back is refused at once; the caller gets the wait
      // time.
      allowDelayedTx = false;
      break;
    }
    case REJOIN_REQ_0:
    case REJOIN_REQ_2: {
      // Set before the send. It lets ProcessJoinAccept take an accept while the device is still
      // activated.
      g2.IsRejoinAcceptPending = true;
      LoRaMacMessageReJoinType0or2_t& msg = MacCtx.TxMsg.Message.ReJoin0or2;
      MacCtx.TxMsg.Type = LORAMAC_MSG_TYPE_RE_JOIN_0_2;
      msg = {};
      msg.Buffer = MacCtx.PktBuffer;
      msg.BufSize = LORAMAC_PHY_MAXPAYLOAD;
      macHdr.Bits.MType = FRAME_TYPE_REJOIN;
      msg.MHDR.Value = macHdr.Value;
      // Types 0 and 2 share one layout and differ only in this field.
      msg.ReJoinType = (uint8_t)joinReqType;
      msg.NetID[0] = (uint8_t)(g2.NetID & 0xFF);
      msg.NetID[1] = (uint8_t)((g2.NetID >> 8) & 0xFF);
      msg.NetID[2] = (uint8_t)((g2.NetID >> 16) & 0xFF);
      memcpy(msg.DevEUI, SecureElementGetDevEui(), LORAMAC_DEV_EUI_FIELD_SIZE);
      // The rejoin counter for the type's count. The message is not sent if the crypto layer
      // cannot give it.
      if (LoRaMacCryptoGetRJcount(RJ_COUNT_0, &msg.RJcount0) != LORAMAC_CRYPTO_SUCCESS) {
        return LORAMAC_STATUS_CRYPTO_ERROR;
      }
      break;
    }
    case REJOIN_REQ_1: {
      g2.IsRejoinAcceptPending = true;
      LoRaMacMessageReJoinType1_t& msg = MacCtx.TxMsg.Message.ReJoin1;
      MacCtx.TxMsg.Type = LORAMAC_MSG_TYPE_RE_JOIN_1;
      msg = {};
      msg.Buffer = MacCtx.PktBuffer;
      msg.BufSize = LORAMAC_PHY_MAXPAYLOAD;
      macHdr.Bits.MType = FRAME_TYPE_REJOIN;
      msg.MHDR.Value = macHdr.Value;
      msg.ReJoinType = 1;
      memcpy(msg.JoinEUI, SecureElementGetJoinEui(), LORAMAC_JOIN_EUI_FIELD_SIZE);
      memcpy(msg.DevEUI, SecureElementGetDevEui(), LORAMAC_DEV_EUI_FIELD_SIZE);
      if (LoRaMacCryptoGetRJcount(RJ_COUNT_1, &msg.RJcount1) != LORAMAC_CRYPTO_SUCCESS) {
        return LORAMAC_STATUS_CRYPTO_ERROR;
      }
      break;
    }
    default:
      return LORAMAC_STATUS_SERVICE_UNKNOWN;
  }
  return ScheduleTx(allowDelayedTx);
}

/*!
 * Ends the current exchange as failed, from outside the receive path: the
 * next process step delivers the confirms without sending again.
 */
void EndExchangeWithError(LoRaMacEventInfoStatus_t status) {
  // The confirm reports the state of the attempt: datarate and transmissions so far.
  MacCtx.McpsConfirm.Datarate = (uint8_t)Nvm.MacGroup1.ChannelsDatarate;
  MacCtx.McpsConfirm.NbTrans = MacCtx.ChannelsNbTransCounter;
  MacCtx.McpsConfirm.Status = status;
  LoRaMacConfirmQueueSetStatusCmn(status);
  // During an MCPS exchange the process step ends it through EndExchange. Otherwise the
  // retransmission state is cleared here.
  if (MacCtx.MacFlags.Bits.McpsReq == 1) {
    MacCtx.EndExchange = true;
  } else {
    StopRetransmission();
  }
  MacCtx.MacFlags.Bits.MacDone = 1;
  Notify();
}

// Runs when the duty-cycle wait ends, and is called directly by the process step for a resend.
void OnTxDelayedTimerEvent(void*) {
  TimerStop(&MacCtx.TxDelayedTimer);
  MacCtx.MacState &= ~LORAMAC_TX_DELAYED;

  // The acknowledgement a class B/C confirmed downlink asked for is owed
  // for a limited time only; past it the frame carrying it is dropped and
  // the exchange ends as failed.
  if (MacCtx.ResponseTimeoutStartTime != 0 &&
      TimerGetElapsedTime(MacCtx.ResponseTimeoutStartTime) > LORAMAC_CLASS_B_C_RESPONSE_TIMEOUT) {
    Nvm.MacGroup1.SrvAckRequested = false;
    MacCtx.ResponseTimeoutStartTime = 0;
    EndExchangeWithError(LORAMAC_EVENT_INFO_STATUS_ERROR);
    return;
  }

  // A DUTYCYCLE_RESTRICTED result has armed the timer again. Any other failure ends the exchange.
  LoRaMacStatus_t status = ScheduleTx(true);
  if (status != LORAMAC_STATUS_OK && status != LORAMAC_STATUS_DUTYCYCLE_RESTRICTED) {
    EndExchangeWithError(LORAMAC_EVENT_INFO_STATUS_TX_DR_PAYLOAD_SIZE_ERROR);
  }
}

// Stops the timer, since this is also called directly and not only on its expiry. The retry flag
// is set only for a confirmed uplink.
void OnRetransmitTimeoutTimerEvent(void*) {
  TimerStop(&MacCtx.RetransmitTimeoutTimer);
  if (MacCtx.NodeAckRequested) {
    MacCtx.RetransmitTimeoutRetry = true;
  }
  Notify();
}

/*!
 * One period of a periodic rejoin timer: queue its request and run again.
 * A cycle of 0 s means no periodic rejoin (a new session clears the cycle
 * the network set up): the timer stops and queues nothing, where restarting
 * it with no delay would send rejoin requests back to back.
 */
void RejoinCycleEvent(TimerEvent_t* timer, uint32_t cycleInSec, TimerTime_t* cycleTime,
                      bool* queued) {
  // Example: a cycle of 3600 s gives 3600000 ms. A cycle above MAX_CYCLE_SECONDS leaves the last
  // period in place.
  TimerStop(timer);
  if (cycleInSec <= MAX_CYCLE_SECONDS) {
    *cycleTime = cycleInSec * 1000;
  }
  if (*cycleTime == 0) {
    return;
  }
  // The queued flag is read by LoRaMacHandleRejoinEvents on the next process step, which sends the
  // request when the MAC is idle.
  Notify();
  *queued = true;
  TimerSetValue(timer, *cycleTime);
  TimerStart(timer);
}

void OnRejoin0CycleTimerEvent(void*) {
  RejoinCycleEvent(&MacCtx.Rejoin0CycleTimer, Nvm.MacGroup2.Rejoin0CycleInSec,
                   &MacCtx.Rejoin0CycleTime, &Nvm.MacGroup2.IsRejoin0RequestQueued);
}

void OnRejoin1CycleTimerEvent(void*) {
  RejoinCycleEvent(&MacCtx.Rejoin1CycleTimer, Nvm.MacGroup2.Rejoin1CycleInSec,
                   &MacCtx.Rejoin1CycleTime, &Nvm.MacGroup2.IsRejoin1RequestQueued);
}

// Called once directly by ForceRejoinReq and then by its timer. Types 0 and 1 queue a rejoin 0,
// types 2 and above a rejoin 2.
void OnForceRejoinReqCycleTimerEvent(void*) {
  if (Nvm.MacGroup2.ForceRejoinType < 2) {
    Nvm.MacGroup2.IsRejoin0RequestQueued = true;
  } else {
    Nvm.MacGroup2.IsRejoin2RequestQueued = true;
  }
  Nvm.MacGroup1.ForceRejoinRetriesCounter++;
  // Example: 3 retries queue requests on the direct call and on two timer runs. The counter then
  // reaches 3, the timer stops and the counter returns to 0. With 0 retries, one request is
  // queued.
  if (Nvm.MacGroup1.ForceRejoinRetriesCounter < Nvm.MacGroup2.ForceRejoinMaxRetries) {
    TimerSetValue(&MacCtx.ForceRejoinReqCycleTimer, MacCtx.ForceRejonCycleTime);
    TimerStart(&MacCtx.ForceRejoinReqCycleTimer);
  } else {
    TimerStop(&MacCtx.ForceRejoinReqCycleTimer);
    Nvm.MacGroup1.ForceRejoinRetriesCounter = 0;
  }
  Notify();
}

// TX_RUNNING keeps the MAC busy. It is cleared when the process step handles the MLME_TXCW
// confirm.
LoRaMacStatus_t SetTxContinuousWave(uint16_t timeout, uint32_t frequency, int8_t power) {
  Radio.SetTxContinuousWave(frequency, power, timeout);
  MacCtx.MacState |= LORAMAC_TX_RUNNING;
  return LORAMAC_STATUS_OK;
}

// --- downlink MAC commands ---------------------------------------------------

/*! Maximum EIRP in dBm by the index of a TxParamSetupReq. */
const uint8_t LoRaMacMaxEirpTable[] = {8,  10, 12, 13, 14, 16, 18, 20,
                                       21, 24, 26, 27, 29, 30, 33, 36};

// Three little-endian bytes in units of 100 Hz. For example, 0x18 0x4F 0x84 is 8671000, which
// gives 867100000 Hz.
uint32_t Frequency24(const uint8_t* p) {
  return ((uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16)) * 100;
}

/*!
 * Applies the commands of one LinkADRReq block starting at \a index and
 * queues one answer per request consumed; returns the index after it.
 */
uint8_t ProcessLinkAdrBlock(uint8_t* payload, uint8_t index, uint8_t commandsSize) {
  // One LinkADRReq block is a run of requests the region reads together. The region reports how
  // many bytes it consumed and one status for all of them.
  LoRaMacNvmDataGroup1_t& g1 = Nvm.MacGroup1;
  LoRaMacNvmDataGroup2_t& g2 = Nvm.MacGroup2;
  LinkAdrReqParams_t linkAdrReq = {};
  int8_t drOut = 0;
  int8_t txPowOut = 0;
  uint8_t nbRepOut = 0;
  uint8_t nbBytesParsed = 0;

  linkAdrReq.Version = g2.Version;
  linkAdrReq.Payload = &payload[index];
  // With ADR off only this one request is looked at (and refused).
  linkAdrReq.PayloadSize = g2.AdrCtrlOn ? (uint8_t)(commandsSize - index) : 5;
  linkAdrReq.UplinkDwellTime = Params().UplinkDwellTime;
  linkAdrReq.AdrEnabled = g2.AdrCtrlOn;
  linkAdrReq.CurrentDatarate = g1.ChannelsDatarate;
  linkAdrReq.CurrentTxPower = g1.ChannelsTxPower;
  linkAdrReq.CurrentNbRep = Params().ChannelsNbTrans;

  uint8_t status =
      RegionLinkAdrReq(Region(), &linkAdrReq, &drOut, &txPowOut, &nbRepOut, &nbBytesParsed);
  // With ADR off, every request is answered with status 0.
  if (!g2.AdrCtrlOn) {
    status = 0;
  } else if ((status & 0x07) == 0x07) {
    // Recorded when the network raises the datarate. It ends the lowest-rate start of a
    // personalised device.
    if (drOut > g1.ChannelsDatarate) {
      g2.ChannelsDatarateChangedLinkAdrReq = true;
    }
    g1.ChannelsDatarate = drOut;
    g1.ChannelsTxPower = txPowOut;
    Params().ChannelsNbTrans = nbRepOut;
  }
  // An unparsable request still moves the index on by its 5 bytes, so the command loop cannot
  // stall on it.
  if (nbBytesParsed == 0) {
    // Nothing consumed: step over this request so the frame still ends.
    return (uint8_t)(index + 5);
  }
  // One answer per request consumed, each with the block's status. For example, 10 parsed bytes
  // give two LinkADRAns.
  for (uint8_t i = 0; i < nbBytesParsed / 5; i++) {
    LoRaMacCommandsAddCmd(MOTE_MAC_LINK_ADR_ANS, &status, 1);
  }
  return (uint8_t)(index + nbBytesParsed);
}

/*!
 * Whether a LoRaWAN 1.0.x network may send \a cid: the 1.0.4 commands and
 * the class B ones. ResetConf, RekeyConf, ADRParamSetupReq,
 * ForceRejoinReq, RejoinParamSetupReq and DeviceModeConf exist from 1.1 on.
 */
bool IsLoRaWan10Command(uint8_t cid) {
  // Any CID outside this list ends the parsing of a 1.0 session's commands.
  switch (cid) {
    case SRV_MAC_LINK_CHECK_ANS:
    case SRV_MAC_LINK_ADR_REQ:
    case SRV_MAC_DUTY_CYCLE_REQ:
    case SRV_MAC_RX_PARAM_SETUP_REQ:
    case SRV_MAC_DEV_STATUS_REQ:
    case SRV_MAC_NEW_CHANNEL_REQ:
    case SRV_MAC_RX_TIMING_SETUP_REQ:
    case SRV_MAC_TX_PARAM_SETUP_REQ:
    case SRV_MAC_DL_CHANNEL_REQ:
    case SRV_MAC_DEVICE_TIME_ANS:
    case SRV_MAC_PING_SLOT_INFO_ANS:
    case SRV_MAC_PING_SLOT_CHANNEL_REQ:
    case SRV_MAC_BEACON_TIMING_ANS:
    case SRV_MAC_BEACON_FREQ_REQ:
      return true;
    default:
      return false;
  }
}

// Parses the commands starting at macIndex and acts on each in turn. Answers are queued for the
// next uplink.
void ProcessMacCommands(uint8_t* payload, uint8_t macIndex, uint8_t commandsSize, int8_t snr,
                        LoRaMacRxSlot_t rxSlot) {
  LoRaMacNvmDataGroup1_t& g1 = Nvm.MacGroup1;
  LoRaMacNvmDataGroup2_t& g2 = Nvm.MacGroup2;
  // A frame may carry only one LinkADRReq block. Later requests are skipped without an answer.
  bool adrBlockProcessed = false;
  // Answer bytes for the command being handled. For zero-length answers it is passed but not read.
  uint8_t answer[2];

  // Commands count only in the windows that answer an uplink.
  if (rxSlot != RX_SLOT_WIN_1 && rxSlot != RX_SLOT_WIN_2) {
    return;
  }

  // Each case below moves macIndex past its command. A case that does not is one that returns.
  while (macIndex < commandsSize) {
    uint8_t cid = payload[macIndex];
    uint8_t cmdSize = LoRaMacCommandsGetCmdSize(cid);
    // The size includes the CID byte. The 16-bit sum keeps a command near the end of a 255-byte
    // frame from wrapping past the check.
    if (cmdSize == 0 || (uint16_t)macIndex + cmdSize > commandsSize) {
      // Unknown or truncated: the rest of the frame cannot be read.
      return;
    }
    if (!IsLoRaWan11() && !IsLoRaWan10Command(cid)) {
      // A command this session's version does not define: its length and
      // meaning are not this version's, so nothing after it can be read.
      return;
    }
    const uint8_t* p = &payload[macIndex + 1];

    switch (cid) {
      case SRV_MAC_RESET_CONF:
      case SRV_MAC_REKEY_CONF: {
        // The network confirms a version no higher than the device's, and the matching indication
        // stops being repeated.
        uint8_t serverMinor = p[0];
        if (serverMinor <= g2.Version.Fields.Minor) {
          MacCommand_t* cmd = nullptr;
          uint8_t ind = (cid == SRV_MAC_RESET_CONF) ? MOTE_MAC_RESET_IND : MOTE_MAC_REKEY_IND;
          if (LoRaMacCommandsGetCmd(ind, &cmd) == LORAMAC_COMMANDS_SUCCESS) {
            LoRaMacCommandsRemoveCmd(cmd);
          }
        }
        macIndex = (uint8_t)(macIndex + cmdSize);
        break;
      }
      // The answer is taken only while a LinkCheck request waits for it. The margin and gateway
      // count go to its confirm.
      case SRV_MAC_LINK_CHECK_ANS:
        if (LoRaMacConfirmQueueIsCmdActive(MLME_LINK_CHECK)) {
          LoRaMacConfirmQueueSetStatus(LORAMAC_EVENT_INFO_STATUS_OK, MLME_LINK_CHECK);
          MacCtx.MlmeConfirm.DemodMargin = p[0];
          MacCtx.MlmeConfirm.NbGateways = p[1];
        }
        macIndex = (uint8_t)(macIndex + cmdSize);
        break;
      case SRV_MAC_LINK_ADR_REQ:
        if (adrBlockProcessed) {
          macIndex = (uint8_t)(macIndex + cmdSize);
          break;
        }
        adrBlockProcessed = true;
        macIndex = ProcessLinkAdrBlock(payload, macIndex, commandsSize);
        // Requests directly behind the block form another block.
        while (macIndex < commandsSize && payload[macIndex] == SRV_MAC_LINK_ADR_REQ &&
               (uint16_t)macIndex + 5 <= commandsSize) {
          macIndex = ProcessLinkAdrBlock(payload, macIndex, commandsSize);
        }
        break;
      // Example: a value of 3 limits the aggregated duty cycle to 1/8 and sets AggregatedDCycle to
      // 8; 0 lifts the limit.
      case SRV_MAC_DUTY_CYCLE_REQ:
        g2.MaxDCycle = p[0] & 0x0F;
        g2.AggregatedDCycle = (uint16_t)(1U << g2.MaxDCycle);
        LoRaMacCommandsAddCmd(MOTE_MAC_DUTY_CYCLE_ANS, answer, 0);
        macIndex = (uint8_t)(macIndex + cmdSize);
        break;
      case SRV_MAC_RX_PARAM_SETUP_REQ: {
        RxParamSetupReqParams_t rxParamSetupReq = {};
        // The byte holds the RX1 offset in bits 6:4 and the RX2 datarate in bits 3:0. A datarate
        // of 15 keeps the current one.
        rxParamSetupReq.DrOffset = (int8_t)((p[0] >> 4) & 0x07);
        rxParamSetupReq.Datarate = (int8_t)(p[0] & 0x0F);
        if (rxParamSetupReq.Datarate == 0x0F) {
          rxParamSetupReq.Datarate = (int8_t)Params().Rx2Channel.Datarate;
        }
        rxParamSetupReq.Frequency = Frequency24(&p[1]);
        uint8_t status = RegionRxParamSetupReq(Region(), &rxParamSetupReq);
        // The new RX2 and class C parameters are applied only if the region accepted all three:
        // offset, datarate and frequency.
        if ((status & 0x07) == 0x07) {
          Params().Rx2Channel.Datarate = (uint8_t)rxParamSetupReq.Datarate;
          Params().RxCChannel.Datarate = (uint8_t)rxParamSetupReq.Datarate;
          Params().Rx2Channel.Frequency = rxParamSetupReq.Frequency;
          Params().RxCChannel.Frequency = rxParamSetupReq.Frequency;
          Params().Rx1DrOffset = (uint8_t)rxParamSetupReq.DrOffset;
          MacCtx.RxWindowCConfig.Frequency = rxParamSetupReq.Frequency;
        }
        answer[0] = status;
        LoRaMacCommandsAddCmd(MOTE_MAC_RX_PARAM_SETUP_ANS, answer, 1);
        macIndex = (uint8_t)(macIndex + cmdSize);
        break;
      }
      // 255 is sent when the client gives no battery callback.
      case SRV_MAC_DEV_STATUS_REQ: {
        uint8_t battery = 255;
        if (MacCtx.MacCallbacks != nullptr && MacCtx.MacCallbacks->GetBatteryLevel != nullptr) {
          battery = MacCtx.MacCallbacks->GetBatteryLevel();
        }
        answer[0] = battery;
        // The margin is a signed 6-bit field: an SNR outside it is
        // clamped, not wrapped into a value of the other sign.
        int8_t margin = (snr < -32) ? (int8_t)-32 : (snr > 31) ? (int8_t)31 : snr;
        answer[1] = (uint8_t)(margin & 0x3F);
        LoRaMacCommandsAddCmd(MOTE_MAC_DEV_STATUS_ANS, answer, 2);
        macIndex = (uint8_t)(macIndex + cmdSize);
        break;
      }
      case SRV_MAC_NEW_CHANNEL_REQ: {
        ChannelParams_t channel = {};
        NewChannelReqParams_t newChannelReq = {};
        newChannelReq.ChannelId = (int8_t)p[0];
        channel.Frequency = Frequency24(&p[1]);
        channel.Rx1Frequency = 0;
        channel.DrRange.Value = (int8_t)p[4];
        newChannelReq.NewChannel = &channel;
        int8_t status = RegionNewChannelReq(Region(), &newChannelReq);
        // A negative status from the region means no answer is sent for this request.
        if (status >= 0) {
          answer[0] = (uint8_t)status;
          LoRaMacCommandsAddCmd(MOTE_MAC_NEW_CHANNEL_ANS, answer, 1);
        }
        macIndex = (uint8_t)(macIndex + cmdSize);
        break;
      }
      case SRV_MAC_RX_TIMING_SETUP_REQ: {
        // Example: a value of 3 sets RX1 to 3000 ms and RX2 to 4000 ms; 0 means 1 s, as in a join
        // accept.
        uint8_t delay = p[0] & 0x0F;
        if (delay == 0) {
          delay = 1;
        }
        Params().ReceiveDelay1 = delay * 1000U;
        Params().ReceiveDelay2 = Params().ReceiveDelay1 + 1000;
        LoRaMacCommandsAddCmd(MOTE_MAC_RX_TIMING_SETUP_ANS, answer, 0);
        macIndex = (uint8_t)(macIndex + cmdSize);
        break;
      }
      case SRV_MAC_TX_PARAM_SETUP_REQ: {
        TxParamSetupReqParams_t txParamSetupReq = {};
        // Bit 5 is the downlink dwell time, bit 4 the uplink dwell time, bits 3:0 the index into
        // the EIRP table.
        txParamSetupReq.DownlinkDwellTime = (p[0] >> 5) & 0x01;
        txParamSetupReq.UplinkDwellTime = (p[0] >> 4) & 0x01;
        txParamSetupReq.MaxEirp = p[0] & 0x0F;
        // A region that refuses the request returns -1, and then neither the parameters change nor
        // an answer is queued.
        if (RegionTxParamSetupReq(Region(), &txParamSetupReq) != -1) {
          Params().UplinkDwellTime = txParamSetupReq.UplinkDwellTime;
          Params().DownlinkDwellTime = txParamSetupReq.DownlinkDwellTime;
          Params().MaxEirp = LoRaMacMaxEirpTable[txParamSetupReq.MaxEirp];
          // A dwell time limit may raise the lowest usable datarate; the current one is brought up
          // to it.
          int8_t minDr = (int8_t)GetPhy(PHY_MIN_TX_DR);
          if (g1.ChannelsDatarate < minDr) {
            g1.ChannelsDatarate = minDr;
          }
          LoRaMacCommandsAddCmd(MOTE_MAC_TX_PARAM_SETUP_ANS, answer, 0);
        }
        macIndex = (uint8_t)(macIndex + cmdSize);
        break;
      }
      case SRV_MAC_DL_CHANNEL_REQ: {
        DlChannelReqParams_t dlChannelReq = {};
        dlChannelReq.ChannelId = p[0];
        dlChannelReq.Rx1Frequency = Frequency24(&p[1]);
        int8_t status = RegionDlChannelReq(Region(), &dlChannelReq);
        if (status >= 0) {
          answer[0] = (uint8_t)status;
          LoRaMacCommandsAddCmd(MOTE_MAC_DL_CHANNEL_ANS, answer, 1);
        }
        macIndex = (uint8_t)(macIndex + cmdSize);
        break;
      }
      case SRV_MAC_ADR_PARAM_SETUP_REQ:
        // Example: 0x65 gives an ADR ack delay of 2^5 = 32 and a limit of 2^6 = 64 uplinks.
        Params().AdrAckDelay = (uint16_t)(1U << (p[0] & 0x0F));
        Params().AdrAckLimit = (uint16_t)(1U << ((p[0] >> 4) & 0x0F));
        LoRaMacCommandsAddCmd(MOTE_MAC_ADR_PARAM_SETUP_ANS, answer, 0);
        macIndex = (uint8_t)(macIndex + cmdSize);
        break;
      case SRV_MAC_DEVICE_TIME_ANS:
        // The answer is used only while a DeviceTime request waits for it; otherwise the
        // indication reports that none arrived.
        if (LoRaMacConfirmQueueIsCmdActive(MLME_DEVICE_TIME)) {
          LoRaMacConfirmQueueSetStatus(LORAMAC_EVENT_INFO_STATUS_OK, MLME_DEVICE_TIME);
          SysTime_t gpsEpochTime = {};
          gpsEpochTime.Seconds = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
                                 ((uint32_t)p[3] << 24);
          // The fraction is in 1/256 s. For example, 128 gives 500 ms.
          gpsEpochTime.SubSeconds = (int16_t)(((uint32_t)p[4] * 1000) >> 8);
          SysTime_t received = gpsEpochTime;
          // The network time refers to the GPS epoch; it is shifted to the epoch SysTime counts
          // from.
          received.Seconds += UNIX_GPS_EPOCH_OFFSET;
          SysTime_t now = SysTimeGet();
          // The network's time belongs to the end of the uplink. The clock is moved by the
          // difference between that time and the local time at TX done, so the time elapsed since
          // then is kept.
          SysTimeSet(SysTimeAdd(now, SysTimeSub(received, MacCtx.LastTxSysTime)));
          LoRaMacClassBDeviceTimeAns();
          MacCtx.McpsIndication.DeviceTimeAnsReceived = true;
        } else {
          MacCtx.McpsIndication.DeviceTimeAnsReceived = false;
        }
        macIndex = (uint8_t)(macIndex + cmdSize);
        break;
      case SRV_MAC_FORCE_REJOIN_REQ: {
        // The two bytes are one little-endian field, as every multi-byte
        // MAC command field: the first byte holds the rejoin type (bits
        // 6:4) and the datarate (bits 3:0), the second the period (bits 5:3)
        // and the number of retries (bits 2:0).
        // The rejoin goes out at the datarate the network names: one the
        // region cannot send at makes the whole command void (it has no
        // answer to refuse it with).
        VerifyParams_t verify = {};
        verify.DatarateParams.Datarate = (int8_t)(p[0] & 0x0F);
        verify.DatarateParams.UplinkDwellTime = Params().UplinkDwellTime;
        if (!RegionVerify(Region(), &verify, PHY_TX_DR)) {
          macIndex = (uint8_t)(macIndex + cmdSize);
          break;
        }
        uint8_t period = (p[1] >> 3) & 0x07;
        g2.ForceRejoinMaxRetries = p[1] & 0x07;
        g2.ForceRejoinType = (p[0] >> 4) & 0x07;
        g1.ChannelsDatarate = (int8_t)(p[0] & 0x0F);
        // Example: period 0 gives 32 to 64 s; period 7 gives 4096 to 4128 s.
        uint32_t seconds = 32U * (1U << period) + (uint32_t)randr(0, 32);
        MacCtx.ForceRejonCycleTime = (seconds > MAX_CYCLE_SECONDS) ? 0 : seconds * 1000;
        g1.ForceRejoinRetriesCounter = 0;
        // The first request is queued at once, and the retries follow at the computed period.
        OnForceRejoinReqCycleTimerEvent(nullptr);
        macIndex = (uint8_t)(macIndex + cmdSize);
        break;
      }
      case SRV_MAC_REJOIN_PARAM_REQ: {
        uint8_t timeExp = (p[0] >> 4) & 0x0F;
        uint8_t countExp = p[0] & 0x0F;
        // Example: timeExp 0 gives 1024 s and timeExp 12 gives 4194304 s, both accepted; timeExp
        // 13 gives 8388608 s, which is refused with answer 0. countExp 0 gives a limit of 16
        // uplinks.
        uint32_t cycle = 1U << (timeExp + 10);
        answer[0] = 0;
        if (cycle <= MAX_CYCLE_SECONDS) {
          answer[0] = 1;
          g2.Rejoin0UplinksLimit = 1U << (countExp + 4);
          g2.Rejoin0CycleInSec = cycle;
          MacCtx.Rejoin0CycleTime = cycle * 1000;
          // The timer starts over with the new period, so the first rejoin comes one full cycle
          // from now.
          TimerStop(&MacCtx.Rejoin0CycleTimer);
          TimerSetValue(&MacCtx.Rejoin0CycleTimer, MacCtx.Rejoin0CycleTime);
          TimerStart(&MacCtx.Rejoin0CycleTimer);
        }
        LoRaMacCommandsAddCmd(MOTE_MAC_REJOIN_PARAM_ANS, answer, 1);
        macIndex = (uint8_t)(macIndex + cmdSize);
        break;
      }
      case SRV_MAC_PING_SLOT_INFO_ANS:
        // Accepted only while a PingSlotInfo request waits; class B then takes the periodicity it
        // asked for.
        if (LoRaMacConfirmQueueIsCmdActive(MLME_PING_SLOT_INFO)) {
          LoRaMacConfirmQueueSetStatus(LORAMAC_EVENT_INFO_STATUS_OK, MLME_PING_SLOT_INFO);
          LoRaMacClassBPingSlotInfoAns();
        }
        macIndex = (uint8_t)(macIndex + cmdSize);
        break;
      case SRV_MAC_PING_SLOT_CHANNEL_REQ:
        // Bytes 0-2 hold the frequency and the low four bits of byte 3 the datarate. Class B's
        // result is the answer.
        answer[0] = LoRaMacClassBPingSlotChannelReq((uint8_t)(p[3] & 0x0F), Frequency24(&p[0]));
        LoRaMacCommandsAddCmd(MOTE_MAC_PING_SLOT_CHANNEL_ANS, answer, 1);
        macIndex = (uint8_t)(macIndex + cmdSize);
        break;
      case SRV_MAC_BEACON_TIMING_ANS:
        if (LoRaMacConfirmQueueIsCmdActive(MLME_BEACON_TIMING)) {
          LoRaMacConfirmQueueSetStatus(LORAMAC_EVENT_INFO_STATUS_OK, MLME_BEACON_TIMING);
          uint16_t delay = (uint16_t)(p[0] | (p[1] << 8));
          // Delay and channel go to class B together with the reception time, from which it times
          // the beacon.
          LoRaMacClassBBeaconTimingAns(delay, p[2], RxDoneParams.LastRxDone);
        }
        macIndex = (uint8_t)(macIndex + cmdSize);
        break;
      case SRV_MAC_BEACON_FREQ_REQ:
        // The answer is 1 when class B accepted the beacon frequency and 0 when it refused it.
        answer[0] = LoRaMacClassBBeaconFreqReq(Frequency24(&p[0])) ? 1 : 0;
        LoRaMacCommandsAddCmd(MOTE_MAC_BEACON_FREQ_ANS, answer, 1);
        macIndex = (uint8_t)(macIndex + cmdSize);
        break;
      case SRV_MAC_DEVICE_MODE_CONF: {
        MacCommand_t* cmd = nullptr;
        // The network confirmed the class change, so the indication is no longer repeated.
        if (LoRaMacCommandsGetCmd(MOTE_MAC_DEVICE_MODE_IND, &cmd) == LORAMAC_COMMANDS_SUCCESS) {
          LoRaMacCommandsRemoveCmd(cmd);
        }
        macIndex = (uint8_t)(macIndex + cmdSize);
        break;
      }
      default:
        // A command with a known size but no case here ends the parsing, as an unknown one would.
        return;
    }
  }
}

// --- exchange bookkeeping ------------------------------------------------------

void StopRetransmission() {
  LoRaMacNvmDataGroup1_t& g1 = Nvm.MacGroup1;
  LoRaMacNvmDataGroup2_t& g2 = Nvm.MacGroup2;

  // Counts uplinks toward the network's rejoin-0 limit; LoRaMacHandleRejoinEvents sends the rejoin
  // when the count reaches the limit.
  if (g2.Rejoin0UplinksLimit != 0) {
    g1.Rejoin0UplinksCounter++;
  }
  if (IsLoRaWan11()) {
    MacCommand_t* cmd = nullptr;
    if (LoRaMacCommandsGetCmd(MOTE_MAC_REKEY_IND, &cmd) == LORAMAC_COMMANDS_SUCCESS) {
      g1.RekeyIndUplinksCounter++;
      // Example: with an AdrAckLimit of 64, the 64th uplink still carrying the RekeyInd reverts
      // the device to unjoined and tells the client.
      if (g1.RekeyIndUplinksCounter == Params().AdrAckLimit) {
        // The network never confirmed the session: join again.
        g2.NetworkActivation = ACTIVATION_TYPE_NONE;
        MacCtx.MacFlags.Bits.MlmeInd = 1;
        MacCtx.MlmeIndication.MlmeIndication = MLME_REVERT_JOIN;
      }
    }
  }
  // A frame that got an answer in RX1 or RX2 does not count toward the ADR back-off. The check
  // stops the counter at its maximum rather than letting it wrap.
  if (!MacCtx.DownlinkInRx1Or2) {
    if (g2.AdrCtrlOn && g1.AdrAckCounter < 0xFFFFFFFF) {
      g1.AdrAckCounter++;
    }
  }
  // These three are what the next uplink starts from: no repetitions, no retry and no
  // acknowledgement wait.
  MacCtx.ChannelsNbTransCounter = 0;
  MacCtx.RetransmitTimeoutRetry = false;
  MacCtx.NodeAckRequested = false;
  MacCtx.MacState &= ~LORAMAC_TX_RUNNING;
}

// --- class switch ---------------------------------------------------------------

/*! The class C window takes the first enabled class C multicast group. */
void ApplyClassCMulticast() {
  // The class C window listens to the first enabled multicast group of class C and drops the
  // unicast RX2 channel.
  for (uint8_t i = 0; i < LORAMAC_MAX_MC_CTX; i++) {
    const MulticastCtx_t& group = Nvm.MacGroup2.MulticastChannelList[i];
    if (group.ChannelParams.IsEnabled && group.ChannelParams.RxParams.Class == CLASS_C) {
      Params().RxCChannel.Frequency = group.ChannelParams.RxParams.ClassC.Frequency;
      Params().RxCChannel.Datarate = (uint8_t)group.ChannelParams.RxParams.ClassC.Datarate;
      MacCtx.RxWindowCConfig.Channel = MacCtx.Channel;
      MacCtx.RxWindowCConfig.Frequency = Params().RxCChannel.Frequency;
      MacCtx.RxWindowCConfig.DownlinkDwellTime = Params().DownlinkDwellTime;
      MacCtx.RxWindowCConfig.RxSlot = RX_SLOT_WIN_CLASS_C_MULTICAST;
      MacCtx.RxWindowCConfig.RxContinuous = true;
      break;
    }
  }
}

// Only the transitions handled below are allowed. Any other request, such as C to B, leaves the
// class as it was and returns PARAMETER_INVALID.
LoRaMacStatus_t SwitchClass(DeviceClass_t deviceClass) {
  LoRaMacNvmDataGroup2_t& g2 = Nvm.MacGroup2;
  LoRaMacStatus_t status = LORAMAC_STATUS_PARAMETER_INVALID;
  DeviceClass_t previous = g2.DeviceClass;

  switch (g2.DeviceClass) {
    case CLASS_A:
      if (deviceClass == CLASS_A) {
        // Staying in class A puts the class C channel back to RX2, undoing any multicast channel
        // set for class C.
        Params().RxCChannel = Params().Rx2Channel;
        status = LORAMAC_STATUS_OK;
      } else if (deviceClass == CLASS_B) {
        status = LoRaMacClassBSwitchClass(deviceClass);
        if (status == LORAMAC_STATUS_OK) {
          g2.DeviceClass = deviceClass;
        }
      } else if (deviceClass == CLASS_C) {
        // The class C window starts from the RX2 configuration and listens at once. Any pending
        // acknowledgement wait is dropped.
        g2.DeviceClass = deviceClass;
        MacCtx.RxWindowCConfig = MacCtx.RxWindow2Config;
        // The RX2 window's setup holds the frequency of the last RX2 window
        // opened: a RXParamSetupReq heard since, or a restored context, set
        // the channel the network now sends on.
        MacCtx.RxWindowCConfig.Frequency = Params().RxCChannel.Frequency;
        MacCtx.RxWindowCConfig.DownlinkDwellTime = Params().DownlinkDwellTime;
        MacCtx.RxWindowCConfig.RxSlot = RX_SLOT_WIN_CLASS_C;
        ApplyClassCMulticast();
        MacCtx.NodeAckRequested = false;
        // The radio is put to sleep before the window opens, since RxWindowSetup's standby is not
        // part of this path.
        Radio.Sleep();
        OpenContinuousRxCWindow();
        status = LORAMAC_STATUS_OK;
      }
      break;
    case CLASS_B:
      status = LoRaMacClassBSwitchClass(deviceClass);
      if (status == LORAMAC_STATUS_OK) {
        g2.DeviceClass = deviceClass;
      }
      break;
    case CLASS_C:
      // Class C may only go back to class A. RxSlot is cleared so the process step does not reopen
      // the window.
      if (deviceClass == CLASS_A) {
        g2.DeviceClass = deviceClass;
        MacCtx.RxSlot = RX_SLOT_NONE;
        Radio.Sleep();
        status = LORAMAC_STATUS_OK;
      }
      break;
  }

  // A 1.1 device announces every change into or out of class C with a DeviceModeInd.
  if (status == LORAMAC_STATUS_OK && previous != g2.DeviceClass &&
      (previous == CLASS_C || g2.DeviceClass == CLASS_C) && IsLoRaWan11()) {
    uint8_t mode = g2.DeviceClass;
    LoRaMacCommandsAddCmd(MOTE_MAC_DEVICE_MODE_IND, &mode, 1);
  }
  return status;
}

// --- persistent context -------------------------------------------------------

void LoRaMacHandleNvm() {
  // The request flag is consumed even while busy. The end of the next exchange sets it again in
  // LoRaMacProcess.
  if (MacCtx.MacFlags.Bits.NvmHandle == 0) {
    return;
  }
  MacCtx.MacFlags.Bits.NvmHandle = 0;
  if (MacCtx.MacState != LORAMAC_IDLE) {
    return;
  }
  // The CRCs are updated and the groups that changed are reported. The client stores only what the
  // flags name.
  uint16_t flags = LoRaMacNvmUpdateCrcs(&Nvm);
  if (MacCtx.MacCallbacks != nullptr && MacCtx.MacCallbacks->NvmDataChange != nullptr) {
    MacCtx.MacCallbacks->NvmDataChange(flags);
  }
}

// --- process step -------------------------------------------------------------

bool LoRaMacCheckForBeaconAcquisition() {
  // During beacon acquisition with no data request, the process step neither resends nor ends an
  // MCPS exchange; it only clears TX_RUNNING.
  if (LoRaMacConfirmQueueIsCmdActive(MLME_BEACON_ACQUISITION) &&
      MacCtx.MacFlags.Bits.McpsReq == 0 && MacCtx.MacFlags.Bits.MlmeReq == 1) {
    MacCtx.MacState &= ~LORAMAC_TX_RUNNING;
    return true;
  }
  return false;
}

// Join and rejoin exchanges end with the window results already in their confirms, so only the
// running state is cleared here.
void LoRaMacHandleMlmeRequest() {
  if (MacCtx.MacFlags.Bits.MlmeReq == 0) {
    return;
  }
  if (LoRaMacConfirmQueueIsCmdActive(MLME_JOIN) || LoRaMacConfirmQueueIsCmdActive(MLME_REJOIN_0) ||
      LoRaMacConfirmQueueIsCmdActive(MLME_REJOIN_1) ||
      LoRaMacConfirmQueueIsCmdActive(MLME_REJOIN_2)) {
    MacCtx.ChannelsNbTransCounter = 0;
    MacCtx.MacState &= ~LORAMAC_TX_RUNNING;
  } else if (LoRaMacConfirmQueueIsCmdActive(MLME_TXCW)) {
    MacCtx.MacState &= ~LORAMAC_TX_RUNNING;
  }
}

// An answer from the network in RX1 or RX2 ends an unconfirmed uplink's repetitions early.
bool DownlinkFromRx1Or2Ready() {
  return MacCtx.MacFlags.Bits.McpsInd == 1 && (MacCtx.McpsIndication.RxSlot == RX_SLOT_WIN_1 ||
                                               MacCtx.McpsIndication.RxSlot == RX_SLOT_WIN_2);
}

// Decides after each exchange whether the MCPS request is finished or its frame goes out again.
void LoRaMacHandleMcpsRequest() {
  if (MacCtx.MacFlags.Bits.McpsReq == 0) {
    return;
  }
  bool stop = false;
  uint8_t nbTrans = Params().ChannelsNbTrans;
  // An exchange ended as failed is stopped without any further transmission.
  if (MacCtx.EndExchange) {
    MacCtx.EndExchange = false;
    stop = true;
  } else if (MacCtx.McpsConfirm.McpsRequest == MCPS_UNCONFIRMED ||
             MacCtx.McpsConfirm.McpsRequest == MCPS_PROPRIETARY) {
    // Example: NbTrans 3 with one transmission and no downlink sends again; a downlink in RX1 or
    // RX2 stops it at once.
    stop = MacCtx.ChannelsNbTransCounter >= nbTrans || DownlinkFromRx1Or2Ready();
  } else if (MacCtx.RetransmitTimeoutRetry) {
    // A confirmed uplink stops when the Ack came or after NbTrans transmissions.
    stop = MacCtx.ChannelsNbTransCounter >= nbTrans ||
           (MacCtx.MacFlags.Bits.McpsInd == 1 && MacCtx.McpsConfirm.AckReceived);
  } else {
    // A confirmed uplink whose retransmit timer has not yet run keeps waiting for it.
    return;
  }

  if (stop) {
    TimerStop(&MacCtx.TxDelayedTimer);
    MacCtx.MacState &= ~LORAMAC_TX_DELAYED;
    StopRetransmission();
  } else {
    // The resend goes through the duty-cycle check like a delayed transmission. MacDone is cleared
    // so that the next window's end is awaited.
    MacCtx.MacFlags.Bits.MacDone = 0;
    MacCtx.RetransmitTimeoutRetry = false;
    OnTxDelayedTimerEvent(nullptr);
  }
}

// Delivers the confirms once the MAC is idle. AllowRequests is turned on first, so a confirm
// callback may start the next request.
void LoRaMacHandleRequestEvents() {
  if (MacCtx.MacState != LORAMAC_IDLE) {
    return;
  }
  // A snapshot of the flags before the callbacks run. A request made in a callback sets its flags
  // anew and is not cleared by this step.
  LoRaMacFlags_t reqEvents = MacCtx.MacFlags;
  MacCtx.MacFlags.Bits.McpsReq = 0;
  MacCtx.MacFlags.Bits.MlmeReq = 0;
  MacCtx.AllowRequests = LORAMAC_REQUEST_HANDLING_ON;
  if (reqEvents.Bits.McpsReq == 1) {
    MacCtx.MacPrimitives->MacMcpsConfirm(&MacCtx.McpsConfirm);
  }
  if (reqEvents.Bits.MlmeReq == 1) {
    LoRaMacConfirmQueueHandleCb(&MacCtx.MlmeConfirm);
    // Further queued MLME confirms keep the flag set for a later step.
    if (LoRaMacConfirmQueueGetCnt() > 0) {
      MacCtx.MacFlags.Bits.MlmeReq = 1;
    }
  }
  // A confirm handler may have started the next exchange (an empty uplink
  // that completes class B, a resend): beaconing and the slots stay halted
  // until that exchange ends too, or a slot would take the radio from its
  // receive windows.
  if (MacCtx.MacState == LORAMAC_IDLE) {
    LoRaMacClassBResumeBeaconing();
  }
  // Cleared last, so the exchange counts as handled even if a callback started a new one.
  MacCtx.MacFlags.Bits.MacDone = 0;
}

// Each flag is cleared before its callback, so a callback that raises the same indication again is
// not lost.
void LoRaMacHandleIndicationEvents() {
  if (MacCtx.MacFlags.Bits.MlmeInd == 1) {
    MacCtx.MacFlags.Bits.MlmeInd = 0;
    MacCtx.MacPrimitives->MacMlmeIndication(&MacCtx.MlmeIndication);
  }
  if (MacCtx.MacFlags.Bits.McpsInd == 1) {
    MacCtx.MacFlags.Bits.McpsInd = 0;
    MacCtx.MacPrimitives->MacMcpsIndication(&MacCtx.McpsIndication);
  }
}

// Sends a queued rejoin when the MAC is idle. The order of the checks sets the priority: the
// uplink limit first, then types 0, 1 and 2.
void LoRaMacHandleRejoinEvents() {
  if (MacCtx.MacState != LORAMAC_IDLE) {
    return;
  }
  LoRaMacNvmDataGroup1_t& g1 = Nvm.MacGroup1;
  LoRaMacNvmDataGroup2_t& g2 = Nvm.MacGroup2;
  MlmeReq_t mlmeReq = {};

  // Example: with a limit of 16 uplinks, the 16th counted uplink triggers a rejoin 0 and the count
  // restarts, even if that request fails.
  if (IsLoRaWan11() && g2.Rejoin0UplinksLimit != 0 &&
      g1.Rejoin0UplinksCounter == g2.Rejoin0UplinksLimit) {
    g1.Rejoin0UplinksCounter = 0;
    mlmeReq.Type = MLME_REJOIN_0;
    LoRaMacMlmeRequest(&mlmeReq);
    return;
  }
  // A queued request stays queued until the MAC accepts it, so a busy or duty-cycled MAC tries
  // again on a later step.
  if (g2.IsRejoin0RequestQueued) {
    mlmeReq.Type = MLME_REJOIN_0;
    if (LoRaMacMlmeRequest(&mlmeReq) == LORAMAC_STATUS_OK) {
      g2.IsRejoin0RequestQueued = false;
    }
  } else if (g2.IsRejoin1RequestQueued) {
    mlmeReq.Type = MLME_REJOIN_1;
    if (LoRaMacMlmeRequest(&mlmeReq) == LORAMAC_STATUS_OK) {
      g2.IsRejoin1RequestQueued = false;
    }
  } else if (g2.IsRejoin2RequestQueued) {
    mlmeReq.Type = MLME_REJOIN_2;
    if (LoRaMacMlmeRequest(&mlmeReq) == LORAMAC_STATUS_OK) {
      g2.IsRejoin2RequestQueued = false;
    }
  }
}

// TX done comes first, so the windows are armed before any reception of this step is handled.
void ProcessRadioEvents(LoRaMacRadioEvents_t events) {
  if (events.Events.TxDone == 1) {
    ProcessRadioTxDone();
  }
  if (events.Events.RxDone == 1) {
    ProcessRadioRxDone();
  }
  if (events.Events.TxTimeout == 1) {
    // A transmission that timed out ends the exchange with TX_TIMEOUT; a confirmed uplink may
    // still retry.
    if (Nvm.MacGroup2.DeviceClass != CLASS_C) {
      Radio.Sleep();
    }
    UpdateRxSlotIdleState();
    MacCtx.McpsConfirm.Status = LORAMAC_EVENT_INFO_STATUS_TX_TIMEOUT;
    LoRaMacConfirmQueueSetStatusCmn(LORAMAC_EVENT_INFO_STATUS_TX_TIMEOUT);
    if (MacCtx.NodeAckRequested) {
      MacCtx.RetransmitTimeoutRetry = true;
    }
    MacCtx.MacFlags.Bits.MacDone = 1;
  }
  if (events.Events.RxError == 1) {
    HandleRadioRxErrorTimeout(LORAMAC_EVENT_INFO_STATUS_RX1_ERROR,
                              LORAMAC_EVENT_INFO_STATUS_RX2_ERROR);
  }
  if (events.Events.RxTimeout == 1) {
    HandleRadioRxErrorTimeout(LORAMAC_EVENT_INFO_STATUS_RX1_TIMEOUT,
                              LORAMAC_EVENT_INFO_STATUS_RX2_TIMEOUT);
  }
}

// The ABP activation completes one timer period after the request, through the usual confirm path.
void OnAbpJoinPendingTimerEvent(void*) {
  MacCtx.MacState &= ~LORAMAC_ABP_JOIN_PENDING;
  MacCtx.MacFlags.Bits.MacDone = 1;
  Notify();
}

// The MAC is idle and class C's idle slot is set, so a reopened window interrupts no exchange.
bool IsClassCWindowToReopen() {
  return MacCtx.MacState == LORAMAC_IDLE && Nvm.MacGroup2.DeviceClass == CLASS_C &&
         MacCtx.RxSlot == RX_SLOT_WIN_CLASS_C;
}

}  // namespace

// --- public interface ---------------------------------------------------------

// How deep the calls into the MAC that may reach its clients' callbacks are
// nested: work served while the main line waits (a serial write's wait) must
// not step the MAC from inside the MAC or one of its callbacks.
static uint8_t MacRunningDepth;

namespace {
// Counts nesting through a constructor and destructor, so every return path of the MAC's entry
// points undoes the count.
struct MacRunning {
  MacRunning() { MacRunningDepth = static_cast<uint8_t>(MacRunningDepth + 1); }
  ~MacRunning() { MacRunningDepth = static_cast<uint8_t>(MacRunningDepth - 1); }
  MacRunning(const MacRunning&) = delete;
  MacRunning& operator=(const MacRunning&) = delete;
};
}  // namespace

// True while any request or process step is on the call stack, including a client callback made
// from it.
bool LoRaMacIsRunning(void) { return MacRunningDepth != 0; }

// Clears and rebuilds the whole MAC for a region. The MAC starts stopped, and LoRaMacStart must
// follow before requests.
LoRaMacStatus_t LoRaMacInitialization(LoRaMacPrimitives_t* primitives, LoRaMacCallback_t* callbacks,
                                      LoRaMacRegion_t region) {
  // All four primitives are called without a null check later, so each must be given.
  if (primitives == nullptr || callbacks == nullptr || primitives->MacMcpsConfirm == nullptr ||
      primitives->MacMcpsIndication == nullptr || primitives->MacMlmeConfirm == nullptr ||
      primitives->MacMlmeIndication == nullptr) {
    return LORAMAC_STATUS_PARAMETER_INVALID;
  }
  if (!RegionIsActive(region)) {
    return LORAMAC_STATUS_REGION_NOT_SUPPORTED;
  }

  // A second initialisation (a change of region) must not leave the MAC's
  // timers in the timer list while their objects are cleared.
  if (MacCtx.MacPrimitives != nullptr) {
    TimerStop(&MacCtx.TxDelayedTimer);
    TimerStop(&MacCtx.RxWindowTimer1);
    TimerStop(&MacCtx.RxWindowTimer2);
    TimerStop(&MacCtx.RetransmitTimeoutTimer);
    TimerStop(&MacCtx.Rejoin0CycleTimer);
    TimerStop(&MacCtx.Rejoin1CycleTimer);
    TimerStop(&MacCtx.ForceRejoinReqCycleTimer);
    if (MacCtx.AbpJoinPendingTimerInitialized) {
      TimerStop(&MacCtx.AbpJoinPendingTimer);
    }
  }

  // The confirm queue is initialised before the contexts are cleared.
  LoRaMacConfirmQueueInit(primitives);
  memset(&Nvm, 0, sizeof(Nvm));
  memset(&MacCtx, 0, sizeof(MacCtx));

  LoRaMacNvmDataGroup2_t& g2 = Nvm.MacGroup2;
  g2.Version.Value = LORAMAC_VERSION;
  g2.Region = region;
  g2.DeviceClass = CLASS_A;

  InitDefaultsParams_t params = {};
  params.Type = INIT_TYPE_DEFAULTS;
  params.NvmGroup1 = &Nvm.RegionGroup1;
  params.NvmGroup2 = &Nvm.RegionGroup2;
  params.Bands = RegionBands;
  RegionInitDefaults(region, &params);

  // The region's defaults fill the default parameter set. The current parameters are then copied
  // from it, partly here and partly by ResetMacParameters.
  g2.DutyCycleOn = GetPhy(PHY_DUTY_CYCLE) != 0;
  g2.ChannelsTxPowerDefault = (int8_t)GetPhy(PHY_DEF_TX_POWER);
  g2.ChannelsDatarateDefault = (int8_t)GetPhy(PHY_DEF_TX_DR);
  Defaults().MaxRxWindow = GetPhy(PHY_MAX_RX_WINDOW);
  Defaults().ReceiveDelay1 = GetPhy(PHY_RECEIVE_DELAY1);
  Defaults().ReceiveDelay2 = GetPhy(PHY_RECEIVE_DELAY2);
  Defaults().JoinAcceptDelay1 = GetPhy(PHY_JOIN_ACCEPT_DELAY1);
  Defaults().JoinAcceptDelay2 = GetPhy(PHY_JOIN_ACCEPT_DELAY2);
  Defaults().Rx1DrOffset = (uint8_t)GetPhy(PHY_DEF_DR1_OFFSET);
  Defaults().Rx2Channel.Frequency = GetPhy(PHY_DEF_RX2_FREQUENCY);
  Defaults().Rx2Channel.Datarate = (uint8_t)GetPhy(PHY_DEF_RX2_DR);
  Defaults().RxCChannel = Defaults().Rx2Channel;
  Defaults().UplinkDwellTime = (uint8_t)GetPhy(PHY_DEF_UPLINK_DWELL_TIME);
  Defaults().DownlinkDwellTime = (uint8_t)GetPhy(PHY_DEF_DOWNLINK_DWELL_TIME);
  Defaults().MaxEirp = GetPhyFloat(PHY_DEF_MAX_EIRP);
  Defaults().AntennaGain = GetPhyFloat(PHY_DEF_ANTENNA_GAIN);
  Defaults().AdrAckLimit = (uint16_t)GetPhy(PHY_DEF_ADR_ACK_LIMIT);
  Defaults().AdrAckDelay = (uint16_t)GetPhy(PHY_DEF_ADR_ACK_DELAY);

  Params().MaxRxWindow = Defaults().MaxRxWindow;
  Params().ReceiveDelay1 = Defaults().ReceiveDelay1;
  Params().ReceiveDelay2 = Defaults().ReceiveDelay2;
  Params().JoinAcceptDelay1 = Defaults().JoinAcceptDelay1;
  Params().JoinAcceptDelay2 = Defaults().JoinAcceptDelay2;
  // These defaults are the MAC's own, not the region's: one transmission, a 10 ms receive error
  // and 6 preamble symbols.
  Defaults().ChannelsNbTrans = 1;
  Params().ChannelsNbTrans = 1;
  Defaults().SystemMaxRxError = 10;
  Params().SystemMaxRxError = 10;
  Defaults().MinRxSymbols = 6;
  Params().MinRxSymbols = 6;
  g2.IsCertPortOn = true;

  // The client's records first, so that class B, initialised by the reset
  // below, gets the client's callbacks from the start.
  MacCtx.MacPrimitives = primitives;
  MacCtx.MacCallbacks = callbacks;
  ResetMacParameters(false);

  MacCtx.MacFlags.Value = 0;
  Nvm.MacGroup1.LastTxDoneTime = 0;
  Nvm.MacGroup1.AggregatedTimeOff = 0;
  g2.PublicNetwork = true;
  // Requests are refused as busy only once LoRaMacStart sets the MAC idle.
  MacCtx.MacState = LORAMAC_STOPPED;

  // Timers are initialised after the context was cleared, since TimerInit writes into the cleared
  // objects.
  TimerInit(&MacCtx.TxDelayedTimer, OnTxDelayedTimerEvent);
  TimerInit(&MacCtx.RxWindowTimer1, OnRxWindow1TimerEvent);
  TimerInit(&MacCtx.RxWindowTimer2, OnRxWindow2TimerEvent);
  TimerInit(&MacCtx.RetransmitTimeoutTimer, OnRetransmitTimeoutTimerEvent);
  TimerInit(&MacCtx.Rejoin0CycleTimer, OnRejoin0CycleTimerEvent);
  TimerInit(&MacCtx.Rejoin1CycleTimer, OnRejoin1CycleTimerEvent);
  TimerInit(&MacCtx.ForceRejoinReqCycleTimer, OnForceRejoinReqCycleTimerEvent);
  // Field by field: the group is stored (and its CRC taken) byte by byte, and
  // a copy of the whole value would store whatever its padding held.
  const SysTime_t initialization_time = SysTimeGetMcuTime();
  g2.InitializationTime.Seconds = initialization_time.Seconds;
  g2.InitializationTime.SubSeconds = initialization_time.SubSeconds;

  LoRaMacRadioEvents.Value = 0;
  MacCtx.RadioEvents.TxDone = OnRadioTxDone;
  MacCtx.RadioEvents.RxDone = OnRadioRxDone;
  MacCtx.RadioEvents.RxError = OnRadioRxError;
  MacCtx.RadioEvents.TxTimeout = OnRadioTxTimeout;
  MacCtx.RadioEvents.RxTimeout = OnRadioRxTimeout;
  // From here the radio's callbacks run the handlers above.
  Radio.Init(&MacCtx.RadioEvents);

  // A failure here leaves the MAC stopped and the radio not yet put to sleep.
  if (SecureElementInit(&Nvm.SecureElement) != SECURE_ELEMENT_SUCCESS) {
    return LORAMAC_STATUS_CRYPTO_ERROR;
  }
  if (LoRaMacCryptoInit(&Nvm.Crypto) != LORAMAC_CRYPTO_SUCCESS) {
    return LORAMAC_STATUS_CRYPTO_ERROR;
  }
  if (LoRaMacCommandsInit() != LORAMAC_COMMANDS_SUCCESS) {
    return LORAMAC_STATUS_MAC_COMMAD_ERROR;
  }
  if (LoRaMacCryptoSetMulticastReference(g2.MulticastChannelList) != LORAMAC_CRYPTO_SUCCESS) {
    return LORAMAC_STATUS_CRYPTO_ERROR;
  }

  // The MAC's generator is seeded from the radio's random value; channel choice and back-offs draw
  // from it.
  srand1(Radio.Random());
  Radio.SetPublicNetwork(g2.PublicNetwork);
  Radio.Sleep();
  MacCtx.AllowRequests = LORAMAC_REQUEST_HANDLING_ON;
  return LORAMAC_STATUS_OK;
}

// The status of the reference setting is not checked; the MAC becomes idle either way.
LoRaMacStatus_t LoRaMacStart(void) {
  // The context may have been written while stopped: the multicast
  // counters must point into this device's crypto group again.
  LoRaMacCryptoSetMulticastReference(Nvm.MacGroup2.MulticastChannelList);
  MacCtx.MacState = LORAMAC_IDLE;
  // Class C returns to its idle slot, so the next process step opens the continuous window.
  UpdateRxSlotIdleState();
  return LORAMAC_STATUS_OK;
}

LoRaMacStatus_t LoRaMacStop(void) {
  // A stop during an exchange is refused, which keeps the windows and timers consistent.
  if (LoRaMacIsBusy()) {
    return LORAMAC_STATUS_BUSY;
  }
  if (Nvm.MacGroup2.DeviceClass == CLASS_C) {
    // Class C's continuous reception is ended. The count lets LoRaMacProcess see that a stop
    // happened while it stored the context.
    Radio.Sleep();
    MacCtx.ClassCStops++;
  }
  MacCtx.MacState = LORAMAC_STOPPED;
  return LORAMAC_STATUS_OK;
}

bool LoRaMacIsBusy(void) {
  // A stopped MAC is reported as not busy.
  if (MacCtx.MacState == LORAMAC_STOPPED) {
    return false;
  }
  if (LoRaMacRadioEvents.Events.RxProcessPending == 1 || MacCtx.MacState != LORAMAC_IDLE) {
    return true;
  }
  // Idle but still delivering confirms counts as busy.
  return MacCtx.AllowRequests != LORAMAC_REQUEST_HANDLING_ON;
}

// The data rate the next data frame goes out at, as far as the MAC decides
// it: a personalised device under ADR that has had no LinkADRReq yet sends
// at the lowest rate (as the request does), then the ADR back-off. A payload
// is judged against this rate, not the one merely set.
static int8_t NextUplinkDatarate(void) {
  // Runs ADR on copies, with the channel mask left alone, so the query changes nothing.
  LoRaMacNvmDataGroup1_t& g1 = Nvm.MacGroup1;
  const LoRaMacNvmDataGroup2_t& g2 = Nvm.MacGroup2;
  int8_t base = g1.ChannelsDatarate;
  if (g2.AdrCtrlOn && g2.NetworkActivation == ACTIVATION_TYPE_ABP &&
      !g2.ChannelsDatarateChangedLinkAdrReq) {
    base = (int8_t)GetPhy(PHY_MIN_TX_DR);
  }
  int8_t datarate = base;
  int8_t txPower = g1.ChannelsTxPower;
  uint8_t nbTrans = MacCtx.ChannelsNbTransCounter;
  uint32_t adrAckCounter = g1.AdrAckCounter;

  CalcNextAdrParams_t adrNext = {};
  adrNext.UpdateChanMask = false;
  adrNext.AdrEnabled = g2.AdrCtrlOn;
  adrNext.AdrAckCounter = g1.AdrAckCounter;
  adrNext.AdrAckLimit = Params().AdrAckLimit;
  adrNext.AdrAckDelay = Params().AdrAckDelay;
  adrNext.Datarate = base;
  adrNext.TxPower = g1.ChannelsTxPower;
  adrNext.NbTrans = MacCtx.ChannelsNbTransCounter;
  adrNext.UplinkDwellTime = Params().UplinkDwellTime;
  adrNext.Region = Region();
  LoRaMacAdrCalcNext(&adrNext, &datarate, &txPower, &nbTrans, &adrAckCounter);
  return datarate;
}

// Example: a maximum of 51 bytes and 5 bytes of commands allow 46 bytes of data; a 47-byte request
// returns LENGTH_ERROR.
LoRaMacStatus_t LoRaMacQueryTxPossible(uint8_t size, LoRaMacTxInfo_t* txInfo) {
  if (txInfo == nullptr) {
    return LORAMAC_STATUS_PARAMETER_INVALID;
  }
  // Judged against the datarate the next frame will actually use, which ADR may still change.
  txInfo->CurrentPossiblePayloadSize = MaxPayload(NextUplinkDatarate());

  size_t cmdsSize = 0;
  if (LoRaMacCommandsGetSizeSerializedCmds(&cmdsSize) != LORAMAC_COMMANDS_SUCCESS) {
    return LORAMAC_STATUS_MAC_COMMAD_ERROR;
  }
  // Commands over 15 bytes cannot ride in FOpts. The data must then wait for a commands-only
  // frame, so no room is reported.
  if (cmdsSize <= LORA_MAC_COMMAND_MAX_FOPTS_LENGTH &&
      cmdsSize <= txInfo->CurrentPossiblePayloadSize) {
    txInfo->MaxPossibleApplicationDataSize =
        (uint8_t)(txInfo->CurrentPossiblePayloadSize - cmdsSize);
    if ((size_t)size + cmdsSize > txInfo->CurrentPossiblePayloadSize) {
      return LORAMAC_STATUS_LENGTH_ERROR;
    }
    return LORAMAC_STATUS_OK;
  }
  txInfo->MaxPossibleApplicationDataSize = 0;
  return LORAMAC_STATUS_LENGTH_ERROR;
}

// The same room as LoRaMacQueryTxPossible reports, without the 15-byte FOpts limit. The status of
// the command size query is not checked.
uint16_t GetMaxAppPayloadWithFOptsLength(void) {
  size_t cmdsSize = 0;
  LoRaMacCommandsGetSizeSerializedCmds(&cmdsSize);
  uint16_t maxPayload = MaxPayload(NextUplinkDatarate());
  // Commands larger than the payload leave no room at all.
  if (cmdsSize >= maxPayload) {
    return 0;
  }
  return (uint16_t)(maxPayload - cmdsSize);
}

// Stores a multicast group and installs its keys: either a key from which the session keys are
// derived, or the session keys given directly.
LoRaMacStatus_t LoRaMacMcChannelSetup(McChannelParams_t* channel) {
  if ((MacCtx.MacState & LORAMAC_TX_RUNNING) != 0) {
    return LORAMAC_STATUS_BUSY;
  }
  if (channel == nullptr || channel->GroupID > MULTICAST_3_ADDR) {
    return LORAMAC_STATUS_MC_GROUP_UNDEFINED;
  }
  uint8_t group = (uint8_t)channel->GroupID;
  LoRaMacNvmStoreMcChannel(&Nvm.MacGroup2.MulticastChannelList[group].ChannelParams, channel);
  MacCtx.MacFlags.Bits.NvmHandle = 1;

  if (channel->IsRemotelySetup) {
    // Each group takes three consecutive key identifiers. For example, group 2 uses MC_KEY_0 + 6.
    KeyIdentifier_t mcKey = (KeyIdentifier_t)(MC_KEY_0 + 3 * group);
    if (LoRaMacCryptoSetKey(mcKey, channel->McKeys.McKeyE) != LORAMAC_CRYPTO_SUCCESS) {
      return LORAMAC_STATUS_CRYPTO_ERROR;
    }
    if (LoRaMacCryptoDeriveMcSessionKeyPair(channel->GroupID, channel->Address) !=
        LORAMAC_CRYPTO_SUCCESS) {
      return LORAMAC_STATUS_CRYPTO_ERROR;
    }
  } else {
    KeyIdentifier_t appKey = (KeyIdentifier_t)(MC_APP_S_KEY_0 + 3 * group);
    KeyIdentifier_t nwkKey = (KeyIdentifier_t)(MC_NWK_S_KEY_0 + 3 * group);
    if (LoRaMacCryptoSetKey(appKey, channel->McKeys.Session.McAppSKey) != LORAMAC_CRYPTO_SUCCESS ||
        LoRaMacCryptoSetKey(nwkKey, channel->McKeys.Session.McNwkSKey) != LORAMAC_CRYPTO_SUCCESS) {
      return LORAMAC_STATUS_CRYPTO_ERROR;
    }
  }
  // No frame of this group seen yet.
  Nvm.Crypto.FCntList.McFCntDown[group] = FCNT_DOWN_INITIAL_VALUE;
  return LORAMAC_STATUS_OK;
}

// Clearing the stored entry also clears IsEnabled, so frames for the group stop being matched.
LoRaMacStatus_t LoRaMacMcChannelDelete(AddressIdentifier_t groupID) {
  if ((MacCtx.MacState & LORAMAC_TX_RUNNING) != 0) {
    return LORAMAC_STATUS_BUSY;
  }
  if (groupID > MULTICAST_3_ADDR ||
      !Nvm.MacGroup2.MulticastChannelList[groupID].ChannelParams.IsEnabled) {
    return LORAMAC_STATUS_MC_GROUP_UNDEFINED;
  }
  memset(&Nvm.MacGroup2.MulticastChannelList[groupID].ChannelParams, 0, sizeof(McChannelNvm_t));
  MacCtx.MacFlags.Bits.NvmHandle = 1;
  return LORAMAC_STATUS_OK;
}

// The status byte holds the reasons for refusal: bit 4 for an undefined group, bit 2 for the
// datarate, bit 3 for the frequency, and the group in bits 1:0.
LoRaMacStatus_t LoRaMacMcChannelSetupRxParams(AddressIdentifier_t groupID, McRxParams_t* rxParams,
                                              uint8_t* status) {
  if (rxParams == nullptr || status == nullptr) {
    return LORAMAC_STATUS_PARAMETER_INVALID;
  }
  *status = (uint8_t)(0x1C + (groupID & 0x03));
  // Example: group 1 starts as 0x1D; a defined group gives 0x0D, an accepted datarate 0x09, an
  // accepted frequency 0x01. Bits 2 or 3 still set make the request invalid.
  if ((MacCtx.MacState & LORAMAC_TX_RUNNING) != 0) {
    return LORAMAC_STATUS_BUSY;
  }
  if (rxParams->Class != CLASS_B && rxParams->Class != CLASS_C) {
    return LORAMAC_STATUS_PARAMETER_INVALID;
  }
  if (groupID > MULTICAST_3_ADDR ||
      !Nvm.MacGroup2.MulticastChannelList[groupID].ChannelParams.IsEnabled) {
    return LORAMAC_STATUS_MC_GROUP_UNDEFINED;
  }
  *status &= 0x0F;  // the group is defined

  uint32_t frequency;
  int8_t datarate;
  if (rxParams->Class == CLASS_B) {
    frequency = rxParams->ClassB.Frequency;
    datarate = rxParams->ClassB.Datarate;
  } else {
    frequency = rxParams->ClassC.Frequency;
    datarate = rxParams->ClassC.Datarate;
  }
  VerifyParams_t verify = {};
  verify.DatarateParams.Datarate = datarate;
  verify.DatarateParams.DownlinkDwellTime = Params().DownlinkDwellTime;
  if (RegionVerify(Region(), &verify, PHY_RX_DR)) {
    *status &= 0xFB;
  }
  verify = {};
  verify.Frequency = frequency;
  if (RegionVerify(Region(), &verify, PHY_FREQUENCY)) {
    *status &= 0xF7;
  }
  if ((*status & 0x0C) != 0) {
    return LORAMAC_STATUS_PARAMETER_INVALID;
  }

  // The RX parameters are stored only after both checks pass.
  MulticastCtx_t& group = Nvm.MacGroup2.MulticastChannelList[groupID];
  group.ChannelParams.RxParams = *rxParams;
  MacCtx.MacFlags.Bits.NvmHandle = 1;

  // A joined class C device moves its window to the first enabled group's class C channel. That
  // group may be a class B group, whose ClassC fields are read as they are.
  if (Nvm.MacGroup2.DeviceClass == CLASS_C &&
      Nvm.MacGroup2.NetworkActivation != ACTIVATION_TYPE_NONE) {
    for (uint8_t i = 0; i < LORAMAC_MAX_MC_CTX; i++) {
      const MulticastCtx_t& g = Nvm.MacGroup2.MulticastChannelList[i];
      if (g.ChannelParams.IsEnabled) {
        Params().RxCChannel.Frequency = g.ChannelParams.RxParams.ClassC.Frequency;
        Params().RxCChannel.Datarate = (uint8_t)g.ChannelParams.RxParams.ClassC.Datarate;
        break;
      }
    }
    MacCtx.RxWindowCConfig.Channel = MacCtx.Channel;
    MacCtx.RxWindowCConfig.Frequency = Params().RxCChannel.Frequency;
    MacCtx.RxWindowCConfig.DownlinkDwellTime = Params().DownlinkDwellTime;
    MacCtx.RxWindowCConfig.RxSlot = RX_SLOT_WIN_CLASS_C_MULTICAST;
    MacCtx.RxWindowCConfig.RxContinuous = true;
    MacCtx.NodeAckRequested = false;
    Radio.Sleep();
    OpenContinuousRxCWindow();
  }
  // A class B group computes its ping periodicity from the stored parameters.
  if (rxParams->Class == CLASS_B) {
    LoRaMacClassBSetMulticastPeriodicity(&group);
  }
  return LORAMAC_STATUS_OK;
}

void LoRaMacTestSetDutyCycleOn(bool enable) {
  VerifyParams_t verify = {};
  verify.DutyCycle = enable;
  // The region decides whether the duty cycle may be switched; a region where it is mandatory
  // keeps it.
  if (RegionVerify(Region(), &verify, PHY_DUTY_CYCLE)) {
    Nvm.MacGroup2.DutyCycleOn = enable;
    MacCtx.MacFlags.Bits.NvmHandle = 1;
  }
}

namespace {

// These two regions listen before talking; their LBT parameters exist only there.
bool IsLbtRegion() { return Region() == LORAMAC_REGION_AS923 || Region() == LORAMAC_REGION_KR920; }

/*! The 16-byte value of a key held in the secure element's list. */
uint8_t* FindSessionKey(KeyIdentifier_t keyID) {
  // Returns a pointer into the stored key list, not a copy; null when the identifier is not in the
  // list.
  for (Key_t& key : Nvm.SecureElement.KeyList) {
    if (key.KeyID == keyID) {
      return key.KeyValue;
    }
  }
  return nullptr;
}

bool VerifyRxDatarate(uint8_t datarate) {
  VerifyParams_t verify = {};
  verify.DatarateParams.Datarate = (int8_t)datarate;
  verify.DatarateParams.DownlinkDwellTime = Params().DownlinkDwellTime;
  return RegionVerify(Region(), &verify, PHY_RX_DR);
}

LoRaMacStatus_t SetKey(KeyIdentifier_t keyID, uint8_t* key) {
  if (key == nullptr) {
    return LORAMAC_STATUS_PARAMETER_INVALID;
  }
  return (LoRaMacCryptoSetKey(keyID, key) == LORAMAC_CRYPTO_SUCCESS) ? LORAMAC_STATUS_OK
                                                                     : LORAMAC_STATUS_CRYPTO_ERROR;
}

LoRaMacStatus_t SetRejoinCycle(uint32_t seconds, uint32_t* cycleInSec, TimerTime_t* cycleTime,
                               TimerEvent_t* timer) {
  // A cycle above MAX_CYCLE_SECONDS would overflow its millisecond period, and only an OTAA
  // session can rejoin.
  if (seconds > MAX_CYCLE_SECONDS || Nvm.MacGroup2.NetworkActivation != ACTIVATION_TYPE_OTAA) {
    return LORAMAC_STATUS_PARAMETER_INVALID;
  }
  *cycleInSec = seconds;
  *cycleTime = seconds * 1000;
  TimerStop(timer);
  // A cycle of 0 s switches the periodic rejoin off.
  if (*cycleTime != 0) {
    TimerSetValue(timer, *cycleTime);
    TimerStart(timer);
  }
  return LORAMAC_STATUS_OK;
}

}  // namespace

// Reads one item. Items not handled here go to class B, whose result is returned.
LoRaMacStatus_t LoRaMacMibGetRequestConfirm(MibRequestConfirm_t* mibGet) {
  if (mibGet == nullptr) {
    return LORAMAC_STATUS_PARAMETER_INVALID;
  }
  LoRaMacNvmDataGroup1_t& g1 = Nvm.MacGroup1;
  LoRaMacNvmDataGroup2_t& g2 = Nvm.MacGroup2;
  MibParam_t& p = mibGet->Param;
  LoRaMacStatus_t status = LORAMAC_STATUS_OK;

  switch (mibGet->Type) {
    case MIB_DEVICE_CLASS:
      p.Class = g2.DeviceClass;
      break;
    case MIB_NETWORK_ACTIVATION:
      p.NetworkActivation = g2.NetworkActivation;
      break;
    case MIB_DEV_EUI:
      p.DevEui = SecureElementGetDevEui();
      break;
    case MIB_JOIN_EUI:
      p.JoinEui = SecureElementGetJoinEui();
      break;
    case MIB_SE_PIN:
      p.SePin = SecureElementGetPin();
      break;
    case MIB_ADR:
      p.AdrEnable = g2.AdrCtrlOn;
      break;
    case MIB_NET_ID:
      p.NetID = g2.NetID;
      break;
    case MIB_DEV_ADDR:
      p.DevAddr = g2.DevAddr;
      break;
    case MIB_NWK_S_ENC_KEY:
      p.NwkSEncKey = FindSessionKey(NWK_S_ENC_KEY);
      status = (p.NwkSEncKey != nullptr) ? LORAMAC_STATUS_OK : LORAMAC_STATUS_SERVICE_UNKNOWN;
      break;
    case MIB_APP_S_KEY:
      p.AppSKey = FindSessionKey(APP_S_KEY);
      status = (p.AppSKey != nullptr) ? LORAMAC_STATUS_OK : LORAMAC_STATUS_SERVICE_UNKNOWN;
      break;
    case MIB_PUBLIC_NETWORK:
      p.EnablePublicNetwork = g2.PublicNetwork;
      break;
    case MIB_CHANNELS: {
      GetPhyParams_t getPhy = {};
      getPhy.Attribute = PHY_CHANNELS;
      p.ChannelList = RegionGetPhyParam(Region(), &getPhy).Channels;
      break;
    }
    case MIB_RX2_CHANNEL:
      p.Rx2Channel = Params().Rx2Channel;
      break;
    case MIB_RX2_DEFAULT_CHANNEL:
      p.Rx2DefaultChannel = Defaults().Rx2Channel;
      break;
    case MIB_RXC_CHANNEL:
      p.RxCChannel = Params().RxCChannel;
      break;
    case MIB_RXC_DEFAULT_CHANNEL:
      p.RxCDefaultChannel = Defaults().RxCChannel;
      break;
    case MIB_CHANNELS_MASK: {
      GetPhyParams_t getPhy = {};
      getPhy.Attribute = PHY_CHANNELS_MASK;
      p.ChannelsMask = RegionGetPhyParam(Region(), &getPhy).ChannelsMask;
      break;
    }
    case MIB_CHANNELS_DEFAULT_MASK: {
      GetPhyParams_t getPhy = {};
      getPhy.Attribute = PHY_CHANNELS_DEFAULT_MASK;
      p.ChannelsDefaultMask = RegionGetPhyParam(Region(), &getPhy).ChannelsMask;
      break;
    }
    case MIB_CHANNELS_NB_TRANS:
      p.ChannelsNbTrans = Params().ChannelsNbTrans;
      break;
    case MIB_MAX_RX_WINDOW_DURATION:
      p.MaxRxWindow = Params().MaxRxWindow;
      break;
    case MIB_RECEIVE_DELAY_1:
      p.ReceiveDelay1 = Params().ReceiveDelay1;
      break;
    case MIB_RECEIVE_DELAY_2:
      p.ReceiveDelay2 = Params().ReceiveDelay2;
      break;
    case MIB_JOIN_ACCEPT_DELAY_1:
      p.JoinAcceptDelay1 = Params().JoinAcceptDelay1;
      break;
    case MIB_JOIN_ACCEPT_DELAY_2:
      p.JoinAcceptDelay2 = Params().JoinAcceptDelay2;
      break;
    case MIB_CHANNELS_MIN_TX_DATARATE:
      p.ChannelsMinTxDatarate = (int8_t)GetPhy(PHY_MIN_TX_DR);
      break;
    case MIB_CHANNELS_DEFAULT_DATARATE:
      p.ChannelsDefaultDatarate = g2.ChannelsDatarateDefault;
      break;
    case MIB_CHANNELS_DATARATE:
      p.ChannelsDatarate = g1.ChannelsDatarate;
      break;
    case MIB_CHANNELS_TX_POWER:
      p.ChannelsTxPower = g1.ChannelsTxPower;
      break;
    case MIB_CHANNELS_DEFAULT_TX_POWER:
      p.ChannelsDefaultTxPower = g2.ChannelsTxPowerDefault;
      break;
    case MIB_SYSTEM_MAX_RX_ERROR:
      p.SystemMaxRxError = Params().SystemMaxRxError;
      break;
    case MIB_MIN_RX_SYMBOLS:
      p.MinRxSymbols = Params().MinRxSymbols;
      break;
    case MIB_ANTENNA_GAIN:
      p.AntennaGain = Params().AntennaGain;
      break;
    case MIB_DEFAULT_ANTENNA_GAIN:
      p.DefaultAntennaGain = Defaults().AntennaGain;
      break;
    // A pointer to the live context, not a copy: the client reads and stores it in place.
    case MIB_NVM_CTXS:
      p.Contexts = &Nvm;
      break;
    case MIB_LORAWAN_VERSION:
      p.LrWanVersion.LoRaWan = g2.Version;
      p.LrWanVersion.LoRaWanRegion = RegionGetVersion();
      break;
    case MIB_REJOIN_0_CYCLE:
      p.Rejoin0CycleInSec = g2.Rejoin0CycleInSec;
      break;
    case MIB_REJOIN_1_CYCLE:
      p.Rejoin1CycleInSec = g2.Rejoin1CycleInSec;
      break;
    case MIB_IS_CERT_FPORT_ON:
      p.IsCertPortOn = g2.IsCertPortOn;
      break;
    case MIB_ADR_ACK_LIMIT:
      p.AdrAckLimit = Params().AdrAckLimit;
      break;
    case MIB_ADR_ACK_DELAY:
      p.AdrAckDelay = Params().AdrAckDelay;
      break;
    case MIB_ADR_ACK_DEFAULT_LIMIT:
      p.AdrAckLimit = Defaults().AdrAckLimit;
      break;
    case MIB_ADR_ACK_DEFAULT_DELAY:
      p.AdrAckDelay = Defaults().AdrAckDelay;
      break;
    case MIB_RSSI_FREE_THRESHOLD:
      // Returns at once, so the parameter union is left unwritten outside LBT regions.
      if (!IsLbtRegion()) {
        return LORAMAC_STATUS_ERROR;
      }
      p.RssiFreeThreshold = Nvm.RegionGroup2.RssiFreeThreshold;
      break;
    case MIB_CARRIER_SENSE_TIME:
      if (!IsLbtRegion()) {
        return LORAMAC_STATUS_ERROR;
      }
      p.CarrierSenseTime = Nvm.RegionGroup2.CarrierSenseTime;
      break;
    default:
      status = LoRaMacClassBMibGetRequestConfirm(mibGet);
      break;
  }
  return status;
}

// Writes one item. Any success marks the context for storing on the next process step.
LoRaMacStatus_t LoRaMacMibSetRequestConfirm(MibRequestConfirm_t* mibSet) {
  MacRunning const running;
  if (mibSet == nullptr) {
    return LORAMAC_STATUS_PARAMETER_INVALID;
  }
  // Nothing may change while a frame is on the air or awaiting its windows.
  if ((MacCtx.MacState & LORAMAC_TX_RUNNING) != 0) {
    return LORAMAC_STATUS_BUSY;
  }
  LoRaMacNvmDataGroup1_t& g1 = Nvm.MacGroup1;
  LoRaMacNvmDataGroup2_t& g2 = Nvm.MacGroup2;
  MibParam_t& p = mibSet->Param;
  LoRaMacStatus_t status = LORAMAC_STATUS_OK;

  switch (mibSet->Type) {
    case MIB_DEVICE_CLASS:
      // For class C, SwitchClass has already opened the window; this call only schedules the
      // storing.
      status = SwitchClass(p.Class);
      // The process step stores the switch now: left for the next radio
      // event, the store (which stops the MAC and the radio) would come with
      // the first frame the class C window hears, and lose it.
      if (status == LORAMAC_STATUS_OK) {
        Notify();
      }
      break;
    case MIB_NETWORK_ACTIVATION:
      // Only a join accept makes a device OTAA-activated.
      if (p.NetworkActivation == ACTIVATION_TYPE_OTAA) {
        // Setting OTAA directly is refused, since only a join accept may do it.
        status = LORAMAC_STATUS_PARAMETER_INVALID;
      } else {
        g2.NetworkActivation = p.NetworkActivation;
      }
      break;
    case MIB_DEV_EUI:
      if (SecureElementSetDevEui(p.DevEui) != SECURE_ELEMENT_SUCCESS) {
        status = LORAMAC_STATUS_PARAMETER_INVALID;
      }
      break;
    case MIB_JOIN_EUI:
      if (SecureElementSetJoinEui(p.JoinEui) != SECURE_ELEMENT_SUCCESS) {
        status = LORAMAC_STATUS_PARAMETER_INVALID;
      }
      break;
    case MIB_SE_PIN:
      if (SecureElementSetPin(p.SePin) != SECURE_ELEMENT_SUCCESS) {
        status = LORAMAC_STATUS_PARAMETER_INVALID;
      }
      break;
    case MIB_ADR:
      g2.AdrCtrlOn = p.AdrEnable;
      break;
    case MIB_NET_ID:
      g2.NetID = p.NetID;
      break;
    case MIB_DEV_ADDR:
      g2.DevAddr = p.DevAddr;
      break;
    case MIB_APP_KEY:
      status = SetKey(APP_KEY, p.AppKey);
      break;
    case MIB_NWK_KEY:
      status = SetKey(NWK_KEY, p.NwkKey);
      break;
    case MIB_J_S_INT_KEY:
      status = SetKey(J_S_INT_KEY, p.JSIntKey);
      break;
    case MIB_J_S_ENC_KEY:
      status = SetKey(J_S_ENC_KEY, p.JSEncKey);
      break;
    case MIB_F_NWK_S_INT_KEY:
      status = SetKey(F_NWK_S_INT_KEY, p.FNwkSIntKey);
      break;
    case MIB_S_NWK_S_INT_KEY:
      status = SetKey(S_NWK_S_INT_KEY, p.SNwkSIntKey);
      break;
    case MIB_NWK_S_ENC_KEY:
      status = SetKey(NWK_S_ENC_KEY, p.NwkSEncKey);
      break;
    case MIB_APP_S_KEY:
      status = SetKey(APP_S_KEY, p.AppSKey);
      break;
    case MIB_MC_KE_KEY:
      status = SetKey(MC_KE_KEY, p.McKEKey);
      break;
    case MIB_MC_KEY_0:
    case MIB_MC_APP_S_KEY_0:
    case MIB_MC_NWK_S_KEY_0:
    case MIB_MC_KEY_1:
    case MIB_MC_APP_S_KEY_1:
    case MIB_MC_NWK_S_KEY_1:
    case MIB_MC_KEY_2:
    case MIB_MC_APP_S_KEY_2:
    case MIB_MC_NWK_S_KEY_2:
    case MIB_MC_KEY_3:
    case MIB_MC_APP_S_KEY_3:
    case MIB_MC_NWK_S_KEY_3:
      // The twelve items share one pointer slot of the union and are
      // stored under consecutive key identifiers.
      status = SetKey((KeyIdentifier_t)(MC_KEY_0 + (mibSet->Type - MIB_MC_KEY_0)), p.McKey0);
      break;
    case MIB_PUBLIC_NETWORK:
      g2.PublicNetwork = p.EnablePublicNetwork;
      // The radio's sync word follows at once, so the next reception uses it.
      Radio.SetPublicNetwork(g2.PublicNetwork);
      break;
    case MIB_RX2_CHANNEL: {
      VerifyParams_t verify = {};
      verify.Frequency = p.Rx2Channel.Frequency;
      // RX2 changes only when the region accepts both its datarate and its frequency.
      if (VerifyRxDatarate(p.Rx2Channel.Datarate) &&
          RegionVerify(Region(), &verify, PHY_FREQUENCY)) {
        Params().Rx2Channel = p.Rx2Channel;
      } else {
        status = LORAMAC_STATUS_PARAMETER_INVALID;
      }
      break;
    }
    case MIB_RX2_DEFAULT_CHANNEL:
      if (VerifyRxDatarate(p.Rx2DefaultChannel.Datarate)) {
        Defaults().Rx2Channel = p.Rx2DefaultChannel;
      } else {
        status = LORAMAC_STATUS_PARAMETER_INVALID;
      }
      break;
    case MIB_RXC_CHANNEL:
      if (VerifyRxDatarate(p.RxCChannel.Datarate)) {
        Params().RxCChannel = p.RxCChannel;
        // A joined class C device moves its open window to the new channel at once.
        if (g2.DeviceClass == CLASS_C && g2.NetworkActivation != ACTIVATION_TYPE_NONE) {
          MacCtx.RxWindowCConfig.Frequency = Params().RxCChannel.Frequency;
          Radio.Sleep();
          OpenContinuousRxCWindow();
        }
      } else {
        status = LORAMAC_STATUS_PARAMETER_INVALID;
      }
      break;
    case MIB_RXC_DEFAULT_CHANNEL:
      if (VerifyRxDatarate(p.RxCDefaultChannel.Datarate)) {
        Defaults().RxCChannel = p.RxCDefaultChannel;
      } else {
        status = LORAMAC_STATUS_PARAMETER_INVALID;
      }
      break;
    case MIB_CHANNELS_MASK:
    case MIB_CHANNELS_DEFAULT_MASK: {
      ChanMaskSetParams_t chanMaskSet = {};
      chanMaskSet.ChannelsMaskIn =
          (mibSet->Type == MIB_CHANNELS_MASK) ? p.ChannelsMask : p.ChannelsDefaultMask;
      chanMaskSet.ChannelsMaskType =
          (mibSet->Type == MIB_CHANNELS_MASK) ? CHANNELS_MASK : CHANNELS_DEFAULT_MASK;
      // A null mask is refused before the region reads it.
      if (chanMaskSet.ChannelsMaskIn == nullptr || !RegionChanMaskSet(Region(), &chanMaskSet)) {
        status = LORAMAC_STATUS_PARAMETER_INVALID;
      }
      break;
    }
    case MIB_CHANNELS_NB_TRANS:
      // Example: 1 to 15 transmissions are allowed; 0 or 16 is refused.
      if (p.ChannelsNbTrans >= 1 && p.ChannelsNbTrans <= 15) {
        Params().ChannelsNbTrans = p.ChannelsNbTrans;
      } else {
        status = LORAMAC_STATUS_PARAMETER_INVALID;
      }
      break;
    case MIB_MAX_RX_WINDOW_DURATION:
      Params().MaxRxWindow = p.MaxRxWindow;
      break;
    case MIB_RECEIVE_DELAY_1:
      Params().ReceiveDelay1 = p.ReceiveDelay1;
      break;
    case MIB_RECEIVE_DELAY_2:
      Params().ReceiveDelay2 = p.ReceiveDelay2;
      break;
    case MIB_JOIN_ACCEPT_DELAY_1:
      Params().JoinAcceptDelay1 = p.JoinAcceptDelay1;
      break;
    case MIB_JOIN_ACCEPT_DELAY_2:
      Params().JoinAcceptDelay2 = p.JoinAcceptDelay2;
      break;
    case MIB_CHANNELS_DEFAULT_DATARATE: {
      VerifyParams_t verify = {};
      verify.DatarateParams.Datarate = p.ChannelsDefaultDatarate;
      if (RegionVerify(Region(), &verify, PHY_DEF_TX_DR)) {
        g2.ChannelsDatarateDefault = p.ChannelsDefaultDatarate;
      } else {
        status = LORAMAC_STATUS_PARAMETER_INVALID;
      }
      break;
    }
    case MIB_CHANNELS_DATARATE: {
      VerifyParams_t verify = {};
      verify.DatarateParams.Datarate = p.ChannelsDatarate;
      verify.DatarateParams.UplinkDwellTime = Params().UplinkDwellTime;
      if (RegionVerify(Region(), &verify, PHY_TX_DR)) {
        g1.ChannelsDatarate = p.ChannelsDatarate;
      } else {
        status = LORAMAC_STATUS_PARAMETER_INVALID;
      }
      break;
    }
    case MIB_CHANNELS_TX_POWER: {
      VerifyParams_t verify = {};
      verify.TxPower = p.ChannelsTxPower;
      if (RegionVerify(Region(), &verify, PHY_TX_POWER)) {
        g1.ChannelsTxPower = p.ChannelsTxPower;
      } else {
        status = LORAMAC_STATUS_PARAMETER_INVALID;
      }
      break;
    }
    case MIB_CHANNELS_DEFAULT_TX_POWER: {
      VerifyParams_t verify = {};
      verify.TxPower = p.ChannelsDefaultTxPower;
      if (RegionVerify(Region(), &verify, PHY_DEF_TX_POWER)) {
        g2.ChannelsTxPowerDefault = p.ChannelsDefaultTxPower;
      } else {
        status = LORAMAC_STATUS_PARAMETER_INVALID;
      }
      break;
    }
    case MIB_SYSTEM_MAX_RX_ERROR:
      // Both the current and default values change, so a reset keeps the new receive error.
      if (p.SystemMaxRxError <= 500) {
        Params().SystemMaxRxError = p.SystemMaxRxError;
        Defaults().SystemMaxRxError = p.SystemMaxRxError;
      } else {
        status = LORAMAC_STATUS_PARAMETER_INVALID;
      }
      break;
    case MIB_MIN_RX_SYMBOLS:
      Params().MinRxSymbols = p.MinRxSymbols;
      Defaults().MinRxSymbols = p.MinRxSymbols;
      break;
    case MIB_ANTENNA_GAIN:
      Params().AntennaGain = p.AntennaGain;
      break;
    case MIB_DEFAULT_ANTENNA_GAIN:
      Defaults().AntennaGain = p.DefaultAntennaGain;
      break;
    case MIB_NVM_CTXS:
      if (p.Contexts == nullptr) {
        status = LORAMAC_STATUS_PARAMETER_INVALID;
      } else if (MacCtx.MacState != LORAMAC_STOPPED) {
        status = LORAMAC_STATUS_BUSY;
      } else {
        // The restore returns the groups it accepted. The class C window and the radio's network
        // type are rebuilt only when MAC group 2 came in.
        uint16_t restored = LoRaMacNvmRestore(&Nvm, p.Contexts);
        if ((restored & LORAMAC_NVM_NOTIFY_FLAG_MAC_GROUP2) != 0) {
          MacCtx.RxWindowCConfig.Channel = MacCtx.Channel;
          MacCtx.RxWindowCConfig.Frequency = Params().RxCChannel.Frequency;
          MacCtx.RxWindowCConfig.DownlinkDwellTime = Params().DownlinkDwellTime;
          MacCtx.RxWindowCConfig.RxContinuous = true;
          MacCtx.RxWindowCConfig.RxSlot = RX_SLOT_WIN_CLASS_C;
          Radio.SetPublicNetwork(g2.PublicNetwork);
        }
        // The stored multicast entries carry no usable references.
        LoRaMacCryptoSetMulticastReference(g2.MulticastChannelList);
      }
      break;
    case MIB_ABP_LORAWAN_VERSION:
      // Only minor versions 0 and 1 are accepted. The crypto layer is told as well, since its
      // counters depend on it.
      if (p.AbpLrWanVersion.Fields.Minor > 1) {
        status = LORAMAC_STATUS_PARAMETER_INVALID;
      } else {
        g2.Version = p.AbpLrWanVersion;
        if (LoRaMacCryptoSetLrWanVersion(p.AbpLrWanVersion) != LORAMAC_CRYPTO_SUCCESS) {
          status = LORAMAC_STATUS_CRYPTO_ERROR;
        }
      }
      break;
    case MIB_REJOIN_0_CYCLE:
      status = SetRejoinCycle(p.Rejoin0CycleInSec, &g2.Rejoin0CycleInSec, &MacCtx.Rejoin0CycleTime,
                              &MacCtx.Rejoin0CycleTimer);
      break;
    case MIB_REJOIN_1_CYCLE:
      status = SetRejoinCycle(p.Rejoin1CycleInSec, &g2.Rejoin1CycleInSec, &MacCtx.Rejoin1CycleTime,
                              &MacCtx.Rejoin1CycleTimer);
      break;
    case MIB_IS_CERT_FPORT_ON:
      g2.IsCertPortOn = p.IsCertPortOn;
      break;
    case MIB_ADR_ACK_LIMIT:
      Params().AdrAckLimit = p.AdrAckLimit;
      break;
    case MIB_ADR_ACK_DELAY:
      Params().AdrAckDelay = p.AdrAckDelay;
      break;
    case MIB_ADR_ACK_DEFAULT_LIMIT:
      Defaults().AdrAckLimit = p.AdrAckLimit;
      break;
    case MIB_ADR_ACK_DEFAULT_DELAY:
      Defaults().AdrAckDelay = p.AdrAckDelay;
      break;
    case MIB_RSSI_FREE_THRESHOLD:
      if (!IsLbtRegion()) {
        return LORAMAC_STATUS_ERROR;
      }
      Nvm.RegionGroup2.RssiFreeThreshold = p.RssiFreeThreshold;
      break;
    case MIB_CARRIER_SENSE_TIME:
      if (!IsLbtRegion()) {
        return LORAMAC_STATUS_ERROR;
      }
      Nvm.RegionGroup2.CarrierSenseTime = p.CarrierSenseTime;
      break;
    default:
      status = LoRaMacClassBMibSetRequestConfirm(mibSet);
      break;
  }

  // Every successful set is stored on the next process step; the NVM handler reports which groups
  // actually changed.
  if (status == LORAMAC_STATUS_OK) {
    MacCtx.MacFlags.Bits.NvmHandle = 1;
  }
  return status;
}

// Starts a management request and queues its confirm, to be delivered when the process step ends
// the exchange.
LoRaMacStatus_t LoRaMacMlmeRequest(MlmeReq_t* mlmeRequest) {
  MacRunning const running;
  if (mlmeRequest == nullptr) {
    return LORAMAC_STATUS_PARAMETER_INVALID;
  }
  // Cleared first, so a refused request never reports a stale wait.
  mlmeRequest->ReqReturn.DutyCycleWaitTime = 0;
  if (LoRaMacIsBusy() || LoRaMacConfirmQueueIsFull()) {
    return LORAMAC_STATUS_BUSY;
  }

  LoRaMacNvmDataGroup2_t& g2 = Nvm.MacGroup2;
  LoRaMacStatus_t status = LORAMAC_STATUS_SERVICE_UNKNOWN;
  MlmeConfirmQueue_t queueElement;

  // The shared confirm is cleared only when no other request still waits on it.
  if (LoRaMacConfirmQueueGetCnt() == 0) {
    memset(&MacCtx.MlmeConfirm, 0, sizeof(MacCtx.MlmeConfirm));
  }
  MacCtx.MacFlags.Bits.MlmeReq = 1;
  MacCtx.MlmeConfirm.Status = LORAMAC_EVENT_INFO_STATUS_ERROR;
  queueElement.Request = mlmeRequest->Type;
  queueElement.Status = LORAMAC_EVENT_INFO_STATUS_ERROR;
  queueElement.ReadyToHandle = false;
  queueElement.RestrictCommonReadyToHandle = false;
  bool abpJoin = false;

  switch (mlmeRequest->Type) {
    case MLME_JOIN:
      // A join cannot start while a delayed frame waits for the duty cycle.
      if ((MacCtx.MacState & LORAMAC_TX_DELAYED) != 0) {
        status = LORAMAC_STATUS_BUSY;
      } else if (mlmeRequest->Req.Join.NetworkActivation == ACTIVATION_TYPE_OTAA) {
        // A join starts from default parameters and channels, and drops any previous activation.
        ResetMacParameters(false);
        // The region alternates the join datarate across attempts. A request that was not sent
        // undoes the step, so the next attempt uses the same rate.
        Nvm.MacGroup1.ChannelsDatarate =
            RegionAlternateDr(Region(), (int8_t)mlmeRequest->Req.Join.Datarate, ALTERNATE_DR);
        // The confirm reports a failed join unless an accept marks it OK.
        queueElement.Status = LORAMAC_EVENT_INFO_STATUS_JOIN_FAIL;
        status = SendReJoinReq(JOIN_REQ);
        if (status != LORAMAC_STATUS_OK) {
          Nvm.MacGroup1.ChannelsDatarate = RegionAlternateDr(
              Region(), (int8_t)mlmeRequest->Req.Join.Datarate, ALTERNATE_DR_RESTORE);
        }
      } else if (mlmeRequest->Req.Join.NetworkActivation == ACTIVATION_TYPE_ABP) {
        g2.ChannelsDatarateChangedLinkAdrReq = false;
        InitDefaultsParams_t params = {};
        params.Type = INIT_TYPE_ACTIVATE_DEFAULT_CHANNELS;
        params.NvmGroup1 = &Nvm.RegionGroup1;
        params.NvmGroup2 = &Nvm.RegionGroup2;
        params.Bands = RegionBands;
        RegionInitDefaults(Region(), &params);
        g2.NetworkActivation = ACTIVATION_TYPE_ABP;
        queueElement.Status = LORAMAC_EVENT_INFO_STATUS_OK;
        queueElement.ReadyToHandle = true;
        abpJoin = true;
        status = LORAMAC_STATUS_OK;
      }
      break;
    case MLME_REJOIN_0:
    case MLME_REJOIN_1:
    case MLME_REJOIN_2: {
      // The MLME types are assumed consecutive; for example, MLME_REJOIN_1 selects REJOIN_REQ_1.
      static const JoinReqIdentifier_t types[] = {REJOIN_REQ_0, REJOIN_REQ_1, REJOIN_REQ_2};
      MacCtx.MlmeConfirm.MlmeRequest = mlmeRequest->Type;
      status = SendReJoinReq(types[mlmeRequest->Type - MLME_REJOIN_0]);
      break;
    }
    case MLME_LINK_CHECK:
    case MLME_DEVICE_TIME:
    case MLME_BEACON_TIMING: {
      uint8_t cid = (mlmeRequest->Type == MLME_LINK_CHECK)    ? MOTE_MAC_LINK_CHECK_REQ
                    : (mlmeRequest->Type == MLME_DEVICE_TIME) ? MOTE_MAC_DEVICE_TIME_REQ
                                                              : MOTE_MAC_BEACON_TIMING_REQ;
      // These requests queue an empty command. They go out with the next uplink, and their answers
      // mark the confirm.
      uint8_t none = 0;
      status = (LoRaMacCommandsAddCmd(cid, &none, 0) == LORAMAC_COMMANDS_SUCCESS)
                   ? LORAMAC_STATUS_OK
                   : LORAMAC_STATUS_MAC_COMMAD_ERROR;
      break;
    }
    case MLME_PING_SLOT_INFO:
      // Ping slot information is sent only from class A; otherwise the request stays
      // SERVICE_UNKNOWN.
      if (g2.DeviceClass == CLASS_A) {
        uint8_t value = mlmeRequest->Req.PingSlotInfo.PingSlot.Value;
        LoRaMacClassBSetPingSlotInfo(mlmeRequest->Req.PingSlotInfo.PingSlot.Fields.Periodicity);
        status = (LoRaMacCommandsAddCmd(MOTE_MAC_PING_SLOT_INFO_REQ, &value, 1) ==
                  LORAMAC_COMMANDS_SUCCESS)
                     ? LORAMAC_STATUS_OK
                     : LORAMAC_STATUS_MAC_COMMAD_ERROR;
      }
      break;
    case MLME_TXCW:
      status = SetTxContinuousWave(mlmeRequest->Req.TxCw.Timeout, mlmeRequest->Req.TxCw.Frequency,
                                   mlmeRequest->Req.TxCw.Power);
      break;
    case MLME_BEACON_ACQUISITION:
      // Beacon acquisition's confirm is not marked by the common status of the receive windows.
      queueElement.RestrictCommonReadyToHandle = true;
      if (LoRaMacClassBIsAcquisitionInProgress()) {
        status = LORAMAC_STATUS_BUSY;
      } else {
        LoRaMacClassBSetBeaconState(BEACON_STATE_ACQUISITION);
        LoRaMacClassBBeaconTimerEvent(nullptr);
        status = LORAMAC_STATUS_OK;
      }
      break;
    default:
      break;
  }

  // The wait reported is whatever the last channel choice set, also for requests that never
  // reached it.
  mlmeRequest->ReqReturn.DutyCycleWaitTime = MacCtx.DutyCycleWaitTime;

  if (status == LORAMAC_STATUS_OK) {
    LoRaMacConfirmQueueAdd(&queueElement);
    // The ABP confirm is delivered only after LORAMAC_ABP_JOIN_PENDING_DELAY, while the MAC stays
    // busy.
    if (abpJoin) {
      if (!MacCtx.AbpJoinPendingTimerInitialized) {
        TimerInit(&MacCtx.AbpJoinPendingTimer, OnAbpJoinPendingTimerEvent);
        MacCtx.AbpJoinPendingTimerInitialized = true;
      }
      MacCtx.MacState |= LORAMAC_ABP_JOIN_PENDING;
      TimerStop(&MacCtx.AbpJoinPendingTimer);
      TimerSetValue(&MacCtx.AbpJoinPendingTimer, LORAMAC_ABP_JOIN_PENDING_DELAY);
      TimerStart(&MacCtx.AbpJoinPendingTimer);
    }
  } else if (LoRaMacConfirmQueueGetCnt() == 0) {
    MacCtx.NodeAckRequested = false;
    MacCtx.MacFlags.Bits.MlmeReq = 0;
  }
  return status;
}

// Sends an application frame. Its confirm reaches the client through the process step once all
// transmissions and windows are over.
LoRaMacStatus_t LoRaMacMcpsRequest(McpsReq_t* mcpsRequest) {
  MacRunning const running;
  if (mcpsRequest == nullptr) {
    return LORAMAC_STATUS_PARAMETER_INVALID;
  }
  mcpsRequest->ReqReturn.DutyCycleWaitTime = 0;
  if (LoRaMacIsBusy()) {
    return LORAMAC_STATUS_BUSY;
  }

  LoRaMacNvmDataGroup1_t& g1 = Nvm.MacGroup1;
  LoRaMacNvmDataGroup2_t& g2 = Nvm.MacGroup2;
  // A local copy, so the promotion to confirmed below does not change the caller's request.
  McpsReq_t request = *mcpsRequest;
  LoRaMacHeader_t macHdr;
  macHdr.Value = 0;
  // The confirm starts empty and failed; the exchange fills it in.
  memset(&MacCtx.McpsConfirm, 0, sizeof(MacCtx.McpsConfirm));
  MacCtx.McpsConfirm.Status = LORAMAC_EVENT_INFO_STATUS_ERROR;

  // A class C device that never heard the network asks for an
  // acknowledgement until it does.
  if (g2.NetworkActivation == ACTIVATION_TYPE_OTAA && g2.DeviceClass == CLASS_C &&
      !g2.DownlinkReceived && request.Type == MCPS_UNCONFIRMED) {
    request.Type = MCPS_CONFIRMED;
  }

  uint8_t fPort = 0;
  void* fBuffer = nullptr;
  uint16_t fBufferSize = 0;
  int8_t datarate = DR_0;
  bool readyToSend = false;
  switch (request.Type) {
    case MCPS_UNCONFIRMED:
      readyToSend = true;
      macHdr.Bits.MType = FRAME_TYPE_DATA_UNCONFIRMED_UP;
      fPort = request.Req.Unconfirmed.fPort;
      fBuffer = request.Req.Unconfirmed.fBuffer;
      fBufferSize = request.Req.Unconfirmed.fBufferSize;
      datarate = request.Req.Unconfirmed.Datarate;
      break;
    case MCPS_CONFIRMED:
      readyToSend = true;
      macHdr.Bits.MType = FRAME_TYPE_DATA_CONFIRMED_UP;
      // A promoted request keeps reading the fields of its unconfirmed form from the union.
      fPort = (mcpsRequest->Type == MCPS_UNCONFIRMED) ? request.Req.Unconfirmed.fPort
                                                      : request.Req.Confirmed.fPort;
      fBuffer = (mcpsRequest->Type == MCPS_UNCONFIRMED) ? request.Req.Unconfirmed.fBuffer
                                                        : request.Req.Confirmed.fBuffer;
      fBufferSize = (mcpsRequest->Type == MCPS_UNCONFIRMED) ? request.Req.Unconfirmed.fBufferSize
                                                            : request.Req.Confirmed.fBufferSize;
      datarate = (mcpsRequest->Type == MCPS_UNCONFIRMED) ? request.Req.Unconfirmed.Datarate
                                                         : request.Req.Confirmed.Datarate;
      break;
    default:
      // Multicast cannot be sent; a proprietary uplink has no frame
      // format this MAC could secure, so it is refused too.
      break;
  }

  int8_t minDr = (int8_t)GetPhy(PHY_MIN_TX_DR);
  bool useDatarate = false;
  // Without ADR the client's datarate is used, raised to the region's minimum.
  if (!g2.AdrCtrlOn) {
    datarate = (datarate < minDr) ? minDr : datarate;
    useDatarate = readyToSend;
  } else if (g2.NetworkActivation == ACTIVATION_TYPE_ABP && !g2.ChannelsDatarateChangedLinkAdrReq) {
    datarate = minDr;
    useDatarate = readyToSend;
  }
  // The datarate is verified before it is stored. A refused rate returns before anything is sent.
  if (useDatarate) {
    VerifyParams_t verify = {};
    verify.DatarateParams.Datarate = datarate;
    verify.DatarateParams.UplinkDwellTime = Params().UplinkDwellTime;
    if (!RegionVerify(Region(), &verify, PHY_TX_DR)) {
      return LORAMAC_STATUS_PARAMETER_INVALID;
    }
    g1.ChannelsDatarate = datarate;
  }

  // Multicast and proprietary requests end here, with nothing changed.
  if (!readyToSend) {
    return LORAMAC_STATUS_SERVICE_UNKNOWN;
  }

  // An Ack owed to a class B/C confirmed downlink is dropped once its time has passed.
  if (MacCtx.ResponseTimeoutStartTime != 0 &&
      TimerGetElapsedTime(MacCtx.ResponseTimeoutStartTime) > LORAMAC_CLASS_B_C_RESPONSE_TIMEOUT) {
    g1.SrvAckRequested = false;
  }

  // On failure no exchange starts and no confirm follows; the caller has only the returned status.
  LoRaMacStatus_t status = Send(&macHdr, fPort, fBuffer, fBufferSize);
  if (status == LORAMAC_STATUS_OK) {
    MacCtx.MacFlags.Bits.McpsReq = 1;
    MacCtx.McpsConfirm.McpsRequest = request.Type;
  } else {
    MacCtx.NodeAckRequested = false;
  }
  mcpsRequest->ReqReturn.DutyCycleWaitTime = MacCtx.DutyCycleWaitTime;
  return status;
}

// One step of the MAC: radio events, class B, the end of an exchange, indications, rejoins, the
// class C window and storing, in that order.
void LoRaMacProcess(void) {
  MacRunning const running;
  uint32_t mask;
  // The events are taken and cleared together, so an event that arrives during this step waits for
  // the next one.
  BoardCriticalSectionBegin(&mask);
  LoRaMacRadioEvents_t events;
  events.Value = LoRaMacRadioEvents.Value;
  LoRaMacRadioEvents.Value = 0;
  BoardCriticalSectionEnd(&mask);

  if (events.Value != 0) {
    ProcessRadioEvents(events);
  }

  // Class B runs after the radio events, which may have moved its slots.
  LoRaMacClassBProcess();

  // The end of an exchange: requests are refused while the confirms are handled and delivered.
  if (MacCtx.MacFlags.Bits.MacDone == 1) {
    MacCtx.AllowRequests = LORAMAC_REQUEST_HANDLING_OFF;
    // A refused frame ends the transmission state as well.
    if ((MacCtx.MacState & LORAMAC_RX_ABORT) != 0) {
      MacCtx.MacState &= ~(LORAMAC_RX_ABORT | LORAMAC_TX_RUNNING);
    }
    // Beacon acquisition suspends the retransmission logic for this step.
    if (!LoRaMacCheckForBeaconAcquisition()) {
      LoRaMacHandleMlmeRequest();
      LoRaMacHandleMcpsRequest();
    }
    LoRaMacHandleRequestEvents();
    MacCtx.AllowRequests = LORAMAC_REQUEST_HANDLING_ON;
    // The end of each exchange asks for the context to be stored.
    MacCtx.MacFlags.Bits.NvmHandle = 1;
  }

  // Indications come after confirms, so a client sees the confirm of its request first.
  LoRaMacHandleIndicationEvents();
  // Rejoins start only after the confirms, when the MAC is idle again.
  LoRaMacHandleRejoinEvents();

  // Only where the window has closed (after a frame, a timeout or an
  // uplink): a continuous reception still running, perhaps in the middle of
  // a frame, is left alone, or that frame would be lost.
  if (MacCtx.RxSlot == RX_SLOT_WIN_CLASS_C && Radio.GetStatus() == RF_IDLE) {
    OpenContinuousRxCWindow();
  }

  // The stop count before storing shows whether the client stopped the MAC inside its
  // NvmDataChange callback.
  uint32_t classCStops = MacCtx.ClassCStops;
  LoRaMacHandleNvm();
  // A client that stops and restarts the MAC while it stores the context
  // puts the radio to sleep: the class C window must listen again. (It is
  // not reopened otherwise: that would restart a reception under way.)
  if (MacCtx.ClassCStops != classCStops && IsClassCWindowToReopen()) {
    OpenContinuousRxCWindow();
  }
}
