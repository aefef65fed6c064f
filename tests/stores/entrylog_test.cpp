#include "stores/entrylog.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "stores/entrylog_salience.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::entrylog {
namespace {

using ostrel::testing::TempDir;

std::string read_text(const std::string& path) { return ostrel::testing::read_all(path); }

const Json* by_id(const Entries& entries, const std::string& id) {
  const Json* found = nullptr;
  for (const auto& e : *entries)
    if (json::get_str(e->json(), "id") == id) found = &e->json();
  return found;
}

std::vector<std::string> ids_of(const Entries& entries) {
  std::vector<std::string> out;
  for (const auto& e : *entries) out.push_back(json::get_str(e->json(), "id"));
  return out;
}

// The entries of the log at path as records to rewrite it with: without annotations.
std::vector<Json> records_of(const std::string& path) {
  std::vector<Json> out;
  for (const auto& e : *load_entries(path)) {
    Json clean = e->json();
    clean.erase("_salience_at");
    clean.erase("_uses_recent");
    out.push_back(std::move(clean));
  }
  return out;
}

Json entry(const std::string& id, const std::string& text = "t") {
  return Json{{"id", id},
              {"type", "semantic"},
              {"text", text},
              {"created_at", "2025-01-01T00:00:00+00:00"},
              {"valid_from", "2025-01-01T00:00:00+00:00"},
              {"valid_to", nullptr}};
}

// Waits for a child at most timeout; kills and reaps it when it overstays.
int wait_child(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  ADD_FAILURE() << "child " << pid << " overstayed";
  return status;
}

class EntryLogTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_memo(); }
  TempDir tmp_;
  std::string dir() const { return tmp_.file("mem"); }
  std::string log() const { return jsonl_path(dir()); }
};

// ---- Folding ----------------------------------------------------------------------

TEST_F(EntryLogTest, FoldAppliesEveryRecordKind) {
  fsx::make_dirs(dir());
  ostrel::testing::write_all(log(),
                             read_text(ostrel::testing::fixture_path("entrylog/memory.jsonl")));
  ostrel::testing::write_all(uses_path(dir()),
                             read_text(ostrel::testing::fixture_path("entrylog/uses.jsonl")));
  Entries all = load_entries(log());
  EXPECT_EQ(ids_of(all), (std::vector<std::string>{"a1", "b2", "c3", "d4", "e5"}));
  EXPECT_EQ(ids_of(current_entries(all)), (std::vector<std::string>{"b2", "d4", "e5"}));

  struct Case {
    const char* id;
    const char* key;
    Json want;  // null: key absent
  } cases[] = {
      {"a1", "pinned", true},
      {"a1", "salience", 0.9},
      {"a1", "_salience_at", "2025-01-05T00:00:00+00:00"},
      {"a1", "code_changed", true},
      {"a1", "helpful_count", 2},                       // helpful and an automatic confirmation
      {"a1", "valid_to", "2025-01-09T00:00:00+00:00"},  // superseded by e5
      {"b2", "stale_count", 1},  // "wrong" retires through its own record, counts nothing
      {"b2", "pinned", false},
      {"b2", "use_count", 7},  // stored 7 outweighs 2 counted uses
      {"b2", "last_used", "2025-01-11T00:00:00+00:00"},
      {"b2", "_uses_recent", 2},                        // both uses came after valid_from
      {"b2", "_salience_at", nullptr},                  // never set by a record
      {"c3", "valid_to", "2025-01-07T00:00:00+00:00"},  // a second retirement moves nothing
      {"d4", "valid_to", nullptr},                      // superseding an unknown id retires nothing
      {"d4", "salience", nullptr},                      // a non-numeric salience record is ignored
      {"e5", "use_count", 2},
      {"e5", "last_used", "2025-01-12T00:00:00+00:00"},
      {"e5", "_uses_recent", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + "." + c.key);
    const Json* e = by_id(all, c.id);
    ASSERT_NE(e, nullptr);
    if (c.want.is_null() && std::string(c.key) != "valid_to") {
      EXPECT_FALSE(e->contains(c.key)) << e->dump();
    } else {
      EXPECT_EQ(e->value(c.key, Json()), c.want) << e->dump();
    }
  }
  EXPECT_EQ(json::get_str(*by_id(all, "a1"), "id"), "a1");  // a flag never renames
}

