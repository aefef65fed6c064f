/*
 * Tests the MCP front end of the memory tool one layer at a time. The whole program is driven over
 * pipes by run_mcp, then the tool table is checked. Dispatch runs against a recording CallServer
 * double, and call_server against a scripted socket peer. Then come the rendering of server
 * replies into text, git working-tree marks, and a live recalld started with stub models. The
 * lower layers use doubles, so a failure points at one stage, while the live fixture checks that
 * remember and the retrieval tools work end to end. Tests that change the environment go through
 * ScopedEnv so nothing leaks between cases.
 */
#include "mcp/recall_mcp.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "mcp/mcp_harness.hpp"
#include "models/stub_harness.hpp"
#include "platform/ipc.hpp"
#include "realms/realms.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::mcp::testing {
namespace {

using ostrel::testing::TempDir;
using std::string;
using Result = std::pair<string, bool>;

// ---- The program over pipes, no memory server ------------------------------------------

TEST(McpProgramTest, AnswersOnlyWhatDeservesAReplyInPureAscii) {
  // The socket path names a file that is never created, so every tool call in this run finds no
  // memory server.
  TempDir tmp;
  // run_mcp sends each string as one stdin line; the Session holds the exit status, the output
  // lines and the replies keyed by their id.
  const Session s = run_mcp(
      {"", "   ", "not json", "[1, 2]",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999"}})",
       R"({"jsonrpc":"2.0","method":"initialize"})",
       R"({"jsonrpc":"2.0","id":2,"method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0","id":3,"method":"ping"})", R"({"jsonrpc":"2.0","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"four","method":"no/such"})", R"({"jsonrpc":"2.0","id":null})",
       R"({"jsonrpc":"2.0","id":6,"method":"tools/list"})",
       R"({"id":7,"method":"tools/call","params":{"name":"nope"}})",
       R"({"id":8,"method":"tools/call","params":{"name":["x"]}})",
       R"({"id":9,"method":"tools/call","params":{"name":"search","arguments":"q"}})",
       R"({"id":10,"method":"tools/call","params":{"name":"search","arguments":{"query":"q"}}})",
       R"({"id":11,"method":"tools/call","params":"junk"})"},
      {{"OSTREL_MEMORY_SOCK", tmp.file("none.sock")}, {"OSTREL_DATA_DIR", tmp.path()}});
  ASSERT_EQ(s.run.exit_code, 0) << s.run.err;
  // Of the 17 inputs only the ten with a usable id plus the batch produce a line. The blank lines,
  // the unparseable one, id-less messages and notifications/initialized (even with id 2) get no
  // reply.
  EXPECT_EQ(s.lines.size(), 11u) << s.run.out;  // the batch "[1, 2]" gets its error too
  for (const string& l : s.lines) {
    // Every reply byte must be below 0x80, so any non-ASCII text has to be escaped.
    for (unsigned char c : l) ASSERT_LT(c, 0x80) << l;
  }
  const Json& init = s.by_id.at("1")["result"];
  // The server answers with its own protocol version even though the client asked for "1999".
  EXPECT_EQ(init["protocolVersion"], "2024-11-05");
  EXPECT_EQ(init["serverInfo"], Json({{"name", "ostrel-memory"}, {"version", "0.1.0"}}));
  EXPECT_TRUE(init["instructions"].get<string>().starts_with(
      "This project has a shared, persistent memory (Ostrel Memory).\n\nRULE:"));
  EXPECT_EQ(s.by_id.count("2"), 0u);
  EXPECT_EQ(s.by_id.at("3")["result"], Json::object());
  const Json not_found = {{"code", -32601}, {"message", "method not found"}};
  EXPECT_EQ(s.by_id.at("four")["error"], not_found);
  // A request whose id is JSON null is filed under "None" by the harness; having no method, it
  // still gets method not found.
  EXPECT_EQ(s.by_id.at("None")["error"], not_found);
  EXPECT_EQ(s.by_id.at("6")["result"]["tools"].size(), 21u);
  EXPECT_EQ(tool_text(s.by_id.at("7")), Result("unknown tool: nope", true));
  // A name that is not a string shows up in its printed list form in the error text.
  EXPECT_EQ(tool_text(s.by_id.at("8")), Result("unknown tool: ['x']", true));
  // Arguments given as a string instead of an object make the call fail; only the error flag is
  // pinned here.
  EXPECT_TRUE(tool_text(s.by_id.at("9")).second);
  // With nothing listening, the unavailable error comes back as the tool's JSON text, flagged as
  // an error.
  EXPECT_EQ(tool_text(s.by_id.at("10")), Result(R"({"error": "memory server unavailable"})", true));
  // Params that are not an object leave the tool name empty.
  EXPECT_EQ(tool_text(s.by_id.at("11")), Result("unknown tool: ", true));
}

