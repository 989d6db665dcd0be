// Wi-Fi co-processor model: see sim/wifi_coproc.h.
#include "sim/wifi_coproc.h"

#include <cinttypes>
#include <memory>

#include "hostutil/duration.h"
#include "hostutil/escape.h"
#include "sim/device_registry.h"
#include "sim/host.h"

namespace sim {
namespace {

// Event kinds (the low byte of an event's argument; the power-up generation
// is in the bits above).
enum Kind : uint32_t { kNoise, kReady, kSend, kReply, kGuard, kJoin, kRestart };

// The bytes heard and sent are kept for tests, which look at the first ones;
// a model beside a module that runs for days must not keep them all (its
// log file, when one is asked for, gets every byte).
constexpr size_t kMaxKept = 16 * 1024;

const char kOk[] = "\r\nOK\r\n";
const char kError[] = "\r\nERROR\r\n";

// "\"a\",\"b\"" -> a, b (no quotes or commas inside).
bool two_quoted(const std::string& s, std::string* a, std::string* b) {
  // The shortest accepted form is `"",""` (five bytes, both empty); e.g. `"net","pw"`: q1 is 4,
  // bytes 5 and 6 are `,"`, q2 is 9, so a is "net" and b is "pw".
  if (s.size() < 5 || s[0] != '"') return false;
  size_t q1 = s.find('"', 1);
  if (q1 == std::string::npos || q1 + 2 >= s.size() || s[q1 + 1] != ',' || s[q1 + 2] != '"')
    return false;
  size_t q2 = s.find('"', q1 + 3);
  // The closing quote must be the last byte, so anything after it, or a quote inside the password,
  // is rejected.
  if (q2 == std::string::npos || q2 + 1 != s.size()) return false;
  *a = s.substr(1, q1 - 1);
  *b = s.substr(q1 + 3, q2 - q1 - 3);
  return true;
}

}  // namespace

// Does nothing with the port or pins yet: attach() must be called before the model hears, sends or
// powers up.
WifiCoproc::WifiCoproc(Config config) : cfg_(std::move(config)) {}

// Writes any transcript bytes still held, then stops pin callbacks and cancels pending events so
// that none of them reaches this object after it is gone.
WifiCoproc::~WifiCoproc() {
  flush_log();
  for (uint16_t p : pins_) pin_unwatch(p, on_pin, this);
  for (EventId id : events_)
    if (scheduled(id)) cancel(id);
}

// The port is attached before power_check(), so a boot started here can already send; with no
// power pins, power_check() finds it powered and it boots at once.
void WifiCoproc::attach(int port) {
  uart_attach_peer(port, this);
  for (const std::string& name : cfg_.power_pins) {
    uint16_t p = pin(name.c_str());
    pins_.push_back(p);
    pin_watch(p, on_pin, this);
  }
  power_check();
}

std::string WifiCoproc::noise(size_t n) {
  // What a boot ROM's text at about two thirds of the line rate looks like
  // to the receiver: bytes of every value, control bytes and zeros among
  // them. A fixed sequence, so that runs repeat bit for bit.
  std::string s;
  // A fixed seed and a xorshift step, keeping the top byte of each state, so every boot prints the
  // same sequence.
  uint32_t x = 0x2545F491u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s.push_back(static_cast<char>(x >> 24));
  }
  return s;
}

// Which pin changed and to what level are ignored: every change re-reads all the pins.
void WifiCoproc::on_pin(void* ctx, uint16_t, int) { static_cast<WifiCoproc*>(ctx)->power_check(); }

void WifiCoproc::power_check() {
  bool powered = true;
  // An empty pin list leaves `powered` true.
  for (uint16_t p : pins_) powered = powered && pin_output_level(p) == 1;
  // Only changes of power act: another pin going high while it boots or runs does not restart it.
  if (powered && state_ == State::kOff) {
    power_on();
  } else if (!powered && state_ != State::kOff) {
    power_off();
  }
}

