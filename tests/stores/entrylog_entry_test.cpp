// Entries held as text: the tree read back is the line's (and a few of its members alone),
// changes and marks are laid as assignments to a copy lay them, and concurrent readers
// share one tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "stores/entrylog.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::entrylog {
namespace {

// Equal as Python would hold them: numbers by value (an integer read back may come as
// unsigned), floats to the bit (NaN as NaN, -0.0 as -0.0), strings byte for byte, members
// in order.
bool same(const Json& a, const Json& b) {
  // Two integers compare by value here, so a signed and an unsigned integer holding the same
  // number are equal.
  if (a.is_number_integer() && b.is_number_integer()) return a == b;
  // Past integers the kinds must match, so an integer 1 and a float 1.0 are not the same.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      // NaN is unequal to itself under ==, so any NaN matches any NaN.
      if (std::isnan(x)) return std::isnan(y);
      // -0.0 == 0.0 holds under ==, so the sign bit is compared as well.
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case Json::value_t::array:
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!same(a[i], b[i])) return false;
      return true;
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // The sizes already match, so j reaches b.end() exactly when i reaches a.end(); keys must
      // pair up in order.
      auto i = a.begin(), j = b.begin();
      for (; i != a.end(); ++i, ++j)
        if (i.key() != j.key() || !same(*i, *j)) return false;
      return true;
    }
    default:
      // Strings, booleans and null fall back to ==, so strings compare byte for byte.
      return a == b;
  }
}

// The entry of a log line, as the store makes it.
EntryPtr entry_of_line(std::string_view line) {
  const std::optional<Json> tree = json::loads_line(line);
  // EXPECT_TRUE records a failure without stopping the test; an unreadable line then reaches
  // from_line with a null tree.
  EXPECT_TRUE(tree) << line;
  return Entry::from_line(line, tree ? *tree : Json());
}
// The tree is written out and read back, so the entry is built from a line rather than held as a
// tree.
EntryPtr line_entry(const Json& tree) { return entry_of_line(json::dumps(tree)); }

// Entry::members(keys) is the tree's members of keys.
void expect_members(const Entry& e, const Json& tree, std::span<const std::string_view> keys) {
  Json want = Json::object();
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    // Only keys present in the tree go into want; a key the tree lacks must be left out of
    // members() too.
    if (std::find(keys.begin(), keys.end(), it.key()) != keys.end()) want[it.key()] = *it;
  }
  Json got = e.members(keys);
  // Members come in no promised order.
  for (Json* j : {&want, &got}) {
    // same compares members in order, so both objects are rebuilt with their names sorted before
    // comparison.
    Json sorted = Json::object();
    std::vector<std::string> names;
    for (auto it = j->begin(); it != j->end(); ++it) names.push_back(it.key());
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) sorted[n] = (*j)[n];
    *j = std::move(sorted);
  }
  EXPECT_TRUE(same(got, want)) << json::dumps(got) << " vs " << json::dumps(want);
}

