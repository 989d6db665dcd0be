// P2P and FSK commands (see atcmd_p2p.h).
//
// Common rules: in LoRaWAN work mode every command but AT+NWM is refused
// (AT+PBR and AT+PFDEV answer only in FSK mode); one argument, "?" or the
// value (AT+P2P takes six or seven); and while P2P reception is on, the
// setters that change the radio refuse after their arguments were checked.
#include "atcmd_p2p.h"

#ifdef QIV_LORA_P2P_LINKED

#include <string.h>

#include "atcmd.h"
#include "runtimeConfig.h"
#include "service_lora.h"
#include "udrv_serial.h"
#include "udrv_system.h"

namespace {

// Inclusive bounds in Hz for AT+PFREQ and for the stored form of AT+P2P. The runtime form of
// AT+P2P and AT+RFFREQUENCY-style commands built on kAnyNumber leave the frequency range to the
// service.
constexpr uint32_t kFreqMin = 150000000u;
constexpr uint32_t kFreqMax = 960000000u;
// Used as a maximum together with a minimum of 0, so the range check in number_command never
// refuses a parsed number. Every limit then comes from the service setter.
constexpr uint32_t kAnyNumber = UINT32_MAX;
// Payload limit when encryption is off: 250 bytes, so at most 500 hex digits.
constexpr size_t kSendMaxBytes = 250;
// Holds the decoded AT+PSEND payload. It has to be at least as large as both kSendMaxBytes and
// SERVICE_LORA_P2P_CRYPT_MAX_PAYLOAD, because either one can bound the digit count accepted.
constexpr size_t kSendBufferSize = 260;
// Size of the key and of the IV: 16 bytes, written as 32 hex digits.
constexpr size_t kCryptDataSize = 16;

// How a setter's result becomes the reply.
enum class Reply : uint8_t {
  Mapped,     // through at_error_code_form_udrv
  OkOrError,  // 0 "OK", anything else AT_ERROR
};

enum class Mode : uint8_t {
  P2pOrFsk,  // refused in LoRaWAN mode
  FskOnly,   // refused unless FSK
};

// One row per single-number command. number_command reads it in this order: mode, argument count,
// query, range, receive lock, setter, reply form.
struct NumberSetting {
  uint32_t min;
  uint32_t max;
  uint32_t (*get)(void);
  int32_t (*set)(uint32_t value);
  Reply reply;
  Mode mode;
  bool rx_lock;  // refused while P2P reception is on
};

// FskOnly refuses in both LoRaWAN and P2P mode and passes only in FSK. P2pOrFsk refuses only in
// LoRaWAN.
bool mode_refused(Mode mode) {
  SERVICE_LORA_WORK_MODE nwm = service_lora_get_nwm();
  return mode == Mode::FskOnly ? nwm != SERVICE_LORA_FSK : nwm == SERVICE_LORAWAN;
}

// The receive lock: the radio settings stay as they are while P2P reception
// runs.
bool rx_locked(void) {
  // A nonzero radio state means reception is running. The message is printed here, so callers only
  // return AT_BUSY_ERROR.
  if (service_lora_p2p_get_radio_stat() != 0) {
    udrv_serial_log_printf("P2P_RX_ON already, please disable P2P RX before setting.\r\n");
    return true;
  }
  return false;
}

// OkOrError turns every nonzero result, wrong-argument codes included, into AT_ERROR. Mapped lets
// at_error_code_form_udrv pick the code.
int reply_of(Reply reply, int32_t result) {
  if (reply == Reply::Mapped) {
    return at_error_code_form_udrv(result);
  }
  return result == 0 ? AT_OK : AT_ERROR;
}

// The mode check comes before the argument count, so a malformed command in the wrong mode still
// answers AT_MODE_NO_SUPPORT. The range check comes before the lock, so an out-of-range value gets
// AT_PARAM_ERROR even while receiving.
int number_command(const char *cmd, stParam *param, const NumberSetting &s) {
  if (mode_refused(s.mode)) {
    return AT_MODE_NO_SUPPORT;
  }
  if (param->argc != 1) {
    return AT_PARAM_ERROR;
  }
  if (atcmd_is_query(param)) {
    // The value is printed unsigned in decimal. The boolean getters below already reduce to 0 or
    // 1.
    udrv_serial_log_printf("%s=%u\r\n", cmd, static_cast<unsigned>(s.get()));
    return AT_OK;
  }
  uint32_t value;
  // Both bounds are inclusive. With kPSf, "4" and "13" are refused and "5" and "12" pass.
  if (at_check_digital_uint32_t(param->argv[0], &value) != 0 || value < s.min || value > s.max) {
    return AT_PARAM_ERROR;
  }
  // Only kCad has rx_lock false, so CAD is the one setting that can change while reception runs.
  if (s.rx_lock && rx_locked()) {
    return AT_BUSY_ERROR;
  }
  return reply_of(s.reply, s.set(value));
}

// ---- The settings, as the two command families check and reply ----

uint32_t get_freq(void) { return service_lora_p2p_get_freq(); }
int32_t set_freq(uint32_t v) { return service_lora_p2p_set_freq(v); }
uint32_t get_sf(void) { return service_lora_p2p_get_sf(); }
int32_t set_sf(uint32_t v) { return service_lora_p2p_set_sf(v); }
uint32_t get_bandwidth(void) { return service_lora_p2p_get_bandwidth(); }
int32_t set_bandwidth(uint32_t v) { return service_lora_p2p_set_bandwidth(v); }
uint32_t get_codingrate(void) { return service_lora_p2p_get_codingrate(); }
int32_t set_codingrate(uint32_t v) { return service_lora_p2p_set_codingrate(v); }
uint32_t get_preamlen(void) { return service_lora_p2p_get_preamlen(); }
int32_t set_preamlen(uint32_t v) { return service_lora_p2p_set_preamlen(v); }
uint32_t get_powerdbm(void) { return service_lora_p2p_get_powerdbm(); }
int32_t set_powerdbm(uint32_t v) { return service_lora_p2p_set_powerdbm(v); }
uint32_t get_bitrate(void) { return service_lora_p2p_get_bitrate(); }
int32_t set_bitrate(uint32_t v) { return service_lora_p2p_set_bitrate(v); }
uint32_t get_fdev(void) { return service_lora_p2p_get_fdev(); }
int32_t set_fdev(uint32_t v) { return service_lora_p2p_set_fdev(v); }
// The flag settings are exposed as 0 or 1 so they fit the numeric table. Setting passes v != 0,
// and the 0..1 range has already excluded everything else.
uint32_t get_iqinverted(void) { return service_lora_p2p_get_iqinverted() ? 1 : 0; }
int32_t set_iqinverted(uint32_t v) { return service_lora_p2p_set_iqinverted(v != 0); }
uint32_t get_fix_length(void) { return service_lora_p2p_get_fix_length_payload() ? 1 : 0; }
int32_t set_fix_length(uint32_t v) { return service_lora_p2p_set_fix_length_payload(v != 0); }
uint32_t get_crypt(void) { return service_lora_p2p_get_crypto_enable() ? 1 : 0; }
int32_t set_crypt(uint32_t v) { return service_lora_p2p_set_crypto_enable(v != 0); }
uint32_t get_cad(void) { return service_lora_p2p_get_CAD(); }
int32_t set_cad(uint32_t v) { return service_lora_p2p_set_CAD(v != 0); }
#ifdef SERVICE_LORA_P2P_HAS_SYMBOL_TIMEOUT
uint32_t get_symbol_timeout(void) { return service_lora_p2p_get_symbol_timeout(); }
int32_t set_symbol_timeout(uint32_t v) { return service_lora_p2p_set_symbol_timeout(v); }
#endif

// Same getter and setter as kRfFrequency, but this row keeps 150 to 960 MHz here. kRfFrequency
// accepts any number and leaves the range to service_lora_p2p_set_freq.
constexpr NumberSetting kPFreq = {kFreqMin,      kFreqMax,       get_freq, set_freq,
                                  Reply::Mapped, Mode::P2pOrFsk, true};
constexpr NumberSetting kRfFrequency = {
    0, kAnyNumber, get_freq, set_freq, Reply::Mapped, Mode::P2pOrFsk, true};
// Same range as kSpreadingFactor but a different reply. A refusal from the setter answers AT_ERROR
// here and the mapped code there; likewise for the kPPl/kPreambleLength and kPTp/kTxOutputPower
// pairs.
constexpr NumberSetting kPSf = {5, 12, get_sf, set_sf, Reply::OkOrError, Mode::P2pOrFsk, true};
constexpr NumberSetting kSpreadingFactor = {5,   12, get_sf, set_sf, Reply::Mapped, Mode::P2pOrFsk,
                                            true};
// Shared by AT_P2pBW and At_bandwidth. Any number passes here; the setter decides.
constexpr NumberSetting kBandwidth = {
    0, kAnyNumber, get_bandwidth, set_bandwidth, Reply::Mapped, Mode::P2pOrFsk, true};
constexpr NumberSetting kCodingRate = {
    0, 3, get_codingrate, set_codingrate, Reply::Mapped, Mode::P2pOrFsk, true};
constexpr NumberSetting kPPl = {
    5, 65535, get_preamlen, set_preamlen, Reply::OkOrError, Mode::P2pOrFsk, true};
constexpr NumberSetting kPreambleLength = {
    5, 65535, get_preamlen, set_preamlen, Reply::Mapped, Mode::P2pOrFsk, true};
constexpr NumberSetting kPTp = {
    5, 22, get_powerdbm, set_powerdbm, Reply::OkOrError, Mode::P2pOrFsk, true};
constexpr NumberSetting kTxOutputPower = {
    5, 22, get_powerdbm, set_powerdbm, Reply::Mapped, Mode::P2pOrFsk, true};
// kBitrate and kFdev are the two FskOnly rows: they answer AT_MODE_NO_SUPPORT in P2P mode as well.
constexpr NumberSetting kBitrate = {
    600, 300000, get_bitrate, set_bitrate, Reply::OkOrError, Mode::FskOnly, true};
constexpr NumberSetting kFdev = {600,           200000, get_fdev, set_fdev, Reply::OkOrError,
                                 Mode::FskOnly, true};
constexpr NumberSetting kIqInver = {
    0, 1, get_iqinverted, set_iqinverted, Reply::Mapped, Mode::P2pOrFsk, true};
constexpr NumberSetting kFixLength = {
    0, 1, get_fix_length, set_fix_length, Reply::Mapped, Mode::P2pOrFsk, true};
constexpr NumberSetting kCrypt = {0,   1, get_crypt, set_crypt, Reply::OkOrError, Mode::P2pOrFsk,
                                  true};
// Not locked during reception, unlike every other row.
constexpr NumberSetting kCad = {0, 1, get_cad, set_cad, Reply::OkOrError, Mode::P2pOrFsk, false};
#ifdef SERVICE_LORA_P2P_HAS_SYMBOL_TIMEOUT
// 0 to 248 inclusive, reply mapped.
constexpr NumberSetting kSymbolTimeout = {
    0, 248, get_symbol_timeout, set_symbol_timeout, Reply::Mapped, Mode::P2pOrFsk, true};
#endif

// AT+ENCKEY and AT+CRYPIV: 16 bytes as 32 hex digits.
int crypt_data_command(const char *cmd, stParam *param, int32_t (*get)(uint8_t *, uint32_t),
                       int32_t (*set)(const uint8_t *, uint32_t)) {
  // Same order as number_command: mode, argument count, query, parse, lock, set.
  if (mode_refused(Mode::P2pOrFsk)) {
    return AT_MODE_NO_SUPPORT;
  }
  if (param->argc != 1) {
    return AT_PARAM_ERROR;
  }
  // The same buffer takes the getter's output for a query and the decoded argument for a set.
  uint8_t data[kCryptDataSize];
  if (atcmd_is_query(param)) {
    if (get(data, sizeof data) != 0) {
      return AT_ERROR;
    }
    // Room for a command name of up to ATCMD_NAME_MAX_LEN characters, '=', 32 digits, CR, LF and
    // the terminator. The line is built by hand so the 16 bytes print as one string.
    char line[ATCMD_NAME_MAX_LEN + 2 + 2 * kCryptDataSize + 3];
    size_t n = strlen(cmd);
    memcpy(line, cmd, n);
    line[n++] = '=';
    static const char kDigits[] = "0123456789ABCDEF";
    // High nibble first, uppercase. For example, byte 0x3C gives "3C".
    for (uint8_t b : data) {
      line[n++] = kDigits[b >> 4];
      line[n++] = kDigits[b & 0x0F];
    }
    line[n++] = '\r';
    line[n++] = '\n';
    line[n] = '\0';
    udrv_serial_log_printf("%s", line);
    return AT_OK;
  }
  // The argument is decoded as 32 hex digits into data. Any failure reported by the checker is a
  // parameter error.
  if (at_check_hex_param(param->argv[0], 2 * kCryptDataSize, data) != 0) {
    return AT_PARAM_ERROR;
  }
  if (rx_locked()) {
    return AT_BUSY_ERROR;
  }
  // Any nonzero result from the setter is AT_ERROR, not a mapped code.
  return set(data, sizeof data) == 0 ? AT_OK : AT_ERROR;
}

// Numbers of AT+P2P, in order: frequency, spreading factor, bandwidth,
// coding rate, preamble length, transmit power.
constexpr int kP2pValues = 6;

// Reads argv[0] to argv[5] only. The caller has already made sure there are six or seven arguments
// and has checked the seventh itself.
bool read_p2p_values(const stParam *param, uint32_t values[kP2pValues]) {
  for (int i = 0; i < kP2pValues; ++i) {
    if (at_check_digital_uint32_t(param->argv[i], &values[i]) != 0) {
      return false;
    }
  }
  return true;
}

// While a runtime record is in use and can be read, its values are shown; otherwise the stored
// settings are shown. In LoRa mode the runtime bandwidth is the converted index, so a runtime set
// with 125 reads back as 0.
int p2p_query(const char *cmd) {
  runtimeConfigP2P_t rt;
  if (get_useRuntimeConfigP2P() && get_runtimeConfigP2P(&rt)) {
    uint32_t bandwidth = service_lora_get_nwm() == SERVICE_LORA_FSK ? rt.fsk_rxbw : rt.bandwidth;
    udrv_serial_log_printf("%s=%u:%u:%u:%u:%u:%u\r\n", cmd, static_cast<unsigned>(rt.frequency),
                           static_cast<unsigned>(rt.spreading_factor),
                           static_cast<unsigned>(bandwidth), static_cast<unsigned>(rt.coding_rate),
                           static_cast<unsigned>(rt.preamble_length),
                           static_cast<unsigned>(rt.txpower));
  } else {
    udrv_serial_log_printf("%s=%u:%u:%u:%u:%u:%u\r\n", cmd,
                           static_cast<unsigned>(service_lora_p2p_get_freq()),
                           static_cast<unsigned>(service_lora_p2p_get_sf()),
                           static_cast<unsigned>(service_lora_p2p_get_bandwidth()),
                           static_cast<unsigned>(service_lora_p2p_get_codingrate()),
                           static_cast<unsigned>(service_lora_p2p_get_preamlen()),
                           static_cast<unsigned>(service_lora_p2p_get_powerdbm()));
  }
  return AT_OK;
}

// The six settings stored; on the first refusal every one of them goes back
// to what it was.
int p2p_store(const uint32_t values[kP2pValues]) {
  // Kept in the same order as the values array, so kSetters[i] takes values[i].
  static int32_t (*const kSetters[kP2pValues])(uint32_t) = {
      set_freq, set_sf, set_bandwidth, set_codingrate, set_preamlen, set_powerdbm};
  // Snapshot taken before any change, so a refusal partway through can restore all six.
  const uint32_t before[kP2pValues] = {get_freq(),       get_sf(),       get_bandwidth(),
                                       get_codingrate(), get_preamlen(), get_powerdbm()};
  for (int i = 0; i < kP2pValues; ++i) {
    int32_t result = kSetters[i](values[i]);
    // Only the low 8 bits decide failure: a result of 0x100 counts as success.
    if ((result & 0xFF) != 0) {
      // All six are written back, including those not reached yet (which get their own unchanged
      // values). The results of the restore are ignored; the first failing result is what gets
      // reported.
      for (int k = 0; k < kP2pValues; ++k) {
        kSetters[k](before[k]);
      }
      return at_error_code_form_udrv(result);
    }
  }
  // The runtime record stops being used, so the query and the radio both go back to the stored
  // values.
  set_useRuntimeConfigP2P(false);
  // The radio follows the stored settings again.
  service_lora_p2p_config();
  return AT_OK;
}

// The six settings for this run only: checked, then applied to the radio.
int p2p_runtime(uint32_t values[kP2pValues]) {
  // Decides both whether kHz bandwidths are converted and which bandwidth field of the record
  // receives the value.
  const bool fsk = service_lora_get_nwm() == SERVICE_LORA_FSK;
  if (!fsk) {
    // In LoRa mode, 125, 250 and 500 kHz become indexes 0, 1 and 2. Any other number, an index
    // such as 1 included, reaches the check unchanged.
    switch (values[2]) {
      case 125:
        values[2] = 0;
        break;
      case 250:
        values[2] = 1;
        break;
      case 500:
        values[2] = 2;
        break;
      default:
        break;
    }
  }
  // Checked in value order. The first failure returns its mapped code before anything is written,
  // so a refused runtime set changes nothing.
  static int32_t (*const kChecks[kP2pValues])(uint32_t) = {
      service_lora_p2p_check_runtime_freq,      service_lora_p2p_check_runtime_sf,
      service_lora_p2p_check_runtime_bandwidth, service_lora_p2p_check_runtime_codingrate,
      service_lora_p2p_check_runtime_preamlen,  service_lora_p2p_check_runtime_powerdbm};
  for (int i = 0; i < kP2pValues; ++i) {
    int32_t result = kChecks[i](values[i]);
    if (result != 0) {
      return at_error_code_form_udrv(result);
    }
  }
  // A record not in use yet starts empty: the other work mode's bandwidth
  // stays 0 (the work mode cannot change before the record is gone).
  runtimeConfigP2P_t rt = {};
  // An existing record is read first, so a set in one mode keeps the other mode's bandwidth and
  // the record's remaining fields.
  if (get_useRuntimeConfigP2P()) {
    get_runtimeConfigP2P(&rt);
  }
  rt.frequency = values[0];
  rt.spreading_factor = static_cast<uint8_t>(values[1]);
  if (fsk) {
    rt.fsk_rxbw = values[2];
  } else {
    rt.bandwidth = values[2];
  }
  rt.coding_rate = static_cast<uint8_t>(values[3]);
  rt.preamble_length = static_cast<uint16_t>(values[4]);
  rt.txpower = static_cast<uint8_t>(values[5]);
  // The record is written before it is marked in use and before service_lora_p2p_config runs, so
  // the radio picks up the new values.
  set_runtimeConfigP2P(&rt);
  set_useRuntimeConfigP2P(true);
  service_lora_p2p_config();
  return AT_OK;
}

}  // namespace

