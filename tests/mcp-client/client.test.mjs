// A real MCP client (the protocol's own SDK) drives recall_mcp over stdio against a real
// memory server with the stand-in model servers.
// Usage: node client.test.mjs <build-dir>
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import net from "node:net";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const here = dirname(fileURLToPath(import.meta.url));
const build = process.argv[2] ?? join(here, "..", "..", "build");
const tiny = join(here, "..", "fixtures", "models", "tiny.gguf");
const tmp = mkdtempSync(join(tmpdir(), "ostrel-mcp-client-"));
const data = join(tmp, "data");
const root = join(tmp, "ws");
const sock = join(data, "memory.sock");

let server;
let client;

function ping() {
  return new Promise((resolve) => {
    const c = net.connect(sock);
    let buf = "";
    c.setTimeout(2000, () => c.destroy());
    c.on("data", (d) => (buf += d));
    c.on("error", () => resolve(null));
    c.on("close", () => {
      try {
        resolve(JSON.parse(buf));
      } catch {
        resolve(null);
      }
    });
    c.on("connect", () => c.end('{"op": "ping"}\n'));
  });
}

async function waitFor(pred, seconds) {
  const deadline = Date.now() + seconds * 1000;
  while (Date.now() < deadline) {
    if (await pred()) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
}

async function call(name, args) {
  const r = await client.callTool({ name, arguments: args });
  assert.equal(r.content.length, 1);
  assert.equal(r.content[0].type, "text");
  return { text: r.content[0].text, isError: r.isError };
}

async function ok(name, args) {
  const r = await call(name, args);
  assert.equal(r.isError, false, `${name}: ${r.text}`);
  return r.text;
}

before(async () => {
  mkdirSync(join(root, "src"), { recursive: true });
  mkdirSync(data, { recursive: true });
  const git = (...a) =>
    execFileSync("git", ["-C", root, ...a], {
      env: { ...process.env, GIT_AUTHOR_NAME: "t", GIT_AUTHOR_EMAIL: "t@t",
             GIT_COMMITTER_NAME: "t", GIT_COMMITTER_EMAIL: "t@t" },
    });
  git("init", "-q");
  writeFileSync(join(root, "src", "parser.c"), "int parse(void) { return 0; }\n");
  git("add", ".");
  git("commit", "-qm", "parser");

  // The parent-death watch stays on, so a crashed run takes its server along.
  const env = { ...process.env, OSTREL_DATA_DIR: data,
                OSTREL_LLM_BIN: join(build, "ostrel-llm-stub"), OSTREL_EMBED_GGUF: tiny,
                OSTREL_RERANK_GGUF: tiny, OSTREL_EXTRACTOR_GGUF: tiny, OSTREL_READER_GGUF: tiny };
  for (const k of ["OSTREL_NO_PARENT_WATCH", "OSTREL_MEMORY_SOCK", "OSTREL_MEMORY_DISABLED", "OSTREL_LLM_URL",
                   "OSTREL_EMBED_URL", "OSTREL_RERANK_URL", "OSTREL_STANDALONE"]) delete env[k];
  server = spawn(join(build, "recalld"), [sock], { env, stdio: "ignore" });
  const up = await waitFor(async () => (await ping())?.status?.embedder === true, 90);
  assert.ok(up, "memory server with stub models did not come up");

  client = new Client({ name: "ostrel-test-client", version: "1.0.0" });
  await client.connect(new StdioClientTransport({
    command: join(build, "recall_mcp"),
    env: { ...env, OSTREL_MEMORY_SOCK: sock, CLAUDE_PROJECT_DIR: root },
    stderr: "ignore",
  }));
});

after(async () => {
  await client?.close();
  if (server) {
    server.kill("SIGTERM");
    await waitFor(() => server.exitCode !== null || server.signalCode !== null, 20);
  }
  rmSync(tmp, { recursive: true, force: true });
});

test("initialize reports the protocol, the server and its usage text", () => {
  assert.deepEqual(client.getServerVersion(), { name: "ostrel-memory", version: "0.1.0" });
  assert.match(client.getInstructions(), /^This project has a shared, persistent memory/);
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
});

test("tools/list offers the 21 tools in table order", async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), [
    "remember", "remember_batch", "search", "recall", "ask", "briefing", "get", "revise",
    "recap", "timeline", "events", "history", "file_brief", "file_at", "related",
    "deep_recall", "list", "pin", "forget", "edit_core", "feedback"]);
  assert.deepEqual(tools[5].inputSchema, { type: "object", properties: {} });
});

