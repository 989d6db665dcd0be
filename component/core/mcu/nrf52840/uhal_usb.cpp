// The USB CDC-ACM serial port (USB0) of the nRF52840 images: a 512-byte
// receive queue filled one byte at a time from the class's reads, and a
// transmit ring that packets of up to 64 bytes take from as the host reads
// them.
#include <string.h>

#include "app_timer.h"
#include "app_usbd.h"
#include "app_usbd_cdc_acm.h"
#include "app_usbd_serial_num.h"
#include "nrf52840_port.h"
#include "nrf_delay.h"
#include "nrf_drv_clock.h"
#include "nrf_drv_power.h"
#include "nrf_log.h"
#include "nrf_queue.h"
#include "udrv_powersave.h"

// The device as the host sees it: the module's maker and the board's name.
#ifndef USB_PRODUCT_NAME
#error "the image names its board (QIV_BOARD_...)"
#endif
const app_usbd_descriptor_config_t app_usbd_descriptor_config = {
    0x1915, 0x521F, 1,  0, 0, "Velnatronic", USB_PRODUCT_NAME, "Default configuration",
    0x0409, true,   100};

namespace {

constexpr uint32_t kPacketSize = 64;
// Output waits here for the host: a write returns as soon as its bytes are
// in, and the packets take up to 64 bytes each, so the short writes an answer
// is made of (a reply word, then its line end; echoed keys one by one) share
// packets instead of costing a USB frame each.
constexpr uint32_t kTxRingSize = 2048;
// A line is begun only with this much room left after it, so that its tail
// still fits when the host stops reading meanwhile: a stalled host loses
// whole lines, never the end of one.
constexpr uint32_t kLineReserve = 256;
constexpr uint32_t kRxQueueSize = 512;

NRF_QUEUE_DEF(uint8_t, usb_rxq, kRxQueueSize, NRF_QUEUE_MODE_NO_OVERFLOW);
uint8_t m_rx_buffer[1];
uint8_t m_tx_buffer[kPacketSize];
volatile bool usb_opened;
volatile bool write_expired;
// A write found no room before its time limit ran out with the host keeping
// the port open but taking nothing. Output goes to every AT port, so until
// the host takes that packet (its TX_DONE event) or opens the port again,
// lines that do not fit are dropped at once instead of each waiting out the
// time limit again and holding up the answers on the other ports.
volatile bool host_stalled;
uint8_t usb_last_rx;  // the byte received before this one
// The port's event waits in the queue. One per received byte would leave,
// after a line's handler read the whole line, an event for each of its
// bytes behind, and a sleep the line asks for would be refused for them.
volatile bool usb_event_posted;
// The receive queue was full: the byte in m_rx_buffer is held and no read is
// asked of the class, so the host's further bytes wait on its side until the
// reader has made room (a USB host is never made to lose what it sent).
volatile bool rx_held;
APP_TIMER_DEF(usb_write_timer);

uint8_t tx_ring[kTxRingSize];
// Free-running positions: bytes written, and bytes handed to the class.
volatile uint32_t tx_head;
volatile uint32_t tx_tail;
volatile bool tx_in_flight;  // a packet waits for the host to take it
// The main line's output: the last byte put in (or dropped) did not end a
// line; where that line began in the ring; the line is being dropped.
bool line_open;
uint32_t line_start;
bool line_dropped;

void cdc_acm_user_ev_handler(app_usbd_class_inst_t const *p_inst,
                             app_usbd_cdc_acm_user_event_t event);

APP_USBD_CDC_ACM_GLOBAL_DEF(m_app_cdc_acm, cdc_acm_user_ev_handler, 0, 1, NRF_DRV_USBD_EPIN2,
                            NRF_DRV_USBD_EPIN1, NRF_DRV_USBD_EPOUT1,
                            APP_USBD_CDC_COMM_PROTOCOL_NONE);

uint32_t tx_free(void) { return kTxRingSize - (tx_head - tx_tail); }

// What was waiting for the host is gone with its port.
void tx_reset(void) {
  tx_head = 0;
  tx_tail = 0;
  tx_in_flight = false;
  line_open = false;
  line_dropped = false;
}

// Hands the next packet to the class when none is with it (the main line
// with the USB interrupt masked, or the USB interrupt itself).
void tx_next(void) {
  uint32_t const waiting = tx_head - tx_tail;
  if (tx_in_flight || !usb_opened || waiting == 0) {
    return;
  }
  uint32_t const n = waiting < kPacketSize ? waiting : kPacketSize;
  memset(m_tx_buffer, 0, sizeof m_tx_buffer);
  for (uint32_t i = 0; i < n; i++) {
    m_tx_buffer[i] = tx_ring[(tx_tail + i) % kTxRingSize];
  }
  // Busy or a suspended bus: the bytes stay for the next TX_DONE or resume.
  if (app_usbd_cdc_acm_write(&m_app_cdc_acm, m_tx_buffer, n) == NRF_SUCCESS) {
    tx_in_flight = true;
    tx_tail = tx_tail + n;
  }
}

// The USB interrupt masked: the main line and the class events share the
// queues, the ring and their flags.
// The USB interrupt masked: the main line and the class's events share the
// receive queue, the ring and their flags.
void usb_critical_enter(uint8_t *nested) { (void)sd_nvic_critical_region_enter(nested); }
void usb_critical_exit(uint8_t nested) { (void)sd_nvic_critical_region_exit(nested); }

// Takes the byte in m_rx_buffer and those the class completes at once into
// the receive queue; true when one of them is new input (see below). Stops
// with the byte held when the queue is full.
bool rx_take(void) {
  bool news = false;
  ret_code_t ret;
  do {
    if (nrf_queue_is_full(&usb_rxq)) {
      NRF_LOG_DEBUG("Hold: char: 0x%x", m_rx_buffer[0]);
      rx_held = true;
      return news;
    }
    uint8_t byte = m_rx_buffer[0];
    // An LF right after a CR is the rest of a line end that has already
    // arrived (a terminal's CR LF): it brings no new input, so it neither
    // ends a sleep the line asked for nor posts an event that would refuse
    // that sleep. It is queued and read with the next byte.
    news = news || byte != '\n' || usb_last_rx != '\r';
    usb_last_rx = byte;
    NRF_LOG_DEBUG("RX: size: %lu char: 0x%x",
                  static_cast<unsigned long>(app_usbd_cdc_acm_rx_size(&m_app_cdc_acm)), byte);
    serial_fallback_handler(SERIAL_USB0, byte);
    (void)nrf_queue_push(&usb_rxq, &byte);
    ret = app_usbd_cdc_acm_read(&m_app_cdc_acm, m_rx_buffer, 1);
  } while (ret == NRF_SUCCESS);
  return news;
}

void rx_news(void) {
  udrv_powersave_in_sleep = false;
  if (!usb_event_posted) {
    usb_event_posted = udrv_system_event_produce(&qiv_usb_event) >= 0;
  }
}

void cdc_acm_user_ev_handler(app_usbd_class_inst_t const *, app_usbd_cdc_acm_user_event_t event) {
  switch (event) {
    case APP_USBD_CDC_ACM_USER_EVT_PORT_OPEN:
      NRF_LOG_INFO("APP_USBD_CDC_ACM_USER_EVT_PORT_OPEN");
      rx_held = false;
      (void)app_usbd_cdc_acm_read(&m_app_cdc_acm, m_rx_buffer, 1);
      usb_opened = true;
      host_stalled = false;
      tx_reset();
      break;
    case APP_USBD_CDC_ACM_USER_EVT_PORT_CLOSE:
      NRF_LOG_INFO("APP_USBD_CDC_ACM_USER_EVT_PORT_CLOSE");
      usb_opened = false;
      host_stalled = false;
      rx_held = false;
      tx_reset();
      break;
    case APP_USBD_CDC_ACM_USER_EVT_TX_DONE:
      tx_in_flight = false;
      host_stalled = false;
      tx_next();
      break;
    case APP_USBD_CDC_ACM_USER_EVT_RX_DONE: {
      NRF_LOG_INFO("Bytes waiting: %d",
                   static_cast<int>(app_usbd_cdc_acm_bytes_stored(&m_app_cdc_acm)));
      if (rx_take()) {
        rx_news();
      }
      break;
    }
  }
}

void usbd_user_ev_handler(app_usbd_event_type_t event) {
  switch (event) {
    case APP_USBD_EVT_POWER_DETECTED:
      NRF_LOG_INFO("USB power detected");
      nrf_drv_clock_hfclk_request(nullptr);
      while (!nrf_drv_clock_hfclk_is_running()) {
        port_wait();
      }
      if (!nrfx_usbd_is_enabled()) {
        app_usbd_enable();
      }
      break;
    case APP_USBD_EVT_POWER_REMOVED:
      NRF_LOG_INFO("USB power removed");
      app_usbd_stop();
      nrf_queue_reset(&usb_rxq);
      host_stalled = false;
      rx_held = false;
      tx_reset();
      if (nrf_drv_clock_hfclk_is_running()) {
        nrf_drv_clock_hfclk_release();
      }
      break;
    case APP_USBD_EVT_POWER_READY:
      NRF_LOG_INFO("USB ready");
      app_usbd_start();
      break;
    case APP_USBD_EVT_STOPPED:
      app_usbd_disable();
      break;
    default:
      break;
  }
}

void write_timeout(void *) { write_expired = true; }

// Arms the time limit of a wait on the host, once per write.
void arm_write_timer(uint32_t timeout, bool *armed) {
  if (*armed || timeout == 0xFFFFFFFFu) {
    return;
  }
  uint64_t ticks = (static_cast<uint64_t>(timeout) * 32768u + 500u) / 1000u;
  if (ticks < APP_TIMER_MIN_TIMEOUT_TICKS) {
    ticks = APP_TIMER_MIN_TIMEOUT_TICKS;
  }
  if (ticks > APP_TIMER_MAX_CNT_VAL) {
    ticks = APP_TIMER_MAX_CNT_VAL;
  }
  write_expired = false;
  APP_ERROR_CHECK(app_timer_create(&usb_write_timer, APP_TIMER_MODE_SINGLE_SHOT, write_timeout));
  APP_ERROR_CHECK(app_timer_start(usb_write_timer, static_cast<uint32_t>(ticks), nullptr));
  *armed = true;
}

// Waits until the ring has `room` bytes free, at most until the write's time
// limit; false when the host took nothing meanwhile (it is then stalled).
bool wait_for_room(uint32_t room, uint32_t timeout, bool *timer_armed) {
  while (tx_free() < room) {
    if (host_stalled || !usb_opened) {
      return false;
    }
    arm_write_timer(timeout, timer_armed);
    if (*timer_armed && write_expired) {
      host_stalled = true;
      return false;
    }
    port_wait();
  }
  return true;
}

void ring_put(uint8_t const *data, uint32_t n) {
  uint8_t nested = 0;
  usb_critical_enter(&nested);
  for (uint32_t i = 0; i < n; i++) {
    tx_ring[(tx_head + i) % kTxRingSize] = data[i];
  }
  tx_head = tx_head + n;
  tx_next();
  usb_critical_exit(nested);
}

// Takes back the open line's bytes that no packet has taken yet; true when
// the whole line could be taken back.
bool take_back_line(void) {
  uint8_t nested = 0;
  usb_critical_enter(&nested);
  bool const whole = static_cast<int32_t>(line_start - tx_tail) >= 0;
  if (whole) {
    tx_head = line_start;
  }
  usb_critical_exit(nested);
  return whole;
}

// Puts the bytes in the ring line by line. A line that has no room waits for
// the host to take packets, within `timeout` ms in all; a host that keeps
// the port open but takes nothing makes the write give up (-7) instead of
// holding the firmware for ever, and from then on lines that have no room
// are dropped whole. A port the host has not opened takes nothing.
int32_t usbd_send(uint8_t const *data, uint16_t length, uint32_t timeout) {
  if (!usb_opened) {
    line_open = false;
    line_dropped = false;
    return 0;
  }
  bool timer_armed = false;
  bool dropped = false;
  uint32_t at = 0;
  while (at < length) {
    uint32_t n = 0;
    while (at + n < length && data[at + n] != '\n') {
      n++;
    }
    bool const ends = at + n < length;
    if (ends) {
      n++;
    }
    if (!line_open) {
      line_dropped = !wait_for_room(n + (ends ? 0 : kLineReserve), timeout, &timer_armed);
      line_start = tx_head;
    } else if (!line_dropped && !wait_for_room(n, timeout, &timer_armed)) {
      // A line longer than the reserve met a host that stopped reading.
      (void)take_back_line();
      line_dropped = true;
    }
    if (line_dropped) {
      dropped = true;
    } else {
      ring_put(data + at, n);
    }
    line_open = !ends;
    if (ends) {
      line_dropped = false;
    }
    at += n;
  }
  if (timer_armed) {
    (void)app_timer_stop(usb_write_timer);
  }
  return dropped ? -UDRV_INTERNAL_ERR : 0;
}

void uhal_usb_init(SERIAL_PORT, uint32_t, SERIAL_WORD_LEN_E, SERIAL_STOP_BIT_E, SERIAL_PARITY_E,
                   SERIAL_WIRE_MODE_E) {
  static const app_usbd_config_t usbd_config = {usbd_user_ev_handler};
  nrf_queue_reset(&usb_rxq);
  usb_event_posted = false;
  rx_held = false;
  tx_reset();
  app_usbd_serial_num_generate();
  APP_ERROR_CHECK(app_usbd_init(&usbd_config));
  APP_ERROR_CHECK(app_usbd_class_append(app_usbd_cdc_acm_class_inst_get(&m_app_cdc_acm)));
}

void uhal_usb_deinit(SERIAL_PORT) {
  nrf_drv_power_usbevt_uninit();
  nrf_drv_power_uninit();
  app_usbd_stop();
  app_usbd_disable();
  (void)app_usbd_uninit();
}

int32_t uhal_usb_write(SERIAL_PORT, uint8_t const *data, uint32_t length, uint32_t timeout) {
  return usbd_send(data, static_cast<uint16_t>(length), timeout);
}

int32_t uhal_usb_read(SERIAL_PORT, uint8_t *buffer, uint32_t length, uint32_t) {
  uint32_t const n = static_cast<uint32_t>(nrf_queue_out(&usb_rxq, buffer, length));
  // Room again: the held byte goes in and the host's next bytes come.
  uint8_t nested = 0;
  usb_critical_enter(&nested);
  if (rx_held && n != 0) {
    rx_held = false;
    if (rx_take()) {
      rx_news();
    }
  }
  usb_critical_exit(nested);
  return static_cast<int32_t>(n);
}

int32_t uhal_usb_peek(SERIAL_PORT) {
  uint8_t byte;
  if (nrf_queue_peek(&usb_rxq, &byte) != NRF_SUCCESS) {
    return -UDRV_INTERNAL_ERR;
  }
  return byte;
}

// Waits until the host has taken what waits for it, at most `timeout` ms.
void uhal_usb_flush(SERIAL_PORT, uint32_t timeout) {
  bool timer_armed = false;
  while ((tx_head != tx_tail || tx_in_flight) && usb_opened && !host_stalled) {
    arm_write_timer(timeout, &timer_armed);
    if (timer_armed && write_expired) {
      break;
    }
    port_wait();
  }
  if (timer_armed) {
    (void)app_timer_stop(usb_write_timer);
  }
}

int32_t uhal_usb_read_available(SERIAL_PORT) {
  return static_cast<int32_t>(nrf_queue_utilization_get(&usb_rxq));
}

int32_t uhal_usb_opened(SERIAL_PORT) { return usb_opened ? 1 : 0; }

}  // namespace

