#!/usr/bin/env bash
# h: lock-outs: a fresh GET /status while hostile connections hold the
# server's slots (bench/lockout.py: silent or dripping ones past the cap,
# then as many as the cap that never read their answers), beside nginx under the same attacks; an
# upload while another upload stalls after 200 bytes of its body.
# Usage: bench/lockout.sh; BENCH_LOCKOUT_ROUNDS and BENCH_LOCKOUT_PROBES
# (alternating rounds per server, default 3, and fresh requests timed in
# each, default 10).
source "$(dirname -- "${BASH_SOURCE[0]}")/lib.sh"
build_app

step "h. Lock-outs: a fresh GET /status under hostile connections, beside nginx; an upload beside a stalled one"
bash "$root/scripts/install-deps.sh" --bench
start_app_named lockout fake
mkdir -p "$scratch/www"
curl -sS -o "$scratch/www/status" "$url/status"
curl -sS -o "$scratch/www/about" "$url/about"
start_nginx "$scratch/www"
python3 "$root/bench/lockout.py" "$limit_connections" "${BENCH_LOCKOUT_ROUNDS:-3}" "${BENCH_LOCKOUT_PROBES:-10}" \
  "nalumir=$url" "nginx=$nginx_url"

printf 'result\n' >"$app_engine_script"
convert -size 16x16 xc:gray "$scratch/lockout.jpg"
# Held open until the bench ends it.
python3 "$root/bench/stalled_upload.py" "${url##*:}" 600 >"$scratch/stalled.out" &
stalled=$!
helper_pids+=("$stalled")
for _ in $(seq 100); do
  [[ -s $scratch/stalled.out ]] && break
  sleep 0.05
done
sleep 0.5
codes=() times=()
for _ in $(seq 5); do
  started=$(now_us)
  codes+=("$(upload "$scratch/lockout.jpg")")
  times+=("$(ms $(($(now_us) - started)))")
  # A refused upload took no board; waiting for a free one would wait for the stall.
  [[ ${codes[-1]} == 200 ]] && wait_idle
done
echo "uploads while another stalls: answers ${codes[*]}, times ${times[*]} ms" \
  "(before: 409 for as long as the stalled socket stays open)"
