#include "jobs/image_info.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <stb_image.h>

namespace {

constexpr std::array<unsigned char, 8> pngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::array<unsigned char, 3> jpegSignature{0xff, 0xd8, 0xff};

// stb reads through these callbacks, so only the header is ever read.
struct Source {
  File& file;
  bool ended = false;
};

int readCallback(void* user, char* data, int size) {
  auto& source = *static_cast<Source*>(user);
  auto got = source.file.read({data, static_cast<std::size_t>(size)});
  if (!got || *got == 0) {
    source.ended = true;
    return 0;
  }
  return static_cast<int>(*got);
}

void skipCallback(void* user, int count) {
  // stb skips forward over segments it does not need.
  auto& source = *static_cast<Source*>(user);
  char sink[4096];
  while (count > 0 && !source.ended) {
    int chunk = std::min<int>(count, static_cast<int>(sizeof sink));
    int got = readCallback(user, sink, chunk);
    if (got <= 0) return;
    count -= got;
  }
}

int eofCallback(void* user) {
  return static_cast<Source*>(user)->ended ? 1 : 0;
}

}  // namespace

std::optional<ImageSize> readImageSize(File& file) {
  std::array<unsigned char, 8> head{};
  std::size_t have = 0;
  while (have < head.size()) {
    auto got = file.read({reinterpret_cast<char*>(head.data()) + have, head.size() - have});
    if (!got || *got == 0) break;
    have += *got;
  }
  bool png = have >= pngSignature.size() &&
             std::equal(pngSignature.begin(), pngSignature.end(), head.begin());
  bool jpeg = have >= jpegSignature.size() &&
              std::equal(jpegSignature.begin(), jpegSignature.end(), head.begin());
  if (!png && !jpeg) return std::nullopt;
  if (!file.seek(0)) return std::nullopt;

  Source source{file};
  stbi_io_callbacks callbacks{readCallback, skipCallback, eofCallback};
  int width = 0, height = 0, channels = 0;
  int ok = stbi_info_from_callbacks(&callbacks, &source, &width, &height, &channels);
  if (!ok || width <= 0 || height <= 0) return std::nullopt;
  return ImageSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}
