#pragma once
// A photo decoded into its pixels as stored.

#include <filesystem>
#include <memory>
#include <stop_token>

#include "platform/result.h"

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
// Fails with PhotoFault::damaged when the photo cannot be decoded, or is a
// JPEG whose Huffman tables the decoder would mishandle; with
// errc::not_enough_memory when its picture does not fit; with
// errc::operation_canceled once `stop` is raised. A PNG is decoded by
// png_picture, made for hostile bytes; a JPEG by stb, which is not: only a
// photo that checkPhotoWhole has passed is given to it.
Result<DecodedPhoto> decodePhoto(const std::filesystem::path& photo, std::stop_token stop = {});
