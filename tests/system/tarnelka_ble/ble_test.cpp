// A phone next to a running Tarnelka: it finds the module's advertising and
// name, connects and disconnects (both reported on UART0), sends AT commands
// over the serial service and reads the replies from its notifications.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ble_bench.h"
#include "tarnelka.h"

namespace {

namespace ble = sim::ble;
using systest::Device;
using systest::sec;
using systest::World;
using tk::kUart0;
using tkble::Phone;
using tkble::uart_reply;

constexpr ble::Address kPhone = {0x01, 0x02, 0x03, 0x04, 0x05, 0xC6};
ble::Bytes bytes(const std::string& s) { return ble::Bytes(s.begin(), s.end()); }

std::string dev_eui(Device& d) {
  d.write(kUart0, "AT+DEVEUI=?\r\n");
  auto line = d.next_line(kUart0, sec(2));
  while (line && line->rfind("AT+DEVEUI=", 0) != 0) line = d.next_line(kUart0, sec(2));
  return line ? line->substr(10) : std::string();
}

TEST(TarnelkaBle, AdvertisesTheSerialServiceWithItsNameFromTheDevEui) {
  World w;
  Device& d = tk::start(w, "m");
  std::string eui = dev_eui(d);
  ASSERT_EQ(eui.size(), 16u);
  Phone phone(w, kPhone);
  const ble::Central::Device* m = phone.find_module(true);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->type, ble::kAdvInd) << "connectable undirected";
  const std::string name = "ZEM." + eui.substr(10, 6);
  ble::Bytes rsp = {static_cast<uint8_t>(name.size() + 1), 0x09};
  rsp.insert(rsp.end(), name.begin(), name.end());
  EXPECT_EQ(m->scan_rsp, rsp);
}

TEST(TarnelkaBle, ConnectionAndDisconnectionAreReportedOnUart0) {
  World w;
  Device& d = tk::start(w, "m");
  Phone phone(w, kPhone);
  ASSERT_TRUE(phone.connect());
  ASSERT_TRUE(d.wait_line(kUart0, "Connected.", sec(2)));
  ASSERT_TRUE(phone.central.disconnect());
  ASSERT_TRUE(d.wait_line(kUart0, "Disconnected.", sec(2)));
  // It advertises again and takes the next connection.
  ASSERT_TRUE(phone.connect());
  ASSERT_TRUE(d.wait_line(kUart0, "Connected.", sec(2)));
}

TEST(TarnelkaBle, AtCommandsOverTheSerialServiceInNotificationsOfTheMtu) {
  World w;
  Device& d = tk::start(w, "m");
  Phone phone(w, kPhone);
  ASSERT_TRUE(phone.connect());
  ASSERT_TRUE(phone.open_serial());
  EXPECT_EQ(phone.command("AT\r\n"), "OK\r\n");

  // The default MTU: 20 bytes a notification; a reply longer than one.
  const std::string ver = "AT+VER=QIV_4.2.4_Tarnelka\r\nOK\r\n";
  EXPECT_EQ(phone.command("AT+VER=?\r\n"), ver);
  EXPECT_EQ(phone.longest_notification(), 20u);

  // A large MTU: each piece the command writes leaves whole.
  uint32_t mtu = phone.central.exchange_mtu(247);
  ASSERT_TRUE(phone.central.wait([&] { return phone.central.done(mtu); }, sec(2)));
  EXPECT_EQ(phone.command("AT+VER=?\r\n"), ver);
  EXPECT_GT(phone.longest_notification(), 20u);
  for (const auto& n : phone.central.notifications()) EXPECT_LE(n.value.size(), 244u);

  // Back to 20 bytes after a reconnection.
  ASSERT_TRUE(phone.central.disconnect());
  ASSERT_TRUE(d.wait_line(kUart0, "Disconnected.", sec(2)));
  ASSERT_TRUE(phone.connect());
  ASSERT_TRUE(phone.open_serial());
  EXPECT_EQ(phone.command("AT+VER=?\r\n"), ver);
  EXPECT_EQ(phone.longest_notification(), 20u);
}

}  // namespace

