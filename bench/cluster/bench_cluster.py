#!/usr/bin/env python3
"""The cluster benchmark's driver (bench/cluster/run.sh runs it): one server and a demo cluster
(scripts/cluster-demo.sh) on the same documents, then the figures of bench/cluster/README.md as
ratio lines. What the cluster cannot answer yet is printed as a `not measured:` line."""

import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class UnixHTTP(http.client.HTTPConnection):
    def __init__(self, path, timeout=60):
        super().__init__("localhost", timeout=timeout)
        self.unix_path = path

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(self.timeout)
        s.connect(self.unix_path)
        self.sock = s


class Client:
    """JSON-RPC over one kept-alive connection: a Unix socket, or a TCP door with a key."""

    def __init__(self, socket_path=None, port=None, key=None, timeout=60):
        self.socket_path, self.port, self.key, self.timeout = socket_path, port, key, timeout
        self.conn = None

    def call(self, method, params=None):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params or {}})
        headers = {"content-type": "application/json"}
        if self.key:
            headers["authorization"] = "Bearer " + self.key
        for attempt in (0, 1):
            try:
                if self.conn is None:
                    self.conn = (UnixHTTP(self.socket_path, self.timeout) if self.socket_path else
                                 http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout))
                self.conn.request("POST", "/rpc", body, headers)
                reply = json.loads(self.conn.getresponse().read())
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply["result"]
            except (OSError, http.client.HTTPException):
                self.conn = None
                if attempt:
                    raise
        raise AssertionError


def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


def say(line):
    print(line, flush=True)


def corpus_times(source, copies, limit, into):
    """The corpus `copies` times over, ids made unique, as NDJSON at `into`; the document count."""
    lines = []
    with open(source) as f:
        for i, line in enumerate(f):
            if limit and i >= limit:
                break
            lines.append(json.loads(line))
    n = 0
    with open(into, "w") as out:
        for k in range(copies):
            for d in lines:
                d = dict(d)
                d["id"] = f"{d['id']}-{k}"
                out.write(json.dumps(d) + "\n")
                n += 1
    return n


def timed_import(ctl, sock, db, corpus):
    began = time.monotonic()
    r = subprocess.run([ctl, "--socket", sock, "import", db, corpus, "--create"], capture_output=True, text=True)
    took = time.monotonic() - began
    if r.returncode != 0:
        raise RuntimeError(f"import into {sock} failed: {r.stdout} {r.stderr}")
    return took, r.stdout.strip()


class LagSampler(threading.Thread):
    """Every 100 ms, each primary's and each replica's revisions of `db`: for every revision a
    primary shows, the time until its replica shows it (or more)."""

    def __init__(self, pairs, key, db):
        super().__init__(daemon=True)
        self.pairs, self.key, self.db = pairs, key, db
        self.stop_event = threading.Event()
        self.lags = []

    def run(self):
        seen = [{} for _ in self.pairs]  # per pair: (shard, revision) -> when the primary had it
        clients = [(Client(port=p, key=self.key, timeout=5), Client(port=r, key=self.key, timeout=5))
                   for p, r in self.pairs]
        # After the import, until the replicas have every revision seen (or for at most 60 s).
        settle = None
        while settle is None or (time.monotonic() < settle and any(seen)):
            if settle is None and self.stop_event.is_set():
                settle = time.monotonic() + 60
            now = time.monotonic()
            for i, (primary, replica) in enumerate(clients):
                try:
                    prev = primary.call("db.info", {"db": self.db}).get("remote", {}).get("revisions", [])
                except Exception:
                    prev = []
                for s, rev in enumerate(prev):
                    seen[i].setdefault((s, rev), now)
                try:
                    copy = replica.call("db.info", {"db": self.db}).get("remote", {}).get("revisions", [])
                except Exception:  # not followed yet
                    continue
                for (s, rev), since in list(seen[i].items()):
                    if s < len(copy) and copy[s] is not None and copy[s] >= rev:
                        self.lags.append(now - since)
                        del seen[i][(s, rev)]
            time.sleep(0.1)


def hits_key(result):
    """Ids grouped by score (ties may come in any order)."""
    groups = {}
    for h in result.get("hits", []):
        groups.setdefault(round(float(h.get("score", 0)), 6), set()).add(h["id"])
    return sorted((s, sorted(ids)) for s, ids in groups.items())


def query_pass(client, db, queries):
    lat, results = [], []
    for q in queries:
        began = time.perf_counter()
        r = client.call("search.query", {"db": db, "query": {"match": q}, "limit": 10})
        lat.append((time.perf_counter() - began) * 1000)
        results.append(r)
    return lat, results


