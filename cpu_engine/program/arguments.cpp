/*
 * Turns the command line into Arguments in one pass from left to right, stopping with an Error at
 * the first item that does not fit. Values are checked as they are read, but whether both -i and
 * -o came is known only after the last item. A repeated flag overwrites the earlier value.
 */
#include "cpu_engine/program/arguments.h"

#include <charconv>
#include <optional>

namespace {

std::optional<int> wholeNumber(std::string_view text) {
  int value = 0;
  // from_chars stops at the first character it cannot use, so the end is compared too: "4x" is
  // refused, as are "+4" and numbers too large for int, while "-1" passes.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Arguments are UTF-8 text.
std::filesystem::path pathOf(const std::string& text) {
  // A char8_t string makes the path read the bytes as UTF-8; a plain one would be taken in the
  // platform's own encoding.
  return std::u8string(text.begin(), text.end());
}

}  // namespace

const char usage[] =
    "Usage: nalumir-cpu -i photo.(jpg|png) -o result.png [-m models] [-n model] [-s 4] [-t tile]"
    " [-g device] [-x]\n"
    "  -t tile    tile side in pixels, 0 (our choice) or 16 to 1024\n"
    "  -g device  accepted for the GPU engine's sake; this engine runs on the CPU\n"
    "  -x         test-time augmentation (8 runs averaged)\n";

Result<Arguments> parseArguments(std::span<const std::string> items) {
  Arguments arguments;
  bool input = false, output = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string& flag = items[i];
    if (flag == "-x") {
      arguments.tta = true;
      continue;
    }
    // The size test comes first so that flag[1] exists. The letters must match the cases below, or
    // a flag's value would be dropped silently.
    if (flag.size() != 2 || flag[0] != '-' ||
        std::string_view("iomnstg").find(flag[1]) == std::string_view::npos)
      return Error{"unknown argument " + flag};
    if (i + 1 == items.size()) return Error{"no value after " + flag};
    // Taken whatever it looks like: "-o -x" names the output "-x".
    const std::string& value = items[++i];
    switch (flag[1]) {
      case 'i':
        arguments.input = pathOf(value);
        input = true;
        break;
      case 'o':
        arguments.output = pathOf(value);
        output = true;
        break;
      case 'm':
        arguments.models = pathOf(value);
        break;
      case 'n':
        arguments.model = value;
        break;
      case 's': {
        auto scale = wholeNumber(value);
        if (!scale || *scale < 1) return Error{"-s needs a whole number from 1 on"};
        arguments.scale = *scale;
        break;
      }
      case 't': {
        auto tile = wholeNumber(value);
        if (!tile || (*tile != 0 && (*tile < minTile || *tile > maxTile)))
          return Error{"-t needs 0 or a whole number from 16 to 1024"};
        arguments.tile = *tile;
        break;
      }
      case 'g': {
        auto gpu = wholeNumber(value);
        if (!gpu || *gpu < -1) return Error{"-g needs a device index"};
        arguments.gpu = value;
        break;
      }
    }
  }
  if (!input || !output) return Error{"-i and -o are needed"};
  return arguments;
}
