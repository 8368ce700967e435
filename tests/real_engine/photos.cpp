/*
 * Builds a table of small JPEGs and PNGs in memory, uploads one at a time to the running tool and
 * checks the enlarged PNG that comes back. A row pairs the uploaded bytes with the picture
 * expected from them, and that picture comes from stb_image decoding the same bytes, so JPEG loss
 * does not count against the engine. Formats that stb's writers cannot produce are assembled by
 * hand, bit by bit for JPEG and scanline by scanline for PNG. The check goes from size to metadata
 * chunks to pixels, and the pixel comparison is shared with the painted crops.
 */
#include "real_engine/photos.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>

#include <stb_image.h>
#include <stb_image_write.h>

#include "support/http_client.h"
#include "support/photo_fixtures.h"
#include "support/pictures.h"

using namespace fixtures;

// GoogleTest finds this overload by argument lookup and prints the name where it would otherwise
// dump the struct's bytes.
void PrintTo(const PhotoRow& row, std::ostream* out) {
  *out << row.name;
}

namespace {

constexpr int uprightWidth = 12, uprightHeight = 8;

// Smooth, mid-dark, with a bright 3 × 3 marker in the top left corner.
Picture markedScene() {
  // Outside the marker the values run from 40 + 12 = 52 at (3, 0) to 40 + 44 + 21 + 20 = 125 at
  // (11, 7), at least 125 below the marker's 250. A picture turned the wrong way therefore misses
  // the tolerance of 64 clearly. The marker is 3 wide because the comparison skips the outermost
  // pixel, which still leaves 2 × 2 of it.
  Picture picture{uprightWidth, uprightHeight, 3, {}};
  for (int y = 0; y < uprightHeight; ++y)
    for (int x = 0; x < uprightWidth; ++x)
      for (int c = 0; c < 3; ++c) {
        bool marker = x < 3 && y < 3;
        picture.bytes.push_back(
            static_cast<unsigned char>(marker ? 250 : 40 + 4 * x + 3 * y + 10 * c));
      }
  return picture;
}

// Where the upright pixel (x, y) is stored, for an EXIF orientation.
std::pair<int, int> storedAt(int orientation, int x, int y, int storedWidth, int storedHeight) {
  // The width and height are those of the stored picture, not the upright one. For orientation 6
  // the 12 × 8 scene is stored 8 wide and 12 high, so the upright corner (0, 0) lies at (0, 11),
  // the bottom left.
  int lastX = storedWidth - 1, lastY = storedHeight - 1;
  switch (orientation) {
    case 2:
      return {lastX - x, y};
    case 3:
      return {lastX - x, lastY - y};
    case 4:
      return {x, lastY - y};
    case 5:
      return {y, x};
    case 6:
      return {y, lastY - x};
    case 7:
      return {lastX - y, lastY - x};
    case 8:
      return {lastX - y, x};
    default:
      return {x, y};
  }
}

// The picture as stored, so that the orientation shows it as `upright`, or
// the reverse when `toUpright`.
Picture turn(const Picture& from, int orientation, bool toUpright) {
  // Orientations 5 to 8 exchange rows and columns, so the two sides swap in either direction.
  bool swapped = orientation >= 5;
  Picture to{
      swapped ? from.height : from.width, swapped ? from.width : from.height, from.channels, {}};
  to.bytes.resize(from.bytes.size());
  // These two names give the pictures their roles, so one loop over upright pixels and one mapping
  // serve both directions, and turning there and back cannot disagree.
  const Picture& upright = toUpright ? to : from;
  const Picture& stored = toUpright ? from : to;
  for (int y = 0; y < upright.height; ++y)
    for (int x = 0; x < upright.width; ++x) {
      auto [sx, sy] = storedAt(orientation, x, y, stored.width, stored.height);
      for (int c = 0; c < from.channels; ++c) {
        std::size_t u = (std::size_t(y) * upright.width + x) * from.channels + c;
        std::size_t s = (std::size_t(sy) * stored.width + sx) * from.channels + c;
        if (toUpright)
          to.bytes[u] = from.bytes[s];
        else
          to.bytes[s] = from.bytes[u];
      }
    }
  return to;
}

// stb hands over the encoded file in pieces, so each call must add to the string and not replace
// it.
void append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<std::size_t>(size));
}

