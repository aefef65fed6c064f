// Revise: the new version, what it carries over, its anchoring, refusals, failures and
// concurrent revisions of one entry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "engine/lookups.hpp"
#include "engine/memops_world.hpp"
#include "models/stub_harness.hpp"

namespace ostrel::lookups {
namespace {

using engine::testing_world::MemopsTest;

class ReviseTest : public MemopsTest {
 protected:
  // ScopedEnv guards the environment for each test, and the constructor unsets
  // OSTREL_EXTRACT_DOMAIN so a value set in the calling shell cannot reach the code under test.
  ReviseTest() { env_.unset("OSTREL_EXTRACT_DOMAIN"); }

  // Reloads the log on every call, so it sees writes made since the last call. Returns the first
  // loaded entry whose id matches exactly, or a null Json when none does.
  Json entry(const std::string& id) {
    const entrylog::Entries all = entrylog::load_entries(entrylog::jsonl_path(w.mem));
    for (const auto& e : *all) {
      if (json::get_str(e->json(), "id") == id) return e->json();
    }
    return nullptr;
  }
  // The raw log text. Refusal tests compare it before and after a call to prove that nothing was
  // appended.
  std::string log() { return testing::read_all(entrylog::jsonl_path(w.mem)); }
  // Runs git in the workspace root.
  void git(std::vector<std::string> args) {
    // The identity and signing options let commits succeed on a machine with no git identity
    // configured. Because ASSERT_EQ sits in a void helper, a failed command returns only from this
    // helper, not from the calling test.
    std::vector<std::string> argv = {"git",
                                     "-C",
                                     w.root,
                                     "-c",
                                     "user.name=T",
                                     "-c",
                                     "user.email=t@example.com",
                                     "-c",
                                     "commit.gpgsign=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    const proc::Result r = proc::run(argv, 30);
    ASSERT_EQ(r.exit_code, 0) << text::join(args, " ");
  }

  // Declared as a member so it lives as long as the fixture.
  testing::ScopedEnv env_;
};

TEST_F(ReviseTest, NewVersionCarriesTheOldEntryOverAndRetiresIt) {
  // The old entry carries a padded command, a 300-character detail, counters and a provenance
  // commit. The checks below can then tell which fields are copied, trimmed, cut or dropped.
  put("old-entry-1", "Use npm.", "2025-01-01T00:00:00+00:00",
      {{"type", "procedural"},
       {"tags", {"build", "js"}},
       {"salience", 0.3},
       {"pinned", true},
       {"provenance", {{"source", "extract"}, {"channel", "chan-a"}, {"commit", "abc"}}},
       {"subject", "package manager"},
       {"polarity", "avoid"},
       {"detail", std::string(300, 'd')},
       {"command", "  npm ci  "},
       {"helpful_count", 4},
       {"use_count", 9}});

  // An 8-character prefix is enough to name the entry. The text and the why are padded, and detail
  // and command are null, so the old ones carry over.
  const Json reply = revise(w.engine, "ws", w.root, "old-entr", "  Use the lockfile.  ", nullptr,
                            nullptr, "CI breaks otherwise. ");
  // Exactly three keys, and dumps keeps their order: ok, id, superseded.
  ASSERT_EQ(reply.size(), 3u) << json::dumps(reply);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["superseded"], "old-entry-1");
  const std::string id = reply["id"].get<std::string>();
  EXPECT_EQ(json::dumps(reply),
            R"j({"ok": true, "id": ")j" + id + R"j(", "superseded": "old-entry-1"})j");

  const Json e = entry(id);
  // The text and the why are trimmed and lose a trailing period, then are joined with the dash and
  // "because": "  Use the lockfile.  " plus "CI breaks otherwise. " gives the expected string.
  EXPECT_EQ(e["text"], "Use the lockfile \u2014 because CI breaks otherwise");
  EXPECT_EQ(e["type"], "procedural");
  EXPECT_EQ(e["tags"], Json({"build", "js"}));
  // The old 0.3 rises to 0.6, while the next test keeps an old 0.9. These expectations fit the
  // larger of the old salience and 0.6.
  EXPECT_EQ(e["salience"], 0.6);
  EXPECT_EQ(e["pinned"], true);
  EXPECT_EQ(e["supersedes"], "old-entry-1");
  // Provenance is rebuilt in the order source, domain, channel. Only the channel comes from the
  // old entry; its commit is not kept, since this workspace is no git repository.
  EXPECT_EQ(json::dumps(e["provenance"]),
            R"j({"source": "agent-tool", "domain": "dev", "channel": "chan-a"})j");
  EXPECT_EQ(e["polarity"], "avoid");
  EXPECT_EQ(e["subject"], "package manager");
  // The 300-character detail is cut to 240, and the command loses its surrounding spaces.
  EXPECT_EQ(e["detail"], std::string(240, 'd'));
  EXPECT_EQ(e["command"], "npm ci");
  // Usage counters start over on the new version.
  EXPECT_FALSE(e.contains("helpful_count"));
  EXPECT_FALSE(e.contains("use_count"));
  // The old entry gets a valid_to and leaves the current set, which now holds only the new id.
  EXPECT_NE(entry("old-entry-1")["valid_to"], nullptr);
  EXPECT_EQ(current_ids(w.mem), std::vector<std::string>{id});

