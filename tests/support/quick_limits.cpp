// Linked into the test build of the executable, beside the real main: lowers
// the job limits before main runs, so that executable-level tests reach them
// in a moment. The limits are constant-initialised, so this always runs after.

#include "jobs/limits.h"

namespace {

using namespace std::chrono_literals;

[[maybe_unused]] const bool lowered =
    (setJobLimits({.uploadBytes = 1 << 20, .probeTime = 1500ms, .gpuCheckTime = 1000ms}), true);

}  // namespace
