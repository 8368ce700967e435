// POST "/up" with the fake engine, on every platform: a turned photo reaches
// the engine upright and its result carries the photo's profile and EXIF
// (upright) in every range; results that are no results (black, transparent,
// not a PNG, cut short, of the wrong size, missing) are failures that say
// what happened, with the engine's last lines, and never "Готово", as are
// results that a standard reader would refuse; damaged and hostile photos
// are refused before the engine runs; lines that say the GPU's memory ran
// out put that on the board in plain words.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "jobs/upload.h"
#include "photo/photo_facts.h"
#include "status/board.h"
#include "support/app.h"
#include "support/http_client.h"
#include "support/photo_fixtures.h"
#include "support/pictures.h"
#include "support/scratch.h"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

// Posts photos to the running app and checks what comes back, what the fake engine was given and
// what the board says. A test writes the engine's script first, then uploads, and only then reads
// the answer, the files the script left in the engine's folder, or the board. The upload helper
// returns once the board is idle and no job folder remains, so the board read afterwards belongs
// to a finished job and one upload can't disturb the next. Its checks are non-fatal because
// gtest's fatal ones can't be used in a function that returns a value.
class PhotosTest : public support::AppSuite {
 protected:
  support::Answer upload(const std::string& name, const std::string& photo,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto request = support::uploadRequest({{"mode", "upscale"}}, {{"photo", name, photo}});
    // Appended after the form is built, so a caller can add a header such as Range without
    // touching the upload itself.
    for (auto& header : headers) request.headers.push_back(header);
    auto answer = support::request(app->port(), request);
    EXPECT_TRUE(support::waitForIdleBoard(app->port()));
    EXPECT_TRUE(support::entriesWithPrefix(app->tempDir(), jobFolderPrefix).empty());
    return answer;
  }
};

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

  PhotoFacts carried = readPhotoFacts(bytesReadAt(answer.body));
  EXPECT_EQ(carried.iccProfile, "");  // a PNG's profile comes as its colour chunk
  ASSERT_EQ(carried.colourChunks.size(), 1u);
  EXPECT_EQ(carried.colourChunks[0].type, "iCCP");
  EXPECT_EQ(carried.orientation, 1);
  EXPECT_EQ(carried.exif, exifUpright(exifBlock(6)));
  EXPECT_EQ(answer.header("content-length"), std::to_string(answer.body.size()));

  // The same photo answers the same bytes, a "Range" or not: an upload's
  // answer is never cut (ranges across the carried chunks are served to a
  // GET only: serve_file_test).
  auto again = upload("portrait.jpg", photo, {{"Range", "bytes=30-99"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, answer.body);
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
  // With orientation 1 there is nothing to turn, and the engine gets a file that is still a JPEG.
  EXPECT_TRUE(input.ends_with("input.jpg")) << input;
}

TEST_F(PhotosTest, ResultsThatAreNoResults) {
  struct Case {
    std::string script;
    int status;
    std::string text;
  };
  // The photo is 8 × 6, so 32 × 24 is expected; the script's "result 3" enlarges three times and
  // gives 24 × 18.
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
    // Each script prints a line before and after its own step, so the answer must carry the
    // engine's output from both sides of the failure.
    folder->setEngineScript("print 50.00%\n" + c.script + "\nprint last line\n");
    auto answer = upload("photo.png", support::makePng(8, 6));
    EXPECT_EQ(answer.status, c.status) << c.script;
    EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
    // Only a "print" step adds a line of its own to the output; dropping the six characters of
    // "print " leaves the text it printed.
    std::string lines = c.script.starts_with("print ") ? c.script.substr(6) + "\n" : "";
    EXPECT_EQ(answer.body, c.text + "\n50.00%\n" + lines + "last line\n") << c.script;
    std::string board = support::statusOf(app->port());
    EXPECT_EQ(board.find(stageDone), std::string::npos) << board;
  }
}

// The fake engine's script line that writes these bytes as the result.
std::string writesResult(std::string_view bytes) {
  // Escapes keep the whole file on one script line, even where its bytes are zeros or line breaks.
  std::string line = "garbage ";
  // The byte must be unsigned: a negative char would widen to something like ffffff89 and be cut
  // to the wrong digits. 0x89 gives \x89, four characters and the closing zero, which fills the
  // buffer exactly.
  for (unsigned char byte : bytes) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", byte);
    line += hex;
  }
  return line;
}

