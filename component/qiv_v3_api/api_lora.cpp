// The verbs of api.lorawan and api.lora: thin forwarders to the LoRaWAN and
// point-to-point services, with the checks the AT commands make before they
// call the same services (work mode, ranges, lengths), so that a user
// program cannot store what a command would refuse.
#include "api_objects.h"

#include <stdio.h>
#include <string.h>

#if defined(QIV_LORA_SERVICES_LINKED) || defined(QIV_LORA_P2P_LINKED)
#include "service_lora.h"
#include "udrv_errno.h"
#endif

#ifdef QIV_LORA_SERVICES_LINKED

namespace {

// Every LoRaWAN setter and action checks this first, so all of them are refused in the
// point-to-point work modes. Most getters do not check it.
bool lorawan_mode() { return service_lora_get_nwm() == SERVICE_LORAWAN; }

// The length must equal the field's size exactly. A 16-byte buffer passed to a getter for an
// 8-byte field is refused, even though it would be large enough.
bool get_bytes(uint8_t *buff, uint32_t len, uint32_t size, int32_t (*get)(uint8_t *, uint32_t)) {
  return lorawan_mode() && buff != nullptr && len == size && get(buff, size) == 0;
}

bool set_bytes(const uint8_t *buff, uint32_t len, uint32_t size,
               int32_t (*set)(uint8_t const *, uint32_t)) {
  // Same rule as get_bytes. Nothing is stored unless the length is exact and the work mode is
  // LoRaWAN.
  return lorawan_mode() && buff != nullptr && len == size && set(buff, size) == 0;
}

bool in_range(uint32_t value, uint32_t min, uint32_t max) {
  // The bounds are inclusive, and the work mode is checked too, so every setter built on this is
  // also refused outside LoRaWAN.
  return lorawan_mode() && value >= min && value <= max;
}

bool start_uplink(uint8_t length, const uint8_t *payload, const SERVICE_LORA_SEND_INFO &info) {
  // The application port must be 1 to 223. An empty payload is refused, and the length cannot go
  // above 255 because of its type.
  if (!lorawan_mode() || payload == nullptr || length == 0 || info.port < 1 || info.port > 223) {
    return false;
  }
  // The service keeps its own copy for a resend; the caller's buffer may
  // be constant.
  uint8_t data[255];
  // The copy lets the constant payload go to the service's non-const parameter. The 255-byte
  // buffer holds any uint8_t length.
  memcpy(data, payload, length);
  return service_lora_send(data, length, info, false) == 0;
}

}  // namespace

// Starts a join with a join_start of 1 and -1 for the other three join arguments.
bool ZEMLorawan::join() { return lorawan_mode() && service_lora_join(1, -1, -1, -1) == 0; }

bool ZEMLorawan::join(uint8_t join_start, uint8_t auto_join, uint8_t auto_join_period,
                      uint8_t auto_join_max_cnt) {
  // join_start and auto_join must be 0 or 1, and the period at least 7. The maximum count is
  // passed on unchecked.
  if (!lorawan_mode() || join_start > 1 || auto_join > 1 || auto_join_period < 7) {
    return false;
  }
  return service_lora_join(join_start, auto_join, auto_join_period, auto_join_max_cnt) == 0;
}

bool ZEMLorawan::send(uint8_t length, const uint8_t *payload, uint8_t fport) {
  // A zeroed info leaves retry_valid and confirm_valid false, so this uplink carries no retry or
  // confirm setting of its own.
  SERVICE_LORA_SEND_INFO info{};
  info.port = fport;
  return start_uplink(length, payload, info);
}

bool ZEMLorawan::send(uint8_t length, const uint8_t *payload, uint8_t fport, bool confirm,
                      uint8_t retry) {
  // The retry count is checked before the work mode. For example, 8 is refused even in LoRaWAN
  // mode.
  if (retry > 7) {
    return false;
  }
  SERVICE_LORA_SEND_INFO info{};
  info.port = fport;
  info.retry_valid = true;
  info.retry = retry;
  info.confirm_valid = true;
  info.confirm = confirm ? SERVICE_LORA_ACK : SERVICE_LORA_NO_ACK;
  return start_uplink(length, payload, info);
}

