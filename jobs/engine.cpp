#include "jobs/engine.h"

#include "platform/engine_names.h"
#include "platform/files.h"

#include <optional>
#include <system_error>

namespace {
std::filesystem::path currentAppDir = ".";
}  // namespace

const std::filesystem::path& appDir() {
  return currentAppDir;
}

void setAppDir(std::filesystem::path dir) {
  currentAppDir = std::move(dir);
}

std::filesystem::path engineDir() {
  return appDir() / "engine";
}

std::filesystem::path enginePath() {
  return engineDir() / engineFileName;
}

std::filesystem::path modelsDir() {
  return engineDir() / "models";
}

std::filesystem::path cpuEnginePath() {
  return appDir() / cpuEngineFileName;
}

std::string_view engineMissingMessage() {
  return engineMissingText;
}

namespace {

std::optional<std::string> realEngineMissing() {
  if (!pathStatus(enginePath())) return std::string(engineMissingText);
  return std::nullopt;
}

std::optional<std::string> cpuEngineMissing() {
  if (!pathStatus(cpuEnginePath()))
    return "Движок для процессора не установлен: нет " + std::string(cpuEngineFileName) +
           " рядом с программой.";
  for (std::string_view extension : {".param", ".bin"})
    if (!pathStatus(modelsDir() / (std::string(x4plus.name) + std::string(extension))))
      return std::string(engineMissingText);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> engineMissing(std::string_view gpu) {
  if (gpu == cpuDevice) return cpuEngineMissing();
  std::optional<std::string> real = realEngineMissing();
  if (real && gpu == "auto" && !cpuEngineMissing()) return std::nullopt;
  return real;
}

namespace {

// The folder of the platform's Vulkan layer when its manifest is there. The
// engine runs in its own folder, so the path must not be relative.
std::optional<std::filesystem::path> installedLayerDir() {
  if (*engineLayerName == '\0') return std::nullopt;
  std::error_code error;
  auto dir = std::filesystem::absolute(appDir() / engineLayerFolder, error);
  if (error ||
      !std::filesystem::is_regular_file(dir / (std::string(engineLayerName) + ".json"), error))
    return std::nullopt;
  return dir;
}

// The engine on Windows writes its result through the ANSI code page: an
// "-o" path with letters outside it (a user's name in another script) ends
// it with status 0xc0000409 and no result. It opens "-i" and "-m" in full,
// but every path is handed by the same rule, so that no engine build that
// narrows another of them is caught out. Its working folder, engineDir, it
// is given in full, which makes a path inside engineDir reachable as a
// relative one.
Result<std::filesystem::path> handedPath(const std::filesystem::path& path) {
  if (auto handed = ansiPath(path)) return *handed;
  std::filesystem::path relative = path.lexically_relative(engineDir());
  if (!relative.empty() && *relative.begin() != "..") {
    if (auto handed = ansiPath(relative)) return *handed;
  }
  return Error{"engine path " + utf8(path) +
               ": letters outside the system's code page, and no short (8.3) name"};
}

}  // namespace

Result<TempDir> createEngineWorkDir(std::string_view prefix) {
  std::filesystem::path root = tempRoot();
  return TempDir::create(prefix, ansiPath(root) ? root : engineDir());
}

namespace {

// A path as our engine gets it: in full, whatever its letters, and absolute,
// since the engine runs in a working folder of its own.
std::filesystem::path fullPath(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute;
}

ProcessOptions cpuEngineCommand(EngineRequest request) {
  request.input = fullPath(request.input);
  request.output = fullPath(request.output);
  request.models = fullPath(modelsDir());
  request.gpu.reset();
  return {utf8(fullPath(cpuEnginePath())), engineArguments(request), utf8(fullPath(appDir()))};
}

}  // namespace

EngineKind engineKindOf(std::string_view gpu) {
  return gpu == cpuDevice ? EngineKind::processor : EngineKind::gpu;
}

EngineRequest forDevice(EngineRequest request, std::string_view gpu) {
  request.gpu.reset();
  if (gpu != "auto" && gpu != cpuDevice) request.gpu = std::string(gpu);
  return request;
}

std::optional<int> smallerTile(EngineKind engine, int tile) {
  // Our engine chooses up to 1024 itself; below 128 it runs 128 all the same.
  constexpr int cpuEngineTiles[] = {128, 256};
  std::optional<int> smaller;
  auto consider = [&](int candidate) {
    if (candidate > 0 && (tile == 0 || candidate < tile) && (!smaller || candidate > *smaller))
      smaller = candidate;
  };
  if (engine == EngineKind::processor)
    for (int candidate : cpuEngineTiles) consider(candidate);
  else
    for (int candidate : gpuEngineTiles) consider(candidate);
  return smaller;
}

Result<ProcessOptions> engineCommand(EngineRequest request, EngineKind engine) {
  if (engine == EngineKind::processor) return cpuEngineCommand(std::move(request));
  for (std::filesystem::path* path : {&request.input, &request.output}) {
    Result<std::filesystem::path> handed = handedPath(*path);
    if (!handed) return handed.failure();
    *path = std::move(*handed);
  }
  Result<std::filesystem::path> models = handedPath(modelsDir());
  if (!models) return models.failure();
  request.models = std::move(*models);
  ProcessOptions command{utf8(enginePath()), engineArguments(request), utf8(engineDir())};
  if (auto layerDir = installedLayerDir()) {
    // For the engine alone: the browser and anything else keep their Vulkan.
    command.environment = {{"VK_LAYER_PATH", utf8(*layerDir)},
                           {"VK_INSTANCE_LAYERS", engineLayerName}};
  }
  return command;
}
