// String and the formatting of Print, on a Print that collects what it is
// given.
#include <gtest/gtest.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "api_print.h"
#include "api_string.h"

namespace {

// A sink that keeps the bytes, or refuses every write with `result`.
class Sink : public Print {
 public:
  // Every accepted byte, in the order the writes came, so a case can compare the whole output in
  // one step.
  std::string out;
  // Any other value is returned by every write and nothing is appended, which shows how Print adds
  // up refused writes.
  int result = 0;  // 0: accept
  // Counts the calls of both write overloads, whether they were accepted or refused.
  int writes = 0;

  // The single byte goes through the buffer overload, so one counter and one refusal rule cover
  // both overloads.
  int write(uint8_t c) override { return write(&c, 1); }
  int write(const uint8_t *buffer, size_t size) override {
    ++writes;
    if (result != 0) {
      return result;
    }
    out.append(reinterpret_cast<const char *>(buffer), size);
    // Reports the whole size as written, which is the count Print is expected to add into its own
    // return value.
    return static_cast<int>(size);
  }
};

// A String equals the text, has its length, and is zero-terminated there.
testing::AssertionResult holds(const String &s, const std::string &text) {
  // Compares with an explicit length rather than as a C string, so a String whose length disagrees
  // with its first zero byte still fails; the third test reads the byte at index length to check
  // the terminator.
  if (s.length() != text.size() || std::string(s.c_str(), s.length()) != text ||
      s.c_str()[s.length()] != '\0') {
    // Shows both the held text and its length, so a failure tells whether the content or the
    // length is wrong.
    return testing::AssertionFailure() << "holds \"" << std::string(s.c_str(), s.length()) << "\" ("
                                       << s.length() << "), not \"" << text << "\"";
  }
  return testing::AssertionSuccess();
}

TEST(ApiString, BuildAssignAndAppend) {
  // Each case builds its String inside a lambda and returns it by value, so the check also covers
  // copying or moving it out of the function.
  struct Case {
    const char *what;
    std::function<String()> make;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"from text", [] { return String("abc"); }, "abc"},
      {"from null", [] { return String(static_cast<const char *>(nullptr)); }, ""},
      {"default", [] { return String(); }, ""},
      {"char", [] { return String('x'); }, "x"},
      {"nul char", [] { return String('\0'); }, ""},
      {"copy",
       [] {
         String a("copy");
         String b(a);
         return b;
       },
       "copy"},
      {"assign null",
       [] {
         String a("gone");
         a = static_cast<const char *>(nullptr);
         return a;
       },
       ""},
      {"assign shorter",
       [] {
         String a("longer text");
         a = "tiny";
         return a;
       },
       "tiny"},
      {"assign longer",
       [] {
         String a("t");
         a = "a much longer text";
         return a;
       },
       "a much longer text"},
      {"assign own tail",
       [] {
         String a("prefix-tail");
         // The pointer lies inside a's own buffer: skipping the 7 characters of "prefix-" leaves
         // "tail", and assignment must read the source before it overwrites or replaces that
         // buffer.
         a = a.c_str() + 7;
         return a;
       },
       "tail"},
      {"self assign",
       [] {
         String a("same");
         String &r = a;
         // Assigning through a reference to itself must leave the text as it was.
         a = r;
         return a;
       },
       "same"},
      {"move",
       [] {
         String a("moved");
         String b(static_cast<String &&>(a));
         return b;
       },
       "moved"},
      {"concat",
       [] {
         String a("ab");
         a += "cd";
         a += 'e';
         a += String("fg");
         return a;
       },
       "abcdefg"},
      {"concat numbers",
       [] {
         String a("n=");
         // Each overload appends its decimal text: -12, 34, 56 and 78 after "n=" give
         // "n=-12345678".
         a += -12;
         a += 34u;
         a += 56L;
         a += 78UL;
         return a;
       },
       "n=-12345678"},
      {"concat null",
       [] {
         String a("x");
         a.concat(static_cast<const char *>(nullptr));
         return a;
       },
       "x"},
      {"self concat",
       [] {
         String a("echo");
         // The source is the String being grown, so its text must stay readable while the buffer
         // is enlarged: "echo" becomes "echoecho".
         a += a;
         return a;
       },
       "echoecho"},
      {"concat own tail",
       [] {
         String a("abcd");
         // Appends from position 2 of its own buffer ("cd"), so "abcd" becomes "abcdcd" even if
         // growing moves that buffer.
         a += a.c_str() + 2;
         return a;
       },
       "abcdcd"},
      {"plus", [] { return String("a") + "b" + String("c"); }, "abc"},
      {"text plus", [] { return "x" + String("y"); }, "xy"},
      {"substring", [] { return String("hello world").substring(6); }, "world"},
      {"substring range", [] { return String("hello world").substring(1, 4); }, "ell"},
      {"substring swapped", [] { return String("hello world").substring(4, 1); }, "ell"},
      {"substring past end", [] { return String("hello").substring(3, 99); }, "lo"},
      {"substring beyond", [] { return String("hello").substring(9); }, ""},
      {"upper",
       [] {
         String a("MiXeD 1-z");
         a.toUpperCase();
         return a;
       },
       "MIXED 1-Z"},
      {"lower",
       [] {
         String a("MiXeD 1-Z");
         a.toLowerCase();
         return a;
       },
       "mixed 1-z"},
  };
  for (const Case &c : cases) {
    EXPECT_TRUE(holds(c.make(), c.text)) << c.what;
  }
}

