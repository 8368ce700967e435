#!/usr/bin/env bash
# Our engine beside its peers in one run: the same photo, the same tiles
# (512 pixels with 64 of context, our engine's default where the machine has
# the memory for it, asked for here so that the tiles stay the same), the
# same cores.
# - our engine as the tool runs it (nalumir-cpu -t 512), then with oneDNN
#   limited to AVX2, then with its trunk in bf16 (measured, not taken: see
#   trunkLibrary in cpu_engine/network/convolution.h);
# - ONNX Runtime (the npm package onnxruntime-node, its CPU provider, graph
#   optimisation "all") on the model exported by bench/onnx_export.cpp;
# each with its time, peak memory, ONNX Runtime's time over its own, its
# share of the cores' FMA peak (the model's multiply-adds for the photo's
# pixels over the time; the overlap's repeated work not counted), and how
# far its result stands from our engine's. oneDNN's kernels are printed
# from its verbose log on a small photo.
# Usage: bench/peers.sh [CORES (default 11,12; "all": every core)] [PHOTO.png]
# Environment: NALUMIR_BUILD (default build/).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${NALUMIR_BUILD:-$root/build}
cores=${1:-11,12}
[[ $cores == all ]] && cores=0-$(($(nproc) - 1))
photo=${2:-}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target nalumir-cpu cpu-engine-bench onnx-export -j6 >/dev/null
bash "$root/scripts/install-engine.sh" "$build" >/dev/null
models=$build/engine/models
bench=$build/cpu-engine-bench
# ONNX Runtime from npm, kept in the build folder; its install script would
# fetch GPU files from a host out of reach, and the CPU library is in the package.
runtime=$build/bench-onnxruntime
if [[ ! -d $runtime/node_modules/onnxruntime-node ]]; then
  mkdir -p "$runtime"
  (cd "$runtime" && ONNXRUNTIME_NODE_INSTALL=skip npm install --no-save --no-audit --no-fund \
    onnxruntime-node@1.31.1 >/dev/null)
fi
scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
"$build/onnx-export" "$models" "$scratch/model.onnx"
if [[ -n $photo ]]; then
  convert "$photo" -depth 8 PNG24:"$scratch/photo.png"
else
  convert -seed 9 -size 1024x1024 plasma:fractal -blur 0x1 -depth 8 PNG24:"$scratch/photo.png"
fi
convert "$scratch/photo.png" -depth 8 rgb:"$scratch/photo.rgb"
read -r width height < <(identify -format '%w %h\n' "$scratch/photo.png")
run=(taskset -c "$cores")
threads=$("${run[@]}" nproc)
export OMP_WAIT_POLICY=passive  # as nalumir-cpu runs: its threads sleep while they wait

peak=$("${run[@]}" "$bench" peak)
gflops=$(sed -n 's/^peak: \([0-9]*\) .*/\1/p' <<<"$peak")
work=$("$bench" work "$models")
echo "=== ${width}x$height photo, cores $cores ($threads), $peak"
echo "machine load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
convert "$scratch/photo.png" -crop 64x64+0+0 +repage PNG24:"$scratch/small.png"
for isa in "" AVX2; do
  echo "oneDNN's convolutions${isa:+ with ONEDNN_MAX_CPU_ISA=$isa}:" \
    "$(ONEDNN_MAX_CPU_ISA=${isa:-ALL} ONEDNN_VERBOSE=1 "$build/nalumir-cpu" -i "$scratch/small.png" \
      -o "$scratch/small-result.png" -m "$models" -t 0 2>/dev/null |
      awk -F, '/^onednn_verbose,exec,cpu,convolution/ { n[$5]++ }
               END { for (k in n) printf "%s %d  ", k, n[k] }')"
done

# timed LABEL COMMAND...: the command's seconds and peak memory, under /usr/bin/time.
timed() {
  local label=$1
  shift
  /usr/bin/time -f "%e %M" -o "$scratch/time" "$@" >"$scratch/out" 2>&1 ||
    { echo "$label failed:" >&2; tail -n 5 "$scratch/out" >&2; exit 1; }
  read -r seconds kilobytes <"$scratch/time"
  megabytes=$((kilobytes / 1024))
}
row() {  # LABEL SECONDS MEGABYTES APART
  awk -v label="$1" -v s="$2" -v mb="$3" -v apart="$4" -v theirs="$ort" -v work="$work" \
    -v pixels="$((width * height))" -v peak="$gflops" 'BEGIN {
      printf "%-38s %8.1f %8d %8.2f %7.0f %%   %s\n", label, s, mb, theirs / s,
        100 * 2 * work * pixels / s / 1e9 / peak, apart }'
}
ours=(nalumir-cpu -i "$scratch/photo.png" -m "$models" -t 512)

timed "ONNX Runtime" "${run[@]}" node "$root/bench/onnxruntime.mjs" "$runtime" \
  "$scratch/model.onnx" "$scratch/photo.rgb" "$width" "$height" 512 64 "$threads" "$scratch/ort.rgb"
ort=$seconds ortMegabytes=$megabytes ortVersion=$(sed -n 's/^onnxruntime \([^:]*\):.*/\1/p' "$scratch/out")
timed "our engine" "${run[@]}" "$build/${ours[0]}" "${ours[@]:1}" -o "$scratch/ours.png"
oursSeconds=$seconds oursMegabytes=$megabytes
timed "our engine on AVX2" env ONEDNN_MAX_CPU_ISA=AVX2 "${run[@]}" "$build/${ours[0]}" "${ours[@]:1}" \
  -o "$scratch/ours-avx2.png"
avx2Seconds=$seconds avx2Megabytes=$megabytes
convert -size "$((width * 4))x$((height * 4))" -depth 8 rgb:"$scratch/ort.rgb" PNG24:"$scratch/ort.png"

printf "%-38s %8s %8s %8s %9s   %s\n" engine seconds "peak MB" "ORT/it" "of peak" \
  "pixels apart from ours"
row "ours (nalumir-cpu -t 512)" "$oursSeconds" "$oursMegabytes" "-"
row "ours, oneDNN limited to AVX2" "$avx2Seconds" "$avx2Megabytes" \
  "$("$bench" compare "$scratch/ours-avx2.png" "$scratch/ours.png")"
if "$bench" trunk "$models" "$scratch/small.png" onednn-bf16 "$scratch/small-result.png" \
  >/dev/null 2>&1; then
  timed "ours, trunk in bf16" "${run[@]}" "$bench" trunk "$models" "$scratch/photo.png" onednn-bf16 \
    "$scratch/ours.png"
  row "ours, trunk in bf16 (not taken)" "$seconds" "$megabytes" "$(sed 's/.* MB, //' "$scratch/out")"
else
  echo "ours, trunk in bf16: this CPU has no bf16 dot products"
fi
row "ONNX Runtime $ortVersion" "$ort" "$ortMegabytes" \
  "$("$bench" compare "$scratch/ort.png" "$scratch/ours.png")"
echo "machine load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
