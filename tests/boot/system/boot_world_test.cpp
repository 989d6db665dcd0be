// The module (the bootloader, and the application it starts) on its serial
// line in a world, in virtual time: the commands byte for byte, a terminal
// that sends the moment an answer has arrived, and power cuts while the
// bootloader rewrites its flags. Transfers with lrzsz's sb, a program paced
// by the wall clock, are in boot_system_test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qiv_products.h"
#include "stm32_appfile.h"
#include "systest/world.h"

using namespace systest;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kLine = 2;  // USART2: the bootloader's line, the application's UART2
constexpr uint32_t kFlashBase = QIV_STM32WLE5_FLASH_BASE;
constexpr uint32_t kBootFlag = QIV_STM32WLE5_BOOT_FLAGS_ADDR, kUpdateFlag = kBootFlag + 4;
constexpr uint32_t kVersion = QIV_STM32WLE5_BOOT_VERSION_ADDR;
constexpr uint32_t kRun = 0x5A5A5A5A, kRequested = 0x01010101;
const std::string kBanner = "<BOOT MODE>\r\n";
const std::string kVersionLine = "QIV_BOOT_0.8_STM32WLE5CC\r\n";
const std::string kStop = "Stop Boot Mode\r\n";
const std::string kJumpFailed = "Jump failed. No legal application detected.\r\n";

uint32_t word_at(const Bytes& flash, uint32_t addr) {
  uint32_t v = 0;
  if (addr - kFlashBase + 4 <= flash.size()) std::memcpy(&v, &flash[addr - kFlashBase], 4);
  return v;
}

void set_word(Bytes& flash, uint32_t addr, uint32_t v) {
  std::memcpy(&flash[addr - kFlashBase], &v, 4);
}

// The flash of a module as it ships with application `app`: erased, the boot
// flag set to start the application, its application file in the area.
Bytes shipped_flash(const std::string& app) {
  Bytes flash(QIV_STM32WLE5_FLASH_SIZE, 0xFF);
  set_word(flash, kBootFlag, kRun);
  const Bytes file = stm32sim::make_app_file(app);
  std::copy(file.begin(), file.end(),
            flash.begin() + (QIV_STM32WLE5_APPLICATION_ADDR - kFlashBase));
  return flash;
}

// The module on `flash` (none: a new module, whose flash file the program
// makes), with the world carrying its line.
Device& start_module(World& w, const std::string& name, const Bytes& flash,
                     const std::vector<std::string>& extra = {}) {
  DeviceOptions o;
  o.image = "qiv-boot";
  o.ports = {kLine};
  o.initial_flash = flash;
  o.extra_args = {"--reset-image", "qiv-boot"};
  o.extra_args.insert(o.extra_args.end(), extra.begin(), extra.end());
  return w.start(name, o);
}

// The module's line as a terminal on a real line has it: the world hands on
// what the chip writes when its last bit has left the line, and the terminal
// sends its next line at that moment, no earlier and no later.
class Terminal {
 public:
  Terminal(World& w, Device& d) : w_(w), d_(d) {}

  void send(const std::string& bytes) { d_.write(kLine, bytes); }

  // Everything that came until `end` has (inclusive) and has crossed the
  // line; then it is now the moment its last byte arrived. On a time-out,
  // what came.
  std::string until(const std::string& end, time_us timeout = sec(3), bool* found = nullptr) {
    const bool got =
        w_.run_until([&] { return d_.unread(kLine).find(end) != std::string::npos; }, timeout);
    if (found) *found = got;
    const time_us crossed = line_free();
    if (got && !end.empty()) {
      EXPECT_LE(w_.now(), crossed) << "the terminal would send later than the answer arrived";
    }
    if (crossed > w_.now()) w_.run_until(crossed);
    return d_.take(kLine);
  }

  // Nothing comes during `span`.
  testing::AssertionResult quiet(time_us span = ms(300)) { return d_.quiet(kLine, span); }

 private:
  // When the last byte written so far arrived (each chunk is stamped with
  // the moment its last bit left the line).
  time_us line_free() const {
    time_us last = 0;
    for (const OutputChunk& c : d_.chunks(kLine)) last = std::max(last, c.t);
    return last;
  }

  World& w_;
  Device& d_;
};

// The answer ends the text that came, with nothing else before it.
void expect_boot_mode(Terminal& t) {
  bool found = false;
  const std::string got = t.until(kBanner, sec(8), &found);
  ASSERT_TRUE(found) << ::testing::PrintToString(got);
  EXPECT_EQ(got.substr(got.size() - kBanner.size()), kBanner);
}