// The only command here without a work-mode check, so it also works in LoRaWAN mode.
int At_NwkWorkMode(SERIAL_PORT port, char *cmd, stParam *param) {
  (void)port;
  if (param->argc != 1) {
    return AT_PARAM_ERROR;
  }
  if (atcmd_is_query(param)) {
    udrv_serial_log_printf("%s=%u\r\n", cmd, static_cast<unsigned>(service_lora_get_nwm()));
    return AT_OK;
  }
  const char *value = param->argv[0];
  // Exactly one character: "10" or "" are refused before the lock is looked at.
  if (strlen(value) != 1) {
    return AT_PARAM_ERROR;
  }
  // The lock is checked before the digit range, so "5" sent during reception answers
  // AT_BUSY_ERROR, not AT_PARAM_ERROR.
  if (rx_locked()) {
    return AT_BUSY_ERROR;
  }
  if (value[0] < '0' || value[0] > '2') {
    return AT_PARAM_ERROR;
  }
  // The digit becomes the enum value directly: '2' gives 2.
  if (service_lora_set_nwm(static_cast<SERVICE_LORA_WORK_MODE>(value[0] - '0')) != 0) {
    return AT_ERROR;
  }
  // The new mode takes effect at the next start: restart now.
  udrv_serial_log_printf("OK");
  udrv_system_reboot();
  // Not reached: the MCU restarts.
  return AT_ERROR;
}

