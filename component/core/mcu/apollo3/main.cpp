// Start-up of the Apollo3 image and its hooks into the shared main loop and
// dispatcher: `main` starts the kernel with the loop task, which runs
// `qiv_init`, the user program's setup, the work-mode banner and the main
// loop.
//
// With QIV_LORA_SERVICES_LINKED the LoRaWAN MAC and its service start here;
// with QIV_LORA_CERTIFICATION_LINKED the certification mode too.
#include <stdio.h>
#include <string.h>

#include "apollo3_port.h"
#include "atcmd.h"
#include "qiv_runtime.h"
#include "service_drivers.h"
#include "service_mode_cli.h"
#include "service_nvm.h"
#include "udrv_ble.h"
#include "udrv_delay.h"
#include "udrv_flash.h"
#include "udrv_powersave.h"
#include "udrv_rtc.h"
#include "udrv_serial.h"
#include "udrv_system.h"
#include "udrv_timer.h"

#if defined(QIV_LORA_SERVICES_LINKED) || defined(QIV_LORA_P2P_LINKED)
#include "radio.h"
#include "service_lora.h"
#endif

static TaskHandle_t _loopHandle;

int main(void) {
  am_log_init();
  APOLLO3_TRACE("QIV INNER MAIN - APOLLO3");
  APOLLO3_CHECK(am_hal_clkgen_control(AM_HAL_CLKGEN_CONTROL_SYSCLK_MAX, 0));
  APOLLO3_CHECK(am_hal_cachectrl_config(&am_hal_cachectrl_defaults));
  APOLLO3_CHECK(am_hal_cachectrl_enable());
  am_hal_sysctrl_fpu_enable();
  am_hal_sysctrl_fpu_stacking_enable(true);
  APOLLO3_CHECK(am_hal_pwrctrl_low_power_init());
  am_hal_rtc_osc_disable();
  xTaskCreate(loop_task, "loop", 4096, NULL, 1, &_loopHandle);
  vTaskStartScheduler();
  // The scheduler never returns; if it does, start again.
  NVIC_SystemReset();
  return 0;
}

void qiv_init(void) {
  service_attach_drivers();
  APOLLO3_TRACE("QIV Version: %s", sw_version);
  apollo3_loop_wait_init();
  udrv_timer_init();
  udrv_flash_init();
  service_nvm_init_config();
  static const SERIAL_PORT uarts[] = {SERIAL_UART0, SERIAL_UART1};
  for (SERIAL_PORT port : uarts) {
    udrv_serial_init(port, service_nvm_get_baudrate_from_nvm(), SERIAL_WORD_LEN_8,
                     SERIAL_STOP_BIT_1, SERIAL_PARITY_DISABLE, SERIAL_TWO_WIRE_NORMAL_MODE);
  }
#ifdef SUPPORT_BLE
  udrv_ble_stack_start();
  uhal_ble_apollo3_wait_ble_core();
  udrv_ble_services_start();
#if defined(QIV_LORA_SERVICES_LINKED)
  {
    uint8_t eui[8] = {0};
    service_lora_get_dev_eui(eui, sizeof eui);
    char name[16];
    int n = snprintf(name, sizeof name, "ZEM.%02X%02X%02X", eui[5], eui[6], eui[7]);
    udrv_ble_set_device_name(name, static_cast<uint8_t>(n));
  }
#endif
  {
    char mac[13] = {0};
    service_nvm_get_ble_mac_from_nvm(reinterpret_cast<uint8_t *>(mac), 12);
    udrv_ble_set_macaddress(mac);
  }
  // The BLE port always takes AT commands. Stored only when it does not
  // already: the record shares its page with the MAC block, which a start
  // has amended with the newest counter records, so even a write of the
  // same mode would rewrite (and erase) the settings pages at every start.
  if (service_nvm_get_mode_type_from_nvm(SERIAL_BLE0) != SERVICE_MODE_TYPE_CLI) {
    service_nvm_set_mode_type_to_nvm(SERIAL_BLE0, SERVICE_MODE_TYPE_CLI);
  }
  udrv_serial_init(SERIAL_BLE0, service_nvm_get_baudrate_from_nvm(), SERIAL_WORD_LEN_8,
                   SERIAL_STOP_BIT_1, SERIAL_PARITY_DISABLE, SERIAL_TWO_WIRE_NORMAL_MODE);
#endif
#if defined(QIV_LORA_SERVICES_LINKED)
  service_lora_mac_nvm_data_init();
  service_lora_init(service_nvm_get_band_from_nvm());
#endif
  for (int port = 0; port < SERIAL_MAX; ++port) {
    if (service_nvm_get_mode_type_from_nvm(static_cast<SERIAL_PORT>(port)) ==
        SERVICE_MODE_TYPE_CLI) {
      service_mode_cli_init(static_cast<SERIAL_PORT>(port));
    }
  }
  udrv_system_event_init();
#ifdef QIV_LORA_CERTIFICATION_LINKED
  if (service_nvm_get_certi_from_nvm() == 1) {
    service_lora_certification(1);
  }
#endif
}

