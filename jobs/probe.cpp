#include "jobs/probe.h"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <stb_image_write.h>

#include "jobs/deadline.h"
#include "jobs/device_choice.h"
#include "jobs/engine.h"
#include "jobs/limits.h"
#include "platform/files.h"
#include "platform/process.h"
#include "status/json.h"
#include "status/patterns.h"

namespace fs = std::filesystem;

namespace {

constexpr int probeImageSide = 16;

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
Result<std::string> runProbe(std::stop_token stop) {
  Result<TempDir> probeDir = createEngineWorkDir(probeFolderPrefix);
  if (!probeDir) return probeDir.failure();
  fs::path image = probeDir->path() / "probe.png";
  if (Result<void> written = writeProbeImage(image); !written) return written.failure();

  Deadline deadline(std::move(stop), jobLimits().probeTime);
  Result<ProcessOptions> engine = engineCommand(
      {.input = image, .output = probeDir->path() / "out.png", .tile = 32}, EngineKind::gpu);
  if (!engine) return engine.failure();
  return runCollecting(*engine, deadline.token()).output;
}

// One probe at a time. Each start of the engine costs hundreds of MB for
// seconds, so requests that come while a probe runs wait for it and share
// its answer. The probe runs on the thread of the request that started it
// (the engine is bound to the thread that starts it) and is stopped only
// when every request that waits for it has gone, or at its time limit.
struct SharedProbe {
  std::stop_source stop;
  std::size_t waiting = 0;  // requests that still want the answer
  bool done = false;
  Result<std::string> output = std::string();
};

std::mutex probeLock;
std::condition_variable_any probeChanged;
std::shared_ptr<SharedProbe> currentProbe;  // the probe that runs, if one does

// Waits for the probe that runs, or starts one, and yields its output; null
// when the request went before the probe it waited for had ended.
std::optional<Result<std::string>> sharedProbeOutput(std::stop_token requestStop) {
  std::unique_lock held(probeLock);
  // A probe that everyone has left is being stopped: the next one starts
  // after it ends, never beside it.
  probeChanged.wait(held, requestStop,
                    [] { return !currentProbe || !currentProbe->stop.stop_requested(); });
  if (requestStop.stop_requested()) return std::nullopt;
  const bool starts = !currentProbe;
  if (starts) currentProbe = std::make_shared<SharedProbe>();
  std::shared_ptr<SharedProbe> probe = currentProbe;
  ++probe->waiting;
  held.unlock();
  // Runs once, if the client goes: the last one to leave stops the probe.
  bool left = false;  // guarded by probeLock
  std::stop_callback onLeave(requestStop, [&probe, &left] {
    std::lock_guard leaving(probeLock);
    left = true;
    if (!probe->done && --probe->waiting == 0) probe->stop.request_stop();
    probeChanged.notify_all();
  });

  if (starts) {
    Result<std::string> output = runProbe(probe->stop.get_token());
    std::lock_guard done(probeLock);
    probe->output = output;
    probe->done = true;
    currentProbe.reset();
    probeChanged.notify_all();
    return output;
  }
  held.lock();
  // Woken by onLeave itself, not by the stop: a wait on the stop token can
  // return while the stopping thread has yet to run onLeave, and a callback
  // destroyed before it runs never runs, so this request would never count
  // as gone and the probe would run to its time limit.
  probeChanged.wait(held, [&] { return probe->done || left; });
  std::optional<Result<std::string>> output;
  if (probe->done) output = probe->output;
  // Unlocked before onLeave goes: its callback may be waiting for the lock.
  held.unlock();
  return output;
}

// The device list, a JSON array of {"id", "name"} objects: the real
// engine's devices, one entry per index, named by its first line, in the
// order in which the indexes first appear; then the processor, when our
// engine is installed. A software device says so in its name.
std::string deviceListJson(std::string_view output, bool withProcessor,
                           const std::vector<std::string>& software) {
  std::unordered_set<std::string_view> seen;
  std::string json = "[";
  auto entry = [&json](std::string_view id, std::string_view name) {
    if (json.size() > 1) json += ',';
    json += "{\"id\":";
    appendJsonString(json, id);
    json += ",\"name\":";
    appendJsonString(json, name);
    json += '}';
  };
  for (const DeviceMatch& device : devicePattern.findAll(output))
    if (seen.insert(device.index).second) entry(device.index, deviceName(device.name, software));
  if (withProcessor) entry(cpuDevice, processorName());
  json += "]\n";
  return json;
}

}  // namespace

void devices(http::Request& req, http::Response& res) {
  const bool real = !engineMissing("0"), ours = !engineMissing(cpuDevice);
  if (!real && !ours) {
    // The page takes any failure status as "no engine"; the body keeps the
    // list's shape for callers that read it anyway.
    http::sendError(res, 503, "[]");
    return;
  }
  std::string output;
  if (real) {
    std::optional<Result<std::string>> shared = sharedProbeOutput(req.stopToken());
    if (!shared) return;  // the client has gone; nobody reads an answer
    if (!*shared) {
      http::sendError(res, 500, shared->error());
      return;
    }
    output = std::move(**shared);
  }
  std::vector<std::string> software;
  if (real) {
    // The engine names its devices without their kind; the device check knows it.
    if (std::optional<std::string> check = deviceCheck(req.stopToken()))
      software = softwareDevices(*check);
  }
  res.setHeader("Content-Type", "application/json");
  http::send(res, 200, deviceListJson(output, ours, software));
}
