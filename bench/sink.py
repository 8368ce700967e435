"""A plain loopback HTTP sink: writes each POST body to a file and answers 200.

The yardstick for the upload's ingest rate: what taking a body off a loopback
socket and putting it on disk costs with nothing else in the way. Prints its
port on the first line of standard output, then serves until killed.

Usage: sink.py FILE
"""

import sys
from http.server import BaseHTTPRequestHandler, HTTPServer

CHUNK = 1 << 20


class Sink(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        left = int(self.headers["Content-Length"])
        with open(sys.argv[1], "wb") as out:
            while left > 0:
                chunk = self.rfile.read(min(left, CHUNK))
                if not chunk:
                    break
                out.write(chunk)
                left -= len(chunk)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = HTTPServer(("127.0.0.1", 0), Sink)
print(server.server_address[1], flush=True)
server.serve_forever()
