// The stored MAC context. An ABP device has no join to fall back on, so its
// session (keys, frame counters, MAC parameters, channels) is written to the
// MAC block and restored at start-up. An OTAA device stores only its
// DevNonce (see the join) and the JoinNonce of the last accept it took.
//
// The uplink frame counter must never go out twice under the same keys, and
// a downlink counter once taken must never be taken again, whenever the
// supply is lost. What changes with every exchange (the frame counters, the
// last MIC, the data rate and power, the acknowledgement owed) is stored as
// a small counter record appended to an erased area, and the block itself
// is written only when something else changed (a MAC command, a setting):
// the flash then lasts. The stored uplink counter is a reserve: before a
// frame goes on the air with a counter at or past the stored one, a record
// with a counter kUplinkReserve above it is stored, and a start continues
// from the stored counter. A downlink's counters are stored before the
// frame is reported.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "LoRaMacCrypto.h"
#include "Region.h"
#include "fund_crc32.h"
#include "service_lora.h"
#include "service_nvm.h"
#include "utilities.h"

// The MAC block holds the groups as the MAC lays them out.
static_assert(sizeof(LoRaMacCryptoNvmData_t) == SERVICE_NVM_CRYPTO_SIZE);
static_assert(sizeof(LoRaMacNvmDataGroup1_t) == SERVICE_NVM_MACGROUP1_SIZE);
static_assert(sizeof(LoRaMacNvmDataGroup2_t) == SERVICE_NVM_MACGROUP2_SIZE);
static_assert(sizeof(SecureElementNvmData_t) == SERVICE_NVM_SEC_ELEMENT_SIZE);
static_assert(sizeof(RegionNvmDataGroup2_t::Channels) == SERVICE_NVM_REGIONCHANNELS_SIZE);

namespace {

// Counters stored ahead of the one in use: at most this many are skipped
// after a start, and uplinks alone store one counter record per this many.
// The skip stays far below the gap a network takes between two counters it
// hears.
constexpr uint32_t kUplinkReserve = 1024;

LoRaMacNvmData_t *live_context(void) {
  MibRequestConfirm_t mib{};
  mib.Type = MIB_NVM_CTXS;
  if (LoRaMacMibGetRequestConfirm(&mib) != LORAMAC_STATUS_OK) {
    return nullptr;
  }
  return mib.Param.Contexts;
}

// A stored group replaces the live one only when its CRC is intact.
void restore_group(void *live, void const *stored, uint32_t size) {
  uint32_t crc;
  memcpy(&crc, static_cast<uint8_t const *>(stored) + size - 4, 4);
  if (crc_cal(stored, size) == crc) {
    memcpy(live, stored, size);
  }
}

}  // namespace

uint32_t crc_cal(void const *data, uint32_t size) {
  if (size < 4) {
    return 0;
  }
  uint8_t const *bytes = static_cast<uint8_t const *>(data);
  uint32_t crc = Crc32Init();
  for (uint32_t i = 0; i < size - 4; ++i) {
    crc = Crc32Update(crc, bytes + i, 1);
  }
  return Crc32Finalize(crc);
}

