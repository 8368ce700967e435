#pragma once
// A photo's format and size, read from its header alone.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "platform/files.h"

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Reads bytes at an offset into `into`; fewer at the end, 0 past it.
using ReadAt = std::function<Result<std::size_t>(std::uint64_t offset, std::span<char> into)>;

// PNG or JPEG, recognised by signature whatever the name says; nothing
// when the header is unreadable or the content is something else. Reads
// only as far as the header, decodes no pixels.
std::optional<ImageSize> readImageSize(const ReadAt& readAt);
std::optional<ImageSize> readImageSize(File& file);
