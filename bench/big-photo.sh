#!/usr/bin/env bash
# l: a 12 MP photo (4000x3000 JPEG) through the tool as the page sends it,
# device "Авто" (the page's default), with the engines as installed (the
# GPU engine on whatever Vulkan device the machine has, our CPU engine
# beside the executable): seconds from the upload to the whole PNG, beside
# the target of 150 s, the lines the board kept for the job (its device
# choice), our engine's peak memory, and the result's size.
# Usage: [taskset -c CORES] bench/big-photo.sh; BENCH_SIZE (default 4000x3000).
source "$(dirname -- "${BASH_SOURCE[0]}")/lib.sh"
build_app
cmake --build "$build" --target nalumir-cpu -j"$(nproc)" >/dev/null
bash "$root/scripts/install-engine.sh" "$build" >/dev/null
size=${BENCH_SIZE:-4000x3000}

step "l. A ${size} photo through the tool with \"Авто\", on $(nproc) cores"
convert -seed 12 -size "$size" plasma:fractal -blur 0x1 -quality 92 "$scratch/photo.jpg"
start_app_named big real
cp -- "$build/nalumir-cpu" "$app/nalumir-cpu"
# Our engine's peak memory, from the kernel's record of each run of it.
peak_watch() {
  local peak=0 kib pid
  while sleep 0.5; do
    for pid in $(pgrep -f "^$app/nalumir-cpu" || true); do
      kib=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
      ((kib > peak)) && peak=$kib && echo "$peak" >"$scratch/peak"
    done
  done
}
peak_watch &
helper_pids+=($!)
echo "machine load before: $(cut -d' ' -f1-3 /proc/loadavg)"
started=$(now_us)
code=$(curl -sS -o "$scratch/answer" -w '%{http_code}' -H 'Expect:' \
  -F mode=upscale -F "photo=@$scratch/photo.jpg;filename=photo.jpg" "$url/up")
seconds=$(awk -v us="$(($(now_us) - started))" 'BEGIN { printf "%.1f", us / 1e6 }')
echo "answer $code after $seconds s (target: at most 150 s), result $(python3 -c 'import struct, sys; d = open(sys.argv[1], "rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]) if d[:8] == b"\x89PNG\r\n\x1a\n" else "not a PNG")' "$scratch/answer")"
echo "our engine's peak: $(($(cat "$scratch/peak" 2>/dev/null || echo 0) / 1024)) MB"
echo "machine load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "the board's lines for the job:"
curl -sS "$url/status" | python3 -c 'import json, sys; [print("  " + l) for l in json.load(sys.stdin)["logs"][:6]]'
