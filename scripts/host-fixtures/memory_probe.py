#!/usr/bin/env python3
"""Looks at what reached memory in a host-fixture run, for the scripts beside it.

usage: memory_probe.py call SOCK JSON
       memory_probe.py windows STUB_LOG FROM
       memory_probe.py holding STUB_LOG FROM TEXT...
       memory_probe.py each STUB_LOG FROM TEXT...
       memory_probe.py cursor CURSOR_FILE TRANSCRIPT
       memory_probe.py coverage SOCK ROOT SESSION
       memory_probe.py await SOCK ROOT SESSION TRANSCRIPT CURSOR_FILE STUB_LOG FROM TEXT QUIET

call: one request to the memory server, its reply on stdout. windows: the transcript
windows of the extraction requests in the model-server stand-in's log from line FROM on
(0: all), one JSON string a line. holding: how many of those windows hold each TEXT.
each: a line a window, its size in bytes and, for each TEXT, 1 when it holds it, else 0.
cursor: TRANSCRIPT's record in the turn-end hook's cursor file, "none" without one.
coverage: the server's coverage of SESSION (`{"op": "sessions"}`), asked only once a
memory is stored, since on a store without one the op empties the coverage ledger.
await: waits, at most 60 s, until a turn's capture is in: TRANSCRIPT's cursor record, a
window from line FROM on that holds TEXT, and the server's record of SESSION (its
coverage, or the end of the live turn it read) up to the cursor record, all of it and
the log's length unchanged for QUIET polls of half a second; prints the last look and
exits 1 when it did not come.
"""
import json
import socket
import sys
import time


def call(sock, request):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(120)
    s.connect(sock)
    s.sendall(request.encode() + b"\n")
    buf = b""
    while not buf.endswith(b"\n"):
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        buf += chunk
    s.close()
    return buf.decode().strip()


def log_lines(log):
    try:
        return open(log, encoding="utf-8", errors="replace").read().splitlines()
    except FileNotFoundError:
        return []


def windows(log, start):
    out = []
    for line in log_lines(log)[start:]:
        try:
            body = json.loads(json.loads(line).get("body") or "{}")
        except ValueError:
            continue
        for m in body.get("messages") or [] if isinstance(body, dict) else []:
            content = m.get("content") if isinstance(m, dict) else None
            # An extraction prompt; a feedback prompt also lists the memories it judges.
            if isinstance(content, str) and "\n\nTRANSCRIPT:\n" in content and "MEMORIES:\n" not in content:
                out.append(content.split("\n\nTRANSCRIPT:\n", 1)[1])
    return out


def cursor(cursor_file, transcript):
    try:
        d = json.load(open(cursor_file))
    except (OSError, ValueError):
        return None
    return d.get(transcript) if isinstance(d, dict) else None


def coverage(sock, root, session):
    """The session's record of the `sessions` op; "" when not asked, None when absent."""
    listed = json.loads(call(sock, json.dumps({"op": "list", "ws": "", "root": root, "limit": 1})))
    if not listed.get("entries"):
        return ""
    reply = json.loads(call(sock, json.dumps({"op": "sessions", "ws": "", "root": root})))
    return (reply.get("sessions") or {}).get(session)


def coverage_text(rec):
    if rec == "":
        return "not asked (no memory yet)"
    if not rec:
        return "none"
    return "covered_bytes=%s total_bytes=%s live_from=%s live_end=%s src=%s" % (
        rec.get("covered_bytes"), rec.get("total_bytes"), rec.get("live_from"),
        rec.get("live_end"), rec.get("src"))


def await_capture(sock, root, session, transcript, cursor_file, log, start, text, quiet):
    last, still, look = None, 0, ""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        rec = cursor(cursor_file, transcript)
        size = rec.get("size") if isinstance(rec, dict) else None
        cov = coverage(sock, root, session)
        # Where the server's record of the session ends: a build whose coverage counts
        # differently still records the end of the live turn it read.
        covered = max(cov.get("covered_bytes") or 0, cov.get("live_end") or 0) if isinstance(cov, dict) else None
        held = sum(1 for w in windows(log, start) if text in w)
        ok = size is not None and held > 0 and covered is not None and covered >= size
        look = "cursor=%s covered=%s windows=%d log=%d" % (size, covered, held, len(log_lines(log)))
        if ok and look == last:
            still += 1
            if still >= quiet:
                print(look)
                return 0
        else:
            still = 0
        last = look if ok else None
        time.sleep(0.5)
    print(look)
    return 1


def main(argv):
    op, args = argv[1], argv[2:]
    if op == "call":
        print(call(*args))
    elif op == "windows":
        for w in windows(args[0], int(args[1])):
            print(json.dumps(w))
    elif op == "holding":
        ws = windows(args[0], int(args[1]))
        print(" ".join(str(sum(1 for w in ws if t in w)) for t in args[2:]))
    elif op == "each":
        for w in windows(args[0], int(args[1])):
            print(len(w.encode()), " ".join("1" if t in w else "0" for t in args[2:]))
    elif op == "cursor":
        rec = cursor(*args)
        print(json.dumps(rec, sort_keys=True) if rec else "none")
    elif op == "coverage":
        print(coverage_text(coverage(*args)))
    elif op == "await":
        return await_capture(*args[:6], int(args[6]), args[7], int(args[8]))
    else:
        print("unknown operation %s" % op, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
