#pragma once
// Where the engines live: the real engine in the folder "engine" beside the
// executable, our own engine on the CPU (nalumir-cpu) beside the executable,
// reading the real engine's model files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine_contract/engine_request.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/result.h"

// The folder of the running executable; set once at start.
const std::filesystem::path& appDir();
void setAppDir(std::filesystem::path dir);

std::filesystem::path engineDir();   // appDir/engine
std::filesystem::path enginePath();  // the engine program in engineDir
std::filesystem::path modelsDir();   // engineDir/models

std::filesystem::path cpuEnginePath();  // our engine, appDir/nalumir-cpu

// The gpu value that runs our engine.
inline constexpr std::string_view cpuDevice = "cpu";

// The answer when the engine is missing, naming this platform's installer.
std::string_view engineMissingMessage();

// Why the engine for `gpu` (a device index, "auto", or cpuDevice) cannot run
// here; nothing when it is installed ("auto": when either engine is). The
// real engine needs its program; ours its program and the model's files,
// which the real engine's installer brings.
std::optional<std::string> engineMissing(std::string_view gpu);

// Which engine runs a request: the real one on a GPU through Vulkan, or ours
// on the processor.
enum class EngineKind { gpu, processor };
EngineKind engineKindOf(std::string_view gpu);  // cpuDevice: ours

// The request for a device as the tool names it (a device index, "auto" or
// cpuDevice), with the rest left as it is: only an index reaches the engine.
EngineRequest forDevice(EngineRequest request, std::string_view gpu);

// The tiles the real engine takes, its own choice (0) first. Ours takes
// more, but runs every tile below its smallest at that size.
inline constexpr int gpuEngineTiles[] = {0, 32, 64, 128, 256};

// The next tile to try when memory ran out at `tile` (0: the engine's own
// choice, taken as larger than any): for the real engine the next smaller of
// its tiles, for ours 256, then 128. Nothing when `tile` was the smallest.
std::optional<int> smallerTile(EngineKind engine, int tile);

// A folder for one run's files (prefix + a random number): in tempRoot()
// where the engine can be handed paths there, else in engineDir, which the
// engine reaches relative to its working folder whatever its letters.
Result<TempDir> createEngineWorkDir(std::string_view prefix);

// The engine's command line for a request: the one place that makes it.
// The models folder is always modelsDir. For the real engine it includes
// the environment that enables the platform's Vulkan layer when that is
// installed beside the executable, and each path is handed in a form the
// engine can open (ansiPath), relative to its working folder (engineDir)
// when nothing else fits; a path with no such form is an error. Our engine
// runs in appDir with the same arguments but "-g", its paths in full: it
// reads its command line wide.
Result<ProcessOptions> engineCommand(EngineRequest request, EngineKind engine);
