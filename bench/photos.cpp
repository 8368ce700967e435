// What the tool's care for photos costs, beside what the engine costs. It
// times turning a 24 MP JPEG with EXIF orientation 6 upright (decode, turn,
// encode) with each PNG encoding in question, against the engine's time for
// the same photo; serving a 384 MP result with the photo's chunks after its
// IHDR, against serving it as it is; and judging that result (whole, of its
// size, visible, every chunk and row checked) on a picture and on an
// all-black one, which makes the photo be decoded; and reading hostile
// photos (150 MB of fill bytes, millions of segments, a cut scan) as an
// upload reads them before refusing or taking them.
// Usage: photos-bench FOLDER (scratch space for about 1.5 GB of files).

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <stb_image_write.h>

#include "http/serve_file.h"
#include "photo/image_info.h"
#include "photo/photo_check.h"
#include "photo/photo_facts.h"
#include "photo/result_check.h"
#include "photo/upright.h"

namespace fs = std::filesystem;

namespace {

// Seconds a 32-pixel tile takes the engine on Mesa's lavapipe (2 cores),
// measured; a megapixel is 1,024 such tiles.
constexpr double lavapipeSecondsPerTile = 5.0;
constexpr double lavapipeSecondsPerMegapixel = lavapipeSecondsPerTile * 1024;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class F>
double timed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return secondsSince(start);
}

// A photo's texture: a smooth scene with sensor noise, which is what makes
// real photos compress as they do.
void sceneRow(std::uint32_t y, std::uint32_t width, unsigned char* row, std::minstd_rand& noise) {
  for (std::uint32_t x = 0; x < width; ++x)
    for (int c = 0; c < 3; ++c) {
      int value = 60 + static_cast<int>((x * 97 / width + y * 71 / 4000 + c * 30) % 140) +
                  static_cast<int>(noise() % 9) - 4;
      row[x * 3 + c] = static_cast<unsigned char>(value);
    }
}

class Discard : public http::Response {
 public:
  void setHeader(std::string_view, std::string_view) override {}
  Result<void> writeHead(int, std::uint64_t length) override {
    promised = length;
    return {};
  }
  Result<void> write(std::string_view bytes) override {
    written += bytes.size();
    return {};
  }
  void closeAfterAnswer() override {}
  std::uint64_t promised = 0, written = 0;
};

class NoRequest : public http::Request {
 public:
  std::optional<std::string> header(std::string_view) const override { return std::nullopt; }
  std::size_t headerCount(std::string_view) const override { return 0; }
  Result<std::size_t> readBody(std::span<char>) override { return std::size_t{0}; }
  std::stop_token stopToken() override { return {}; }
};

