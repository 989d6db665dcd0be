// Host board layer of the SX126x radio: pins, SPI, command framing, RTC with
// one alarm, critical section and delays, on the simulated chip. It has the
// shape of the module's own board glue (pads 8-11 SPI and NSS, 15 DIO1,
// 16 BUSY, 17 NRESET, 18 antenna power; TCXO on DIO3 at 1.7 V with a 10 ms
// start-up; DIO2 drives the RF switch).
#include <algorithm>
#include <memory>

#include "board.h"
#include "gpio-board.h"
#include "rtc-board.h"
#include "sim/sim.h"
#include "spi.h"
#include "sx126x-board.h"
#include "sx126x.h"
#include "sx126x_board_host.h"
#include "timer.h"

namespace {

// Pad numbers the radio layer uses. GpioMcuWrite and GpioMcuRead compare against these to send NSS
// and NRESET writes to the simulated chip and to read BUSY and DIO1 from it, instead of from the
// generic pin model.
constexpr PinNames kPadNss = P11;
constexpr PinNames kPadReset = P17;
constexpr PinNames kPadBusy = P16;
constexpr PinNames kPadDio1 = P15;
constexpr PinNames kPadAntPower = P18;
// Size of the pad table: real_pad accepts only 0..47, so NC or any other pin outside that range is
// ignored by every GPIO function here.
constexpr int kPads = 48;

// Passed as is to SX126xSetDio3AsTcxoCtrl: 640 × 15.625 us = 10000 us, the same time kTcxoWakeupMs
// reports in milliseconds.
constexpr uint32_t kTcxoTimeout = 640;  // 15.625 us units: 10 ms
constexpr uint32_t kTcxoWakeupMs = 10;
// In RTC ticks, as RtcGetMinimumTimeout returns it: 10 ticks at 32768 Hz is about 305 us.
constexpr uint32_t kMinimumTimeoutTicks = 10;
// RTC counter rate. All conversions below use integer math on it: 1000000 us of simulated time is
// exactly 32768 ticks.
constexpr uint64_t kRtcHz = 32768;

// Per-pad record. level is the last written level for outputs, or the last level seen by edge()
// for inputs. obj, handler and irq_mode are set by GpioMcuSetInterrupt. pending marks an edge that
// gpio_isr has not yet delivered.
struct PadState {
  bool output = false;
  int level = 0;
  IrqModes irq_mode = NO_IRQ;
  Gpio_t* obj = nullptr;
  GpioIrqHandler* handler = nullptr;
  bool pending = false;
};

// All board state in one object, so sx126x_board::reset can return every field to its default with
// a single assignment.
struct Board {
  sim::Sx126x::Config config{};
  std::unique_ptr<sim::Sx126x> chip;
  PadState pads[kPads];
  bool rtc_initialized = false;
  bool mcu_initialized = false;
  uint32_t context = 0;        // the counter value alarms are relative to
  uint64_t context_ticks = 0;  // the same, not wrapped
  // Handle of the scheduled alarm event, 0 when none. on_alarm clears it when the event fires, and
  // RtcStopAlarm cancels it.
  sim::EventId alarm = 0;
  // Read through sx126x_board::busy_timeouts and busy_wait_steps: how many times SX126xWaitOnBusy
  // gave up, and how many time jumps it made in all.
  uint32_t busy_timeouts = 0;
  uint64_t busy_wait_steps = 0;
  RadioOperatingModes_t mode = MODE_STDBY_RC;
  Gpio_t ant_power{};
};

// Heap-allocated on first use and never deleted, so the state is not destroyed at program exit.
// reset() reinitialises its contents in place.
Board& board() {
  static Board* b = new Board;
  return *b;
}

// Maps a pad to the simulator's port letter and bit, 16 pads per port: pad 17 is port 'B' bit 1,
// and pad 11 is port 'A' bit 11.
uint16_t sim_pin(int pad) { return sim::pin_id(static_cast<char>('A' + pad / 16), pad % 16); }

bool real_pad(PinNames pin) { return pin >= 0 && pin < kPads; }

// Converts simulated microseconds to 32768 Hz ticks, truncating: 1000 us gives 32768000 / 1000000
// = 32 ticks.
uint64_t rtc_ticks() { return sim::now() * kRtcHz / 1000000u; }

// GPIO interrupt handler shared by all pads. Each pad flagged by edge() is cleared before its
// handler runs, so an edge raised while the handler runs is kept for the next pass. The handler
// receives obj->Context, or null when no object is recorded.
void gpio_isr() {
  for (int pad = 0; pad < kPads; ++pad) {
    PadState& p = board().pads[pad];
    if (!p.pending) continue;
    p.pending = false;
    if (p.handler != nullptr) p.handler(p.obj != nullptr ? p.obj->Context : nullptr);
  }
}

// Stores the new level, then flags the pad and raises the shared GPIO interrupt only when the
// level really changed and matches the edge mode. Example: with IRQ_FALLING_EDGE, a change from 1
// to 0 is wanted and a change from 0 to 1 is not. A pad without a handler still has its level
// updated.
void edge(int pad, int level) {
  PadState& p = board().pads[pad];
  const int old = p.level;
  p.level = level;
  if (p.handler == nullptr || old == level) return;
  const bool rising = level == 1;
  const bool wanted = (p.irq_mode == IRQ_RISING_FALLING_EDGE) ||
                      (p.irq_mode == IRQ_RISING_EDGE && rising) ||
                      (p.irq_mode == IRQ_FALLING_EDGE && !rising);
  if (!wanted) return;
  p.pending = true;
  sim::irq_set_pending(sx126x_board::kGpioIrq);
}

// DIO1 changes arrive through the chip's own hook, installed in chip(), and not through the
// generic pin callback.
void on_dio1(void*, int level) { edge(kPadDio1, level); }

// Generic pin edges from the simulator. DIO1 and BUSY are skipped because their levels come
// straight from the chip. sim_pin gives each pad its own pin, so at most one pad matches.
void on_sim_pin_edge(void*, uint16_t pin, int level) {
  for (int pad = 0; pad < kPads; ++pad) {
    if (sim_pin(pad) == pin && pad != kPadDio1 && pad != kPadBusy) edge(pad, level);
  }
}

// Called on every GpioMcuSetInterrupt. All pads share this one interrupt line, and gpio_isr finds
// the pads that are flagged.
void enable_gpio_irq() {
  sim::irq_set_handler(sx126x_board::kGpioIrq, &gpio_isr);
  sim::irq_enable(sx126x_board::kGpioIrq, true);
}

void rtc_isr() { TimerIrqHandler(); }

// Called by the simulator at the alarm time. The event is then spent, so its handle is cleared
// before the RTC interrupt is raised, and RtcStopAlarm will not cancel it afterwards.
void on_alarm(void*, uint32_t) {
  board().alarm = 0;
  sim::irq_set_pending(sx126x_board::kRtcIrq);
}

// Bus time of a transaction: the bytes were clocked with interrupts held off
// (one NSS window is atomic for the radio), and the time is charged at once.
void spend_bus_time(uint32_t bytes) {
  // The previous mask is restored rather than cleared, so a call made inside a critical section
  // leaves interrupts masked. The total nanoseconds are rounded up to whole microseconds: 1500 ns
  // is charged as 2 us.
  const uint32_t primask = sim::get_primask();
  sim::set_primask(1);
  sim::cpu_spend_quiet((uint64_t{bytes} * sx126x_board::kSpiByteNs + 999) / 1000);
  sim::set_primask(primask);
}

// One byte over the radio SPI. Only the low 8 bits of SpiInOut's result are kept.
uint8_t xfer(uint8_t out) { return static_cast<uint8_t>(SpiInOut(&SX126x.Spi, out)); }

}  // namespace

