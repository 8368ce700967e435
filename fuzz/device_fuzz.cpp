// Compares the hand-written device-line matcher with the regular expression
// it stands for, (?m)^\[([0-9]+) ([^\]\r\n]+)\] with ^ after line feeds only.
// std::regex recurses per character, so inputs stay short (run.sh caps them).

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "status/patterns.h"

namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;  // index start, name end

Spans byRegex(const std::string& text) {
  static const std::regex pattern(R"(\[([0-9]+) ([^\]\r\n]+)\])");
  Spans found;
  for (std::size_t start = 0; start <= text.size();) {
    std::smatch match;
    if (std::regex_search(text.cbegin() + static_cast<std::ptrdiff_t>(start), text.cend(), match,
                          pattern, std::regex_constants::match_continuous)) {
      found.emplace_back(start + static_cast<std::size_t>(match.position(1)),
                         start + static_cast<std::size_t>(match.position(2) + match.length(2)));
    }
    // No match spans a line feed: the next candidate is the next line's start.
    std::size_t lineFeed = text.find('\n', start);
    if (lineFeed == std::string::npos) break;
    start = lineFeed + 1;
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Spans found;
  for (const DeviceMatch& device : devicePattern.findAll(text)) {
    found.emplace_back(
        static_cast<std::size_t>(device.index.data() - text.data()),
        static_cast<std::size_t>(device.name.data() - text.data()) + device.name.size());
  }
  if (found != byRegex(text)) std::abort();
  return 0;
}