void append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<std::size_t>(size));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: photos-bench FOLDER\n");
    return 2;
  }
  fs::path dir = argv[1];
  std::minstd_rand noise(7);

  // ---- 1. A 24 MP portrait shot, stored landscape with orientation 6.
  const int width = 6000, height = 4000;
  std::vector<unsigned char> pixels(std::size_t(width) * height * 3);
  for (int y = 0; y < height; ++y)
    sceneRow(static_cast<std::uint32_t>(y), width, pixels.data() + std::size_t(y) * width * 3,
             noise);
  std::string jpeg;
  stbi_write_jpg_to_func(append, &jpeg, width, height, 3, pixels.data(), 92);
  std::string tiff =
      std::string("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0", 26);
  std::string exif = std::string("Exif\0\0", 6) + tiff;
  std::string app1 = std::string("\xff\xe1", 2) + static_cast<char>((exif.size() + 2) >> 8) +
                     static_cast<char>((exif.size() + 2) & 0xff) + exif;
  // And a profile, as a camera's Adobe RGB or a phone's Display P3 would come.
  std::string profile(3144, 'p');
  profile.replace(0, 4, std::string("\0\0\x0c\x48", 4));
  profile.replace(16, 4, "RGB ");
  profile.replace(36, 4, "acsp");
  std::string icc = std::string("ICC_PROFILE\0\x01\x01", 14) + profile;
  std::string app2 = std::string("\xff\xe2", 2) + static_cast<char>((icc.size() + 2) >> 8) +
                     static_cast<char>((icc.size() + 2) & 0xff) + icc;
  jpeg.insert(2, app1 + app2);
  fs::path photo = dir / "photo.jpg";
  {
    auto file = File::create(photo, File::Create::truncate);
    if (!file || !file->writeAll(jpeg)) return 1;
  }
  std::printf("24 MP photo: %d x %d JPEG, %.1f MB, EXIF orientation 6\n", width, height,
              double(jpeg.size()) / 1e6);
  PhotoFacts facts;
  double factsTime = timed([&] {
    auto file = File::openRead(photo);
    facts = readPhotoFacts(*file);
  });
  std::printf("  metadata read: %.4f s (orientation %d)\n", factsTime, facts.orientation);
  double checkTime = timed([&] {
    auto file = File::openRead(photo);
    if (!checkPhotoWhole(*file, facts)) std::printf("  the photo is taken for damaged!\n");
  });
  std::printf("  check that its picture is whole (every block of its scan): %.2f s\n", checkTime);
  double decodeTime = timed([&] { (void)decodePhoto(photo); });
  std::printf("  decode alone: %.2f s\n", decodeTime);
  std::printf("  %-28s %9s %9s\n", "encoding (zlib level, filter)", "seconds", "MB");
  const PngEncoding shipped{};
  const PngEncoding encodings[] = {{1, 0}, {1, 1}, {1, 2}, {1, 4}, {3, 2}, {6, 2}, {6, 4}};
  double shippedTime = 0;
  for (const auto& encoding : encodings) {
    fs::path out = dir / "upright.png";
    double seconds = timed([&] { (void)writeUpright(photo, facts.orientation, out, encoding); });
    bool isShipped = encoding.level == shipped.level && encoding.filter == shipped.filter;
    if (isShipped) shippedTime = seconds;
    std::printf("  level %d, filter %d%-14s %9.2f %9.1f\n", encoding.level, encoding.filter,
                isShipped ? " (shipped)" : "", seconds, double(fs::file_size(out)) / 1e6);
  }
  double engineSeconds = lavapipeSecondsPerMegapixel * 24;
  std::printf(
      "  conversion %.2f s = %.3f s per MP; the engine on lavapipe: %.0f s per MP (measured "
      "%.0f s a 32-px tile), %.0f s for this photo: the conversion is %.5f%% of it\n",
      shippedTime, shippedTime / 24, lavapipeSecondsPerMegapixel, lavapipeSecondsPerTile,
      engineSeconds, 100 * shippedTime / engineSeconds);

  // ---- 2 and 3. A 384 MP result, as the engine would write it, and a black one.
  const ImageSize big{24000, 16000};
  fs::path result = dir / "result.png", black = dir / "black.png";
  double writeTime = timed([&] {
    (void)writePng(result, big, 3, [&](std::uint32_t y, unsigned char* row) {
      sceneRow(y / 4, big.width, row, noise);
    });
    (void)writePng(black, big, 3, [&](std::uint32_t, unsigned char* row) {
      std::fill(row, row + big.width * 3, 0);
    });
  });
  std::printf("\n384 MP result: %u x %u, %.0f MB (black: %.1f MB), written in %.0f s\n", big.width,
              big.height, double(fs::file_size(result)) / 1e6, double(fs::file_size(black)) / 1e6,
              writeTime);

  ResultVerdict verdict = *checkResult(result, big, photo);
  std::string chunks = metadataChunks(facts);
  for (int round = 0; round < 2; ++round) {
    NoRequest request;
    Discard plain, carried;
    double plainTime = timed([&] { http::serveFile(request, plain, result); });
    auto pieces = resultWithChunks(*verdict.png, chunks);
    double carriedTime = timed([&] { http::serveFile(request, carried, result, pieces); });
    std::printf(
        "  served as it is: %.2f s; with %zu bytes of chunks: %.2f s (%+.1f%%), %llu bytes as "
        "promised: %s\n",
        plainTime, chunks.size(), carriedTime, 100 * (carriedTime - plainTime) / plainTime,
        static_cast<unsigned long long>(carried.written),
        carried.written == carried.promised ? "yes" : "NO");
  }
  double judgeTime = timed([&] { verdict = *checkResult(result, big, photo); });
  ResultVerdict blackVerdict;
  double blackTime = timed([&] { blackVerdict = *checkResult(black, big, photo); });
  double resultEngine = lavapipeSecondsPerMegapixel * 24;
  std::printf(
      "  check of a picture: %.3f s (fault %d); of a black one, read to its end and the "
      "photo decoded: %.2f s (fault %d)\n",
      judgeTime, static_cast<int>(verdict.fault), blackTime, static_cast<int>(blackVerdict.fault));
  std::printf("  beside the engine's %.0f s for that result on lavapipe: %.5f%% and %.5f%%\n",
              resultEngine, 100 * judgeTime / resultEngine, 100 * blackTime / resultEngine);
  fs::remove(result);
  fs::remove(black);

  // ---- Hostile photos: what reading them costs before they are refused.
  std::printf("\nHostile photos, read as an upload is (size, metadata, whole picture):\n");
  auto readAsUploaded = [&](const std::string& name, const std::string& bytes) {
    fs::path path = dir / name;
    {
      auto file = File::create(path, File::Create::truncate);
      if (!file || !file->writeAll(bytes)) return;
    }
    bool whole = false;
    double seconds = timed([&] {
      auto file = File::openRead(path);
      (void)readImageSize(*file);
      PhotoFacts hostileFacts = readPhotoFacts(*file);
      whole = checkPhotoWhole(*file, hostileFacts).ok();
    });
    std::printf("  %-52s %7.1f MB %7.3f s  %s\n", name.c_str(), double(bytes.size()) / 1e6, seconds,
                whole ? "whole" : "refused");
    fs::remove(path);
  };
  std::string small;
  stbi_write_jpg_to_func(append, &small, 64, 48, 3, pixels.data(), 92);
  readAsUploaded("JPEG with 150 MB of fill bytes after its start",
                 std::string(small).insert(2, std::string(150'000'000, '\xff')));
  readAsUploaded("JPEG with 150 MB of stray bytes before its tables",
                 std::string(small).insert(2, std::string(150'000'000, '\x17')));
  std::string comments;
  for (int i = 0; i < 37'000'000; ++i) comments += std::string("\xff\xfe\x00\x02", 4);
  readAsUploaded("JPEG with 37 million empty comments", std::string(small).insert(2, comments));
  readAsUploaded("24 MP JPEG cut in the middle of its scan", jpeg.substr(0, jpeg.size() / 2));
  return 0;
}
