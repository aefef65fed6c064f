// Use, association and injection records.
#include <gtest/gtest.h>

#include <thread>

#include "core/pathx.hpp"
#include "engine/retrieval.hpp"
#include "engine/retrieval_world.hpp"

namespace ostrel::engine {
namespace {

using testing_world::World;

// Reads the file and splits it into lines; a missing or unreadable file gives an empty list, so a
// test can count the lines of a file that was never written without checking that it exists first.
std::vector<std::string> lines_of(const std::string& path) {
  auto data = fsx::read_file(path);
  return data ? text::splitlines(*data) : std::vector<std::string>{};
}

// Builds the half-open range "id<from>" to "id<to-1>"; for example, (0, 17) gives 17 ids, id0 to
// id16, which is one more than the sixteen a record keeps.
std::vector<std::string> ids_list(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("id" + std::to_string(i));
  return out;
}

// Turns minutes into days (10 minutes is 10/1440, about 0.0069 days), keeps the date and time up
// to the seconds and appends a UTC offset, so every record shares one timestamp shape.
std::string at_minutes_ago(double minutes) {
  return scoring::iso_days_ago(scoring::now_dt(), minutes / 1440.0).substr(0, 19) + "+00:00";
}

TEST(RecordInjected, KeepsTheLastTwentyLinesOfAtMostSixteenIds) {
  World w;
  Retriever& r = w.engine.retriever();
  const std::string path = Retriever::injected_path(w.root);
  // An empty id list writes nothing at all, not even the file.
  r.record_injected("ws", w.root, {});
  EXPECT_FALSE(pathx::exists(path));
  // Seventeen ids are given and the line keeps sixteen; "at" must come first among the object's
  // keys.
  r.record_injected("ws", w.root, ids_list(0, 17));
  Json first = json::loads(lines_of(path).at(0)).value();
  EXPECT_EQ(first["ids"].size(), 16u);
  EXPECT_EQ(first.begin().key(), "at");
  // With the 17-id line this makes 21 lines, one over the ring of twenty, so the oldest is pushed
  // out and n1 becomes the first line.
  for (int i = 1; i <= 20; ++i) r.record_injected("ws", w.root, {"n" + std::to_string(i)});
  auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(json::loads(lines.front()).value()["ids"][0], "n1");
  EXPECT_EQ(json::loads(lines.back()).value()["ids"][0], "n20");
  // Non-ASCII is escaped.
  r.record_injected("wé", w.root, {"x"});
  lines = lines_of(path);
  // The first "ws" key must be followed by the escaped value with ": " spacing; if that text is
  // absent, find returns npos, which never equals the key's position.
  EXPECT_EQ(lines.back().find("\"ws\": \"w\\u00e9\""), lines.back().find("\"ws\""));
}

// The writer keeps every line that holds more than blanks, as it stands, until newer
// lines push it out of the ring; the reader skips what it cannot use.
TEST(RecordInjected, LinesTheReaderSkipsSurviveTheRewriteUntilPushedOut) {
  World w;
  Retriever& r = w.engine.retriever();
  const std::string path = Retriever::injected_path(w.root);
  // Each of these lines is seeded into the file and must come back unchanged after the writer
  // rewrites it.
  const std::string kept[] = {
      "not json",                   // text
      "[1, 2]",                     // JSON, not an object
      "42",                         // a bare number
      "{\"at\":\"x\",  \"ws\":1}",  // an object in another spacing stays byte for byte
      "  {broken",                  // leading blanks are part of the line
  };
  std::string seed;
  for (const std::string& l : kept) seed += l + "\n";
  // Adds an empty line and a line of spaces, which the writer drops, and a last line ending in
  // CRLF, which is compared below as "last" in the form splitlines returns.
  testing::write_all(path, seed + "\n   \n" + "last\r\n");
  r.record_injected("ws", w.root, {"a"});
  std::vector<std::string> lines = lines_of(path);
  // Five kept lines, "last" and the new record make 7; the file is printed if the count is wrong.
  ASSERT_EQ(lines.size(), std::size(kept) + 2) << testing::read_all(path);  // blanks dropped
  for (size_t i = 0; i < std::size(kept); ++i) EXPECT_EQ(lines[i], kept[i]);
  EXPECT_EQ(lines[std::size(kept)], "last");
  // The reader skips every seeded line and returns only the ids of the one record it can use.
  EXPECT_EQ(r.recent_injected("ws", w.root), (std::vector<std::string>{"a"}));
  // 7 + 19 = 26 lines; the ring keeps the newest 20, so all six seeded lines go and the "a" record
  // becomes the oldest line.
  for (int i = 0; i < 19; ++i) r.record_injected("ws", w.root, {"n" + std::to_string(i)});
  lines = lines_of(path);
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(json::loads(lines.front()).value()["ids"][0], "a");
}

// A temporary directory with no memory directory: the record is dropped without raising, and
// reading gives an empty list.
TEST(RecordInjected, MissingMemoryDirectoryRecordsNothingAndNeverFails) {
  ostrel::testing::TempDir tmp;
  MemoryEngine engine;
  engine.retriever().record_injected("ws", tmp.path(), {"a"});
  EXPECT_FALSE(pathx::exists(Retriever::injected_path(tmp.path())));
  EXPECT_TRUE(engine.retriever().recent_injected("ws", tmp.path()).empty());
}

TEST(RecentInjected, NewestFirstPerWorkspaceWithinTheAgeLimit) {
  World w;
  const std::string path = Retriever::injected_path(w.root);
  // Leaves "at" out when it is given empty, so the test can build a record that has no timestamp.
  auto line = [](const std::string& at, const Json& ws, const Json& ids) {
    Json j = Json::object();
    if (!at.empty()) j["at"] = at;
    j["ws"] = ws;
    j["ids"] = ids;
    return json::dumps(j) + "\n";
  };
  // Records for "a" at 10, 1 and 50 minutes ago and one without a time, one for "b", then a JSON
  // array and a broken line that the reader must skip.
  testing::write_all(
      path, line(at_minutes_ago(10), "a", {"X", "Y"}) + line(at_minutes_ago(1), "a", {"Y", "Z"}) +
                line(at_minutes_ago(1), "b", {"B"}) + line(at_minutes_ago(50), "a", {"OLD"}) +
                line("", "a", {"NOAT"}) + "[1, 2]\n{broken\n");
  // Newest first, so the 1-minute record's Y and Z lead and the 10-minute record adds only X,
  // because Y is already in. OLD is past the age limit and NOAT has no time.
  EXPECT_EQ(w.engine.retriever().recent_injected("a", w.root),
            (std::vector<std::string>{"Y", "Z", "X"}));
  EXPECT_EQ(w.engine.retriever().recent_injected("b", w.root), (std::vector<std::string>{"B"}));
  // Two records hold 8 and 7 distinct ids, 15 in all.
  testing::write_all(path, line(at_minutes_ago(2), "a", Json(ids_list(0, 8))) +
                               line(at_minutes_ago(1), "a", Json(ids_list(8, 15))));
  const auto got = w.engine.retriever().recent_injected("a", w.root);
  // The 15 ids are capped at 12; the newest record's ids come first, so id8 leads.
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got.front(), "id8");
}

// 8 threads each write 2 lines. The 16 lines stay under the ring of twenty, so any write lost to a
// race shows as a lower count.
TEST(RecordInjected, ConcurrentWritersLoseNoLine) {
  World w;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2; ++i)
        w.engine.retriever().record_injected("ws", w.root, {"t" + std::to_string(t)});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(lines_of(Retriever::injected_path(w.root)).size(), 16u);
}