TEST(ApiString, NumberTexts) {
  struct Case {
    String s;
    std::string text;
  };
  // A negative value in another base prints as its 32-bit two's complement, so -1 in base 16 is
  // "ffffffff". On a 64-bit host, INT32_MAX + 1 as long is 2147483648 and wraps to -2147483648,
  // and UINT32_MAX + 5 wraps to 4.
  const std::vector<Case> cases = {
      {String(0), "0"},
      {String(-1), "-1"},
      {String(INT_MIN), "-2147483648"},
      {String(INT_MAX), "2147483647"},
      {String(-1, 16), "ffffffff"},
      {String(255u, 16), "ff"},
      {String(UINT_MAX, 2), std::string(32, '1')},
      {String(35L, 36), "z"},
      // long is 32 bits wide in the user API, as on the chips, on any host:
      // values are taken modulo 2^32, as the chips' arithmetic leaves them.
      {String(ULONG_MAX), "4294967295"},
      {String(0UL - 2), "4294967294"},
      {String(static_cast<long>(INT32_MAX)), "2147483647"},
      {String(static_cast<long>(INT32_MIN)), "-2147483648"},
      {String(static_cast<long>(INT32_MAX) + 1), "-2147483648"},
      {String(static_cast<unsigned long>(UINT32_MAX) + 5), "4"},
      {String(-1L, 16), "ffffffff"},
      {String(static_cast<unsigned char>(200)), "200"},
      {String(10, 1), "10"},   // no base 1: decimal
      {String(10, 37), "10"},  // no base 37: decimal
      {String(8, 8), "10"},
  };
  for (const Case &c : cases) {
    EXPECT_TRUE(holds(c.s, c.text)) << c.text;
  }
}

TEST(ApiString, CompareAndSearch) {
  const String hello("hello");
  EXPECT_TRUE(hello == "hello");
  EXPECT_FALSE(hello == "hell");
  EXPECT_FALSE(hello == "hello!");
  EXPECT_TRUE(hello == String("hello"));
  EXPECT_TRUE(hello != String("Hello"));
  EXPECT_TRUE(String() == static_cast<const char *>(nullptr));
  // "hello" and "help" first differ at index 3, where 'l' comes before 'p', giving -1. Against
  // "hell" the longer string is greater, giving 1.
  EXPECT_EQ(hello.compareTo(String("help")), -1);
  EXPECT_EQ(hello.compareTo(String("hell")), 1);
  EXPECT_EQ(hello.compareTo(String("hello")), 0);
  EXPECT_TRUE(hello.startsWith(String("he")));
  EXPECT_FALSE(hello.startsWith(String("hello world")));
  EXPECT_TRUE(hello.endsWith(String("llo")));
  EXPECT_FALSE(String("lo").endsWith(hello));
  EXPECT_EQ(hello.charAt(1), 'e');
  // Index 5 is the terminator and 999 is past it, yet both read as '\0' rather than failing.
  EXPECT_EQ(hello[5], '\0');
  EXPECT_EQ(hello[999], '\0');
  EXPECT_EQ(hello.indexOf('l'), 2);
  // The search starts at the given index. From 3 the second 'l' is found at 3; from 4 only 'o'
  // remains, so the result is -1.
  EXPECT_EQ(hello.indexOf('l', 3), 3);
  EXPECT_EQ(hello.indexOf('l', 4), -1);
  EXPECT_EQ(hello.indexOf('l', 99), -1);
  EXPECT_EQ(hello.indexOf(String("lo")), 3);
  // An empty pattern matches at position 0.
  EXPECT_EQ(hello.indexOf(String("")), 0);
  EXPECT_EQ(hello.indexOf(String("hello!")), -1);
  EXPECT_EQ(hello.indexOf(String("l"), 99), -1);
}

