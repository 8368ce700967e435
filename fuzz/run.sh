#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (and ASan, UBSan) through the
# project's CMake and runs each for a while. Not part of the test command.
# The targets and their seed folders are listed in fuzz/targets.txt; the
# seeds start each from well-formed inputs;
# multipart_fuzz reads the first byte of an input as the parser's read size;
# model_fuzz the first four as the length of the model description.
# Usage: fuzz/run.sh [SECONDS per target, default 60] [TARGET...]
#   FUZZ_RUNS=N runs each target for N executions instead of a time.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
shift || true
out=$root/build-fuzz
bash "$root/scripts/install-deps.sh" --fuzz
# The libraries are instrumented for coverage too, so that the fuzzer sees
# inside the code it drives.
cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DNALUMIR_TESTS=OFF -DNALUMIR_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" >/dev/null
declare -A seed_folder
listed=()
while read -r name _ seeds; do
  [[ $name == [a-z]* ]] || continue
  listed+=("$name")
  seed_folder[$name]=$root/$seeds
done <"$root/fuzz/targets.txt"
targets=("$@")
((${#targets[@]})) || targets=("${listed[@]}")
for target in "${targets[@]}"; do
  [[ -n ${seed_folder[$target]:-} ]] || { echo "fuzz/run.sh: no target $target in fuzz/targets.txt" >&2; exit 2; }
done
cmake --build "$out" -j"$(nproc)" --target "${targets[@]}"
for target in "${targets[@]}"; do
  limit=-max_total_time=$seconds
  [[ -n ${FUZZ_RUNS:-} ]] && limit=-runs=$FUZZ_RUNS
  # The regular-expression reference recurses per character: short inputs.
  max_len=4096
  [[ $target == device_fuzz ]] && max_len=512
  # A model of a few small convolutions needs a few thousand bytes of weights.
  [[ $target == model_fuzz ]] && max_len=16384
  echo "=== $target ($limit)"
  mkdir -p "$out/corpus-$target"
  # Every file under the seed folder, its subfolders' too (tests/photos/encoders).
  find "${seed_folder[$target]}" -type f -exec cp -n {} "$out/corpus-$target"/ \;
  "$out/fuzz/$target" "$limit" -max_len="$max_len" -print_final_stats=1 "$out/corpus-$target" 2>&1 |
    grep -E '^(stat::number_of_executed_units|stat::peak_rss|#[0-9]+ +DONE)|ERROR|SUMMARY|Test unit written' || true
done
