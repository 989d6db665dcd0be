#include "service_nvm.h"

#include <string.h>

#include "fund_text.h"
#include "udrv_flash.h"

// The Apollo3 image and the STM32WLE5 images other than the Wi-Fi
// co-processor board were released with the older record layouts; the
// others only ever stored the current one.
#if defined(SUPPORT_LORA) && !defined(QIV_BOARD_ESP32C2)
#define SERVICE_NVM_OLDER_LAYOUTS 1
#endif
#ifdef SUPPORT_LORA
#include "fund_crc32.h"
#endif

PRE_qiv_cfg_t g_qiv_cfg_t;
#ifdef SUPPORT_LORA
lora_mac_nvm_data_t g_lora_mac_nvm_data;
#endif

#ifdef QIV_BOARD_BAND_STRAP
// The board's frequency-band strap: non-zero on the high-band hardware.
uint8_t BoardGetHardwareFreq(void);
#endif

namespace {

#ifdef QIV_CHIP_NVM_COPIES
// The record, the factory copy and the MAC block in two copies each; the
// first slot of each is where the single-copy layout kept it, read when no
// slot holds a copy yet (a flash file of an earlier firmware).
constexpr udrv_flash_copies_t cfg_copies = {{SERVICE_NVM_CFG_ADDR, QIV_CHIP_NVM_CFG_COPY_ADDR},
                                            QIV_CHIP_NVM_CFG_SLOT_SIZE};
constexpr udrv_flash_copies_t factory_copies = {
    {SERVICE_NVM_FACTORY_ADDR, QIV_CHIP_NVM_FACTORY_COPY_ADDR}, QIV_CHIP_NVM_FACTORY_SLOT_SIZE};
static_assert(UDRV_FLASH_COPY_SIZE(sizeof(PRE_qiv_cfg_t)) <= QIV_CHIP_NVM_CFG_SLOT_SIZE);
static_assert(UDRV_FLASH_COPY_SIZE(sizeof(PRE_qiv_cfg_t)) <= QIV_CHIP_NVM_FACTORY_SLOT_SIZE);
#ifdef SUPPORT_LORA
constexpr udrv_flash_copies_t mac_copies = {
    {SERVICE_NVM_LORA_MAC_ADDR, QIV_CHIP_NVM_LORA_MAC_COPY_ADDR}, QIV_CHIP_NVM_LORA_MAC_SLOT_SIZE};
static_assert(UDRV_FLASH_COPY_SIZE(sizeof(lora_mac_nvm_data_t)) <= QIV_CHIP_NVM_LORA_MAC_SLOT_SIZE);
#endif
#endif

#ifdef SUPPORT_LORA
// ---- The frame counters between block writes ----
//
// Records of the counters are appended, one after the other, to the pages
// of their area, and a page is erased only when the records come round to
// it again: with n pages of k records each, a page is erased once in n * k
// records (a downlink, or an uplink reserve running out), where a block
// write erases every page of the block. Each record names the stored copy
// of the block it continues (that copy's sequence number): a block write
// carries the newest counters itself and starts a new copy, so the records
// of older copies no longer count, and a block write cut short leaves the
// old copy with the records that continue it. A record cut short fails its
// CRC and the one before it counts; the next record goes to the next
// erased slot of its page, or to a page erased for it.
#ifdef QIV_CHIP_NVM_LORA_COUNTERS_ADDR
#define SERVICE_NVM_COUNTER_RECORDS 1
struct counters_record {
  uint32_t number;  // one more than the record before; erased: no record
  uint32_t block;   // sequence number of the block copy it continues
  service_nvm_lora_counters_t counters;
  uint32_t crc;  // CRC-32 of the bytes before it
};
static_assert(sizeof(counters_record) == 40 && sizeof(counters_record) % 8 == 0);
constexpr uint32_t counters_page = QIV_CHIP_FLASH_PAGE_SIZE;
constexpr uint32_t counters_per_page = counters_page / sizeof(counters_record);
constexpr uint32_t counters_pages = QIV_CHIP_NVM_LORA_COUNTERS_SIZE / counters_page;
constexpr uint32_t counters_slots = counters_pages * counters_per_page;
static_assert(QIV_CHIP_NVM_LORA_COUNTERS_SIZE % counters_page == 0 &&
              QIV_CHIP_NVM_LORA_COUNTERS_ADDR % counters_page == 0);

// The other records take a slot of the same size in the same sequence of
// numbers, each with its CRC marked by its kind, so a counters record's
// check fails on them (an older firmware reads one as a record cut short
// and skips it), and theirs on every other kind. The newest of each kind
// counts:
// - the downlink counter of each multicast group (a group is not part of
//   the session the block holds);
// - the DevNonce and the JoinNonce, stored at every join request and
//   accept without a write of the block (a block write carries them too;
//   a start takes the higher of the block's and the record's);
// - the counters of the last ABP session the block held before a band
//   change or a reset of the settings zeroed it, by a fingerprint of its
//   address and keys: the same session set up again goes on from them.
// None of them belongs to a block copy.
struct mc_record {
  uint32_t number;  // in the sequence of the counters records
  service_nvm_lora_mc_counter_t groups[SERVICE_NVM_MC_GROUPS];
  uint32_t crc;  // CRC-32 of the bytes before it, marked
};
struct nonce_record {
  uint32_t number;
  uint32_t dev_nonce;    // the last DevNonce a request may have carried
  uint32_t join_nonce;   // the last JoinNonce taken
  uint32_t reserved[6];  // 0
  uint32_t crc;
};
struct session_record {
  uint32_t number;
  uint32_t session;  // the session's fingerprint
  service_nvm_lora_counters_t counters;
  uint32_t crc;
};
static_assert(sizeof(mc_record) == sizeof(counters_record) &&
              offsetof(mc_record, crc) == offsetof(counters_record, crc));
static_assert(sizeof(nonce_record) == sizeof(counters_record) &&
              offsetof(nonce_record, crc) == offsetof(counters_record, crc));
static_assert(sizeof(session_record) == sizeof(counters_record) &&
              offsetof(session_record, crc) == offsetof(counters_record, crc));

// The kinds, and the mark each one's CRC carries.
enum record_kind : uint8_t {
  kind_counters,
  kind_mc,
  kind_nonces,
  kind_session,
  kind_count,
  kind_none
};
constexpr uint32_t record_marks[kind_count] = {0, 0x4D435354u, 0x4E4F4E43u, 0x53455353u};

// A page is erased only when no record that counts has its one whole copy
// there. When the records enter a page, every other kind's newest record
// follows them into it (a copy cut short is made again after the next
// record), so the other pages hold none that counts and the next one can
// be erased. After a cut in such a copy the page that still holds the
// record is skipped: beside it and the page the records are in, a third
// one is free. Should no page be free (cuts in several copies in a row),
// nothing is erased and the record is not stored.
static_assert(counters_pages >= 3, "a page free to erase beside the newest records' and a copy's");

uint32_t sealed_crc(counters_record const &r, record_kind kind) {
  return fund_crc32(reinterpret_cast<uint8_t const *>(&r), offsetof(counters_record, crc)) ^
         record_marks[kind];
}

record_kind kind_of(counters_record const &r) {
  if (r.number == 0xFFFFFFFFu) return kind_none;
  uint32_t const crc =
      fund_crc32(reinterpret_cast<uint8_t const *>(&r), offsetof(counters_record, crc));
  for (uint8_t k = 0; k < kind_count; k++) {
    if ((crc ^ record_marks[k]) == r.crc) return static_cast<record_kind>(k);
  }
  return kind_none;
}

// The block copy in RAM (0: the single-copy layout, or none stored), and
// whether that is known (not after a failed block write).
uint32_t block_number;
bool block_number_known;
uint32_t last_record_number;  // the newest record's, of any kind
uint32_t next_slot;           // the slot after the newest record
uint32_t current_page;        // the newest record's page

// The newest whole record of each kind that counts (the counters: of the
// block copy in RAM), where it lies and its bytes; and the newest counters
// record of any copy, which counts while the copy in flash is not known.
struct held_record {
  bool held;
  uint32_t slot;
  counters_record bytes;
};
held_record newest[kind_count];
held_record newest_counters_any;

uint32_t slot_addr(uint32_t slot) {
  return QIV_CHIP_NVM_LORA_COUNTERS_ADDR + (slot / counters_per_page) * counters_page +
         (slot % counters_per_page) * sizeof(counters_record);
}

bool page_holds_newest(uint32_t page) {
  for (held_record const &h : newest) {
    if (h.held && h.slot / counters_per_page == page) return true;
  }
  return !block_number_known && newest_counters_any.held &&
         newest_counters_any.slot / counters_per_page == page;
}

// 1 when the slot reads erased, 0 when not, or -UDRV_INTERNAL_ERR.
int32_t slot_erased(uint32_t slot) {
  counters_record found;
  if (udrv_flash_read(slot_addr(slot), sizeof(found), reinterpret_cast<uint8_t *>(&found)) != 0) {
    return -UDRV_INTERNAL_ERR;
  }
  for (uint8_t b : reinterpret_cast<uint8_t const(&)[sizeof(found)]>(found)) {
    if (b != 0xFF) return 0;
  }
  return 1;
}

// Programs one record of `kind` (numbered one after the newest and sealed
// here) at the next erased slot of the newest record's page, or at the
// start of the next page that holds no newest record, erased for it unless
// that slot is: 0, or -UDRV_INTERNAL_ERR (then nothing more is known to be
// stored).
int32_t place_record(counters_record *r, record_kind kind) {
  r->number = last_record_number + 1;
  r->crc = sealed_crc(*r, kind);
  uint32_t slot = next_slot;
  bool found = false;
  for (; slot < counters_slots && slot / counters_per_page == current_page; slot++) {
    int32_t const erased = slot_erased(slot);
    if (erased < 0) return erased;
    if (erased == 1) {
      found = true;
      break;
    }
  }
  if (!found) {
    for (uint32_t i = 1; i < counters_pages && !found; i++) {
      uint32_t const page = (current_page + i) % counters_pages;
      if (page_holds_newest(page)) continue;
      // A page not written since its erase (the area's first round) is
      // taken as it is.
      int32_t const erased = slot_erased(page * counters_per_page);
      if (erased < 0) return erased;
      if (erased == 0 &&
          udrv_flash_erase(slot_addr(page * counters_per_page), counters_page) != 0) {
        return -UDRV_INTERNAL_ERR;
      }
      current_page = page;
      slot = page * counters_per_page;
      found = true;
    }
    if (!found) return -UDRV_INTERNAL_ERR;
  }
  // Whatever the program leaves, the slot is not erased any more: the next
  // record goes after it.
  next_slot = slot + 1;
  if (udrv_flash_program(slot_addr(slot), sizeof(*r), reinterpret_cast<uint8_t const *>(r)) != 0) {
    return -UDRV_INTERNAL_ERR;
  }
  last_record_number = r->number;
  if (kind == kind_counters) {
    newest_counters_any = {true, slot, *r};
    if (r->block != block_number) return 0;
  }
  newest[kind] = {true, slot, *r};
  return 0;
}

// Appends a record of `kind`, then a copy of each other kind's newest
// record that does not lie in the page the records are in now: 0, or
// -UDRV_INTERNAL_ERR when the record itself could not be stored (a copy
// that could not be made is made at the next record).
int32_t append_record(counters_record const &record, record_kind kind) {
  counters_record r = record;
  if (place_record(&r, kind) != 0) return -UDRV_INTERNAL_ERR;
  // Each copy may start a page (at most once per kind): bounded.
  for (uint32_t round = 0; round < kind_count * 2; round++) {
    bool copied = false;
    for (uint8_t k = 0; k < kind_count; k++) {
      held_record const h = newest[k];
      if (!h.held || h.slot / counters_per_page == current_page) continue;
      counters_record copy = h.bytes;
      if (place_record(&copy, static_cast<record_kind>(k)) != 0) return 0;
      copied = true;
    }
    held_record const any = newest_counters_any;
    if (!block_number_known && any.held && any.slot / counters_per_page != current_page) {
      counters_record copy = any.bytes;
      if (place_record(&copy, kind_counters) != 0) return 0;
      copied = true;
    }
    if (!copied) break;
  }
  return 0;
}
#endif

// A group of the block is intact when its last word is the CRC-32 of the
// bytes before it (the MAC's own check of a stored group).
bool group_sealed(uint8_t const *group, uint32_t size) {
  uint32_t crc;
  memcpy(&crc, group + size - 4, 4);
  return fund_crc32(group, size - 4) == crc;
}

void seal_group(uint8_t *group, uint32_t size) {
  uint32_t const crc = fund_crc32(group, size - 4);
  memcpy(group + size - 4, &crc, 4);
}

bool counters_amendable(void) {
  return group_sealed(g_lora_mac_nvm_data.loramac_crypto_nvm, SERVICE_NVM_CRYPTO_SIZE) &&
         group_sealed(g_lora_mac_nvm_data.loramac_macgroup1, SERVICE_NVM_MACGROUP1_SIZE);
}

void put_counters(service_nvm_lora_counters_t const &c) {
  uint8_t *crypto = g_lora_mac_nvm_data.loramac_crypto_nvm;
  uint8_t *group1 = g_lora_mac_nvm_data.loramac_macgroup1;
  memcpy(crypto + SERVICE_NVM_CRYPTO_FCNT_UP_OFFSET, &c.fcnt_up, 4);
  memcpy(crypto + SERVICE_NVM_CRYPTO_NFCNT_DOWN_OFFSET, &c.nfcnt_down, 4);
  memcpy(crypto + SERVICE_NVM_CRYPTO_AFCNT_DOWN_OFFSET, &c.afcnt_down, 4);
  memcpy(crypto + SERVICE_NVM_CRYPTO_FCNT_DOWN_OFFSET, &c.fcnt_down, 4);
  memcpy(crypto + SERVICE_NVM_CRYPTO_LAST_DOWN_FCNT_OFFSET, &c.last_down_fcnt, 4);
  memcpy(group1 + SERVICE_NVM_MACGROUP1_LAST_RX_MIC_OFFSET, &c.last_rx_mic, 4);
  memcpy(group1 + SERVICE_NVM_MACGROUP1_TX_POWER_OFFSET, &c.tx_power, 1);
  memcpy(group1 + SERVICE_NVM_MACGROUP1_DATARATE_OFFSET, &c.datarate, 1);
  memcpy(group1 + SERVICE_NVM_MACGROUP1_SRV_ACK_OFFSET, &c.srv_ack_requested, 1);
  seal_group(crypto, SERVICE_NVM_CRYPTO_SIZE);
  seal_group(group1, SERVICE_NVM_MACGROUP1_SIZE);
}

void get_counters(service_nvm_lora_counters_t *c) {
  uint8_t const *crypto = g_lora_mac_nvm_data.loramac_crypto_nvm;
  uint8_t const *group1 = g_lora_mac_nvm_data.loramac_macgroup1;
  memset(c, 0, sizeof(*c));
  memcpy(&c->fcnt_up, crypto + SERVICE_NVM_CRYPTO_FCNT_UP_OFFSET, 4);
  memcpy(&c->nfcnt_down, crypto + SERVICE_NVM_CRYPTO_NFCNT_DOWN_OFFSET, 4);
  memcpy(&c->afcnt_down, crypto + SERVICE_NVM_CRYPTO_AFCNT_DOWN_OFFSET, 4);
  memcpy(&c->fcnt_down, crypto + SERVICE_NVM_CRYPTO_FCNT_DOWN_OFFSET, 4);
  memcpy(&c->last_down_fcnt, crypto + SERVICE_NVM_CRYPTO_LAST_DOWN_FCNT_OFFSET, 4);
  memcpy(&c->last_rx_mic, group1 + SERVICE_NVM_MACGROUP1_LAST_RX_MIC_OFFSET, 4);
  memcpy(&c->tx_power, group1 + SERVICE_NVM_MACGROUP1_TX_POWER_OFFSET, 1);
  memcpy(&c->datarate, group1 + SERVICE_NVM_MACGROUP1_DATARATE_OFFSET, 1);
  memcpy(&c->srv_ack_requested, group1 + SERVICE_NVM_MACGROUP1_SRV_ACK_OFFSET, 1);
}

// In the crypto group: the nonces a network judges join traffic by. Both
// outlive every reset of the MAC block (factory defaults, band changes), or
// a network would refuse the next join request (a DevNonce it has seen) or
// the module take an old join accept recorded off the air (a JoinNonce it
// has accepted).
constexpr size_t dev_nonce_offset = 4;
constexpr size_t join_nonce_offset = 8;

uint16_t stored_dev_nonce(void) {
  uint16_t nonce;
  memcpy(&nonce, &g_lora_mac_nvm_data.loramac_crypto_nvm[dev_nonce_offset], sizeof(nonce));
  return nonce;
}

uint32_t stored_join_nonce(void) {
  uint32_t nonce;
  memcpy(&nonce, &g_lora_mac_nvm_data.loramac_crypto_nvm[join_nonce_offset], sizeof(nonce));
  return nonce;
}

// A crypto group that was intact stays so (its CRC follows the new value),
// or the start-up after a power cut that comes before the MAC's own save of
// the group would distrust it.
void set_crypto_bytes(uint32_t offset, void const *value, uint32_t size) {
  uint8_t *crypto = g_lora_mac_nvm_data.loramac_crypto_nvm;
  bool const sealed = group_sealed(crypto, SERVICE_NVM_CRYPTO_SIZE);
  memcpy(&crypto[offset], value, size);
  if (sealed) seal_group(crypto, SERVICE_NVM_CRYPTO_SIZE);
}

#ifdef QIV_CHIP_NVM_LORA_COUNTERS_FORMER_ADDR
// Pages the area had in an earlier flash map and gave up. Their records
// continue the area's sequence of numbers, so the newest of each kind may
// lie there; the pages belong to someone else now and are only read.
constexpr uint32_t former_slots =
    (QIV_CHIP_NVM_LORA_COUNTERS_FORMER_SIZE / counters_page) * counters_per_page;
static_assert(QIV_CHIP_NVM_LORA_COUNTERS_FORMER_SIZE % counters_page == 0 &&
              QIV_CHIP_NVM_LORA_COUNTERS_FORMER_ADDR % counters_page == 0);
// Where a record taken from them is held: no page of the area, so a record
// appended next copies it into the area.
constexpr uint32_t former_slot = counters_slots;

// Takes, for each kind, the former pages' newest whole record (the
// counters: of block copy `number`) where it is newer than the area's,
// numbers the area's next record after every record found there, and
// stores the records taken in the area: after a cut, a start finds the ones
// not yet stored newer again and takes them once more.
void counters_take_former(uint32_t number) {
  bool taken = false;
  record_kind first = kind_none;
  for (uint32_t slot = 0; slot < former_slots; slot++) {
    uint32_t const addr = QIV_CHIP_NVM_LORA_COUNTERS_FORMER_ADDR +
                          (slot / counters_per_page) * counters_page +
                          (slot % counters_per_page) * sizeof(counters_record);
    counters_record r;
    if (udrv_flash_read(addr, sizeof(r), reinterpret_cast<uint8_t *>(&r)) != 0) continue;
    record_kind const kind = kind_of(r);
    if (kind == kind_none) continue;
    if (r.number > last_record_number) last_record_number = r.number;
    if (kind == kind_counters && r.block != number) continue;
    held_record *h = &newest[kind];
    if (h->held && r.number <= h->bytes.number) continue;
    *h = {true, former_slot, r};
    if (kind == kind_counters &&
        (!newest_counters_any.held || r.number > newest_counters_any.bytes.number)) {
      newest_counters_any = *h;
    }
    if (!taken || kind < first) first = kind;
    taken = true;
  }
  if (!taken) return;
  // One record of the first kind taken; the others follow it as copies of
  // newest records held outside the page the records are in. A failure
  // leaves them held here, to be copied at the next record.
  (void)append_record(newest[first].bytes, first);
}
#endif

// After the block copy `number` has been loaded into RAM: finds the newest
// record of each kind and where the next one goes (also in the pages the
// area gave up), amends the block in RAM with the newest counters record of
// this copy and takes the stored nonces where they are above the block's.
void counters_load(uint32_t number) {
#ifdef SERVICE_NVM_COUNTER_RECORDS
  block_number = number;
  block_number_known = true;
  last_record_number = 0;
  next_slot = 0;
  current_page = 0;
  bool found = false;
  memset(newest, 0, sizeof(newest));
  memset(&newest_counters_any, 0, sizeof(newest_counters_any));
  for (uint32_t slot = 0; slot < counters_slots; slot++) {
    counters_record r;
    if (udrv_flash_read(slot_addr(slot), sizeof(r), reinterpret_cast<uint8_t *>(&r)) != 0) {
      continue;
    }
    record_kind const kind = kind_of(r);
    if (kind == kind_none) continue;
    if (!found || r.number > last_record_number) {
      found = true;
      last_record_number = r.number;
      next_slot = slot + 1;
      current_page = slot / counters_per_page;
    }
    held_record *h = &newest[kind];
    if (kind == kind_counters) {
      if (!newest_counters_any.held || r.number > newest_counters_any.bytes.number) {
        newest_counters_any = {true, slot, r};
      }
      if (r.block != number) continue;
    }
    if (!h->held || r.number > h->bytes.number) *h = {true, slot, r};
  }
#ifdef QIV_CHIP_NVM_LORA_COUNTERS_FORMER_ADDR
  counters_take_former(number);
#endif
  if (newest[kind_counters].held && counters_amendable()) {
    put_counters(newest[kind_counters].bytes.counters);
  }
  if (newest[kind_nonces].held) {
    nonce_record n;
    memcpy(&n, &newest[kind_nonces].bytes, sizeof(n));
    if (n.dev_nonce <= 0xFFFFu && n.dev_nonce > stored_dev_nonce()) {
      uint16_t const dev_nonce = static_cast<uint16_t>(n.dev_nonce);
      set_crypto_bytes(dev_nonce_offset, &dev_nonce, sizeof(dev_nonce));
    }
    if (n.join_nonce > stored_join_nonce()) {
      set_crypto_bytes(join_nonce_offset, &n.join_nonce, sizeof(n.join_nonce));
    }
  }
#else
  (void)number;
#endif
}

// After a write of the block: the copy now newest, which later records
// continue.
void counters_block_written(int32_t result, uint32_t number) {
#ifdef SERVICE_NVM_COUNTER_RECORDS
  if (result != 0 || number != block_number) newest[kind_counters].held = false;
  block_number = number;
  block_number_known = result == 0;
#else
  (void)result;
  (void)number;
#endif
}
#endif

#if defined(QIV_CHIP_NVM_SHARED_COPIES) && defined(SUPPORT_LORA)
// The record and the MAC block share one page: they are kept together as one
// record in two copies, the record at its start and the MAC block at its
// place behind it, with the bytes between erased as the single-copy layout
// left them. The first slot is that page, read as before when no slot holds
// a copy yet (a flash file of an earlier firmware).
#define SERVICE_NVM_SHARED_COPIES 1
constexpr uint32_t shared_mac_offset = SERVICE_NVM_LORA_MAC_ADDR - SERVICE_NVM_CFG_ADDR;
constexpr uint32_t shared_size = shared_mac_offset + sizeof(lora_mac_nvm_data_t);
static_assert(shared_mac_offset >= sizeof(PRE_qiv_cfg_t) && shared_mac_offset % 4 == 0);
static_assert(UDRV_FLASH_COPY_SIZE(shared_size) <= QIV_CHIP_NVM_SHARED_SLOT_SIZE);
constexpr udrv_flash_copies_t shared_copies = {
    {SERVICE_NVM_CFG_ADDR, QIV_CHIP_NVM_SHARED_COPY_ADDR}, QIV_CHIP_NVM_SHARED_SLOT_SIZE};
alignas(4) uint8_t shared_page[shared_size];

// 0 with the record and the MAC block of the newest copy in RAM; 1 when no
// slot holds a copy; a negated code when the flash cannot be read.
int32_t shared_read(void) {
  uint32_t number = 0;
  int32_t const found = udrv_flash_copies_read(&shared_copies, shared_page, shared_size, &number);
  if (found == 0) {
    memcpy(&g_qiv_cfg_t, shared_page, sizeof(g_qiv_cfg_t));
    memcpy(&g_lora_mac_nvm_data, &shared_page[shared_mac_offset], sizeof(g_lora_mac_nvm_data));
    counters_load(number);
  }
  return found;
}

// Writes the record and the MAC block in RAM as the newest copy.
int32_t shared_write(void) {
  memset(shared_page, 0xFF, sizeof(shared_page));
  memcpy(shared_page, &g_qiv_cfg_t, sizeof(g_qiv_cfg_t));
  memcpy(&shared_page[shared_mac_offset], &g_lora_mac_nvm_data, sizeof(g_lora_mac_nvm_data));
  int32_t const ret = udrv_flash_copies_write(&shared_copies, shared_page, shared_size, 0);
  // The copy the counter records continue from now on: the new one, or
  // after a failure whichever is intact (both hold the counters in RAM).
  uint32_t number = 0;
  int32_t const found = udrv_flash_copies_read(&shared_copies, shared_page, shared_size, &number);
  counters_block_written(found == 0 ? 0 : -UDRV_INTERNAL_ERR, number);
  return ret;
}
#endif

constexpr char default_serial_passwd[] = "58203761";
#ifdef SUPPORT_LORA
constexpr uint16_t default_syncword = 0x1424;
constexpr int16_t default_lbt_rssi = -80;
constexpr uint32_t default_lbt_scantime = 5;
#endif

// Mode of each serial port in a record built from defaults: the chip's AT
// UART and the ports other than UARTs take AT commands, the other UARTs start
// in custom mode.
constexpr SERVICE_MODE_TYPE uart_default_mode(SERIAL_PORT port) {
  return port == QIV_CHIP_AT_UART ? SERVICE_MODE_TYPE_CLI : SERVICE_MODE_TYPE_CUSTOM;
}
constexpr SERVICE_MODE_TYPE default_mode_type[SERIAL_MAX] = {
    uart_default_mode(SERIAL_UART0),
#ifdef QIV_BOARD_ESP32C2
    SERVICE_MODE_TYPE_ESP32,  // UART1, the Wi-Fi co-processor link
#else
    uart_default_mode(SERIAL_UART1),
#endif
    uart_default_mode(SERIAL_UART2),
#ifdef SUPPORT_USB
    SERVICE_MODE_TYPE_CLI,  // USB0
#endif
#ifdef SUPPORT_BLE
    SERVICE_MODE_TYPE_CLI,  // BLE0
#endif
#ifdef SUPPORT_NFC
    SERVICE_MODE_TYPE_CLI,  // NFC
#endif
};

}  // namespace

