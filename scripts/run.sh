#!/usr/bin/env bash
# Builds NALUMIR in build-release/ (a folder of its own: the tests build in
# build/ with other options), installs the engine beside it when missing, and
# runs it. The tool prints its page's address and opens it in the default
# browser; stop it with Ctrl+C.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build-release

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNALUMIR_TESTS=OFF -DNALUMIR_SANITIZE=OFF \
  >/dev/null
cmake --build "$build" --target nalumir -j"$(nproc)"
# Checks what is there against its checksums and fetches only what is
# missing or damaged.
bash "$root/scripts/install-engine.sh" "$build"
echo "Starting $build/nalumir; it opens its page in the browser. Stop it with Ctrl+C."
exec "$build/nalumir"