TEST(EntryText, LinesReadBackAsTheirTrees) {
  // The lines cover null, -0.0, a subnormal, NaN and -Infinity, 64-bit limits and an integer
  // beyond them, escapes, raw bytes that are not all valid UTF-8 (one in a key), a repeated key
  // with padding around the object, and a set valid_to.
  const std::vector<std::string> lines = {
      R"({"id": "a", "text": "plain", "valid_to": null})",
      R"({"id":"f","x":0.1,"y":-0.0,"z":1e300,"w":5e-324,"nan":NaN,"inf":-Infinity})",
      R"({"id": "i", "big": -9223372036854775808, "ubig": 18446744073709551615,)"
      R"( "huge": 123456789012345678901234567890})",
      R"({"id": "s", "text": "q \" b \\ t \t n \n nul \u0000 \u00e9 \ud83d\ude00 lone \ud800"})",
      "{\"id\": \"raw\", \"text\": \"t\xC3\xA9st \xE4\xB8\xAD caf\xE9 \xFF\", \"\xFE\": 1}",
      R"(  {"id": "order", "z": 1, "a": 2, "m": {"q": [1, {"3": null}], "b": 2}, "z": 3}  )",
      R"({"id": "old", "valid_to": "2026-01-01T00:00:00+00:00"})",
  };
  for (const std::string& line : lines) {
    // The expected tree comes from the same reader, so a repeated key such as "z" must resolve in
    // the entry as it does in loads_line.
    const Json tree = *json::loads_line(line);
    const EntryPtr e = entry_of_line(line);
    // These first reads come before json() is asked for; the reads after it are answered from the
    // kept tree.
    EXPECT_TRUE(same(e->to_json(), tree)) << line;
    // "absent" is in none of the lines, so every members() answer must leave it out.
    static constexpr std::string_view kSome[] = {"text", "z", "m", "nan", "big", "absent"};
    expect_members(*e, tree, kSome);
    EXPECT_TRUE(same(e->json(), tree)) << line;
    expect_members(*e, tree, kSome);                // from the kept tree
    EXPECT_TRUE(same(e->to_json(), tree)) << line;  // from the kept tree
    EXPECT_EQ(e->id(), tree["id"].get<std::string>());
    // current() must agree with is_current on the same tree, for example false for the "old" line
    // with its valid_to set.
    EXPECT_EQ(e->current(), is_current(tree));
  }
  // An id that is not a string reads as the empty string.
  EXPECT_EQ(Entry::from_json(Json{{"id", 3}})->id(), "");
  // An empty valid_to string still counts as current.
  EXPECT_TRUE(Entry::from_json(Json{{"id", "x"}, {"valid_to", ""}})->current());
  // A tree that is not an object is never current.
  EXPECT_FALSE(Entry::from_json(Json::array({1}))->current());
}

// Random objects and random assignments and erasures over a few keys: the entry with the
// changes (compacted or not) laid over its line is the tree they were made on.
TEST(EntryText, ChangesLaidOverALineGiveTheChangedTree) {
  // A fixed seed makes a failing round reproducible.
  std::mt19937 rng(5);
  // valid_to, _dir and _scope are among the keys so that changes reach what current(), dir() and
  // scope() report.
  const std::vector<std::string> keys = {"a", "b", "c", "valid_to", "_dir", "_scope"};
  for (int round = 0; round < 2000; ++round) {
    Json tree = Json::object({{"id", "x"}});
    for (const std::string& k : keys)
      if (rng() % 2) tree[k] = static_cast<int>(rng() % 5);
    const EntryPtr line = line_entry(tree);
    Entry::Changes changes;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      const std::string& k = keys[rng() % keys.size()];
      // About a third of the changes erase the key (nullopt); the rest assign, and assigning null
      // is not the same as erasing.
      if (rng() % 3 == 0) {
        tree.erase(k);
        changes.push_back({k, std::nullopt});
      } else {
        const Json v = rng() % 2 ? Json(std::to_string(rng() % 5)) : Json(nullptr);
        tree[k] = v;
        changes.push_back({k, v});
      }
    }
    const Entry::Changes compact = Entry::compacted(changes);
    EXPECT_LE(compact.size(), 2 * keys.size());
    // The raw and the compacted list must give the same entry.
    for (const Entry::Changes& c : {changes, compact}) {
      const EntryPtr e =
          Entry::changed(line, std::make_shared<const Entry::Changes>(c), is_current(tree));
      static constexpr std::string_view kSome[] = {"a", "c", "_dir", "valid_to"};
      expect_members(*e, tree, kSome);
      // Compared as text, so member order must match too; ASSERT ends the test at the first bad
      // round.
      ASSERT_EQ(json::dumps(e->json()), json::dumps(tree)) << "round " << round;
      EXPECT_EQ(e->dir(), json::get_str(tree, "_dir"));
      EXPECT_EQ(e->scope(), json::get_str(tree, "_scope"));
      EXPECT_EQ(e->id(), "x");
    }
  }
}

