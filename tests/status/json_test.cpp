/*
 * Compares the JSON writer's output with exact literals. The two helpers give appendJsonNumber and
 * appendJsonString an empty string to append to, and the tests run tables of input and expected
 * text through them. A failed row is reported and the loop goes on, so one run shows every bad
 * row.
 */
#include "status/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

std::string number(double value) {
  std::string out;
  appendJsonNumber(out, value);
  return out;
}

std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

TEST(JsonNumber, WritesTheShortestFormLaidOutAsJavaScriptDoes) {
  struct Case {
    double value;
    const char* expected;
  };
  // The rows sit on both sides of each switch between plain and exponent form: 1e20 is written out
  // in full but 1e21 is "1e+21", and 0.000001 stays plain but 1e-7 does not. Negative zero loses
  // its sign.
  const Case cases[] = {
      {-1, "-1"},
      {0, "0"},
      {-0.0, "0"},
      {100, "100"},
      {37.5, "37.5"},
      {12.0483311, "12.0483311"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-9, "1e-9"},
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {123e-20, "1.23e-18"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {9007199254740992.0, "9007199254740992"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-2.5e-8, "-2.5e-8"},
      {1000000.000000001, "1000000.000000001"},
  };
  for (const Case& c : cases) EXPECT_EQ(number(c.value), c.expected) << c.expected;
}

// JSON has no token for infinity or NaN, so null keeps the output parsable.
TEST(JsonNumber, NonFiniteValuesBecomeNull) {
  EXPECT_EQ(number(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(number(std::nan("")), "null");
}

TEST(JsonString, EscapesMarkupCharactersControlsAndBrokenUtf8) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    // A std::string and not a C string, because one row holds a NUL byte that would cut the text
    // short.
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "tile 3/12", R"("tile 3/12")"},
      {"quote and backslash", R"(say "C:\x")", R"("say \"C:\\x\"")"},
      {"one-letter escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", "\x01\x1f"s + '\0', R"("\u0001\u001f\u0000")"},
      {"delete stays", "\x7f", "\"\x7f\""},
      {"html characters", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"line separators", "\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xA7",
       "\"\\u2028|\\u2029|\xE2\x80\xA7\""},
      {"cyrillic", "Нейросеть", "\"Нейросеть\""},
      {"four-byte sequence", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
      {"last before surrogates", "\xED\x9F\xBF", "\"\xED\x9F\xBF\""},
      {"overlong two bytes", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"overlong three bytes", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
      {"overlong four bytes", "\xF0\x80\x80\xAF", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"never a lead byte", "\xF5\xFF\xFE", R"("\ufffd\ufffd\ufffd")"},
      {"truncated before ascii",
       "\xE2\x82"
       "A",
       R"("\ufffd\ufffdA")"},
      {"truncated at the end", "ok\xF0\x9F\x98", R"("ok\ufffd\ufffd\ufffd")"},
      {"stray continuation", "a\x80z", R"("a\ufffdz")"},
      {"lead before a valid pair", "\xD0\xD0\x9F", "\"\\ufffd\xD0\x9F\""},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonString(c.text), c.expected) << c.name;
}

}  // namespace
