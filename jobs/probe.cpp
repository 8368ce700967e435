#include "jobs/probe.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <stb_image_write.h>

#include "jobs/engine.h"
#include "jobs/limits.h"
#include "platform/files.h"
#include "platform/process.h"
#include "status/json.h"
#include "status/patterns.h"

namespace fs = std::filesystem;

namespace {

constexpr int probeImageSide = 16;

// A stop signal raised when the request is cancelled or when the time is
// up, whichever comes first. The watchdog thread is woken and joined when
// this goes out of scope.
class Deadline {
 public:
  Deadline(std::stop_token requestStop, std::chrono::steady_clock::duration limit)
      : onRequestStop_(std::move(requestStop), StopSource{source_}),
        watchdog_([this, limit](std::stop_token released) {
          std::mutex lock;
          std::unique_lock held(lock);
          std::condition_variable_any wake;
          wake.wait_for(held, released, limit, [] { return false; });
          if (!released.stop_requested()) source_.request_stop();
        }) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  struct StopSource {
    std::stop_source& source;
    void operator()() const { source.request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<StopSource> onRequestStop_;
  std::jthread watchdog_;  // last: stopped and joined first
};

// 16 × 16 transparent black, RGBA, as PNG. Failures are left to the engine,
// which then cannot read its input and says so.
Result<void> writeProbeImage(const fs::path& path) {
  Result<File> file = File::create(path, File::Create::truncate);
  if (!file) return file.failure();
  std::vector<unsigned char> pixels(probeImageSide * probeImageSide * 4, 0);
  std::string png;
  stbi_write_png_to_func(
      [](void* context, void* data, int size) {
        static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                                   static_cast<std::size_t>(size));
      },
      &png, probeImageSide, probeImageSide, 4, pixels.data(), probeImageSide * 4);
  (void)file->writeAll(png);
  (void)file->close();
  return {};
}

// Runs the engine once on the probe image in a folder of its own, which is
// gone again when this returns. The value is everything the engine printed,
// however the run ended.
Result<std::string> runProbe(std::stop_token requestStop) {
  Result<TempDir> probeDir = createEngineWorkDir("nalumir-gpu-");
  if (!probeDir) return probeDir.failure();
  fs::path image = probeDir->path() / "probe.png";
  if (Result<void> written = writeProbeImage(image); !written) return written.failure();

  Deadline deadline(std::move(requestStop), jobLimits().probeTime);
  Result<ProcessOptions> engine =
      engineCommand({.input = image, .output = probeDir->path() / "out.png", .tile = "32"});
  if (!engine) return engine.failure();
  return runCollecting(*engine, deadline.token()).output;
}

// The DeviceEntry array: one entry per index, named by its first line, in
// the order in which the indexes first appear.
std::string deviceListJson(std::string_view output) {
  std::unordered_set<std::string_view> seen;
  std::string json = "[";
  for (const DeviceMatch& device : devicePattern.findAll(output)) {
    if (!seen.insert(device.index).second) continue;
    if (json.size() > 1) json += ',';
    json += "{\"id\":";
    appendJsonString(json, device.index);
    json += ",\"name\":";
    appendJsonString(json, device.name);
    json += '}';
  }
  json += "]\n";
  return json;
}

}  // namespace

void devices(http::Request& req, http::Response& res) {
  if (!pathStatus(enginePath())) {
    // The page takes any failure status as "no engine"; the body keeps the
    // list's shape for callers that read it anyway.
    http::sendError(res, 503, "[]");
    return;
  }
  Result<std::string> output = runProbe(req.stopToken());
  if (!output) {
    http::sendError(res, 500, output.error());
    return;
  }
  res.setHeader("Content-Type", "application/json");
  http::send(res, 200, deviceListJson(*output));
}
