// The MCP server's read loop, dispatcher, usage text and memory server calls.
#include "mcp/recall_mcp.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"
#include "platform/memclient.hpp"
#include "realms/realms.hpp"

namespace ostrel::mcp {

namespace {

// Sent as the opening of the initialize instructions; server_instructions always appends exactly
// one of the two capture notes below to it.
constexpr std::string_view SERVER_INSTRUCTIONS =
    "This project has a shared, persistent memory (Ostrel Memory).\n"
    "\n"
    "RULE: search memory before asking the user about conventions, decisions, or where things "
    "live — it likely knows.\n"
    "\n"
    "PICK THE RETRIEVER\n"
    "- `recall(context)` — assembled context for a task you're starting.\n"
    "- `briefing()` — once at cold start if your host doesn't auto-inject memory.\n"
    "- `search(query)` — one specific fact; filters: type/tags/file/polarity. Cheap — the "
    "default for lookups.\n"
    "- `ask(question)` — a composed answer from the slow on-device reader. ONLY for genuine "
    "why/how questions; never to fetch a fact or context.\n"
    "- `events` — the exact activity record: \"what commands ran\", \"when was this file "
    "edited\", \"did X ever happen\".\n"
    "- `events(flips=true)` — when did a command/test BREAK or get FIXED (pass→fail / "
    "fail→pass transitions).\n"
    "- `timeline` — the work history in chronological order, with dates and commits.\n"
    "- `history(subject)` — how one decision/convention evolved over time.\n"
    "- `file_brief(file)` — before editing an unfamiliar file. `file_at` — a file's state at a "
    "past moment.\n"
    "- `deep_recall(query)` — ONLY hard multi-hop questions; run broad sweeps in a subagent "
    "that returns a synthesis.\n"
    "\n"
    "TRUST\n"
    "- A weak, lone top search score means memory doesn't know — say so, don't guess.\n"
    "- If the record supports several readings (a later-corrected value, an ambiguous "
    "reference), report each with its condition; never silently pick one.\n"
    "- Lines marked \"(code changed since — verify)\": verify against the file, then "
    "`feedback` or `revise`.\n"
    "\n"
    "CLOSE THE LOOP\n"
    "- `feedback(id, helpful|wrong|stale)` when a recalled memory proves right or wrong; wrong "
    "retires it immediately.\n"
    "- `revise(id, text)` when a memory is outdated but the topic still matters. `get(id)` "
    "expands any [m:id].\n"
    "\n";

// Chosen only when the extraction mode comes out as "local", that is when automatic capture runs
// at turn end.
constexpr std::string_view AUTO_CAPTURE_NOTE =
    "An on-device model captures durable facts automatically at turn end; use `remember` only "
    "for what must be recorded explicitly (a decision the user states, a hard-won dead end).";

// Chosen for every mode other than "local", including "off" and any value read from the data root,
// so the agent itself does the saving with remember.
constexpr std::string_view MANUAL_CAPTURE_NOTE =
    "There is no automatic capture for this session — YOU are the capturer: when you finish "
    "substantial work, save anything durable it produced with `remember` (decisions, "
    "conventions, where things live, and dead ends — tried-and-failed approaches). Capture "
    "contract: one SELF-CONTAINED sentence per fact with exact paths/commands/names; SPLIT "
    "compound statements into separate facts; never drop a stated number, version, or date — "
    "keep timing IN the text; state resulting facts, never narrate activity; rate salience; "
    "attach why= to decisions, polarity=avoid to dead ends, relations= for entity links — "
    "CAUSAL ones (requires/causes/enables/blocks/preceded_by) wherever a dependency or "
    "precondition is true. Once per substantial session, also save ONE line summarizing what "
    "it covered with subject=\"session-gist\". Skip session status and anything false "
    "tomorrow. Nothing durable: save nothing. Several facts at once → ONE remember_batch call.";

// Has the same shape as a failure reply from the memory server, so call_tool treats both alike:
// any object reply with an "error" member marks the tool result failed.
Json error_reply(std::string why) { return Json{{"error", std::move(why)}}; }

// Wraps the text as a single text content item; is_error becomes the isError flag that tells the
// client the call failed.
Json tool_result(std::string text, bool is_error) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})},
              {"isError", is_error}};
}

// Prefers the host's project directory variable and falls back to the working directory when it is
// unset or empty; feeds both the request's "root" and the endpoint lookup in sock_path.
std::string project_root() {
  std::string dir = env::get_or("CLAUDE_PROJECT_DIR", "");
  return dir.empty() ? pathx::getcwd() : dir;
}

// The request body: the client's arguments with the call's defaults filled in.
Json build_args(std::string_view name, const Json& arguments) {
  // Example: recall with {"context":"fix login"} becomes {"query":"fix
  // login","limit":<cap>,"ws":...,"root":...}. A "query" the client also sent is overwritten by
  // "context"; a limit, ws or root the client gave is kept as is.
  Json args = arguments;
  if (name == "recall" && args.contains("context")) {
    Json context = std::move(args["context"]);
    args.erase("context");
    args["query"] = std::move(context);
  }
  // "limit" is added only for tools that render_cap gives a cap for.
  if (auto cap = render_cap(name); cap && !args.contains("limit")) args["limit"] = *cap;
  // Sent even when the variable is unset, as an empty string.
  if (!args.contains("ws")) args["ws"] = env::get_or("OSTREL_WORKSPACE_ID", "");
  if (!args.contains("root")) args["root"] = project_root();
  return args;
}