TEST(BootWorld, CommandsOnTheLine) {
  World w;
  Device& d = start_module(w, "module", {});
  Terminal t(w, d);
  expect_boot_mode(t);
  // A new module: the boot flag is set back to "run", the version record is
  // in place for the applications.
  const Bytes flash = d.flash();
  EXPECT_EQ(word_at(flash, kBootFlag), kRun);
  EXPECT_EQ(word_at(flash, kUpdateFlag), 0xFFFFFFFFu);
  EXPECT_EQ(std::string(flash.begin() + (kVersion - kFlashBase),
                        flash.begin() + (kVersion - kFlashBase) + 32),
            std::string("QIV_BOOT_0.8_STM32WLE5CC\0\0\0\0\0\0\0\0", 32));

  const std::string NS = "AT not support.\r\n";
  struct Case {
    std::string line;
    std::string answer;  // "" : no answer at all
  } cases[] = {
      {"at+version\r", kVersionLine},
      {"at+ver=?\r", kVersionLine},
      {"at+bootver=?\r", kVersionLine},
      {"AT+VERSION\r\n", kVersionLine},
      {"at+bootstatus\r", "Boot Mode\r\n"},
      {"AT+BOOTSTATUS\r", "Boot Mode\r\n"},
      {"at+foo\r", NS},
      {"at+" + std::string(100, 'x') + "\r", NS},
      {std::string(100, 'y') + "at+version\r", ""},
      {std::string("\x01\x02\xff\x00zz\r", 7), ""},
      {"At+run\r", ""},
      {"hello\r\n", ""},
      {"at+run\r", kStop + kJumpFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    t.send(c.line);
    if (c.answer.empty()) {
      // Silence, and the loop still serves the next line.
      EXPECT_TRUE(t.quiet());
      t.send("at+bootstatus\r");
      EXPECT_EQ(t.until("Boot Mode\r\n"), "Boot Mode\r\n");
    } else {
      EXPECT_EQ(t.until(c.answer), c.answer);
    }
  }
  t.send("at+reset\r");
  EXPECT_EQ(t.until(kBanner, sec(5)), kBanner);
}

// A terminal that sends its next command the moment the last byte of an
// answer has come, with no pause at all: the command is taken every time,
// by the bootloader (which polls its line and loses what comes while it
// still transmits) as by the application.
TEST(BootWorld, ACommandSentAsTheAnswerArrivesIsTaken) {
  struct Case {
    std::string app;  // "": a new module, in boot mode
    std::string ready, command, answer;
  } cases[] = {
      {"", kBanner, "at+bootstatus\r", "Boot Mode\r\n"},
      {"brisola-e", "Brisola-E", "AT\r\n", "OK\r\n"},
  };
  constexpr int kRounds = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    World w;
    Device& d = start_module(w, "module", c.app.empty() ? Bytes{} : shipped_flash(c.app));
    Terminal t(w, d);
    bool found = false;
    std::string got = t.until(c.ready, sec(8), &found);
    ASSERT_TRUE(found) << ::testing::PrintToString(got) << d.log();
    w.run_for(ms(300));  // the rest of the start-up
    t.until("", 0);
    int answered = 0;
    for (int i = 0; i < kRounds; ++i) {
      t.send(c.command);
      got = t.until(c.answer, sec(3), &found);
      if (!found) break;
      EXPECT_EQ(got, c.answer) << "round " << i;
      ++answered;
    }
    EXPECT_EQ(answered, kRounds) << "left: " << ::testing::PrintToString(got);
  }
}

// A module reset with an update pending (an intact older application in the
// area) is put in boot mode; the supply is cut during the bootloader's
// rewrite of the flags at its start, at every flash operation and halfway
// through each. It starts again in boot mode and never starts the old
// application: the update stays pending.
TEST(BootWorld, PowerCutWhileTheFlagsAreRewrittenKeepsAPendingUpdate) {
  Bytes made;
  {
    World w;
    Device& d = start_module(w, "module", shipped_flash("saffrond"));
    ASSERT_TRUE(d.wait_output(kLine, "Saffrond", sec(8))) << d.log();
    w.run_for(ms(300));
    d.kill();
    made = d.flash();
  }
  struct Case {
    const char* name;
    bool copy_written;  // a start of this bootloader has written the flags before
    int ops;            // flash operations of the rewrite
  } cases[] = {{"flags never written by this bootloader", false, 5},
               {"flags written before", true, 2}};
  for (const auto& c : cases) {
    for (int op = 0; op < c.ops; ++op) {
      for (const char* part : {"", ":50"}) {
        const std::string cut = std::to_string(op) + part;
        SCOPED_TRACE(std::string(c.name) + ", --flash-cut-after " + cut);
        World w;
        Bytes flash = made;
        set_word(flash, kBootFlag, 0x5A5A5AFF);
        set_word(flash, kUpdateFlag, kRequested);
        if (c.copy_written) {
          Device& first = start_module(w, "first", flash);
          Terminal t(w, first);
          expect_boot_mode(t);
          first.kill();
          flash = first.flash();
          set_word(flash, kBootFlag, 0x5A5A5AFF);
          set_word(flash, kUpdateFlag, kRequested);
        }
        Device& d = start_module(w, "module", flash, {"--flash-cut-after", cut});
        Terminal t(w, d);
        expect_boot_mode(t);
        t.send("at+run\r");
        bool found = false;
        const std::string got = t.until(kJumpFailed, sec(3), &found);
        EXPECT_EQ(got, kStop + kJumpFailed) << d.log();
        d.kill();
        EXPECT_EQ(word_at(d.flash(), kUpdateFlag), kRequested);
      }
    }
  }
}

}  // namespace
