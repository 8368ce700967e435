#!/usr/bin/env bash
# Our engine beside its peers in one run: the same photo, the same tiles
# (512 pixels with 64 of context, asked for so that the tiles stay the
# same), the same cores.
# - our engine in those tiles (nalumir-cpu -t 512), then as the tool runs it
#   (-t 0: the largest tile its memory rule allows, a 1 MP photo in one),
#   then in tiles of 512 with oneDNN limited to AVX2, then with its trunk in
#   bf16 (measured, not taken: see trunkLibrary in
#   cpu_engine/network/convolution.h);
# - the whole network on Eigen, as the Windows build runs it, natively
#   (cpu-engine-bench trunk ... eigen) and, where the cross build is there
#   (scripts/build-windows.sh), the Windows build's nalumir-cpu.exe under
#   Wine, each with the widest kernels of ours this CPU has and with AVX2 at
#   most (ONEDNN_MAX_CPU_ISA=AVX2), the kernels named as the engine picks
#   them (cpu-convolutions-bench kernels);
# - ONNX Runtime (the npm package onnxruntime-node, its CPU provider, graph
#   optimisation "all") on the model exported by bench/onnx_export.cpp;
# each with its time, peak memory, ONNX Runtime's time over its own, its
# share of the cores' FMA peak (the model's multiply-adds for the photo's
# pixels over the time; the overlap's repeated work not counted), and how
# far its result stands from our engine's. oneDNN's kernels are printed
# from its verbose log on a small photo.
# Peak memory is the largest resident set of the process, from
# /usr/bin/time; under Wine that is the Windows program's own process (Wine
# runs it in the process it starts, its loader's libraries and Wine's DLLs
# counted; its server, a few MB, not), the figure Windows would call the
# peak working set (Wine reads it from the same counter).
# Usage: bench/peers.sh [CORES (default 11,12; "all": every core)] [PHOTO.png]
# Environment: NALUMIR_BUILD (default build/), NALUMIR_WINDOWS_BUILD (default
# build-windows/; its rows only when it has been configured), ONNX_RUNTIME=0
# to leave ONNX Runtime out (the ratio column then empty).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${NALUMIR_BUILD:-$root/build}
cores=${1:-11,12}
[[ $cores == all ]] && cores=0-$(($(nproc) - 1))
photo=${2:-}
windows=${NALUMIR_WINDOWS_BUILD:-$root/build-windows}
onnx_runtime=${ONNX_RUNTIME:-1}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target nalumir-cpu cpu-engine-bench cpu-convolutions-bench onnx-export \
  -j6 >/dev/null
if [[ -f $windows/CMakeCache.txt ]]; then
  cmake --build "$windows" --target nalumir-cpu cpu-convolutions-bench -j6 >/dev/null
else
  windows=
fi
bash "$root/scripts/install-engine.sh" "$build" >/dev/null
models=$build/engine/models
bench=$build/cpu-engine-bench
convolutions=$build/cpu-convolutions-bench
# ONNX Runtime from npm, kept in the build folder; its install script would
# fetch GPU files from a host out of reach, and the CPU library is in the package.
runtime=$build/bench-onnxruntime
if [[ $onnx_runtime != 0 && ! -d $runtime/node_modules/onnxruntime-node ]]; then
  mkdir -p "$runtime"
  (cd "$runtime" && ONNXRUNTIME_NODE_INSTALL=skip npm install --no-save --no-audit --no-fund \
    onnxruntime-node@1.31.1 >/dev/null)
fi
scratch=$(mktemp -d)
# The Wine server of the bench's own prefix, once started, ends with it.
wine_started=0
trap '((wine_started)) && wineserver -k >/dev/null 2>&1; rm -rf -- "$scratch"' EXIT
[[ $onnx_runtime == 0 ]] || "$build/onnx-export" "$models" "$scratch/model.onnx"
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

# The best of three: a loop that another process interrupts reads low.
peak=$(for _ in 1 2 3; do "${run[@]}" "$bench" peak; done | sort -t' ' -k2 -n | tail -n 1)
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
if [[ -n $windows ]]; then
  # A Wine prefix of the bench's own, its server kept up for all the runs,
  # on the same cores.
  export WINEPREFIX=$scratch/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  wine_started=1
  mkdir -p "$WINEPREFIX"
  "${run[@]}" wineserver -p
  "${run[@]}" wineboot --init >/dev/null 2>&1
  windows_path() { wine winepath -w "$1" 2>/dev/null | tr -d '\r'; }