// A uses log long enough to be read in parts: the counts, times and latest use of
// each id are those of its lines in order, whichever part holds them.
TEST_F(EntryLogTest, LongUsesLogCountsEveryUse) {
  append_entry(log(), entry("a"));  // valid from 2025-01-01
  append_entry(log(), entry("b"));
  std::string uses = "{\"use\": \"b\", \"at\": \"2025-04-01T00:00:00+00:00\"}\n";
  for (int i = 0; i < 4000; ++i) {
    switch (i % 4) {
      case 0:  // recent for both
        uses += "{\"use\": [\"a\", \"b\"], \"at\": \"2025-02-01T00:00:00+00:00\"}\n";
        break;
      case 1:  // before a's time
        uses += "{\"at\": \"2024-12-01T00:00:00+00:00\", \"use\": \"a\"}\n";
        break;
      case 2:  // counted twice, without a time
        uses += "{\"use\": [\"b\", \"b\"]}\n";
        break;
      default:
        uses += i % 8 == 3 ? "{\"use\": \n" : "{\"pin\": \"a\"}\n";
    }
  }
  uses += "{\"use\": \"a\", \"at\": \"2025-03-01T00:00:00+00:00\"}\n";
  ostrel::testing::write_all(uses_path(dir()), uses);
  Entries all = load_entries(log());
  const Json* ea = by_id(all, "a");
  const Json* eb = by_id(all, "b");
  ASSERT_NE(ea, nullptr);
  ASSERT_NE(eb, nullptr);
  EXPECT_EQ(ea->value("use_count", Json()), 2001);
  EXPECT_EQ(ea->value("last_used", Json()), "2025-03-01T00:00:00+00:00");
  EXPECT_EQ(ea->value("_uses_recent", Json()), 1001);
  EXPECT_EQ(ea->value("pinned", Json()), Json());  // a pin in the uses log is no pin
  EXPECT_EQ(eb->value("use_count", Json()), 3001);
  EXPECT_EQ(eb->value("last_used", Json()), "2025-04-01T00:00:00+00:00");
  EXPECT_EQ(eb->value("_uses_recent", Json()), 1001);
}

TEST_F(EntryLogTest, WrittenRecordsFoldBack) {
  Json a = new_entry("prefers tabs", "semantic", {.salience = 0.7});
  Json b = new_entry("use make test", "procedural", {.salience = 5.0});
  const std::string ida = a["id"], idb = b["id"];
  EXPECT_EQ(ida.size(), 12u);
  EXPECT_NE(ida, idb);
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "text", "tags", "created_at",
                                            "valid_from", "valid_to", "supersedes", "salience",
                                            "pinned", "provenance"}));
  EXPECT_EQ(a["tags"], Json::array());
  EXPECT_EQ(a["supersedes"], nullptr);
  EXPECT_EQ(a["created_at"], a["valid_from"]);
  EXPECT_TRUE(text::contains(json::get_str(a, "created_at"), "+00:00"));
  EXPECT_EQ(b["salience"], 1.0);        // clamped
  ASSERT_TRUE(append_entry(log(), a));  // creates the directory
  ASSERT_TRUE(append_entry(log(), b));
  EXPECT_FALSE(append_entry(log(), Json{{"text", "no id"}}));
  EXPECT_FALSE(append_entry(log(), Json::array()));
  EXPECT_TRUE(append_pin(log(), ida, true));
  EXPECT_TRUE(append_salience(log(), ida, 0.02));  // unclamped: decay may go below the floor
  EXPECT_TRUE(append_flag(log(), idb, "file_state", Json{{"src/a.py", "abc"}}));
  EXPECT_TRUE(append_use(log(), std::vector<std::string>{ida, idb}));
  EXPECT_TRUE(append_use(log(), ida));
  EXPECT_FALSE(append_use(log(), std::vector<std::string>{}));
  EXPECT_TRUE(append_invalidation(log(), idb, "feedback:wrong"));
  EXPECT_THROW(append_flag(log(), ida, "id", "x"), std::invalid_argument);
  EXPECT_THROW(append_salience(log(), ida, std::nan("")), std::invalid_argument);

  Entries all = load_entries(log());
  const Json& ea = *by_id(all, ida);
  const Json& eb = *by_id(all, idb);
  EXPECT_EQ(ea["pinned"], true);
  EXPECT_EQ(ea["salience"], 0.02);
  EXPECT_EQ(ea["use_count"], 2);
  EXPECT_FALSE(json::get_str(ea, "last_used").empty());
  EXPECT_EQ(eb["file_state"], (Json{{"src/a.py", "abc"}}));
  EXPECT_EQ(eb["use_count"], 1);
  EXPECT_FALSE(is_current(eb));
  EXPECT_EQ(ids_of(current_entries(all)), std::vector<std::string>{ida});
  // Uses went to the uses log, not the entry log.
  EXPECT_FALSE(text::contains(read_text(log()), "\"use\""));
  EXPECT_EQ(text::count(read_text(uses_path(dir())), "\n"), 2u);
  // Every operation line carries its time.
  for (const std::string& line : text::splitlines(read_text(log()))) {
    auto rec = json::loads(line);
    ASSERT_TRUE(rec);
    if (!rec->contains("text")) {
      EXPECT_TRUE(rec->contains("at")) << line;
    }
  }
}