namespace {

uint32_t stored_uplink_counter(void) {
  LoRaMacCryptoNvmData_t crypto;
  memcpy(&crypto, service_nvm_get_crypto_from_nvm(), sizeof crypto);
  return crypto.FCntList.FCntUp;
}

// The live groups as the block stores them, the uplink counter at `fcnt_up`.
// Into `block`, which is the MAC block's RAM copy or a scratch one.
// Each group closed by the CRC of its bytes as they are now: the MAC
// refreshes the CRCs only at the end of a processing step.
void snapshot(LoRaMacNvmData_t const *nvm, lora_mac_nvm_data_t *block, uint32_t fcnt_up) {
  auto put = [](uint8_t *stored, void const *live, uint32_t size) {
    memcpy(stored, live, size);
    uint32_t const crc = crc_cal(stored, size);
    memcpy(stored + size - 4, &crc, 4);
  };
  LoRaMacCryptoNvmData_t crypto = nvm->Crypto;
  crypto.FCntList.FCntUp = fcnt_up;
  put(block->loramac_crypto_nvm, &crypto, sizeof crypto);
  put(block->loramac_macgroup1, &nvm->MacGroup1, sizeof nvm->MacGroup1);
  put(block->loramac_macgroup2, &nvm->MacGroup2, sizeof nvm->MacGroup2);
  put(block->loramac_secureelement, &nvm->SecureElement, sizeof nvm->SecureElement);
  memcpy(block->loramac_channels, &nvm->RegionGroup2.Channels, sizeof nvm->RegionGroup2.Channels);
}

// The counters of the live context, the uplink counter at `fcnt_up`.
service_nvm_lora_counters_t live_counters(LoRaMacNvmData_t const *nvm, uint32_t fcnt_up) {
  service_nvm_lora_counters_t c{};
  c.fcnt_up = fcnt_up;
  c.nfcnt_down = nvm->Crypto.FCntList.NFCntDown;
  c.afcnt_down = nvm->Crypto.FCntList.AFCntDown;
  c.fcnt_down = nvm->Crypto.FCntList.FCntDown;
  c.last_down_fcnt = nvm->Crypto.LastDownFCnt;
  c.last_rx_mic = nvm->MacGroup1.LastRxMic;
  c.tx_power = nvm->MacGroup1.ChannelsTxPower;
  c.datarate = nvm->MacGroup1.ChannelsDatarate;
  c.srv_ack_requested = nvm->MacGroup1.SrvAckRequested ? 1 : 0;
  return c;
}

// The store keeps the counters at the MAC's own places in its groups.
static_assert(offsetof(LoRaMacCryptoNvmData_t, FCntList.FCntUp) ==
              SERVICE_NVM_CRYPTO_FCNT_UP_OFFSET);
static_assert(offsetof(LoRaMacCryptoNvmData_t, FCntList.NFCntDown) ==
              SERVICE_NVM_CRYPTO_NFCNT_DOWN_OFFSET);
static_assert(offsetof(LoRaMacCryptoNvmData_t, FCntList.AFCntDown) ==
              SERVICE_NVM_CRYPTO_AFCNT_DOWN_OFFSET);
static_assert(offsetof(LoRaMacCryptoNvmData_t, FCntList.FCntDown) ==
              SERVICE_NVM_CRYPTO_FCNT_DOWN_OFFSET);
static_assert(offsetof(LoRaMacCryptoNvmData_t, LastDownFCnt) ==
              SERVICE_NVM_CRYPTO_LAST_DOWN_FCNT_OFFSET);
static_assert(offsetof(LoRaMacNvmDataGroup1_t, LastRxMic) ==
              SERVICE_NVM_MACGROUP1_LAST_RX_MIC_OFFSET);
static_assert(offsetof(LoRaMacNvmDataGroup1_t, ChannelsTxPower) ==
              SERVICE_NVM_MACGROUP1_TX_POWER_OFFSET);
static_assert(offsetof(LoRaMacNvmDataGroup1_t, ChannelsDatarate) ==
              SERVICE_NVM_MACGROUP1_DATARATE_OFFSET);
static_assert(offsetof(LoRaMacNvmDataGroup1_t, SrvAckRequested) ==
              SERVICE_NVM_MACGROUP1_SRV_ACK_OFFSET);
static_assert(sizeof(bool) == 1);

bool same_bytes(void const *a, void const *b, size_t from, size_t to) {
  return memcmp(static_cast<uint8_t const *>(a) + from, static_cast<uint8_t const *>(b) + from,
                to - from) == 0;
}

// Whether `next` differs from the stored block in more than what the
// counter records carry and what changes with every uplink: the counters
// (the multicast ones too) and the group-1 fields of the records, and in
// MAC group 1 the ADR
// acknowledgement count and the duty-cycle times (a start begins them
// afresh anyway), each with its group's CRC.
bool differs_in_more_than_counters(lora_mac_nvm_data_t const &next,
                                   lora_mac_nvm_data_t const &stored) {
  constexpr size_t up = offsetof(LoRaMacCryptoNvmData_t, FCntList.FCntUp);
  constexpr size_t down_end = offsetof(LoRaMacCryptoNvmData_t, FCntList.McFCntDown);
  // The multicast counters have records of their own.
  constexpr size_t mc_end = offsetof(LoRaMacCryptoNvmData_t, FCntList.RJcount1);
  constexpr size_t last_down = offsetof(LoRaMacCryptoNvmData_t, LastDownFCnt);
  constexpr size_t group1_kept = offsetof(LoRaMacNvmDataGroup1_t, Rejoin0UplinksCounter);
  constexpr size_t group1_crc = offsetof(LoRaMacNvmDataGroup1_t, Crc32);
  static_assert(offsetof(LoRaMacNvmDataGroup1_t, AdrAckCounter) == 0 &&
                offsetof(LoRaMacNvmDataGroup1_t, SrvAckRequested) < group1_kept);
  static_assert(offsetof(LoRaMacCryptoNvmData_t, FCntList.FCntDown) + 4 == down_end &&
                last_down + 4 == offsetof(LoRaMacCryptoNvmData_t, Crc32));
  auto const *a = next.loramac_crypto_nvm;
  auto const *b = stored.loramac_crypto_nvm;
  static_assert(down_end + sizeof(uint32_t) * LORAMAC_MAX_MC_CTX == mc_end);
  if (!same_bytes(a, b, 0, up) || !same_bytes(a, b, mc_end, last_down)) {
    return true;
  }
  if (!same_bytes(next.loramac_macgroup1, stored.loramac_macgroup1, group1_kept, group1_crc)) {
    return true;
  }
  size_t const rest = offsetof(lora_mac_nvm_data_t, loramac_macgroup2);
  return !same_bytes(&next, &stored, rest, sizeof next);
}

// Stores the counters of the live context, the uplink counter at
// `fcnt_up`, as a counter record; where the stored block holds no session
// for a record to amend, or no record can be stored, the whole block is
// written instead. 0, or -UDRV_INTERNAL_ERR when nothing new is stored.
int32_t store_counters(LoRaMacNvmData_t const *nvm, uint32_t fcnt_up) {
  service_nvm_lora_counters_t const c = live_counters(nvm, fcnt_up);
  if (service_nvm_set_lora_counters_to_nvm(&c) == 0) {
    return 0;
  }
  lora_mac_nvm_data_t *block = &g_lora_mac_nvm_data;
  static lora_mac_nvm_data_t kept;
  kept = *block;
  snapshot(nvm, block, fcnt_up);
  if (service_nvm_set_lora_nvm_data_to_nvm() != 0) {
    *block = kept;
    return -UDRV_INTERNAL_ERR;
  }
  return 0;
}

}  // namespace

