#pragma once
// Every bound the photo layer keeps on untrusted bytes, each with its reason.
// A photo, a result or a piece of metadata past one is refused or left out,
// never read further.

#include <cstddef>
#include <cstdint>

// PNG: a chunk's length is 31 bits (the format's own bound).
inline constexpr std::uint32_t maxPngChunkLength = 0x7fffffff;
// PNG: far past any picture the tool takes or makes; it keeps the image
// data's size within 64 bits.
inline constexpr std::uint64_t maxPngPixels = std::uint64_t{1} << 40;

// JPEG: a progressive picture's walk keeps 8 bytes a block of each
// component: past this size (far past any photo the tool takes) it is not
// walked.
inline constexpr std::uint64_t maxProgressivePixels = std::uint64_t{1} << 26;
// JPEG: encoders write about ten scans (a band or a bit of them each); a few
// bytes make a scan that walks every block, so their number is bounded.
inline constexpr std::size_t maxProgressiveScans = 100;
// JPEG: places where the decoder could meet a Huffman table (the two bytes
// 0xff 0xc4); a photo has a few, one for each table segment.
inline constexpr std::size_t maxHuffmanTableMarkers = 4096;

// Metadata kept for the result. A JPEG's EXIF fits one segment (64 KiB); a
// PNG's eXIf chunk has no such bound, and a block past this is no camera's.
inline constexpr std::size_t maxExifBytes = 1 << 20;
// An ICC profile whole (a JPEG's may be split over 255 segments), and a PNG
// iCCP chunk's compressed form: real profiles are a few KB to 1 MB.
inline constexpr std::size_t maxIccBytes = 16 << 20;
inline constexpr std::uint32_t maxIccpChunkBytes = 8 << 20;
