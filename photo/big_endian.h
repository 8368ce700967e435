#pragma once
// Numbers most significant byte first, as PNG, JPEG and big-endian EXIF
// store them: the one reader and the one writer of them.

#include <cstdint>
#include <string>
#include <string_view>

// The unsigned number of `size` bytes (at most 4) at `at`; the caller has
// checked that the bytes are there.
inline std::uint32_t bigEndian(std::string_view bytes, std::size_t at, int size = 4) {
  std::uint32_t value = 0;
  for (int i = 0; i < size; ++i) value = value << 8 | std::uint8_t(bytes[at + i]);
  return value;
}

// Appends the low `size` bytes (at most 4) of `value`.
inline void appendBigEndian(std::string& to, std::uint32_t value, int size = 4) {
  for (int shift = 8 * (size - 1); shift >= 0; shift -= 8)
    to += static_cast<char>((value >> shift) & 0xff);
}
