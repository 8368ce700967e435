#pragma once
// A photo's format and size, read from its header alone.

#include <cstdint>
#include <optional>

#include "platform/files.h"

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// PNG or JPEG, recognised by signature whatever the name says; nothing
// when the header is unreadable or the content is something else. Reads
// only as far as the header, decodes no pixels.
std::optional<ImageSize> readImageSize(File& file);