TEST(ApiString, ToInt) {
  struct Case {
    const char *text;
    int32_t value;
  };
  // Saturated at the limits of the chips' 32-bit long, on any host.
  for (const Case c : {Case{"42", 42}, Case{"  -17xyz", -17}, Case{"+8", 8}, Case{"abc", 0},
                       Case{"", 0}, Case{"2147483648", INT32_MAX}, Case{"99999999999", INT32_MAX},
                       Case{"-99999999999", INT32_MIN}}) {
    // "  -17xyz" shows that leading spaces are skipped and parsing stops at the first non-digit.
    // "2147483648" is one past INT32_MAX and saturates to it.
    EXPECT_EQ(String(c.text).toInt(), c.value) << c.text;
  }
}

TEST(ApiString, ImpossibleSizesLeaveTheStringAsItWas) {
  String s("keep");
  // A capacity of UINT_MAX cannot be met, so the call fails and the String keeps its text.
  EXPECT_FALSE(s.reserve(UINT_MAX));
  EXPECT_TRUE(holds(s, "keep"));
  EXPECT_TRUE(s.reserve(100));
  EXPECT_TRUE(holds(s, "keep"));
  // After reserve(100) the capacity already covers 2, so this succeeds without shrinking.
  EXPECT_TRUE(s.reserve(2)) << "room enough already";
  String empty;
  EXPECT_TRUE(empty.reserve(0));
  EXPECT_TRUE(holds(empty, ""));
}

TEST(ApiPrint, PrintAndPrintln) {
  struct Case {
    const char *what;
    std::function<int(Print &)> op;
    std::string out;
  };
  // Worth noting: -2 in HEX is the 32-bit "fffffffe"; 2.5 with zero digits prints "2"; negative
  // digits count as zero, so 1.75 gives "2"; a double given no digit count gets two; each line
  // ends in "\r\n".
  const std::vector<Case> cases = {
      {"text", [](Print &p) { return p.print("abc"); }, "abc"},
      {"null text", [](Print &p) { return p.print(static_cast<const char *>(nullptr)); }, ""},
      {"String", [](Print &p) { return p.print(String("s")); }, "s"},
      {"flash text", [](Print &p) { return p.print(F("flash")); }, "flash"},
      {"char", [](Print &p) { return p.print('c'); }, "c"},
      {"int", [](Print &p) { return p.print(-42); }, "-42"},
      {"hex", [](Print &p) { return p.print(255, HEX); }, "ff"},
      {"negative hex", [](Print &p) { return p.print(-2, HEX); }, "fffffffe"},
      {"binary byte", [](Print &p) { return p.print(static_cast<unsigned char>(5), BIN); }, "101"},
      {"unsigned long", [](Print &p) { return p.print(4294967295UL); }, "4294967295"},
      {"long min", [](Print &p) { return p.print(static_cast<long>(INT32_MIN)); }, "-2147483648"},
      {"long max", [](Print &p) { return p.print(static_cast<long>(INT32_MAX)); }, "2147483647"},
      {"unsigned long max", [](Print &p) { return p.print(ULONG_MAX); }, "4294967295"},
      {"unsigned long below 0", [](Print &p) { return p.print(0UL - 2); }, "4294967294"},
      {"long past its max", [](Print &p) { return p.print(static_cast<long>(INT32_MAX) + 2); },
       "-2147483647"},
      {"negative long hex", [](Print &p) { return p.print(-2L, HEX); }, "fffffffe"},
      {"octal", [](Print &p) { return p.print(8u, OCT); }, "10"},
      {"double", [](Print &p) { return p.print(3.14159); }, "3.14"},
      {"double 0 digits", [](Print &p) { return p.print(2.5, 0); }, "2"},
      {"double 4 digits", [](Print &p) { return p.print(-0.125, 4); }, "-0.1250"},
      {"double negative digits", [](Print &p) { return p.print(1.75, -3); }, "2"},
      {"double nan", [](Print &p) { return p.print(NAN); }, "nan"},
      {"double inf", [](Print &p) { return p.print(-INFINITY); }, "-inf"},
      {"line", [](Print &p) { return p.println(); }, "\r\n"},
      {"text line", [](Print &p) { return p.println("ab"); }, "ab\r\n"},
      {"flash line", [](Print &p) { return p.println(F("fl")); }, "fl\r\n"},
      {"String line", [](Print &p) { return p.println(String("st")); }, "st\r\n"},
      {"null line", [](Print &p) { return p.println(static_cast<const char *>(nullptr)); }, "\r\n"},
      {"number line", [](Print &p) { return p.println(10, HEX); }, "a\r\n"},
      {"double line", [](Print &p) { return p.println(0.5); }, "0.50\r\n"},
      {"raw text", [](Print &p) { return p.write("raw"); }, "raw"},
  };
  for (const Case &c : cases) {
    // A fresh Sink for each case keeps one case's output out of the next.
    Sink sink;
    int n = c.op(sink);
    EXPECT_EQ(sink.out, c.out) << c.what;
    // The count Print returns must equal the bytes that reached the sink.
    EXPECT_EQ(n, static_cast<int>(c.out.size())) << c.what;
  }
}