// ------------------------------------------------------------ host knobs --

namespace sx126x_board {

// Only drops any existing chip and stores the config. The next chip() call builds a chip from it.
void configure(const sim::Sx126x::Config& config) {
  Board& b = board();
  b.chip.reset();
  b.config = config;
}

// Builds the chip on first use. When the config has device_id 1 and rng_seed 0, the seed is
// derived from the MCU unique id, the current time and the world seed, so each start draws
// different noise.
sim::Sx126x& chip() {
  Board& b = board();
  if (!b.chip) {
    if (b.config.device_id == 1 && b.config.rng_seed == 0) {
      // Default identity: the simulated MCU's unique id, the time of this
      // start (the noise it samples differs per start) and the world's seed.
      b.config.rng_seed = (uint64_t{sim::unique_id(0)} << 32) ^ sim::unique_id(1) ^
                          sim::unique_id(2) ^ (sim::now() * 0x9E3779B97F4A7C15ull) ^
                          (sim::world_seed() * 0xBF58476D1CE4E5B9ull);
    }
    b.chip = std::make_unique<sim::Sx126x>(b.config);
    // Without this hook DIO1 interrupts would never fire, because on_sim_pin_edge skips the DIO1
    // pad.
    b.chip->set_dio1_hook(&on_dio1, nullptr);
  }
  return *b.chip;
}

// A pending alarm is cancelled before the wipe; otherwise the event would still call on_alarm on
// the fresh state. Board{} also clears rtc_initialized and mcu_initialized, so the next
// BoardInitMcu runs RtcInit again.
void reset() {
  Board& b = board();
  if (b.alarm != 0) sim::cancel(b.alarm);
  b.chip.reset();
  b = Board{};
  b.config = sim::Sx126x::Config{};
}

uint32_t busy_timeouts() { return board().busy_timeouts; }

uint64_t busy_wait_steps() { return board().busy_wait_steps; }

}  // namespace sx126x_board

