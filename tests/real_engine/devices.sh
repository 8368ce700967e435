#!/usr/bin/env bash
# "/devices" against the real engine: the executable, run from a folder with
# the installed engine beside it, lists at least one Vulkan device (Mesa's
# software device is always there) and leaves no probe folder behind.
# Without an installed engine it is skipped with exit status 77.
#
# Usage: devices.sh NALUMIR_EXE   (engine folder: $NALUMIR_REAL_ENGINE, else
# the folder "engine" beside the executable)
set -euo pipefail
source "$(dirname -- "${BASH_SOURCE[0]}")/../../scripts/lib/start-app.sh"

exe=${1:?usage: devices.sh NALUMIR_EXE}
engine=${NALUMIR_REAL_ENGINE:-$(dirname -- "$exe")/engine}
if [[ ! -x $engine/realesrgan-ncnn-vulkan || ! -f $engine/models/realesrgan-x4plus.param ]]; then
  echo "skipped: no engine in $engine (scripts/install-engine.sh puts it there)"
  exit 77
fi

test_scratch

# The app folder as installed, with the engine beside the executable.
start_app "$scratch" "$exe" "$engine" || fail "the executable never opened its address"
url=$app_url

started=$(date +%s%N)
status=$(curl -sS --max-time 120 -D "$scratch/headers" -o "$scratch/body" -w '%{http_code}' \
  "$url/devices") || fail "GET /devices failed"
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
body=$(cat "$scratch/body")
echo "GET /devices: $status in ${elapsed_ms} ms: $body"

[[ $status == 200 ]] || fail "status $status"
grep -qi '^content-type: application/json' "$scratch/headers" ||
  fail "not JSON: $(cat "$scratch/headers")"
device='\{"id":"[0-9]+","name":"[^"]+"\}'
[[ $body =~ ^\[$device(,$device)*\]$ ]] || fail "no device list: $body"
[[ $(tail -c 1 "$scratch/body" | od -An -c | tr -d ' ') == '\n' ]] || fail "no closing line feed"
leftovers=$(find "$scratch/tmp" -name 'nalumir-gpu-*')
[[ -z $leftovers ]] || fail "probe folder left behind: $leftovers"
echo "ok: the probe lists the devices and cleans up"
