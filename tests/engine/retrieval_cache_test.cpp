// Entry loading and its cache, entry vectors over the embedding cache, similarity, fast
// ranking, association and fact-graph boosts.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <tuple>

#include "core/pathx.hpp"
#include "engine/retrieval.hpp"
#include "engine/retrieval_world.hpp"
#include "stores/factweb.hpp"

namespace ostrel::engine {
namespace {

using testing_world::lowered_text;
using testing_world::World;

// Two loads of an unchanged workspace return the very same shared entry objects. After an append,
// only the new line is added and the older entries stay shared. fresh=true bypasses the cache for
// one call without replacing it.
TEST(LoadAll, UnchangedLogsAreServedFromTheCacheAndAGrownLogReloads) {
  World w;
  testing::write_all(entrylog::core_path(w.mem), "Project core");
  const std::string user = entrylog::user_memory_dir();
  fsx::make_dirs(user);
  testing::write_all(entrylog::core_path(user), "User core");
  w.add("first");
  Retriever& r = w.engine.retriever();
  Loaded a = r.load_all(w.root, "project");
  Loaded b = r.load_all(w.root, "project");
  // The project core comes first, then the user core, joined by a blank line.
  EXPECT_EQ(a.core, "Project core\n\nUser core");
  ASSERT_EQ(a.entries.size(), b.entries.size());
  EXPECT_EQ(a.entries[0].get(), b.entries[0].get());  // the very same shared entry
  // Each loaded entry is stamped with its scope and the memory directory it was read from.
  EXPECT_EQ((a.entries[0]->json())["_scope"], "project");
  EXPECT_EQ((a.entries[0]->json())["_dir"], w.mem);

  w.add("second");
  Loaded c = r.load_all(w.root, "project");
  ASSERT_EQ(c.entries.size(), a.entries.size() + 1);
  EXPECT_EQ(c.entries[0].get(), a.entries[0].get());  // unchanged entries keep their copy
  EXPECT_EQ((c.entries.back()->json())["_dir"], w.mem);

  // A fresh load builds new objects, yet the next cached load still hands back the earlier copy.
  // The fresh result therefore never replaces what the cache holds.
  Loaded fresh = r.load_all(w.root, "project", /*fresh=*/true);
  EXPECT_NE(fresh.entries[0].get(), c.entries[0].get());
  EXPECT_EQ(r.load_all(w.root, "project").entries[0].get(), c.entries[0].get());
  // Removes the user core written above so it does not carry into later loads.
  fsx::remove_file(entrylog::core_path(user));
  // With all three arguments empty, the reader reference falls back to "project".
  EXPECT_EQ(Retriever::reader_ref("", "", ""), "project");
}

TEST(EntryVectors, MissingVectorsAreEmbeddedInBatchesAndStoredOncePerDirectory) {
  World w;
  std::vector<size_t> batches;
  w.engine.models().embedder = [&](const std::vector<std::string>& texts) {
    batches.push_back(texts.size());
    std::vector<std::vector<double>> out;
    for (const std::string& t : texts) out.push_back(testing_world::keyword_vector(t));
    return std::optional(out);
  };
  for (int i = 0; i < 300; ++i) w.add("auth note " + std::to_string(i));
  Retriever& r = w.engine.retriever();
  const EntryList entries = r.load_all(w.root, "project").entries;
  const VectorMap vecs = r.entry_vectors(w.engine.models().ensure_embedder(), entries);
  // Batches hold at most 128 texts, so 300 missing vectors go as 128 + 128 + 44.
  EXPECT_EQ(batches, (std::vector<size_t>{128, 128, 44}));
  EXPECT_EQ(vecs.size(), 300u);
  // All 300 vectors are written to the directory's embedding cache file.
  EXPECT_EQ(embedbank::load_embed_cache(w.mem)->size(), 300u);
  // Stored now: a second call asks the model for nothing.
  batches.clear();
  // On the second call every id is found in the stored cache, so the embedder is not called at
  // all.
  EXPECT_EQ(r.entry_vectors(w.engine.models().ensure_embedder(), entries).size(), 300u);
  EXPECT_TRUE(batches.empty());
}

// A directory whose cache cannot be written (a read-only workspace; here a directory
// stands where a cache file goes, which stops root as well) still gets its vectors, from
// memory after the first call: the model is not asked again and the log says so once.
TEST(EntryVectors, ACacheThatCannotBeWrittenIsServedFromMemory) {
  // Each pass blocks a different one of the two cache files by making a directory at its path.
  for (const char* blocked : {"embeddings.meta.json", "embeddings.f32"}) {
    World w;
    size_t asked = 0;
    w.engine.models().embedder = [&](const std::vector<std::string>& texts) {
      asked += texts.size();
      std::vector<std::vector<double>> out;
      for (const std::string& t : texts) out.push_back(testing_world::keyword_vector(t));
      return std::optional(out);
    };
    for (int i = 0; i < 3; ++i) w.add("auth note " + std::to_string(i));
    // When the vector file is the one blocked, a readable meta file of dimension 5 is put in place
    // first. Only the vector file then stands in the way.
    if (std::string_view(blocked) == "embeddings.f32") {
      testing::write_all(embedbank::embed_meta_path(w.mem), R"({"dim": 5, "dtype": "float32"})");
    }
    fsx::make_dirs(pathx::join(w.mem, blocked));
    Retriever& r = w.engine.retriever();
    const EntryList entries = r.load_all(w.root, "project").entries;
    ::testing::internal::CaptureStderr();
    const VectorMap first = r.entry_vectors(w.engine.models().ensure_embedder(), entries);
    const VectorMap again = r.entry_vectors(w.engine.models().ensure_embedder(), entries);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first.size(), 3u) << blocked;
    ASSERT_EQ(again.size(), 3u) << blocked;
    // Three texts are asked for exactly once. The second call is served from memory, not from the
    // model.
    EXPECT_EQ(asked, 3u) << blocked;
    // The vector kept in memory equals what the embedder returned for the first entry, narrowed to
    // float.
    const std::vector<float> want = {1.0f, 0.0f, 0.0f, 0.0f, 0.05f};
    const auto got = again.find(json::get_str(entries[0]->json(), "id"))->vec;
    EXPECT_EQ(std::vector<float>(got.begin(), got.end()), want) << blocked;
    // Two calls on an unwritable directory still log the warning only once.
    EXPECT_EQ(text::count(err, "embedding cache of " + w.mem + " cannot be written"), 1u) << err;
  }
}

TEST(EntryVectors, FailedBatchIsSkippedAndEntriesWithoutDirectoryAreNeverStored) {
  World w;
  int call = 0;
  w.engine.models().embedder = [&](const std::vector<std::string>& texts) {
    std::vector<std::vector<double>> out;
    // An empty answer counts as a failure of the whole batch. The first batch of 128 texts is
    // skipped and retried on a later retrieval.
    if (call++ == 0) return std::optional(out);  // the first batch fails
    for (const std::string& t : texts) out.push_back(testing_world::keyword_vector(t));
    return std::optional(out);
  };
  for (int i = 0; i < 130; ++i) w.add("cache note " + std::to_string(i));
  EntryList entries = w.engine.retriever().load_all(w.root, "project").entries;
  // An entry built straight from JSON has no directory marks, so its vector can be computed but
  // has nowhere to be stored.
  entries.push_back(entrylog::Entry::from_json(Json::object({{"id", "loose"}, {"text", "auth"}})));
  ::testing::internal::CaptureStderr();
  const VectorMap vecs =
      w.engine.retriever().entry_vectors(w.engine.models().ensure_embedder(), entries);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ostrel-memory: embed batch failed (128 texts) — retrying next retrieval"),
            std::string::npos);
  // 130 logged entries plus the loose one make 131 texts. The first 128 fail, and the second batch
  // holds the last two logged entries and the loose one, 3 in all.
  EXPECT_EQ(vecs.size(), 3u);  // two of the second batch and the loose entry
  EXPECT_TRUE(vecs.contains("loose"));
  // Only the two logged entries reach the cache file. The loose entry is kept in the result but
  // never stored.
  EXPECT_EQ(embedbank::load_embed_cache(w.mem)->size(), 2u);
}