// ------------------------------------------------------- board basics --

void BoardInitMcu(void) {
  // RtcInit runs only on the first call. The SPI and pin setup is repeated on every call.
  Board& b = board();
  if (!b.mcu_initialized) {
    RtcInit();
  }
  SpiInit(&SX126x.Spi, SPI_1, P10, P9, P8, NC);
  SX126xIoInit();
  b.mcu_initialized = true;
}

void BoardResetMcu(void) { sim::system_reset(); }

// Saves the current mask in *mask for BoardCriticalSectionEnd. A nested section then restores the
// outer masked state instead of unmasking.
void BoardCriticalSectionBegin(uint32_t* mask) {
  *mask = sim::get_primask();
  sim::set_primask(1);
}

void BoardCriticalSectionEnd(uint32_t* mask) { sim::set_primask(*mask); }

// Milliseconds to microseconds in 64 bits, so large delays do not overflow: 5000 ms becomes
// 5000000 us.
void DelayMsMcu(uint32_t ms) { sim::cpu_spend(uint64_t{ms} * 1000); }

// ------------------------------------------------------------------ SPI --

void SpiInit(Spi_t* obj, SpiId_t spiId, PinNames mosi, PinNames miso, PinNames sclk, PinNames nss) {
  obj->SpiId = spiId;
  obj->Mosi.pin = mosi;
  obj->Miso.pin = miso;
  obj->Sclk.pin = sclk;
  // NSS is driven by the radio layer itself (pad 11).
  obj->Nss.pin = (nss == NC) ? kPadNss : nss;
  // Creates the simulated chip here if configure() or reset() left none, so it exists before the
  // first transfer.
  sx126x_board::chip();
}

void SpiDeInit(Spi_t* obj) { (void)obj; }

uint16_t SpiInOut(Spi_t* obj, uint16_t outData) {
  (void)obj;
  // obj is ignored because there is one radio on the bus. Bits of outData above the low 8 are
  // dropped.
  return sx126x_board::chip().spi_transfer(static_cast<uint8_t>(outData & 0xFF));
}

// ----------------------------------------------------------------- GPIO --

