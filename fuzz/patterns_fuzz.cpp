// Runs the two line patterns over arbitrary text and checks what every
// match must satisfy.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "status/patterns.h"

namespace {
bool digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto number = percentPattern.find(text)) {
    const char* end = number->data() + number->size();
    if (end >= text.data() + text.size() || *end != '%') std::abort();
    if (!digits(number->substr(0, 1))) std::abort();
    (void)percentPattern.firstValue(text);
  }
  const char* previousEnd = text.data();
  for (const DeviceMatch& device : devicePattern.findAll(text)) {
    if (!digits(device.index) || device.name.empty()) std::abort();
    if (device.index.data() < previousEnd) std::abort();
    if (device.name.find_first_of("]\r\n") != std::string_view::npos) std::abort();
    const char* open = device.index.data() - 1;
    if (*open != '[' || (open != text.data() && open[-1] != '\n')) std::abort();
    previousEnd = device.name.data() + device.name.size();
  }
  return 0;
}
