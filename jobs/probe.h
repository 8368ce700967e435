#pragma once
// "/devices": the Vulkan devices that the engine names at start-up, then the
// processor when our engine is installed, for the lab page's GPU selector. A
// request, whatever its method, runs the engine once on a tiny image, or
// shares the run that is under way; nothing is kept once it has ended.

#include <string_view>

#include "http/http.h"

// A probe's folder in the temporary folder: this and a random number.
inline constexpr std::string_view probeFolderPrefix = "nalumir-gpu-";

// A probe lets the engine run for jobLimits().probeTime; it names its
// devices long before.

void devices(http::Request& req, http::Response& res);
