#!/usr/bin/env bash
# Speed and memory figures of the executable, each beside its target. Prints
# figures and ratios and asserts nothing; timings on a shared machine vary
# from run to run, so read them with the machine's load in mind.
#
#   a  peak resident memory while a 150 MiB upload is taken in, above idle
#   b  ingest rate of that upload up to the engine's start, against curl
#      posting the same file to a plain loopback sink that writes it to disk
#   c  request-to-answer time of a job on a 1 MB photo whose engine exits at once
#   d  the real engine on a 48x48 dark-red photo: an upload against the
#      engine run directly with the same arguments and environment (the
#      Vulkan layer of vulkan-layer/ beside the executable), and both beside
#      the engine on plain lavapipe (no layer), with the share of wrong pixels
#      of each (more than 100 off in some channel once shrunk back by 4)
#
# Usage: bench/run.sh [a] [b] [c] [d]   (all four by default)
# Environment: NALUMIR_BUILD (build folder, default build/), BENCH_RUNS (c,
# default 50), BENCH_PAIRS (b and d, default 3 each).
set -euo pipefail
source "$(dirname -- "${BASH_SOURCE[0]}")/../scripts/lib/start-app.sh"
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${NALUMIR_BUILD:-$root/build}
selected=${*:-a b c d}

step() { printf '\n=== %s\n' "$*"; }
wants() { [[ " $selected " == *" $1 "* ]]; }

scratch=$(mktemp -d)
app_pid=
sink_pid=
cleanup() {
  [[ -n $app_pid ]] && { kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; }
  [[ -n $sink_pid ]] && { kill "$sink_pid" 2>/dev/null || true; wait "$sink_pid" 2>/dev/null || true; }
  rm -rf -- "$scratch"
}
trap cleanup EXIT

step "Build"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNALUMIR_TESTS=ON &&
  cmake --build "$build" --target nalumir fake-engine -j"$(nproc)"; } >"$scratch/build.log" 2>&1; then
  cat "$scratch/build.log"
  exit 1
fi
echo "nalumir and fake-engine in $build"
wants d && bash "$root/scripts/install-engine.sh" "$build"

# Microseconds on the wall clock, without a fork.
now_us() { echo "${EPOCHREALTIME/./}"; }
# A divided by B, with three decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
ms() { awk -v us="$1" 'BEGIN { printf "%.1f", us / 1000 }'; }
# The value at a fraction (0.5 median, 0.9 p90) of a list of numbers, nearest rank.
quantile() { tr ' ' '\n' | sort -g | awk -v q="$1" '{ v[NR] = $1 } END { i = int(q * NR + 0.999999); if (i < 1) i = 1; print v[i] }'; }

# An app folder laid out as installed, started with TMPDIR and the browser
# opener of its own. Engine: "fake" (the scripted stand-in) or "real".
app=
url=
# start_app_named NAME fake|real: the executable with the fake or the real engine.
start_app_named() {
  local engine=$build/tests/fake-engine
  [[ $2 == real ]] && engine=$build/engine
  start_app "$scratch/$1" "$build/nalumir" "$engine"
  url=$app_url
  app=$app_dir
}
stop_app() {
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=
}
wait_idle() {
  for _ in $(seq 500); do
    [[ $(curl -s "$url/status") == '{"busy":false'* ]] && return
    sleep 0.01
  done
}
# POST "/up" of FILE named photo.jpg; prints the status code. curl's
# "Expect: 100-continue" is turned off, as a browser never sends it.
upload() {
  curl -sS -o "$scratch/answer" -w '%{http_code}' -H 'Expect:' \
    -F mode=upscale -F "photo=@$1;filename=photo.jpg" "$url/up"
}
kib() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$app_pid/status"; }

# A JPEG of the given size: a small valid one with bytes after its end, which
# the header check lets through and the engine never gets to here.
big=$scratch/big.jpg
if wants a || wants b; then
  body_cap=157286400
  convert -size 32x32 plasma:fractal "$scratch/small.jpg"
  target=$((body_cap - 64 * 1024))
  { cat "$scratch/small.jpg"; head -c $((target - $(stat -c %s "$scratch/small.jpg"))) /dev/urandom; } >"$big"
  size=$(stat -c %s "$big")