TEST_F(EntryLogTest, LaterEntryLineReplacesEarlierInPlace) {
  append_entry(log(), entry("x", "first"));
  append_entry(log(), entry("y"));
  append_pin(log(), "x", true);
  append_entry(log(), entry("x", "second"));
  Entries all = load_entries(log());
  EXPECT_EQ(ids_of(all), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ((*by_id(all, "x"))["text"], "second");
  EXPECT_FALSE(by_id(all, "x")->contains("pinned"));  // a whole new state
}

// Logs of a few bytes once came back empty: their lines were read from a moved short
// string.
TEST_F(EntryLogTest, TinyLogsLoad) {
  fsx::make_dirs(dir());
  ostrel::testing::write_all(log(), "{\"id\": \"a\"}\n");
  ostrel::testing::write_all(uses_path(dir()), "{\"use\": \"a\"}\n");
  Entries all = load_entries(log());
  ASSERT_EQ(ids_of(all), std::vector<std::string>{"a"});
  EXPECT_EQ((all->front()->json())["use_count"], 1);
}

// Counters folded from records stop at the largest integer instead of wrapping.
TEST_F(EntryLogTest, CountersSaturate) {
  struct Case {
    const char* name;
    Json stored;  // helpful_count on the entry line
    Json want;
  } cases[] = {
      {"at the top", Json(INT64_MAX), Json(INT64_MAX)},
      {"one below", Json(INT64_MAX - 1), Json(INT64_MAX)},
      {"float beyond 64 bits", Json(1e300), Json(INT64_MAX)},
      {"text beyond 64 bits", Json("99999999999999999999"), Json(INT64_MAX)},
      {"float below", Json(-1e300), Json(INT64_MIN + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_memo();
    TempDir t;
    const std::string path = jsonl_path(t.file("m"));
    Json e = entry("x");
    e["helpful_count"] = c.stored;
    append_entry(path, e);
    append_raw(path, Json{{"feedback", "x"}, {"verdict", "helpful"}});
    EXPECT_EQ((load_entries(path)->front()->json())["helpful_count"], c.want);
  }
}

// Every line the store writes about an entry names it under one of the naming keys,
// so dropping the lines that name it leaves no trace, and entries that superseded it
// keep their line.
TEST_F(EntryLogTest, DroppingNamingLinesErasesEntry) {
  append_entry(log(), entry("gone"));
  append_entry(log(), entry("kept"));
  append_pin(log(), "gone", true);
  append_salience(log(), "gone", 0.3);
  append_flag(log(), "gone", "code_changed", true);
  append_invalidation(log(), "gone", "merge:kept");
  append_raw(
      log(),
      Json{{"feedback", "gone"}, {"verdict", "helpful"}, {"at", "2025-01-01T00:00:00+00:00"}});
  Json successor = entry("next");
  successor["supersedes"] = "gone";
  append_entry(log(), successor);
  append_pin(log(), "kept", true);

  static const char* kNaming[] = {"id",           "invalidate", "pin",       "use",
                                  "set_salience", "feedback",   "supersedes"};
  std::string kept;
  for (const std::string& line : text::splitlines(read_text(log()))) {
    Json rec = *json::loads(line);
    bool names = false;
    for (const char* k : kNaming) names = names || rec.value(k, Json()) == "gone";
    if (names && json::get_str(rec, "id") != "" && json::get_str(rec, "supersedes") == "gone") {
      rec["supersedes"] = nullptr;
      names = false;
    }
    if (!names) kept += json::dumps(rec) + "\n";
  }
  EXPECT_FALSE(text::contains(kept, "\"gone\""));
  fsx::write_file_atomic(log(), kept);
  Entries all = load_entries(log());
  EXPECT_EQ(ids_of(all), (std::vector<std::string>{"kept", "next"}));
  EXPECT_EQ((*by_id(all, "kept"))["pinned"], true);
}

// Long logs are parsed in parts on several threads; the fold must still see the lines
// in file order.
TEST_F(EntryLogTest, LongLogKeepsLineOrder) {
  constexpr int kN = 9000;
  std::string data;
  for (int i = 0; i < kN; ++i) data += json::dumps(entry("n" + std::to_string(i))) + "\n";
  for (int i = 0; i < kN; i += 3)
    data += json::dumps(Json{{"pin", "n" + std::to_string(i)}, {"value", true}}) + "\n";
  data += json::dumps(entry("n5", "replaced")) + "\n";
  fsx::make_dirs(dir());
  ostrel::testing::write_all(log(), data);
  Entries all = load_entries(log());
  ASSERT_EQ(all->size(), static_cast<size_t>(kN));
  for (int i = 0; i < kN; ++i) {
    const Json& e = (*all)[static_cast<size_t>(i)]->json();
    ASSERT_EQ(e["id"], "n" + std::to_string(i));
    if (i != 5) {
      ASSERT_EQ(e.contains("pinned"), i % 3 == 0) << i;
    }
  }
  EXPECT_EQ((*all)[5]->json().at("text"), "replaced");
}

// ---- Torn lines and crashes ---------------------------------------------------------

TEST_F(EntryLogTest, EveryPrefixLoadsAPrefixOfTheRecords) {
  append_entry(log(), entry("r1"));
  append_entry(log(), entry("r2", "ünïcode — text"));
  append_entry(log(), entry("r3"));
  const std::string full = read_text(log());
  const std::string cut = tmp_.file("cut/memory.jsonl");
  fsx::make_dirs(tmp_.file("cut"));
  const std::vector<std::string> all = {"r1", "r2", "r3"};
  for (size_t n = 0; n <= full.size(); ++n) {
    ostrel::testing::write_all(cut, full.substr(0, n));
    clear_memo();
    std::vector<std::string> got = ids_of(load_entries(cut));
    ASSERT_LE(got.size(), all.size()) << n;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << "prefix " << n;
  }
}

TEST_F(EntryLogTest, TornLastLineIsSkippedAndNeverGluesToNextAppend) {
  append_entry(log(), entry("r1"));
  {
    // A writer died mid-line.
    std::string data = read_text(log()) + "{\"id\": \"torn\", \"te";
    ostrel::testing::write_all(log(), data);
  }
  EXPECT_EQ(ids_of(load_entries(log())), std::vector<std::string>{"r1"});
  append_entry(log(), entry("r2"));
  EXPECT_EQ(ids_of(load_entries(log())), (std::vector<std::string>{"r1", "r2"}));
  clear_memo();
  EXPECT_EQ(ids_of(load_entries(log())), (std::vector<std::string>{"r1", "r2"}));
}

TEST_F(EntryLogTest, KilledAppenderLeavesALoadableLog) {
  fsx::make_dirs(dir());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int i = 0;; ++i)
      append_entry(log(), entry("k" + std::to_string(i), std::string(300, 'x')));
  }
  // Let it write a few hundred lines, then kill it mid-stream.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto id = fsx::file_ident(log());
    if (id && id->size > 100000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  const size_t before = load_entries(log())->size();
  EXPECT_GT(before, 100u);
  append_entry(log(), entry("after"));
  Entries all = load_entries(log());
  EXPECT_EQ(all->size(), before + 1);
  EXPECT_EQ(json::get_str(all->back()->json(), "id"), "after");
}

TEST_F(EntryLogTest, FailedWriteLeavesNoPartialLine) {
  append_entry(log(), entry("r1"));
  const std::string before = read_text(log());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The file may grow by only a few bytes: the long line is cut short by the kernel.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {};
    lim.rlim_cur = lim.rlim_max = before.size() + 16;
    setrlimit(RLIMIT_FSIZE, &lim);
    try {
      append_entry(log(), entry("r2", std::string(4000, 'y')));
    } catch (const std::system_error&) {
      _exit(7);
    }
    _exit(0);
  }
  int status = wait_child(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(read_text(log()), before);
}

// ---- Memo ---------------------------------------------------------------------------

TEST_F(EntryLogTest, MemoFollowsGrowthReplacementAndUses) {
  append_entry(log(), entry("a"));
  Entries first = load_entries(log());
  EXPECT_EQ(load_entries(log()), first);  // unchanged log: the same snapshot

  append_entry(log(), entry("b"));
  append_pin(log(), "a", true);
  Entries grown = load_entries(log());
  EXPECT_EQ(ids_of(grown), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(first->front()->json().contains("pinned"));  // old snapshots never change
  EXPECT_EQ((grown->front()->json())["pinned"], true);

  const auto ident = file_ident(log());
  append_use(log(), "b");
  Entries used = load_entries(log());
  EXPECT_EQ(file_ident(log()), ident);  // uses leave the entry log alone
  EXPECT_EQ((*by_id(used, "b"))["use_count"], 1);
  EXPECT_EQ(used->front(), grown->front());  // untouched entries are shared
  append_entry(log(), entry("c"));
  EXPECT_EQ(load_entries(log())->front(), grown->front());  // growth folds only new lines

  // Replaced whole (as a rewrite does): read from scratch.
  rewrite_log(log(), {entry("c")}, std::nullopt);
  EXPECT_EQ(ids_of(load_entries(log())), std::vector<std::string>{"c"});
  // Uses log replaced without "b": its count goes back.
  append_entry(log(), entry("b"));
  EXPECT_EQ((*by_id(load_entries(log()), "b"))["use_count"], 1);
  fsx::write_file_atomic(uses_path(dir()), "");
  EXPECT_FALSE(by_id(load_entries(log()), "b")->contains("use_count"));

  fsx::remove_file(log());
  EXPECT_TRUE(load_entries(log())->empty());
  EXPECT_FALSE(file_ident(log()).has_value());
}

// An entry read from the log shares the bytes it was read into; a snapshot keeps them
// when the log is replaced and read again, and the memo has let that read go.
TEST_F(EntryLogTest, ASnapshotKeepsItsTextsAfterTheLogIsReadAgain) {
  // A small log is read into a buffer, a big one mapped: either must outlive the reads.
  for (const size_t pad : {size_t{0}, size_t{3} << 20}) {
    SCOPED_TRACE("pad " + std::to_string(pad));
    std::filesystem::remove_all(dir());
    const std::string second = "second text" + std::string(pad, 'x');
    append_entry(log(), entry("a", "first text"));
    append_entry(log(), entry("b", second));
    Entries before = load_entries(log());
    rewrite_log(log(), {entry("c")}, std::nullopt);
    EXPECT_EQ(ids_of(load_entries(log())), std::vector<std::string>{"c"});
    append_entry(log(), entry("d"));
    load_entries(log());
    ASSERT_EQ(before->size(), 2u);
    EXPECT_EQ(before->front()->to_json(), entry("a", "first text"));
    EXPECT_EQ(before->back()->members(std::array<std::string_view, 1>{"text"}),
              (Json{{"text", second}}));
  }
}

// The memo folds only what was added; a fresh fold of a copy of the same files must
// always give the same entries, whatever mix of records, torn lines and rewrites came.
TEST_F(EntryLogTest, IncrementalFoldMatchesFreshFold) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto some_id = [&] { return "e" + std::to_string(pick(12)); };
  fsx::make_dirs(dir());
  int copies = 0;
  for (int step = 0; step < 400; ++step) {
    const std::string id = some_id();
    switch (pick(10)) {
      case 0:
      case 1:
        append_entry(log(), entry(id, "v" + std::to_string(step)));
        break;
      case 2:
        append_pin(log(), id, pick(2) == 0);
        break;
      case 3:
        append_salience(log(), id, pick(100) / 100.0);
        break;
      case 4:
        append_invalidation(log(), id, "test");
        break;
      case 5:
        append_use(log(), std::vector<std::string>{id, some_id()});
        break;
      case 6:
        append_flag(log(), id, "code_changed", pick(2) == 0);
        break;
      case 7: {  // a writer dies mid-line
        std::string data = fsx::read_file(log()).value_or("");
        ostrel::testing::write_all(log(), data + "{\"id\": \"" + id);
        break;
      }
      case 8: {
        const auto ident = fsx::file_ident(log());
        if (pick(4) != 0 || !ident) break;
        rewrite_log(log(), records_of(log()), ident->size);
        break;
      }
      default:
        if (pick(3) == 0) fsx::write_file_atomic(uses_path(dir()), "");  // uses erased
        break;
    }
    Entries memo = load_entries(log());
    const std::string fresh_dir = tmp_.file("fresh" + std::to_string(copies++));
    fsx::make_dirs(fresh_dir);
    if (auto l = fsx::read_file(log())) ostrel::testing::write_all(jsonl_path(fresh_dir), *l);
    if (auto u = fsx::read_file(uses_path(dir())))
      ostrel::testing::write_all(uses_path(fresh_dir), *u);
    Entries fresh = load_entries(jsonl_path(fresh_dir));
    ASSERT_EQ(memo->size(), fresh->size()) << "step " << step;
    for (size_t i = 0; i < memo->size(); ++i)
      ASSERT_EQ(json::dumps((*memo)[i]->json()), json::dumps((*fresh)[i]->json()))
          << "step " << step;
  }
}

TEST_F(EntryLogTest, ConcurrentLoadsSeeConsistentSnapshots) {
  for (int i = 0; i < 50; ++i) append_entry(log(), entry("e" + std::to_string(i)));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      size_t last = 0;
      while (!stop) {
        size_t n = load_entries(log())->size();
        if (n < last) ++bad;  // a snapshot never goes back in time
        last = n;
      }
    });
  }
  for (int i = 50; i < 300; ++i) append_entry(log(), entry("e" + std::to_string(i)));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(load_entries(log())->size(), 300u);
}

