/*
 * Stands in, for host tests, for the serial layer, configuration store, line editor, clock, power
 * save, flash, timers, watchdog, GPIO, converter and custom AT table that the user API calls. All
 * of these share one `world` object, which tests fill before a call and inspect after it. Each
 * call logs a text line or records its arguments, then answers from a result field the test chose,
 * such as setter_result, getter_result or sleep_result. Time moves only through udrv_delay_ms,
 * which also delivers each port's scheduled bytes. reset() must run before each test, because
 * every piece of state here is global and outlives a test.
 */
#include "api_fakes.h"

#include <string.h>

#include "qiv_runtime.h"
#include "service_mode_cli.h"
#include "udrv_adc.h"
#include "udrv_powersave.h"
#include "udrv_delay.h"
#include "udrv_flash.h"
#include "udrv_gpio.h"
#include "udrv_rtc.h"
#include "udrv_system.h"
#include "udrv_timer.h"
#include "udrv_wdt.h"
#include "atcmd.h"

namespace apifake {

// The one shared state; tests reach it through `using apifake::world`.
World world;

// Assigning World{} does not touch the custom AT table, the wakeup hooks or no_busy_loop, which
// live outside World, so each is cleared here by hand.
void reset() {
  world = World{};
  for (at_cmd_cust_info &row : atcmd_cust_tbl) {
    row = at_cmd_cust_info{};
  }
  for (udrv_ps_cb &cb : udrv_ps_wakeup_cb) {
    cb = nullptr;
  }
  // Overwrites the zeroed mode array so every port starts in custom mode, whatever value zero has
  // in the enum.
  for (int p = 0; p < SERIAL_MAX; ++p) {
    world.mode[p] = SERVICE_MODE_TYPE_CUSTOM;
  }
  no_busy_loop = false;
}

}  // namespace apifake

using apifake::world;

// Defined outside the namespace, with its inverse setter below: qiv_set_busy_loop(true) leaves
// no_busy_loop false.
volatile bool no_busy_loop = false;
void qiv_set_busy_loop(bool on) { no_busy_loop = !on; }
// A const at namespace scope has internal linkage in C++; these extern declarations give the two
// definitions below external linkage.
extern const char api_version[];
extern const char chip_id[];
const char api_version[] = "3.2.11";
const char chip_id[] = "stm32wle5xx";

// ---- Serial layer ----

void udrv_serial_enable(SERIAL_PORT port) { world.log.push_back("enable " + std::to_string(port)); }

// Records every argument in inits, so a test can check the port, the baud and the framing as well
// as the order in the log.
void udrv_serial_init(SERIAL_PORT port, uint32_t baudrate, SERIAL_WORD_LEN_E datalen,
                      SERIAL_STOP_BIT_E stop, SERIAL_PARITY_E parity,
                      SERIAL_WIRE_MODE_E wire_mode) {
  world.log.push_back("init " + std::to_string(port));
  world.inits.push_back({port, baudrate, datalen, stop, parity, wire_mode});
}

// Checks run in order: port range, then lock, then empty input, then missing hardware. A locked
// port given null data therefore answers -UDRV_TEMP_LOCKED, not -UDRV_INTERNAL_ERR.
int32_t udrv_serial_write(SERIAL_PORT port, uint8_t const *data, uint32_t len) {
  if (port >= SERIAL_MAX) {
    return -UDRV_WRONG_ARG;
  }
  if (world.port[port].locked) {
    return -UDRV_TEMP_LOCKED;
  }
  if (data == nullptr || len == 0) {
    return -UDRV_INTERNAL_ERR;  // as the UART ports answer a write of nothing
  }
  if (world.port[port].no_hardware) {
    return 0;
  }
  world.port[port].tx.append(reinterpret_cast<const char *>(data), len);
  // The UART ports answer 0 for a write they took whole.
  return 0;
}

// Takes min(len, bytes waiting) from the front of rx. With rx "hello", reads of 3 give "hel", then
// 2, then 0.
int32_t udrv_serial_read(SERIAL_PORT port, uint8_t *buffer, uint32_t len) {
  std::string &rx = world.port[port].rx;
  uint32_t n = len < rx.size() ? len : static_cast<uint32_t>(rx.size());
  memcpy(buffer, rx.data(), n);
  rx.erase(0, n);
  return static_cast<int32_t>(n);
}

