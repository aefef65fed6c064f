# Usage: python3 bench/entrylog_python.py <memory.jsonl> [--memory <ledger.jsonl>]
# (bench_entrylog runs it itself)
"""Folds an entry log the plain Python way, json.loads per line into dicts, applying
entry, invalidation, pin, salience, flag and feedback records, and prints the best of
three wall times in milliseconds on one line: "fold_ms <ms> entries <n>".
With --memory it instead holds the folded entries and the ledger's records (json.loads
per line) and prints the growth of its resident set: "rss_mb <MB> entries <n> events <n>"."""
import json
import os
import sys
import time

from ledger_python import parse


def fold(path):
    entries = {}
    with open(path, "r", encoding="utf-8", errors="replace") as f:
        for line in f:
            if not line.strip():
                continue
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            if not isinstance(rec, dict):
                continue
            if "invalidate" in rec:
                e = entries.get(rec["invalidate"])
                if e is not None and not e.get("valid_to"):
                    e["valid_to"] = rec.get("valid_to") or rec.get("at")
            elif "pin" in rec:
                e = entries.get(rec["pin"])
                if e is not None:
                    e["pinned"] = bool(rec.get("value", True))
            elif "set_salience" in rec:
                e = entries.get(rec["set_salience"])
                if e is not None:
                    e["salience"] = rec.get("value")
            elif "feedback" in rec:
                e = entries.get(rec["feedback"])
                if e is not None and rec.get("verdict") in ("helpful", "confirmed"):
                    e["helpful_count"] = int(e.get("helpful_count") or 0) + 1
            elif rec.get("id"):
                if "flag" in rec:
                    e = entries.get(rec["id"])
                    if e is not None:
                        e[rec["flag"]] = rec.get("value")
                else:
                    entries[rec["id"]] = rec
    return list(entries.values())


def resident_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / (1024.0 * 1024.0)


def hold(path, ledger):
    before = resident_mb()
    entries = fold(path)
    events = parse(ledger)
    print("rss_mb %.1f entries %d events %d" % (resident_mb() - before, len(entries), len(events)))


def main():
    path = sys.argv[1]
    if len(sys.argv) == 4 and sys.argv[2] == "--memory":
        hold(path, sys.argv[3])
        return
    best = float("inf")
    n = 0
    for _ in range(3):
        t0 = time.perf_counter()
        n = len(fold(path))
        best = min(best, time.perf_counter() - t0)
    print("fold_ms %.3f entries %d" % (best * 1000.0, n))


if __name__ == "__main__":
    main()
