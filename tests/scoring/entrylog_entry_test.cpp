// Entries held as text: the tree read back is the tree stored, marks are laid as a copy's
// assignment lays them, and concurrent readers share one tree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "scoring/entrylog.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::entrylog {
namespace {

// Equal as Python would hold them: numbers by value (an integer read back may come as
// unsigned), floats to the bit (NaN as NaN, -0.0 as -0.0), strings byte for byte, members
// in order.
bool same(const Json& a, const Json& b) {
  // Integers are compared first and by value, because an integer read back may be stored unsigned
  // and the type check below would call 7 and 7u different.
  if (a.is_number_integer() && b.is_number_integer()) return a == b;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      // NaN never equals itself, so two NaNs count as the same.
      if (std::isnan(x)) return std::isnan(y);
      // 0.0 == -0.0 holds, so the sign bits are compared as well.
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case Json::value_t::array:
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!same(a[i], b[i])) return false;
      return true;
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Both objects are walked in stored order, and the equal sizes keep j inside b.
      auto i = a.begin(), j = b.begin();
      for (; i != a.end(); ++i, ++j)
        if (i.key() != j.key() || !same(*i, *j)) return false;
      return true;
    }
    default:
      return a == b;
  }
}

// Each tree passes through from_json without keeping the tree and must come back unchanged from
// both to_json and json. That includes extreme floats, the int64 minimum, the uint64 maximum,
// control characters and NUL, key order, and bytes that are not UTF-8.
TEST(EntryText, TreesReadBackExactly) {
  const std::vector<Json> trees = {
      Json{{"id", "a"}, {"text", "plain"}, {"valid_to", nullptr}},
      Json{{"id", "f"},
           {"x", 0.1},
           {"y", -0.0},
           {"z", 1e300},
           {"w", 5e-324},
           {"nan", std::numeric_limits<double>::quiet_NaN()},
           {"inf", -std::numeric_limits<double>::infinity()}},
      Json{{"id", "i"},
           {"big", std::numeric_limits<int64_t>::min()},
           {"ubig", std::numeric_limits<uint64_t>::max()},
           {"n", int64_t{7}}},
      Json{{"id", "s"},
           {"text", "quote \" back \\ tab \t nl \n nul " + std::string(1, '\0') + " \x01"},
           {"u", "t\xC3\xA9st \xE4\xB8\xAD \xF0\x9F\x98\x80"},
           {"k\xC3\xA9y", Json::array({1, "two", Json::object({{"3", nullptr}})})}},
      Json{{"id", "order"}, {"z", 1}, {"a", 2}, {"m", Json::object({{"q", 1}, {"b", 2}})}},
      // Bytes that are not UTF-8: the text form would write U+FFFD, so the tree is kept.
      Json{{"id", "bytes"}, {"text", "caf\xE9 \xFF"}},
      Json{{"id", "key-bytes"}, {"\xFE", "v"}},
  };
  for (const Json& tree : trees) {
    const EntryPtr e = Entry::from_json(tree, /*keep_tree=*/false);
    EXPECT_TRUE(same(e->to_json(), tree)) << json::dumps(tree);
    EXPECT_TRUE(same(e->json(), tree)) << json::dumps(tree);
    EXPECT_EQ(e->id(), tree["id"].get<std::string>());
  }
  // A non-string id reads as empty. An empty valid_to still counts as current, a dated one does
  // not, and a tree that is not an object is not current.
  EXPECT_EQ(Entry::from_json(Json{{"id", 3}})->id(), "");
  EXPECT_TRUE(Entry::from_json(Json{{"id", "x"}, {"valid_to", ""}})->current());
  EXPECT_FALSE(Entry::from_json(Json{{"id", "x"}, {"valid_to", "2026-01-01"}})->current());
  EXPECT_FALSE(Entry::from_json(Json::array({1}))->current());
}

TEST(EntryText, ChangedEntryKeepsBytesThatAreNotUtf8) {
  testing::TempDir tmp;
  const std::string path = jsonl_path(tmp.path());
  // Written raw: json::dumps would replace the byte.
  fsx::write_file_atomic(path, "{\"id\": \"a\", \"text\": \"caf\xE9\", \"pinned\": false}\n");
  // The pin rewrites entry a, and the 0xE9 byte in its text must survive the rewrite unchanged.
  ASSERT_TRUE(append_pin(path, "a", true));
  const Entries all = load_entries(path);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front()->json()["text"].get<std::string>(), "caf\xE9");
  EXPECT_EQ(all->front()->json()["pinned"], true);
}

// Marking acts like assigning _scope and _dir on a copy: the existing _scope changes in place
// right after id, and the new _dir goes last.
TEST(EntryText, MarksAreAssignedAsOnACopy) {
  const EntryPtr base =
      Entry::from_json(Json{{"id", "m"}, {"_scope", "old"}, {"text", "t"}}, /*keep_tree=*/false);
  EXPECT_EQ(base->scope(), "old");
  EXPECT_EQ(base->dir(), "");
  auto marks = std::make_shared<const Entry::Marks>(Entry::Marks{"project", "/mem"});
  const EntryPtr marked = Entry::marked(base, marks);
  Json want = base->to_json();
  want["_scope"] = "project";
  want["_dir"] = "/mem";
  EXPECT_TRUE(same(marked->json(), want)) << json::dumps(marked->json());
  // The exact text pins down the key order and the separators json::dumps writes.
  EXPECT_EQ(json::dumps(marked->json()),
            R"({"id": "m", "_scope": "project", "text": "t", "_dir": "/mem"})");
  EXPECT_EQ(marked->id(), "m");
  EXPECT_EQ(marked->scope(), "project");
  EXPECT_EQ(marked->dir(), "/mem");
  EXPECT_TRUE(marked->current());
  EXPECT_EQ(json::get_str(base->json(), "_scope"), "old");  // the base is untouched
  EXPECT_FALSE(base->json().contains("_dir"));
}

// Half the entries are marked and half plain. Eight threads read json() of every entry at once and
// must all get the same address per entry, so each entry hands every reader one tree object.
TEST(EntryText, ConcurrentReadersShareOneTree) {
  std::vector<EntryPtr> entries;
  for (int i = 0; i < 200; ++i) {
    const EntryPtr base = Entry::from_json(
        Json{{"id", "e" + std::to_string(i)}, {"text", "t"}, {"n", i}}, /*keep_tree=*/false);
    entries.push_back(i % 2 ? base
                            : Entry::marked(base, std::make_shared<const Entry::Marks>(
                                                      Entry::Marks{"project", "/d"})));
  }
  constexpr int kThreads = 8;
  // Each thread writes only its own vector, so the threads share no written state.
  std::vector<std::vector<const Json*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (const EntryPtr& e : entries) seen[t].push_back(&e->json());
    });
  }
  for (std::thread& th : threads) th.join();
  for (size_t i = 0; i < entries.size(); ++i) {
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(seen[t][i], seen[0][i]) << i;
    // The n field confirms that each tree belongs to its own entry.
    EXPECT_EQ(json::get_int(*seen[0][i], "n"), static_cast<int64_t>(i));
  }
}

}  // namespace
}  // namespace ostrel::entrylog