fi

if wants a || wants b; then
  start_app_named ingest fake
  printf 'exit 1\n' >"$app/engine/fake-script"
  curl -s "$url/status" >/dev/null
  sleep 0.5
  idle_rss=$(kib VmRSS)
fi

if wants a; then
  step "a. Peak resident memory while a $((size / 1048576)) MiB upload is taken in"
  code=$(upload "$big")
  wait_idle
  peak=$(kib VmHWM)
  after=$(kib VmRSS)
  echo "answer: $code $(head -c 40 "$scratch/answer" | tr '\n' ' ')"
  echo "idle VmRSS ${idle_rss} KiB, peak VmHWM ${peak} KiB, VmRSS after ${after} KiB"
  echo "peak above idle: $(awk -v k=$((peak - idle_rss)) 'BEGIN { printf "%.1f", k / 1024 }') MiB (target: under 32 MiB)"
fi

if wants b; then
  step "b. Ingest rate of the $((size / 1048576)) MiB upload up to the engine's start, against a plain sink"
  python3 "$root/bench/sink.py" "$scratch/sink.out" >"$scratch/sink.port" &
  sink_pid=$!
  for _ in $(seq 100); do
    [[ -s $scratch/sink.port ]] && break
    sleep 0.1
  done
  sink_url=http://127.0.0.1:$(head -1 "$scratch/sink.port")/up
  printf 'pid %s\nexit 1\n' "$scratch/engine.pid" >"$app/engine/fake-script"
  ratios=()
  for pair in $(seq "${BENCH_PAIRS:-3}"); do
    rm -f -- "$scratch/engine.pid" "$scratch/sink.out"
    started=$(now_us)
    upload "$big" >/dev/null
    engine_started=$(stat -c %.6Y "$scratch/engine.pid")
    ingest_us=$((${engine_started/./} - started))
    wait_idle

    started=$(now_us)
    curl -sS -o /dev/null -H 'Expect:' -F mode=upscale -F "photo=@$big;filename=photo.jpg" "$sink_url"
    sink_us=$(($(now_us) - started))

    rate=$(ratio "$sink_us" "$ingest_us")
    ratios+=("$rate")
    echo "pair $pair: nalumir to engine start $(ms "$ingest_us") ms" \
      "($(awk -v b="$size" -v us="$ingest_us" 'BEGIN { printf "%.0f", b / 1048576 / (us / 1e6) }') MiB/s)," \
      "sink $(ms "$sink_us") ms" \
      "($(awk -v b="$size" -v us="$sink_us" 'BEGIN { printf "%.0f", b / 1048576 / (us / 1e6) }') MiB/s)," \
      "rate ratio $rate"
  done
  echo "median rate ratio nalumir/sink: $(echo "${ratios[*]}" | quantile 0.5) (target: at least 0.7)"
fi

if wants a || wants b; then
  stop_app
  rm -f -- "$big"
fi

if wants c; then
  step "c. Request to answer on a 1 MB photo, the engine exiting at once"
  convert -size 1200x1200 xc:gray +noise Random -quality 90 "$scratch/photo1m.jpg"
  echo "photo: $(stat -c %s "$scratch/photo1m.jpg") bytes"
  start_app_named overhead fake
  printf 'exit 1\n' >"$app/engine/fake-script"
  upload "$scratch/photo1m.jpg" >/dev/null
  wait_idle
  times=()
  for _ in $(seq "${BENCH_RUNS:-50}"); do
    seconds=$(curl -sS -o /dev/null -w '%{time_total}' -H 'Expect:' \
      -F mode=upscale -F "photo=@$scratch/photo1m.jpg;filename=photo.jpg" "$url/up")
    times+=("$(awk -v s="$seconds" 'BEGIN { printf "%.2f", s * 1000 }')")
    wait_idle
  done
  echo "${#times[@]} runs: median $(echo "${times[*]}" | quantile 0.5) ms," \
    "p90 $(echo "${times[*]}" | quantile 0.9) ms, max $(echo "${times[*]}" | quantile 1) ms" \
    "(target: under 20 ms)"
  stop_app
