#!/usr/bin/env python3
"""A scripted stand-in of the hosts' model APIs on 127.0.0.1, for fixture runs only.

Serves the Anthropic Messages API (POST /v1/messages, SSE or plain) and the OpenAI
Responses API (POST /v1/responses, SSE). Each main-agent turn goes: write a file, run a
command, then a short closing text. Side requests (titles, checks) get a short text.
Every request body is appended to the log file given as the second argument.

With "story" as the third argument, main-agent turns follow a four-turn session instead,
each turn chosen by the user's latest words: a decision (a short answer), deploy.py
written and run (it exits 1), deploy.py fixed and run again (it passes), and a question
about the decision (a short answer).

With "long" as the third argument, main-agent turns are long ones instead, each chosen by
the user's latest words: an opener and a decision (short answers); "read the notes": the
Read tool over notes/01.md .. notes/20.md, READS_PER_RESPONSE calls a response; "check
every service file": LONG_CALLS exec_command calls over svc/NNN.conf, one a response;
"which port": a question about the decision (a short answer). The closing texts restate
the decision.

With "compact" as the third argument, main-agent turns are short answers chosen by the
user's latest words (an opener, a decision, a question about it, a second fact), and a
request that asks for a summary of the conversation (the host's compaction, by hand or
automatic) gets one that restates the decision in words of its own.

With "big" as the third argument, a main-agent turn whose user's latest words ask for
"notes A to B" reads notes/A.md .. notes/B.md (three digits each), READS_PER_RESPONSE
Read calls a response, then says which notes it read; "which build server" gets an
answer naming orion-7; other words get a note that the build server is orion-7.

With "refuse" as the third argument, a main-agent request whose user's latest words hold
"oversized" gets the API's error for a prompt over the context window (HTTP 400, "prompt
is too long"), one whose words hold "stall" gets no reply until the client goes away (a
turn to kill mid-way), and other requests get a short answer.

With "codexown" as the third argument, every Responses request gets one short text: a
request whose user's latest words hold "stall" gets no reply until the client goes away
(a turn to interrupt), the host's review prompt a review of its own words, a request for
a summary of the conversation (the host's compaction) a summary that restates the
decision, the host's prompt for an instruction file a short note, and other words a
short answer chosen by them.

usage: model_standin.py PORT_FILE LOG_FILE [story|long|compact|big|refuse|codexown]
"""
import http.server
import json
import os
import re
import sys
import time

FILE_NAME = "calc.py"
FILE_TEXT = "print(2 + 3)\n"
COMMAND = "python3 calc.py"
WRITE_COMMAND = "printf 'print(2 + 3)\\n' > calc.py"
CLOSING = ("Created calc.py, which prints the sum, and ran it with python3: it prints 5. "
           "The project keeps its scripts at the top level because the runner expects them there.")


def workdir(body):
    m = re.search(r"(?:Primary working directory: |Working directory: |<cwd>)(/[^\s<\\\"]+)", json.dumps(body))
    return m.group(1) if m else "."


def tool_results(messages):
    n = 0
    for m in messages:
        content = m.get("content")
        if isinstance(content, list):
            n += sum(1 for b in content if isinstance(b, dict) and b.get("type") == "tool_result")
    return n


STORY = len(sys.argv) > 3 and sys.argv[3] == "story"
DEPLOY = "deploy.py"
DEPLOY_OLD = "import sys\nPORT = 8080\nsys.exit(0 if PORT == 8443 else 1)\n"
DEPLOY_RUN = "python3 deploy.py"
STORY_TEXTS = {
    "decision": "Noted: deploys go to port 8443, never 8080.",
    "write": "deploy.py exits 1: its port check fails because PORT is 8080.",
    "fix": "Fixed deploy.py: PORT is now 8443 and python3 deploy.py passes.",
    "question": "We deploy to port 8443, never 8080; deploy.py uses 8443 now and its check passes.",
}


STORY_TURNS = [("which port", "question"), ("fix", "fix"), ("deploy.py", "write")]


def turn_of(words, rules, default):
    """The turn that the user's latest words start: that of the first needle they hold."""
    words = words.lower()
    return next((turn for needle, turn in rules if needle in words), default)


def user_words(content):
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return " ".join(b.get("text", "") for b in content
                        if isinstance(b, dict) and b.get("type") == "text"
                        and not b.get("text", "").lstrip().startswith("<"))
    return ""