// ---- Rewrite ------------------------------------------------------------------------

// Uses dated in the very second of a salience write count as recent when they came after
// it, and not when they came before; a rewrite keeps the difference.
TEST_F(EntryLogTest, UsesInTheSecondOfASalienceWriteCountOnceEachSide) {
  const std::string t = "2025-01-05T00:00:00+00:00", later = "2025-01-05T00:00:01+00:00";
  auto use_at = [&](const std::string& id, const std::string& at) {
    append_raw(uses_path(dir()), Json{{"use", Json::array({id})}, {"at", at}});
  };
  for (const char* id : {"written", "legacy", "fresh", "never"}) append_entry(log(), entry(id));
  // Two uses, then the write, then one more use in the same second and one a second on.
  use_at("written", t);
  use_at("written", t);
  append_salience_at(log(), "written", 0.7, t);
  use_at("written", t);
  use_at("written", later);
  // A record that does not say what it counted: every use of its second came before.
  use_at("legacy", t);
  append_raw(log(), Json{{"set_salience", "legacy"}, {"value", 0.7}, {"at", t}});
  use_at("legacy", later);
  // No salience record at all: the entry's own time comes before any use of it.
  use_at("fresh", "2025-01-01T00:00:00+00:00");
  use_at("fresh", later);

  const struct {
    const char* id;
    Json recent;  // null: absent
    Json use_count;
  } cases[] = {
      {"written", 2, 4},
      {"legacy", 1, 2},
      {"fresh", 2, 2},
      {"never", nullptr, nullptr},
  };
  auto check = [&](const char* when) {
    const Entries all = load_entries(log());
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(when) + " " + c.id);
      const Json& e = *by_id(all, c.id);
      EXPECT_EQ(e.value("_uses_recent", Json()), c.recent) << e.dump();
      EXPECT_EQ(e.value("use_count", Json()), c.use_count) << e.dump();
    }
  };
  check("appended");
  const std::string written = read_text(log());
  EXPECT_NE(written.find(R"({"set_salience": "written", "value": 0.7, "at": ")" + t +
                         R"(", "uses_seen": 2})"),
            std::string::npos)
      << written;

  rewrite_log(log(), records_of(log()), fsx::file_ident(log())->size);
  clear_memo();
  check("rewritten");
}