int At_P2pFreq(SERIAL_PORT port, char *cmd, stParam *param) {
  (void)port;
  return number_command(cmd, param, kPFreq);
}

int At_rfFrequency(SERIAL_PORT port, char *cmd, stParam *param) {
  (void)port;
  return number_command(cmd, param, kRfFrequency);
}

int At_P2pSF(SERIAL_PORT port, char *cmd, stParam *param) {
  (void)port;
  return number_command(cmd, param, kPSf);
}

int At_speradingFactor(SERIAL_PORT port, char *cmd, stParam *param) {
  (void)port;
  return number_command(cmd, param, kSpreadingFactor);
}

int At_P2pBW(SERIAL_PORT port, char *cmd, stParam *param) {
  (void)port;
  return number_command(cmd, param, kBandwidth);
}

// Delegates entirely to At_P2pBW, so both commands use kBandwidth.
int At_bandwidth(SERIAL_PORT port, char *cmd, stParam *param) { return At_P2pBW(port, cmd, param); }

int At_P2pCR(SERIAL_PORT port, char *cmd, stParam *param) {
  (void)port;
  return number_command(cmd, param, kCodingRate);
}

// Uses the same row as At_P2pCR, so both behave identically.
int At_codingrate(SERIAL_PORT port, char *cmd, stParam *param) {
  (void)port;
  return number_command(cmd, param, kCodingRate);
}