TEST(BulkSims, CosineClippedAtZeroAndZeroForMismatchedOrMissingVectors) {
  World w;
  const std::string pos = w.add("auth");
  const std::string zero = w.add("zero");
  Retriever& r = w.engine.retriever();
  EntryList entries = r.load_all(w.root, "project").entries;
  VectorMap vecs;
  // put_fresh sets vectors directly, without the embedder, so the similarities are known exactly.
  vecs.put_fresh(pos, {1.0f, 0.0f, 0.0f});
  vecs.put_fresh(zero, {0.0f, 0.0f, 0.0f});
  const std::vector<double> q = {1.0, 0.0, 0.0};
  SimMap sims = r.bulk_sims(q, entries, vecs);
  EXPECT_DOUBLE_EQ(sims.at(pos), 1.0);
  // A zero-length stored vector scores 0.0 instead of dividing by a zero norm.
  EXPECT_EQ(sims.at(zero), 0.0);
  // A cosine of -1 is clipped up to 0, and a zero query vector also scores 0.
  EXPECT_EQ(r.bulk_sims(std::vector<double>{-1.0, 0.0, 0.0}, entries, vecs).at(pos), 0.0);
  EXPECT_EQ(r.bulk_sims(std::vector<double>{0.0, 0.0, 0.0}, entries, vecs).at(pos), 0.0);
  // Another model's dimension never fails the call; the vector scores 0.0.
  EXPECT_EQ(r.bulk_sims(std::vector<double>{1.0, 0.0}, entries, vecs).at(pos), 0.0);
  VectorMap none;
  // With no vectors at all the map is empty. Entries without a vector get no key rather than a 0.
  EXPECT_TRUE(r.bulk_sims(q, entries, none).empty());
}