def anthropic_latest_words(messages):
    """The user's latest words, and the tool results of each message since them."""
    words, results = "", []
    for m in messages:
        content = m.get("content")
        n = sum(1 for b in content if isinstance(b, dict) and b.get("type") == "tool_result") \
            if isinstance(content, list) else 0
        if m.get("role") == "user" and n:
            results.append(n)
        elif m.get("role") == "user" and user_words(content).strip():
            words, results = user_words(content), []
    return words, results


def responses_latest_words(items):
    """The user's latest words, and how many tool outputs came since them."""
    words, step = "", 0
    for i in items:
        if not isinstance(i, dict):
            continue
        if i.get("type", "").endswith("_output"):
            step += 1
        elif i.get("type", "message") == "message" and i.get("role") == "user":
            text = " ".join(c.get("text", "") for c in i.get("content") or [] if isinstance(c, dict))
            if text.strip() and not text.lstrip().startswith("<"):
                words, step = text, 0
    return words, step


def anthropic_story_step(messages, workdir_):
    """The next block of the story for a main-agent request: (turn, block)."""
    words, results = anthropic_latest_words(messages)
    step = len(results)
    turn = turn_of(words, STORY_TURNS, "decision")
    path = workdir_ + "/" + DEPLOY
    plan = {
        "write": [("Write", {"file_path": path, "content": DEPLOY_OLD})],
        "fix": [("Read", {"file_path": path}),
                ("Edit", {"file_path": path, "old_string": "PORT = 8080", "new_string": "PORT = 8443"})],
    }.get(turn, [])
    if plan:
        plan.append(("Bash", {"command": DEPLOY_RUN, "description": "Run deploy.py"}))
    if step < len(plan):
        name, args = plan[step]
        return {"type": "tool_use", "id": "toolu_story_%s_%d" % (turn, step), "name": name, "input": args}
    return {"type": "text", "text": STORY_TEXTS[turn]}


LONG = len(sys.argv) > 3 and sys.argv[3] == "long"
NOTES = 20
READS_PER_RESPONSE = 4
LONG_CALLS = 250
LONG_TEXTS = {
    "opener": "Hello. I am ready to work on this project.",
    "decision": "Noted: deploys go to port 8443, never 8080.",
    "reads": ("Read all 20 notes under notes/: none of them names a deploy port, so the "
              "decision stands: we deploy to port 8443, never 8080."),
    "services": ("Checked all %d service files under svc/: every one listens on 8443 and none "
                 "uses 8080. We deploy to port 8443, never 8080." % LONG_CALLS),
    "question": "We deploy to port 8443, never 8080, as you decided before the notes were read.",
}


LONG_TURNS = [("which port", "question"), ("every service file", "services"),
              ("read the notes", "reads"), ("8443", "decision")]


def service_command(i):
    """The shell command of the i-th service check (from 0), as a model would write it."""
    f = "svc/%03d.conf" % (i + 1)
    return ("printf '== %s ==\\n' && sed -n '1,40p' %s && grep -nE "
            "'^(listen|port|bind|upstream)[[:space:]]*=' %s || echo '%s: no port setting'" % (f, f, f, f))


def anthropic_long_blocks(messages, workdir_):
    """The next blocks of the long session for a main-agent request."""
    words, results = anthropic_latest_words(messages)
    done = sum(results)
    turn = turn_of(words, LONG_TURNS, "opener")
    if turn == "reads" and done < NOTES:
        return [{"type": "tool_use", "id": "toolu_long_read_%02d" % (n + 1), "name": "Read",
                 "input": {"file_path": "%s/notes/%02d.md" % (workdir_, n + 1)}}
                for n in range(done, min(done + READS_PER_RESPONSE, NOTES))]
    return [{"type": "text", "text": LONG_TEXTS[turn]}]


def responses_long_item(items, workdir_):
    """The next output item of the long session for a Responses request."""
    words, step = responses_latest_words(items)
    turn = turn_of(words, LONG_TURNS, "opener")
    if turn == "services" and step < LONG_CALLS:
        args = {"cmd": service_command(step), "workdir": workdir_, "yield_time_ms": 10000,
                "max_output_tokens": 6000}
        return {"type": "function_call", "id": "fc_long_%03d" % step, "call_id": "call_long_%03d" % step,
                "name": "exec_command", "arguments": json.dumps(args)}
    return {"type": "message", "id": "msg_long_%s" % turn, "role": "assistant", "status": "completed",
            "content": [{"type": "output_text", "text": LONG_TEXTS[turn], "annotations": []}]}


