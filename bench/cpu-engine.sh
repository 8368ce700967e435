#!/usr/bin/env bash
# Our CPU engine (nalumir-cpu) beside the GPU engine on this machine's Vulkan
# device (lavapipe on a machine without a GPU), on the same photo: seconds
# per input megapixel of each, the ratio, peak memory and the pixels apart.
# Then how far a tile's result stands from the whole photo's by the overlap
# the tile is given, and the network's speed against the machine's peak
# (bench/cpu_engine.cpp). The GPU engine on lavapipe needs about 3 ms per
# photo pixel after a 7.5 s start: keep the side small.
# Usage: bench/cpu-engine.sh [SIDE (default 64)] [OVERLAP... (default 32 48 64 80)]
# Environment: NALUMIR_BUILD (default build/), PEAK_GFLOPS (default 163: two
# cores at 2.55 GHz doing 32 FLOP a cycle).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${NALUMIR_BUILD:-$root/build}
side=${1:-64}
shift || true
overlaps=("$@")
((${#overlaps[@]})) || overlaps=(32 48 64 80)

# nalumir brings the Vulkan layer that the tool runs the GPU engine with.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target nalumir nalumir-cpu cpu-engine-bench -j2 >/dev/null
bash "$root/scripts/install-engine.sh" "$build" >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT

echo "=== Our engine beside the GPU engine, ${side}x$side"
convert -seed 7 -size "${side}x$side" plasma:fractal -blur 0x1 -depth 8 PNG24:"$scratch/photo.png"
"$build/cpu-engine-bench" side "$build" "$scratch/photo.png" "$build/nalumir-cpu"

echo "=== A tile's result by its overlap, and the network's speed"
# A photo three times the largest overlap wide, so that its middle third
# can have that much around it.
reach=$((3 * $(printf '%s\n' "${overlaps[@]}" | sort -n | tail -n 1)))
convert -seed 7 -size "${reach}x$reach" plasma:fractal -blur 0x1 -depth 8 PNG24:"$scratch/reach.png"
# As nalumir-cpu runs: its OpenMP threads sleep while they wait.
OMP_WAIT_POLICY=passive "$build/cpu-engine-bench" "$build/engine/models" "$scratch/reach.png" \
  "${PEAK_GFLOPS:-163}" "${overlaps[@]}"