TEST(BulkSims, AStoreSplitOverThreadsScoresEachEntryAsAlone) {
  // Big enough (1,030 x 8,192) for the similarities to be shared between threads.
  constexpr size_t kDim = 8192;
  World w;
  Retriever& r = w.engine.retriever();
  EntryList entries;
  VectorMap vecs;
  std::vector<float> v(kDim);
  for (int i = 0; i < 1030; ++i) {
    entries.push_back(entrylog::Entry::from_json(Json{{"id", "e" + std::to_string(i)}}));
    // Components are deterministic, differ per entry, and lie in -50..50, so every vector is
    // distinct and nonzero.
    for (size_t k = 0; k < kDim; ++k) v[k] = static_cast<float>((i * 31 + k * 17) % 101) - 50.0f;
    vecs.put_fresh("e" + std::to_string(i), v);
  }
  std::vector<double> q(kDim);
  for (size_t k = 0; k < kDim; ++k) q[k] = static_cast<double>((k * 7) % 13) - 6.0;
  const SimMap all = r.bulk_sims(q, entries, vecs);
  ASSERT_EQ(all.size(), entries.size());
  for (const EntryPtr& e : entries) {
    const std::string id = json::get_str(e->json(), "id");
    // Exact equality: scoring an entry on its own must give the same bits as the threaded run over
    // all 1,030 entries.
    EXPECT_EQ(all.at(id), r.bulk_sims(q, EntryList{e}, vecs).at(id)) << id;
  }
}

TEST(BulkSims, CachedRowsScoreAsTheirCosine) {
  World w;
  for (const char* t : {"auth", "auth cache", "deploy parser", "cache"}) w.add(t);
  Retriever& r = w.engine.retriever();
  const EntryList entries = r.load_all(w.root, "project").entries;
  // The first call embeds and stores the rows. The second reads them back, which the next line
  // confirms through the set cache pointer.
  const VectorMap vecs = r.entry_vectors(w.engine.models().ensure_embedder(), entries);  // stored
  const VectorMap cached = r.entry_vectors(w.engine.models().ensure_embedder(), entries);
  ASSERT_NE(cached.find(json::get_str(entries[0]->json(), "id"))->cache, nullptr);
  const std::vector<double> q = testing_world::keyword_vector("auth cache");
  const SimMap sims = r.bulk_sims(q, entries, cached);
  for (const EntryPtr& e : entries) {
    const auto v = testing_world::keyword_vector(json::get_str(e->json(), "text"));
    // A cached float row must score within 1e-6 of the double cosine of the same keyword vectors,
    // clipped at zero.
    EXPECT_NEAR(sims.at(json::get_str(e->json(), "id")), std::max(0.0, scoring::cosine(v, q)),
                1e-6);
  }
}