SERVICE_MODE_TYPE service_nvm_default_mode_type(SERIAL_PORT port) {
  return port < SERIAL_MAX ? default_mode_type[port] : SERVICE_MODE_TYPE_CLI;
}

namespace {

bool record_is_current(PRE_qiv_cfg_t const *cfg) {
  return cfg->magic_num == PRE_QIV_CFG_MAGIC && cfg->version_code == PRE_QIV_CFG_VERSION;
}

// A text of 31 characters or fewer is stored zero-terminated; a longer one
// fills all 32 bytes with no terminator.
void copy_version_text(char (&field)[32], char const *text) {
  size_t const len = fund_strnlen(text, sizeof(field));
  memset(field, 0, sizeof(field));
  memcpy(field, text, len);
}

void set_version_texts(PRE_qiv_cfg_t *cfg) {
  copy_version_text(cfg->firmware_ver, sw_version);
  copy_version_text(cfg->hwmodel, model_id);
  copy_version_text(cfg->cli_ver, cli_version);
}

#ifdef SUPPORT_LORA
// Empties the RAM copy of the MAC block but keeps the two nonces.
void clear_mac_block_keeping_nonces(void) {
  uint16_t const dev_nonce = stored_dev_nonce();
  uint32_t const join_nonce = stored_join_nonce();
  memset(&g_lora_mac_nvm_data, 0, sizeof(g_lora_mac_nvm_data));
  memcpy(&g_lora_mac_nvm_data.loramac_crypto_nvm[dev_nonce_offset], &dev_nonce, sizeof(dev_nonce));
  memcpy(&g_lora_mac_nvm_data.loramac_crypto_nvm[join_nonce_offset], &join_nonce,
         sizeof(join_nonce));
}
#endif

void set_defaults(PRE_qiv_cfg_t *cfg) {
  cfg->magic_num = PRE_QIV_CFG_MAGIC;
  cfg->version_code = PRE_QIV_CFG_VERSION;
  cfg->baudrate = 115200;
  memcpy(cfg->serial_passwd, default_serial_passwd, sizeof(default_serial_passwd));
  for (uint32_t port = 0; port < SERIAL_MAX; port++) {
    cfg->mode_type[port] = default_mode_type[port];
    cfg->serial_lock_status[port] = SERIAL_WLOCK_OPEN;
  }
#ifdef SUPPORT_LORA
  cfg->lora_work_mode = SERVICE_LORAWAN;
  PRE_lora_cfg_t &lora = cfg->g_lora_cfg_t;
  lora.region = SERVICE_LORA_EU868;
  lora.join_mode = SERVICE_LORA_OTAA;
  lora.adr = true;
  lora.DutycycleEnable = 1;
  lora.pub_nwk_mode = true;
  lora.jn1dl = 5000;
  lora.jn2dl = 6000;
  lora.rx1dl = 1000;
  lora.rx2dl = 2000;
  lora.auto_join_period = 8;
  PRE_S_LORAP2P_PARAM &p2p = cfg->g_lora_p2p_cfg_t;
  p2p.Frequency = 868000000;
  p2p.Spreadfact = 7;
  p2p.Bandwidth = 0;
  p2p.Codingrate = 0;
  p2p.Preamlen = 8;
  p2p.Powerdbm = 14;
  p2p.bitrate = 4915;
  p2p.deviation = 5000;
  p2p.fsk_rxbw = 20000;
#ifdef QIV_BOARD_BAND_STRAP
  // The low-band hardware starts on CN470 with every channel enabled.
  if (BoardGetHardwareFreq() == 0) {
    lora.region = SERVICE_LORA_CN470;
    for (uint16_t &mask : lora.ch_mask) {
      mask = 0xFFFF;
    }
  }
  if (BoardGetHardwareFreq() == 0) {
    p2p.Frequency = 470000000;
  }
#endif
  qiv_cfg_t_ex &ex = cfg->g_qiv_cfg_ex;
  ex.syncword = default_syncword;
  ex.lbt_rssi = default_lbt_rssi;
  ex.lbt_scantime = default_lbt_scantime;
  ex.auto_sleep_level = 1;
  ex.IsCertPortOn = 1;
#endif
  set_version_texts(cfg);
}

template <typename Result>
Result write_record(void) {
  return static_cast<Result>(service_nvm_set_cfg_to_nvm());
}

bool printable(char const *text, uint32_t len) {
  for (uint32_t i = 0; i < len; i++) {
    uint8_t const c = static_cast<uint8_t>(text[i]);
    if (c < 0x20 || c > 0x7E) {
      return false;
    }
  }
  return true;
}

#ifdef SUPPORT_BLE
bool hex_digit(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
#endif

// Buffer getter of a fixed-size field: -9 when the buffer is too short.
template <size_t N, typename T>
int32_t get_field(T const (&field)[N], void *buff, uint32_t len) {
  if (len < sizeof(field)) {
    return -UDRV_BUFF_OVERFLOW;
  }
  memcpy(buff, field, sizeof(field));
  return 0;
}

// Setter of a key or identifier: exactly the field size.
template <size_t N>
int32_t set_key(uint8_t (&field)[N], uint8_t const *buff, uint32_t len) {
  if (len != N || buff == nullptr) {
    return -UDRV_WRONG_ARG;
  }
  memcpy(field, buff, N);
  return write_record<int32_t>();
}

// Setter of a text: at most the field size, zero-filled.
template <size_t N>
int32_t set_text(char (&field)[N], char const *buff, uint32_t len) {
  if (len > N || (len != 0 && buff == nullptr)) {
    return -UDRV_WRONG_ARG;
  }
  memset(field, 0, N);
  memcpy(field, buff, len);
  return write_record<int32_t>();
}

// ---- Older record layouts ----
//
// Earlier firmware stored the record in three older layouts. Versions 1 and 2
// carry the CRC-32 of the record's bytes from byte 4 in word 0; version 3 is
// recognised by a marker word after the record. The fields they have are
// copied one by one into the current record; the rest get the values the
// older firmware behaved with.

constexpr uint32_t legacy_page_read_size = 800;

#ifdef SUPPORT_LORA
// A byte view of a bool field: a value read from flash may be any byte, and
// only 0 and 1 may be loaded as a bool.
uint8_t &raw_byte(bool &field) { return *reinterpret_cast<uint8_t *>(&field); }
#endif

// Fields added to the current layout after its first release read as erased
// flash in a record written before them; they get the values the firmware of
// that time behaved with.
void replace_erased_fields(PRE_qiv_cfg_t *cfg) {
  if (cfg->debug_level == 0xFF) {
    cfg->debug_level = 0;
  }
  if (static_cast<uint8_t>(cfg->firmware_ver[0]) == 0xFF) {
    copy_version_text(cfg->firmware_ver, sw_version);
  }
  if (static_cast<uint8_t>(cfg->hwmodel[0]) == 0xFF) {
    copy_version_text(cfg->hwmodel, model_id);
  }
  if (static_cast<uint8_t>(cfg->cli_ver[0]) == 0xFF) {
    copy_version_text(cfg->cli_ver, cli_version);
  }
  qiv_cfg_t_ex &ex = cfg->g_qiv_cfg_ex;
  if (ex.auto_sleep_level == 0xFF) {
    ex.auto_sleep_level = 1;
  }
#ifdef SUPPORT_LORA
  if (raw_byte(ex.iqinverted) == 0xFF) {
    raw_byte(ex.iqinverted) = 0;
  }
  if (ex.symbol_timeout > 248) {
    ex.symbol_timeout = 0;
  }
  if (ex.syncword_dirty_byte == 0xFF) {
    ex.syncword = default_syncword;
    ex.syncword_dirty_byte = 0;
  }
  if (raw_byte(ex.fix_length_payload) == 0xFF) {
    raw_byte(ex.fix_length_payload) = 0;
  }
  if (ex.lbt_enable == 0xFF) {
    ex.lbt_enable = 0;
  }
  if ((static_cast<uint16_t>(ex.lbt_rssi) & 0xFF) == 0xFF) {
    ex.lbt_rssi = default_lbt_rssi;
  }
  // Only the whole erased word: every other scan time is a user's setting.
  if (ex.lbt_scantime == 0xFFFFFFFFu) {
    ex.lbt_scantime = default_lbt_scantime;
  }
  if (ex.IsCertPortOn == 0xFF) {
    ex.IsCertPortOn = 1;
  }
  // Only when all 16 bytes are erased: a user's IV may start with 0xFF.
  bool iv_erased = true;
  for (uint8_t b : ex.crypt_IV) {
    iv_erased = iv_erased && b == 0xFF;
  }
  if (iv_erased) {
    memset(ex.crypt_IV, 0, sizeof(ex.crypt_IV));
  }
  if (ex.CAD == 0xFF) {
    ex.CAD = 0;
  }
#endif
}

#ifdef SERVICE_NVM_OLDER_LAYOUTS
uint32_t load_le32(uint8_t const *bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

constexpr uint32_t legacy_marker = 0xEDD1Eu;
constexpr uint16_t legacy_not_stored = 0xFFFF;

// One field of the older layouts: where it lies in the current record, in a
// version-1 page and in a version-2 or version-3 page, and its length.
struct legacy_field {
  uint16_t target;
  uint16_t v1;
  uint16_t v2;
  uint16_t len;
};

#define LEGACY_FIELD(member, v1, v2) \
  legacy_field { offsetof(PRE_qiv_cfg_t, member), v1, v2, sizeof(PRE_qiv_cfg_t::member) }

#if QIV_CHIP_NVM_LAYOUT == QIV_NVM_LAYOUT_LORA_BLE
constexpr uint32_t legacy_v1_crc_end = 524;
constexpr uint32_t legacy_v2_crc_end = 528;
constexpr uint32_t legacy_marker_offset = 528;
constexpr legacy_field legacy_fields[] = {
    LEGACY_FIELD(lora_work_mode, 4, 4),
    LEGACY_FIELD(g_lora_p2p_cfg_t, 8, 8),
    LEGACY_FIELD(g_ble_cfg_t, 44, 44),
    LEGACY_FIELD(g_lora_cfg_t, 60, 60),
    LEGACY_FIELD(g_rtc_delta_t, 452, 452),
    LEGACY_FIELD(mode_type, 460, 460),
    LEGACY_FIELD(serial_lock_status, legacy_not_stored, 466),
    LEGACY_FIELD(baudrate, 468, 472),
    LEGACY_FIELD(atcmd_echo, 472, 476),
    LEGACY_FIELD(serial_passwd, 473, 477),
    LEGACY_FIELD(auto_sleep_time, 484, 488),
    LEGACY_FIELD(sn, 488, 492),
    LEGACY_FIELD(alias, 506, 510),
};
static_assert(SERIAL_MAX == 4);
#else
constexpr uint32_t legacy_v1_crc_end = 500;
constexpr uint32_t legacy_v2_crc_end = 504;
constexpr uint32_t legacy_marker_offset = 504;
constexpr legacy_field legacy_fields[] = {
    LEGACY_FIELD(lora_work_mode, 4, 4),
    LEGACY_FIELD(g_lora_p2p_cfg_t, 8, 8),
    LEGACY_FIELD(g_lora_cfg_t, 44, 44),
    LEGACY_FIELD(g_rtc_delta_t, 432, 432),
    LEGACY_FIELD(mode_type, 440, 440),
    LEGACY_FIELD(serial_lock_status, legacy_not_stored, 443),
    LEGACY_FIELD(baudrate, 444, 448),
    LEGACY_FIELD(atcmd_echo, 448, 452),
    LEGACY_FIELD(serial_passwd, 449, 453),
    LEGACY_FIELD(auto_sleep_time, 460, 464),
    LEGACY_FIELD(sn, 464, 468),
    LEGACY_FIELD(alias, 482, 486),
};
static_assert(SERIAL_MAX == 3);
#endif
#undef LEGACY_FIELD

// Every copy stays inside the part of the page its layout's CRC covers, and
// so inside the page buffer.
constexpr bool legacy_fields_fit(void) {
  for (legacy_field const &f : legacy_fields) {
    if (f.v1 != legacy_not_stored && f.v1 + f.len > legacy_v1_crc_end) {
      return false;
    }
    if (f.v2 + f.len > legacy_v2_crc_end) {
      return false;
    }
  }
  return legacy_marker_offset + 4 <= legacy_page_read_size;
}
static_assert(legacy_fields_fit());

void copy_legacy_fields(PRE_qiv_cfg_t *cfg, uint8_t const *page, bool version1) {
  uint8_t *record = reinterpret_cast<uint8_t *>(cfg);
  for (legacy_field const &f : legacy_fields) {
    uint16_t const from = version1 ? f.v1 : f.v2;
    if (from != legacy_not_stored) {
      memcpy(&record[f.target], &page[from], f.len);
    }
  }
  if (version1) {
    // Version 1 had no port lock.
    for (SERIAL_WLOCK_STATE &state : cfg->serial_lock_status) {
      state = SERIAL_WLOCK_OPEN;
    }
  }
}
#endif

// ---- Values read from flash ----
//
// A record read from flash is used only when every value in it is one its
// setter path could have stored. A page whose write was cut short by a power
// loss, or that was damaged otherwise, can carry the right magic with
// anything after it; loaded as it is, a baud rate of 0 or a port mode outside
// its enumeration leaves the module without an AT port. Such a record is not
// trusted field by field: the caller falls back to the factory copy, then to
// the defaults. The bounds are those of the AT commands, services and user
// API that set each field (or the enumeration, for fields no command of these
// images sets); fields that take any value are not tested.

bool text_valid(char const *text, size_t size, size_t min_len) {
  size_t const len = fund_strnlen(text, size);
  return len >= min_len && printable(text, static_cast<uint32_t>(len));
}

template <typename T>
bool at_most(T value, uint32_t max) {
  return static_cast<uint32_t>(value) <= max;
}

template <typename T>
bool within(T value, uint32_t min, uint32_t max) {
  return static_cast<uint32_t>(value) >= min && static_cast<uint32_t>(value) <= max;
}

#ifdef SUPPORT_LORA
// A bool read from flash may hold any byte; it is read as 0 or 1.
void normalise(bool &field) {
  uint8_t &byte = *reinterpret_cast<uint8_t *>(&field);
  byte = byte != 0 ? 1 : 0;
}

bool band_valid(SERVICE_LORA_BAND band) {
  return at_most(band, SERVICE_LORA_LA915) ||
         within(band, SERVICE_LORA_AS923_2, SERVICE_LORA_AS923_4);
}

// The bounds the P2P and FSK service checks before it stores.
constexpr uint32_t p2p_freq_min = 150000000u, p2p_freq_max = 960000000u;
constexpr uint32_t p2p_sf_min = 5, p2p_sf_max = 12;
constexpr uint32_t p2p_bandwidth_index_max = 9;
constexpr uint32_t p2p_codingrate_max = 3;
constexpr uint32_t p2p_preamble_min = 5;
constexpr uint32_t p2p_power_min = 5, p2p_power_max = 22;
constexpr uint32_t fsk_fdev_min = 600, fsk_fdev_max = 200000;
constexpr uint32_t fsk_bitrate_min = 600, fsk_bitrate_max = 300000;
constexpr uint32_t fsk_rxbw_min = 4800, fsk_rxbw_max = 467000;
#endif

bool mode_type_valid(SERVICE_MODE_TYPE mode) {
  switch (mode) {
    case SERVICE_MODE_TYPE_CLI:
    case SERVICE_MODE_TYPE_CUSTOM:
#ifdef QIV_BOARD_ESP32C2
    case SERVICE_MODE_TYPE_ESP32:
#endif
      return true;
    default:
      return false;
  }
}

// Checks the fields of a record one by one. Without a fallback record a
// field out of bounds makes the record invalid; with one, such a field takes
// the fallback's value and the others are kept.
class field_check {
 public:
  field_check(PRE_qiv_cfg_t *cfg, PRE_qiv_cfg_t const *fallback) : cfg_(cfg), fallback_(fallback) {}

  template <typename T>
  void operator()(T &field, bool ok) {
    if (ok) {
      return;
    }
    if (fallback_ == nullptr) {
      valid_ = false;
      return;
    }
    size_t const offset = static_cast<size_t>(reinterpret_cast<uint8_t *>(&field) -
                                              reinterpret_cast<uint8_t *>(cfg_));
    memcpy(&field, reinterpret_cast<uint8_t const *>(fallback_) + offset, sizeof(T));
  }

  bool valid() const { return valid_; }

 private:
  PRE_qiv_cfg_t *cfg_;
  PRE_qiv_cfg_t const *fallback_;
  bool valid_ = true;
};

bool check_values(PRE_qiv_cfg_t *cfg, PRE_qiv_cfg_t const *fallback) {
  field_check check(cfg, fallback);
  for (uint32_t port = 0; port < SERIAL_MAX; port++) {
    check(cfg->mode_type[port], mode_type_valid(cfg->mode_type[port]));
    check(cfg->serial_lock_status[port],
          at_most(cfg->serial_lock_status[port], SERIAL_WLOCK_DISABLED));
  }
  check(cfg->baudrate, udrv_serial_baudrate_supported(cfg->baudrate));
  check(cfg->atcmd_echo, at_most(cfg->atcmd_echo, 1));
  check(cfg->serial_passwd, text_valid(cfg->serial_passwd, 8, 1));
  check(cfg->alias, text_valid(cfg->alias, sizeof(cfg->alias), 0));
  check(cfg->auto_sleep_time, at_most(cfg->auto_sleep_time, 1));
  check(cfg->debug_level, at_most(cfg->debug_level, 1));
  check(cfg->g_qiv_cfg_ex.auto_sleep_level, at_most(cfg->g_qiv_cfg_ex.auto_sleep_level, 2));
#ifdef SUPPORT_LORA
  PRE_lora_cfg_t &lora = cfg->g_lora_cfg_t;
  normalise(lora.MulticastEnable);
  normalise(lora.adr);
  normalise(lora.pub_nwk_mode);
  normalise(lora.join_start);
  normalise(lora.auto_join);
  check(cfg->lora_work_mode, at_most(cfg->lora_work_mode, SERVICE_LORA_FSK));
  check(lora.region, band_valid(lora.region));
  check(lora.join_mode, at_most(lora.join_mode, SERVICE_LORA_OTAA));
  check(lora.device_class, at_most(lora.device_class, SERVICE_LORA_CLASS_C));
  check(lora.confirm, at_most(lora.confirm, SERVICE_LORA_ACK));
  check(lora.dr, at_most(lora.dr, SERVICE_LORA_DR_15));
  check(lora.rx2dr, at_most(lora.rx2dr, SERVICE_LORA_DR_15));
  PRE_S_LORAP2P_PARAM &p2p = cfg->g_lora_p2p_cfg_t;
  normalise(p2p.crypt_enable);
  check(p2p.Frequency, within(p2p.Frequency, p2p_freq_min, p2p_freq_max));
  check(p2p.Spreadfact, within(p2p.Spreadfact, p2p_sf_min, p2p_sf_max));
  check(p2p.Bandwidth, at_most(p2p.Bandwidth, p2p_bandwidth_index_max));
  check(p2p.Codingrate, at_most(p2p.Codingrate, p2p_codingrate_max));
  check(p2p.Preamlen, p2p.Preamlen >= p2p_preamble_min);
  check(p2p.Powerdbm, within(p2p.Powerdbm, p2p_power_min, p2p_power_max));
  check(p2p.deviation, within(p2p.deviation, fsk_fdev_min, fsk_fdev_max));
  check(p2p.bitrate, within(p2p.bitrate, fsk_bitrate_min, fsk_bitrate_max));
  check(p2p.fsk_rxbw, within(p2p.fsk_rxbw, fsk_rxbw_min, fsk_rxbw_max));
  qiv_cfg_t_ex &ex = cfg->g_qiv_cfg_ex;
  normalise(ex.iqinverted);
  normalise(ex.fix_length_payload);
  check(ex.symbol_timeout, at_most(ex.symbol_timeout, 248));
  check(ex.CAD, at_most(ex.CAD, 1));
#endif
  return check.valid();
}

bool loaded_values_valid(PRE_qiv_cfg_t *cfg) { return check_values(cfg, nullptr); }

// A record written by earlier firmware (an older layout, or the current one
// in the single page that firmware kept) keeps what the user stored (the
// network identity and keys above all); a field today's firmware cannot run
// on (a baud rate the ports cannot make, a value outside its enumeration or
// its setter's bounds) takes its default instead of throwing the record away.
void repair_migrated_values(PRE_qiv_cfg_t *cfg) {
  // Older firmware stored the auto-sleep time in milliseconds; today the
  // field only switches auto-sleep on, which any time but 0 meant.
  if (cfg->auto_sleep_time > 1) {
    cfg->auto_sleep_time = 1;
  }
  static PRE_qiv_cfg_t defaults;
  memset(&defaults, 0, sizeof(defaults));
  set_defaults(&defaults);
  check_values(cfg, &defaults);
}

// A current-layout record from the single page of earlier firmware, which
// has no check of its own: the page is programmed from its start, so a
// write that stopped part-way leaves the rest erased. Every such record
// holds its fields up to the alias (the fields after it were added later
// and may read as erased); an alias ends in a printable character or a
// zero fill, never in erased flash. A record whose alias ends erased is a
// write cut short: not loaded (the caller falls back). Any other is loaded
// with its erased later fields filled and its fields repaired one by one.
bool load_single_page_record(PRE_qiv_cfg_t *cfg) {
  if (static_cast<uint8_t>(cfg->alias[sizeof(cfg->alias) - 1]) == 0xFF) {
    return false;
  }
  replace_erased_fields(cfg);
  repair_migrated_values(cfg);
  return true;
}

}  // namespace

// ---- Boot load, defaults and whole-record writes ----

void service_nvm_data_add_to_legacy(PRE_qiv_cfg_t *cfg) {
  cfg->debug_level = 0;
  set_version_texts(cfg);
  qiv_cfg_t_ex &ex = cfg->g_qiv_cfg_ex;
  ex.auto_sleep_level = 1;
#ifdef SUPPORT_LORA
  ex.syncword = default_syncword;
  ex.syncword_dirty_byte = 0;
  ex.fix_length_payload = false;
  ex.lbt_rssi = default_lbt_rssi;
  ex.lbt_scantime = default_lbt_scantime;
  ex.iqinverted = false;
  ex.symbol_timeout = 0;
  ex.lbt_enable = 0;
  memset(ex.crypt_key16, 0, sizeof(ex.crypt_key16));
  memset(ex.crypt_IV, 0, sizeof(ex.crypt_IV));
  ex.CAD = 0;
  // Every other field the older layouts lack stays 0, the certification
  // port included: a migrated record has it off, unlike the defaults.
#endif
}

void service_nvm_data_recovery_from_legacy(uint32_t data_flash_addr, PRE_qiv_cfg_t *cfg) {
  // Static rather than on the stack: the boot load runs early on small
  // stacks. The page is seeded with the caller's record so that a failed
  // read never leaves bytes of an earlier page behind.
  static uint8_t page[legacy_page_read_size];
  memset(page, 0xFF, sizeof(page));
  memcpy(page, cfg, sizeof(*cfg));
  udrv_flash_read(data_flash_addr, sizeof(page), page);

  // A later test that succeeds overrides an earlier one.
  uint32_t layout = 0;
  if (cfg->magic_num == PRE_QIV_CFG_MAGIC) {
    layout = cfg->version_code;
  }
#ifdef SERVICE_NVM_OLDER_LAYOUTS
  if (load_le32(&page[legacy_marker_offset]) == legacy_marker) {
    layout = 3;
  }
  if (load_le32(page) == fund_crc32(&page[4], legacy_v2_crc_end - 4)) {
    layout = 2;
  }
  if (load_le32(page) == fund_crc32(&page[4], legacy_v1_crc_end - 4)) {
    layout = 1;
  }
#endif

  memset(cfg, 0, sizeof(*cfg));
  if (layout == PRE_QIV_CFG_VERSION) {
    memcpy(cfg, page, sizeof(*cfg));
    if (!load_single_page_record(cfg)) {
      memset(cfg, 0, sizeof(*cfg));
      return;
    }
  }
#ifdef SERVICE_NVM_OLDER_LAYOUTS
  else if (layout >= 1 && layout <= 3) {
    copy_legacy_fields(cfg, page, layout == 1);
    service_nvm_data_add_to_legacy(cfg);
    repair_migrated_values(cfg);
  }
#endif
  else {
    // Nothing recognised, or a newer firmware's record: the caller falls
    // back to the factory copy or the defaults.
    return;
  }
  cfg->magic_num = PRE_QIV_CFG_MAGIC;
  cfg->version_code = PRE_QIV_CFG_VERSION;
}

#ifdef SERVICE_NVM_SHARED_COPIES
static int32_t load_mac_block(void);
#endif

int32_t service_nvm_init_config(void) {
#ifdef SERVICE_NVM_SHARED_COPIES
  // The MAC block is loaded with the record: a record write takes the MAC
  // block from RAM, and one may come before the MAC starts.
  if (shared_read() == 0) {
    if (!record_is_current(&g_qiv_cfg_t) || !loaded_values_valid(&g_qiv_cfg_t)) {
      service_nvm_set_default_config_to_nvm();
    }
    return 0;
  }
  load_mac_block();
#endif
#ifdef QIV_CHIP_NVM_COPIES
  if (udrv_flash_copies_read(&cfg_copies, reinterpret_cast<uint8_t *>(&g_qiv_cfg_t),
                             sizeof(g_qiv_cfg_t), nullptr) == 0) {
    if (!record_is_current(&g_qiv_cfg_t) || !loaded_values_valid(&g_qiv_cfg_t)) {
      service_nvm_set_default_config_to_nvm();
    }
    return 0;
  }
#endif
  udrv_flash_read(SERVICE_NVM_CFG_ADDR, sizeof(g_qiv_cfg_t),
                  reinterpret_cast<uint8_t *>(&g_qiv_cfg_t));
  service_nvm_data_recovery_from_legacy(SERVICE_NVM_CFG_ADDR, &g_qiv_cfg_t);
  if (!record_is_current(&g_qiv_cfg_t) || !loaded_values_valid(&g_qiv_cfg_t)) {
    service_nvm_set_default_config_to_nvm();
  }
  return 0;
}

int32_t service_nvm_set_default_config_to_nvm(void) {
  static PRE_qiv_cfg_t factory;
#ifdef QIV_CHIP_NVM_COPIES
  bool const copy = udrv_flash_copies_read(&factory_copies, reinterpret_cast<uint8_t *>(&factory),
                                           sizeof(factory), nullptr) == 0;
#else
  bool const copy = false;
#endif
  if (!copy) {
    udrv_flash_read(SERVICE_NVM_FACTORY_ADDR, sizeof(factory),
                    reinterpret_cast<uint8_t *>(&factory));
  }
  if (copy) {
    // Written whole by this firmware: nothing to migrate.
  } else if (!record_is_current(&factory)) {
    service_nvm_data_recovery_from_legacy(SERVICE_NVM_FACTORY_ADDR, &factory);
  } else if (!load_single_page_record(&factory)) {
    // The copy may have been taken from a record written before the
    // fields at its end existed, or hold a value today's firmware refuses:
    // it is loaded as a record page is, or the device would start
    // differently from the same bytes. A copy whose write was cut short is
    // not used.
    memset(&factory, 0, sizeof(factory));
  }
  memset(&g_qiv_cfg_t, 0, sizeof(g_qiv_cfg_t));
  if (record_is_current(&factory) && loaded_values_valid(&factory)) {
    memcpy(&g_qiv_cfg_t, &factory, sizeof(g_qiv_cfg_t));
    return 0;
  }
  set_defaults(&g_qiv_cfg_t);
#ifdef SUPPORT_LORA
  clear_mac_block_keeping_nonces();
#endif
  return 0;
}

int32_t service_nvm_set_cfg_to_nvm(void) {
#ifdef SERVICE_NVM_SHARED_COPIES
  return shared_write();
#elif defined(QIV_CHIP_NVM_COPIES)
  return udrv_flash_copies_write(&cfg_copies, reinterpret_cast<uint8_t const *>(&g_qiv_cfg_t),
                                 sizeof(g_qiv_cfg_t), 0);
#else
  return udrv_flash_write(SERVICE_NVM_CFG_ADDR, sizeof(g_qiv_cfg_t),
                          reinterpret_cast<uint8_t const *>(&g_qiv_cfg_t));
#endif
}

int32_t service_nvm_set_factory_copy_to_nvm(void) {
#ifdef QIV_CHIP_NVM_COPIES
  // The record as it is stored, with its sequence number: the factory
  // slots then hold the bytes of the record's page. A record of the
  // single-copy layout is taken as it was loaded.
  static PRE_qiv_cfg_t stored;
  uint32_t number = 0;
  int32_t const found = udrv_flash_copies_read(&cfg_copies, reinterpret_cast<uint8_t *>(&stored),
                                               sizeof(stored), &number);
  if (found < 0) {
    return found;
  }
  if (found != 0) {
    stored = g_qiv_cfg_t;
    number = 0;
  }
  return udrv_flash_copies_write(&factory_copies, reinterpret_cast<uint8_t const *>(&stored),
                                 sizeof(stored), number);
#else
#ifdef SERVICE_NVM_SHARED_COPIES
  // The newest whole copy of the record's page (the first slot may be the
  // one a cut left torn).
  if (udrv_flash_copies_read(&shared_copies, shared_page, shared_size, nullptr) == 0) {
    if (udrv_flash_erase(SERVICE_NVM_FACTORY_ADDR, QIV_CHIP_FLASH_PAGE_SIZE) != 0) {
      return -UDRV_INTERNAL_ERR;
    }
    return udrv_flash_write(SERVICE_NVM_FACTORY_ADDR, shared_size, shared_page);
  }
#endif
  // The record's whole page, as it is in flash.
  static uint8_t page[QIV_CHIP_FLASH_PAGE_SIZE];
  if (udrv_flash_read(SERVICE_NVM_CFG_ADDR, sizeof(page), page) != 0) {
    return -UDRV_INTERNAL_ERR;
  }
  if (udrv_flash_erase(SERVICE_NVM_FACTORY_ADDR, sizeof(page)) != 0) {
    return -UDRV_INTERNAL_ERR;
  }
  return udrv_flash_write(SERVICE_NVM_FACTORY_ADDR, sizeof(page), page);
#endif
}

#ifdef SUPPORT_LORA
// The MAC block as the single-copy layout stored it.
static int32_t load_mac_block(void) {
  int32_t const ret = udrv_flash_read(SERVICE_NVM_LORA_MAC_ADDR, sizeof(g_lora_mac_nvm_data),
                                      reinterpret_cast<uint8_t *>(&g_lora_mac_nvm_data));
  uint32_t word;
  memcpy(&word, reinterpret_cast<uint8_t const *>(&g_lora_mac_nvm_data) + 12, sizeof(word));
  if (word == 0xFFFFFFFFu) {
    // Erased flash: nothing stored yet.
    memset(&g_lora_mac_nvm_data, 0, sizeof(g_lora_mac_nvm_data));
  }
  // A block of the single-copy layout is copy 0 for the counter records.
  counters_load(0);
  return ret;
}

int32_t service_lora_mac_nvm_data_init(void) {
#ifdef SERVICE_NVM_SHARED_COPIES
  // Read again from flash, as on the other chips: loading the defaults
  // clears the block in RAM.
  uint32_t number = 0;
  int32_t const found = udrv_flash_copies_read(&shared_copies, shared_page, shared_size, &number);
  if (found == 0) {
    memcpy(&g_lora_mac_nvm_data, &shared_page[shared_mac_offset], sizeof(g_lora_mac_nvm_data));
    counters_load(number);
    return 0;
  }
#elif defined(QIV_CHIP_NVM_COPIES)
  uint32_t number = 0;
  if (udrv_flash_copies_read(&mac_copies, reinterpret_cast<uint8_t *>(&g_lora_mac_nvm_data),
                             sizeof(g_lora_mac_nvm_data), &number) == 0) {
    counters_load(number);
    return 0;
  }
#endif
  return load_mac_block();
}

void service_lora_mac_nvm_data_reset(void) { clear_mac_block_keeping_nonces(); }

void service_nvm_get_lora_counters_from_nvm(service_nvm_lora_counters_t *counters) {
  get_counters(counters);
}

int32_t service_nvm_set_lora_counters_to_nvm(service_nvm_lora_counters_t const *counters) {
  if (!counters_amendable()) {
    return -UDRV_WRONG_ARG;
  }
  service_nvm_lora_counters_t stored;
  get_counters(&stored);
  if (memcmp(&stored, counters, sizeof(stored)) == 0) {
    return 0;
  }
#ifdef SERVICE_NVM_COUNTER_RECORDS
  if (!block_number_known) {
    return -UDRV_INTERNAL_ERR;
  }
  counters_record r;
  r.block = block_number;
  r.counters = *counters;
  if (append_record(r, kind_counters) != 0) {
    return -UDRV_INTERNAL_ERR;
  }
  put_counters(*counters);
  return 0;
#else
  put_counters(*counters);
  return service_nvm_set_lora_nvm_data_to_nvm();
#endif
}

void service_nvm_get_lora_mc_counters_from_nvm(
    service_nvm_lora_mc_counter_t counters[SERVICE_NVM_MC_GROUPS]) {
  memset(counters, 0, sizeof(service_nvm_lora_mc_counter_t) * SERVICE_NVM_MC_GROUPS);
#ifdef SERVICE_NVM_COUNTER_RECORDS
  if (newest[kind_mc].held) {
    mc_record m;
    memcpy(&m, &newest[kind_mc].bytes, sizeof(m));
    memcpy(counters, m.groups, sizeof(m.groups));
  }
#endif
}

int32_t service_nvm_set_lora_mc_counters_to_nvm(
    service_nvm_lora_mc_counter_t const counters[SERVICE_NVM_MC_GROUPS]) {
#ifdef SERVICE_NVM_COUNTER_RECORDS
  service_nvm_lora_mc_counter_t stored[SERVICE_NVM_MC_GROUPS];
  service_nvm_get_lora_mc_counters_from_nvm(stored);
  if (memcmp(stored, counters, sizeof(stored)) == 0) {
    return 0;
  }
  mc_record m{};
  memcpy(m.groups, counters, sizeof(m.groups));
  counters_record r;
  memcpy(&r, &m, sizeof(r));
  return append_record(r, kind_mc);
#else
  // No area to keep them in.
  (void)counters;
  return -UDRV_INTERNAL_ERR;
#endif
}

bool service_nvm_get_lora_session_from_nvm(uint32_t *session,
                                           service_nvm_lora_counters_t *counters) {
#ifdef SERVICE_NVM_COUNTER_RECORDS
  if (newest[kind_session].held) {
    session_record s;
    memcpy(&s, &newest[kind_session].bytes, sizeof(s));
    *session = s.session;
    *counters = s.counters;
    return true;
  }
#endif
  (void)session;
  (void)counters;
  return false;
}

int32_t service_nvm_set_lora_session_to_nvm(uint32_t session,
                                            service_nvm_lora_counters_t const *counters) {
#ifdef SERVICE_NVM_COUNTER_RECORDS
  uint32_t stored_session = 0;
  service_nvm_lora_counters_t stored;
  if (service_nvm_get_lora_session_from_nvm(&stored_session, &stored) &&
      stored_session == session && memcmp(&stored, counters, sizeof(stored)) == 0) {
    return 0;
  }
  session_record s{};
  s.session = session;
  s.counters = *counters;
  counters_record r;
  memcpy(&r, &s, sizeof(r));
  return append_record(r, kind_session);
#else
  (void)session;
  (void)counters;
  return -UDRV_INTERNAL_ERR;
#endif
}

int32_t service_nvm_set_lora_nvm_data_to_nvm(void) {
#ifdef SERVICE_NVM_SHARED_COPIES
  return shared_write();
#elif defined(QIV_CHIP_NVM_COPIES)
  int32_t const ret =
      udrv_flash_copies_write(&mac_copies, reinterpret_cast<uint8_t const *>(&g_lora_mac_nvm_data),
                              sizeof(g_lora_mac_nvm_data), 0);
  // The copy the counter records continue from now on. Read back only after
  // a whole write (it then holds the block in RAM); after a failure it is
  // not known until the next whole write, and no record is appended
  // meanwhile.
  uint32_t number = 0;
  int32_t const found =
      ret == 0
          ? udrv_flash_copies_read(&mac_copies, reinterpret_cast<uint8_t *>(&g_lora_mac_nvm_data),
                                   sizeof(g_lora_mac_nvm_data), &number)
          : ret;
  counters_block_written(found, number);
  return ret;
#else
  return udrv_flash_write(SERVICE_NVM_LORA_MAC_ADDR, sizeof(g_lora_mac_nvm_data),
                          reinterpret_cast<uint8_t const *>(&g_lora_mac_nvm_data));
#endif
}
#endif

// ---- Accessors ----

SERVICE_MODE_TYPE service_nvm_get_mode_type_from_nvm(SERIAL_PORT port) {
  return g_qiv_cfg_t.mode_type[port];
}

int32_t service_nvm_set_mode_type_to_nvm(SERIAL_PORT port, SERVICE_MODE_TYPE mode_type) {
  g_qiv_cfg_t.mode_type[port] = mode_type;
  return write_record<int32_t>();
}

SERIAL_WLOCK_STATE service_nvm_get_lock_status_from_nvm(SERIAL_PORT port) {
  return g_qiv_cfg_t.serial_lock_status[port];
}

int32_t service_nvm_set_lock_status_to_nvm(SERIAL_PORT port, SERIAL_WLOCK_STATE lock_status) {
  g_qiv_cfg_t.serial_lock_status[port] = lock_status;
  return write_record<int32_t>();
}

int32_t service_nvm_get_serial_passwd_from_nvm(char *buff, uint32_t len) {
  if (len < sizeof(g_qiv_cfg_t.serial_passwd)) {
    return -UDRV_BUFF_OVERFLOW;
  }
  memcpy(buff, g_qiv_cfg_t.serial_passwd, sizeof(g_qiv_cfg_t.serial_passwd));
  // A password has at most 8 characters, whatever the stored bytes hold.
  return static_cast<int32_t>(fund_strnlen(g_qiv_cfg_t.serial_passwd, 8));
}

int32_t service_nvm_set_serial_passwd_to_nvm(char const *buff, uint32_t len) {
  if (len > 8 || (len != 0 && buff == nullptr)) {
    return -UDRV_WRONG_ARG;
  }
  memset(g_qiv_cfg_t.serial_passwd, 0, sizeof(g_qiv_cfg_t.serial_passwd));
  memcpy(g_qiv_cfg_t.serial_passwd, buff, len);
  return write_record<int32_t>();
}

int32_t service_nvm_get_atcmd_alias_from_nvm(char *buff, uint32_t len) {
  return get_field(g_qiv_cfg_t.alias, buff, len);
}

int32_t service_nvm_set_atcmd_alias_to_nvm(char const *buff, uint32_t len) {
  if (len > sizeof(g_qiv_cfg_t.alias) || (len != 0 && buff == nullptr) || !printable(buff, len)) {
    return -UDRV_WRONG_ARG;
  }
  return set_text(g_qiv_cfg_t.alias, buff, len);
}

int32_t service_nvm_get_sn_from_nvm(char *buff, uint32_t len) {
  return get_field(g_qiv_cfg_t.sn, buff, len);
}

int32_t service_nvm_set_sn_to_nvm(char const *buff, uint32_t len) {
  return set_text(g_qiv_cfg_t.sn, buff, len);
}

uint8_t service_nvm_get_firmware_ver_from_nvm(char *buff, uint32_t len) {
  return static_cast<uint8_t>(get_field(g_qiv_cfg_t.firmware_ver, buff, len));
}

uint8_t service_nvm_get_hwmodel_from_nvm(char *buff, uint32_t len) {
  return static_cast<uint8_t>(get_field(g_qiv_cfg_t.hwmodel, buff, len));
}

uint8_t service_nvm_get_cli_ver_from_nvm(char *buff, uint32_t len) {
  return static_cast<uint8_t>(get_field(g_qiv_cfg_t.cli_ver, buff, len));
}

int32_t service_nvm_set_firmware_ver_to_nvm(char const *buff, uint32_t len) {
  return set_text(g_qiv_cfg_t.firmware_ver, buff, len);
}

int32_t service_nvm_set_hwmodel_to_nvm(char const *buff, uint32_t len) {
  return set_text(g_qiv_cfg_t.hwmodel, buff, len);
}

int32_t service_nvm_set_cli_ver_to_nvm(char const *buff, uint32_t len) {
  return set_text(g_qiv_cfg_t.cli_ver, buff, len);
}

#ifdef SUPPORT_BLE
uint8_t service_nvm_get_ble_mac_from_nvm(uint8_t *buff, uint32_t len) {
  if (len != sizeof(g_qiv_cfg_t.g_ble_cfg_t.mac)) {
    return static_cast<uint8_t>(-UDRV_BUFF_OVERFLOW);
  }
  memcpy(buff, g_qiv_cfg_t.g_ble_cfg_t.mac, sizeof(g_qiv_cfg_t.g_ble_cfg_t.mac));
  return 0;
}

uint8_t service_nvm_set_ble_mac_to_nvm(uint8_t const *buff, uint32_t len) {
  constexpr size_t size = sizeof(g_qiv_cfg_t.g_ble_cfg_t.mac);
  if (buff == nullptr || fund_strnlen(reinterpret_cast<char const *>(buff), size + 1) != size ||
      len > size) {
    return static_cast<uint8_t>(-UDRV_WRONG_ARG);
  }
  for (uint32_t i = 0; i < len; i++) {
    if (!hex_digit(buff[i])) {
      return static_cast<uint8_t>(-UDRV_WRONG_ARG);
    }
  }
  memcpy(g_qiv_cfg_t.g_ble_cfg_t.mac, buff, size);
  return write_record<uint8_t>();
}
#endif

uint8_t service_nvm_get_auto_sleep_level_from_nvm(void) {
  return g_qiv_cfg_t.g_qiv_cfg_ex.auto_sleep_level;
}

uint8_t service_nvm_set_auto_sleep_level_to_nvm(uint8_t level) {
  g_qiv_cfg_t.g_qiv_cfg_ex.auto_sleep_level = level;
  return write_record<uint8_t>();
}

uint32_t service_nvm_get_baudrate_from_nvm(void) { return g_qiv_cfg_t.baudrate; }

// A rate some serial port cannot be opened at is not stored: the module
// would start without a working AT port.
int32_t service_nvm_set_baudrate_to_nvm(uint32_t baudrate) {
  if (!udrv_serial_baudrate_supported(baudrate)) {
    return -UDRV_WRONG_ARG;
  }
  g_qiv_cfg_t.baudrate = baudrate;
  return write_record<int32_t>();
}

uint8_t service_nvm_get_debug_level_from_nvm(void) { return g_qiv_cfg_t.debug_level; }

uint32_t service_nvm_set_debug_level_to_nvm(uint8_t level) {
  g_qiv_cfg_t.debug_level = level;
  return write_record<uint32_t>();
}

// Value fields and where they live in the record.
#define SERVICE_NVM_SYSTEM_VALUE_MEMBERS(X)                    \
  X(auto_sleep_time, uint32_t, int32_t, auto_sleep_time)       \
  X(delta_sec, uint32_t, int32_t, g_rtc_delta_t.seconds)       \
  X(delta_subsec, uint32_t, int32_t, g_rtc_delta_t.subseconds) \
  X(atcmd_echo, uint8_t, int32_t, atcmd_echo)

#ifdef SUPPORT_LORA
#define SERVICE_NVM_LORA_VALUE_MEMBERS(X)                                        \
  X(band, SERVICE_LORA_BAND, int32_t, g_lora_cfg_t.region)                       \
  X(retry, uint8_t, int32_t, g_lora_cfg_t.retry)                                 \
  X(cfm, SERVICE_LORA_CONFIRM_MODE, int32_t, g_lora_cfg_t.confirm)               \
  X(nwm, SERVICE_LORA_WORK_MODE, int32_t, lora_work_mode)                        \
  X(njm, SERVICE_LORA_JOIN_MODE, int32_t, g_lora_cfg_t.join_mode)                \
  X(adr, bool, int32_t, g_lora_cfg_t.adr)                                        \
  X(class, SERVICE_LORA_CLASS, int32_t, g_lora_cfg_t.device_class)               \
  X(dr, SERVICE_LORA_DATA_RATE, int32_t, g_lora_cfg_t.dr)                        \
  X(rx2dr, SERVICE_LORA_DATA_RATE, int32_t, g_lora_cfg_t.rx2dr)                  \
  X(jn1dl, uint32_t, int32_t, g_lora_cfg_t.jn1dl)                                \
  X(jn2dl, uint32_t, int32_t, g_lora_cfg_t.jn2dl)                                \
  X(rx2fq, uint32_t, uint32_t, g_lora_cfg_t.rx2fq)                               \
  X(pub_nwk_mode, bool, int32_t, g_lora_cfg_t.pub_nwk_mode)                      \
  X(rx1dl, uint32_t, int32_t, g_lora_cfg_t.rx1dl)                                \
  X(rx2dl, uint32_t, int32_t, g_lora_cfg_t.rx2dl)                                \
  X(txpower, uint8_t, int32_t, g_lora_cfg_t.tx_power)                            \
  X(linkcheck, uint8_t, int32_t, g_lora_cfg_t.linkcheck_mode)                    \
  X(ping_slot_periodicity, uint8_t, int32_t, g_lora_cfg_t.ping_slot_periodicity) \
  X(join_start, bool, int32_t, g_lora_cfg_t.join_start)                          \
  X(auto_join, bool, int32_t, g_lora_cfg_t.auto_join)                            \
  X(auto_join_period, uint32_t, int32_t, g_lora_cfg_t.auto_join_period)          \
  X(auto_join_max_cnt, uint32_t, int32_t, g_lora_cfg_t.auto_join_max_cnt)        \
  X(lbt, uint8_t, int32_t, g_qiv_cfg_ex.lbt_enable)                              \
  X(lbt_rssi, int16_t, int32_t, g_qiv_cfg_ex.lbt_rssi)                           \
  X(lbt_scantime, uint32_t, int32_t, g_qiv_cfg_ex.lbt_scantime)                  \
  X(IsCertPortOn, uint8_t, int32_t, g_qiv_cfg_ex.IsCertPortOn)                   \
  X(chs, uint32_t, uint32_t, g_lora_cfg_t.chs)                                   \
  X(dcs, uint8_t, uint32_t, g_lora_cfg_t.DutycycleEnable)                        \
  X(CAD, uint8_t, int32_t, g_qiv_cfg_ex.CAD)                                     \
  X(certi, uint8_t, int32_t, g_qiv_cfg_ex.certif)                                \
  X(freq, uint32_t, int32_t, g_lora_p2p_cfg_t.Frequency)                         \
  X(sf, uint8_t, int32_t, g_lora_p2p_cfg_t.Spreadfact)                           \
  X(codingrate, uint8_t, int32_t, g_lora_p2p_cfg_t.Codingrate)                   \
  X(preamlen, uint16_t, int32_t, g_lora_p2p_cfg_t.Preamlen)                      \
  X(powerdbm, uint8_t, int32_t, g_lora_p2p_cfg_t.Powerdbm)                       \
  X(crypt_enable, bool, int32_t, g_lora_p2p_cfg_t.crypt_enable)                  \
  X(fdev, uint32_t, uint32_t, g_lora_p2p_cfg_t.deviation)                        \
  X(bitrate, uint32_t, uint32_t, g_lora_p2p_cfg_t.bitrate)                       \
  X(iqinverted, bool, int32_t, g_qiv_cfg_ex.iqinverted)                          \
  X(symbol_timeout, uint32_t, int32_t, g_qiv_cfg_ex.symbol_timeout)              \
  X(fix_length_payload, bool, int32_t, g_qiv_cfg_ex.fix_length_payload)          \
  X(syncword, uint16_t, int32_t, g_qiv_cfg_ex.syncword)
#else
#define SERVICE_NVM_LORA_VALUE_MEMBERS(X)
#endif

namespace {

template <typename T>
T stored_value(T const &field) {
  return field;
}

// A bool field holds whatever byte was found in flash (a record cut short by
// a reset while it was written, erased bytes): loading any byte but 0 or 1
// as a bool is undefined, so the byte is read and tested instead.
[[maybe_unused]] bool stored_value(bool const &field) {
  uint8_t byte;
  memcpy(&byte, &field, sizeof(byte));
  return byte != 0;
}

}  // namespace

#define SERVICE_NVM_DEFINE_VALUE(name, type, result, member)                                \
  type service_nvm_get_##name##_from_nvm(void) { return stored_value(g_qiv_cfg_t.member); } \
  result service_nvm_set_##name##_to_nvm(type value) {                                      \
    g_qiv_cfg_t.member = value;                                                             \
    return write_record<result>();                                                          \
  }
SERVICE_NVM_SYSTEM_VALUE_MEMBERS(SERVICE_NVM_DEFINE_VALUE)
SERVICE_NVM_LORA_VALUE_MEMBERS(SERVICE_NVM_DEFINE_VALUE)
#undef SERVICE_NVM_DEFINE_VALUE

#ifdef SUPPORT_LORA
#define SERVICE_NVM_LORA_KEY_MEMBERS(X)  \
  X(app_eui, g_lora_cfg_t.app_eui)       \
  X(dev_eui, g_lora_cfg_t.dev_eui)       \
  X(app_key, g_lora_cfg_t.app_key)       \
  X(app_skey, g_lora_cfg_t.app_skey)     \
  X(nwk_skey, g_lora_cfg_t.nwk_skey)     \
  X(dev_addr, g_lora_cfg_t.dev_addr)     \
  X(crypt_key, g_qiv_cfg_ex.crypt_key16) \
  X(crypt_IV, g_qiv_cfg_ex.crypt_IV)

#define SERVICE_NVM_DEFINE_KEY(name, member)                                   \
  int32_t service_nvm_get_##name##_from_nvm(uint8_t *buff, uint32_t len) {     \
    return get_field(g_qiv_cfg_t.member, buff, len);                           \
  }                                                                            \
  int32_t service_nvm_set_##name##_to_nvm(uint8_t const *buff, uint32_t len) { \
    return set_key(g_qiv_cfg_t.member, buff, len);                             \
  }
