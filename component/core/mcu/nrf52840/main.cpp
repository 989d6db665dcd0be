// Start-up of the nRF52840 images and their hooks into the shared main loop
// and dispatcher.
#include <stdint.h>

#include "nrf52840_bring_up.h"
#include "nrf52840_port.h"
#include "nrf_ble_lesc.h"
#include "nrf_log.h"
#include "nrfx_gpiote.h"
#include "qiv_runtime.h"
#include "service_mode_cli.h"
#include "service_nvm.h"
#include "udrv_ble.h"
#ifdef SUPPORT_BLE
#include "uhal_ble_nrf.h"
#endif
#include "udrv_flash.h"
#include "udrv_gpio.h"
#include "udrv_powersave.h"
#include "udrv_rtc.h"
#include "udrv_serial.h"
#include "udrv_system.h"
#include "udrv_timer.h"

udrv_system_event_t qiv_uart_event = {UDRV_SYS_EVT_OP_SERIAL_UART, nullptr};
udrv_system_event_t qiv_usb_event = {UDRV_SYS_EVT_OP_SERIAL_USB, nullptr};
udrv_system_event_t qiv_nfc_event = {UDRV_SYS_EVT_OP_SERIAL_NFC, nullptr};

int32_t qiv_init(void) { return nrf52840_bring_up(0); }

#ifdef SUPPORT_NFC
// The NFC port's bytes go to the line editor while the port is in AT mode,
// whatever its lock state.
static void drain_nfc(void) {
  while (udrv_serial_read_available(SERIAL_NFC) > 0) {
    uint8_t ch;
    if (udrv_serial_read(SERIAL_NFC, &ch, 1) != 1) {
      return;
    }
    if (service_nvm_get_mode_type_from_nvm(SERIAL_NFC) == SERVICE_MODE_TYPE_CLI) {
      service_mode_cli_handler(SERIAL_NFC, static_cast<char>(ch));
    }
  }
}
#endif

// Each port runs one line per turn and queues its next turn behind the
// events already waiting, so a busy port shares the loop with the others.
void qiv_port_serial_event(const udrv_system_event_t *event) {
  switch (event->request) {
    case UDRV_SYS_EVT_OP_SERIAL_UART:
      uhal_uart_event_taken();
      qiv_serial_turn(SERIAL_UART1, uhal_uart_event_again);
      qiv_serial_turn(SERIAL_UART0, uhal_uart_event_again);
      break;
    case UDRV_SYS_EVT_OP_SERIAL_USB:
      uhal_usb_event_taken();
      qiv_serial_turn(SERIAL_USB0, uhal_usb_event_again);
      break;
#ifdef SUPPORT_BLE
    case UDRV_SYS_EVT_OP_SERIAL_BLE:
      uhal_ble_event_taken();
      uhal_ble_loop_work();
      qiv_serial_turn(SERIAL_BLE0, uhal_ble_event_again);
      break;
#endif
#ifdef SUPPORT_NFC
    case UDRV_SYS_EVT_OP_SERIAL_NFC:
      drain_nfc();
      break;
#endif
    default:
      break;
  }
}

// The BLE pairing-key requests, before each drain step.
void qiv_port_background(void) { (void)nrf_ble_lesc_request_handler(); }

// A sleep refused (a wake lock, events just posted, a wake-up less than 3 ms
// ago) waits for the next event instead of trying again at once.
void qiv_port_slept(int32_t result) {
  if (result != 0) {
    (void)sd_app_evt_wait();
  }
}

void qiv_port_wait(void) { (void)sd_app_evt_wait(); }

int main(void) {
  qiv_init();
  qiv_setup();
  qiv_main_loop();
}
