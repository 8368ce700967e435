#!/usr/bin/env bash
# The executable tells where its page is: once the listener is open it writes
# the page URL, the same one the browser is asked to open, as one line on
# standard output, at once (here standard output is a file, which a missing
# flush would leave empty), and nothing more while it serves.
#
# Usage: url_line.sh NALUMIR_EXE FAKE_ENGINE
set -euo pipefail
source "$(dirname -- "${BASH_SOURCE[0]}")/../../scripts/lib/start-app.sh"

exe=${1:?usage: url_line.sh NALUMIR_EXE FAKE_ENGINE}
engine=${2:?usage: url_line.sh NALUMIR_EXE FAKE_ENGINE}
test_scratch

start_app "$scratch" "$exe" "$engine" || fail "the executable never opened its address"
[[ $app_url =~ ^http://127\.0\.0\.1:[0-9]+$ ]] || fail "the browser was asked for $app_url"
# The browser is asked 300 ms after the listener opened; the line is older.
expected=$(printf '%s\n' "$app_url" | od -An -c)
[[ $(od -An -c "$scratch/stdout") == "$expected" ]] ||
  fail "standard output is not the one line $app_url: $(od -An -c "$scratch/stdout")"

curl -sSf -o /dev/null "$app_url/" || fail "the page does not answer at $app_url"
curl -sSf -o /dev/null "$app_url/status" || fail "the status does not answer"
curl -sS -o /dev/null -F mode=upscale -F "photo=@/dev/null;filename=x.txt" "$app_url/up" || true
[[ $(od -An -c "$scratch/stdout") == "$expected" ]] ||
  fail "more was written while serving: $(od -An -c "$scratch/stdout")"
echo "ok: $(cat "$scratch/stdout")"
