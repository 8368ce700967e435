#pragma once
// The engine's result judged before it is answered: a PNG that any reader
// opens (every chunk's CRC, a valid header, the image data exactly the
// picture), of the expected size, whose pixels are not all black or all
// transparent; and the layout that serves it with the photo's metadata after
// its IHDR.

#include <filesystem>
#include <string>
#include <vector>

#include "photo/image_info.h"
#include "photo/png_format.h"
#include "platform/files.h"

// Whether every pixel's colour is 0, and (with an alpha channel) every alpha.
struct Look {
  bool black = true;
  bool transparent = false;
};
// Inflates every row, checking it, and unfilters the rows only until a
// pixel shows that the picture is neither black nor transparent; the
// reason when the data is not exactly the picture.
Result<Look> lookOfPixels(File& file, const PngLayout& png);
// The photo's own look, decoded (a photo that cannot be decoded looks like
// something).
Look lookOfPhoto(const std::filesystem::path& photo);

enum class ResultFault { none, incomplete, wrongSize, black, transparent };
struct ResultVerdict {
  ResultFault fault = ResultFault::none;
  std::optional<PngLayout> png;
};
// The whole judgement: structure, size, then the pixels; the photo is
// decoded only when the result is black or transparent. Fails only when the
// result cannot be read for a reason of the system's (its bytes, however
// broken, give a verdict).
Result<ResultVerdict> checkResult(const std::filesystem::path& result, ImageSize expected,
                                  const std::filesystem::path& photo);

// The result served with `chunks` standing right after its IHDR; the
// result's own chunks of the kinds inserted (colour chunks, eXIf) left out.
std::vector<FilePiece> resultWithChunks(const PngLayout& png, std::string chunks);
