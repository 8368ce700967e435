#pragma once
// "/devices": the Vulkan devices that the engine names at start-up, for the
// lab page's GPU selector. Every request, whatever its method, runs the
// engine once on a tiny image; nothing is cached.

#include <chrono>

#include "http/http.h"

// How long a probe lets the engine run; it names its devices long before.
inline constexpr std::chrono::seconds probeTimeout{20};

void devices(http::Request& req, http::Response& res);
