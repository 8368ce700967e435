# The Wine helpers of the Windows tests (scripts/test-windows.sh), in a file
# of their own so that a shell started under a virtual display (xvfb-run)
# sources them as the script does. Needs WINEPREFIX, and build and jobs (the
# Windows build folder and CTest's parallel jobs) and root (the repository's
# folder: a test that skips fails unless tests/allowed-skips.txt lists it).
source "${BASH_SOURCE[0]%/*}/skips.sh"

# A Wine server and Wine's own services kept running while tests run, so
# that each test program starts in a fraction of a second; started apart,
# so that they hold no test's output open (CTest waits for its end).
warm_wine() {
  # Fails when the server of an earlier call still runs, which is as good.
  wineserver -p 120 </dev/null >/dev/null 2>&1 || true
  wine cmd /c exit </dev/null >/dev/null 2>&1
}

# Under load Wine now and then fails to start a process: CreateProcessW says
# "Internal error" when the new process ended before it ran, and a test
# program can end at once without a word. So a test that fails under Wine
# gets one more run; the failed run's output stays in the log, and the tests
# that failed a first run are named at the end. ARGS: more CTest options.
wine_ctest() {
  local - log status failed_once
  set -o pipefail
  log=$(mktemp)
  ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$jobs" --repeat until-pass:2 "$@" |
    tee "$log" && status=0 || status=$?
  failed_once=$(grep -E 'Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)' "$log" |
    sed -E 's/.*#[0-9]+: ([^ ]+).*/\1/' | sort -u || true)
  if ((status == 0)) && ! unlisted_skips "$log"; then status=1; fi
  rm -f "$log"
  if [[ -n $failed_once ]]; then
    echo "failed a first run under Wine:" $failed_once
  fi
  return "$status"
}

# The tests against the real engine; Wine's processes find the virtual
# display only when they start within it, the Wine server and its services
# too. ARGS: more CTest options.
real_engine_tests() {
  warm_wine
  wine_ctest -L real_engine "$@"
}
