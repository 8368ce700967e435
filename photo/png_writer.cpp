// The PNG is written row by row, each row asked for in turn, filtered and
// streamed through zlib into IDAT chunks: no whole compressed image is ever
// held in memory.

#include "photo/png_writer.h"

#include <zlib.h>

#include <vector>

#include "photo/png_format.h"

namespace {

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
    header += static_cast<char>(channels == 4 ? pngColour::rgba : pngColour::rgb);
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
