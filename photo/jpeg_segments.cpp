/*
 * Finds JPEG markers through a cursor shared with the caller, so each call starts where the last
 * read or skip ended.
 */
#include "photo/jpeg_segments.h"

bool JpegSegments::start() {
  auto first = in_.byte();
  if (!first || *first != 0xff) return false;
  auto marker = code();
  return marker && *marker == jpeg::startOfImage;
}

std::optional<std::uint8_t> JpegSegments::next() {
  for (;;) {
    auto byte = in_.byte();
    if (!byte) return std::nullopt;
    if (*byte != 0xff) continue;
    auto marker = code();
    if (!marker) return std::nullopt;
    // After a zero the search goes on: ff 00 ff d9 gives d9.
    if (*marker != 0) return marker;
  }
}

std::optional<std::uint32_t> JpegSegments::length() {
  auto length = in_.bigEndian(2);
  // Without the lower bound, a field of 1 would wrap to 4,294,967,295 in the subtraction.
  if (!length || *length < 2) return std::nullopt;
  return *length - 2;
}

std::optional<std::uint8_t> JpegSegments::code() {
  auto byte = in_.byte();
  while (byte && *byte == 0xff) byte = in_.byte();
  return byte;
}
