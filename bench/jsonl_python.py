# Usage: python3 bench/jsonl_python.py [file]  (default: the file bench_jsonl leaves in $TMPDIR or /tmp)
"""Times Python's json.loads line by line over the same JSON-lines file that
bench_jsonl parses, and json.dumps over its records, printing MB/s for each."""
import json
import os
import sys
import time


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.environ.get("TMPDIR") or "/tmp", "ostrel-jsonl-bench.jsonl")
    if not os.path.exists(path):
        sys.exit("%s not found: run bench_jsonl first" % path)
    with open(path, "rb") as f:
        data = f.read()
    size_mb = len(data) / 1e6
    best_read = best_loads = best_dumps = float("inf")
    records = None
    for _ in range(3):
        t0 = time.perf_counter()
        with open(path, "r", encoding="utf-8", errors="replace") as f:
            recs = [json.loads(line) for line in f if line.strip()]
        best_read = min(best_read, time.perf_counter() - t0)
        lines = data.decode("utf-8", "replace").splitlines()
        t0 = time.perf_counter()
        records = [json.loads(line) for line in lines]
        best_loads = min(best_loads, time.perf_counter() - t0)
        t0 = time.perf_counter()
        out = "".join(json.dumps(r, ensure_ascii=False) + "\n" for r in records)
        best_dumps = min(best_dumps, time.perf_counter() - t0)
        assert len(recs) == len(records) and len(out.encode()) == len(data)
    print("python %s: %d records, %.1f MB" % (sys.version.split()[0], len(records), size_mb))
    print("read+loads  %8.1f MB/s" % (size_mb / best_read))
    print("loads       %8.1f MB/s" % (size_mb / best_loads))
    print("dumps       %8.1f MB/s" % (size_mb / best_dumps))


if __name__ == "__main__":
    main()
