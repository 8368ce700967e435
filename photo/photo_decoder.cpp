// A PNG is decoded by png_picture, row by row into the picture. A JPEG is
// decoded by stb, read through callbacks from the file. The packaged stb
// writes past its Huffman tables when a table in a JPEG claims more than
// 256 codes, so every place in a JPEG that a decoder could take for a table
// segment (the bytes 0xff 0xc4, anywhere: tables may stand between the
// scans of a progressive JPEG, and after a scan stb takes the first 0xff it
// meets for a marker, where no segment walk would look) is checked before
// decoding: a guard against the decoder's flaw, not a reader of the format.

#include "photo/photo_decoder.h"

#include <cstdlib>
#include <vector>

#include <stb_image.h>

#include "photo/limits.h"
#include "photo/photo_fault.h"
#include "photo/png_format.h"
#include "photo/png_picture.h"

namespace {

// Whether every table segment that a decoder could find in the file keeps
// to 256 codes a table: fails with the reason when one does not, or with
// the file's own error.
Result<void> huffmanTablesFit(File& file) {
  std::vector<std::uint64_t> markers;
  std::vector<char> chunk(64 * 1024);
  std::uint64_t at = 0;
  char previous = 0;
  for (;;) {
    auto got = file.read(chunk);
    if (!got) return got.failure();
    if (*got == 0) break;
    for (std::size_t i = 0; i < *got; ++i) {
      if (previous == '\xff' && chunk[i] == '\xc4') {
        if (markers.size() == maxHuffmanTableMarkers)
          return damagedJpeg("more places for Huffman tables than a photo has");
        markers.push_back(at + i - 1);
      }
      previous = chunk[i];
    }
    at += *got;
  }
  for (std::uint64_t marker : markers) {
    std::vector<char> segment(2 + 2 + 65535);
    if (auto moved = file.seek(marker + 2); !moved) return moved;
    std::size_t have = 0;
    while (have < segment.size()) {
      auto got = file.read(std::span(segment).subspan(have));
      if (!got) return got.failure();
      if (*got == 0) break;
      have += *got;
    }
    if (have < 2) continue;
    auto byteAt = [&](std::size_t i) { return i < have ? std::uint8_t(segment[i]) : 0u; };
    std::size_t left = (byteAt(0) << 8 | byteAt(1));
    std::size_t table = 2;
    while (left >= 2 + 17 && table < have) {
      unsigned codes = 0;
      for (std::size_t i = 1; i <= 16; ++i) codes += byteAt(table + i);
      if (codes > 256) return damagedJpeg("a Huffman table holds more than 256 codes");
      if (left < 2 + 17 + codes) break;
      left -= 17 + codes;
      table += 17 + codes;
    }
  }
  return file.seek(0);
}

struct Reader {
  File& file;
  std::uint64_t position = 0;
  std::uint64_t size = 0;
  std::stop_token stop;
};

const stbi_io_callbacks fileCallbacks = {
    [](void* user, char* data, int size) -> int {
      auto& reader = *static_cast<Reader*>(user);
      // A raised stop ends the data: the decoder fails at once.
      if (reader.stop.stop_requested()) return 0;
      auto got = reader.file.read({data, static_cast<std::size_t>(size)});
      if (!got) return 0;
      reader.position += *got;
      return static_cast<int>(*got);
    },
    [](void* user, int count) {
      auto& reader = *static_cast<Reader*>(user);
      reader.position = count < 0 && std::uint64_t(-std::int64_t{count}) > reader.position
                            ? 0
                            : reader.position + count;
      (void)reader.file.seek(reader.position);
    },
    [](void* user) -> int {
      auto& reader = *static_cast<Reader*>(user);
      return reader.position >= reader.size ? 1 : 0;
    },
};
}  // namespace

void PixelsFree::operator()(unsigned char* pixels) const {
  // stb allocates with malloc too (platform/stb.cpp).
  std::free(pixels);
}

Result<DecodedPhoto> decodePhoto(const std::filesystem::path& photo, std::stop_token stop) {
  auto input = File::openRead(photo);
  if (!input) return input.failure();
  auto png = startsAsPng(*input);
  if (!png) return png.failure();
  if (*png) return decodePng(*input, stop);
  // Only a JPEG has Huffman tables: in a PNG the same two bytes are data, as
  // likely as any other two.
  if (auto fit = huffmanTablesFit(*input); !fit) return fit.failure();
  auto info = input->info();
  if (!info) return info.failure();
  Reader reader{*input, 0, info->size, stop};
  DecodedPhoto decoded;
  decoded.pixels.reset(stbi_load_from_callbacks(&fileCallbacks, &reader, &decoded.width,
                                                &decoded.height, &decoded.channels, 0));
  if (stop.stop_requested()) return cancelled();
  if (!decoded.pixels) {
    // The decoder keeps its reason per thread, and may have none.
    const char* reason = stbi_failure_reason();
    if (reason && std::string_view(reason) == "outofmem")
      return Error{"decode: no memory for the picture",
                   std::make_error_code(std::errc::not_enough_memory)};
    return damagedJpeg(std::string("the decoder stopped: ") +
                       (reason ? reason : "the photo cannot be decoded"));
  }
  return decoded;
}
