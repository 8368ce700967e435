// A PNG is read in two passes over the file, neither of which holds more
// than a chunk header and a row: the layout walks from chunk header to
// chunk header with seeks, and the rows are inflated IDAT by IDAT with zlib
// into a buffer that is never offered more room than the picture has left.
// A stream that would give one byte more than the header's picture needs is
// refused right there, so compressed data that inflates to gigabytes costs
// nothing but the reading of its first bytes past the picture.

#include "photo/png_format.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "photo/limits.h"
#include "photo/photo_fault.h"

namespace {

Result<std::string> readAt(File& file, std::uint64_t offset, std::size_t size) {
  if (auto moved = file.seek(offset); !moved) return moved.failure();
  std::string bytes(size, '\0');
  std::size_t have = 0;
  while (have < size) {
    auto got = file.read(std::span(bytes).subspan(have));
    if (!got) return got.failure();
    if (*got == 0) return damagedPng("the file ends inside a chunk");
    have += *got;
  }
  return bytes;
}

bool isLetters(std::string_view type) {
  return std::all_of(type.begin(), type.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

bool isCritical(std::string_view type) {
  return type[0] >= 'A' && type[0] <= 'Z';
}

bool validDepth(int colourType, int depth) {
  switch (colourType) {
    case pngColour::grey:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case pngColour::palette:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case pngColour::rgb:
    case pngColour::greyAlpha:
    case pngColour::rgba:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

Result<PngHeader> readHeader(std::string_view data) {
  PngHeader header;
  header.size = {bigEndian(data, 0), bigEndian(data, 4)};
  header.bitDepth = std::uint8_t(data[8]);
  header.colourType = std::uint8_t(data[9]);
  int compression = std::uint8_t(data[10]), filter = std::uint8_t(data[11]);
  int interlace = std::uint8_t(data[12]);
  header.interlaced = interlace == 1;
  if (header.size.width == 0 || header.size.height == 0 || header.size.width > maxPngChunkLength ||
      header.size.height > maxPngChunkLength)
    return damagedPng("the header's size is out of range");
  if (std::uint64_t{header.size.width} * header.size.height > maxPngPixels)
    return damagedPng("the header's picture is too large");
  if (!validDepth(header.colourType, header.bitDepth))
    return damagedPng("the header's colour type and bit depth do not go together");
  if (compression != 0 || filter != 0 || interlace > 1)
    return damagedPng("the header names an unknown method");
  return header;
}

// Reads the run of IDAT chunks as one stream, checking each one's CRC: a
// result's must match; a photo's is only noted, as browsers pass over it.
class DataReader {
 public:
  DataReader(File& file, const PngLayout& png, PngReading how)
      : file_(file),
        chunks_(bufferedReadAt(file), png.firstData),
        strict_(how == PngReading::result) {}

  // Whether a photo's IDAT chunk carried a CRC that did not match.
  bool crcWrong() const { return crcWrong_; }

  // The next piece of data; empty at the end of the run. Fails on a broken
  // chunk.
  Result<std::string_view> more() {
    if (left_ == 0 && !ended_) {
      if (inChunk_) {
        if (auto checked = endChunk(); !checked) return checked.failure();
      }
      while (left_ == 0) {
        auto chunk = chunks_.next();
        if (!chunk) return chunk.failure();
        if (!*chunk || (*chunk)->type != "IDAT") {
          ended_ = true;
          return std::string_view{};
        }
        left_ = (*chunk)->length;
        at_ = (*chunk)->dataAt();
        crc_ = crc32(0, reinterpret_cast<const Bytef*>("IDAT"), 4);
        inChunk_ = true;
        if (left_ == 0) {
          if (auto checked = endChunk(); !checked) return checked.failure();
        }
      }
    }
    if (ended_) return std::string_view{};
    std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer_.size()));
    if (auto moved = file_.seek(at_); !moved) return moved.failure();
    std::size_t have = 0;
    while (have < size) {
      auto got = file_.read(std::span(buffer_).subspan(have, size - have));
      if (!got) return got.failure();
      if (*got == 0) return damagedPng("the file ends inside a chunk");
      have += *got;
    }
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(buffer_.data()), size);
    at_ += size;
    left_ -= size;
    return std::string_view(buffer_.data(), size);
  }

 private:
  // The chunk's data has all been read: its stored CRC must match.
  Result<void> endChunk() {
    auto stored = readAt(file_, at_, 4);
    if (!stored) return stored.failure();
    if (bigEndian(*stored, 0) != static_cast<std::uint32_t>(crc_)) {
      if (strict_) return damagedPng("an IDAT chunk's CRC does not match");
      crcWrong_ = true;
    }
    inChunk_ = false;
    return {};
  }

  File& file_;
  PngChunks chunks_;
  bool strict_;
  bool crcWrong_ = false;
  std::uint64_t at_ = 0;
  std::uint64_t left_ = 0;
  uLong crc_ = 0;
  bool inChunk_ = false;
  bool ended_ = false;
  std::vector<char> buffer_ = std::vector<char>(64 * 1024);
};

// Undoes a row's filter in place against the row above (all zeros for a
// pass's first row); `pixelBytes` is the distance to the byte on the left.
void unfilter(int filter, std::span<unsigned char> row, std::span<const unsigned char> above,
              std::size_t pixelBytes) {
  std::size_t size = row.size();
  switch (filter) {
    case 1:
      for (std::size_t i = pixelBytes; i < size; ++i)
        row[i] = static_cast<unsigned char>(row[i] + row[i - pixelBytes]);
      break;
    case 2:
      for (std::size_t i = 0; i < size; ++i) row[i] = static_cast<unsigned char>(row[i] + above[i]);
      break;
    case 3:
      for (std::size_t i = 0; i < size; ++i) {
        int left = i >= pixelBytes ? row[i - pixelBytes] : 0;
        row[i] = static_cast<unsigned char>(row[i] + (left + above[i]) / 2);
      }
      break;
    case 4:
      for (std::size_t i = 0; i < size; ++i) {
        int left = i >= pixelBytes ? row[i - pixelBytes] : 0;
        int upLeft = i >= pixelBytes ? above[i - pixelBytes] : 0;
        row[i] = static_cast<unsigned char>(row[i] + pngPredictor(4, left, above[i], upLeft));
      }
      break;
    default:
      break;
  }
}

}  // namespace

std::uint32_t pngCrc(std::string_view type, std::string_view data) {
  uLong crc = crc32(0, nullptr, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
  // zlib takes a null buffer as a request for the initial value: empty data
  // (IEND's) must not reach it as one.
  if (!data.empty()) crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
  return static_cast<std::uint32_t>(crc);
}

std::string pngChunk(std::string_view type, std::string_view data) {
  std::string chunk;
  appendBigEndian(chunk, static_cast<std::uint32_t>(data.size()));
  chunk += type;
  chunk += data;
  appendBigEndian(chunk, pngCrc(type, data));
  return chunk;
}

bool isColourChunk(std::string_view type) {
  return type == "iCCP" || type == "sRGB" || type == "gAMA" || type == "cHRM";
}

int pngPredictor(int filter, int left, int up, int upLeft) {
  switch (filter) {
    case 1:
      return left;
    case 2:
      return up;
    case 3:
      return (left + up) / 2;
    case 4: {
      // Paeth: whichever neighbour is nearest to left + up - upLeft.
      int estimate = left + up - upLeft;
      int toLeft = std::abs(estimate - left);
      int toUp = std::abs(estimate - up);
      int toUpLeft = std::abs(estimate - upLeft);
      if (toLeft <= toUp && toLeft <= toUpLeft) return left;
      return toUp <= toUpLeft ? up : upLeft;
    }
    default:
      return 0;
  }
}

int samplesPerPixel(int colourType) {
  switch (colourType) {
    case pngColour::grey:
    case pngColour::palette:
      return 1;
    case pngColour::rgb:
      return 3;
    case pngColour::greyAlpha:
      return 2;
    case pngColour::rgba:
      return 4;
    default:
      return 0;
  }
}

Result<bool> startsAsPng(File& file) {
  char head[8] = {};
  std::size_t have = 0;
  if (auto moved = file.seek(0); !moved) return moved.failure();
  while (have < sizeof head) {
    auto got = file.read(std::span(head).subspan(have));
    if (!got) return got.failure();
    if (*got == 0) break;
    have += *got;
  }
  if (auto rewound = file.seek(0); !rewound) return rewound.failure();
  return std::string_view(head, have) == pngSignature;
}

std::vector<PngPass> pngPasses(const PngHeader& header) {
  std::uint64_t width = header.size.width, height = header.size.height;
  if (!header.interlaced) return {{0, 0, 1, 1, width, height}};
  // Adam7: each pass's first column and row, and its steps.
  constexpr std::array<std::array<std::uint32_t, 4>, 7> adam7{{
      {0, 0, 8, 8},
      {4, 0, 8, 8},
      {0, 4, 4, 8},
      {2, 0, 4, 4},
      {0, 2, 2, 4},
      {1, 0, 2, 2},
      {0, 1, 1, 2},
  }};
  std::vector<PngPass> passes;
  for (auto [x, y, dx, dy] : adam7) {
    PngPass pass{x,
                 y,
                 dx,
                 dy,
                 width > x ? (width - x + dx - 1) / dx : 0,
                 height > y ? (height - y + dy - 1) / dy : 0};
    if (pass.width > 0 && pass.height > 0) passes.push_back(pass);
  }
  return passes;
}

Result<std::string> readPngChunk(File& file, const PngLayout::Chunk& chunk) {
  return readAt(file, chunk.offset + 8, static_cast<std::size_t>(chunk.length - 12));
}

Result<PngLayout> readPngLayout(File& file, PngReading how, std::stop_token stop) {
  bool strict = how == PngReading::result;
  auto info = file.info();
  if (!info) return info.failure();
  PngLayout png;
  png.fileSize = info->size;
  auto signature = readAt(file, 0, 8);
  if (!signature) return signature.failure();
  if (*signature != pngSignature) return damagedPng("no PNG signature");
  PngChunks chunks(bufferedReadAt(file));
  bool headerSeen = false, palette = false, dataEnded = false;
  for (;;) {
    if (stop.stop_requested()) return cancelled();
    auto next = chunks.next();
    if (!next) return next.failure();
    if (!*next) return damagedPng("the file ends inside a chunk");
    const std::uint64_t at = (*next)->offset;
    const std::uint32_t length = (*next)->length;
    const std::string& type = (*next)->type;
    const std::uint64_t whole = (*next)->end() - at;
    if (length > maxPngChunkLength || at + whole > png.fileSize)
      return damagedPng("a chunk runs past the end of the file");
    if (!isLetters(type)) return damagedPng("a chunk's type is not four letters");
    bool critical = isCritical(type);
    // IDAT's CRCs are checked as its data is inflated.
    if (type != "IDAT" && (strict || critical)) {
      auto body = readAt(file, at + 8, std::size_t{length} + 4);
      if (!body) return body.failure();
      std::string_view data = std::string_view(*body).substr(0, length);
      if (bigEndian(*body, length) != pngCrc(type, data))
        return damagedPng("the " + type + " chunk's CRC does not match");
      if (!headerSeen && type == "IHDR") {
        if (length != 13) return damagedPng("IHDR is not 13 bytes");
        auto header = readHeader(data);
        if (!header) return header.failure();
        png.header = *header;
        png.afterHeader = at + whole;
        headerSeen = true;
        continue;
      }
    }
    if (!headerSeen) {
      // Apple's converted PNGs put their own chunk first.
      if (type != "CgBI" || strict) return damagedPng("the first chunk is not IHDR");
      png.appleDeflate = true;
      continue;
    }
    if (type == "IEND") {
      if (png.firstData == 0) return damagedPng("no image data");
      if (strict && (length != 0 || at + whole != png.fileSize))
        return damagedPng("bytes follow the IEND chunk");
      return png;
    }
    if (type == "IDAT") {
      if (dataEnded) return damagedPng("the IDAT chunks are not one run");
      if (png.header.colourType == pngColour::palette && !palette)
        return damagedPng("a palette picture without PLTE");
      if (png.firstData == 0) png.firstData = at;
    } else {
      if (png.firstData != 0) dataEnded = true;
      if (type == "PLTE") {
        int colourType = png.header.colourType;
        if (palette || png.firstData != 0 || length % 3 != 0 || length == 0 || length > 3 * 256 ||
            (strict && (colourType == pngColour::grey || colourType == pngColour::greyAlpha)))
          return damagedPng("a misplaced or malformed PLTE");
        palette = true;
      } else if (critical) {
        return damagedPng("an unknown critical chunk " + type);
      }
      png.ancillary.push_back({type, at, whole});
    }
  }
}

Result<PngRows> walkPngRows(File& file, const PngLayout& png, PngReading how,
                            const PngRowVisitor& visit, std::stop_token stop) {
  bool strict = how == PngReading::result;
  const PngHeader& header = png.header;
  std::uint64_t bitsPerPixel =
      std::uint64_t(samplesPerPixel(header.colourType)) * std::uint64_t(header.bitDepth);
  std::size_t pixelBytes = static_cast<std::size_t>(std::max<std::uint64_t>(1, bitsPerPixel / 8));
  std::vector<PngPass> passes = pngPasses(header);
  std::uint64_t widest = 0;
  for (const PngPass& pass : passes) widest = std::max(widest, pass.width);
  std::size_t widestRow = static_cast<std::size_t>((widest * bitsPerPixel + 7) / 8);

  z_stream stream{};
  int windowBits = png.appleDeflate ? -15 : 15;
  if (inflateInit2(&stream, windowBits) != Z_OK) return Error{"zlib: inflateInit failed"};
  std::unique_ptr<z_stream, int (*)(z_stream*)> owner(&stream, inflateEnd);
  DataReader data(file, png, how);
  // A photo's Adler-32 is checked here rather than by zlib, which would stop
  // at a wrong one: browsers pass over it, and so does the walk, noting it.
  bool ownCheck = !strict && !png.appleDeflate;
  if (ownCheck && inflateValidate(&stream, 0) != Z_OK) return Error{"zlib: inflateValidate failed"};
  uLong adler = adler32(0, nullptr, 0);
  std::uint32_t lastFour = 0;  // the last four bytes the stream took in: at its end, its Adler-32
  bool adlerWrong = false;
  auto inflateStep = [&]() {
    const Bytef* in = stream.next_in;
    Bytef* out = stream.next_out;
    int status = inflate(&stream, Z_NO_FLUSH);
    if (!ownCheck) return status;
    // Of the bytes taken in, only the last four can be the Adler-32.
    if (stream.next_in - in > 4) in = stream.next_in - 4;
    for (; in != stream.next_in; ++in) lastFour = lastFour << 8 | *in;
    if (stream.next_out != out)
      adler = adler32_z(adler, out, static_cast<std::size_t>(stream.next_out - out));
    if (status == Z_STREAM_END && lastFour != static_cast<std::uint32_t>(adler)) adlerWrong = true;
    return status;
  };

  // The current row, its filter byte first, and the one above it.
  std::vector<unsigned char> row(widestRow + 1), above(widestRow);
  bool visiting = static_cast<bool>(visit);
  bool streamEnded = false;
  // Fills `into` from the stream; fails when the stream ends or breaks
  // first.
  auto fill = [&](std::span<unsigned char> into) -> Result<void> {
    std::size_t filled = 0;
    while (filled < into.size()) {
      if (stream.avail_in == 0) {
        if (stop.stop_requested()) return cancelled();
        auto piece = data.more();
        if (!piece) return piece.failure();
        if (piece->empty()) return damagedPng("the image data ends before the picture does");
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece->data()));
        stream.avail_in = static_cast<uInt>(piece->size());
      }
      stream.next_out = into.data() + filled;
      stream.avail_out = static_cast<uInt>(into.size() - filled);
      int status = inflateStep();
      filled = into.size() - stream.avail_out;
      if (status == Z_STREAM_END && filled < into.size())
        return damagedPng("the image data ends before the picture does");
      if (status == Z_STREAM_END) streamEnded = true;
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
        return damagedPng("the image data is broken");
    }
    return {};
  };

