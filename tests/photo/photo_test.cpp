// A photo's kinds and metadata read from its segments and chunks, malformed
// pieces left out; the photo turned upright in all eight orientations; the
// engine's result judged (whole, of its size, not black or transparent) and
// served with the photo's chunks after its IHDR, ranges included.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include <stb_image.h>
#include <stb_image_write.h>

#include "http/serve_file.h"
#include "photo/photo_facts.h"
#include "photo/png_format.h"
#include "photo/result_check.h"
#include "photo/upright.h"
#include "support/handler_fakes.h"
#include "support/photo_fixtures.h"
#include "support/pictures.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

using namespace fixtures;

namespace {

// Each block is read back in both byte orders, since the reader must take the order from the block
// itself. The loop runs one past the last defined orientation to cover a value out of range.
TEST(PhotoFacts, JpegOrientationInEitherByteOrder) {
  for (bool little : {true, false})
    for (int orientation = 1; orientation <= 9; ++orientation) {
      std::string jpeg = jpegWith(exifSegment(exifBlock(orientation, little)));
      PhotoFacts facts = readPhotoFacts(bytesReadAt(jpeg));
      // Orientation 9 lies outside 1 to 8 and reads as 1, the photo as stored. The EXIF block is
      // still kept whole, as the next check shows, so a bad orientation alone does not cost the
      // photo its metadata.
      EXPECT_EQ(facts.orientation, orientation == 9 ? 1 : orientation) << orientation;
      EXPECT_EQ(facts.exif, exifBlock(orientation, little));
      EXPECT_EQ(exifOrientation(exifUpright(facts.exif)), 1);
      // Only the orientation changed.
      EXPECT_EQ(exifUpright(facts.exif), exifBlock(1, little));
    }
}

// A JPEG segment holds under 64 KB, so a longer profile is spread over several segments, each with
// its sequence number from 1 and the total count. The profile counts only when every number is
// there exactly once and the counts agree; anything else gives an empty profile, never a partial
// one.
TEST(PhotoFacts, JpegProfileJoinedInSequenceOrDropped) {
  std::string profile = iccProfile();
  // The three pieces are cut so that a + b + c is the profile again. The cases that use two
  // segments pass b + c as the second, so their bytes are complete and only the numbering is at
  // fault.
  std::string a = profile.substr(0, 100), b = profile.substr(100, 100), c = profile.substr(200);
  struct Case {
    std::string name;
    std::string segments;
    bool kept;
  };
  const Case cases[] = {
      {"in order", iccSegment(1, 3, a) + iccSegment(2, 3, b) + iccSegment(3, 3, c), true},
      {"out of order", iccSegment(3, 3, c) + iccSegment(1, 3, a) + iccSegment(2, 3, b), true},
      {"one missing", iccSegment(1, 3, a) + iccSegment(3, 3, c), false},
      {"one twice", iccSegment(1, 2, a) + iccSegment(1, 2, a) + iccSegment(2, 2, b + c), false},
      {"counts differ", iccSegment(1, 2, a) + iccSegment(2, 3, b + c), false},
      {"numbered from 0", iccSegment(0, 2, a) + iccSegment(1, 2, b + c), false},
      {"no sequence bytes", segment(0xe2, std::string("ICC_PROFILE\0", 12)), false},
      {"length field wrong", iccSegment(1, 1, profile.substr(0, 299)), false},
  };
  for (const auto& one : cases) {
    PhotoFacts facts = readPhotoFacts(bytesReadAt(jpegWith(one.segments)));
    EXPECT_EQ(facts.iccProfile, one.kept ? profile : "") << one.name;
  }
  // A CMYK or grey profile cannot describe the result's RGB pixels.
  std::string cmyk = iccProfile("CMYK");
  EXPECT_EQ(readPhotoFacts(bytesReadAt(jpegWith(iccSegment(1, 1, cmyk)))).iccProfile, "");
}

// The cuts follow the TIFF layout inside EXIF: byte order and magic in bytes 0 to 3, the
// directory's offset in 4 to 7, its entry count at 8 when the directory comes first, then 12 bytes
// an entry. The offset 0xfffffff0 is so near the top of 32 bits that adding a size to it in that
// width would wrap round and seem to be in range.
TEST(PhotoFacts, MalformedExifIsDroppedAndLeavesThePhotoAsStored) {
  std::string good = exifBlock(6);
  std::vector<std::string> broken = {
      "",
      good.substr(0, 7),
      "XX*\0" + good.substr(4),
      good.substr(0, 4) + le(0xfffffff0, 4) + good.substr(8),  // directory past the end
      good.substr(0, 8) + le(40, 2) + good.substr(10),         // more entries than bytes
      good.substr(0, 20),                                      // cut inside the directory
  };
  for (const auto& exif : broken) {
    // The segment around the block is well formed, so only the EXIF reader can turn the block
    // down. Both results matter: a dropped block must leave neither an orientation nor bytes that
    // would be passed on.
    PhotoFacts facts = readPhotoFacts(bytesReadAt(jpegWith(exifSegment(exif))));
    EXPECT_EQ(facts.orientation, 1);
    EXPECT_EQ(facts.exif, "");
  }
}

TEST(PhotoFacts, JpegKinds) {
  // Frame headers by hand: only the segments are read, never the scan.
  auto frame = [](unsigned code, int components) {
    // The payload is the sample depth 8, the height 6 and the width 8 as big-endian pairs, then
    // the component count. The length 5 is given because the literal holds zero bytes, at which a
    // plain conversion would stop.
    std::string payload = std::string("\x08\x00\x06\x00\x08", 5) + static_cast<char>(components);
    for (int i = 0; i < components; ++i) payload += std::string("\x01\x11\x00", 3);
    // The file ends right after the start-of-scan marker, so the kind has to be settled by the
    // frame header alone.
    return std::string("\xff\xd8", 2) + segment(code, payload) + std::string("\xff\xda", 2);
  };
  // Code 0xc0 is a baseline frame and 0xc2 a progressive one. Three baseline components are the
  // ordinary case and set no flag; one component means grey and four mean CMYK.
  EXPECT_EQ(readPhotoFacts(bytesReadAt(frame(0xc0, 3))).kinds, 0u);
  EXPECT_EQ(readPhotoFacts(bytesReadAt(frame(0xc2, 3))).kinds, unsigned{jpegProgressive});
  EXPECT_EQ(readPhotoFacts(bytesReadAt(frame(0xc0, 1))).kinds, unsigned{jpegGray});
  EXPECT_EQ(readPhotoFacts(bytesReadAt(frame(0xc0, 4))).kinds, unsigned{jpegCmyk});
}

// The stray byte 0x17 can never be taken for the 0xff that begins a marker. The largest run, 70000
// bytes, is longer than a segment's 16-bit length field can express, so it cannot be passed over
// as one segment.
TEST(PhotoFacts, StrayBytesBetweenSegmentsArePassedOverHoweverMany) {
  // As by the decoders, and by the other readers of the photo.
  for (std::size_t stray : {1u, 4096u, 70000u}) {
    std::string jpeg =
        jpegWith(segment(0xfe, "hi") + std::string(stray, '\x17') + exifSegment(exifBlock(6)));
    EXPECT_EQ(readPhotoFacts(bytesReadAt(jpeg)).orientation, 6) << stray;
  }
}

TEST(PhotoFacts, PngColourChunksAsTheyAreAndKinds) {
  std::string profile = iccProfile();
  std::vector<Chunk> colour = {{"iCCP", iccpData(profile)},
                               {"sRGB", "\x00"},
                               {"gAMA", be(45455, 4)},
                               {"cHRM", std::string(32, '\x01')}};
  // The literal "\x00" above converts to an empty string, as the conversion stops at the first
  // zero byte. The single zero byte that sRGB needs, its rendering intent, is therefore set here.
  colour[1].data = std::string(1, '\0');
  std::vector<Chunk> chunks = colour;
  chunks.push_back({"eXIf", exifBlock(8, false)});
  // One RGB pixel of 8 bits takes four raw bytes: the row's filter byte and three samples.
  PhotoFacts facts = readPhotoFacts(bytesReadAt(pngWith(1, 1, 8, 2, chunks, std::string(4, '\0'))));
  // Five chunks went in and four come back: eXIf is no colour chunk and shows up as the
  // orientation instead. Order and bytes must match, because the chunks are carried over as they
  // are.
  ASSERT_EQ(facts.colourChunks.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(facts.colourChunks[i].type, colour[i].type);
    EXPECT_EQ(facts.colourChunks[i].data, colour[i].data);
  }
  EXPECT_EQ(facts.orientation, 8);
  EXPECT_EQ(facts.kinds, 0u);

  // Broken ones are left out: a wrong CRC, a profile that does not
  // inflate, one of another colour space, wrong lengths.
  std::string badCrc = pngWith(1, 1, 8, 2, {{"gAMA", be(45455, 4)}}, std::string(4, '\0'));
  // The offset is the last byte of gAMA's CRC: signature 8, IHDR chunk 25, gAMA's length and type
  // 8, its data 4, then 3 more, which makes 48. The data stays valid, so only the CRC can cause
  // the refusal.
  badCrc[8 + 25 + 8 + 4 + 3] ^= 1;
  EXPECT_TRUE(readPhotoFacts(bytesReadAt(badCrc)).colourChunks.empty());
  // Some of these have the right length and fail on their value: PNG defines the sRGB intents 0 to
  // 3, so 7 is none of them, and a gamma of 0 is no usable gamma. The third iCCP has a sound
  // profile but an empty name.
  for (const auto& broken : std::vector<Chunk>{{"iCCP", "P3\0\0" + std::string(8, 'z')},
                                               {"iCCP", iccpData(iccProfile("GRAY"))},
                                               {"iCCP", std::string("\0\0", 2) + deflated(profile)},
                                               {"sRGB", "\x07"},
                                               {"gAMA", be(0, 4)},
                                               {"cHRM", std::string(31, '\x01')}})
    EXPECT_TRUE(readPhotoFacts(bytesReadAt(pngWith(1, 1, 8, 2, {broken}, std::string(4, '\0'))))
                    .colourChunks.empty())
        << broken.type;

  struct Kind {
    int depth, colourType, interlace;
    std::vector<Chunk> chunks;
    unsigned kinds;
  };
  const Kind kinds[] = {
      {8, 3, 0, {{"PLTE", std::string(3, '\0')}}, pngPalette},
      {8, 3, 0, {{"PLTE", std::string(3, '\0')}, {"tRNS", std::string(1, '\0')}}, pngPaletteAlpha},
      {8, 0, 0, {}, pngGray},
      {8, 4, 0, {}, pngGrayAlpha},
      {8, 6, 0, {}, pngAlpha},
      {8, 2, 0, {{"tRNS", std::string(6, '\0')}}, pngAlpha},
      {16, 2, 0, {}, png16Bit},
      {8, 2, 1, {}, pngInterlaced},
  };
  // The raw rows are empty, so the kinds must come from the header and the chunks, not from
  // pixels. An RGB image with tRNS counts as having alpha, just like colour type 6.
  for (const auto& k : kinds)
    EXPECT_EQ(
        readPhotoFacts(bytesReadAt(pngWith(1, 1, k.depth, k.colourType, k.chunks, "", k.interlace)))
            .kinds,
        k.kinds);
}

// Every prefix of a JPEG and of a PNG is read, from nothing up to the whole file, so a cut falls
// inside each length, header and payload once.
TEST(PhotoFacts, EveryTruncationReadsWithinBounds) {
  std::string profile = iccProfile();
  std::string jpeg = jpegWith(exifSegment(exifBlock(6)) + iccSegment(1, 2, profile.substr(0, 150)) +
                              iccSegment(2, 2, profile.substr(150)));
  // Two rows of two RGB pixels are 2 × (1 + 6) = 14 raw bytes.
  std::string png = pngWith(2, 2, 8, 2, {{"iCCP", iccpData(profile)}, {"eXIf", exifBlock(3)}},
                            std::string(14, '\0'));
  for (const std::string* whole : {&jpeg, &png}) {
    for (std::size_t size = 0; size <= whole->size(); ++size) {
      // The prefix is a string of its own, so the bytes past the cut are not simply lying behind
      // it for an overrun to read.
      std::string cut = whole->substr(0, size);
      PhotoFacts facts = readPhotoFacts(bytesReadAt(cut));
      // A profile may be missing after a cut, but if one is reported it must be complete. Half a
      // profile would describe the wrong colours.
      if (!facts.iccProfile.empty()) {
        EXPECT_EQ(facts.iccProfile, profile);
      }
    }
    PhotoFacts facts = readPhotoFacts(bytesReadAt(*whole));
    // The whole files carry orientations 6 and 3. This shows that the metadata can be found at
    // all, without which the loop above would prove nothing.
    EXPECT_NE(facts.orientation, 1);
  }
}

// ---- Upright -------------------------------------------------------------------

struct Pixels {
  int width = 0, height = 0, channels = 0;
  std::vector<unsigned char> bytes;
};

// Decodes with stb as an independent reader. The last argument 0 keeps the file's own channel
// count, so callers can check it. If decoding fails, bytes stays empty and a comparison with the
// expected picture fails.
Pixels decodeFile(const fs::path& path) {
  Pixels p;
  unsigned char* data = stbi_load(utf8(path).c_str(), &p.width, &p.height, &p.channels, 0);
  if (data) p.bytes.assign(data, data + p.width * p.height * p.channels);
  stbi_image_free(data);
  return p;
}

// A PNG that the strictest reader takes: every CRC, the header, the image
// data exactly the picture, its Adler-32.
void expectStrictReaderTakes(const fs::path& png) {
  auto file = File::openRead(png);
  // A fatal assertion returns from this helper only; the calling test goes on. It is needed here
  // because the next steps dereference the file and then the layout.
  ASSERT_TRUE(file);
  auto layout = readPngLayout(*file, PngReading::result);
  ASSERT_TRUE(layout) << layout.error();
  // The layout covers the chunks, and the walk then inflates the image data with it. Both are
  // given the same reading mode, the one for results.
  auto rows = walkPngRows(*file, *layout, PngReading::result);
  EXPECT_TRUE(rows) << rows.error();
}

// Writes input pictures through stb, so that they do not depend on the project's own PNG writer.
// That writer shares this name; the compiler picks by the arguments, plain int sizes and a vector
// here, an ImageSize and a row callback there. Rows are packed without padding.
void writePng(const fs::path& path, int width, int height, int channels,
              const std::vector<unsigned char>& pixels) {
  ASSERT_TRUE(
      stbi_write_png(utf8(path).c_str(), width, height, channels, pixels.data(), width * channels));
}

TEST(Upright, APngIsDecodedWhateverBytesItsChunksHold) {
  support::ScratchDir dir;
  writePng(dir.path() / "plain.png", 2, 2, 3, std::vector<unsigned char>(12, 200));
  std::string png = support::readFile(dir.path() / "plain.png");
  // After the IHDR, the bytes of a JPEG table segment with far too many codes.
  std::string inside = std::string("\xff\xc4\x00\x40\x00", 5) + std::string(16, '\xff');
  // The offset 33 is the end of the 8-byte signature and the 25-byte IHDR chunk, which must stay
  // first.
  png.insert(8 + 25, pngChunk("tEXt", inside));
  support::writeFile(dir.path() / "odd.png", png);
  auto decoded = decodePhoto(dir.path() / "odd.png");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 2);
}

