// A result can pass a gigabyte, so nothing of it is held whole. Its
// structure is walked from chunk header to chunk header with seeks; its
// pixels are inflated IDAT by IDAT and unfiltered a row at a time, and only
// until one pixel shows colour (and, with alpha, one shows itself): on a
// real picture that is within the first rows. Only a black or transparent
// result is read to its end, and only then is the photo decoded, to see
// whether it was so itself.

#include "jobs/result_check.h"

#include "jobs/upright.h"

#include <zlib.h>

#include <cstdlib>
#include <memory>

namespace {

constexpr std::uint32_t maxChunkLength = 0x7fffffff;

std::optional<std::string> readAt(File& file, std::uint64_t offset, std::size_t size) {
  if (!file.seek(offset)) return std::nullopt;
  std::string bytes(size, '\0');
  std::size_t have = 0;
  while (have < size) {
    auto got = file.read(std::span(bytes).subspan(have));
    if (!got || *got == 0) return std::nullopt;
    have += *got;
  }
  return bytes;
}

int samplesPerPixel(int colourType) {
  switch (colourType) {
    case 0:
      return 1;
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 0;  // palette pictures are not judged by their pixels
  }
}

// Reads the IDAT data in order, as one stream.
class DataReader {
 public:
  DataReader(File& file, std::uint64_t first) : file_(file), next_(first) {}

  // The next piece of data; empty at the end of the IDAT run or on a fault.
  std::string_view more() {
    while (left_ == 0) {
      auto head = readAt(file_, next_, 8);
      if (!head || head->substr(4) != "IDAT") return {};
      left_ = bigEndian(*head, 0);
      at_ = next_ + 8;
      next_ = at_ + left_ + 4;
    }
    std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer_.size()));
    auto piece = readAt(file_, at_, size);
    if (!piece) return {};
    buffer_ = std::move(*piece);
    buffer_.resize(256 * 1024);
    at_ += size;
    left_ -= size;
    return {buffer_.data(), size};
  }

 private:
  File& file_;
  std::uint64_t next_;
  std::uint64_t at_ = 0;
  std::uint64_t left_ = 0;
  std::string buffer_ = std::string(256 * 1024, '\0');
};

// Undoes a row's filter in place, against the row above; false for an
// unknown filter.
bool unfilter(unsigned char filter, std::vector<unsigned char>& row,
              const std::vector<unsigned char>& above, std::size_t pixelBytes) {
  if (filter > 4) return false;
  for (std::size_t i = 0; i < row.size(); ++i) {
    int left = i >= pixelBytes ? row[i - pixelBytes] : 0;
    int up = above[i];
    int upLeft = i >= pixelBytes ? above[i - pixelBytes] : 0;
    row[i] = static_cast<unsigned char>(row[i] + pngPredictor(filter, left, up, upLeft));
  }
  return true;
}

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

std::optional<ResultPng> readResultPng(File& file) {
  auto info = file.info();
  if (!info) return std::nullopt;
  auto head = readAt(file, 0, 8 + 8 + 13);
  if (!head || head->substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8) ||
      bigEndian(*head, 8) != 13 || head->substr(12, 4) != "IHDR")
    return std::nullopt;
  ResultPng png;
  png.size = {bigEndian(*head, 16), bigEndian(*head, 20)};
  png.bitDepth = std::uint8_t((*head)[24]);
  png.colourType = std::uint8_t((*head)[25]);
  png.interlaced = (*head)[28] != 0;
  png.fileSize = info->size;
  png.afterHeader = 8 + 25;
  std::uint64_t at = png.afterHeader;
  for (;;) {
    auto chunk = readAt(file, at, 8);
    if (!chunk) return std::nullopt;
    std::uint32_t length = bigEndian(*chunk, 0);
    std::string type = chunk->substr(4);
    std::uint64_t whole = std::uint64_t{length} + 12;
    if (length > maxChunkLength || at + whole > png.fileSize) return std::nullopt;
    if (type == "IEND") break;
    if (type == "IDAT") {
      if (png.firstData == 0) png.firstData = at;
    } else {
      png.ancillary.push_back({type, at, whole});
    }
    at += whole;
  }
  if (png.firstData == 0) return std::nullopt;
  return png;
}

