#!/usr/bin/env bash
# Speed and memory figures of the executable, each beside its target. Prints
# figures and ratios and asserts nothing; timings on a shared machine vary
# from run to run, so read them with the machine's load in mind. Each
# section is a script of its own in this folder, which runs alone too and
# says in its opening lines what it measures, under its letter:
#
#   a, b  ingest.sh        e  http.sh        h  lockout.sh
#   c     overhead.sh      f  hostile.sh     i  photos.sh
#   d     real-engine.sh   g  page-zoom.sh   j  gpu-check.sh
#                                            k  reads-nothing.sh
#                                            l  big-photo.sh
#
# Usage: bench/run.sh [a] [b] [c] [d] [e] [f] [g] [h] [i] [j] [k] [l]   (all by default)
# Environment: NALUMIR_BUILD (build folder, default build/); the scripts'
# own variables (BENCH_...), which each script's opening lines name.
set -euo pipefail
here=$(dirname -- "${BASH_SOURCE[0]}")
selected=${*:-a b c d e f g h i j k l}
wants() { [[ " $selected " == *" $1 "* ]]; }

if wants a || wants b; then
  BENCH_SECTIONS="$selected" bash "$here/ingest.sh"
fi
if wants c; then bash "$here/overhead.sh"; fi
if wants d; then bash "$here/real-engine.sh"; fi
if wants e; then bash "$here/http.sh"; fi
if wants f; then bash "$here/hostile.sh"; fi
if wants g; then bash "$here/page-zoom.sh"; fi
if wants h; then bash "$here/lockout.sh"; fi
if wants i; then bash "$here/photos.sh"; fi
if wants j; then bash "$here/gpu-check.sh"; fi
if wants k; then bash "$here/reads-nothing.sh"; fi
if wants l; then bash "$here/big-photo.sh"; fi