// Power-up defaults are restored here, not in power_off(); the new generation makes every event
// still queued from before stale.
void WifiCoproc::power_on() {
  state_ = State::kBooting;
  ++boots_;
  ++generation_;
  echo_ = true;
  wifi_mode_ = 1;
  joined_ = joining_ = false;
  line_.clear();
  line_overflow_ = false;
  log_state("power on");
  if (cfg_.boot_noise > 0) schedule_event(now() + cfg_.noise_at, kNoise);
  schedule_event(now() + cfg_.boot_time, kReady);
}

// Once the state is kOff, queue() refuses bytes, so nothing more is sent until the next
// power_on().
void WifiCoproc::power_off() {
  state_ = State::kOff;
  ++generation_;  // every event of this power-up is stale now
  out_.clear();
  sending_ = false;
  replies_.clear();
  line_.clear();
  joined_ = joining_ = false;
  log_state("power off");
}

// Logs "restart", "power off", "power on" in that order; a send chain still pending belongs to the
// old generation and is ignored.
void WifiCoproc::restart() {
  log_state("restart");
  power_off();
  power_on();
}

// Only ids still scheduled are kept, so the list does not grow with every byte sent.
void WifiCoproc::schedule_event(time_us at, uint32_t kind) {
  // Forget the ids of events that have run.
  std::vector<EventId> live;
  for (EventId id : events_)
    if (scheduled(id)) live.push_back(id);
  events_.swap(live);
  // The kind sits in the low byte and the generation above it: kReady (1) in generation 3 is
  // 0x301.
  events_.push_back(schedule(at, on_event, this, kind | (generation_ << 8)));
}

void WifiCoproc::on_event(void* ctx, uint32_t arg) {
  auto* m = static_cast<WifiCoproc*>(ctx);
  // Only 24 bits of the generation fit above the kind, so it is compared masked.
  if ((arg >> 8) != (m->generation_ & 0xFFFFFFu)) return;  // from before a power cycle
  switch (arg & 0xFF) {
    case kNoise:
      m->queue(noise(m->cfg_.boot_noise));
      break;
    case kReady:
      m->state_ = State::kReady;
      m->log_state("ready");
      m->queue("\r\nready\r\n");
      break;
    case kSend:
      m->send_next();
      break;
    case kReply: {
      // Each reply() pushes one entry and schedules one kReply, so the answers go out in the order
      // the commands came.
      std::deque<Reply>& q = m->replies_;
      if (q.empty()) break;
      Reply r = q.front();
      q.pop_front();
      m->queue(r.text);
      if (r.restart_after) {
        // Restarts once the answer is out: one byte time per byte.
        time_us t = now() + (m->out_.size() + 1) * uart_byte_time(m->port());
        m->schedule_event(t, kRestart);
      }
      break;
    }
    case kGuard:
      // Drops the line only if no byte arrived since the third '+' and the line is still exactly
      // "+++"; "+++" followed by a LF within guard_time is taken as a command and answered ERROR.
      if (m->bytes_in_ == m->guard_count_ && m->line_ == "+++") {
        m->line_.clear();
        m->log_state("escape");
      }
      break;
    case kRestart:
      m->restart();
      break;
    case kJoin: {
      // The outcome is queued directly, without reply_delay; clearing joining_ first lets the next
      // command be served instead of answered "busy p...".
      m->joining_ = false;
      std::string r;
      if (!m->cfg_.ap_ssid.empty() && m->join_ssid_ == m->cfg_.ap_ssid) {
        if (m->join_password_ == m->cfg_.ap_password) {
          m->joined_ = true;
          r = "WIFI CONNECTED\r\nWIFI GOT IP\r\n\r\nOK\r\n";
        } else {
          r = "+CWJAP:2\r\n\r\nFAIL\r\n";
        }
      } else {
        r = "+CWJAP:3\r\n\r\nFAIL\r\n";
      }
      m->queue(r);
      break;
    }
    default:
      break;
  }
}