TEST(EntryVectors, ChangeOfEmbeddingModelResetsTheCacheAndReembedsInTheBackground) {
  World w;
  for (int i = 0; i < 5; ++i) w.add("auth note " + std::to_string(i));
  Retriever& r = w.engine.retriever();
  // The first retrieval embeds all five entries and stores a 5-dimensional cache.
  ASSERT_TRUE(r.candidates_for_query("ws1", w.root, "auth").ranked);
  ASSERT_EQ(embedbank::load_embed_cache(w.mem)->dim, 5u);
  // The new model answers with 7 components.
  w.engine.models().embedder = [](const std::vector<std::string>& texts) {
    std::vector<std::vector<double>> out;
    for (const std::string& t : texts) {
      auto v = testing_world::keyword_vector(t);
      v.resize(7, 0.5);
      out.push_back(v);
    }
    return std::optional(out);
  };
  ::testing::internal::CaptureStderr();
  // The dimension change is logged as 5 -> 7, and this retrieval still returns a ranking.
  auto cs = r.candidates_for_query("ws1", w.root, "auth");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("embedding dimension of " + w.mem + " changed (5 -> 7)"), std::string::npos)
      << err;
  ASSERT_TRUE(cs.ranked);
  // Later retrievals append what the background made; bounded wait.
  for (int i = 0; i < 500 && embedbank::load_embed_cache(w.mem)->size() < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r.candidates_for_query("ws1", w.root, "auth");
  }
  auto cache = embedbank::load_embed_cache(w.mem);
  EXPECT_EQ(cache->size(), 5u);
  EXPECT_EQ(cache->dim, 7u);
}

TEST(RankFast, ArrayRoadMatchesTheScoringRanking) {
  World w;
  const auto now = scoring::parse_ts_text("2026-03-10T12:00:00+00:00");
  EntryList entries;
  SimMap sem;
  for (int i = 0; i < 300; ++i) {
    // Fields vary with i to mix missing, future, null and odd values. Every fifth entry lacks
    // created_at and every seventh starts after now. Salience is 0.3, null or absent, and some
    // types are procedural or unknown. Only i == 77 is pinned, and a third of the ids have no
    // semantic score.
    Json e = Json::object({{"id", "e" + std::to_string(i)}});
    if (i % 5)
      e["created_at"] =
          "2026-0" + std::to_string(1 + i % 3) + "-0" + std::to_string(1 + i % 9) + "T00:00:00";
    if (i % 7 == 0) e["valid_from"] = "2026-03-10T13:00:00+00:00";  // later than now
    if (i % 4) e["salience"] = (i % 4 == 1) ? Json(0.3) : Json(nullptr);
    if (i % 6 == 0) e["type"] = i % 12 ? "procedural" : "unknown";
    if (i == 77) e["pinned"] = true;
    if (i % 3) sem["e" + std::to_string(i)] = (i % 10) / 10.0;
    entries.push_back(entrylog::Entry::from_json(e));
  }
  // Prefixes of 255, 256 and 300 entries are each compared with scoring::rank_entries. The order
  // must match exactly and each score within 1e-9.
  for (size_t n : {255u, 256u, 300u}) {
    EntryList part(entries.begin(), entries.begin() + n);
    std::vector<const Json*> ptrs;
    for (const EntryPtr& e : part) ptrs.push_back(&e->json());
    const auto want = scoring::rank_entries(
        ptrs, std::unordered_map<std::string, double>(sem.begin(), sem.end()), now);
    const Ranked got = w.engine.retriever().rank_fast(part, sem, now);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // Entries are matched by the address of their JSON, so both rankings must point at the same
      // entry, not at a copy.
      EXPECT_EQ(&got[i].entry->json(), want[i].entry) << n << " at " << i;
      EXPECT_NEAR(got[i].score, want[i].score, 1e-9);
    }
    // e77, the only pinned entry, comes first at every size.
    EXPECT_EQ(json::get_str(got[0].entry->json(), "id"), "e77");
  }
}