// A fixed-point text longer than the 63-character buffer: the same value in
// exponent form, judged by the C library's own rendering read back.
TEST(ApiPrint, HugeNumbersAreRightInExponentForm) {
  struct Case {
    double value;
    int digits;
    std::string text;
  };
  char fits[80];
  snprintf(fits, sizeof fits, "%.2f", 1e60);  // 63 characters: still fixed-point
  // The length is asserted so that the first case sits exactly at the buffer's limit: it must stay
  // fixed-point, while 1e61 and larger switch to exponent form.
  ASSERT_EQ(strlen(fits), 63u);
  const std::vector<Case> cases = {
      {1e60, 2, fits},
      {1e61, 2, "1.00e+61"},
      {-1e61, 2, "-1.00e+61"},
      {1e300, 2, "1.00e+300"},
      {-1.7976931348623157e308, 17, "-1.79769313486231571e+308"},
      {123456789.0, 17, "123456789.00000000000000000"},
  };
  for (const Case &c : cases) {
    Sink sink;
    EXPECT_EQ(sink.print(c.value, c.digits), static_cast<int>(c.text.size())) << c.text;
    EXPECT_EQ(sink.out, c.text);
    // Reading the text back must give the value within 1%, so the exponent form keeps the
    // magnitude.
    EXPECT_NEAR(strtod(sink.out.c_str(), nullptr) / c.value, 1.0, 1e-2) << c.text;
  }
}

// An elapsed time across the wrap of a 32-bit millisecond counter, computed
// in unsigned long as a program for the chip does: the chip's small
// difference.
TEST(ApiPrint, ElapsedTimeAcrossTheCounterWrap) {
  const uint32_t start = 0xFFFFFF00u;
  const uint32_t now = 0x00000100u;
  // On a 64-bit host this subtraction wraps modulo 2^64 to a huge value. Taken modulo 2^32, it is
  // 0x100 + 0x100 = 512.
  const unsigned long elapsed = static_cast<unsigned long>(now) - start;
  Sink sink;
  sink.print(elapsed);
  EXPECT_EQ(sink.out, "512");
  EXPECT_TRUE(holds(String(elapsed), "512"));
  String concatenated("t=");
  concatenated += elapsed;
  EXPECT_TRUE(holds(concatenated, "t=512"));
}

TEST(ApiPrint, RefusedWritesArePassedOnAndAddedUp) {
  Sink sink;
  // From here on every write returns -8 and appends nothing.
  sink.result = -8;
  EXPECT_EQ(sink.print("abc"), -8);
  // println sends the text and the line end as separate writes, so two refusals add up to -16.
  EXPECT_EQ(sink.println("abc"), -16);
  EXPECT_EQ(sink.println(), -8);
  // The number goes out in a single write, hence a single -8.
  EXPECT_EQ(sink.print(12), -8);
  EXPECT_EQ(sink.out, "");
}

TEST(ApiPrint, PrintfIsCutAt255AndReturnsTheFullLength) {
  struct Case {
    size_t length;
    size_t written;
  };
  // Lengths around the cut: 255 passes whole, while 256 and more lose everything past 255
  // characters.
  for (const Case c : {Case{0, 0}, Case{10, 10}, Case{254, 254}, Case{255, 255}, Case{256, 255},
                       Case{300, 255}, Case{2000, 255}}) {
    Sink sink;
    const std::string text(c.length, 'p');
    // The return value is the full formatted length even when the output is cut.
    EXPECT_EQ(sink.printf("%s", text.c_str()), static_cast<int>(c.length));
    EXPECT_EQ(sink.out, text.substr(0, c.written)) << c.length;
  }
  Sink sink;
  // 50, "x" and 10 give the 8 characters "50%-x-0A", which checks the escaped percent sign, zero
  // padding and upper-case hex.
  EXPECT_EQ(sink.printf("%d%%-%s-%02X", 50, "x", 10), 8);
  EXPECT_EQ(sink.out, "50%-x-0A");
}

}  // namespace
