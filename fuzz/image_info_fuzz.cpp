// Reads the header of arbitrary bytes and checks the outcome against stb's
// decoder reading the same bytes from memory: whatever size stb would decode,
// the header reader must report the same, so the pixel limit holds for what
// the engine's reader sees. Only PNG and JPEG signatures may yield a size.
// Every 16th input also goes through a file, as uploads do.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include <stb_image.h>

#include "photo/image_info.h"
#include "platform/files.h"

namespace {

std::optional<ImageSize> throughFile(std::string_view bytes) {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("nalumir-fuzz-image-" + std::to_string(::getpid()));
  {
    auto file = File::create(path, File::Create::truncate);
    if (!file || !file->writeAll(bytes)) std::abort();
  }
  auto file = File::openRead(path);
  if (!file) std::abort();
  return readImageSize(*file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<ImageSize> read = readImageSize(bytesReadAt(bytes));

  if (size > 0 && data[0] % 16 == 0) {
    auto viaFile = throughFile(bytes);
    if (viaFile.has_value() != read.has_value()) std::abort();
    if (read && (viaFile->width != read->width || viaFile->height != read->height)) std::abort();
  }

  bool png = bytes.starts_with("\x89PNG\r\n\x1a\n");
  // A JPEG's start marker may follow fill bytes 0xff.
  auto afterFill = bytes.find_first_not_of('\xff');
  bool jpeg = afterFill > 0 && afterFill != std::string_view::npos && bytes[afterFill] == '\xd8';
  if (read && !png && !jpeg) std::abort();

  // stb's Huffman table builder writes out of bounds on tables of more than
  // 256 codes, which it builds when one comes before the frame header: it
  // is only a reference where no table is defined.
  if (bytes.find("\xff\xc4") != std::string_view::npos || size > INT32_MAX) return 0;
  int width = 0, height = 0, channels = 0;
  if (stbi_info_from_memory(data, static_cast<int>(size), &width, &height, &channels)) {
    if (!read || read->width != static_cast<std::uint32_t>(width) ||
        read->height != static_cast<std::uint32_t>(height))
      std::abort();
  }
  return 0;
}
