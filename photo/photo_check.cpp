// Browsers show a photo as broken, or with a part missing, when its data
// ends before its picture does, and the decoders (ours and the engine's)
// refuse a JPEG without its end-of-image marker or a PNG without IEND; the
// rule here is theirs. A PNG is walked by png_format. A JPEG is walked
// marker by marker to its end-of-image marker, and each scan is
// Huffman-decoded just far enough to count its blocks: no coefficient is
// kept, only the bits each block takes. When the bits run out, or a marker
// comes, before the last block of the scan, the scan is short, even if an
// end-of-image marker follows (a decoder would fill the rest with grey).
//
// A progressive JPEG's scans each code a band of coefficients, or one more
// bit of them. A scan that refines a band sends one correction bit for each
// coefficient that earlier scans made non-zero, so the walk keeps, for each
// block, which of its 64 coefficients are non-zero: one bit each, an
// eighth of a byte per coefficient where a decoder holds two bytes.

#include "photo/photo_check.h"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <vector>

#include "photo/image_info.h"
#include "photo/jpeg_segments.h"
#include "photo/limits.h"
#include "photo/photo_fault.h"
#include "photo/png_format.h"

namespace {

// A Huffman table in canonical form: for each code length, the largest
// code of that length (-1 when there is none) and where its values start.
struct HuffmanTable {
  bool defined = false;
  std::array<std::int32_t, 17> maxCode{};
  std::array<std::int32_t, 17> valueOffset{};
  std::vector<std::uint8_t> values;
};

// The frame: its size and its components' sampling factors.
struct Frame {
  bool progressive = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  struct Component {
    int id = 0;
    int h = 1;
    int v = 1;
    std::size_t quantTable = 0;
  };
  std::vector<Component> components;
  int maxH = 1;
  int maxV = 1;
};

// The entropy-coded bytes of a scan as bits: stuffed zeros removed, fill
// bytes passed over; a marker ends them and is kept for the caller.
class ScanBits {
 public:
  explicit ScanBits(ByteCursor& in) : in_(in) {}

  // The next bit, or -1 when the data has ended (a marker or the file's end).
  int bit() {
    if (count_ == 0) {
      if (ended_ || !load()) return -1;
    }
    --count_;
    return (byte_ >> count_) & 1;
  }
  // The next `n` bits (at most 16) as a number, or -1 when the data ends
  // first.
  int value(int n) {
    int number = 0;
    for (int i = 0; i < n; ++i) {
      int next = bit();
      if (next < 0) return -1;
      number = number << 1 | next;
    }
    return number;
  }
  // Whether the next `n` bits are there; they are passed over.
  bool skip(int n) {
    for (int i = 0; i < n; ++i)
      if (bit() < 0) return false;
    return true;
  }
  // Drops the rest of the current byte, as at a restart or the scan's end.
  void align() { count_ = 0; }

  // Passes over any bytes left before the next marker and returns its code;
  // 0 at the end of the file. The bytes passed over are no bits of the next
  // interval, which starts on the byte after the marker.
  std::uint8_t nextMarker() {
    while (!ended_) load();
    count_ = 0;
    ended_ = false;
    return std::exchange(marker_, 0);
  }

 private:
  bool load() {
    auto next = in_.byte();
    if (!next) {
      ended_ = true;
      return false;
    }
    if (*next == 0xff) {
      auto code = in_.byte();
      while (code && *code == 0xff) code = in_.byte();
      if (!code) {
        ended_ = true;
        return false;
      }
      if (*code != 0) {
        ended_ = true;
        marker_ = *code;
        return false;
      }
    }
    byte_ = *next;
    count_ = 8;
    return true;
  }

