#!/usr/bin/env bash
# a: peak resident memory while a 150 MiB upload is taken in, above idle.
# b: ingest rate of that upload up to the engine's start, against curl posting
#    the same file to a plain loopback sink that writes it to disk.
# Usage: bench/ingest.sh (both; BENCH_SECTIONS="a" or "b" for one);
# BENCH_PAIRS (b, default 3).
source "$(dirname -- "${BASH_SOURCE[0]}")/lib.sh"
sections=${BENCH_SECTIONS:-a b}
wants() { [[ " $sections " == *" $1 "* ]]; }
build_app

# A JPEG just under the body cap: a small valid one with bytes after its
# end, which the header check lets through and the engine never gets to here.
big=$scratch/big.jpg
body_cap=$limit_upload_bytes
convert -size 32x32 plasma:fractal "$scratch/small.jpg"
target=$((body_cap - 64 * 1024))
{ cat "$scratch/small.jpg"; head -c $((target - $(stat -c %s "$scratch/small.jpg"))) /dev/urandom; } >"$big"
size=$(stat -c %s "$big")

start_app_named ingest fake
printf 'exit 1\n' >"$app_engine_script"
curl -s "$url/status" >/dev/null
sleep 0.5
idle_rss=$(kib VmRSS)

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
  helper_pids+=($!)
  for _ in $(seq 100); do
    [[ -s $scratch/sink.port ]] && break
    sleep 0.1
  done
  sink_url=http://127.0.0.1:$(head -1 "$scratch/sink.port")/up
  printf 'pid %s\nexit 1\n' "$scratch/engine.pid" >"$app_engine_script"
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
