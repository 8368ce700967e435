#!/usr/bin/env bash
# e: HTTP beside nginx (one worker, sendfile, the same bytes as files), both
# driven by wrk: GET /status, /about and / on one keep-alive connection, a new
# connection per request, and 50 connections polling /status while a job's
# engine prints 2,000 lines a second (nginx then polled for a copy of a
# mid-job status, beside the same job), and the same pollers in the seconds
# around a job's start.
# Usage: bench/http.sh; BENCH_ROUNDS and BENCH_SECONDS (alternating runs of
# each pair, default 5, and seconds per run, default 3), BENCH_JOB_PAIRS
# (jobs with and without pollers, default 3).
source "$(dirname -- "${BASH_SOURCE[0]}")/lib.sh"
build_app

step "e. HTTP beside nginx, wrk with keep-alive; medians of ${BENCH_ROUNDS:-5} alternating runs of ${BENCH_SECONDS:-3} s"
bash "$root/scripts/install-deps.sh" --bench
start_app_named side fake
www=$scratch/www
mkdir -p "$www"
curl -sS -o "$www/status" "$url/status"
curl -sS -o "$www/about" "$url/about"
curl -sS -o "$www/lab" "$url/"
echo "nginx $(nginx -v 2>&1 | sed 's/.*nginx\///'), wrk $(wrk -v 2>&1 | awk 'NR == 1 { print $2 }');" \
  "bytes: /status $(stat -c %s "$www/status"), /about $(stat -c %s "$www/about"), / $(stat -c %s "$www/lab")"
start_nginx "$www"
for path in status about; do
  cmp -s <(curl -sS "$nginx_url/$path") "$www/$path" || { echo "nginx does not serve /$path as nalumir does"; exit 1; }
done

# side NAME PATH CONNECTIONS [wrk options]: alternating runs, medians, ratio.
side() {
  local name=$1 path=$2 connections=$3
  shift 3
  local ours=() theirs=() ours_p99=() theirs_p99=() failed=0
  for round in $(seq "${BENCH_ROUNDS:-5}"); do
    local order=(app nginx)
    ((round % 2)) || order=(nginx app)
    for who in "${order[@]}"; do
      local base=$url
      [[ $who == nginx ]] && base=$nginx_url
      wrk -t1 -c"$connections" -d"${BENCH_SECONDS:-3}"s --latency "$@" "$base$path" >"$scratch/wrk.out"
      if [[ $who == app ]]; then
        ours+=("$(wrk_rate "$scratch/wrk.out")")
        ours_p99+=("$(wrk_p99 "$scratch/wrk.out")")
        failed=$((failed + $(wrk_failed "$scratch/wrk.out")))
      else
        theirs+=("$(wrk_rate "$scratch/wrk.out")")
        theirs_p99+=("$(wrk_p99 "$scratch/wrk.out")")
      fi
    done
  done
  local a b
  a=$(echo "${ours[*]}" | quantile 0.5)
  b=$(echo "${theirs[*]}" | quantile 0.5)
  printf '%-40s nalumir %9.0f req/s (p99 %s ms)  nginx %9.0f req/s (p99 %s ms)  ratio %s%s\n' \
    "$name" "$a" "$(echo "${ours_p99[*]}" | quantile 0.5)" "$b" \
    "$(echo "${theirs_p99[*]}" | quantile 0.5)" "$(ratio "$a" "$b")" \
    "$( ((failed == 0)) || echo ", $failed failed requests")"
}
side "GET /status, 1 connection" /status 1
side "GET /about, 1 connection" /about 1
side "GET /, 1 connection" / 1
side "GET /status, new connection each time" /status 1 -H "Connection: close"
side "GET /status, 50 connections, idle board" /status 50
echo "(targets: keep-alive ratios at least 0.8; new connections reported beside nginx)"

# A job whose engine prints 2,000 numbered lines a second for about 10 s:
# alone, with 50 connections polling our /status all the while, and, for
# reference, with the 50 connections polling nginx for a copy of a status
# taken mid-job while the same job runs here.
awk 'BEGIN { for (i = 1; i <= 20000; i++) { printf "print n %06d\n", i; if (i % 20 == 0) print "sleep 10" } print "result" }' \
  >"$app_engine_script"
