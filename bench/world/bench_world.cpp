/*
 * Implements the benchmark World. The Driver passes each device's UART bytes to a callback that
 * splits them into lines per device and port, and the console helpers write to and read from the
 * console port recorded at start. start must push a Device before the driver launches the program,
 * because the callback looks devices up at index id - 1 and drops bytes from ids not yet pushed.
 */
#include "bench_world.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "hostutil/duration.h"

#ifndef QIV_IMAGE_DIR
// Default passed to image_dir_from_env when the build defines no image directory.
#define QIV_IMAGE_DIR "."
#endif

namespace bench {

namespace {
sim::world::Driver::Options world_options(const std::string& dir) {
  sim::world::Driver::Options o;
  o.dir = dir;
  o.image_dir = sim::world::image_dir_from_env(QIV_IMAGE_DIR);
  o.temp_stem = "qiv-bench";
  return o;
}
}  // namespace

std::string image_path(const std::string& image) {
  return sim::world::image_path_in(sim::world::image_dir_from_env(QIV_IMAGE_DIR), image);
}

bool image_built(const std::string& image) {
  // An image counts as built only if its file is executable for this process.
  return ::access(image_path(image).c_str(), X_OK) == 0;
}

double host_seconds() { return static_cast<double>(hostutil::monotonic_us()) / 1e6; }

std::string payload_hex(int device, unsigned sequence, size_t len) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < len; ++i) {
    // Byte 0 is the device, bytes 1 and 2 the sequence's high and low byte, later bytes their
    // index; the mask below keeps only the low 8 bits. Example: device 3, sequence 0x0102, len 5
    // gives "0301020304".
    unsigned b = i == 0   ? static_cast<unsigned>(device)
                 : i == 1 ? sequence >> 8
                 : i == 2 ? sequence
                          : i;
    s += digits[(b >> 4) & 15];
    s += digits[b & 15];
  }
  return s;
}

World::World(const std::string& dir) : driver_(world_options(dir)) {
  driver_.on_uart([this](int id, int port, time_us, const uint8_t* data, size_t len) {
    // Drops bytes from unknown ids and out-of-range ports.
    if (id < 1 || static_cast<size_t>(id) > devices_.size()) return;
    if (port < 0 || port >= sim::kMaxUart) return;
    Port& p = device(id).ports[port];
    for (size_t i = 0; i < len; ++i) {
      char c = static_cast<char>(data[i]);
      if (c == '\n') {
        // Strips a CR only when it comes just before the LF, so "PONG\r\n" yields "PONG".
        if (!p.partial.empty() && p.partial.back() == '\r') p.partial.pop_back();
        p.lines.push_back(std::move(p.partial));
        // A moved-from string's contents are unspecified, so it is cleared.
        p.partial.clear();
      } else {
        p.partial += c;
      }
    }
  });
}

World::~World() = default;

int World::start(const std::string& image, const std::vector<std::string>& args) {
  // The id is predicted so its Device can exist first; a different id from the driver throws
  // below.
  const int n = driver_.next_id();
  sim::world::DeviceLaunch launch;
  launch.name = image + "-" + std::to_string(n);
  launch.image = image;
  launch.args = args;
  // The device exists before its start-up prints anything.
  devices_.push_back(Device{});
  const int id = driver_.start(launch);
  if (id != n) throw std::runtime_error("bench world: unexpected device id");
  device(id).console = driver_.console(id);
  return id;
}

void World::write(int id, std::string_view text) {
  driver_.master().send_uart(id, device(id).console, reinterpret_cast<const uint8_t*>(text.data()),
                             text.size());
}

void World::write_at(int id, time_us t, std::string_view text) {
  driver_.master().send_uart_at(id, device(id).console, t,
                                reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::optional<std::string> World::wait_line(int id, std::string_view prefix, time_us timeout) {
  Port& p = device(id).con();
  std::optional<std::string> line;
  auto found = [&]() {
    while (!line && !p.lines.empty()) {
      // An empty prefix matches any line; each line before the match is dropped, and lines after
      // it stay queued.
      if (p.lines.front().compare(0, prefix.size(), prefix) == 0) line = std::move(p.lines.front());
      p.lines.pop_front();
    }
    return line.has_value();
  };
  // The driver runs only when no queued line matches, and stops as soon as the predicate finds
  // one.
  if (!found()) driver_.run_until(driver_.now() + timeout, found);
  return line;
}

std::deque<std::string>& World::lines(int id) { return device(id).con().lines; }

double World::device_pss_kb() {
  double kb = 0;
  sim::world::Master& m = master();
  for (int id = 1; id <= m.device_count(); ++id) {
    if (!m.alive(id)) continue;
    // An unreadable file yields no lines and adds nothing.
    std::ifstream in("/proc/" + std::to_string(m.pid(id)) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
      if (line.compare(0, 4, "Pss:") != 0) continue;
      // Adds only the first Pss: figure; strtod skips the spaces before the number.
      kb += std::strtod(line.c_str() + 4, nullptr);
      break;
    }
  }
  return kb;
}

}  // namespace bench
