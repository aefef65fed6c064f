#include "stores/embedbank.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/pathx.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::embedbank {
namespace {

using testing::read_all;
using testing::TempDir;
using testing::write_all;

std::string f32_bytes(const std::vector<float>& values) {
  std::string out(values.size() * 4, '\0');
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

std::vector<float> row_of(const EmbedCachePtr& c, std::string_view id) {
  auto r = c->find(id);
  if (!r) return {};
  return {r->begin(), r->end()};
}

void write_cache(const std::string& dir, const std::string& meta, const std::vector<float>& rows,
                 const std::string& ids) {
  std::filesystem::create_directories(dir);
  if (!meta.empty()) write_all(embed_meta_path(dir), meta);
  write_all(embed_cache_path(dir), f32_bytes(rows));
  write_all(embed_ids_path(dir), ids);
}

class EmbedBankTest : public ::testing::Test {
 protected:
  void SetUp() override { EMBED_MEMO.clear(); }
  void TearDown() override { EMBED_MEMO.clear(); }
  TempDir tmp_;
  std::string dir_ = tmp_.file("mem");
};

TEST_F(EmbedBankTest, AppendCreatesDirectoryAndRoundTrips) {
  std::vector<EmbedPair> pairs = {{"a", {1.0, 2.0, 3.0}}, {"b", {0.5, -0.25, 1e-3}}};
  append_embed_vectors(dir_, pairs);
  EXPECT_EQ(read_all(embed_meta_path(dir_)), "{\"dim\": 3, \"dtype\": \"float32\"}");
  EXPECT_EQ(read_all(embed_ids_path(dir_)), "a\nb\n");
  EXPECT_EQ(read_all(embed_cache_path(dir_)), f32_bytes({1, 2, 3, 0.5f, -0.25f, 1e-3f}));
  EXPECT_EQ(embed_dim(dir_), 3);

  EmbedCachePtr c = load_embed_cache(dir_);
  ASSERT_EQ(c->size(), 2u);
  EXPECT_EQ(c->ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(row_of(c, "b"), (std::vector<float>{0.5f, -0.25f, 1e-3f}));

  remove_embed_vector(dir_, "a");
  EXPECT_EQ(read_all(embed_ids_path(dir_)), "b\n");
  EXPECT_EQ(read_all(embed_cache_path(dir_)), f32_bytes({0.5f, -0.25f, 1e-3f}));
  EmbedCachePtr after = load_embed_cache(dir_);
  EXPECT_EQ(after->ids, std::vector<std::string>{"b"});
  // The snapshot a caller still holds is untouched by the removal.
  EXPECT_EQ(c->size(), 2u);
}

// A store of a few thousand rows is read in parts side by side.
TEST_F(EmbedBankTest, ABigStoreLoadsEveryRowWithItsId) {
  constexpr size_t kRows = 1500, kDim = 1024;  // 6 MB of rows
  std::mt19937 rng(3);
  std::normal_distribution<double> g;
  std::vector<EmbedPair> pairs;
  for (size_t k = 0; k < kRows; ++k) {
    std::vector<double> v(kDim);
    for (double& x : v) x = g(rng);
    pairs.push_back({"id" + std::to_string(k), std::move(v)});
  }
  append_embed_vectors(dir_, pairs);
  EMBED_MEMO.clear();
  const EmbedCachePtr cache = load_embed_cache(dir_);
  ASSERT_EQ(cache->size(), kRows);
  for (size_t k = 0; k < kRows; ++k) {
    ASSERT_EQ(cache->ids[k], pairs[k].id);
    const auto row = cache->row(k);
    for (size_t i = 0; i < kDim; ++i) {
      ASSERT_EQ(row[i], static_cast<float>(pairs[k].vec[i])) << k << "," << i;
    }
  }
}

TEST_F(EmbedBankTest, EmptyAppendCreatesNothing) {
  append_embed_vectors(dir_, {});
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(EmbedBankTest, LoadPairsRowsAndIdsByPosition) {
  struct Case {
    const char* name;
    std::string meta;
    std::vector<float> rows;
    std::string ids;
    std::vector<std::string> want_ids;
    std::vector<std::vector<float>> want_rows;
  };
  const std::string dim2 = "{\"dim\": 2, \"dtype\": \"float32\"}";
  std::vector<Case> cases = {
      {"no header", "", {1, 2}, "a\n", {}, {}},
      {"dim zero", "{\"dim\": 0}", {1, 2}, "a\n", {}, {}},
      {"dim as string", "{\"dim\": \" 2 \"}", {1, 2}, "a\n", {"a"}, {{1, 2}}},
      {"dim as float truncates", "{\"dim\": 2.9}", {1, 2}, "a\n", {"a"}, {{1, 2}}},
      {"dim not numeric", "{\"dim\": \"two\"}", {1, 2}, "a\n", {}, {}},
      {"header not json", "dim=2", {1, 2}, "a\n", {}, {}},
      // dim 4, 40 bytes, three ids: two pairs; the third id and the last 8 bytes unused.
      {"more ids than rows",
       "{\"dim\": 4}",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       "x\ny\nz\n",
       {"x", "y"},
       {{1, 2, 3, 4}, {5, 6, 7, 8}}},
      {"padded and blank lines", dim2, {1, 2, 3, 4}, "  a \n\n\tb\n", {"a", "b"}, {{1, 2}, {3, 4}}},
      {"crlf and lone cr",
       dim2,
       {1, 2, 3, 4, 5, 6},
       "a\r\nb\rc",
       {"a", "b", "c"},
       {{1, 2}, {3, 4}, {5, 6}}},
      // The same id on lines one and three: last row wins, first place kept.
      {"repeated id", dim2, {1, 2, 3, 4, 5, 6}, "a\nb\na\n", {"a", "b"}, {{5, 6}, {3, 4}}},
      // A line that is not UTF-8 keeps its position but yields no pair.
      {"invalid utf-8 id",
       dim2,
       {1, 2, 3, 4, 5, 6},
       "a\n\xff\xfe\nc\n",
       {"a", "c"},
       {{1, 2}, {5, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EMBED_MEMO.clear();
    TempDir t;
    std::string d = t.file("m");
    write_cache(d, c.meta, c.rows, c.ids);
    EmbedCachePtr got = load_embed_cache(d);
    EXPECT_EQ(got->ids, c.want_ids);
    for (size_t k = 0; k < c.want_ids.size() && k < got->size(); ++k) {
      EXPECT_EQ(row_of(got, c.want_ids[k]), c.want_rows[k]);
    }
  }
}

TEST_F(EmbedBankTest, MissingDataFileGivesEmptyAndNoMemoEntry) {
  for (const char* missing : {"embeddings.ids", "embeddings.f32"}) {
    SCOPED_TRACE(missing);
    EMBED_MEMO.clear();
    TempDir t;
    std::string d = t.file("m");
    write_cache(d, "{\"dim\": 2}", {1, 2}, "a\n");
    std::filesystem::remove(d + "/" + missing);
    EXPECT_TRUE(load_embed_cache(d)->empty());
    EXPECT_TRUE(EMBED_MEMO.keys().empty());
    EXPECT_FALSE(embed_ident(d).has_value());
  }
}

TEST_F(EmbedBankTest, TruncationSweepYieldsAPrefix) {
  std::vector<EmbedPair> pairs = {{"a", {1, 2}}, {"b", {3, 4}}, {"c", {5, 6}}};
  append_embed_vectors(dir_, pairs);
  const std::string rows = read_all(embed_cache_path(dir_));
  const std::string ids = read_all(embed_ids_path(dir_));
  for (size_t rn = 0; rn <= rows.size(); ++rn) {
    for (size_t in = 0; in <= ids.size(); ++in) {
      write_all(embed_cache_path(dir_), rows.substr(0, rn));
      write_all(embed_ids_path(dir_), ids.substr(0, in));
      EMBED_MEMO.clear();
      EmbedCachePtr c = load_embed_cache(dir_);
      ASSERT_LE(c->size(), 3u);
      for (size_t k = 0; k < c->size(); ++k) {
        ASSERT_EQ(c->ids[k], pairs[k].id);
        ASSERT_EQ(row_of(c, c->ids[k]),
                  (std::vector<float>{float(pairs[k].vec[0]), float(pairs[k].vec[1])}));
      }
    }
  }
}

TEST_F(EmbedBankTest, SecondLoadReturnsTheMemoisedSnapshot) {
  append_embed_vectors(dir_, std::vector<EmbedPair>{{"a", {1, 2}}});
  EmbedCachePtr first = load_embed_cache(dir_);
  EmbedCachePtr second = load_embed_cache(dir_);
  EXPECT_EQ(first.get(), second.get());

  // The identity covers the two data files only: a new header does not invalidate.
  write_all(embed_meta_path(dir_), "{\"dim\": 1, \"dtype\": \"float32\"}");
  EXPECT_EQ(load_embed_cache(dir_).get(), first.get());

  // A changed data file does.
  write_all(embed_ids_path(dir_), "zz\n");
  EmbedCachePtr third = load_embed_cache(dir_);
  EXPECT_NE(third.get(), first.get());
  EXPECT_EQ(third->ids, std::vector<std::string>{"zz"});
}

TEST_F(EmbedBankTest, MemoEvictsEarliestInsertedBeyondNine) {
  TempDir t;
  std::vector<std::string> dirs;
  for (int i = 0; i < 10; ++i) {
    dirs.push_back(t.file("d" + std::to_string(i)));
    append_embed_vectors(dirs.back(), std::vector<EmbedPair>{{"id", {double(i)}}});
  }
  for (int i = 0; i < 9; ++i) load_embed_cache(dirs[i]);
  EXPECT_EQ(EMBED_MEMO.keys().size(), 9u);

  // Nine held and the third changed: its reload first evicts d0, then replaces d2 in place.
  write_all(embed_ids_path(dirs[2]), "other\n");
  load_embed_cache(dirs[2]);
  std::vector<std::string> want(dirs.begin() + 1, dirs.begin() + 9);
  EXPECT_EQ(EMBED_MEMO.keys(), want);
  EXPECT_EQ(load_embed_cache(dirs[2])->ids, std::vector<std::string>{"other"});

  load_embed_cache(dirs[9]);
  load_embed_cache(dirs[0]);
  // Nine again after the tenth directory; the earliest (d1) left when d0 came back.
  std::vector<std::string> keys = EMBED_MEMO.keys();
  ASSERT_EQ(keys.size(), 9u);
  EXPECT_EQ(keys.front(), dirs[2]);
  EXPECT_EQ(keys.back(), dirs[0]);
}

TEST_F(EmbedBankTest, AppendPublishesNewSnapshotWhenMemoHoldsDirectory) {
  append_embed_vectors(dir_, std::vector<EmbedPair>{{"a", {1, 2}}});
  EmbedCachePtr before = load_embed_cache(dir_);
  append_embed_vectors(dir_, std::vector<EmbedPair>{{"b", {3, 4}}, {"a", {5, 6}}});

  EmbedCachePtr memo = EMBED_MEMO.peek(dir_);
  ASSERT_NE(memo, nullptr);
  EXPECT_NE(memo.get(), before.get());
  EXPECT_EQ(before->ids, std::vector<std::string>{"a"});  // the old snapshot never changes
  EXPECT_EQ(row_of(before, "a"), (std::vector<float>{1, 2}));
  // The memo entry carries the new identity, so the next load is that very snapshot.
  EmbedCachePtr next = load_embed_cache(dir_);
  EXPECT_EQ(next.get(), memo.get());
  EXPECT_EQ(next->ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(row_of(next, "a"), (std::vector<float>{5, 6}));
  // It names what it shares with the snapshot it came from: the ids' rows, and no row
  // unchanged since row 0 was written again.
  ASSERT_TRUE(next->ancestor(before->generation));
  EXPECT_EQ(next->ancestor(before->generation)->same_rows, 0u);
  append_embed_vectors(dir_, std::vector<EmbedPair>{{"c", {7, 8}}});
  EmbedCachePtr third = load_embed_cache(dir_);
  ASSERT_TRUE(third->ancestor(next->generation));
  EXPECT_EQ(third->ancestor(next->generation)->same_rows, 2u);
  EXPECT_EQ(third->ancestor(before->generation)->same_rows, 0u);
  // And it equals what a fresh read of the files gives, which comes from no snapshot.
  EMBED_MEMO.clear();
  EmbedCachePtr fresh = load_embed_cache(dir_);
  EXPECT_EQ(fresh->ids, third->ids);
  EXPECT_EQ(fresh->rows, third->rows);
  EXPECT_FALSE(fresh->ancestor(third->generation));
  EXPECT_NE(fresh->generation, third->generation);
}

TEST_F(EmbedBankTest, AppendWithoutMemoEntryMakesNone) {
  append_embed_vectors(dir_, std::vector<EmbedPair>{{"a", {1, 2}}});
  EXPECT_TRUE(EMBED_MEMO.keys().empty());
}

TEST_F(EmbedBankTest, AppendSkipsUnusablePairsAndCutsLongVectors) {
  const double too_big = 1e39;
  append_embed_vectors(dir_, std::vector<EmbedPair>{{"first", {1, 2}}});
  std::vector<EmbedPair> pairs = {
      {"long", {3, 4, 99}},                                    // cut to dim
      {"short", {5}},                                          // fewer than dim values: skipped
      {"huge", {too_big, 1}},                                  // beyond float32: skipped
      {"", {1, 1}},                                            // empty id: skipped
      {" padded", {1, 1}},                                     // would not read back as itself
      {"two\nlines", {1, 1}},                                  // would split into two ids
      {"nan", {std::numeric_limits<double>::quiet_NaN(), 1}},  // packs as NaN
  };
  append_embed_vectors(dir_, pairs);
  EXPECT_EQ(read_all(embed_ids_path(dir_)), "first\nlong\nnan\n");
  EXPECT_EQ(std::filesystem::file_size(embed_cache_path(dir_)), 3u * 2 * 4);
  EmbedCachePtr c = load_embed_cache(dir_);
  EXPECT_EQ(row_of(c, "long"), (std::vector<float>{3, 4}));
  EXPECT_TRUE(std::isnan(row_of(c, "nan")[0]));
}

TEST_F(EmbedBankTest, AppendRewritesMissingHeaderWithNewLength) {
  append_embed_vectors(dir_, std::vector<EmbedPair>{{"a", {1, 2}}});
  std::filesystem::remove(embed_meta_path(dir_));
  append_embed_vectors(dir_, std::vector<EmbedPair>{{"b", {1, 2, 3, 4}}});
  EXPECT_EQ(embed_dim(dir_), 4);
}

TEST_F(EmbedBankTest, TornCacheIsRepairedBeforeAppend) {
  struct Case {
    const char* name;
    std::vector<float> rows;
    std::string ids;
    std::string extra_row_bytes;  // appended raw to the vectors file
  };
  std::vector<Case> cases = {
      {"surplus rows", {1, 2, 3, 4, 5, 6}, "a\n", ""},
      {"partial row", {1, 2}, "a\n", std::string("\x01\x02\x03", 3)},
      {"surplus ids", {1, 2}, "a\nb\nc\n", ""},
      {"torn last id", {1, 2, 3, 4}, "a\nb", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EMBED_MEMO.clear();
    TempDir t;
    std::string d = t.file("m");
    write_cache(d, "{\"dim\": 2, \"dtype\": \"float32\"}", c.rows, c.ids);
    if (!c.extra_row_bytes.empty()) {
      write_all(embed_cache_path(d), read_all(embed_cache_path(d)) + c.extra_row_bytes);
    }
    load_embed_cache(d);  // memo holds the torn state
    append_embed_vectors(d, std::vector<EmbedPair>{{"new", {7, 8}}});
    EXPECT_EQ(read_all(embed_ids_path(d)), "a\nnew\n");
    EXPECT_EQ(read_all(embed_cache_path(d)), f32_bytes({1, 2, 7, 8}));
    EmbedCachePtr got = load_embed_cache(d);
    EXPECT_EQ(got->ids, (std::vector<std::string>{"a", "new"}));
    EXPECT_EQ(row_of(got, "new"), (std::vector<float>{7, 8}));
  }
}

// A cloned workspace may ship a data file of the cache as a symbolic or hard link to a
// file elsewhere: the cache reads as absent, and neither the repair of a torn cache nor
// the undo of a failed append cuts the other file.
TEST_F(EmbedBankTest, ALinkedDataFileIsNeverCutOrWrittenThrough) {
  struct Case {
    const char* name;
    const char* linked;  // embeddings.f32 or embeddings.ids
    bool hard;
    std::string ids;  // written unless ids is the link
  };
  const std::vector<Case> cases = {
      {"vectors linked, no ids", "embeddings.f32", false, ""},
      {"vectors linked beside ids", "embeddings.f32", false, "a\nb\nc\n"},
      {"vectors hard-linked beside ids", "embeddings.f32", true, "a\nb\nc\n"},
      {"ids linked", "embeddings.ids", false, ""},
      {"ids hard-linked", "embeddings.ids", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EMBED_MEMO.clear();
    TempDir t;
    const std::string d = t.file("ws/.ostrel/memory");
    std::filesystem::create_directories(d);
    // Ten bytes: no whole row of dim 2, and not a line either.
    const std::string outside = t.file("precious");
    write_all(outside, "0123456789");
    write_all(embed_meta_path(d), "{\"dim\": 2, \"dtype\": \"float32\"}");
    const std::string link = pathx::join(d, c.linked);
    ASSERT_EQ(
        c.hard ? ::link(outside.c_str(), link.c_str()) : ::symlink(outside.c_str(), link.c_str()),
        0);
    if (!c.ids.empty()) write_all(embed_ids_path(d), c.ids);
    if (c.linked == std::string("embeddings.ids"))
      write_all(embed_cache_path(d), f32_bytes({1, 2}));
    if (!c.hard) {
      EXPECT_TRUE(load_embed_cache(d)->empty());
    }
    EXPECT_FALSE(append_embed_vectors(d, std::vector<EmbedPair>{{"new", {7, 8}}}));
    EXPECT_FALSE(load_embed_cache(d)->contains("new"));
    EXPECT_EQ(read_all(outside), "0123456789");
    EXPECT_EQ(pathx::islink(link), !c.hard);
  }
}

// A snapshot holds its rows however the writers change the files after it was loaded:
// appends, the repair of a torn tail that cuts and rewrites the vectors file in place,
// a removal that replaces both files. Rows of two pages each, so that a row the repair
// cuts lies on pages of its own.
TEST_F(EmbedBankTest, AHeldSnapshotOutlivesEveryChangeTheWritersMake) {
  constexpr size_t kDim = 2048;
  auto row = [](float v) { return std::vector<double>(kDim, v); };
  auto rowf = [](float v) { return std::vector<float>(kDim, v); };
  std::vector<float> three;
  for (float v : {1.0f, 2.0f, 3.0f}) three.insert(three.end(), kDim, v);
  write_cache(dir_, "{\"dim\": 2048, \"dtype\": \"float32\"}", three, "a\nb\n");
  const EmbedCachePtr whole = load_embed_cache(dir_);  // a, b; the surplus row unpaired
  write_all(embed_ids_path(dir_), "a\nb\nc");          // c's line torn
  const EmbedCachePtr torn = load_embed_cache(dir_);   // a, b, c
  ASSERT_EQ(torn->size(), 3u);

  // The repair cuts c's row; the append writes d's row where c's lay.
  append_embed_vectors(dir_, std::vector<EmbedPair>{{"d", row(4)}});
  EXPECT_EQ(read_all(embed_cache_path(dir_)).size(), 3 * kDim * 4);
  remove_embed_vector(dir_, "a");
  append_embed_vectors(dir_, std::vector<EmbedPair>{{"e", row(5)}});

  EXPECT_EQ(whole->ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(row_of(whole, "a"), rowf(1));
  EXPECT_EQ(row_of(whole, "b"), rowf(2));
  EXPECT_EQ(row_of(torn, "c"), rowf(3));
  EXPECT_EQ(row_of(torn, "a"), rowf(1));
  EMBED_MEMO.clear();
  const EmbedCachePtr now = load_embed_cache(dir_);
  EXPECT_EQ(now->ids, (std::vector<std::string>{"b", "d", "e"}));
  EXPECT_EQ(row_of(now, "d"), rowf(4));
  EXPECT_EQ(row_of(now, "e"), rowf(5));
}

TEST_F(EmbedBankTest, RemoveOfAbsentIdChangesNothing) {
  append_embed_vectors(dir_, std::vector<EmbedPair>{{"a", {1, 2}}});
  EmbedCachePtr held = load_embed_cache(dir_);
  auto ident = embed_ident(dir_);
  remove_embed_vector(dir_, "zzz");
  EXPECT_EQ(embed_ident(dir_), ident);
  EXPECT_EQ(EMBED_MEMO.peek(dir_).get(), held.get());
}

TEST_F(EmbedBankTest, RemoveCollapsesRepeatedIdsAndDropsMemo) {
  write_cache(dir_, "{\"dim\": 1}", {1, 2, 3, 4, 5}, "a\nb\na\nc\n");
  load_embed_cache(dir_);
  remove_embed_vector(dir_, "b");
  // Rows without an id (the fifth) are gone too.
  EXPECT_EQ(read_all(embed_ids_path(dir_)), "a\nc\n");
  EXPECT_EQ(read_all(embed_cache_path(dir_)), f32_bytes({3, 4}));
  EXPECT_EQ(EMBED_MEMO.peek(dir_), nullptr);
}

TEST_F(EmbedBankTest, RemoveNeverRewritesWithUnknownOrOtherDim) {
  for (const char* meta : {"", "{\"dim\": 1}"}) {
    SCOPED_TRACE(meta);
    EMBED_MEMO.clear();
    TempDir t;
    std::string d = t.file("m");
    write_cache(d, "{\"dim\": 2}", {1, 2, 3, 4}, "a\nb\n");
    load_embed_cache(d);  // memoised with dim 2
    if (*meta)
      write_all(embed_meta_path(d), meta);
    else
      std::filesystem::remove(embed_meta_path(d));
    remove_embed_vector(d, "a");
    EXPECT_EQ(read_all(embed_ids_path(d)), "a\nb\n");
    EXPECT_EQ(read_all(embed_cache_path(d)), f32_bytes({1, 2, 3, 4}));
  }
}

TEST_F(EmbedBankTest, LegacyConversion) {
  struct Case {
    const char* name;
    std::string legacy;
    bool f32_exists;
    std::string want_ids;  // "" with want_cache false: no cache files
    bool want_cache;
    bool want_legacy_kept;
    std::string want_stderr;
  };
  std::vector<Case> cases = {
      {"one good line among bad ones",
       "not json\n{\"id\": \"\", \"vec\": [1, 2]}\n{\"id\": \"x\", \"vec\": [1, 2]}\n"
       "{\"id\": \"y\", \"vec\": [1, \"a\"]}\n[1, 2]\n{\"id\": \"z\", \"vec\": 3}\n",
       false, "x\n", true, false, "ostrel-memory: migrated 1 cached vectors to binary store\n"},
      {"no usable line", "{\"id\": \"\"}\n", false, "", false, false,
       "ostrel-memory: migrated 0 cached vectors to binary store\n"},
      {"vectors file already present", "{\"id\": \"x\", \"vec\": [1, 2]}\n", true, "", false, true,
       ""},
      // The count is what was stored: the padded id is kept as it reads back, the value
      // beyond float32 and the blank id are not.
      {"padded id kept, unstorable pairs not counted",
       "{\"id\": \"big\", \"vec\": [1e39, 1]}\n{\"id\": \"  x \", \"vec\": [1, 2]}\n"
       "{\"id\": \" \", \"vec\": [3, 4]}\n",
       false, "x\n", true, false, "ostrel-memory: migrated 1 cached vectors to binary store\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EMBED_MEMO.clear();
    TempDir t;
    std::string d = t.file("m");
    std::filesystem::create_directories(d);
    write_all(d + "/embeddings.jsonl", c.legacy);
    if (c.f32_exists) write_all(embed_cache_path(d), "");
    ::testing::internal::CaptureStderr();
    EmbedCachePtr got = load_embed_cache(d);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want_stderr);
    EXPECT_EQ(std::filesystem::exists(d + "/embeddings.jsonl"), c.want_legacy_kept);
    EXPECT_EQ(std::filesystem::exists(embed_ids_path(d)), c.want_cache);
    if (c.want_cache) {
      EXPECT_EQ(read_all(embed_ids_path(d)), c.want_ids);
      EXPECT_EQ(embed_dim(d), 2);
      EXPECT_EQ(row_of(got, "x"), (std::vector<float>{1, 2}));
    }
  }
}

// The caller learns whether the pairs were stored, so it can keep what the files did not
// take; data files it could not write are as they were.
TEST_F(EmbedBankTest, AppendSaysWhetherThePairsWereStored) {
  const std::vector<EmbedPair> pairs = {{"a", {1.0, 2.0}}};
  EXPECT_TRUE(append_embed_vectors(dir_, pairs));
  EXPECT_TRUE(append_embed_vectors(dir_, std::vector<EmbedPair>{{"", {1.0, 2.0}}}));  // none usable
  // The ids file's place is taken by a directory: the rows written go again.
  std::filesystem::remove(embed_ids_path(dir_));
  std::filesystem::create_directories(embed_ids_path(dir_));
  write_all(embed_cache_path(dir_), "");
  EXPECT_FALSE(append_embed_vectors(dir_, std::vector<EmbedPair>{{"b", {3.0, 4.0}}}));
  EXPECT_EQ(read_all(embed_cache_path(dir_)), "");
}

TEST_F(EmbedBankTest, FailedLegacyAppendKeepsTheLegacyFile) {
  std::filesystem::create_directories(dir_);
  write_all(dir_ + "/embeddings.jsonl", "{\"id\": \"x\", \"vec\": [1, 2]}\n");
  // The ids file's place is taken by a directory: the append cannot write it.
  std::filesystem::create_directories(embed_ids_path(dir_));
  ::testing::internal::CaptureStderr();
  load_embed_cache(dir_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/embeddings.jsonl"));
  // The vectors file it created is gone again, so a later load retries the conversion.
  EXPECT_FALSE(std::filesystem::exists(embed_cache_path(dir_)));
}

TEST_F(EmbedBankTest, CorruptHeaderIsNoCache) {
  // Each dim once crashed a load (a wrapped row size) or threw out of it.
  for (const char* dim : {"4611686018427387904", "4611686018427387905", "18446744073709551615",
                          "65537", "-3", "1e300", "\"99999999999999999\""}) {
    SCOPED_TRACE(dim);
    EMBED_MEMO.clear();
    TempDir t;
    std::string d = t.file("m");
    write_cache(d, std::string("{\"dim\": ") + dim + "}", {1, 2, 3, 4}, "a\nb\n");
    EXPECT_LE(embed_dim(d), 0);
    EXPECT_TRUE(load_embed_cache(d)->empty());
    remove_embed_vector(d, "a");
    EXPECT_EQ(read_all(embed_ids_path(d)), "a\nb\n");

    // An append takes the header for missing and writes a sound one.
    std::filesystem::remove(embed_cache_path(d));
    std::filesystem::remove(embed_ids_path(d));
    append_embed_vectors(d, std::vector<EmbedPair>{{"c", {5, 6}}});
    EXPECT_EQ(embed_dim(d), 2);
    EXPECT_EQ(row_of(load_embed_cache(d), "c"), (std::vector<float>{5, 6}));
  }
}

// Row k of id "idk" holds k in every place, so a row served with another id shows.
EmbedPair numbered_pair(size_t k, size_t dim) {
  return EmbedPair{"id" + std::to_string(k), std::vector<double>(dim, double(k))};
}

int mispaired(const EmbedCachePtr& c) {
  int bad = 0;
  for (size_t k = 0; k < c->size(); ++k) {
    std::span<const float> r = c->row(k);
    const float want = std::stof(c->ids[k].substr(2));
    if (r.front() != want || r.back() != want) ++bad;
  }
  return bad;
}

TEST_F(EmbedBankTest, AppendAfterAnotherProcessRemovedDoesNotRevive) {
  append_embed_vectors(
      dir_, std::vector<EmbedPair>{numbered_pair(1, 2), numbered_pair(2, 2), numbered_pair(3, 2)});
  ASSERT_EQ(load_embed_cache(dir_)->size(), 3u);  // memoised here
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    remove_embed_vector(dir_, "id2");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  append_embed_vectors(dir_, std::vector<EmbedPair>{numbered_pair(4, 2)});
  EmbedCachePtr c = load_embed_cache(dir_);
  EXPECT_EQ(c->ids, (std::vector<std::string>{"id1", "id3", "id4"}));
  EXPECT_EQ(mispaired(c), 0);
}

// One writer (a thread of this process, or another process) removes and appends in a
// loop while reader threads load: every load pairs each id with its own row.
TEST_F(EmbedBankTest, LoadsRacingRemovalsAndAppendsPairEveryIdWithItsRow) {
  constexpr size_t kDim = 64;
  constexpr size_t kCycles = 300;
  auto write_cycles = [&] {
    for (size_t k = 3; k < kCycles; ++k) {
      append_embed_vectors(dir_, std::vector<EmbedPair>{numbered_pair(k, kDim)});
      remove_embed_vector(dir_, "id" + std::to_string(k - 2));
    }
  };
  for (bool in_process : {true, false}) {
    SCOPED_TRACE(in_process ? "writer thread" : "writer process");
    EMBED_MEMO.clear();
    std::filesystem::remove_all(dir_);
    append_embed_vectors(dir_,
                         std::vector<EmbedPair>{numbered_pair(0, kDim), numbered_pair(1, kDim),
                                                numbered_pair(2, kDim)});
    // The writer process is forked before any reader thread runs: a child forked while
    // a reader holds the memo's mutex would wait on it for ever.
    pid_t child = -1;
    if (!in_process) {
      child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        write_cycles();
        ::_exit(0);
      }
    }
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<int> loads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
      readers.emplace_back([&] {
        while (!done.load()) {
          bad += mispaired(load_embed_cache(dir_));
          ++loads;
        }
      });
    }
    if (in_process) {
      write_cycles();
    } else {
      int status = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      pid_t r = 0;
      while ((r = ::waitpid(child, &status, WNOHANG)) == 0 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (r != child) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ADD_FAILURE() << "the writer process overstayed";
      }
      EXPECT_TRUE(WIFEXITED(status));
    }
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0) << "over " << loads.load() << " loads";
    EmbedCachePtr last = load_embed_cache(dir_);
    EXPECT_EQ(last->ids, (std::vector<std::string>{"id0", "id" + std::to_string(kCycles - 2),
                                                   "id" + std::to_string(kCycles - 1)}));
    EXPECT_EQ(mispaired(last), 0);
  }
}

TEST_F(EmbedBankTest, ReadersRacingAnAppenderSeeConsistentSnapshots) {
  constexpr size_t kDim = 16;
  auto pair_for = [&](size_t k) {
    return EmbedPair{"id" + std::to_string(k), std::vector<double>(kDim, double(k))};
  };
  append_embed_vectors(dir_, std::vector<EmbedPair>{pair_for(0)});
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  auto reader = [&] {
    while (!done.load()) {
      EmbedCachePtr c = load_embed_cache(dir_);
      for (size_t k = 0; k < c->size(); ++k) {
        std::span<const float> r = c->row(k);
        if (r.front() != std::stof(c->ids[k].substr(2)) || r.back() != r.front()) ++bad;
      }
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  for (size_t k = 1; k <= 200; ++k) {
    append_embed_vectors(dir_, std::vector<EmbedPair>{pair_for(k), pair_for(k % 7)});
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(load_embed_cache(dir_)->size(), 201u);
}

TEST_F(EmbedBankTest, AppenderKilledMidWriteLeavesARepairableCache) {
  // Row k holds the value k everywhere, so a row paired with the wrong id shows.
  constexpr size_t kDim = 512;
  auto pair_for = [&](size_t k) {
    return EmbedPair{"id" + std::to_string(k), std::vector<double>(kDim, double(k))};
  };
  append_embed_vectors(dir_, std::vector<EmbedPair>{pair_for(0)});
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (size_t k = 1;; ++k) {
      std::vector<EmbedPair> batch;
      for (size_t j = 0; j < 8; ++j) batch.push_back(pair_for(k * 8 + j));
      append_embed_vectors(dir_, batch);
    }
  }
  // Kill it once it has written a few batches (bounded wait).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::filesystem::file_size(embed_ids_path(dir_)) < 2000 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  auto check = [&](const EmbedCachePtr& c) {
    for (size_t k = 0; k < c->size(); ++k) {
      const std::string& id = c->ids[k];
      float want = std::stof(id.substr(2));
      std::span<const float> r = *c->find(id);
      ASSERT_EQ(r.front(), want) << id;
      ASSERT_EQ(r.back(), want) << id;
    }
  };
  EMBED_MEMO.clear();
  EmbedCachePtr after_crash = load_embed_cache(dir_);
  EXPECT_GT(after_crash->size(), 1u);
  check(after_crash);

  append_embed_vectors(dir_, std::vector<EmbedPair>{pair_for(1000000)});
  EMBED_MEMO.clear();
  EmbedCachePtr repaired = load_embed_cache(dir_);
  check(repaired);
  EXPECT_TRUE(repaired->contains("id1000000"));
  EXPECT_EQ(std::filesystem::file_size(embed_cache_path(dir_)), repaired->size() * kDim * 4);
}

}  // namespace
}  // namespace ostrel::embedbank
