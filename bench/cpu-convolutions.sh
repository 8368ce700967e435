#!/usr/bin/env bash
# Our CPU engine's convolution libraries side by side (bench/cpu_convolutions.cpp):
# the machine's peak from an FMA loop; GFLOP/s and share of that peak for
# each convolution shape of the model, natively (every core, oneDNN on the
# widest instructions it finds) and as on the reference machine (2 cores,
# AVX2 at most: taskset, ONEDNN_MAX_CPU_ISA), each beside our Winograd
# (cpu_engine/network/winograd.h) on that library's layout; the same on 2
# cores with every instruction the CPU has; the same for the Windows build
# under Wine; the trunk on the window of a 256 tile, direct, as the engine
# chooses and with Winograd in every dense block, with the speed-ups, on
# both; one network run on the window of a 128 and a 256 tile with its
# peak memory, per library; and the Windows build of nalumir-cpu beside the
# GPU engine's Windows build on lavapipe, both under Wine on 2 cores, on the
# same small photo. The GPU engine there needs about 3 ms per photo pixel
# after a 7.5 s start: keep the side small.
# Usage: bench/cpu-convolutions.sh [SIDE (default 64, at most 256)]
# Environment: NALUMIR_BUILD (default build/), NALUMIR_WINDOWS_BUILD (default
# build-windows/), BENCH_CORES (the reference machine's cores, default 0,1).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${NALUMIR_BUILD:-$root/build}
windows=${NALUMIR_WINDOWS_BUILD:-$root/build-windows}
side=${1:-64}
cores=${BENCH_CORES:-0,1}
shape_side=256
# The window of a tile: 64 photo pixels of overlap and a 10-pixel margin on each side.
windows_of() { echo $(($1 + 2 * 64 + 2 * 10)); }

