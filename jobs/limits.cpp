#include "jobs/limits.h"

namespace {
constinit JobLimits currentLimits;
}

const JobLimits& jobLimits() {
  return currentLimits;
}

void setJobLimits(const JobLimits& limits) {
  currentLimits = limits;
}