// Always unconfirmed with zero retries, whatever the stored settings are.
bool ZEMLorawan::usend(uint8_t length, const uint8_t *payload, uint8_t fport) {
  SERVICE_LORA_SEND_INFO info{};
  info.port = fport;
  info.retry_valid = true;
  info.retry = 0;
  info.confirm_valid = true;
  info.confirm = SERVICE_LORA_NO_ACK;
  return start_uplink(length, payload, info);
}

bool ZEMLorawan::lpsend(uint8_t fport, bool ack, const uint8_t *payload, uint16_t length) {
  // The service copies the packet before its first fragment goes out.
  return lorawan_mode() && payload != nullptr && length > 0 &&
         length <= LPTP_DATA_BUFFER_MAX_SIZE &&
         service_lora_lptp_send(fport, ack, payload, length) == 0;
}

bool ZEMLorawan::addmulc(McSession_t session) {
  // The Datarate must be 0 to 15 and the Periodicity 0 to 7. The negative check means a signed
  // Datarate is rejected below zero.
  if (!lorawan_mode() || session.Datarate < 0 || session.Datarate > 15 || session.Periodicity > 7) {
    return false;
  }
  // A class C session must have a periodicity of 0. A class B session may use any of 0 to 7. Every
  // other class is refused.
  if (session.Devclass == SERVICE_LORA_CLASS_C) {
    if (session.Periodicity != 0) {
      return false;
    }
  } else if (session.Devclass != SERVICE_LORA_CLASS_B) {
    return false;
  }
  // The listing position and group number are the service's to give.
  session.GroupID = 0;
  session.entry = 0;
  // The caller's session is a copy, so clearing its two fields does not change the caller's value.
  return service_lora_addmulc(session) == 0;
}

bool ZEMLorawan::rmvmulc(uint32_t devAddr) {
  // Address 0 marks a free slot in the listing, so it can never name a session to remove.
  return lorawan_mode() && devAddr != 0 && service_lora_rmvmulc(devAddr) == 0;
}

bool ZEMLorawan::lstmulc(McSession_t *iterator) {
  if (!lorawan_mode() || iterator == nullptr) {
    return false;
  }
  // Free slots are passed over; each has its own listing position, so the
  // cursor still moves on from one.
  while (service_lora_lstmulc(iterator) == -UDRV_CONTINUE) {
    if (iterator->Address != 0) {
      return true;
    }
  }
  return false;
}

bool ZEMLorawan::arssi(chan_rssi *entry) {
  if (!lorawan_mode() || entry == nullptr) {
    return false;
  }
  // Closed channels are passed over, as AT+ARSSI does.
  while (service_lora_get_arssi(entry) == -UDRV_CONTINUE) {
    if (entry->mask != 0) {
      return true;
    }
  }
  return false;
}

bool ZEMLorawan::registerRecvCallback(void (*callback)(SERVICE_LORA_RECEIVE_T data)) {
  // No work-mode check. The callback replaces any earlier one, and the call always reports true.
  // The join, send, link-check and time-request registrations below work the same way.
  service_lora_recv_callback = callback;
  return true;
}

bool ZEMLorawan::registerJoinCallback(void (*callback)(int32_t status)) {
  service_lora_join_callback = callback;
  return true;
}

bool ZEMLorawan::registerSendCallback(void (*callback)(int32_t status)) {
  service_lora_send_callback = callback;
  return true;
}

bool ZEMLorawan::registerLinkCheckCallback(void (*callback)(SERVICE_LORA_LINKCHECK_T *data)) {
  service_lora_linkcheck_callback = callback;
  return true;
}

bool ZEMLorawan::registerTimereqCallback(void (*callback)(int32_t status)) {
  service_lora_timereq_callback = callback;
  return true;
}

// ---- Identity and keys ----

#define ZEM_LORAWAN_BYTES_IMPL(name, size, getter, setter)        \
  bool ZEMLorawan::name::get(uint8_t *buff, uint32_t len) {       \
    return get_bytes(buff, len, size, getter);                    \
  }                                                               \
  bool ZEMLorawan::name::set(const uint8_t *buff, uint32_t len) { \
    return set_bytes(buff, len, size, setter);                    \
  }