TEST_F(EntryLogTest, RewriteKeepsLinesAppendedAfterTheRead) {
  append_entry(log(), entry("old1"));
  append_entry(log(), entry("old2"));
  const int64_t size = fsx::file_ident(log())->size;
  append_entry(log(), entry("late"));
  append_pin(log(), "late", true);
  rewrite_log(log(), {entry("old2")}, size);
  Entries all = load_entries(log());
  EXPECT_EQ(ids_of(all), (std::vector<std::string>{"old2", "late"}));
  EXPECT_EQ((*by_id(all, "late"))["pinned"], true);
  // The time a salience was set survives compaction, so old uses stay not recent.
  append_salience(log(), "old2", 0.4);
  append_use(log(), "old2");
  Entries before = load_entries(log());
  const Json& b = *by_id(before, "old2");
  ASSERT_TRUE(b.contains("_salience_at"));
  std::vector<Json> kept;
  for (const auto& e : *before) {
    Json clean = e->json();
    clean.erase("_salience_at");
    clean.erase("_uses_recent");
    kept.push_back(clean);
  }
  rewrite_log(log(), kept, fsx::file_ident(log())->size);
  const Json& a = *by_id(load_entries(log()), "old2");
  EXPECT_EQ(a["salience"], 0.4);
  EXPECT_EQ(a["_salience_at"], b["_salience_at"]);
  EXPECT_EQ(a["use_count"], 1);  // not counted twice
  EXPECT_EQ(a.value("_uses_recent", Json()), b.value("_uses_recent", Json()));
  EXPECT_EQ(ids_of(load_entries(log())), (std::vector<std::string>{"old2", "late"}));
  // A log that is shorter than the caller's size was replaced meanwhile: refused.
  EXPECT_THROW(rewrite_log(log(), {}, size * 10), std::runtime_error);
  EXPECT_EQ(ids_of(load_entries(log())), (std::vector<std::string>{"old2", "late"}));
}

