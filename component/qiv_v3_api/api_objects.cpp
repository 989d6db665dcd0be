/*
 * Implements the `api` objects declared in api_objects.h. Most methods check their arguments, then
 * forward to an NVM service, a udrv_* driver or the AT command layer. They return true only when
 * that callee reports 0 (or AT_OK). The version and model getters read the store again on every
 * call into the object's own String and return a reference to it, so each get() replaces the text
 * an earlier caller holds. The anonymous-namespace helpers give the version texts and the alias
 * the same length and printable-character rules.
 */
#include "api_objects.h"

#include <string.h>

#include "atcmd.h"
#include "qiv_runtime.h"
#include "service_battery.h"
#include "service_nvm.h"
#include "udrv_flash.h"
#include "udrv_powersave.h"
#include "udrv_serial.h"
#include "udrv_system.h"
#include "udrv_wdt.h"
#ifdef QIV_LORA_SERVICES_LINKED
#include "service_lora.h"
#endif
#ifdef SUPPORT_BLE
#include "udrv_ble.h"
#endif

// Build-time texts of the image (shared with the version commands).
extern const char api_version[];
extern const char chip_id[];

// The single instance that every user program reaches the services through; the header declares it
// extern.
ZEMUnifiedApi api;

namespace {

// The stored size of each version and model text, which is also the longest new text accepted.
constexpr unsigned int version_text_size = 32;
constexpr unsigned int alias_size = 16;
constexpr unsigned int passwd_max = 8;

// A stored version text: 32 bytes read into a 33-byte buffer, so that a
// text of all 32 characters keeps its terminator.
void read_version_text(String &out, uint8_t (*getter)(char *, uint32_t)) {
  char text[version_text_size + 1];
  // Zeroing first means byte 32 is never written by the getter, which is given only 32 bytes, so
  // the text is always terminated.
  memset(text, 0, sizeof(text));
  // A failed read gives an empty text instead of whatever bytes the getter may have left.
  if (getter(text, version_text_size) != 0) {
    text[0] = '\0';
  }
  out = text;
}

// Declared ahead because write_version_text uses it before its definition.
bool printable(const String &s);

// A new version or model text: 1 to 32 printable characters.
bool write_version_text(const String &text, int32_t (*setter)(char const *, uint32_t)) {
  // For example, "1.2.3" (5 characters) is stored; "" or a 33-character text is refused; a text
  // with a tab (0x09) fails printable.
  if (text.length() < 1 || text.length() > version_text_size || !printable(text)) {
    return false;
  }
  // The setter gets the length without the terminator.
  return setter(text.c_str(), text.length()) == 0;
}

bool printable(const String &s) {
  for (unsigned int i = 0; i < s.length(); ++i) {
    char c = s.charAt(i);
    // Space to tilde only. Bytes 0x80 and up fail either way: they are negative where char is
    // signed and above 0x7E where it is unsigned.
    if (c < 0x20 || c > 0x7E) {
      return false;
    }
  }
  return true;
}

}  // namespace

void ZEMSystem::reboot() { udrv_system_reboot(); }

bool ZEMSystem::restoreDefault() {
  // The command's own handler: the same defaults, the same store, the same
  // restart, and the same way back when the store fails.
  char cmd[] = "AT+RESTORE";
  // A zeroed parameter block stands for the bare command with no arguments.
  stParam param{};
  return At_Restore(QIV_CHIP_CONSOLE_PORT, cmd, &param) == AT_OK;
}

bool ZEMSystem::sleep::all(uint32_t ms_time) { return udrv_sleep_ms(ms_time) == 0; }

bool ZEMSystem::sleep::cpu(uint32_t ms_time) { return udrv_sleep_ms_cpu(ms_time) == 0; }

#ifdef QIV_LORA_SERVICES_LINKED
bool ZEMSystem::sleep::lora() {
#ifdef QIV_LORA_P2P_LINKED
  // Only outside LoRaWAN work mode is a point-to-point reception stopped.
  if (service_lora_get_nwm() != SERVICE_LORAWAN) {
    // The reception's end as AT+PRECV=0 makes it; then the radio is idle.
    service_lora_p2p_recv(SERVICE_LORA_P2P_RX_STOP);
  }
#endif
  // Returning here does not restart a reception stopped above.
  if (service_lora_isbusy()) {
    return false;
  }
  service_lora_suspend();
  return true;
}
#endif