TEST(RecordUses, OneUsePerDistinctIdAndAssociationWithinADirectoryOnly) {
  World w;
  // The user memory directory is not the World's memory directory, so the files written to it are
  // removed by hand at the end of the test.
  const std::string user = entrylog::user_memory_dir();
  fsx::make_dirs(user);
  const std::string a = w.add("alpha"), b = w.add("beta");
  Json u = entrylog::new_entry("user fact", "semantic");
  entrylog::append_entry(entrylog::jsonl_path(user), u);
  EntryList entries = w.engine.retriever().load_all(w.root, "project").entries;
  // An entry with only an id and no _dir has no directory to record its use in.
  entries.push_back(entrylog::Entry::from_json(Json::object({{"id", "loose"}})));  // no _dir
  const std::string uid = u["id"].get<std::string>();
  // The ids are b, a duplicate a, one user entry, the loose entry and an id that no loaded entry
  // has. Each directory must get one uses line, and only the project's two distinct ids form an
  // association.
  w.engine.retriever().record_uses(entries, {b, a, a, uid, "loose", "unknown"});
  EXPECT_EQ(lines_of(entrylog::uses_path(w.mem)).size(), 1u);  // one record for the directory
  EXPECT_EQ(lines_of(entrylog::uses_path(user)).size(), 1u);
  const auto assoc = lines_of(entrylog::assoc_path(w.mem));
  ASSERT_EQ(assoc.size(), 1u);
  const Json co = json::loads(assoc[0]).value()["co"];
  // The pair is stored in sorted order, whichever order the ids were passed in.
  EXPECT_EQ(co, Json(std::min(a, b) == a ? std::vector<std::string>{a, b}
                                         : std::vector<std::string>{b, a}));
  EXPECT_FALSE(pathx::exists(entrylog::assoc_path(user)));
  // The uses show on the entries afterwards.
  for (const EntryPtr& e : w.engine.retriever().load_all(w.root, "project").entries) {
    // Each project entry counts one use, although a was passed twice.
    EXPECT_EQ(json::get_int(e->json(), "use_count"), 1) << json::dumps(e->json());
  }
  // Removes what the test wrote to the user directory, so other tests start without it.
  fsx::remove_file(entrylog::jsonl_path(user));
  fsx::remove_file(entrylog::uses_path(user));
}

}  // namespace
}  // namespace ostrel::engine
