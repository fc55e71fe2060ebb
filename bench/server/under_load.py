#!/usr/bin/env python3
"""doc.add latency while 20 maximal queries are in flight, against its idle latency, and how long
SIGTERM takes to end the server with those queries running. Prints ratios measured in one run.

usage: under_load.py SERVER_BINARY CORPUS_JSONL... (e.g. ../shared/corpus/*.jsonl)
"""
import json
import multiprocessing
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

QUERIES = 20
ADDS = 40


def call(sock_path, method, params, timeout=120):
    body = json.dumps({"jsonrpc": "2.0", "method": method, "params": params, "id": 1}).encode()
    req = (b"POST /rpc HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
           b"connection: close\r\ncontent-length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(sock_path)
    s.sendall(req)
    data = b""
    while True:
        chunk = s.recv(1 << 16)
        if not chunk:
            break
        data += chunk
    s.close()
    head, _, payload = data.partition(b"\r\n\r\n")
    return json.loads(payload) if payload else {}


def add_latencies(sock_path, tag):
    out = []
    for i in range(ADDS):
        t0 = time.perf_counter()
        r = call(sock_path, "doc.add", {"db": "load", "document": {"id": f"{tag}-{i}", "body": "probe"}})
        out.append(time.perf_counter() - t0)
        assert r.get("result", {}).get("committed"), r
    return out


def searcher(sock_path, maximal, stop, done):
    while not stop.is_set():
        try:
            call(sock_path, "search.query", {"db": "load", "query": maximal, "limit": 10000})
            with done.get_lock():
                done.value += 1
        except (OSError, ValueError):
            return


def main():
    server, corpora = sys.argv[1], sys.argv[2:]
    work = tempfile.mkdtemp(prefix="quon-under-load-")
    sock_path = os.path.join(work, "rpc.sock")
    proc = subprocess.Popen([server, "--socket", sock_path, "--data-dir", os.path.join(work, "data")],
                            stderr=subprocess.DEVNULL)
    try:
        for _ in range(3000):
            if os.path.exists(sock_path):
                break
            time.sleep(0.01)
        schema = {"fields": [{"name": "id", "type": "str"}, {"name": "title", "type": "text"},
                             {"name": "body", "type": "text"}]}
        call(sock_path, "db.create", {"name": "load", "schema": schema})
        docs = []
        for path in corpora:
            with open(path) as f:
                docs += [json.loads(line) for line in f if line.strip()]
        for i in range(0, len(docs), 1000):
            call(sock_path, "doc.add_batch", {"db": "load", "documents": docs[i:i + 1000]})
        # The most a query may be: 256 words (frequent ones, so every document is a candidate).
        common = ["the", "of", "and", "a", "to", "in", "is", "or", "that", "for", "as", "with"]
        # Bare words are ORed; operators would count as words too.
        maximal = {"match": " ".join(common[i % len(common)] for i in range(256))}
        assert len(maximal["match"].encode()) <= 8192

        idle = add_latencies(sock_path, "idle")
        t0 = time.perf_counter()
        r = call(sock_path, "search.query", {"db": "load", "query": maximal, "limit": 10000})
        one_query = time.perf_counter() - t0
        assert "result" in r, str(r)[:300]

        # Searchers in processes of their own: parsing their large replies in this one would hold
        # the interpreter lock and delay the adds being measured.
        stop = multiprocessing.Event()
        done = multiprocessing.Value("i", 0)
        threads = [multiprocessing.Process(target=searcher, args=(sock_path, maximal, stop, done), daemon=True)
                   for _ in range(QUERIES)]
        for t in threads:
            t.start()
        time.sleep(1.0)
        loaded = add_latencies(sock_path, "loaded")
        time.sleep(0.2)
        t0 = time.perf_counter()
        proc.send_signal(signal.SIGTERM)
        code = proc.wait(timeout=120)
        stop_s = time.perf_counter() - t0
        stop.set()
        for t in threads:
            t.join(timeout=30)

        mi, ml = statistics.median(idle), statistics.median(loaded)
        print(f"one maximal query (256 words, limit 10000), alone: {one_query * 1000:.1f} ms; "
              f"{done.value} completed by {QUERIES} clients during the loaded phase")
        print(f"doc.add median idle {mi * 1000:.2f} ms, with {QUERIES} maximal queries in flight "
              f"{ml * 1000:.2f} ms (p90 {sorted(loaded)[int(0.9 * len(loaded))] * 1000:.2f} ms)")
        print(f"ratio loaded/idle doc.add median: {ml / mi:.2f} (target <= 2)")
        print(f"SIGTERM to exit with {QUERIES} maximal queries in flight: {stop_s * 1000:.0f} ms, "
              f"exit status {code} (searches stop within 1 s of the signal)")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
