// api.ble and api.nfc: each verb forwards to the BLE driver, the serial
// driver of the BLE or NFC port, or the port's BLE operations.
#include <string.h>

#include "api_objects.h"
#include "fund_text.h"
#include "service_nvm.h"
#include "udrv_serial.h"
#ifdef SUPPORT_BLE
#include "udrv_ble.h"
#endif
#include "udrv_ble_port.h"

#ifdef SUPPORT_BLE
namespace {

// Twelve characters of address text, two hex digits for each of the six address bytes; the
// stored-address read asks for exactly this many, and each of them is checked as a hex digit.
constexpr uint8_t kMacTextLen = 12;
// Longest name accepted. The length scan stops at 30 characters, so a longer name counts as 30 and
// is refused without reading the rest of it.
constexpr uint8_t kNameMax = 29;

// A driver result of 0 means success; any other value, negative or positive, counts as failure.
bool ok(int32_t result) { return result == 0; }

}  // namespace

// ------------------------------------------------------------------ uart --

int32_t ZEMBle::ZEMBleUart::start(uint8_t adv_time) {
#if UDRV_BLE_PORT_EXTRAS
  // A pairing policy set since the serial service was added takes hold on
  // the service's characteristics when the mode starts again.
#if UDRV_BLE_PORT_PERMISSION
  bool const outdated = uhal_ble_serial_access_outdated();
#else
  // Without a permission call there is no pending policy to detect, so only the current mode
  // decides whether the mode is entered again.
  bool const outdated = false;
#endif
  // The mode is entered again only when the stack is in another mode or the policy changed.
  // Otherwise the running service and its links are left as they are.
  if (ble_current_service != DRV_BLE_UART_MODE || outdated) {
    udrv_ble_switch_service_mode(DRV_BLE_UART_MODE);
  }
#else
  // Without the port extras the whole stack is stopped and its services restarted on every start,
  // whatever mode was running.
  udrv_ble_stop();
  udrv_ble_services_start();
#endif
  // Returns the driver's own code, 0 on success, unlike the verbs below that turn it into a bool.
  return udrv_ble_advertising_start(adv_time);
}

// Stops the whole BLE driver, not only the serial service, and reports true whatever the driver
// did.
bool ZEMBle::ZEMBleUart::stop() {
  udrv_ble_stop();
  return true;
}

// A negative result from the serial layer passes through unchanged.
int32_t ZEMBle::ZEMBleUart::available() { return udrv_serial_read_available(SERIAL_BLE0); }

// A null buffer is refused before the port is called. The length goes to the port unchecked.
int32_t ZEMBle::ZEMBleUart::read(uint8_t *buffer, uint32_t length) {
  if (buffer == nullptr) {
    return -UDRV_WRONG_ARG;
  }
  const int32_t n = udrv_serial_read(SERIAL_BLE0, buffer, length);
  // Only positive counts are added to readCount, so an error or an empty read leaves it unchanged.
  if (n > 0) {
    readCount += static_cast<uint32_t>(n);
  }
  return n;
}

// A zero length is refused here, so a 0 answer from the port can only mean the whole buffer was
// sent.
int32_t ZEMBle::ZEMBleUart::write(const uint8_t *data, uint32_t length) {
  if (data == nullptr || length == 0) {
    return -UDRV_WRONG_ARG;
  }
  // The port answers 0 for notifications it sent whole.
  const int32_t result = udrv_serial_write(SERIAL_BLE0, data, length);
  // For example, a 20-byte write that the port sends whole returns 20. Any nonzero port result, a
  // negative error or a count, is returned unchanged.
  return result == 0 ? static_cast<int32_t>(length) : result;
}

// The pin goes to the port unchecked. Without the port extras the call always fails.
bool ZEMBle::ZEMBleUart::setPIN(const char *pin) {
#if UDRV_BLE_PORT_EXTRAS
  return ok(uhal_ble_set_pairing_key(pin));
#else
  (void)pin;
  return false;
#endif
}

// With only the port extras and no permission call, level 2 alone reports success, and nothing is
// sent to the port.
bool ZEMBle::ZEMBleUart::setPermission(uint8_t level) {
#if UDRV_BLE_PORT_PERMISSION
  return ok(uhal_ble_set_permission(level));
#elif UDRV_BLE_PORT_EXTRAS
  return level == 2;
#else
  (void)level;
  return false;
#endif
}

