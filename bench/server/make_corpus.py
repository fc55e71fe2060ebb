#!/usr/bin/env python3
"""Writes the large benchmark corpus as JSONL ({"id","title","body"} per line) from the installed
Debian packages dict-gcide and wordnet-base. Usage: make_corpus.py OUT.jsonl"""
import gzip
import json
import sys

B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def b64num(s):
    n = 0
    for c in s:
        n = n * 64 + B64.index(c)
    return n


def gcide(out):
    entries = {}
    order = []
    with open("/usr/share/dictd/gcide.index", encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 3:
                continue
            head, off, length = parts[0], b64num(parts[1]), b64num(parts[2])
            if head.startswith("00-database") or head.startswith("00database"):
                continue
            key = (off, length)
            if key not in entries:
                entries[key] = head
                order.append(key)
    with gzip.open("/usr/share/dictd/gcide.dict.dz", "rb") as f:
        data = f.read()
    n = 0
    for off, length in order:
        body = data[off:off + length].decode("utf-8", errors="replace")
        n += 1
        out.write(json.dumps({"id": "gcide-%d" % n, "title": entries[(off, length)], "body": body},
                             ensure_ascii=False) + "\n")
    return n


def wordnet(out):
    n = 0
    for pos in ("noun", "verb", "adj", "adv"):
        with open("/usr/share/wordnet/data." + pos, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("  "):
                    continue
                head, _, gloss = line.partition(" | ")
                fields = head.split()
                if len(fields) < 4:
                    continue
                count = int(fields[3], 16)
                words = [fields[4 + 2 * i].replace("_", " ") for i in range(count)]
                n += 1
                out.write(json.dumps({"id": "wn-%s-%s" % (pos, fields[0]), "title": ", ".join(words),
                                      "body": gloss.strip()}, ensure_ascii=False) + "\n")
    return n


def main():
    with open(sys.argv[1], "w", encoding="utf-8") as out:
        g = gcide(out)
        w = wordnet(out)
    print("corpus: %d gcide + %d wordnet documents" % (g, w), file=sys.stderr)


if __name__ == "__main__":
    main()
