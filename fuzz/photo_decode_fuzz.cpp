// The path every photo takes before the engine: the size from the header,
// the metadata, the check that the picture is whole, then the decoder and
// the turn. Whatever the bytes, nothing reads or writes out of bounds (the
// sanitizers watch), a photo that passes the check decodes to the size its
// header gives, and the upright PNG written from it is one that the strict
// reader takes whole. A PNG's CRCs are made right first, as a hostile sender
// would: otherwise nearly every mutation stops at the first CRC. A PNG that
// passes the check decodes, and to the pixels stb gives for it where stb's
// reading is defined (it reads a palette's missing entries from whatever
// memory holds them, and takes transparency keys by their low byte).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <stb_image.h>
#include <unistd.h>

#include "photo/image_info.h"
#include "photo/photo_check.h"
#include "photo/photo_facts.h"
#include "photo/png_format.h"
#include "photo/upright.h"

namespace fs = std::filesystem;

namespace {

// Large enough for every seed, small enough to keep the runs quick.
constexpr std::uint64_t maxFuzzPixels = 1 << 16;

void putBigEndian(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

void fixCrcs(std::string& png) {
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    std::uint64_t length = bigEndian(png, at);
    if (length > png.size() - at - 12) break;
    std::string_view type = std::string_view(png).substr(at + 4, 4);
    std::string_view data = std::string_view(png).substr(at + 8, static_cast<std::size_t>(length));
    putBigEndian(png, at + 8 + static_cast<std::size_t>(length), pngCrc(type, data));
    at += 12 + static_cast<std::size_t>(length);
  }
}

const fs::path& scratch() {
  static const fs::path folder = [] {
    // In memory where the system has such a folder: a run writes two files.
    fs::path parent =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path path = parent / ("photo-decode-fuzz-" + std::to_string(getpid()));
    fs::create_directories(path);
    return path;
  }();
  return folder;
}

// The same PNG without its empty IDAT chunks, which hold nothing of the
// image data: stb copies an empty first IDAT from a null buffer, which is
// undefined, and the harness's reference must not stop the walk there.
std::string withoutEmptyData(const std::string& png) {
  std::string kept = png.substr(0, 8);
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    std::uint64_t length = bigEndian(png, at);
    if (length > png.size() - at - 12) break;
    std::size_t whole = 12 + static_cast<std::size_t>(length);
    if (length != 0 || png.compare(at + 4, 4, "IDAT") != 0) kept += png.substr(at, whole);
    at += whole;
  }
  return kept + png.substr(at);
}

void decodesAsStbDoes(const fs::path& photo, const std::string& bytes) {
  auto decoded = decodePhoto(photo);
  if (!decoded) std::abort();
  bool plain =
      bytes.substr(12, 4) == "IHDR" && bytes[25] != 3 && bytes.find("tRNS") == std::string::npos;
  if (!plain) return;
  std::string reference = withoutEmptyData(bytes);
  int width = 0, height = 0, channels = 0;
  std::unique_ptr<unsigned char, PixelsFree> expected(
      stbi_load_from_memory(reinterpret_cast<const unsigned char*>(reference.data()),
                            static_cast<int>(reference.size()), &width, &height, &channels, 0));
  if (!expected) return;
  if (width != decoded->width || height != decoded->height || channels != decoded->channels ||
      std::memcmp(expected.get(), decoded->pixels.get(),
                  std::size_t(width) * std::size_t(height) * std::size_t(channels)) != 0)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.starts_with(pngSignature)) fixCrcs(bytes);
  fs::path photo = scratch() / "photo", upright = scratch() / "upright.png";
  std::ofstream(photo, std::ios::binary | std::ios::trunc) << bytes;

  auto file = File::openRead(photo);
  if (!file) std::abort();
  auto header = readImageSize(*file);
  if (!header || std::uint64_t{header->width} * header->height > maxFuzzPixels) return 0;
  PhotoFacts facts = readPhotoFacts(*file);
  if (!checkPhotoWhole(*file, facts)) return 0;
  if (bytes.starts_with(pngSignature)) decodesAsStbDoes(photo, bytes);

  // Every orientation over the inputs, the photo's own among them.
  int orientation = facts.orientation != 1 ? facts.orientation : 1 + int(size % 8);
  auto written = writeUpright(photo, orientation, upright);
  if (!written) return 0;
  ImageSize expected = uprightSize(*header, orientation);
  if (written->width != expected.width || written->height != expected.height) std::abort();
  auto out = File::openRead(upright);
  if (!out) std::abort();
  auto layout = readPngLayout(*out, PngReading::result);
  if (!layout || !walkPngRows(*out, *layout, PngReading::result)) std::abort();
  return 0;
}
