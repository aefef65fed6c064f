// Hard erase and the JSON-lines rewrite under it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <thread>

#include "core/fsx.hpp"
#include "core/pathx.hpp"
#include "engine/memops.hpp"
#include "engine/memops_world.hpp"
#include "models/stub_harness.hpp"
#include "stores/embedbank.hpp"
#include "stores/factweb.hpp"
#include "support/frozen_file.hpp"

namespace ostrel::engine {
namespace {

using testing_world::MemopsTest;

// The id that the erase tests remove. copy_fixture also gives it a cache vector, and each test
// then checks that no file still holds it.
constexpr const char* kErased = "e1e1e1e1e1e1";

// A fixture that seeds the memory directory from fixture logs on disk. Its helpers split files
// into records so that live files can be compared with fixture records one record at a time.
class EraseTest : public MemopsTest {
 protected:
  // Overwrites the four logs in w.mem with the fixture copies. It then appends two embedding rows,
  // so the cache holds both the id to erase and an id that must survive.
  void copy_fixture() {
    for (const char* name : {"memory.jsonl", "uses.jsonl", "graph.jsonl", "assoc.jsonl"}) {
      testing::write_all(
          pathx::join(w.mem, name),
          testing::read_all(testing::fixture_path(std::string("engine/memops/") + name)));
    }
    // Two-dimensional vectors. The cache test below breaks this by storing a dim of 7 in the meta
    // file.
    std::vector<embedbank::EmbedPair> rows = {{kErased, {1.0, 0.0}}, {"0123456789ab", {0.0, 1.0}}};
    embedbank::append_embed_vectors(w.mem, rows);
  }
  // Returns the original fixture records, which the tests use to build the contents expected after
  // an erase.
  static std::vector<std::string> fixture_lines(const char* name) {
    return lines(testing::fixture_path(std::string("engine/memops/") + name));
  }
  // Fixture files and live files go through the same text::split_records call, so the expected and
  // actual vectors compare record for record.
  static std::vector<std::string> lines(const std::string& path) {
    const std::string data = testing::read_all(path);
    std::vector<std::string> out;
    for (std::string_view l : text::split_records(data)) out.emplace_back(l);
    return out;
  }
};

// One erase must strip the id from the entry log, uses log, graph, association log, vector cache
// and rendered view, while every other record stays byte-identical.
TEST_F(EraseTest, EveryTraceOfTheEntryGoesAndEverythingElseStays) {
  copy_fixture();
  const auto mem = fixture_lines("memory.jsonl");
  // done() means no file was left holding a trace.
  ASSERT_TRUE(w.engine.erase("ws", w.root, kErased).done());

  // Record 9 of the fixture is expected to survive with its supersedes field set to null. The
  // expected line is that record re-serialized with json::dumps.
  Json successor = *json::loads(mem[9]);
  successor["supersedes"] = nullptr;
  // Only records 6 and 11 stay unchanged, with the edited successor between them.
  EXPECT_EQ(lines(entrylog::jsonl_path(w.mem)),
            (std::vector<std::string>{mem[6], json::dumps(successor), mem[11]}));
  // Of the uses log, only record 2 is expected to remain.
  EXPECT_EQ(lines(entrylog::uses_path(w.mem)),
            std::vector<std::string>{fixture_lines("uses.jsonl")[2]});
  const auto graph = fixture_lines("graph.jsonl");
  // Only graph records 1 and 2 are expected to remain.
  EXPECT_EQ(lines(factweb::graph_path(w.mem)), (std::vector<std::string>{graph[1], graph[2]}));
  const auto assoc = fixture_lines("assoc.jsonl");
  // The first two expected association lines are written out literally instead of copied from the
  // fixture, so erase is expected to rewrite those records. Records 3 and 4 pass through
  // unchanged.
  EXPECT_EQ(lines(entrylog::assoc_path(w.mem)),
            (std::vector<std::string>{
                R"({"co": ["0123456789ab", "5ucce55or001"], "at": "2026-01-02T00:00:00+00:00"})",
                R"({"co": ["0123456789ab", "5ucce55or001"], "at": "2026-01-02T00:00:00+00:00"})",
                assoc[3], assoc[4]}));
  // The erased vector is gone, but the other row appended by copy_fixture is kept.
  const auto cache = embedbank::load_embed_cache(w.mem);
  EXPECT_FALSE(cache->contains(kErased));
  EXPECT_TRUE(cache->contains("0123456789ab"));
  // The view is checked by substring: it must name the successor id and must no longer contain the
  // erased one.
  const std::string view = testing::read_all(entrylog::view_path(w.mem));
  EXPECT_NE(view.find("[m:5ucce55or001]"), std::string::npos);
  EXPECT_EQ(view.find(kErased), std::string::npos);

  // Gone for good: a second erase finds nothing.
  EXPECT_FALSE(w.engine.erase("ws", w.root, kErased).found);
}

// Refs that are not exact ids find nothing. Erasing the sole entry must work even when the side
// logs do not exist.
TEST_F(EraseTest, PrefixesUnknownIdsAndTheOnlyEntry) {
  put("abcdef123456", "the only one");
  // An 8-character prefix is not enough for erase, although resolve_id in memops_test accepts
  // unique prefixes of eight or more.
  EXPECT_FALSE(w.engine.erase("ws", w.root, "abcdef12").found);
  EXPECT_FALSE(w.engine.erase("ws", w.root, "nothing").found);
  EXPECT_FALSE(w.engine.erase("ws", w.root, "").found);
  // No uses log, graph or association log: skipped without a word.
  ASSERT_TRUE(w.engine.erase("ws", w.root, "abcdef123456").done());
  // Erasing the only entry leaves the entry log empty but present, and the view equals the render
  // of an empty entry list.
  EXPECT_EQ(testing::read_all(entrylog::jsonl_path(w.mem)), "");
  EXPECT_EQ(testing::read_all(entrylog::view_path(w.mem)),
            entrylog::render_view(std::vector<Json>{}));
  // Erase must not create a uses log that was absent.
  EXPECT_FALSE(pathx::exists(entrylog::uses_path(w.mem)));
}

// A file that cannot be cleaned keeps its trace and is named, and the rest is cleaned;
// once it can be written, a repeated erase finishes the cleaning although the entry log
// no longer holds the id, and a third finds nothing.
TEST_F(EraseTest, ATraceLeftBehindIsNamedAndARepeatedEraseFinishesIt) {
  // One case per side file that can refuse to be cleaned.
  struct Case {
    const char* name;
    std::string path;  // the file that keeps a trace
    std::string diag;  // its stderr line names it so
  };
  // diag is the wording expected after "could not clean the" in the stderr line.
  const Case cases[] = {
      {"uses log", entrylog::uses_path(w.mem), "uses log"},
      {"association log", entrylog::assoc_path(w.mem), "association log"},
      // A cache whose stored dim no longer fits its loaded rows is left alone.
      {"embedding cache", embedbank::embed_cache_path(w.mem), "embedding cache"},
  };
  // Each pass rebuilds the memory directory from scratch, so a trace or a frozen file from one
  // case cannot leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(w.mem);
    fsx::make_dirs(w.mem);
    copy_fixture();
    // The meta contents are saved so they can be restored once the cache should become cleanable
    // again.
    const std::string meta = pathx::join(w.mem, "embeddings.meta.json");
    const std::string meta_before = testing::read_all(meta);
    std::optional<testing::FrozenFile> refused;
    // The cache is made to refuse by storing a dim of 7, which does not fit its two-dimensional
    // rows. The logs are made to refuse by freezing them instead.
    if (c.path == embedbank::embed_cache_path(w.mem)) {
      // Checked before the meta is changed, so the trace is known to exist before erase runs.
      ASSERT_TRUE(embedbank::load_embed_cache(w.mem)->contains(kErased));
      testing::write_all(meta, "{\"dim\": 7}");
    } else {
      // If the platform cannot freeze files, the case is skipped with a note rather than failed.
      refused.emplace(c.path);
      if (!refused->held()) {
        std::cout << "[  NOTE    ] " << c.name << " skipped: files cannot be frozen here\n";
        continue;
      }
    }
    // For the cache, the trace is judged by loading it. For the logs, a raw substring search for
    // the id is enough.
    const auto has_trace = [&] {
      return c.path == embedbank::embed_cache_path(w.mem)
                 ? embedbank::load_embed_cache(w.mem)->contains(kErased)
                 : testing::read_all(c.path).find(kErased) != std::string::npos;
    };

    ::testing::internal::CaptureStderr();
    // Capturing stderr around just this call makes err hold only this erase's diagnostics.
    const EraseOutcome first = w.engine.erase("ws", w.root, kErased);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(first.found);
    EXPECT_FALSE(first.done());
    // found but not done: left must name exactly the one refusing path.
    EXPECT_EQ(first.left, std::vector<std::string>{c.path});
    EXPECT_NE(err.find("erase: could not clean the " + c.diag + " of " + w.mem), std::string::npos)
        << err;
    // A single newline proves that only the refusing file was reported.
    EXPECT_EQ(text::count(err, "\n"), 1u) << err;
    EXPECT_TRUE(has_trace());
    // Everything else is clean.
    EXPECT_EQ(lines(entrylog::jsonl_path(w.mem)).size(), 3u);
    EXPECT_EQ(lines(factweb::graph_path(w.mem)).size(), 2u);

    // The file still refuses: the retry says so again.
    EXPECT_EQ(w.engine.erase("ws", w.root, kErased).left, std::vector<std::string>{c.path});

    // The file is made writable again. The entry log no longer holds the id, yet this erase must
    // still find and clean the leftover trace.
    if (refused) refused->release();
    testing::write_all(meta, meta_before);
    const EraseOutcome second = w.engine.erase("ws", w.root, kErased);
    EXPECT_TRUE(second.done()) << ::testing::PrintToString(second.left);
    EXPECT_FALSE(has_trace());
    EXPECT_EQ(lines(entrylog::uses_path(w.mem)),
              std::vector<std::string>{fixture_lines("uses.jsonl")[2]});
    EXPECT_EQ(testing::read_all(entrylog::assoc_path(w.mem)).find(kErased), std::string::npos);
    // After a complete clean, a third erase reports not found.
    EXPECT_FALSE(w.engine.erase("ws", w.root, kErased).found);
  }
}

// The entry log is parsed before anything is written. A record that is a JSON array makes erase
// throw, and the log must stay byte-identical.
TEST_F(EraseTest, AnEntryLogLineThatIsNoObjectStopsEraseBeforeAnyWrite) {
  put("abcdef123456", "kept");
  entrylog::append_raw(entrylog::jsonl_path(w.mem), Json::array({1, 2}));
  const std::string before = testing::read_all(entrylog::jsonl_path(w.mem));
  EXPECT_THROW(w.engine.erase("ws", w.root, "abcdef123456"), std::runtime_error);
  EXPECT_EQ(testing::read_all(entrylog::jsonl_path(w.mem)), before);
}

TEST_F(EraseTest, RewriteFiltersATornLastLineAndSkipsAMissingFile) {
  const std::string path = pathx::join(w.mem, "some.jsonl");
  // With a missing file, rewrite_jsonl returns false and must not create the file.
  EXPECT_FALSE(w.engine.ops().rewrite_jsonl(
      w.mem, path, [](std::string_view l) { return std::optional<std::string>(l); }));
  EXPECT_FALSE(pathx::exists(path));
  // The first line ends in CRLF and the last line has no newline.
  testing::write_all(path, "{\"a\": 1}\r\n{\"b\": 2}\n{\"c\": 3}");
  ASSERT_TRUE(w.engine.ops().rewrite_jsonl(w.mem, path, [](std::string_view l) {
    return l == "{\"b\": 2}" ? std::nullopt : std::optional<std::string>(l);
  }));
  // The CR is dropped, the rejected record is removed, and the unterminated last line is kept and
  // ends with a newline.
  EXPECT_EQ(testing::read_all(path), "{\"a\": 1}\n{\"c\": 3}\n");
}

// Other writers append to every file while entries are erased one after another: each
// line they wrote is still there, and only the erased entries are gone.
TEST_F(EraseTest, ConcurrentAppendsSurviveErases) {
  const std::string jp = entrylog::jsonl_path(w.mem);
  const std::string gp = factweb::graph_path(w.mem);
  // Each doomed id gets an entry, a use, an association triple and a graph edge, so every file has
  // something to erase.
  constexpr int kDoomed = 12;
  for (int i = 0; i < kDoomed; ++i) {
    const std::string id = "doomed" + std::to_string(100000 + i);
    put(id, "doomed " + std::to_string(i));
    entrylog::append_use(jp, id);
    // The triple also names "keeper" and "other". The final check expects one "other" per doomed
    // id, so those pairs must outlive the erase.
    entrylog::append_assoc(entrylog::assoc_path(w.mem), {id, "keeper", "other"});
    factweb::append_edge(gp, factweb::new_edge("a" + std::to_string(i), "r", "b", id));
  }
  // done tells the writer that erasing has ended. written counts the completed rounds, so the
  // checks know how many fresh records must exist.
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    // Bounded: each erase rereads what was appended, so an unbounded writer makes a slow
    // (sanitized) run quadratic; 400 appends still overlap every erase.
    for (int i = 0; (!done.load() || i < 50) && i < 400; ++i) {
      const std::string id = "fresh" + std::to_string(1000000 + i);
      put(id, "fresh " + std::to_string(i));
      entrylog::append_use(jp, id);
      entrylog::append_assoc(entrylog::assoc_path(w.mem), {id, "keeper"});
      factweb::append_edge(gp, factweb::new_edge("f" + std::to_string(i), "r", "g", id));
      // Stored only after all four appends of round i, so every counted round is complete on disk.
      written = i + 1;
    }
  });
  for (int i = 0; i < kDoomed; ++i) {
    EXPECT_TRUE(w.engine.erase("ws", w.root, "doomed" + std::to_string(100000 + i)).done());
  }
  done = true;
  writer.join();

  std::set<std::string> ids;
  for (const std::string& id : current_ids(w.mem)) ids.insert(id);
  // The current ids must be exactly the fresh ones: no doomed id remains, and no concurrently
  // appended entry was lost.
  ASSERT_EQ(ids.size(), static_cast<size_t>(written.load()));
  for (int i = 0; i < written; ++i) EXPECT_TRUE(ids.count("fresh" + std::to_string(1000000 + i)));
  const std::string uses = testing::read_all(entrylog::uses_path(w.mem));
  const std::string assoc = testing::read_all(entrylog::assoc_path(w.mem));
  // Each round writes "fresh" once into each log, so the count must equal written.
  EXPECT_EQ(text::count(uses, "fresh"), static_cast<size_t>(written.load()));
  EXPECT_EQ(text::count(assoc, "fresh"), static_cast<size_t>(written.load()));
  EXPECT_EQ(text::count(assoc, "doomed"), 0u);
  EXPECT_EQ(text::count(assoc, "\"other\""), static_cast<size_t>(kDoomed));  // kept pairs
  const auto edges = factweb::load_graph(gp);
  // Every doomed edge is gone and every fresh edge stays.
  EXPECT_EQ(edges.size(), static_cast<size_t>(written.load()));
}