// A PNG of every colour type, bit depth, transparency and interlacing, its
// samples numbered so that neighbours differ, its rows filtered in turn by
// each of the five filters.
struct PngKind {
  int colourType;
  int depth;
  bool transparency;
  bool interlaced;
};

std::string pngOfKind(const PngKind& kind, std::uint32_t width, std::uint32_t height) {
  int samples = samplesPerPixel(kind.colourType);
  unsigned top = kind.colourType == 3 ? 5 : (1u << kind.depth);  // 5 palette entries
  // The value depends only on the pixel's place in the full picture and on the channel. Interlaced
  // and plain files of one kind therefore hold the same picture, whatever order the passes ask in.
  // At 8 bits the first three grey samples of the top row are 0, 215 and 174.
  auto sample = [&](std::uint64_t x, std::uint64_t y, int c) {
    return static_cast<unsigned>((x * 7 + y * 13 + unsigned(c) * 5 + x * y) * 2654435761u % top);
  };
  std::vector<Chunk> chunks;
  if (kind.colourType == 3)
    chunks.push_back({"PLTE",
                      "\x10\x20\x30\x40\x50\x60\x70\x80\x90"
                      "\xa0\xb0\xc0\xd0\xe0\xf0"});
  if (kind.transparency) {
    // A palette's first three entries, or the key of the first pixel.
    std::string trns = "\x00\x80\xff";
    if (kind.colourType != 3) {
      trns.clear();
      // The key is two big-endian bytes for each sample, even at depths below 16. Taking it from
      // the first pixel makes sure that at least one pixel becomes transparent.
      for (int c = 0; c < samples; ++c) trns += be(sample(0, 0, c), 2);
    }
    chunks.push_back({"tRNS", trns});
  }
  PngHeader header{{width, height}, kind.depth, kind.colourType, kind.interlaced};
  // This is how far back the filters look for the left neighbour: 6 bytes for 16-bit RGB. For
  // 1-bit grey the division gives 0, but PNG counts at least one whole byte.
  std::size_t pixelBytes = std::max(1, samples * kind.depth / 8);
  std::string rows;
  int filter = 0;
  for (const PngPass& pass : pngPasses(header)) {
    // Rows are padded to whole bytes: 13 pixels of 1 bit need (13 + 7) / 8 = 2 bytes.
    std::size_t rowBytes = (pass.width * samples * kind.depth + 7) / 8;
    // Each pass is filtered as a picture of its own, so the row above its first row counts as
    // zeros. Were these buffers kept across passes, their first rows would be filtered against the
    // wrong neighbours.
    std::vector<unsigned char> above(rowBytes), row(rowBytes);
    for (std::uint64_t r = 0; r < pass.height; ++r) {
      // Samples below 16 bits are put in with OR, so the last row's bits must be cleared first.
      std::fill(row.begin(), row.end(), 0);
      std::size_t bit = 0;
      for (std::uint64_t i = 0; i < pass.width; ++i)
        for (int c = 0; c < samples; ++c, bit += kind.depth) {
          unsigned value = sample(pass.x + i * pass.dx, pass.y + r * pass.dy, c);
          if (kind.depth == 16) {
            row[bit / 8] = static_cast<unsigned char>(value >> 8);
            row[bit / 8 + 1] = static_cast<unsigned char>(value);
          } else {
            // The leftmost pixel sits in the highest bits of a byte. At depth 2 the second pixel
            // has bit = 2 and is shifted by 8 - 2 - 2 = 4, into bits 5 and 4.
            row[bit / 8] |= static_cast<unsigned char>(value << (8 - kind.depth - bit % 8));
          }
        }
      // The first row gets filter 1, then 2, 3, 4, 0 and round again. The count runs on from pass
      // to pass, so even passes of one or two rows meet different filters.
      filter = (filter + 1) % 5;
      rows += static_cast<char>(filter);
      for (std::size_t i = 0; i < rowBytes; ++i) {
        int left = i >= pixelBytes ? row[i - pixelBytes] : 0;
        int upLeft = i >= pixelBytes ? above[i - pixelBytes] : 0;
        // The prediction uses the unfiltered neighbours, and the difference is stored modulo 256:
        // a sample of 5 predicted as 200 is written as 61. The reader's addition wraps back in the
        // same way.
        rows += static_cast<char>(row[i] - pngPredictor(filter, left, above[i], upLeft));
      }
      above = row;
    }
  }
  return pngWith(width, height, kind.depth, kind.colourType, chunks, rows, kind.interlaced);
}

