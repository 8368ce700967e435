#include "support/pictures.h"

#include <algorithm>
#include <vector>

#include <stb_image_write.h>

namespace support {

namespace {

void appendBytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<std::size_t>(size));
}

std::vector<unsigned char> gradient(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = static_cast<unsigned char>(x * 255 / std::max(1, width - 1));
      p[1] = static_cast<unsigned char>(y * 255 / std::max(1, height - 1));
      p[2] = 128;
    }
  return pixels;
}

}  // namespace

std::string makePng(int width, int height) {
  std::string out;
  auto pixels = gradient(width, height);
  stbi_write_png_to_func(appendBytes, &out, width, height, 3, pixels.data(), width * 3);
  return out;
}

std::string makeJpeg(int width, int height) {
  std::string out;
  auto pixels = gradient(width, height);
  stbi_write_jpg_to_func(appendBytes, &out, width, height, 3, pixels.data(), 90);
  return out;
}

namespace {

std::uint32_t bigEndian32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> pngSize(std::string_view bytes) {
  if (bytes.size() < 24 || !bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)) ||
      bytes.substr(12, 4) != "IHDR")
    return std::nullopt;
  return std::pair{bigEndian32(bytes, 16), bigEndian32(bytes, 20)};
}

std::map<std::string, std::string> pngChunksBeforeData(std::string_view png) {
  std::map<std::string, std::string> chunks;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    std::uint32_t length = bigEndian32(png, at);
    std::string type(png.substr(at + 4, 4));
    if (type == "IDAT" || at + 12 + length > png.size()) break;
    chunks[type] = png.substr(at + 8, length);
    at += 12 + std::size_t{length};
  }
  return chunks;
}

}  // namespace support
