#include "support/photo_fixtures.h"

#include <zlib.h>

#include <algorithm>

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

std::string pngWithData(std::uint32_t width, std::uint32_t height, int depth, int colourType,
                        const std::vector<Chunk>& chunks, const std::string& data) {
  std::string png = pngHead(width, height, depth, colourType);
  for (const auto& one : chunks) png += chunk(one.type, one.data);
  return png + chunk("IDAT", data) + chunk("IEND", "");
}

std::string deflatedZeros(std::uint64_t count) {
  z_stream stream{};
  deflateInit(&stream, Z_BEST_COMPRESSION);
  std::string zeros(1 << 20, '\0'), out, buffer(64 * 1024, '\0');
  for (std::uint64_t left = count;;) {
    auto piece = static_cast<uInt>(std::min<std::uint64_t>(left, zeros.size()));
    left -= piece;
    stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
    stream.avail_in = piece;
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int status = Z_OK;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream.avail_out = static_cast<uInt>(buffer.size());
      status = deflate(&stream, flush);
      out.append(buffer.data(), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    if (left == 0) break;
  }
  deflateEnd(&stream);
  return out;
}

std::string reservedBlockStream() {
  // The zlib header, then a last block of type 3 (bits 1, 11), then filler.
  return std::string("\x78\x9c\x07\x00\x00\x00", 6);
}

std::string jpegClaiming(std::uint16_t width, std::uint16_t height, const std::string& segments) {
  std::string jpeg = jpegWith(segments, 8, 8);
  // The baseline frame header: its marker, length and precision, then the
  // height and the width.
  auto frame = jpeg.find("\xff\xc0");
  jpeg.replace(frame + 5, 4, be(height, 2) + be(width, 2));
  return jpeg;
}

std::string withBadCrc(std::string png, std::string_view type) {
  auto at = png.find(type, 8);
  std::size_t length = std::uint8_t(png[at - 4]) << 24 | std::uint8_t(png[at - 3]) << 16 |
                       std::uint8_t(png[at - 2]) << 8 | std::uint8_t(png[at - 1]);
  png[at + 4 + length] = static_cast<char>(png[at + 4 + length] ^ 0x55);
  return png;
}

std::string withBadAdler(std::string png) {
  std::size_t type = png.rfind("IDAT");
  std::size_t length = std::uint8_t(png[type - 4]) << 24 | std::uint8_t(png[type - 3]) << 16 |
                       std::uint8_t(png[type - 2]) << 8 | std::uint8_t(png[type - 1]);
  std::size_t last = type + 4 + length - 1;
  png[last] = static_cast<char>(png[last] ^ 0x55);
  std::string data = png.substr(type, 4 + length);
  std::uint32_t crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  return png.replace(type + 4 + length, 4, be(crc, 4));
}

}  // namespace fixtures