TEST(Upright, APngOfEveryKindDecodesToThePictureStbGives) {
  // Colour types 4 and 6 are left out with transparency because PNG forbids tRNS where there is an
  // alpha channel. That leaves 15 kinds without tRNS and 11 with it, or 52 with both interlacings.
  std::vector<PngKind> kinds;
  for (bool interlaced : {false, true})
    for (bool transparency : {false, true}) {
      for (int depth : {1, 2, 4, 8, 16}) kinds.push_back({0, depth, transparency, interlaced});
      for (int depth : {1, 2, 4, 8}) kinds.push_back({3, depth, transparency, interlaced});
      for (int depth : {8, 16}) {
        kinds.push_back({2, depth, transparency, interlaced});
        if (!transparency) {
          kinds.push_back({4, depth, false, interlaced});
          kinds.push_back({6, depth, false, interlaced});
        }
      }
    }
  std::vector<std::string> photos;
  // The sizes are no multiples of Adam7's 8 × 8 pattern, so passes end in the middle of it, and a
  // 1 × 1 picture has a pixel in the first pass only. Three photos a kind, pushed in this order,
  // let the trace below find the kind as i / 3 and the size as i % 3.
  for (const auto& kind : kinds)
    for (auto [width, height] : {std::pair{13u, 11u}, std::pair{1u, 1u}, std::pair{9u, 2u}})
      photos.push_back(pngOfKind(kind, width, height));
  // stb copies an empty first IDAT from a null buffer, which the sanitizers
  // report: that sample is compared with stb by the fuzz harness's seeds
  // test, without the empty chunk.
  for (const auto& entry : fs::recursive_directory_iterator(support::samplePhotosDir))
    if (entry.path().extension() == ".png" && entry.path().filename() != "empty-first-idat.png")
      photos.push_back(support::readFile(entry.path()));
  support::ScratchDir dir;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    SCOPED_TRACE(i < kinds.size() * 3 ? "colour type " + std::to_string(kinds[i / 3].colourType) +
                                            ", depth " + std::to_string(kinds[i / 3].depth) +
                                            (kinds[i / 3].transparency ? ", tRNS" : "") +
                                            (kinds[i / 3].interlaced ? ", Adam7" : "") + ", size " +
                                            std::to_string(i % 3)
                                      : "sample " + std::to_string(i));
    support::writeFile(dir.path() / "photo.png", photos[i]);
    auto decoded = decodePhoto(dir.path() / "photo.png");
    ASSERT_TRUE(decoded) << decoded.error();
    int width = 0, height = 0, channels = 0;
    // stb gives 8 bits a sample through this call whatever the file's depth, so 16-bit photos also
    // check how samples are reduced.
    std::unique_ptr<unsigned char, PixelsFree> expected(
        stbi_load_from_memory(reinterpret_cast<const unsigned char*>(photos[i].data()),
                              static_cast<int>(photos[i].size()), &width, &height, &channels, 0));
    ASSERT_TRUE(expected);
    ASSERT_EQ(decoded->width, width);
    ASSERT_EQ(decoded->height, height);
    // Sizes and channels must agree before the bytes are compared, because the comparison's length
    // is taken from stb's figures.
    ASSERT_EQ(decoded->channels, channels);
    EXPECT_EQ(
        std::memcmp(decoded->pixels.get(), expected.get(), std::size_t(width) * height * channels),
        0);
  }
}

