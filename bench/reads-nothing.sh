#!/usr/bin/env bash
# k: no client holds the tool: the time from a job's result being ready to
# the next job starting while the first job's client reads nothing of its
# answer, beside the same with a client that reads it
# (bench/reads_nothing.py), with the scripted engine.
# Usage: bench/reads-nothing.sh; BENCH_READS_NOTHING_ROUNDS (rounds of
# each, default 5).
source "$(dirname -- "${BASH_SOURCE[0]}")/lib.sh"
build_app

step "k. No client holds the tool: result ready to the next job started, the first client reading its answer or nothing"
start_app_named reads-nothing fake
printf 'result\n' >"$app_engine_script"
python3 "$root/bench/reads_nothing.py" "${url##*:}" "${BENCH_READS_NOTHING_ROUNDS:-5}"
echo "(before: the next job waited for as long as the first client held its socket)"