std::string jpegOf(const Picture& picture) {
  std::string out;
  stbi_write_jpg_to_func(append, &out, picture.width, picture.height, picture.channels,
                         picture.bytes.data(), 95);
  return out;
}

// What a decoder makes of the bytes, as 3 or 4 channels.
Picture decoded(const std::string& bytes, int channels) {
  Picture picture{0, 0, channels, {}};
  int stored = 0;
  unsigned char* pixels = stbi_load_from_memory(
      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
      &picture.width, &picture.height, &stored, channels);
  // The bytes stay empty when decoding fails; otherwise they are copied, since stb's buffer is
  // freed on the next line.
  if (pixels) picture.bytes.assign(pixels, pixels + picture.width * picture.height * channels);
  stbi_image_free(pixels);
  return picture;
}

// ---- A JPEG of flat 8 × 8 blocks, written by hand ---------------------------------
// Every block holds only its mean (the DC coefficient), which lets a few lines
// write what stb's writer cannot: four components (CMYK) and progressive scans.

class BitWriter {
 public:
  // Takes the low `count` bits of `bits`, highest first, as JPEG's entropy-coded data is read.
  void put(std::uint32_t bits, int count) {
    for (int i = count - 1; i >= 0; --i) {
      byte_ = static_cast<std::uint8_t>(byte_ << 1 | ((bits >> i) & 1));
      if (++filled_ == 8) flush();
    }
  }
  // Fills the last byte up with 1 bits, as JPEG asks, until flush() sets the count back to 0. The
  // buffer is moved out, so a writer serves one scan only.
  std::string finish() {
    while (filled_ != 0) put(1, 1);
    return std::move(out_);
  }

 private:
  void flush() {
    out_ += static_cast<char>(byte_);
    // Within scan data a 0xff byte would start a marker, so a zero byte follows it to mark it as
    // data.
    if (byte_ == 0xff) out_ += '\0';
    byte_ = 0;
    filled_ = 0;
  }
  std::string out_;
  std::uint8_t byte_ = 0;
  int filled_ = 0;
};

// DC: categories 0 to 11, each a 4-bit code; AC: only the end of block, "0".
void putDc(BitWriter& bits, int difference) {
  // The category is the number of bits the magnitude needs, and a negative difference is sent as
  // difference - 1 cut to that many bits. For -5 the category is 3 and the bits are -6 & 7 = 010;
  // for +5 they are 101. A difference of 0 sends the category alone.
  int magnitude = std::abs(difference), category = 0;
  while (magnitude >> category) ++category;
  bits.put(static_cast<std::uint32_t>(category), 4);
  if (category > 0)
    bits.put(static_cast<std::uint32_t>(difference < 0 ? difference - 1 : difference) &
                 ((1u << category) - 1),
             category);
}

