// The nRF52840 images' bring-up (see nrf52840_bring_up.h).
#include "nrf52840_bring_up.h"

#include "nrf52840_port.h"
#include "nrf_log.h"
#include "nrfx_gpiote.h"
#include "qiv_runtime.h"
#include "service_drivers.h"
#include "service_mode_cli.h"
#include "service_nvm.h"
#include "udrv_ble.h"
#include "udrv_flash.h"
#include "udrv_powersave.h"
#include "udrv_rtc.h"
#include "udrv_serial.h"
#include "udrv_system.h"
#include "udrv_timer.h"

// Runs the chip's start-up in a fixed order: drivers, DC/DC, GPIOTE and the log first, then clocks
// and timers, then the USB port and BLE stack before flash and the stored configuration are read.
// The stored baud rate and BLE address then set up the UARTs, the BLE serial port and advertising.
// Each port whose stored mode is AT gets its line editor, and the event queue's result is
// returned.
void log_init(void);

// Every port opens with 8 data bits, one stop bit, no parity and two wires; only the rate differs.
static void open_port(SERIAL_PORT port, uint32_t baudrate) {
  udrv_serial_init(port, baudrate, SERIAL_WORD_LEN_8, SERIAL_STOP_BIT_1, SERIAL_PARITY_DISABLE,
                   SERIAL_TWO_WIRE_NORMAL_MODE);
}

int32_t nrf52840_bring_up(uint32_t uart1_baudrate) {
  service_attach_drivers();
  NRF_POWER->DCDCEN = 1;
  APP_ERROR_CHECK(nrfx_gpiote_init());
  log_init();
  NRF_LOG_INFO("QIV Version: %s", sw_version);
  udrv_sys_clock_init();
  udrv_timer_init();
  // The USB port is set up before the configuration is loaded.
  open_port(SERIAL_USB0, 0);
  udrv_ble_stack_start();
  udrv_ble_services_start();
  uhal_usb_enable();
  udrv_flash_init();
  service_nvm_init_config();
  uint32_t const baudrate = service_nvm_get_baudrate_from_nvm();
  open_port(SERIAL_UART0, baudrate);
  // A zero argument falls back to the stored rate: 0 with 115200 stored opens UART1 at 115200.
  open_port(SERIAL_UART1, uart1_baudrate != 0 ? uart1_baudrate : baudrate);
  // Twelve characters plus a zeroed thirteenth, so the address text stays terminated even when the
  // store fills all twelve.
  char mac[13] = {};
  service_nvm_get_ble_mac_from_nvm(reinterpret_cast<uint8_t *>(mac), 12);
  udrv_ble_set_macaddress(mac);
  // Advertising starts only after the stored address has been applied.
  udrv_ble_advertising_start(30);
  // The BLE serial port is in AT mode after every start.
  service_nvm_set_mode_type_to_nvm(SERIAL_BLE0, SERVICE_MODE_TYPE_CLI);
  open_port(SERIAL_BLE0, baudrate);
#ifdef SUPPORT_NFC
  open_port(SERIAL_NFC, baudrate);
#endif
  udrv_rtc_init(UDRV_RTC_2, nullptr);
  // Ports are checked by index, from 0 up to SERIAL_MAX.
  for (uint32_t p = 0; p < SERIAL_MAX; p++) {
    SERIAL_PORT port = static_cast<SERIAL_PORT>(p);
    if (service_nvm_get_mode_type_from_nvm(port) == SERVICE_MODE_TYPE_CLI) {
      service_mode_cli_init(port);
    }
  }
  return udrv_system_event_init();
}
