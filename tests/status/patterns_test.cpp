/*
 * Checks the percent and device matchers in two ways: against tables of chosen text, and against
 * std::regex on random strings. Matches come back as views into the searched text, so the text
 * must outlive them, and the regex comparison turns them into offsets to demand the same place and
 * not just equal characters. It also counts the matches, so that the last test can tell agreement
 * on real matches from agreement on nothing.
 */
#include "status/patterns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

// Where a view into text starts, so matches can be compared by position.
std::size_t offsetIn(std::string_view text, std::string_view part) {
  // `part` must point into `text`; subtracting pointers into different buffers is undefined, so a
  // copied match cannot be passed.
  return static_cast<std::size_t>(part.data() - text.data());
}

TEST(PercentPattern, FindsTheLeftmostMatch) {
  struct Case {
    std::string text;
    std::optional<std::string> number;
  };
  // A separator counts only with digits on both sides, and a sign is not part of the number. In
  // "1.2.3%" the attempt at 1 takes "1.2" and then meets a dot instead of the percent sign, so the
  // match starts at 2 and is "2.3".
  const Case cases[] = {
      {"12.5%", "12.5"},
      {"0.00%", "0.00"},
      {"12,34%", "12,34"},
      {"5% then 50%", "5"},
      {".5%", "5"},
      {"-5%", "5"},
      {"45 %", std::nullopt},
      {"45.%", std::nullopt},
      {"45,%", std::nullopt},
      {"45 % then 7%", "7"},
      {"1.2.3%", "2.3"},
      {"1,2,3%", "2,3"},
      {"1.2%3%", "1.2"},
      {"v1.2 done 30%", "30"},
      {"12.5x%", std::nullopt},
      {"%", std::nullopt},
      {"", std::nullopt},
      {"100%%", "100"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> found = percentPattern.find(c.text);
    // Fatal, because a match in a row that expects none would make the comparison below read an
    // empty optional.
    ASSERT_EQ(found.has_value(), c.number.has_value()) << c.text;
    if (found) {
      EXPECT_EQ(*found, *c.number) << c.text;
    }
  }
}

TEST(PercentPattern, ReadsTheNumberWithEitherSeparator) {
  struct Case {
    std::string text;
    double value;
  };
  // Length alone does not overflow: 400 zeros before 42 still read as 42.
  const Case cases[] = {
      {"12,34%", 12.34},
      {"12.34%", 12.34},
      {"007%", 7},
      {"150%", 150},
      {"0." + std::string(400, '0') + "1%", 0},  // underflows to zero
      {std::string(400, '0') + "42%", 42},
  };
  for (const Case& c : cases) {
    const std::optional<double> value = percentPattern.firstValue(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(*value, c.value) << c.text;
  }
  EXPECT_FALSE(percentPattern.firstValue("no figure"));
}

TEST(PercentPattern, ADigitRunTooLongToRepresentReadsAsInfinite) {
  // Both numbers pass the largest double, about 1.8e308. They must still give a value, so that a
  // caller can tell a huge figure from a line without one.
  for (const std::string& text :
       {"1" + std::string(400, '0') + "%", "9" + std::string(400, '9') + ",5%"}) {
    const std::optional<double> value = percentPattern.firstValue(text);
    ASSERT_TRUE(value);
    EXPECT_TRUE(std::isinf(*value) && *value > 0);
  }
}

TEST(PercentPattern, HandlesLongLinesWithoutDeepRecursion) {
  // A matcher that recursed once per character would need 65536 nested calls here and could
  // exhaust the stack.
  const std::string digits(64 * 1024, '7');
  const std::optional<double> value = percentPattern.firstValue(digits + "%");
  ASSERT_TRUE(value);
  EXPECT_TRUE(std::isinf(*value));

  const std::string fraction = "3." + digits + "%";
  ASSERT_TRUE(percentPattern.find(fraction));
  EXPECT_EQ(percentPattern.find(fraction)->size(), fraction.size() - 1);

  // Many digit runs, each followed by a separator but never a percent sign.
  std::string noMatch;
  while (noMatch.size() < 1024 * 1024) noMatch += "12.34 56,78x";
  // These two texts also show up repeated scanning: retrying from each of the million fives and
  // reading to the end each time would take about 5e11 steps.
  EXPECT_FALSE(percentPattern.find(noMatch));
  EXPECT_FALSE(percentPattern.find(std::string(1024 * 1024, '5')));
}

TEST(DevicePattern, FindsEveryDeviceLine) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> devices;
  };
  // A device counts only at the start of a line, and text after its bracket is ignored. The name
  // ends at the first closing bracket, so "[12 name [with] bracket]" gives "name [with". Just one
  // blank separates index and name; a second one belongs to the name.
  const Case cases[] = {
      {"[0 NVIDIA GeForce RTX 3060]  queueC=2[8]", {{"0", "NVIDIA GeForce RTX 3060"}}},
      {"[0 A]\n[1 B]\r\n[2 C]", {{"0", "A"}, {"1", "B"}, {"2", "C"}}},
      {"[0 A]\r[1 B]", {{"0", "A"}}},  // a bare CR does not start a line
      {" [0 A]\n x[1 B]", {}},
      {"[0 A] [1 B]", {{"0", "A"}}},
      {"[0 A]\n[0 A again]", {{"0", "A"}, {"0", "A again"}}},
      {"[12 name [with] bracket]", {{"12", "name [with"}}},
      {"[0  two blanks]", {{"0", " two blanks"}}},
      {"[0 ]\n[x A]\n[0]\n[ 0 A]\n[0 A", {}},
      {"[0 A\nB]", {}},
      {"[0 A\rB]", {}},
      {"\n\n[3 last]", {{"3", "last"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> found;
    for (const DeviceMatch& m : devicePattern.findAll(c.text))
      found.emplace_back(std::string(m.index), std::string(m.name));
    EXPECT_EQ(found, c.devices) << c.text;
  }
}

TEST(DevicePattern, HandlesLongTextWithoutDeepRecursion) {
  std::string text = "[0 " + std::string(1024 * 1024, 'n');
  EXPECT_TRUE(devicePattern.findAll(text).empty());
  // Appended before the next search, since growing the string may move its buffer and leave
  // earlier views dangling.
  text += "]";
  const std::vector<DeviceMatch> found = devicePattern.findAll(text);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name.size(), 1024u * 1024u);

  // In each piece a CR or LF comes before any closing bracket, so every attempt has to be given
  // up.
  std::string lines;
  while (lines.size() < 1024 * 1024) lines += "[1 x\r[22 y\n";
  EXPECT_TRUE(devicePattern.findAll(lines).empty());
}

// The hand matchers against the regular expressions they stand for.

std::optional<std::pair<std::size_t, std::size_t>> percentByRegex(const std::string& text) {
  // Static, so that the expression is compiled once for the thousands of calls. Group 1 leaves out
  // the percent sign, as find() does.
  static const std::regex pattern(R"(([0-9]+(?:[.,][0-9]+)?)%)");
  std::smatch match;
  if (!std::regex_search(text, match, pattern)) return std::nullopt;
  return std::pair{static_cast<std::size_t>(match.position(1)),
                   static_cast<std::size_t>(match.length(1))};
}

std::vector<std::pair<std::size_t, std::size_t>> devicesByRegex(const std::string& text) {
  static const std::regex pattern(R"(\[([0-9]+) ([^\]\r\n]+)\])");
  std::vector<std::pair<std::size_t, std::size_t>> found;  // index start, name end
  std::size_t previousEnd = 0;
  // The expression has no line anchor, so it is tried at each line start, and match_continuous
  // forbids it to slide further on. The bound includes text.size() so that the empty text is tried
  // too.
  for (std::size_t start = 0; start <= text.size(); ++start) {
    if (start > 0 && text[start - 1] != '\n') continue;
    if (start < previousEnd) continue;
    std::smatch match;
    if (std::regex_search(text.cbegin() + static_cast<std::ptrdiff_t>(start), text.cend(), match,
                          pattern, std::regex_constants::match_continuous)) {
      // Match positions count from the iterator the search was given, so `start` is added to make
      // them offsets into the whole text.
      const std::size_t index = start + static_cast<std::size_t>(match.position(1));
      const std::size_t nameEnd =
          start + static_cast<std::size_t>(match.position(2) + match.length(2));
      found.emplace_back(index, nameEnd);
      previousEnd = start + static_cast<std::size_t>(match.length(0));
    }
  }
  return found;
}

// ASSERT_EQ needs a function returning void, so the hit counts go back through references.
void expectSameAsRegex(const std::string& text, int& percentHits, int& deviceHits) {
  const std::optional<std::string_view> percent = percentPattern.find(text);
  const auto expectedPercent = percentByRegex(text);
  ASSERT_EQ(percent.has_value(), expectedPercent.has_value()) << '"' << text << '"';
  if (percent) {
    ++percentHits;
    EXPECT_EQ(offsetIn(text, *percent), expectedPercent->first) << '"' << text << '"';
    EXPECT_EQ(percent->size(), expectedPercent->second) << '"' << text << '"';
  }

  std::vector<std::pair<std::size_t, std::size_t>> devices;
  // Each device is reduced to where its index starts and its name ends, the form devicesByRegex
  // returns.
  for (const DeviceMatch& m : devicePattern.findAll(text))
    devices.emplace_back(offsetIn(text, m.index), offsetIn(text, m.name) + m.name.size());
  EXPECT_EQ(devices, devicesByRegex(text)) << '"' << text << '"';
  deviceHits += static_cast<int>(devices.size());
}

TEST(Patterns, AgreeWithTheRegularExpressions) {
  int percentHits = 0;
  int deviceHits = 0;
  for (const char* text : {"1.5%", "[0 a]\n[1 b]", "[1 [2 x]]\n\r\n[3 y]z", "9,9,9%%"})
    expectSameAsRegex(text, percentHits, deviceHits);

  // A fixed seed lets a failing string turn up again on the next run.
  std::mt19937 random(20240611);
  // Half the strings are built from pieces of device lines, so both
  // patterns match often enough for the comparison to mean something.
  const std::string alphabet = "0123456789.,% [] \r\nAx";
  const std::vector<std::string> pieces = {"[",  "]",   "0",    "12",  " ",  "x",   "\n",
                                           "\r", "[0 ", "[7 a", "]\n", "5%", ",5%", ".5"};
  for (int round = 0; round < 20000; ++round) {
    // Odd rounds join up to 10 pieces, even rounds up to 24 single characters.
    const bool fromPieces = round % 2 == 1;
    const std::size_t count =
        std::uniform_int_distribution<std::size_t>(0, fromPieces ? 10 : 24)(random);
    std::uniform_int_distribution<std::size_t> pickChar(0, alphabet.size() - 1);
    std::uniform_int_distribution<std::size_t> pickPiece(0, pieces.size() - 1);
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      if (fromPieces) {
        text += pieces[pickPiece(random)];
      } else {
        text += alphabet[pickChar(random)];
      }
    }
    expectSameAsRegex(text, percentHits, deviceHits);
    // A failed ASSERT leaves only expectSameAsRegex, so the loop has to stop itself.
    if (HasFatalFailure()) return;
  }
  // The comparison means little unless both patterns actually matched.
  EXPECT_GT(percentHits, 1000);
  EXPECT_GT(deviceHits, 300);
}

}  // namespace