fi

if wants d; then
  step "d. The real engine on a 48x48 dark-red photo: via POST /up, run directly, and on plain lavapipe"
  start_app_named wrapper real
  direct=$scratch/direct
  mkdir -p "$direct"
  convert -seed 7 -size 48x48 plasma:darkred-black -depth 8 PNG24:"$scratch/photo.png"
  cp -- "$scratch/photo.png" "$direct/input.png"
  layer=$app/vulkan-layer
  layer_name=$(basename "$layer"/VK_LAYER_*.json .json)
  [[ -f $layer/$layer_name.json ]] || { echo "no Vulkan layer in $layer"; exit 1; }
  # Percent of the photo's pixels that are more than 100 off in some channel
  # once the result is shrunk back by 4 (a box filter).
  wrong_share() {
    python3 - "$scratch/photo.png" "$1" <<'PY'
import subprocess, sys
def rgb(path, *options):
    return subprocess.run(["convert", path, *options, "-alpha", "off", "-depth", "8", "rgb:-"],
                          check=True, capture_output=True).stdout
photo, back = rgb(sys.argv[1]), rgb(sys.argv[2], "-scale", "25%")
if len(photo) != len(back):
    print("size mismatch"); sys.exit()
count = len(photo) // 3
wrong = sum(1 for i in range(0, len(photo), 3)
            if max(abs(photo[i + c] - back[i + c]) for c in range(3)) > 100)
print(f"{100 * wrong / count:.1f} %")
PY
  }
  # The engine as the executable runs it (with the layer), or without it.
  run_direct() {
    local environment=(VK_LAYER_PATH="$layer" VK_INSTANCE_LAYERS="$layer_name")
    [[ $1 == plain ]] && environment=()
    rm -f -- "$direct/result.png"
    (cd "$app/engine" && env "${environment[@]}" "$app/engine/realesrgan-ncnn-vulkan" \
      -i "$direct/input.png" -o "$direct/result.png" -m "$app/engine/models" \
      -n realesrgan-x4plus -s 4 -t 0 >/dev/null 2>&1)
    cp -- "$direct/result.png" "$scratch/$1.png"
  }
  run_server() {
    local code
    code=$(curl -sS -o "$scratch/answer" -w '%{http_code}' -H 'Expect:' \
      -F mode=upscale -F "photo=@$scratch/photo.png;filename=photo.png" "$url/up")
    [[ $code == 200 ]] || echo "upload answered $code: $(head -c 200 "$scratch/answer")"
    cp -- "$scratch/answer" "$scratch/server.png"
  }
  # One run of each first, so that all find the engine and model in the page cache.
  run_direct layer
  run_server
  wait_idle
  ratios=()
  layer_ratios=()
  for pair in $(seq "${BENCH_PAIRS:-3}"); do
    # Rotate which goes first, so a drift in the machine's load favours none.
    order=(plain layer server)
    ((pair % 3 == 2)) && order=(layer server plain)
    ((pair % 3 == 0)) && order=(server plain layer)
    for which in "${order[@]}"; do
      started=$(now_us)
      if [[ $which == server ]]; then run_server; else run_direct "$which"; fi
      declare "${which}_us=$(($(now_us) - started))"
      [[ $which == server ]] && wait_idle
    done
    r=$(ratio "$server_us" "$layer_us")
    ratios+=("$r")
    layer_ratios+=("$(ratio "$layer_us" "$plain_us")")
    echo "pair $pair: plain lavapipe $(ms "$plain_us") ms ($(wrong_share "$scratch/plain.png") wrong)," \
      "with the layer $(ms "$layer_us") ms ($(wrong_share "$scratch/layer.png") wrong)," \
      "via POST /up $(ms "$server_us") ms ($(wrong_share "$scratch/server.png") wrong), ratio $r"
  done
  echo "median ratio with the layer / plain lavapipe: $(echo "${layer_ratios[*]}" | quantile 0.5)"
  echo "median ratio POST /up / direct: $(echo "${ratios[*]}" | quantile 0.5) (target: at most 1.02)"
  stop_app
fi