COMPACT = len(sys.argv) > 3 and sys.argv[3] == "compact"
COMPACT_TEXTS = {
    "opener": "Hello. I am ready to work on this project.",
    "decision": "Noted: deploys go to port 8443, never 8080.",
    "question": "We deploy to port 8443, never 8080, as you decided before the summary.",
    "staging": "Noted: the staging host is staging-7.",
}
COMPACT_TURNS = [("which port", "question"), ("staging", "staging"), ("8443", "decision")]
# Words of the summary's own, so that a window holding them shows the summary went there.
COMPACT_SUMMARY = (
    "<analysis>The user opened the session and made one decision.</analysis>\n\n"
    "<summary>\n1. Primary Request and Intent: the user is starting on this project. "
    "Settled earlier: every deploy targets port 8443 and port 8080 is ruled out.\n"
    "2. Pending Tasks: none.\n3. Current Work: waiting for the next request.\n</summary>")


def compaction_request(messages):
    """Whether the last user message asks for a summary of the conversation so far."""
    last = next((m for m in reversed(messages) if m.get("role") == "user"), None)
    return last is not None and "summary of the conversation" in user_words(last.get("content")).lower()


BIG = len(sys.argv) > 3 and sys.argv[3] == "big"
BIG_READ_TEXT = ("Read notes %d to %d: each gives a cache warm-up, a queue drain interval and "
                 "daily log rotation; none of them names a build server.")
BIG_FACT_TEXT = "Noted: the build server is orion-7."
BIG_ANSWER = "The build server is orion-7, as you told me before the notes were read."
# A real model streams a response's tool calls over seconds, and the host starts each call
# as its block arrives: the pause between blocks lets it do so here too.
BIG_BLOCK_GAP_SEC = float(os.environ.get("STANDIN_BLOCK_GAP_SEC") or 0.4)


def write_paced(out, data):
    """Writes an SSE reply, pausing before each content block after the first."""
    head, *blocks = data.split(b"event: content_block_start")
    out.write(head)
    for n, block in enumerate(blocks):
        if n:
            out.flush()
            time.sleep(BIG_BLOCK_GAP_SEC)
        out.write(b"event: content_block_start" + block)


def anthropic_big_blocks(messages, workdir_):
    """The next blocks of a big session: the reads a turn's "notes A to B" asks for."""
    words, results = anthropic_latest_words(messages)
    done = sum(results)
    wanted = re.search(r"notes (\d+) to (\d+)", words)
    if wanted:
        first, last = int(wanted.group(1)), int(wanted.group(2))
        if first + done <= last:
            return [{"type": "tool_use", "id": "toolu_big_read_%03d" % n, "name": "Read",
                     "input": {"file_path": "%s/notes/%03d.md" % (workdir_, n)}}
                    for n in range(first + done, min(first + done + READS_PER_RESPONSE, last + 1))]
        return [{"type": "text", "text": BIG_READ_TEXT % (first, last)}]
    return [{"type": "text", "text": BIG_ANSWER if "which build server" in words.lower() else BIG_FACT_TEXT}]


REFUSE = len(sys.argv) > 3 and sys.argv[3] == "refuse"
REFUSE_ANSWER = "Noted: the release branch is cut every Thursday."
TOO_LONG = {"type": "error", "error": {"type": "invalid_request_error",
                                       "message": "prompt is too long: 212046 tokens > 200000 maximum"}}


def refuse_kind(body):
    """"oversized", "stall" or "" for a main-agent request of the refuse mode, by the last
    text of its last user message: the host keeps a prompt that got no answer in the
    messages it sends after it, joined to the next prompt's message."""
    last = next((m for m in reversed(body.get("messages") or [])
                 if isinstance(m, dict) and m.get("role") == "user"), {})
    content = last.get("content")
    if isinstance(content, list):
        texts = [b.get("text", "") for b in content if isinstance(b, dict) and b.get("type") == "text"]
        content = texts[-1] if texts else ""
    words = content.lower() if isinstance(content, str) else ""
    return next((k for k in ("oversized", "stall") if k in words), "")


CODEX_OWN = len(sys.argv) > 3 and sys.argv[3] == "codexown"
CODEX_OWN_TEXTS = {
    "review": ("Review: calc.py now prints the product where the caller expects the sum; "
               "the change breaks the report totals."),
    "summary": ("Summary for the next turn: the user decided that deploys go to port 8443, "
                "never 8080, and asked for nothing else yet."),
    "init": "AGENTS.md would say: scripts live at the top level; run them with python3.",
    "decision": "Noted: deploys go to port 8443, never 8080.",
    "question": "We deploy to port 8443, never 8080.",
    "opener": "Hello. I am ready to work on this project.",
}
CODEX_OWN_TURNS = [("review the current code changes", "review"), ("agents.md", "init"),
                   ("which port", "question"), ("8443", "decision")]