// Facts read where an entry's line lies against facts read from its tree: every way a
// ranked member can be written.
TEST(EntryFacts, ALineEntryHasTheFactsOfItsTree) {
  World w;
  // The base holds every field in its usual form. Each variant appends keys, often repeating base
  // ones, with escapes, non-ASCII text and wrongly typed or out-of-range values. Reading from the
  // raw line must agree with reading from the parsed tree in every case.
  const std::string base =
      R"("id": "e1", "type": "semantic", "text": "Retry The Cache", "salience": 0.7, )"
      R"("pinned": true, "valid_from": "2026-01-02T03:04:05+00:00", )"
      R"("created_at": "2025-01-01T00:00:00+00:00", "files": ["src/A.py", 3, "B/C.TXT"])";
  const char* const variants[] = {
      "",
      R"(, "text": "Caf\u00e9 \"Quoted\"\nLINE", "type": "epi\u0073odic")",
      R"(, "text": "ÜBER café", "type": "unknown")",
      R"(, "text": "first", "text": "Second", "\u0074ype": "procedural")",
      R"(, "text": 42, "files": "a.py")",
      R"(, "text": null, "files": [])",
      R"(, "salience": null)",
      R"(, "salience": false, "pinned": "yes")",
      R"(, "salience": true, "pinned": "")",
      R"(, "salience": 0, "pinned": 0)",
      R"(, "salience": "0.5", "pinned": null)",
      R"(, "salience": "", "pinned": 1)",
      R"(, "salience": 1e400)",
      R"(, "salience": -0.0)",
      R"(, "salience": [])",
      R"(, "valid_from": "")",
      R"(, "valid_from": null, "created_at": "not a date")",
      R"(, "valid_from": 5)",
      R"(, "valid_from": "", "created_at": 1.5)",
      R"(, "valid_from": "2026-01-02T03:04:05Z")",
      R"(, "valid_from": "2026-01-02T03:04:05\u002b01:00")",
      R"(, "valid_from": false, "created_at": "")",
  };
  auto same = [](const EntryFacts& a, const EntryFacts& b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.dir, b.dir);
    EXPECT_EQ(a.prior, b.prior);
    EXPECT_EQ(a.salience.has_value(), b.salience.has_value());
    if (a.salience && b.salience) {
      // signbit is compared so that a salience of -0.0 is told apart from 0.0, which == alone
      // would not do.
      EXPECT_EQ(std::signbit(*a.salience), std::signbit(*b.salience));
    }
    EXPECT_EQ(a.salience.value_or(-1), b.salience.value_or(-1));
    EXPECT_EQ(a.pinned, b.pinned);
    // NaN never equals itself, so two NaN epochs are accepted explicitly as the same.
    EXPECT_TRUE(a.epoch == b.epoch || (std::isnan(a.epoch) && std::isnan(b.epoch)));
    EXPECT_EQ(lowered_text(a), lowered_text(b));
    EXPECT_EQ(a.pairs, b.pairs);
    EXPECT_EQ(a.time.get(), b.time.get());
    EXPECT_EQ(a.file_bases, b.file_bases);
  };
  // Marks carry scope "project" and directory "/m". Entries wrapped with them must report that
  // directory.
  auto marks =
      std::make_shared<const entrylog::Entry::Marks>(entrylog::Entry::Marks{"project", "/m"});
  Retriever& r = w.engine.retriever();
  for (const char* v : variants) {
    const std::string line = "{" + base + v + "}";
    SCOPED_TRACE(line);
    const Json tree = json::loads(line).value();
    const EntryPtr by_line = entrylog::Entry::from_line(line, tree);
    const EntryPtr by_tree = entrylog::Entry::from_json(tree);
    // from_line keeps the raw line and from_json leaves it empty, so f[0] and f[2] are read from
    // the line, and f[1] and f[3] from the tree.
    ASSERT_FALSE(by_line->line().empty());
    ASSERT_TRUE(by_tree->line().empty());
    const FactsList f = r.facts_for({by_line, by_tree, entrylog::Entry::marked(by_line, marks),
                                     entrylog::Entry::marked(by_tree, marks)});
    same(*f[0], *f[1]);
    same(*f[2], *f[3]);
    EXPECT_EQ(f[2]->dir, "/m");
  }
  // A changed entry is read from its tree, not from the line under it.
  const std::string line = "{" + base + "}";
  // The change replaces the text and clears salience. The changed entry drops its line, so its
  // facts must come from the tree.
  const EntryPtr changed = entrylog::Entry::changed(
      entrylog::Entry::from_line(line, json::loads(line).value()),
      std::make_shared<const entrylog::Entry::Changes>(
          entrylog::Entry::Changes{{"text", Json("Now Changed")}, {"salience", std::nullopt}}),
      true);
  EXPECT_TRUE(changed->line().empty());
  const FactsList f = r.facts_for({changed});
  EXPECT_EQ(f[0]->text.get(), "now changed");
  // Text is lower-cased, and a cleared salience reads as 0.5.
  EXPECT_EQ(f[0]->salience, 0.5);
}