convert -size 16x16 xc:gray "$scratch/photo16.jpg"
job_us() {
  local started code
  started=$(now_us)
  code=$(upload "$scratch/photo16.jpg")
  job_took=$(($(now_us) - started))
  [[ $code == 200 ]] || echo "job answered $code: $(head -c 200 "$scratch/answer")"
}
alone=() polled=() p99s=() nginx_p99s=() failed=0 snapshots=0 faults=0
for pair in $(seq "${BENCH_JOB_PAIRS:-3}"); do
  order=(alone polled nginx)
  ((pair % 2)) || order=(alone nginx polled)
  for who in "${order[@]}"; do
    wait_idle
    if [[ $who == alone ]]; then
      copier=
      if [[ ! -s $www/status-job ]]; then
        { sleep 2 && curl -sS -o "$www/status-job" "$url/status"; } &
        copier=$!
      fi
      job_us
      [[ -z $copier ]] || wait "$copier"
      alone+=("$job_took")
      continue
    fi
    polled_url=$url/status
    [[ $who == nginx ]] && polled_url=$nginx_url/status-job
    wrk -t1 -c50 -d10s --latency "$polled_url" >"$scratch/wrk.out" &
    pollers=$!
    # The board's order is checked where the job's lines are, on our
    # server, by one more connection that reads it every 20 ms.
    checker=
    if [[ $who == polled ]]; then
      wrk -t1 -c1 -d10s -s "$root/bench/board-order.lua" "$url/status" | tail -1 >"$scratch/order.out" &
      checker=$!
    fi
    job_us
    wait "$pollers" ${checker:+"$checker"}
    p99=$(wrk_p99 "$scratch/wrk.out")
    if [[ $who == polled ]]; then
      polled+=("$job_took")
      p99s+=("$p99")
      failed=$((failed + $(wrk_failed "$scratch/wrk.out")))
      read -r seen bad last <"$scratch/order.out"
      snapshots=$((snapshots + seen))
      faults=$((faults + bad))
      echo "pair $pair: alone $(ms "${alone[-1]}") ms, with pollers $(ms "$job_took") ms," \
        "$(wrk_rate "$scratch/wrk.out") req/s, p99 $p99 ms, last line seen $last"
    else
      nginx_p99s+=("$p99")
      echo "pair $pair: nginx polled during the same job: $(wrk_rate "$scratch/wrk.out") req/s, p99 $p99 ms"
    fi
  done
done
a=$(echo "${alone[*]}" | quantile 0.5)
b=$(echo "${polled[*]}" | quantile 0.5)
echo "GET /status, 50 connections during a job: median p99 $(echo "${p99s[*]}" | quantile 0.5) ms (target: under 2 ms)," \
  "$failed failed requests, $snapshots snapshots read with $faults out of order;" \
  "nginx beside the same job: median p99 $(echo "${nginx_p99s[*]}" | quantile 0.5) ms"
echo "job wall time: alone $(ms "$a") ms, with pollers $(ms "$b") ms, growth" \
  "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.1f", (b / a - 1) * 100 }') % (target: under 10 %)"

# Starting a job starts the engine: the answers to the pollers must not
# stall meanwhile. 3-s windows, each with a job sent 1 s in.
printf 'print n 1\nsleep 1500\nresult\n' >"$app_engine_script"
start_p99s=() start_maxes=()
for round in $(seq "${BENCH_ROUNDS:-5}"); do
  wait_idle
  wrk -t1 -c50 -d3s --latency "$url/status" >"$scratch/wrk.out" &
  pollers=$!
  sleep 1
  job_us
  wait "$pollers"
  start_p99s+=("$(wrk_p99 "$scratch/wrk.out")")
  start_maxes+=("$(wrk_max "$scratch/wrk.out")")
done
echo "GET /status, 50 connections, 3 s around a job's start: p99 ${start_p99s[*]} ms" \
  "(median $(echo "${start_p99s[*]}" | quantile 0.5) ms), longest ${start_maxes[*]} ms"
