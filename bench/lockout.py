#!/usr/bin/env python3
"""How long a fresh client's GET /status takes while hostile local clients
hold the server's connections, in two attacks: as many as the server's cap
that send nothing and 72 more that send a request head a byte a second; and
as many as the cap that each send six pipelined GET /about and never read an
answer. Each hostile
connection is reopened as soon as the server closes it. Servers are attacked
in turn, in alternating rounds, and each is also timed with no attack for
reference. Loopback only; every connection is closed at the end of its round.

Usage: lockout.py CAP ROUNDS PROBES NAME=URL...   (called by bench/lockout.sh)
Prints per server: fresh requests answered, median and longest time in ms.
"""
import socket
import statistics
import struct
import sys
import threading
import time

DRIPPING, PIPELINED = 72, 6
TCP_ESTABLISHED = 1
SILENT = 0  # the server's cap, from the command line
PROBE_TIMEOUT = 5.0  # seconds; a probe that takes longer counts as refused


def port_of(url):
    return int(url.rsplit(":", 1)[1].split("/")[0])


class Attack:
    """The hostile connections, kept at their number by one thread. Kind
    "idle": silent and dripping connections; "unread": pipelined requests
    whose answers are never read."""

    def __init__(self, port, kind):
        self.port = port
        self.kind = kind
        self.head = b"GET /status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Drip: " % port
        self.pipelined = b"GET /about HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port * PIPELINED
        self.stop = threading.Event()
        self.reopened = 0
        count = SILENT + DRIPPING if kind == "idle" else SILENT
        self.conns = [self.open(i) for i in range(count)]
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def open(self, index):
        conn = socket.create_connection(("127.0.0.1", self.port))
        if self.kind == "unread":
            try:
                conn.sendall(self.pipelined)
            except OSError:
                pass
            conn.setblocking(False)
            return [conn, None]
        conn.setblocking(False)
        return [conn, 0 if index >= SILENT else None]  # socket, bytes of head sent

    def closed(self, conn):
        if self.kind == "unread":
            # Read nothing: the connection's state tells whether the server
            # has closed it.
            info = conn.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)
            return struct.unpack("B", info)[0] != TCP_ESTABLISHED
        try:
            return conn.recv(4096) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True

    def run(self):
        while not self.stop.is_set():
            for i, entry in enumerate(self.conns):
                conn, sent = entry
                if self.closed(conn):
                    conn.close()
                    self.conns[i] = entry = self.open(i)
                    self.reopened += 1
                    conn, sent = entry
                if sent is not None:
                    byte = self.head[sent:sent + 1] or b"a"
                    try:
                        conn.send(byte)
                        entry[1] = sent + 1
                    except OSError:
                        pass
            self.stop.wait(1.0)

    def end(self):
        self.stop.set()
        self.thread.join()
        for conn, _ in self.conns:
            conn.close()


def fresh_status(port):
    """Milliseconds to a whole 200 answer on a new connection, or None."""
    started = time.perf_counter()
    request = b"GET /status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port
    data = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=PROBE_TIMEOUT) as conn:
            conn.sendall(request)
            while chunk := conn.recv(65536):
                data += chunk
    except OSError:
        return None
    if not data.startswith(b"HTTP/1.1 200"):
        return None
    return (time.perf_counter() - started) * 1000


def probe(port, count):
    times = []
    for _ in range(count):
        times.append(fresh_status(port))
        time.sleep(0.1)
    return times


def summary(times):
    answered = [t for t in times if t is not None]
    if not answered:
        return f"0/{len(times)} answered"
    return (f"{len(answered)}/{len(times)} answered, median {statistics.median(answered):.2f} ms,"
            f" longest {max(answered):.2f} ms")


def main():
    global SILENT
    SILENT, rounds, probes = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    servers = [arg.split("=", 1) for arg in sys.argv[4:]]
    kinds = {"idle": f"{SILENT + DRIPPING} silent or dripping connections",
             "unread": f"{SILENT} connections that never read {PIPELINED} pipelined /about"}
    calm = {name: [] for name, _ in servers}
    attacked = {(name, kind): [] for name, _ in servers for kind in kinds}
    reopened = {(name, kind): 0 for name, _ in servers for kind in kinds}
    for round_ in range(rounds):
        order = servers if round_ % 2 == 0 else list(reversed(servers))
        for name, url in order:
            port = port_of(url)
            calm[name] += probe(port, probes)
            for kind in kinds:
                attack = Attack(port, kind)
                time.sleep(2.0)  # the drippers have begun, the answers stand still
                attacked[name, kind] += probe(port, probes)
                reopened[name, kind] += attack.reopened
                attack.end()
                time.sleep(0.5)
    for name, _ in servers:
        print(f"{name:8} no attack: {summary(calm[name])}")
        for kind, what in kinds.items():
            print(f"{name:8} {what}: {summary(attacked[name, kind])};"
                  f" the attacker reopened {reopened[name, kind]} that the server closed")


if __name__ == "__main__":
    main()