TEST(EntryText, ChangedEntryKeepsBytesThatAreNotUtf8) {
  testing::TempDir tmp;
  const std::string path = jsonl_path(tmp.path());
  // Written raw: json::dumps would replace the byte.
  fsx::write_file_atomic(path, "{\"id\": \"a\", \"text\": \"caf\xE9\", \"pinned\": false}\n");
  // The pin record is folded over the raw line when the log is loaded.
  ASSERT_TRUE(append_pin(path, "a", true));
  const Entries all = load_entries(path);
  ASSERT_EQ(all->size(), 1u);
  // The byte that is not UTF-8 comes back as written after the pin is applied.
  EXPECT_EQ(all->front()->json()["text"].get<std::string>(), "caf\xE9");
  EXPECT_EQ(all->front()->json()["pinned"], true);
}

TEST(EntryText, MarksAreAssignedAsOnACopy) {
  const EntryPtr base = line_entry(Json{{"id", "m"}, {"_scope", "old"}, {"text", "t"}});
  EXPECT_EQ(base->scope(), "old");
  EXPECT_EQ(base->dir(), "");
  auto marks = std::make_shared<const Entry::Marks>(Entry::Marks{"project", "/mem"});
  const EntryPtr marked = Entry::marked(base, marks);
  Json want = base->to_json();
  // The marks overwrite the existing _scope and add _dir.
  want["_scope"] = "project";
  want["_dir"] = "/mem";
  EXPECT_TRUE(same(marked->json(), want)) << json::dumps(marked->json());
  static constexpr std::string_view kSome[] = {"_dir", "_scope", "text"};
  expect_members(*marked, want, kSome);
  // The exact text shows _scope kept in its place and _dir added last, as assignment to a copy
  // would leave them.
  EXPECT_EQ(json::dumps(marked->json()),
            R"({"id": "m", "_scope": "project", "text": "t", "_dir": "/mem"})");
  EXPECT_EQ(marked->id(), "m");
  EXPECT_EQ(marked->scope(), "project");
  EXPECT_EQ(marked->dir(), "/mem");
  // The tree has no valid_to, so the marked entry is current.
  EXPECT_TRUE(marked->current());
  EXPECT_EQ(json::get_str(base->json(), "_scope"), "old");  // the base is untouched
  EXPECT_FALSE(base->json().contains("_dir"));
  // A change laid over the marked entry keeps its id.
  const EntryPtr changed = Entry::changed(
      marked, std::make_shared<const Entry::Changes>(Entry::Changes{{"text", Json("u")}}), true);
  EXPECT_EQ(changed->id(), "m");
  EXPECT_EQ(changed->json()["text"], "u");
}

TEST(EntryText, ConcurrentReadersShareOneTree) {
  std::vector<EntryPtr> entries;
  for (int i = 0; i < 200; ++i) {
    const EntryPtr base =
        line_entry(Json{{"id", "e" + std::to_string(i)}, {"text", "t"}, {"n", i}});
    // Odd indices keep plain line entries and even ones are marked, so both kinds are read at
    // once.
    entries.push_back(i % 2 ? base
                            : Entry::marked(base, std::make_shared<const Entry::Marks>(
                                                      Entry::Marks{"project", "/d"})));
  }
  constexpr int kThreads = 8;
  std::vector<std::vector<const Json*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread records the address json() returns; equal addresses across threads mean one tree
    // was built and then shared.
    threads.emplace_back([&, t] {
      for (const EntryPtr& e : entries) seen[t].push_back(&e->json());
    });
  }
  // Every thread is joined before seen is compared, so nothing still writes to it.
  for (std::thread& th : threads) th.join();
  for (size_t i = 0; i < entries.size(); ++i) {
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(seen[t][i], seen[0][i]) << i;
    // The "n" member ties each address to its own entry; for i = 7 the tree must hold n = 7.
    EXPECT_EQ(json::get_int(*seen[0][i], "n"), static_cast<int64_t>(i));
  }
}

}  // namespace
}  // namespace ostrel::entrylog