  // Records in order: the new entry, the old one's invalidation by it, the pin.
  const std::vector<Json> lines = lines_of(entrylog::jsonl_path(w.mem));
  // The first line is the old entry written by put. Then come the new entry, the invalidation
  // tagged "revise:" plus the new id, and a pin record, because the old entry was pinned.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1]["id"], id);
  EXPECT_EQ(lines[2]["invalidate"], "old-entry-1");
  EXPECT_EQ(lines[2]["by"], "revise:" + id);
  EXPECT_EQ(lines[3]["pin"], id);

  // The superseded version is refused and nothing is written.
  const std::string before = log();
  // Even by its full id, the retired version is refused, so a revision cannot branch from a stale
  // entry.
  EXPECT_EQ(json::dumps(revise(w.engine, "ws", w.root, "old-entry-1", "again")),
            "{\"error\": \"not current \u2014 revise the latest version (see get)\"}");
  EXPECT_EQ(log(), before);
}

TEST_F(ReviseTest, FieldsFollowTheGivenValuesAndTheOldOnesDefaults) {
  // Each row gives the old entry's extra fields and the revise arguments (detail, command, why,
  // workspace name). It then lists the fields the new entry should have.
  struct Case {
    const char* name;
    Json old_extra;
    Json detail, command, why;
    std::string ws;
    // Wanted fields of the new entry; null: absent.
    Json text, salience, detail_out, command_out, polarity, provenance;
  } cases[] = {
      {"given empty detail and command drop them",
       {{"detail", "old detail"}, {"command", "make"}, {"salience", 0.9}, {"polarity", "prefer"}},
       "",
       "",
       nullptr,
       "ws",
       "New text.",
       0.9,
       nullptr,
       nullptr,
       nullptr,
       {{"source", "agent-tool"}, {"domain", "dev"}, {"channel", "ws"}}},
      {"given values replace and are cut",
       {{"detail", "old detail"}},
       std::string(250, 'n'),
       std::string(210, 'c'),
       "  ",
       "",
       "New text \u2014 because ",
       0.6,
       std::string(240, 'n'),
       std::string(200, 'c'),
       nullptr,
       {{"source", "agent-tool"}, {"domain", "dev"}}},
      {"no salience gives 0.6; a non-text detail is written as text",
       {{"detail", 42}},
       nullptr,
       nullptr,
       nullptr,
       "",
       "New text.",
       0.6,
       "42",
       nullptr,
       nullptr,
       {{"source", "agent-tool"}, {"domain", "dev"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A distinct id per case keeps the cases from revising each other's entries.
    const std::string old_id = "case-entry-" + std::to_string(n++);
    Json extra = c.old_extra;
    // An empty old provenance means the channel can only come from the ws argument. "ws" yields a
    // channel, while "" yields none.
    extra["provenance"] = Json::object();
    Json old = put(old_id, "old", "", extra);
    // Appending the entry again without salience gives a later record for the same id. The case
    // then sees an old entry with no salience at all.
    if (!c.old_extra.contains("salience")) {
      old.erase("salience");
      entrylog::append_entry(entrylog::jsonl_path(w.mem), old);
    }
    // Case two passes a why of two spaces. Unlike a null why, it still yields the dash and
    // "because ", followed by nothing.
    const Json reply =
        revise(w.engine, c.ws, w.root, old_id, "New text.", c.detail, c.command, c.why);
    ASSERT_TRUE(reply.contains("id")) << c.name << ": " << json::dumps(reply);
    const Json e = entry(reply["id"].get<std::string>());
    // Maps an absent key to a null Json, so "absent" compares equal to a null expectation.
    auto field = [&](const char* k) { return e.contains(k) ? e[k] : Json(); };
    EXPECT_EQ(e["text"], c.text) << c.name;
    EXPECT_EQ(e["salience"], c.salience) << c.name;
    EXPECT_EQ(field("detail"), c.detail_out) << c.name;
    EXPECT_EQ(field("command"), c.command_out) << c.name;
    // The old polarity "avoid" survives in the first test, but case one's "prefer" does not.
    EXPECT_EQ(field("polarity"), c.polarity) << c.name;
    EXPECT_EQ(json::dumps(e["provenance"]), json::dumps(c.provenance)) << c.name;
    EXPECT_FALSE(e.contains("subject")) << c.name;
  }
}

// Two ids share the prefix "abcdef12", so 8 characters are ambiguous there, while 9 are unique.
TEST_F(ReviseTest, RefusalsWriteNothing) {
  put("abcdef123456", "one");
  put("abcdef12ffff", "two");
  const std::string before = log();
  struct Case {
    const char* id;
    const char* text;
    const char* error;
  } cases[] = {
      {"abcdef1", "x", "unknown id"},   // 7 characters
      {"abcdef12", "x", "unknown id"},  // two ids share it
      {"", "x", "unknown id"},
      {"abcdef123", "   ", "empty text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(revise(w.engine, "ws", w.root, c.id, c.text, nullptr, nullptr, "a why")["error"],
              c.error)
        << c.id;
  }
  // All four refusals left the log byte for byte unchanged.
  EXPECT_EQ(log(), before);
}

TEST_F(ReviseTest, AnchorsTheNewVersionToTheWorkspaceCommit) {
  // The repository has one commit holding src/parser.py, so the path named in the new text can be
  // anchored.
  git({"init", "-q"});
  fsx::make_dirs(pathx::join(w.root, "src"));
  testing::write_all(pathx::join(w.root, "src/parser.py"), "def parse(): pass\n");
  git({"add", "src"});
  git({"commit", "-q", "-m", "parser"});
  put("anchor-me-1", "parsing is slow");

  const Json reply =
      revise(w.engine, "ws", w.root, "anchor-me-1", "the parser in src/parser.py is slow");
  const Json e = entry(reply["id"].get<std::string>());
  EXPECT_EQ(e["files"], Json({"src/parser.py"}));
  ASSERT_TRUE(e["file_state"].is_object());
  EXPECT_TRUE(e["file_state"].contains("src/parser.py"));
  // A non-empty commit shows that the workspace HEAD was recorded. The next check shows that
  // adding it still leaves "source" as the first key.
  const std::string commit = e["provenance"].value("commit", "");
  EXPECT_FALSE(commit.empty());
  EXPECT_EQ(e["provenance"].items().begin().key(), "source");
}

TEST_F(ReviseTest, AFailedAppendLeavesTheOldEntryCurrent) {
  put("keep-me-123", "still true");
  const std::string jp = entrylog::jsonl_path(w.mem);
  // A file-size limit at the log's size makes the next append fail (EFBIG), for root too.
  struct rlimit saved {};
  // The saved limit is restored before any later assertion runs. An ASSERT that fails while the
  // cap is in place would otherwise leave it for the rest of the suite.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which terminates the process by default. Ignoring it
  // makes the write fail with EFBIG instead.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit capped = saved;
  // The cap is the log's current size, so any byte appended exceeds it.
  capped.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(jp));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
  const Json reply = revise(w.engine, "ws", w.root, "keep-me-123", "a new text");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  // The reply carries only the error. The old entry is still the only current one, and the log
  // still has just its single line, so no invalidation was written without its successor.
  ASSERT_EQ(reply.size(), 1u) << json::dumps(reply);
  EXPECT_TRUE(reply["error"].get<std::string>().starts_with("revision not stored")) << reply;
  EXPECT_EQ(current_ids(w.mem), std::vector<std::string>{"keep-me-123"});
  EXPECT_EQ(lines_of(jp).size(), 1u);
  // Once the log can grow again the same revision goes through.
  EXPECT_EQ(revise(w.engine, "ws", w.root, "keep-me-123", "a new text")["ok"], true);
}

TEST_F(ReviseTest, ConcurrentRevisionsOfOneEntryGiveOneSuccessor) {
  // The test runs 5 rounds of 8 threads, and each round contests a fresh entry.
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    const std::string id = "contested-" + std::to_string(round);
    put(id, "original");
    // The counter is a start barrier: each thread spins until all 8 have arrived, so the revise
    // calls overlap as much as possible.
    std::atomic<int> go{0};
    // Pre-sized so each thread writes only its own slot, and the vector never reallocates while
    // the threads run.
    std::vector<Json> replies(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++go;
        while (go.load() < kThreads) std::this_thread::yield();
        replies[t] = revise(w.engine, "ws", w.root, id, "version " + std::to_string(t));
      });
    }
    for (std::thread& t : threads) t.join();
    // Exactly one revise per round may win. Every loser must get the same "not current" error as a
    // sequential revise of a retired entry.
    int ok = 0;
    for (const Json& r : replies) {
      if (r.contains("ok")) {
        ++ok;
      } else {
        EXPECT_EQ(r["error"], "not current \u2014 revise the latest version (see get)");
      }
    }
    EXPECT_EQ(ok, 1) << id;
  }
  // One current version per contested entry.
  EXPECT_EQ(current_ids(w.mem).size(), 5u);
}

TEST_F(ReviseTest, AutomaticFeedbackRevisesThroughTheBoundHook) {
  put("hooked-entry", "deploys use ftp");
  // The engine binds a revise function into the retriever's hooks. The test fails early if that
  // slot is empty.
  ASSERT_TRUE(w.engine.retriever().hooks.revise);
  const Json reply =
      w.engine.retriever().hooks.revise("ws", w.root, "hooked-entry", "deploys use rsync", "seen");
  EXPECT_EQ(entry(reply["id"].get<std::string>())["text"], "deploys use rsync \u2014 because seen");
  // A second hook call on the entry that was just retired throws runtime_error instead of
  // returning an error object.
  EXPECT_THROW(w.engine.retriever().hooks.revise("ws", w.root, "hooked-entry", "again", ""),
               std::runtime_error);
}

}  // namespace
}  // namespace ostrel::lookups