namespace {

TEST(TarnelkaBle, TheBleAddressIsReadSetAndKeptOverARestart) {
  World w;
  Device& d = tk::start(w, "m");
  EXPECT_EQ(uart_reply(d, "AT+BLEMAC=?"), "AT+BLEMAC=66:88:22:00:00:01\r\nOK\r\n");
  const std::pair<const char*, const char*> refused[] = {
      {"AT+BLEMAC=C0FFEE12345", "AT_PARAM_ERROR\r\n"},
      {"AT+BLEMAC=C0FFEE1234567", "AT_PARAM_ERROR\r\n"},
      {"AT+BLEMAC=C0FFEE12345G", "AT_PARAM_ERROR\r\n"},
      {"AT+BLEMAC=C0FFEE:123456", "AT_PARAM_ERROR\r\n"},
  };
  for (const auto& [command, answer] : refused)
    EXPECT_EQ(uart_reply(d, command), answer) << command;
  EXPECT_EQ(uart_reply(d, "AT+BLEMAC=?"), "AT+BLEMAC=66:88:22:00:00:01\r\nOK\r\n");

  EXPECT_EQ(uart_reply(d, "AT+BLEMAC=c0FFee123456"), "OK\r\n");
  EXPECT_EQ(uart_reply(d, "AT+BLEMAC=?"), "AT+BLEMAC=c0:ff:ee:12:34:56\r\nOK\r\n");
  Phone phone(w, kPhone);
  const ble::Central::Device* m = phone.find_module(true);
  ASSERT_NE(m, nullptr) << "advertising again after the address change";
  EXPECT_EQ(m->address, (ble::Address{0x56, 0x34, 0x12, 0xEE, 0xFF, 0xC0}));

  d.restart();
  ASSERT_TRUE(d.wait_output(kUart0, "Current Work Mode: LoRaWAN.\r\n", sec(5)));
  EXPECT_EQ(uart_reply(d, "AT+BLEMAC=?"), "AT+BLEMAC=c0:ff:ee:12:34:56\r\nOK\r\n");
}

TEST(TarnelkaBle, DirectTestCommandsReachTheController) {
  World w;
  Device& d = tk::start(w, "m");
  const std::pair<const char*, const char*> cases[] = {
      {"AT+BLEDTM=?", "BLEDTM\r\nOK\r\n"},
      // HCI Reset: its command-complete event.
      {"AT+BLEDTM=01030C00:0", "AT+BLEDTM=040E0401030C00\r\nOK\r\n"},
      {"AT+BLEDTM=1", "AT_PARAM_ERROR\r\n"},
      {"AT+BLEDTM=01030C0:0", "AT_PARAM_ERROR\r\n"},
      {"AT+BLEDTM=01030C00:x", "AT_PARAM_ERROR\r\n"},
      {"AT+BLEDTM=01030C00:0:1", "AT_PARAM_ERROR\r\n"},
      // Longer than the controller's command buffer.
      {"AT+BLEDTM=0102030405060708090A0B0C0D0E0F1011:0", "AT_PARAM_ERROR\r\n"},
  };
  for (const auto& [command, answer] : cases) EXPECT_EQ(uart_reply(d, command), answer) << command;
  EXPECT_EQ(uart_reply(d, "AT"), "OK\r\n");
}

}  // namespace

namespace {

// A passkey pairing: the module answers with its pairing key, which is
// empty on this image and so the passkey 0. The right passkey pairs and the
// serial service goes on over the encrypted link; a wrong one fails and the
// module ends the connection.
TEST(TarnelkaBle, PairingWithThePasskeyAndAWrongPasskeyRefused) {
  const struct {
    uint32_t passkey;
    bool pairs;
  } cases[] = {{0, true}, {123456, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passkey);
    World w;
    Device& d = tk::start(w, "m");
    Phone phone(w, kPhone);
    ASSERT_TRUE(phone.connect());
    ASSERT_TRUE(d.wait_line(kUart0, "Connected.", sec(2)));
    ASSERT_TRUE(phone.open_serial());
    phone.central.pair(c.passkey);
    ASSERT_TRUE(phone.central.wait(
        [&] { return phone.central.pair_state() != ble::Central::PairState::kPairing; }, sec(5)));
    if (c.pairs) {
      EXPECT_EQ(phone.central.pair_state(), ble::Central::PairState::kPaired);
      EXPECT_TRUE(phone.central.connected());
      EXPECT_EQ(phone.command("AT\r\n"), "OK\r\n");
    } else {
      EXPECT_EQ(phone.central.pair_state(), ble::Central::PairState::kFailed);
      EXPECT_TRUE(d.wait_line(kUart0, "Disconnected.", sec(3)));
      EXPECT_TRUE(phone.central.wait([&] { return !phone.central.connected(); }, sec(3)));
    }
  }
}

// The default program advertises for 30 s after start-up; then the module
// is silent on the air until something starts advertising again.
TEST(TarnelkaBle, AdvertisingEndsAfterItsTimeout) {
  World w;
  tk::start(w, "m");
  Phone phone(w, kPhone);
  ASSERT_NE(phone.find_module(true), nullptr);
  w.run_until(sec(31));
  phone.central.clear_scan();
  phone.central.start_scan(true);
  w.run_for(sec(5));
  EXPECT_TRUE(phone.central.devices().empty());
}

// Input the module must survive: writes larger than its receive buffer,
// text that is no command, commands split over several writes.
TEST(TarnelkaBle, OversizeAndSplitWritesAreHandled) {
  World w;
  Device& d = tk::start(w, "m");
  Phone phone(w, kPhone);
  ASSERT_TRUE(phone.connect());
  ASSERT_TRUE(phone.open_serial());
  uint32_t mtu = phone.central.exchange_mtu(247);
  ASSERT_TRUE(phone.central.wait([&] { return phone.central.done(mtu); }, sec(2)));
  // 300 bytes without a line end: only what fits the 256-byte buffer is
  // kept; the line editor refuses the overlong line at its end.
  std::string junk(300, 'x');
  uint32_t wr = phone.central.write(phone.serial.rx->value_handle, bytes(junk));
  ASSERT_TRUE(phone.central.wait([&] { return phone.central.done(wr); }, sec(2)));
  EXPECT_EQ(phone.central.result(wr).error, 0);
  w.run_for(sec(1));
  phone.command("\r\n", "\r\n");
  // A command in three pieces.
  phone.central.notifications().clear();
  for (const char* piece : {"AT+V", "ER=", "?\r\n"}) {
    uint32_t p = phone.central.write(phone.serial.rx->value_handle, bytes(piece));
    ASSERT_TRUE(phone.central.wait([&] { return phone.central.done(p); }, sec(2)));
  }
  ASSERT_TRUE(phone.central.wait(
      [&] { return phone.notified().find("OK\r\n") != std::string::npos; }, sec(3)));
  EXPECT_EQ(phone.notified(), "AT+VER=QIV_4.2.4_Tarnelka\r\nOK\r\n");
  EXPECT_EQ(phone.command("AT\r\n"), "OK\r\n");
  EXPECT_TRUE(d.quiet(tk::kUart1, systest::ms(100)));
}

}  // namespace