int At_P2pPL(SERIAL_PORT port, char *cmd, stParam *param) {
  (void)port;
  return number_command(cmd, param, kPPl);
}

int At_preambleLength(SERIAL_PORT port, char *cmd, stParam *param) {
  (void)port;
  return number_command(cmd, param, kPreambleLength);
}

int At_P2pTP(SERIAL_PORT port, char *cmd, stParam *param) {
  (void)port;
  return number_command(cmd, param, kPTp);
}

int At_txOutputPower(SERIAL_PORT port, char *cmd, stParam *param) {
  (void)port;
  return number_command(cmd, param, kTxOutputPower);
}

int At_Pbr(SERIAL_PORT port, char *cmd, stParam *param) {
  (void)port;
  return number_command(cmd, param, kBitrate);
}

int At_Pfdev(SERIAL_PORT port, char *cmd, stParam *param) {
  (void)port;
  return number_command(cmd, param, kFdev);
}

int At_iqInver(SERIAL_PORT port, char *cmd, stParam *param) {
  (void)port;
  return number_command(cmd, param, kIqInver);
}

int At_fixLengthPayload(SERIAL_PORT port, char *cmd, stParam *param) {
  (void)port;
  return number_command(cmd, param, kFixLength);
}

#ifdef SERVICE_LORA_P2P_HAS_SYMBOL_TIMEOUT
int At_symbolTimeout(SERIAL_PORT port, char *cmd, stParam *param) {
  (void)port;
  return number_command(cmd, param, kSymbolTimeout);
}
#endif

