// Stand-ins of the LoRaWAN and point-to-point services (and the one MAC
// request the API makes itself) under api.lorawan,
// api.lora and api.system.sleep.lora(): each call is noted in the world's log
// as "lora <name>" and answers success (zero, or an empty value). The work
// mode and the busy state are the world's, for the verbs that check them.
#include "api_lora_fakes.h"

#include <string>

#include "LoRaMac.h"
#include "api_fakes.h"
#include "service_lora.h"
#include "service_lora_channels.h"
#include "service_lora_lorawan.h"
#include "service_lora_p2p.h"

namespace apifake {

LoraWorld lora;

// Turns a C function name into a log line. "service_lora_p2p_set_sf" becomes "lora p2p_set_sf"; a
// name without the prefix, such as LoRaMacMibGetRequestConfirm, is logged whole.
void note_lora(const char *name) {
  // The service's prefix says nothing in the log.
  static constexpr char kPrefix[] = "service_lora_";
  std::string call(name);
  // rfind with position 0 matches the prefix only at the start, so a name that holds it further in
  // is left whole.
  if (call.rfind(kPrefix, 0) == 0) {
    // sizeof counts the terminating zero, so subtracting 1 removes exactly the 13 characters of
    // the prefix.
    call.erase(0, sizeof kPrefix - 1);
  }
  world.log.push_back("lora " + call);
}

}  // namespace apifake

using apifake::lora;
using apifake::note_lora;

// Reads without logging, so a verb that checks the mode before acting adds nothing to the log.
SERVICE_LORA_WORK_MODE service_lora_get_nwm(void) { return lora.work_mode; }

// Unlike the STAND_IN functions, keeps what it is given, so a later service_lora_get_nwm returns
// the mode just set.
int32_t service_lora_set_nwm(SERVICE_LORA_WORK_MODE nwm) {
  // __func__ is "service_lora_set_nwm", which the log shows as "lora set_nwm".
  note_lora(__func__);
  lora.work_mode = nwm;
  return 0;
}

bool service_lora_isbusy(void) { return lora.busy; }

void service_lora_suspend(void) { note_lora(__func__); }

// Written by hand rather than with STAND_IN so the timeout shows in the log, e.g. "lora p2p_recv
// 3000".
int32_t service_lora_p2p_recv(uint32_t timeout) {
  apifake::world.log.push_back("lora p2p_recv " + std::to_string(timeout));
  return 0;
}

