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
#   e  HTTP beside nginx (one worker, sendfile, the same bytes as files),
#      both driven by wrk: GET /status, /about and / on one keep-alive
#      connection, a new connection per request, and 50 connections polling
#      /status while a job's engine prints 2,000 lines a second (nginx then
#      polled for a copy of a mid-job status, beside the same job), and the
#      same pollers in the seconds around a job's start
#   f  hostile clients: connections held at the cap, and the memory of
#      connections that each hold an unfinished header block
#   g  lock-outs: a fresh GET /status while 200 hostile connections are open
#      (bench/lockout.py), beside nginx under the same attack; an upload
#      while another upload stalls after 200 bytes of its body
#
# Usage: bench/run.sh [a] [b] [c] [d] [e] [f] [g]   (all by default)
# Environment: NALUMIR_BUILD (build folder, default build/), BENCH_RUNS (c,
# default 50), BENCH_PAIRS (b and d, default 3 each), BENCH_ROUNDS and
# BENCH_SECONDS (e: alternating runs of each pair, default 5, and seconds per
# run, default 3), BENCH_JOB_PAIRS (e: jobs with and without pollers, default 3),
# BENCH_LOCKOUT_ROUNDS and BENCH_LOCKOUT_PROBES (g: alternating rounds per
# server, default 3, and fresh requests timed in each, default 10).
set -euo pipefail
source "$(dirname -- "${BASH_SOURCE[0]}")/../scripts/lib/start-app.sh"
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${NALUMIR_BUILD:-$root/build}
selected=${*:-a b c d e f g}

step() { printf '\n=== %s\n' "$*"; }
wants() { [[ " $selected " == *" $1 "* ]]; }

scratch=$(mktemp -d)
app_pid=
sink_pid=
nginx_pid=
cleanup() {
  [[ -n $nginx_pid ]] && { kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; }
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

# wrk's figures: requests a second, and the 99th percentile and the longest
# request in ms (wrk writes durations as 812.00us, 1.52ms or 1.20s).
wrk_rate() { awk '/^Requests\/sec:/ { print $2 }' "$1"; }
wrk_ms='function ms(v, unit) { unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
  return unit == "us" ? v / 1000 : unit == "s" ? v * 1000 : v + 0 }'
wrk_p99() { awk "$wrk_ms"' $1 == "99%" { printf "%.2f", ms($2) }' "$1"; }
wrk_max() { awk "$wrk_ms"' $1 == "Latency" && NF >= 4 { printf "%.2f", ms($4) }' "$1"; }
# Requests that failed: socket errors and answers other than 2xx or 3xx.
wrk_failed() {
  awk '/Socket errors:/ { gsub(/,/, ""); n += $4 + $6 + $8 + $10 } /Non-2xx/ { n += $NF } END { print n + 0 }' "$1"
}

# start_nginx WWW: nginx on a port of its own (one worker, sendfile),
# serving the folder WWW at the addresses that nalumir answers (/status,
# /status-job, /about, / as the file lab); sets nginx_pid and nginx_url.
start_nginx() {
  local www=$1 port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # Run by root, nginx's worker would be another user who cannot read the scratch folder.
  cat >"$scratch/nginx.conf" <<CONF
$( ((EUID == 0)) && echo "user root;")
worker_processes 1;
daemon off;
pid $scratch/nginx.pid;
error_log $scratch/nginx.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  types { }
  client_body_temp_path $scratch/nginx-tmp;
  proxy_temp_path $scratch/nginx-tmp;
  fastcgi_temp_path $scratch/nginx-tmp;
  uwsgi_temp_path $scratch/nginx-tmp;
  scgi_temp_path $scratch/nginx-tmp;
  server {
    listen 127.0.0.1:$port;
    root $www;
    location = /status { default_type application/json; }
    location = /status-job { default_type application/json; }
    location = /about { default_type "text/html; charset=utf-8"; }
    location = / { default_type "text/html; charset=utf-8"; try_files /lab =404; }
  }
}
CONF
  mkdir -p "$scratch/nginx-tmp"
  nginx -c "$scratch/nginx.conf" &
  nginx_pid=$!
  nginx_url=http://127.0.0.1:$port
  for _ in $(seq 100); do
    curl -sf -o /dev/null "$nginx_url/status" && break
    sleep 0.05
  done
}
stop_nginx() {
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
}