  ByteCursor& in_;
  std::uint8_t byte_ = 0;
  int count_ = 0;
  bool ended_ = false;
  std::uint8_t marker_ = 0;
};

// The value of the next Huffman code; -1 when the bits end first or no code
// matches.
int decode(ScanBits& bits, const HuffmanTable& table) {
  std::int32_t code = 0;
  for (int length = 1; length <= 16; ++length) {
    int bit = bits.bit();
    if (bit < 0) return -1;
    code = code << 1 | bit;
    if (code <= table.maxCode[length])
      return table.values[static_cast<std::size_t>(code + table.valueOffset[length])];
  }
  return -1;
}

// One block of a sequential scan: the DC difference, then the AC run.
bool walkBlock(ScanBits& bits, const HuffmanTable& dc, const HuffmanTable& ac) {
  int size = decode(bits, dc);
  if (size < 0 || size > 15 || !bits.skip(size)) return false;
  for (int k = 1; k < 64;) {
    int symbol = decode(bits, ac);
    if (symbol < 0) return false;
    int run = symbol >> 4, bitsOf = symbol & 15;
    if (bitsOf == 0) {
      if (symbol != 0xf0) break;  // end of block
      k += 16;
      continue;
    }
    if (!bits.skip(bitsOf)) return false;
    k += run + 1;
  }
  return true;
}

// A progressive scan: the band of coefficients it codes (in zigzag order)
// and the bit of them it starts at or refines.
struct Band {
  int start = 0;
  int end = 0;
  int refining = 0;  // the bit the earlier scans ended at; 0 for a first scan
  int low = 0;       // the bit this scan ends at
};

// The blocks that follow the current one with nothing in the band: an end
// of band run's length, less the block that sent it. -1 when the bits end.
std::int64_t bandRun(ScanBits& bits, int r) {
  int extra = r > 0 ? bits.value(r) : 0;
  if (extra < 0) return -1;
  return (std::int64_t{1} << r) - 1 + extra;
}

// The coefficients of the band, as bits in zigzag order; its start and end
// are within 0 to 63.
std::uint64_t bandMask(const Band& band) {
  std::uint64_t upToEnd =
      band.end == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (band.end + 1)) - 1;
  return upToEnd & ~((std::uint64_t{1} << band.start) - 1);
}

// One block of a scan that codes a band for the first time. `nonzero` keeps
// which coefficients of the block are non-zero; `run` is set to the blocks
// an end-of-band run leaves out after it.
bool walkFirstBand(ScanBits& bits, const HuffmanTable& ac, const Band& band, std::int64_t& run,
                   std::uint64_t& nonzero) {
  for (int k = band.start; k <= band.end;) {
    int symbol = decode(bits, ac);
    if (symbol < 0) return false;
    int r = symbol >> 4, size = symbol & 15;
    if (size == 0) {
      if (r < 15) {
        run = bandRun(bits, r);
        return run >= 0;
      }
      k += 16;
      continue;
    }
    k += r;
    int magnitude = bits.value(size);
    if (magnitude < 0) return false;
    if (magnitude < 1 << (size - 1)) magnitude -= (1 << size) - 1;
    // The decoder stores the scaled value in 16 bits, and a run past the
    // band's end lands on the last coefficient.
    auto stored = static_cast<std::int16_t>(magnitude * (1 << band.low));
    std::uint64_t at = std::uint64_t{1} << std::min(k, 63);
    nonzero = stored != 0 ? nonzero | at : nonzero & ~at;
    ++k;
  }
  return true;
}

// One block of a scan that refines a band: a correction bit for each
// coefficient already non-zero, and the coefficients that become non-zero
// with this bit, each with its sign bit.
bool walkRefinedBand(ScanBits& bits, const HuffmanTable& ac, const Band& band, std::int64_t& run,
                     std::uint64_t& nonzero) {
  for (int k = band.start; k <= band.end;) {
    int symbol = decode(bits, ac);
    if (symbol < 0) return false;
    int r = symbol >> 4, size = symbol & 15;
    if (size == 0) {
      if (r < 15) {
        run = bandRun(bits, r);
        if (run < 0) return false;
        r = 64;  // the rest of the band gets its correction bits only
      }
    } else if (size != 1 || bits.bit() < 0) {
      return false;
    }
    // Passes over r coefficients that are zero, then makes the next zero one
    // non-zero.
    for (; k <= band.end; ++k) {
      std::uint64_t at = std::uint64_t{1} << k;
      if (nonzero & at) {
        if (bits.bit() < 0) return false;
      } else if (r == 0) {
        if (size != 0) nonzero |= at;
        ++k;
        break;
      } else {
        --r;
      }
    }
  }
  return true;
}