int At_P2pCrypt(SERIAL_PORT port, char *cmd, stParam *param) {
  (void)port;
  return number_command(cmd, param, kCrypt);
}

int At_P2pCAD(SERIAL_PORT port, char *cmd, stParam *param) {
  (void)port;
  return number_command(cmd, param, kCad);
}

int At_syncword(SERIAL_PORT port, char *cmd, stParam *param) {
  (void)port;
  if (mode_refused(Mode::P2pOrFsk)) {
    return AT_MODE_NO_SUPPORT;
  }
  if (param->argc != 1) {
    return AT_PARAM_ERROR;
  }
  if (atcmd_is_query(param)) {
    // Four lowercase, zero-padded hex digits: 0x12 prints as "0012".
    udrv_serial_log_printf("%s=%04x\r\n", cmd,
                           static_cast<unsigned>(service_lora_p2p_get_syncword()));
    return AT_OK;
  }
  uint16_t value;
  // Parsed as hex into 16 bits. The reply is mapped, and the lock is checked only after parsing.
  if (at_check_hex_uint16(param->argv[0], &value) != 0) {
    return AT_PARAM_ERROR;
  }
  if (rx_locked()) {
    return AT_BUSY_ERROR;
  }
  return at_error_code_form_udrv(service_lora_p2p_set_syncword(value));
}