// The uint8_t cast keeps a byte such as 0xFF positive, so it cannot be mistaken for peek_result
// (-1 by default). The byte stays in rx.
int32_t udrv_serial_peek(SERIAL_PORT port) {
  const std::string &rx = world.port[port].rx;
  return rx.empty() ? world.port[port].peek_result : static_cast<uint8_t>(rx[0]);
}

int32_t udrv_serial_read_available(SERIAL_PORT port) {
  if (world.port[port].no_hardware) {
    return -UDRV_INTERNAL_ERR;
  }
  return static_cast<int32_t>(world.port[port].rx.size());
}

void udrv_serial_flush(SERIAL_PORT port) { ++world.port[port].flushes; }

void udrv_serial_lock(void) { ++world.locks; }

void udrv_serial_unlock(void) { ++world.unlocks; }

// Logs "passwd" even when refused; a nonzero setter_result leaves the old password in place.
int32_t udrv_serial_set_passwd(char const *passwd, uint32_t length) {
  world.log.push_back("passwd");
  if (world.setter_result != 0) {
    return world.setter_result;
  }
  world.passwd.assign(passwd, length);
  return 0;
}

// ---- Configuration store ----

uint32_t service_nvm_get_baudrate_from_nvm(void) { return world.baudrate; }

// Stores the value before answering, so a refused call still changes world.baudrate.
int32_t service_nvm_set_baudrate_to_nvm(uint32_t value) {
  world.log.push_back("baud " + std::to_string(value));
  world.baudrate = value;
  return world.setter_result;
}

SERVICE_MODE_TYPE service_nvm_get_mode_type_from_nvm(SERIAL_PORT port) { return world.mode[port]; }

// The factory modes of the image under test: its AT UART and the ports that
// are not UARTs take AT commands, the other UARTs start in custom mode.
SERVICE_MODE_TYPE service_nvm_default_mode_type(SERIAL_PORT port) {
  return port == QIV_CHIP_AT_UART || port > SERIAL_UART2 ? SERVICE_MODE_TYPE_CLI
                                                         : SERVICE_MODE_TYPE_CUSTOM;
}

// Logs first, so a refused change still shows in the log; the mode changes only when
// mode_set_result is 0.
int32_t service_nvm_set_mode_type_to_nvm(SERIAL_PORT port, SERVICE_MODE_TYPE mode_type) {
  world.log.push_back("mode " + std::to_string(port) + " " + std::to_string(mode_type));
  if (world.mode_set_result != 0) {
    return world.mode_set_result;
  }
  world.mode[port] = mode_type;
  return 0;
}

// Copies exactly size bytes and adds no terminator. A negative code is returned modulo 256; a len
// of 31 for a 32-byte field gets the overflow code.
static uint8_t get_text(char *buff, uint32_t len, const char *field, uint32_t size) {
  if (len < size) {
    return static_cast<uint8_t>(-UDRV_BUFF_OVERFLOW);
  }
  if (world.getter_result != 0) {
    return static_cast<uint8_t>(world.getter_result);
  }
  memcpy(buff, field, size);
  return 0;
}

uint8_t service_nvm_get_firmware_ver_from_nvm(char *buff, uint32_t len) {
  return get_text(buff, len, world.firmware_ver, 32);
}

uint8_t service_nvm_get_cli_ver_from_nvm(char *buff, uint32_t len) {
  return get_text(buff, len, world.cli_ver, 32);
}

uint8_t service_nvm_get_hwmodel_from_nvm(char *buff, uint32_t len) {
  return get_text(buff, len, world.hwmodel, 32);
}

// Going through int8_t turns the wrapped byte back into a negative number, e.g. -5 → 251 → -5.
int32_t service_nvm_get_atcmd_alias_from_nvm(char *buff, uint32_t len) {
  return static_cast<int8_t>(get_text(buff, len, world.alias, 16));
}

int32_t service_nvm_set_atcmd_alias_to_nvm(char const *buff, uint32_t len) {
  world.log.push_back("alias");
  if (world.setter_result != 0) {
    return world.setter_result;
  }
  // Clears all 16 bytes first so that a shorter alias leaves no tail from the one before.
  memset(world.alias, 0, sizeof(world.alias));
  memcpy(world.alias, buff, len);
  return 0;
}

