/*
 * Turns a request into an engine's argument list and reads such a list back. Writing always gives
 * the six flags that take a value, and adds -x and -g only when they are set. Reading starts from
 * the defaults, goes through the list once and stops at the first error; a repeated flag
 * overwrites the earlier value.
 */
#include "engine_contract/engine_request.h"

#include <charconv>

#include "platform/files.h"

std::vector<std::string> engineArguments(const EngineRequest& request) {
  std::vector<std::string> items = {
      "-i", utf8(request.input),           "-o", utf8(request.output),
      "-m", utf8(request.models),          "-n", request.model,
      "-s", std::to_string(request.scale), "-t", std::to_string(request.tile)};
  if (request.tta) items.emplace_back("-x");
  if (request.gpu) {
    items.emplace_back("-g");
    items.push_back(*request.gpu);
  }
  return items;
}

namespace {

std::optional<int> wholeNumber(std::string_view text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it can't use, so "4x" yields 4 with end at the x and
  // is refused. A number beyond int's range comes back as an error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A device index as the tool passes it: digits, with a sign the engine reads.
bool isDeviceIndex(std::string_view text) {
  // Drops one sign at most: "-1" passes, while "-" and "+-1" fail.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Arguments are UTF-8 text on every platform.
std::filesystem::path pathOf(const std::string& text) {
  // The char8_t string marks the bytes as UTF-8; a path made from plain char would be read in the
  // platform's own narrow encoding.
  return std::u8string(text.begin(), text.end());
}

}  // namespace

Result<EngineRequest> parseEngineArguments(std::span<const std::string> items) {
  EngineRequest request;
  bool input = false, output = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string& flag = items[i];
    if (flag == "-x") {
      request.tta = true;
      continue;
    }
    // The length test comes first so that both characters exist. Each letter listed needs a case
    // below, or its value would be silently dropped.
    if (flag.size() != 2 || flag[0] != '-' ||
        std::string_view("iomnstg").find(flag[1]) == std::string_view::npos)
      return Error{"unknown argument " + flag};
    if (i + 1 == items.size()) return Error{"no value after " + flag};
    // The next item is the value whatever it looks like: "-i -x" makes "-x" the photo.
    const std::string& value = items[++i];
    switch (flag[1]) {
      case 'i':
        request.input = pathOf(value);
        input = true;
        break;
      case 'o':
        request.output = pathOf(value);
        output = true;
        break;
      case 'm':
        request.models = pathOf(value);
        break;
      case 'n':
        request.model = value;
        break;
      case 's': {
        auto scale = wholeNumber(value);
        if (!scale || *scale < 1) return Error{"-s needs a whole number from 1 on"};
        request.scale = *scale;
        break;
      }
      case 't': {
        auto tile = wholeNumber(value);
        if (!tile || *tile < 0) return Error{"-t needs a whole number of pixels, 0 or more"};
        request.tile = *tile;
        break;
      }
      case 'g':
        if (!isDeviceIndex(value)) return Error{"-g needs a device index"};
        request.gpu = value;
        break;
    }
  }
  if (!input || !output) return Error{"-i and -o are needed"};
  return request;
}
