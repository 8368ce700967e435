#!/usr/bin/env bash
# j: what gpu=auto's look at the machine costs a job: nalumir-gpu-check run
# BENCH_RUNS times, each timed from its start to its exit, natively and, when
# the Windows build is there (scripts/build-windows.sh), under Wine within a
# virtual display (Vulkan under Wine needs one; without it the check answers
# "failed vkCreateInstance"). Prints the median and the slowest run beside
# the devices it saw, and the limit the tool allows.
# Usage: bench/gpu-check.sh; BENCH_RUNS (default 20).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${NALUMIR_BUILD:-$root/build}
windows=$root/build-windows
runs=${BENCH_RUNS:-20}

# time_runs LABEL COMMAND...: the median and the slowest of the runs, in ms.
time_runs() {
  local label=$1 i start end devices
  shift
  local times=()
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    devices=$("$@" 2>/dev/null | tr -d '\r' | paste -sd '|' || true)
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v label="$label" -v devices="$devices" '
    { t[NR] = $1 }
    END { printf "%-8s median %7.1f ms  slowest %7.1f ms  saw: %s\n", label, t[int((NR + 1) / 2)] / 1000, t[NR] / 1000, devices }'
}

# Within the virtual display (this script run again by xvfb-run): the Wine
# server started there, and warm, as a job finds it.
if [[ ${1:-} == --under-display ]]; then
  wineserver -p 60 </dev/null >/dev/null 2>&1 || true
  wine cmd /c exit </dev/null >/dev/null 2>&1
  time_runs Wine wine "$windows/nalumir-gpu-check.exe"
  wineserver -k >/dev/null 2>&1 || true
  exit 0
fi

printf '\n=== j. The device check of gpu=auto, %d runs (the tool allows 3 s)\n' "$runs"
cmake --build "$build" --target nalumir-gpu-check -j6 >/dev/null
time_runs native "$build/nalumir-gpu-check"

if [[ -x $windows/nalumir-gpu-check.exe ]] && command -v wine >/dev/null && command -v xvfb-run >/dev/null; then
  export WINEPREFIX=${WINEPREFIX:-$windows/wineprefix} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  xvfb-run -a bash "${BASH_SOURCE[0]}" --under-display
else
  echo "Wine: no Windows build of the check (scripts/build-windows.sh), or no wine and xvfb-run"
fi