Result<HuffmanTable> buildTable(std::span<const std::uint8_t> counts,
                                std::span<const std::uint8_t> values) {
  HuffmanTable table;
  table.defined = true;
  table.values.assign(values.begin(), values.end());
  std::int32_t code = 0, index = 0;
  for (int length = 1; length <= 16; ++length) {
    int count = counts[static_cast<std::size_t>(length - 1)];
    table.valueOffset[static_cast<std::size_t>(length)] = index - code;
    code += count;
    index += count;
    if (code > (std::int32_t{1} << length))
      return damagedJpeg("a Huffman table has too many codes");
    table.maxCode[static_cast<std::size_t>(length)] = count > 0 ? code - 1 : -1;
    code <<= 1;
  }
  return table;
}

std::uint32_t ceilDiv(std::uint64_t value, std::uint64_t by) {
  return static_cast<std::uint32_t>((value + by - 1) / by);
}

class JpegWalk {
 public:
  JpegWalk(const ReadAt& readAt, std::stop_token stop)
      : in_(readAt), segments_(in_), stop_(std::move(stop)) {}

  Result<void> run() {
    if (!segments_.start()) return damagedJpeg("no start-of-image marker");
    std::uint8_t pending = 0;  // a marker a scan ended on
    for (;;) {
      if (stop_.stop_requested()) return cancelled();
      std::uint8_t code = pending;
      pending = 0;
      if (code == 0) {
        auto next = segments_.next();
        if (!next) break;  // the end of the file
        code = *next;
      }
      if (code == jpeg::endOfImage) return finished(true);
      if (jpeg::standsAlone(code)) continue;
      bool read = jpeg::isFrame(code) || code == jpeg::huffmanTables ||
                  code == jpeg::restartInterval || code == jpeg::startOfScan ||
                  code == jpeg::quantTables;
      if (!read) {
        // Application data, comments, arithmetic conditioning: passed over.
        auto length = segments_.length();
        if (!length) return damagedJpeg("a segment's length is cut off or too small");
        segments_.skip(*length);
        continue;
      }
      auto segment = readSegment();
      if (!segment) return segment.failure();
      std::span<const std::uint8_t> data(*segment);
      Result<void> handled;
      if (code == jpeg::baselineFrame || code == jpeg::extendedFrame ||
          code == jpeg::progressiveFrame) {
        handled = readFrame(data, code == jpeg::progressiveFrame);
      } else if (code == jpeg::arithmeticFrame || code == jpeg::arithmeticProgressiveFrame) {
        handled = Error{"jpeg: arithmetic coding", PhotoFault::arithmeticCoding};
      } else if (jpeg::isFrame(code)) {
        handled = damagedJpeg("a coding that photos do not use (lossless or hierarchical)");
      } else if (code == jpeg::huffmanTables) {
        handled = readTables(data);
      } else if (code == jpeg::quantTables) {
        handled = readQuantTables(data);
      } else if (code == jpeg::restartInterval) {
        if (data.size() < 2) return damagedJpeg("a short restart interval");
        restartInterval_ = data[0] << 8 | data[1];
      } else if (code == jpeg::startOfScan) {
        auto ended = readScan(data);
        if (!ended) return ended.failure();
        pending = *ended;
        if (pending == 0) break;
      }
      if (!handled) return handled;
    }
    return finished(false);
  }