uint32_t service_nvm_get_auto_sleep_time_from_nvm(void) { return world.auto_sleep_time; }

int32_t service_nvm_set_auto_sleep_time_to_nvm(uint32_t value) {
  world.log.push_back("lpm");
  world.auto_sleep_time = value;
  return world.setter_result;
}

uint8_t service_nvm_get_auto_sleep_level_from_nvm(void) { return world.auto_sleep_level; }

uint8_t service_nvm_set_auto_sleep_level_to_nvm(uint8_t level) {
  world.log.push_back("lpmlvl");
  world.auto_sleep_level = level;
  return static_cast<uint8_t>(world.setter_result);
}

// ---- Line editor, power save, system ----

void service_mode_cli_init(SERIAL_PORT port) { world.log.push_back("cli " + std::to_string(port)); }

// Only records the request; unlike udrv_delay_ms, it neither moves now_ms nor delivers bytes.
int32_t udrv_sleep_ms(uint32_t ms_time) {
  world.sleeps.push_back(ms_time);
  return world.sleep_result;
}

// Only counts, so the test goes on past the reboot.
void udrv_system_reboot(void) { ++world.reboots; }

// ---- Converter ----

UDRV_ADC_RESOLUTION udrv_adc_get_resolution(void) { return UDRV_ADC_RESOLUTION_10BIT; }

UDRV_ADC_MODE udrv_adc_get_mode(void) { return UDRV_ADC_MODE_3_3; }

// A nonzero adc_result leaves *value untouched. map::operator[] reads a pin never set as 0 and
// adds it to adc_raw.
int32_t udrv_adc_read(uint32_t pin, int16_t *value) {
  if (world.adc_result != 0) {
    return world.adc_result;
  }
  *value = world.adc_raw[pin];
  return 0;
}

uint32_t get_batt_table_size(void) { return 13; }

// ---- What the further members reach ----

namespace {
// Bytes whose time has come join the port's receive buffer.
void arrive(SERIAL_PORT port) {
  auto &pending = world.port[port].arriving;
  // The map is ordered by time, so chunks join rx in time order. With {5:"a", 10:"b"} at now 7,
  // "a" arrives and "b" waits.
  while (!pending.empty() && pending.begin()->first <= world.now_ms) {
    world.port[port].rx += pending.begin()->second;
    pending.erase(pending.begin());
  }
}
}  // namespace

uint64_t udrv_rtc_get_timestamp(RtcID_E) { return world.now_ms; }

// Advances the clock before delivering, so a 1 ms wait at 4 ms picks up bytes due at 5 ms on every
// port.
void udrv_delay_ms(uint32_t ms_time) {
  world.now_ms += ms_time;
  for (int p = 0; p < SERIAL_MAX; ++p) {
    arrive(static_cast<SERIAL_PORT>(p));
  }
}

bool udrv_serial_baudrate_supported(uint32_t baudrate) {
  // The STM32WLE5's UARTs: from 300 to 921600 bit/s.
  return baudrate >= 300 && baudrate <= 921600;
}

SERIAL_WLOCK_STATE service_nvm_get_lock_status_from_nvm(SERIAL_PORT port) {
  return world.port[port].lock_state;
}

// Any state other than SERIAL_WLOCK_OPEN sets locked, which makes writes answer -UDRV_TEMP_LOCKED.
// The state is stored even when setter_result refuses.
int32_t service_nvm_set_lock_status_to_nvm(SERIAL_PORT port, SERIAL_WLOCK_STATE state) {
  world.log.push_back("lock " + std::to_string(port) + " " + std::to_string(state));
  world.port[port].lock_state = state;
  world.port[port].locked = state != SERIAL_WLOCK_OPEN;
  return world.setter_result;
}

SERIAL_WLOCK_STATE udrv_serial_get_lock_state(SERIAL_PORT port) {
  return world.port[port].lock_state;
}

int32_t udrv_sleep_ms_cpu(uint32_t ms_time) {
  world.cpu_sleeps.push_back(ms_time);
  return world.sleep_result;
}

udrv_ps_cb udrv_ps_wakeup_cb[UDRV_PS_CB_SLOTS];

