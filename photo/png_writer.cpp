// The PNG is written row by row, each row asked for in turn, and streamed
// into IDAT chunks: no whole compressed image is ever held in memory.
//
// Rows are deflated in stretches (of 1 MiB unless asked otherwise), as many at once as the
// process has cores: each stretch filtered and deflated on a thread of its
// own as a raw deflate stream that ends on a byte boundary (a sync flush),
// the last one finished, so that the stretches joined, behind a zlib header
// and before the Adler-32 of all of them, are one zlib stream. A 16000 ×
// 12000 result took 6 s on one thread; each stretch starting without the
// bytes before it as a dictionary costs a few bytes of compression.

#include "photo/png_writer.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "photo/png_format.h"
#include "platform/system.h"

namespace {

constexpr std::size_t idatBytes = 64 * 1024;

// The filtered row: its filter byte, then each byte less its predictor.
// None, Sub and Up as plain loops the compiler vectorises.
void filterRow(int filter, const unsigned char* row, const unsigned char* above,
               std::size_t rowBytes, int pixelBytes, unsigned char* out) {
  out[0] = static_cast<unsigned char>(filter);
  unsigned char* to = out + 1;
  std::size_t left = std::min<std::size_t>(pixelBytes, rowBytes);
  switch (filter) {
    case 0:
      std::copy_n(row, rowBytes, to);
      return;
    case 1:
      std::copy_n(row, left, to);
      for (std::size_t i = left; i < rowBytes; ++i)
        to[i] = static_cast<unsigned char>(row[i] - row[i - pixelBytes]);
      return;
    case 2:
      for (std::size_t i = 0; i < rowBytes; ++i)
        to[i] = static_cast<unsigned char>(row[i] - above[i]);
      return;
  }
  for (std::size_t i = 0; i < rowBytes; ++i) {
    int before = i >= left ? row[i - pixelBytes] : 0;
    int upLeft = i >= left ? above[i - pixelBytes] : 0;
    to[i] = static_cast<unsigned char>(row[i] - pngPredictor(filter, before, above[i], upLeft));
  }
}

// One stretch of rows: the raw rows it starts after (the row above its first,
// zeros above the picture's first) and holds, and what became of them.
struct Stretch {
  const unsigned char* above = nullptr;
  const unsigned char* rows = nullptr;
  std::size_t count = 0;
  bool last = false;
  std::vector<unsigned char> compressed;
  uLong adler = 0;
  std::size_t filteredBytes = 0;
  bool ok = false;
  bool outOfMemory = false;
};

void deflateStretch(Stretch& stretch, std::size_t rowBytes, int channels, PngEncoding encoding) {
  std::size_t lineBytes = rowBytes + 1;
  std::vector<unsigned char> filtered(stretch.count * lineBytes);
  const unsigned char* above = stretch.above;
  for (std::size_t r = 0; r < stretch.count; ++r) {
    const unsigned char* row = stretch.rows + r * rowBytes;
    filterRow(encoding.filter, row, above, rowBytes, channels, filtered.data() + r * lineBytes);
    above = row;
  }
  stretch.filteredBytes = filtered.size();
  stretch.adler =
      adler32(adler32(0, nullptr, 0), filtered.data(), static_cast<uInt>(filtered.size()));
  z_stream stream{};
  if (deflateInit2(&stream, encoding.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  std::unique_ptr<z_stream, int (*)(z_stream*)> ends(&stream, deflateEnd);
  // Room for the stream, its sync-flush marker or its last block's end.
  stretch.compressed.resize(deflateBound(&stream, static_cast<uLong>(filtered.size())) + 64);
  stream.next_in = filtered.data();
  stream.avail_in = static_cast<uInt>(filtered.size());
  int flush = stretch.last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    std::size_t written = stream.total_out;
    if (written == stretch.compressed.size()) stretch.compressed.resize(written * 2);
    stream.next_out = stretch.compressed.data() + written;
    stream.avail_out = static_cast<uInt>(stretch.compressed.size() - written);
    int status = deflate(&stream, flush);
    if (status == Z_STREAM_ERROR) return;
    if (stretch.last ? status == Z_STREAM_END : stream.avail_in == 0 && stream.avail_out != 0)
      break;
  }
  stretch.compressed.resize(stream.total_out);
  stretch.ok = true;
}

// deflateStretch on a thread of its own: running out of memory there is
// noted, and thrown again on the writer's thread, as it would have been
// thrown there on one thread.
void deflateStretchApart(Stretch& stretch, std::size_t rowBytes, int channels,
                         PngEncoding encoding) {
  try {
    deflateStretch(stretch, rowBytes, channels, encoding);
  } catch (const std::bad_alloc&) {
    stretch.outOfMemory = true;
  }
}

// The zlib stream, as it comes, in IDAT chunks of at most idatBytes.
class IdatWriter {
 public:
  explicit IdatWriter(File& file) : file_(file) { pending_.reserve(idatBytes); }
  Result<void> add(const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
      std::size_t taken = std::min(size, idatBytes - pending_.size());
      pending_.append(reinterpret_cast<const char*>(bytes), taken);
      bytes += taken;
      size -= taken;
      if (pending_.size() == idatBytes)
        if (auto written = flush(); !written) return written;
    }
    return {};
  }
  Result<void> flush() {
    if (pending_.empty()) return {};
    auto written = file_.writeAll(pngChunk("IDAT", pending_));
    pending_.clear();
    return written;
  }

 private:
  File& file_;
  std::string pending_;
};

}  // namespace

