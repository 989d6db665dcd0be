/*
 * Reads text commands from the test's own session (id 0, through command) or from socket
 * connections (through poll) and answers each with lines ending in OK or ERROR. Each session keeps
 * a queue of lines and at most one job. step runs the lines in order but stops while a job
 * (wait-uplink, wait-sent, follow) has not finished, so later lines wait behind it. Commands that
 * change the network become an Action through parse_action. apply performs it at once, or it waits
 * in timed_ until wake reaches its virtual time, with wake_time telling the master the earliest
 * one.
 */
#include "network/control.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "hostutil/duration.h"
#include "network/config.h"

namespace sim::network {

namespace {

// Timeout of the wait commands when no TIMEOUT word is given: 60 s in microseconds.
constexpr time_us kDefaultWait = 60'000'000;

// Splits on whitespace, so runs of spaces and leading or trailing blanks give no empty words, and
// a blank line gives an empty vector.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

// Durations as everywhere in the world's tools: a number and a unit.
bool duration(const std::string& text, time_us* out, std::string* error) {
  // On failure the parser's reason lands in error; callers prefix it with the word that failed.
  return hostutil::parse_duration(text, out, error, 0);
}

// Only plain decimal digits, five at most, get through, so "+1", "-1" and "0x10" are refused
// before stoul, which then cannot throw or overflow. The value must then not exceed max: with max
// 255, "256" fails and "00255" gives 255.
bool number(const std::string& s, unsigned max, unsigned* out) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  unsigned long v = std::stoul(s);
  if (v > max) return false;
  *out = static_cast<unsigned>(v);
  return true;
}

// A frequency in Hz ("868100000") or MHz ("868.1MHz").
bool frequency(const std::string& s, uint32_t* out) {
  // "868.1MHz" is traced like this: the suffix is stripped, leaving "868.1" with its one allowed
  // dot. The integer part is 868, and the fraction "1" is padded to "100000", so hz = 868*1000000
  // + 100000 = 868100000. A plain Hz value may have no dot. A bare "MHz" keeps its suffix because
  // it is not longer than 3, so it fails the digit check.
  std::string t = s;
  const bool mhz = t.size() > 3 && t.compare(t.size() - 3, 3, "MHz") == 0;
  if (mhz) t.resize(t.size() - 3);
  if (t.empty() || t.find_first_not_of("0123456789.") != std::string::npos ||
      std::count(t.begin(), t.end(), '.') > (mhz ? 1 : 0) || t.front() == '.' || t.back() == '.')
    return false;
  // At most twelve characters keep the integer part below 10^12, so neither stoull nor hz *
  // 1000000 overflows 64 bits.
  if (t.size() > 12) return false;
  const size_t dot = t.find('.');
  // With no dot, substr(0, npos) takes the whole string.
  uint64_t hz = std::stoull(t.substr(0, dot));
  if (mhz) {
    std::string frac = dot == std::string::npos ? "" : t.substr(dot + 1);
    if (frac.size() > 6) return false;
    // Six digits count whole Hz, so ".1" means 100000 Hz; a longer fraction would be finer than 1
    // Hz and is refused above.
    frac.resize(6, '0');
    hz = hz * 1000000 + std::stoull(frac);
  }
  // Zero is refused, and so is anything over 32 bits: "5000MHz" is 5000000000, above 4294967295.
  if (hz == 0 || hz > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(hz);
  return true;
}

// Eight uppercase hex digits with leading zeros, so 0x1A2B prints as "00001A2B".
std::string hex32(uint32_t v) {
  char b[12];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

// Reverses the MHz form of frequency: 868100000 prints "868.100000", and trailing zeros go while
// one digit stays after the dot, giving "868.1MHz". 869000000 gives "869.0MHz".
std::string mhz(uint32_t hz) {
  char b[32];
  std::snprintf(b, sizeof b, "%u.%06u", hz / 1000000, hz % 1000000);
  std::string s = b;
  while (s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
  return s + "MHz";
}

}  // namespace

// Session 0 answers through a callback, and any other id is a socket connection. lines holds the
// commands waiting behind the current job.
struct NetworkControl::Session {
  int id = 0;
  Reply reply;  // the test's own session
  std::deque<std::string> lines;
  // The command under way: true once it has said its last line.
  std::function<bool()> job;
};

// Built once on first call and returned by reference for every later one.
const std::vector<std::string>& NetworkControl::help() {
  static const std::vector<std::string> h = {
      "devices                        each device: class, DevAddr, FCnt up and down, last",
      "                               RSSI, SNR and data rate, downlinks waiting",
      "groups                         the multicast groups",
      "downlink NAME PORT HEX [confirmed] [at TIME | in DURATION]",
      "                               an application downlink for a device (its next",
      "                               class A window, at once in class C, its next ping",
      "                               slot in class B) or a multicast group (NAME a",
      "                               group; never confirmed); HEX '-' is no payload",
      "mac NAME HEX [at TIME | in DURATION]",
      "                               a network command (CID and payload) for the",
      "                               device's next downlink",
      "class NAME A|B|C               the class the network serves the device in",
      "window NAME rx1|rx2|none [at TIME | in DURATION]",
      "                               where the network answers the device (none: it",
      "                               stays silent, its downlinks wait)",
      "beacons on|off [at TIME | in DURATION]",
      "                               the gateway's class B beacons (on again: from",
      "                               the next 128 s boundary)",
      "raw NAME rx1|rx2 HEX [at TIME | in DURATION]",
      "                               given bytes (a frame recorded off the air or a",
      "                               forged one) in the device's next RX1 or RX2",
      "                               window, after its next uplink the network hears,",
      "                               at the frequency and data rate of that window;",
      "                               the network's own answer in the same window goes",
      "                               first (silence it with window NAME none)",
      "raw FREQ DR HEX [at TIME | in DURATION]",
      "                               given bytes on the air from the gateway, on FREQ",
      "                               (Hz, or with MHz) at data rate DR (5 or DR5), as a",
      "                               downlink; both logged as given, not the network's",
      "wait-sent NAME [TIMEOUT]       until the device's downlinks (and raw frames) have",
      "                               gone on the air",
      "wait-uplink NAME [PORT] [TIMEOUT]",
      "                               until the device's next accepted uplink (on PORT):",
      "                               prints its line",
      "follow [DURATION]              print each decoded frame as the network hears or",
      "                               sends it (for DURATION, else until the tool ends)",
      "log [N]                        the last N lines of the network log (default 20)",
      "time                           the world's virtual time",
      "help                           this list",
      "TIME is virtual time since the world began, DURATION from now, both a number",
      "and a unit (500ms, 10s, 2m, 1h); TIMEOUT defaults to 60s.",
  };
  return h;
}

// Registering as an agent makes the master call wake_time and wake. gateway may be null; the
// beacons command and the frequency form of raw are then refused while parsing.
NetworkControl::NetworkControl(NetworkServer& server, sim::world::Master& master, Gateway* gateway)
    : server_(server), master_(master), gateway_(gateway) {
  master_.add_agent(this);
}

NetworkControl::~NetworkControl() { master_.remove_agent(this); }

bool NetworkControl::listen(const std::string& path, std::string* error) {
  return socket_.listen(path, error);
}

// Creates the session on first use, so a socket id gets one with its first line.
NetworkControl::Session& NetworkControl::session(int id) {
  auto& p = sessions_[id];
  if (!p) {
    p = std::make_unique<Session>();
    p->id = id;
  }
  return *p;
}

// Session 0 answers through its callback, and a line is dropped when none is set; other sessions
// answer through the socket.
void NetworkControl::say(Session& s, const std::string& line) {
  if (s.id == 0) {
    if (s.reply) s.reply(line);
  } else {
    socket_.send(s.id, line);
  }
}

// Actions waiting in timed_ do not count here, only jobs and unread lines.
bool NetworkControl::busy() const {
  for (const auto& [id, s] : sessions_)
    if (s->job || !s->lines.empty()) return true;
  return false;
}

// Each call replaces the reply callback of session 0, so a job still running from an earlier
// command reports through the newest one. The line queues behind any unfinished job and may only
// run in a later poll.
void NetworkControl::command(const std::string& line, Reply reply) {
  Session& s = session(0);
  s.reply = std::move(reply);
  s.lines.push_back(line);
  step(s);
}

void NetworkControl::poll() {
  // A closed connection is erased at once, together with its lines and job; the loop below also
  // forgets one whose socket is gone once it is idle.
  socket_.poll([this](int id, const std::string& line) { session(id).lines.push_back(line); },
               [this](int id) { sessions_.erase(id); });
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Session& s = *it->second;
    step(s);
    // A tool that has gone and has nothing left to do is forgotten.
    if (s.id != 0 && !socket_.connected(s.id) && !s.job && s.lines.empty())
      it = sessions_.erase(it);
    else
      ++it;
  }
}

// A job is polled before any further line. false leaves it, and everything behind it, for the next
// call; true clears it. A job set by run is polled the first time in this same call.
void NetworkControl::step(Session& s) {
  for (;;) {
    if (s.job) {
      if (!s.job()) return;
      s.job = nullptr;
    }
    if (s.lines.empty()) return;
    std::string line = s.lines.front();
    s.lines.pop_front();
    run(s, line);
  }
}

// kNever when nothing is scheduled.
time_us NetworkControl::wake_time() const {
  time_us t = sim::kNever;
  for (const Action& a : timed_) t = std::min(t, a.at);
  return t;
}

// Due actions are moved out first so apply does not run while timed_ is being iterated; actions
// due together apply in the order they were queued.
void NetworkControl::wake(sim::world::Master&, time_us now) {
  std::vector<Action> due;
  for (auto it = timed_.begin(); it != timed_.end();) {
    if (it->at <= now) {
      due.push_back(*it);
      it = timed_.erase(it);
    } else {
      ++it;
    }
  }
  for (const Action& a : due) apply(a);
}

// Words are turned into an Action, with the time suffix stripped first, so "downlink dev 1 AA in
// 10s" is parsed as four words. With the world at 5 s, "in 10s" gives at = 15 s. An "at" earlier
// than now is refused, while one equal to now is accepted.
bool NetworkControl::parse_action(const std::vector<std::string>& w_in, Action* a,
                                  std::string* error) const {
  std::vector<std::string> w = w_in;
  // A time at the end: "at TIME" or "in DURATION".
  if (w.size() >= 3 && (w[w.size() - 2] == "at" || w[w.size() - 2] == "in")) {
    time_us t = 0;
    std::string why;
    if (!duration(w.back(), &t, &why)) {
      *error = w[w.size() - 2] + ": " + why;
      return false;
    }
    const time_us now = master_.now();
    a->at = w[w.size() - 2] == "in" ? now + t : t;
    if (w[w.size() - 2] == "at" && t < now) {
      *error = "at " + w.back() + ": the world is already at " + hostutil::format_time(now);
      return false;
    }
    w.resize(w.size() - 2);
  }
  const std::string& c = w[0];
  if (c == "downlink") {
    // Four or five words, and a fifth one may only be "confirmed".
    if (w.size() < 4 || w.size() > 5 || (w.size() == 5 && w[4] != "confirmed")) {
      *error = "usage: downlink NAME PORT HEX [confirmed] [at TIME | in DURATION]";
      return false;
    }
    a->target = w[1];
    // A name that is both a device and a group is taken as the device.
    const bool device = server_.has_device(a->target);
    if (!device && !server_.has_multicast(a->target)) {
      *error = "no device or multicast group named " + a->target + " (see devices, groups)";
      return false;
    }
    unsigned port;
    if (!number(w[2], 255, &port)) {
      *error = "port " + w[2] + ": a number 0..255";
      return false;
    }
    a->port = static_cast<uint8_t>(port);
    // "-" skips parsing, so the payload stays as a fresh Action holds it.
    if (w[3] != "-" && !parse_hex_bytes(w[3], &a->payload)) {
      *error = "payload " + w[3] + ": hexadecimal bytes (or - for none)";
      return false;
    }
    a->confirmed = w.size() == 5;
    if (!device && a->confirmed) {
      *error = "a multicast downlink is never confirmed";
      return false;
    }
    // apply switches on these letters: 'd' for a device downlink, 'g' for a group.
    a->kind = device ? 'd' : 'g';
    return true;
  }
  if (c == "mac") {
    Bytes b;
    if (w.size() != 3 || !parse_hex_bytes(w[2], &b) || b.empty()) {
      *error = "usage: mac NAME HEX [at TIME | in DURATION]";
      return false;
    }
    if (!server_.has_device(w[1])) {
      *error = "no device named " + w[1] + " (see devices)";
      return false;
    }
    // A negative length means an unknown CID. Otherwise HEX must hold exactly that many bytes
    // after the CID: a CID of length 1 needs two bytes in all.
    const int len = mac_length(b[0], false);
    if (len < 0) {
      *error = "CID " + w[2].substr(0, 2) + " is no network command";
      return false;
    }
    if (len != static_cast<int>(b.size()) - 1) {
      *error = std::string(mac_name(b[0], false)) + " carries " + std::to_string(len) +
               " bytes after its CID, not " + std::to_string(b.size() - 1);
      return false;
    }
    a->kind = 'm';
    a->target = w[1];
    a->mac = MacCommand{b[0], Bytes(b.begin() + 1, b.end())};
    return true;
  }
  if (c == "class") {
    if (w.size() != 3 || (w[2] != "A" && w[2] != "B" && w[2] != "C")) {
      *error = "usage: class NAME A|B|C";
      return false;
    }
    if (!server_.has_device(w[1])) {
      *error = "no device named " + w[1] + " (see devices)";
      return false;
    }
    a->kind = 'c';
    a->target = w[1];
    // The class is stored as its letter 'A', 'B' or 'C'.
    a->dev_class = w[2][0];
    return true;
  }
  if (c == "window") {
    if (w.size() != 3 || (w[2] != "rx1" && w[2] != "rx2" && w[2] != "none")) {
      *error = "usage: window NAME rx1|rx2|none [at TIME | in DURATION]";
      return false;
    }
    if (!server_.has_device(w[1])) {
      *error = "no device named " + w[1] + " (see devices)";
      return false;
    }
    a->kind = 'w';
    a->target = w[1];
    a->window = w[2] == "rx1" ? Window::kRx1 : w[2] == "rx2" ? Window::kRx2 : Window::kNone;
    return true;
  }
  if (c == "beacons") {
    if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) {
      *error = "usage: beacons on|off [at TIME | in DURATION]";
      return false;
    }
    // Refused here so that apply can call gateway_ for 'b' and 'a' without checking it.
    if (gateway_ == nullptr) {
      *error = "no gateway to send beacons";
      return false;
    }
    a->kind = 'b';
    a->on = w[1] == "on";
    return true;
  }
  // The two forms differ by the third word: rx1 or rx2 selects the device form, and otherwise the
  // first word must be a frequency. Both need 1 to 255 payload bytes.
  if (c == "raw") {
    if (w.size() != 4) {
      *error = "usage: raw NAME rx1|rx2 HEX | raw FREQ DR HEX [at TIME | in DURATION]";
      return false;
    }
    if (!parse_hex_bytes(w[3], &a->payload) || a->payload.empty() || a->payload.size() > 255) {
      *error = "frame " + w[3] + ": 1 to 255 hexadecimal bytes";
      return false;
    }
    if (w[2] == "rx1" || w[2] == "rx2") {
      if (!server_.has_device(w[1])) {
        *error = "no device named " + w[1] + " (see devices)";
        return false;
      }
      a->kind = 'r';
      a->target = w[1];
      a->window = w[2] == "rx1" ? Window::kRx1 : Window::kRx2;
      return true;
    }
    // A device name followed by anything other than rx1/rx2 is a usage error, not a failed
    // frequency.
    if (server_.has_device(w[1])) {
      *error = "usage: raw NAME rx1|rx2 HEX";
      return false;
    }
    if (!frequency(w[1], &a->freq)) {
      *error = "no device named " + w[1] + " and no frequency (Hz, or with MHz)";
      return false;
    }
    // "DR5" and "5" both become "5". number limits it to 0..15 before r.dr is indexed, and the
    // region must define that rate as LoRa or FSK.
    const std::string d = w[2].rfind("DR", 0) == 0 ? w[2].substr(2) : w[2];
    unsigned dr;
    const Region& r = server_.region();
    if (!number(d, 15, &dr) || !(r.dr[dr].defined() || r.dr[dr].fsk())) {
      *error = "data rate " + w[2] + ": not one of " + r.name;
      return false;
    }
    if (gateway_ == nullptr) {
      *error = "no gateway to send the frame";
      return false;
    }
    a->kind = 'a';
    a->dr = static_cast<uint8_t>(dr);
    return true;
  }
  *error = "unknown command " + c + " (see help)";
  return false;
}

// Each case queues on or changes the server and builds a text, which is logged with "control: " at
// the current virtual time. An unknown kind returns without a log line.
void NetworkControl::apply(const Action& a) {
  std::string what;
  switch (a.kind) {
    case 'd':
      server_.queue_downlink(a.target, a.port, a.payload, a.confirmed);
      what = "downlink for " + a.target + " on port " + std::to_string(a.port) + " queued (" +
             std::to_string(server_.queued(a.target)) + " waiting)";
      break;
    case 'g':
      server_.queue_multicast(a.target, a.port, a.payload);
      what =
          "multicast downlink for " + a.target + " on port " + std::to_string(a.port) + " queued";
      break;
    case 'm':
      server_.queue_mac(a.target, a.mac);
      what = std::string(mac_name(a.mac.cid, false)) + " for " + a.target + " queued";
      break;
    case 'c':
      server_.set_class(a.target, a.dev_class);
      what = a.target + " is served in class " + std::string(1, a.dev_class);
      break;
    case 'w':
      server_.set_window(a.target, a.window);
      what = a.window == Window::kNone
                 ? a.target + " is not answered"
                 : a.target + " is answered in " + (a.window == Window::kRx1 ? "RX1" : "RX2");
      break;
    case 'b':
      gateway_->set_beacons(a.on);
      what = std::string("beacons ") + (a.on ? "on" : "off");
      break;
    case 'r':
      server_.queue_raw(a.target, a.window, a.payload);
      what = "raw frame of " + std::to_string(a.payload.size()) + " bytes for " + a.target +
             "'s next " + (a.window == Window::kRx1 ? "RX1" : "RX2") + " window";
      break;
    // Nothing is sent here: the frame goes out below, after the control line.
    case 'a':
      what = "raw frame of " + std::to_string(a.payload.size()) + " bytes on " + mhz(a.freq) +
             " DR" + std::to_string(a.dr);
      break;
    default:
      return;
  }
  const time_us now = master_.now();
  server_.advance_log(now);
  server_.note(now, "control: " + what);
  // After the control line: the frame's own line is about the same time.
  if (a.kind == 'a') gateway_->send_raw(now, a.freq, a.dr, a.payload);
}

// The line reads, for example, "DEVICE n class A DevAddr 00001A2B FCntUp 3 FCntDown 1 ... queued
// 0". It stops after "not joined" for a device that has not joined. FCntUp is "-" before any
// uplink, AFCntDown appears only where v11 is set, and MAC only when the count is nonzero.
std::string NetworkControl::status_line(const NetworkServer::DeviceStatus& d) const {
  std::string l = "DEVICE " + d.name + " class " + std::string(1, d.dev_class);
  if (!d.joined) return l + " not joined";
  l += " DevAddr " + hex32(d.dev_addr);
  l += " FCntUp " + (d.fcnt_up ? std::to_string(*d.fcnt_up) : std::string("-"));
  l += " FCntDown " + std::to_string(d.fcnt_down);
  if (d.v11) l += " AFCntDown " + std::to_string(d.afcnt_down);
  if (d.last_rx) {
    l += " RSSI " + std::to_string(d.last_rx->rssi) + " SNR " + std::to_string(d.last_rx->snr) +
         " DR" + std::to_string(d.last_rx->dr) + " " + mhz(d.last_rx->freq);
  }
  l += " queued " + std::to_string(d.queued);
  if (d.mac_queued) l += " MAC " + std::to_string(d.mac_queued);
  return l;
}

// A command that finishes at once sends its output lines and then one OK or ERROR. wait-uplink,
// wait-sent and follow instead install a job that sends the final line later. An empty line just
// answers OK.
void NetworkControl::run(Session& s, const std::string& line) {
  const std::vector<std::string> w = words(line);
  if (w.empty()) return say(s, "OK");
  const std::string& c = w[0];
  auto error = [&](const std::string& why) { say(s, "ERROR " + why); };
  auto ok = [&]() { say(s, "OK"); };
  // An optional timeout as the last word.
  auto timeout = [&](size_t at, time_us* out) {
    *out = kDefaultWait;
    if (w.size() <= at) return true;
    std::string why;
    if (!duration(w[at], out, &why)) {
      error("timeout " + w[at] + ": " + why);
      return false;
    }
    return true;
  };

  if (c == "help") {
    for (const std::string& h : help()) say(s, h);
    return ok();
  }
  if (c == "time") {
    if (w.size() != 1) return error("usage: time");
    say(s, "TIME " + hostutil::format_time(master_.now()));
    return ok();
  }
  if (c == "devices") {
    if (w.size() != 1) return error("usage: devices");
    for (const auto& d : server_.device_status()) say(s, status_line(d));
    return ok();
  }
  if (c == "groups") {
    if (w.size() != 1) return error("usage: groups");
    for (const auto& [name, g] : server_.groups())
      say(s, "GROUP " + name + " class " + std::string(1, g.group_class) + " DevAddr " +
                 hex32(g.addr) + " FCntDown " + std::to_string(g.fcnt) + " queued " +
                 std::to_string(server_.queued_multicast(name)));
    return ok();
  }
  if (c == "log") {
    unsigned n = 20;
    // N may be 0..99999, and "log 0" prints nothing.
    if (w.size() > 2 || (w.size() == 2 && !number(w[1], 99999, &n))) return error("usage: log [N]");
    const auto& log = server_.log();
    // Starts at size minus the smaller of N and size: a 5-line log with N 20 prints from 0.
    for (size_t i = log.size() - std::min<size_t>(n, log.size()); i < log.size(); ++i)
      say(s, log[i]);
    return ok();
  }
  if (c == "downlink" || c == "mac" || c == "class" || c == "window" || c == "beacons" ||
      c == "raw") {
    Action a;
    std::string why;
    if (!parse_action(w, &a, &why)) return error(why);
    // An action due now (or carrying no later time) applies at once; a later one is answered "AT
    // time" before the OK.
    if (a.at > master_.now()) {
      timed_.push_back(a);
      say(s, "AT " + hostutil::format_time(a.at));
    } else {
      apply(a);
    }
    return ok();
  }
  if (c == "wait-uplink") {
    if (w.size() < 2 || w.size() > 4) return error("usage: wait-uplink NAME [PORT] [TIMEOUT]");
    const std::string name = w[1];
    if (!server_.has_device(name)) return error("no device named " + name + " (see devices)");
    int port = -1;
    size_t next = 2;
    unsigned p;
    // The third word counts as PORT only if it parses as 0..255. Otherwise it is the timeout, so
    // "wait-uplink dev 10s" waits on any port.
    if (w.size() > 2 && number(w[2], 255, &p)) {
      port = static_cast<int>(p);
      next = 3;
    }
    // At most one word may follow NAME and the optional PORT.
    if (w.size() > next + 1) return error("usage: wait-uplink NAME [PORT] [TIMEOUT]");
    time_us limit;
    if (!timeout(next, &limit)) return;
    const time_us end = master_.now() + limit;
    // Counted from the start: the server may keep only the latest records.
    size_t seen = server_.uplinks_dropped() + server_.uplinks().size();
    // New records are scanned before the deadline is checked, so an uplink recorded by the time of
    // the poll still counts even if the poll comes after end. Records of other devices, rejected
    // ones and repeats are skipped.
    s.job = [this, &s, name, port, end, seen]() mutable {
      const auto& ups = server_.uplinks();
      const size_t first = server_.uplinks_dropped();
      if (seen < first) seen = first;
      for (; seen < first + ups.size(); ++seen) {
        const UplinkRecord& r = ups[seen - first];
        if (r.device != name || !r.accepted || r.status == "repeat") continue;
        if (port >= 0 && (!r.fport || *r.fport != port)) continue;
        say(s, "UPLINK " + r.line());
        say(s, "OK");
        return true;
      }
      if (master_.now() < end) return false;
      say(s, "ERROR no uplink from " + name +
                 (port >= 0 ? " on port " + std::to_string(port) : "") + " by " +
                 hostutil::format_time(end));
      return true;
    };
    return;
  }
  if (c == "wait-sent") {
    if (w.size() < 2 || w.size() > 3) return error("usage: wait-sent NAME [TIMEOUT]");
    const std::string name = w[1];
    if (!server_.has_device(name) && !server_.has_multicast(name))
      return error("no device or multicast group named " + name);
    time_us limit;
    if (!timeout(2, &limit)) return;
    const time_us end = master_.now() + limit;
    // Finishes only once nothing targets NAME: no timed action of any kind, no queued downlink or
    // raw frame, and no known transmission time after now. These times come from the downlink
    // records for the device or tagged "multicast NAME", and from the device's scheduled raw
    // frame.
    s.job = [this, &s, name, end]() {
      bool waiting = std::any_of(timed_.begin(), timed_.end(),
                                 [&](const Action& a) { return a.target == name; });
      waiting = waiting || (server_.has_device(name)
                                ? server_.queued(name) != 0 || server_.raw_queued(name) != 0
                                : server_.queued_multicast(name) != 0);
      // Taken from the queue is not yet on the air: its window may be ahead.
      time_us last = 0;
      const std::string tag = "multicast " + name;
      for (const DownlinkRecord& d : server_.downlinks())
        if (d.tx.device == name || d.tx.what == tag) last = std::max(last, d.tx.at);
      if (server_.has_device(name)) last = std::max(last, server_.raw_scheduled_at(name));
      if (!waiting && last <= master_.now()) {
        say(s, "OK");
        return true;
      }
      if (master_.now() < end) return false;
      say(s, "ERROR downlinks for " + name + " still waiting at " + hostutil::format_time(end));
      return true;
    };
    return;
  }
  if (c == "follow") {
    if (w.size() > 2) return error("usage: follow [DURATION]");
    time_us end = sim::kNever;
    if (w.size() == 2) {
      time_us d;
      std::string why;
      if (!duration(w[1], &d, &why)) return error("follow " + w[1] + ": " + why);
      end = master_.now() + d;
    }
    // Counts lines the same absolute way as wait-uplink. Each poll prints every new log line.
    // Without DURATION, end is kNever, so the job keeps returning false, and lines queued behind
    // it in that session wait.
    size_t seen = server_.log_dropped() + server_.log().size();
    s.job = [this, &s, end, seen]() mutable {
      const auto& log = server_.log();
      const size_t first = server_.log_dropped();
      if (seen < first) seen = first;
      for (; seen < first + log.size(); ++seen) say(s, log[seen - first]);
      if (master_.now() < end) return false;
      say(s, "OK");
      return true;
    };
    return;
  }
  error("unknown command " + c + " (see help)");
}

}  // namespace sim::network
