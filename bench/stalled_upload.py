"""An upload that sends the head of its photo part and 200 bytes of the body,
then nothing: it says "stalled" and holds the socket open for SECONDS.

Usage: stalled_upload.py PORT SECONDS
"""

import socket
import sys
import time

port, seconds = int(sys.argv[1]), float(sys.argv[2])
conn = socket.create_connection(("127.0.0.1", port))
conn.sendall(b"POST /up HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
             b"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 50000000\r\n\r\n"
             b"--b\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"x.jpg\"\r\n\r\n" % port
             + b"p" * 200)
print("stalled", flush=True)
time.sleep(seconds)
