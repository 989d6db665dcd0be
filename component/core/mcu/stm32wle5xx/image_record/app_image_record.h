// The record an STM32WLE5 application image carries for the bootloader, so
// that an image cut short or damaged on its way into flash is never started.
//
// An image linked for the chip begins with its vector table (the initial
// stack pointer, the reset handler, then the exception and interrupt
// handlers), so the record cannot sit among the first words. It has a slot
// of its own past the table: the chip's 16 core and 62 peripheral vectors
// take 0x138 bytes, and 0x200 is the size of a table the vector table
// register can hold at the application's start. The image reserves the slot
// (the record below, length and CRC still open); the build writes the
// image's length and CRC-32 into the binary it makes of the image.
#pragma once

#include <stdint.h>

// Offset of the record from the start of the image.
#define APP_RECORD_OFFSET 0x200U
#define APP_RECORD_MAGIC 0x41564951U  // "QIVA"
// What the build leaves in the length and CRC words until it fills them.
#define APP_RECORD_UNFILLED 0xFFFFFFFFU

// Little-endian words: the magic, the image's length in bytes (from its
// first byte, record included) and the CRC-32 (IEEE 802.3) of those bytes
// with the CRC word counted as zero.
typedef struct {
  uint32_t magic;
  uint32_t length;
  uint32_t crc32;
} app_image_record_t;

// The linker section of the slot (placed at APP_RECORD_OFFSET).
#define APP_RECORD_SECTION ".qiv_app_record"