void udrv_gpio_init(uint32_t pin, gpio_dir_t dir, gpio_pull_t pull, gpio_logic_t) {
  world.gpio.push_back("init " + std::to_string(pin) + " " + std::to_string(dir) + " " +
                       std::to_string(pull));
}
// Logs the request even for a null handler, which gets -UDRV_WRONG_ARG.
int32_t udrv_gpio_register_isr(uint32_t pin, gpio_isr_func handler) {
  world.gpio.push_back("isr " + std::to_string(pin));
  return handler != nullptr ? 0 : -UDRV_WRONG_ARG;
}
void udrv_gpio_intc_trigger_mode(uint32_t pin, gpio_intc_trigger_mode_t mode) {
  world.gpio.push_back("trigger " + std::to_string(pin) + " " + std::to_string(mode));
}

// Over 32 bytes, the field is left untouched. Otherwise all 33 bytes are cleared, so byte 32
// always stays zero; a 32-byte value ends in a terminator.
static int32_t set_text(char (&field)[33], char const *buff, uint32_t len) {
  if (len > 32) {
    return -UDRV_WRONG_ARG;
  }
  memset(field, 0, sizeof field);
  memcpy(field, buff, len);
  return world.setter_result;
}
int32_t service_nvm_set_firmware_ver_to_nvm(char const *buff, uint32_t len) {
  return set_text(world.firmware_ver_set, buff, len);
}
int32_t service_nvm_set_cli_ver_to_nvm(char const *buff, uint32_t len) {
  return set_text(world.cli_ver_set, buff, len);
}
int32_t service_nvm_set_hwmodel_to_nvm(char const *buff, uint32_t len) {
  return set_text(world.hwmodel_set, buff, len);
}

// Bytes never written read as 0xFF.
int32_t udrv_flash_read(uint32_t addr, uint32_t len, uint8_t *buff) {
  for (uint32_t i = 0; i < len; ++i) {
    auto it = world.flash.find(addr + i);
    buff[i] = it == world.flash.end() ? 0xFF : it->second;
  }
  return 0;
}

// Overwrites byte by byte, without any erase step.
int32_t udrv_flash_write(uint32_t addr, uint32_t len, uint8_t const *buff) {
  for (uint32_t i = 0; i < len; ++i) {
    world.flash[addr + i] = buff[i];
  }
  return 0;
}

static int32_t fake_timer_create(TimerID_E id, timer_handler, TimerMode_E mode) {
  world.timers.push_back("create " + std::to_string(id) + " " + std::to_string(mode));
  return 0;
}
static int32_t fake_timer_start(TimerID_E id, uint32_t count, void *) {
  world.timers.push_back("start " + std::to_string(id) + " " + std::to_string(count));
  return 0;
}
static int32_t fake_timer_stop(TimerID_E id) {
  world.timers.push_back("stop " + std::to_string(id));
  return 0;
}
// The first entry of the table stays null; the other three log their calls and answer 0.
udrv_timer_api timer_driver = {nullptr, fake_timer_create, fake_timer_start, fake_timer_stop};

int32_t uhal_wdt_enable(uint32_t reload_ms) {
  world.wdt_enables.push_back(reload_ms);
  return world.wdt_result;
}
void uhal_wdt_feed(void) { ++world.wdt_feeds; }

// Counts every call. Only exactly "AT+RESTORE" with no arguments gets restore_result; anything
// else gets AT_ERROR.
int At_Restore(SERIAL_PORT, char *cmd, stParam *param) {
  ++world.restores;
  return strcmp(cmd, "AT+RESTORE") == 0 && param->argc == 0 ? world.restore_result : AT_ERROR;
}

at_cmd_cust_info atcmd_cust_tbl[ATCMD_CUST_TABLE_SIZE];

// Fills the first row whose atCmd is null and answers false when none is left. The same command
// registered twice takes two rows. maxargu and perm are cut to uint8_t.
bool service_mode_cli_register(const char *cmd, const char *title, PF_handle handle,
                               uint32_t maxargu, const char *usage, uint32_t perm) {
  for (at_cmd_cust_info &row : atcmd_cust_tbl) {
    if (row.atCmd == nullptr) {
      row = {cmd, title, handle, static_cast<uint8_t>(maxargu), usage, static_cast<uint8_t>(perm)};
      return true;
    }
  }
  return false;
}
