/*
 * Steps from chunk to chunk by their stored lengths, eight header bytes at a time, leaving data
 * and CRCs unread.
 */
#include "photo/png_chunks.h"

#include "photo/big_endian.h"

Result<std::optional<PngChunkHead>> PngChunks::next() {
  auto head = readUpTo(readAt_, at_, 8);
  if (!head) return head.failure();
  if (head->size() < 8) return std::optional<PngChunkHead>{};
  PngChunkHead chunk{head->substr(4), bigEndian(*head, 0), at_};
  // A 13-byte IHDR at 8 puts the next chunk at 8 + 12 + 13 = 33.
  at_ = chunk.end();
  return std::optional<PngChunkHead>{std::move(chunk)};
}

Result<std::string> readUpTo(const ReadAt& readAt, std::uint64_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t have = 0;
  while (have < size) {
    auto got = readAt(offset + have, std::span(bytes).subspan(have));
    if (!got) return got.failure();
    // A short read only continues the loop; zero bytes mean the end.
    if (*got == 0) break;
    have += *got;
  }
  bytes.resize(have);
  return bytes;
}
