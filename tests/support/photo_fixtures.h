#pragma once
// Photos and PNGs made byte by byte for the tests: EXIF blocks, colour
// profiles, JPEG segments, PNG chunks.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fixtures {

std::string be(std::uint32_t value, int bytes);
std::string le(std::uint32_t value, int bytes);
// A TIFF block whose first directory holds a make tag and the orientation.
std::string exifBlock(int orientation, bool littleEndian = true);
// An ICC profile's header and filler: its size, colour space and signature.
std::string iccProfile(std::string_view space = "RGB ", std::size_t size = 300);
std::string segment(unsigned code, const std::string& payload);
std::string exifSegment(const std::string& tiff);
std::string iccSegment(int sequence, int count, const std::string& piece);
// A JPEG (support::makeJpeg) with these segments right after its start marker.
std::string jpegWith(const std::string& segments, int width = 8, int height = 6);
std::string deflated(const std::string& bytes);
// One PNG chunk: length, type, data, CRC.
std::string chunk(std::string_view type, std::string_view data);
inline const std::string pngSignature("\x89PNG\r\n\x1a\n", 8);
// A PNG's signature and IHDR: all that a size check reads.
std::string pngHead(std::uint32_t width, std::uint32_t height, int depth = 8, int colourType = 6,
                    int interlace = 0);
struct Chunk {
  std::string type;
  std::string data;
};
// A PNG by hand: IHDR, the given chunks, the rows (each with its filter byte), IEND.
std::string pngWith(std::uint32_t width, std::uint32_t height, int depth, int colourType,
                    const std::vector<Chunk>& chunks, const std::string& rows, int interlace = 0);
// iCCP data: a name, its zero, method 0, the profile deflated.
std::string iccpData(const std::string& profile);

// Damaged and hostile photos.
// A PNG whose one IDAT holds exactly `data`, after the given chunks.
std::string pngWithData(std::uint32_t width, std::uint32_t height, int depth, int colourType,
                        const std::vector<Chunk>& chunks, const std::string& data);
// A zlib stream of `count` zero bytes, deflated in pieces: a few bytes a
// megabyte, so a small file inflates to gigabytes.
std::string deflatedZeros(std::uint64_t count);
// A zlib stream whose first block is of the reserved type 3.
std::string reservedBlockStream();
// An 8 × 8 JPEG (support::makeJpeg) whose frame header claims this size,
// with `segments` after its start marker.
std::string jpegClaiming(std::uint16_t width, std::uint16_t height,
                         const std::string& segments = {});
// The same bytes with the CRC of the first chunk of this type flipped.
std::string withBadCrc(std::string png, std::string_view type);
// The same PNG with the Adler-32 of its image data flipped, the CRC of the
// chunk that holds it made right.
std::string withBadAdler(std::string png);

}  // namespace fixtures
