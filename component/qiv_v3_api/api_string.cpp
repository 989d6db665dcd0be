/*
 * Implements a heap-backed text type and the number-to-text helpers that it and Print share. A
 * String is either invalid (no buffer, len 0) or holds capacity+1 bytes with a NUL at len.
 * changeBuffer is the one place memory is got, and reserve grows it on demand. copy and append
 * carry every constructor, assignment and concatenation. A failed allocation in copy leaves the
 * string invalid, while a failed append leaves it unchanged and returns false. Reads go through
 * c_str, so an invalid string compares and searches as empty.
 */
#include "api_string.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "api_format.h"

// ------------------------------------------------------------ numbers ----

unsigned int api_format_unsigned(char *out, uint32_t value, unsigned int base) {
  // Any base outside 2..36 falls back to decimal rather than failing.
  if (base < 2 || base > 36) {
    base = 10;
  }
  char digits[API_NUMBER_TEXT_SIZE];
  unsigned int n = 0;
  // Digits come out least significant first into a scratch buffer and are then reversed into out;
  // the do-while makes 0 give "0". Example: 255 in base 16 gives 'f' from 255%16=15, then another
  // 'f' from 15, then the value is 0. So out is "ff" and 2 is returned. Letters are lower case.
  do {
    unsigned int d = static_cast<unsigned int>(value % base);
    digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + (d - 10));
    value /= base;
  } while (value != 0);
  for (unsigned int i = 0; i < n; ++i) {
    out[i] = digits[n - 1 - i];
  }
  out[n] = '\0';
  return n;
}

unsigned int api_format_signed(char *out, int32_t value, unsigned int base) {
  if (base < 2 || base > 36) {
    base = 10;
  }
  // Only decimal gets a sign. Other bases write the two's-complement bit pattern, so -1 in base 16
  // is "ffffffff".
  if (value >= 0 || base != 10) {
    return api_format_unsigned(out, static_cast<uint32_t>(value), base);
  }
  out[0] = '-';
  // The magnitude of the most negative value does not fit an int32_t.
  uint32_t magnitude = 0U - static_cast<uint32_t>(value);
  return 1 + api_format_unsigned(out + 1, magnitude, base);
}

// ------------------------------------------------------------- String ----

void String::init() {
  buffer = nullptr;
  capacity = 0;
  len = 0;
}

void String::invalidate() {
  free(buffer);
  init();
}

// capacity counts characters, and the buffer holds one more byte for the NUL. realloc keeps the
// old buffer on failure, so buffer, capacity and len are all unchanged when false is returned.
bool String::changeBuffer(unsigned int maxStrLen) {
  // maxStrLen + 1 bytes must be a size.
  if (maxStrLen == UINT_MAX) {
    return false;
  }
  char *grown = static_cast<char *>(realloc(buffer, maxStrLen + 1));
  if (grown == nullptr) {
    return false;
  }
  buffer = grown;
  capacity = maxStrLen;
  return true;
}

// Never shrinks, and a request within the current capacity does nothing. A buffer newly got for an
// empty string gets its NUL at once, so it reads as empty.
bool String::reserve(unsigned int size) {
  if (buffer != nullptr && capacity >= size) {
    return true;
  }
  if (!changeBuffer(size)) {
    return false;
  }
  if (len == 0) {
    buffer[0] = '\0';
  }
  return true;
}

// A failed reservation leaves the string invalid rather than holding its old text.
String &String::copy(const char *cstr, unsigned int length) {
  if (!reserve(length)) {
    invalidate();
    return *this;
  }
  len = length;
  // memmove: the text may lie in this string's own buffer.
  memmove(buffer, cstr, length);
  buffer[length] = '\0';
  return *this;
}

// Takes rhs's buffer without copying and leaves rhs invalid. It must not run on itself, as
// operator= ensures: the text would be freed and the string left invalid.
void String::move(String &rhs) {
  free(buffer);
  buffer = rhs.buffer;
  capacity = rhs.capacity;
  len = rhs.len;
  rhs.init();
}

