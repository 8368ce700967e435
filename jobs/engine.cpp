#include "jobs/engine.h"

#include "platform/engine_names.h"
#include "platform/files.h"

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
  return command;
}
