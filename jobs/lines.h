#pragma once
// Cutting the engine's output into lines.

#include <cstddef>
#include <optional>
#include <string_view>

struct LineSplit {
  std::size_t advance = 0;               // bytes to consume
  std::optional<std::string_view> line;  // the line found, if any
};

// Every carriage return and every line feed ends a line (one terminator byte
// is consumed); at the end of the stream the rest is the last line.
LineSplit splitLines(std::string_view data, bool atEnd);

// The longest line the reader holds.
inline constexpr std::size_t maxLineBytes = 65536;

// ASCII white space removed from both ends.
std::string_view trimSpace(std::string_view text);