Result<void> writePng(const std::filesystem::path& output, ImageSize size, int channels,
                      const RowSource& source, PngEncoding encoding, std::stop_token stop) {
  auto file = File::create(output, File::Create::truncate);
  if (!file) return file.failure();
  std::string header;
  appendBigEndian(header, size.width);
  appendBigEndian(header, size.height);
  header += static_cast<char>(8);
  header += static_cast<char>(channels == 4 ? pngColour::rgba : pngColour::rgb);
  header += std::string(3, '\0');
  if (auto written = file->writeAll(pngSignature); !written) return written;
  if (auto written = file->writeAll(pngChunk("IHDR", header)); !written) return written;

  IdatWriter idat(*file);
  // zlib's header: deflate with a 32 KiB window, no dictionary, its check bits.
  const unsigned char zlibHeader[2] = {0x78, 0x01};
  if (auto added = idat.add(zlibHeader, 2); !added) return added.failure();
  std::size_t rowBytes = std::size_t{size.width} * channels;
  std::size_t rowsPerStretch =
      std::max<std::size_t>(1, encoding.stretchBytes / std::max<std::size_t>(rowBytes, 1));
  std::size_t stretchesAtOnce = std::max(1, usableCores());
  std::vector<unsigned char> rows(stretchesAtOnce * rowsPerStretch * rowBytes);
  std::vector<unsigned char> above(rowBytes, 0);  // the row above the batch's first
  uLong adler = adler32(0, nullptr, 0);
  std::uint32_t y = 0;
  do {
    // A batch of stretches, its rows asked for in order on this thread.
    std::vector<Stretch> stretches;
    std::size_t filled = 0;
    while (stretches.size() < stretchesAtOnce && (y < size.height || stretches.empty())) {
      Stretch& stretch = stretches.emplace_back();
      stretch.rows = rows.data() + filled * rowBytes;
      stretch.above = filled == 0 ? above.data() : stretch.rows - rowBytes;
      for (; stretch.count < rowsPerStretch && y < size.height; ++stretch.count, ++y, ++filled) {
        if (stop.stop_requested()) return cancelled();
        source(y, rows.data() + filled * rowBytes);
      }
      stretch.last = y == size.height;
    }
    {
      std::vector<std::jthread> helpers;
      for (std::size_t k = 1; k < stretches.size(); ++k) {
        try {
          helpers.emplace_back(deflateStretchApart, std::ref(stretches[k]), rowBytes, channels,
                               encoding);
        } catch (const std::system_error&) {  // no thread to be had: this one does it
          deflateStretch(stretches[k], rowBytes, channels, encoding);
        }
      }
      deflateStretch(stretches[0], rowBytes, channels, encoding);
    }
    for (const Stretch& stretch : stretches) {
      if (stretch.outOfMemory) throw std::bad_alloc();
      if (!stretch.ok) return Error{"zlib: deflate failed"};
      adler = adler32_combine(adler, stretch.adler, static_cast<z_off_t>(stretch.filteredBytes));
      if (auto added = idat.add(stretch.compressed.data(), stretch.compressed.size()); !added)
        return added.failure();
    }
    if (filled > 0) std::copy_n(rows.data() + (filled - 1) * rowBytes, rowBytes, above.data());
  } while (y < size.height);
  std::string trailer;
  appendBigEndian(trailer, static_cast<std::uint32_t>(adler));
  if (auto added = idat.add(reinterpret_cast<const unsigned char*>(trailer.data()), 4); !added)
    return added.failure();
  if (auto flushed = idat.flush(); !flushed) return flushed.failure();
  if (auto written = file->writeAll(pngChunk("IEND", {})); !written) return written;
  return file->close();
}
