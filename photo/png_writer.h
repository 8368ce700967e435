#pragma once
// The tool's one PNG writer: an 8-bit RGB or RGBA picture, row by row.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>

#include "photo/image_info.h"

// How the PNG is compressed: a zlib level and one PNG filter for every row
// (0 none, 1 sub, 2 up, 4 Paeth). The defaults are the measured choice
// (bench/photos.sh).
struct PngEncoding {
  int level = 1;
  int filter = 2;
  // The rows are deflated in stretches of about this many bytes (at least a
  // row), as many at once as the process has cores.
  std::size_t stretchBytes = std::size_t{1} << 20;
};

// Writes an 8-bit RGB (3 channels) or RGBA (4) PNG, row by row, each row
// filled by `row` (y from 0 down) into a buffer of width × channels bytes.
// Fails with the file's error, zlib's (a system failure, without a code),
// or, once `stop` is raised, with errc::operation_canceled.
using RowSource = std::function<void(std::uint32_t y, unsigned char* row)>;
Result<void> writePng(const std::filesystem::path& output, ImageSize size, int channels,
                      const RowSource& row, PngEncoding encoding = {}, std::stop_token stop = {});