int32_t service_lora_reserve_uplink_counter(void) {
  LoRaMacNvmData_t *nvm = live_context();
  if (nvm == nullptr) {
    return -UDRV_INTERNAL_ERR;
  }
  // The session may have been set up again since the counters kept for it
  // were stored: none of them goes out again.
  service_lora_resume_session_counters();
  uint32_t const next = nvm->Crypto.FCntList.FCntUp;
  if (stored_uplink_counter() > next) {
    return 0;
  }
  // The counter would wrap past the last one: the reserve ends there.
  uint32_t const reserve = next > UINT32_MAX - kUplinkReserve ? UINT32_MAX : next + kUplinkReserve;
  // Nothing new stored: the frame must not go out on a counter a restart
  // could use again.
  return store_counters(nvm, reserve);
}

int32_t service_lora_store_downlink_counters(void) {
  LoRaMacNvmData_t *nvm = live_context();
  if (nvm == nullptr || service_nvm_get_njm_from_nvm() == SERVICE_LORA_OTAA) {
    return 0;
  }
  uint32_t const stored_up = stored_uplink_counter();
  uint32_t const live_up = nvm->Crypto.FCntList.FCntUp;
  return store_counters(nvm, stored_up > live_up ? stored_up : live_up);
}

namespace {

// An ABP session as its frames are judged: its address and its keys, as
// the settings hold them (the MAC is given the same).
uint32_t session_fingerprint(void) {
  uint8_t bytes[4 + 16 + 16];
  if (service_nvm_get_dev_addr_from_nvm(bytes, 4) != 0 ||
      service_nvm_get_nwk_skey_from_nvm(bytes + 4, 16) != 0 ||
      service_nvm_get_app_skey_from_nvm(bytes + 20, 16) != 0) {
    return 0;
  }
  uint32_t const crc = fund_crc32(bytes, sizeof bytes);
  return crc != 0 ? crc : 1;  // 0 is no session
}

// The MAC holds an ABP session under the stored address.
bool abp_session(LoRaMacNvmData_t const *nvm) {
  if (nvm == nullptr || service_nvm_get_njm_from_nvm() != SERVICE_LORA_ABP ||
      nvm->MacGroup2.NetworkActivation != ACTIVATION_TYPE_ABP) {
    return false;
  }
  uint8_t addr[4];
  if (service_nvm_get_dev_addr_from_nvm(addr, sizeof addr) != 0) {
    return false;
  }
  uint32_t const stored = (static_cast<uint32_t>(addr[0]) << 24) |
                          (static_cast<uint32_t>(addr[1]) << 16) |
                          (static_cast<uint32_t>(addr[2]) << 8) | addr[3];
  return nvm->MacGroup2.DevAddr == stored;
}

// The later of two downlink counters, one of them possibly none taken yet.
uint32_t later_down(uint32_t a, uint32_t b) {
  if (a == FCNT_DOWN_INITIAL_VALUE) return b;
  if (b == FCNT_DOWN_INITIAL_VALUE) return a;
  return a > b ? a : b;
}

// Each counter of `a` raised to `b`'s where that is later.
void raise_counters(service_nvm_lora_counters_t *a, service_nvm_lora_counters_t const &b) {
  a->fcnt_up = a->fcnt_up > b.fcnt_up ? a->fcnt_up : b.fcnt_up;
  a->nfcnt_down = later_down(a->nfcnt_down, b.nfcnt_down);
  a->afcnt_down = later_down(a->afcnt_down, b.afcnt_down);
  a->fcnt_down = later_down(a->fcnt_down, b.fcnt_down);
  a->last_down_fcnt = a->last_down_fcnt > b.last_down_fcnt ? a->last_down_fcnt : b.last_down_fcnt;
}

}  // namespace

