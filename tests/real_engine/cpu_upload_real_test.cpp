// Our CPU engine beside the real engine through the whole tool: photos as
// people have them (an RGB PNG, an RGBA PNG with transparency, a JPEG turned
// by EXIF with a colour profile and EXIF) go through POST /up once with
// gpu=cpu and once with the real engine, from one app folder holding both.
// The two answers must stand alike: the same size and orientation, the same
// metadata chunks, an alpha channel where the engine gives one, and colours
// and alpha at most agreementShare of pixels more than agreementLevels
// apart. The table of shares and worst levels is printed. Skipped without
// NALUMIR_REAL_ENGINE, and while our engine is not built beside the
// executable.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <stb_image.h>

#include "cpu_engine/program/agreement.h"
#include "platform/engine_names.h"
#include "platform/files.h"
#include "real_engine/installed_engine.h"
#include "real_engine/pixels.h"
#include "support/app.h"
#include "support/http_client.h"
#include "support/photo_fixtures.h"
#include "support/pictures.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace {

// A piece of a real picture, the app's icon, at (left, top); with alpha, its
// own alpha faded to nothing towards the left edge, so that a sixth of it is
// wholly transparent.
Picture iconPiece(int left, int top, int width, int height, bool alpha) {
  auto icon = decodePng(support::readFile(APP_ICON_PNG), 4);
  EXPECT_TRUE(icon);
  Picture piece{width, height, alpha ? 4 : 3, {}};
  if (!icon) return piece;
  for (int y = top; y < top + height; ++y)
    for (int x = left; x < left + width; ++x) {
      for (int c = 0; c < 3; ++c)
        piece.bytes.push_back(static_cast<unsigned char>(icon->at(x, y, c)));
      if (!alpha) continue;
      int fade = std::clamp((x - left - width / 6) * 255 / (width / 2), 0, 255);
      piece.bytes.push_back(static_cast<unsigned char>(std::min(icon->at(x, y, 3), fade)));
    }
  return piece;
}

struct Photo {
  std::string name;
  std::string fileName;
  std::string bytes;
  int width;  // upright
  int height;
  bool withMetadata;  // a profile and EXIF, which the result carries
};
void PrintTo(const Photo& photo, std::ostream* out) {
  *out << photo.name;
}

std::vector<Photo> photos() {
  std::vector<Photo> list;
  list.push_back(
      {"RgbPng", "photo.png", encodePng(iconPiece(96, 96, 48, 48, false)), 48, 48, false});
  list.push_back(
      {"RgbaPng", "photo.png", encodePng(iconPiece(0, 100, 56, 48, true)), 56, 48, false});
  // Stored 64 wide and 48 high; orientation 6 stands it upright, 48 × 64.
  std::string jpeg = encodeJpeg(iconPiece(64, 80, 64, 48, false), 92);
  jpeg.insert(2, fixtures::exifSegment(fixtures::exifBlock(6)) +
                     fixtures::iccSegment(1, 1, fixtures::iccProfile("RGB ", 400)));
  list.push_back({"TurnedJpegWithProfileAndExif", "photo.jpg", jpeg, 48, 64, true});
  return list;
}

int channelsOf(const std::string& png) {
  int width = 0, height = 0, channels = 0;
  stbi_info_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                        static_cast<int>(png.size()), &width, &height, &channels);
  return channels;
}

Picture8 asPicture8(const Picture& picture) {
  return {picture.width, picture.height, picture.channels, picture.bytes};
}

// As compareResults does for the colours, for the alpha channel.
Agreement alphaAgreement(const Picture& a, const Picture& b) {
  Agreement agreement;
  agreement.pixels = a.width * a.height;
  for (int i = 0; i < agreement.pixels; ++i) {
    int apart = std::abs(a.bytes[std::size_t(i) * 4 + 3] - b.bytes[std::size_t(i) * 4 + 3]);
    agreement.worst = std::max(agreement.worst, apart);
    if (apart > agreementLevels) ++agreement.apart;
  }
  return agreement;
}

