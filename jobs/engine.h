#pragma once
// Where the engine lives: the folder "engine" beside the executable.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/result.h"

// The folder of the running executable; set once at start.
const std::filesystem::path& appDir();
void setAppDir(std::filesystem::path dir);

std::filesystem::path engineDir();   // appDir/engine
std::filesystem::path enginePath();  // the engine program in engineDir
std::filesystem::path modelsDir();   // engineDir/models

// The answer when the engine is missing, naming this platform's installer.
std::string_view engineMissingMessage();

// How the engine is asked to upscale one picture ×4 with realesrgan-x4plus.
struct EngineJob {
  std::filesystem::path input;
  std::filesystem::path output;
  std::string tile = "0";    // "0" lets the engine choose
  bool tta = false;          // test-time augmentation
  std::string gpu = "auto";  // a device index, or "auto" for the engine's choice
};

// A folder for one run's files (prefix + a random number): in tempRoot()
// where the engine can be handed paths there, else in engineDir, which the
// engine reaches relative to its working folder whatever its letters.
Result<TempDir> createEngineWorkDir(std::string_view prefix);

// The engine's command line for a job: the one place that writes it. It
// includes the environment that enables the platform's Vulkan layer when
// that is installed beside the executable. Each path is handed in a form
// the engine can open (ansiPath), relative to its working folder (engineDir)
// when nothing else fits; a path with no such form is an error.
Result<ProcessOptions> engineCommand(const EngineJob& job);