// -------------------------------------------------------------- settings --

void ZEMBle::ZEMBleSettings::blemode(ZEM_BLE_SERVICE_MODE mode) {
  // The value is cast straight across, so every ZEM_BLE_SERVICE_MODE must have the same number as
  // its drv_ble_service_mode.
  udrv_ble_switch_service_mode(static_cast<drv_ble_service_mode>(mode));
}

// The cached value changes only after the port accepts the power, so after a failure it still
// holds the last accepted setting.
bool ZEMBle::ZEMBleSettings::txPower::set(int8_t dbm) {
#if UDRV_BLE_PORT_EXTRAS
  if (!ok(uhal_ble_set_tx_power(dbm))) {
    return false;
  }
  value = dbm;
  return true;
#else
  (void)dbm;
  return false;
#endif
}

// As with the power, the cached interval follows only accepted values.
bool ZEMBle::ZEMBleSettings::advertiseInterval::set(uint32_t interval) {
#if UDRV_BLE_PORT_EXTRAS
  if (!ok(uhal_ble_set_adv_interval(interval))) {
    return false;
  }
  value = interval;
  return true;
#else
  (void)interval;
  return false;
#endif
}

bool ZEMBle::ZEMBleSettings::broadcastName::set(const char *name) {
  // A null or empty name gives 0. A name of 29 characters passes, and one of 35 reads as 30 and
  // fails the check below.
  const size_t n = name != nullptr ? fund_strnlen(name, kNameMax + 1) : 0;
  if (n == 0 || n > kNameMax) {
    return false;
  }
  // The driver is set first. The cached name is replaced only when the driver accepts, so it
  // always shows the last accepted name.
  if (!ok(udrv_ble_set_device_name(name, static_cast<uint8_t>(n)))) {
    return false;
  }
  // The whole buffer is cleared so that a shorter name keeps no trailing characters of a longer
  // earlier one.
  memset(value, 0, sizeof(value));
  memcpy(value, name, n);
  return true;
}

// ------------------------------------------------------------- advertise --

bool ZEMBle::ZEMBleAdvertise::start(uint8_t adv_time) {
  // Unlike the start verbs of uart, custom and hid, this one switches no service mode. It
  // advertises whatever mode the stack is in.
  return udrv_ble_advertising_start(adv_time) == 0;
}

bool ZEMBle::ZEMBleAdvertise::stop() { return ok(uhal_advertising_stop(0)); }

bool ZEMBle::ZEMBleAdvertise::status() {
#if UDRV_BLE_PORT_EXTRAS
  // Reads the port's advertising flag. Without the extras the answer is always false.
  return uhal_is_advertising != 0;
#else
  return false;
#endif
}

// ------------------------------------------------------------------- mac --

const char *ZEMBle::ZEMBleMac::get() {
  // Both texts are cleared first, so every early return below gives an empty string, and twomac
  // stays empty because its copy is skipped.
  memset(devmac, 0, sizeof(devmac));
  memset(twomac, 0, sizeof(twomac));
#if UDRV_BLE_PORT_EXTRAS
  uint8_t address[6];
  uhal_ble_get_macaddress(address);
  static const char hex[] = "0123456789ABCDEF";
  for (int i = 0; i < 6; ++i) {
    // The bytes are read from the last to the first and written as upper-case hex. An address read
    // as {0x11,0x22,0x33,0x44,0x55,0x66} gives "665544332211".
    const uint8_t b = address[5 - i];
    devmac[2 * i] = hex[b >> 4];
    devmac[2 * i + 1] = hex[b & 0x0F];
  }
#else
  // The address this module applies at start-up: the stored one.
  char stored[kMacTextLen + 1] = {};
  // A failed read of the stored address returns the empty text.
  if (service_nvm_get_ble_mac_from_nvm(reinterpret_cast<uint8_t *>(stored), kMacTextLen) != 0) {
    return devmac;
  }
  for (uint8_t i = 0; i < kMacTextLen; ++i) {
    const char c = stored[i];
    // A single non-hex character makes the whole stored value unusable. Lower-case digits are
    // accepted and kept as stored, not made upper-case.
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) {
      return devmac;
    }
  }
  // The terminator comes from the clearing above, since only twelve characters are copied.
  memcpy(devmac, stored, kMacTextLen);
