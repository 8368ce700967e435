// Whether a photo's picture is whole: photos as encoders write them, of
// every kind, pass; every cut of them is refused, as are data that inflates
// past the picture, headers that claim more than the data holds, and broken
// streams; bytes after the end, which browsers and decoders pass over, pass.

#include <gtest/gtest.h>

#include "photo/image_info.h"
#include "photo/photo_check.h"
#include "photo/photo_fault.h"
#include "photo/png_format.h"
#include "photo/upright.h"
#include "support/photo_fixtures.h"
#include "support/pictures.h"
#include "support/scratch.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

Result<void> check(const std::string& bytes, std::stop_token stop = {}) {
  // One folder for every check: the cuts of each sample are thousands.
  static const support::ScratchDir dir;
  support::writeFile(dir.path() / "photo", bytes);
  auto file = File::openRead(dir.path() / "photo");
  if (!file) return file.failure();
  PhotoFacts facts;
  return checkPhotoWhole(*file, facts, stop);
}

struct Sample {
  std::string name;
  std::string bytes;
};

std::vector<Sample> samples() {
  std::vector<Sample> all{{"encoded JPEG", support::makeJpeg(24, 16)},
                          {"encoded PNG", support::makePng(24, 16)}};
  // The encoders' photos (encoders/) are checked by kind, not cut by cut.
  for (const auto& entry : fs::directory_iterator(support::samplePhotosDir))
    if (entry.is_regular_file() && entry.path().extension() != ".md")
      all.push_back({entry.path().filename().string(), support::readFile(entry.path())});
  return all;
}

TEST(PhotoCheck, PhotosOfEveryKindAreWhole) {
  std::size_t kinds = 0;
  for (const auto& sample : samples()) {
    auto whole = check(sample.bytes);
    EXPECT_TRUE(whole) << sample.name << ": " << whole.error();
    ++kinds;
  }
  // The two encoded photos count as well, so at least 12 must come from the folder.
  EXPECT_GE(kinds, 14u);  // the folder of samples was found
}

TEST(PhotoCheck, EveryCutIsRefused) {
  for (const auto& sample : samples()) {
    // Every byte up to the end marker (IEND, end-of-image) counts: the
    // decoders refuse a photo without it.
    for (std::size_t cut = 0; cut < sample.bytes.size(); ++cut) {
      auto whole = check(sample.bytes.substr(0, cut));
      EXPECT_FALSE(whole) << sample.name << " cut at " << cut << " of " << sample.bytes.size();
      EXPECT_EQ(whole.errorCode(), PhotoFault::damaged) << sample.name << " cut at " << cut;
    }
  }
}

// Where the entropy-coded data of each scan of a JPEG lies: from the end of
// its scan header to the marker that ends it (restart markers are inside).
std::vector<std::pair<std::size_t, std::size_t>> scanData(const std::string& jpeg) {
  std::vector<std::pair<std::size_t, std::size_t>> scans;
  for (std::size_t at = 2; at + 4 <= jpeg.size();) {
    auto code = static_cast<std::uint8_t>(jpeg[at + 1]);
    if (code == 0xd9) break;
    std::size_t length = std::uint8_t(jpeg[at + 2]) << 8 | std::uint8_t(jpeg[at + 3]);
    at += 2 + length;
    if (code != 0xda) continue;
    std::size_t end = at;
    while (end + 1 < jpeg.size() &&
           !(jpeg[end] == '\xff' && jpeg[end + 1] != '\0' &&
             (std::uint8_t(jpeg[end + 1]) < 0xd0 || std::uint8_t(jpeg[end + 1]) > 0xd7)))
      ++end;
    scans.emplace_back(at, end);
    at = end;
  }
  return scans;
}