TEST(RankFast, ARevisedEntryIsRankedByItsOwnTimeNotAnEarlierVersions) {
  World w;
  const auto now = scoring::parse_ts_text("2026-03-10T12:00:00+00:00");
  // 300 entries share one old created_at, and one extra entry "rev" gets the time passed in.
  auto store = [](const char* revised_at) {
    EntryList entries;
    for (int i = 0; i < 300; ++i) {
      entries.push_back(entrylog::Entry::from_json(Json::object(
          {{"id", "e" + std::to_string(i)}, {"created_at", "2025-01-01T00:00:00+00:00"}})));
    }
    entries.push_back(
        entrylog::Entry::from_json(Json::object({{"id", "rev"}, {"created_at", revised_at}})));
    return entries;
  };
  // The first ranking meets "rev" as old as the rest; its revision is from yesterday.
  EXPECT_EQ(json::get_str(w.engine.retriever()
                              .rank_fast(store("2025-01-01T00:00:00+00:00"), {}, now, 1)[0]
                              .entry->json(),
                          "id"),
            "e0");
  // The same retriever gets "rev" again with a recent created_at. It must now rank first, so no
  // time kept from the earlier call may be used.
  EXPECT_EQ(json::get_str(w.engine.retriever()
                              .rank_fast(store("2026-03-09T12:00:00+00:00"), {}, now, 1)[0]
                              .entry->json(),
                          "id"),
            "rev");
}