 private:
  Result<void> finished(bool endMarker) {
    if (!frameSeen_ || !scanSeen_) return damagedJpeg("no frame or no scan");
    if (!endMarker) return damagedJpeg("the data ends before the end-of-image marker");
    for (std::size_t i = 0; i < frame_.components.size(); ++i)
      if (!covered_[i]) return damagedJpeg("a component of the picture has no complete scan");
    return {};
  }

  // The segment after its marker, its length field read and left out.
  Result<std::vector<std::uint8_t>> readSegment() {
    auto length = segments_.length();
    if (!length) return damagedJpeg("a segment's length is cut off or too small");
    std::vector<std::uint8_t> data(*length);
    for (auto& byte : data) {
      auto next = in_.byte();
      if (!next) return damagedJpeg("the file ends inside a segment");
      byte = *next;
    }
    return data;
  }

  Result<void> readFrame(std::span<const std::uint8_t> data, bool progressive) {
    if (frameSeen_) return damagedJpeg("a second frame");
    if (data.size() < 6) return damagedJpeg("a short frame header");
    frame_.progressive = progressive;
    frame_.height = std::uint32_t(data[1]) << 8 | data[2];
    frame_.width = std::uint32_t(data[3]) << 8 | data[4];
    std::size_t count = data[5];
    if (data[0] != 8 || count == 0 || count > 4 || data.size() < 6 + 3 * count ||
        frame_.width == 0 || frame_.height == 0)
      return damagedJpeg("a frame header the decoder does not take");
    for (std::size_t i = 0; i < count; ++i) {
      Frame::Component component{data[6 + 3 * i], data[7 + 3 * i] >> 4, data[7 + 3 * i] & 15,
                                 data[8 + 3 * i]};
      if (component.h < 1 || component.h > 4 || component.v < 1 || component.v > 4)
        return damagedJpeg("a component's sampling factor is out of range");
      if (component.quantTable > 3) return damagedJpeg("a component names an unknown table");
      frame_.maxH = std::max(frame_.maxH, component.h);
      frame_.maxV = std::max(frame_.maxV, component.v);
      frame_.components.push_back(component);
    }
    if (progressive && std::uint64_t{frame_.width} * frame_.height > maxProgressivePixels)
      return damagedJpeg("a progressive picture larger than the check walks");
    frameSeen_ = true;
    return {};
  }

