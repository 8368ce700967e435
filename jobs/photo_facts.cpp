// A photo's metadata, read segment by segment (JPEG) or chunk by chunk
// (PNG) at explicit offsets, each piece read only once its length is known
// to fit the bounds below. The result is always RGB or RGBA, so only an RGB
// profile can travel with it: a grey or CMYK profile would misdescribe its
// pixels and is left behind.

#include "jobs/photo_facts.h"

#include <zlib.h>

#include <algorithm>
#include <map>

namespace {

// Bounds on what is kept; anything larger counts as malformed.
constexpr std::size_t maxExifBytes = 1 << 20;
constexpr std::size_t maxIccBytes = 16 << 20;
constexpr std::uint32_t maxIccpChunkBytes = 8 << 20;
constexpr std::uint32_t maxChunkLength = 0x7fffffff;
constexpr int maxStrayBytes = 4096;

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
    if (out.size() > limit) status = Z_MEM_ERROR;
    if (status == Z_BUF_ERROR && stream.avail_in == 0) break;  // the data ended early
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

std::uint32_t crcOf(std::string_view type, std::string_view data) {
  uLong crc = crc32(0, nullptr, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
  // zlib answers 0 for a null buffer whatever came before, and an empty
  // chunk's data (IEND's) may well be null.
  if (!data.empty()) crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
  return static_cast<std::uint32_t>(crc);
}

// ---- EXIF: a TIFF header and its first directory ----------------------------

struct OrientationTag {
  bool wellFormed = false;
  bool littleEndian = false;
  std::size_t valueAt = 0;  // 0: no orientation tag
};

OrientationTag findOrientation(std::string_view exif) {
  OrientationTag tag;
  if (exif.size() < 8) return tag;
  if (exif.starts_with(std::string_view("II*\0", 4)))
    tag.littleEndian = true;
  else if (!exif.starts_with(std::string_view("MM\0*", 4)))
    return tag;
  auto read = [&](std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = 0; i < size; ++i) {
      std::uint8_t byte = std::uint8_t(exif[at + (tag.littleEndian ? size - 1 - i : i)]);
      value = value << 8 | byte;
    }
    return value;
  };
  std::uint64_t directory = read(4, 4);
  if (directory + 2 > exif.size()) return tag;
  std::uint64_t entries = read(static_cast<std::size_t>(directory), 2);
  if (directory + 2 + 12 * entries > exif.size()) return tag;
  tag.wellFormed = true;
  for (std::uint64_t i = 0; i < entries; ++i) {
    auto entry = static_cast<std::size_t>(directory + 2 + 12 * i);
    // Orientation: type SHORT, one value, held in the entry itself.
    if (read(entry, 2) == 0x0112 && read(entry + 2, 2) == 3 && read(entry + 4, 4) == 1) {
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
  std::uint64_t at = 0;
  auto byte = [&]() -> std::optional<std::uint8_t> {
    auto one = readExact(readAt, at++, 1);
    if (!one) return std::nullopt;
    return std::uint8_t((*one)[0]);
  };
  std::map<int, IccPiece> iccPieces;
  bool iccBroken = false;
  bool startSeen = false;
  for (;;) {
    // A marker: 0xff, fill bytes 0xff, its code. A few stray bytes before it
    // are passed over, as the decoders do; a long run of them ends the walk.
    auto next = byte();
    for (int stray = 0; next && *next != 0xff && startSeen && stray < maxStrayBytes; ++stray)
      next = byte();
    if (!next || *next != 0xff) break;
    while (next && *next == 0xff) next = byte();
    if (!next) break;
    std::uint8_t code = *next;
    if (!startSeen) {
      if (code != 0xd8) return;
      startSeen = true;
      continue;
    }
    if (code == 0xda || code == 0xd9) break;                       // the first scan, or the end
    if (code == 0x01 || (code >= 0xd0 && code <= 0xd7)) continue;  // no length
    auto lengthBytes = readExact(readAt, at, 2);
    if (!lengthBytes) break;
    std::uint32_t length = bigEndian(*lengthBytes, 0, 2);
    if (length < 2) break;
    auto payload = readExact(readAt, at + 2, length - 2);
    if (!payload) break;
    at += length;
    std::string_view data = *payload;
    bool frame = code >= 0xc0 && code <= 0xcf && code != 0xc4 && code != 0xc8 && code != 0xcc;
    if (frame && data.size() >= 6) {
      if (code == 0xc2 || code == 0xc6 || code == 0xca || code == 0xce)
        facts.kinds |= jpegProgressive;
      int components = std::uint8_t(data[5]);
      if (components == 1) facts.kinds |= jpegGray;
      if (components == 4) facts.kinds |= jpegCmyk;
    } else if (code == 0xe1 && facts.exif.empty() &&
               data.starts_with(std::string_view("Exif\0\0", 6))) {
      facts.exif = data.substr(6);
    } else if (code == 0xe2 && data.starts_with(std::string_view("ICC_PROFILE\0", 12))) {
      if (data.size() < 14) {
        iccBroken = true;
        continue;
      }
      int sequence = std::uint8_t(data[12]);
      int count = std::uint8_t(data[13]);
      auto [piece, added] =
          iccPieces.try_emplace(sequence, IccPiece{count, std::string(data.substr(14))});
      if (!added) iccBroken = true;
    }
  }
  // The pieces, numbered from 1, all of one count, none missing or repeated.
  if (!iccBroken && !iccPieces.empty()) {
    int count = iccPieces.begin()->second.count;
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
  if (nameEnd == std::string_view::npos || nameEnd < 1 || nameEnd > 79) return false;
  if (nameEnd + 2 > data.size() || data[nameEnd + 1] != 0) return false;
  auto profile = inflateAll(data.substr(nameEnd + 2), maxIccBytes);
  return profile && isRgbProfile(*profile);
}

void readPng(const ReadAt& readAt, PhotoFacts& facts) {
  std::uint64_t at = 8;
  bool transparency = false;
  int colourType = -1;
  for (;;) {
    auto head = readExact(readAt, at, 8);
    if (!head) break;
    std::uint32_t length = bigEndian(*head, 0, 4);
    std::string type = head->substr(4);
    if (length > maxChunkLength || type == "IDAT" || type == "IEND") break;
    bool colour = type == "iCCP" || type == "sRGB" || type == "gAMA" || type == "cHRM";
    bool wanted = type == "IHDR" || type == "tRNS" || colour || type == "eXIf";
    std::uint32_t limit = type == "eXIf" ? maxExifBytes : maxIccpChunkBytes;
    if (wanted && length <= limit) {
      auto body = readExact(readAt, at + 8, std::size_t{length} + 4);
      if (!body) break;
      std::string_view data = std::string_view(*body).substr(0, length);
      bool intact = bigEndian(*body, length, 4) == crcOf(type, data);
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
    at += std::uint64_t{length} + 12;
  }
  switch (colourType) {
    case 0:
      facts.kinds |= transparency ? pngGrayAlpha : pngGray;
      break;
    case 2:
      facts.kinds |= transparency ? pngAlpha : 0u;
      break;
    case 3:
      facts.kinds |= transparency ? pngPaletteAlpha : pngPalette;
      break;
    case 4:
      facts.kinds |= pngGrayAlpha;
      break;
    case 6:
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
  std::uint32_t value =
      tag.littleEndian ? std::uint8_t(exif[tag.valueAt]) | std::uint8_t(exif[tag.valueAt + 1]) << 8
                       : bigEndian(exif, tag.valueAt, 2);
  return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
}

std::string exifUpright(std::string exif) {
  OrientationTag tag = findOrientation(exif);
  if (tag.wellFormed && tag.valueAt != 0) {
    exif[tag.valueAt] = tag.littleEndian ? 1 : 0;
    exif[tag.valueAt + 1] = tag.littleEndian ? 0 : 1;
  }
  return exif;
}

PhotoFacts readPhotoFacts(const ReadAt& readAt) {
  PhotoFacts facts;
  auto head = readExact(readAt, 0, 8);
  if (head && *head == std::string_view("\x89PNG\r\n\x1a\n", 8))
    readPng(readAt, facts);
  else
    readJpeg(readAt, facts);
  if (auto orientation = exifOrientation(facts.exif))
    facts.orientation = *orientation;
  else
    facts.exif.clear();
  if (facts.exif.size() > maxExifBytes) facts.exif.clear();
  return facts;
}

PhotoFacts readPhotoFacts(File& file) {
  return readPhotoFacts([&file](std::uint64_t offset, std::span<char> into) -> Result<std::size_t> {
    if (auto moved = file.seek(offset); !moved) return moved.failure();
    return file.read(into);
  });
}

std::uint32_t bigEndian(std::string_view bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = 0; i < size; ++i) value = value << 8 | std::uint8_t(bytes[at + i]);
  return value;
}

std::string pngChunk(std::string_view type, std::string_view data) {
  std::string chunk;
  auto put32 = [&chunk](std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
      chunk += static_cast<char>((value >> shift) & 0xff);
  };
  put32(static_cast<std::uint32_t>(data.size()));
  chunk += type;
  chunk += data;
  put32(crcOf(type, data));
  return chunk;
}

std::string metadataChunks(const PhotoFacts& facts) {
  std::string chunks;
  if (!facts.colourChunks.empty()) {
    for (const auto& chunk : facts.colourChunks) chunks += pngChunk(chunk.type, chunk.data);
  } else if (!facts.iccProfile.empty()) {
    uLongf size = compressBound(static_cast<uLong>(facts.iccProfile.size()));
    std::string compressed(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &size,
                  reinterpret_cast<const Bytef*>(facts.iccProfile.data()),
                  static_cast<uLong>(facts.iccProfile.size()), Z_BEST_COMPRESSION) == Z_OK) {
      compressed.resize(size);
      chunks += pngChunk("iCCP", std::string("ICC profile\0\0", 13) + compressed);
    }
  }
  if (!facts.exif.empty()) chunks += pngChunk("eXIf", exifUpright(facts.exif));
  return chunks;
}