// Each line makes a get and a set for one field with a fixed size: EUIs 8 bytes, keys 16, device
// address 4. Both calls need exactly that length and the LoRaWAN work mode.
ZEM_LORAWAN_BYTES_IMPL(appeui, 8, service_lora_get_app_eui, service_lora_set_app_eui)
ZEM_LORAWAN_BYTES_IMPL(appkey, 16, service_lora_get_app_key, service_lora_set_app_key)
ZEM_LORAWAN_BYTES_IMPL(appskey, 16, service_lora_get_app_skey, service_lora_set_app_skey)
ZEM_LORAWAN_BYTES_IMPL(daddr, 4, service_lora_get_dev_addr, service_lora_set_dev_addr)
ZEM_LORAWAN_BYTES_IMPL(deui, 8, service_lora_get_dev_eui, service_lora_set_dev_eui)
ZEM_LORAWAN_BYTES_IMPL(nwkskey, 16, service_lora_get_nwk_skey, service_lora_set_nwk_skey)

bool ZEMLorawan::netid::get(uint8_t *buff, uint32_t len) {
  // The network ID can only be read, and only as exactly 3 bytes.
  return get_bytes(buff, len, 3, service_lora_get_net_id);
}

// ---- Join and uplink settings ----

uint8_t ZEMLorawan::rety::get() { return service_lora_get_retry(); }
bool ZEMLorawan::rety::set(uint8_t value) {
  // 0 to 7, the same limit that send() applies to the retry count.
  return in_range(value, 0, 7) && service_lora_set_retry(value) == 0;
}

// Reports true only for the ACK setting.
bool ZEMLorawan::cfm::get() { return service_lora_get_cfm() == SERVICE_LORA_ACK; }
bool ZEMLorawan::cfm::set(bool value) {
  return lorawan_mode() &&
         service_lora_set_cfm(value ? SERVICE_LORA_ACK : SERVICE_LORA_NO_ACK) == 0;
}

bool ZEMLorawan::cfs::get() { return service_lora_get_cfs(); }

uint8_t ZEMLorawan::njm::get() { return service_lora_get_njm(); }
bool ZEMLorawan::njm::set(uint8_t value) {
  // Join mode 0 or 1, cast straight into SERVICE_LORA_JOIN_MODE.
  return in_range(value, 0, 1) &&
         service_lora_set_njm(static_cast<SERVICE_LORA_JOIN_MODE>(value), true) == 0;
}

bool ZEMLorawan::njs::get() { return service_lora_get_njs(); }

// ---- Network settings ----

bool ZEMLorawan::adr::get() { return service_lora_get_adr(); }
bool ZEMLorawan::adr::set(bool value) {
  return lorawan_mode() && service_lora_set_adr(value, true) == 0;
}

uint8_t ZEMLorawan::deviceClass::get() { return service_lora_get_class(); }
bool ZEMLorawan::deviceClass::set(uint8_t value) {
  // Class 0 to 2, cast straight into SERVICE_LORA_CLASS.
  return in_range(value, 0, 2) &&
         service_lora_set_class(static_cast<SERVICE_LORA_CLASS>(value), true) == 0;
}

uint8_t ZEMLorawan::dcs::get() { return service_lora_get_dcs(); }
bool ZEMLorawan::dcs::set(uint8_t value) {
  // Only 0 or 1 is accepted.
  return in_range(value, 0, 1) && service_lora_set_dcs(value, true) == 0;
}

uint8_t ZEMLorawan::dr::get() { return service_lora_get_dr(); }
bool ZEMLorawan::dr::set(uint8_t value) {
  // No range check here: which data rates are valid is left to the service.
  return lorawan_mode() &&
         service_lora_set_dr(static_cast<SERVICE_LORA_DATA_RATE>(value), true) == 0;
}

// The join delays in seconds; the first stays below the second.
uint32_t ZEMLorawan::jn1dl::get() { return service_lora_get_jn1dl() / 1000; }
bool ZEMLorawan::jn1dl::set(uint32_t value) {
  // The value is in seconds and stored as milliseconds (5 becomes 5000). It must be below the
  // current second delay, so with jn2dl at 5, a jn1dl of 5 is refused. To move both upward, raise
  // jn2dl first.
  return in_range(value, 1, 14) && value < service_lora_get_jn2dl() / 1000 &&
         service_lora_set_jn1dl(value * 1000, true) == 0;
}

