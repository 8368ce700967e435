#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests (also under
# AddressSanitizer and UndefinedBehaviorSanitizer), the tests against the
# real engine, the page tests in Chromium (and their main paths in Firefox),
# and the Windows build's tests under Wine. Installs what it needs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)

started=$(date +%s)
# Each step says when it began, so that a slow step shows in the log.
step() { printf '\n=== %s (at %d s)\n' "$*" $(($(date +%s) - started)); }
# configure FOLDER BUILD_TYPE [CMake options]: a build folder with warnings as errors.
configure() {
  cmake -S "$root" -B "$root/$1" -DCMAKE_BUILD_TYPE="$2" -DNALUMIR_WERROR=ON "${@:3}" >/dev/null
}

step "Packages"
bash "$root/scripts/install-deps.sh" --test

step "Format"
(cd "$root" && git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror)

step "Build (warnings as errors)"
configure build RelWithDebInfo -DNALUMIR_TESTS=ON -DNALUMIR_SANITIZE=OFF
cmake --build "$root/build" -j"$jobs"

step "C++ tests"
ctest --test-dir "$root/build" --output-on-failure --no-tests=error -j"$jobs" -LE real_engine

step "Build with AddressSanitizer and UndefinedBehaviorSanitizer"
configure build-sanitize Debug -DNALUMIR_TESTS=ON -DNALUMIR_SANITIZE=ON
cmake --build "$root/build-sanitize" -j"$jobs"

step "C++ tests under the sanitizers"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$root/build-sanitize" --output-on-failure --no-tests=error -j"$jobs" -LE real_engine

step "Concurrency tests under ThreadSanitizer (board, server, process cancellation, shared probes, the device check's limit, the CPU engine's workers)"
concurrency_tests=(board_test server_test process_test probe_test engine_test workers_test)
configure build-tsan RelWithDebInfo -DNALUMIR_TSAN=ON
cmake --build "$root/build-tsan" -j"$jobs" --target "${concurrency_tests[@]}" test-child fake-engine
for test in "${concurrency_tests[@]}"; do
  TSAN_OPTIONS=halt_on_error=1 "$root/build-tsan/tests/$test" --gtest_brief=1
done

step "Real engine"
bash "$root/scripts/install-engine.sh" "$root/build"
NALUMIR_REAL_ENGINE="$root/build/engine" ctest --test-dir "$root/build" --output-on-failure --no-tests=error -L real_engine

step "Page tests in Chromium and Firefox"
# The browsers are Debian's: no npm package may fetch one of its own.
(cd "$root/tests/web" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --silent &&
  NALUMIR_BUILD="$root/build" npm test)

step "Windows build and its tests under Wine"
bash "$root/scripts/test-windows.sh"

step "Every test passed"
