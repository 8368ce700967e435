#pragma once
// The process's peak memory so far, in megabytes (resident on Linux, the
// working set on Windows).
double peakMegabytes();
