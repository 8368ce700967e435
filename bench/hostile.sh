#!/usr/bin/env bash
# f: hostile clients: connections held at the cap, the memory of
# connections that each hold an unfinished header block, and the peak
# memory of an upload of each of the worst photos (bench/hostile_photos.py).
# Usage: bench/hostile.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/lib.sh"
build_app

step "f. Hostile clients: 300 connections, then 300 that each send 60 KiB of an unfinished header"
start_app_named hostile fake
curl -s "$url/status" >/dev/null
sleep 0.5
idle_rss=$(kib VmRSS)
read -r held rss < <(python3 "$root/bench/hold.py" "${url##*:}" "$app_pid" 0)
echo "idle connections: $held held by the server (cap $limit_connections), VmRSS $((rss - idle_rss)) KiB above idle"
sleep 0.5
read -r held rss < <(python3 "$root/bench/hold.py" "${url##*:}" "$app_pid" $((60 * 1024)))
echo "unfinished headers: $held held, VmRSS $((rss - idle_rss)) KiB above idle" \
  "($(awk -v k=$((rss - idle_rss)) -v n="$held" 'BEGIN { printf "%.0f", k / (n ? n : 1) }') KiB each)"
sleep 0.5
echo "afterwards: GET /status answers $(curl -s -o /dev/null -w '%{http_code}' "$url/status")," \
  "VmHWM $(($(kib VmHWM) - idle_rss)) KiB above idle"

step "f. The worst photos: the answer to each (500 where the engine, which ends at once, got it), and the tool's peak memory above idle"
mkdir -p "$scratch/photos"
python3 "$root/bench/hostile_photos.py" "$scratch/photos"
stop_app
for photo in "$scratch"/photos/*; do
  name=$(basename "$photo")
  start_app_named "photo-$name" fake
  # The engine's own work is not the tool's: it ends at once.
  printf 'exit 1\n' >"$app_engine_script"
  curl -s "$url/status" >/dev/null
  idle_rss=$(kib VmRSS)
  started=$(now_us)
  code=$(upload "$photo" "$name")
  seconds=$(awk -v us=$(($(now_us) - started)) 'BEGIN { printf "%.2f", us / 1e6 }')
  picture=$(python3 "$root/bench/hostile_photos.py" --picture "$photo")
  peak=$(awk -v k=$(($(kib VmHWM) - idle_rss)) 'BEGIN { print k / 1024 }')
  printf '%-34s %6.1f MB: answer %s in %s s, VmHWM %.1f MiB above idle%s\n' "$name" \
    "$(awk -v b="$(stat -c %s "$photo")" 'BEGIN { print b / 1e6 }')" "$code" "$seconds" "$peak" \
    "$(awk -v k="$peak" -v p="$picture" 'BEGIN { if (p >= 1) printf ", %.2f × its %.1f MiB picture", k / p, p }')"
  stop_app
done