TEST(PngChunk, AnEmptyChunkCarriesItsCrc) {
  // IEND's CRC, the same in every PNG; its data may come as a null view.
  for (std::string_view empty : {std::string_view{}, std::string_view("")}) {
    std::string chunk = pngChunk("IEND", empty);
    // Twelve bytes: a zero length, the type and the CRC, which covers the type even when there is
    // no data.
    EXPECT_EQ(chunk, std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12));
  }
}

// Deflated in stretches, many at a time: the rows as written, whatever
// the stretches' size against a row and the batches' against the picture,
// and a stream that the strictest reader takes (CRCs, Adler-32, no byte
// after the stream's end).
TEST(PngWriter, RowsComeBackWhateverTheStretches) {
  support::ScratchDir dir;
  const int width = 37, height = 203;
  for (int channels : {3, 4}) {
    std::vector<unsigned char> picture(std::size_t(width) * height * channels);
    std::uint32_t state = 12345;
    // The generator starts from the same state for both channel counts, so a failure can be
    // repeated. A sample is at most 36 × 3 + 15 = 123 and fits its byte.
    for (std::size_t i = 0; i < picture.size(); ++i) {
      state = state * 1103515245u + 12345u;
      // Smooth rows with noise, so that every filter has something to predict.
      picture[i] = static_cast<unsigned char>(i / channels % width * 3 + (state >> 28));
    }
    std::size_t rowBytes = std::size_t(width) * channels;
    // With 203 rows, one byte is less than a row, 50 rows leave a last stretch of 3, and 1 MiB is
    // more than the whole picture of at most 30044 bytes.
    for (std::size_t stretch : {std::size_t{1}, rowBytes * 3, rowBytes * 50, std::size_t{1} << 20})
      for (int filter : {0, 1, 2, 4}) {
        SCOPED_TRACE(testing::Message() << channels << " channels, stretches of " << stretch
                                        << " bytes, filter " << filter);
        fs::path out = dir.path() / "written.png";
        ImageSize size{width, height};
        // The callback fills the row it is handed and only reads the shared picture, so it does
        // not matter in which order the rows are asked for.
        auto written = writePng(out, size, channels,
                                [&](std::uint32_t y, unsigned char* row) {
                                  std::memcpy(row, picture.data() + y * rowBytes, rowBytes);
                                },
                                {1, filter, stretch});
        ASSERT_TRUE(written) << written.error();
        Pixels p = decodeFile(out);
        EXPECT_EQ(p.width, width);
        EXPECT_EQ(p.channels, channels);
        EXPECT_TRUE(p.bytes == picture);
        // stb does not verify chunk CRCs, so matching pixels alone would not show that other
        // readers accept the file.
        expectStrictReaderTakes(out);
      }
  }
}

