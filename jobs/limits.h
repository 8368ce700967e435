#pragma once
// The bounds a job keeps. The shipped program runs with these values and
// takes no settings; tests that must reach a bound quickly (a 150 MiB body,
// a 20 s probe) start a test build that lowers them before serving.

#include <chrono>
#include <cstdint>

struct JobLimits {
  std::uint64_t uploadBytes = 157286400;         // the whole request body of an upload
  std::chrono::milliseconds probeTime{20000};    // how long a probe lets the engine run
  std::chrono::milliseconds gpuCheckTime{3000};  // how long gpu=auto waits for the device check
};

// Written before serving starts, only read afterwards.
const JobLimits& jobLimits();
void setJobLimits(const JobLimits& limits);
