// The bootloader's own start-up decision over the images the cross-build
// makes for the chip (scripts/cross.sh writes build/cross/<image>.bin): an
// image linked for the chip, its vector table at its start, is started as
// the build wrote it; the same image cut short or damaged is not.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "boot_test_util.h"

using namespace boottest;

namespace {

std::vector<uint8_t> read_binary(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

uint32_t word(const std::vector<uint8_t>& d, size_t at) {
  uint32_t v;
  std::memcpy(&v, d.data() + at, 4);
  return v;
}

// Boots the chip with `bytes` programmed at the start of the erased
// application area and the flags saying "run".
fake::Boot boot_with(const std::vector<uint8_t>& bytes) {
  fake::power_on();
  set_flags(BOOT_FLAG_RUN_APP, kErased);
  install(bytes);
  return fake::boot(5000);
}

TEST(BootCrossImage, ImagesBuiltForTheChipStartAndACutShortOneDoesNot) {
  const char* images[] = {"brisola-t", "brisola-e", "quenlarlp-sip", "saffrond"};
  std::vector<std::string> missing;
  for (const char* image : images) {
    std::ifstream probe(std::string(QIV_CROSS_BUILD_DIR) + "/" + image + ".bin");
    if (!probe) missing.push_back(image);
  }
  if (missing.size() == std::size(images)) {
    GTEST_SKIP() << "no cross-built images in " << QIV_CROSS_BUILD_DIR
                 << " (scripts/cross.sh builds them)";
  }
  ASSERT_TRUE(missing.empty()) << "only some images were cross-built, e.g. " << missing[0];

  for (const char* image : images) {
    SCOPED_TRACE(image);
    const std::vector<uint8_t> bin =
        read_binary(std::string(QIV_CROSS_BUILD_DIR) + "/" + image + ".bin");
    ASSERT_GE(bin.size(), 1024u);
    ASSERT_LE(bin.size(), kAreaSize);
    // Linked for the chip: the vector table first (the stack pointer, then
    // the reset handler's Thumb address in the image, then the NMI
    // handler's), where a record of the bootloader's own cannot be.
    ASSERT_EQ(word(bin, 0) & 0x2FFE0000u, 0x20000000u);
    for (size_t vector : {1u, 2u}) {
      const uint32_t handler = word(bin, 4 * vector);
      EXPECT_EQ(handler & 1u, 1u) << vector;
      EXPECT_GE(handler, APP_IMAGE_ADDR) << vector;
      EXPECT_LT(handler, APP_IMAGE_ADDR + bin.size()) << vector;
    }

    fake::Boot whole = boot_with(bin);
    ASSERT_EQ(whole.outcome, fake::Outcome::Jump) << whole.output;
    EXPECT_EQ(whole.jump_address, word(bin, 4));
    EXPECT_EQ(whole.msp, word(bin, 0));
    EXPECT_EQ(app_is_valid(), 1u);

    struct Spoiled {
      const char* what;
      std::vector<uint8_t> bytes;
    };
    std::vector<Spoiled> spoiled;
    // A transfer that stopped: only the first part reached flash, the rest
    // of the area is erased.
    for (size_t kept : {size_t{4096}, bin.size() / 2, bin.size() - 8}) {
      std::vector<uint8_t> cut(bin.begin(), bin.begin() + static_cast<std::ptrdiff_t>(kept));
      spoiled.push_back({"cut short", cut});
    }
    std::vector<uint8_t> changed = bin;
    changed[changed.size() / 3] ^= 0x10;
    spoiled.push_back({"one byte changed", changed});
    for (const Spoiled& s : spoiled) {
      SCOPED_TRACE(std::string(s.what) + ", " + std::to_string(s.bytes.size()) + " bytes");
      fake::Boot b = boot_with(s.bytes);
      EXPECT_EQ(b.outcome, fake::Outcome::OutOfTime);
      EXPECT_EQ(b.output, kBootBanner);
      EXPECT_EQ(app_is_valid(), 0u);
    }
  }
}

}  // namespace