// Every tool has exactly the keys name, description and inputSchema in that order, and every name
// maps to a server op.
TEST(McpToolTableTest, OrderSchemasAndOps) {
  const Json& tools = TOOLS();
  ASSERT_EQ(tools.size(), 21u);
  EXPECT_EQ(tools.front()["name"], "remember");
  EXPECT_EQ(tools.back()["name"], "feedback");
  for (const Json& t : tools) {
    EXPECT_TRUE(op_of(t["name"].get<string>())) << t["name"];
    std::vector<string> keys;
    for (const auto& [k, v] : t.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<string>{"name", "description", "inputSchema"}));
  }
  // The tool at index 5 takes no arguments, and its schema serialises with ", " and ": "
  // separators.
  EXPECT_EQ(json::dumps(tools[5]["inputSchema"]), R"({"type": "object", "properties": {}})");
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["type"]["enum"],
            Json({"semantic", "procedural", "episodic", "entity"}));
  // op_of maps tool names to server ops: two tools can share an op, and an op name that is not a
  // tool name gives nothing.
  EXPECT_EQ(op_of("remember_batch"), "remember");
  EXPECT_EQ(op_of("recall"), "retrieve");
  EXPECT_FALSE(op_of("retrieve"));
  EXPECT_FALSE(footer_tool("ask"));
  EXPECT_TRUE(footer_tool("deep_recall"));
}

// ---- Dispatch with a recording double ----------------------------------------------------

struct Recorder {
  // The op and arguments of the last call, kept so a test can inspect what dispatch sent.
  string op;
  Json args;
  // The canned answer each call returns; tests replace it to steer rendering.
  Json reply = Json::object();
  // The returned function captures this, so the Recorder must outlive every dispatch that uses it.
  CallServer fn() {
    return [this](const string& o, const Json& a) {
      op = o;
      args = a;
      return reply;
    };
  }
};

Json call_params(const string& tool, const Json& arguments) {
  return Json{{"name", tool}, {"arguments", arguments}};
}

TEST(McpDispatchTest, ArgumentsGetTheCallsDefaultsAndClientMembersWin) {
  ostrel::testing::ScopedEnv env{{"OSTREL_WORKSPACE_ID", "ws-1"}, {"CLAUDE_PROJECT_DIR", "/proj"}};
  Recorder r;
  // For recall the client's context becomes the query and its own query is dropped. ws and root
  // come from OSTREL_WORKSPACE_ID and CLAUDE_PROJECT_DIR.
  dispatch("tools/call", call_params("recall", {{"query", "old"}, {"context", "task"}}), r.fn());
  EXPECT_EQ(r.op, "retrieve");
  EXPECT_EQ(r.args, Json({{"query", "task"}, {"ws", "ws-1"}, {"root", "/proj"}}));

  dispatch("tools/call", call_params("events", Json::object()), r.fn());
  // events with no limit gets a default of 25.
  EXPECT_EQ(r.args["limit"], 25);
  dispatch("tools/call",
           call_params("search", {{"query", "q"}, {"limit", 3}, {"ws", nullptr}, {"root", ""}}),
           r.fn());
  // Members the client sends win over the defaults, even a null ws or an empty root.
  EXPECT_EQ(r.args, Json({{"query", "q"}, {"limit", 3}, {"ws", nullptr}, {"root", ""}}));
  dispatch("tools/call", call_params("remember_batch", {{"facts", Json::array({"a"})}}), r.fn());
  EXPECT_EQ(r.op, "remember");
  // remember_batch goes out as remember and gets no default limit.
  EXPECT_FALSE(r.args.contains("limit"));

  env.set("CLAUDE_PROJECT_DIR", "");
  env.unset("OSTREL_WORKSPACE_ID");
  dispatch("tools/call", call_params("get", {{"id", "x"}}), r.fn());
  // An unset workspace id becomes an empty ws, while an empty project dir falls back to the
  // current directory.
  EXPECT_EQ(r.args["ws"], "");
  EXPECT_EQ(r.args["root"], pathx::getcwd());
}