TEST(Upright, AllEightOrientationsAndAlphaKept) {
  support::ScratchDir dir;
  // 3 × 2, each pixel its own number; alpha falls with it.
  const int width = 3, height = 2;
  // Pixel 4, for example, is stored as 40, 41, 42 with alpha 251. Dividing red by 10 gives the
  // number back, and alpha must be 255 less that number, so colour and alpha have to move
  // together.
  std::vector<unsigned char> stored;
  for (int i = 0; i < width * height; ++i)
    for (int c = 0; c < 4; ++c)
      stored.push_back(static_cast<unsigned char>(c == 3 ? 255 - i : i * 10 + c));
  writePng(dir.path() / "photo.png", width, height, 4, stored);
  // Where the stored pixel (x, y) shows, for each orientation: upright
  // rows of pixel numbers, as a viewer turns the photo.
  const std::vector<std::vector<int>> shown = {
      {},
      {0, 1, 2, 3, 4, 5},  // 1: 3 × 2
      {2, 1, 0, 5, 4, 3},  // 2: mirrored left to right
      {5, 4, 3, 2, 1, 0},  // 3: half a turn
      {3, 4, 5, 0, 1, 2},  // 4: mirrored top to bottom
      {0, 3, 1, 4, 2, 5},  // 5: 2 × 3, transposed
      {3, 0, 4, 1, 5, 2},  // 6: a quarter turn clockwise
      {5, 2, 4, 1, 3, 0},  // 7: transverse
      {2, 5, 1, 4, 0, 3},  // 8: a quarter turn anticlockwise
  };
  for (int orientation = 1; orientation <= 8; ++orientation) {
    fs::path out = dir.path() / ("upright" + std::to_string(orientation) + ".png");
    for (int filter : {0, 1, 2, 4}) {
      auto size = writeUpright(dir.path() / "photo.png", orientation, out, {6, filter});
      ASSERT_TRUE(size) << size.error();
      Pixels p = decodeFile(out);
      ASSERT_EQ(p.channels, 4);
      // Orientations 5 to 8 swap the sides, so the 3 × 2 photo comes out 2 wide.
      EXPECT_EQ(p.width, orientation >= 5 ? 2 : 3);
      EXPECT_EQ(size->width, static_cast<std::uint32_t>(p.width));
      std::vector<int> numbers;
      for (int i = 0; i < p.width * p.height; ++i) {
        numbers.push_back(p.bytes[i * 4] / 10);
        EXPECT_EQ(p.bytes[i * 4 + 3], 255 - numbers.back());
      }
      EXPECT_EQ(numbers, shown[orientation]) << "orientation " << orientation;
      expectStrictReaderTakes(out);
    }
  }
  // Grey becomes RGB; a broken photo is refused.
  writePng(dir.path() / "gray.png", 2, 1, 1, {7, 9});
  // A quarter turn clockwise stands the 2 × 1 row upright with its left pixel on top, so 7 still
  // comes before 9.
  ASSERT_TRUE(writeUpright(dir.path() / "gray.png", 6, dir.path() / "g.png"));
  Pixels gray = decodeFile(dir.path() / "g.png");
  EXPECT_EQ(gray.channels, 3);
  EXPECT_EQ(gray.bytes, (std::vector<unsigned char>{7, 7, 7, 9, 9, 9}));
  support::writeFile(dir.path() / "broken.jpg", support::makeJpeg(8, 8).substr(0, 40));
  EXPECT_FALSE(writeUpright(dir.path() / "broken.jpg", 6, dir.path() / "b.png"));
  // A table that claims more than 256 codes is never handed to the decoder.
  std::string table = std::string("\x00", 1) + std::string(16, '\x20') + std::string(200, '\0');
  support::writeFile(dir.path() / "tables.jpg", jpegWith(segment(0xc4, table)));
  EXPECT_FALSE(decodePhoto(dir.path() / "tables.jpg"));
}