  for (const PngPass& pass : passes) {
    std::size_t rowBytes = static_cast<std::size_t>((pass.width * bitsPerPixel + 7) / 8);
    std::span<unsigned char> current(row.data() + 1, rowBytes);
    std::span<unsigned char> previous(above.data(), rowBytes);
    std::fill(previous.begin(), previous.end(), 0);
    for (std::uint64_t y = 0; y < pass.height; ++y) {
      if (streamEnded) return damagedPng("the image data ends before the picture does");
      if (auto filled = fill({row.data(), rowBytes + 1}); !filled) return filled.failure();
      int filter = row[0];
      if (filter > 4) return damagedPng("a row has an unknown filter");
      if (visiting) {
        unfilter(filter, current, previous, pixelBytes);
        visiting = visit(current);
        std::copy(current.begin(), current.end(), previous.begin());
      }
    }
  }

  // The picture is whole; the stream must end here, giving nothing more.
  bool dataEnded = false;
  while (!streamEnded) {
    if (stop.stop_requested()) return cancelled();
    unsigned char extra = 0;
    stream.next_out = &extra;
    stream.avail_out = 1;
    int status = inflateStep();
    if (stream.avail_out == 0) return damagedPng("the image data holds more than the picture");
    if (status == Z_STREAM_END) {
      streamEnded = true;
      break;
    }
    if (status == Z_BUF_ERROR && stream.avail_in == 0) {
      auto piece = data.more();
      if (!piece) return piece.failure();
      if (piece->empty()) {
        dataEnded = true;
        break;
      }
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece->data()));
      stream.avail_in = static_cast<uInt>(piece->size());
      continue;
    }
    if (status != Z_OK && status != Z_BUF_ERROR) break;
  }
  // Every row is there, which is what browsers show whole; a result must
  // also end its stream properly, with nothing after it.
  if (strict && (!streamEnded || stream.avail_in != 0))
    return damagedPng("the image data's stream does not end where the picture does");
  // The rest of the IDAT run, each chunk's CRC checked.
  while (!dataEnded) {
    auto piece = data.more();
    if (!piece) return piece.failure();
    if (piece->empty()) break;
    if (strict) return damagedPng("bytes follow the image data's stream");
  }
  return PngRows{data.crcWrong() || adlerWrong};
}
