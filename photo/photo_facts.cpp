// A photo's metadata, read segment by segment (JPEG) or chunk by chunk
// (PNG) at explicit offsets, each piece read only once its length is known
// to fit the bounds below. The result is always RGB or RGBA, so only an RGB
// profile can travel with it: a grey or CMYK profile would misdescribe its
// pixels and is left behind.

#include "photo/photo_facts.h"

#include <zlib.h>

#include <algorithm>
#include <map>

#include "photo/jpeg_segments.h"
#include "photo/limits.h"

namespace {

// A read may give fewer bytes than asked, so the loop goes on from where the last one stopped.
// Data that ends before `size` counts as a failure, like a read error: a short string is never
// returned.
std::optional<std::string> readExact(const ReadAt& readAt, std::uint64_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t have = 0;
  while (have < size) {
    auto got = readAt(offset + have, std::span(bytes).subspan(have));
    if (!got || *got == 0) return std::nullopt;
    have += *got;
  }
  return bytes;
}

// The length test comes first because the fields at 16 and 36 lie in the 128-byte ICC header, and
// substr throws when it starts past the end. The size the profile states must match exactly, so a
// padded or cut one is refused.
bool isRgbProfile(std::string_view profile) {
  return profile.size() >= 128 && bigEndian(profile, 0, 4) == profile.size() &&
         profile.substr(36, 4) == "acsp" && profile.substr(16, 4) == "RGB ";
}

// zlib data inflated whole, or nothing when it is broken or outgrows the limit.
std::optional<std::string> inflateAll(std::string_view compressed, std::size_t limit) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::nullopt;
  std::string out;
  std::string buffer(64 * 1024, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - stream.avail_out);
    // Tested after each piece of up to 64 KiB, so `out` outgrows the limit by one piece at most.
    // This status ends the loop and fails the test after it, even if the stream had just ended.
    if (out.size() > limit) status = Z_MEM_ERROR;
    if (status == Z_BUF_ERROR && stream.avail_in == 0) break;  // the data ended early
  }
  inflateEnd(&stream);
  // Cut data arrives here with Z_BUF_ERROR, broken data with another error. Bytes after the
  // stream's end are ignored.
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

// ---- EXIF: a TIFF header and its first directory ----------------------------

struct OrientationTag {
  // The header and the whole first directory fit the block; true also when no orientation tag was
  // found.
  bool wellFormed = false;
  bool littleEndian = false;
  std::size_t valueAt = 0;  // 0: no orientation tag
};

// A number of the block, in its byte order; the caller has checked that the
// bytes are there.
std::uint32_t tiffNumber(std::string_view exif, std::size_t at, int size, bool littleEndian) {
  if (!littleEndian) return bigEndian(exif, at, size);
  std::uint32_t value = 0;
  // From the last byte down to the first: 06 00 gives 0, then 0 << 8 | 6 = 6.
  for (int i = size - 1; i >= 0; --i) value = value << 8 | std::uint8_t(exif[at + i]);
  return value;
}

OrientationTag findOrientation(std::string_view exif) {
  OrientationTag tag;
  if (exif.size() < 8) return tag;
  if (exif.starts_with(std::string_view("II*\0", 4)))
    tag.littleEndian = true;
  else if (!exif.starts_with(std::string_view("MM\0*", 4)))
    return tag;
  auto read = [&](std::size_t at, int size) {
    return tiffNumber(exif, at, size, tag.littleEndian);
  };
  // Held in 64 bits, so that an offset near 2^32 cannot wrap in the sums below and seem to fit.
  std::uint64_t directory = read(4, 4);
  if (directory + 2 > exif.size()) return tag;
  std::uint64_t entries = read(static_cast<std::size_t>(directory), 2);
  // This one test covers every read in the loop. A directory at 8 with 2 entries needs 8 + 2 + 24
  // = 34 bytes; its entries start at 10 and 22.
  if (directory + 2 + 12 * entries > exif.size()) return tag;
  tag.wellFormed = true;
  for (std::uint64_t i = 0; i < entries; ++i) {
    auto entry = static_cast<std::size_t>(directory + 2 + 12 * i);
    // Orientation: type SHORT, one value, held in the entry itself.
    if (read(entry, 2) == 0x0112 && read(entry + 2, 2) == 3 && read(entry + 4, 4) == 1) {
      // The value follows the tag (2 bytes), type (2) and count (4). It is at least 10 bytes into
      // the block, so 0 is free to mean no tag. The first match wins.
      tag.valueAt = entry + 8;
      break;
    }
  }
  return tag;
}

// ---- JPEG: the segments before the first scan -------------------------------

struct IccPiece {
  int count;
  std::string data;
};

