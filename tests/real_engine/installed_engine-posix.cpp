// The installed real engine on Linux.

#include <cstdlib>

#include "platform/engine_names.h"
#include "real_engine/installed_engine.h"

namespace fs = std::filesystem;

namespace this_platform {

std::optional<fs::path> realEngineFolder() {
  const char* folder = std::getenv("NALUMIR_REAL_ENGINE");
  if (!folder || !*folder) return std::nullopt;
  return fs::absolute(folder);
}

// Linked: the engine is large and read only. So is the Vulkan layer that the
// build puts beside the executable, as an installation has it.
void placeEngine(const fs::path& installed, const support::AppFolder& folder) {
  fs::remove_all(folder.engineDir());
  fs::create_directory_symlink(installed, folder.engineDir());
  fs::path layerDir = fs::path(NALUMIR_EXE).parent_path() / engineLayerFolder;
  if (*engineLayerName != '\0' && fs::exists(layerDir))
    fs::create_directory_symlink(layerDir, folder.dir() / engineLayerFolder);
}

std::string whyPixelsUnchecked() {
  return "";
}

std::string appPathHolds() {
  return "";
}

// An ended child keeps its /proc entry until it is reaped.
bool processGone(int pid) {
  return !fs::exists("/proc/" + std::to_string(pid));
}

}  // namespace this_platform