TEST(McpDispatchTest, FooterOnlyForListingToolsOnSuccessWithoutVerbose) {
  Recorder r;
  r.reply = {{"entries", Json::array({Json{{"id", "a1"}, {"text", "one"}}})}};
  auto text_of = [&](const string& tool, const Json& args) {
    Json res = *dispatch("tools/call", call_params(tool, args), r.fn());
    return std::pair(res["content"][0]["text"].get<string>(), res["isError"].get<bool>());
  };
  // A listing tool without verbose gets its rendered entries followed by the cost footer.
  EXPECT_TRUE(text_of("search", {{"query", "q"}}).first.starts_with("[m:a1] one\n— 1 result · ~"));
  // verbose returns the reply as raw JSON instead of rendered text.
  EXPECT_EQ(text_of("search", {{"query", "q"}, {"verbose", true}}).first, json::dumps(r.reply));
  // ask renders its entries but gets no footer.
  EXPECT_EQ(text_of("ask", {{"question", "q"}}).first, "[m:a1] one");
  r.reply = {
      {"error", "memory-disabled"}, {"paused", true}, {"block", ""}, {"entries", Json::array()}};
  // An error reply is shown as raw JSON with isError set, even when it also carries a block and
  // entries.
  EXPECT_EQ(text_of("recall", {{"context", "c"}}), std::pair(json::dumps(r.reply), true));
}

TEST(McpDispatchTest, UsageTextFollowsTheFlagFileThenTheEnvironment) {
  // The flag file lives under the shared OSTREL_ROOT, so it is removed again at the end of the
  // test.
  const string flag = pathx::join(realms::OSTREL_ROOT(), "memory-extraction-mode");
  fsx::make_dirs(realms::OSTREL_ROOT());
  struct Case {
    std::optional<string> file;
    std::optional<string> env;
    bool automatic;
  };
  // The file decides only when it holds a recognised mode: "hybrid\n" beats env "off", while "Off"
  // is not read as off and falls through to the environment. There an unset variable counts as
  // automatic.
  const Case cases[] = {{"hybrid\n", "off", true},     {"off", "local", false},
                        {"Off", "off", false},         {"Off", std::nullopt, true},
                        {std::nullopt, "agent", true}, {std::nullopt, "off", false}};
  for (const Case& c : cases) {
    ostrel::testing::ScopedEnv env;
    if (c.env)
      env.set("OSTREL_MEMORY_EXTRACTION", *c.env);
    else
      env.unset("OSTREL_MEMORY_EXTRACTION");
    if (c.file)
      ostrel::testing::write_all(flag, *c.file);
    else
      fsx::remove_file(flag);
    // Only automatic extraction appends the closing example sentence; the opening sentence is
    // always there.
    const string text = server_instructions();
    EXPECT_EQ(text.ends_with("(a decision the user states, a hard-won dead end)."), c.automatic)
        << c.file.value_or("-") << " " << c.env.value_or("-");
    EXPECT_TRUE(text.starts_with("This project"));
  }
  fsx::remove_file(flag);
}

// ---- call_server over a real endpoint with a scripted peer ---------------------------------

// Accepts one connection, keeps the request line, answers with reply bytes and closes.
class ScriptedPeer {
 public:
  // The listener is bound before the thread starts, so the client under test can connect as soon
  // as the constructor returns.
  ScriptedPeer(const string& path, string reply) : listener_(ipc::listen(path)) {
    thread_ = std::thread([this, reply = std::move(reply)] {
      std::optional<ipc::Connection> c = ipc::accept(listener_);
      if (!c) return;
      try {
        // Reads one request line of at most 1 MiB.
        request_ = c->recv_line(1 << 20);
        // An empty reply sends nothing, so the peer just closes the connection.
        if (!reply.empty()) c->sendall(reply);
      } catch (const std::exception&) {
        // A client that stops reading early closes on us.
      }
      c->close();
    });
  }
  // Joins the serving thread, so a peer that was never finished through request() waits for that
  // thread here.
  ~ScriptedPeer() { thread_.join(); }
  // Joins first so request_ is complete, then parks a no-op thread so the destructor's join still
  // has something to join.
  string request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  ipc::Listener listener_;
  std::thread thread_;
  string request_;
};