TEST(Upright, ConvertsOnlyWhatTheEngineNeeds) {
  EXPECT_FALSE(needsUpright(PhotoFacts{}));
  PhotoFacts turned;
  turned.orientation = 6;
  EXPECT_TRUE(needsUpright(turned));
  // Walks the flags one bit at a time up to jpegProgressive. A flag added above that bit would not
  // be tried unless this bound moves with it.
  for (unsigned kind = 1; kind <= jpegProgressive; kind <<= 1) {
    PhotoFacts facts;
    facts.kinds = kind;
    EXPECT_EQ(needsUpright(facts), (kind & engineUnreadableKinds) != 0);
  }
}

// ---- The result ----------------------------------------------------------------

// The raw rows of a width × height picture, filter byte 0, every sample `value`.
std::string rows(std::uint32_t width, std::uint32_t height, int pixelBytes, char value) {
  std::string out;
  // The '\0' is a character, not a string literal, which would add nothing. For 16 × 12 RGB this
  // gives 12 × 49 = 588 bytes.
  for (std::uint32_t y = 0; y < height; ++y) out += '\0' + std::string(width * pixelBytes, value);
  return out;
}

ResultVerdict judge(const std::string& result, ImageSize expected, const std::string& photo) {
  support::ScratchDir dir;
  support::writeFile(dir.path() / "result.png", result);
  support::writeFile(dir.path() / "photo.png", photo);
  auto verdict = checkResult(dir.path() / "result.png", expected, dir.path() / "photo.png");
  // A damaged result is a verdict with a fault, not an error, so every case must get this far. A
  // fatal assertion cannot be used in a function that returns a value, hence the fallback below.
  EXPECT_TRUE(verdict) << verdict.error();
  return verdict ? std::move(*verdict) : ResultVerdict{};
}