// Params that are not an object count as empty, so the name falls back to "" and the arguments to
// an empty object.
Json call_tool(const Json& params, const CallServer& call) {
  Json p = params.is_object() ? params : Json::object();
  const Json* name_v = json::find(p, "name");
  std::string name = name_v ? json::py_str(*name_v) : "";
  // A name that is present but not a string is refused before any lookup, and the message shows it
  // as py_str renders it.
  if (name_v && !name_v->is_string()) {
    return tool_result("unknown tool: " + name, true);
  }
  const Json* arguments = json::find(p, "arguments");
  Json args_in = Json::object();
  // Falsy arguments (as json::truthy judges them) count as none, while truthy arguments that are
  // not an object are refused.
  if (arguments && json::truthy(*arguments)) {
    if (!arguments->is_object()) {
      return tool_result("invalid arguments: expected an object", true);
    }
    args_in = *arguments;
  }
  std::optional<std::string> op = op_of(name);
  if (!op) return tool_result("unknown tool: " + name, true);

  Json args = build_args(name, args_in);
  // The elapsed time covers only the server exchange, not building the body or rendering the
  // reply.
  const double t0 = timeutil::now();
  Json resp = call(*op, args);
  const auto ms = static_cast<long long>((timeutil::now() - t0) * 1000);
  // A failed reply is still rendered into the result text; only the cost footer is left off, and
  // it is also left off when the call's verbose argument is truthy.
  const bool failed = resp.is_object() && resp.contains("error");
  std::string text = render(name, resp, args);
  const Json* verbose = json::find(args, "verbose");
  if (footer_tool(name) && !(verbose && json::truthy(*verbose)) && !failed) {
    text += cost_footer(resp, text, ms);
  }
  return tool_result(std::move(text), failed);
}

// Set while a standalone start runs beside the read loop; tool calls wait for it.
std::shared_future<void>* g_standalone_start = nullptr;

// Waits at most CALL_TIMEOUT_SEC; after that the call goes ahead while the start may still be
// running, and call_server can then find no endpoint.
void await_standalone_start() {
  if (g_standalone_start)
    g_standalone_start->wait_for(std::chrono::duration<double>(CALL_TIMEOUT_SEC));
}

}  // namespace

