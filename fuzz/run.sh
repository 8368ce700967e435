#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (and ASan, UBSan) through the
# project's CMake and runs each for a while. Not part of the test command.
# Each input's first byte picks the parser's read size; the seeds under
# fuzz/seeds/ start it from well-formed bodies.
# Usage: fuzz/run.sh [SECONDS per target, default 60]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
out=$root/build-fuzz
# The libraries are instrumented for coverage too, so that the fuzzer sees
# inside the code it drives.
cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DNALUMIR_TESTS=OFF -DNALUMIR_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" >/dev/null
targets=(multipart_fuzz patterns_fuzz)
cmake --build "$out" -j"$(nproc)" --target "${targets[@]}"
for target in "${targets[@]}"; do
  echo "=== $target for ${seconds}s"
  mkdir -p "$out/corpus-$target"
  seeds=$root/fuzz/seeds/${target%_fuzz}
  [[ -d $seeds ]] && cp -n "$seeds"/* "$out/corpus-$target"/
  "$out/fuzz/$target" -max_total_time="$seconds" -max_len=4096 "$out/corpus-$target" 2>&1 | tail -n 3
done