TEST(PhotoCheck, AScanCutShortIsRefusedEvenWithAnEndMarkerAfterIt) {
  // Sequential and progressive photos (bands, refinements, restart
  // intervals, 4:2:0, 4:4:4, grey): decoders show every such cut with a
  // part of the picture grey.
  std::size_t progressive = 0;
  for (const auto& sample : samples()) {
    if (!sample.bytes.starts_with("\xff\xd8")) continue;
    auto scans = scanData(sample.bytes);
    ASSERT_FALSE(scans.empty()) << sample.name;
    if (scans.size() > 1) ++progressive;
    for (auto [start, end] : scans)
      for (std::size_t cut = start; cut < end; ++cut) {
        auto whole = check(sample.bytes.substr(0, cut) + "\xff\xd9");
        EXPECT_FALSE(whole) << sample.name << " cut at " << cut << " in the scan " << start << "–"
                            << end;
      }
    // A photo cut between its scans is whole, only less sharp.
    if (scans.size() > 1) {
      std::size_t between = scans[scans.size() - 2].second;
      auto whole = check(sample.bytes.substr(0, between) + "\xff\xd9");
      EXPECT_TRUE(whole) << sample.name << ": " << whole.error();
    }
  }
  EXPECT_GE(progressive, 5u);
}

// A grey progressive JPEG of 8-pixel blocks, each with no coefficient but
// its DC, coded the cheapest way: one bit a block for the DC scan, then
// `bandScans` scans of the AC band that are all end-of-band runs (up to
// 32,767 blocks in 15 bits), refining scans when asked.
std::string progressiveOfRuns(std::uint16_t width, std::uint16_t height, int bandScans,
                              bool refining = false) {
  auto bytesOf = [](std::string bits) {
    bits.append((8 - bits.size() % 8) % 8, '1');
    std::string bytes;
    for (std::size_t i = 0; i < bits.size(); i += 8) {
      bytes += static_cast<char>(std::stoi(bits.substr(i, 8), nullptr, 2));
      if (bytes.back() == '\xff') bytes += '\0';
    }
    return bytes;
  };
  std::size_t blocks = std::size_t((width + 7) / 8) * ((height + 7) / 8);
  std::string runs;
  for (std::size_t left = blocks; left > 0; left -= std::min<std::size_t>(left, 32767))
    runs += "0" + std::string(14, '1');  // the code of "a run of 2^14 + 14 bits", then them
  std::string jpeg = "\xff\xd8" + segment(0xdb, std::string(1, '\0') + std::string(64, '\1')) +
                     segment(0xc2, std::string("\x08", 1) + be(height, 2) + be(width, 2) +
                                       std::string("\x01\x01\x11\x00", 4)) +
                     segment(0xc4, std::string("\x00\x01", 2) + std::string(15, '\0') + '\0') +
                     segment(0xc4, std::string("\x10\x01", 2) + std::string(15, '\0') + '\xe0') +
                     segment(0xda, std::string("\x01\x01\x00\x00\x00\x00", 6)) +
                     bytesOf(std::string(blocks, '0'));
  for (int scan = 0; scan < bandScans; ++scan)
    jpeg += segment(0xda, std::string("\x01\x01\x00\x01\x3f", 5) +
                              (refining && scan > 0 ? '\x10' : '\0')) +
            bytesOf(runs);
  return jpeg + "\xff\xd9";
}

// The picture a photo decodes to, as the engine gets it.
std::vector<unsigned char> pixelsOf(const std::string& bytes) {
  support::ScratchDir dir;
  support::writeFile(dir.path() / "photo", bytes);
  auto decoded = decodePhoto(dir.path() / "photo");
  if (!decoded) return {};
  const unsigned char* pixels = decoded->pixels.get();
  return {pixels, pixels + std::size_t(decoded->width) * decoded->height * decoded->channels};
}

// Where each restart marker of a JPEG starts, in the order of the file.
std::vector<std::size_t> restartMarkers(const std::string& jpeg) {
  std::vector<std::size_t> markers;
  for (auto [start, end] : scanData(jpeg))
    for (std::size_t at = start; at + 1 < end; ++at)
      if (jpeg[at] == '\xff' && std::uint8_t(jpeg[at + 1]) >= 0xd0 &&
          std::uint8_t(jpeg[at + 1]) <= 0xd7)
        markers.push_back(at);
  return markers;
}