uint32_t ZEMLorawan::jn2dl::get() { return service_lora_get_jn2dl() / 1000; }
bool ZEMLorawan::jn2dl::set(uint32_t value) {
  // It must be above the current first delay. With jn1dl at 5, 6 is accepted and 5 is refused. To
  // move both downward, lower jn1dl first.
  return in_range(value, 2, 15) && value > service_lora_get_jn1dl() / 1000 &&
         service_lora_set_jn2dl(value * 1000, true) == 0;
}

bool ZEMLorawan::pnm::get() { return service_lora_get_pub_nwk_mode(); }
bool ZEMLorawan::pnm::set(bool value) {
  return lorawan_mode() && service_lora_set_pub_nwk_mode(value, true) == 0;
}

// The receive window delays in seconds.
uint32_t ZEMLorawan::rx1dl::get() { return service_lora_get_rx1dl() / 1000; }
bool ZEMLorawan::rx1dl::set(uint32_t value) {
  // 1 to 15 seconds. Unlike the join delays, no order against rx2dl is checked here.
  return in_range(value, 1, 15) && service_lora_set_rx1dl(value * 1000, true) == 0;
}

uint32_t ZEMLorawan::rx2dl::get() { return service_lora_get_rx2dl() / 1000; }
bool ZEMLorawan::rx2dl::set(uint32_t value) {
  // 2 to 16 seconds, stored as milliseconds.
  return in_range(value, 2, 16) && service_lora_set_rx2dl(value * 1000, true) == 0;
}

uint8_t ZEMLorawan::rx2dr::get() { return service_lora_get_rx2dr(); }
bool ZEMLorawan::rx2dr::set(uint8_t value) {
  // The data rate is cast unchecked, and its range is left to the service.
  return lorawan_mode() &&
         service_lora_set_rx2dr(static_cast<SERVICE_LORA_DATA_RATE>(value), true) == 0;
}

uint32_t ZEMLorawan::rx2fq::get() { return service_lora_get_rx2freq(); }
bool ZEMLorawan::rx2fq::set(uint32_t value) {
  // Any frequency is passed on, and the service decides whether it fits the band.
  return lorawan_mode() && service_lora_set_rx2freq(value, true) == 0;
}

uint8_t ZEMLorawan::txp::get() { return service_lora_get_txpower(); }
bool ZEMLorawan::txp::set(uint8_t value) {
  // Only 0 to 15 is accepted here.
  return in_range(value, 0, 15) && service_lora_set_txpower(value, true) == 0;
}

uint8_t ZEMLorawan::pgslot::get() { return service_lora_get_ping_slot_periodicity(); }
bool ZEMLorawan::pgslot::set(uint8_t value) {
  // Periodicity 0 to 7, the same range addmulc accepts.
  return in_range(value, 0, 7) && service_lora_set_ping_slot_periodicity(value) == 0;
}

// The beacon and signal readings below can only be read, and they are read in any work mode.
uint32_t ZEMLorawan::bfreq::get() { return service_lora_get_beacon_freq(); }
uint32_t ZEMLorawan::btime::get() { return service_lora_get_beacon_time(); }
beacon_bgw_t ZEMLorawan::bgw::get() { return service_lora_get_beacon_gwspecific(); }
int16_t ZEMLorawan::rssi::get() { return service_lora_get_rssi(); }
int8_t ZEMLorawan::snr::get() { return service_lora_get_snr(); }

String ZEMLorawan::ltime::get() {
  char text[64];
  // The zeroed buffer keeps the text terminated if the service writes fewer than 64 characters. A
  // failure or another work mode gives an empty String.
  memset(text, 0, sizeof(text));
  if (!lorawan_mode() || service_lora_get_local_time(text) != 0) {
    return String();
  }
  return String(text);
}