int32_t service_lora_keep_session_counters(void) {
  LoRaMacNvmData_t *nvm = live_context();
  if (!abp_session(nvm)) {
    return 0;
  }
  uint32_t const session = session_fingerprint();
  if (session == 0) {
    return -UDRV_INTERNAL_ERR;
  }
  uint32_t const stored_up = stored_uplink_counter();
  uint32_t const live_up = nvm->Crypto.FCntList.FCntUp;
  service_nvm_lora_counters_t c = live_counters(nvm, stored_up > live_up ? stored_up : live_up);
  uint32_t kept_session = 0;
  service_nvm_lora_counters_t kept;
  if (service_nvm_get_lora_session_from_nvm(&kept_session, &kept)) {
    if (kept_session == session) {
      raise_counters(&c, kept);
    } else if (c.fcnt_up == 0 && c.fcnt_down == FCNT_DOWN_INITIAL_VALUE &&
               c.nfcnt_down == FCNT_DOWN_INITIAL_VALUE && c.afcnt_down == FCNT_DOWN_INITIAL_VALUE) {
      // A session that never sent nor took a frame does not push out the
      // one kept.
      return 0;
    }
  }
  return service_nvm_set_lora_session_to_nvm(session, &c) == 0 ? 0 : -UDRV_INTERNAL_ERR;
}

