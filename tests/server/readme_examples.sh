#!/usr/bin/env bash
# The scripting examples of README.md, taken from the file itself so that
# they cannot drift from the tool: the fenced sh blocks of its "Scripting"
# section, run as a user pastes them, against the executable with the fake
# engine. The folder loop starts while another job holds the board, so it
# has to wait its turn.
#
# Usage: readme_examples.sh NALUMIR_EXE FAKE_ENGINE
set -euo pipefail
here=$(dirname -- "${BASH_SOURCE[0]}")
source "$here/../../scripts/lib/start-app.sh"

exe=${1:?usage: readme_examples.sh NALUMIR_EXE FAKE_ENGINE}
engine=${2:?usage: readme_examples.sh NALUMIR_EXE FAKE_ENGINE}
test_scratch

# Block N of the section, into $scratch/example-N.sh.
awk -v out="$scratch/example-" '
  /^## / { inside = ($0 == "## Scripting") }
  inside && /^```sh$/ { n++; block = 1; next }
  block && /^```$/ { block = 0; next }
  block { print > (out n ".sh") }
  END { print n + 0 }
' "$here/../../README.md" >"$scratch/count"
[[ $(cat "$scratch/count") == 2 ]] ||
  fail "README.md's Scripting section has $(cat "$scratch/count") sh blocks, not the two examples"

start_app "$scratch" "$exe" "$engine" || fail "the executable never opened its address"
export NALUMIR=$app_url
script=$app_engine_script

# width x height of a PNG, from its header.
png_size() {
  [[ $(head -c 8 "$1" | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]] || return 1
  od -An -tu1 -j16 -N8 "$1" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 "x" $5 * 16777216 + $6 * 65536 + $7 * 256 + $8 }'
}
board() { curl -sS "$NALUMIR/status"; }

# One photo.
mkdir "$scratch/one"
convert -size 24x16 gradient:red-blue "$scratch/one/photo.jpg"
(cd "$scratch/one" && bash "$scratch/example-1.sh") || fail "the one-photo example failed"
[[ $(png_size "$scratch/one/photo-x4.png") == 96x64 ]] ||
  fail "photo-x4.png is not the 96x64 result: $(head -c 200 "$scratch/one/photo-x4.png")"

# A folder, while another job holds the board for a few seconds.
photos="$scratch/Мои фото"
mkdir "$photos"
convert -size 16x12 gradient:red-blue "$photos/a.jpg"
convert -size 10x10 gradient:green-yellow "$photos/B.PNG"
convert -size 8x6 gradient:blue-white "$photos/снимок 2; copy.jpeg"
convert -size 8x8 gradient:white-black "$photos/done.png"
echo kept >"$photos/done-x4.png"
echo "not a photo" >"$photos/notes.txt"
echo "not a PNG" >"$photos/broken.png"

printf 'print 10.00%%\nsleep 4000\nresult\nexit 0\n' >"$script"
curl -sS -o "$scratch/held.png" -w '%{http_code}' -F "photo=@$photos/a.jpg" -F mode=upscale \
  "$NALUMIR/up" >"$scratch/held-status" &
held=$!
# Once the engine has printed, it has read its script: the loop's jobs get
# the fake engine's quick default.
for _ in $(seq 100); do
  board | grep -q '"busy":true.*10\.00%' && break
  sleep 0.1
done
board | grep -q '"busy":true.*10\.00%' || fail "the first job never started its engine"
rm "$script"

started=$SECONDS
(cd "$photos" && bash "$scratch/example-2.sh") >"$scratch/loop.out" 2>"$scratch/loop.err" ||
  fail "the loop failed: $(cat "$scratch/loop.err")"
wait "$held"
[[ $(cat "$scratch/held-status") == 200 ]] || fail "the job that held the board answered $(cat "$scratch/held-status")"
((SECONDS - started >= 3)) || fail "the loop did not wait for the running job"

for pair in a-x4.png:64x48 B-x4.png:40x40 "снимок 2; copy-x4.png:32x24"; do
  [[ $(png_size "$photos/${pair%:*}") == "${pair##*:}" ]] || fail "${pair%:*} is not the ${pair##*:} result: $(cat "$scratch/loop.err")"
done
[[ $(cat "$photos/done-x4.png") == kept ]] || fail "an existing result was replaced"
[[ ! -e $photos/notes-x4.png && ! -e $photos/broken-x4.png ]] || fail "a result was made for a non-photo"
compgen -G "$photos/*.part" >/dev/null && fail "partial files were left: $(ls "$photos")"
grep -q '^./broken.png: 400 ' "$scratch/loop.err" ||
  fail "the broken photo was not reported: $(cat "$scratch/loop.err")"
[[ $(grep -c . "$scratch/loop.out") == 3 ]] || fail "the loop named $(cat "$scratch/loop.out")"
echo "ok: both README examples"
