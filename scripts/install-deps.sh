#!/usr/bin/env bash
# Installs the Debian packages that building (and, with --test, testing)
# needs. Idempotent: asks apt only for what is missing, updating its lists
# once at most.
set -euo pipefail

packages=(g++ cmake make libboost1.81-dev libstb-dev libvulkan-dev)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(googletest libgtest-dev chromium curl imagemagick clang-format)
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
fi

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