TEST(PhotoCheck, StrayBytesBeforeARestartMarkerArePassedOver) {
  // Decoders pass over bytes between an interval's data and its restart
  // marker, and show the picture as without them; each interval starts on
  // the byte after the marker.
  std::size_t variants = 0;
  for (const auto& entry : fs::directory_iterator(support::samplePhotosDir)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("restart-")) continue;
    std::string clean = support::readFile(entry.path());
    auto markers = restartMarkers(clean);
    ASSERT_GE(markers.size(), 3u) << name;
    ASSERT_FALSE(pixelsOf(clean).empty()) << name;
    const std::pair<const char*, std::size_t> places[] = {
        {"the first", markers.front()},
        {"a middle", markers[markers.size() / 2]},
        {"the last", markers.back()},
    };
    for (auto [which, at] : places)
      for (std::string stray :
           {std::string(1, '\0'), std::string("\x5a"), std::string("\x00\x81\x7f")}) {
        std::string photo = std::string(clean).insert(at, stray);
        auto whole = check(photo);
        EXPECT_TRUE(whole) << name << ", " << stray.size() << " stray bytes before " << which
                           << " restart marker: " << whole.error();
        EXPECT_EQ(pixelsOf(photo), pixelsOf(clean)) << name << ", before " << which;
        ++variants;
      }
  }
  EXPECT_EQ(variants, 8u * 3u * 3u);  // the eight photos with restart markers were found
}

// The same PNG with the last `tail` bytes of its image data in an IDAT
// chunk of their own.
std::string withDataSplit(const std::string& png, std::size_t tail) {
  std::size_t type = png.rfind("IDAT");
  std::size_t length = bigEndian(png, type - 4);
  std::string data = png.substr(type + 4, length);
  return png.substr(0, type - 4) + chunk("IDAT", data.substr(0, length - tail)) +
         chunk("IDAT", data.substr(length - tail)) + png.substr(type + 8 + length);
}

TEST(PhotoCheck, ChecksumsBrowsersPassOverAreNotedAndTheEngineGetsThePictureReencoded) {
  support::ScratchDir dir;
  for (const char* name : {"magick-rgb.png", "magick-interlaced.png", "pillow-rgba.png"}) {
    std::string clean = support::readFile(support::samplePhotosDir / "encoders" / name);
    struct Case {
      const char* which;
      std::string bytes;
      bool wrong;
    };
    const Case cases[] = {
        {"as written", clean, false},
        {"IDAT CRC wrong", withBadCrc(clean, "IDAT"), true},
        {"Adler-32 wrong", withBadAdler(clean), true},
        {"both wrong", withBadCrc(withBadAdler(clean), "IDAT"), true},
        // The Adler-32 read across two chunks.
        {"Adler-32 split over two IDATs", withDataSplit(clean, 2), false},
        {"Adler-32 wrong, split over two IDATs", withDataSplit(withBadAdler(clean), 2), true},
    };
    for (const auto& [which, bytes, wrong] : cases) {
      SCOPED_TRACE(std::string(name) + ", " + which);
      support::writeFile(dir.path() / "photo.png", bytes);
      auto file = File::openRead(dir.path() / "photo.png");
      ASSERT_TRUE(file);
      PhotoFacts facts = readPhotoFacts(*file);
      auto whole = checkPhotoWhole(*file, facts);
      ASSERT_TRUE(whole) << whole.error();
      EXPECT_EQ(facts.checksumsWrong, wrong);
      EXPECT_EQ(needsUpright(facts), wrong);
      // Re-encoded, the picture is the same, in a PNG any reader opens.
      EXPECT_EQ(pixelsOf(bytes), pixelsOf(clean));
      auto written = writeUpright(dir.path() / "photo.png", 1, dir.path() / "plain.png");
      ASSERT_TRUE(written) << written.error();
      auto plain = File::openRead(dir.path() / "plain.png");
      ASSERT_TRUE(plain);
      auto layout = readPngLayout(*plain, PngReading::result);
      ASSERT_TRUE(layout) << layout.error();
      EXPECT_TRUE(walkPngRows(*plain, *layout, PngReading::result));
    }
  }
}

