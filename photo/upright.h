#pragma once
// A photo turned upright and made plain for the engine: decoded, its EXIF
// orientation applied, written as an 8-bit RGB or RGBA PNG.

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>

#include "photo/image_info.h"
#include "photo/photo_facts.h"
#include "photo/png_format.h"

// Whether the photo must be converted before the engine sees it: it is not
// upright, of a kind this platform's engine cannot read faithfully, or its
// checksums were wrong.
bool needsUpright(const PhotoFacts& facts);

// The upright size of a photo stored at `stored` with this orientation.
ImageSize uprightSize(ImageSize stored, int orientation);

// How the PNG is compressed: a zlib level and one PNG filter for every row
// (0 none, 1 sub, 2 up, 4 Paeth). The defaults are the measured choice
// (bench/photos.sh).
struct PngEncoding {
  int level = 1;
  int filter = 2;
};

// Writes an 8-bit RGB (3 channels) or RGBA (4) PNG, row by row, each row
// filled by `row` (y from 0 down) into a buffer of width × channels bytes.
using RowSource = std::function<void(std::uint32_t y, unsigned char* row)>;
Result<void> writePng(const std::filesystem::path& output, ImageSize size, int channels,
                      const RowSource& row, PngEncoding encoding = {}, std::stop_token stop = {});

// Decodes `photo`, applies the orientation (1 to 8) and writes `output`,
// keeping an alpha channel where the photo has one. Fails, writing nothing
// useful, when the photo cannot be decoded (a JPEG whose Huffman tables the
// decoder would mishandle is not decoded at all), and with
// errc::operation_canceled once `stop` is raised.
Result<ImageSize> writeUpright(const std::filesystem::path& photo, int orientation,
                               const std::filesystem::path& output, PngEncoding encoding = {},
                               std::stop_token stop = {});

struct PixelsFree {
  void operator()(unsigned char* pixels) const;
};
// A photo's pixels as stored: 1 to 4 channels of 8 bits (grey, grey and
// alpha, RGB, RGBA), rows top to bottom.
struct DecodedPhoto {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::unique_ptr<unsigned char, PixelsFree> pixels;
};
// Fails when the photo cannot be decoded, or is a JPEG whose Huffman tables
// the decoder would mishandle; with errc::operation_canceled once `stop` is
// raised. A PNG is decoded by png_picture, made for hostile bytes; a JPEG by
// stb, which is not: only a photo that checkPhotoWhole has passed is given
// to it.
Result<DecodedPhoto> decodePhoto(const std::filesystem::path& photo, std::stop_token stop = {});