void service_lora_resume_session_counters(void) {
  LoRaMacNvmData_t *nvm = live_context();
  if (!abp_session(nvm)) {
    return;
  }
  uint32_t kept_session = 0;
  service_nvm_lora_counters_t kept;
  if (!service_nvm_get_lora_session_from_nvm(&kept_session, &kept) ||
      kept_session != session_fingerprint()) {
    return;
  }
  service_nvm_lora_counters_t live = live_counters(nvm, nvm->Crypto.FCntList.FCntUp);
  raise_counters(&live, kept);
  nvm->Crypto.FCntList.FCntUp = live.fcnt_up;
  nvm->Crypto.FCntList.NFCntDown = live.nfcnt_down;
  nvm->Crypto.FCntList.AFCntDown = live.afcnt_down;
  nvm->Crypto.FCntList.FCntDown = live.fcnt_down;
  nvm->Crypto.LastDownFCnt = live.last_down_fcnt;
}

int32_t service_lora_store_join_nonce(void) {
  LoRaMacNvmData_t *nvm = live_context();
  if (nvm == nullptr) {
    return -UDRV_INTERNAL_ERR;
  }
  // The MAC takes an accept only above the JoinNonce it holds, so the live
  // one is never below the stored one; an equal one is stored already.
  uint32_t const accepted = nvm->Crypto.JoinNonce;
  if (accepted == service_nvm_get_JoinNonce_from_nvm()) {
    return 0;
  }
  return service_nvm_set_JoinNonce_to_nvm(accepted) == 0 ? 0 : -UDRV_INTERNAL_ERR;
}

namespace {

// A multicast group as its frames are judged: its address and its keys. A
// group set up again with other keys starts its counter afresh; the same
// group again goes on from its stored counter.
uint32_t mc_fingerprint(McSession_t const &group) {
  uint8_t bytes[sizeof group.Address + sizeof group.McAppSKey + sizeof group.McNwkSKey];
  memcpy(bytes, &group.Address, sizeof group.Address);
  memcpy(bytes + sizeof group.Address, group.McAppSKey, sizeof group.McAppSKey);
  memcpy(bytes + sizeof group.Address + sizeof group.McAppSKey, group.McNwkSKey,
         sizeof group.McNwkSKey);
  uint32_t const crc = fund_crc32(bytes, sizeof bytes);
  return crc != 0 ? crc : 1;  // 0 is no group
}

}  // namespace

int32_t service_lora_store_multicast_counters(void) {
  LoRaMacNvmData_t *nvm = live_context();
  if (nvm == nullptr) {
    return -UDRV_INTERNAL_ERR;
  }
  service_nvm_lora_mc_counter_t stored[SERVICE_NVM_MC_GROUPS];
  service_nvm_get_lora_mc_counters_from_nvm(stored);
  static_assert(SERVICE_NVM_MC_GROUPS == LORAMAC_MAX_MC_CTX);
  // A slot whose group has taken no frame keeps what is stored for it: the
  // group of those keys, set up again, goes on from there.
  for (uint32_t i = 0; i < SERVICE_NVM_MC_GROUPS; ++i) {
    uint32_t const taken = nvm->Crypto.FCntList.McFCntDown[i];
    if (McSession_group[i].Address != 0 && taken != FCNT_DOWN_INITIAL_VALUE) {
      stored[i].group = mc_fingerprint(McSession_group[i]);
      stored[i].fcnt_down = taken;
    }
  }
  return service_nvm_set_lora_mc_counters_to_nvm(stored);
}

void service_lora_restore_multicast_counter(uint8_t slot) {
  LoRaMacNvmData_t *nvm = live_context();
  if (nvm == nullptr || slot >= SERVICE_NVM_MC_GROUPS || McSession_group[slot].Address == 0) {
    return;
  }
  service_nvm_lora_mc_counter_t stored[SERVICE_NVM_MC_GROUPS];
  service_nvm_get_lora_mc_counters_from_nvm(stored);
  if (stored[slot].group == mc_fingerprint(McSession_group[slot])) {
    nvm->Crypto.FCntList.McFCntDown[slot] = stored[slot].fcnt_down;
  }
}