void readJpeg(const ReadAt& readAt, PhotoFacts& facts) {
  ByteCursor in(readAt);
  JpegSegments segments(in);
  if (!segments.start()) return;
  std::map<int, IccPiece> iccPieces;
  bool iccBroken = false;
  for (auto next = segments.next(); next; next = segments.next()) {
    std::uint8_t code = *next;
    if (code == jpeg::startOfScan || code == jpeg::endOfImage) break;  // the first scan, or the end
    if (jpeg::standsAlone(code)) continue;
    auto length = segments.length();
    if (!length) break;
    std::uint64_t payloadAt = in.position();
    // The cursor moves on before the payload is looked at, so each `continue` below resumes at the
    // next segment. The payload itself is read by its own offset, apart from the cursor.
    segments.skip(*length);
    // Only the segments kept from are read.
    bool frame = jpeg::isFrame(code);
    if (!frame && code != jpeg::exifApp && code != jpeg::iccApp) continue;
    auto payload = readExact(readAt, payloadAt, *length);
    if (!payload) break;
    std::string_view data = *payload;
    // A frame's payload holds the precision (1 byte), height (2), width (2) and then the number of
    // components, at byte 5. Three components set no flag.
    if (frame && data.size() >= 6) {
      if (jpeg::isProgressiveFrame(code)) facts.kinds |= jpegProgressive;
      int components = std::uint8_t(data[5]);
      if (components == 1) facts.kinds |= jpegGray;
      if (components == 4) facts.kinds |= jpegCmyk;
    } else if (code == jpeg::exifApp && facts.exif.empty() &&
               data.starts_with(std::string_view("Exif\0\0", 6))) {
      // What is kept starts at the TIFF header, since the offsets in the block count from there.
      facts.exif = data.substr(6);
    } else if (code == jpeg::iccApp && data.starts_with(std::string_view("ICC_PROFILE\0", 12))) {
      if (data.size() < 14) {
        iccBroken = true;
        continue;
      }
      int sequence = std::uint8_t(data[12]);
      int count = std::uint8_t(data[13]);
      // The map sorts the pieces by number, so they may come in any order in the file. A repeated
      // number keeps the first piece but spoils the whole profile.
      auto [piece, added] =
          iccPieces.try_emplace(sequence, IccPiece{count, std::string(data.substr(14))});
      if (!added) iccBroken = true;
    }
  }
  // The pieces, numbered from 1, all of one count, none missing or repeated.
  if (!iccBroken && !iccPieces.empty()) {
    int count = iccPieces.begin()->second.count;
    // With distinct numbers from 1, as many as `count` and none above it, no gap is possible: of 3
    // pieces, 1, 2, 4 has the right size but fails in the loop, as 4 > 3.
    bool whole = static_cast<int>(iccPieces.size()) == count && iccPieces.begin()->first == 1;
    std::string profile;
    for (auto& [sequence, piece] : iccPieces) {
      if (piece.count != count || sequence > count) whole = false;
      profile += piece.data;
    }
    if (whole && profile.size() <= maxIccBytes && isRgbProfile(profile))
      facts.iccProfile = std::move(profile);
  }
}

// ---- PNG: the chunks before the first IDAT ----------------------------------

bool keepColourChunk(std::string_view type, std::string_view data) {
  if (type == "sRGB") return data.size() == 1 && std::uint8_t(data[0]) <= 3;
  if (type == "gAMA") return data.size() == 4 && bigEndian(data, 0, 4) != 0;
  if (type == "cHRM") return data.size() == 32;
  // iCCP: a name of 1 to 79 bytes, its zero, method 0, the zlib stream.
  auto nameEnd = data.find('\0');
  // For the name "ICC profile" the zero is at 11, the method at 12 and the stream starts at 13.
  if (nameEnd == std::string_view::npos || nameEnd < 1 || nameEnd > 79) return false;
  if (nameEnd + 2 > data.size() || data[nameEnd + 1] != 0) return false;
  // Inflated only to be judged: the caller keeps the chunk's data compressed, as it stood.
  auto profile = inflateAll(data.substr(nameEnd + 2), maxIccBytes);
  return profile && isRgbProfile(*profile);
}

