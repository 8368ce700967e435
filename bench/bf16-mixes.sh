#!/usr/bin/env bash
# Which of the trunk's convolutions could run in bf16 (the mixes in
# bench/cpu_engine.cpp, none taken): for each mix, how far the result stands
# from fp32 (the share of pixels more than 2 levels off and the worst) on the
# hard pictures of the tests, on 56x56 of a smooth plasma, 64x64 of a
# drawing and 48x48 of grey pixel noise (32 levels over stripes), and with
# ONE_MP=1 on bench/peers.sh's 1 MP plasma too (about a minute per mix on 4
# cores); and the trunk's time on the window of a 512 tile against fp32's
# (the second run of each). Only on CPUs with bf16 dot products.
# Usage: bench/bf16-mixes.sh [CORES (default: every core)]
# Environment: NALUMIR_BUILD (default build/), ONE_MP.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${NALUMIR_BUILD:-$root/build}
cores=${1:-0-$(($(nproc) - 1))}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target cpu-engine-bench -j6 >/dev/null
bash "$root/scripts/install-engine.sh" "$build" >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
export OMP_WAIT_POLICY=passive  # as nalumir-cpu runs

convert -seed 3 -size 56x56 plasma:fractal -blur 0x1 -depth 8 PNG24:"$scratch/plasma.png"
convert wizard: -resize '64x64!' -depth 8 PNG24:"$scratch/drawing.png"
# Grey: noise of its own in each channel, the network smooths away.
convert -seed 5 -size 48x48 xc: -fx "(112 + 32 * rand() + 30 * cos(j * 0.3)) / 255" -channel R \
  -separate +channel -colorspace sRGB -type TrueColor -depth 8 PNG24:"$scratch/noise.png"
photos=("$scratch/plasma.png" "$scratch/drawing.png" "$scratch/noise.png")
if [[ ${ONE_MP:-0} != 0 ]]; then
  convert -seed 9 -size 1024x1024 plasma:fractal -blur 0x1 -depth 8 PNG24:"$scratch/1mp.png"
  photos+=("$scratch/1mp.png")
fi
echo "cores $cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
taskset -c "$cores" "$build/cpu-engine-bench" mixes "$build/engine/models" "${photos[@]}" |
  sed -u "s|$scratch/||g"