bool ZEMSystem::sleep::setup(gpio_intc_trigger_mode_t mode, uint32_t pin, gpio_pull_t pull) {
  // Anything outside these enum bounds returns false before the pin is touched.
  if (mode < GPIO_INTC_HIGH_LEVEL || mode > GPIO_INTC_RISING_FALLING_EDGE ||
      pull > GPIO_PULL_NONE) {
    return false;
  }
  // The pin is configured before the handler is registered; if registration fails, it stays an
  // input with this pull.
  udrv_gpio_init(pin, GPIO_DIR_IN, pull, GPIO_LOGIC_LOW);
  // The pin's interrupt itself ends the sleep; nothing more is done with it.
  if (udrv_gpio_register_isr(pin, [](uint32_t) {}) != 0) {
    return false;
  }
  // The trigger is set last, once a handler is in place.
  udrv_gpio_intc_trigger_mode(pin, mode);
  return true;
}

bool ZEMSystem::sleep::registerWakeupCallback(void (*callback)(void)) {
  // The hooks' last slot is the user program's; the system fills none.
  udrv_ps_wakeup_cb[UDRV_PS_CB_SLOTS - 1] = callback;
  return true;
}

bool ZEMSystem::wdt::enable(uint32_t reload_ms) { return udrv_wdt_enable(reload_ms) == 0; }

void ZEMSystem::wdt::reset() { udrv_wdt_feed(); }

uint8_t ZEMSystem::lpm::get() {
  // The stored value is narrowed to 8 bits.
  return static_cast<uint8_t>(service_nvm_get_auto_sleep_time_from_nvm());
}

bool ZEMSystem::lpm::set(uint8_t value) {
  // Only 0 and 1 are accepted; 2 returns false with nothing written.
  if (value > 1) {
    return false;
  }
  return service_nvm_set_auto_sleep_time_to_nvm(value) == 0;
}

uint8_t ZEMSystem::lpmlvl::get() { return service_nvm_get_auto_sleep_level_from_nvm(); }

bool ZEMSystem::lpmlvl::set(uint8_t level) {
  // 0 and 3 are refused before the store is touched.
  if (level < 1 || level > 2) {
    return false;
  }
  return service_nvm_set_auto_sleep_level_to_nvm(level) == 0;
}

const String &ZEMSystem::firmwareVersion::get() {
  // Re-read on every call; the reference stays valid as long as the object.
  read_version_text(ver, service_nvm_get_firmware_ver_from_nvm);
  return ver;
}

bool ZEMSystem::firmwareVersion::set(const String &text) {
  return write_version_text(text, service_nvm_set_firmware_ver_to_nvm);
}

const String &ZEMSystem::cliVersion::get() {
  read_version_text(ver, service_nvm_get_cli_ver_from_nvm);
  return ver;
}

bool ZEMSystem::cliVersion::set(const String &text) {
  return write_version_text(text, service_nvm_set_cli_ver_to_nvm);
}

// The build-time text is copied once, since it cannot change.
ZEMSystem::apiVersion::apiVersion() { ver = api_version; }

const String &ZEMSystem::apiVersion::get() { return ver; }

const String &ZEMSystem::modelId::get() {
  read_version_text(id, service_nvm_get_hwmodel_from_nvm);
  return id;
}

bool ZEMSystem::modelId::set(const String &text) {
  return write_version_text(text, service_nvm_set_hwmodel_to_nvm);
}

ZEMSystem::chipId::chipId() { id = chip_id; }

const String &ZEMSystem::chipId::get() { return id; }

bool ZEMSystem::pword::set(const String &passwd) {
  // Only the length, 1 to 8, is checked here.
  if (passwd.length() < 1 || passwd.length() > passwd_max) {
    return false;
  }
  return udrv_serial_set_passwd(passwd.c_str(), passwd.length()) == 0;
}

bool ZEMSystem::pword::lock() {
  udrv_serial_lock();
  return true;
}

bool ZEMSystem::pword::unlock() {
  udrv_serial_unlock();
  return true;
}

#ifdef QIV_BOARD_VOSTREL
bool ZEMSystem::atMode::add(const char *cmd, const char *usage, const char *title, PF_handle handle,
                            unsigned int perm) {
  // The title goes second and the usage fifth, with a cap of 255 arguments.
  return service_mode_cli_register(cmd, title, handle, 255, usage, perm);
}
#endif

float ZEMSystem::bat::get() {
  float volts = 0.0f;
  // A failed read yields 0.0, which a caller cannot tell apart from a real 0 V.
  if (service_battery_get_batt_level(&volts) != 0) {
    return 0.0f;
  }
  return volts;
}

String ZEMSystem::alias::get() {
  char text[alias_size + 1];
  memset(text, 0, sizeof(text));
  if (service_nvm_get_atcmd_alias_from_nvm(text, alias_size) != 0) {
    text[0] = '\0';
  }
  return String(text);
}

bool ZEMSystem::alias::set(const String &name) {
  if (name.length() < 1 || name.length() > alias_size || !printable(name)) {
    return false;
  }
  return service_nvm_set_atcmd_alias_to_nvm(name.c_str(), name.length()) == 0;
}

