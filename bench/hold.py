"""Opens 300 connections to the server on PORT (process PID), each sending
HEADER_BYTES of an unfinished header block when that is not 0, and prints how
many connections the server then holds and its resident memory in KiB.

Usage: hold.py PORT PID HEADER_BYTES
"""

import os
import socket
import sys
import time

port, pid, header_bytes = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])


def held():
    # The server's connected sockets: its socket descriptors but the listener.
    n = sum(1 for fd in os.listdir(f"/proc/{pid}/fd")
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"))
    return n - 1


def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])


clients = []
for _ in range(300):
    s = socket.create_connection(("127.0.0.1", port))
    if header_bytes:
        try:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + b"f" * header_bytes)
        except OSError:
            pass
    clients.append(s)
time.sleep(1)
print(held(), rss())
