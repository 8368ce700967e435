#pragma once
// A PNG walked chunk by chunk from its signature, each chunk known from its
// header alone: the one walker of the format's chunks, for the header
// reader, the metadata reader, the layout and the image data.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "photo/image_info.h"

inline constexpr std::string_view pngSignature("\x89PNG\r\n\x1a\n", 8);

struct PngChunkHead {
  std::string type;
  std::uint32_t length = 0;  // of its data
  std::uint64_t offset = 0;  // of its length field
  std::uint64_t dataAt() const { return offset + 8; }
  // Where the next chunk starts, after this one's CRC.
  std::uint64_t end() const { return offset + 12 + std::uint64_t{length}; }
};

class PngChunks {
 public:
  // From the first chunk after the signature, or from `offset`.
  explicit PngChunks(ReadAt readAt, std::uint64_t offset = pngSignature.size())
      : readAt_(std::move(readAt)), at_(offset) {}

  // The next chunk's header; nothing when the file ends before a whole one.
  // Its length is as stored: the caller bounds it. Fails with the read's
  // own error.
  Result<std::optional<PngChunkHead>> next();

 private:
  ReadAt readAt_;
  std::uint64_t at_;
};

// Up to `size` bytes at `offset`: fewer when the file ends first. Fails with
// the read's own error.
Result<std::string> readUpTo(const ReadAt& readAt, std::uint64_t offset, std::size_t size);