int At_P2pKey(SERIAL_PORT port, char *cmd, stParam *param) {
  (void)port;
  return crypt_data_command(cmd, param, service_lora_p2p_get_crypto_key,
                            service_lora_p2p_set_crypto_key);
}

int At_P2pIV(SERIAL_PORT port, char *cmd, stParam *param) {
  (void)port;
  return crypt_data_command(cmd, param, service_lora_p2p_get_crypto_IV,
                            service_lora_p2p_set_crypto_IV);
}

int At_P2pSend(SERIAL_PORT port, char *cmd, stParam *param) {
  (void)port;
  (void)cmd;
  if (mode_refused(Mode::P2pOrFsk)) {
    return AT_MODE_NO_SUPPORT;
  }
  if (param->argc != 1) {
    return AT_PARAM_ERROR;
  }
  const char *hex = param->argv[0];
  const size_t digits = strlen(hex);
  // The limit depends on the encryption flag at the time of sending.
  const size_t max_bytes =
      service_lora_p2p_get_crypto_enable() ? SERVICE_LORA_P2P_CRYPT_MAX_PAYLOAD : kSendMaxBytes;
  uint8_t data[kSendBufferSize];
  // The length is checked first, so an over-long argument never reaches the decoder. With
  // encryption off, 501 digits are refused.
  if (digits > 2 * max_bytes || at_check_hex_param(hex, static_cast<uint32_t>(digits), data) != 0) {
    return AT_PARAM_ERROR;
  }
  // digits / 2 is at most the byte limit (250 when unencrypted), so it fits the uint8_t length.
  // The CAD setting is read at send time.
  int32_t result = service_lora_p2p_send(data, static_cast<uint8_t>(digits / 2),
                                         service_lora_p2p_get_CAD() != 0);
  // The transmission's outcome comes later as an event line; only a send
  // that did not start is an error here.
  return at_error_code_form_udrv(result);
}

