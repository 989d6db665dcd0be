// HardwareSerial over a stand-in serial layer and configuration store.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api_fakes.h"
#include "api_hardware_serial.h"

using apifake::Port;
using apifake::world;

namespace {

bool holds_text(const String &s, const std::string &text) {
  return std::string(s.c_str(), s.length()) == text;
}

class ApiSerial : public ::testing::Test {
 protected:
  void SetUp() override { apifake::reset(); }
};

struct Line {
  SERIAL_WORD_LEN_E bits;
  SERIAL_STOP_BIT_E stop;
  SERIAL_PARITY_E parity;
};

TEST_F(ApiSerial, EveryConfigurationByte) {
  const auto W5 = SERIAL_WORD_LEN_5, W6 = SERIAL_WORD_LEN_6, W7 = SERIAL_WORD_LEN_7,
             W8 = SERIAL_WORD_LEN_8;
  const auto S1 = SERIAL_STOP_BIT_1, S2 = SERIAL_STOP_BIT_2;
  const auto N = SERIAL_PARITY_DISABLE, E = SERIAL_PARITY_EVEN, O = SERIAL_PARITY_ODD;
  const std::map<uint8_t, Line> table = {
      {0x00, {W5, S1, N}}, {0x02, {W6, S1, N}}, {0x04, {W7, S1, N}}, {0x06, {W8, S1, N}},
      {0x08, {W5, S2, N}}, {0x0A, {W6, S2, N}}, {0x0C, {W7, S2, N}}, {0x0E, {W8, S2, N}},
      {0x20, {W5, S1, E}}, {0x22, {W6, S1, E}}, {0x24, {W7, S1, E}}, {0x26, {W8, S1, E}},
      {0x28, {W5, S2, E}}, {0x2C, {W6, S2, E}}, {0x2D, {W7, S2, E}}, {0x2E, {W8, S2, E}},
      {0x30, {W5, S1, O}}, {0x32, {W6, S1, O}}, {0x34, {W7, S1, O}}, {0x36, {W8, S1, O}},
      {0x38, {W5, S2, O}}, {0x3A, {W6, S2, O}}, {0x3C, {W7, S2, O}}, {0x3E, {W8, S2, O}},
  };
  // The macros are the table's bytes.
  EXPECT_EQ(SERIAL_6E2, 0x2C);
  EXPECT_EQ(SERIAL_7E2, 0x2D);
  EXPECT_EQ(SERIAL_8N1, 0x06);
  for (int config = 0; config < 256; ++config) {
    apifake::reset();
    Serial1.begin(9600, static_cast<uint8_t>(config), ZEM_CUSTOM_MODE);
    ASSERT_EQ(world.inits.size(), 1u);
    const apifake::SerialInit &init = world.inits[0];
    auto it = table.find(static_cast<uint8_t>(config));
    const Line want = it != table.end() ? it->second : Line{W8, S1, N};
    EXPECT_EQ(init.word_length, want.bits) << config;
    EXPECT_EQ(init.stop_bits, want.stop) << config;
    EXPECT_EQ(init.parity, want.parity) << config;
    EXPECT_EQ(init.port, SERIAL_UART1);
    EXPECT_EQ(init.baud, 9600u);
    EXPECT_EQ(init.wire, SERIAL_TWO_WIRE_NORMAL_MODE);
  }
}

// The baud rate is stored for every port first, then the port is enabled
// and opened, then the mode is settled.
TEST_F(ApiSerial, BeginOnACustomModePort) {
  world.mode[SERIAL_UART1] = SERVICE_MODE_TYPE_CUSTOM;
  Serial1.begin(9600, SERIAL_7E2, ZEM_DEFAULT_MODE);
  EXPECT_EQ(world.log, (std::vector<std::string>{"baud 9600", "enable 1", "init 1"}));
  EXPECT_EQ(world.baudrate, 9600u);
  EXPECT_EQ(Serial2.getBaudrate(), 9600u) << "one baud rate for every port";
  EXPECT_EQ(world.mode[SERIAL_UART1], SERVICE_MODE_TYPE_CUSTOM);
}

TEST_F(ApiSerial, BeginInAtModeStartsTheLineEditor) {
  world.mode[SERIAL_UART1] = SERVICE_MODE_TYPE_CUSTOM;
  Serial1.begin(115200, 0x2A, ZEM_AT_MODE);
  // 115200 is already the stored rate: the record is not rewritten for it.
  EXPECT_EQ(world.log, (std::vector<std::string>{"enable 1", "init 1", "mode 1 0", "cli 1"}));
  ASSERT_EQ(world.inits.size(), 1u);
  EXPECT_EQ(world.inits[0].word_length, SERIAL_WORD_LEN_8);
  EXPECT_EQ(world.inits[0].stop_bits, SERIAL_STOP_BIT_1);
  EXPECT_EQ(world.inits[0].parity, SERIAL_PARITY_DISABLE);
}

TEST_F(ApiSerial, ModeSettlement) {
  const auto CLI = SERVICE_MODE_TYPE_CLI, CUSTOM = SERVICE_MODE_TYPE_CUSTOM;
  struct Case {
    HardwareSerial *serial;
    SERIAL_PORT port;
    uint8_t mode;
    SERVICE_MODE_TYPE stored;
    SERVICE_MODE_TYPE after;
    bool line_editor;
  };
  const std::vector<Case> cases = {
      // The factory defaults: UART0 and UART1 custom, UART2 AT.
      {&Serial0, SERIAL_UART0, ZEM_DEFAULT_MODE, CLI, CUSTOM, false},
      {&Serial1, SERIAL_UART1, ZEM_DEFAULT_MODE, CLI, CUSTOM, false},
      {&Serial2, SERIAL_UART2, ZEM_DEFAULT_MODE, CUSTOM, CLI, true},
      {&Serial, SERIAL_UART2, ZEM_DEFAULT_MODE, CLI, CLI, false},
      {&Serial2, SERIAL_UART2, ZEM_AT_MODE, CLI, CLI, false},
      {&Serial2, SERIAL_UART2, ZEM_CUSTOM_MODE, CLI, CUSTOM, false},
      {&Serial0, SERIAL_UART0, ZEM_AT_MODE, CUSTOM, CLI, true},
      {&Serial0, SERIAL_UART0, ZEM_CUSTOM_MODE, CUSTOM, CUSTOM, false},
      // Any other mode value changes nothing.
      {&Serial2, SERIAL_UART2, 3, CUSTOM, CUSTOM, false},
      {&Serial1, SERIAL_UART1, 255, CLI, CLI, false},
  };
  for (const Case &c : cases) {
    apifake::reset();
    world.mode[c.port] = c.stored;
    c.serial->begin(115200, SERIAL_8N1, c.mode);
    EXPECT_EQ(world.mode[c.port], c.after) << int(c.port) << " mode " << int(c.mode);
    const bool stored = c.after != c.stored;
    const std::string cli = "cli " + std::to_string(c.port);
    EXPECT_EQ(world.log.back() == cli, c.line_editor) << int(c.port) << " mode " << int(c.mode);
    // enable and init; the unchanged rate is not stored again.
    EXPECT_EQ(world.log.size(), 2u + (stored ? 1 : 0) + (c.line_editor ? 1 : 0));
    ASSERT_EQ(world.inits.size(), 1u);
    EXPECT_EQ(world.inits[0].port, c.port);
  }
}

TEST_F(ApiSerial, FailedModeStoreStartsNoLineEditor) {
  world.mode[SERIAL_UART0] = SERVICE_MODE_TYPE_CUSTOM;
  world.mode_set_result = -UDRV_INTERNAL_ERR;
  Serial0.begin(115200, SERIAL_8N1, ZEM_AT_MODE);
  EXPECT_EQ(world.log, (std::vector<std::string>{"enable 0", "init 0", "mode 0 0"}));
}

TEST_F(ApiSerial, TheImagesObjects) {
  struct Case {
    HardwareSerial *serial;
    SERIAL_PORT port;
  };
  for (const Case c : {Case{&Serial, SERIAL_UART2}, Case{&Serial0, SERIAL_UART0},
                       Case{&Serial1, SERIAL_UART1}, Case{&Serial2, SERIAL_UART2}}) {
    apifake::reset();
    EXPECT_EQ(c.serial->write(static_cast<uint8_t>('q')), 1);
    EXPECT_EQ(c.serial->print("rs"), 2);
    EXPECT_EQ(world.port[c.port].tx, "qrs") << int(c.port);
  }
}

TEST_F(ApiSerial, BytesInAndOut) {
  world.port[SERIAL_UART1].rx = "ab";
  EXPECT_EQ(Serial1.available(), 2);
  EXPECT_EQ(Serial1.peek(), 'a');
  EXPECT_EQ(Serial1.read(), 'a');
  EXPECT_EQ(Serial1.read(), 'b');
  EXPECT_EQ(Serial1.available(), 0);
  EXPECT_EQ(Serial1.read(), -1) << "no data";
  world.port[SERIAL_UART1].peek_result = -UDRV_NOT_BOUND;
  EXPECT_EQ(Serial1.peek(), -UDRV_NOT_BOUND);
  // A byte 0xFF reads as 255, not as "none".
  world.port[SERIAL_UART1].rx = "\xff";
  EXPECT_EQ(Serial1.read(), 255);
  Serial1.flush();
  EXPECT_EQ(world.port[SERIAL_UART1].flushes, 1);
}

TEST_F(ApiSerial, WritesToALockedPortPassOnItsResult) {
  world.port[SERIAL_UART2].locked = true;
  EXPECT_EQ(Serial.write(static_cast<uint8_t>('x')), -UDRV_TEMP_LOCKED);
  EXPECT_EQ(Serial.print("abc"), -UDRV_TEMP_LOCKED);
  EXPECT_EQ(Serial.println("abc"), -2 * UDRV_TEMP_LOCKED);
  EXPECT_EQ(Serial.printf("%d", 7), 1) << "printf returns the rendered length";
  EXPECT_EQ(world.port[SERIAL_UART2].tx, "");
}

TEST_F(ApiSerial, PrintfOfALongText) {
  const std::string text(300, 'z');
  EXPECT_EQ(Serial.printf("%s", text.c_str()), 300);
  EXPECT_EQ(world.port[SERIAL_UART2].tx, text.substr(0, 255));
}

TEST_F(ApiSerial, NullOrEmptyTextPrintsNothingAndSucceeds) {
  EXPECT_EQ(Serial.print(static_cast<const char *>(nullptr)), 0);
  EXPECT_EQ(Serial.print(""), 0);
  EXPECT_EQ(Serial.print(String("")), 0);
  EXPECT_EQ(Serial.print(String(static_cast<const char *>(nullptr))), 0);
  EXPECT_EQ(Serial.write(""), 0);
  EXPECT_EQ(Serial.println(""), 2) << "only the line end is written";
  EXPECT_EQ(world.port[SERIAL_UART2].tx, "\r\n");
}

// The ports answer 0 for a write they took whole: the user sees the count
// of bytes, as the header promises; a port without hardware takes nothing.
TEST_F(ApiSerial, WritesCountTheirBytes) {
  struct Case {
    const char *what;
    std::function<int()> op;
    int count;
  };
  const std::vector<Case> cases = {
      {"byte", [] { return Serial1.write(static_cast<uint8_t>('x')); }, 1},
      {"bytes", [] { return Serial1.write(reinterpret_cast<const uint8_t *>("abcd"), 4); }, 4},
      {"text", [] { return Serial1.print("hello"); }, 5},
      {"line", [] { return Serial1.println("hello"); }, 7},
      {"number", [] { return Serial1.print(-1234); }, 5},
      {"double", [] { return Serial1.println(2.5); }, 6},
      {"printf", [] { return Serial1.printf("%03d", 7); }, 3},
  };
  for (const Case &c : cases) {
    apifake::reset();
    EXPECT_EQ(c.op(), c.count) << c.what;
    EXPECT_EQ(world.port[SERIAL_UART1].tx.size(), static_cast<size_t>(c.count)) << c.what;
  }
  apifake::reset();
  world.port[SERIAL_UART0].no_hardware = true;
  EXPECT_EQ(Serial0.print("lost"), 0);
  EXPECT_EQ(Serial0.println("lost"), 0);
}

// A rate no UART can be opened at is refused before anything is stored or
// opened: the port, its mode and the stored rate stay as they were.
TEST_F(ApiSerial, BeginRefusesARateThePortsCannotMake) {
  for (uint32_t baud : {0u, 299u, 1000000u, 4000000000u}) {
    apifake::reset();
    world.mode[SERIAL_UART2] = SERVICE_MODE_TYPE_CUSTOM;
    Serial.begin(baud, SERIAL_8N1, ZEM_AT_MODE);
    EXPECT_TRUE(world.log.empty()) << baud;
    EXPECT_TRUE(world.inits.empty()) << baud;
    EXPECT_EQ(world.baudrate, 115200u) << baud;
    EXPECT_EQ(world.mode[SERIAL_UART2], SERVICE_MODE_TYPE_CUSTOM) << baud;
  }
  // The edges of what the ports take.
  for (uint32_t baud : {300u, 921600u}) {
    apifake::reset();
    Serial1.begin(baud, SERIAL_8N1, ZEM_CUSTOM_MODE);
    ASSERT_EQ(world.inits.size(), 1u) << baud;
    EXPECT_EQ(world.baudrate, baud);
  }
}

TEST_F(ApiSerial, BeginWithAModeOnly) {
  world.mode[SERIAL_UART1] = SERVICE_MODE_TYPE_CUSTOM;
  Serial1.begin(9600, ZEM_AT_MODE);
  ASSERT_EQ(world.inits.size(), 1u);
  EXPECT_EQ(world.inits[0].word_length, SERIAL_WORD_LEN_8);
  EXPECT_EQ(world.inits[0].stop_bits, SERIAL_STOP_BIT_1);
  EXPECT_EQ(world.inits[0].parity, SERIAL_PARITY_DISABLE);
  EXPECT_EQ(world.mode[SERIAL_UART1], SERVICE_MODE_TYPE_CLI);
  EXPECT_EQ(world.log.back(), "cli 1");
}

// end(), lock() and the port's truth value follow the port's stored lock
// state, which the serial layer and the AT interpreter obey.
TEST_F(ApiSerial, EndLockAndOpenState) {
  EXPECT_TRUE(static_cast<bool>(Serial1));
  Serial1.end();
  EXPECT_EQ(world.port[SERIAL_UART1].lock_state, SERIAL_WLOCK_DISABLED);
  EXPECT_FALSE(static_cast<bool>(Serial1));
  EXPECT_EQ(Serial1.print("x"), -UDRV_TEMP_LOCKED);
  Serial1.lock(false);
  EXPECT_EQ(world.port[SERIAL_UART1].lock_state, SERIAL_WLOCK_DISABLED)
      << "unlocking does not open a closed port";

  world.port[SERIAL_UART2].lock_state = SERIAL_WLOCK_OPEN;
  Serial2.lock(true);
  EXPECT_EQ(world.port[SERIAL_UART2].lock_state, SERIAL_WLOCK_LOCKED);
  EXPECT_FALSE(static_cast<bool>(Serial2));
  EXPECT_EQ(world.port[SERIAL_UART0].lock_state, SERIAL_WLOCK_OPEN) << "other ports untouched";
  Serial2.lock(false);
  EXPECT_EQ(world.port[SERIAL_UART2].lock_state, SERIAL_WLOCK_OPEN);
  EXPECT_TRUE(static_cast<bool>(Serial2));

  // Open by its lock state, but never opened: its writes go nowhere.
  world.port[SERIAL_UART0].no_hardware = true;
  EXPECT_EQ(world.port[SERIAL_UART0].lock_state, SERIAL_WLOCK_OPEN);
  EXPECT_FALSE(static_cast<bool>(Serial0));
}

TEST_F(ApiSerial, Password) {
  struct Case {
    const char *passwd;
    bool taken;
  };
  for (const Case c : {Case{"12345678", true}, Case{"a", true}, Case{"", false},
                       Case{"123456789", false}, Case{nullptr, false}}) {
    apifake::reset();
    EXPECT_EQ(Serial.password(c.passwd), c.taken) << (c.passwd ? c.passwd : "null");
    if (c.taken) {
      EXPECT_EQ(world.passwd, c.passwd);
    }
  }
  EXPECT_TRUE(Serial.password(String("abc")));
  EXPECT_EQ(world.passwd, "abc");
}

// Timed reads wait for each further byte up to the time-out on the
// module's clock, bytes arriving meanwhile included.
TEST_F(ApiSerial, TimedReads) {
  // A port object as the image builds them (the global ones keep what an
  // earlier test set).
  HardwareSerial s(SERIAL_UART1);
  Port &port = world.port[SERIAL_UART1];

  // The objects start without a time-out: what has arrived, no waiting.
  EXPECT_EQ(s.getTimeout(), 0u);
  port.rx = "ab";
  port.arriving[5] = "c";
  char buf[8] = {};
  EXPECT_EQ(s.readBytes(buf, sizeof buf), 2u);
  EXPECT_EQ(world.now_ms, 0u);

  // With 10 ms, a byte 5 ms later is taken, then the read gives up 10 ms
  // after it.
  s.setTimeout(10);
  EXPECT_EQ(s.readBytes(buf, sizeof buf), 1u);
  EXPECT_EQ(buf[0], 'c');
  EXPECT_EQ(world.now_ms, 15u);

  port.rx = "key=value;rest";
  EXPECT_EQ(s.readBytesUntil('=', buf, sizeof buf), 3u);
  EXPECT_EQ(std::string(buf, 3), "key");
  EXPECT_TRUE(holds_text(s.readStringUntil(';'), "value"));
  EXPECT_TRUE(holds_text(s.readString(), "rest"));

  // find() consumes up to the end of what it finds, across a partial match.
  port.rx = "xxaaab tail";
  EXPECT_TRUE(s.find("aab"));
  EXPECT_EQ(port.rx, " tail");
  EXPECT_FALSE(s.find("zz"));
  EXPECT_EQ(port.rx, "");
  port.rx = "12:34";
  EXPECT_TRUE(s.find(':'));
  EXPECT_EQ(port.rx, "34");

  // A time-out across the clock's 32-bit wrap still ends on time.
  world.now_ms = 0xFFFFFFFCull;
  port.rx = "";
  port.arriving.clear();
  EXPECT_EQ(s.readBytes(buf, 1), 0u);
  EXPECT_EQ(world.now_ms, 0xFFFFFFFCull + 10);
}

}  // namespace