void WifiCoproc::queue(std::string_view bytes) {
  // Anything queued while off, inject() included, is dropped; when idle, a kSend now starts the
  // byte-by-byte chain.
  if (state_ == State::kOff || bytes.empty()) return;
  out_.append(bytes);
  if (!sending_) {
    sending_ = true;
    schedule_event(now(), kSend);
  }
}

void WifiCoproc::inject(std::string_view bytes) { queue(bytes); }

// Sends one byte per event and schedules the next one byte time later; the chain stops when out_
// is empty (or no port), and queue() starts it again.
void WifiCoproc::send_next() {
  if (out_.empty() || port() < 0) {
    sending_ = false;
    return;
  }
  uint8_t b = static_cast<uint8_t>(out_[0]);
  out_.erase(0, 1);
  // At another rate than the chip's port, the chip receives garbage.
  if (uart_baud(port()) != cfg_.baud) b |= 0x80;
  send(&b, 1);
  if (sent_.size() < kMaxKept) sent_.push_back(static_cast<char>(b));
  log_bytes(false, b);
  schedule_event(now() + uart_byte_time(port()), kSend);
}

void WifiCoproc::reply(const std::string& text) {
  replies_.push_back({text, false});
  schedule_event(now() + cfg_.reply_delay, kReply);
}

void WifiCoproc::received(uint8_t byte) {
  // Every byte is kept and logged, even while off, booting or at the wrong rate.
  if (heard_.size() < kMaxKept) heard_.push_back(static_cast<char>(byte));
  log_bytes(true, byte);
  // Framing errors are counted only once it is ready.
  if (state_ != State::kReady) return;  // held in reset or booting: lost
  if (uart_baud(port()) != cfg_.baud) {
    ++framing_errors_;
    return;
  }
  // Muted, it neither echoes, builds a line nor counts bytes for the guard.
  if (cfg_.mute) return;
  ++bytes_in_;
  // The echo is queued before any answer, which waits reply_delay, so the echoed CR LF comes ahead
  // of it.
  if (echo_) queue(std::string_view(reinterpret_cast<const char*>(&byte), 1));
  if (byte == '\n') {
    // A line ends at the LF with one trailing CR dropped; an empty line is ignored, and an
    // overflowed one is answered ERROR whatever it held.
    std::string line = line_;
    bool overflow = line_overflow_;
    line_.clear();
    line_overflow_ = false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (overflow) {
      reply(kError);
    } else if (!line.empty()) {
      command(line);
    }
    return;
  }
  // With line_max 256, the 257th byte and all after it up to the LF are dropped and the line is
  // marked.
  if (line_.size() >= cfg_.line_max) {
    line_overflow_ = true;
    return;
  }
  line_.push_back(static_cast<char>(byte));
  // Checked as each byte is stored, so the guard starts only while the line is exactly "+++";
  // guard_count_ records the byte count at that moment.
  if (line_ == "+++") {
    guard_count_ = bytes_in_;
    schedule_event(now() + cfg_.guard_time, kGuard);
  }
}

