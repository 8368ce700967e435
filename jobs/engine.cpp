#include "jobs/engine.h"

#include "platform/engine_names.h"
#include "platform/files.h"

#include <optional>
#include <system_error>

namespace {
std::filesystem::path currentAppDir = ".";
}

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

std::string_view engineMissingMessage() {
  return engineMissingText;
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

}  // namespace

ProcessOptions engineCommand(const EngineJob& job) {
  ProcessOptions command{utf8(enginePath()),
                         {"-i", utf8(job.input), "-o", utf8(job.output), "-m", utf8(modelsDir()),
                          "-n", "realesrgan-x4plus", "-s", "4", "-t", job.tile},
                         utf8(engineDir())};
  if (job.tta) command.args.push_back("-x");
  if (job.gpu != "auto") {
    command.args.push_back("-g");
    command.args.push_back(job.gpu);
  }
  if (auto layerDir = installedLayerDir()) {
    // For the engine alone: the browser and anything else keep their Vulkan.
    command.environment = {{"VK_LAYER_PATH", utf8(*layerDir)},
                           {"VK_INSTANCE_LAYERS", engineLayerName}};
  }
  return command;
}
