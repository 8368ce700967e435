// The upright PNG is written row by row straight from the decoded pixels,
// each row read in the turned order: no turned copy of the picture is ever
// held in memory.

#include "photo/upright.h"

bool needsUpright(const PhotoFacts& facts) {
  return facts.orientation != 1 || facts.checksumsWrong ||
         (facts.kinds & engineUnreadableKinds) != 0;
}

ImageSize uprightSize(ImageSize stored, int orientation) {
  // Orientations 5 to 8 swap the axes: 4000 × 3000 stored with orientation 6 comes out as 3000 ×
  // 4000.
  if (orientation >= 5) return {stored.height, stored.width};
  return stored;
}

Result<ImageSize> writeUpright(const std::filesystem::path& photo, int orientation,
                               const std::filesystem::path& output, PngEncoding encoding,
                               std::stop_token stop) {
  auto decoded = decodePhoto(photo, stop);
  if (!decoded) return decoded.failure();
  int width = decoded->width, height = decoded->height, stored = decoded->channels;
  const auto& pixels = decoded->pixels;
  ImageSize size = uprightSize(
      {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)}, orientation);
  // An even channel count means the last one is alpha, so grey with alpha widens to RGBA; plain
  // grey widens to RGB.
  int channels = stored == 2 || stored == 4 ? 4 : 3;
  bool gray = stored <= 2;
  std::uint32_t lastX = width - 1, lastY = height - 1;
  // Captures by reference, which holds because writePng calls it only on this thread and before
  // returning, while the decoded pixels still live.
  auto row = [&](std::uint32_t y, unsigned char* to) {
    for (std::uint32_t x = 0; x < size.width; ++x, to += channels) {
      // Where the upright pixel (x, y) is stored.
      std::uint32_t sx = x, sy = y;
      // With 4 × 3 stored and orientation 6, upright (0, 0) reads stored (0, 2), the bottom-left
      // pixel, and upright (2, 0) reads stored (0, 0).
      switch (orientation) {
        case 2:
          sx = lastX - x;
          break;
        case 3:
          sx = lastX - x;
          sy = lastY - y;
          break;
        case 4:
          sy = lastY - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;
        case 6:
          sx = y;
          sy = lastY - x;
          break;
        case 7:
          sx = lastX - y;
          sy = lastY - x;
          break;
        case 8:
          sx = lastX - y;
          sy = x;
          break;
        default:
          break;
      }
      // Stored rows follow one another without padding; widening sy first keeps the product from
      // overflowing 32 bits.
      const unsigned char* from = pixels.get() + (std::size_t{sy} * width + sx) * stored;
      to[0] = from[0];
      to[1] = from[gray ? 0 : 1];
      to[2] = from[gray ? 0 : 2];
      // Alpha is the last stored sample: index 1 beside grey, 3 beside RGB.
      if (channels == 4) to[3] = from[stored - 1];
    }
  };
  if (auto written = writePng(output, size, channels, row, encoding, stop); !written)
    return written.failure();
  return size;
}
