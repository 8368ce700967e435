#pragma once
// Small pictures encoded in memory, and reading a PNG's size back.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace support {

// Photos as encoders write them, one of every kind (tests/photos).
inline const std::filesystem::path samplePhotosDir = TEST_PHOTOS_DIR;

// A PNG of the given size, encoded in memory; a JPEG likewise.
std::string makePng(int width, int height);
std::string makeJpeg(int width, int height);
// Width and height from a PNG's IHDR chunk, or nothing when it is no PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pngSize(std::string_view bytes);
// A PNG's chunks before its first IDAT, by type (the last of each type).
std::map<std::string, std::string> pngChunksBeforeData(std::string_view png);

}  // namespace support