void GpioMcuInit(Gpio_t* obj, PinNames pin, PinModes mode, PinConfigs config, PinTypes type,
                 uint32_t value) {
  (void)config;
  // The pin is stored even when it is out of range, so later calls can recognise it and ignore it.
  // An output pin writes its initial value at once, so NSS and NRESET reach the chip at init.
  // Modes other than input and output leave the pad untouched.
  obj->pin = pin;
  if (!real_pad(pin)) return;
  obj->pinIndex = static_cast<uint16_t>(pin);
  PadState& p = board().pads[pin];
  if (mode == PIN_INPUT) {
    obj->pull = type;
    p.output = false;
  } else if (mode == PIN_OUTPUT) {
    p.output = true;
    GpioMcuWrite(obj, value);
  }
}

void GpioMcuSetInterrupt(Gpio_t* obj, IrqModes irqMode, IrqPriorities irqPriority,
                         GpioIrqHandler* irqHandler) {
  (void)irqPriority;
  // Null handlers, unknown pads, NO_IRQ and any other mode are rejected without changing anything.
  if (irqHandler == nullptr || !real_pad(obj->pin)) return;
  if (irqMode != IRQ_RISING_EDGE && irqMode != IRQ_FALLING_EDGE &&
      irqMode != IRQ_RISING_FALLING_EDGE)
    return;
  obj->IrqHandler = irqHandler;
  PadState& p = board().pads[obj->pin];
  p.obj = obj;
  p.handler = irqHandler;
  p.irq_mode = irqMode;
  // Samples the current level, so the first edge() compares against the real level and not against
  // a stale 0.
  p.level = static_cast<int>(GpioMcuRead(obj));
  // For pads other than DIO1, the one generic edge callback serves every pad. DIO1 already arrives
  // through the chip hook.
  if (obj->pin != kPadDio1) sim::pin_set_edge_handler(&on_sim_pin_edge, nullptr);
  enable_gpio_irq();
}

void GpioMcuWrite(Gpio_t* obj, uint32_t value) {
  if (!real_pad(obj->pin)) return;
  // Any nonzero value is level 1. NSS and NRESET are forwarded to the chip before the generic pin
  // output, so the chip sees select and reset as soon as the pad changes.
  const int level = value != 0 ? 1 : 0;
  board().pads[obj->pin].level = level;
  if (obj->pin == kPadNss) {
    sx126x_board::chip().set_nss(level);
  } else if (obj->pin == kPadReset) {
    sx126x_board::chip().set_nreset(level);
  }
  sim::pin_output(sim_pin(obj->pin), level);
}

uint32_t GpioMcuRead(Gpio_t* obj) {
  if (!real_pad(obj->pin)) return 0;
  // BUSY and DIO1 come from the chip's live state. Other pads return their stored level when
  // configured as outputs, and the simulator's input level otherwise. Unknown pads read 0.
  if (obj->pin == kPadBusy) return static_cast<uint32_t>(sx126x_board::chip().busy());
  if (obj->pin == kPadDio1) return static_cast<uint32_t>(sx126x_board::chip().dio1());
  const PadState& p = board().pads[obj->pin];
  return static_cast<uint32_t>(p.output ? p.level : sim::pin_input(sim_pin(obj->pin)));
}

// ------------------------------------------------- radio board interface --

void SX126xIoInit(void) {
  // NSS and NRESET start high (deselected, out of reset). BUSY and DIO1 are inputs. Antenna power
  // is driven high at once.
  GpioInit(&SX126x.Spi.Nss, kPadNss, PIN_OUTPUT, PIN_PUSH_PULL, PIN_NO_PULL, 1);
  GpioInit(&SX126x.Reset, kPadReset, PIN_OUTPUT, PIN_PUSH_PULL, PIN_NO_PULL, 1);
  GpioInit(&SX126x.BUSY, kPadBusy, PIN_INPUT, PIN_PUSH_PULL, PIN_NO_PULL, 0);
  GpioInit(&SX126x.DIO1, kPadDio1, PIN_INPUT, PIN_PUSH_PULL, PIN_NO_PULL, 0);
  GpioInit(&board().ant_power, kPadAntPower, PIN_OUTPUT, PIN_PUSH_PULL, PIN_NO_PULL, 1);
}