TEST(McpCallServerTest, OneAsciiLineOutTheReplyOrAnErrorBack) {
  TempDir tmp;
  const string sock = tmp.file("s.sock");
  ostrel::testing::ScopedEnv env{{"OSTREL_MEMORY_SOCK", sock}};
  struct Case {
    string reply;
    Json want;
  };
  // Each case starts a fresh peer on the same path and checks both the parsed reply and the exact
  // request bytes.
  const Case cases[] = {
      {"{\"ok\": true}\n", {{"ok", true}}},
      {"{\"ok\": 1}", {{"ok", 1}}},  // no newline: read to the close
      {"  \n", {{"error", "empty reply from memory server"}}},
      {"", {{"error", "empty reply from memory server"}}},
      {"{\"a\": 1} {\"b\": 2}\n", {{"error", "reply is not one JSON value"}}},
      {"\xff\n", {{"error", "reply is not valid UTF-8"}}},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer(sock, c.reply);
    // The caller's own "op" member is overwritten with the real op, and "é" must go out
    // ASCII-escaped.
    EXPECT_EQ(call_server("search", Json{{"query", "é"}, {"op", "evil"}}), c.want) << c.reply;
    // The request is one line: query keeps its place, op comes after it, and a newline ends it.
    EXPECT_EQ(peer.request(), "{\"query\": \"\\u00e9\", \"op\": \"search\"}\n");
  }
  fsx::remove_file(sock);
  // With the socket file gone the connect fails, and call_server returns an error object instead
  // of throwing.
  EXPECT_EQ(call_server("search", Json::object()), Json({{"error", "memory server unavailable"}}));
}

TEST(McpCallServerTest, ARunawayReplyStopsNearTheCap) {
  TempDir tmp;
  const string sock = tmp.file("s.sock");
  ostrel::testing::ScopedEnv env{{"OSTREL_MEMORY_SOCK", sock}};
  // 9,000,000 bytes of an unterminated JSON string, which is never a complete value; the peer's
  // send can fail once the client stops reading.
  ScriptedPeer peer(sock, "\"" + string(9000000, 'x'));
  const Json r = call_server("list", Json::object(), 20);
  // The result must be an error object; only its start is printed on failure to keep the log
  // short.
  EXPECT_TRUE(r.contains("error")) << json::dumps(r).substr(0, 80);
}

// ---- Rendering -------------------------------------------------------------------------------

TEST(McpProgramTest, ABatchGetsOneInvalidRequestErrorAndServingGoesOn) {
  TempDir tmp;
  // Both a non-empty and an empty batch get one Invalid Request with id null, and the request
  // after them is still served.
  const Session s = run_mcp(
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"tools/list"}])",
       "[]", R"({"jsonrpc":"2.0","id":3,"method":"ping"})"},
      {{"OSTREL_MEMORY_SOCK", tmp.file("none.sock")}, {"OSTREL_DATA_DIR", tmp.path()}});
  ASSERT_EQ(s.run.exit_code, 0) << s.run.err;
  ASSERT_EQ(s.lines.size(), 3u) << s.run.out;
  const string invalid =
      R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "Invalid Request"}})";
  EXPECT_EQ(s.lines[0], invalid);
  EXPECT_EQ(s.lines[1], invalid);
  // Replies keep the key order jsonrpc, id, result and use ", " / ": " separators.
  EXPECT_EQ(s.lines[2], R"({"jsonrpc": "2.0", "id": 3, "result": {}})");
}