// The picture's brightness, pixel by pixel (grey, or the mean of RGB), as
// a photo decodes.
std::vector<int> brightness(const unsigned char* pixels, std::size_t count, int channels) {
  std::vector<int> out;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* p = pixels + i * channels;
    out.push_back(channels <= 2 ? p[0] : (p[0] + p[1] + p[2]) / 3);
  }
  return out;
}

TEST(PhotoCheck, PhotosOfEveryEncoderAndKindAreTakenAndShowTheirPicture) {
  // All made from encoders/source.ppm (tests/photos/README.md), 32 × 22.
  const fs::path folder = support::samplePhotosDir / "encoders";
  std::string source = support::readFile(folder / "source.ppm");
  std::size_t pixels = 32 * 22;
  ASSERT_GE(source.size(), 3 * pixels);
  std::vector<int> expected =
      brightness(reinterpret_cast<const unsigned char*>(source.data() + source.size() - 3 * pixels),
                 pixels, 3);
  struct Case {
    const char* file;
    std::error_code fault;
    int orientation = 1;
    // Thresholded to black and white: its brightness is not the source's (its
    // pixels are compared with stb's, as every sample PNG's are).
    bool twoColours = false;
  };
  const std::error_code none{};
  const std::error_code arithmetic = PhotoFault::arithmeticCoding;
  const Case cases[] = {
      {"cjpeg-420.jpg", none},
      {"cjpeg-422.jpg", none},
      {"cjpeg-444.jpg", none},
      {"cjpeg-optimize.jpg", none},
      {"cjpeg-quality-100.jpg", none},
      {"cjpeg-grey.jpg", none},
      {"cjpeg-rgb.jpg", none},
      {"cjpeg-progressive-444.jpg", none},
      {"cjpeg-progressive-422-restart.jpg", none},
      {"cjpeg-arithmetic.jpg", arithmetic},
      {"cjpeg-arithmetic-progressive.jpg", arithmetic},
      {"jpegtran-progressive.jpg", none},
      {"jpegtran-optimize.jpg", none},
      {"jpegtran-restart.jpg", none},
      {"jpegtran-grey.jpg", none},
      {"jpegtran-progressive-restart.jpg", none},
      {"jpegtran-arithmetic.jpg", arithmetic},
      {"magick-420.jpg", none},
      {"magick-422.jpg", none},
      {"magick-progressive.jpg", none},
      {"magick-grey.jpg", none},
      {"magick-cmyk.jpg", none},
      {"magick-palette.png", none},
      {"magick-rgb.png", none},
      {"magick-rgba.png", none},
      {"magick-rgb-16.png", none},
      {"magick-grey.png", none},
      {"magick-grey-alpha.png", none},
      {"magick-interlaced.png", none},
      {"magick-1-bit.png", none, 1, true},
      {"pillow-75.jpg", none},
      {"pillow-444.jpg", none},
      {"pillow-progressive-optimize.jpg", none},
      {"pillow-exif-turned.jpg", none, 6},
      {"pillow-optimize.png", none},
      {"pillow-palette-16.png", none},
      {"pillow-grey-alpha.png", none},
      {"pillow-grey-16.png", none},
      {"pillow-rgba.png", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto file = File::openRead(folder / c.file);
    ASSERT_TRUE(file);
    auto size = readImageSize(*file);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 32u);
    EXPECT_EQ(size->height, 22u);
    PhotoFacts facts = readPhotoFacts(*file);
    EXPECT_EQ(facts.orientation, c.orientation);
    auto whole = checkPhotoWhole(*file, facts);
    EXPECT_EQ(whole.errorCode(), c.fault) << whole.error();
    if (!whole) continue;
    EXPECT_FALSE(facts.checksumsWrong);
    auto decoded = decodePhoto(folder / c.file);
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded->width, 32);
    ASSERT_EQ(decoded->height, 22);
    // The same picture, in its colours: lossy coding and fewer colours move
    // a pixel's brightness a few levels, a wrong colour space far more.
    std::vector<int> seen = brightness(decoded->pixels.get(), pixels, decoded->channels);
    double off = 0, mean = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
      off += std::abs(seen[i] - expected[i]);
      mean += seen[i] - expected[i];
    }
    if (!c.twoColours) {
      EXPECT_LT(std::abs(mean) / double(pixels), 6.0);
      EXPECT_LT(off / double(pixels), 12.0);
    }
  }
}