SERVICE_NVM_LORA_KEY_MEMBERS(SERVICE_NVM_DEFINE_KEY)
#undef SERVICE_NVM_DEFINE_KEY

int32_t service_nvm_get_net_id_from_nvm(uint8_t *buff, uint32_t len) {
  return get_field(g_qiv_cfg_t.g_lora_cfg_t.nwk_id, buff, len);
}

int32_t service_nvm_get_mask_from_nvm(uint16_t *mask) {
  memcpy(mask, g_qiv_cfg_t.g_lora_cfg_t.ch_mask, sizeof(g_qiv_cfg_t.g_lora_cfg_t.ch_mask));
  return 0;
}

int32_t service_nvm_set_mask_to_nvm(uint16_t const *mask) {
  memcpy(g_qiv_cfg_t.g_lora_cfg_t.ch_mask, mask, sizeof(g_qiv_cfg_t.g_lora_cfg_t.ch_mask));
  return write_record<int32_t>();
}

uint32_t service_nvm_get_bandwidth_from_nvm(void) {
  if (g_qiv_cfg_t.lora_work_mode == SERVICE_LORA_P2P) {
    return g_qiv_cfg_t.g_lora_p2p_cfg_t.Bandwidth;
  }
  return g_qiv_cfg_t.g_lora_p2p_cfg_t.fsk_rxbw;
}

