#!/usr/bin/env bash
# The Windows tests: cross-builds the executable and its test programs
# (scripts/build-windows.sh --tests) and runs them under Wine through CTest,
# in a Wine prefix of their own whose user's temporary folder is
# "C:\users\Иван Петров\Temp", so that every app folder and temporary folder
# of the tests holds Cyrillic letters and a blank.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-windows
jobs=$(nproc)

step() { printf '\n=== %s\n' "$*"; }

step "Windows build with its tests"
started=$(date +%s)
bash "$root/scripts/build-windows.sh" --tests
echo "built in $(($(date +%s) - started)) s"

export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs .NET or an HTML engine.
export WINEDLLOVERRIDES="mscoree,mshtml="
# The fake browser opener first on the host's PATH (tests/wine/xdg-open).
export PATH=$root/tests/wine:$PATH

step "Wine prefix"
if [[ ! -f $WINEPREFIX/nalumir-ready ]]; then
  wineboot --init >/dev/null 2>&1
  mkdir -p "$WINEPREFIX/drive_c/users/Иван Петров/Temp"
  for variable in TEMP TMP; do
    wine reg add 'HKCU\Environment' /v "$variable" /t REG_SZ \
      /d 'C:\users\Иван Петров\Temp' /f >/dev/null 2>&1
  done
  wineserver -w
  touch "$WINEPREFIX/nalumir-ready"
fi
# One Wine server for the whole run, so that each test program starts in a
# fraction of a second; started apart, so that it holds no test's output.
wineserver -p 30 </dev/null >/dev/null 2>&1
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wine cmd /c exit >/dev/null 2>&1

step "Windows tests under Wine"
started=$(date +%s)
ctest --test-dir "$build" --output-on-failure -j"$jobs" -LE real_engine
echo "Windows tests took $(($(date +%s) - started)) s"
