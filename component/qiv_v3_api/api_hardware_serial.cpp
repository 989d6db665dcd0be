#include "api_hardware_serial.h"

#include <string.h>

#include "service_mode_cli.h"
#include "service_nvm.h"

namespace {

struct line_config_row {
  uint8_t config;
  serial_line_config_t line;
};

constexpr line_config_row line_configs[] = {
    {SERIAL_5N1, {SERIAL_WORD_LEN_5, SERIAL_STOP_BIT_1, SERIAL_PARITY_DISABLE}},
    {SERIAL_6N1, {SERIAL_WORD_LEN_6, SERIAL_STOP_BIT_1, SERIAL_PARITY_DISABLE}},
    {SERIAL_7N1, {SERIAL_WORD_LEN_7, SERIAL_STOP_BIT_1, SERIAL_PARITY_DISABLE}},
    {SERIAL_8N1, {SERIAL_WORD_LEN_8, SERIAL_STOP_BIT_1, SERIAL_PARITY_DISABLE}},
    {SERIAL_5N2, {SERIAL_WORD_LEN_5, SERIAL_STOP_BIT_2, SERIAL_PARITY_DISABLE}},
    {SERIAL_6N2, {SERIAL_WORD_LEN_6, SERIAL_STOP_BIT_2, SERIAL_PARITY_DISABLE}},
    {SERIAL_7N2, {SERIAL_WORD_LEN_7, SERIAL_STOP_BIT_2, SERIAL_PARITY_DISABLE}},
    {SERIAL_8N2, {SERIAL_WORD_LEN_8, SERIAL_STOP_BIT_2, SERIAL_PARITY_DISABLE}},
    {SERIAL_5E1, {SERIAL_WORD_LEN_5, SERIAL_STOP_BIT_1, SERIAL_PARITY_EVEN}},
    {SERIAL_6E1, {SERIAL_WORD_LEN_6, SERIAL_STOP_BIT_1, SERIAL_PARITY_EVEN}},
    {SERIAL_7E1, {SERIAL_WORD_LEN_7, SERIAL_STOP_BIT_1, SERIAL_PARITY_EVEN}},
    {SERIAL_8E1, {SERIAL_WORD_LEN_8, SERIAL_STOP_BIT_1, SERIAL_PARITY_EVEN}},
    {SERIAL_5E2, {SERIAL_WORD_LEN_5, SERIAL_STOP_BIT_2, SERIAL_PARITY_EVEN}},
    {SERIAL_6E2, {SERIAL_WORD_LEN_6, SERIAL_STOP_BIT_2, SERIAL_PARITY_EVEN}},
    {SERIAL_7E2, {SERIAL_WORD_LEN_7, SERIAL_STOP_BIT_2, SERIAL_PARITY_EVEN}},
    {SERIAL_8E2, {SERIAL_WORD_LEN_8, SERIAL_STOP_BIT_2, SERIAL_PARITY_EVEN}},
    {SERIAL_5O1, {SERIAL_WORD_LEN_5, SERIAL_STOP_BIT_1, SERIAL_PARITY_ODD}},
    {SERIAL_6O1, {SERIAL_WORD_LEN_6, SERIAL_STOP_BIT_1, SERIAL_PARITY_ODD}},
    {SERIAL_7O1, {SERIAL_WORD_LEN_7, SERIAL_STOP_BIT_1, SERIAL_PARITY_ODD}},
    {SERIAL_8O1, {SERIAL_WORD_LEN_8, SERIAL_STOP_BIT_1, SERIAL_PARITY_ODD}},
    {SERIAL_5O2, {SERIAL_WORD_LEN_5, SERIAL_STOP_BIT_2, SERIAL_PARITY_ODD}},
    {SERIAL_6O2, {SERIAL_WORD_LEN_6, SERIAL_STOP_BIT_2, SERIAL_PARITY_ODD}},
    {SERIAL_7O2, {SERIAL_WORD_LEN_7, SERIAL_STOP_BIT_2, SERIAL_PARITY_ODD}},
    {SERIAL_8O2, {SERIAL_WORD_LEN_8, SERIAL_STOP_BIT_2, SERIAL_PARITY_ODD}},
};

}  // namespace

serial_line_config_t serial_line_config(uint8_t config) {
  for (const line_config_row &row : line_configs) {
    if (row.config == config) {
      return row.line;
    }
  }
  return {SERIAL_WORD_LEN_8, SERIAL_STOP_BIT_1, SERIAL_PARITY_DISABLE};
}