bool String::append(const char *cstr, unsigned int length) {
  if (length == 0) {
    return true;
  }
  // Keeps len + length + 1 within an unsigned int. For len 10, any length above UINT_MAX - 11 is
  // refused.
  if (length > UINT_MAX - 1 - len) {
    return false;
  }
  // The text may be (part of) this string: find it again after the buffer
  // has moved.
  const uintptr_t at = reinterpret_cast<uintptr_t>(cstr);
  const uintptr_t own = reinterpret_cast<uintptr_t>(buffer);
  // Only the start address is checked, against the live text from buffer to buffer + len. s += s
  // is the case this covers.
  const bool inside = buffer != nullptr && at >= own && at < own + len;
  const uintptr_t offset = at - own;
  if (!reserve(len + length)) {
    return false;
  }
  if (inside) {
    cstr = buffer + offset;
  }
  // memmove, since source and destination overlap when the text is this string's own.
  memmove(buffer + len, cstr, length);
  len += length;
  buffer[len] = '\0';
  return true;
}

String::String(const char *cstr) {
  init();
  if (cstr != nullptr) {
    copy(cstr, static_cast<unsigned int>(strlen(cstr)));
  }
}

String::String(const String &str) {
  init();
  if (str.buffer != nullptr) {
    copy(str.buffer, str.len);
  }
}

String::String(String &&rval) noexcept {
  init();
  move(rval);
}

String::String(const __FlashStringHelper *str) : String(reinterpret_cast<const char *>(str)) {}

// A NUL character gives an empty string that still has a buffer.
String::String(char c) {
  init();
  const char text[2] = {c, '\0'};
  copy(text, c == '\0' ? 0 : 1);
}

String::String(unsigned char value, unsigned char base)
    : String(static_cast<unsigned long>(value), base) {}

String::String(int value, unsigned char base) : String(static_cast<long>(value), base) {}

String::String(unsigned int value, unsigned char base)
    : String(static_cast<unsigned long>(value), base) {}

// The base goes on unchecked; api_format_signed falls back to 10 outside 2..36.
String::String(long value, unsigned char base) {
  init();
  char text[API_NUMBER_TEXT_SIZE];
  copy(text, api_format_signed(text, api_long32(value), base));
}

String::String(unsigned long value, unsigned char base) {
  init();
  char text[API_NUMBER_TEXT_SIZE];
  copy(text, api_format_unsigned(text, api_ulong32(value), base));
}

String::~String() { free(buffer); }

// An invalid source makes this string invalid too, instead of empty with a buffer.
String &String::operator=(const String &rhs) {
  if (this == &rhs) {
    return *this;
  }
  if (rhs.buffer != nullptr) {
    copy(rhs.buffer, rhs.len);
  } else {
    invalidate();
  }
  return *this;
}

String &String::operator=(String &&rval) noexcept {
  if (this != &rval) {
    move(rval);
  }
  return *this;
}

// A null pointer makes the string invalid.
String &String::operator=(const char *cstr) {
  if (cstr != nullptr) {
    copy(cstr, static_cast<unsigned int>(strlen(cstr)));
  } else {
    invalidate();
  }
  return *this;
}

// An invalid string reads as a literal "", so callers never get a null pointer.
const char *String::c_str() const { return buffer != nullptr ? buffer : ""; }

bool String::concat(const String &str) { return append(str.c_str(), str.len); }

bool String::concat(const char *cstr) {
  if (cstr == nullptr) {
    return false;
  }
  return append(cstr, static_cast<unsigned int>(strlen(cstr)));
}

// A NUL char is stored as a byte and counted in len. The text read through c_str as a C string
// then ends there, while len goes on.
bool String::concat(char c) { return append(&c, 1); }

bool String::concat(unsigned char value) { return concat(static_cast<unsigned long>(value)); }

bool String::concat(int value) { return concat(static_cast<long>(value)); }

bool String::concat(unsigned int value) { return concat(static_cast<unsigned long>(value)); }

// Always decimal, whatever base a String constructor would take.
bool String::concat(long value) {
  char text[API_NUMBER_TEXT_SIZE];
  return append(text, api_format_signed(text, api_long32(value), 10));
}

bool String::concat(unsigned long value) {
  char text[API_NUMBER_TEXT_SIZE];
  return append(text, api_format_unsigned(text, api_ulong32(value), 10));
}

// The bool from concat is dropped; on failure the string stays as it was.
String &String::operator+=(const String &rhs) {
  concat(rhs);
  return *this;
}

String &String::operator+=(const char *cstr) {
  concat(cstr);
  return *this;
}

String &String::operator+=(char c) {
  concat(c);
  return *this;
}

String &String::operator+=(unsigned char value) {
  concat(value);
  return *this;
}

String &String::operator+=(int value) {
  concat(value);
  return *this;
}

