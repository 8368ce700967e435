#!/usr/bin/env bash
# Our CPU engine (nalumir-cpu): its figures on this machine, then the same
# emulating the reference machine (2 cores, oneDNN limited to AVX2):
# - the machine's peak (an FMA loop on every core; PEAK_GFLOPS overrides),
#   and the share of it the network reaches on a 512x512 photo as one tile;
# - our engine beside the GPU engine on this machine's Vulkan device
#   (lavapipe without a GPU), on the same photo, with -t 0: seconds per
#   input megapixel, the ratio, peak memory, the pixels apart;
# - a 1 MP photo for our engine alone (seconds per MP, peak memory);
# - only natively: the seams, tiles against the whole photo as one tile, by
#   tile and overlap, with the work per photo pixel and the share of the peak;
# - the tiles: for 1 MP and 24 MP, the trunk's pixels per photo pixel and the
#   modelled peak memory by tile, our own choice among them;
# - the first band of a 24 MP photo (6000x4000) in tiles of 512 and at our
#   own choice: its seconds per MP and the peak memory with the photo and
#   one band held (from the second band on the windows are 64 rows taller).
# The GPU engine on lavapipe needs about 3 ms per photo pixel on 2 cores
# after a 7.5 s start, much less with more cores.
# Usage: bench/cpu-engine.sh [SIDE (default 256)] [TILE:OVERLAP... (default below)]
# Environment: NALUMIR_BUILD (default build/), PEAK_GFLOPS, DIFFERENCES (a
# folder for pictures of the seams' differences), REFERENCE=0 to skip the
# 2-core figures, ONE_MP=0 to skip the 1 MP photo.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${NALUMIR_BUILD:-$root/build}
side=${1:-256}
shift || true
tilings=("$@")
((${#tilings[@]})) || tilings=(128:64 128:32 256:64 256:32 256:16 512:64)

# nalumir brings the Vulkan layer that the tool runs the GPU engine with.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target nalumir nalumir-cpu cpu-engine-bench -j6 >/dev/null
bash "$root/scripts/install-engine.sh" "$build" >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
bench=$build/cpu-engine-bench
models=$build/engine/models
# As nalumir-cpu runs: its OpenMP threads sleep while they wait.
export OMP_WAIT_POLICY=passive

convert -seed 7 -size "${side}x$side" plasma:fractal -blur 0x1 -depth 8 PNG24:"$scratch/photo.png"
convert -seed 9 -size 1024x1024 plasma:fractal -blur 0x1 -depth 8 PNG24:"$scratch/1mp.png"
convert -seed 7 -size 512x512 plasma:fractal -blur 0x1 -depth 8 PNG24:"$scratch/plasma.png"
convert wizard: -resize '512x512!' -depth 8 PNG24:"$scratch/drawing.png"

# The figures on the machine as `run` runs programs.
figures() {
  local run=("$@")
  local measured
  measured=$("${run[@]}" "$bench" peak)
  echo "$measured"
  local peak=${PEAK_GFLOPS:-$(sed -n 's/^peak: \([0-9]*\) .*/\1/p' <<<"$measured")}
  echo "--- the network's speed: a 512x512 photo as one tile"
  "${run[@]}" "$bench" seams "$models" "$scratch/plasma.png" "$peak"
  echo "--- our engine beside the GPU engine, ${side}x$side"
  "${run[@]}" "$bench" side "$build" "$scratch/photo.png" "$build/nalumir-cpu"
  if [[ ${ONE_MP:-1} != 0 ]]; then
    echo "--- a 1 MP photo, our engine alone"
    /usr/bin/time -f "  %e s for 1.05 MP, peak %M KB" "${run[@]}" "$build/nalumir-cpu" \
      -i "$scratch/1mp.png" -o "$scratch/1mp-result.png" -m "$models" \
      -t 0 2>&1 | tail -n 1 |
      awk '{ printf "  %.1f s, %.1f s per MP, peak %.0f MB\n", $1, $1 / 1.048576, $7 / 1024 }'
  fi
  peakUsed=$peak
}

echo "=== This machine ($(nproc) cores)"
figures
echo "--- seams: tiles against the whole photo as one tile"
for photo in plasma drawing; do
  "$bench" seams "$models" "$scratch/$photo.png" "$peakUsed" "${tilings[@]}"
done
echo "--- the tiles: work and memory by tile"
for size in "1024 1024" "6000 4000"; do
  # shellcheck disable=SC2086
  "$bench" tiles "$models" $size 512 768 1024 0
done
echo "--- the first band of a 24 MP photo, tiles of 512 and our own choice"
for tile in 512 0; do
  "$bench" band "$models" 6000 4000 "$tile"
done

if [[ ${REFERENCE:-1} != 0 ]]; then
  echo "=== Emulating the reference machine: 2 cores, AVX2"
  export ONEDNN_MAX_CPU_ISA=AVX2
  figures taskset -c 0,1
  # The 24 MP band's memory is the tile's, measured above; on 2 cores its
  # time is the 1 MP photo's per MP.
fi
