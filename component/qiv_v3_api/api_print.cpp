/*
 * Turns text, characters and numbers into bytes for a sink, and reads bytes back from a source
 * under a time-out. Every Print path ends in write(const uint8_t*, size_t), which by default falls
 * to the one-byte virtual write. Numbers are first rendered into a stack buffer and then written
 * through print_number. Each println prints its value, then "\r\n", and adds the two results.
 * Stream's readers all go through timedRead, which polls available() and read() and gives up after
 * timeOut.
 */
#include "api_print.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "api_format.h"
#include "udrv_delay.h"
#include "udrv_rtc.h"

// Sums the per-byte results, so a negative result from the sink lowers the total rather than
// stopping the loop. A size of 0 writes nothing and returns 0.
int Print::write(const uint8_t *buffer, size_t size) {
  int total = 0;
  for (size_t i = 0; i < size; ++i) {
    total += write(buffer[i]);
  }
  return total;
}

// A null or empty text makes no call on the sink.
int Print::write(const char *str) {
  if (str == nullptr || str[0] == '\0') {
    return 0;
  }
  return write(reinterpret_cast<const uint8_t *>(str), strlen(str));
}

int Print::write(const char *buffer, size_t size) {
  return write(reinterpret_cast<const uint8_t *>(buffer), size);
}

int Print::print(const String &s) {
  // An empty or invalid (bufferless) string writes nothing and that is no
  // error: the ports refuse a write of no bytes, so none is made.
  if (s.len == 0 || s.c_str() == nullptr) {
    return 0;
  }
  return write(reinterpret_cast<const uint8_t *>(s.c_str()), s.len);
}

// A null pointer gives a String with no buffer, which the String overload writes as nothing.
int Print::print(const char *s) {
  // The text passes through a temporary String on the heap.
  String text(s);
  return print(text);
}

int Print::print(const __FlashStringHelper *s) { return print(reinterpret_cast<const char *>(s)); }

int Print::print(char c) { return write(static_cast<uint8_t>(c)); }

int Print::print_number(const char *text, unsigned int length) {
  return write(reinterpret_cast<const uint8_t *>(text), length);
}

int Print::print(unsigned char value, int base) {
  return print(static_cast<unsigned long>(value), base);
}

int Print::print(int value, int base) { return print(static_cast<long>(value), base); }

int Print::print(unsigned int value, int base) {
  return print(static_cast<unsigned long>(value), base);
}

// api_format_signed returns the text length, and print_number writes that many bytes without the
// NUL. In any base but 10 the value goes out as its 32-bit unsigned pattern: print(-1L, HEX) gives
// "ffffffff", while print(-1L) gives "-1".
int Print::print(long value, int base) {
  char text[API_NUMBER_TEXT_SIZE];
  return print_number(text,
                      api_format_signed(text, api_long32(value), static_cast<unsigned int>(base)));
}

int Print::print(unsigned long value, int base) {
  char text[API_NUMBER_TEXT_SIZE];
  return print_number(
      text, api_format_unsigned(text, api_ulong32(value), static_cast<unsigned int>(base)));
}

// Digits are held to 0..17 before formatting, so print(x, 40) writes 17 decimals.
int Print::print(double value, int digits) {
  if (digits < 0) {
    digits = 0;
  } else if (digits > 17) {
    digits = 17;
  }
  char text[64];
  // snprintf returns the full length the fixed-point text would need, even past the buffer, and
  // that length decides whether exponent form is used.
  int n = snprintf(text, sizeof(text), "%.*f", digits, value);
  if (n >= static_cast<int>(sizeof(text))) {
    // Too long for the buffer in fixed point: the same value in exponent
    // form, which always fits ("-1.23456789012345678e+308" and its NUL).
    n = snprintf(text, sizeof(text), "%.*e", digits, value);
  }
  // A negative result is a formatting error; nothing is written and 0 is returned.
  if (n < 0 || n >= static_cast<int>(sizeof(text))) {
    return 0;
  }
  return print_number(text, static_cast<unsigned int>(n));
}

int Print::println() { return print("\r\n"); }

int Print::println(const String &s) {
  int n = print(s);
  return n + println();
}

int Print::println(const char *s) {
  int n = print(s);
  return n + println();
}

int Print::println(const __FlashStringHelper *s) {
  int n = print(s);
  return n + println();
}

int Print::println(char c) {
  int n = print(c);
  return n + println();
}

int Print::println(unsigned char value, int base) {
  int n = print(value, base);
  return n + println();
}

int Print::println(int value, int base) {
  int n = print(value, base);
  return n + println();
}

int Print::println(unsigned int value, int base) {
  int n = print(value, base);
  return n + println();
}

int Print::println(long value, int base) {
  int n = print(value, base);
  return n + println();
}

int Print::println(unsigned long value, int base) {
  int n = print(value, base);
  return n + println();
}

