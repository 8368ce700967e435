"""The time from a job's result being ready (the board says "Готово") to the
next job starting (an upload taken, not answered 409), when the client of the
first job reads its whole answer and when it reads nothing of it, holding its
socket open. The first photo is noise, so that its result outgrows what the
sockets' buffers hold; the next upload is retried every 5 ms while refused.
Prints one line per client kind: the median and the longest of ROUNDS.

Usage: reads_nothing.py PORT ROUNDS
"""

import http.client
import json
import os
import socket
import statistics
import struct
import sys
import threading
import time
import zlib

port, rounds = int(sys.argv[1]), int(sys.argv[2])
GIVE_UP = 10.0  # seconds without the next job: it never starts


def png(width, height, noise):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    row = lambda: b"\0" + (os.urandom(width * 3) if noise else b"\x80" * (width * 3))
    rows = b"".join(row() for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))


def upload_bytes(photo):
    body = (b"--b\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\nupscale\r\n"
            b"--b\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"x.png\"\r\n\r\n"
            + photo + b"\r\n--b--\r\n")
    head = (f"POST /up HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: {len(body)}\r\n\r\n")
    return head.encode() + body


def board():
    conn = http.client.HTTPConnection("127.0.0.1", port)
    conn.request("GET", "/status")
    state = json.loads(conn.getresponse().read())
    conn.close()
    return state


def answer_status(request):
    # One upload on a connection of its own; its status code, its body read whole.
    with socket.create_connection(("127.0.0.1", port)) as conn:
        conn.sendall(request)
        reply = conn.makefile("rb")
        status = int(reply.readline().split()[1])
        length = 0
        for line in iter(reply.readline, b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        reply.read(length)
        return status


def wait_idle():
    while board()["busy"]:
        time.sleep(0.01)


big = upload_bytes(png(1280, 1280, noise=True))
small = upload_bytes(png(16, 16, noise=False))

for kind in ("reads its answer", "reads nothing"):
    gaps = []
    statuses = []
    for _ in range(rounds):
        wait_idle()
        if kind == "reads its answer":
            first = threading.Thread(target=lambda: statuses.append(answer_status(big)))
            first.start()
            holder = None
        else:
            holder = socket.create_connection(("127.0.0.1", port))
            holder.sendall(big)
        # The board keeps the last job's "Готово" until this one takes it.
        while board()["stage"] != "Нейросеть":
            time.sleep(0.005)
        while board()["stage"] != "Готово":
            time.sleep(0.005)
        ready = time.monotonic()
        gap = None
        while time.monotonic() - ready < GIVE_UP:
            sent = time.monotonic()
            if answer_status(small) != 409:
                gap = sent - ready
                break
            time.sleep(0.005)
        gaps.append(gap if gap is not None else float("inf"))
        if holder:
            holder.close()
        else:
            first.join()
    if statuses and set(statuses) != {200}:
        sys.exit(f"the first job answered {statuses}, not its result")
    finite = [g for g in gaps if g != float("inf")]
    never = len(gaps) - len(finite)
    text = (f"median {statistics.median(gaps) * 1000:.1f} ms, longest {max(gaps) * 1000:.1f} ms"
            if not never else f"{never} of {rounds} never started within {GIVE_UP:.0f} s")
    print(f"first client {kind}: result ready to next job started: {text} ({rounds} rounds)")