// A rewrite keeps the entries' records only, and with them the cause a retirement named:
// through any number of rewrites, and never one named after the retirement.
TEST_F(EntryLogTest, RewriteKeepsTheCauseOfEachRetirement) {
  for (const char* id : {"merged", "forgotten", "late"}) append_entry(log(), entry(id));
  append_invalidation(log(), "merged", "merge:kept", "2025-02-01T00:00:00+00:00");
  append_invalidation(log(), "forgotten", "", "2025-02-01T00:00:00+00:00");
  append_invalidation(log(), "late", "", "2025-02-01T00:00:00+00:00");
  append_invalidation(log(), "late", "prune", "2025-02-02T00:00:00+00:00");  // too late
  for (int round = 0; round < 2; ++round) {
    rewrite_log(log(), records_of(log()), fsx::file_ident(log())->size);
    clear_memo();
    std::map<std::string, std::string> causes;
    const std::string data = read_text(log());
    for (std::string_view line : text::split_records(data)) {
      const Json rec = json::loads(line).value();
      if (!json::get_str(rec, "invalidate").empty())
        causes[json::get_str(rec, "invalidate")] = json::get_str(rec, "by");
    }
    EXPECT_EQ(causes, (std::map<std::string, std::string>{{"merged", "merge:kept"}})) << round;
    EXPECT_TRUE(current_entries(load_entries(log()))->empty());
    EXPECT_EQ((*by_id(load_entries(log()), "merged"))["valid_to"], "2025-02-01T00:00:00+00:00");
  }
}

