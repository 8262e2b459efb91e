#!/usr/bin/env python3
"""Reads an event stream from a proxy on loopback and prints the delay between each event's
emission (its "time_us", stamped by the relay) and its arrival here: median and p99 in ms.

usage: event_delay.py HOST:PORT COUNT INTERVAL_MS
"""
import json
import socket
import sys
import time


def main():
    address, count, interval = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    host, port = address.rsplit(":", 1)
    deadline = time.time() + count * interval / 1000 + 20
    sock = socket.create_connection((host, int(port)), timeout=10)
    request = (f"GET /events?count={count}&interval_ms={interval} HTTP/1.1\r\n"
               f"Host: {address}\r\nAccept: text/event-stream\r\n\r\n")
    sock.sendall(request.encode())
    pending = b""
    delays = []
    head_done = False
    while len(delays) < count and time.time() < deadline:
        data = sock.recv(65536)
        arrived = time.time()
        if not data:
            break
        pending += data
        if not head_done:
            end = pending.find(b"\r\n\r\n")
            if end < 0:
                continue
            head = pending[:end].decode("latin-1").lower()
            chunked = "transfer-encoding: chunked" in head
            pending = pending[end + 4:]
            head_done = True
        # Events are found by their "data: " lines; chunk-size lines in between are skipped.
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            line = line.strip()
            if line.startswith(b"data: "):
                emitted = json.loads(line[6:])["time_us"] / 1e6
                delays.append((arrived - emitted) * 1000)
    sock.close()
    if not delays:
        print("nan nan 0")
        return 1
    delays.sort()
    median = delays[len(delays) // 2]
    p99 = delays[min(len(delays) - 1, int(len(delays) * 0.99))]
    print(f"{median:.3f} {p99:.3f} {len(delays)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