// Blocks: [row][column][component] levels 0 to 255.
std::string flatJpeg(const std::vector<std::vector<std::vector<int>>>& blocks, bool progressive,
                     bool adobeCmyk) {
  // The first row and block set the dimensions, so the table must not be empty and every row and
  // block must match them in length.
  int rows = static_cast<int>(blocks.size()), columns = static_cast<int>(blocks[0].size());
  int components = static_cast<int>(blocks[0][0].size());
  std::string jpeg("\xff\xd8", 2);
  if (adobeCmyk)  // Adobe's marker, transform 0: the four components are CMYK.
    jpeg += segment(0xee, std::string("Adobe\0\x64\0\0\0\0\0", 12));
  // Quantization table 0 is all ones, so coefficients are written unscaled.
  jpeg += segment(0xdb, std::string(1, '\0') + std::string(64, '\x01'));
  std::string frame = std::string(1, '\x08') + be(static_cast<std::uint32_t>(rows * 8), 2) +
                      be(static_cast<std::uint32_t>(columns * 8), 2) +
                      static_cast<char>(components);
  // Sampling 1 × 1 for each component, so an interleaved unit holds exactly one block of each, the
  // order in which the DC loop writes them.
  for (int c = 0; c < components; ++c) frame += std::string{static_cast<char>(c + 1), '\x11', '\0'};
  jpeg += segment(progressive ? 0xc2 : 0xc0, frame);
  // The sixteen counts give twelve codes of 4 bits and none of another length. JPEG numbers codes
  // upwards from 0, so the code for category 7 is 0111, which is why putDc can write the category
  // itself.
  std::string dcTable =
      std::string(1, '\x00') + std::string(3, '\0') + '\x0c' + std::string(12, '\0');
  for (int symbol = 0; symbol < 12; ++symbol) dcTable += static_cast<char>(symbol);
  // One code of 1 bit, "0", standing for symbol 0, the end of block.
  std::string acTable = std::string(1, '\x10') + '\x01' + std::string(15, '\0') + '\0';
  jpeg += segment(0xc4, dcTable + acTable);
  // Both table selectors are 0 for each component, and the last byte is 0 because no scan refines
  // an earlier one.
  auto scanHeader = [&](std::vector<int> ids, int first, int last) {
    std::string header(1, static_cast<char>(ids.size()));
    for (int id : ids) header += std::string{static_cast<char>(id), '\0'};
    return segment(0xda, header + static_cast<char>(first) + static_cast<char>(last) + '\0');
  };
  std::vector<int> all;
  for (int c = 1; c <= components; ++c) all.push_back(c);
  // The DC scan, interleaved; baseline puts each block's end of block after it.
  jpeg += scanHeader(all, 0, progressive ? 0 : 63);
  BitWriter dc;
  // DC values are sent as differences from the same component's previous block, starting from 0.
  std::vector<int> previous(components, 0);
  for (const auto& row : blocks)
    for (const auto& block : row)
      for (int c = 0; c < components; ++c) {
        // The DC coefficient of a flat 8 × 8 block is 8 times its level after the shift by 128:
        // level 60 gives -544. Levels 0 to 255 give -1024 to 1016, so no difference exceeds 2040,
        // which fits category 11.
        int value = (block[c] - 128) * 8;
        putDc(dc, value - previous[c]);
        previous[c] = value;
        if (!progressive) dc.put(0, 1);
      }
  jpeg += dc.finish();
  // Progressive: one AC scan a component, every block ending at once.
  for (int c = 1; progressive && c <= components; ++c) {
    jpeg += scanHeader({c}, 1, 63);
    BitWriter ac;
    // Progressive AC scans may hold one component only. The six blocks of flatBlocks give six 0
    // bits, padded to the byte 0x03.
    for (int i = 0; i < rows * columns; ++i) ac.put(0, 1);
    jpeg += ac.finish();
  }
  return jpeg + std::string("\xff\xd9", 2);
}

// Two rows of three blocks make a 24 × 16 picture. The fourth component is 255, which in Adobe's
// inverted CMYK means no black, so the other three set the colours.
std::vector<std::vector<std::vector<int>>> flatBlocks(int components) {
  std::vector<std::vector<std::vector<int>>> blocks(2, std::vector<std::vector<int>>(3));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < components; ++c)
        blocks[y][x].push_back(c == 3 ? 255 : 60 + 30 * x + 20 * y + 25 * c);
  return blocks;
}

// ---- PNGs by hand -----------------------------------------------------------------

std::string rowsOf(const Picture& picture, int sampleBytes = 1) {
  std::string rows;
  for (int y = 0; y < picture.height; ++y) {
    // Each scanline begins with its filter type; 0 leaves the samples as they are.
    rows += '\0';
    for (int x = 0; x < picture.width * picture.channels; ++x) {
      rows +=
          static_cast<char>(picture.bytes[std::size_t(y) * picture.width * picture.channels + x]);
      // PNG samples are big-endian, so the picture's value is the high byte and this the low one,
      // which reaches 35 * 7 = 245 across the scene.
      if (sampleBytes == 2) rows += static_cast<char>(x * 7);
    }
  }
  return rows;
}