// 8 threads and 2 processes append while this thread compacts again and again: every
// record must be there exactly once at the end.
TEST_F(EntryLogTest, RewriteLosesNothingUnderConcurrentAppends) {
  constexpr int kPerWriter = 150;
  append_entry(log(), entry("seed"));
  std::vector<pid_t> kids;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int rc = 0;
      try {
        for (int i = 0; i < kPerWriter; ++i)
          append_entry(log(), entry("p" + std::to_string(p) + "-" + std::to_string(i)));
      } catch (...) {
        rc = 1;
      }
      _exit(rc);
    }
    kids.push_back(pid);
  }
  std::atomic<int> running{8};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerWriter; ++i)
        append_entry(log(), entry("t" + std::to_string(t) + "-" + std::to_string(i)));
      --running;
    });
  }
  int rewrites = 0;
  auto compact = [&] {
    // Read as a consolidation does: a size, then the records up to it.
    const std::string data = read_text(log());
    std::vector<Json> records;
    size_t complete = 0;
    for (std::string_view line : text::split_records(data, &complete)) {
      if (static_cast<size_t>(line.data() - data.data()) >= complete) break;
      records.push_back(*json::loads(line));
    }
    rewrite_log(log(), records, static_cast<int64_t>(complete));
    ++rewrites;
  };
  while (running > 0) compact();
  for (auto& w : writers) w.join();
  for (pid_t pid : kids) {
    int status = wait_child(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  compact();
  EXPECT_GT(rewrites, 1);

  std::map<std::string, int> seen;
  for (const std::string& line : text::splitlines(read_text(log())))
    ++seen[json::get_str(*json::loads(line), "id")];
  EXPECT_EQ(seen.size(), 1u + 10u * kPerWriter);
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
}

// ---- Locations ----------------------------------------------------------------------

TEST_F(EntryLogTest, NamesAreCheckedBeforeTheyBecomePaths) {
  env::set("OSTREL_DATA_DIR", tmp_.file("data"));
  const std::string root = tmp_.file("ws");
  struct Case {
    const char* ws;
    const char* scope;
    const char* want;  // suffix under the root or data root; nullptr: an error
  } cases[] = {
      {"", "channel", "ws/.ostrel/memory"},
      {"my-ws_1.0", "channel", "ws/.ostrel/memory"},
      {"abc", "project", "ws/.ostrel/memory"},
      {"abc", "user", "data/user-memory"},
      {"..", "channel", nullptr},
      {".", "channel", nullptr},
      {"a/b", "channel", nullptr},
      {"a\\b", "channel", nullptr},
      {"ws\n", "channel", nullptr},
      {"abc", "", nullptr},
      {"abc", "..", nullptr},
      {"abc", "../../etc", nullptr},
      {"abc", "team", nullptr},  // well-formed but unknown
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ws) + "|" + c.scope);
    if (c.want == nullptr) {
      EXPECT_THROW(scope_dir(c.ws, root, c.scope), std::invalid_argument);
    } else {
      EXPECT_EQ(scope_dir(c.ws, root, c.scope), tmp_.file(c.want));
    }
  }
  EXPECT_THROW(scope_dir("abc", "", "channel"), std::invalid_argument);

  EXPECT_EQ(dir_for_ref(root, "project"), project_memory_dir(root));
  EXPECT_EQ(dir_for_ref(root, "user"), tmp_.file("data/user-memory"));
  EXPECT_EQ(dir_for_ref(root, "team"), "");
  EXPECT_EQ(dir_for_ref("", "project"), "");
  auto src = resolve_sources(root, "project");
  ASSERT_EQ(src.size(), 2u);
  EXPECT_EQ(src[0].dir, project_memory_dir(root));
  EXPECT_EQ(src[0].scope, "project");
  EXPECT_EQ(src[1].scope, "user");
  EXPECT_TRUE(resolve_sources(root, "nobody").empty());

  EXPECT_EQ(list_channel_refs(root), Json::array());
  fsx::make_dirs(project_memory_dir(root));
  EXPECT_EQ(list_channel_refs(root).size(), 1u);
  env::unset("OSTREL_DATA_DIR");
}