int At_P2pRecv(SERIAL_PORT port, char *cmd, stParam *param) {
  (void)port;
  (void)cmd;
  if (mode_refused(Mode::P2pOrFsk)) {
    return AT_MODE_NO_SUPPORT;
  }
  if (param->argc != 1) {
    return AT_PARAM_ERROR;
  }
  if (atcmd_is_query(param)) {
    // The query reports the radio state rather than a timeout value.
    udrv_serial_log_printf(service_lora_p2p_get_radio_stat() != 0 ? "P2P_RX_ON\r\n"
                                                                  : "P2P_RX_OFF\r\n");
    return AT_OK;
  }
  uint32_t timeout;
  // The timeout must be 0 to 65535 inclusive; its meaning is left to service_lora_p2p_recv.
  if (at_check_digital_uint32_t(param->argv[0], &timeout) != 0 || timeout > 65535) {
    return AT_PARAM_ERROR;
  }
  return at_error_code_form_udrv(service_lora_p2p_recv(timeout));
}

int At_P2p(SERIAL_PORT port, char *cmd, stParam *param) {
  (void)port;
  if (mode_refused(Mode::P2pOrFsk)) {
    return AT_MODE_NO_SUPPORT;
  }
  // A query is answered regardless of the argument count.
  if (atcmd_is_query(param)) {
    return p2p_query(cmd);
  }
  bool runtime;
  // Six arguments, or seven with "0", select the stored form; seven with "1" selects the runtime
  // form. Anything else, such as "01" as the flag or eight arguments, is a parameter error.
  if (param->argc == kP2pValues ||
      (param->argc == kP2pValues + 1 && strcmp(param->argv[kP2pValues], "0") == 0)) {
    runtime = false;
  } else if (param->argc == kP2pValues + 1 && strcmp(param->argv[kP2pValues], "1") == 0) {
    runtime = true;
  } else {
    return AT_PARAM_ERROR;
  }
  uint32_t values[kP2pValues];
  if (!read_p2p_values(param, values)) {
    return AT_PARAM_ERROR;
  }
  if (!runtime) {
    // Only the stored form gets these limits here; the bandwidth is left to its setter. The
    // runtime form relies on the service's runtime checks in p2p_runtime instead.
    if (values[0] < kFreqMin || values[0] > kFreqMax || values[1] < 5 || values[1] > 12 ||
        values[3] > 3 || values[4] < 5 || values[4] > 65535 || values[5] < 5 || values[5] > 22) {
      return AT_PARAM_ERROR;
    }
  }
  // As with the single setters, the lock is checked only after every argument has passed.
  if (rx_locked()) {
    return AT_BUSY_ERROR;
  }
  return runtime ? p2p_runtime(values) : p2p_store(values);
}

#endif  // QIV_LORA_P2P_LINKED
