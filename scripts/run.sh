#!/usr/bin/env bash
# Builds NALUMIR, installs the engine beside it when missing, and runs it.
# The tool opens the default browser at its page; stop it with Ctrl+C.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNALUMIR_TESTS=OFF >/dev/null
cmake --build "$build" --target nalumir -j"$(nproc)"
[[ -x "$build/engine/realesrgan-ncnn-vulkan" ]] || bash "$root/scripts/install-engine.sh" "$build"
echo "Starting $build/nalumir; it opens its page in the browser."
exec "$build/nalumir"
