#!/usr/bin/env bash
# Speed and memory figures of the executable, each beside its target. Prints
# figures and ratios and asserts nothing; timings on a shared machine vary
# from run to run, so read them with the machine's load in mind. Each
# section is a script of its own in this folder, which runs alone too:
#
#   a  peak resident memory while a 150 MiB upload is taken in, above idle
#      (ingest.sh)
#   b  ingest rate of that upload up to the engine's start, against curl
#      posting the same file to a plain loopback sink that writes it to disk
#      (ingest.sh)
#   c  request-to-answer time of a job on a 1 MB photo whose engine exits at
#      once (overhead.sh)
#   d  the real engine on a 48x48 dark-red photo: an upload against the
#      engine run directly with the command line and environment the tool
#      hands it, and both beside the engine on plain lavapipe (no layer),
#      with the share of wrong pixels of each (real-engine.sh)
#   e  HTTP beside nginx, both driven by wrk: GET /status, /about and / on one
#      keep-alive connection, a new connection per request, and 50
#      connections polling /status while a job's engine prints 2,000 lines a
#      second, and in the seconds around a job's start (http.sh)
#   f  hostile clients: connections held at the cap, and the memory of
#      connections that each hold an unfinished header block (hostile.sh)
#   g  the lab page in headless Chromium: five wheel-zoom steps on results of
#      12, 96 and 384 MP, the time to their first frame and the tab's memory
#      (page-zoom.sh)
#   h  lock-outs: a fresh GET /status while hostile connections hold the
#      slots (silent and dripping ones; ones that never read their answers),
#      beside nginx under the same attacks; an upload while another upload
#      stalls after 200 bytes of its body (lockout.sh)
#   i  the cost of the care for photos: turning a 24 MP photo upright,
#      carrying its chunks on a 384 MP result, and checking that result
#      (photos.sh)
#
# Usage: bench/run.sh [a] [b] [c] [d] [e] [f] [g] [h] [i]   (all by default)
# Environment: NALUMIR_BUILD (build folder, default build/), BENCH_RUNS (c,
# default 50), BENCH_PAIRS (b and d, default 3 each), BENCH_ROUNDS and
# BENCH_SECONDS (e: alternating runs of each pair, default 5, and seconds per
# run, default 3), BENCH_JOB_PAIRS (e: jobs with and without pollers, default 3),
# BENCH_LOCKOUT_ROUNDS and BENCH_LOCKOUT_PROBES (h: alternating rounds per
# server, default 3, and fresh requests timed in each, default 10).
set -euo pipefail
here=$(dirname -- "${BASH_SOURCE[0]}")
selected=${*:-a b c d e f g h i}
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
