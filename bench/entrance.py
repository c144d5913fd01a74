#!/usr/bin/env python3
"""The entrance under silent sockets: opens N WebSocket upgrades to /ws?list=1&wait=1 from
one address that then never send anything (as a browser that got its admission place and
went quiet), then times how long a browser from another address waits for its "ready".
Prints one RESULT line per count. Standard library only.

Usage: entrance.py PORT N [N ...]"""
import base64
import os
import socket
import sys
import time


def upgrade(port, source):
    s = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws?list=1&wait=1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n"
               f"Origin: http://127.0.0.1:{port}\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("closed during the upgrade")
        head += chunk
    status = int(head.split(b" ", 2)[1])
    return s, status, head.split(b"\r\n\r\n", 1)[1]


def frames(s, rest, deadline):
    """Yields the text of server frames (unmasked, short) until the deadline."""
    buf = rest
    while time.monotonic() < deadline:
        while len(buf) >= 2:
            n = buf[1] & 0x7F
            off = 2
            if n == 126:
                if len(buf) < 4:
                    break
                n = int.from_bytes(buf[2:4], "big")
                off = 4
            if len(buf) < off + n:
                break
            yield buf[off:off + n].decode(errors="replace")
            buf = buf[off + n:]
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            return
        if not chunk:
            return
        buf += chunk


def main():
    port = int(sys.argv[1])
    for n in map(int, sys.argv[2:]):
        silent = []
        refused = 0
        for _ in range(n):
            s, status, _ = upgrade(port, "127.0.0.2")
            if status == 101:
                silent.append(s)
            else:
                refused += 1
                s.close()
        start = time.monotonic()
        s, status, rest = upgrade(port, "127.0.0.9")
        ready_ms, worst = -1, 0
        if status == 101:
            for text in frames(s, rest, start + 30):
                if '"position"' in text:
                    worst = max(worst, int(text.split('"position":')[1].split(",")[0]))
                if '"ready"' in text:
                    ready_ms = int((time.monotonic() - start) * 1000)
                    break
        print(f"RESULT silent={n} silent_refused={refused} newcomer_status={status} "
              f"newcomer_ready_ms={ready_ms} newcomer_worst_position={worst}", flush=True)
        s.close()
        for q in silent:
            q.close()
        time.sleep(11)  # the silent ones' joins time out and their places are all back


if __name__ == "__main__":
    main()