String ZEMLorawan::ver::get() {
  if (!lorawan_mode()) {
    return String();
  }
  // The version is read straight from the LoRaMAC information base, not through the service layer.
  MibRequestConfirm_t mib{};
  mib.Type = MIB_LORAWAN_VERSION;
  if (LoRaMacMibGetRequestConfirm(&mib) != LORAMAC_STATUS_OK) {
    return String();
  }
  const Version_t v = mib.Param.LrWanVersion.LoRaWan;
  char text[16];
  (void)snprintf(text, sizeof text, "%u.%u.%u", v.Fields.Major, v.Fields.Minor, v.Fields.Patch);
  return String(text);
}

bool ZEMLorawan::mask::get(uint16_t *mask) {
  return lorawan_mode() && mask != nullptr && service_lora_get_mask(mask) == 0;
}

bool ZEMLorawan::mask::set(uint16_t mask) {
  if (!lorawan_mode()) {
    return false;
  }
  // The masks AT+MASK takes: US915 and AU915 have eight sub-bands of
  // 125 kHz channels (0x0100 alone would open none of them), CN470
  // twelve; a mask that opens nothing is refused.
  const SERVICE_LORA_BAND band = service_lora_get_band();
  // For US915 and AU915 a mask of 0x0001 to 0x00FF is accepted, and 0x0100 is refused. For CN470,
  // 0x0FFF is the highest accepted mask, so 0x1000 is refused. For any other band the mask goes to
  // the service unchecked, including 0.
  if (band == SERVICE_LORA_US915 || band == SERVICE_LORA_AU915) {
    if (mask == 0 || mask >= 0x0100) {
      return false;
    }
  } else if (band == SERVICE_LORA_CN470 && (mask == 0 || mask > 0x0FFF)) {
    return false;
  }
  return service_lora_set_mask(&mask, true) == 0;
}

// The bands behind the numbers of AT+BAND, which the API shares.
constexpr SERVICE_LORA_BAND kBandOfNumber[] = {
    SERVICE_LORA_EU433, SERVICE_LORA_CN470,   SERVICE_LORA_RU864,   SERVICE_LORA_IN865,
    SERVICE_LORA_EU868, SERVICE_LORA_US915,   SERVICE_LORA_AU915,   SERVICE_LORA_KR920,
    SERVICE_LORA_AS923, SERVICE_LORA_AS923_2, SERVICE_LORA_AS923_3, SERVICE_LORA_AS923_4,
    SERVICE_LORA_LA915,
};
// Counts the table's entries, 13, so a number from 0 to 12 is valid.
constexpr uint8_t kBandNumbers = sizeof kBandOfNumber / sizeof kBandOfNumber[0];

uint8_t ZEMLorawan::band::get() {
  const SERVICE_LORA_BAND band = service_lora_get_band();
  for (uint8_t n = 0; n < kBandNumbers; ++n) {
    if (kBandOfNumber[n] == band) {
      // The band's number is its position in the table. For example, US915 gives 5.
      return n;
    }
  }
  // A current band that is not in the table gives 0xFF.
  return 0xFF;
}
bool ZEMLorawan::band::set(uint8_t value) {
  // The number indexes the table directly, so 13 or above is refused before any lookup.
  return lorawan_mode() && value < kBandNumbers && service_lora_set_band(kBandOfNumber[value]) == 0;
}

uint8_t ZEMLorawan::linkcheck::get() { return service_lora_get_linkcheck(); }
bool ZEMLorawan::linkcheck::set(uint8_t value) {
  // Only 0 to 2 is accepted. timereq below accepts only 0 or 1.
  return in_range(value, 0, 2) && service_lora_set_linkcheck(value) == 0;
}

uint8_t ZEMLorawan::timereq::get() { return service_lora_get_timereq(); }
bool ZEMLorawan::timereq::set(uint8_t value) {
  return in_range(value, 0, 1) && service_lora_set_timereq(value) == 0;
}

uint8_t ZEMLorawan::nwm::get() { return service_lora_get_nwm(); }
bool ZEMLorawan::nwm::set(uint8_t value) {
  // No work-mode check, so this is how a program leaves LoRaWAN. The value is cast unchecked, and
  // the service judges it.
  return service_lora_set_nwm(static_cast<SERVICE_LORA_WORK_MODE>(value)) == 0;
}

#endif  // QIV_LORA_SERVICES_LINKED

#ifdef QIV_LORA_P2P_LINKED

