#!/usr/bin/env python3
"""Relevance benchmark: quon_indexer_server, SQLite FTS5 and raw Xapian on the Cranfield collection
and on the dictionary corpus's headword tasks, in one run. Prints a table, then ratio lines (ours
over the better peer).

Usage: relevance.py SHARED_DIR CORPUS.jsonl WORK_DIR SERVER CTL
Environment: BENCH_DOCS (dictionary documents, all), BENCH_HEADWORDS (500), BENCH_KNOWN (known-item
  queries, 300), BENCH_SEED (22),
  BENCH_SCHEMA (a schema file for our databases instead of the default one), BENCH_VARIANTS=1
  (also the engine-model variants of README.md's "What moves the ranking"),
  BENCH_SYSTEMS ("ours fts5 xapian").
"""
import http.client
import json
import math
import os
import random
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import time

import xapian

WORD = re.compile(r"\w+", re.UNICODE)


# ---- data ----

def cranfield(shared):
    d = os.path.join(shared, "relevance", "cranfield")
    docs, cur, field = [], None, None
    with open(os.path.join(d, "cran.all.1400"), encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith(".I "):
                cur = {"id": line.split()[1], "T": [], "A": [], "B": [], "W": []}
                docs.append(cur)
                field = None
            elif line[:2] in (".T", ".A", ".B", ".W") and line.strip() == line[:2]:
                field = line[1]
            elif field:
                cur[field].append(line.strip())
    docs = [{"id": x["id"], "title": " ".join(x["T"]), "body": " ".join(x["W"])} for x in docs]
    queries, field = [], False
    with open(os.path.join(d, "cran.qry"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(".I "):
                queries.append([])
                field = False
            elif line.strip() == ".W":
                field = True
            elif field:
                queries[-1].append(line.strip())
    queries = [" ".join(q) for q in queries]
    qrels = {}
    with open(os.path.join(d, "cranqrel")) as f:
        for line in f:
            p = line.split()
            if len(p) >= 3:
                qrels.setdefault(int(p[0]), {})[p[1]] = int(p[2])
    return docs, queries, qrels


def known_items(shared, count, seed):
    """The small corpus (The Devil's Dictionary and the Jargon File) and `count` known-item queries
    drawn with a fixed seed: for an entry, 4 words of its body as a reader may recall them
    (distinct words of 3 or more letters, not stop words nor words of its title, drawn uniformly,
    in the order drawn); that entry is the one relevant document. Simulated, not judged by people:
    it favours no ranking constant of ours, but rewards matching the words as written."""
    docs = []
    for name in ("devil.jsonl", "jargon.jsonl"):
        with open(os.path.join(shared, "corpus", name), encoding="utf-8") as f:
            docs += [json.loads(l) for l in f if l.strip()]
    rng = random.Random(seed)
    queries = []
    for d in rng.sample(docs, len(docs)):
        title = set(words(d["title"]))
        pool = sorted({w for w in words(d["body"])
                       if len(w) >= 3 and w.isalpha() and w not in STOP_WORDS and w not in title})
        if len(pool) < 8:
            continue
        queries.append((" ".join(rng.sample(pool, 4)), d["id"]))
        if len(queries) == count:
            break
    return docs, queries


GAIN = {1: 3, 2: 2, 3: 1}


def judge(ranked, grades):
    """nDCG@10, P@10, AP@100 of one ranking (ids) against {id: grade}."""
    gains = [GAIN.get(grades.get(i, 0), 0) for i in ranked]
    dcg = sum(g / math.log2(k + 2) for k, g in enumerate(gains[:10]))
    ideal = sorted((GAIN.get(g, 0) for g in grades.values()), reverse=True)[:10]
    idcg = sum(g / math.log2(k + 2) for k, g in enumerate(ideal))
    relevant = sum(1 for g in grades.values() if g in GAIN)
    p10 = sum(1 for g in gains[:10] if g > 0) / 10
    hits, ap = 0, 0.0
    for k, g in enumerate(gains[:100]):
        if g > 0:
            hits += 1
            ap += hits / (k + 1)
    return (dcg / idcg if idcg else 0.0), p10, (ap / relevant if relevant else 0.0)


def dictionary(path, max_docs):
    with open(path, encoding="utf-8") as f:
        lines = [l for l in f if l.strip()]
    n = min(len(lines), max_docs) if max_docs > 0 else len(lines)
    return [json.loads(lines[k * len(lines) // n]) for k in range(n)]


def headword_tasks(docs, count, seed):
    """(headword, swapped, prefix) for `count` single-word headwords of the sample, seeded."""
    words = sorted({d["title"].lower() for d in docs
                    if re.fullmatch(r"[A-Za-z]{5,}", d["title"] or "")})
    rng = random.Random(seed)
    picked = rng.sample(words, min(count, len(words)))
    tasks = []
    for w in picked:
        inner = [i for i in range(1, len(w) - 2) if w[i] != w[i + 1]]
        i = rng.choice(inner) if inner else 1
        swapped = w[:i] + w[i + 1] + w[i] + w[i + 2:]
        prefix = w[:math.ceil(len(w) * 0.6)]
        tasks.append((w, swapped, prefix))
    return tasks


def words(text):
    return WORD.findall(text.lower())


# ---- systems ----

class Fts5:
    name = "SQLite FTS5"

    def __init__(self, work, docs, tag):
        path = os.path.join(work, tag + ".db")
        if os.path.exists(path):
            os.remove(path)
        self.db = sqlite3.connect(path)
        self.db.execute("CREATE VIRTUAL TABLE t USING fts5(id UNINDEXED, title, body, "
                        "tokenize='porter unicode61')")
        self.db.executemany("INSERT INTO t(id, title, body) VALUES (?, ?, ?)",
                            ((d["id"], d["title"], d["body"]) for d in docs))
        self.db.commit()

    def search(self, text, limit, prefix=False):
        ws = words(text)
        if not ws:
            return []
        terms = ['"%s"' % w for w in ws]
        if prefix:
            terms[-1] += "*"
        rows = self.db.execute("SELECT id, title FROM t WHERE t MATCH ? ORDER BY bm25(t, 0, 2.0, 1.0) "
                               "LIMIT ?", (" OR ".join(terms), limit)).fetchall()
        return rows


class RawXapian:
    """Xapian as its documentation sets it up: English stemmer, STEM_SOME, default OR, BM25,
    the title indexed twice as heavily and also under prefix S."""
    name = "raw Xapian"

    def __init__(self, work, docs, tag="xapian"):
        path = os.path.join(work, tag)
        shutil.rmtree(path, ignore_errors=True)
        db = xapian.WritableDatabase(path, xapian.DB_CREATE_OR_OVERWRITE)
        tg = xapian.TermGenerator()
        tg.set_stemmer(xapian.Stem("english"))
        for d in docs:
            doc = xapian.Document()
            tg.set_document(doc)
            tg.index_text(d["title"], 2, "S")
            tg.index_text(d["title"], 2)
            tg.increase_termpos()
            tg.index_text(d["body"])
            doc.set_data(json.dumps([d["id"], d["title"]]))
            doc.add_boolean_term("Q" + d["id"])
            db.replace_document("Q" + d["id"], doc)
        db.commit()
        self.db = db
        self.qp = xapian.QueryParser()
        self.qp.set_stemmer(xapian.Stem("english"))
        self.qp.set_stemming_strategy(xapian.QueryParser.STEM_SOME)
        self.qp.set_default_op(xapian.Query.OP_OR)
        self.qp.add_prefix("title", "S")
        self.qp.set_database(db)

    def search(self, text, limit, prefix=False):
        flags = xapian.QueryParser.FLAG_DEFAULT | (xapian.QueryParser.FLAG_PARTIAL if prefix else 0)
        try:
            q = self.qp.parse_query(text, flags)
        except xapian.QueryParserError:
            q = self.qp.parse_query(" ".join(words(text)), flags)
        e = xapian.Enquire(self.db)
        e.set_query(q)
        e.set_weighting_scheme(xapian.BM25Weight())
        return [tuple(json.loads(m.document.get_data())) for m in e.get_mset(0, limit)]


class Server:
    """quon_indexer_server: documents imported by quon_indexer_ctl into a database it creates
    with its default schema (the one `quon_indexer db create` sends), queried with search.query
    over one kept-alive HTTP connection."""
    name = "this server"

    def __init__(self, work, binary, ctl):
        self.dir = os.path.join(work, "server")
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.socket = os.path.join(self.dir, "rpc.sock")
        self.ctl = ctl
        self.log = open(os.path.join(self.dir, "server.log"), "w")
        self.proc = subprocess.Popen([binary, "--socket", self.socket, "--data-dir", os.path.join(self.dir, "data")],
                                     stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     env=dict(os.environ, QUON_LOG="warn"))
        deadline = time.monotonic() + 60
        while not self._connects():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                sys.exit("bench: the server did not start; see " + self.log.name)
            time.sleep(0.02)
        self.conn = None
        self.next_id = 0

    def _connects(self):
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(self.socket)
            return True
        except OSError:
            return False
        finally:
            s.close()

    def close(self):
        if self.conn:
            self.conn.close()
        self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()

    def call(self, method, params):
        self.next_id += 1
        body = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        # The server closes a connection left idle (while a peer loads): then once more on a new one.
        for again in (True, False):
            if self.conn is None:
                self.conn = UnixHTTPConnection(self.socket)
            try:
                self.conn.request("POST", "/rpc", body, {"Content-Type": "application/json"})
                reply = json.loads(self.conn.getresponse().read())
                break
            except (ConnectionError, http.client.HTTPException):
                self.conn.close()
                self.conn = None
                if not again:
                    raise
        if "error" in reply:
            sys.exit("bench: %s: %s" % (method, reply["error"]))
        return reply["result"]

    def load(self, db, docs, schema=None):
        path = os.path.join(self.dir, db + ".jsonl")
        with open(path, "w", encoding="utf-8") as f:
            for d in docs:
                f.write(json.dumps(d, ensure_ascii=False) + "\n")
        args = [self.ctl, "--socket", self.socket, "import", "--create"]
        if schema:
            args += ["--schema", schema]
        r = subprocess.run(args + [db, path], capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit("bench: ctl import %s: %s%s" % (db, r.stdout, r.stderr))
        os.remove(path)
        return Bound(self, db)


class Bound:
    def __init__(self, server, db):
        self.server, self.db = server, db

    def search(self, text, limit, prefix=False):
        r = self.server.call("search.query", {"db": self.db, "query": {"match": text}, "limit": limit,
                                              "fields": ["title"]})
        return [(h["id"], h["doc"].get("title", "")) for h in r["hits"]]


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost")
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(self.path)


# Common English function words (most of the Snowball project's English stop list).
STOP_WORDS = set("""a about above after again against all am an and any are as at be because been before
being below between both but by can could did do does doing down during each few for from further had has
have having he her here hers herself him himself his how i if in into is it its itself just me more most my
myself no nor not now of off on once only or other ought our ours ourselves out over own same she should so
some such than that the their theirs them themselves then there these they this those through to too under
until up very was we were what when where which while who whom why will with would you your yours yourself
yourselves""".split())


class Model:
    """This server's indexing and query parsing rebuilt on raw Xapian, one factor at a time:
    `split` (each text field its own prefixed terms, bare words ORed over the fields) or one term
    space; `stem` (English, STEM_SOME on both sides); `title_wdf` (how heavily a title word
    counts); `stop` (query stop words); `bm25` (k1, b); `flags` (ours: +WILDCARD, or Xapian's
    default); `exact_or_stem` (the server's en_stem query: the exact word ORed with its stem,
    here flattened to words); `plain` (the query reduced to its words: hyphenated words are no
    longer phrases)."""

    def __init__(self, work, docs, tag, split=True, stem=False, title_wdf=1, stop=False, bm25=(1.0, 0.5),
                 flags="ours", exact_or_stem=False, plain=False):
        self.bm25, self.stem, self.plain = bm25, stem, plain
        path = os.path.join(work, tag)
        shutil.rmtree(path, ignore_errors=True)
        db = xapian.WritableDatabase(path, xapian.DB_CREATE_OR_OVERWRITE)
        tg = xapian.TermGenerator()
        if stem:
            tg.set_stemmer(xapian.Stem("english"))
        tp, bp = ("Xtitle:", "Xbody:") if split else ("", "")
        for d in docs:
            doc = xapian.Document()
            tg.set_document(doc)
            tg.index_text(d["title"], title_wdf, tp)
            tg.increase_termpos()
            tg.index_text(d["body"], 1, bp)
            doc.set_data(json.dumps([d["id"], d["title"]]))
            doc.add_boolean_term("Q" + d["id"])
            db.replace_document("Q" + d["id"], doc)
        db.commit()
        self.db = db
        self.qp = xapian.QueryParser()
        self.qp.set_database(db)
        self.qp.set_default_op(xapian.Query.OP_OR)
        if stem and not exact_or_stem:
            self.qp.set_stemmer(xapian.Stem("english"))
            self.qp.set_stemming_strategy(xapian.QueryParser.STEM_SOME)
        else:
            self.qp.set_stemming_strategy(xapian.QueryParser.STEM_NONE)
        self.exact_or_stem = exact_or_stem
        if stop:
            self.stopper = xapian.SimpleStopper()
            for w in STOP_WORDS:
                self.stopper.add(w)
            self.qp.set_stopper(self.stopper)
        if split:
            self.qp.add_prefix("", "Xtitle:")
            self.qp.add_prefix("", "Xbody:")
        qpf = xapian.QueryParser
        self.flags = (qpf.FLAG_DEFAULT | qpf.FLAG_PHRASE | qpf.FLAG_BOOLEAN | qpf.FLAG_LOVEHATE |
                      qpf.FLAG_WILDCARD) if flags == "ours" else qpf.FLAG_DEFAULT

    def _with_stems(self, q):
        stem = xapian.Stem("english")
        terms = []
        for t in q:
            t = t.decode("utf-8", "replace")
            for p in ("Xtitle:", "Xbody:", ""):
                if t.startswith(p) and (p or not t.startswith("Z")):
                    terms.append(xapian.Query(xapian.Query.OP_OR, xapian.Query(t),
                                              xapian.Query("Z" + p + stem(t[len(p):]).decode("utf-8", "replace"))))
                    break
        return xapian.Query(xapian.Query.OP_OR, terms)

    def search(self, text, limit, prefix=False):
        if self.plain:
            text = " ".join(words(text))
        try:
            q = self.qp.parse_query(text, self.flags)
        except xapian.QueryParserError:
            return []
        if self.exact_or_stem:
            q = self._with_stems(q)
        e = xapian.Enquire(self.db)
        e.set_query(q)
        e.set_weighting_scheme(xapian.BM25Weight(self.bm25[0], 0, 1, self.bm25[1], 0.5))
        return [tuple(json.loads(m.document.get_data())) for m in e.get_mset(0, limit)]


# One factor at a time from this server's defaults, then from the better combination.
VARIANTS = [
    ("model of today's default schema", {}),
    ("+ English stemming (STEM_SOME)", {"stem": True}),
    ("+ stemming as en_stem queries it (exact OR stem)", {"stem": True, "exact_or_stem": True}),
    ("+ query stop words", {"stop": True}),
    ("+ title words count 2 (wdf)", {"title_wdf": 2}),
    ("one term space for title and body (no per-field split)", {"split": False}),
    ("+ BM25 k1 1.2, b 0.75", {"bm25": (1.2, 0.75)}),
    ("+ Xapian's default parser flags", {"flags": "default"}),
    ("+ query as plain words (hyphenated words not phrases)", {"plain": True}),
    ("stemming + stop words", {"stem": True, "stop": True}),
    ("exact OR stem + stop words", {"stem": True, "exact_or_stem": True, "stop": True}),
    ("exact OR stem + stop words + plain words", {"stem": True, "exact_or_stem": True, "stop": True,
                                                  "plain": True}),
    ("exact OR stem + stop words + BM25 1.2/0.75", {"stem": True, "exact_or_stem": True, "stop": True,
                                                    "bm25": (1.2, 0.75)}),
    ("exact OR stem + stop words + title wdf 2", {"stem": True, "exact_or_stem": True, "stop": True,
                                                  "title_wdf": 2}),
    ("stemming + stop words + BM25 1.2/0.75", {"stem": True, "stop": True, "bm25": (1.2, 0.75)}),
    ("stemming + stop words + title wdf 2", {"stem": True, "stop": True, "title_wdf": 2}),
    ("stemming + one term space + title wdf 2 (the peer's shape)", {"stem": True, "split": False, "title_wdf": 2}),
]


# ---- the tasks ----

def timed(fn):
    t = time.perf_counter()
    out = fn()
    return out, (time.perf_counter() - t) * 1e6


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(p * len(xs)))] if xs else 0.0


def run_cranfield(system, queries, qrels):
    """Averages over the queries with at least one relevant document (222 of 225); latencies of
    the top 10."""
    lat, nd, p10, ap = [], [], [], []
    for k, q in enumerate(queries, 1):
        hits = system.search(q, 100)
        grades = qrels.get(k, {})
        if not any(g in GAIN for g in grades.values()):
            continue
        a, b, c = judge([h[0] for h in hits], grades)
        nd.append(a), p10.append(b), ap.append(c)
    # Timed apart, at the top 10 a page shows; the judged pass above warmed every side alike.
    for q in queries:
        lat.append(timed(lambda: system.search(q, 10))[1])
    n = max(1, len(nd))
    return {"ndcg10": sum(nd) / n, "p10": sum(p10) / n, "map100": sum(ap) / n, "lat": lat}


def run_known_items(system, queries):
    """nDCG@10 (one relevant entry: 1 / log2(rank + 1)) and the share found in the top 10."""
    nd = found = 0.0
    lat = []
    for text, want in queries:
        hits, us = timed(lambda: system.search(text, 10))
        lat.append(us)
        ids = [h[0] for h in hits]
        if want in ids:
            nd += 1 / math.log2(ids.index(want) + 2)
            found += 1
    n = max(1, len(queries))
    return {"ndcg10": nd / n, "top10": found / n, "lat": lat}


def run_headwords(system, tasks):
    first = typo = pre = 0
    lat = {"exact": [], "typo": [], "prefix": []}
    system.search(tasks[0][0] if tasks else "a", 10)
    for word, swapped, prefix in tasks:
        hits, us = timed(lambda: system.search(word, 10))
        lat["exact"].append(us)
        first += bool(hits) and hits[0][1].lower() == word
        hits, us = timed(lambda: system.search(swapped, 10))
        lat["typo"].append(us)
        typo += any(h[1].lower() == word for h in hits)
        hits, us = timed(lambda: system.search(prefix, 10, prefix=True))
        lat["prefix"].append(us)
        pre += any(h[1].lower() == word for h in hits)
    n = max(1, len(tasks))
    return {"first": first / n, "typo": typo / n, "prefix": pre / n, "lat": lat}


def short_prefix_latencies(system, tasks):
    """Each distinct 1-3 letter start of the headwords, typed as the whole query: the latencies (us)."""
    starts = sorted({w[:k] for w, _, _ in tasks for k in (1, 2, 3)})
    return [timed(lambda: system.search(p, 10, prefix=True))[1] for p in starts]


def variants(work, server, cdocs, cqueries, qrels, ddocs, tasks):
    print()
    print("| variant | Cranfield nDCG@10 | P@10 | MAP@100 | headword first | 60% typed in top 10 |")
    print("|---|---|---|---|---|---|")

    def row(label, c, d):
        cr, hw = run_cranfield(c, cqueries, qrels), run_headwords(d, tasks)
        print("| %s | %.4f | %.4f | %.4f | %.3f | %.3f |" % (
            label, cr["ndcg10"], cr["p10"], cr["map100"], hw["first"], hw["prefix"]), flush=True)

    if server:
        # The one ranking choice the schema offers today: the English stemmer per text field.
        path = os.path.join(work, "en_stem.json")
        with open(path, "w") as f:
            json.dump({"fields": [
                {"name": "id", "type": "str", "stored": True, "indexed": True, "fast": False, "tokenizer": "default"},
                {"name": "title", "type": "text", "stored": True, "indexed": True, "fast": False, "tokenizer": "en_stem"},
                {"name": "body", "type": "text", "stored": True, "indexed": True, "fast": False, "tokenizer": "en_stem"}]}, f)
        row("server, schema with tokenizer en_stem", server.load("cranfield_en", cdocs, path),
            server.load("dictionary_en", ddocs, path))
    for label, kw in VARIANTS:
        row(label, Model(work, cdocs, "model-cran", **kw), Model(work, ddocs, "model-dict", **kw))


def main():
    shared, corpus, work, server_bin, ctl = sys.argv[1:6]
    os.makedirs(work, exist_ok=True)
    systems = os.environ.get("BENCH_SYSTEMS", "ours fts5 xapian").split()
    cdocs, cqueries, qrels = cranfield(shared)
    ddocs = dictionary(corpus, int(os.environ.get("BENCH_DOCS") or 0))
    tasks = headword_tasks(ddocs, int(os.environ.get("BENCH_HEADWORDS") or 500),
                           int(os.environ.get("BENCH_SEED") or 22))
    kdocs, kqueries = known_items(shared, int(os.environ.get("BENCH_KNOWN") or 300),
                                  int(os.environ.get("BENCH_SEED") or 22))
    print("Cranfield: %d documents, %d queries; dictionary: %d documents, %d headwords; "
          "known items: %d documents, %d queries"
          % (len(cdocs), len(cqueries), len(ddocs), len(tasks), len(kdocs), len(kqueries)))

    results = {}
    server = None
    try:
        for s in systems:
            t = time.monotonic()
            if s == "ours":
                server = Server(work, server_bin, ctl)
                schema = os.environ.get("BENCH_SCHEMA") or None
                c, d = server.load("cranfield", cdocs, schema), server.load("dictionary", ddocs, schema)
                k = server.load("known", kdocs, schema)
                name = Server.name
            elif s == "fts5":
                c, d, name = Fts5(work, cdocs, "fts5-cran"), Fts5(work, ddocs, "fts5-dict"), Fts5.name
                k = Fts5(work, kdocs, "fts5-known")
            elif s == "xapian":
                c, d, name = RawXapian(work, cdocs, "xapian-cran"), RawXapian(work, ddocs, "xapian-dict"), \
                    RawXapian.name
                k = RawXapian(work, kdocs, "xapian-known")
            else:
                sys.exit("bench: unknown system " + s)
            loaded = time.monotonic() - t
            cr, hw = run_cranfield(c, cqueries, qrels), run_headwords(d, tasks)
            cr["known"] = run_known_items(k, kqueries)
            if s == "ours":
                # The peers' short prefixes take seconds each on the whole corpus: ours alone.
                hw["lat"]["short"] = short_prefix_latencies(d, tasks)
            results[s] = (name, cr, hw, loaded)
            print("  %s: loaded both in %.1f s" % (name, loaded), flush=True)
        if os.environ.get("BENCH_VARIANTS") == "1":
            variants(work, server, cdocs, cqueries, qrels, ddocs, tasks)
    finally:
        if server:
            server.close()

    print()
    print("| system | Cranfield nDCG@10 | P@10 | MAP@100 | top-10 p50 / p99 us | headword first | typo in top 10 "
          "| 60% typed in top 10 | headword p50 / p99 us | typo'd p99 us | 60% typed p99 us |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for s in systems:
        name, cr, hw, _ = results[s]
        print("| %s | %.4f | %.4f | %.4f | %.0f / %.0f | %.3f | %.3f | %.3f | %.0f / %.0f | %.0f | %.0f |" % (
            name, cr["ndcg10"], cr["p10"], cr["map100"], pct(cr["lat"], .5), pct(cr["lat"], .99),
            hw["first"], hw["typo"], hw["prefix"], pct(hw["lat"]["exact"], .5), pct(hw["lat"]["exact"], .99),
            pct(hw["lat"]["typo"], .99), pct(hw["lat"]["prefix"], .99)))
    if "ours" in results and len(results) > 1:
        _, ocr, ohw, _ = results["ours"]
        peers = [results[s] for s in systems if s != "ours"]
        print()
        for label, get, target in [
                ("Cranfield nDCG@10", lambda r: r[1]["ndcg10"], "target >= better + 0.02"),
                ("Cranfield P@10", lambda r: r[1]["p10"], ""),
                ("Cranfield MAP@100", lambda r: r[1]["map100"], ""),
                ("known-item nDCG@10", lambda r: r[1]["known"]["ndcg10"], "target >= better + 0.02"),
                ("known item in top 10", lambda r: r[1]["known"]["top10"], ""),
                ("headword first hit", lambda r: r[2]["first"], "target >= 0.95"),
                ("typo'd headword in top 10", lambda r: r[2]["typo"], "target >= 0.90"),
                ("60% typed in top 10", lambda r: r[2]["prefix"], "target >= 0.80")]:
            best = max(peers, key=get)
            mine, theirs = get(results["ours"]), get(best)
            ratio = "%.2f" % (mine / theirs) if theirs else "n/a"
            print("ratio %s: ours %.4f / %s %.4f = %s%s" % (
                label, mine, best[0], theirs, ratio, ("  (" + target + ")") if target else ""))
        lats = [("Cranfield query p99", lambda r: pct(r[1]["lat"], .99)),
                ("known-item query p99", lambda r: pct(r[1]["known"]["lat"], .99)),
                ("headword query p99", lambda r: pct(r[2]["lat"]["exact"], .99)),
                ("typo'd headword query p99", lambda r: pct(r[2]["lat"]["typo"], .99)),
                ("60% typed query p99", lambda r: pct(r[2]["lat"]["prefix"], .99))]
        for label, get in lats:
            best = min(peers, key=get)
            print("ratio %s: ours %.0f us / %s %.0f us = %.2f" % (
                label, get(results["ours"]), best[0], get(best), get(results["ours"]) / max(1e-9, get(best))))
        if "fts5" in results:
            print("ratio Cranfield query p99 ours / SQLite FTS5: %.2f  (target <= 1.5)" % (
                pct(ocr["lat"], .99) / max(1e-9, pct(results["fts5"][1]["lat"], .99))))
        print("ratio typo'd / exact headword query p99 (ours): %.2f  (target <= 2)"
              % (pct(ohw["lat"]["typo"], .99) / max(1e-9, pct(ohw["lat"]["exact"], .99))))
    if "ours" in results:
        short = results["ours"][2]["lat"]["short"]
        print("ratio 1-3 letter prefix query p99 (ours, %d prefixes, %d documents): %.0f us / 10000 us = %.2f"
              "  (target <= 1)" % (len(short), len(ddocs), pct(short, .99), pct(short, .99) / 10000))


if __name__ == "__main__":
    main()
