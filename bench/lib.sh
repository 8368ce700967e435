# Sourced by each benchmark section: the build, a scratch folder removed at
# exit with every process the section started, the app as installed, and the
# arithmetic and wrk readings the sections share.
#
# Environment: NALUMIR_BUILD (build folder, default build/).
set -euo pipefail
source "$(dirname -- "${BASH_SOURCE[0]}")/../scripts/lib/start-app.sh"
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${NALUMIR_BUILD:-$root/build}

step() { printf '\n=== %s\n' "$*"; }

scratch=$(mktemp -d)
app_pid=
# Processes of the section's own (a sink, nginx), ended at exit.
helper_pids=()
cleanup() {
  local pid
  for pid in "${helper_pids[@]}" "$app_pid"; do
    end_process "$pid"
  done
  rm -rf -- "$scratch"
}
trap cleanup EXIT

# The executable and the fake engine, built when missing or out of date.
build_app() {
  if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNALUMIR_TESTS=ON &&
    cmake --build "$build" --target nalumir fake-engine app-folder -j"$(nproc)"; } >"$scratch/build.log" 2>&1; then
    cat "$scratch/build.log"
    exit 1
  fi
  # The bounds the program keeps, from their owners: limit_connections,
  # limit_upload_bytes.
  local name value
  while IFS='=' read -r name value; do
    printf -v "limit_$name" '%s' "$value"
  done < <("$build/tests/app-folder" --limits)
}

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
  end_process "$app_pid"
  app_pid=
}
wait_idle() {
  for _ in $(seq 500); do
    [[ $(curl -s "$url/status") == '{"busy":false'* ]] && return
    sleep 0.01
  done
}
# POST "/up" of FILE named photo.jpg (or NAME); prints the status code and
# leaves the answer in $scratch/answer. curl's "Expect: 100-continue" is
# turned off, as a browser never sends it.
upload() {
  curl -sS -o "$scratch/answer" -w '%{http_code}' -H 'Expect:' \
    -F mode=upscale -F "photo=@$1;filename=${2:-photo.jpg}" "$url/up"
}
kib() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$app_pid/status"; }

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

# nginx serving the files of WWW on a port of its own, one worker, sendfile,
# with the same content types as ours; sets nginx_url.
start_nginx() {
  local www=$1 port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$scratch/nginx-tmp"
  # Run by root, nginx's worker would be another user who cannot read the scratch folder.
  sed -e "s|@USER@|$( ((EUID == 0)) && echo "user root;")|" -e "s|@SCRATCH@|$scratch|g" \
    -e "s|@PORT@|$port|" -e "s|@WWW@|$www|" "$root/bench/nginx.conf.in" >"$scratch/nginx.conf"
  nginx -c "$scratch/nginx.conf" &
  helper_pids+=($!)
  nginx_url=http://127.0.0.1:$port
  for _ in $(seq 100); do
    curl -sf -o /dev/null "$nginx_url/status" && break
    sleep 0.05
  done
}
