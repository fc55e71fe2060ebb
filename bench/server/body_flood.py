#!/usr/bin/env python3
"""Memory under a flood of stalled large requests: N connections each announce a 32 MiB body and
send all of it but the last byte, then wait. Prints the server's resident memory (VmRSS, VmHWM)
and how the connections were answered. Usage: body_flood.py SERVER_BINARY [N]"""
import os, socket, subprocess, sys, tempfile, threading, time

server, n = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 200
size = 32 * 1024 * 1024
work = tempfile.mkdtemp(prefix="qflood")
sock = os.path.join(work, "s", "rpc.sock")
proc = subprocess.Popen([server, "--socket", sock, "--data-dir", os.path.join(work, "data")],
                        stderr=subprocess.DEVNULL)
for _ in range(500):
    if os.path.exists(sock):
        break
    time.sleep(0.02)

outcome = {}
lock = threading.Lock()
chunk = b" " * (1 << 20)


def flood(i):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sock)
    result = "stalled"
    try:
        s.sendall(b"POST /rpc HTTP/1.1\r\ncontent-length: %d\r\n\r\n" % size)
        left = size - 1
        while left > 0:
            m = min(left, len(chunk))
            s.sendall(chunk[:m])
            left -= m
    except OSError:
        result = "cut off"
    s.settimeout(0.5)
    try:
        head = s.recv(64)
        if head:
            result = head.split(b"\r\n")[0].decode()
    except OSError:
        pass
    with lock:
        outcome[result] = outcome.get(result, 0) + 1
    return s


socks = []
threads = [threading.Thread(target=lambda i=i: socks.append(flood(i))) for i in range(n)]
for t in threads:
    t.start()
for t in threads:
    t.join()
time.sleep(1)
status = open("/proc/%d/status" % proc.pid).read()
rss = [l for l in status.splitlines() if l.startswith(("VmRSS", "VmHWM"))]
print("connections: %d x %d MiB bodies, one byte short" % (n, size >> 20))
print("answers:", ", ".join("%s: %d" % kv for kv in sorted(outcome.items())))
print("server memory:", "; ".join(" ".join(l.split()) for l in rss))
for s in socks:
    s.close()
proc.terminate()
proc.wait()
