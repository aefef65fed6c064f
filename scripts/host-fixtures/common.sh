# shellcheck shell=bash
# Pieces the host-fixture scripts share; sourced by them, never run by itself.
#
# fixture_netns SCRIPT ARGS...  runs SCRIPT with ARGS again in a private network namespace
#                               whose only interface is loopback, unless this is one
#                               already; there it brings loopback up.
# fixture_start BASE [MODE]     in BASE, made anew, starts model_standin.py in MODE (its
#                               request log BASE/requests.log) and $build's memory server
#                               with the model-server stand-in (its log $OSTREL_STUB_LOG,
#                               BASE/stub.log), waits until both serve, and sets base,
#                               proj, data, port and host_env; both stop when the script
#                               exits (fixture_stop, for a trap of the script's own).
# call JSON                     one request to the memory server, its reply on stdout.
# write_loghook                 BASE/loghook: records each hook's payload in $HOOKLOG with
#                               the transcript's size then and, from a detached watcher,
#                               one second after the hook ended.
# wire_claude                   Claude Code's settings: our hooks as `ostrel-memory wire
#                               --agent=claude` prints them, the logger beside each.
# claude_hook_records TX OUT    the logger's records as JSON lines in OUT, sizes also as
#                               whole lines of the transcript TX (they hold when the
#                               run's paths are replaced).
# extraction_windows FROM       the transcript windows of the extraction requests in the
#                               stand-in's log from line FROM on (0: all), one JSON string
#                               a line.
# stub_log_lines                how many lines the stand-in's log holds.

fixture_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

fixture_netns() {  # script args...
  if [[ ${OSTREL_FIXTURE_NETNS:-} != 1 ]]; then
    exec env OSTREL_FIXTURE_NETNS=1 unshare -rn bash "$@"
  fi
  ip link set lo up
}

fixture_stop() {
  kill "${fixture_pids[@]}" 2>/dev/null || true
}

fixture_start() {  # base [mode]
  base=$1
  rm -rf "$base"
  mkdir -p "$base"/{data/models,home/.codex,home/.claude,proj,hooklog}
  proj=$base/proj
  data=$base/data
  python3 "$fixture_dir/model_standin.py" "$base/port" "$base/requests.log" ${2:+"$2"} &
  fixture_pids=($!)
  for role in EMBED RERANK EXTRACTOR READER; do echo "placeholder model" >"$data/models/$role.gguf"; done
  export OSTREL_DATA_DIR=$data OSTREL_LLM_BIN=$build/ostrel-llm-stub OSTREL_NO_PARENT_WATCH=1
  export OSTREL_STUB_LOG=$base/stub.log
  for role in EMBED RERANK EXTRACTOR READER; do export OSTREL_${role}_GGUF=$data/models/$role.gguf; done
  "$build/recalld" "$data/memory.sock" 2>"$base/recalld.log" &
  fixture_pids+=($!)
  trap fixture_stop EXIT
  for _ in $(seq 100); do [[ -s $base/port && -S $data/memory.sock ]] && break; sleep 0.2; done
  port=$(cat "$base/port")
  for _ in $(seq 300); do
    call '{"op": "ping"}' | grep -q '"embedder": true' && break
    sleep 0.5
  done
  host_env=(PATH=/usr/local/bin:/usr/bin:/bin HOME=$base/home HOOKLOG=$base/hooklog
    OSTREL_DATA_DIR=$data OSTREL_MEMORY_SOCK=$data/memory.sock
    DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 DISABLE_ERROR_REPORTING=1
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1)
}

call() {  # json
  python3 "$fixture_dir/memory_probe.py" call "$data/memory.sock" "$1"
}

write_loghook() {
  cat >"$base/loghook" <<'SH'
#!/bin/sh
payload=$(cat)
tpath=$(printf '%s' "$payload" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("transcript_path",""))')
size=$(stat -c %s "$tpath" 2>/dev/null || echo 0)
n=$(date +%s%N)
printf '%s' "$payload" >"$HOOKLOG/$n.payload"
echo "$size" >"$HOOKLOG/$n.size"
(sleep 1; stat -c %s "$tpath" 2>/dev/null >"$HOOKLOG/$n.later") </dev/null >/dev/null 2>&1 &
exit 0
SH
  chmod +x "$base/loghook"
}

wire_claude() {
  cat >"$base/home/.claude/settings.json" <<JSON
{"hooks": {
  "UserPromptSubmit": [{"hooks": [{"type": "command", "command": "$build/promptcue"},
                                  {"type": "command", "command": "$base/loghook"}]}],
  "Stop": [{"hooks": [{"type": "command", "command": "$build/tapline"},
                      {"type": "command", "command": "$base/loghook"}]}],
  "SessionEnd": [{"hooks": [{"type": "command", "command": "$build/tapline"},
                            {"type": "command", "command": "$base/loghook"}]}]}}
JSON
}

claude_hook_records() {  # transcript out
  python3 - "$base/hooklog" "$2" "$1" <<'PY'
import json, os, sys
d, out, tx = sys.argv[1:4]
data = open(tx, "rb").read()
def lines(size):
    return data[:size].count(b"\n")
with open(out, "w") as f:
    for name in sorted(n for n in os.listdir(d) if n.endswith(".payload")):
        stem = os.path.join(d, name[:-len(".payload")])
        payload = json.load(open(stem + ".payload"))
        size = int(open(stem + ".size").read() or 0)
        later = int((open(stem + ".later").read() if os.path.exists(stem + ".later") else "0") or 0)
        rec = {"event": payload.get("hook_event_name"), "size": size, "later": later,
               "lines": lines(size), "later_lines": lines(later), "payload": payload}
        f.write(json.dumps(rec) + "\n")
PY
}

extraction_windows() {  # from_line
  python3 "$fixture_dir/memory_probe.py" windows "$OSTREL_STUB_LOG" "$1"
}

stub_log_lines() {
  if [[ -f $OSTREL_STUB_LOG ]]; then wc -l <"$OSTREL_STUB_LOG"; else echo 0; fi
}