test("every tool answers valid arguments with its rendered text", async () => {
  const saved = JSON.parse(await ok("remember", {
    text: "Deploy the parser with scripts/deploy.sh", subject: "deploy-parser", salience: 0.9,
    tags: ["deploy"], why: "one command", relations: [{ src: "parser", rel: "requires", dst: "deploy.sh" }],
  }));
  assert.equal(saved.ok, true);
  const id = saved.id;
  assert.match(id, /\S/);

  const batch = JSON.parse(await ok("remember_batch", { facts: [
    { text: "The auth cache lives in var/auth-cache" },
    { text: "Never run the parser on raw logs", polarity: "avoid" }] }));
  assert.equal(batch.error, undefined);

  const search = await ok("search", { query: "parser deploy" });
  assert.ok(search.includes(`[m:${id}] Deploy the parser with scripts/deploy.sh`), search);
  assert.match(search, /\n— \d+ results? · ~\d+ tok · \d+ms$/);
  const verbose = await ok("search", { query: "parser deploy", verbose: true });
  assert.ok(Array.isArray(JSON.parse(verbose).entries), verbose);

  const recall = await ok("recall", { context: "deploying the parser" });
  assert.ok(recall.includes(`[m:${id}]`), recall);
  assert.match(recall, /\n— .*~\d+ tok · \d+ms/);

  const listed = await ok("list", {});
  assert.equal(listed.split("\n").filter((l) => l.startsWith("[m:")).length, 3, listed);
  assert.match(listed, /\n— 3 results · /);

  // The other tools: their text, or the memory server's own refusal where an operation
  // is not offered there; never a transport failure.
  const footer = new Set(["timeline", "events", "history", "related", "deep_recall", "briefing"]);
  for (const [name, args] of [
    ["get", { id }],
    ["briefing", {}],
    ["revise", { id, text: "Deploy the parser with scripts/ship.sh" }],
    ["recap", { since: "7d" }],
    ["timeline", { query: "parser" }],
    ["events", { kind: "command" }],
    ["history", { subject: "deploy-parser" }],
    ["file_brief", { file: "src/parser.c" }],
    ["related", { query: "parser" }],
    ["deep_recall", { query: "how is the parser deployed?" }],
    ["pin", { id, value: true }],
    ["feedback", { id, verdict: "helpful" }],
    ["edit_core", { text: "Always build with make.", scope: "project" }],
    ["file_at", { file: "src/parser.c", at: "2099-01-01" }],
    ["ask", { question: "How is the parser deployed?" }],
  ]) {
    const r = await call(name, args);
    assert.ok(r.text.length > 0, name);
    if (!r.isError) {
      if (name === "get") assert.equal(JSON.parse(r.text).entry.id, id);
      if (footer.has(name)) assert.match(r.text, /\n— .*~\d+ tok · \d+ms/, `${name}: ${r.text}`);
      else assert.doesNotMatch(r.text, /\n— .*~\d+ tok · \d+ms$/, `${name}: ${r.text}`);
      continue;
    }
    const reply = JSON.parse(r.text);
    assert.ok(typeof reply.error === "string", `${name}: ${r.text}`);
    assert.doesNotMatch(reply.error, /memory server unavailable|empty reply|not valid/, name);
  }

  const forgotten = await call("forget", { id });
  assert.doesNotThrow(() => JSON.parse(forgotten.text), forgotten.text);
});

test("invalid arguments and unknown tools are tool errors, and the server keeps serving", async () => {
  const bad = await call("search", { query: 42, limit: "lots" });
  assert.equal(typeof bad.text, "string");
  const unknown = await call("no_such_tool", {});
  assert.deepEqual(unknown, { text: "unknown tool: no_such_tool", isError: true });
  const missing = await call("feedback", {});
  assert.equal(missing.isError, true, missing.text);
  assert.equal((await client.listTools()).tools.length, 21);
  await client.ping();
});