def main():
    build = os.environ.get("BUILD_DIR", "build")
    bin_dir = os.path.abspath(os.path.join(build, "bin"))
    corpus, queries_file, work = sys.argv[1:4]
    nodes = int(os.environ.get("BENCH_NODES", "4"))
    copies = int(os.environ.get("BENCH_COPIES", "4"))
    limit = int(os.environ.get("BENCH_DOCS", "0"))
    rounds = int(os.environ.get("BENCH_ROUNDS", "3"))
    os.makedirs(work, exist_ok=True)
    with open(queries_file) as f:
        queries = [q.strip() for q in f if q.strip()]

    data = os.path.join(work, "corpus.jsonl")
    docs = corpus_times(corpus, copies, limit, data)
    say(f"{docs} documents ({copies} copies of the corpus), {nodes} nodes with a replica each, "
        f"{len(queries)} queries x {rounds} rounds")

    env = dict(os.environ, QUON_LOG="warn")
    one_dir = os.path.join(work, "one")
    one_sock = os.path.join(work, "one.sock")
    one = subprocess.Popen([os.path.join(bin_dir, "quon_indexer_server"), "--socket", one_sock, "--data-dir",
                            one_dir], env=env, stderr=open(os.path.join(work, "one.log"), "w"))
    cluster_dir = os.path.join(work, "cluster")
    demo = os.path.join(ROOT, "scripts", "cluster-demo.sh")
    try:
        up = subprocess.run([demo, "start", cluster_dir, str(nodes)], capture_output=True, text=True, env=env)
        if up.returncode != 0:
            say("not measured: the cluster did not start: " + (up.stderr.strip().splitlines() or ["?"])[0])
            say(up.stderr)
            return 1
        lines = dict(l.split(": ", 1) for l in up.stdout.splitlines() if ": " in l)
        router_sock, key = lines["router"], lines["key"]
        with open(os.path.join(cluster_dir, "cluster.json")) as f:
            cluster = json.load(f)
        pairs = [tuple(int(c["url"].rsplit(":", 1)[1]) for c in s["copies"][:2]) for s in cluster["shards"]]

        for _ in range(100):
            if os.path.exists(one_sock):
                break
            time.sleep(0.1)
        ctl = os.path.join(bin_dir, "quon_indexer_ctl")
        one_took, one_out = timed_import(ctl, one_sock, "bench", data)
        say(f"one server: import {docs / one_took:.0f} docs/s ({one_out})")
        sampler = LagSampler(pairs, key, "bench")
        sampler.start()
        try:
            router_took, router_out = timed_import(ctl, router_sock, "bench", data)
        finally:
            sampler.stop_event.set()
            sampler.join()
        say(f"router: import {docs / router_took:.0f} docs/s ({router_out})")
        say(f"ratio bulk import router/one server: {one_took / router_took:.2f} (target >= 3)")
        if sampler.lags:
            say(f"replica lag during the import: p50 {pct(sampler.lags, 50):.2f} s, p99 "
                f"{pct(sampler.lags, 99):.2f} s over {len(sampler.lags)} revisions (target p99 <= 2 s)")
        else:
            say("not measured: replica lag (no revisions seen on the nodes' db.info)")

        one_c, router_c = Client(socket_path=one_sock), Client(socket_path=router_sock)
        one_lat, router_lat, same, compared = [], [], 0, 0
        for r in range(rounds):
            lat_a, res_a = query_pass(one_c, "bench", queries)
            lat_b, res_b = query_pass(router_c, "bench", queries)
            if r == 0:  # warm-up
                for a, b in zip(res_a, res_b):
                    compared += 1
                    same += hits_key(a) == hits_key(b)
                continue
            one_lat += lat_a
            router_lat += lat_b
        say(f"one server: top 10 with documents p50 {pct(one_lat, 50):.2f} ms, p99 {pct(one_lat, 99):.2f} ms")
        say(f"router: top 10 with documents p50 {pct(router_lat, 50):.2f} ms, p99 {pct(router_lat, 99):.2f} ms")
        say(f"ratio p99 router - one server: {pct(router_lat, 99) - pct(one_lat, 99):+.2f} ms (target <= +2 ms)")
        say(f"results identical to one server (ids, order up to ties): {same}/{compared}")

        failure_figures(router_c, cluster_dir, pairs, key, queries, router_lat)
        kill_during_import(router_c, cluster_dir, data, key, pairs, ctl, router_sock)
    finally:
        subprocess.run([demo, "stop", cluster_dir], capture_output=True)
        one.send_signal(signal.SIGTERM)
        one.wait(60)
    return 0


