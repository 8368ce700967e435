#!/usr/bin/env bash
# Our engine under an address-space limit, on the installed model
# (NALUMIR_REAL_ENGINE names the engine's folder; skipped without it): a
# 1024² photo needs more than 1 GB at tiles of 1024 (our own choice) and
# 768, with one thread or many (each adds to the address space). Each run ends
# with the out-of-memory status and its one line, and leaves no result
# behind, not even the part written before memory ran out.
#
# Usage: out_of_memory.sh NALUMIR_CPU_EXE
set -euo pipefail
exe=${1:?usage: out_of_memory.sh NALUMIR_CPU_EXE}
models=${NALUMIR_REAL_ENGINE:-}/models
if [[ -z ${NALUMIR_REAL_ENGINE:-} ]] || ! compgen -G "$models/*.bin" >/dev/null; then
  echo "NALUMIR_REAL_ENGINE is not set"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

python3 - "$scratch/photo.png" <<'PY'
import struct, sys, zlib
side = 1024
rows = b"".join(b"\0" + bytes((x * 7 + y * 3) % 251 for x in range(side * 3)) for y in range(side))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
with open(sys.argv[1], "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0))
              + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
PY

for tile in 0 768; do
  status=0
  prlimit --as=1000000000 "$exe" -i "$scratch/photo.png" -o "$scratch/result.png" -m "$models" \
    -t "$tile" >"$scratch/output" 2>&1 || status=$?
  [[ $status == 75 ]] || fail "tile $tile: status $status: $(tail -n 3 "$scratch/output")"
  grep -qx "out of memory at tile [0-9]*" "$scratch/output" ||
    fail "tile $tile: no line says memory ran out: $(tail -n 3 "$scratch/output")"
  [[ ! -e $scratch/result.png ]] || fail "tile $tile: a partial result was left"
  echo "ok: tile $tile: $(grep -x 'out of memory at tile [0-9]*' "$scratch/output")"
done