udrv_serial_api serial_usb_driver = {uhal_usb_init,           uhal_usb_deinit, uhal_usb_write,
                                     uhal_usb_read,           uhal_usb_peek,   uhal_usb_flush,
                                     uhal_usb_read_available, uhal_usb_opened};

void uhal_usb_event_taken(void) { usb_event_posted = false; }

void uhal_usb_event_again(void) {
  uint8_t nested = 0;
  (void)sd_nvic_critical_region_enter(&nested);
  if (!usb_event_posted) {
    usb_event_posted = udrv_system_event_produce(&qiv_usb_event) == 0;
  }
  (void)sd_nvic_critical_region_exit(nested);
}

void uhal_usb_enable(void) {
  APP_ERROR_CHECK(app_usbd_power_events_enable());
  if (NRF_POWER->USBREGSTATUS & POWER_USBREGSTATUS_VBUSDETECT_Msk) {
    static const app_usbd_internal_evt_t detected = {APP_USBD_EVT_POWER_DETECTED};
    app_usbd_event_add(&detected);
  }
}

// What waits for the host goes out before the bus is let go (a suspended
// device sends nothing), as the UARTs finish their output before a sleep.
void uhal_usb_suspend(void) {
  uhal_usb_flush(SERIAL_USB0, 100);
  (void)app_usbd_suspend_req();
}

void uhal_usb_resume(void) {
  (void)app_usbd_wakeup_req();
  uint8_t nested = 0;
  usb_critical_enter(&nested);
  tx_next();
  usb_critical_exit(nested);
}
