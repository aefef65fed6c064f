// The route table over a real endpoint: every operation's reply keys, the master
// switch, request value conversions, and the operations the server answers itself.
#include <filesystem>
#include <string>
#include <vector>

#include "core/fsx.hpp"
#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "server/route_internal.hpp"
#include "server/server_harness.hpp"
#include "stores/entrylog.hpp"
#include "support/frozen_file.hpp"
#include "transcripts/catchup.hpp"

namespace ostrel::recalld::testing {
namespace {

using std::string;
using Keys = std::vector<string>;

class RouteTest : public ServerTest {
 protected:
  // The per-workspace scope directory under w_.root; every entrylog file these tests inspect
  // (entries, core, uses) sits in it, so reads here see exactly what the server wrote for requests
  // carrying the fixture's root.
  string channel() const { return entrylog::scope_dir("", w_.root, "channel"); }
  // Parses each record of the channel's entries log in file order, so back() is the entry most
  // recently written by a request.
  std::vector<Json> entry_lines() const {
    std::vector<Json> out;
    const string data = ostrel::testing::read_all(entrylog::jsonl_path(channel()));
    for (std::string_view l : text::split_records(data)) {
      out.push_back(json::loads(l).value());
    }
    return out;
  }
};

// Sends one request per operation and compares the reply's key list with the expected list, so a
// renamed, added, dropped or reordered key fails the case.
TEST_F(RouteTest, EveryOperationAnswersWithItsReplyKeysInOrder) {
  const string id = w_.add("The parser drops the last line of a file");
  struct Case {
    Json req;
    Keys keys;
  };
  const Case cases[] = {
      {req("ping"), {"ok", "status", "embedder", "reranker"}},
      {req("retrieve", {{"query", "parser"}}), {"block"}},
      {req("ask", {{"question", "why?"}}), {"error", "hint"}},
      {req("upsert", {{"entry", {{"text", "x"}}}}), {"ok"}},
      {req("extract", {{"candidates", Json::array()}}), {"ok", "stats"}},
      {req("sessions"), {"sessions", "job"}},
      {req("backfill", {{"path", "/nowhere.jsonl"}}), {"error"}},
      {req("backfill_pause", {{"session", "s1"}}), {"ok", "job"}},
      {req("consolidate"), {"ok", "stats"}},
      {req("rebuild"), {"ok", "n"}},
      {req("all"), {"entries", "channels", "status", "embedder", "reranker"}},
      {req("stats", {{"days", 3}}), {"stats"}},
      {req("deep_recall", {{"query", "parser"}}), {"block"}},
      {req("list"), {"entries"}},
      {req("search", {{"query", "parser"}}), {"entries"}},
      {req("briefing"), {"block", "n"}},
      {req("get", {{"id", id}}), {"entry", "supersedes_history", "superseded_by", "related"}},
      {req("revise", {{"id", id}, {"text", "y"}}), {"ok", "id", "superseded"}},
      {req("recap"), {"block", "new", "retired"}},
      {req("ingest_events", {{"transcript", ""}}), {"ok", "events"}},
      {req("events"), {"events", "coverage", "block"}},
      {req("timeline"), {"block", "n"}},
      {req("file_brief", {{"file", "a.py"}}),
       {"block", "memories", "dead_ends", "stale", "edits", "coverage"}},
      {req("history", {{"subject", "parser"}}), {"block", "n", "entries"}},
      {req("file_at", {{"file", "a.py"}}), {"error", "commit", "file"}},
      {req("related", {{"query", "parser"}}), {"entries", "n"}},
      {req("feedback", {{"id", "nope"}, {"verdict", "helpful"}}), {"ok", "error"}},
      {req("remember", {{"text", "Deploys need the cache warmed"}}), {"ok", "stats", "id"}},
      {req("pin", {{"id", id}}), {"ok"}},
      {req("forget", {{"id", id}}), {"ok"}},
      {req("erase", {{"id", id}}), {"ok"}},
      {req("edit_core", {{"text", "core"}}), {"ok"}},
      // Last: with no exit function set it only answers.
      {req("shutdown"), {"ok", "shutdown"}},
  };
  // Guards the table's size: adding or removing a row means updating this count as well.
  ASSERT_EQ(std::size(cases), 33u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.dump());
    // Write side open: "ask" would take a half-close for a hang-up.
    const Json r = call(c.req, Close::kKeepOpen);
    // keys_of yields keys in iteration order and the comparison is of vectors, so order matters as
    // much as membership.
    EXPECT_EQ(keys_of(r), c.keys) << r;
  }
  // exits_ is bumped by the callback the fixture hands the server, so zero means that callback
  // never ran during any of these calls.
  EXPECT_EQ(exits_.load(), 0);
}

TEST_F(RouteTest, MasterSwitchPausesTheMemoryOperationsOnly) {
  // The refusal is expected even with the value "0", so setting the variable is enough to switch
  // memory off.
  ostrel::testing::ScopedEnv env{{"OSTREL_MEMORY_DISABLED", "0"}};
  // Compared whole: a paused operation must answer exactly this object, with no extra keys.
  const Json refusal{
      {"error", "memory-disabled"}, {"paused", true}, {"block", ""}, {"entries", Json::array()}};
  // Each operation listed as paused gets the same refusal.
  for (std::string_view op : detail::PAUSED_OPS) {
    EXPECT_EQ(call(req(string(op))), refusal) << op;
  }
  // The root is still recorded as seen while paused.
  EXPECT_TRUE(w_.engine.seen_roots.copy().count(w_.root));
  EXPECT_EQ(call(req("ping"))["status"]["disabled"], true);
  // remember is not among the paused operations and still stores while the switch is on.
  EXPECT_EQ(call(req("remember", {{"text", "still stored while paused"}}))["ok"], true);
}

TEST_F(RouteTest, MarkerFileInTheDataRootIsTheMasterSwitchToo) {
  // The marker's name in the data root is what switches memory off, not its kind of entry.
  const string marker = pathx::join(engine::testing_world::data_root(), "memory-disabled");
  std::filesystem::create_directory(marker);  // any kind of entry counts
  const Json r = call(req("search", {{"query", "x"}}));
  // Removed right after the first call, so the second search runs with the switch off.
  std::filesystem::remove(marker);
  EXPECT_EQ(json::get_str(r, "error"), "memory-disabled");
  EXPECT_FALSE(call(req("search", {{"query", "x"}})).contains("error"));
}

TEST_F(RouteTest, CountsAreConvertedOrTheRequestFails) {
  struct Case {
    Json budget;
    bool ok;
  };
  // Integers, numeric strings, fractions and padded negatives are converted; null, text with
  // trailing letters and arrays are refused.
  const Case cases[] = {{1200, true},     {"1200", true}, {1200.9, true},        {" -5 ", true},
                        {nullptr, false}, {"12a", false}, {Json::array(), false}};
  for (const Case& c : cases) {
    const Json r = call(req("retrieve", {{"query", "parser"}, {"budget", c.budget}}));
    // An error must appear exactly when the value is meant to be refused.
    EXPECT_EQ(r.contains("error"), !c.ok) << c.budget << " -> " << r;
  }
}

TEST_F(RouteTest, RootMustBeAnAbsolutePath) {
  // A relative path, a string holding a NUL byte (built with an explicit length of 8) and a
  // non-string are each refused with the same message.
  for (const Json& root : {Json("relative/ws"), Json(string("/tmp/a\0b", 8)), Json(7)}) {
    Json r = req("remember", {{"text", "x"}});
    r["root"] = root;
    EXPECT_EQ(json::get_str(call(r), "error"), "'root' must be an absolute path") << root;
  }
  Json bad_ws = req("remember", {{"text", "x"}});
  // A workspace name that climbs out with ".." is refused as well.
  bad_ws["ws"] = "../../etc";
  EXPECT_TRUE(call(bad_ws).contains("error"));
  // Normalised before use: the same channel directory either way.
  Json dotted = req("upsert", {{"entry", {{"text", "dotted"}}}});
  // "/sub/.." resolves back to w_.root, so the entry lands in the same channel and the seen roots
  // stay a single entry.
  dotted["root"] = w_.root + "/sub/..";
  ASSERT_EQ(call(dotted)["ok"], true);
  EXPECT_EQ(entry_lines().back()["text"], "dotted");
  EXPECT_EQ(w_.engine.seen_roots.copy(), std::set<string>{w_.root});
}

TEST_F(RouteTest, RememberClampsSalienceAndRepliesWithTheNewId) {
  struct Case {
    Json salience;  // null: not sent
    double stored;
  };
  // Unsent or zero salience stores 0.7, 5 is clamped down to 1.0, 0.01 is raised to 0.1, and the
  // string "0.4" is parsed to 0.4.
  const Case cases[] = {{nullptr, 0.7}, {0, 0.7}, {5, 1.0}, {0.01, 0.1}, {"0.4", 0.4}};
  // The keyword embedder tells these apart; anything closer would be a duplicate.
  const char* texts[] = {"the auth token", "the cache size", "the deploy step", "the parser loop",
                         "auth cache deploy parser"};
  int n = 0;
  for (const Case& c : cases) {
    // n pairs each case with its own text, so no two remembers collide as duplicates.
    Json r = req("remember", {{"text", texts[n++]}});
    if (!c.salience.is_null()) r["salience"] = c.salience;
    const Json reply = call(r);
    ASSERT_TRUE(reply.contains("id")) << reply;
    // The internal key "_new_ids" must not leak into the reply's stats.
    EXPECT_FALSE(reply["stats"].contains("_new_ids"));
    EXPECT_DOUBLE_EQ(entry_lines().back()["salience"].get<double>(), c.stored) << c.salience;
  }
  // Refused as float() refuses them, or as no finite number.
  for (const Json& bad : {Json("high"), Json("0x1"), Json("inf"), Json::array({0.5})}) {
    EXPECT_TRUE(call(req("remember", {{"text", "x"}, {"salience", bad}})).contains("error")) << bad;
  }
}

// Tags that are no list of strings are refused by name before anything is stored; a
// missing, null or empty list means none.
TEST_F(RouteTest, RememberRefusesTagsThatAreNoListOfStrings) {
  // Scalars, objects, and lists holding anything other than strings (numbers, nulls, nested lists,
  // objects) are all refused.
  const char* refused[] = {R"("deploy")",    "5",      "1.5",           "true",
                           "false",          "{}",     R"({"a": "b"})", "[1]",
                           R"(["a", null])", "[null]", R"([["a"]])",    R"(["a", {}])"};
  for (const char* tags : refused) {
    const Json r =
        call(req("remember", {{"text", "the auth token"}, {"tags", json::loads(tags).value()}}));
    EXPECT_EQ(r, Json({{"error", "'tags' must be a list of strings"}})) << tags;
  }
  // No entries log exists afterwards, so none of the refused calls wrote anything.
  EXPECT_FALSE(std::filesystem::exists(entrylog::jsonl_path(channel())));

  struct Case {
    const char* text;
    std::optional<Json> tags;  // nullopt: not sent
    Json stored;
  };
  // A missing tag list, a null one and an empty one all store an empty list; a list of strings is
  // stored as sent.
  const Case stored[] = {
      {"the auth token", std::nullopt, Json::array()},
      {"the cache size", Json(nullptr), Json::array()},
      {"the deploy step", Json::array(), Json::array()},
      {"the parser loop", Json::array({"parser", "hot-path"}), Json::array({"parser", "hot-path"})},
  };
  for (const Case& c : stored) {
    Json r = req("remember", {{"text", c.text}});
    if (c.tags) r["tags"] = *c.tags;
    ASSERT_TRUE(call(r).contains("id")) << c.text;
    EXPECT_EQ(entry_lines().back()["tags"], c.stored) << c.text;
  }
}

// A core text that is null or no text at all is refused, and the core memory stays as
// it was: a null must not empty it.
TEST_F(RouteTest, EditCoreRefusesATextThatIsNotTextAndWritesNothing) {
  // Seeds a known core text so each refusal below can be checked against it.
  ASSERT_EQ(call(req("edit_core", {{"text", "Keep answers short."}}))["ok"], true);
  const string core = entrylog::core_path(channel());
  const Json refused[] = {nullptr, 5, 1.5, true, Json::array({"a"}), Json::object()};
  for (const Json& text : refused) {
    const Json r = call(req("edit_core", {{"text", text}}));
    EXPECT_EQ(r, Json({{"error", "'text' must be a string"}})) << text;
    // The core file still holds the seeded text after every refusal.
    EXPECT_EQ(ostrel::testing::read_all(core), "Keep answers short.") << text;
  }
  // A missing text is the empty text, which empties it.
  EXPECT_EQ(call(req("edit_core"))["ok"], true);
  EXPECT_EQ(ostrel::testing::read_all(core), "");
}

TEST_F(RouteTest, UpsertStoresOnlyPersistedFieldsAndFillsIdAndTime) {
  // The "_dir" and "bogus" fields are sent to show that unknown and internal fields are dropped
  // before storing.
  ASSERT_EQ(
      call(req("upsert", {{"entry", {{"text", "kept"}, {"_dir", "/etc"}, {"bogus", 1}}}}))["ok"],
      true);
  const Json e = entry_lines().back();
  // Only id, text and created_at survive, in that order.
  EXPECT_EQ(keys_of(e), (Keys{"id", "text", "created_at"}));
  // A generated id is 12 characters long.
  EXPECT_EQ(json::get_str(e, "id").size(), 12u);
  // An entry that is a string rather than an object is refused.
  EXPECT_TRUE(call(req("upsert", {{"entry", "text"}})).contains("error"));
  // Without an entry: an empty record, which still gets its id.
  ASSERT_EQ(call(req("upsert"))["ok"], true);
  EXPECT_EQ(keys_of(entry_lines().back()), (Keys{"id", "created_at"}));
}

TEST_F(RouteTest, PinWithAFalseValueUnpins) {
  const string id = w_.add("pinned then not");
  ASSERT_EQ(call(req("pin", {{"id", id}}))["ok"], true);
  // A falsy value (0 here) unpins, rather than being treated as a missing value that would pin.
  ASSERT_EQ(call(req("pin", {{"id", id}, {"value", 0}}))["ok"], true);
  const auto entries = entrylog::load_entries(entrylog::jsonl_path(channel()));
  // The latest record in the loaded log carries the unpin.
  EXPECT_EQ((entries->back()->json())["pinned"], false);
  EXPECT_EQ(call(req("pin", {{"id", "unknown-id"}})),
            Json({{"ok", false}, {"error", "unknown id"}}));
}

// A uses log that can be read but not written: a helpful verdict is applied once and
// answered ok, since only recording the use failed; an erase names the file that keeps
// a trace instead of answering ok.
TEST_F(RouteTest, AUsesLogThatCannotBeWrittenNeitherFailsFeedbackNorPassesForErased) {
  const string id = w_.add("Deploys wait for the cache to warm up");
  // Records a use first, so the uses log exists before it is frozen.
  w_.engine.retriever().record_uses(w_.engine.retriever().load_all(w_.root, "project").entries,
                                    {id});
  ostrel::testing::FrozenFile frozen(entrylog::uses_path(channel()));
  // Where the platform cannot freeze a file, the test is skipped rather than reporting a false
  // pass.
  if (!frozen.held()) GTEST_SKIP() << "files cannot be frozen here";
  // Counts the salience records in the entries log, to check that a helpful verdict is written
  // exactly once.
  const auto salience_records = [&] {
    int n = 0;
    for (const Json& line : entry_lines()) n += line.contains("set_salience") ? 1 : 0;
    return n;
  };
  EXPECT_EQ(call(req("feedback", {{"id", id}, {"verdict", "helpful"}})),
            Json({{"ok", true}, {"applied", "reinforced"}}));
  EXPECT_EQ(salience_records(), 1);

  const Json r = call(req("erase", {{"id", id}}));
  EXPECT_EQ(keys_of(r), (Keys{"ok", "error", "left"})) << r;
  EXPECT_EQ(r["ok"], false);
  // "left" lists the uses log, the one file that still holds a trace of the erased id.
  EXPECT_EQ(r["left"], Json::array({entrylog::uses_path(channel())}));
}

TEST_F(RouteTest, FileAtAnEntryReadsItsCommitAndFirstFile) {
  auto git = [&](std::vector<string> args) {
    // The identity and signing settings passed with -c let the commits succeed without any git
    // user configuration.
    std::vector<string> argv = {"git",
                                "-C",
                                w_.root,
                                "-c",
                                "user.name=T",
                                "-c",
                                "user.email=t@example.com",
                                "-c",
                                "commit.gpgsign=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    const proc::Result r = proc::run(argv, 30);
    EXPECT_EQ(r.exit_code, 0) << text::join(args, " ");
    // Output is stripped, so rev-parse yields the bare hash with no trailing newline.
    return string(text::strip(r.out));
  };
  git({"init", "-q"});
  ostrel::testing::write_all(pathx::join(w_.root, "a.py"), "print(1)\n");
  git({"add", "a.py"});
  git({"commit", "-q", "-m", "one"});
  const string commit = git({"rev-parse", "HEAD"});
  ostrel::testing::write_all(pathx::join(w_.root, "a.py"), "print(2)\n");
  // A second commit changes a.py, so content read at the entry's commit must be the first version,
  // not HEAD's.
  git({"commit", "-q", "-am", "two"});
  Json e = entrylog::new_entry("a.py prints one", "semantic", {});
  e["files"] = Json::array({"a.py"});
  e["provenance"] = Json{{"commit", commit}};
  const string id = w_.add_json(e)["id"].get<string>();

  // An 8-character prefix of the id is enough to find the entry.
  const Json at = call(req("file_at", {{"id", id.substr(0, 8)}}));
  EXPECT_EQ(at.value("commit", ""), commit) << at.dump();
  EXPECT_EQ(at.value("file", ""), "a.py");
  EXPECT_EQ(at.value("content", Json()), "print(1)\n");
  // An id that resolves to nothing gives this exact message.
  EXPECT_EQ(call(req("file_at", {{"id", "nosuchid"}}))["error"],
            "need a resolvable commit (id/commit/at) and file");
}

// A huge query, path or subject costs no huge reply: the heading echoes the head the
// other reads of a query take.
TEST_F(RouteTest, HeadingsEchoOnlyTheHeadOfWhatWasNamed) {
  string huge;
  while (huge.size() < 1200000) huge += "deploy cache \u00e9t\u00e9 ";
  // cp_head cuts by code points; the two-byte é makes the byte length larger than the character
  // count.
  huge = string(text::cp_head(huge, 1000000));  // characters, not bytes
  // The heading is expected to echo only the first QUERY_READ_CHARS characters of the named text.
  const string head(text::cp_head(huge, engine::QUERY_READ_CHARS));
  struct Case {
    const char* op;
    const char* field;
    string heading;
  };
  const Case cases[] = {
      {"timeline", "query", "## Timeline \u2014 " + head},
      {"file_brief", "file", "## Before touching " + head},
      {"history", "subject", "(no entries with subject " + json::py_repr_str(head) + ")"},
  };
  for (const Case& c : cases) {
    // send_raw returns the reply's raw bytes, so its size can be checked before parsing.
    const string raw = send_raw(sock_, json::dumps(req(c.op, {{c.field, huge}})) + "\n");
    const Json r = json::loads(raw).value_or(Json(nullptr));
    const string block = json::get_str(r, "block");
    // Only the block's first line, the heading, is compared.
    EXPECT_EQ(block.substr(0, block.find('\n')), c.heading) << c.op;
    // The whole reply stays within the echoed head plus 1000 bytes, so the roughly
    // million-character input is never echoed back in full.
    EXPECT_LT(raw.size(), head.size() + 1000) << c.op;
  }
}

}  // namespace
}  // namespace ostrel::recalld::testing