String &String::operator+=(unsigned int value) {
  concat(value);
  return *this;
}

String &String::operator+=(long value) {
  concat(value);
  return *this;
}

String &String::operator+=(unsigned long value) {
  concat(value);
  return *this;
}

String operator+(const String &lhs, const String &rhs) {
  String result(lhs);
  result.concat(rhs);
  return result;
}

String operator+(const String &lhs, const char *rhs) {
  String result(lhs);
  result.concat(rhs);
  return result;
}

String operator+(const char *lhs, const String &rhs) {
  String result(lhs);
  result.concat(rhs);
  return result;
}

// Compares the bytes of the shared prefix, then puts the shorter first. "ab" sorts before "abc",
// and "abd" after "abc" on the third byte. Only -1, 0 or 1 is returned.
int String::compareTo(const String &s) const {
  const unsigned int n = len < s.len ? len : s.len;
  int diff = memcmp(c_str(), s.c_str(), n);
  if (diff != 0) {
    return diff < 0 ? -1 : 1;
  }
  if (len == s.len) {
    return 0;
  }
  return len < s.len ? -1 : 1;
}

bool String::equals(const String &s) const {
  return len == s.len && memcmp(c_str(), s.c_str(), len) == 0;
}

// A null pointer equals only a string of length 0, invalid or not.
bool String::equals(const char *cstr) const {
  if (cstr == nullptr) {
    return len == 0;
  }
  return strlen(cstr) == len && memcmp(c_str(), cstr, len) == 0;
}

bool String::startsWith(const String &prefix) const {
  return prefix.len <= len && memcmp(c_str(), prefix.c_str(), prefix.len) == 0;
}

bool String::endsWith(const String &suffix) const {
  return suffix.len <= len && memcmp(c_str() + (len - suffix.len), suffix.c_str(), suffix.len) == 0;
}

// Out-of-range indexes, including any on an invalid string, read as NUL without touching the
// buffer.
char String::charAt(unsigned int index) const { return index < len ? buffer[index] : '\0'; }

int String::indexOf(char ch, unsigned int fromIndex) const {
  for (unsigned int i = fromIndex; i < len; ++i) {
    if (buffer[i] == ch) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The first test keeps len - fromIndex from wrapping. An empty search text matches at fromIndex
// itself whenever fromIndex is at most len.
int String::indexOf(const String &str, unsigned int fromIndex) const {
  if (fromIndex > len || str.len > len - fromIndex) {
    return -1;
  }
  for (unsigned int i = fromIndex; i + str.len <= len; ++i) {
    if (memcmp(buffer + i, str.c_str(), str.len) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

String String::substring(unsigned int beginIndex) const { return substring(beginIndex, len); }

// Reversed bounds are swapped, so substring(5, 2) equals substring(2, 5). An end past len is cut
// to len, and a start at or past len gives a fresh String.
String String::substring(unsigned int beginIndex, unsigned int endIndex) const {
  if (beginIndex > endIndex) {
    unsigned int t = beginIndex;
    beginIndex = endIndex;
    endIndex = t;
  }
  String out;
  if (beginIndex >= len) {
    return out;
  }
  if (endIndex > len) {
    endIndex = len;
  }
  out.copy(buffer + beginIndex, endIndex - beginIndex);
  return out;
}

// Only ASCII letters change; every other byte stays.
void String::toUpperCase() {
  for (unsigned int i = 0; i < len; ++i) {
    if (buffer[i] >= 'a' && buffer[i] <= 'z') {
      buffer[i] = static_cast<char>(buffer[i] - 'a' + 'A');
    }
  }
}

void String::toLowerCase() {
  for (unsigned int i = 0; i < len; ++i) {
    if (buffer[i] >= 'A' && buffer[i] <= 'Z') {
      buffer[i] = static_cast<char>(buffer[i] - 'A' + 'a');
    }
  }
}

// For example, "42abc" gives 42, and text with no leading number gives 0.
int32_t String::toInt() const {
  // The chips' strtol saturates at their 32-bit LONG_MIN/LONG_MAX and stops
  // at the first character that is not part of the number; a wider host
  // long is held to the same limits (a conversion, unlike arithmetic, does
  // not wrap).
  const long value = strtol(c_str(), nullptr, 10);
  return value < INT32_MIN   ? INT32_MIN
         : value > INT32_MAX ? INT32_MAX
                             : static_cast<int32_t>(value);
}