TEST(AssocBoost, BonusFollowsTheCountOfTheFirstPairMetWithASeed) {
  World w;
  const std::string user = entrylog::user_memory_dir();
  fsx::make_dirs(user);
  Retriever& r = w.engine.retriever();
  EntryList order;
  for (const char* id : {"A", "B", "C", "D", "E"}) {
    order.push_back(entrylog::Entry::from_json(Json::object({{"id", id}})));
  }
  // order is the entry list and sem the score map. The result is the boosted copy of sem.
  auto boosted = [&](SimMap sem) { return r.assoc_boost(w.root, "project", sem, order); };
  // No association log anywhere: unchanged.
  SimMap base = {{"A", 0.9}, {"B", 0.40}, {"C", 0.8}, {"D", 0.7}, {"E", 0.97}};
  EXPECT_EQ(boosted(base), base);
  EXPECT_TRUE(boosted({}).empty());

  entrylog::append_assoc(entrylog::assoc_path(w.mem), {"A", "B"});  // A-B once here
  entrylog::append_assoc(entrylog::assoc_path(w.mem), {"A", "A"});  // no pair with itself
  SimMap one = boosted(base);
  // The bonus is 0.08 scaled by count/3, so A (a seed) meeting B once adds 0.08/3 to B.
  EXPECT_NEAR(one["B"], 0.40 + 0.08 / 3, 1e-12);
  EXPECT_EQ(one["A"], 0.9);  // B is no seed

  // Twice more in the user directory: merged count 3, the full bonus.
  entrylog::append_assoc(entrylog::assoc_path(user), {"A", "B"});
  entrylog::append_assoc(entrylog::assoc_path(user), {"A", "B"});
  // Counts merge across the project and user logs: 1 + 2 = 3, so B gets 0.40 + 0.08.
  EXPECT_NEAR(boosted(base)["B"], 0.48, 1e-12);
  // Capped at 1.0; seeds (E, A, C) can boost one another.
  for (int i = 0; i < 3; ++i) entrylog::append_assoc(entrylog::assoc_path(w.mem), {"C", "E"});
  SimMap capped = boosted(base);
  // E at 0.97 plus 0.08 would be 1.05 and is capped at 1.0. C at 0.8 gets 0.88 from the same pair.
  EXPECT_EQ(capped["E"], 1.0);
  EXPECT_NEAR(capped["C"], 0.88, 1e-12);
  // An id outside the score map never enters it.
  entrylog::append_assoc(entrylog::assoc_path(w.mem), {"A", "Z"});
  EXPECT_FALSE(boosted(base).count("Z"));
  // Removes the user association log so later tests start without it.
  for (const char* f : {"assoc.jsonl"}) fsx::remove_file(pathx::join(user, f));
}

TEST(GraphRelatedIds, WholeTokensOfTheQueryMatchEndpointNames) {
  World w;
  const std::string g = factweb::graph_path(w.mem);
  factweb::append_edge(g, factweb::new_edge("cache_layer", "uses", "redis", "f-cache"));
  factweb::append_edge(g, factweb::new_edge("User login", "calls", "auth service", "f-login"));
  // "caches" is not the whole token "cache", so this edge is in neither set.
  factweb::append_edge(g, factweb::new_edge("caches", "holds", "pages", "f-caches"));
  factweb::append_edge(g, factweb::new_edge("redis", "runs on", "port 6379", "f-redis"));
  factweb::append_edge(g, factweb::new_edge("port 6379", "opened in", "firewall", "f-fw"));
  Retriever& r = w.engine.retriever();
  // "Login" matches "User login", so case is ignored. redis is reached from cache_layer, and port
  // 6379 one step further.
  auto [near, far] = r.graph_related_ids(w.root, "project", "Login and cache");
  // Edges touching a name one hop away are direct; those two hops away are second-hop.
  EXPECT_EQ(near, (std::set<std::string>{"f-cache", "f-login", "f-redis"}));
  EXPECT_EQ(far, (std::set<std::string>{"f-fw"}));
  // No token of this query names any endpoint, so both sets are empty.
  auto none = r.graph_related_ids(w.root, "project", "a of it");
  EXPECT_TRUE(none.first.empty() && none.second.empty());
  // A deleted graph file is noticed and its edges go.
  fsx::remove_file(g);
  EXPECT_TRUE(r.graph_related_ids(w.root, "project", "Login and cache").first.empty());
}

TEST(LoadAssocCached, SeventeenthPathEmptiesTheCacheFirst) {
  World w;
  Retriever& r = w.engine.retriever();
  std::vector<std::string> paths;
  for (int i = 0; i < 17; ++i) {
    const std::string d = w.tmp.file("m" + std::to_string(i));
    entrylog::append_assoc(entrylog::assoc_path(d), {"A", "B"});
    paths.push_back(entrylog::assoc_path(d));
  }
  std::vector<const void*> first;
  // Sixteen distinct paths fill the cache.
  for (int i = 0; i < 16; ++i) first.push_back(r.load_assoc_cached(paths[i]).get());
  EXPECT_EQ(r.load_assoc_cached(paths[0]).get(), first[0]);  // served from the cache
  // The seventeenth path clears the cache before it is loaded, so the first path is read anew
  // afterwards.
  r.load_assoc_cached(paths[16]);
  EXPECT_NE(r.load_assoc_cached(paths[0]).get(), first[0]);  // reloaded after the clear
  // A missing log gives an empty pair list, not an error.
  EXPECT_TRUE(r.load_assoc_cached(w.tmp.file("missing"))->empty());
}

