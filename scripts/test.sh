#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests (also under
# AddressSanitizer and UndefinedBehaviorSanitizer, with the fuzz targets over
# their seeds), the tests against the real engine, the page tests in Chromium
# (and their main paths in Firefox), and the Windows build's tests under Wine.
# Installs what it needs. A C++ test that skips fails the run unless
# tests/allowed-skips.txt lists it with its reason.
# With --quick, only the build and the C++ tests (no browsers, no Wine, no
# real engine): the loop between commits.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
quick=false
case ${1:-} in
  "") ;;
  --quick) quick=true ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

started=$(date +%s)
# Each step says when it began, so that a slow step shows in the log.
step() { printf '\n=== %s (at %d s)\n' "$*" $(($(date +%s) - started)); }
# configure FOLDER BUILD_TYPE [CMake options]: a build folder with warnings as errors.
configure() {
  cmake -S "$root" -B "$root/$1" -DCMAKE_BUILD_TYPE="$2" -DNALUMIR_WERROR=ON "${@:3}" >/dev/null
}

source "$root/scripts/lib/skips.sh"
# run_ctest FOLDER [CTest options]: CTest over a build folder, then its skips
# checked against the list (only reported in the quick loop, which installs
# no engine for the tests of its model).
run_ctest() {
  local log=$root/$1/ctest.log
  ctest --test-dir "$root/$1" --output-on-failure --no-tests=error "${@:2}" | tee "$log"
  unlisted_skips "$log" || $quick
}

if $quick; then
  step "Packages"
  bash "$root/scripts/install-deps.sh" --cxx-tests

  step "Build (warnings as errors)"
  configure build RelWithDebInfo -DNALUMIR_TESTS=ON -DNALUMIR_SANITIZE=OFF
  cmake --build "$root/build" -j"$jobs"

  step "C++ tests and the fuzz targets' seeds"
  run_ctest build -j"$jobs" -LE real_engine

  step "The C++ tests passed"
  exit 0
fi

step "Packages"
bash "$root/scripts/install-deps.sh" --test

step "Format"
(cd "$root" && git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror)

step "Build (warnings as errors)"
configure build RelWithDebInfo -DNALUMIR_TESTS=ON -DNALUMIR_SANITIZE=OFF
cmake --build "$root/build" -j"$jobs"

# Before the C++ tests: some read the installed model.
step "Real engine and its model"
bash "$root/scripts/install-engine.sh" "$root/build"

step "C++ tests and the fuzz targets' seeds"
run_ctest build -j"$jobs" -LE real_engine

step "Build with AddressSanitizer and UndefinedBehaviorSanitizer"
configure build-sanitize Debug -DNALUMIR_TESTS=ON -DNALUMIR_SANITIZE=ON
cmake --build "$root/build-sanitize" -j"$jobs"
bash "$root/scripts/install-engine.sh" "$root/build-sanitize"

step "C++ tests and the fuzz targets' seeds under the sanitizers"
ASAN_OPTIONS=detect_leaks=1 run_ctest build-sanitize -j"$jobs" -LE real_engine

step "Concurrency tests under ThreadSanitizer (board, server, process cancellation, shared probes, the device check's limit, the CPU engine's workers)"
concurrency_tests=(board_test server_test process_test probe_test engine_test workers_test)
configure build-tsan RelWithDebInfo -DNALUMIR_TSAN=ON
cmake --build "$root/build-tsan" -j"$jobs" --target "${concurrency_tests[@]}" test-child fake-engine
for test in "${concurrency_tests[@]}"; do
  TSAN_OPTIONS=halt_on_error=1 "$root/build-tsan/tests/$test" --gtest_brief=1
done

step "Tests against the real engine"
NALUMIR_REAL_ENGINE="$root/build/engine" run_ctest build -L real_engine

step "Page tests in Chromium and Firefox"
# The tests hand the browsers photos by Cyrillic names, which Chromium finds
# only in a UTF-8 locale; a minimal system sets no locale at all.
page_locale=()
[[ $(locale charmap 2>/dev/null) == UTF-8 ]] || page_locale=(env LC_ALL=C.UTF-8)
# The browsers are Debian's: no npm package may fetch one of its own.
(cd "$root/tests/web" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --silent &&
  NALUMIR_BUILD="$root/build" "${page_locale[@]}" npm test)

step "Windows build and its tests under Wine"
bash "$root/scripts/test-windows.sh"

step "Every test passed"