// render turns a tool name, a server reply and the call's arguments into the text the client sees.
TEST(McpRenderTest, RepliesBecomeTheirText) {
  const Json mem = {{"id", "ab12"},    {"text", " Build with make "}, {"type", "semantic"},
                    {"salience", 0.7}, {"helpful_count", 0},          {"uses", 3},
                    {"pinned", true}};
  // Builds n entries whose texts are t0, t1, ..., which makes shown and hidden counts easy to
  // check.
  auto list_of = [](int n) {
    Json out = Json::array();
    for (int i = 0; i < n; ++i) out.push_back(Json{{"text", "t" + std::to_string(i)}});
    return out;
  };
  struct Case {
    string name;
    Json resp;
    Json args;
    string want;
  };
  // The cases show these rules: get and remember stay JSON; an empty recall block reads "(no
  // memories in scope)"; deep_recall adds its followups; entries win over a block.
  const Case cases[] = {
      {"get", {{"id", "x"}, {"text", "é"}}, Json::object(), R"({"id": "x", "text": "é"})"},
      {"search",
       {{"error", "memory server unavailable"}},
       Json::object(),
       R"({"error": "memory server unavailable"})"},
      {"recall", {{"block", ""}}, Json::object(), "(no memories in scope)"},
      {"deep_recall",
       {{"block", "B"}, {"followups", {"a", "b"}}},
       Json::object(),
       "B\n\n[also searched] a; b"},
      {"search", {{"block", "B"}, {"entries", list_of(1)}}, Json::object(), "t0"},
      {"remember", {{"ok", true}, {"id", "x"}}, Json::object(), R"({"ok": true, "id": "x"})"},
      {"remember",
       {{"ok", true}, {"id", "x"}, {"warning", "1 relation was not stored: write g: full"}},
       Json::object(),
       R"({"ok": true, "id": "x", "warning": "1 relation was not stored: write g: full"})"},
      {"list",
       {{"entries", Json::array()}, {"events", list_of(2)}},
       Json::object(),
       "(no matches)"},
      {"search",
       {{"entries", Json::array({mem})}},
       Json::object(),
       "[m:ab12] Build with make · semantic · 0.70 · 3× 📌"},
      {"search",
       {{"entries",
         {{{"text", "x"},
           {"salience", "0.7"},
           {"score", 0.12345},
           {"polarity", "Avoid"},
           {"code_changed", 1}}}}},
       Json::object(),
       "x · score 0.12 ⚠verify"},
      {"search",
       {{"entries", {{{"text", "x"}, {"polarity", "avoid"}}}}},
       Json::object(),
       "x ⚠AVOID"},
      {"events",
       {{"events",
         {{{"when", "2025-01-02"}, {"kind", "test_run"}, {"ok", false}},
          {{"when", "2025-01-02"}, {"kind", "test_run"}, {"ok", nullptr}},
          {{"ts", "t"}, {"op", "edit"}, {"file", "a.c"}, {"ok", true}, {"id", "e1"}},
          "plain",
          3,
          Json::object()}}},
       Json::object(),
       "2025-01-02 test_run  FAIL\n2025-01-02 test_run\nt edit a.c PASS\nplain\n3"},
      {"search",
       {{"entries", list_of(12)}},
       Json::object(),
       "t0\nt1\nt2\nt3\nt4\nt5\nt6\nt7\nt8\nt9\n… +2 more — raise `limit`, or `get(id)` for "
       "full detail"},
      {"search", {{"entries", list_of(3)}}, {{"limit", "two"}}, "t0\nt1\nt2"},
      {"search",
       {{"entries", list_of(3)}},
       {{"limit", 1.9}},
       "t0\n… +2 more — raise `limit`, "
       "or `get(id)` for full detail"},
      {"list",
       {{"entries", list_of(8)}},
       {{"limit", -3}},
       "t0\nt1\nt2\nt3\nt4\n… +3 more — raise `limit`, or `get(id)` for full detail"},
  };
  // The name and the dumped reply are printed with any mismatch so a failing case can be told
  // apart.
  for (const Case& c : cases) {
    EXPECT_EQ(render(c.name, c.resp, c.args), c.want) << c.name << " " << json::dumps(c.resp);
  }
  Json many = {{"entries", list_of(150)}};
  // A limit of 500 is capped at 100, so 150 entries give 100 lines plus the "+50 more" line, which
  // is 100 newlines.
  const string shown = render("search", many, {{"limit", 500}});
  EXPECT_EQ(text::count(shown, "\n"), 100u);
  EXPECT_TRUE(shown.ends_with("+50 more — raise `limit`, or `get(id)` for full detail"));
}

