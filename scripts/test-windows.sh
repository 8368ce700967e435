#!/usr/bin/env bash
# The Windows tests: cross-builds the executable and its test programs
# (scripts/build-windows.sh --tests) and runs them under Wine through CTest,
# in a Wine prefix of their own whose user's temporary folder is
# "C:\users\Иван Петров\Temp", so that every app folder and temporary folder
# of the tests holds Cyrillic letters and a blank. Then the tests against the
# real Windows engine (scripts/install-engine.sh --windows) under a virtual X
# display, which Vulkan under Wine needs, twice: with Wine in a Western locale
# (ANSI code page 1252, which has no Cyrillic letter), as on the English
# Windows of a user so named, and in a Russian one (1251), as on a Russian
# Windows. The engine writes its result through the ANSI code page, so in the
# Western locale it is handed short (8.3) names for these folders.
#
# Usage: scripts/test-windows.sh [VULKAN_LAYER_DIR]
#   VULKAN_LAYER_DIR  the Linux build's vulkan-layer folder (default:
#                     build/vulkan-layer when it is there): the host's Vulkan
#                     layer that hides 8-bit storage from CPU devices, enabled
#                     for Wine, so that the engine computes right pixels on
#                     lavapipe; the pixels are checked only with it
# Environment: NALUMIR_WINE_LOCALES (the locales of the real-engine runs,
# default "C.UTF-8 ru_RU.UTF-8"), NALUMIR_REAL_ENGINE_TESTS (a CTest -R
# pattern that narrows those runs, default all).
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
wine_lib=$root/scripts/lib/wine.sh
source "$wine_lib"
export WINEDEBUG=-all
# Wine takes its locale, and with it the ANSI code page, from the host's: a
# Western one (1252), which has no Cyrillic letter, whatever this machine's.
export LC_ALL=C.UTF-8
# No Mono or Gecko: nothing here needs .NET or an HTML engine.
export WINEDLLOVERRIDES="mscoree,mshtml="
# The fake browser opener first on the host's PATH (tests/opener/xdg-open).
export PATH=$root/tests/opener:$PATH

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
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
warm_wine

# Before the tests: some read the installed model.
step "Real Windows engine and its model"
bash "$root/scripts/install-engine.sh" --windows "$build"

step "Windows tests under Wine"
started=$(date +%s)
wine_ctest -LE real_engine
echo "Windows tests took $(($(date +%s) - started)) s"

step "Real Windows engine under Wine"
if ! locale -a | grep -qix 'ru_RU.utf8'; then
  localedef -i ru_RU -f UTF-8 ru_RU.UTF-8
fi
engine=$(wine winepath -w "$build/engine" 2>/dev/null | tr -d '\r')
# Absolute: Wine and the engine do not run in the folder this was called from.
layer=$(realpath -m "${1:-$root/build/vulkan-layer}")
# The layer's name is its manifest's, which the build names (CMakeLists.txt).
manifest=$(compgen -G "$layer/VK_LAYER_*.json" | head -n 1 || true)
if [[ -n $manifest ]]; then
  export VK_LAYER_PATH=$layer VK_INSTANCE_LAYERS=$(basename "$manifest" .json)
  export NALUMIR_CHECK_PIXELS=1
else
  echo "no Vulkan layer in $layer: the engine's pixels are not checked"
fi
export build jobs root
for locale in ${NALUMIR_WINE_LOCALES:-C.UTF-8 ru_RU.UTF-8}; do
  export LC_ALL=$locale
  started=$(date +%s)
  NALUMIR_REAL_ENGINE=$engine xvfb-run -a bash -c 'source "$0"; real_engine_tests "$@"' "$wine_lib" \
    ${NALUMIR_REAL_ENGINE_TESTS:+-R "$NALUMIR_REAL_ENGINE_TESTS"}
  echo "real-engine tests under Wine in $locale took $(($(date +%s) - started)) s"
  # The next locale needs a Wine server started in it.
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
done
