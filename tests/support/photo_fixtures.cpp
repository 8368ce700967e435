#include "support/photo_fixtures.h"

#include <zlib.h>

#include "support/pictures.h"

namespace fixtures {

std::string be(std::uint32_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}
std::string le(std::uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

std::string exifBlock(int orientation, bool littleEndian) {
  auto n = [&](std::uint32_t value, int bytes) {
    return littleEndian ? le(value, bytes) : be(value, bytes);
  };
  std::string tiff = littleEndian ? std::string("II*\0", 4) : std::string("MM\0*", 4);
  tiff += n(8, 4) + n(2, 2);
  tiff += n(0x010f, 2) + n(2, 2) + n(4, 4) + std::string("Cam\0", 4);  // Make, "Cam"
  tiff += n(0x0112, 2) + n(3, 2) + n(1, 4) + n(static_cast<std::uint32_t>(orientation), 2) +
          std::string(2, '\0');
  return tiff + n(0, 4);
}

std::string iccProfile(std::string_view space, std::size_t size) {
  std::string profile(size, 'p');
  profile.replace(0, 4, be(static_cast<std::uint32_t>(size), 4));
  profile.replace(16, 4, space);
  profile.replace(36, 4, "acsp");
  return profile;
}

std::string segment(unsigned code, const std::string& payload) {
  return std::string{'\xff', static_cast<char>(code)} +
         be(static_cast<std::uint32_t>(payload.size() + 2), 2) + payload;
}
std::string exifSegment(const std::string& tiff) {
  return segment(0xe1, std::string("Exif\0\0", 6) + tiff);
}
std::string iccSegment(int sequence, int count, const std::string& piece) {
  return segment(0xe2, std::string("ICC_PROFILE\0", 12) + static_cast<char>(sequence) +
                           static_cast<char>(count) + piece);
}

std::string jpegWith(const std::string& segments, int width, int height) {
  std::string jpeg = support::makeJpeg(width, height);
  return jpeg.insert(2, segments);
}

std::string deflated(const std::string& bytes) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size,
           reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()));
  out.resize(size);
  return out;
}

std::string pngWith(std::uint32_t width, std::uint32_t height, int depth, int colourType,
                    const std::vector<Chunk>& chunks, const std::string& rows, int interlace) {
  std::string png = pngHead(width, height, depth, colourType, interlace);
  for (const auto& one : chunks) png += chunk(one.type, one.data);
  png += chunk("IDAT", deflated(rows));
  return png + chunk("IEND", "");
}

std::string iccpData(const std::string& profile) {
  return std::string("P3\0\0", 4) + deflated(profile);
}

std::string pngHead(std::uint32_t width, std::uint32_t height, int depth, int colourType,
                    int interlace) {
  return pngSignature + chunk("IHDR", be(width, 4) + be(height, 4) + static_cast<char>(depth) +
                                          static_cast<char>(colourType) + std::string(2, '\0') +
                                          static_cast<char>(interlace));
}

std::string chunk(std::string_view type, std::string_view data) {
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  return be(static_cast<std::uint32_t>(data.size()), 4) + std::string(type) + std::string(data) +
         be(static_cast<std::uint32_t>(crc), 4);
}

}  // namespace fixtures