fi
# kernels ISA [wine]: the kernels of ours that Eigen's convolutions run on,
# as the engine picks them with ONEDNN_MAX_CPU_ISA=ISA.
kernels() {
  if [[ ${2:-} == wine ]]; then
    ONEDNN_MAX_CPU_ISA=$1 "${run[@]}" wine "$windows/cpu-convolutions-bench.exe" kernels eigen |
      tr -d '\r'
  else
    ONEDNN_MAX_CPU_ISA=$1 "$convolutions" kernels eigen
  fi
}
for isa in ALL AVX2; do
  capped=
  [[ $isa == ALL ]] || capped=" with ONEDNN_MAX_CPU_ISA=$isa"
  echo "Eigen's convolutions$capped: $(kernels $isa)"
  [[ -z $windows ]] ||
    echo "  the same, the Windows build under Wine: $(kernels $isa wine)"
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
      ratio = theirs == "" ? "-" : sprintf("%.2f", theirs / s)
      printf "%-44s %8.1f %8d %8s %7.0f %%   %s\n", label, s, mb, ratio,
        100 * 2 * work * pixels / s / 1e9 / peak, apart }'
}
ours=(nalumir-cpu -i "$scratch/photo.png" -m "$models" -t 512)

ort=
if [[ $onnx_runtime != 0 ]]; then
  timed "ONNX Runtime" "${run[@]}" node "$root/bench/onnxruntime.mjs" "$runtime" \
    "$scratch/model.onnx" "$scratch/photo.rgb" "$width" "$height" 512 64 "$threads" \
    "$scratch/ort.rgb"
  ort=$seconds ortMegabytes=$megabytes
  ortVersion=$(sed -n 's/^onnxruntime \([^:]*\):.*/\1/p' "$scratch/out")
  convert -size "$((width * 4))x$((height * 4))" -depth 8 rgb:"$scratch/ort.rgb" PNG24:"$scratch/ort.png"
fi
timed "our engine" "${run[@]}" "$build/${ours[0]}" "${ours[@]:1}" -o "$scratch/ours.png"
oursSeconds=$seconds oursMegabytes=$megabytes
# As the tool runs it: the tile ours to choose by the machine's memory.
timed "our engine, its own tile" "${run[@]}" "$build/nalumir-cpu" -i "$scratch/photo.png" \
  -m "$models" -t 0 -o "$scratch/ours-own-tile.png"
ownTileSeconds=$seconds ownTileMegabytes=$megabytes
timed "our engine on AVX2" env ONEDNN_MAX_CPU_ISA=AVX2 "${run[@]}" "$build/${ours[0]}" "${ours[@]:1}" \
  -o "$scratch/ours-avx2.png"
avx2Seconds=$seconds avx2Megabytes=$megabytes
# The whole network on Eigen, natively and as the Windows build under Wine;
# each row's label names the kernels it ran on.
eigenRows=()
for isa in ALL AVX2; do
  taken=$(kernels $isa | cut -d' ' -f1)
  timed "ours on Eigen" env ONEDNN_MAX_CPU_ISA=$isa "${run[@]}" "$bench" trunk "$models" \
    "$scratch/photo.png" eigen "$scratch/ours.png"
  eigenRows+=("ours on Eigen (Linux), $taken kernels|$seconds|$megabytes|$(sed 's/.* MB, //' "$scratch/out")")
  [[ -n $windows ]] || continue
  taken=$(kernels $isa wine | cut -d' ' -f1)
  timed "the Windows build" env ONEDNN_MAX_CPU_ISA=$isa "${run[@]}" wine "$windows/nalumir-cpu.exe" \
    -i "$(windows_path "$scratch/photo.png")" -o "$(windows_path "$scratch/wine-$isa.png")" \
    -m "$(windows_path "$models")" -t 512
  eigenRows+=("Windows build under Wine, $taken kernels|$seconds|$megabytes|$("$bench" compare \
    "$scratch/wine-$isa.png" "$scratch/ours.png")")
done

printf "%-44s %8s %8s %8s %9s   %s\n" engine seconds "peak MB" "ORT/it" "of peak" \
  "pixels apart from ours"
row "ours (nalumir-cpu -t 512)" "$oursSeconds" "$oursMegabytes" "-"
row "ours as the tool runs it (-t 0)" "$ownTileSeconds" "$ownTileMegabytes" \
  "$("$bench" compare "$scratch/ours-own-tile.png" "$scratch/ours.png")"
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
for eigenRow in "${eigenRows[@]}"; do
  IFS='|' read -r label seconds megabytes apart <<<"$eigenRow"
  row "$label" "$seconds" "$megabytes" "$apart"
done
[[ -z $ort ]] || row "ONNX Runtime $ortVersion" "$ort" "$ortMegabytes" \
  "$("$bench" compare "$scratch/ort.png" "$scratch/ours.png")"
echo "machine load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