std::string interlacedRows(const Picture& picture) {
  // The seven Adam7 passes as first x, first y, step in x and step in y. In a 12 × 8 picture the
  // second pass holds the single pixel (4, 0).
  const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  std::string rows;
  for (const auto& pass : passes)
    for (int y = pass[1]; y < picture.height; y += pass[3]) {
      // A pass without pixels has no scanlines, so not even a filter byte may be written for it.
      if (pass[0] >= picture.width) continue;
      rows += '\0';
      for (int x = pass[0]; x < picture.width; x += pass[2])
        for (int c = 0; c < picture.channels; ++c) rows += static_cast<char>(picture.at(x, y, c));
    }
  return rows;
}

PhotoRow pngRow(std::string name, std::string bytes) {
  PhotoRow row{std::move(name), "photo.png", std::move(bytes), {}, {}, {}};
  int width = 0, height = 0, channels = 0;
  stbi_info_from_memory(reinterpret_cast<const unsigned char*>(row.bytes.data()),
                        static_cast<int>(row.bytes.size()), &width, &height, &channels);
  // stb reports 4 channels for a palette with a tRNS chunk, so that row keeps its alpha; grey is
  // expanded to three channels. Profile and EXIF stay empty, so neither chunk may appear in the
  // result.
  row.shown = decoded(row.bytes, channels == 2 || channels == 4 ? 4 : 3);
  return row;
}

std::vector<PhotoRow> makeRows() {
  std::vector<PhotoRow> rows;
  Picture scene = markedScene();
  for (int orientation = 1; orientation <= 8; ++orientation) {
    std::string exif = exifBlock(orientation);
    std::string jpeg = jpegOf(turn(scene, orientation, false));
    // The segment goes in at offset 2, right after the start-of-image marker. The expected EXIF
    // has orientation 1 whatever the upload says, since the result's pixels are already upright
    // and would otherwise be turned twice.
    PhotoRow row{"Orientation" + std::to_string(orientation),
                 "photo.jpg",
                 jpeg.insert(2, exifSegment(exif)),
                 {},
                 {},
                 exifBlock(1)};
    // stb ignores the EXIF orientation, so its decoding is turned here.
    row.shown = turn(decoded(row.bytes, 3), orientation, true);
    rows.push_back(std::move(row));
  }
  {
    std::string profile = iccProfile("RGB ", 560);
    std::string jpeg = jpegOf(scene);
    std::string exif = exifBlock(1, false);
    // The profile is split after 300 bytes into segments 1 and 2 of 2, so it matches only if the
    // parts are joined in order.
    PhotoRow row{"ProfileAndExif",
                 "photo.jpg",
                 jpeg.insert(2, exifSegment(exif) + iccSegment(1, 2, profile.substr(0, 300)) +
                                    iccSegment(2, 2, profile.substr(300))),
                 {},
                 profile,
                 exif};
    row.shown = decoded(row.bytes, 3);
    rows.push_back(std::move(row));
  }
  // Palette with transparency: a ramp of 16 colours, every one but the last
  // partly see-through.
  {
    std::string palette, alpha;
    for (int i = 0; i < 16; ++i) {
      palette += std::string{static_cast<char>(40 + 12 * i), static_cast<char>(200 - 9 * i),
                             static_cast<char>(90 + 5 * i)};
      // Alpha runs from 135 to 135 + 120 = 255, reached at the last entry.
      alpha += static_cast<char>(std::min(255, 135 + 8 * i));
    }
    std::string indices;
    for (int y = 0; y < uprightHeight; ++y) {
      indices += '\0';
      // Scales x + y, 0 to 18, to an index of 0 to 15; only the bottom right pixel gets 15, the
      // opaque entry.
      for (int x = 0; x < uprightWidth; ++x)
        indices += static_cast<char>((x + y) * 15 / (uprightWidth + uprightHeight - 2));
    }
    rows.push_back(pngRow(
        "PaletteWithTransparency",
        pngWith(uprightWidth, uprightHeight, 8, 3, {{"PLTE", palette}, {"tRNS", alpha}}, indices)));
  }
  Picture gray{uprightWidth, uprightHeight, 1, {}};
  for (int i = 0; i < uprightWidth * uprightHeight; ++i)
    gray.bytes.push_back(static_cast<unsigned char>(50 + 2 * i));
  rows.push_back(pngRow("Gray", pngWith(uprightWidth, uprightHeight, 8, 0, {}, rowsOf(gray))));
  rows.push_back(
      pngRow("SixteenBit", pngWith(uprightWidth, uprightHeight, 16, 2, {}, rowsOf(scene, 2))));
  rows.push_back(pngRow("Interlaced",
                        pngWith(uprightWidth, uprightHeight, 8, 2, {}, interlacedRows(scene), 1)));
  for (bool progressive : {false, true}) {
    // The CMYK row is baseline with Adobe's marker, the progressive one has three components and
    // no marker.
    std::string jpeg = flatJpeg(flatBlocks(progressive ? 3 : 4), progressive, !progressive);
    PhotoRow row{progressive ? "Progressive" : "Cmyk", "photo.jpg", jpeg, decoded(jpeg, 3), {}, {}};
    rows.push_back(std::move(row));
  }
  return rows;
}