// An id written again after its erase is an entry like any other: its records are kept.
TEST_F(EraseTest, AnIdWrittenAgainAfterItsEraseIsRecordedAgain) {
  put("abcdef123456", "first life");
  // The first life is fully erased before the same id is written again.
  ASSERT_TRUE(w.engine.erase("ws", w.root, "abcdef123456").done());
  put("abcdef123456", "second life");
  EXPECT_TRUE(w.engine.pin("ws", w.root, "abcdef123456", true));
  // Recording a use for the reborn id must reach the uses log, so a past erase does not block the
  // id.
  w.engine.retriever().record_uses(w.engine.retriever().load_all(w.root, "project").entries,
                                   {"abcdef123456"});
  EXPECT_NE(testing::read_all(entrylog::uses_path(w.mem)).find("abcdef123456"), std::string::npos);
  const auto entries = lines_of(entrylog::jsonl_path(w.mem));
  // Two records: the second life's entry and the pin record. Nothing of the first life survives.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["pin"], "abcdef123456");
}

// Retrievals that loaded the entries before an erase record uses, associations and
// fresh vectors after it: none of those writes may bring an erased id back.
TEST_F(EraseTest, ConcurrentRetrievalsLeaveNoTraceOfErasedEntries) {
  // All 24 entries contain "auth", so every retrieval touches them. The first 12 are erased while
  // readers run.
  constexpr int kEntries = 24;
  constexpr int kDoomed = 12;
  for (int i = 0; i < kEntries; ++i) {
    put("entry" + std::to_string(100000 + i), "auth note " + std::to_string(i) + " auth");
  }
  // A warm-up retrieval must match, so the readers have entries to load and record.
  ASSERT_FALSE(w.engine.retriever().retrieve("ws", w.root, "auth").empty());
  std::atomic<bool> done{false};
  std::atomic<int> runs{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // Three readers retrieve in a loop until done, counting completed runs.
    readers.emplace_back([&] {
      while (!done.load()) {
        (void)w.engine.retriever().retrieve("ws", w.root, "auth note");
        ++runs;
      }
    });
  }
  std::vector<std::string> erased;
  for (int i = 0; i < kDoomed; ++i) {
    // Each erase lands among running retrievals.
    const int seen = runs.load();
    ASSERT_TRUE(testing::wait_until([&] { return runs.load() >= seen + 2; }, 20));
    erased.push_back("entry" + std::to_string(100000 + i));
    EXPECT_TRUE(w.engine.erase("ws", w.root, erased.back()).done());
  }
  done = true;
  for (std::thread& t : readers) t.join();

  const std::string entries = testing::read_all(entrylog::jsonl_path(w.mem));
  const std::string uses = testing::read_all(entrylog::uses_path(w.mem));
  const std::string assoc = testing::read_all(entrylog::assoc_path(w.mem));
  // The embedding id list is checked alongside the loaded cache, since either could bring back an
  // erased id.
  const std::string ids = testing::read_all(embedbank::embed_ids_path(w.mem));
  const auto cache = embedbank::load_embed_cache(w.mem);
  for (const std::string& id : erased) {
    EXPECT_EQ(entries.find(id), std::string::npos) << id;
    EXPECT_EQ(uses.find(id), std::string::npos) << id;
    EXPECT_EQ(assoc.find(id), std::string::npos) << id;
    EXPECT_EQ(ids.find(id), std::string::npos) << id;
    EXPECT_FALSE(cache->contains(id)) << id;
  }
  // The entries that stay are still used and embedded.
  EXPECT_NE(uses.find("entry" + std::to_string(100000 + kEntries - 1)), std::string::npos);
  EXPECT_TRUE(cache->contains("entry" + std::to_string(100000 + kEntries - 1)));
}

}  // namespace
}  // namespace ostrel::engine
