#pragma once
// The engine's result judged before it is answered: a whole PNG of the
// expected size whose pixels are not all black or all transparent, and the
// layout that serves it with the photo's metadata after its IHDR.

#include <filesystem>
#include <string>
#include <vector>

#include "http/serve_file.h"
#include "jobs/image_info.h"
#include "platform/files.h"

// A PNG's structure, from a walk over its chunk headers.
struct ResultPng {
  ImageSize size;
  int bitDepth = 0;
  int colourType = 0;
  bool interlaced = false;
  std::uint64_t fileSize = 0;
  std::uint64_t afterHeader = 0;  // where the chunk after IHDR starts
  std::uint64_t firstData = 0;    // where the first IDAT starts
  struct Chunk {
    std::string type;
    std::uint64_t offset = 0;  // of its length field
    std::uint64_t length = 0;  // of the whole chunk: length, type, data and CRC
  };
  std::vector<Chunk> ancillary;  // every chunk after IHDR but IDAT and IEND
};

// The signature, IHDR first, every chunk within the file, at least one
// IDAT, and IEND; nothing when any of it is missing.
std::optional<ResultPng> readResultPng(File& file);

// Whether every pixel's colour is 0, and (with an alpha channel) every alpha.
struct Look {
  bool black = true;
  bool transparent = false;
  bool complete = true;  // all rows were read (or reading stopped early on a visible pixel)
};
// Inflates and unfilters the rows only until a pixel shows that the
// picture is neither black nor transparent.
Look lookOfPixels(File& file, const ResultPng& png);
// The photo's own look, decoded (a photo that cannot be decoded looks like
// something).
Look lookOfPhoto(const std::filesystem::path& photo);

enum class ResultFault { none, incomplete, wrongSize, black, transparent };
struct ResultVerdict {
  ResultFault fault = ResultFault::none;
  std::optional<ResultPng> png;
};
// The whole judgement: structure, size, then the pixels; the photo is
// decoded only when the result is black or transparent.
ResultVerdict judgeResult(const std::filesystem::path& result, ImageSize expected,
                          const std::filesystem::path& photo);

// The result served with `chunks` standing right after its IHDR; the
// result's own chunks of the kinds inserted (colour chunks, eXIf) left out.
std::vector<http::Piece> resultWithChunks(const ResultPng& png, std::string chunks);