TEST(ResultCheck, WholeOfItsSizeAndVisible) {
  std::string photo = support::makePng(4, 3);
  std::string good = support::makePng(16, 12);
  // The photo matters when the result is all black: from a black photo that is the right answer,
  // not a fault.
  std::string blackPhoto = pngWith(4, 3, 8, 2, {}, rows(4, 3, 3, 0));
  std::string black = pngWith(16, 12, 8, 2, {}, rows(16, 12, 3, 0));
  // Alpha is 255 throughout while the colours are 0, so a check that looked at every byte alike
  // would take this for a visible picture.
  std::string blackOpaque = pngWith(16, 12, 8, 6, {}, [] {
    std::string r;
    for (int y = 0; y < 12; ++y) {
      r += '\0';
      for (int x = 0; x < 16; ++x) r += std::string("\0\0\0\xff", 4);
    }
    return r;
  }());
  // The colours are not black here, only alpha is 0, so the fault must be told from the alpha
  // channel.
  std::string clear = pngWith(16, 12, 8, 6, {}, [] {
    std::string r;
    for (int y = 0; y < 12; ++y) {
      r += '\0';
      for (int x = 0; x < 16; ++x) r += std::string("\x50\x60\x70\0", 4);
    }
    return r;
  }());
  // Colour in the very last sample: read to the end, and it counts.
  std::string lastOnly = rows(16, 12, 3, 0);
  lastOnly.back() = 1;
  std::string black16 = pngWith(16, 12, 16, 2, {}, rows(16, 12, 6, 0));
  std::string withText = pngWith(16, 12, 8, 2, {{"tEXt", "a\0b"}}, rows(16, 12, 3, 9));
  // Two IDATs, split mid-row, and Paeth-filtered rows of colour.
  std::string split = pngWith(16, 12, 8, 2, {}, rows(16, 12, 3, 0));
  {
    std::string data = deflated(rows(16, 12, 3, 0));
    // The first IDAT ends five bytes into the compressed stream. The chunks' data has to be
    // inflated as one stream, not each chunk by itself.
    split = pngHead(16, 12, 8, 2) + chunk("IDAT", data.substr(0, 5)) +
            chunk("IDAT", data.substr(5)) + chunk("IEND", "");
  }
  struct Case {
    std::string name;
    std::string result;
    std::string photo;
    ResultFault fault;
  };
  // Incompleteness goes before blackness: a black result one row short is incomplete. The wrong
  // size, 12 × 16, has as many pixels as 16 × 12, so each side must be compared. The last 12 bytes
  // of a PNG are its IEND chunk. In the palette case every index is 0 but entry 0 is a colour, so
  // the picture is not black.
  const Case cases[] = {
      {"good", good, photo, ResultFault::none},
      {"black", black, photo, ResultFault::black},
      {"black, opaque alpha", blackOpaque, photo, ResultFault::black},
      {"black in two IDATs", split, photo, ResultFault::black},
      {"black, 16-bit", black16, photo, ResultFault::black},
      {"black from a black photo", black, blackPhoto, ResultFault::none},
      {"transparent", clear, photo, ResultFault::transparent},
      {"colour in the last sample", pngWith(16, 12, 8, 2, {}, lastOnly), photo, ResultFault::none},
      {"wrong size", support::makePng(12, 16), photo, ResultFault::wrongSize},
      {"not a PNG", "GIF89a and so on", photo, ResultFault::incomplete},
      {"empty", "", photo, ResultFault::incomplete},
      {"cut before IEND", good.substr(0, good.size() - 12), photo, ResultFault::incomplete},
      {"cut in IDAT", good.substr(0, good.size() / 2), photo, ResultFault::incomplete},
      {"black, IDAT data short", pngWith(16, 12, 8, 2, {}, rows(16, 11, 3, 0)), photo,
       ResultFault::incomplete},
      // Damaged in ways that readers refuse, whatever the pixels.
      {"IDAT CRC", withBadCrc(good, "IDAT"), photo, ResultFault::incomplete},
      {"Adler-32", withBadAdler(good), photo, ResultFault::incomplete},
      {"IHDR CRC", withBadCrc(good, "IHDR"), photo, ResultFault::incomplete},
      {"an ancillary chunk's CRC", withBadCrc(withText, "tEXt"), photo, ResultFault::incomplete},
      {"1 of 12 rows", pngWith(16, 12, 8, 2, {}, rows(16, 1, 3, 9)), photo,
       ResultFault::incomplete},
      {"data for twice the rows", pngWith(16, 12, 8, 2, {}, rows(16, 24, 3, 9)), photo,
       ResultFault::incomplete},
      {"bytes after the data's stream",
       pngHead(16, 12, 8, 2) + chunk("IDAT", deflated(rows(16, 12, 3, 9)) + "xy") +
           chunk("IEND", ""),
       photo, ResultFault::incomplete},
      {"colour type 7", pngWith(16, 12, 8, 7, {}, rows(16, 12, 3, 9)), photo,
       ResultFault::incomplete},
      {"bit depth 3", pngWith(16, 12, 3, 2, {}, rows(16, 12, 3, 9)), photo,
       ResultFault::incomplete},
      {"a palette without PLTE", pngWith(16, 12, 8, 3, {}, rows(16, 12, 1, 0)), photo,
       ResultFault::incomplete},
      {"a palette with PLTE", pngWith(16, 12, 8, 3, {{"PLTE", "\x10\x20\x30"}}, rows(16, 12, 1, 0)),
       photo, ResultFault::none},
      {"row filter 7", pngWith(16, 12, 8, 2, {}, "\x07" + rows(16, 12, 3, 9).substr(1)), photo,
       ResultFault::incomplete},
      {"bytes after IEND", good + "x", photo, ResultFault::incomplete},
  };
  for (const auto& c : cases)
    EXPECT_EQ(judge(c.result, {16, 12}, c.photo).fault, c.fault) << c.name;
}

