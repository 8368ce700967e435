#!/usr/bin/env bash
# Cross-builds the Windows x64 executables with mingw-w64 and lays out
# dist/windows/: nalumir.exe with the programs it runs beside it (the device
# check nalumir-gpu-check.exe and our CPU engine nalumir-cpu.exe),
# Install-engine.cmd and README.txt. Installs the Debian packages it needs.
# Idempotent: a second run rebuilds what changed.
#
# Usage: scripts/build-windows.sh [--tests]
#   --tests  also builds the Windows test programs (scripts/test-windows.sh
#            runs them under Wine) and installs what they need
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-windows
dist=$root/dist/windows

tests=OFF
case ${1:-} in
  "") ;;
  --tests) tests=ON ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

if [[ $tests == ON ]]; then
  bash "$root/scripts/install-deps.sh" --windows --test-windows
else
  bash "$root/scripts/install-deps.sh" --windows
fi

cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DNALUMIR_WERROR=ON -DNALUMIR_TESTS=$tests >/dev/null
if [[ $tests == ON ]]; then
  cmake --build "$build" -j"$(nproc)"
else
  cmake --build "$build" -j"$(nproc)" --target nalumir nalumir-gpu-check nalumir-cpu
fi

# Nothing but the system's own DLLs: Wine brings several that Windows lacks
# (zlib1.dll among them), so the tests under Wine would not notice one missing.
# (The device check loads vulkan-1.dll itself, when it is there.)
for program in nalumir nalumir-gpu-check nalumir-cpu; do
  foreign=$(x86_64-w64-mingw32-objdump -p "$build/$program.exe" |
    sed -n 's/^\s*DLL Name: //p' | grep -Eiv '^(kernel32|advapi32|msvcrt|ws2_32|shell32|user32|ole32|shlwapi|bcrypt)\.dll$' || true)
  if [[ -n $foreign ]]; then
    echo "$program.exe needs DLLs that Windows does not have:" $foreign >&2
    exit 1
  fi
done

# Our CPU engine runs on any x86-64 CPU: AVX instructions (VEX- and
# EVEX-encoded, all beginning with "v") only in the kernels it picks when the
# CPU has AVX2 and FMA or AVX-512 (namespaces eigen_avx2, winograd_avx512 and
# the like, cpu_engine/network/instructions.h), none elsewhere.
stray=$(x86_64-w64-mingw32-objdump -d --no-show-raw-insn "$build/nalumir-cpu.exe" |
  awk '/^[0-9a-f]+ <.*>:$/ { name = $2 } /^ +[0-9a-f]+:\t+v[a-z0-9]+ / { print name }' |
  grep -Ev '(eigen|winograd)_avx(2|512)' | sort -u || true)
if [[ -n $stray ]]; then
  echo "nalumir-cpu.exe: AVX instructions outside the AVX2 and AVX-512 kernels, in:" $stray >&2
  exit 1
fi

# Windows tools read these text files best with CRLF line ends; cmd.exe can
# misread a batch file's labels without them.
crlf() {
  sed -e 's/\r$//' -e 's/$/\r/' "$1"
}
mkdir -p "$dist"
# The executable and the programs it runs beside itself (built with it).
for program in nalumir nalumir-gpu-check nalumir-cpu; do
  cp -f "$build/$program.exe" "$dist/$program.exe.tmp"
  mv -f "$dist/$program.exe.tmp" "$dist/$program.exe"
done
crlf "$root/Install-engine.cmd" >"$dist/Install-engine.cmd"
# With a byte order mark, so that every Notepad reads it as UTF-8.
{ printf '\xef\xbb\xbf'; crlf "$root/scripts/windows/README.txt"; } >"$dist/README.txt"
echo "dist/windows: $(cd "$dist" && echo *)"
