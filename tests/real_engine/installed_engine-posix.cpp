// The installed real engine on Linux.

#include <cstdlib>

#include "real_engine/installed_engine.h"

namespace fs = std::filesystem;

namespace this_platform {

std::optional<fs::path> realEngineFolder() {
  const char* folder = std::getenv("NALUMIR_REAL_ENGINE");
  if (!folder || !*folder) return std::nullopt;
  return fs::absolute(folder);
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