// Anything that fails to decompress, or exceeds the 1 MiB buffer, gives an empty string, which
// cannot equal the non-empty profile it is compared with.
std::string inflated(const std::string& data) {
  std::string out(1 << 20, '\0');
  uLongf size = static_cast<uLongf>(out.size());
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                 reinterpret_cast<const Bytef*>(data.data()),
                 static_cast<uLong>(data.size())) != Z_OK)
    return {};
  out.resize(size);
  return out;
}

}  // namespace

const std::vector<PhotoRow>& photoRows() {
  static const std::vector<PhotoRow> rows = makeRows();
  return rows;
}

void expectPhotoComesBackRight(std::uint16_t port, const PhotoRow& row, bool checkPixels) {
  // The ASSERT lines return from this function only; the calling test goes on to its own clean-up
  // check.
  ASSERT_GT(row.shown.width, 0) << "the test's own photo does not decode";
  auto answer = support::request(
      port, support::uploadRequest({{"mode", "upscale"}}, {{"photo", row.fileName, row.bytes}}));
  // The size is taken from the upright picture, so a photo stored 8 × 12 must come back 48 × 32.
  ASSERT_TRUE(support::isPngOfSize(answer, static_cast<std::uint32_t>(row.shown.width * 4),
                                   static_cast<std::uint32_t>(row.shown.height * 4)))
      << answer.body;
  auto chunks = support::pngChunksBeforeData(answer.body);
  if (row.iccProfile.empty()) {
    EXPECT_FALSE(chunks.contains("iCCP"));
  } else {
    ASSERT_TRUE(chunks.contains("iCCP"));
    std::string data = chunks["iCCP"];
    auto nameEnd = data.find('\0');
    ASSERT_NE(nameEnd, std::string::npos);
    // An iCCP chunk holds a name, a zero byte, one byte for the compression method and then the
    // zlib data, hence the 2.
    EXPECT_EQ(inflated(data.substr(nameEnd + 2)), row.iccProfile);
  }
  if (row.exif.empty()) {
    EXPECT_FALSE(chunks.contains("eXIf"));
  } else {
    EXPECT_EQ(chunks["eXIf"], row.exif);
  }
  auto result = decodePng(answer.body, row.shown.channels);
  ASSERT_TRUE(result);
  if (row.shown.channels == 4) {
    // decodePng supplies an opaque alpha channel if the file has none, so the stored channel count
    // is read separately.
    int width = 0, height = 0, channels = 0;
    stbi_info_from_memory(reinterpret_cast<const unsigned char*>(answer.body.data()),
                          static_cast<int>(answer.body.size()), &width, &height, &channels);
    EXPECT_EQ(channels, 4) << "the transparency was lost";
  }
  if (!checkPixels) return;
  PixelCheck check = compareShrunk(row.shown, *result);
  EXPECT_EQ(check.wrong, 0) << check.wrong << " channel values off by more than " << pixelTolerance
                            << ", the first at " << check.first;
  std::cout << row.name << ": largest difference " << check.worst << "\n";
}