namespace {

uint32_t zlib_crc(const ble::Bytes& d) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : d) {
    c ^= b;
    for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

uint32_t image_crc(const ble::Bytes& d) {
  uint32_t c = 0;
  for (uint8_t b : d) {
    c ^= static_cast<uint32_t>(b) << 24;
    for (int i = 0; i < 8; ++i) c = (c & 0x80000000u) ? (c << 1) ^ 0x1EDC6F41u : c << 1;
  }
  return c;
}

void put32(ble::Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A packet of the update service: length, command, data, CRC of the data.
ble::Bytes packet(uint8_t command, const ble::Bytes& data, bool good_crc = true) {
  ble::Bytes p;
  const size_t len = data.size() + 4;
  p.push_back(static_cast<uint8_t>(len));
  p.push_back(static_cast<uint8_t>(len >> 8));
  p.push_back(command);
  p.insert(p.end(), data.begin(), data.end());
  put32(p, zlib_crc(data) ^ (good_crc ? 0 : 1));
  return p;
}

ble::Bytes header(uint32_t length, uint32_t crc, uint32_t storage = 0) {
  ble::Bytes h;
  const uint32_t words[11] = {0, 0x14000, length, crc, 0, 0, 0, 0, 1, 0, storage};
  for (uint32_t w : words) put32(h, w);
  put32(h, 0);
  return h;
}

struct Updater {
  explicit Updater(Phone& p) : phone(p) {}
  bool open() {
    uint32_t disc = phone.central.discover();
    if (!phone.central.wait([&] { return phone.central.done(disc); }, sec(5))) return false;
    tx = phone.central.characteristic(ble::uuid128("00002760-08C2-11E1-9073-0E8AC72E0002"));
    rx = phone.central.characteristic(ble::uuid128("00002760-08C2-11E1-9073-0E8AC72E0001"));
    if (!tx || !rx) return false;
    uint32_t mtu = phone.central.exchange_mtu(247);
    if (!phone.central.wait([&] { return phone.central.done(mtu); }, sec(2))) return false;
    uint32_t sub = phone.central.subscribe(tx->value_handle);
    return phone.central.wait([&] { return phone.central.done(sub); }, sec(3));
  }
  // Sends `bytes` in writes of at most `piece` bytes; the service's reply
  // (empty when none came).
  ble::Bytes send(const ble::Bytes& bytes, size_t piece = 244) {
    phone.central.notifications().clear();
    for (size_t at = 0; at < bytes.size(); at += piece) {
      const size_t n = std::min(piece, bytes.size() - at);
      phone.central.write_command(rx->value_handle,
                                  ble::Bytes(bytes.begin() + static_cast<long>(at),
                                             bytes.begin() + static_cast<long>(at + n)));
    }
    ble::Bytes got;
    phone.central.wait(
        [&] {
          for (const auto& n : phone.central.notifications())
            if (n.handle == tx->value_handle) got = n.value;
          return !got.empty();
        },
        sec(3));
    return got;
  }
  Phone& phone;
  const ble::Central::Characteristic* tx = nullptr;
  const ble::Central::Characteristic* rx = nullptr;
};

// A module started with `options` and a phone beside it.
struct UpdateBench {
  explicit UpdateBench(systest::DeviceOptions options = {})
      : d(tk::start(w, "m", std::move(options))) {}
  // The phone connected to the module's update service.
  bool connect() { return phone.connect() && up.open(); }

  World w;
  Device& d;
  Phone phone{w, kPhone};
  Updater up{phone};
};

// Reply: length (1 + data bytes), command, status[, offset].
ble::Bytes answer(uint8_t command, uint8_t status) { return {1, 0, command, status}; }
ble::Bytes answer(uint8_t command, uint8_t status, uint32_t offset) {
  ble::Bytes b = {5, 0, command, status};
  put32(b, offset);
  return b;
}

uint32_t word_at(const tk::Bytes& flash, uint32_t addr) { return tk::get32(flash, addr); }

constexpr uint32_t kAppAddr = 0x14000;
constexpr uint32_t kStagingAddr = 0x84000;
constexpr uint32_t kDescriptorAddr = 0xF8000;

// An application image as the chip's bootloader checks it: 32 bytes of
// metadata (word 0 the image's size and, in its top byte, the magic number;
// word 1 the image CRC of the bytes after the metadata), then the code.
ble::Bytes app_image(size_t size, uint8_t magic, uint8_t seed) {
  ble::Bytes img(size);
  for (size_t i = 32; i < size; ++i) img[i] = static_cast<uint8_t>(i * 7 + seed);
  const uint32_t w0 = static_cast<uint32_t>(size) | (static_cast<uint32_t>(magic) << 24);
  const uint32_t w1 = image_crc(ble::Bytes(img.begin() + 32, img.end()));
  for (int i = 0; i < 4; ++i) {
    img[static_cast<size_t>(i)] = static_cast<uint8_t>(w0 >> (8 * i));
    img[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(w1 >> (8 * i));
  }
  return img;
}

ble::Bytes part(const ble::Bytes& b, size_t from, size_t n) {
  return ble::Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// The descriptor's registrations {image address, magic number}.
std::vector<std::pair<uint32_t, uint32_t>> registered(const tk::Bytes& flash) {
  std::vector<std::pair<uint32_t, uint32_t>> r;
  for (uint32_t e = kDescriptorAddr + 4; word_at(flash, e) != 0xFFFFFFFFu; e += 8)
    r.push_back({word_at(flash, e), word_at(flash, e + 4)});
  return r;
}

TEST(TarnelkaBleUpdate, AnImageIsStagedCheckedRegisteredAndTheModuleResets) {
  UpdateBench bench;
  auto& [w, d, phone, up] = bench;
  ASSERT_TRUE(phone.connect());
  ASSERT_TRUE(d.wait_line(kUart0, "Connected.", sec(2)));
  ASSERT_TRUE(up.open());

  const tk::Bytes factory = tk::slice(d.flash(), kAppAddr, 8192);
  const ble::Bytes image = app_image(1000, 0xCB, 3);
  // The header packet in three writes.
  EXPECT_EQ(up.send(packet(1, header(1000, image_crc(image))), 20), answer(1, 0, 0));
  ble::Bytes first(image.begin(), image.begin() + 512), rest(image.begin() + 512, image.end());
  EXPECT_EQ(up.send(packet(2, first)), answer(2, 0, 512));
  EXPECT_EQ(up.send(packet(2, rest)), answer(2, 0, 1000));
  EXPECT_EQ(up.send(packet(3, {})), answer(3, 0));
  EXPECT_TRUE(d.expect_lines(
      kUart0, {"OTA process start from beginning.", "50%", "100%", "CRC verify success."}));

  tk::Bytes flash = d.flash();
  EXPECT_EQ(tk::slice(flash, 0x84000, 1000), image);
  EXPECT_EQ(tk::slice(flash, 0x84000 + 1000, 8192 - 1000), tk::Bytes(8192 - 1000, 0xFF));
  EXPECT_EQ(word_at(flash, 0xF8000), 0xDEADCAFEu);
  EXPECT_EQ(word_at(flash, 0xF8004), 0x84000u);
  EXPECT_EQ(word_at(flash, 0xF8008), 0xCBu);

  EXPECT_EQ(up.send(packet(4, {})), answer(4, 0));
  // The progress ended at 100% with the image: no line above it follows.
  EXPECT_TRUE(d.expect_lines(kUart0, {"Apollo will disconnect BLE link in 500ms."}));
  EXPECT_TRUE(d.wait_output(kUart0, "Current Work Mode: LoRaWAN.\r\n", sec(5)))
      << "the module started again";
  EXPECT_TRUE(phone.central.wait([&] { return !phone.central.connected(); }, sec(5)));
  // The bootloader installed it over the old application and emptied the
  // descriptor.
  EXPECT_NE(tk::slice(factory, 0, 1000), image);
  flash = d.flash();
  EXPECT_EQ(tk::slice(flash, kAppAddr, 1000), image);
  EXPECT_TRUE(registered(flash).empty());
  EXPECT_EQ(uart_reply(d, "AT"), "OK\r\n");
}

TEST(TarnelkaBleUpdate, BadPacketsAndImagesAreRefusedAndNothingOutsideTheStagingIsWritten) {
  UpdateBench bench;
  auto& [w, d, phone, up] = bench;
  ASSERT_TRUE(bench.connect());
  const tk::Bytes before = d.flash();
  const struct {
    const char* what;
    ble::Bytes write;
    ble::Bytes reply;
  } cases[] = {
      {"a write of two bytes", {0x05, 0x00}, answer(1, 3)},
      {"data before any header", packet(2, ble::Bytes(16, 0xAA)), answer(2, 7, 0)},
      {"verify before any header", packet(3, {}), answer(3, 1)},
      {"a bad packet CRC", packet(1, header(100, 0), false), answer(1, 1)},
      {"a short header", packet(1, ble::Bytes(40, 0)), answer(1, 2)},
      {"external storage", packet(1, header(100, 0, 1)), answer(1, 5)},
      {"one byte over the staging range", packet(1, header(425985, 0)), answer(1, 5)},
      {"the staging range of earlier firmware", packet(1, header(458752, 0)), answer(1, 5)},
      {"a write announcing a packet longer than the buffer",
       part(packet(2, ble::Bytes(600, 1)), 0, 244), answer(2, 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(up.send(c.write), c.reply) << c.what;
  EXPECT_TRUE(d.wait_line(kUart0, "Not enough OTA space allocated!", sec(2)));

  // The largest image is taken (the staging range ends at the MAC's counter
  // area, below the second copy of the settings); data beyond its length is
  // refused.
  EXPECT_EQ(up.send(packet(1, header(425984, 0))), answer(1, 0, 0));
  EXPECT_EQ(up.send(packet(2, ble::Bytes(16, 0x5A))), answer(2, 0, 16));
  const tk::Bytes after = d.flash();
  EXPECT_EQ(tk::slice(after, 0, 0x84000), tk::slice(before, 0, 0x84000));
  EXPECT_EQ(tk::slice(after, 0xEC000, 0x14000), tk::slice(before, 0xEC000, 0x14000));

  // The link lost in the middle of an update.
  ASSERT_TRUE(phone.central.disconnect());
  EXPECT_TRUE(d.wait_line(kUart0, "OTA process is unexpectedly failed.", sec(3)));
  EXPECT_TRUE(d.wait_line(kUart0, "Disconnected.", sec(3)));
  EXPECT_EQ(uart_reply(d, "AT"), "OK\r\n");
}

// Sends the header of `img` (with `crc` as its image CRC) and then its data
// in packets of 512 bytes, the first `first` bytes on their own when not 0;
// stops after `upto` bytes. Whether every reply was a success.
bool send_image(Updater& up, const ble::Bytes& img, uint32_t crc, size_t upto = SIZE_MAX,
                size_t first = 0) {
  if (up.send(packet(1, header(static_cast<uint32_t>(img.size()), crc))) != answer(1, 0, 0))
    return false;
  const size_t end = std::min(upto, img.size());
  for (size_t at = 0; at < end;) {
    const size_t n = std::min<size_t>(at == 0 && first ? first : 512, end - at);
    if (up.send(packet(2, part(img, at, n))) != answer(2, 0, static_cast<uint32_t>(at + n)))
      return false;
    at += n;
  }
  return true;
}

// A packet whose length cannot hold its CRC, or a write too short for a
// packet's start, is answered with the length status for its command, and
// the service goes on with the next packet.
TEST(TarnelkaBleUpdate, EveryPacketLengthIsCheckedAndABadOneAnsweredWithItsStatus) {
  UpdateBench bench;
  auto& [w, d, phone, up] = bench;
  ASSERT_TRUE(bench.connect());
  const struct {
    ble::Bytes write;
    ble::Bytes reply;
  } cases[] = {
      {{0x03, 0x00, 0x02, 0xAA, 0xBB, 0xCC}, answer(2, 3)},
      {{0x03, 0x00, 0x01, 0xAA, 0xBB, 0xCC}, answer(1, 3)},
      {{0x02, 0x00, 0x03, 0xAA, 0xBB}, answer(3, 3)},
      {{0x01, 0x00, 0x04, 0xAA}, answer(4, 3)},
      {{0x00, 0x00, 0x02}, answer(2, 3)},
      {{0x03, 0x00}, answer(1, 3)},
      {{0x03}, answer(1, 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(up.send(c.write), c.reply) << ::testing::PrintToString(c.write);
    // The next packet is taken whole.
    EXPECT_EQ(up.send(packet(3, {})), answer(3, 1)) << ::testing::PrintToString(c.write);
  }
  EXPECT_EQ(up.send(packet(1, header(100, 0))), answer(1, 0, 0));
  EXPECT_TRUE(d.wait_line(kUart0, "OTA process start from beginning.", sec(2)));
}

// VERIFY succeeds only for a header's whole image: not for an empty one,
// not after part of it (even with a CRC over that part), and the image
// registered carries its own metadata, not the last image's.
TEST(TarnelkaBleUpdate, OnlyAWholeImageWithItsCrcIsVerifiedAndRegistered) {
  UpdateBench bench;
  auto& [w, d, phone, up] = bench;
  ASSERT_TRUE(bench.connect());

  EXPECT_EQ(up.send(packet(1, header(0, 0))), answer(1, 2)) << "an empty image";
  EXPECT_EQ(up.send(packet(3, {})), answer(3, 1));

  const ble::Bytes big = app_image(20000, 0xCB, 1);
  EXPECT_TRUE(send_image(up, big, image_crc(part(big, 0, 512)), 512));
  EXPECT_EQ(up.send(packet(3, {})), answer(3, 1)) << "512 of 20000 bytes";
  EXPECT_TRUE(send_image(up, big, image_crc(big), 20000 - 512));
  EXPECT_EQ(up.send(packet(3, {})), answer(3, 1)) << "all but the last packet";
  EXPECT_TRUE(d.wait_line(kUart0, "CRC verify failed.", sec(2)));
  EXPECT_TRUE(registered(d.flash()).empty());

  const ble::Bytes a = app_image(600, 0xCB, 2), b = app_image(600, 0x5A, 3);
  EXPECT_TRUE(send_image(up, a, image_crc(a)));
  EXPECT_EQ(up.send(packet(3, {})), answer(3, 0));
  // The second image's metadata comes in a first packet of 16 bytes.
  EXPECT_TRUE(send_image(up, b, image_crc(b), SIZE_MAX, 16));
  EXPECT_EQ(up.send(packet(3, {})), answer(3, 0));
  const tk::Bytes flash = d.flash();
  // The second header withdrew the first image's registration: only the
  // image the area now holds is registered.
  const std::vector<std::pair<uint32_t, uint32_t>> want = {{kStagingAddr, 0x5A}};
  EXPECT_EQ(registered(flash), want);
  EXPECT_EQ(tk::slice(flash, kStagingAddr, 600), b);
}

// A module booted once, so that a start from its flash writes nothing:
// the flash operations an update takes are then the only ones counted by
// the launcher's failure knob.
tk::Bytes booted_flash() {
  World w;
  Device& d = tk::start(w, "m");
  EXPECT_EQ(uart_reply(d, "AT"), "OK\r\n");
  return d.flash();
}

// Image A verified and registered; then image B over the same staging area
// fails, in its VERIFY (its data differ from its header's CRC) or in its
// registration (the flash refuses the descriptor write; the phone and UART0
// are told). After the reset that follows, the application is still the one
// the module had: neither B nor A (whose bytes B's header erased) is
// installed, and nothing is left registered. A B that verifies is installed.
TEST(TarnelkaBleUpdate, AnImageThatFailedVerifyOrRegistrationIsNeverInstalled) {
  const tk::Bytes booted = booted_flash();
  const ble::Bytes a = app_image(6000, 0x11, 8), b = app_image(7000, 0x22, 9);
  // Flash operations from the start: A's header erases one page, its data
  // programs one, its registration one; B's header withdraws A's
  // registration (the descriptor page erased, erased again by the OTA
  // descriptor's initialisation, its magic programmed) and erases one page,
  // its data programs one. The next operation is B's registration.
  constexpr int kBeforeBsRegistration = 8;
  enum class End { kVerifyFails, kRegistrationFails, kVerified };
  const struct {
    const char* what;
    End end;
    bool power_cycle;  // else the phone's reset command
  } cases[] = {
      {"B fails its VERIFY, the phone resets", End::kVerifyFails, false},
      {"B fails its VERIFY, power cycle", End::kVerifyFails, true},
      {"B's registration fails, power cycle", End::kRegistrationFails, true},
      {"B verified, the phone resets", End::kVerified, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    systest::DeviceOptions o = tk::with_flash(booted);
    if (c.end == End::kRegistrationFails)
      o.extra_args = {"--flash-fail-after", std::to_string(kBeforeBsRegistration)};
    UpdateBench bench(o);
    auto& [w, d, phone, up] = bench;
    ASSERT_EQ(d.flash_counters().erases + d.flash_counters().programs, 0u) << "a quiet start";
    const tk::Bytes factory = tk::slice(d.flash(), kAppAddr, 8192);
    ASSERT_TRUE(bench.connect());
    ASSERT_TRUE(send_image(up, a, image_crc(a)));
    ASSERT_EQ(up.send(packet(3, {})), answer(3, 0));
    ASSERT_EQ(registered(d.flash()).size(), 1u);

    ASSERT_TRUE(send_image(up, b, image_crc(b) ^ (c.end == End::kVerifyFails ? 1 : 0)));
    d.take(kUart0);
    switch (c.end) {
      case End::kVerifyFails:
        EXPECT_EQ(up.send(packet(3, {})), answer(3, 1));
        EXPECT_TRUE(d.wait_line(kUart0, "CRC verify failed.", sec(2)));
        break;
      case End::kRegistrationFails:
        EXPECT_EQ(up.send(packet(3, {})), answer(3, 7));
        EXPECT_TRUE(d.wait_line(kUart0, "OTA image registration failed.", sec(2)));
        EXPECT_EQ(d.unread(kUart0).find("CRC verify success."), std::string::npos);
        break;
      case End::kVerified:
        EXPECT_EQ(up.send(packet(3, {})), answer(3, 0));
        EXPECT_TRUE(d.wait_line(kUart0, "CRC verify success.", sec(2)));
        break;
    }
    if (c.power_cycle) {
      d.restart();
    } else {
      EXPECT_EQ(up.send(packet(4, {})), answer(4, 0));
    }
    EXPECT_TRUE(d.wait_output(kUart0, "Current Work Mode: LoRaWAN.\r\n", sec(10)))
        << "the module started again";
    EXPECT_EQ(uart_reply(d, "AT"), "OK\r\n");
    const tk::Bytes flash = d.flash();
    EXPECT_TRUE(registered(flash).empty());
    if (c.end == End::kVerified) {
      EXPECT_EQ(tk::slice(flash, kAppAddr, b.size()), b);
    } else {
      EXPECT_EQ(tk::slice(flash, kAppAddr, 8192), factory);
    }
  }
}

// A registration the flash refuses is reported as a failure to the phone
// and on UART0, and the update counts as not done: a link lost now reports
// it as failed.
TEST(TarnelkaBleUpdate, AFailedRegistrationIsReportedAsAFailure) {
  systest::DeviceOptions o = tk::with_flash(booted_flash());
  // The image's header erases a page, its data program one; the
  // registration is the third operation.
  o.extra_args = {"--flash-fail-after", "2"};
  UpdateBench bench(o);
  auto& [w, d, phone, up] = bench;
  ASSERT_TRUE(bench.connect());
  const ble::Bytes img = app_image(300, 0xCB, 4);
  ASSERT_TRUE(send_image(up, img, image_crc(img)));
  d.take(kUart0);
  EXPECT_EQ(up.send(packet(3, {})), answer(3, 7));
  EXPECT_TRUE(d.wait_line(kUart0, "OTA image registration failed.", sec(2)));
  EXPECT_EQ(d.unread(kUart0).find("CRC verify success."), std::string::npos);
  EXPECT_TRUE(registered(d.flash()).empty());
  ASSERT_TRUE(phone.central.disconnect());
  EXPECT_TRUE(d.wait_line(kUart0, "OTA process is unexpectedly failed.", sec(3)));
}

// A write that announces a packet longer than the service's buffer is
// answered with the buffer status and dropped alone: the phone's next write
// starts a new packet and is answered at once, whatever was announced.
TEST(TarnelkaBleUpdate, AfterAnOverlongPacketTheNextWriteStartsANewPacket) {
  UpdateBench bench;
  auto& [w, d, phone, up] = bench;
  ASSERT_TRUE(bench.connect());
  const struct {
    const char* what;
    ble::Bytes write;
  } cases[] = {
      {"one byte over the buffer, in a long write", part(packet(2, ble::Bytes(525, 7)), 0, 244)},
      {"600 bytes, the first write of them", part(packet(2, ble::Bytes(600, 1)), 0, 244)},
      {"the largest length, its header alone", {0xFF, 0xFF, 0x02}},
      {"the largest length, a short write", {0xFF, 0xFF, 0x01, 0x00, 0x01, 0x02}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(up.send(c.write), answer(c.write[2], 4));
    // Retried at once: the verify of no image, then a header.
    EXPECT_EQ(up.send(packet(3, {})), answer(3, 1));
    EXPECT_EQ(up.send(packet(1, header(100, 0))), answer(1, 0, 0));
  }
  EXPECT_EQ(uart_reply(d, "AT"), "OK\r\n");
}

// Updates good, bad, partial and cut by power, one after another on one
// module: after each reset or power cycle the module starts, with the
// application the chip's bootloader installed (the newest whole image
// verified) or the one it had.
TEST(TarnelkaBleUpdate, NoUpdateLeavesAModuleThatDoesNotStart) {
  UpdateBench bench;
  auto& [w, d, phone, up] = bench;
  auto app = [&](size_t n) { return tk::slice(d.flash(), kAppAddr, n); };
  auto started = [&](const char* what) {
    EXPECT_TRUE(d.wait_output(kUart0, "Current Work Mode: LoRaWAN.\r\n", sec(10)))
        << what << ": the module started";
    EXPECT_EQ(uart_reply(d, "AT"), "OK\r\n") << what;
    EXPECT_EQ(d.log().find("does not start"), std::string::npos) << what;
    EXPECT_TRUE(registered(d.flash()).empty()) << what;
  };
  auto open = [&] {
    if (phone.central.connected())
      phone.central.wait([&] { return !phone.central.connected(); }, sec(10));
    return phone.connect() && up.open();
  };
  auto reset_by_phone = [&] {
    EXPECT_EQ(up.send(packet(4, {})), answer(4, 0));
    EXPECT_TRUE(d.wait_line(kUart0, "Apollo will disconnect BLE link in 500ms."));
  };
  const tk::Bytes factory = app(8192);
  const ble::Bytes a = app_image(9000, 0x11, 5), b = app_image(17000, 0x22, 6),
                   c = app_image(4000, 0x33, 7);

  // A bad image: its data differs from the header's CRC.
  ASSERT_TRUE(open());
  ASSERT_TRUE(send_image(up, a, image_crc(a) ^ 1));
  EXPECT_EQ(up.send(packet(3, {})), answer(3, 1));
  reset_by_phone();
  started("a bad image");
  EXPECT_EQ(app(8192), factory);

  // Half an image, then the reset command.
  ASSERT_TRUE(open());
  ASSERT_TRUE(send_image(up, a, image_crc(a), 4608));
  reset_by_phone();
  started("half an image");
  EXPECT_EQ(app(8192), factory);

  // The supply cut in the middle of the transfer.
  ASSERT_TRUE(open());
  ASSERT_TRUE(send_image(up, a, image_crc(a), 4608));
  d.restart();
  started("power cut during the transfer");
  EXPECT_EQ(app(8192), factory);

  // The supply cut after a good image verified: the bootloader installs it
  // at the power-on.
  ASSERT_TRUE(open());
  ASSERT_TRUE(send_image(up, a, image_crc(a)));
  EXPECT_EQ(up.send(packet(3, {})), answer(3, 0));
  d.restart();
  started("power cut after the verify");
  EXPECT_EQ(app(a.size()), a);

  // A good image and the reset command.
  ASSERT_TRUE(open());
  ASSERT_TRUE(send_image(up, b, image_crc(b)));
  EXPECT_EQ(up.send(packet(3, {})), answer(3, 0));
  reset_by_phone();
  started("a good image");
  EXPECT_EQ(app(b.size()), b);

  // A verified image whose staging area the next header erased, and the
  // supply cut in that next transfer: the registration is no longer whole.
  ASSERT_TRUE(open());
  ASSERT_TRUE(send_image(up, c, image_crc(c)));
  EXPECT_EQ(up.send(packet(3, {})), answer(3, 0));
  ASSERT_TRUE(send_image(up, a, image_crc(a), 1024));
  d.restart();
  started("power cut in a transfer after a verified image");
  EXPECT_EQ(app(b.size()), b);
}

}  // namespace

namespace {

// Notifications are on from the start of a connection; a phone that turns
// them off gets no replies (the module drops them) until it turns them on.
TEST(TarnelkaBle, RepliesFollowTheNotificationSetting) {
  World w;
  Device& d = tk::start(w, "m");
  Phone phone(w, kPhone);
  ASSERT_TRUE(phone.connect());
  uint32_t disc = phone.central.discover();
  ASSERT_TRUE(phone.central.wait([&] { return phone.central.done(disc); }, sec(5)));
  phone.serial.tx =
      phone.central.characteristic(ble::uuid128("6E400003-B5A3-F393-E0A9-E50E24DCCA9E"));
  phone.serial.rx =
      phone.central.characteristic(ble::uuid128("6E400002-B5A3-F393-E0A9-E50E24DCCA9E"));
  ASSERT_TRUE(phone.serial.tx && phone.serial.rx);
  EXPECT_EQ(phone.command("AT\r\n"), "OK\r\n") << "without a CCC write";

  uint32_t off = phone.central.subscribe(phone.serial.tx->value_handle, 0);
  ASSERT_TRUE(phone.central.wait([&] { return phone.central.done(off); }, sec(2)));
  phone.central.notifications().clear();
  uint32_t wr = phone.central.write(phone.serial.rx->value_handle, bytes("AT+VER=?\r\n"));
  ASSERT_TRUE(phone.central.wait([&] { return phone.central.done(wr); }, sec(2)));
  w.run_for(sec(1));
  EXPECT_TRUE(phone.central.notifications().empty());

  uint32_t on = phone.central.subscribe(phone.serial.tx->value_handle, 1);
  ASSERT_TRUE(phone.central.wait([&] { return phone.central.done(on); }, sec(2)));
  EXPECT_EQ(phone.command("AT\r\n"), "OK\r\n");
  EXPECT_EQ(uart_reply(d, "AT"), "OK\r\n");
}

}  // namespace

namespace {

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A wired host on UART0 one line ahead (a short query asked again at each
// answer's OK, one more always waiting) and a phone that writes twenty
// lines at once: every phone line is answered while the host is still at
// it, not once it stops. (Answers go out on every AT port, the phone's
// link too: a host asking for the command list again and again fills the
// link with its answers, and the phone's lines then wait for room. The
// link takes about two answers a second, and the phone's lines take turns
// with the host's, one line each: twenty phone lines need some thirty
// seconds.)
TEST(TarnelkaBle, ThePhoneIsAnsweredWhileUart0IsKeptBusy) {
  World w;
  Device& d = tk::start(w, "m");
  Phone phone(w, kPhone);
  ASSERT_TRUE(phone.connect());
  ASSERT_TRUE(phone.open_serial());
  w.run_for(systest::ms(200));
  phone.central.notifications().clear();
  d.take(kUart0);
  const systest::time_us end = w.now() + sec(45);
  size_t scanned = 0;
  int phone_lines = 0;
  d.write(kUart0, "AT+DEVEUI=?\r\nAT+DEVEUI=?\r\n");
  while (w.now() < end) {
    int oks = 0;
    w.run_until(
        [&] {
          const std::string out = d.output(kUart0);
          for (size_t at = out.find("\nOK\r\n", scanned); at != std::string::npos;
               at = out.find("\nOK\r\n", at + 1)) {
            ++oks;
            scanned = at + 1;
          }
          return oks > 0;
        },
        end - w.now());
    for (int i = 0; i < oks; ++i) d.write(kUart0, "AT+DEVEUI=?\r\n");
    if (phone_lines == 0 && w.now() > end - sec(43)) {
      for (; phone_lines < 20; ++phone_lines) phone.send("AT+VER=?\r\n");
    }
  }
  ASSERT_EQ(phone_lines, 20);
  // Still busy: the host's last lines are being answered.
  EXPECT_FALSE(d.quiet(kUart0, systest::ms(100)));
  EXPECT_EQ(count_of(phone.notified(), "AT+VER="), 20) << phone.notified().substr(0, 400);
}

}  // namespace

namespace {

// Twenty frames sent to a Tarnelka in P2P mode while a host on UART0 has
// hundreds of short lines waiting (each answer's word and its line end are
// two writes) and a phone is connected: the event
// line of each frame is printed on every AT port (UART0, UART1 and the
// phone's link) and never lands inside a line of an answer there. A
// Brisola-T sends.
TEST(TarnelkaBle, EventLinesNeverSplitAnAnswerOnAnyPort) {
  World w;
  Device& rx = tk::start(w, "rx");
  systest::DeviceOptions o;
  o.image = "brisola-t";
  o.ports = {2};
  o.pins = {{"PB12", 1}};
  Device& tx = w.start("tx", o);
  ASSERT_TRUE(tx.wait_line(2, "Current Work Mode: LoRaWAN.", sec(3)));
  for (auto [d, port] : {std::pair<Device*, int>{&rx, kUart0}, {&tx, 2}}) {
    d->write(port, "AT+NWM=0\r\n");
    ASSERT_TRUE(d->wait_output(port, "OK", sec(1)));
    ASSERT_TRUE(d->wait_line(port, "Current Work Mode: LoRa P2P.", sec(3)));
    d->write(port, "AT+P2P=869100000:9:125:1:10:14\r\n");
    ASSERT_TRUE(d->wait_line(port, "OK", sec(3)));
  }
  // UART1 starts in custom mode; its escape line puts it in AT mode.
  rx.write(tk::kUart1, "AT+ATM\r\n");
  ASSERT_TRUE(rx.wait_line(tk::kUart1, "OK", sec(3)));
  Phone phone(w, kPhone);
  ASSERT_TRUE(phone.connect());
  ASSERT_TRUE(phone.open_serial());
  rx.write(kUart0, "AT+PRECV=65534\r\n");
  ASSERT_TRUE(rx.wait_line(kUart0, "OK", sec(3)));
  w.run_for(systest::ms(200));
  phone.central.notifications().clear();
  const size_t uart0_from = rx.output(kUart0).size();
  const size_t uart1_from = rx.output(tk::kUart1).size();
  constexpr int kFrames = 20;
  for (int i = 0; i < kFrames; ++i) {
    std::string load;
    for (int k = 0; k < 300; ++k) load += "AT\r\n";
    rx.write(kUart0, load);
    w.run_for(systest::ms(150 + 20 * (i % 5)));
    char payload[16];
    std::snprintf(payload, sizeof payload, "C0DE%04X", i);
    tx.write(2, std::string("AT+PSEND=") + payload + "\r\n");
    ASSERT_TRUE(tx.wait_line(2, "+EVT:TXP2P DONE", sec(3)));
    w.run_for(sec(2));
  }
  w.run_for(sec(3));
  const std::string outs[] = {rx.output(kUart0).substr(uart0_from),
                              rx.output(tk::kUart1).substr(uart1_from), phone.notified()};
  const char* names[] = {"UART0", "UART1", "phone"};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(names[k]);
    const std::string& out = outs[k];
    EXPECT_EQ(count_of(out, "+EVT:RXP2P:"), kFrames);
    for (size_t at = out.find("+EVT:RXP2P:"); at != std::string::npos;
         at = out.find("+EVT:RXP2P:", at + 1)) {
      EXPECT_TRUE(at == 0 || out[at - 1] == '\n') << out.substr(at > 80 ? at - 80 : 0, 160);
    }
  }
}

}  // namespace
