/*
 * Supplies the region code with a clock, LBT settings and a Radio whose answers a test sets
 * through the globals in fake and whose calls are logged in fake::radio. Every Radio operation
 * increments radio.TotalCalls. Tuning, configuration, airtime, receive and payload-limit calls
 * also append their arguments to lists that a test reads back, often through back(). Reset returns
 * all globals to their starting values; since the lists only grow, a test that skips it sees the
 * calls of the test before.
 */
#include "fakes.h"

#include "RegionLbt.h"
#include "utilities.h"

namespace fake {

RadioState radio;
TimerTime_t now = 0;
// Left empty until Reset; randr in random.cpp then answers its lower bound, as it also does for
// any value this function returns outside min..max.
std::function<int32_t(int32_t, int32_t)> random;
int32_t lbt = 0;
int16_t lbtRssi = -80;
uint32_t lbtScanTime = 5;

void Reset() {
  radio = RadioState{};
  now = 0;
  // By default every draw yields its lower bound, e.g. randr(0, 7) gives 0, so channel choice is
  // repeatable unless a test installs its own function.
  random = [](int32_t min, int32_t) { return min; };
  lbt = 0;
  lbtRssi = -80;
  lbtScanTime = 5;
}

}  // namespace fake

using fake::radio;

TimerTime_t TimerGetCurrentTime(void) { return fake::now; }

// A past time of 0 counts as no elapsed time; otherwise the answer is the difference from
// fake::now, e.g. now 1000 and past 400 give 600.
TimerTime_t TimerGetElapsedTime(TimerTime_t past) { return (past == 0) ? 0 : fake::now - past; }

int32_t service_lora_get_lbt(void) { return fake::lbt; }

int16_t service_lora_get_lbt_rssi(void) { return fake::lbtRssi; }

uint32_t service_lora_get_lbt_scantime(void) { return fake::lbtScanTime; }

namespace {

void Init(RadioEvents_t*) { radio.TotalCalls++; }

RadioState_t GetStatus() {
  radio.TotalCalls++;
  return radio.Status;
}

void SetModem(RadioModems_t) { radio.TotalCalls++; }

void SetChannel(uint32_t freq) {
  radio.TotalCalls++;
  radio.Channels.push_back(freq);
}

// Free when the energy heard on the frequency stays below the threshold.
bool IsChannelFree(uint32_t freq, uint32_t rxBandwidth, int16_t rssiThresh,
                   uint32_t maxCarrierSenseTime) {
  radio.TotalCalls++;
  radio.ChannelFreeCalls.push_back({freq, rxBandwidth, rssiThresh, maxCarrierSenseTime});
  auto it = radio.ChannelEnergy.find(freq);
  // A frequency without an entry in ChannelEnergy hears NoiseFloor. The comparison is strict, so
  // energy equal to the threshold (-80 against -80) counts as busy.
  int16_t rssi = (it != radio.ChannelEnergy.end()) ? it->second : radio.NoiseFloor;
  return rssi < rssiThresh;
}

uint32_t Random() {
  radio.TotalCalls++;
  return 0;
}

void SetRxConfig(RadioModems_t modem, uint32_t bandwidth, uint32_t datarate, uint8_t coderate,
                 uint32_t bandwidthAfc, uint16_t preambleLen, uint16_t symbTimeout, bool fixLen,
                 uint8_t payloadLen, bool crcOn, bool, uint8_t, bool iqInverted,
                 bool rxContinuous) {
  radio.TotalCalls++;
  // The unnamed bool and uint8_t arguments are not recorded, so tests cannot check them.
  radio.RxConfigs.push_back({modem, bandwidth, datarate, coderate, bandwidthAfc, preambleLen,
                             symbTimeout, fixLen, payloadLen, crcOn, iqInverted, rxContinuous});
}

void SetTxConfig(RadioModems_t modem, int8_t power, uint32_t fdev, uint32_t bandwidth,
                 uint32_t datarate, uint8_t coderate, uint16_t preambleLen, bool, bool, bool,
                 uint8_t, bool, uint32_t timeout) {
  radio.TotalCalls++;
  radio.TxConfigs.push_back(
      {modem, power, fdev, bandwidth, datarate, coderate, preambleLen, timeout});
}

bool CheckRfFrequency(uint32_t frequency) {
  radio.TotalCalls++;
  return frequency >= radio.MinFrequency && frequency <= radio.MaxFrequency;
}

uint32_t TimeOnAir(RadioModems_t modem, uint32_t bandwidth, uint32_t datarate, uint8_t coderate,
                   uint16_t preambleLen, bool, uint8_t payloadLen, bool) {
  radio.TotalCalls++;
  radio.TimeOnAirs.push_back({modem, bandwidth, datarate, coderate, preambleLen, payloadLen});
  // The answer is TimeOnAirMs whatever the arguments are; the arguments are only recorded.
  return radio.TimeOnAirMs;
}

void Send(uint8_t*, uint8_t) { radio.TotalCalls++; }

void Sleep() {
  radio.TotalCalls++;
  radio.SleepCalls++;
}

void Standby() { radio.TotalCalls++; }

void Rx(uint32_t timeout) {
  radio.TotalCalls++;
  radio.RxCalls.push_back(timeout);
}

void StartCad() { radio.TotalCalls++; }

void SetTxContinuousWave(uint32_t, int8_t, uint16_t) { radio.TotalCalls++; }

int16_t Rssi(RadioModems_t) {
  radio.TotalCalls++;
  return radio.NoiseFloor;
}

void Write(uint32_t, uint8_t) { radio.TotalCalls++; }

uint8_t Read(uint32_t) {
  radio.TotalCalls++;
  return 0;
}

void WriteBuffer(uint32_t, uint8_t*, uint8_t) { radio.TotalCalls++; }

void ReadBuffer(uint32_t, uint8_t*, uint8_t) { radio.TotalCalls++; }

void SetMaxPayloadLength(RadioModems_t modem, uint8_t max) {
  radio.TotalCalls++;
  radio.MaxPayloadLengths.push_back({modem, max});
}

void SetPublicNetwork(bool) { radio.TotalCalls++; }

uint32_t GetWakeupTime() {
  radio.TotalCalls++;
  return radio.WakeupTime;
}

void IrqProcess() { radio.TotalCalls++; }

void RxBoosted(uint32_t) { radio.TotalCalls++; }

void SetRxDutyCycle(uint32_t, uint32_t) { radio.TotalCalls++; }

}  // namespace

// This is positional aggregate initialisation, so the functions must follow the member order of
// Radio_s, or a call would reach the wrong function.
const struct Radio_s Radio = {
    Init,
    GetStatus,
    SetModem,
    SetChannel,
    IsChannelFree,
    Random,
    SetRxConfig,
    SetTxConfig,
    CheckRfFrequency,
    TimeOnAir,
    Send,
    Sleep,
    Standby,
    Rx,
    StartCad,
    SetTxContinuousWave,
    Rssi,
    Write,
    Read,
    WriteBuffer,
    ReadBuffer,
    SetMaxPayloadLength,
    SetPublicNetwork,
    GetWakeupTime,
    IrqProcess,
    RxBoosted,
    SetRxDutyCycle,
};
