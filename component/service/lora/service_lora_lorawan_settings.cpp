// The LoRaWAN settings: each accessor keeps the configuration record and the
// MAC's parameters in step. A MAC setter with commit false changes the MAC
// only (start-up pushes the stored values that way).
#include <string.h>

#include "Region.h"
#include "service_lora.h"
#include "service_lora_lorawan_internal.h"
#include "service_nvm.h"
#include "udrv_errno.h"

namespace {

// True when the region of the stored band is active. Every setter that reaches the MAC checks this
// first and returns -UDRV_UNSUPPORTED_BAND before touching the MAC or the store.
bool band_active(void) { return service_lora_region_isActive(service_nvm_get_band_from_nvm()); }

// Takes the request by reference so a caller can reuse one request for several writes, changing
// only Type and Param between them, as service_lora_set_njm does.
LoRaMacStatus_t mib_set(MibRequestConfirm_t &mib) { return LoRaMacMibSetRequestConfirm(&mib); }

// Handles every 16-byte key item here (AppKey, NwkKey, AppSKey and the three network session
// keys). The key pointer always goes through the AppKey member of the parameter union, whatever
// Type is set.
LoRaMacStatus_t mib_set_key(Mib_t type, uint8_t const *key) {
  MibRequestConfirm_t mib{};
  mib.Type = type;
  // The MAC copies the key; it never writes through the pointer.
  mib.Param.AppKey = const_cast<uint8_t *>(key);
  return LoRaMacMibSetRequestConfirm(&mib);
}

// Maps the status for identity and key setters. Busy gives -UDRV_BUSY so the caller can try again
// later. Every other refusal, PARAMETER_INVALID included, gives -UDRV_INTERNAL_ERR.
int32_t credential_result(LoRaMacStatus_t status) {
  if (status == LORAMAC_STATUS_OK) return 0;
  return status == LORAMAC_STATUS_BUSY ? -UDRV_BUSY : -UDRV_INTERNAL_ERR;
}

// Maps a refusal of a MAC setter: invalid parameters are the caller's error
// where the setting distinguishes them, every other refusal internal.
int32_t mac_result(LoRaMacStatus_t status, bool distinguish_invalid) {
  if (status == LORAMAC_STATUS_OK) return 0;
  // With distinguish_invalid true (data rate, TX power, RX2 rate), PARAMETER_INVALID becomes
  // -UDRV_WRONG_ARG. With false (delays, public network), the same status becomes
  // -UDRV_INTERNAL_ERR. BUSY is never told apart here.
  if (distinguish_invalid && status == LORAMAC_STATUS_PARAMETER_INVALID) return -UDRV_WRONG_ARG;
  return -UDRV_INTERNAL_ERR;
}

// Reads four bytes as a big-endian address: {0x26, 0x01, 0x1B, 0x2C} gives 0x26011B2C. The DevAddr
// case of session_value writes it back in the same order.
uint32_t dev_addr_value(uint8_t const *b) {
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

// The join mode is read from the store, not the MAC. The getters below use it to choose between
// the MAC's session values (OTAA) and the stored ABP record.
bool otaa(void) { return service_nvm_get_njm_from_nvm() == SERVICE_LORA_OTAA; }

// The session values of a joined OTAA device come from the MAC; before the
// join they read as zeros. `size` is the item's size (16 or 4).
enum class Session { AppSKey, NwkSKey, DevAddr, NetId };

// A buffer shorter than the item is refused before anything is written. When the device is not
// joined, exactly size zero bytes are written and 0 is returned, so the return value alone does
// not show whether a join happened.
int32_t session_value(Session which, uint8_t *buff, uint32_t len, uint32_t size) {
  if (len < size) {
    return -UDRV_INTERNAL_ERR;
  }
  // Joined means the MAC's activation type is not NONE (see service_lora_get_njs). A refused read
  // counts as not joined and also yields zeros.
  if (!service_lora_get_njs()) {
    memset(buff, 0, size);
    return 0;
  }
  MibRequestConfirm_t mib{};
  switch (which) {
    case Session::AppSKey:
    case Session::NwkSKey: {
      // The keys stay inside the secure element; the MAC copies them out.
      mib.Type = which == Session::AppSKey ? MIB_APP_S_KEY : MIB_NWK_S_ENC_KEY;
      // buff is offered as the destination. If the MAC replaces the pointer with another non-null
      // address, 16 bytes are copied from there into buff. If the pointer still equals buff, or is
      // null, buff stays as the MAC left it. For the network session key, the encryption key item
      // is the one read.
      mib.Param.AppSKey = buff;
      if (LoRaMacMibGetRequestConfirm(&mib) != LORAMAC_STATUS_OK) return -UDRV_INTERNAL_ERR;
      if (mib.Param.AppSKey != buff && mib.Param.AppSKey != nullptr)
        memcpy(buff, mib.Param.AppSKey, 16);
      return 0;
    }
    case Session::DevAddr:
      mib.Type = MIB_DEV_ADDR;
      if (LoRaMacMibGetRequestConfirm(&mib) != LORAMAC_STATUS_OK) return -UDRV_INTERNAL_ERR;
      // Most significant byte first, the inverse of dev_addr_value. An address set as 26 01 1B 2C
      // reads back as the same four bytes.
      buff[0] = static_cast<uint8_t>(mib.Param.DevAddr >> 24);
      buff[1] = static_cast<uint8_t>(mib.Param.DevAddr >> 16);
      buff[2] = static_cast<uint8_t>(mib.Param.DevAddr >> 8);
      buff[3] = static_cast<uint8_t>(mib.Param.DevAddr);
      return 0;
    case Session::NetId:
      mib.Type = MIB_NET_ID;
      if (LoRaMacMibGetRequestConfirm(&mib) != LORAMAC_STATUS_OK) return -UDRV_INTERNAL_ERR;
      // The NetID is copied in the host's native byte order, not in the explicit big-endian order
      // used for DevAddr.
      memcpy(buff, &mib.Param.NetID, 4);
      return 0;
  }
  // Reached only for a value outside the four enum members.
  return -UDRV_INTERNAL_ERR;
}

}  // namespace

// ---- Identity and keys ----

int32_t service_lora_get_app_eui(uint8_t *buff, uint32_t len) {
  // The identity getters read only the store, never the MAC.
  return service_nvm_get_app_eui_from_nvm(buff, len);
}
int32_t service_lora_get_app_key(uint8_t *buff, uint32_t len) {
  return service_nvm_get_app_key_from_nvm(buff, len);
}
int32_t service_lora_get_dev_eui(uint8_t *buff, uint32_t len) {
  return service_nvm_get_dev_eui_from_nvm(buff, len);
}

// The order is band check, length of exactly 8, then the MAC, then the store. A MAC that refuses
// (busy, for example) leaves the stored EUI unchanged.
int32_t service_lora_set_app_eui(uint8_t const *buff, uint32_t len) {
  if (!band_active()) return -UDRV_UNSUPPORTED_BAND;
  if (len != 8) return -UDRV_WRONG_ARG;
  MibRequestConfirm_t mib{};
  mib.Type = MIB_JOIN_EUI;
  mib.Param.JoinEui = const_cast<uint8_t *>(buff);
  int32_t ret = credential_result(mib_set(mib));
  if (ret != 0) return ret;
  return service_nvm_set_app_eui_to_nvm(buff, len);
}

// One 16-byte key is loaded as both the application key and the network key. The store is written
// only after both MAC writes succeed.
int32_t service_lora_set_app_key(uint8_t const *buff, uint32_t len) {
  if (!band_active()) return -UDRV_UNSUPPORTED_BAND;
  if (len != 16) return -UDRV_WRONG_ARG;
  int32_t ret = credential_result(mib_set_key(MIB_APP_KEY, buff));
  if (ret == 0) ret = credential_result(mib_set_key(MIB_NWK_KEY, buff));
  if (ret != 0) return ret;
  return service_nvm_set_app_key_to_nvm(buff, len);
}

// The DevEUI reaches the MAC only while the work mode is LoRaWAN; in any other mode it is only
// stored. service_lora_set_njm later pushes the stored DevEUI into the MAC when it selects OTAA.
int32_t service_lora_set_dev_eui(uint8_t const *buff, uint32_t len) {
  if (!band_active()) return -UDRV_UNSUPPORTED_BAND;
  if (len != 8) return -UDRV_WRONG_ARG;
  if (service_lora_get_nwm() == SERVICE_LORAWAN) {
    MibRequestConfirm_t mib{};
    mib.Type = MIB_DEV_EUI;
    mib.Param.DevEui = const_cast<uint8_t *>(buff);
    int32_t ret = credential_result(mib_set(mib));
    if (ret != 0) return ret;
  }
  return service_nvm_set_dev_eui_to_nvm(buff, len);
}

// Like the network session key and DevAddr setters, this resumes the session counters only after
// both the MAC and the store have taken the new value.
int32_t service_lora_set_app_skey(uint8_t const *buff, uint32_t len) {
  if (!band_active()) return -UDRV_UNSUPPORTED_BAND;
  if (len != 16) return -UDRV_WRONG_ARG;
  int32_t ret = credential_result(mib_set_key(MIB_APP_S_KEY, buff));
  if (ret != 0) return ret;
  ret = service_nvm_set_app_skey_to_nvm(buff, len);
  if (ret == 0) service_lora_resume_session_counters();
  return ret;
}

int32_t service_lora_set_nwk_skey(uint8_t const *buff, uint32_t len) {
  if (!band_active()) return -UDRV_UNSUPPORTED_BAND;
  if (len != 16) return -UDRV_WRONG_ARG;
  // The single network session key fills all three network session key items. The loop stops at
  // the first refusal and returns before the store is written.
  static const Mib_t items[] = {MIB_F_NWK_S_INT_KEY, MIB_S_NWK_S_INT_KEY, MIB_NWK_S_ENC_KEY};
  for (Mib_t item : items) {
    int32_t ret = credential_result(mib_set_key(item, buff));
    if (ret != 0) return ret;
  }
  int32_t const ret = service_nvm_set_nwk_skey_to_nvm(buff, len);
  if (ret == 0) service_lora_resume_session_counters();
  return ret;
}

// Exactly four bytes, read big-endian: 26 01 1B 2C is handed to the MAC as 0x26011B2C, and the raw
// bytes are stored as given.
int32_t service_lora_set_dev_addr(uint8_t const *buff, uint32_t len) {
  if (!band_active()) return -UDRV_UNSUPPORTED_BAND;
  if (len != 4) return -UDRV_WRONG_ARG;
  MibRequestConfirm_t mib{};
  mib.Type = MIB_DEV_ADDR;
  mib.Param.DevAddr = dev_addr_value(buff);
  int32_t ret = credential_result(mib_set(mib));
  if (ret != 0) return ret;
  ret = service_nvm_set_dev_addr_to_nvm(buff, len);
  if (ret == 0) service_lora_resume_session_counters();
  return ret;
}

// In OTAA mode this returns the MAC's session key, or zeros before the join. In ABP mode it
// returns the stored key, which service_lora_set_njm pushes into the MAC.
int32_t service_lora_get_app_skey(uint8_t *buff, uint32_t len) {
  return otaa() ? session_value(Session::AppSKey, buff, len, 16)
                : service_nvm_get_app_skey_from_nvm(buff, len);
}

int32_t service_lora_get_nwk_skey(uint8_t *buff, uint32_t len) {
  return otaa() ? session_value(Session::NwkSKey, buff, len, 16)
                : service_nvm_get_nwk_skey_from_nvm(buff, len);
}

int32_t service_lora_get_dev_addr(uint8_t *buff, uint32_t len) {
  return otaa() ? session_value(Session::DevAddr, buff, len, 4)
                : service_nvm_get_dev_addr_from_nvm(buff, len);
}

int32_t service_lora_get_net_id(uint8_t *buff, uint32_t len) {
  return otaa() ? session_value(Session::NetId, buff, len, 4)
                : service_nvm_get_net_id_from_nvm(buff, len);
}

int32_t service_lora_get_McRoot_key(uint8_t *buff) {
  // No multicast root key is kept: nothing to give.
  (void)buff;
  return 0;
}

// ---- Store-only settings ----

uint8_t service_lora_get_retry(void) { return service_nvm_get_retry_from_nvm(); }
// Accepts 0 to 7; 8 or more gives -UDRV_WRONG_ARG. The store-only settings never touch the MAC and
// make no band check.
int32_t service_lora_set_retry(uint8_t retry) {
  return retry > 7 ? -UDRV_WRONG_ARG : service_nvm_set_retry_to_nvm(retry);
}

SERVICE_LORA_CONFIRM_MODE service_lora_get_cfm(void) { return service_nvm_get_cfm_from_nvm(); }
int32_t service_lora_set_cfm(SERVICE_LORA_CONFIRM_MODE cfm) {
  return service_nvm_set_cfm_to_nvm(cfm);
}

uint8_t service_lora_get_linkcheck(void) { return service_nvm_get_linkcheck_from_nvm(); }
int32_t service_lora_set_linkcheck(uint8_t mode) {
  // Any mode above LINK_CHECK_EVERYTIME is refused; all lower values are stored as given.
  return mode > LINK_CHECK_EVERYTIME ? -UDRV_WRONG_ARG : service_nvm_set_linkcheck_to_nvm(mode);
}

uint8_t service_lora_get_ping_slot_periodicity(void) {
  return service_nvm_get_ping_slot_periodicity_from_nvm();
}
int32_t service_lora_set_ping_slot_periodicity(uint8_t periodicity) {
  return service_nvm_set_ping_slot_periodicity_to_nvm(periodicity);
}

// Both flags are normalised to 0 or 1, whatever nonzero value the store returns.
uint8_t service_lora_get_join_start(void) { return service_nvm_get_join_start_from_nvm() ? 1 : 0; }
uint8_t service_lora_get_auto_join(void) { return service_nvm_get_auto_join_from_nvm() ? 1 : 0; }
uint32_t service_lora_get_auto_join_period(void) {
  return service_nvm_get_auto_join_period_from_nvm();
}
uint32_t service_lora_get_auto_join_max_cnt(void) {
  return service_nvm_get_auto_join_max_cnt_from_nvm();
}

int32_t service_lora_get_lbt(void) { return service_nvm_get_lbt_from_nvm(); }
int32_t service_lora_set_lbt(uint8_t enable) { return service_nvm_set_lbt_to_nvm(enable); }
int16_t service_lora_get_lbt_rssi(void) { return service_nvm_get_lbt_rssi_from_nvm(); }
int32_t service_lora_set_lbt_rssi(int16_t rssi) { return service_nvm_set_lbt_rssi_to_nvm(rssi); }
uint32_t service_lora_get_lbt_scantime(void) { return service_nvm_get_lbt_scantime_from_nvm(); }
int32_t service_lora_set_lbt_scantime(uint32_t time) {
  return service_nvm_set_lbt_scantime_to_nvm(time);
}

int32_t service_lora_set_DevNonce(uint16_t dev_nonce) {
  return service_nvm_set_DevNonce_to_nvm(dev_nonce);
}

// Turning the port off first clears the stored certi flag. If that write fails, the port flag is
// left as it was. Turning the port on leaves the certi flag untouched.
int32_t service_lora_set_IsCertPortOn(uint8_t on) {
  if (on == 0) {
    int32_t ret = service_nvm_set_certi_to_nvm(0);
    if (ret != 0) return ret;
  }
  return service_nvm_set_IsCertPortOn_to_nvm(on);
}

// ---- Join mode and status ----

SERVICE_LORA_JOIN_MODE service_lora_get_njm(void) { return service_nvm_get_njm_from_nvm(); }

// Counts both ABP and OTAA activation as joined. A refused read reports not joined.
bool service_lora_get_njs(void) {
  MibRequestConfirm_t mib{};
  mib.Type = MIB_NETWORK_ACTIVATION;
  if (LoRaMacMibGetRequestConfirm(&mib) != LORAMAC_STATUS_OK) {
    return false;
  }
  return mib.Param.NetworkActivation != ACTIVATION_TYPE_NONE;
}

// For any mode other than ABP, an ABP activation is reset to NONE so the device must join again.
// The stored DevEUI, JoinEUI and AppKey (loaded as both AppKey and NwkKey) are then pushed. With
// commit false only the MAC changes, which is how start-up replays the stored mode.
int32_t service_lora_set_njm(SERVICE_LORA_JOIN_MODE njm, bool commit) {
  if (!band_active()) return -UDRV_UNSUPPORTED_BAND;
  MibRequestConfirm_t mib{};
  mib.Type = MIB_NETWORK_ACTIVATION;
  if (njm != SERVICE_LORA_ABP) {
    if (LoRaMacMibGetRequestConfirm(&mib) != LORAMAC_STATUS_OK) return -UDRV_INTERNAL_ERR;
    // A device joined by OTAA stays joined.
    if (mib.Param.NetworkActivation == ACTIVATION_TYPE_ABP) {
      mib.Param.NetworkActivation = ACTIVATION_TYPE_NONE;
      if (mib_set(mib) != LORAMAC_STATUS_OK) return -UDRV_INTERNAL_ERR;
    }
    uint8_t eui[8];
    uint8_t key[16];
    service_nvm_get_dev_eui_from_nvm(eui, sizeof eui);
    mib.Type = MIB_DEV_EUI;
    mib.Param.DevEui = eui;
    if (mib_set(mib) != LORAMAC_STATUS_OK) return -UDRV_INTERNAL_ERR;
    service_nvm_get_app_eui_from_nvm(eui, sizeof eui);
    mib.Type = MIB_JOIN_EUI;
    mib.Param.JoinEui = eui;
    if (mib_set(mib) != LORAMAC_STATUS_OK) return -UDRV_INTERNAL_ERR;
    service_nvm_get_app_key_from_nvm(key, sizeof key);
    if (mib_set_key(MIB_APP_KEY, key) != LORAMAC_STATUS_OK ||
        mib_set_key(MIB_NWK_KEY, key) != LORAMAC_STATUS_OK) {
      return -UDRV_INTERNAL_ERR;
    }
    return commit ? service_nvm_set_njm_to_nvm(njm) : 0;
  }
  // ABP path: the activation is set to ABP first, then the stored AppSKey, DevAddr and network
  // session key are pushed. The stored class is then reapplied, the mode is stored if commit is
  // true, and the counters are resumed last, only if every earlier step succeeded.
  mib.Param.NetworkActivation = ACTIVATION_TYPE_ABP;
  if (mib_set(mib) != LORAMAC_STATUS_OK) return -UDRV_INTERNAL_ERR;
  uint8_t key[16];
  uint8_t addr[4];
  service_nvm_get_app_skey_from_nvm(key, sizeof key);
  if (mib_set_key(MIB_APP_S_KEY, key) != LORAMAC_STATUS_OK) return -UDRV_INTERNAL_ERR;
  service_nvm_get_dev_addr_from_nvm(addr, sizeof addr);
  mib.Type = MIB_DEV_ADDR;
  mib.Param.DevAddr = dev_addr_value(addr);
  if (mib_set(mib) != LORAMAC_STATUS_OK) return -UDRV_INTERNAL_ERR;
  service_nvm_get_nwk_skey_from_nvm(key, sizeof key);
  static const Mib_t items[] = {MIB_F_NWK_S_INT_KEY, MIB_S_NWK_S_INT_KEY, MIB_NWK_S_ENC_KEY};
  for (Mib_t item : items) {
    if (mib_set_key(item, key) != LORAMAC_STATUS_OK) return -UDRV_INTERNAL_ERR;
  }
  // The activation is now ABP, so service_lora_get_njs reports joined. service_lora_set_class
  // therefore reaches the MAC's class switch instead of only storing. commit false keeps the
  // stored class as it is.
  int32_t ret = service_lora_set_class(service_nvm_get_class_from_nvm(), false);
  if (ret != 0) return ret;
  if (commit && (ret = service_nvm_set_njm_to_nvm(njm)) != 0) return ret;
  service_lora_resume_session_counters();
  return 0;
}

// ---- MAC settings ----

bool service_lora_get_adr(void) { return service_nvm_get_adr_from_nvm(); }
// With commit false (start-up replay), the pinned-channel check is skipped and the store is not
// written.
int32_t service_lora_set_adr(bool adr, bool commit) {
  if (!band_active()) return -UDRV_UNSUPPORTED_BAND;
  // ADR switched on now must leave the pinned channel usable.
  if (commit && !service_lora_pin_takes_adr_rate(adr)) return -UDRV_WRONG_ARG;
  MibRequestConfirm_t mib{};
  mib.Type = MIB_ADR;
  mib.Param.AdrEnable = adr;
  LoRaMacStatus_t status = mib_set(mib);
  if (status == LORAMAC_STATUS_PARAMETER_INVALID) return -UDRV_WRONG_ARG;
  if (status == LORAMAC_STATUS_BUSY) return -UDRV_BUSY;
  return commit ? service_nvm_set_adr_to_nvm(adr) : 0;
}

SERVICE_LORA_CLASS service_lora_get_class(void) { return service_nvm_get_class_from_nvm(); }

int32_t service_lora_set_class(SERVICE_LORA_CLASS device_class, bool commit) {
  if (!band_active()) return -UDRV_UNSUPPORTED_BAND;
  // Every successful exit calls store, so the class is stored only after the MAC step has
  // succeeded, and only when commit is true.
  auto store = [&]() { return commit ? service_nvm_set_class_to_nvm(device_class) : 0; };
  if (device_class > SERVICE_LORA_CLASS_C) return -UDRV_INTERNAL_ERR;
  // A band that sends no beacons cannot run class B: choosing it is
  // refused rather than left to listen on no frequency.
  if (commit && device_class == SERVICE_LORA_CLASS_B && service_lora_get_beacon_freq() == 0) {
    return -UDRV_UNSUPPORTED_BAND;
  }
  // Not joined: the MAC's class is left alone and only the store changes.
  if (!service_lora_get_njs()) {
    return store();
  }
  MibRequestConfirm_t mib{};
  mib.Type = MIB_DEVICE_CLASS;
  if (LoRaMacMibGetRequestConfirm(&mib) != LORAMAC_STATUS_OK) return -UDRV_INTERNAL_ERR;
  const DeviceClass_t now = mib.Param.Class;
  if (now > CLASS_C) return -UDRV_INTERNAL_ERR;
  // Class B is entered only by the acquisition (beacon, ping slots).
  if (device_class == SERVICE_LORA_CLASS_B && now != CLASS_B) {
    // The acquisition's requests are those of a class A device: a class C
    // MAC would refuse the ping-slot request and the acquisition stall.
    if (now == CLASS_C) {
      mib.Param.Class = CLASS_A;
      if (mib_set(mib) != LORAMAC_STATUS_OK) return -UDRV_INTERNAL_ERR;
    }
    service_lora_set_class_b_state(SERVICE_LORA_CLASS_B_S0);
    return store();
  }
  const DeviceClass_t wanted = device_class == SERVICE_LORA_CLASS_A   ? CLASS_A
                               : device_class == SERVICE_LORA_CLASS_B ? CLASS_B
                                                                      : CLASS_C;
  // The class is written when it differs, or whenever the MAC is in class B. Example: now B,
  // wanted A gives a write; now A, wanted A gives none; now B, wanted B is written again.
  if (wanted != now || now == CLASS_B) {
    mib.Param.Class = wanted;
    if (mib_set(mib) != LORAMAC_STATUS_OK) return -UDRV_INTERNAL_ERR;
  }
  return store();
}

uint8_t service_lora_get_dcs(void) { return service_nvm_get_dcs_from_nvm() ? 1 : 0; }
// There is no band check and no status to check. Any nonzero value turns duty-cycle limiting on.
// The raw byte is stored, and service_lora_get_dcs normalises it to 0 or 1.
int32_t service_lora_set_dcs(uint8_t dutycycle, bool commit) {
  LoRaMacTestSetDutyCycleOn(dutycycle != 0);
  return commit ? static_cast<int32_t>(service_nvm_set_dcs_to_nvm(dutycycle)) : 0;
}

// Unlike most getters here, this reads the MAC's current rate rather than the stored one, so it
// can differ from the store once the MAC has changed the rate.
SERVICE_LORA_DATA_RATE service_lora_get_dr(void) {
  MibRequestConfirm_t mib{};
  mib.Type = MIB_CHANNELS_DATARATE;
  LoRaMacMibGetRequestConfirm(&mib);
  return static_cast<SERVICE_LORA_DATA_RATE>(mib.Param.ChannelsDatarate);
}

int32_t service_lora_set_dr(SERVICE_LORA_DATA_RATE dr, bool commit) {
  if (!band_active()) return -UDRV_UNSUPPORTED_BAND;
  // A rate given now must be one an enabled channel takes; the stored one
  // applied again at a start stays as the store has it.
  if (commit && !service_lora_rate_has_channel(static_cast<int8_t>(dr))) return -UDRV_WRONG_ARG;
  MibRequestConfirm_t mib{};
  mib.Type = MIB_CHANNELS_DATARATE;
  mib.Param.ChannelsDatarate = static_cast<int8_t>(dr);
  // A rate the MAC rejects as invalid is reported as -UDRV_WRONG_ARG. Any other refusal is
  // reported as internal.
  int32_t ret = mac_result(mib_set(mib), true);
  if (ret != 0) return ret;
  return commit ? service_nvm_set_dr_to_nvm(dr) : 0;
}

namespace {

// Any delay item is written through the ReceiveDelay1 member, and every refusal is reported as
// -UDRV_INTERNAL_ERR.
int32_t set_delay(Mib_t type, uint32_t delay) {
  MibRequestConfirm_t mib{};
  mib.Type = type;
  mib.Param.ReceiveDelay1 = delay;  // all delays share the layout
  return mac_result(LoRaMacMibSetRequestConfirm(&mib), false);
}

// A refused read returns 0, which cannot be told apart from a zero delay.
uint32_t get_delay(Mib_t type) {
  MibRequestConfirm_t mib{};
  mib.Type = type;
  if (LoRaMacMibGetRequestConfirm(&mib) != LORAMAC_STATUS_OK) return 0;
  return mib.Param.ReceiveDelay1;
}

}  // namespace

uint32_t service_lora_get_jn1dl(void) { return service_nvm_get_jn1dl_from_nvm(); }
// The join-accept delays follow the usual pattern: MAC first, then the store only when commit is
// true.
int32_t service_lora_set_jn1dl(uint32_t delay, bool commit) {
  if (!band_active()) return -UDRV_UNSUPPORTED_BAND;
  int32_t ret = set_delay(MIB_JOIN_ACCEPT_DELAY_1, delay);
  if (ret != 0) return ret;
  return commit ? service_nvm_set_jn1dl_to_nvm(delay) : 0;
}

uint32_t service_lora_get_jn2dl(void) { return service_nvm_get_jn2dl_from_nvm(); }
int32_t service_lora_set_jn2dl(uint32_t delay, bool commit) {
  if (!band_active()) return -UDRV_UNSUPPORTED_BAND;
  int32_t ret = set_delay(MIB_JOIN_ACCEPT_DELAY_2, delay);
  if (ret != 0) return ret;
  return commit ? service_nvm_set_jn2dl_to_nvm(delay) : 0;
}

bool service_lora_get_pub_nwk_mode(void) { return service_nvm_get_pub_nwk_mode_from_nvm(); }
int32_t service_lora_set_pub_nwk_mode(bool pnm, bool commit) {
  if (!band_active()) return -UDRV_UNSUPPORTED_BAND;
  MibRequestConfirm_t mib{};
  mib.Type = MIB_PUBLIC_NETWORK;
  mib.Param.EnablePublicNetwork = pnm;
  int32_t ret = mac_result(mib_set(mib), false);
  if (ret != 0) return ret;
  return commit ? service_nvm_set_pub_nwk_mode_to_nvm(pnm) : 0;
}

uint32_t service_lora_get_rx1dl(void) {
  // Once an OTAA device has joined, the MAC's value is reported, because the network can set the
  // RX1 delay at the join. Otherwise the stored value is reported.
  if (otaa() && service_lora_get_njs()) {
    return get_delay(MIB_RECEIVE_DELAY_1);
  }
  return service_nvm_get_rx1dl_from_nvm();
}

// RX2 is kept one second after RX1: delay 1000 sets RX1 to 1000 and RX2 to 2000, in the MAC and
// then in the store. RX2 is stored first, so a failed RX2 write leaves the stored RX1 unchanged.
int32_t service_lora_set_rx1dl(uint32_t delay, bool commit) {
  if (!band_active()) return -UDRV_UNSUPPORTED_BAND;
  int32_t ret = set_delay(MIB_RECEIVE_DELAY_1, delay);
  if (ret == 0) ret = set_delay(MIB_RECEIVE_DELAY_2, delay + 1000);
  if (ret != 0 || !commit) return ret;
  if ((ret = service_nvm_set_rx2dl_to_nvm(delay + 1000)) != 0) return ret;
  return service_nvm_set_rx1dl_to_nvm(delay);
}

uint32_t service_lora_get_rx2dl(void) { return service_nvm_get_rx2dl_from_nvm(); }
// The mirror of service_lora_set_rx1dl: delay 2000 sets RX2 to 2000 and RX1 to 1000. RX1 is stored
// first.
int32_t service_lora_set_rx2dl(uint32_t delay, bool commit) {
  if (!band_active()) return -UDRV_UNSUPPORTED_BAND;
  int32_t ret = set_delay(MIB_RECEIVE_DELAY_2, delay);
  if (ret == 0) ret = set_delay(MIB_RECEIVE_DELAY_1, delay - 1000);
  if (ret != 0 || !commit) return ret;
  if ((ret = service_nvm_set_rx1dl_to_nvm(delay - 1000)) != 0) return ret;
  return service_nvm_set_rx2dl_to_nvm(delay);
}

uint8_t service_lora_get_txpower(void) { return service_nvm_get_txpower_from_nvm(); }
int32_t service_lora_set_txpower(uint8_t txp, bool commit) {
  if (!band_active()) return -UDRV_UNSUPPORTED_BAND;
  MibRequestConfirm_t mib{};
  mib.Type = MIB_CHANNELS_TX_POWER;
  // The power value is passed through as a signed byte. A value the MAC rejects as invalid gives
  // -UDRV_WRONG_ARG.
  mib.Param.ChannelsTxPower = static_cast<int8_t>(txp);
  int32_t ret = mac_result(mib_set(mib), true);
  if (ret != 0) return ret;
  return commit ? service_nvm_set_txpower_to_nvm(txp) : 0;
}

uint32_t service_lora_get_rx2freq(void) {
  MibRequestConfirm_t mib{};
  mib.Type = MIB_RX2_CHANNEL;
  if (LoRaMacMibGetRequestConfirm(&mib) != LORAMAC_STATUS_OK) {
    // On a refused read the negative error code is returned cast to unsigned, so the caller
    // receives that large value instead of a frequency.
    return static_cast<uint32_t>(-UDRV_INTERNAL_ERR);
  }
  return mib.Param.Rx2Channel.Frequency;
}

int32_t service_lora_set_rx2freq(uint32_t freq, bool commit) {
  if (!band_active()) return -UDRV_UNSUPPORTED_BAND;
  MibRequestConfirm_t mib{};
  mib.Type = MIB_RX2_CHANNEL;
  // Read, modify, write: the RX2 rate is kept and only the frequency changes. Any refusal of the
  // write is reported as -UDRV_WRONG_ARG.
  if (LoRaMacMibGetRequestConfirm(&mib) != LORAMAC_STATUS_OK) return -UDRV_INTERNAL_ERR;
  mib.Param.Rx2Channel.Frequency = freq;
  if (mib_set(mib) != LORAMAC_STATUS_OK) return -UDRV_WRONG_ARG;
  return commit ? static_cast<int32_t>(service_nvm_set_rx2fq_to_nvm(freq)) : 0;
}

SERVICE_LORA_DATA_RATE service_lora_get_rx2dr(void) {
  MibRequestConfirm_t mib{};
  mib.Type = MIB_RX2_CHANNEL;
  if (LoRaMacMibGetRequestConfirm(&mib) != LORAMAC_STATUS_OK) {
    return static_cast<SERVICE_LORA_DATA_RATE>(249);
  }
  return static_cast<SERVICE_LORA_DATA_RATE>(mib.Param.Rx2Channel.Datarate);
}

int32_t service_lora_set_rx2dr(SERVICE_LORA_DATA_RATE dr, bool commit) {
  if (!band_active()) return -UDRV_UNSUPPORTED_BAND;
  MibRequestConfirm_t mib{};
  mib.Type = MIB_RX2_CHANNEL;
  if (LoRaMacMibGetRequestConfirm(&mib) != LORAMAC_STATUS_OK) return -UDRV_INTERNAL_ERR;
  // The current RX2 frequency is kept with the new rate. The same channel goes to the RXC (class C
  // continuous) window first and then to RX2, so both windows match. The return value comes from
  // the RX2 write.
  RxChannelParams_t channel = mib.Param.Rx2Channel;
  channel.Datarate = static_cast<uint8_t>(dr);
  mib.Type = MIB_RXC_CHANNEL;
  mib.Param.RxCChannel = channel;
  mib_set(mib);
  mib.Type = MIB_RX2_CHANNEL;
  mib.Param.Rx2Channel = channel;
  int32_t ret = mac_result(mib_set(mib), true);
  if (ret != 0) return ret;
  return commit ? service_nvm_set_rx2dr_to_nvm(dr) : 0;
}

uint32_t service_lora_get_beacon_freq(void) {
  GetPhyParams_t phy{};
  phy.Attribute = PHY_BEACON_CHANNEL_FREQ;
  LoRaMacRegion_t region = service_lora_mac_region(service_nvm_get_band_from_nvm());
  // Looked up in the PHY table of the stored band's region, not read from the MAC.
  // service_lora_set_class treats a result of 0 as a band without beacons.
  return RegionGetPhyParam(region, &phy).Value;
}

uint8_t service_lora_get_beacon_dr(void) {
  GetPhyParams_t phy{};
  phy.Attribute = PHY_BEACON_CHANNEL_DR;
  LoRaMacRegion_t region = service_lora_mac_region(service_nvm_get_band_from_nvm());
  // Uses the same region lookup as the beacon frequency, narrowed to one byte.
  return static_cast<uint8_t>(RegionGetPhyParam(region, &phy).Value);
}