#endif
  // The two digits of the least significant byte.
  memcpy(twomac, devmac + 10, 2);
  return devmac;
}

// The text goes to the driver with no length or hex check here.
bool ZEMBle::ZEMBleMac::set(const char *text) { return ok(udrv_ble_set_macaddress(text)); }

// ---------------------------------------------------------------- beacon --

bool ZEMBle::ZEMBleBeacon::custom::set(const uint8_t *data, uint8_t length) {
  // The payload must be 1 to sizeof(payload) bytes. This is checked before the port extras are
  // consulted.
  if (data == nullptr || length == 0 || length > sizeof(payload)) {
    return false;
  }
#if UDRV_BLE_PORT_EXTRAS
  // The cached payload is replaced, with its tail cleared, only after the port accepts the data.
  if (!ok(uhal_ble_set_beacon_data(data, length))) {
    return false;
  }
  memset(payload, 0, sizeof(payload));
  memcpy(payload, data, length);
  return true;
#else
  return false;
#endif
}

bool ZEMBle::ZEMBleBeacon::ibeacon::set(const uint8_t beacon_uuid[16], uint16_t beacon_major,
                                        uint16_t beacon_minor, int8_t measured_power) {
  // Only a null UUID pointer is caught. The 16-byte size of the array parameter is not enforced.
  if (beacon_uuid == nullptr) {
    return false;
  }
#if UDRV_BLE_PORT_EXTRAS
  // Major and minor go out most significant byte first.
  const uint8_t ma[2] = {static_cast<uint8_t>(beacon_major >> 8),
                         static_cast<uint8_t>(beacon_major)};
  // For example, a major of 0x1234 becomes {0x12, 0x34}.
  const uint8_t mi[2] = {static_cast<uint8_t>(beacon_minor >> 8),
                         static_cast<uint8_t>(beacon_minor)};
  // The cached UUID, major, minor and power change only when the port accepts all of them
  // together.
  if (!ok(uhal_ble_set_ibeacon(beacon_uuid, ma, mi, measured_power))) {
    return false;
  }
  memcpy(uuid, beacon_uuid, sizeof(uuid));
  memcpy(major, ma, sizeof(major));
  memcpy(minor, mi, sizeof(minor));
  power = measured_power;
  return true;
#else
  (void)beacon_major;
  (void)beacon_minor;
  (void)measured_power;
  return false;
#endif
}

// ---------------------------------------------------------------- custom --

bool ZEMBle::ZEMBleCustom::init(const uint8_t base_uuid[16], const uint16_t *char_uuids,
                                uint8_t count, ZEMBleCustomCallback callback) {
#if UDRV_BLE_PORT_CUSTOM_SERVICE
  // The handler is stored only after the service is built. A failed init keeps the earlier
  // handler.
  if (!ok(uhal_cus_service_init(base_uuid, char_uuids, count))) {
    return false;
  }
  CUS_NOTIFY_HANDLER = callback;
  return true;
#else
  (void)base_uuid;
  (void)char_uuids;
  (void)count;
  (void)callback;
  return false;
#endif
}

bool ZEMBle::ZEMBleCustom::start(uint8_t adv_time) {
#if UDRV_BLE_PORT_CUSTOM_AT_MODE_ENTRY
  // The port builds the service when the stack enters the mode: without
  // one asked for there is nothing to start, and one asked for since the
  // last entry needs the mode entered again.
  const uint8_t state = uhal_cus_service_state();
  // No service has been asked for, so the mode is left untouched and nothing is advertised.
  if (state == UHAL_CUS_SERVICE_NONE) {
    return false;
  }
  // The mode is entered again either when the stack is elsewhere or when a service asked for since
  // the last entry is not yet on the stack.
  if (ble_current_service != DRV_BLE_CUS_MODE || state != UHAL_CUS_SERVICE_ON_STACK) {
    udrv_ble_switch_service_mode(DRV_BLE_CUS_MODE);
  }
  return ok(udrv_ble_advertising_start(adv_time));
#elif UDRV_BLE_PORT_CUSTOM_SERVICE
  // Here the mode is switched only when the stack is in another mode.
  if (ble_current_service != DRV_BLE_CUS_MODE) {
    udrv_ble_switch_service_mode(DRV_BLE_CUS_MODE);
  }
  return ok(udrv_ble_advertising_start(adv_time));
#else
  (void)adv_time;
  return false;
#endif
}