int Print::println(double value, int digits) {
  int n = print(value, digits);
  return n + println();
}

int Print::printf(const char *format, ...) {
  char text[PRINT_PRINTF_BUFFER_SIZE];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  // A negative vsnprintf result is passed on and nothing is written.
  if (n < 0) {
    return n;
  }
  // vsnprintf returns the length of the whole rendering. When that is 256 or more, only the 255
  // characters before the NUL are in the buffer, so a 300-character result writes 255 bytes and
  // still returns 300.
  size_t written =
      static_cast<size_t>(n) < sizeof(text) ? static_cast<size_t>(n) : sizeof(text) - 1;
  // The sink's result is dropped; the caller sees only the rendering length.
  write(reinterpret_cast<const uint8_t *>(text), written);
  return n;
}

// ------------------------------------------------------------ Stream ----

namespace {
// The clock behind the time-outs, narrowed to 32 bits to match timeOut and startTime.
uint32_t now_ms() { return static_cast<uint32_t>(udrv_rtc_get_timestamp(UDRV_RTC_2)); }
}  // namespace

// startTime is set on every call, so the time-out counts from the start of each byte's wait, not
// from the start of a find or readString. With timeOut 0 the source is checked once, and -1 comes
// back at once when nothing is waiting.
int Stream::timedRead() {
  startTime = now_ms();
  for (;;) {
    // A byte is taken only when available() reports one. A negative read() counts as no byte yet,
    // so the wait goes on.
    if (available() > 0) {
      int c = read();
      if (c >= 0) {
        return c;
      }
    }
    // The difference of two 32-bit times stays right across the clock's
    // wrap.
    if (now_ms() - startTime >= timeOut) {
      return -1;
    }
    // Lets time move and the ports' interrupts bring bytes in.
    udrv_delay_ms(1);
  }
}

bool Stream::find(const char *target) { return target != nullptr && find(target, strlen(target)); }

bool Stream::find(char target) { return find(&target, 1); }

// An empty or null target counts as found, without reading anything.
bool Stream::find(const char *target, size_t length) {
  if (target == nullptr || length == 0) {
    return true;
  }
  // The bytes matched so far; on a mismatch the longest end of them that
  // is still a start of the target stays matched, so that "aab" is found
  // in "aaab".
  size_t matched = 0;
  // Example with target "aab" and input "aaab": after "aa", matched is 2. The third 'a' misses
  // 'b', and the fallback finds "a" is both the start and the end of "aa", so matched becomes 1.
  // The same 'a' then matches target[1], giving 2, and 'b' makes 3, which equals length.
  for (;;) {
    int c = timedRead();
    if (c < 0) {
      return false;
    }
    for (;;) {
      if (static_cast<char>(c) == target[matched]) {
        ++matched;
        break;
      }
      if (matched == 0) {
        break;
      }
      // Tries shorter lengths from matched-1 down and keeps the first where the target's start
      // equals the end of the bytes matched. At 0 no overlap is left, and the byte is then tried
      // once against target[0].
      size_t shorter = matched - 1;
      while (shorter > 0 && memcmp(target, target + matched - shorter, shorter) != 0) {
        --shorter;
      }
      matched = shorter;
    }
    if (matched == length) {
      return true;
    }
  }
}

// Stops at length bytes or at the first byte that does not arrive in time; a length of 0 reads
// nothing.
size_t Stream::readBytes(char *buffer, size_t length) {
  if (buffer == nullptr) {
    return 0;
  }
  size_t count = 0;
  while (count < length) {
    int c = timedRead();
    if (c < 0) {
      break;
    }
    buffer[count++] = static_cast<char>(c);
  }
  return count;
}

size_t Stream::readBytes(uint8_t *buffer, size_t length) {
  return readBytes(reinterpret_cast<char *>(buffer), length);
}

// The terminator ends the read and is consumed but not stored. If length bytes arrive first, the
// terminator stays unread.
size_t Stream::readBytesUntil(char terminator, char *buffer, size_t length) {
  if (buffer == nullptr) {
    return 0;
  }
  size_t count = 0;
  while (count < length) {
    int c = timedRead();
    if (c < 0 || static_cast<char>(c) == terminator) {
      break;
    }
    buffer[count++] = static_cast<char>(c);
  }
  return count;
}

// Ends only when a byte fails to arrive in time. Each character grows the String on the heap, and
// a failed growth drops that character.
String Stream::readString() {
  String text;
  for (int c = timedRead(); c >= 0; c = timedRead()) {
    if (c != 0) {
      text += static_cast<char>(c);
    }
  }
  return text;
}

String Stream::readStringUntil(char terminator) {
  String text;
  for (int c = timedRead(); c >= 0 && static_cast<char>(c) != terminator; c = timedRead()) {
    if (c != 0) {
      text += static_cast<char>(c);
    }
  }
  return text;
}
