#!/usr/bin/env bash
# c: request-to-answer time of a job on a 1 MB photo whose engine exits at once.
# Usage: bench/overhead.sh; BENCH_RUNS (default 50).
source "$(dirname -- "${BASH_SOURCE[0]}")/lib.sh"
build_app

step "c. Request to answer on a 1 MB photo, the engine exiting at once"
convert -size 1200x1200 xc:gray +noise Random -quality 90 "$scratch/photo1m.jpg"
echo "photo: $(stat -c %s "$scratch/photo1m.jpg") bytes"
start_app_named overhead fake
printf 'exit 1\n' >"$app_engine_script"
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
