#!/usr/bin/env bash
# f: hostile clients: connections held at the cap, and the memory of
# connections that each hold an unfinished header block.
# Usage: bench/hostile.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/lib.sh"
build_app

step "f. Hostile clients: 300 connections, then 300 that each send 60 KiB of an unfinished header"
start_app_named hostile fake
curl -s "$url/status" >/dev/null
sleep 0.5
idle_rss=$(kib VmRSS)
read -r held rss < <(python3 "$root/bench/hold.py" "${url##*:}" "$app_pid" 0)
echo "idle connections: $held held by the server (cap 128), VmRSS $((rss - idle_rss)) KiB above idle"
sleep 0.5
read -r held rss < <(python3 "$root/bench/hold.py" "${url##*:}" "$app_pid" $((60 * 1024)))
echo "unfinished headers: $held held, VmRSS $((rss - idle_rss)) KiB above idle" \
  "($(awk -v k=$((rss - idle_rss)) -v n="$held" 'BEGIN { printf "%.0f", k / (n ? n : 1) }') KiB each)"
sleep 0.5
echo "afterwards: GET /status answers $(curl -s -o /dev/null -w '%{http_code}' "$url/status")," \
  "VmHWM $(($(kib VmHWM) - idle_rss)) KiB above idle"
