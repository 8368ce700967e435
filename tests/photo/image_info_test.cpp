// The header reader: sizes of well-formed and odd PNG and JPEG headers, the
// inputs that misled or overran the earlier stb-based reader, and that
// skipped segments are never read.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "photo/image_info.h"
#include "support/photo_fixtures.h"
#include "support/pictures.h"
#include "support/scratch.h"

namespace {

using fixtures::be;
using fixtures::chunk;
using fixtures::pngHead;
using fixtures::pngSignature;
using fixtures::segment;

// An IHDR chunk alone, to place after other chunks.
std::string ihdr(std::uint32_t width, std::uint32_t height) {
  // Relies on pngHead starting with the signature: dropping that many bytes leaves the chunk from
  // its length field on.
  return pngHead(width, height).substr(pngSignature.size());
}

// A frame header segment with the given marker code, such as 0xc0 for baseline or 0xc2 for
// progressive, so one helper serves both accepted and refused kinds of frame.
std::string frame(unsigned char code, unsigned width, unsigned height) {
  using namespace std::string_literals;
  // The payload is 15 bytes: precision 8, height before width, then three components of three
  // bytes each. The s suffixes matter: without them the literal would end at its zero byte and
  // lose most of the components.
  return segment(
      code, "\x08"s + be(height, 2) + be(width, 2) + "\x03\x01\x11\x00\x02\x11\x01\x03\x11\x01"s);
}

// The start-of-image marker, kept apart so that cases can put bytes before it or straight after
// it.
const std::string soi = "\xff\xd8";

// A Huffman table segment that claims 16 × 20 codes.
std::string oversizedHuffmanTable() {
  return segment(0xc4, "\x00" + std::string(16, '\x14') + std::string(320, '\x01'));
}

// Runs the reader over a string through a callback that stands in for a file. The count at
// bytesRead is only added to, so the caller must set it to zero first.
std::optional<ImageSize> fromMemory(const std::string& bytes, std::uint64_t* bytesRead = nullptr) {
  return readImageSize([&](std::uint64_t offset, std::span<char> into) -> Result<std::size_t> {
    // An offset past the end reads as zero bytes, the end of the data. Without this check,
    // std::string::copy would throw for an offset beyond the size.
    if (offset >= bytes.size()) return std::size_t{0};
    // Near the end, copy gives fewer bytes than the span holds: at offset 10 of 12 bytes, a span
    // of 8 gets 2.
    std::size_t got = bytes.copy(into.data(), into.size(), static_cast<std::size_t>(offset));
    // Counts the bytes handed over, not the bytes asked for.
    if (bytesRead) *bytesRead += got;
    return got;
  });
}

TEST(ImageInfo, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    // Width, then height; nullopt means that the reader must refuse the bytes.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  };
  // The sides differ, so a reader that swapped them would fail.
  std::string jpeg = support::makeJpeg(7, 5);
  std::string brokenJpegWithPngAt128 =
      soi + segment(0xe0, std::string(120, 'j')) + "\xff\xc0\x00\x02";
  // Brings the JPEG part to exactly 128 bytes, so that the PNG signature added next starts at byte
  // 128. The case expects no size: the 5 × 6 of that inner header must not be reported.
  brokenJpegWithPngAt128.resize(128, '\0');
  brokenJpegWithPngAt128 += pngHead(5, 6);
  // The cuts fall inside a field's neighbourhood on purpose. For the PNG, 20 bytes are the
  // signature (8), chunk length (4), type (4) and width (4), so the height is missing. For the
  // JPEG, 8 bytes end after the first byte of the height.
  const Case cases[] = {
      {"PNG", support::makePng(3, 2), {{3, 2}}},
      {"PNG, largest sides", pngHead(0xffffffff, 0x80000000), {{0xffffffff, 0x80000000}}},
      {"PNG after an Apple chunk",
       pngSignature + chunk("CgBI", "abcd") + ihdr(6000, 4000),
       {{6000, 4000}}},
      {"PNG, zero width", pngHead(0, 4), std::nullopt},
      {"PNG, IHDR not first", pngSignature + chunk("tEXt", "x") + ihdr(2, 2), std::nullopt},
      {"PNG, IHDR of the wrong length", pngSignature + chunk("IHDR", be(2, 4) + be(2, 4)),
       std::nullopt},
      {"PNG, cut inside IHDR", pngHead(2, 2).substr(0, 20), std::nullopt},
      {"JPEG", jpeg, {{7, 5}}},
      {"JPEG, progressive", soi + segment(0xe0, "JFIF") + frame(0xc2, 640, 480), {{640, 480}}},
      // Found by fuzzing: the decoder takes fill bytes before the start marker too.
      {"JPEG, fill bytes before the start", "\xff\xff\xff" + soi + frame(0xc2, 9, 8), {{9, 8}}},
      {"fill bytes before no start", "\xff\xff\xff\xe0" + frame(0xc0, 9, 8), std::nullopt},
      {"JPEG, extended", soi + frame(0xc1, 9, 8), {{9, 8}}},
      {"JPEG, fill bytes and stray bytes",
       soi + segment(0xfe, "hi") + "junk\xff\xff\xff" + frame(0xc0, 3, 4),
       {{3, 4}}},
      // Stray bytes are passed over wherever they stand between segments, as
      // by every reader of the photo (0xff 0x00 is no marker).
      {"JPEG, stray bytes right after the start",
       soi + "junk\xff\x00" + segment(0xfe, "hi") + std::string(5000, '\x17') + frame(0xc0, 3, 4),
       {{3, 4}}},
      {"JPEG, arithmetic-coded", soi + frame(0xc9, 5, 6), {{5, 6}}},
      {"JPEG, arithmetic-coded progressive", soi + frame(0xca, 7, 6), {{7, 6}}},
      {"JPEG, stray bytes before the start", "x" + soi + frame(0xc0, 3, 4), std::nullopt},
      {"JPEG, oversized Huffman table first",
       soi + oversizedHuffmanTable() + frame(0xc0, 6001, 4000),
       {{6001, 4000}}},
      {"JPEG, broken with a PNG header at byte 128", brokenJpegWithPngAt128, std::nullopt},
      {"JPEG, lossless frame", soi + frame(0xc3, 3, 3), std::nullopt},
      {"JPEG, scan before any frame", soi + segment(0xda, "x") + frame(0xc0, 3, 3), std::nullopt},
      {"JPEG, height given later", soi + frame(0xc0, 3, 0), std::nullopt},
      {"JPEG, segment past the end", soi + "\xff\xe1\xff\xff" + "short", std::nullopt},
      {"JPEG, segment length below 2", soi + "\xff\xe1\x00\x01" + frame(0xc0, 3, 3), std::nullopt},
      {"JPEG, cut inside the frame", (soi + frame(0xc0, 3, 3)).substr(0, 8), std::nullopt},
      {"text", "hello, world", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto size = fromMemory(c.bytes);
    // A mismatch here ends the whole test, so later cases do not run; it also ensures that c.size
    // holds a value wherever size does below.
    ASSERT_EQ(size.has_value(), c.size.has_value()) << c.name;
    if (size) {
      EXPECT_EQ(size->width, c.size->first) << c.name;
      EXPECT_EQ(size->height, c.size->second) << c.name;
    }
  }
}

TEST(ImageInfo, SkipsSegmentsWithoutReadingThem) {
  // Each 65000-byte payload still fits a segment's 16-bit length. The frame stands behind both, so
  // the reader must jump over them by their lengths, and the bytes after it stand for picture data
  // it has no need of.
  std::string jpeg = soi + segment(0xe1, std::string(65000, 'x')) +
                     segment(0xe2, std::string(65000, 'y')) + frame(0xc0, 20, 10) +
                     std::string(100000, 'p');
  std::uint64_t bytesRead = 0;
  auto size = fromMemory(jpeg, &bytesRead);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 20u);
  // The input is over 230,000 bytes, so reading even one of the large segments through would break
  // this bound, while small buffered reads around the headers fit.
  EXPECT_LT(bytesRead, 4096u);
}

TEST(ImageInfo, ReadsFromAFile) {
  support::ScratchDir dir;
  // PNG bytes under a .jpg name: the size is found only if the format is told from the content,
  // not from the extension.
  support::writeFile(dir.path() / "x.jpg", support::makePng(4, 9));
  auto file = File::openRead(dir.path() / "x.jpg");
  ASSERT_TRUE(file);
  auto size = readImageSize(*file);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 4u);
  EXPECT_EQ(size->height, 9u);
}

}  // namespace