TEST(McpRenderTest, HugeLimitsCapAtTheMostAndHugeNegativeOnesHideAll) {
  Json many = {{"entries", Json::array()}};
  for (int i = 0; i < 150; ++i) many["entries"].push_back(Json{{"text", "t" + std::to_string(i)}});
  struct Case {
    const char* args;
    size_t shown;
  };
  const Case cases[] = {
      {R"({"limit": 9223372036854775807})", 100},
      {R"({"limit": 9223372036854775808})", 100},   // 2^63
      {R"({"limit": 18446744073709551615})", 100},  // 2^64 - 1
      {R"({"limit": 1e19})", 100},
      {R"({"limit": 1e300})", 100},
      {R"({"limit": "12345678901234567890"})", 100},
      {R"({"limit": 100})", 100},
      {R"({"limit": 99.9})", 99},
      {R"({"limit": "１２"})", 12},  // fullwidth digits count by value
      {R"({"limit": -1e19})", 0},
      {R"({"limit": "-12345678901234567890"})", 0},
      {R"({"limit": -9223372036854775808})", 0},
      {R"({"limit": "1e19"})", 10},  // no integer value: the tool's own cap
  };
  // Each limit arrives as parsed JSON, so integers past 2^63, floats and strings reach render the
  // same way a client would send them.
  for (const Case& c : cases) {
    const string got = render("search", many, *json::loads(c.args));
    size_t shown = 0;
    // Only entry lines start with "t"; the overflow line starts with "…".
    for (const string& l : text::splitlines(got)) shown += l.starts_with("t");
    EXPECT_EQ(shown, c.shown) << c.args;
    if (c.shown < 150) {
      EXPECT_TRUE(got.ends_with("+" + std::to_string(150 - c.shown) +
                                " more — raise `limit`, or `get(id)` for full detail"))
          << c.args << "\n"
          << got;
    }
  }
}

TEST(McpRenderTest, CostFooter) {
  // 410 characters give ~102 tokens (410 / 4 rounded down), and n = 3 wins over the empty entries.
  // One followup gives 2 hops.
  EXPECT_EQ(cost_footer({{"n", 3}, {"entries", Json::array()}, {"followups", {"q"}}},
                        string(410, 'x'), 85),
            "\n— 3 results · ~102 tok · 85ms · 2 hops");
  // "abc" is 3 / 4 = 0 tokens, raised to a floor of 1; the result word is singular for one entry.
  EXPECT_EQ(cost_footer({{"entries", {1}}}, "abc", 7), "\n— 1 result · ~1 tok · 7ms");
  EXPECT_EQ(cost_footer({{"entries", Json::array()}}, "", 0), "\n— 0 results · ~1 tok · 0ms");
  // Five "é" count as 5 characters (not 10 bytes), so ~1 token. A reply with a block and no
  // entries shows no result count.
  EXPECT_EQ(cost_footer({{"block", "b"}}, "ééééé", 1), "\n— ~1 tok · 1ms");
}

// Runs git in root with a fixed author and committer so commits work without any user config;
// args[3] names the subcommand in a failure message.
void git(const string& root, std::vector<string> args) {
  args.insert(args.begin(), {"git", "-C", root});
  proc::Options o;
  o.env_set = {{"GIT_AUTHOR_NAME", "t"},
               {"GIT_AUTHOR_EMAIL", "t@t"},
               {"GIT_COMMITTER_NAME", "t"},
               {"GIT_COMMITTER_EMAIL", "t@t"}};
  ASSERT_EQ(proc::run(args, 30, o).exit_code, 0) << args[3];
}

