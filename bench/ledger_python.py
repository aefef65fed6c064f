# Usage: python3 bench/ledger_python.py LEDGER  (bench_ledger runs it on its own file)
"""Times Python parsing a ledger.jsonl line by line with json.loads (best of three
runs, reading the file included) and prints the seconds of the best run first, then
the number of records."""
import json
import sys
import time


def parse(path):
    records = []
    with open(path, "r", encoding="utf-8", errors="replace") as f:
        for line in f:
            try:
                records.append(json.loads(line))
            except ValueError:
                pass
    return records


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: ledger_python.py LEDGER")
    best = float("inf")
    n = 0
    for _ in range(3):
        t0 = time.perf_counter()
        n = len(parse(sys.argv[1]))
        best = min(best, time.perf_counter() - t0)
    print("%.6f %d" % (best, n))


if __name__ == "__main__":
    main()