void print_work_mode(void) {
#if defined(QIV_LORA_SERVICES_LINKED) || defined(QIV_LORA_P2P_LINKED)
  uint8_t mode = static_cast<uint8_t>(service_lora_get_nwm());
#else
  uint8_t mode = static_cast<uint8_t>(service_nvm_get_nwm_from_nvm());
#endif
  // One write for the whole line: a "Connected." line queued by a phone
  // that connects meanwhile goes before or after it, never inside.
  const char *name = nullptr;
  switch (mode) {
    case 1:
      name = "LoRaWAN.";
      break;
    case 2:
      name = "LoRa FSK.";
      break;
    case 0:
      name = "LoRa P2P.";
      break;
    default:
      break;
  }
  if (name != nullptr) {
    udrv_serial_log_printf("Current Work Mode: %s\r\n", name);
  } else {
    udrv_serial_log_printf("Current Work Mode: ");
  }
}

#ifdef SUPPORT_BLE
static void ble_turn_again(void) {
  udrv_system_event_t turn = {UDRV_SYS_EVT_OP_SERIAL_BLE, nullptr};
  udrv_system_event_produce(&turn);
}
#endif

// A port's next turn: the same data event as its receive path posts, so the
// two stand for each other in the queue.
static void uart_turn_again(void) {
  udrv_system_event_t turn = {UDRV_SYS_EVT_OP_SERIAL_UART, nullptr};
  udrv_system_event_produce(&turn);
}

// A UART port's turn (one line): the wait window starts once per turn while
// busy looping is off, so that a line typed at a sleeping module keeps it
// awake. A turn that starts with an LF has the rest of the previous line's
// CR LF: that line (AT+LPM=1 itself) is no new input.
static void drain_uart(SERIAL_PORT port) {
  if (no_busy_loop && service_nvm_get_mode_type_from_nvm(port) != SERVICE_MODE_TYPE_CUSTOM &&
      !(udrv_serial_read_available(port) > 0 && udrv_serial_peek(port) == '\n')) {
    uhal_uart_wait_timer_start(10000);
  }
  qiv_serial_turn(port, uart_turn_again);
}

// The radio's interrupt processing runs in the loop task (its DIO1 edge only
// marks it pending): before the MAC's step and before each drain step.
#if defined(QIV_LORA_SERVICES_LINKED) || defined(QIV_LORA_P2P_LINKED)
void qiv_port_radio_process(void) {
  if (Radio.IrqProcess != nullptr) {
    Radio.IrqProcess();
  }
}
#endif

void qiv_port_serial_event(const udrv_system_event_t *event) {
  switch (event->request) {
    case UDRV_SYS_EVT_OP_SERIAL_UART:
      drain_uart(SERIAL_UART1);
      drain_uart(SERIAL_UART0);
      break;
#ifdef SUPPORT_BLE
    case UDRV_SYS_EVT_OP_SERIAL_BLE:
      // One line a turn, as the UARTs; a port task draining for the
      // sleeping loop task runs drain steps until no turn is left.
      qiv_serial_turn(SERIAL_BLE0, ble_turn_again);
      break;
#endif
    default:
      break;
  }
}

// The loop task's drain step holds the drain lock, so that no port task
// drains meanwhile, and runs the radio's pending interrupt processing first.
void qiv_port_background(void) {
  apollo3_loop_drain_lock();
  qiv_port_radio_process();
}

void qiv_port_drained(void) { apollo3_loop_drain_unlock(); }

// After a wake-up by UART activity the port holds the module awake for a
// receive window: the loop serves it, then tells the UARTs it sleeps again.
void qiv_port_before_loop(void) {
  if (rx_wait_active) {
    qiv_wait_serving_events(10000);
    rx_wait_active = false;
    static const uint8_t kSleep[] = "SLEEP\r\n";
    serial_uart_driver.SERIAL_WRITE(SERIAL_UART0, kSleep, 7, 0);
    serial_uart_driver.SERIAL_WRITE(SERIAL_UART1, kSleep, 7, 0);
  }
}

bool qiv_port_may_sleep(void) { return !rx_wait_active; }

// Nothing but a port task, a timer or an interrupt brings new work: the
// loop task blocks until one of them wakes it, instead of a pass per tick.
void qiv_port_wait(void) { apollo3_loop_wait(); }

void loop_task(void *arg) {
  (void)arg;
  qiv_init();
  qiv_setup();
  print_work_mode();
  qiv_main_loop();
}
