"""Durable single adds: N doc.add calls, one after the other, over one kept-alive connection to
the server at SOCKET, into database DB. Prints the median and p99 in microseconds."""

import http.client
import json
import socket
import sys
import time


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost")
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(self.path)


def main():
    path, db, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    conn = UnixHTTPConnection(path)
    took = []
    for i in range(n):
        doc = {"id": f"single-{i}", "title": f"single add {i}", "body": "one document, acknowledged once durable"}
        body = json.dumps({"jsonrpc": "2.0", "id": i, "method": "doc.add", "params": {"db": db, "document": doc}})
        t0 = time.perf_counter()
        conn.request("POST", "/rpc", body, {"Content-Type": "application/json"})
        reply = json.loads(conn.getresponse().read())
        took.append(time.perf_counter() - t0)
        if "error" in reply:
            sys.exit(f"doc.add: {reply['error']}")
    took.sort()
    print(f"{took[len(took) // 2] * 1e6:.0f} {took[min(len(took) - 1, int(len(took) * 0.99))] * 1e6:.0f}")


main()