std::string shareText(const Agreement& agreement) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f %% apart, worst %d", 100 * agreement.share(),
                agreement.worst);
  return text;
}

class CpuEngineUploadTest : public ::testing::TestWithParam<Photo> {
 protected:
  void SetUp() override {
    std::optional<fs::path> installed = this_platform::realEngineFolder();
    if (!installed) GTEST_SKIP() << "NALUMIR_REAL_ENGINE is not set";
    if (!fs::exists(*installed / engineFileName))
      GTEST_SKIP() << "no engine in " << utf8(*installed);
    // Our engine where the build puts it: beside the executable.
    const fs::path ours = fs::path(NALUMIR_EXE).parent_path() / cpuEngineFileName;
    if (!fs::exists(ours)) GTEST_SKIP() << "our engine is not built: no " << utf8(ours);
    folder.emplace(*installed, fs::path());
    support::layOutCpuEngine(folder->dir(), ours);
    app.emplace(*folder);
  }

  // The answer, checked for what both engines must give alike.
  support::Answer upscale(const Photo& photo, const std::string& gpu) {
    auto answer = support::request(
        app->port(), support::uploadRequest({{"mode", "upscale"}, {"gpu", gpu}},
                                            {{"photo", photo.fileName, photo.bytes}}));
    EXPECT_TRUE(support::isPngOfSize(answer, static_cast<std::uint32_t>(photo.width * 4),
                                     static_cast<std::uint32_t>(photo.height * 4)))
        << "gpu=" << gpu << ": " << answer.status << " " << answer.body.substr(0, 2000);
    EXPECT_TRUE(support::waitForIdleBoard(app->port()));
    return answer;
  }

  std::optional<support::AppFolder> folder;
  std::optional<support::RunningApp> app;
};

TEST_P(CpuEngineUploadTest, AnswersAsTheRealEngineDoes) {
  const Photo& photo = GetParam();
  support::Answer ours = upscale(photo, "cpu");
  // Device 0, not auto: with our engine installed, auto could choose it.
  support::Answer theirs = upscale(photo, "0");
  if (HasFailure()) return;

  auto ourChunks = support::pngChunksBeforeData(ours.body);
  auto theirChunks = support::pngChunksBeforeData(theirs.body);
  for (const char* type : {"iCCP", "eXIf"}) {
    EXPECT_EQ(theirChunks.contains(type), photo.withMetadata) << type;
    EXPECT_EQ(ourChunks.contains(type), theirChunks.contains(type)) << type;
    if (ourChunks.contains(type) && theirChunks.contains(type)) {
      EXPECT_EQ(ourChunks[type], theirChunks[type]) << type;
    }
  }
  const int channels = channelsOf(theirs.body);
  EXPECT_EQ(channelsOf(ours.body), channels) << "alpha kept otherwise than the engine keeps it";

  auto ourPicture = decodePng(ours.body, channels);
  auto theirPicture = decodePng(theirs.body, channels);
  ASSERT_TRUE(ourPicture && theirPicture);
  auto colours = compareResults(asPicture8(*ourPicture), asPicture8(*theirPicture));
  ASSERT_TRUE(colours);
  std::string row = photo.name + ": " + std::to_string(ourPicture->width) + " × " +
                    std::to_string(ourPicture->height) + ", colours " + shareText(*colours);
  std::optional<Agreement> alpha;
  if (channels == 4) {
    alpha = alphaAgreement(*ourPicture, *theirPicture);
    row += ", alpha " + shareText(*alpha);
  }
  std::cout << "pixel table: " << row << "\n";
  EXPECT_LE(colours->share(), agreementShare) << row;
  if (alpha) {
    EXPECT_LE(alpha->share(), agreementShare) << row;
  }
}

INSTANTIATE_TEST_SUITE_P(Photos, CpuEngineUploadTest, ::testing::ValuesIn(photos()),
                         [](const auto& test) { return test.param.name; });

}  // namespace
