#include "jobs/engine.h"

#include "platform/engine_names.h"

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