int32_t service_nvm_set_bandwidth_to_nvm(uint32_t bandwidth) {
  if (g_qiv_cfg_t.lora_work_mode == SERVICE_LORA_P2P) {
    g_qiv_cfg_t.g_lora_p2p_cfg_t.Bandwidth = static_cast<uint16_t>(bandwidth);
  } else if (g_qiv_cfg_t.lora_work_mode == SERVICE_LORA_FSK) {
    g_qiv_cfg_t.g_lora_p2p_cfg_t.fsk_rxbw = bandwidth;
  }
  return write_record<int32_t>();
}

uint16_t service_nvm_get_DevNonce_from_nvm(void) { return stored_dev_nonce(); }

// The nonces as a record in the counter area (no write of the block, whose
// pages a join retried all day would wear out), the block in RAM amended.
// The record goes first: should it not be stored, RAM keeps the stored
// values and the caller sends no request on the new nonce.
static int32_t set_nonces(uint16_t dev_nonce, uint32_t join_nonce) {
#ifdef SERVICE_NVM_COUNTER_RECORDS
  nonce_record n{};
  n.dev_nonce = dev_nonce;
  n.join_nonce = join_nonce;
  counters_record r;
  memcpy(&r, &n, sizeof(r));
  if (append_record(r, kind_nonces) != 0) {
    return -UDRV_INTERNAL_ERR;
  }
  set_crypto_bytes(dev_nonce_offset, &dev_nonce, sizeof(dev_nonce));
  set_crypto_bytes(join_nonce_offset, &join_nonce, sizeof(join_nonce));
  return 0;
#else
  set_crypto_bytes(dev_nonce_offset, &dev_nonce, sizeof(dev_nonce));
  set_crypto_bytes(join_nonce_offset, &join_nonce, sizeof(join_nonce));
  return service_nvm_set_lora_nvm_data_to_nvm();
#endif
}