// A non-empty OSTREL_MEMORY_SOCK always wins; a realms lookup that throws becomes nullopt, which
// call_server reports as unavailable.
std::optional<std::string> sock_path() {
  std::string sock = env::get_or("OSTREL_MEMORY_SOCK", "");
  if (!sock.empty()) return sock;
  try {
    return realms::memory_sock(std::nullopt, project_root());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json call_server(const std::string& op, const Json& args, std::optional<double> timeout) {
  std::optional<std::string> path = sock_path();
  // Checking that the path exists first turns a missing server into the fixed "unavailable" reply
  // instead of a transport error.
  if (!path || path->empty() || !pathx::exists(*path)) {
    return error_reply("memory server unavailable");
  }
  // Example: with no timeout given, "ask" gets 600 s and "search" gets 60 s; an explicit timeout
  // overrides both.
  const double limit = timeout.value_or(op == "ask" ? ASK_TIMEOUT_SEC : CALL_TIMEOUT_SEC);
  Json req = args.is_object() ? args : Json::object();
  req.erase("op");  // set last, so the tool's op wins over a client member
  req["op"] = op;
  const memclient::Result r = memclient::call(*path, req, limit, REPLY_CAP);
  if (r.outcome == memclient::Outcome::kClosed) {
    return error_reply("empty reply from memory server");
  }
  // The checks run in order: transport failure, UTF-8, blank body, then parse. Any single JSON
  // value passes, not only an object.
  if (!r.replied()) return error_reply(r.error);
  if (!text::is_valid_utf8(r.reply)) return error_reply("reply is not valid UTF-8");
  std::string_view body = text::strip(r.reply);
  if (body.empty()) return error_reply("empty reply from memory server");
  std::optional<Json> reply = json::loads(body);
  if (!reply) return error_reply("reply is not one JSON value");
  return *reply;
}

// The mode comes from the data root when it can be read. Otherwise the environment decides, and
// only "off" selects manual capture there: OSTREL_MEMORY_EXTRACTION=none still yields "local" and
// the auto-capture note.
std::string server_instructions() {
  std::string mode;
  try {
    mode = realms::extraction_mode(realms::OSTREL_ROOT()).value_or("");
  } catch (const std::exception&) {
    // Without a data root the environment decides.
  }
  if (mode.empty())
    mode = env::get_or("OSTREL_MEMORY_EXTRACTION", "local") == "off" ? "off" : "local";
  return std::string(SERVER_INSTRUCTIONS) +
         std::string(mode == "local" ? AUTO_CAPTURE_NOTE : MANUAL_CAPTURE_NOTE);
}

// Any exception becomes an isError tool result, whichever method raised it.
std::optional<Json> dispatch(std::string_view method, const Json& params, const CallServer& call) {
  try {
    if (method == "initialize") {
      return Json{{"protocolVersion", PROTOCOL_VERSION},
                  {"capabilities", Json{{"tools", Json::object()}}},
                  {"instructions", server_instructions()},
                  {"serverInfo", Json{{"name", "ostrel-memory"}, {"version", "0.1.0"}}}};
    }
    // Returning nullopt here means handle_line writes no line for these notifications.
    if (method == "notifications/initialized" || method == "initialized") return std::nullopt;
    // Keep-alive pings must be answered, or clients drop the connection.
    if (method == "ping") return Json::object();
    if (method == "tools/list") return Json{{"tools", TOOLS()}};
    if (method == "tools/call") {
      await_standalone_start();
      return call_tool(params, call);
    }
    // This sentinel is not sent as a result; handle_line turns it into a -32601 error.
    return Json{{"_unknown_method", method}};
  } catch (const std::exception& e) {
    return tool_result(std::string("internal error: ") + e.what(), true);
  }
}

// Blank lines, lines that do not parse, and JSON values that are neither array nor object are all
// dropped without any reply. A method that is missing or not a string dispatches as "", which is
// answered as an unknown method.
std::optional<std::string> handle_line(std::string_view raw, const CallServer& call) {
  std::string_view line = text::strip(raw);
  if (line.empty()) return std::nullopt;
  std::optional<Json> msg = json::loads(line);
  if (!msg) return std::nullopt;
  if (msg->is_array()) {
    // Batches are not served; a client that sent one would otherwise wait for ever.
    Json reply{{"jsonrpc", "2.0"},
               {"id", nullptr},
               {"error", Json{{"code", -32600}, {"message", "Invalid Request"}}}};
    return json::dumps(reply, json::Ascii::kEscape);
  }
  if (!msg->is_object()) return std::nullopt;
  const Json* method_v = json::find(*msg, "method");
  std::string method = method_v && method_v->is_string() ? method_v->get<std::string>() : "";
  const Json* params = json::find(*msg, "params");
  std::optional<Json> result = dispatch(method, params ? *params : Json(nullptr), call);
  const Json* id = json::find(*msg, "id");
  // A message without an id gets no reply even when dispatch produced a result, so the call still
  // runs but its answer is discarded.
  if (!result || !id) return std::nullopt;
  Json reply{{"jsonrpc", "2.0"}, {"id", *id}};
  if (result->is_object() && result->contains("_unknown_method")) {
    reply["error"] = Json{{"code", -32601}, {"message", "method not found"}};
  } else {
    reply["result"] = std::move(*result);
  }
  // Escaping non-ASCII keeps standard output pure ASCII.
  return json::dumps(reply, json::Ascii::kEscape);
}

int serve_stdio() {
  std::promise<void> started;
  std::shared_future<void> start_done = started.get_future().share();
  std::thread starter;
  if (!env::get_or("OSTREL_STANDALONE", "").empty()) {
    // Runs on this thread before the starter thread and the read loop begin, so every call_server
    // sees the same endpoint.
    standalone_sock();  // fixes the endpoint before any call reads it
    g_standalone_start = &start_done;
    // Capturing started by reference is sound only because the thread is either joined below or
    // the process leaves through _Exit before this frame ends.
    starter = std::thread([&started] {
      try {
        ensure_standalone_server();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "ostrel-memory: standalone start failed: %s\n", e.what());
        std::fflush(stderr);
      }
      // Reached even after a failed start, so waiting tool calls are released rather than held for
      // the full timeout.
      started.set_value();
    });
  }
  CallServer call = [](const std::string& op, const Json& args) { return call_server(op, args); };
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  // getline grows buf as needed; the loop ends at end of input or on a read error, and each reply
  // is flushed so the client sees it at once.
  while ((n = ::getline(&buf, &cap, stdin)) >= 0) {
    if (auto reply = handle_line(std::string_view(buf, static_cast<size_t>(n)), call)) {
      reply->push_back('\n');
      std::fwrite(reply->data(), 1, reply->size(), stdout);
      std::fflush(stdout);
    }
  }
  std::free(buf);
  // A start still busy (a first model download) must not hold up the host's shutdown;
  // the server it may launch runs detached anyway.
  if (starter.joinable()) {
    // A zero wait only polls whether the start has finished, so the join cannot block.
    if (start_done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      starter.join();
    } else {
      // Leave at once: exit handlers would run under the still-busy start.
      std::fflush(stdout);
      // _Exit skips exit handlers and does not flush stdio, which is why stdout is flushed just
      // before it.
      std::_Exit(0);
    }
  }
  // Cleared because it points at start_done, which lives only in this frame.
  g_standalone_start = nullptr;
  return 0;
}

}  // namespace ostrel::mcp