void WifiCoproc::command(const std::string& line) {
  // Sent at once, without OK framing or reply_delay.
  if (joining_) {
    queue("busy p...\r\n");
    return;
  }
  if (line == "AT") {
    reply(kOk);
  } else if (line == "ATE0" || line == "ATE1") {
    // Index 3 is the digit after "ATE".
    echo_ = line[3] == '1';
    reply(kOk);
  } else if (line == "AT+GMR") {
    reply(cfg_.version + kOk);
  } else if (line == "AT+RST") {
    // The only reply with restart_after set; reply() always passes false.
    replies_.push_back({kOk, true});
    schedule_event(now() + cfg_.reply_delay, kReply);
  } else if (line == "AT+CWMODE?") {
    reply("+CWMODE:" + std::to_string(wifi_mode_) + "\r\n" + kOk);
  } else if (line.size() == 11 && line.compare(0, 10, "AT+CWMODE=") == 0 && line[10] >= '0' &&
             line[10] <= '3') {
    wifi_mode_ = line[10] - '0';
    if (wifi_mode_ == 0 || wifi_mode_ == 2) joined_ = false;
    reply(kOk);
  } else if (line == "AT+CWJAP?") {
    reply((joined_ ? "+CWJAP:\"" + join_ssid_ + "\"\r\n" : std::string("No AP\r\n")) + kOk);
  } else if (line.compare(0, 9, "AT+CWJAP=") == 0) {
    std::string ssid, password;
    // There is no immediate answer: the result, OK or FAIL, is queued by the kJoin event after
    // join_time.
    if (!two_quoted(line.substr(9), &ssid, &password) || wifi_mode_ == 0 || wifi_mode_ == 2) {
      reply(kError);
      return;
    }
    joined_ = false;
    joining_ = true;
    join_ssid_ = ssid;
    join_password_ = password;
    schedule_event(now() + cfg_.join_time, kJoin);
  } else if (line == "AT+CWQAP") {
    // "WIFI DISCONNECT" only when it was joined; OK either way.
    reply((joined_ ? std::string("WIFI DISCONNECT\r\n") : std::string()) + kOk);
    joined_ = false;
  } else {
    reply(kError);
  }
}

// ------------------------------------------------------------ transcript --
void WifiCoproc::log_state(const char* what) {
  if (!cfg_.transcript) return;
  // Held byte chunks are written first, so the transcript stays in time order.
  flush_log();
  std::fprintf(cfg_.transcript, "%" PRIu64 " %s\n", now(), what);
  std::fflush(cfg_.transcript);
}

void WifiCoproc::log_bytes(bool in, uint8_t byte) {
  if (!cfg_.transcript) return;
  // log_[0] holds received bytes and log_[1] sent ones; a chunk's time is that of its first byte.
  Chunk& c = log_[in ? 0 : 1];
  if (c.bytes.empty()) c.t = now();
  c.bytes.push_back(static_cast<char>(byte));
  // A line of what arrives; a line of what is sent once nothing more of it
  // waits (an answer's lines stay together).
  if (byte == '\n' && (in || out_.empty())) flush_chunk(in);
}

void WifiCoproc::flush_chunk(bool in) {
  Chunk& c = log_[in ? 0 : 1];
  if (c.bytes.empty()) return;
  // Each line is flushed as it is written, so the file stays current while the model runs.
  std::fprintf(cfg_.transcript, "%" PRIu64 " %s %s\n", c.t, in ? "in" : "out",
               hostutil::escape(c.bytes).c_str());
  std::fflush(cfg_.transcript);
  c.bytes.clear();
}

void WifiCoproc::flush_log() {
  if (!cfg_.transcript) return;
  flush_chunk(true);
  flush_chunk(false);
}