TEST(ResultCheck, ServedWithThePhotosChunksAfterItsHeaderInEveryRange) {
  support::ScratchDir dir;
  // A result that has chunks of its own: its gAMA gives way to the photo's
  // colour chunks, its tEXt stays.
  std::string result =
      pngWith(16, 12, 8, 2, {{"gAMA", be(100000, 4)}, {"tEXt", "a\0b"}}, rows(16, 12, 3, 9));
  support::writeFile(dir.path() / "result.png", result);
  PhotoFacts facts;
  facts.iccProfile = iccProfile();
  facts.exif = exifBlock(6);
  std::string chunks = metadataChunks(facts);

  // The photo named here is never written. A result that shows colour gets its verdict without it.
  auto verdict = checkResult(dir.path() / "result.png", {16, 12}, dir.path() / "none.png");
  ASSERT_TRUE(verdict) << verdict.error();
  ASSERT_EQ(verdict->fault, ResultFault::none);
  auto pieces = resultWithChunks(*verdict->png, chunks);
  // The 33 bytes are the signature and IHDR. The 16 skipped after them are the result's gAMA
  // chunk, 12 bytes of framing and 4 of data.
  std::string expected = result.substr(0, 33) + chunks + result.substr(33 + 16);

  support::FakeRequest whole;
  support::RecordedResponse answer;
  http::serveFile(whole, answer, dir.path() / "result.png", pieces);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.length, expected.size());
  // Fatal, because the checks below read this body and the ranges are cut from the same expected
  // bytes.
  ASSERT_EQ(answer.body, expected);

  // The PNG reads, with the profile, the upright EXIF and the text chunk.
  PhotoFacts carried = readPhotoFacts(bytesReadAt(answer.body));
  // The photo's EXIF said 6, but the result's pixels are already upright. Carrying the 6 over
  // would make viewers turn the picture again.
  EXPECT_EQ(carried.orientation, 1);
  EXPECT_EQ(carried.exif, exifUpright(facts.exif));
  // A single colour chunk shows that the result's own gAMA is gone; two would leave readers to
  // choose.
  ASSERT_EQ(carried.colourChunks.size(), 1u);
  EXPECT_EQ(carried.colourChunks[0].type, "iCCP");
  EXPECT_NE(answer.body.find("tEXt"), std::string::npos);
  int w = 0, h = 0, n = 0;
  stbi_uc* decoded = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(answer.body.data()),
                                           static_cast<int>(answer.body.size()), &w, &h, &n, 0);
  EXPECT_NE(decoded, nullptr);
  stbi_image_free(decoded);

  class RangeRequest : public support::FakeRequest {
   public:
    std::optional<std::string> header(std::string_view name) const override {
      if (name == "Range") return range;
      return std::nullopt;
    }
    std::string range;
  };
  // The starts fall at the front, inside IHDR, on the first inserted byte, inside the inserted
  // chunks, on the first byte after them and on the last byte of all, so ranges begin on and
  // beside each seam.
  for (std::size_t first : {std::size_t{0}, std::size_t{20}, std::size_t{33}, std::size_t{40},
                            chunks.size() + 33, expected.size() - 1})
    for (std::size_t length : {std::size_t{1}, std::size_t{13}, std::size_t{400}}) {
      RangeRequest ranged;
      ranged.method = "GET";  // a range counts on a GET only
      // Both ends of an HTTP range are inclusive: 13 bytes from 20 are "bytes=20-32", which stops
      // exactly where the inserted chunks begin.
      ranged.range = "bytes=" + std::to_string(first) + "-" + std::to_string(first + length - 1);
      support::RecordedResponse part;
      http::serveFile(ranged, part, dir.path() / "result.png", pieces);
      EXPECT_EQ(part.status, 206);
      // A range may reach past the end and is then cut short, as substr does: 400 bytes from the
      // last one give a single byte.
      EXPECT_EQ(part.body, expected.substr(first, length)) << ranged.range;
      // The total after the slash is the length of the assembled answer, not that of result.png on
      // disk.
      EXPECT_EQ(part.headers["Content-Range"].substr(part.headers["Content-Range"].find('/') + 1),
                std::to_string(expected.size()));
    }
}

}  // namespace