// --------------------------------------------------------------- scanner --

bool ZEMBle::ZEMBleScanner::start(uint16_t timeout) {
#if UDRV_BLE_PORT_EXTRAS
  return ok(uhal_ble_scan_start(timeout));
#else
  (void)timeout;
  return false;
#endif
}

bool ZEMBle::ZEMBleScanner::stop() {
#if UDRV_BLE_PORT_EXTRAS
  return ok(uhal_ble_scan_stop());
#else
  return false;
#endif
}

bool ZEMBle::ZEMBleScanner::setInterval(uint16_t interval, uint16_t window) {
#if UDRV_BLE_PORT_EXTRAS
  return ok(uhal_ble_scan_set_interval(interval, window));
#else
  (void)interval;
  (void)window;
  return false;
#endif
}

bool ZEMBle::ZEMBleScanner::setScannerCallback(ZEMBleScanCallback callback) {
#if UDRV_BLE_PORT_EXTRAS
  // The handler is stored whether or not a scan runs. It replaces any earlier handler.
  SCAN_DATA_HANDLER = callback;
  return true;
#else
  (void)callback;
  return false;
#endif
}

// ------------------------------------------------------------------- hid --

bool ZEMBle::ZEMBleHid::start(uint8_t adv_time) {
#if UDRV_BLE_PORT_HID_MODE
  // The mode is switched only when the stack is not already in HID mode, so a running HID link is
  // not restarted.
  if (ble_current_service != DRV_BLE_HID_MODE) {
    udrv_ble_switch_service_mode(DRV_BLE_HID_MODE);
  }
  return ok(udrv_ble_advertising_start(adv_time));
#else
  (void)adv_time;
  return false;
#endif
}

// The keys go to the keyboard's ring of patterns.
bool ZEMBle::ZEMBleHid::sendkey(const uint8_t *keys, uint8_t length) {
#if UDRV_BLE_PORT_HID_MODE
  return uhal_ble_hid_type_keys(keys, length);
#else
  (void)keys;
  (void)length;
  return false;
#endif
}

bool ZEMBle::ZEMBleHid::setKeyboardCallback(void (*callback)(uint8_t leds)) {
#if UDRV_BLE_PORT_HID_MODE
  // The LED handler is handed to the port and the call always reports true.
  uhal_ble_hid_set_led_handler(callback);
  return true;
#else
  (void)callback;
  return false;
#endif
}

// ------------------------------------------------------------------- ble --

bool ZEMBle::stop() {
  // Stops the whole driver, the same as uart's stop.
  udrv_ble_stop();
  return true;
}

bool ZEMBle::registerCallback(ZEM_BLE_EVENT event, void (*callback)(void)) {
#if UDRV_BLE_PORT_EXTRAS
  // Only the connect and disconnect events can carry a handler. Any other event is refused and
  // nothing is stored.
  switch (event) {
    case ZEM_BLE_CONNECTED:
      CONNECT_HANDLER = callback;
      return true;
    case ZEM_BLE_DISCONNECTED:
      DISCONNECT_HANDLER = callback;
      return true;
    default:
      return false;
  }
#else
  (void)event;
  (void)callback;
  return false;
#endif
}
#endif

// ------------------------------------------------------------------- nfc --

#ifdef SUPPORT_NFC
bool ZEMNfc::init() {
  // The result of the serial init is not checked, so this always reports true.
  udrv_serial_init(SERIAL_NFC, 0, SERIAL_WORD_LEN_8, SERIAL_STOP_BIT_1, SERIAL_PARITY_DISABLE,
                   SERIAL_TWO_WIRE_NORMAL_MODE);
  return true;
}

int32_t ZEMNfc::send(const uint8_t *data, uint32_t length) {
  if (data == nullptr || length == 0) {
    return -UDRV_WRONG_ARG;
  }
  // Returns the serial layer's result unchanged: 0 for a write taken whole. Unlike the BLE uart
  // write, it is not turned into a byte count.
  return udrv_serial_write(SERIAL_NFC, data, length);
}

bool ZEMNfc::close() {
  // Only a driver with a deinit entry can be closed. Otherwise the call reports false and nothing
  // is done.
  if (serial_nfc_driver.SERIAL_DEINIT == nullptr) {
    return false;
  }
  serial_nfc_driver.SERIAL_DEINIT(SERIAL_NFC);
  return true;
}
#endif
