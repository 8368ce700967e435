#!/usr/bin/env bash
# Installs the Debian packages that building (and, with --test, testing)
# needs. Idempotent: asks apt only for what is missing, updating its lists
# once at most.
set -euo pipefail

#
# Usage: scripts/install-deps.sh [--cxx-tests] [--test] [--windows] [--test-windows] [--bench] [--fuzz] [--fresh-machine]
#   --cxx-tests     what the C++ tests alone need (scripts/test.sh --quick)
#   --test          every test's tools and browsers (Chromium, Firefox ESR)
#   --windows       the mingw-w64 cross build instead of the Linux one
#   --test-windows  what the Windows tests need (Wine, a virtual display,
#                   a Russian locale, Vulkan on the CPU)
#   --bench         what the benchmarks compare against (nginx, wrk)
#   --fuzz          clang and its libFuzzer runtime (fuzz/run.sh)
#   --fresh-machine what scripts/fresh-machine.sh needs beside root (debootstrap)
toolchain=(g++)
# The Vulkan headers: the device check (gpu_check/) on both platforms, and
# the Vulkan layer on Linux. Eigen: the network's kernels, built on both
# platforms (for the tests and the bench on Linux too).
packages=(cmake make libstb-dev libvulkan-dev libeigen3-dev)
# npm: scripts/install-engine.sh fetches the engine's pinned packages with it,
# for the run command as for the tests; Node comes with it.
command -v npm >/dev/null || packages+=(npm)
zlib=zlib1g-dev
# oneDNN: the convolutions of our CPU engine (nalumir-cpu), Linux only; its
# CMake package asks for OpenCL's development files, which apt only recommends.
cpu_network=(libdnnl-dev ocl-icd-opencl-dev)
# The C++ tests: GoogleTest, and curl and ImageMagick for the scripts among them.
cxx_tests=(googletest libgtest-dev curl imagemagick)
for option in "$@"; do
  case $option in
    --cxx-tests) packages+=("${cxx_tests[@]}") ;;
    --test) packages+=("${cxx_tests[@]}" chromium firefox-esr clang-format) ;;
    --windows)
      toolchain=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64)
      zlib=libz-mingw-w64-dev
      cpu_network=()
      ;;
    --test-windows)
      packages+=(googletest wine wine64 xvfb xauth locales libvulkan1 mesa-vulkan-drivers)
      ;;
    --bench) packages+=(nginx-light wrk) ;;
    --fuzz) packages+=(clang libclang-rt-dev) ;;
    --fresh-machine) packages+=(debootstrap curl) ;;
    *) echo "usage: $0 [--cxx-tests] [--test] [--windows] [--test-windows] [--bench] [--fuzz] [--fresh-machine]" >&2; exit 2 ;;
  esac
done
packages+=("${toolchain[@]}" "$zlib" "${cpu_network[@]}")

# The build takes any Boost from this version on (CMakeLists.txt).
boost_min=1.81

# True when an installed Boost development package, the default one
# (libboost-dev) or a versioned one (libboost1.NN-dev), is new enough.
boost_installed() {
  local name version status
  while read -r name version status; do
    [[ $status == installed ]] && dpkg --compare-versions "$version" ge "$boost_min" && return 0
  done < <(dpkg-query -W -f='${Package} ${Version} ${db:Status-Status}\n' \
    libboost-dev 'libboost1.*-dev' 2>/dev/null)
  return 1
}

# The package to ask for, from the lists apt has: the distribution's default
# where it is new enough (Debian 13, current Ubuntu), else the newest
# versioned package (Debian 12's default is 1.74, beside libboost1.81-dev).
boost_package() {
  local candidate newest version
  candidate=$(apt-cache policy libboost-dev | awk '$1 == "Candidate:" { print $2 }')
  if [[ -n $candidate && $candidate != "(none)" ]] && dpkg --compare-versions "$candidate" ge "$boost_min"; then
    echo libboost-dev
    return
  fi
  newest=$(apt-cache pkgnames libboost1. | grep -E '^libboost1\.[0-9]+-dev$' | sort -V | tail -n 1)
  version=${newest#libboost}
  if [[ -n $newest ]] && dpkg --compare-versions "${version%-dev}" ge "$boost_min"; then
    echo "$newest"
    return
  fi
  echo "No Boost $boost_min or later in this distribution's packages (libboost-dev is ${candidate:-unknown})." >&2
  return 1
}

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
boost_installed && boost=yes || boost=
[[ ${#missing[@]} -eq 0 && -n $boost ]] && exit 0

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
if [[ -z $boost ]]; then
  boost=$(boost_package)
  missing+=("$boost")
fi
echo "Installing: ${missing[*]}"
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