TEST(McpRenderTest, GitMarksFollowTheWorkingTree) {
  TempDir tmp;
  const string root = tmp.path();
  git(root, {"init", "-q"});
  // Three tracked files share base names (a.c once, b.c twice) to test bare-name matching.
  for (const char* f : {"src/a.c", "src/b.c", "lib/b.c", "old.c", "gone.c", "clean.c"}) {
    fsx::make_dirs(pathx::dirname(tmp.file(f)));
    ostrel::testing::write_all(tmp.file(f), "x\n");
  }
  git(root, {"add", "."});
  git(root, {"commit", "-qm", "init"});
  // Working-tree changes, in order: a modification, an untracked file, a staged rename, a
  // deletion, and an untracked b.c at the root.
  ostrel::testing::write_all(tmp.file("src/a.c"), "changed\n");
  ostrel::testing::write_all(tmp.file("new.c"), "x\n");
  git(root, {"mv", "old.c", "src/renamed.c"});
  fsx::remove_file(tmp.file("gone.c"));
  ostrel::testing::write_all(tmp.file("b.c"), "x\n");
  const string outside = tmp.file("outside.txt");

  struct Case {
    string file;
    std::optional<string> want;
  };
  // A bare "a.c" matches src/a.c because it is the only one. "b.c" resolves to the untracked root
  // file. A leading "./" still matches, and paths that match nothing give no mark.
  const Case cases[] = {
      {"src/a.c", "uncommitted"},
      {"new.c", "uncommitted"},
      {"gone.c", "deleted"},
      {"clean.c", "committed"},
      {"src/renamed.c", "uncommitted"},
      {"a.c", "uncommitted"},
      {"b.c", "uncommitted"},
      {"./clean.c", "committed"},
      {"nowhere.c", std::nullopt},
      {root + "/zz.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh cache per case, so one lookup's git state cannot carry over into the next.
    GitCache cache;
    EXPECT_EQ(code_state(root, Json::array({c.file}), &cache), c.want) << c.file;
  }
  GitCache cache;
  EXPECT_EQ(code_state(root, Json::array({"b.c"}), &cache), "uncommitted");
  fsx::remove_file(tmp.file("b.c"));
  // Clearing the cache is needed; without it the earlier "uncommitted" answer for b.c would be
  // reused.
  cache.clear();
  // Two tracked b.c and none at the root: no unique match, no mark.
  EXPECT_EQ(code_state(root, Json::array({"b.c"}), &cache), std::nullopt);
  // A files value that is not an array gives no mark.
  EXPECT_EQ(code_state(root, Json("src/a.c"), &cache), std::nullopt);

  const Json resp = {{"entries",
                      {{{"id", "m1"}, {"text", "t"}, {"files", {"src/a.c"}}},
                       {{"text", "u"}, {"files", {"clean.c"}}}}}};
  // With a root, render appends the ⚑ mark per entry; an entry without an id gets no [m:] prefix.
  EXPECT_EQ(render("search", resp, {{"root", root}}), "[m:m1] t ⚑uncommitted\nu ⚑committed");
  // Outside a repository only the git marks are missing.
  TempDir plain;
  EXPECT_EQ(render("search", resp, {{"root", plain.path()}}), "[m:m1] t\nu");
}

// ---- The program against a real memory server with stub models ---------------------------

class McpLiveTest : public ::testing::Test {
 protected:
  // Starts a real recalld with a stub LLM and tiny models. env_unset drops variables that could
  // point it at another socket, disable it, or load other models.
  McpLiveTest() {
    fsx::make_dirs(data_);
    fsx::make_dirs(root_);
    proc::Options o;
    o.out = proc::Stream::kNull;
    o.err = proc::Stream::kNull;
    o.env_set = {{"OSTREL_DATA_DIR", data_},
                 {"OSTREL_LLM_BIN", ostrel::testing::stub_program()},
                 {"OSTREL_EMBED_GGUF", ostrel::testing::tiny_model()},
                 {"OSTREL_RERANK_GGUF", ostrel::testing::tiny_model()}};
    // The parent-death watch stays on: a test that dies takes its server along.
    o.env_unset = {"OSTREL_NO_PARENT_WATCH", "OSTREL_MEMORY_SOCK", "OSTREL_MEMORY_DISABLED",
                   "OSTREL_LLM_URL",         "OSTREL_EMBED_URL",   "OSTREL_RERANK_URL",
                   "OSTREL_EXTRACTOR_GGUF",  "OSTREL_READER_GGUF"};
    server_ = proc::Child::spawn({ostrel::testing::built_program("recalld"), sock_}, o);
    // Ready means a ping reply reports the embedder loaded. Each test asserts ready_ itself
    // instead of the fixture failing in its constructor.
    ready_ = ostrel::testing::wait_until(
        [&] {
          try {
            ipc::Connection c = ipc::connect(sock_, 5);
            c.sendall("{\"op\": \"ping\"}\n");
            std::optional<Json> st = json::loads(c.recv_to_eof(1 << 20));
            return st && (*st)["status"]["embedder"] == true;
          } catch (const std::exception&) {
            return false;
          }
        },
        90);
  }
  // Stops the server when the test ends, whether it passed or not.
  ~McpLiveTest() override { server_.stop(10); }

  // Each session is a separate MCP process; memories outlive it only through the shared server and
  // data dir.
  Session session(const std::vector<string>& input) {
    return run_mcp(
        input,
        {{"OSTREL_MEMORY_SOCK", sock_}, {"OSTREL_DATA_DIR", data_}, {"CLAUDE_PROJECT_DIR", root_}});
  }

  // tmp_ is declared first so the path members below can be built from it; the socket lives inside
  // the data dir.
  TempDir tmp_;
  string data_ = tmp_.file("data");
  string root_ = tmp_.file("ws");
  string sock_ = tmp_.file("data/memory.sock");
  proc::Child server_;
  bool ready_ = false;
};

TEST_F(McpLiveTest, RememberedFactsComeBackThroughTheRetrievalTools) {
  ASSERT_TRUE(ready_);
  // The first process stores three memories, one of them with avoid polarity, through the two
  // write tools.
  const Session first = session(
      {call_msg(1, "remember",
                {{"text", "Deploy the parser with scripts/deploy.sh"}, {"salience", 0.9}}),
       call_msg(2, "remember_batch",
                {{"facts",
                  {{{"text", "The auth cache lives in var/auth-cache"}},
                   {{"text", "Never run the parser on raw logs"}, {"polarity", "avoid"}}}}})});
  ASSERT_EQ(first.run.exit_code, 0) << first.run.err;
  auto [remembered, failed] = tool_text(first.by_id.at("1"));
  EXPECT_FALSE(failed) << remembered;
  // The new memory's id is read from the JSON that remember returns.
  const string id = json::loads(remembered).value_or(Json())["id"].get<string>();
  EXPECT_FALSE(tool_text(first.by_id.at("2")).second);

  // A second process must find the memories through the server, with no state shared between the
  // MCP processes.
  const Session s = session({call_msg(3, "search", {{"query", "parser deploy"}}),
                             call_msg(4, "recall", {{"context", "deploying the parser"}}),
                             call_msg(5, "get", {{"id", id}}), call_msg(6, "list", Json::object()),
                             call_msg(7, "search", {{"query", "parser"}, {"polarity", "avoid"}}),
                             call_msg(8, "forget", {{"id", "no-such-id"}})});
  auto [search, search_err] = tool_text(s.by_id.at("3"));
  EXPECT_FALSE(search_err) << search;
  EXPECT_NE(search.find("[m:" + id + "] Deploy the parser with scripts/deploy.sh · "), string::npos)
      << search;
  // All three stored facts are counted in the search footer.
  EXPECT_NE(search.find("\n— 3 results · ~"), string::npos) << search;
  auto [block, block_err] = tool_text(s.by_id.at("4"));
  EXPECT_FALSE(block_err) << block;
  EXPECT_NE(block.find("[m:" + id + "]"), string::npos) << block;
  EXPECT_NE(block.find("\n— "), string::npos);
  // get always shows the raw record (or the server's refusal) as JSON.
  auto [got, got_err] = tool_text(s.by_id.at("5"));
  const std::optional<Json> full = json::loads(got);
  ASSERT_TRUE(full && full->is_object()) << got;
  EXPECT_EQ(got_err, full->contains("error"));
  // list shows one [m:] prefix per stored memory.
  EXPECT_EQ(text::count(tool_text(s.by_id.at("6")).first, "[m:"), 3u);
  auto [avoid, avoid_err] = tool_text(s.by_id.at("7"));
  EXPECT_NE(avoid.find("Never run the parser on raw logs"), string::npos) << avoid;
  EXPECT_NE(avoid.find("⚠AVOID"), string::npos) << avoid;
  // The polarity filter keeps the avoid fact and leaves out the deploy fact.
  EXPECT_EQ(avoid.find("scripts/deploy.sh"), string::npos) << avoid;
  // An acknowledgement without a list renders as its JSON.
  EXPECT_TRUE(json::loads(tool_text(s.by_id.at("8")).first)) << tool_text(s.by_id.at("8")).first;
}

}  // namespace
}  // namespace ostrel::mcp::testing
