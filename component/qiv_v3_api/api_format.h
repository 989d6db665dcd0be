// Number texts shared by String and Print.
#pragma once

#include <stdint.h>

// Longest text of a 32-bit number: 32 binary digits, a sign, the terminator.
#define API_NUMBER_TEXT_SIZE 34

// `long` and `unsigned long` of the user API are 32 bits wide, as on the
// chips, whatever the host's: a value is taken modulo 2^32, as the chips'
// arithmetic leaves it (0UL - 2 is 4294967294, an elapsed time computed
// across a counter's wrap is the chip's small difference). A 64-bit host's
// LONG_MAX is no value a chip's long can hold; INT32_MAX and UINT32_MAX are
// the chips' limits.
inline int32_t api_long32(long value) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(value)));
}
inline uint32_t api_ulong32(unsigned long value) { return static_cast<uint32_t>(value); }

// Writes the number in `base` (2 to 36; any other base is taken as 10) with
// lower-case digits and returns its length. A negative value is written with
// a '-' in base 10 and as its 32-bit two's complement in any other base.
unsigned int api_format_signed(char *out, int32_t value, unsigned int base);
unsigned int api_format_unsigned(char *out, uint32_t value, unsigned int base);