// -------------------------------------------------------- command line ---
namespace {

// The model is destroyed first, so its final flush_log() writes to the file while it is still
// open.
struct Attached : devices::Instance {
  FILE* file = nullptr;
  std::unique_ptr<WifiCoproc> model;
  ~Attached() override {
    model.reset();
    if (file) std::fclose(file);
  }
};

// When the setting is absent, *out keeps its default; errors are prefixed with the key.
bool duration(const devices::Placement& e, const char* key, time_us* out, std::string* error) {
  const std::string* v = e.setting(key);
  if (!v) return true;
  std::string why;
  if (!hostutil::parse_duration(*v, out, &why, 0)) {
    *error = std::string(key) + ": " + why;
    return false;
  }
  return true;
}

// An absent setting leaves *out as it was; the parsed value is bounded by max.
bool count(const devices::Placement& e, const char* key, long max, long* out, std::string* error) {
  const std::string* v = e.setting(key);
  if (!v) return true;
  int n = 0;
  if (!devices::detail::number(*v, max, &n)) {
    *error = std::string(key) + ": expected a number up to " + std::to_string(max) + ", got " + *v;
    return false;
  }
  *out = n;
  return true;
}

std::unique_ptr<devices::Instance> make(const devices::Placement& e, std::string* error) {
  if (e.bus != devices::Bus::kUart || e.bus_number >= kMaxUart) {
    *error = "sits on a serial port uart0.." + std::to_string(kMaxUart - 1);
    return nullptr;
  }
  if (!devices::known_settings(
          e, {"enable", "power", "boot", "noise", "baud", "ap", "mute", "join", "log"}, error))
    return nullptr;
  WifiCoproc::Config c;
  // "enable" replaces the default PA0, "none" empties the list, and "power" adds a pin:
  // enable=none power=PB3 gives just PB3.
  if (const std::string* v = e.setting("enable")) {
    c.power_pins.clear();
    if (*v != "none") c.power_pins.push_back(*v);
  }
  if (const std::string* v = e.setting("power")) c.power_pins.push_back(*v);
  // Names are checked here, so attach() only looks up pins the chip has.
  for (const std::string& p : c.power_pins) {
    uint16_t index;
    if (!host::parse_pin(p.c_str(), &index)) {
      *error = "the chip has no pin " + p + "; its pins: " + host::valid_pin_names();
      return nullptr;
    }
  }
  if (!duration(e, "boot", &c.boot_time, error) || !duration(e, "join", &c.join_time, error))
    return nullptr;
  // Keeps the garbage ahead of "ready": boot=20ms moves the noise from 30ms to 10ms.
  if (c.noise_at > c.boot_time) c.noise_at = c.boot_time / 2;
  long n = static_cast<long>(c.boot_noise);
  if (!count(e, "noise", 4096, &n, error)) return nullptr;
  c.boot_noise = static_cast<size_t>(n);
  long baud = c.baud;
  if (!count(e, "baud", 4000000, &baud, error)) return nullptr;
  if (baud == 0) {
    *error = "baud: 0";
    return nullptr;
  }
  c.baud = static_cast<uint32_t>(baud);
  long mute = 0;
  if (!count(e, "mute", 1, &mute, error)) return nullptr;
  c.mute = mute != 0;
  if (const std::string* v = e.setting("ap")) {
    // Split at the first colon: the SSID must not be empty, and the password may be empty or hold
    // colons (home:pa:ss gives "home" and "pa:ss").
    size_t colon = v->find(':');
    if (colon == std::string::npos || colon == 0) {
      *error = "ap: expected SSID:PASSWORD, got " + *v;
      return nullptr;
    }
    c.ap_ssid = v->substr(0, colon);
    c.ap_password = v->substr(colon + 1);
  }
  auto made = std::make_unique<Attached>();
  if (const std::string* v = e.setting("log")) {
    // Appended to, so that a transcript runs on through the device's resets.
    made->file = std::fopen(v->c_str(), "ae");
    if (!made->file) {
      *error = "log: cannot write " + *v;
      return nullptr;
    }
    c.transcript = made->file;
  }
  // Built after the file is open, so the config carries the transcript; attach() may start a boot
  // at once.
  made->model = std::make_unique<WifiCoproc>(std::move(c));
  made->model->attach(e.bus_number);
  return made;
}

const devices::Registration wifi_coproc(
    "wifi-coproc",
    "Wi-Fi co-processor with AT commands, e.g. wifi-coproc@uart1; settings:\n"
    "      enable=PIN (default PA0; none: always on), power=PIN (a supply switch too),\n"
    "      boot=DURATION (to \"ready\", default 300ms), noise=N (garbage bytes of its boot\n"
    "      ROM, default 48), baud=N (its rate, default 115200), ap=SSID:PASSWORD (the\n"
    "      access point in range), join=DURATION (default 2s), mute=1 (answers\n"
    "      nothing), log=FILE (transcript: \"<time_us> in|out <bytes>\", power states)",
    make);

}  // namespace
}  // namespace sim
