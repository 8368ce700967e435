#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (and ASan, UBSan) and runs
# each for a while. Not part of the test command.
# Each input's first byte picks the parser's read size; the seeds under
# fuzz/seeds/ start it from well-formed bodies.
# Usage: fuzz/run.sh [SECONDS per target, default 60]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
out=$root/build-fuzz
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I"$root" -I/usr/include/stb)
clang++ "${flags[@]}" "$root/fuzz/multipart_fuzz.cpp" "$root/jobs/multipart.cpp" "$root/platform/files.cpp" \
  "$root/platform/files-posix.cpp" -o "$out/multipart_fuzz"
clang++ "${flags[@]}" "$root/fuzz/patterns_fuzz.cpp" "$root/status/patterns.cpp" -o "$out/patterns_fuzz"
for target in multipart_fuzz patterns_fuzz; do
  echo "=== $target for ${seconds}s"
  mkdir -p "$out/corpus-$target"
  seeds=$root/fuzz/seeds/${target%_fuzz}
  [[ -d $seeds ]] && cp -n "$seeds"/* "$out/corpus-$target"/
  "$out/$target" -max_total_time="$seconds" -max_len=4096 "$out/corpus-$target" 2>&1 | tail -n 3
done
