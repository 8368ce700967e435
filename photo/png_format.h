#pragma once
// The PNG format as the tool reads and writes it: the signature, chunks and
// their CRCs, the header's rules, and the image data walked row by row,
// inflated against the exact size the header gives, so that no picture,
// however its data is compressed, makes the reader hold more than a row.

#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "photo/big_endian.h"
#include "photo/image_info.h"
#include "photo/png_chunks.h"
#include "platform/files.h"

// Whether the file starts with the PNG signature; it is read from its start
// and left there.
Result<bool> startsAsPng(File& file);

// The CRC a chunk of this type and data carries.
std::uint32_t pngCrc(std::string_view type, std::string_view data);
// One chunk as it is written: length, type, data, CRC.
std::string pngChunk(std::string_view type, std::string_view data);
// The chunks that say how a picture's colours are meant: a photo's travel to
// its result, and replace the result's own.
bool isColourChunk(std::string_view type);

// What a PNG row filter (1 Sub, 2 Up, 3 Average, 4 Paeth; 0 and others:
// none) predicts a byte to be from its neighbours: the byte to its left, the
// one above and the one above-left, each 0 where there is none.
int pngPredictor(int filter, int left, int up, int upLeft);

// The colour types of a PNG's header, as stored.
namespace pngColour {
inline constexpr int grey = 0;
inline constexpr int rgb = 2;
inline constexpr int palette = 3;
inline constexpr int greyAlpha = 4;
inline constexpr int rgba = 6;
}  // namespace pngColour

struct PngHeader {
  ImageSize size;
  int bitDepth = 0;
  int colourType = 0;
  bool interlaced = false;
};
// Samples a pixel of this colour type holds: 1 grey, 2 grey and alpha, 3
// RGB, 4 RGBA, 1 palette index; 0 for a colour type the format lacks.
int samplesPerPixel(int colourType);

// One pass of the picture: where its first pixel lies, the steps between
// its pixels, and its size. A plain picture is one pass; an interlaced one
// (Adam7) seven, of which those without pixels are left out.
struct PngPass {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t dx = 1;
  std::uint32_t dy = 1;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};
std::vector<PngPass> pngPasses(const PngHeader& header);

// A PNG's structure, from a walk over its chunks.
struct PngLayout {
  PngHeader header;
  bool appleDeflate = false;  // a "CgBI" chunk: raw deflate without the zlib wrapper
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

// How strictly a PNG is read. A result of the engine must be a PNG that any
// reader opens: every chunk's CRC, the image data's Adler-32, nothing after
// IEND, nothing after the image data's stream. A photo is held to what the
// decoders (ours and the engine's) need and browsers show whole: the CRCs of
// IHDR, PLTE and IEND, every chunk up to IEND within the file, every row
// present, and no more data than the picture needs; ancillary chunks' CRCs,
// bytes after IEND and after the image data's stream are not looked at, and
// a wrong IDAT CRC or Adler-32 is noted (PngRows) and passed over.
enum class PngReading { photo, result };

// The signature, a valid IHDR first (after Apple's "CgBI", for a photo), the
// chunks within the file with their CRCs as `how` asks, PLTE where a palette
// needs one, the IDAT chunks one run, and IEND. Fails with the reason, or
// with errc::operation_canceled once `stop` is raised.
Result<PngLayout> readPngLayout(File& file, PngReading how, std::stop_token stop = {});

// The data of one of the layout's chunks (its CRC is not looked at).
Result<std::string> readPngChunk(File& file, const PngLayout::Chunk& chunk);

// What a walk over a photo's rows passed over: checksums that browsers do
// not look at (an IDAT chunk's CRC, the image data's Adler-32) and that did
// not match. A result has none: they fail its walk.
struct PngRows {
  bool checksumsWrong = false;
};
// Inflates the image data, checking each IDAT's CRC (a photo's only noted),
// each row's filter byte and the stream's size against the header, and
// hands `row` each row, unfiltered (for an interlaced picture, the rows of
// each pass in turn), while it returns true. Fails with the reason (the data
// ends early, is broken, or gives more than the picture needs) or, once
// `stop` is raised, with errc::operation_canceled.
using PngRowVisitor = std::function<bool(std::span<const unsigned char> row)>;
Result<PngRows> walkPngRows(File& file, const PngLayout& png, PngReading how,
                            const PngRowVisitor& row = {}, std::stop_token stop = {});
