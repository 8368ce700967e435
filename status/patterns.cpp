#include "status/patterns.h"

#include <charconv>
#include <limits>
#include <string>
#include <system_error>

// Both matchers scan each byte a bounded number of times: a backtracking
// regex engine recurses per character and overflows its stack on long lines.

const PercentPattern percentPattern;
const DevicePattern devicePattern;

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

std::size_t skipDigits(std::string_view text, std::size_t at) {
  while (at < text.size() && isDigit(text[at])) ++at;
  return at;
}

}  // namespace

// A digit run can only end a match where it ends in full: a shorter run is
// followed by a digit, which is neither a separator nor '%'. So each maximal
// run, tried from the left, either matches with its fraction, matches
// alone, or no start inside it can match at all.
std::optional<std::string_view> PercentPattern::find(std::string_view text) const {
  std::size_t at = 0;
  while (at < text.size()) {
    if (!isDigit(text[at])) {
      ++at;
      continue;
    }
    const std::size_t runStart = at;
    const std::size_t runEnd = skipDigits(text, at);
    if (runEnd < text.size()) {
      const char next = text[runEnd];
      if (next == '%') return text.substr(runStart, runEnd - runStart);
      if (next == '.' || next == ',') {
        const std::size_t fractionEnd = skipDigits(text, runEnd + 1);
        if (fractionEnd > runEnd + 1 && fractionEnd < text.size() && text[fractionEnd] == '%')
          return text.substr(runStart, fractionEnd - runStart);
      }
    }
    at = runEnd;
  }
  return std::nullopt;
}

std::optional<double> PercentPattern::firstValue(std::string_view text) const {
  const std::optional<std::string_view> number = find(text);
  if (!number) return std::nullopt;
  std::string pointed(*number);
  const std::size_t separator = pointed.find(',');
  if (separator != std::string::npos) pointed[separator] = '.';
  double value = 0;
  const auto [end, ec] = std::from_chars(pointed.data(), pointed.data() + pointed.size(), value);
  (void)end;
  if (ec == std::errc::result_out_of_range) {
    // Out of range means too large when a non-zero digit precedes the
    // point, else too small to tell from zero.
    const std::string_view whole = std::string_view(pointed).substr(0, pointed.find('.'));
    const bool large = whole.find_first_not_of('0') != std::string_view::npos;
    return large ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return value;
}

// No match can span a line feed, so trying each line start once finds every
// match, left to right and without overlap.
std::vector<DeviceMatch> DevicePattern::findAll(std::string_view text) const {
  std::vector<DeviceMatch> matches;
  std::size_t lineStart = 0;
  while (lineStart <= text.size()) {
    std::size_t at = lineStart;
    if (at < text.size() && text[at] == '[') {
      const std::size_t indexEnd = skipDigits(text, at + 1);
      if (indexEnd > at + 1 && indexEnd < text.size() && text[indexEnd] == ' ') {
        const std::size_t nameEnd = text.find_first_of("]\r\n", indexEnd + 1);
        if (nameEnd != std::string_view::npos && nameEnd > indexEnd + 1 && text[nameEnd] == ']') {
          matches.push_back({text.substr(at + 1, indexEnd - at - 1),
                             text.substr(indexEnd + 1, nameEnd - indexEnd - 1)});
          at = nameEnd + 1;
        }
      }
    }
    const std::size_t lineFeed = text.find('\n', at);
    if (lineFeed == std::string_view::npos) break;
    lineStart = lineFeed + 1;
  }
  return matches;
}
