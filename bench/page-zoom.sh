#!/usr/bin/env bash
# g: the lab page in headless Chromium: five wheel-zoom steps on results of
# 12, 96 and 384 MP, the time to their first frame and the tab's memory
# (bench/page-zoom.mjs says how; NALUMIR_BUILD_BEFORE names another build to
# compare with).
# Usage: bench/page-zoom.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/lib.sh"
build_app

step "g. The lab page's wheel zoom on large results, headless Chromium with software rendering"
bash "$root/scripts/install-deps.sh" --test
(cd "$root/tests/web" && npm ci --no-audit --no-fund --silent)
NALUMIR_BUILD=$build node "$root/bench/page-zoom.mjs"