TEST_F(PhotosTest, DamagedResultsAreNoResults) {
  // Each of the size the photo asks for (8 × 6 → 32 × 24), damaged.
  std::string rows;
  // A row is one filter byte, here 0, and 32 pixels of three bytes: 97 bytes. That is why the
  // first 97 bytes make the one-row case, and replacing byte 0 changes the first row's filter.
  for (int y = 0; y < 24; ++y) rows += '\0' + std::string(32 * 3, '\x40');
  std::string good = pngWith(32, 24, 8, 2, {}, rows);
  const std::pair<std::string, std::string> cases[] = {
      {"IDAT CRC", withBadCrc(good, "IDAT")},
      {"IHDR CRC", withBadCrc(good, "IHDR")},
      {"1 of 24 rows", pngWith(32, 24, 8, 2, {}, rows.substr(0, 97))},
      {"twice the rows", pngWith(32, 24, 8, 2, {}, rows + rows)},
      {"colour type 7", pngWith(32, 24, 8, 7, {}, rows)},
      {"bit depth 3", pngWith(32, 24, 3, 2, {}, rows)},
      {"a palette without PLTE", pngWith(32, 24, 8, 3, {}, rows)},
      {"row filter 7", pngWith(32, 24, 8, 2, {}, "\x07" + rows.substr(1))},
  };
  // The undamaged file has to pass by the same route first; otherwise the refusals below could
  // come from the fixture or the script instead of the damage.
  folder->setEngineScript(writesResult(good) + "\n");
  ASSERT_TRUE(support::isPngOfSize(upload("photo.png", support::makePng(8, 6)), 32, 24));
  for (const auto& [name, result] : cases) {
    folder->setEngineScript(writesResult(result) + "\n");
    auto answer = upload("photo.png", support::makePng(8, 6));
    EXPECT_EQ(answer.status, 500) << name;
    // This engine prints nothing, so the message is followed by an empty list of lines.
    EXPECT_EQ(answer.body, std::string(incompleteResultText) + "\n\n") << name;
    std::string board = support::statusOf(app->port());
    EXPECT_EQ(board.find(stageDone), std::string::npos) << name << ": " << board;
  }
}

TEST_F(PhotosTest, DamagedAndHostilePhotosAreRefusedBeforeTheEngine) {
  std::string rgbRows;
  for (int y = 0; y < 24; ++y) rgbRows += '\0' + std::string(16 * 3, '\x40');
  std::string turned = exifBlock(6);
  std::string jpeg = support::makeJpeg(24, 16);
  // A 16 × 16 picture needs 784 bytes; this unpacks to 256 MiB.
  std::string bomb = deflatedZeros(std::uint64_t{256} << 20);
  // A progressive JPEG cut inside its last scan and given a new end marker:
  // decoders show it with the rest of that scan's refinement missing.
  std::string progressive =
      support::readFile(support::samplePhotosDir / "progressive-420-restart.jpg");
  std::size_t lastScan = progressive.rfind("\xff\xda");
  std::size_t scanHeader =
      std::uint8_t(progressive[lastScan + 2]) << 8 | std::uint8_t(progressive[lastScan + 3]);
  std::string progressiveCut = progressive.substr(0, lastScan + 2 + scanHeader + 10) + "\xff\xd9";
  struct Case {
    std::string name;
    std::string file;
    std::string bytes;
  };
  const Case cases[] = {
      {"1 × 1 PNG, turned, data of the reserved block type", "tiny.png",
       pngWithData(1, 1, 8, 2, {{"eXIf", turned}}, reservedBlockStream())},
      {"1 × 1 PNG, upright, data of the reserved block type", "tiny.png",
       pngWithData(1, 1, 8, 2, {}, reservedBlockStream())},
      {"16 × 16 PNG, turned, data inflating to 256 MiB", "bomb.png",
       pngWithData(16, 16, 8, 2, {{"eXIf", turned}}, bomb)},
      {"16 × 16 PNG, upright, data inflating to 256 MiB", "bomb.png",
       pngWithData(16, 16, 8, 2, {}, bomb)},
      {"PNG, turned, 1 of 24 rows", "short.png",
       pngWith(16, 24, 8, 2, {{"eXIf", turned}}, rgbRows.substr(0, 49))},
      {"PNG claiming 6000 × 4000 over 16 × 24 of data", "claim.png",
       pngWith(6000, 4000, 8, 2, {}, rgbRows)},
      {"JPEG of 8 × 8 claiming 6000 × 4000, turned", "claim.jpg",
       jpegClaiming(6000, 4000, exifSegment(turned))},
      {"JPEG cut in its scan, turned", "cut.jpg",
       jpegWith(exifSegment(turned), 24, 16).substr(0, jpeg.size() - 20)},
      {"JPEG cut in its scan, upright", "cut.jpg", jpeg.substr(0, jpeg.size() - 20)},
      {"JPEG without its end-of-image marker", "open.jpg", jpeg.substr(0, jpeg.size() - 2)},
      {"progressive JPEG cut in its last scan, with an end marker, upright", "cut.jpg",
       progressiveCut},
      {"progressive JPEG cut in its last scan, with an end marker, turned", "cut.jpg",
       std::string(progressiveCut).insert(2, exifSegment(turned))},
      {"PNG without IEND", "open.png",
       support::makePng(24, 16).substr(0, support::makePng(24, 16).size() - 12)},
  };
  for (const auto& c : cases) {
    folder->setEngineScript("args ran.txt\nresult\n");
    fs::remove(folder->engineDir() / "ran.txt");
    auto answer = upload(c.file, c.bytes);
    EXPECT_EQ(answer.status, 400) << c.name;
    EXPECT_EQ(answer.body, std::string(damagedPhotoText) + "\n") << c.name;
    EXPECT_FALSE(fs::exists(folder->engineDir() / "ran.txt")) << c.name << ": the engine ran";
    std::string board = support::statusOf(app->port());
    EXPECT_NE(board.find(stagePreparing), std::string::npos) << c.name << ": " << board;
  }
  // A photo with 10 MB of fill bytes after its start is whole, and runs.
  folder->setEngineScript("result\n");
  std::string filled = jpeg;
  filled.insert(2, std::string(10 << 20, '\xff'));
  EXPECT_TRUE(support::isPngOfSize(upload("filled.jpg", filled), 96, 64));
  // Whole, the progressive photo runs, turned too.
  EXPECT_TRUE(support::isPngOfSize(upload("whole.jpg", progressive), 4 * 37, 4 * 29));
  EXPECT_TRUE(support::isPngOfSize(
      upload("whole.jpg", std::string(progressive).insert(2, exifSegment(turned))), 4 * 29,
      4 * 37));
}

