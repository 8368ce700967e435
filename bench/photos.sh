#!/usr/bin/env bash
# i: the cost of the tool's care for photos beside the engine's own time: the
# conversion of a 24 MP photo with EXIF orientation 6 (with the PNG encodings
# weighed for it), carrying the photo's chunks on a 384 MP result, and the
# check of that result (bench/photos.cpp says how). Needs about 1.5 GB of
# scratch space in the temporary folder.
# Usage: bench/photos.sh   Environment: NALUMIR_BUILD (default build/)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${NALUMIR_BUILD:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target photos-bench -j"$(nproc)" >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$build/photos-bench" "$scratch"
