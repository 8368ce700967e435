// nalumir-cpu: our engine for machines without a GPU. It takes the GPU
// engine's command line, reads the same model files, writes the result PNG
// where -o says, prints the share of the work done on standard error at most
// once a second (counting up, never 100 %), and exits with status 0 only
// when the whole result is written. When memory runs out, wherever that
// happens, it removes what it wrote of the result, says so in one line and
// exits with outOfMemoryStatus, so the tool can try a smaller tile.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "cpu_engine/model/model.h"
#include "cpu_engine/network/staged_network.h"
#include "cpu_engine/network/threads.h"
#include "cpu_engine/program/arguments.h"
#include "cpu_engine/program/command_line.h"
#include "cpu_engine/program/upscale.h"
#include "photo/upright.h"
#include "platform/files.h"

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

// The result file while it is being written, and the tile it is written
// with: what running out of memory removes and names. Set before the work
// starts, read by the terminate handler on whichever thread ran out.
std::filesystem::path resultInProgress;
int tileInUse = 0;

[[noreturn]] void outOfMemory() {
  std::error_code ignored;
  if (!resultInProgress.empty()) std::filesystem::remove(resultInProgress, ignored);
  std::fprintf(stderr, "%.*s%d\n", static_cast<int>(outOfMemoryLine.size()), outOfMemoryLine.data(),
               tileInUse);
  std::fflush(stderr);
  std::_Exit(outOfMemoryStatus);
}

// A worker thread that runs out of memory ends in std::terminate, with the
// exception still current: that too is out of memory, not a crash.
[[noreturn]] void onTerminate() {
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
      outOfMemory();
    } catch (...) {
    }
  }
  std::abort();
}

// The libraries report a failed allocation as an error with this code.
bool ranOutOfMemory(const Error& failure) {
  return failure.code == std::errc::not_enough_memory;
}

// The photo as 8-bit RGB, or RGBA where it has transparency.
Picture8 plainPicture(const DecodedPhoto& decoded) {
  Picture8 picture;
  picture.width = decoded.width;
  picture.height = decoded.height;
  int stored = decoded.channels;
  picture.channels = stored == 2 || stored == 4 ? 4 : 3;
  bool gray = stored <= 2;
  std::size_t pixels = std::size_t(decoded.width) * decoded.height;
  picture.bytes.resize(pixels * picture.channels);
  const unsigned char* from = decoded.pixels.get();
  unsigned char* to = picture.bytes.data();
  for (std::size_t i = 0; i < pixels; ++i, from += stored, to += picture.channels) {
    to[0] = from[0];
    to[1] = from[gray ? 0 : 1];
    to[2] = from[gray ? 0 : 2];
    if (picture.channels == 4) to[3] = from[stored - 1];
  }
  return picture;
}

// A line when the share done, as printed, has grown, and a second has
// passed since the last: the page polls twice a second and keeps the last
// 80 lines, which would otherwise hold nothing but the latest figures (a
// photo of 1 MP grows by a hundredth of a percent thousands of times).
class ProgressLines {
 public:
  void operator()(double done) {
    int hundredths = static_cast<int>(done * 10000);
    auto now = std::chrono::steady_clock::now();
    if (hundredths <= printed_ || (printed_ >= 0 && now - printedAt_ < std::chrono::seconds(1)))
      return;
    printed_ = hundredths;
    printedAt_ = now;
    std::fprintf(stderr, "%d.%02d%%\n", hundredths / 100, hundredths % 100);
    std::fflush(stderr);
  }

 private:
  int printed_ = -1;
  std::chrono::steady_clock::time_point printedAt_;
};

int upscale(const EngineRequest& request) {
  auto model = loadModel(request.models, request.model);
  if (!model) return fail(model.error());
  if (model->scale != request.scale)
    return fail("the model enlarges " + std::to_string(model->scale) + " times, not " +
                std::to_string(request.scale));
  auto network = StagedNetwork::create(*model);
  if (!network) return fail(network.error());
  auto decoded = decodePhoto(request.input);
  if (!decoded) return fail(decoded.error());
  Picture8 photo = plainPicture(*decoded);
  decoded->pixels.reset();

  TileNetwork stages = network->forTiles();
  int scale = stages.scale;
  Tiling tiling = tilingFor(request.tile, request.tta, photo, scale);
  tileInUse = tiling.tile;
  resultInProgress = request.output;
  Upscaler upscaler(photo, tiling, std::move(stages), ProgressLines{});
  ImageSize size{static_cast<std::uint32_t>(photo.width * scale),
                 static_cast<std::uint32_t>(photo.height * scale)};
  std::size_t rowBytes = std::size_t(size.width) * photo.channels;
  std::optional<Error> failure;
  auto rows = [&](std::uint32_t y, unsigned char* to) {
    int row = static_cast<int>(y);
    if (!failure && row >= upscaler.bandTop() + upscaler.bandRows()) {
      if (auto band = upscaler.nextBand(); !band) failure = band.failure();
    }
    // After a failure the rest is written blank, and the file removed.
    if (failure) {
      std::memset(to, 0, rowBytes);
      return;
    }
    std::memcpy(to, upscaler.row(row), rowBytes);
  };
  auto written = writePng(request.output, size, photo.channels, rows);
  if (!written && !failure) failure = written.failure();
  if (failure) {
    if (ranOutOfMemory(*failure)) outOfMemory();
    std::error_code ignored;
    std::filesystem::remove(request.output, ignored);
    return fail(failure->text);
  }
  resultInProgress.clear();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  shareTheMachine(argv);
  std::set_terminate(onTerminate);
  std::vector<std::string> items = programArguments(argc, argv);
  auto request = parseArguments(items);
  if (!request) {
    std::fprintf(stderr, "%s\n%s", request.error().c_str(), usage().c_str());
    return 2;
  }
  try {
    return upscale(*request);
  } catch (const std::bad_alloc&) {
    outOfMemory();
  }
}