int32_t service_nvm_set_DevNonce_to_nvm(uint16_t dev_nonce) {
  return set_nonces(dev_nonce, stored_join_nonce());
}

uint32_t service_nvm_get_JoinNonce_from_nvm(void) { return stored_join_nonce(); }

int32_t service_nvm_set_JoinNonce_to_nvm(uint32_t join_nonce) {
  return set_nonces(stored_dev_nonce(), join_nonce);
}

#define SERVICE_NVM_DEFINE_GROUP(name, member)                                         \
  void *service_nvm_get_##name##_from_nvm(void) { return g_lora_mac_nvm_data.member; } \
  int32_t service_nvm_set_##name##_to_nvm(void const *group) {                         \
    memcpy(g_lora_mac_nvm_data.member, group, sizeof(g_lora_mac_nvm_data.member));     \
    return service_nvm_set_lora_nvm_data_to_nvm();                                     \
  }
SERVICE_NVM_DEFINE_GROUP(crypto, loramac_crypto_nvm)
SERVICE_NVM_DEFINE_GROUP(macgroup1, loramac_macgroup1)
SERVICE_NVM_DEFINE_GROUP(macgroup2, loramac_macgroup2)
SERVICE_NVM_DEFINE_GROUP(sec_element, loramac_secureelement)
SERVICE_NVM_DEFINE_GROUP(regionchannels, loramac_channels)
#undef SERVICE_NVM_DEFINE_GROUP

McSession_t *service_nvm_get_multicast_from_nvm(void) {
  return g_qiv_cfg_t.g_lora_cfg_t.McSession_group;
}

int32_t service_nvm_set_multicast_to_nvm(McSession_t const *sessions) {
  memcpy(g_qiv_cfg_t.g_lora_cfg_t.McSession_group, sessions,
         sizeof(g_qiv_cfg_t.g_lora_cfg_t.McSession_group));
  return write_record<int32_t>();
}
#endif