Look lookOfPixels(File& file, const ResultPng& png) {
  Look look;
  int samples = samplesPerPixel(png.colourType);
  if (samples == 0 || png.interlaced || (png.bitDepth != 8 && png.bitDepth != 16)) {
    look.black = false;
    return look;
  }
  std::size_t sampleBytes = static_cast<std::size_t>(png.bitDepth / 8);
  std::size_t pixelBytes = samples * sampleBytes;
  std::size_t alphaBytes = samples == 2 || samples == 4 ? sampleBytes : 0;
  look.transparent = alphaBytes > 0;
  std::size_t rowBytes = std::size_t{png.size.width} * pixelBytes;

  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) {
    look.complete = false;
    return look;
  }
  std::unique_ptr<z_stream, int (*)(z_stream*)> owner(&stream, inflateEnd);
  DataReader data(file, png.firstData);
  std::vector<unsigned char> row(rowBytes + 1), unfiltered(rowBytes), above(rowBytes);
  std::uint32_t rows = 0;
  std::size_t filled = 0;
  // inflate may hold output back when the row is full, so more input is
  // fetched only once it has stopped for the lack of it.
  bool needInput = true;
  while (rows < png.size.height) {
    if (needInput && stream.avail_in == 0) {
      std::string_view piece = data.more();
      if (piece.empty()) break;
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
      stream.avail_in = static_cast<uInt>(piece.size());
    }
    stream.next_out = row.data() + filled;
    stream.avail_out = static_cast<uInt>(row.size() - filled);
    int status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) break;
    filled = row.size() - stream.avail_out;
    needInput = stream.avail_out > 0;
    if (filled == row.size()) {
      std::copy(row.begin() + 1, row.end(), unfiltered.begin());
      if (!unfilter(row[0], unfiltered, above, pixelBytes)) break;
      lookAtRow(unfiltered.data(), png.size.width, pixelBytes, alphaBytes, look);
      if (!look.black && !look.transparent) return look;
      std::swap(unfiltered, above);
      filled = 0;
      ++rows;
    } else if (status == Z_STREAM_END) {
      break;
    }
  }
  if (look.black || look.transparent) look.complete = rows == png.size.height;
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

ResultVerdict judgeResult(const std::filesystem::path& result, ImageSize expected,
                          const std::filesystem::path& photo) {
  ResultVerdict verdict;
  auto file = File::openRead(result);
  if (!file) {
    verdict.fault = ResultFault::incomplete;
    return verdict;
  }
  verdict.png = readResultPng(*file);
  if (!verdict.png) {
    verdict.fault = ResultFault::incomplete;
    return verdict;
  }
  if (verdict.png->size.width != expected.width || verdict.png->size.height != expected.height) {
    verdict.fault = ResultFault::wrongSize;
    return verdict;
  }
  Look look = lookOfPixels(*file, *verdict.png);
  if (!look.complete) {
    verdict.fault = ResultFault::incomplete;
    return verdict;
  }
  if (!look.black && !look.transparent) return verdict;
  Look photoLook = lookOfPhoto(photo);
  if (look.black && !photoLook.black) verdict.fault = ResultFault::black;
  if (look.transparent && !photoLook.transparent) verdict.fault = ResultFault::transparent;
  return verdict;
}

std::vector<http::Piece> resultWithChunks(const ResultPng& png, std::string chunks) {
  bool colour = false, exif = false;
  for (std::size_t at = 0; at + 8 <= chunks.size();) {
    std::string_view type = std::string_view(chunks).substr(at + 4, 4);
    colour = colour || type == "iCCP" || type == "sRGB" || type == "gAMA" || type == "cHRM";
    exif = exif || type == "eXIf";
    at += std::size_t{bigEndian(chunks, at)} + 12;
  }
  std::vector<http::Piece> pieces;
  pieces.push_back({0, png.afterHeader, {}});
  if (!chunks.empty()) pieces.push_back({0, chunks.size(), std::move(chunks)});
  std::uint64_t from = png.afterHeader;
  for (const auto& chunk : png.ancillary) {
    bool isColour = chunk.type == "iCCP" || chunk.type == "sRGB" || chunk.type == "gAMA" ||
                    chunk.type == "cHRM";
    if (!(colour && isColour) && !(exif && chunk.type == "eXIf")) continue;
    if (chunk.offset > from) pieces.push_back({from, chunk.offset - from, {}});
    from = chunk.offset + chunk.length;
  }
  pieces.push_back({from, png.fileSize - from, {}});
  return pieces;
}
