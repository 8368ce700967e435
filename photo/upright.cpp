// A PNG is decoded by png_picture, row by row into the picture. A JPEG is
// decoded by stb, read through callbacks from the file. The packaged stb
// writes past its Huffman tables when a table in a JPEG claims more than
// 256 codes, so every place in a JPEG that a decoder could take for a table
// segment (the bytes 0xff 0xc4, anywhere: tables may stand between the
// scans of a progressive JPEG) is checked before decoding.
//
// The PNG is written row by row straight from the decoded pixels, each row
// read in the turned order, filtered and streamed through zlib into IDAT
// chunks: no turned copy of the picture and no whole compressed image is
// ever held in memory.

#include "photo/upright.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <stb_image.h>

#include "photo/limits.h"
#include "photo/photo_fault.h"
#include "photo/png_picture.h"

namespace {

// Whether every table segment that a decoder could find in the file keeps
// to 256 codes a table.
bool huffmanTablesFit(File& file) {
  std::vector<std::uint64_t> markers;
  std::vector<char> chunk(64 * 1024);
  std::uint64_t at = 0;
  char previous = 0;
  for (;;) {
    auto got = file.read(chunk);
    if (!got) return false;
    if (*got == 0) break;
    for (std::size_t i = 0; i < *got; ++i) {
      if (previous == '\xff' && chunk[i] == '\xc4') {
        if (markers.size() == maxHuffmanTableMarkers) return false;
        markers.push_back(at + i - 1);
      }
      previous = chunk[i];
    }
    at += *got;
  }
  for (std::uint64_t marker : markers) {
    std::vector<char> segment(2 + 2 + 65535);
    if (!file.seek(marker + 2)) return false;
    std::size_t have = 0;
    while (have < segment.size()) {
      auto got = file.read(std::span(segment).subspan(have));
      if (!got) return false;
      if (*got == 0) break;
      have += *got;
    }
    if (have < 2) continue;
    auto byteAt = [&](std::size_t i) { return i < have ? std::uint8_t(segment[i]) : 0u; };
    std::size_t left = (byteAt(0) << 8 | byteAt(1));
    std::size_t table = 2;
    while (left >= 2 + 17 && table < have) {
      unsigned codes = 0;
      for (std::size_t i = 1; i <= 16; ++i) codes += byteAt(table + i);
      if (codes > 256) return false;
      if (left < 2 + 17 + codes) break;
      left -= 17 + codes;
      table += 17 + codes;
    }
  }
  return file.seek(0).ok();
}

struct Reader {
  File& file;
  std::uint64_t position = 0;
  std::uint64_t size = 0;
  std::stop_token stop;
};

const stbi_io_callbacks fileCallbacks = {
    [](void* user, char* data, int size) -> int {
      auto& reader = *static_cast<Reader*>(user);
      // A raised stop ends the data: the decoder fails at once.
      if (reader.stop.stop_requested()) return 0;
      auto got = reader.file.read({data, static_cast<std::size_t>(size)});
      if (!got) return 0;
      reader.position += *got;
      return static_cast<int>(*got);
    },
    [](void* user, int count) {
      auto& reader = *static_cast<Reader*>(user);
      reader.position = count < 0 && std::uint64_t(-std::int64_t{count}) > reader.position
                            ? 0
                            : reader.position + count;
      (void)reader.file.seek(reader.position);
    },
    [](void* user) -> int {
      auto& reader = *static_cast<Reader*>(user);
      return reader.position >= reader.size ? 1 : 0;
    },
};

// The filtered row: its filter byte, then each byte less its predictor.
void filterRow(int filter, const std::vector<unsigned char>& row,
               const std::vector<unsigned char>& above, int pixelBytes,
               std::vector<unsigned char>& out) {
  out[0] = static_cast<unsigned char>(filter);
  for (std::size_t i = 0; i < row.size(); ++i) {
    int left = i >= std::size_t(pixelBytes) ? row[i - pixelBytes] : 0;
    int up = above[i];
    int upLeft = i >= std::size_t(pixelBytes) ? above[i - pixelBytes] : 0;
    out[i + 1] = static_cast<unsigned char>(row[i] - pngPredictor(filter, left, up, upLeft));
  }
}

class PngWriter {
 public:
  PngWriter(File& file, int level) : file_(file) { ok_ = deflateInit(&stream_, level) == Z_OK; }
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;
  ~PngWriter() { deflateEnd(&stream_); }

  Result<void> start(ImageSize size, int channels) {
    if (!ok_) return Error{"zlib: deflateInit failed"};
    std::string header;
    appendBigEndian(header, size.width);
    appendBigEndian(header, size.height);
    header += static_cast<char>(8);
    header += static_cast<char>(channels == 4 ? 6 : 2);
    header += std::string(3, '\0');
    if (auto written = file_.writeAll(pngSignature); !written) return written;
    return file_.writeAll(pngChunk("IHDR", header));
  }