void readPng(const ReadAt& readAt, PhotoFacts& facts) {
  PngChunks chunks(readAt);
  bool transparency = false;
  int colourType = -1;
  for (;;) {
    auto next = chunks.next();
    if (!next || !*next) break;
    const std::uint32_t length = (*next)->length;
    const std::string& type = (*next)->type;
    if (length > maxPngChunkLength || type == "IDAT" || type == "IEND") break;
    bool colour = isColourChunk(type);
    bool wanted = type == "IHDR" || type == "tRNS" || colour || type == "eXIf";
    // A chunk over its limit is passed over unread, and the walk goes on with the next.
    std::uint32_t limit = type == "eXIf" ? maxExifBytes : maxIccpChunkBytes;
    if (wanted && length <= limit) {
      // The 4 bytes more are the chunk's CRC, which covers the type and the data but not the
      // length.
      auto body = readExact(readAt, (*next)->dataAt(), std::size_t{length} + 4);
      if (!body) break;
      std::string_view data = std::string_view(*body).substr(0, length);
      bool intact = bigEndian(*body, length, 4) == pngCrc(type, data);
      // The kind is noted even when the CRC is wrong; only chunks that will be copied into a
      // result must be intact.
      if (type == "IHDR" && data.size() == 13) {
        int depth = std::uint8_t(data[8]);
        colourType = std::uint8_t(data[9]);
        if (depth == 16) facts.kinds |= png16Bit;
        if (data[12] != 0) facts.kinds |= pngInterlaced;
      } else if (type == "tRNS") {
        transparency = true;
      } else if (intact && colour && keepColourChunk(type, data)) {
        facts.colourChunks.push_back({type, std::string(data)});
      } else if (intact && type == "eXIf" && facts.exif.empty()) {
        facts.exif = data;
      }
    }
  }
  // Decided after the walk, because tRNS comes later than the IHDR that gives the colour type.
  // Without a usable IHDR the type stays -1 and adds no flag.
  switch (colourType) {
    case pngColour::grey:
      facts.kinds |= transparency ? pngGrayAlpha : pngGray;
      break;
    case pngColour::rgb:
      facts.kinds |= transparency ? pngAlpha : 0u;
      break;
    case pngColour::palette:
      facts.kinds |= transparency ? pngPaletteAlpha : pngPalette;
      break;
    case pngColour::greyAlpha:
      facts.kinds |= pngGrayAlpha;
      break;
    case pngColour::rgba:
      facts.kinds |= pngAlpha;
      break;
    default:
      break;
  }
}

}  // namespace

std::optional<int> exifOrientation(std::string_view exif) {
  OrientationTag tag = findOrientation(exif);
  if (!tag.wellFormed) return std::nullopt;
  if (tag.valueAt == 0) return 1;
  std::uint32_t value = tiffNumber(exif, tag.valueAt, 2, tag.littleEndian);
  // A value out of range, such as 0 or 9, counts as upright and does not make the block malformed.
  return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
}

std::string exifUpright(std::string exif) {
  OrientationTag tag = findOrientation(exif);
  if (tag.wellFormed && tag.valueAt != 0) {
    // A 16-bit 1 in the block's own order: 01 00 for II, 00 01 for MM. The length stays the same,
    // so every offset in the block still holds.
    exif[tag.valueAt] = tag.littleEndian ? 1 : 0;
    exif[tag.valueAt + 1] = tag.littleEndian ? 0 : 1;
  }
  return exif;
}

PhotoFacts readPhotoFacts(const ReadAt& readAt) {
  PhotoFacts facts;
  auto head = readExact(readAt, 0, 8);
  if (head && *head == pngSignature)
    readPng(readAt, facts);
  else
    readJpeg(readAt, facts);
  // The orientation is taken before the size test, so a block dropped for its size still leaves
  // its orientation. A malformed block is cleared, and metadataChunks then writes none.
  if (auto orientation = exifOrientation(facts.exif))
    facts.orientation = *orientation;
  else
    facts.exif.clear();
  if (facts.exif.size() > maxExifBytes) facts.exif.clear();
  return facts;
}

PhotoFacts readPhotoFacts(File& file) {
  return readPhotoFacts(bufferedReadAt(file));
}

std::string metadataChunks(const PhotoFacts& facts) {
  std::string chunks;
  // readPng fills only the colour chunks and readJpeg only the profile, so facts read from one
  // photo never hold both.
  if (!facts.colourChunks.empty()) {
    for (const auto& chunk : facts.colourChunks) chunks += pngChunk(chunk.type, chunk.data);
  } else if (!facts.iccProfile.empty()) {
    // compressBound gives the most that compress2 can need; the call then sets `size` to what it
    // wrote. If it fails, the result goes without a profile.
    uLongf size = compressBound(static_cast<uLong>(facts.iccProfile.size()));
    std::string compressed(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &size,
                  reinterpret_cast<const Bytef*>(facts.iccProfile.data()),
                  static_cast<uLong>(facts.iccProfile.size()), Z_BEST_COMPRESSION) == Z_OK) {
      compressed.resize(size);
      // The length is given because the literal holds zeros: 11 bytes of name, its end, and
      // compression method 0.
      chunks += pngChunk("iCCP", std::string("ICC profile\0\0", 13) + compressed);
    }
  }
  if (!facts.exif.empty()) chunks += pngChunk("eXIf", exifUpright(facts.exif));
  return chunks;
}