// ---- Core text, associations --------------------------------------------------------

TEST_F(EntryLogTest, CoreTextRoundTrips) {
  EXPECT_EQ(read_core(dir()), "");
  fsx::make_dirs(dir());
  for (const std::string& text :
       {std::string("  rules:\n- use tabs  \n"), std::string("ünï — ✓"), std::string("")}) {
    ostrel::testing::write_all(core_path(dir()), text);
    EXPECT_EQ(read_core(dir()), text);
  }
  ostrel::testing::write_all(core_path(dir()), "bad \xff byte");
  EXPECT_EQ(read_core(dir()), "bad \xEF\xBF\xBD byte");
}

TEST_F(EntryLogTest, AssocCountsCoUsePairs) {
  EXPECT_TRUE(load_assoc(assoc_path(dir())).empty());
  EXPECT_FALSE(append_assoc(assoc_path(dir()), {"a"}));
  EXPECT_TRUE(append_assoc(assoc_path(dir()), {"a", "b", "c"}));
  EXPECT_TRUE(append_assoc(assoc_path(dir()), {"a", "b", "a"}));
  append_raw(assoc_path(dir()), Json{{"co", "notalist"}});
  AssocMap m = load_assoc(assoc_path(dir()));
  EXPECT_EQ(m["a"]["b"], 2);
  EXPECT_EQ(m["b"]["a"], 2);
  EXPECT_EQ(m["a"]["c"], 1);
  EXPECT_EQ(m["c"]["b"], 1);
  EXPECT_FALSE(m["a"].count("a"));
}

// ---- Text ---------------------------------------------------------------------------

TEST(EntryLogText, FmtEntryLine) {
  Json e = {{"id", "abc"},
            {"type", "procedural"},
            {"text", "  run make  "},
            {"polarity", "avoid"},
            {"code_changed", true}};
  EXPECT_EQ(fmt_entry(e),
            "\u25B8 \u26A0\uFE0F AVOID: run make (code changed since \u2014 verify) [m:abc]");
  EXPECT_EQ(fmt_entry(Json{{"text", "x"}, {"polarity", "Avoid"}}), "\u2022 x");
  EXPECT_EQ(fmt_entry(Json::array()), "\u2022 ");
}

TEST(EntryLogText, SelectForInjectionStaysWithinBudget) {
  std::vector<Json> entries;
  for (int i = 0; i < 30; ++i) {
    Json e = entry("id" + std::to_string(i),
                   "fact number " + std::to_string(i) + " " + std::string(i, 'z'));
    e["salience"] = 0.1 + 0.01 * i;
    entries.push_back(e);
  }
  Json retired = entry("old", "retired fact");
  retired["valid_to"] = "2025-02-01T00:00:00+00:00";
  retired["salience"] = 1.0;
  entries.push_back(retired);
  for (int64_t budget : {0, 1, 40, 100, 333, 1000, 100000}) {
    SCOPED_TRACE(budget);
    const std::string block = select_for_injection(entries, "", budget);
    EXPECT_LE(static_cast<int64_t>(text::cp_len(block)), budget);
    EXPECT_FALSE(text::contains(block, "retired fact"));
  }
  // Highest salience first; boosted ids ahead of it; pinned first and past the budget.
  std::string block = select_for_injection(entries, "", 100000);
  EXPECT_EQ(block.rfind("\u2022 fact number 29", 0), 0u) << block;
  block = select_for_injection(entries, "", 100000, {"id3", "nope", "id1"});
  EXPECT_EQ(block.rfind("\u2022 fact number 3", 0), 0u) << block;
  EXPECT_LT(block.find("[m:id1]"), block.find("[m:id29]"));
  entries[0]["pinned"] = true;
  block = select_for_injection(entries, "CORE  ", 5);
  EXPECT_EQ(block, "CORE\n\u2022 fact number 0 [m:id0]");
}

TEST(EntryLogText, RenderViewGroupsEntries) {
  std::vector<Json> entries = {entry("a", "fact a"), entry("b", "step b"), entry("c", "pin c")};
  entries[1]["type"] = "procedural";
  entries[2]["pinned"] = true;
  const std::string view = render_view(entries);
  EXPECT_EQ(view.rfind("# Memory\n\n3 entries.\n", 0), 0u) << view;
  EXPECT_LT(view.find("## Pinned"), view.find("pin c"));
  EXPECT_LT(view.find("pin c"), view.find("## Facts"));
  EXPECT_LT(view.find("## Facts"), view.find("fact a"));
  EXPECT_LT(view.find("## Procedures"), view.find("step b"));
}

}  // namespace
}  // namespace ostrel::entrylog