TEST_F(PhotosTest, PhotosBrowsersShowAreTakenOrToldWhatToDo) {
  const fs::path encoders = support::samplePhotosDir / "encoders";
  std::string png = support::readFile(encoders / "magick-rgb.png");
  // A broken checksum that browsers pass over: taken, and run.
  folder->setEngineScript("result\n");
  EXPECT_TRUE(support::isPngOfSize(upload("crc.png", withBadCrc(png, "IDAT")), 128, 88));
  // Arithmetic coding, which browsers show and the decoders cannot read: the
  // answer says so, and what to do, before the engine runs.
  for (const char* name : {"cjpeg-arithmetic.jpg", "cjpeg-arithmetic-progressive.jpg"}) {
    folder->setEngineScript("args ran.txt\nresult\n");
    fs::remove(folder->engineDir() / "ran.txt");
    auto answer = upload(name, support::readFile(encoders / name));
    EXPECT_EQ(answer.status, 400) << name;
    EXPECT_EQ(answer.body, std::string(arithmeticPhotoText) + "\n") << name;
    EXPECT_FALSE(fs::exists(folder->engineDir() / "ran.txt")) << name << ": the engine ran";
  }
}

TEST_F(PhotosTest, OutOfGpuMemorySaysSoOnTheBoard) {
  // The engine goes on to 100% and writes a black picture, so the memory message has to outlast
  // later progress and a failure of another kind.
  folder->setEngineScript("print vkAllocateMemory failed -2\nprint 100.00%\nblack\n");
  auto answer = upload("photo.png", support::makePng(8, 6));
  EXPECT_EQ(answer.status, 500);
  std::string board = support::statusOf(app->port());
  // The quotes on both sides make this the whole status, not a part of a longer one; the engine's
  // own line is looked for separately below.
  EXPECT_NE(board.find("\"status\":\"" + std::string(gpuMemoryText) + "\""), std::string::npos)
      << board;
  EXPECT_NE(board.find("\"vkAllocateMemory failed -2\""), std::string::npos) << board;

  // A run that failed for it ends the same way; its answer keeps its form.
  folder->setEngineScript("print vkQueueSubmit failed -4\nexit 1\n");
  answer = upload("photo.png", support::makePng(8, 6));
  // The answer gives the exit status and the engine's lines only; the plain-words message appears
  // on the board.
  EXPECT_EQ(answer.body, "exit status 1\nvkQueueSubmit failed -4\n");
  board = support::statusOf(app->port());
  EXPECT_NE(board.find("\"status\":\"" + std::string(gpuMemoryText) + "\""), std::string::npos)
      << board;
}

}  // namespace
