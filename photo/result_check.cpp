// A result can pass a gigabyte, so nothing of it is held whole. Its
// structure is walked from chunk header to chunk header with seeks; its
// image data is inflated IDAT by IDAT to its end, each row checked, but its
// pixels are looked at only until one shows colour (and, with alpha, one
// shows itself): on a real picture that is within the first rows. Only for
// a black or transparent result is the photo decoded, to see whether it was
// so itself.

#include "photo/result_check.h"

#include "photo/photo_decoder.h"
#include "photo/photo_fault.h"

namespace {

// Judges a row of samples: colour samples first, an alpha sample last.
void lookAtRow(const unsigned char* row, std::size_t pixels, std::size_t pixelBytes,
               std::size_t alphaBytes, Look& look) {
  std::size_t colourBytes = pixelBytes - alphaBytes;
  for (std::size_t p = 0; p < pixels; ++p) {
    const unsigned char* pixel = row + p * pixelBytes;
    if (look.black) {
      for (std::size_t i = 0; i < colourBytes; ++i)
        if (pixel[i] != 0) look.black = false;
    }
    if (look.transparent) {
      for (std::size_t i = colourBytes; i < pixelBytes; ++i)
        if (pixel[i] != 0) look.transparent = false;
    }
    if (!look.black && !look.transparent) return;
  }
}

}  // namespace

Result<Look> lookOfPixels(File& file, const PngLayout& png) {
  Look look;
  const PngHeader& header = png.header;
  int samples = samplesPerPixel(header.colourType);
  // Palette and packed pictures are not judged by their pixels.
  bool judged = header.colourType != pngColour::palette && header.bitDepth >= 8;
  if (!judged) look.black = false;
  std::size_t sampleBytes = static_cast<std::size_t>(header.bitDepth / 8);
  std::size_t pixelBytes = static_cast<std::size_t>(samples) * sampleBytes;
  std::size_t alphaBytes = samples == 2 || samples == 4 ? sampleBytes : 0;
  look.transparent = judged && alphaBytes > 0;
  PngRowVisitor visit;
  if (judged) {
    visit = [&](std::span<const unsigned char> row) {
      lookAtRow(row.data(), row.size() / pixelBytes, pixelBytes, alphaBytes, look);
      return look.black || look.transparent;
    };
  }
  if (auto walked = walkPngRows(file, png, PngReading::result, visit); !walked)
    return walked.failure();
  return look;
}

Look lookOfPhoto(const std::filesystem::path& photo) {
  Look look;
  auto decoded = decodePhoto(photo);
  if (!decoded) {
    look.black = false;
    return look;
  }
  std::size_t channels = static_cast<std::size_t>(decoded->channels);
  std::size_t alpha = channels == 2 || channels == 4 ? 1 : 0;
  look.transparent = alpha > 0;
  std::size_t rowBytes = std::size_t(decoded->width) * channels;
  for (int y = 0; y < decoded->height && (look.black || look.transparent); ++y)
    lookAtRow(decoded->pixels.get() + y * rowBytes, static_cast<std::size_t>(decoded->width),
              channels, alpha, look);
  return look;
}

Result<ResultVerdict> checkResult(const std::filesystem::path& result, ImageSize expected,
                                  const std::filesystem::path& photo) {
  ResultVerdict verdict;
  auto file = File::openRead(result);
  if (!file) return file.failure();
  auto layout = readPngLayout(*file, PngReading::result);
  if (!layout && !isPhotoFault(layout.failure())) return layout.failure();
  if (!layout) {
    verdict.fault = ResultFault::incomplete;
    return verdict;
  }
  verdict.png = std::move(*layout);
  const PngHeader& header = verdict.png->header;
  if (header.size.width != expected.width || header.size.height != expected.height) {
    verdict.fault = ResultFault::wrongSize;
    return verdict;
  }
  auto look = lookOfPixels(*file, *verdict.png);
  if (!look && !isPhotoFault(look.failure())) return look.failure();
  if (!look) {
    verdict.fault = ResultFault::incomplete;
    return verdict;
  }
  if (!look->black && !look->transparent) return verdict;
  Look photoLook = lookOfPhoto(photo);
  if (look->black && !photoLook.black) verdict.fault = ResultFault::black;
  if (look->transparent && !photoLook.transparent) verdict.fault = ResultFault::transparent;
  return verdict;
}

std::vector<FilePiece> resultWithChunks(const PngLayout& png, std::string chunks) {
  bool colour = false, exif = false;
  for (std::size_t at = 0; at + 8 <= chunks.size();) {
    std::string_view type = std::string_view(chunks).substr(at + 4, 4);
    colour = colour || isColourChunk(type);
    exif = exif || type == "eXIf";
    at += std::size_t{bigEndian(chunks, at)} + 12;
  }
  std::vector<FilePiece> pieces;
  pieces.push_back({0, png.afterHeader, {}});
  if (!chunks.empty()) pieces.push_back({0, chunks.size(), std::move(chunks)});
  std::uint64_t from = png.afterHeader;
  for (const auto& chunk : png.ancillary) {
    if (!(colour && isColourChunk(chunk.type)) && !(exif && chunk.type == "eXIf")) continue;
    if (chunk.offset > from) pieces.push_back({from, chunk.offset - from, {}});
    from = chunk.offset + chunk.length;
  }
  pieces.push_back({from, png.fileSize - from, {}});
  return pieces;
}