bool ZEMSystem::flash::get(uint32_t offset, uint8_t *buff, uint32_t len) {
  // Comparing len with the room left avoids overflow in offset+len. If the area were 4096 bytes,
  // offset 4000 with len 200 fails because 200 > 96.
  if (buff == nullptr || offset > QIV_CHIP_USER_DATA_SIZE ||
      len > QIV_CHIP_USER_DATA_SIZE - offset) {
    return false;
  }
  return udrv_flash_read(QIV_CHIP_USER_DATA_ADDR + offset, len, buff) == 0;
}

bool ZEMSystem::flash::set(uint32_t offset, const uint8_t *buff, uint32_t len) {
  // Unlike get(), a zero length is refused here.
  if (buff == nullptr || len == 0 || offset > QIV_CHIP_USER_DATA_SIZE ||
      len > QIV_CHIP_USER_DATA_SIZE - offset) {
    return false;
  }
  return udrv_flash_write(QIV_CHIP_USER_DATA_ADDR + offset, len, buff) == 0;
}

uint32_t ZEMSystem::flash::size() { return QIV_CHIP_USER_DATA_SIZE; }

bool ZEMSystem::timer::create(TimerID_E id, timer_handler handler, TimerMode_E mode) {
  // Modes numerically past HTMR_PERIODIC are refused.
  if (id >= TIMER_ID_MAX || handler == nullptr || mode > HTMR_PERIODIC) {
    return false;
  }
  return udrv_timer_create(id, handler, mode) == 0;
}

bool ZEMSystem::timer::start(TimerID_E id, uint32_t ms_time, void *data) {
  // A zero time is refused rather than passed to the driver.
  if (id >= TIMER_ID_MAX || ms_time == 0) {
    return false;
  }
  return udrv_timer_start(id, ms_time, data) == 0;
}

bool ZEMSystem::timer::stop(TimerID_E id) {
  if (id >= TIMER_ID_MAX) {
    return false;
  }
  return udrv_timer_stop(id) == 0;
}

bool ZEMSystem::scheduler::task::create() {
  // The loop task is only the busy-loop flag, so both calls always succeed.
  qiv_set_busy_loop(true);
  return true;
}

bool ZEMSystem::scheduler::task::destroy() {
  qiv_set_busy_loop(false);
  return true;
}

bool ZEMProtocol::registerHandler(const char *cmd, PF_handle handler, const char *usage) {
  // An empty name, a name longer than ATCMD_NAME_MAX_LEN, or a null usage is refused; the default
  // usage is "".
  if (cmd == nullptr || cmd[0] == '\0' || strlen(cmd) > ATCMD_NAME_MAX_LEN || handler == nullptr ||
      usage == nullptr) {
    return false;
  }
  // A row whose atCmd is null is free; any row with the same name makes this a duplicate.
  for (const at_cmd_cust_info &row : atcmd_cust_tbl) {
    if (row.atCmd != nullptr && strcmp(row.atCmd, cmd) == 0) {
      return false;
    }
  }
  // The usage text serves as both title and usage; the argument cap is ATCMD_MAX_ARGS.
  return service_mode_cli_register(cmd, usage, handler, ATCMD_MAX_ARGS, usage,
                                   ATCMD_PERM_READ | ATCMD_PERM_WRITE);
}

bool ZEMProtocol::deregisterHandler(const char *cmd) {
  if (cmd == nullptr) {
    return false;
  }
  for (at_cmd_cust_info &row : atcmd_cust_tbl) {
    if (row.atCmd != nullptr && strcmp(row.atCmd, cmd) == 0) {
      // Only the first match is cleared. Its null atCmd makes the row free, so the name can be
      // registered again.
      row = at_cmd_cust_info{};
      return true;
    }
  }
  return false;
}

bool ZEMProtocol::send(const uint8_t *data, uint32_t length) {
  if (data == nullptr) {
    return false;
  }
  // Every open port in AT mode, as the serial layer prints answers; the
  // bytes go as they are (a NUL among them too).
  bool sent = true;
  // Each port is judged on its own mode and lock state.
  for (uint32_t p = 0; p < SERIAL_MAX; ++p) {
    const SERIAL_PORT port = static_cast<SERIAL_PORT>(p);
    if (service_nvm_get_mode_type_from_nvm(port) != SERVICE_MODE_TYPE_CLI ||
        udrv_serial_get_lock_state(port) != SERIAL_WLOCK_OPEN) {
      continue;
    }
    // Length 0 writes nothing and still counts as sent. A failing port sets false but the
    // remaining ports are still written, and with no qualifying port the result is true.
    if (length != 0 && udrv_serial_write(port, data, length) < 0) {
      sent = false;
    }
  }
  return sent;
}
