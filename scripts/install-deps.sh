#!/usr/bin/env bash
# Installs the Debian packages that building (and, with --test, testing)
# needs. Idempotent: asks apt only for what is missing, updating its lists
# once at most.
set -euo pipefail

#
# Usage: scripts/install-deps.sh [--test] [--windows] [--test-windows] [--bench]
#   --windows       the mingw-w64 cross build instead of the Linux one
#   --test-windows  what the Windows tests need (Wine, a virtual display,
#                   a Russian locale, Vulkan on the CPU)
#   --bench         what the benchmarks compare against (nginx, wrk)
toolchain=(g++ libvulkan-dev)
packages=(cmake make libboost1.81-dev libstb-dev)
zlib=zlib1g-dev
for option in "$@"; do
  case $option in
    --test)
      packages+=(googletest libgtest-dev chromium curl imagemagick clang-format)
      command -v node >/dev/null || packages+=(nodejs)
      command -v npm >/dev/null || packages+=(npm)
      ;;
    --windows)
      toolchain=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64)
      zlib=libz-mingw-w64-dev
      ;;
    --test-windows)
      packages+=(googletest wine wine64 xvfb xauth locales libvulkan1 mesa-vulkan-drivers)
      ;;
    --bench) packages+=(nginx-light wrk) ;;
    *) echo "usage: $0 [--test] [--windows] [--test-windows] [--bench]" >&2; exit 2 ;;
  esac
done
packages+=("${toolchain[@]}" "$zlib")

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
