#pragma once
// "/devices": the Vulkan devices that the engine names at start-up, for the
// lab page's GPU selector. Every request, whatever its method, runs the
// engine once on a tiny image; nothing is cached.

#include "http/http.h"

// A probe lets the engine run for jobLimits().probeTime; it names its
// devices long before.

void devices(http::Request& req, http::Response& res);