void SX126xIoIrqInit(DioIrqHandler dioIrq) {
  // Rising edge only: the handler runs when DIO1 goes high, not when the chip clears it.
  GpioSetInterrupt(&SX126x.DIO1, IRQ_RISING_EDGE, IRQ_HIGH_PRIORITY, dioIrq);
}

void SX126xIoTcxoInit(void) { SX126xSetDio3AsTcxoCtrl(TCXO_CTRL_1_7V, kTcxoTimeout); }

uint32_t SX126xGetBoardTcxoWakeupTime(void) { return kTcxoWakeupMs; }

void SX126xIoRfSwitchInit(void) { SX126xSetDio2AsRfSwitchCtrl(true); }

RadioOperatingModes_t SX126xGetOperatingMode(void) { return board().mode; }

void SX126xSetOperatingMode(RadioOperatingModes_t mode) { board().mode = mode; }

void SX126xReset(void) {
  // Reset pulse: 10 ms before, NRESET low for 20 ms, then 10 ms after release. Each delay is
  // charged as simulated CPU time.
  DelayMsMcu(10);
  GpioWrite(&SX126x.Reset, 0);
  DelayMsMcu(20);
  GpioWrite(&SX126x.Reset, 1);
  DelayMsMcu(10);
}

void SX126xWaitOnBusy(void) {
  // The MCU sleeps until BUSY falls: one move of time to the edge the chip
  // has scheduled, not a poll.
  const sim::time_us start = sim::now();
  // The wait is capped at kBusyLimitUs from entry. Past that, the counter and the log record a
  // stuck BUSY, and the call returns with BUSY still high.
  const sim::time_us limit = start + sx126x_board::kBusyLimitUs;
  while (GpioRead(&SX126x.BUSY) == 1) {
    if (sim::now() >= limit) {
      ++board().busy_timeouts;
      sim::log("sx126x board: radio BUSY stuck high for %llu us, giving up",
               static_cast<unsigned long long>(sim::now() - start));
      return;
    }
    // Jumps straight to the chip's predicted BUSY fall, clamped to the limit. If that time has
    // already passed, it spends 0 and loops to read BUSY again.
    const sim::time_us edge = std::min(sx126x_board::chip().busy_falls_at(), limit);
    ++board().busy_wait_steps;
    sim::cpu_spend_quiet(edge > sim::now() ? edge - sim::now() : 0);
  }
}

void SX126xWakeup(void) {
  // An NSS-framed GetStatus (opcode plus one dummy byte) reaches the chip. The call then waits for
  // BUSY and records STDBY_RC as the driver's mode.
  GpioWrite(&SX126x.Spi.Nss, 0);
  xfer(RADIO_GET_STATUS);
  xfer(0x00);
  GpioWrite(&SX126x.Spi.Nss, 1);
  spend_bus_time(2);
  SX126xWaitOnBusy();
  SX126xSetOperatingMode(MODE_STDBY_RC);
}

void SX126xWriteCommand(RadioCommands_t command, uint8_t* buffer, uint16_t size) {
  // Framing used by every transfer below: ready check, NSS low, opcode, payload, NSS high, bus
  // time, then a BUSY wait. For SET_SLEEP the final BUSY wait is skipped.
  SX126xCheckDeviceReady();
  GpioWrite(&SX126x.Spi.Nss, 0);
  xfer(static_cast<uint8_t>(command));
  for (uint16_t i = 0; i < size; i++) xfer(buffer[i]);
  GpioWrite(&SX126x.Spi.Nss, 1);
  spend_bus_time(1u + size);
  if (command != RADIO_SET_SLEEP) SX126xWaitOnBusy();
}

uint8_t SX126xReadCommand(RadioCommands_t command, uint8_t* buffer, uint16_t size) {
  SX126xCheckDeviceReady();
  GpioWrite(&SX126x.Spi.Nss, 0);
  xfer(static_cast<uint8_t>(command));
  // The byte clocked in right after the opcode is the chip's status, and it is returned. 2+size
  // bytes are charged: size 2 costs 4 bytes of bus time.
  const uint8_t status = xfer(0x00);
  for (uint16_t i = 0; i < size; i++) buffer[i] = xfer(0x00);
  GpioWrite(&SX126x.Spi.Nss, 1);
  spend_bus_time(2u + size);
  SX126xWaitOnBusy();
  return status;
}

