// Application files for the host: build and check.
#include <cstring>

#include "stm32_appfile.h"

namespace stm32sim {

uint32_t crc32(const uint8_t* data, size_t len, uint32_t crc) {
  crc = ~crc;
  for (size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::vector<uint8_t> make_app_file(const std::string& image_name, uint32_t length) {
  if (length < kAppMinLength) length = kAppMinLength;
  if (length > kAppAreaSize) length = kAppAreaSize;
  std::vector<uint8_t> file(length);
  // Filler that looks like code: every byte value occurs, as in a real image.
  uint32_t x = crc32(reinterpret_cast<const uint8_t*>(image_name.data()), image_name.size());
  x |= 1;
  for (auto& b : file) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  const uint32_t vectors[2] = {kAppInitialSp, kAppResetVector};
  std::memcpy(file.data(), vectors, sizeof vectors);
  AppRecord r{};
  r.magic = kAppMagic;
  r.length = length;
  r.crc32 = 0;
  std::strncpy(r.name, image_name.c_str(), sizeof r.name - 1);
  std::memcpy(file.data() + kAppRecordOffset, &r, sizeof r);
  r.crc32 = crc32(file.data(), file.size());
  std::memcpy(file.data() + kAppRecordOffset, &r, sizeof r);
  return file;
}

std::string app_file_program(const uint8_t* bytes, size_t size) {
  AppRecord r;
  if (size < kAppMinLength) return {};
  std::memcpy(&r, bytes + kAppRecordOffset, sizeof r);
  if (r.magic != kAppMagic || r.length < kAppMinLength || r.length > size ||
      r.length > kAppAreaSize)
    return {};
  if (std::memchr(r.name, 0, sizeof r.name) == nullptr || r.name[0] == 0) return {};
  // A program name as the build gives them, never a path: the bytes come
  // from whoever sent the file.
  for (const char* c = r.name; *c; ++c) {
    if (!((*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '-')) return {};
  }
  const uint32_t want = r.crc32;
  const uint8_t zero[4] = {};
  const size_t crc_at = kAppRecordOffset + offsetof(AppRecord, crc32);
  uint32_t crc = crc32(bytes, crc_at);
  crc = crc32(zero, sizeof zero, crc);
  crc = crc32(bytes + crc_at + 4, r.length - crc_at - 4, crc);
  if (crc != want) return {};
  return std::string(r.name);
}

}  // namespace stm32sim