void HardwareSerial::begin(uint32_t baud, uint8_t config, uint8_t mode) {
  // One stored rate opens every UART at the next start: a rate they cannot
  // make would stop the start-up in the port's set-up, so it is refused
  // before anything is stored or touched.
  if (!udrv_serial_baudrate_supported(baud)) {
    return;
  }
  // The record is rewritten only when the rate changes: the default
  // program opens its port with the stored rate at every start, and a
  // blank module must not write its flash for that.
  if (service_nvm_get_baudrate_from_nvm() != baud) {
    service_nvm_set_baudrate_to_nvm(baud);
  }
  udrv_serial_enable(serialPort);
  const serial_line_config_t line = serial_line_config(config);
  udrv_serial_init(serialPort, baud, line.word_length, line.stop_bits, line.parity,
                   SERIAL_TWO_WIRE_NORMAL_MODE);

  if (serialPort >= SERIAL_MAX) {
    return;
  }
  SERVICE_MODE_TYPE wanted;
  switch (mode) {
    case ZEM_AT_MODE:
      wanted = SERVICE_MODE_TYPE_CLI;
      break;
    case ZEM_CUSTOM_MODE:
      wanted = SERVICE_MODE_TYPE_CUSTOM;
      break;
    case ZEM_DEFAULT_MODE:
      wanted = service_nvm_default_mode_type(serialPort);  // its factory mode
      break;
    default:
      return;
  }
  if (wanted == service_nvm_get_mode_type_from_nvm(serialPort)) {
    return;
  }
  if (service_nvm_set_mode_type_to_nvm(serialPort, wanted) == 0 &&
      wanted == SERVICE_MODE_TYPE_CLI) {
    service_mode_cli_init(serialPort);
  }
}

void HardwareSerial::begin(uint32_t baud, ZEM_SERIAL_MODE mode) { begin(baud, SERIAL_8N1, mode); }

void HardwareSerial::end() {
  if (serialPort < SERIAL_MAX &&
      service_nvm_get_lock_status_from_nvm(serialPort) != SERIAL_WLOCK_DISABLED) {
    service_nvm_set_lock_status_to_nvm(serialPort, SERIAL_WLOCK_DISABLED);
  }
}

void HardwareSerial::lock(bool locked) {
  if (serialPort >= SERIAL_MAX) {
    return;
  }
  const SERIAL_WLOCK_STATE from = locked ? SERIAL_WLOCK_OPEN : SERIAL_WLOCK_LOCKED;
  if (service_nvm_get_lock_status_from_nvm(serialPort) == from) {
    service_nvm_set_lock_status_to_nvm(serialPort,
                                       locked ? SERIAL_WLOCK_LOCKED : SERIAL_WLOCK_OPEN);
  }
}

bool HardwareSerial::password(const char *passwd, size_t length) {
  if (passwd == nullptr || length < 1 || length > 8) {
    return false;
  }
  return udrv_serial_set_passwd(passwd, static_cast<uint32_t>(length)) == 0;
}

bool HardwareSerial::password(const char *passwd) {
  return passwd != nullptr && password(passwd, strlen(passwd));
}

bool HardwareSerial::password(const String &passwd) {
  return password(passwd.c_str(), passwd.length());
}

HardwareSerial::operator bool() {
  // The stored lock state says only whether the port may be written; a port
  // that was never opened (or has no hardware behind it) refuses the
  // availability query, as its writes fail.
  return udrv_serial_get_lock_state(serialPort) == SERIAL_WLOCK_OPEN &&
         udrv_serial_read_available(serialPort) >= 0;
}

int HardwareSerial::write(uint8_t c) { return write(&c, 1); }

int HardwareSerial::write(const uint8_t *buffer, size_t size) {
  const int32_t result = udrv_serial_write(serialPort, buffer, static_cast<uint32_t>(size));
  // The ports answer 0 for a write they took whole (or a count); a port
  // without hardware takes the bytes too but nothing leaves it, and says so
  // by refusing the availability query.
  if (result != 0 || size == 0) {
    return result;
  }
  return udrv_serial_read_available(serialPort) < 0 ? 0 : static_cast<int>(size);
}

void HardwareSerial::flush() { udrv_serial_flush(serialPort); }

int HardwareSerial::peek() { return udrv_serial_peek(serialPort); }

int HardwareSerial::available() { return udrv_serial_read_available(serialPort); }

int HardwareSerial::read() {
  uint8_t byte = 0;
  if (udrv_serial_read(serialPort, &byte, 1) == 1) {
    return byte;
  }
  return -1;
}

uint32_t HardwareSerial::getBaudrate() { return service_nvm_get_baudrate_from_nvm(); }

HardwareSerial Serial(QIV_CHIP_CONSOLE_PORT);
HardwareSerial Serial0(SERIAL_UART0);
HardwareSerial Serial1(SERIAL_UART1);
HardwareSerial Serial2(SERIAL_UART2);
#if QIV_CHIP_USB_SERIAL
HardwareSerial Serial3(SERIAL_USB0);
#endif
#if defined(SUPPORT_BLE)
HardwareSerial Serial6(SERIAL_BLE0);
#endif