void SX126xWriteRegisters(uint16_t address, uint8_t* buffer, uint16_t size) {
  SX126xCheckDeviceReady();
  GpioWrite(&SX126x.Spi.Nss, 0);
  xfer(RADIO_WRITE_REGISTER);
  // The address goes high byte first: 0x0740 is sent as 0x07 then 0x40. 3+size bytes are charged.
  xfer(static_cast<uint8_t>((address & 0xFF00) >> 8));
  xfer(static_cast<uint8_t>(address & 0x00FF));
  for (uint16_t i = 0; i < size; i++) xfer(buffer[i]);
  GpioWrite(&SX126x.Spi.Nss, 1);
  spend_bus_time(3u + size);
  SX126xWaitOnBusy();
}

void SX126xWriteRegister(uint16_t address, uint8_t value) {
  SX126xWriteRegisters(address, &value, 1);
}

void SX126xReadRegisters(uint16_t address, uint8_t* buffer, uint16_t size) {
  SX126xCheckDeviceReady();
  GpioWrite(&SX126x.Spi.Nss, 0);
  xfer(RADIO_READ_REGISTER);
  xfer(static_cast<uint8_t>((address & 0xFF00) >> 8));
  xfer(static_cast<uint8_t>(address & 0x00FF));
  // One dummy byte is clocked after the address before data arrives, hence 4+size bytes of bus
  // time.
  xfer(0);
  for (uint16_t i = 0; i < size; i++) buffer[i] = xfer(0);
  GpioWrite(&SX126x.Spi.Nss, 1);
  spend_bus_time(4u + size);
  SX126xWaitOnBusy();
}

uint8_t SX126xReadRegister(uint16_t address) {
  uint8_t data = 0;
  SX126xReadRegisters(address, &data, 1);
  return data;
}

void SX126xWriteBuffer(uint8_t offset, uint8_t* buffer, uint8_t size) {
  SX126xCheckDeviceReady();
  GpioWrite(&SX126x.Spi.Nss, 0);
  // The offset is a single byte and size is a uint8_t, so one call moves at most 255 bytes. The
  // uint16_t index cannot wrap on that count.
  xfer(RADIO_WRITE_BUFFER);
  xfer(offset);
  for (uint16_t i = 0; i < size; i++) xfer(buffer[i]);
  GpioWrite(&SX126x.Spi.Nss, 1);
  spend_bus_time(2u + size);
  SX126xWaitOnBusy();
}

void SX126xReadBuffer(uint8_t offset, uint8_t* buffer, uint8_t size) {
  SX126xCheckDeviceReady();
  GpioWrite(&SX126x.Spi.Nss, 0);
  xfer(RADIO_READ_BUFFER);
  xfer(offset);
  // Same layout as a register read: opcode, offset, one dummy byte, then data, for 3+size bytes of
  // bus time.
  xfer(0);
  for (uint16_t i = 0; i < size; i++) buffer[i] = xfer(0);
  GpioWrite(&SX126x.Spi.Nss, 1);
  spend_bus_time(3u + size);
  SX126xWaitOnBusy();
}

// Always uses the 40 us ramp.
void SX126xSetRfTxPower(int8_t power) { SX126xSetTxParams(power, RADIO_RAMP_40_US); }

// The variant comes from the simulated chip, not from a board strap.
uint8_t SX126xGetDeviceId(void) { return sx126x_board::chip().variant(); }

void SX126xAntSwOn(void) {}

void SX126xAntSwOff(void) {}

uint32_t SX126xGetDio1PinState(void) { return GpioRead(&SX126x.DIO1); }

// ------------------------------------------------------------------ RTC --