def codex_own_kind(body):
    """What a Responses request of the codexown mode asks for, by its user's latest words."""
    items = body.get("input") or []
    last = items[-1] if items and isinstance(items[-1], dict) else {}
    if last.get("role") == "user" and "CONTEXT CHECKPOINT COMPACTION" in json.dumps(last.get("content")):
        return "summary"
    words = ""
    for i in items:
        if isinstance(i, dict) and i.get("role") == "user":
            text = " ".join(c.get("text", "") for c in i.get("content") or [] if isinstance(c, dict))
            if text.strip() and not text.lstrip().startswith("<environment_context"):
                words = text
    if "stall" in words.lower() and "<turn_aborted>" not in words:
        return "stall"
    return turn_of(words, CODEX_OWN_TURNS, "opener")


def sse(events):
    return "".join(f"event: {name}\ndata: {json.dumps(data)}\n\n" for name, data in events).encode()


def anthropic_reply(body):
    tools = {t.get("name") for t in body.get("tools") or [] if isinstance(t, dict)}
    step = tool_results(body.get("messages") or [])
    if COMPACT and compaction_request(body.get("messages") or []):
        return anthropic_message(body, "msg_compact_summary", [{"type": "text", "text": COMPACT_SUMMARY}])
    if COMPACT and tools:
        words, _ = anthropic_latest_words(body.get("messages") or [])
        turn = turn_of(words, COMPACT_TURNS, "opener")
        return anthropic_message(body, "msg_compact_%s" % turn, [{"type": "text", "text": COMPACT_TEXTS[turn]}])
    if BIG and tools:
        blocks = anthropic_big_blocks(body.get("messages") or [], workdir(body))
        return anthropic_message(body, "msg_big_%d" % len(body.get("messages") or []), blocks)
    if LONG and tools:
        blocks = anthropic_long_blocks(body.get("messages") or [], workdir(body))
        return anthropic_message(body, "msg_long_%d" % len(body.get("messages") or []), blocks)
    if STORY and tools:
        block = anthropic_story_step(body.get("messages") or [], workdir(body))
    elif "Write" in tools and step == 0:
        block = {"type": "tool_use", "id": "toolu_standin_write", "name": "Write",
                 "input": {"file_path": workdir(body) + "/" + FILE_NAME, "content": FILE_TEXT}}
    elif "Bash" in tools and step == 1:
        block = {"type": "tool_use", "id": "toolu_standin_bash", "name": "Bash",
                 "input": {"command": COMMAND, "description": "Run the script"}}
    else:
        block = {"type": "text", "text": CLOSING if tools else "Ready."}
    return anthropic_message(body, "msg_standin_%d" % step, [block])


