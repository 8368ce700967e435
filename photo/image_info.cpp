// Image headers, read by hand: the PNG's IHDR chunk, and the JPEG's marker
// segments up to its frame header, each segment skipped by its length.
//
// stb's own header scan is not used: it builds the Huffman tables it meets
// on the way, and the packaged version writes past them when a table claims
// more than 256 codes; and when reading through callbacks it retries the
// other format on a rewound buffer that may hold later bytes of the file, so
// a broken JPEG with a small PNG header at byte 128 passed as that PNG.
// The JPEG walk keeps the decoders' rule for the bytes between segments
// (jpeg_segments), and the first frame header of a kind that photos are
// written in decides.

#include "photo/image_info.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "photo/big_endian.h"
#include "photo/jpeg_segments.h"
#include "photo/png_chunks.h"

namespace {

// After the signature: chunks of Apple's "CgBI" kind may come first, then
// IHDR must.
std::optional<ImageSize> pngSize(const ReadAt& readAt) {
  PngChunks chunks(readAt);
  for (;;) {
    auto next = chunks.next();
    if (!next || !*next) return std::nullopt;
    const PngChunkHead& chunk = **next;
    if (chunk.type == "CgBI") continue;
    if (chunk.type != "IHDR" || chunk.length != 13) return std::nullopt;
    auto size = readUpTo(readAt, chunk.dataAt(), 8);
    if (!size || size->size() < 8) return std::nullopt;
    ImageSize image{bigEndian(*size, 0), bigEndian(*size, 4)};
    if (image.width == 0 || image.height == 0) return std::nullopt;
    return image;
  }
}

// Segments that may come before the frame header: tables, restart interval,
// application data and comments.
bool isSkippable(std::uint8_t code) {
  return code == jpeg::huffmanTables || code == jpeg::quantTables ||
         code == jpeg::restartInterval || code == jpeg::comment || jpeg::isApplication(code);
}

// After the start-of-image marker. The arithmetic-coded frames count too:
// browsers show such photos, so their size is read, and the whole-photo
// check says what they are.
std::optional<ImageSize> jpegSize(JpegSegments& segments, ByteCursor& in) {
  auto code = segments.next();
  while (code && !jpeg::isPhotoFrame(*code)) {
    if (!isSkippable(*code)) return std::nullopt;
    auto length = segments.length();
    if (!length) return std::nullopt;
    segments.skip(*length);
    code = segments.next();
  }
  if (!code) return std::nullopt;
  auto length = in.bigEndian(2);
  auto precision = in.byte();
  auto height = in.bigEndian(2);
  auto width = in.bigEndian(2);
  auto components = in.byte();
  if (!length || !precision || !height || !width || !components) return std::nullopt;
  // What the decoder accepts: 8-bit samples; grey, colour or CMYK, each
  // component described in three bytes.
  if (*precision != 8 || (*components != 1 && *components != 3 && *components != 4) ||
      *length != 8u + 3u * *components)
    return std::nullopt;
  // A height of 0 is given later, after the first scan: not from the header.
  if (*height == 0 || *width == 0) return std::nullopt;
  return ImageSize{*width, *height};
}

}  // namespace

std::optional<ImageSize> readImageSize(const ReadAt& readAt) {
  ByteCursor in(readAt);
  std::array<std::uint8_t, 8> head{};
  for (auto& b : head) {
    auto next = in.byte();
    if (!next) break;
    b = *next;
  }
  if (std::string_view(reinterpret_cast<const char*>(head.data()), head.size()) == pngSignature)
    return pngSize(readAt);
  in.rewind(0);
  JpegSegments segments(in);
  if (segments.start()) return jpegSize(segments, in);
  return std::nullopt;
}

std::optional<ImageSize> readImageSize(File& file) {
  return readImageSize(bufferedReadAt(file));
}

std::optional<std::uint32_t> ByteCursor::bigEndian(int bytes) {
  char read[4] = {};
  for (int i = 0; i < bytes; ++i) {
    auto next = byte();
    if (!next) return std::nullopt;
    read[i] = static_cast<char>(*next);
  }
  return ::bigEndian({read, 4}, 0, bytes);
}

bool ByteCursor::fill() {
  windowStart_ = position_;
  windowSize_ = 0;
  while (windowSize_ < window_.size()) {
    auto got = readAt_(windowStart_ + windowSize_, std::span(window_).subspan(windowSize_));
    if (!got || *got == 0) break;
    windowSize_ += *got;
  }
  return windowSize_ > 0;
}

ReadAt bytesReadAt(std::string_view bytes) {
  return [bytes](std::uint64_t offset, std::span<char> into) -> Result<std::size_t> {
    if (offset >= bytes.size()) return std::size_t{0};
    return bytes.copy(into.data(), into.size(), static_cast<std::size_t>(offset));
  };
}

ReadAt bufferedReadAt(File& file) {
  struct Window {
    std::vector<char> bytes = std::vector<char>(64 * 1024);
    std::uint64_t start = 0;
    std::size_t size = 0;
  };
  return [&file, window = std::make_shared<Window>()](std::uint64_t offset,
                                                      std::span<char> into) -> Result<std::size_t> {
    std::size_t copied = 0;
    while (copied < into.size()) {
      std::uint64_t at = offset + copied;
      if (at < window->start || at >= window->start + window->size) {
        if (auto moved = file.seek(at); !moved) return moved.failure();
        auto got = file.read(window->bytes);
        if (!got) return got.failure();
        window->start = at;
        window->size = *got;
        if (*got == 0) break;
      }
      auto from = static_cast<std::size_t>(at - window->start);
      std::size_t count = std::min(into.size() - copied, window->size - from);
      std::copy_n(window->bytes.data() + from, count, into.data() + copied);
      copied += count;
    }
    return copied;
  };
}
