#include "jobs/lines.h"

LineSplit splitLines(std::string_view data, bool atEnd) {
  std::size_t end = data.find_first_of("\r\n");
  if (end != std::string_view::npos) return {end + 1, data.substr(0, end)};
  if (atEnd && !data.empty()) return {data.size(), data};
  return {};
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}