void OnNvmDataChange(uint16_t flags) {
  LoRaMacNvmData_t *nvm = live_context();
  if (nvm == nullptr || flags == LORAMAC_NVM_NOTIFY_FLAG_NONE ||
      service_nvm_get_njm_from_nvm() == SERVICE_LORA_OTAA) {
    return;
  }
  // No timer or radio event may change the context while it is copied.
  if (LoRaMacStop() != LORAMAC_STATUS_OK) {
    return;
  }
  // The counters first, as a record: should the block write below be cut
  // short, the old block and the records continuing it hold them.
  static lora_mac_nvm_data_t next;
  uint32_t const stored_up = stored_uplink_counter();
  uint32_t const live_up = nvm->Crypto.FCntList.FCntUp;
  uint32_t const fcnt_up = stored_up > live_up ? stored_up : live_up;
  service_nvm_lora_counters_t const c = live_counters(nvm, fcnt_up);
  bool const recorded = service_nvm_set_lora_counters_to_nvm(&c) == 0;
  // The whole live context, written once (one write per change, not one
  // per group) when more than the counters and the per-uplink bookkeeping
  // moved, or when the counters could not be recorded.
  snapshot(nvm, &next, fcnt_up);
  if (!recorded || differs_in_more_than_counters(next, g_lora_mac_nvm_data)) {
    g_lora_mac_nvm_data = next;
    service_nvm_set_lora_nvm_data_to_nvm();
  }
  LoRaMacStart();
}

void service_lora_restore_mac_context(void) {
  LoRaMacNvmData_t *nvm = live_context();
  if (nvm == nullptr) {
    return;
  }
  // The stored channels were written with MAC group 2 (one snapshot), so
  // they count only with an intact group of the same region.
  LoRaMacNvmDataGroup2_t group2;
  memcpy(&group2, service_nvm_get_macgroup2_from_nvm(), sizeof group2);
  bool const channels_stored =
      crc_cal(&group2, sizeof group2) == group2.Crc32 && group2.Region == nvm->MacGroup2.Region;
  restore_group(&nvm->Crypto, service_nvm_get_crypto_from_nvm(), sizeof nvm->Crypto);
  restore_group(&nvm->MacGroup1, service_nvm_get_macgroup1_from_nvm(), sizeof nvm->MacGroup1);
  restore_group(&nvm->MacGroup2, service_nvm_get_macgroup2_from_nvm(), sizeof nvm->MacGroup2);
  restore_group(&nvm->SecureElement, service_nvm_get_sec_element_from_nvm(),
                sizeof nvm->SecureElement);
  // The region's own channels keep their uplink plan and take back the
  // downlink frequency a DlChannelReq gave them. A channel the network
  // added (NewChannelReq) comes back as the network gave it: without it the
  // network's next LinkADRReq, which names it, would be refused again and
  // again. It goes through the region's own checks, as the command did.
  ChannelParams_t const *stored =
      static_cast<ChannelParams_t const *>(service_nvm_get_regionchannels_from_nvm());
  constexpr size_t kChannels =
      sizeof nvm->RegionGroup2.Channels / sizeof nvm->RegionGroup2.Channels[0];
  for (size_t i = 0; i < kChannels; ++i) {
    ChannelParams_t entry;
    memcpy(&entry, &stored[i], sizeof entry);
    if (entry.Frequency == 0) {
      continue;
    }
    ChannelParams_t &live = nvm->RegionGroup2.Channels[i];
    if (live.Frequency != entry.Frequency) {
      if (!channels_stored) {
        continue;
      }
      NewChannelReqParams_t add{&entry, static_cast<int8_t>(i)};
      if (RegionNewChannelReq(nvm->MacGroup2.Region, &add) != 0x03) {
        continue;
      }
    }
    live.Rx1Frequency = entry.Rx1Frequency;
  }
}