def server_pid(cluster_dir, service):
    """The pid quon_proc gives for SERVICE's server action."""
    st = Client(socket_path=os.path.join(cluster_dir, "sockets", "proc.sock")).call("service.status",
                                                                                   {"name": service})
    for a in st["actions"]:
        if a["name"] == service + "-server":
            return a["pid"]
    return None


def tcpsrv_pids(data_dir):
    """xapian-tcpsrv processes serving files under `data_dir`."""
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv and argv[0].endswith(b"xapian-tcpsrv") and any(a.startswith(data_dir.encode()) for a in argv):
            out.append(int(pid))
    return out


def failure_figures(router_c, cluster_dir, pairs, key, queries, before):
    # One shard's copies frozen: a partial answer within the router's time-out.
    frozen = tcpsrv_pids(os.path.join(cluster_dir, "node-1")) + tcpsrv_pids(os.path.join(cluster_dir, "replica-1"))
    if not frozen:
        say("not measured: frozen copies (no xapian-tcpsrv found for shard 0)")
        return
    for p in frozen:
        os.kill(p, signal.SIGSTOP)
    try:
        lat, partial = [], 0
        for q in queries[:20]:
            began = time.perf_counter()
            try:
                r = router_c.call("search.query", {"db": "bench", "query": {"match": q}, "limit": 10})
                partial += bool(r.get("partial"))
            except RuntimeError:
                pass
            lat.append((time.perf_counter() - began) * 1000)
        say(f"one shard's copies frozen: {partial}/20 answers partial, p99 {pct(lat, 99):.0f} ms "
            f"(target: partial within 600 ms)")
    finally:
        for p in frozen:
            os.kill(p, signal.SIGCONT)
    # One copy killed: the other answers.
    time.sleep(1)
    pid = server_pid(cluster_dir, "node-1")
    for p in tcpsrv_pids(os.path.join(cluster_dir, "node-1")):
        os.kill(p, signal.SIGKILL)
    lat, _ = query_pass(router_c, "bench", queries)
    say(f"one copy killed: p99 {pct(lat, 99):.2f} ms, before {pct(before, 99):.2f} ms "
        f"(target within +5 ms; node-1 server pid {pid})")


def kill_during_import(router_c, cluster_dir, data, key, pairs, ctl, router_sock):
    """kill -9 of a primary while writes go through the router: every acknowledged write is there
    after its restart (quon_proc restarts it)."""
    with open(data) as f:
        docs = [json.loads(l) for _, l in zip(range(20000), f)]
    for d in docs:
        d["id"] = "k9-" + d["id"]
    acknowledged, refused = [], 0  # ids answered stored, and documents refused
    pid = server_pid(cluster_dir, "node-2" if len(pairs) > 1 else "node-1")
    for i in range(0, len(docs), 500):
        if i == len(docs) // 2 and pid:
            os.kill(pid, signal.SIGKILL)
        batch = docs[i:i + 500]
        try:
            r = router_c.call("doc.add_batch", {"db": "bench", "documents": batch})
            acknowledged += [x["id"] for x in r["results"] if "id" in x and "error" not in x]
            refused += r.get("failed", 0)
        except RuntimeError:
            refused += len(batch)
    # Wait for the node to be back (quon_proc restarts it), then look for every acknowledged id.
    deadline = time.monotonic() + 60
    missing, problem = None, ""
    while time.monotonic() < deadline:
        try:
            missing = set(acknowledged) - stored_ids(router_c, "k9-")
            if not missing:
                break
        except (RuntimeError, OSError) as e:
            problem = str(e)
        time.sleep(1)
    if missing is None:
        say(f"not measured: kill -9 of a node during writes ({len(acknowledged)} acknowledged): the ids could "
            f"not be read back within 60 s: {problem}")
        return
    say(f"kill -9 of a node during writes: {len(acknowledged)} acknowledged, {refused} refused, "
        f"{'all present after its restart' if not missing else f'{len(missing)} missing'}")


def stored_ids(client, prefix):
    """The ids starting with `prefix` that doc.scan finds."""
    ids, after = set(), prefix
    while True:
        page = client.call("doc.scan", {"db": "bench", "after": after, "limit": 10000})
        for d in page.get("docs", []):
            if not d["id"].startswith(prefix):
                return ids
            ids.add(d["id"])
        if page.get("next") is None:
            return ids
        after = page["next"]


if __name__ == "__main__":
    sys.exit(main())
