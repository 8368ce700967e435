#pragma once
// A photo's format and size, read from its header alone.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "platform/files.h"

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Reads bytes at an offset into `into`; fewer at the end, 0 past it.
using ReadAt = std::function<Result<std::size_t>(std::uint64_t offset, std::span<char> into)>;

// Bytes in memory as a ReadAt; they must outlive it.
ReadAt bytesReadAt(std::string_view bytes);

// A file's bytes as a ReadAt, through a window of 64 KiB: a walk over small
// pieces costs a system call per window, not two per piece.
ReadAt bufferedReadAt(File& file);

// The bytes behind a ReadAt one at a time, through a small window that
// moves with the position; a skip just moves the position, so skipped
// bytes are never read.
class ByteCursor {
 public:
  explicit ByteCursor(const ReadAt& readAt) : readAt_(readAt) {}

  std::optional<std::uint8_t> byte() {
    if (position_ < windowStart_ || position_ >= windowStart_ + windowSize_) {
      if (!fill()) return std::nullopt;
    }
    return static_cast<std::uint8_t>(window_[position_++ - windowStart_]);
  }
  // The next `bytes` bytes (at most 4) as a big-endian number.
  std::optional<std::uint32_t> bigEndian(int bytes);

  void skip(std::uint64_t count) { position_ += count; }
  // Back to an earlier position; the window is read again only if it no
  // longer holds it.
  void rewind(std::uint64_t position) { position_ = position; }
  std::uint64_t position() const { return position_; }

 private:
  bool fill();

  const ReadAt& readAt_;
  std::array<char, 512> window_{};
  std::uint64_t windowStart_ = 0;
  std::size_t windowSize_ = 0;
  std::uint64_t position_ = 0;
};

// PNG or JPEG, recognised by signature whatever the name says; nothing
// when the header is unreadable or the content is something else. Reads
// only as far as the header, decodes no pixels.
std::optional<ImageSize> readImageSize(const ReadAt& readAt);
std::optional<ImageSize> readImageSize(File& file);