namespace {

// The radio settings are refused in the LoRaWAN work mode and while a
// reception runs (it keeps the settings it started with).
bool p2p_settable() {
  // Both conditions must hold: the work mode is not LoRaWAN, and the radio status reads 0.
  return service_lora_get_nwm() != SERVICE_LORAWAN && service_lora_p2p_get_radio_stat() == 0;
}

bool p2p_set(uint32_t value, uint32_t min, uint32_t max, int32_t (*set)(uint32_t)) {
  // The bounds are inclusive, and the service call is made only after the mode, radio and range
  // checks all pass.
  return p2p_settable() && value >= min && value <= max && set(value) == 0;
}

}  // namespace

bool ZEMLoraP2P::precv(uint32_t timeout) {
  // Needs a non-LoRaWAN work mode and a timeout of at most 65535. Unlike the radio settings, the
  // radio status is not checked.
  return service_lora_get_nwm() != SERVICE_LORAWAN && timeout <= 65535 &&
         service_lora_p2p_recv(timeout) == 0;
}

bool ZEMLoraP2P::psend(uint8_t length, const uint8_t *payload) {
  // Without an explicit flag, the stored CAD setting decides whether channel activity detection is
  // used.
  return psend(length, payload, service_lora_p2p_get_CAD() != 0);
}

bool ZEMLoraP2P::psend(uint8_t length, const uint8_t *payload, bool cad) {
  if (service_lora_get_nwm() == SERVICE_LORAWAN || payload == nullptr || length == 0) {
    return false;
  }
  // With encryption on, the payload must fit SERVICE_LORA_P2P_CRYPT_MAX_PAYLOAD. Without it, the
  // whole uint8_t length is accepted.
  if (service_lora_p2p_get_crypto_enable() && length > SERVICE_LORA_P2P_CRYPT_MAX_PAYLOAD) {
    return false;
  }
  // As with the LoRaWAN uplink, a local copy passes the constant payload on. It has room for any
  // uint8_t length.
  uint8_t data[255];
  memcpy(data, payload, length);
  return service_lora_p2p_send(data, length, cad) == 0;
}

bool ZEMLoraP2P::registerPRecvCallback(void (*callback)(qiv_lora_p2p_recv_t data)) {
  // The callback replaces any earlier one with no mode check, and the call always reports true.
  // The same goes for the two send callbacks below.
  service_lora_p2p_recv_callback = callback;
  return true;
}

bool ZEMLoraP2P::registerPSendCallback(void (*callback)(void)) {
  service_lora_p2p_send_callback = callback;
  return true;
}

bool ZEMLoraP2P::registerPSendCADCallback(void (*callback)(bool channel_activity_detected)) {
  service_lora_p2p_send_CAD_callback = callback;
  return true;
}

namespace {
// pfreq accepts only 150 MHz to 960 MHz.
constexpr uint32_t kFreqMin = 150000000;
constexpr uint32_t kFreqMax = 960000000;
// Used as the upper bound where no range is checked here, so only the work mode, the radio status
// and the service decide.
constexpr uint32_t kAny = 0xFFFFFFFFu;

// These wrappers give every setter the single uint32_t signature that p2p_set takes.
int32_t set_freq(uint32_t v) { return service_lora_p2p_set_freq(v); }
int32_t set_sf(uint32_t v) { return service_lora_p2p_set_sf(v); }
int32_t set_bandwidth(uint32_t v) { return service_lora_p2p_set_bandwidth(v); }
int32_t set_codingrate(uint32_t v) { return service_lora_p2p_set_codingrate(v); }
int32_t set_preamlen(uint32_t v) { return service_lora_p2p_set_preamlen(v); }
int32_t set_powerdbm(uint32_t v) { return service_lora_p2p_set_powerdbm(v); }
int32_t set_bitrate(uint32_t v) { return service_lora_p2p_set_bitrate(v); }
int32_t set_fdev(uint32_t v) { return service_lora_p2p_set_fdev(v); }
// Any nonzero value turns on the setting.
int32_t set_iq(uint32_t v) { return service_lora_p2p_set_iqinverted(v != 0); }
int32_t set_fix_length(uint32_t v) { return service_lora_p2p_set_fix_length_payload(v != 0); }
int32_t set_crypt(uint32_t v) { return service_lora_p2p_set_crypto_enable(v != 0); }
// The narrowing is safe only because syncword::set checks 0 to 0xFFFF before this runs.
int32_t set_syncword(uint32_t v) { return service_lora_p2p_set_syncword(static_cast<uint16_t>(v)); }
#ifdef SERVICE_LORA_P2P_HAS_SYMBOL_TIMEOUT
int32_t set_symbol_timeout(uint32_t v) { return service_lora_p2p_set_symbol_timeout(v); }
#endif
}  // namespace

