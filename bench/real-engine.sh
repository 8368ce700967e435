#!/usr/bin/env bash
# d: the real engine on a 48x48 dark-red photo: an upload against the engine
# run directly with the command line and environment that the tool hands it
# (recorded from a run of the fake engine in the same app folder, then
# replayed), and both beside the engine on plain lavapipe (no Vulkan layer),
# with the share of wrong pixels of each.
# Usage: bench/real-engine.sh; BENCH_PAIRS (default 3).
source "$(dirname -- "${BASH_SOURCE[0]}")/lib.sh"
build_app
bash "$root/scripts/install-engine.sh" "$build"

step "d. The real engine on a 48x48 dark-red photo: via POST /up, run directly, and on plain lavapipe"
convert -seed 7 -size 48x48 plasma:darkred-black -depth 8 PNG24:"$scratch/photo.png"

# What the tool hands its engine, from the fake engine in the app folder:
# the arguments (written where the engine runs) and the Vulkan variables.
start_app_named wrapper fake
printf 'args recorded-args\nenv VK_LAYER_PATH\nenv VK_INSTANCE_LAYERS\n' >"$app_engine_script"
upload "$scratch/photo.png" photo.png >/dev/null
wait_idle
mapfile -t recorded <"$app_engine/recorded-args"
environment=()
while read -r line; do
  [[ $line == VK_*=* ]] && environment+=("$line")
done < <(curl -sS "$url/status" | python3 -c 'import json, sys; print("\n".join(json.load(sys.stdin)["logs"]))')
((${#environment[@]} == 2)) || { echo "the tool hands the engine no Vulkan layer: ${environment[*]}"; exit 1; }
stop_app
# The same folder with the real engine in place of the fake.
start_app_named wrapper real

direct=$scratch/direct
mkdir -p "$direct"
cp -- "$scratch/photo.png" "$direct/input.png"
# The recorded command line with this run's photo and result.
direct_args=()
for ((i = 0; i < ${#recorded[@]}; i++)); do
  direct_args+=("${recorded[i]}")
  case ${recorded[i]} in
    -i) direct_args+=("$direct/input.png"); ((i += 1)) ;;
    -o) direct_args+=("$direct/result.png"); ((i += 1)) ;;
  esac
done
echo "engine command line: ${direct_args[*]}"
echo "environment: ${environment[*]}"

# The engine as the executable runs it (with the layer), or without it.
run_direct() {
  local with=("${environment[@]}")
  [[ $1 == plain ]] && with=()
  rm -f -- "$direct/result.png"
  (cd "$app_engine" && env "${with[@]}" "$app_engine_program" "${direct_args[@]}" >/dev/null 2>&1)
  cp -- "$direct/result.png" "$scratch/$1.png"
}
run_server() {
  local code
  code=$(upload "$scratch/photo.png" photo.png)
  [[ $code == 200 ]] || echo "upload answered $code: $(head -c 200 "$scratch/answer")"
  cp -- "$scratch/answer" "$scratch/server.png"
}
wrong_share() { python3 "$root/bench/wrong_share.py" "$scratch/photo.png" "$1"; }
# One run of each first, so that all find the engine and model in the page cache.
run_direct layer
run_server
wait_idle
ratios=()
layer_ratios=()
for pair in $(seq "${BENCH_PAIRS:-3}"); do
  # Rotate which goes first, so a drift in the machine's load favours none.
  order=(plain layer server)
  ((pair % 3 == 2)) && order=(layer server plain)
  ((pair % 3 == 0)) && order=(server plain layer)
  for which in "${order[@]}"; do
    started=$(now_us)
    if [[ $which == server ]]; then run_server; else run_direct "$which"; fi
    declare "${which}_us=$(($(now_us) - started))"
    [[ $which == server ]] && wait_idle
  done
  r=$(ratio "$server_us" "$layer_us")
  ratios+=("$r")
  layer_ratios+=("$(ratio "$layer_us" "$plain_us")")
  echo "pair $pair: plain lavapipe $(ms "$plain_us") ms ($(wrong_share "$scratch/plain.png") wrong)," \
    "with the layer $(ms "$layer_us") ms ($(wrong_share "$scratch/layer.png") wrong)," \
    "via POST /up $(ms "$server_us") ms ($(wrong_share "$scratch/server.png") wrong), ratio $r"
done
echo "median ratio with the layer / plain lavapipe: $(echo "${layer_ratios[*]}" | quantile 0.5)"
echo "median ratio POST /up / direct: $(echo "${ratios[*]}" | quantile 0.5) (target: at most 1.02)"