  Result<void> add(const std::vector<unsigned char>& bytes, bool last) {
    stream_.next_in = const_cast<Bytef*>(bytes.data());
    stream_.avail_in = static_cast<uInt>(bytes.size());
    for (;;) {
      stream_.next_out = reinterpret_cast<Bytef*>(out_.data() + filled_);
      stream_.avail_out = static_cast<uInt>(out_.size() - filled_);
      int status = deflate(&stream_, last ? Z_FINISH : Z_NO_FLUSH);
      if (status == Z_STREAM_ERROR) return Error{"zlib: deflate failed"};
      filled_ = out_.size() - stream_.avail_out;
      if (filled_ == out_.size() || (last && status == Z_STREAM_END && filled_ > 0)) {
        if (auto written = file_.writeAll(pngChunk("IDAT", {out_.data(), filled_})); !written)
          return written;
        filled_ = 0;
      }
      if (last ? status == Z_STREAM_END : stream_.avail_in == 0 && stream_.avail_out != 0) break;
    }
    if (last) return file_.writeAll(pngChunk("IEND", {}));
    return {};
  }

 private:
  File& file_;
  z_stream stream_{};
  bool ok_ = false;
  std::vector<char> out_ = std::vector<char>(64 * 1024);
  std::size_t filled_ = 0;
};

}  // namespace

bool needsUpright(const PhotoFacts& facts) {
  return facts.orientation != 1 || facts.checksumsWrong ||
         (facts.kinds & engineUnreadableKinds) != 0;
}

ImageSize uprightSize(ImageSize stored, int orientation) {
  if (orientation >= 5) return {stored.height, stored.width};
  return stored;
}

void PixelsFree::operator()(unsigned char* pixels) const {
  // stb allocates with malloc too (platform/stb.cpp).
  std::free(pixels);
}

Result<DecodedPhoto> decodePhoto(const std::filesystem::path& photo, std::stop_token stop) {
  auto input = File::openRead(photo);
  if (!input) return input.failure();
  auto png = startsAsPng(*input);
  if (!png) return png.failure();
  if (*png) return decodePng(*input, stop);
  // Only a JPEG has Huffman tables: in a PNG the same two bytes are data, as
  // likely as any other two.
  if (!huffmanTablesFit(*input)) return damagedJpeg("a Huffman table holds more than 256 codes");
  auto info = input->info();
  if (!info) return info.failure();
  Reader reader{*input, 0, info->size, stop};
  DecodedPhoto decoded;
  decoded.pixels.reset(stbi_load_from_callbacks(&fileCallbacks, &reader, &decoded.width,
                                                &decoded.height, &decoded.channels, 0));
  if (stop.stop_requested()) return cancelled();
  if (!decoded.pixels) {
    // The decoder keeps its reason per thread, and may have none.
    const char* reason = stbi_failure_reason();
    if (reason && std::string_view(reason) == "outofmem")
      return Error{"decode: no memory for the picture",
                   std::make_error_code(std::errc::not_enough_memory)};
    return damagedJpeg(std::string("the decoder stopped: ") +
                       (reason ? reason : "the photo cannot be decoded"));
  }
  return decoded;
}

Result<ImageSize> writeUpright(const std::filesystem::path& photo, int orientation,
                               const std::filesystem::path& output, PngEncoding encoding,
                               std::stop_token stop) {
  auto decoded = decodePhoto(photo, stop);
  if (!decoded) return decoded.failure();
  int width = decoded->width, height = decoded->height, stored = decoded->channels;
  const auto& pixels = decoded->pixels;
  ImageSize size = uprightSize(
      {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)}, orientation);
  int channels = stored == 2 || stored == 4 ? 4 : 3;
  bool gray = stored <= 2;
  std::uint32_t lastX = width - 1, lastY = height - 1;
  auto row = [&](std::uint32_t y, unsigned char* to) {
    for (std::uint32_t x = 0; x < size.width; ++x, to += channels) {
      // Where the upright pixel (x, y) is stored.
      std::uint32_t sx = x, sy = y;
      switch (orientation) {
        case 2:
          sx = lastX - x;
          break;
        case 3:
          sx = lastX - x;
          sy = lastY - y;
          break;
        case 4:
          sy = lastY - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;
        case 6:
          sx = y;
          sy = lastY - x;
          break;
        case 7:
          sx = lastX - y;
          sy = lastY - x;
          break;
        case 8:
          sx = lastX - y;
          sy = x;
          break;
        default:
          break;
      }
      const unsigned char* from = pixels.get() + (std::size_t{sy} * width + sx) * stored;
      to[0] = from[0];
      to[1] = from[gray ? 0 : 1];
      to[2] = from[gray ? 0 : 2];
      if (channels == 4) to[3] = from[stored - 1];
    }
  };
  if (auto written = writePng(output, size, channels, row, encoding, stop); !written)
    return written.failure();
  return size;
}

Result<void> writePng(const std::filesystem::path& output, ImageSize size, int channels,
                      const RowSource& source, PngEncoding encoding, std::stop_token stop) {
  auto file = File::create(output, File::Create::truncate);
  if (!file) return file.failure();
  PngWriter png(*file, encoding.level);
  if (auto started = png.start(size, channels); !started) return started.failure();
  std::size_t rowBytes = std::size_t{size.width} * channels;
  std::vector<unsigned char> row(rowBytes), above(rowBytes), filtered(rowBytes + 1);
  for (std::uint32_t y = 0; y < size.height; ++y) {
    if (stop.stop_requested()) return cancelled();
    source(y, row.data());
    filterRow(encoding.filter, row, above, channels, filtered);
    if (auto added = png.add(filtered, y + 1 == size.height); !added) return added.failure();
    std::swap(row, above);
  }
  return file->close();
}