bool ZEMLoraP2P::iqInver::get() { return service_lora_p2p_get_iqinverted(); }
// A bool arrives as 0 or 1, so its range check always passes.
bool ZEMLoraP2P::iqInver::set(bool value) { return p2p_set(value, 0, 1, set_iq); }
uint16_t ZEMLoraP2P::syncword::get() { return service_lora_p2p_get_syncword(); }
bool ZEMLoraP2P::syncword::set(uint16_t value) { return p2p_set(value, 0, 0xFFFF, set_syncword); }
uint32_t ZEMLoraP2P::rfFrequency::get() { return service_lora_p2p_get_freq(); }
// Sets the same frequency as pfreq, but without pfreq's 150 MHz to 960 MHz bounds.
bool ZEMLoraP2P::rfFrequency::set(uint32_t value) { return p2p_set(value, 0, kAny, set_freq); }
uint8_t ZEMLoraP2P::txOutputPower::get() { return service_lora_p2p_get_powerdbm(); }
// 5 to 22 dBm, the same as ptp.
bool ZEMLoraP2P::txOutputPower::set(uint8_t value) { return p2p_set(value, 5, 22, set_powerdbm); }
uint32_t ZEMLoraP2P::bandwidth::get() { return service_lora_p2p_get_bandwidth(); }
bool ZEMLoraP2P::bandwidth::set(uint32_t value) { return p2p_set(value, 0, kAny, set_bandwidth); }
uint8_t ZEMLoraP2P::speradingFactor::get() { return service_lora_p2p_get_sf(); }
// 5 to 12, the same as psf.
bool ZEMLoraP2P::speradingFactor::set(uint8_t value) { return p2p_set(value, 5, 12, set_sf); }
uint8_t ZEMLoraP2P::codingrate::get() { return service_lora_p2p_get_codingrate(); }
// 0 to 3, the same as pcr.
bool ZEMLoraP2P::codingrate::set(uint8_t value) { return p2p_set(value, 0, 3, set_codingrate); }
uint16_t ZEMLoraP2P::preambleLength::get() { return service_lora_p2p_get_preamlen(); }
bool ZEMLoraP2P::preambleLength::set(uint16_t value) {
  // 5 to 65535 symbols, the same as ppl.
  return p2p_set(value, 5, 65535, set_preamlen);
}
#ifdef SERVICE_LORA_P2P_HAS_SYMBOL_TIMEOUT
uint32_t ZEMLoraP2P::symbolTimeout::get() { return service_lora_p2p_get_symbol_timeout(); }
bool ZEMLoraP2P::symbolTimeout::set(uint32_t value) {
  // 0 to 248, checked before the service is asked.
  return p2p_set(value, 0, 248, set_symbol_timeout);
}
#else
// This module's radio settings have no symbol timeout.
uint32_t ZEMLoraP2P::symbolTimeout::get() { return 0; }
// Every value is refused here.
bool ZEMLoraP2P::symbolTimeout::set(uint32_t) { return false; }
#endif
bool ZEMLoraP2P::fixLengthPayload::get() { return service_lora_p2p_get_fix_length_payload(); }
bool ZEMLoraP2P::fixLengthPayload::set(bool value) { return p2p_set(value, 0, 1, set_fix_length); }
bool ZEMLoraP2P::cad::get() { return service_lora_p2p_get_CAD() != 0; }
// Needs only a non-LoRaWAN work mode. Unlike the other radio settings, it does not need the radio
// status to read 0.
bool ZEMLoraP2P::cad::set(bool value) {
  return service_lora_get_nwm() != SERVICE_LORAWAN && service_lora_p2p_set_CAD(value) == 0;
}
uint32_t ZEMLoraP2P::pfreq::get() { return service_lora_p2p_get_freq(); }
// For example, 868000000 is accepted, and 100000000 is refused before the service is called.
bool ZEMLoraP2P::pfreq::set(uint32_t value) { return p2p_set(value, kFreqMin, kFreqMax, set_freq); }
uint8_t ZEMLoraP2P::psf::get() { return service_lora_p2p_get_sf(); }
bool ZEMLoraP2P::psf::set(uint8_t value) { return p2p_set(value, 5, 12, set_sf); }
uint32_t ZEMLoraP2P::pbw::get() { return service_lora_p2p_get_bandwidth(); }
// As with bandwidth, any value is passed on, and the service decides.
bool ZEMLoraP2P::pbw::set(uint32_t value) { return p2p_set(value, 0, kAny, set_bandwidth); }
uint8_t ZEMLoraP2P::pcr::get() { return service_lora_p2p_get_codingrate(); }
bool ZEMLoraP2P::pcr::set(uint8_t value) { return p2p_set(value, 0, 3, set_codingrate); }
uint16_t ZEMLoraP2P::ppl::get() { return service_lora_p2p_get_preamlen(); }
bool ZEMLoraP2P::ppl::set(uint16_t value) { return p2p_set(value, 5, 65535, set_preamlen); }
uint8_t ZEMLoraP2P::ptp::get() { return service_lora_p2p_get_powerdbm(); }
bool ZEMLoraP2P::ptp::set(uint8_t value) { return p2p_set(value, 5, 22, set_powerdbm); }
bool ZEMLoraP2P::encry::get() { return service_lora_p2p_get_crypto_enable(); }
bool ZEMLoraP2P::encry::set(bool value) { return p2p_set(value, 0, 1, set_crypt); }

