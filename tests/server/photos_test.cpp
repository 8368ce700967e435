// POST "/up" with the fake engine, on every platform: a turned photo reaches
// the engine upright and its result carries the photo's profile and EXIF
// (upright) in every range; results that are no results (black, transparent,
// not a PNG, cut short, of the wrong size, missing) are failures that say
// what happened, with the engine's last lines, and never "Готово"; lines
// that say the GPU's memory ran out put that on the board in plain words.

#include <gtest/gtest.h>

#include <fstream>

#include "jobs/photo_facts.h"
#include "jobs/upload.h"
#include "status/board.h"
#include "support/app.h"
#include "support/http_client.h"
#include "support/photo_fixtures.h"
#include "support/pictures.h"
#include "support/scratch.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

class PhotosTest : public support::AppSuite {
 protected:
  support::Answer upload(const std::string& name, const std::string& photo,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto request = support::uploadRequest({{"mode", "upscale"}}, {{"photo", name, photo}});
    for (auto& header : headers) request.headers.push_back(header);
    auto answer = support::request(app->port(), request);
    EXPECT_TRUE(support::waitForIdleBoard(app->port()));
    EXPECT_TRUE(support::entriesWithPrefix(app->tempDir(), jobFolderPrefix).empty());
    return answer;
  }
};

ReadAt readerOf(const std::string& bytes) {
  return [&bytes](std::uint64_t offset, std::span<char> into) -> Result<std::size_t> {
    if (offset >= bytes.size()) return std::size_t{0};
    return bytes.copy(into.data(), into.size(), static_cast<std::size_t>(offset));
  };
}

TEST_F(PhotosTest, TurnedPhotoGoesUprightAndItsMetadataComesBack) {
  folder->setEngineScript("args args.txt\nresult\n");
  std::string profile = iccProfile();
  // 8 × 6 stored, orientation 6: 6 × 8 upright.
  std::string photo = jpegWith(exifSegment(exifBlock(6)) + iccSegment(1, 1, profile));
  auto answer = upload("portrait.jpg", photo);
  ASSERT_TRUE(support::isPngOfSize(answer, 24, 32)) << answer.body;
  std::ifstream args(folder->engineDir() / "args.txt");
  std::string flag, input;
  std::getline(args, flag);
  std::getline(args, input);
  EXPECT_TRUE(input.ends_with("input.png")) << input;

  PhotoFacts carried = readPhotoFacts(readerOf(answer.body));
  EXPECT_EQ(carried.iccProfile, "");  // a PNG's profile comes as its colour chunk
  ASSERT_EQ(carried.colourChunks.size(), 1u);
  EXPECT_EQ(carried.colourChunks[0].type, "iCCP");
  EXPECT_EQ(carried.orientation, 1);
  EXPECT_EQ(carried.exif, exifUpright(exifBlock(6)));
  EXPECT_EQ(answer.header("content-length"), std::to_string(answer.body.size()));

  // A range of the answer is the same bytes.
  auto part = upload("portrait.jpg", photo, {{"Range", "bytes=30-99"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, answer.body.substr(30, 70));
  EXPECT_EQ(part.header("content-range"), "bytes 30-99/" + std::to_string(answer.body.size()));
}

TEST_F(PhotosTest, UprightPhotoGoesAsItCame) {
  folder->setEngineScript("args args.txt\nresult\n");
  std::string photo = jpegWith(exifSegment(exifBlock(1)));
  auto answer = upload("photo.jpg", photo);
  ASSERT_TRUE(support::isPngOfSize(answer, 32, 24));
  std::ifstream args(folder->engineDir() / "args.txt");
  std::string flag, input;
  std::getline(args, flag);
  std::getline(args, input);
  EXPECT_TRUE(input.ends_with("input.jpg")) << input;
}

TEST_F(PhotosTest, ResultsThatAreNoResults) {
  struct Case {
    std::string script;
    int status;
    std::string text;
  };
  const std::string wrongSize = std::string(wrongSizeResultText) + " 24 × 18 вместо 32 × 24.";
  const Case cases[] = {
      {"black", 500, std::string(blackResultText)},
      {"transparent", 500, std::string(transparentResultText)},
      {"garbage GIF89a", 500, std::string(incompleteResultText)},
      {"garbage", 500, std::string(incompleteResultText)},
      {"truncated", 500, std::string(incompleteResultText)},
      {"result 3", 500, wrongSize},
      {"print decode image input.png failed", 404, std::string(unreadablePhotoText)},
      {"", 404, std::string(noResultText)},
  };
  for (const auto& c : cases) {
    folder->setEngineScript("print 50.00%\n" + c.script + "\nprint last line\n");
    auto answer = upload("photo.png", support::makePng(8, 6));
    EXPECT_EQ(answer.status, c.status) << c.script;
    EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
    std::string lines = c.script.starts_with("print ") ? c.script.substr(6) + "\n" : "";
    EXPECT_EQ(answer.body, c.text + "\n50.00%\n" + lines + "last line\n") << c.script;
    std::string board = support::statusOf(app->port());
    EXPECT_EQ(board.find(stageDone), std::string::npos) << board;
  }
}

TEST_F(PhotosTest, OutOfGpuMemorySaysSoOnTheBoard) {
  folder->setEngineScript("print vkAllocateMemory failed -2\nprint 100.00%\nblack\n");
  auto answer = upload("photo.png", support::makePng(8, 6));
  EXPECT_EQ(answer.status, 500);
  std::string board = support::statusOf(app->port());
  EXPECT_NE(board.find("\"status\":\"" + std::string(gpuMemoryText) + "\""), std::string::npos)
      << board;
  EXPECT_NE(board.find("\"vkAllocateMemory failed -2\""), std::string::npos) << board;

  // A run that failed for it ends the same way; its answer keeps its form.
  folder->setEngineScript("print vkQueueSubmit failed -4\nexit 1\n");
  answer = upload("photo.png", support::makePng(8, 6));
  EXPECT_EQ(answer.body, "exit status 1\nvkQueueSubmit failed -4\n");
  board = support::statusOf(app->port());
  EXPECT_NE(board.find("\"status\":\"" + std::string(gpuMemoryText) + "\""), std::string::npos)
      << board;
}

}  // namespace