// The cached pairs always equal a fresh count of the log, whether it grew by whole
// lines, ends in an unfinished line, or was replaced by other lines.
TEST(LoadAssocCached, FollowsAGrowingLogAndNoticesAReplacedOne) {
  World w;
  Retriever& r = w.engine.retriever();
  const std::string path = entrylog::assoc_path(w.tmp.file("m"));
  auto fresh = [&] {
    std::vector<std::tuple<std::string, std::string, int64_t>> out;
    // Both sides are flattened into (a, b, count) tuples and compared with ==, so the cached pairs
    // must keep the same order as a fresh load.
    for (const auto& [a, row] : entrylog::load_assoc(path))
      for (const auto& [b, n] : row) out.emplace_back(a, b, n);
    return out;
  };
  auto cached = [&] {
    std::vector<std::tuple<std::string, std::string, int64_t>> out;
    for (const AssocPair& p : *r.load_assoc_cached(path)) out.emplace_back(p.a, p.b, p.count);
    return out;
  };
  auto write_raw = [&](std::string_view bytes, int flags) {
    fsx::UniqueFd fd(::open(path.c_str(), O_WRONLY | flags));
    fsx::write_all(fd.get(), bytes, path);
  };
  entrylog::append_assoc(path, {"A", "B"});
  EXPECT_EQ(cached(), fresh());
  entrylog::append_assoc(path, {"A", "C", "B"});
  EXPECT_EQ(cached(), fresh());
  // Half a record with no newline must be left out of the count until the line is finished.
  write_raw("{\"co\": [\"C\",", O_APPEND);  // a writer is midway through a line
  EXPECT_EQ(cached(), fresh());
  write_raw(" \"D\"]}\n", O_APPEND);
  EXPECT_EQ(cached(), fresh());
  // A and B share two lines, the second record counting A-B once among its three ids, so the first
  // pair's count is 2.
  ASSERT_EQ(std::get<2>(cached().front()), 2);  // A->B, counted once per line
  // Rewritten in place with other, longer records: counted afresh, not as a growth.
  const std::string before = fsx::read_file(path).value_or("");
  std::string text;
  // Every A becomes EE, so the file grows. A check on size alone would take the rewrite for
  // appended lines.
  for (char c : before) {
    if (c == 'A') {
      text += "EE";
    } else {
      text += c;
    }
  }
  // Flags 0 write from the start without truncating. Because the new text is longer, all old bytes
  // are replaced.
  write_raw(text, 0);
  EXPECT_EQ(cached(), fresh());
  // After the rewrite no A remains, so the first pair now starts with B.
  EXPECT_EQ(std::get<0>(cached().front()), "B");
}

TEST(Caches, ConcurrentRetrievalsShareTheCachesSafely) {
  World w;
  for (int i = 0; i < 40; ++i) w.add((i % 2 ? "auth note " : "cache note ") + std::to_string(i));
  factweb::append_edge(factweb::graph_path(w.mem), factweb::new_edge("auth", "is", "tokens", "x"));
  std::vector<std::thread> threads;
  std::atomic<int> ranked{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Thread 0 appends entries while all four threads retrieve, so loads and cache updates
        // overlap.
        if (t == 0 && i % 3 == 0) w.add("new auth " + std::to_string(i));
        auto cs = w.engine.retriever().candidates_for_query("ws1", w.root, "auth tokens");
        if (cs.ranked && !cs.ranked->empty()) ++ranked;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads × 10 retrievals must each return a non-empty ranking.
  EXPECT_EQ(ranked, 40);
}

}  // namespace
}  // namespace ostrel::engine