// The rest: noted, and success.
#define STAND_IN(ret, name, params) \
  ret name params {                 \
    note_lora(#name);               \
    return ret{};                   \
  }

// Each use defines a function with unnamed parameters and logs its name through #name. It returns
// ret{}, which is zero, false or an all-zero struct. Out-buffers passed to getters are never
// written, so a caller reads back whatever the buffer held before.
STAND_IN(bool, service_lora_get_adr, (void))
STAND_IN(int32_t, service_lora_get_app_eui, (uint8_t *, uint32_t))
STAND_IN(int32_t, service_lora_get_app_key, (uint8_t *, uint32_t))
STAND_IN(int32_t, service_lora_get_app_skey, (uint8_t *, uint32_t))
STAND_IN(int32_t, service_lora_get_arssi, (chan_rssi *))
STAND_IN(SERVICE_LORA_BAND, service_lora_get_band, (void))
STAND_IN(uint32_t, service_lora_get_beacon_freq, (void))
STAND_IN(beacon_bgw_t, service_lora_get_beacon_gwspecific, (void))
STAND_IN(uint32_t, service_lora_get_beacon_time, (void))
STAND_IN(SERVICE_LORA_CONFIRM_MODE, service_lora_get_cfm, (void))
STAND_IN(bool, service_lora_get_cfs, (void))
STAND_IN(SERVICE_LORA_CLASS, service_lora_get_class, (void))
STAND_IN(uint8_t, service_lora_get_dcs, (void))
STAND_IN(int32_t, service_lora_get_dev_addr, (uint8_t *, uint32_t))
STAND_IN(int32_t, service_lora_get_dev_eui, (uint8_t *, uint32_t))
STAND_IN(SERVICE_LORA_DATA_RATE, service_lora_get_dr, (void))
STAND_IN(uint32_t, service_lora_get_jn1dl, (void))
STAND_IN(uint32_t, service_lora_get_jn2dl, (void))
STAND_IN(uint8_t, service_lora_get_linkcheck, (void))
STAND_IN(int32_t, service_lora_get_local_time, (char *))
STAND_IN(int32_t, service_lora_get_net_id, (uint8_t *, uint32_t))
STAND_IN(SERVICE_LORA_JOIN_MODE, service_lora_get_njm, (void))
STAND_IN(bool, service_lora_get_njs, (void))
STAND_IN(int32_t, service_lora_get_nwk_skey, (uint8_t *, uint32_t))
STAND_IN(uint8_t, service_lora_get_ping_slot_periodicity, (void))
STAND_IN(bool, service_lora_get_pub_nwk_mode, (void))
STAND_IN(uint8_t, service_lora_get_retry, (void))
STAND_IN(int16_t, service_lora_get_rssi, (void))
STAND_IN(uint32_t, service_lora_get_rx1dl, (void))
STAND_IN(uint32_t, service_lora_get_rx2dl, (void))
STAND_IN(SERVICE_LORA_DATA_RATE, service_lora_get_rx2dr, (void))
STAND_IN(uint32_t, service_lora_get_rx2freq, (void))
STAND_IN(int8_t, service_lora_get_snr, (void))
STAND_IN(uint8_t, service_lora_get_timereq, (void))
STAND_IN(uint8_t, service_lora_get_txpower, (void))
STAND_IN(int32_t, service_lora_join, (int32_t, int32_t, int32_t, int32_t))
STAND_IN(int32_t, service_lora_lptp_send, (uint8_t, bool, uint8_t const *, uint16_t))
STAND_IN(uint32_t, service_lora_p2p_get_bandwidth, (void))
STAND_IN(uint32_t, service_lora_p2p_get_bitrate, (void))
STAND_IN(uint8_t, service_lora_p2p_get_codingrate, (void))
STAND_IN(bool, service_lora_p2p_get_crypto_enable, (void))
STAND_IN(int32_t, service_lora_p2p_get_crypto_key, (uint8_t *, uint32_t))
STAND_IN(uint32_t, service_lora_p2p_get_fdev, (void))
STAND_IN(bool, service_lora_p2p_get_fix_length_payload, (void))
STAND_IN(uint32_t, service_lora_p2p_get_freq, (void))
STAND_IN(bool, service_lora_p2p_get_iqinverted, (void))
STAND_IN(uint8_t, service_lora_p2p_get_powerdbm, (void))
STAND_IN(uint16_t, service_lora_p2p_get_preamlen, (void))
STAND_IN(uint8_t, service_lora_p2p_get_radio_stat, (void))
STAND_IN(uint8_t, service_lora_p2p_get_sf, (void))
STAND_IN(uint32_t, service_lora_p2p_get_symbol_timeout, (void))
STAND_IN(uint16_t, service_lora_p2p_get_syncword, (void))
STAND_IN(int32_t, service_lora_p2p_send, (uint8_t *, uint8_t, bool))
STAND_IN(int32_t, service_lora_p2p_set_bandwidth, (uint32_t))
STAND_IN(int32_t, service_lora_p2p_set_bitrate, (uint32_t))
STAND_IN(int32_t, service_lora_p2p_set_codingrate, (uint32_t))
STAND_IN(int32_t, service_lora_p2p_set_crypto_enable, (bool))
STAND_IN(int32_t, service_lora_p2p_set_crypto_key, (const uint8_t *, uint32_t))
STAND_IN(int32_t, service_lora_p2p_set_fdev, (uint32_t))
STAND_IN(int32_t, service_lora_p2p_set_fix_length_payload, (bool))
STAND_IN(int32_t, service_lora_p2p_set_freq, (uint32_t))
STAND_IN(int32_t, service_lora_p2p_set_iqinverted, (bool))
STAND_IN(int32_t, service_lora_p2p_set_powerdbm, (uint32_t))
STAND_IN(int32_t, service_lora_p2p_set_preamlen, (uint32_t))
STAND_IN(int32_t, service_lora_p2p_set_sf, (uint32_t))
STAND_IN(int32_t, service_lora_p2p_set_symbol_timeout, (uint32_t))
STAND_IN(int32_t, service_lora_p2p_set_syncword, (uint16_t))
STAND_IN(int32_t, service_lora_send, (uint8_t *, uint32_t, SERVICE_LORA_SEND_INFO, bool))
STAND_IN(int32_t, service_lora_set_adr, (bool, bool))
STAND_IN(int32_t, service_lora_set_app_eui, (uint8_t const *, uint32_t))
STAND_IN(int32_t, service_lora_set_app_key, (uint8_t const *, uint32_t))
STAND_IN(int32_t, service_lora_set_app_skey, (uint8_t const *, uint32_t))
STAND_IN(int32_t, service_lora_set_band, (SERVICE_LORA_BAND))
STAND_IN(int32_t, service_lora_set_cfm, (SERVICE_LORA_CONFIRM_MODE))
STAND_IN(int32_t, service_lora_set_class, (SERVICE_LORA_CLASS, bool))
STAND_IN(int32_t, service_lora_set_dcs, (uint8_t, bool))
STAND_IN(int32_t, service_lora_set_dev_addr, (uint8_t const *, uint32_t))
STAND_IN(int32_t, service_lora_set_dev_eui, (uint8_t const *, uint32_t))
STAND_IN(int32_t, service_lora_set_dr, (SERVICE_LORA_DATA_RATE, bool))
STAND_IN(int32_t, service_lora_set_jn1dl, (uint32_t, bool))
STAND_IN(int32_t, service_lora_set_jn2dl, (uint32_t, bool))
STAND_IN(int32_t, service_lora_set_linkcheck, (uint8_t))
STAND_IN(int32_t, service_lora_set_njm, (SERVICE_LORA_JOIN_MODE, bool))
STAND_IN(int32_t, service_lora_set_nwk_skey, (uint8_t const *, uint32_t))
STAND_IN(int32_t, service_lora_set_ping_slot_periodicity, (uint8_t))
STAND_IN(int32_t, service_lora_set_pub_nwk_mode, (bool, bool))
STAND_IN(int32_t, service_lora_set_retry, (uint8_t))
STAND_IN(int32_t, service_lora_set_rx1dl, (uint32_t, bool))
STAND_IN(int32_t, service_lora_set_rx2dl, (uint32_t, bool))
STAND_IN(int32_t, service_lora_set_rx2dr, (SERVICE_LORA_DATA_RATE, bool))
STAND_IN(int32_t, service_lora_set_rx2freq, (uint32_t, bool))
STAND_IN(int32_t, service_lora_set_timereq, (uint8_t))
STAND_IN(int32_t, service_lora_set_txpower, (uint8_t, bool))
STAND_IN(uint8_t, service_lora_p2p_get_CAD, (void))
STAND_IN(int32_t, service_lora_p2p_set_CAD, (bool))
STAND_IN(int32_t, service_lora_p2p_get_crypto_IV, (uint8_t *, uint32_t))
STAND_IN(int32_t, service_lora_p2p_set_crypto_IV, (const uint8_t *, uint32_t))
STAND_IN(LoRaMacStatus_t, LoRaMacMibGetRequestConfirm, (MibRequestConfirm_t *))
STAND_IN(int32_t, service_lora_addmulc, (McSession_t))
STAND_IN(int32_t, service_lora_get_mask, (uint16_t *))
STAND_IN(int32_t, service_lora_lstmulc, (McSession_t *))
STAND_IN(int32_t, service_lora_rmvmulc, (uint32_t))
STAND_IN(int32_t, service_lora_set_mask, (uint16_t *, bool))

void (*service_lora_join_callback)(int32_t status) = nullptr;
// These hook pointers start null, and nothing in this file sets them or calls through them, so a
// hook runs only if a test or the API under test assigns and invokes it.
void (*service_lora_linkcheck_callback)(SERVICE_LORA_LINKCHECK_T *data) = nullptr;
void (*service_lora_p2p_recv_callback)(qiv_lora_p2p_recv_t data) = nullptr;
void (*service_lora_p2p_send_callback)(void) = nullptr;
void (*service_lora_recv_callback)(SERVICE_LORA_RECEIVE_T data) = nullptr;
void (*service_lora_send_callback)(int32_t status) = nullptr;
void (*service_lora_timereq_callback)(int32_t status) = nullptr;
void (*service_lora_p2p_send_CAD_callback)(bool channel_activity_detected) = nullptr;