if wants e; then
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
    >"$app/engine/fake-script"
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
  printf 'print n 1\nsleep 1500\nresult\n' >"$app/engine/fake-script"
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
  stop_app
  stop_nginx
fi

if wants f; then
  step "f. Hostile clients: 300 connections, then 300 that each send 60 KiB of an unfinished header"
  start_app_named hostile fake
  curl -s "$url/status" >/dev/null
  sleep 0.5
  idle_rss=$(kib VmRSS)
  cat >"$scratch/hold.py" <<'PY'
import os, socket, sys, time
port, pid, header_bytes = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
def held():
    # The server's connected sockets: its socket descriptors but the listener.
    n = sum(1 for fd in os.listdir(f"/proc/{pid}/fd")
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"))
    return n - 1
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
clients = []
for _ in range(300):
    s = socket.create_connection(("127.0.0.1", port))
    if header_bytes:
        try:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + b"f" * header_bytes)
        except OSError:
            pass
    clients.append(s)
time.sleep(1)
print(held(), rss())
PY
  read -r held rss < <(python3 "$scratch/hold.py" "${url##*:}" "$app_pid" 0)
  echo "idle connections: $held held by the server (cap 128), VmRSS $((rss - idle_rss)) KiB above idle"
  sleep 0.5
  read -r held rss < <(python3 "$scratch/hold.py" "${url##*:}" "$app_pid" $((60 * 1024)))
  echo "unfinished headers: $held held, VmRSS $((rss - idle_rss)) KiB above idle" \
    "($(awk -v k=$((rss - idle_rss)) -v n="$held" 'BEGIN { printf "%.0f", k / (n ? n : 1) }') KiB each)"
  sleep 0.5
  echo "afterwards: GET /status answers $(curl -s -o /dev/null -w '%{http_code}' "$url/status")," \
    "VmHWM $(($(kib VmHWM) - idle_rss)) KiB above idle"
  stop_app
fi

if wants g; then
  step "g. Lock-outs: a fresh GET /status under 200 hostile connections, beside nginx; an upload beside a stalled one"
  bash "$root/scripts/install-deps.sh" --bench
  start_app_named lockout fake
  mkdir -p "$scratch/www-lockout"
  curl -sS -o "$scratch/www-lockout/status" "$url/status"
  start_nginx "$scratch/www-lockout"
  python3 "$root/bench/lockout.py" "${BENCH_LOCKOUT_ROUNDS:-3}" "${BENCH_LOCKOUT_PROBES:-10}" \
    "nalumir=$url" "nginx=$nginx_url"
  stop_nginx

  # An upload that sends the head of its photo part and 200 bytes, then
  # nothing, held open (until killed) while another client uploads a photo.
  printf 'result\n' >"$app/engine/fake-script"
  convert -size 16x16 xc:gray "$scratch/lockout.jpg"
  python3 - "${url##*:}" >"$scratch/stalled.out" <<'PY' &
import socket, sys, time
port = int(sys.argv[1])
conn = socket.create_connection(("127.0.0.1", port))
conn.sendall(b"POST /up HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
             b"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 50000000\r\n\r\n"
             b"--b\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"x.jpg\"\r\n\r\n" % port
             + b"p" * 200)
print("stalled", flush=True)
time.sleep(600)
PY
  stalled=$!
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
  kill "$stalled" 2>/dev/null || true
  wait "$stalled" 2>/dev/null || true
  stop_app
fi