def anthropic_message(body, message_id, blocks):
    """A Messages reply of one or more content blocks (tool calls run in parallel)."""
    stop = "tool_use" if blocks[0]["type"] == "tool_use" else "end_turn"
    usage = {"input_tokens": 12, "output_tokens": 7}
    message = {"id": message_id, "type": "message", "role": "assistant",
               "model": body.get("model", "stand-in"), "content": [], "stop_reason": None,
               "stop_sequence": None, "usage": usage}
    if not body.get("stream"):
        message.update(content=blocks, stop_reason=stop)
        return "application/json", json.dumps(message).encode()
    events = [("message_start", {"type": "message_start", "message": message})]
    for n, block in enumerate(blocks):
        if block["type"] == "tool_use":
            start = dict(block, input={})
            delta = {"type": "input_json_delta", "partial_json": json.dumps(block["input"])}
        else:
            start = {"type": "text", "text": ""}
            delta = {"type": "text_delta", "text": block["text"]}
        events += [
            ("content_block_start", {"type": "content_block_start", "index": n, "content_block": start}),
            ("content_block_delta", {"type": "content_block_delta", "index": n, "delta": delta}),
            ("content_block_stop", {"type": "content_block_stop", "index": n}),
        ]
    events += [
        ("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                           "usage": {"output_tokens": 7}}),
        ("message_stop", {"type": "message_stop"}),
    ]
    return "text/event-stream", sse(events)


def responses_reply(body):
    items = body.get("input") or []
    outputs = sum(1 for i in items if isinstance(i, dict) and i.get("type", "").endswith("_output"))
    tools = {t.get("name") or t.get("type") for t in body.get("tools") or [] if isinstance(t, dict)}
    patch = ("*** Begin Patch\n*** Add File: %s\n+%s*** End Patch\n" % (FILE_NAME, FILE_TEXT))
    if LONG and tools:
        item = responses_long_item(items, workdir(body))
    elif STORY and tools:
        item = responses_story_item(items)
    elif outputs == 0 and "apply_patch" in tools:
        item = {"type": "custom_tool_call", "id": "ctc_standin", "call_id": "call_standin_patch",
                "name": "apply_patch", "input": patch, "status": "completed"}
    elif outputs <= 1 and "exec_command" in tools:
        cmd = COMMAND if outputs == 1 or "apply_patch" in tools else WRITE_COMMAND
        item = {"type": "function_call", "id": "fc_standin_%d" % outputs,
                "call_id": "call_standin_%d" % outputs, "name": "exec_command",
                "arguments": json.dumps({"cmd": cmd})}
    else:
        item = {"type": "message", "id": "msg_standin", "role": "assistant", "status": "completed",
                "content": [{"type": "output_text", "text": CLOSING, "annotations": []}]}
    return responses_of(item, "resp_standin_%d" % outputs)


def responses_of(item, rid):
    """A Responses reply (SSE) of one output item."""
    usage = {"input_tokens": 12, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 7,
             "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 19}
    return "text/event-stream", sse([
        ("response.created", {"type": "response.created", "response": {"id": rid}}),
        ("response.output_item.done", {"type": "response.output_item.done", "output_index": 0, "item": item}),
        ("response.completed", {"type": "response.completed", "response": {"id": rid, "usage": usage}}),
    ])


def responses_text(text, message_id):
    """A Responses reply of one assistant message."""
    return responses_of({"type": "message", "id": message_id, "role": "assistant", "status": "completed",
                         "content": [{"type": "output_text", "text": text, "annotations": []}]}, message_id)


def responses_story_item(items):
    """The next output item of the story for a Responses request."""
    words, step = responses_latest_words(items)
    turn = turn_of(words, STORY_TURNS, "decision")
    body = {"write": "+" + DEPLOY_OLD.replace("\n", "\n+").rstrip("+"),
            "fix": "@@\n-PORT = 8080\n+PORT = 8443\n"}.get(turn)
    if body is not None and step == 0:
        verb = "Add" if turn == "write" else "Update"
        return {"type": "custom_tool_call", "id": "ctc_story_%s" % turn, "call_id": "call_story_%s_patch" % turn,
                "name": "apply_patch", "status": "completed",
                "input": "*** Begin Patch\n*** %s File: %s\n%s*** End Patch\n" % (verb, DEPLOY, body)}
    if body is not None and step == 1:
        return {"type": "function_call", "id": "fc_story_%s" % turn, "call_id": "call_story_%s_run" % turn,
                "name": "exec_command", "arguments": json.dumps({"cmd": DEPLOY_RUN})}
    return {"type": "message", "id": "msg_story_%s" % turn, "role": "assistant", "status": "completed",
            "content": [{"type": "output_text", "text": STORY_TEXTS[turn], "annotations": []}]}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            body = {}
        with open(sys.argv[2], "a") as log:
            log.write(json.dumps({"path": self.path, "body": body}) + "\n")
        path = self.path.split("?")[0]
        if path.endswith("/count_tokens"):
            kind, data = "application/json", b'{"input_tokens": 12}'
        elif path.endswith("/messages") and REFUSE and body.get("tools") and refuse_kind(body):
            if refuse_kind(body) == "stall":
                while self.rfile.read(1):
                    pass
                return
            data = json.dumps(TOO_LONG).encode()
            self.send_response(400)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        elif path.endswith("/messages") and REFUSE and body.get("tools"):
            kind, data = anthropic_message(body, "msg_refuse_answer", [{"type": "text", "text": REFUSE_ANSWER}])
        elif path.endswith("/messages"):
            kind, data = anthropic_reply(body)
        elif path.endswith("/responses") and CODEX_OWN:
            turn = codex_own_kind(body)
            if turn == "stall":
                while self.rfile.read(1):
                    pass
                return
            kind, data = responses_text(CODEX_OWN_TEXTS[turn], "msg_own_%s" % turn)
        elif path.endswith("/responses"):
            kind, data = responses_reply(body)
        else:
            self.send_response(404)
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if BIG and kind == "text/event-stream":
            write_paced(self.wfile, data)
        else:
            self.wfile.write(data)

    def do_GET(self):
        self.send_response(404)
        self.end_headers()

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(sys.argv[1], "w") as f:
        f.write(str(server.server_address[1]))
    server.serve_forever()
