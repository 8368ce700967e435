#pragma once
// The installed real engine as each platform's tests find and use it. The
// shared suite (upload_real_test.cpp) asks these; installed_engine-posix.cpp
// and installed_engine-win32.cpp answer them.

#include <filesystem>
#include <optional>
#include <string>

namespace this_platform {

// The folder that NALUMIR_REAL_ENGINE names (on Windows a Windows path), if
// the variable is set.
std::optional<std::filesystem::path> realEngineFolder();

// Why the engine's pixels cannot be trusted here, or empty where they can.
std::string whyPixelsUnchecked();

// What the app folder's path holds because the test command set it up so
// (the user's folder), or empty.
std::string appPathHolds();

// Whether the process has gone, and was reaped where the system keeps an
// ended child until then.
bool processGone(int pid);

}  // namespace this_platform