TEST(PhotoCheck, DamagedAndHostilePhotos) {
  std::string rgbRows;
  for (int y = 0; y < 24; ++y) rgbRows += '\0' + std::string(16 * 3, '\x40');
  std::string jpeg = support::makeJpeg(24, 16);
  std::string png = support::makePng(24, 16);
  struct Case {
    std::string name;
    std::string bytes;
    std::string reason;  // empty for a photo that is whole
  };
  const Case cases[] = {
      {"PNG data of the reserved block type", pngWithData(1, 1, 8, 2, {}, reservedBlockStream()),
       "png: the image data is broken"},
      {"PNG data inflating to 64 MiB", pngWithData(16, 16, 8, 2, {}, deflatedZeros(64 << 20)),
       "png: the image data holds more than the picture"},
      {"PNG data twice the picture", pngWith(16, 24, 8, 2, {}, rgbRows + rgbRows),
       "png: the image data holds more than the picture"},
      {"PNG data one row of 24", pngWith(16, 24, 8, 2, {}, rgbRows.substr(0, 49)),
       "png: the image data ends before the picture does"},
      {"PNG row filter 7", pngWith(16, 24, 8, 2, {}, "\x07" + rgbRows.substr(1)),
       "png: a row has an unknown filter"},
      {"PNG IDAT CRC (browsers pass over it)", withBadCrc(png, "IDAT"), ""},
      {"PNG Adler-32 (browsers pass over it)", withBadAdler(png), ""},
      {"PNG IHDR CRC", withBadCrc(png, "IHDR"), "png: the IHDR chunk's CRC does not match"},
      {"PNG bit depth 3", pngWith(16, 24, 3, 2, {}, rgbRows),
       "png: the header's colour type and bit depth do not go together"},
      {"PNG colour type 7", pngWith(16, 24, 8, 7, {}, rgbRows),
       "png: the header's colour type and bit depth do not go together"},
      {"PNG palette without PLTE", pngWith(16, 24, 8, 3, {}, rgbRows),
       "png: a palette picture without PLTE"},
      {"PNG header of 6000 × 4000 over 16 × 24 of data", pngWith(6000, 4000, 8, 2, {}, rgbRows),
       "png: the image data ends before the picture does"},
      {"PNG IDAT after another chunk",
       pngHead(16, 24, 8, 2) + chunk("IDAT", deflated(rgbRows).substr(0, 9)) + chunk("tEXt", "a") +
           chunk("IDAT", deflated(rgbRows).substr(9)) + chunk("IEND", ""),
       "png: the IDAT chunks are not one run"},
      {"PNG with a broken text chunk's CRC",
       withBadCrc(pngWith(16, 24, 8, 2, {{"tEXt", "a"}}, rgbRows), "tEXt"), ""},
      {"PNG with bytes after IEND", png + "trailing", ""},
      // The fuzzer's finding: stb copies an empty first IDAT from a null buffer.
      {"PNG whose first IDAT is empty",
       pngHead(16, 24, 8, 2) + chunk("IDAT", "") + chunk("IDAT", deflated(rgbRows)) +
           chunk("IEND", ""),
       ""},
      {"PNG without IEND", png.substr(0, png.size() - 12), "png: the file ends inside a chunk"},
      {"JPEG of 8 × 8 claiming 6000 × 4000", jpegClaiming(6000, 4000),
       "jpeg: a scan ends before the picture does"},
      {"JPEG with its orientation, claiming 6000 × 4000",
       jpegClaiming(6000, 4000, exifSegment(exifBlock(6))),
       "jpeg: a scan ends before the picture does"},
      // One block column more than the data holds.
      {"JPEG claiming 17 × 8", jpegClaiming(17, 8), "jpeg: a scan ends before the picture does"},
      {"JPEG with 1 MiB of fill bytes after its start",
       std::string(jpeg).insert(2, std::string(1 << 20, '\xff')), ""},
      {"JPEG with 1 MiB of stray bytes before its tables",
       std::string(jpeg).insert(2, std::string(1 << 20, '\x17')), ""},
      {"JPEG with bytes after its end", jpeg + "trailing", ""},
      {"JPEG whose scan is complete, without its end marker", jpeg.substr(0, jpeg.size() - 2),
       "jpeg: the data ends before the end-of-image marker"},
      {"progressive JPEG of 10 scans of runs", progressiveOfRuns(600, 400, 10), ""},
      {"progressive JPEG of 100 scans, 98 of them refining runs",
       progressiveOfRuns(600, 400, 99, true), ""},
      // Each scan walks every block: a few bytes a scan must not buy time.
      {"progressive JPEG of 101 scans", progressiveOfRuns(600, 400, 100),
       "jpeg: more scans than any encoder writes"},
      {"progressive JPEG whose DC scan lacks a block",
       std::string(progressiveOfRuns(8, 8, 1))
           .replace(progressiveOfRuns(8, 8, 1).find("\xff\xda") + 10, 1, ""),
       "jpeg: a scan ends before the picture does"},
      // A sequential scan's band is not read (the fuzzer's finding).
      {"JPEG whose sequential scan names a band past 63",
       std::string(jpeg).replace(
           jpeg.find("\xff\xda") + 5 + 2 * std::size_t(jpeg[jpeg.find("\xff\xda") + 4]) + 1, 1,
           "\x96"),
       ""},
      {"JPEG of arithmetic coding", std::string(jpeg).replace(jpeg.find("\xff\xc0"), 2, "\xff\xc9"),
       "jpeg: arithmetic coding"},
      {"JPEG with no scan", jpeg.substr(0, jpeg.find("\xff\xda")) + "\xff\xd9",
       "jpeg: no frame or no scan"},
      // A decoder would read whatever memory stands for a missing table.
      {"JPEG whose scan uses a Huffman table never defined",
       std::string(jpeg).replace(jpeg.find("\xff\xda") + 6, 1, "\x33"),
       "jpeg: a scan uses a Huffman table that was never defined"},
      {"JPEG whose component uses a quantisation table never defined",
       std::string(jpeg).replace(jpeg.find("\xff\xc0") + 12, 1, "\x03"),
       "jpeg: a scan's component uses a quantisation table that was never defined"},
  };
  for (const auto& c : cases) {
    auto whole = check(c.bytes);
    EXPECT_EQ(whole.error(), c.reason) << c.name;
    std::error_code kind = c.reason.empty()                        ? std::error_code{}
                           : c.reason == "jpeg: arithmetic coding" ? PhotoFault::arithmeticCoding
                                                                   : PhotoFault::damaged;
    EXPECT_EQ(whole.errorCode(), kind) << c.name;
  }
}

TEST(PhotoCheck, ARaisedStopEndsTheWalk) {
  std::stop_source stop;
  // The stop is raised before the walk begins, so even photos this small must notice it, in the
  // JPEG walk and in the PNG one.
  stop.request_stop();
  for (const auto& photo : {support::makeJpeg(24, 16), support::makePng(24, 16)}) {
    auto whole = check(photo, stop.get_token());
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.errorCode(), std::errc::operation_canceled);
  }
}

}  // namespace