step() { printf '\n=== %s\n' "$*"; }
# oneDNN's OpenMP threads sleep while they wait, as in nalumir-cpu.
export OMP_WAIT_POLICY=passive
as_reference() { ONEDNN_MAX_CPU_ISA=AVX2 taskset -c "$cores" "$@"; }
peak_of() { sed -n 's/^peak: \([0-9.]*\) .*/\1/p'; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target nalumir nalumir-cpu cpu-convolutions-bench -j6 >/dev/null
bash "$root/scripts/install-engine.sh" "$build" >/dev/null
bench=$build/cpu-convolutions-bench
scratch=$(mktemp -d)
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf -- "$scratch"' EXIT

step "Linux, every core"
"$bench" peak | tee "$scratch/peak"
"$bench" shapes "$shape_side" "$(peak_of <"$scratch/peak")" onednn eigen

step "Linux, as the reference machine: cores $cores, AVX2 at most"
as_reference "$bench" peak | tee "$scratch/peak2"
peak2=$(peak_of <"$scratch/peak2")
as_reference "$bench" shapes "$shape_side" "$peak2" onednn winograd-onednn eigen winograd-eigen \
  eigen-unfold eigen-baseline

# The FMA loop is 256 bits wide: the AVX-512 peak is twice it.
step "Linux, cores $cores, every instruction the CPU has (peak: twice the AVX2 loop's)"
peak512=$(echo "2 * $(taskset -c "$cores" "$bench" peak | peak_of)" | bc)
taskset -c "$cores" "$bench" shapes "$shape_side" "$peak512" onednn winograd-onednn eigen \
  winograd-eigen

step "Linux, the trunk on a 256 tile's window, cores $cores: AVX2 at most, then every instruction"
as_reference "$bench" trunk "$build/engine/models" "$(windows_of 256)" onednn chosen winograd-onednn
taskset -c "$cores" "$bench" trunk "$build/engine/models" "$(windows_of 256)" onednn chosen \
  winograd-onednn

step "Linux, the network on a tile's window, cores $cores"
for tile in 128 256; do
  for library in onednn chosen eigen; do
    as_reference "$bench" network "$build/engine/models" "$(windows_of $tile)" "$library"
  done
done

# The Windows build and its Wine prefix, as scripts/test-windows.sh makes them.
step "Windows build under Wine"
cmake -S "$root" -B "$windows" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$windows" --target nalumir-cpu cpu-convolutions-bench -j6 >/dev/null
bash "$root/scripts/install-engine.sh" --windows "$windows" >/dev/null
export WINEPREFIX=$scratch/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot --init >/dev/null 2>&1
wine_bench() { as_reference wine "$windows/cpu-convolutions-bench.exe" "$@"; }
wine_bench peak
wine_bench shapes "$shape_side" "$peak2" eigen winograd-eigen eigen-baseline
wine_wide() { taskset -c "$cores" wine "$windows/cpu-convolutions-bench.exe" "$@"; }
wine_wide shapes "$shape_side" "$peak512" eigen winograd-eigen
models=$(wine winepath -w "$windows/engine/models" 2>/dev/null | tr -d '\r')
wine_bench trunk "$models" "$(windows_of 256)" eigen chosen winograd
wine_wide trunk "$models" "$(windows_of 256)" eigen chosen winograd
for tile in 128 256; do wine_bench network "$models" "$(windows_of $tile)" eigen; done

step "Our engine beside the GPU engine, both Windows builds under Wine, ${side}x$side, cores $cores"
# The middle of the app's icon, a real picture, as the pixel test takes it: on
# made-up noise (plasma:fractal) the engine's fp16 rounding shows far more,
# 7.5 % of a 64×64 result more than 2 levels apart, on Linux as under Wine.
offset=$(((256 - side) / 2))
convert "$root/assets/icon.png" -crop "${side}x$side+$offset+$offset" +repage -alpha off -depth 8 \
  PNG24:"$scratch/photo.png"
photo=$(wine winepath -w "$scratch/photo.png" 2>/dev/null | tr -d '\r')
folder=$(wine winepath -w "$scratch" 2>/dev/null | tr -d '\r')
# Seconds of one run of a Windows program under Wine, whose server and
# services run already (started apart, so that they hold no output open).
cat >"$scratch/timed.sh" <<'SCRIPT'
wineserver -p 60 </dev/null >/dev/null 2>&1 || true
wine cmd /c exit </dev/null >/dev/null 2>&1
started=$(date +%s.%N)
"$@" >"$TIMED_LOG" 2>&1 || { cat "$TIMED_LOG" >&2; exit 1; }
echo "$(date +%s.%N) - $started" | bc
SCRIPT
export TIMED_LOG=$scratch/run.log
# The GPU engine on lavapipe, with our layer that hides 8-bit storage where
# the Linux build has it (as the tests run it), under a virtual display:
# Wine's processes, its server too, find the display only when they start in it.
layer=$build/vulkan-layer
manifest=$(compgen -G "$layer/VK_LAYER_*.json" | head -n 1 || true)
if [[ -n $manifest ]]; then
  export VK_LAYER_PATH=$layer VK_INSTANCE_LAYERS=$(basename "$manifest" .json)
fi
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
theirs=$(xvfb-run -a bash "$scratch/timed.sh" taskset -c "$cores" wine \
  "$windows/engine/realesrgan-ncnn-vulkan.exe" -i "$photo" -o "$folder\\theirs.png" -m "$models" \
  -n realesrgan-x4plus -s 4 -t 0)
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
mine=$(bash "$scratch/timed.sh" taskset -c "$cores" wine "$windows/nalumir-cpu.exe" -i "$photo" \
  -o "$folder\\mine.png" -m "$models" -t 0)
megapixels=$(echo "scale=6; $side * $side / 1000000" | bc)
printf 'GPU engine on lavapipe: %8.2f s, %8.1f s per input MP\n' "$theirs" \
  "$(echo "$theirs / $megapixels" | bc -l)"
printf 'our engine:             %8.2f s, %8.1f s per input MP\n' "$mine" \
  "$(echo "$mine / $megapixels" | bc -l)"
printf 'ours is %.1f× as fast\n' "$(echo "$theirs / $mine" | bc -l)"
# How far apart the two results stand, as the tests judge it.
"$bench" agree "$scratch/theirs.png" "$scratch/mine.png"