void RtcInit(void) {
  Board& b = board();
  // Guarded, so a second call keeps the existing context. The first call starts the context at the
  // current tick count.
  if (b.rtc_initialized) return;
  sim::irq_set_handler(sx126x_board::kRtcIrq, &rtc_isr);
  sim::irq_enable(sx126x_board::kRtcIrq, true);
  b.context_ticks = rtc_ticks();
  b.context = static_cast<uint32_t>(b.context_ticks);
  b.rtc_initialized = true;
}

uint32_t RtcSetTimerContext(void) {
  Board& b = board();
  // context is the wrapped 32-bit value that timers compare with. context_ticks keeps the full
  // count, so RtcSetAlarm still computes the right absolute time after the 32-bit counter wraps.
  b.context_ticks = rtc_ticks();
  b.context = static_cast<uint32_t>(b.context_ticks);
  return b.context;
}

uint32_t RtcGetTimerContext(void) { return board().context; }

uint32_t RtcGetMinimumTimeout(void) { return kMinimumTimeoutTicks; }

uint32_t RtcMs2Tick(TimerTime_t milliseconds) {
  // Exact integer conversion, saturated: a duration too long for the counter
  // is the longest one.
  const uint64_t ticks = uint64_t{milliseconds} * kRtcHz / 1000u;
  // Example: 1000 ms gives 32768000 / 1000 = 32768 ticks.
  return ticks > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(ticks);
}

TimerTime_t RtcTick2Ms(uint32_t tick) {
  // Truncates: 1 tick is 1000/32768 = 0 ms, and 33 ticks are 1 ms.
  return static_cast<TimerTime_t>(uint64_t{tick} * 1000u / kRtcHz);
}

void RtcSetAlarm(uint32_t timeout) {
  Board& b = board();
  RtcStopAlarm();
  // The alarm is relative to the last timer context, not to now. The previous alarm and any
  // pending RTC interrupt are cleared first.
  const uint64_t at_tick = b.context_ticks + timeout;
  // Ticks to microseconds rounded up, so the alarm never fires before its tick: context_ticks 0
  // and timeout 1 give (1000000+32767)/32768 = 31 us.
  const sim::time_us at = (at_tick * 1000000u + kRtcHz - 1) / kRtcHz;
  b.alarm = sim::schedule(at, &on_alarm, nullptr);
}

void RtcStopAlarm(void) {
  Board& b = board();
  if (b.alarm != 0) {
    sim::cancel(b.alarm);
    b.alarm = 0;
  }
  // Also clears a pending RTC interrupt, which drops an alarm that fired but was not yet serviced.
  sim::irq_clear_pending(sx126x_board::kRtcIrq);
}

// Wraps at 2^32 ticks, about 36.4 hours of simulated time.
uint32_t RtcGetTimerValue(void) { return static_cast<uint32_t>(rtc_ticks()); }

uint32_t RtcGetTimerElapsedTime(void) {
  // Unsigned subtraction, so the result stays right across one wrap of the 32-bit counter.
  return static_cast<uint32_t>(rtc_ticks()) - board().context;
}

uint32_t RtcGetCalendarTime(uint16_t* milliseconds) {
  // Seconds and milliseconds since simulated time zero: 2500000 us gives 2 s and 500 ms.
  const uint64_t ms = sim::now() / 1000u;
  *milliseconds = static_cast<uint16_t>(ms % 1000u);
  return static_cast<uint32_t>(ms / 1000u);
}

void RtcBkupWrite(uint32_t data0, uint32_t data1) {
  // Two words in the simulator's retained store, seconds word first. RtcBkupRead returns them in
  // the same order.
  sim::retained_write(sx126x_board::kBkupSecondsWord, data0);
  sim::retained_write(sx126x_board::kBkupSubSecondsWord, data1);
}

void RtcBkupRead(uint32_t* data0, uint32_t* data1) {
  *data0 = sim::retained_read(sx126x_board::kBkupSecondsWord);
  *data1 = sim::retained_read(sx126x_board::kBkupSubSecondsWord);
}

TimerTime_t RtcTempCompensation(TimerTime_t period, float temperature) {
  (void)temperature;
  // Temperature is ignored and the period is returned unchanged.
  return period;
}