bool ZEMLoraP2P::enckey::get(uint8_t *buff, uint32_t len) {
  // Reading the key needs exactly 16 bytes and a non-LoRaWAN work mode. A running reception does
  // not block the read.
  return buff != nullptr && len == 16 && service_lora_get_nwm() != SERVICE_LORAWAN &&
         service_lora_p2p_get_crypto_key(buff, len) == 0;
}
bool ZEMLoraP2P::enckey::set(const uint8_t *buff, uint32_t len) {
  // Writing the key also needs the radio status to read 0, as every radio setting does.
  return buff != nullptr && len == 16 && p2p_settable() &&
         service_lora_p2p_set_crypto_key(buff, len) == 0;
}
bool ZEMLoraP2P::enciv::get(uint8_t *buff, uint32_t len) {
  return buff != nullptr && len == 16 && service_lora_get_nwm() != SERVICE_LORAWAN &&
         service_lora_p2p_get_crypto_IV(buff, len) == 0;
}
bool ZEMLoraP2P::enciv::set(const uint8_t *buff, uint32_t len) {
  // The IV follows the same rules as the key: 16 bytes, and written only while settable.
  return buff != nullptr && len == 16 && p2p_settable() &&
         service_lora_p2p_set_crypto_IV(buff, len) == 0;
}

// Bit rate and frequency deviation belong to the FSK work mode.
uint32_t ZEMLoraP2P::pbr::get() { return service_lora_p2p_get_bitrate(); }
bool ZEMLoraP2P::pbr::set(uint32_t value) {
  // Only in the FSK work mode: 600 to 300000.
  return service_lora_get_nwm() == SERVICE_LORA_FSK && p2p_set(value, 600, 300000, set_bitrate);
}
uint32_t ZEMLoraP2P::pfdev::get() { return service_lora_p2p_get_fdev(); }
bool ZEMLoraP2P::pfdev::set(uint32_t value) {
  // Only in the FSK work mode: 600 to 200000.
  return service_lora_get_nwm() == SERVICE_LORA_FSK && p2p_set(value, 600, 200000, set_fdev);
}

uint8_t ZEMLoraP2P::nwm::get() { return service_lora_get_nwm(); }
bool ZEMLoraP2P::nwm::set(uint8_t value) {
  // Behaves like ZEMLorawan::nwm::set, with no work-mode check and the value passed unchecked.
  return service_lora_set_nwm(static_cast<SERVICE_LORA_WORK_MODE>(value)) == 0;
}

#endif  // QIV_LORA_P2P_LINKED