  Result<void> readTables(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      if (data.size() < 17) return damagedJpeg("a short Huffman table");
      int tableClass = data[0] >> 4, slot = data[0] & 15;
      if (tableClass > 1 || slot > 3) return damagedJpeg("a Huffman table of an unknown kind");
      std::size_t total = 0;
      for (std::size_t i = 1; i <= 16; ++i) total += data[i];
      if (total > 256 || data.size() < 17 + total)
        return damagedJpeg("a Huffman table with too many codes");
      auto table = buildTable(data.subspan(1, 16), data.subspan(17, total));
      if (!table) return table.failure();
      (tableClass == 0 ? dc_ : ac_)[static_cast<std::size_t>(slot)] = std::move(*table);
      data = data.subspan(17 + total);
    }
    return {};
  }

  Result<void> readQuantTables(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      std::size_t precision = data[0] >> 4, slot = data[0] & 15u;
      std::size_t size = 1 + 64 * (precision + 1);
      if (precision > 1 || slot > 3 || data.size() < size)
        return damagedJpeg("a malformed quantisation table");
      quantDefined_.set(slot);
      data = data.subspan(size);
    }
    return {};
  }

  // The blocks of a component alone, as a scan of it alone codes them.
  std::uint64_t blocksOf(std::size_t index) const {
    const auto& c = frame_.components[index];
    std::uint32_t across = ceilDiv(ceilDiv(std::uint64_t{frame_.width} * c.h, frame_.maxH), 8);
    std::uint32_t down = ceilDiv(ceilDiv(std::uint64_t{frame_.height} * c.v, frame_.maxV), 8);
    return std::uint64_t{across} * down;
  }

  // Walks a scan's header and data; the code of the marker that ended the
  // data, 0 at the end of the file. A decoder reads whatever memory stands
  // for a table that was never defined, so each one the scan uses must be.
  Result<std::uint8_t> readScan(std::span<const std::uint8_t> data) {
    if (!frameSeen_) return damagedJpeg("a scan before the frame");
    if (data.empty() || data[0] < 1 || data[0] > 4 ||
        data.size() < 1 + 2 * std::size_t{data[0]} + 3)
      return damagedJpeg("a malformed scan header");
    struct ScanComponent {
      std::size_t index;
      const HuffmanTable* dc;
      const HuffmanTable* ac;
    };
    std::vector<ScanComponent> components;
    for (std::size_t i = 0; i < data[0]; ++i) {
      int id = data[1 + 2 * i], tables = data[2 + 2 * i];
      std::size_t index = 0;
      while (index < frame_.components.size() && frame_.components[index].id != id) ++index;
      if (index == frame_.components.size())
        return damagedJpeg("a scan names an unknown component");
      std::size_t dcSlot = static_cast<std::size_t>(tables >> 4), acSlot = tables & 15u;
      if (dcSlot > 3 || acSlot > 3) return damagedJpeg("a scan names an unknown table");
      components.push_back({index, &dc_[dcSlot], &ac_[acSlot]});
    }
    scanSeen_ = true;
    // A progressive scan codes either the DC coefficients or a band of AC
    // ones; a sequential one codes both.
    bool spectralStart = data[1 + 2 * std::size_t{data[0]}] != 0;
    bool usesDc = !frame_.progressive || !spectralStart;
    bool usesAc = !frame_.progressive || spectralStart;
    for (const auto& component : components) {
      if ((usesDc && !component.dc->defined) || (usesAc && !component.ac->defined))
        return damagedJpeg("a scan uses a Huffman table that was never defined");
      if (!quantDefined_[frame_.components[component.index].quantTable])
        return damagedJpeg("a scan's component uses a quantisation table that was never defined");
    }
    std::size_t headerEnd = 1 + 2 * std::size_t{data[0]};
    Band band{data[headerEnd], data[headerEnd + 1], data[headerEnd + 2] >> 4,
              data[headerEnd + 2] & 15};
    if (frame_.progressive) {
      // Each scan walks the whole picture, so their number bounds the time.
      if (++progressiveScans_ > maxProgressiveScans)
        return damagedJpeg("more scans than any encoder writes");
      if (band.start > band.end || band.end > 63 || band.refining > 13 || band.low > 13 ||
          (band.start == 0 && band.end != 0) || (band.start > 0 && components.size() > 1))
        return damagedJpeg("a progressive scan the decoder does not take");
      if (band.start > 0 && nonzero_[components[0].index].empty())
        nonzero_[components[0].index].assign(blocksOf(components[0].index), 0);
      // The decoder starts each block afresh at its first DC scan.
      if (band.start == 0 && band.refining == 0)
        for (const auto& component : components)
          std::fill(nonzero_[component.index].begin(), nonzero_[component.index].end(), 0);
    }
    // Each block of the scan, as its kind codes it.
    std::uint64_t inBand = frame_.progressive ? bandMask(band) : 0;
    ScanBits bits(in_);
    std::int64_t run = 0;
    auto walk = [&](const ScanComponent& component, std::uint64_t block) {
      if (!frame_.progressive) return walkBlock(bits, *component.dc, *component.ac);
      if (band.start == 0) {
        if (band.refining != 0) return bits.bit() >= 0;
        int size = decode(bits, *component.dc);
        return size >= 0 && size <= 15 && bits.skip(size);
      }
      std::uint64_t& nonzero = nonzero_[component.index][block];
      if (band.refining == 0) return walkFirstBand(bits, *component.ac, band, run, nonzero);
      return walkRefinedBand(bits, *component.ac, band, run, nonzero);
    };

    // How many MCUs, and how many blocks of each component in one.
    std::uint64_t mcus = 0;
    std::vector<int> blocksPerMcu;
    if (components.size() == 1) {
      mcus = blocksOf(components[0].index);
      blocksPerMcu.push_back(1);
    } else {
      mcus = std::uint64_t{ceilDiv(frame_.width, 8u * frame_.maxH)} *
             ceilDiv(frame_.height, 8u * frame_.maxV);
      for (const auto& component : components) {
        const auto& c = frame_.components[component.index];
        blocksPerMcu.push_back(c.h * c.v);
      }
    }
    for (std::uint64_t mcu = 0; mcu < mcus; ++mcu) {
      if (restartInterval_ > 0 && mcu > 0 && mcu % restartInterval_ == 0) {
        // Each interval starts on a byte after its restart marker, with no
        // end-of-band run left.
        std::uint8_t code = bits.nextMarker();
        if (!jpeg::isRestart(code)) return damagedJpeg("a scan ends before the picture does");
        run = 0;
      }
      if ((mcu & 0x3fff) == 0 && stop_.stop_requested()) return cancelled();
      if (run > 0) {
        // An end-of-band run, to its end or the interval's: its blocks send
        // nothing but their correction bits, and a few bits can stand for
        // thousands of blocks, so the stretch is passed over at once.
        std::uint64_t stretch = std::min<std::uint64_t>(std::uint64_t(run), mcus - mcu);
        if (restartInterval_ > 0)
          stretch = std::min<std::uint64_t>(stretch, restartInterval_ - mcu % restartInterval_);
        if (band.refining != 0) {
          const auto& nonzero = nonzero_[components[0].index];
          for (std::uint64_t block = mcu; block < mcu + stretch; ++block)
            if (!bits.skip(std::popcount(nonzero[block] & inBand)))
              return damagedJpeg("a scan ends before the picture does");
        }
        run -= static_cast<std::int64_t>(stretch);
        mcu += stretch - 1;
        continue;
      }
      for (std::size_t c = 0; c < components.size(); ++c)
        for (int block = 0; block < blocksPerMcu[c]; ++block)
          if (!walk(components[c], mcu)) return damagedJpeg("a scan ends before the picture does");
    }
    // A progressive picture is there once its DC coefficients are; later
    // scans only sharpen it.
    if (!frame_.progressive || (band.start == 0 && band.refining == 0))
      for (const auto& component : components) covered_.set(component.index);
    return bits.nextMarker();
  }

  ByteCursor in_;
  JpegSegments segments_;
  std::stop_token stop_;
  Frame frame_;
  bool frameSeen_ = false;
  bool scanSeen_ = false;
  std::uint32_t restartInterval_ = 0;
  std::array<HuffmanTable, 4> dc_{};
  std::array<HuffmanTable, 4> ac_{};
  std::bitset<4> covered_;
  std::bitset<4> quantDefined_;
  // For each component of a progressive picture, for each of its blocks,
  // which coefficients (bits in zigzag order) are non-zero so far.
  std::array<std::vector<std::uint64_t>, 4> nonzero_;
  std::size_t progressiveScans_ = 0;
};

}  // namespace

Result<void> checkPhotoWhole(File& file, PhotoFacts& facts, std::stop_token stop) {
  auto png = startsAsPng(file);
  if (!png) return png.failure();
  if (*png) {
    auto layout = readPngLayout(file, PngReading::photo, stop);
    if (!layout) return layout.failure();
    auto rows = walkPngRows(file, *layout, PngReading::photo, {}, stop);
    if (!rows) return rows.failure();
    facts.checksumsWrong = rows->checksumsWrong;
    return {};
  }
  ReadAt readAt = bufferedReadAt(file);
  return JpegWalk(readAt, stop).run();
}
