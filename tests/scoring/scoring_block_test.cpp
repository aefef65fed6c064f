// Entry lines, file references and the memory block under its budget.
#include <gtest/gtest.h>

#include <random>

#include "core/json.hpp"
#include "core/text.hpp"
#include "scoring/scoring.hpp"
#include "stores/entrylog.hpp"

namespace ostrel::scoring {
namespace {

Json parse(std::string_view text) { return json::loads(text).value(); }
// A fixed now makes every call that takes one deterministic.
const DateTime kNow = parse_ts_text("2026-03-31T12:00:00+00:00").value();

// The id key is left out when id is empty, so the block's id list holds null for that entry;
// pinned is added only when true.
Json entry(std::string_view text, std::string_view id = "", bool pinned = false) {
  Json e = Json::object();
  if (!id.empty()) e["id"] = id;
  e["text"] = text;
  if (pinned) e["pinned"] = true;
  return e;
}

// Each pair points into the caller's vector, which must outlive the pairs and stay unchanged; all
// scores are equal.
std::vector<RankedPair> pairs_of(const std::vector<Json>& entries) {
  std::vector<RankedPair> out;
  for (const Json& e : entries) out.push_back({&e, 0.5});
  return out;
}

// nullptr items become JSON null, matching the ids of entries without an id.
std::vector<Json> ids(std::initializer_list<Json> items) { return std::vector<Json>(items); }

// A procedural entry shows every piece in order: icon, valid_from date, avoid mark, trimmed text,
// code-changed note, agent and id mark.
TEST(FmtRetrievalEntry, AllPiecesInOrder) {
  Json e = parse(R"({"id": "m42", "type": "procedural", "text": "  Use the script \n",
                     "valid_from": "2025-03-05T10:00:00+00:00", "polarity": "avoid",
                     "provenance": {"agent_id": "codex-1"}, "code_changed": true})");
  EXPECT_EQ(fmt_retrieval_entry(e, kNow),
            "\u25B8 [March 5, 2025] \u26A0\uFE0F AVOID: Use the script"
            " (code changed since \u2014 verify)  _(codex-1)_ [m:m42]");
}

// Semantic, insight and untyped entries share the bullet; episodic and entity have their own
// icons. An empty valid_from falls back to created_at, shown as written even though that instant
// is December 2 in UTC, and an unreadable date is skipped. Only lower-case avoid marks polarity.
// Empty agents and ids, a zero code_changed and a null provenance add nothing, while a numeric id
// still shows.
TEST(FmtRetrievalEntry, IconsStampsAndMarks) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"text": "t"})", "\u2022 t"},
      {R"({"type": "semantic", "text": "t"})", "\u2022 t"},
      {R"({"type": "episodic", "text": "t"})", "\u25E6 t"},
      {R"({"type": "entity", "text": "t"})", "\u25C6 t"},
      {R"({"type": "insight", "text": "t"})", "\u2022 t"},
      {R"({})", "\u2022 "},
      // The stamp shows the date as written, from valid_from else created_at.
      {R"({"text": "t", "valid_from": "", "created_at": "2025-12-01T23:30:00-05:00"})",
       "\u2022 [December 1, 2025] t"},
      {R"({"text": "t", "valid_from": "2024-02-29"})", "\u2022 [February 29, 2024] t"},
      {R"({"text": "t", "valid_from": "someday"})", "\u2022 t"},
      {R"({"text": "t", "polarity": "Avoid"})", "\u2022 t"},
      {R"({"text": "t", "polarity": "avoid"})", "\u2022 \u26A0\uFE0F AVOID: t"},
      {R"({"text": "t", "provenance": {"agent_id": ""}, "id": ""})", "\u2022 t"},
      {R"({"text": "t", "provenance": {}, "id": 7, "code_changed": 0})", "\u2022 t [m:7]"},
      {R"({"text": "a\nb", "provenance": null})", "\u2022 a\nb"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(fmt_retrieval_entry(parse(in), kNow), want) << in;
  // A non-string text, a non-object provenance or a numeric valid_from throws
  // std::invalid_argument.
  for (const char* bad : {R"({"text": 5})", R"({"text": "t", "provenance": "cli"})",
                          R"({"text": "t", "valid_from": 20250305})"}) {
    EXPECT_THROW(fmt_retrieval_entry(parse(bad), kNow), std::invalid_argument) << bad;
  }
}

TEST(ExtractFileRefs, CleansDeduplicatesAndCaps) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    int cap;
    V want;
  };
  const Case cases[] = {
      {"", 6, {}},
      {"app.py, then app.py and app.py again", 6, {"app.py"}},
      {"x.h is too short", 6, {}},
      {"a.b.c.d/e.f.txt has five periods", 6, {}},
      {"run ./src/app.py", 6, {"src/app.py"}},
      {"~/notes/plan.txt", 6, {"notes/plan.txt"}},
      {".github/workflows/ci.yml", 6, {"github/workflows/ci.yml"}},
      {"README.MD", 6, {}},
      {"app.test.ts", 6, {"test.ts"}},
      {"src/app/main.py:12 failed", 6, {"src/app/main.py"}},
      {"(see `lib/util.rs`), 'quoted.json'", 6, {"lib/util.rs", "quoted.json"}},
      {"App.py app.py", 6, {"App.py", "app.py"}},  // exact, case-sensitive comparison
      {"a1.py a2.py a3.py a4.py a5.py a6.py a7.py",
       6,
       {"a1.py", "a2.py", "a3.py", "a4.py", "a5.py", "a6.py"}},
      {"a1.py a2.py a3.py", 2, {"a1.py", "a2.py"}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_file_refs(c.text, c.cap), c.want) << c.text;
  EXPECT_EQ(extract_file_refs("a1.py a2.py a3.py a4.py a5.py a6.py a7.py").size(), 6u);
}

// A line costs its code points plus one for its break, and an unpinned line is skipped when that
// would pass the budget. '• ' plus 97 characters is 99, plus one makes 100, which fits a budget of
// 100. The core counts untrimmed, so 'abc   ' (6) plus '• xy' (4 + 1) passes 10. A pinned line
// always goes in and uses budget: 28 + 1 leaves 1 of 30, too little for '• x'.
TEST(AssembleBlock, BudgetRules) {
  const std::string t97(97, 'x');  // a line of 99 code points
  const std::string t98(98, 'x');  // a line of 100
  struct Case {
    const char* name;
    std::string core;
    std::vector<Json> entries;
    int64_t budget;
    std::string want_text;
    std::vector<Json> want_ids;
  };
  const std::string e20 =
      "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
      "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  const Case cases[] = {
      {"empty", "", {}, 100, "", {}},
      {"99 fits 100", "", {entry(t97)}, 100, "\u2022 " + t97, ids({nullptr})},
      {"100 does not", "", {entry(t98)}, 100, "", {}},
      {"untrimmed core counts", "abc   ", {entry("xy")}, 10, "abc", {}},
      {"core past budget, pinned still in",
       std::string(50, 'c'),
       {entry("u1", "u1"), entry("p", "p", true), entry("u2", "u2")},
       10,
       std::string(50, 'c') + "\n\u2022 p [m:p]",
       ids({"p"})},
      {"pinned lengths crowd out later entries",
       "",
       {entry(std::string(20, 'p'), "p", true), entry("x")},
       30,
       "\u2022 " + std::string(20, 'p') + " [m:p]",
       ids({"p"})},
      {"a shorter later entry still fits",
       "",
       {entry(std::string(30, 'l'), "long"), entry("short", "s")},
       20,
       "\u2022 short [m:s]",
       ids({"s"})},
      {"id list holds null for an entry without id",
       "",
       {entry("one"), entry("two", "b")},
       100,
       "\u2022 one\n\u2022 two [m:b]",
       ids({nullptr, "b"})},
      {"white-space core adds nothing",
       "   ",
       {entry("one", "a")},
       100,
       "\u2022 one [m:a]",
       ids({"a"})},
      // Code points, not bytes: a line of 22 code points in 42 bytes fits 23, not 22.
      {"counts code points", "", {entry(e20)}, 23, "\u2022 " + e20, ids({nullptr})},
      {"counts code points, one short", "", {entry(e20)}, 22, "", {}},
  };
  for (const Case& c : cases) {
    std::vector<RankedPair> ranked = pairs_of(c.entries);
    Block b = assemble_block(c.core, ranked, c.budget, kNow);
    EXPECT_EQ(b.text, c.want_text) << c.name;
    EXPECT_EQ(b.ids, c.want_ids) << c.name;
  }
}

// The line is 13 code points because a variation selector follows the warning sign; with the break
// that makes 14.
TEST(AssembleBlock, AvoidMarkCountsTwoForItsWarningSign) {
  Json e = parse(R"({"text": "x", "polarity": "avoid"})");
  std::vector<RankedPair> ranked{{&e, 1.0}};
  // "• ⚠️ AVOID: x" is 13 code points.
  EXPECT_EQ(assemble_block("", ranked, 14, kNow).ids, ids({nullptr}));
  EXPECT_TRUE(assemble_block("", ranked, 13, kNow).ids.empty());
}

TEST(AssembleBlock, MalformedItemsAreErrors) {
  Json bad_prov = parse(R"({"text": "t", "provenance": "cli"})");
  std::vector<RankedPair> ranked{{&bad_prov, 1.0}};
  EXPECT_THROW(assemble_block("", ranked, 100, kNow), std::invalid_argument);
  // A pair without an entry is rejected whether or not now is given.
  std::vector<RankedPair> no_entry{{nullptr, 1.0}};
  EXPECT_THROW(assemble_block("", no_entry, 100, kNow), std::invalid_argument);
  EXPECT_THROW(assemble_block("", no_entry, 100, std::nullopt), std::invalid_argument);
}

// Detail and command lines are added only at input positions 0 to 2, counted before any skip.
// Entry 0 is too long for 100 and is dropped, entry 3 gets neither, and entry 2's empty command is
// left out.
TEST(AssembleBlock, DetailAndCommandOnlyAtInputPositionsZeroToTwo) {
  std::vector<Json> entries;
  for (int i = 0; i < 4; ++i) {
    Json e =
        entry(i == 0 ? std::string(200, 'z') : "e" + std::to_string(i), "id" + std::to_string(i));
    e["detail"] = "why";
    e["command"] = "make test";
    entries.push_back(std::move(e));
  }
  entries[2]["command"] = "";
  std::vector<RankedPair> ranked = pairs_of(entries);
  Block b = assemble_block("", ranked, 100, kNow);
  EXPECT_EQ(b.text,
            "\u2022 e1 [m:id1]\n  \u21B3 why\n  $ make test\n"
            "\u2022 e2 [m:id2]\n  \u21B3 why\n"
            "\u2022 e3 [m:id3]");
  EXPECT_EQ(b.ids, ids({"id1", "id2", "id3"}));
}

// Without now, each line is entrylog::fmt_entry's rendering with the detail still appended.
// Without a budget, DEFAULT_BUDGET applies, and a line of that many characters plus its bullet
// passes it.
TEST(AssembleBlock, WithoutNowLinesComeFromTheEntryStore) {
  std::vector<Json> entries{
      parse(R"({"id": "a", "type": "entity", "text": "x", "valid_from": "2025-03-05T10:00:00+00:00",
                "detail": "d", "provenance": {"agent_id": "z"}})"),
      parse(R"({"id": "b", "text": "y", "polarity": "avoid"})"),
  };
  std::vector<RankedPair> ranked = pairs_of(entries);
  Block b = assemble_block("core", ranked, std::nullopt, std::nullopt);
  EXPECT_EQ(b.text, "core\n" + entrylog::fmt_entry(entries[0]) + "\n  \u21B3 d\n" +
                        entrylog::fmt_entry(entries[1]));
  EXPECT_EQ(b.ids, ids({"a", "b"}));
  // The default budget is the entry store's.
  Json big = entry(std::string(entrylog::DEFAULT_BUDGET, 'q'), "big");
  std::vector<RankedPair> one{{&big, 1.0}};
  EXPECT_TRUE(assemble_block("", one, std::nullopt, kNow).ids.empty());
}

// The block a plain reading of the rules gives: render every line, then test it.
Block reference_block(const std::string& core, const std::vector<RankedPair>& ranked,
                      int64_t budget) {
  std::vector<std::string> parts;
  Block b;
  int64_t used = 0;
  if (!core.empty()) {
    parts.emplace_back(text::strip(core));
    used += static_cast<int64_t>(text::cp_len(core));
  }
  for (size_t i = 0; i < ranked.size(); ++i) {
    const Json& e = *ranked[i].entry;
    std::string line = fmt_retrieval_entry(e, kNow);
    if (i < 3 && json::truthy(e.value("detail", Json())))
      line += "\n  \u21B3 " + e["detail"].get<std::string>();
    int64_t len = static_cast<int64_t>(text::cp_len(line));
    if (used + len + 1 > budget && !json::truthy(e.value("pinned", Json()))) continue;
    parts.push_back(line);
    used += len + 1;
    b.ids.push_back(e.value("id", Json()));
  }
  b.text = std::string(text::strip(text::join(parts, "\n")));
  return b;
}

// Seed 3 gives 400 entries of mixed words, multi-byte ones included, with random dates, marks,
// pins and details. assemble_block must match reference_block's text and ids for every budget and
// core.
TEST(AssembleBlock, SameBlockAsRenderingEveryLine) {
  std::mt19937 rng(3);
  const char* words[] = {"alpha", "\u00e9t\u00e9", "build", "x", "\u65e5\u672c", "long-running"};
  std::vector<Json> entries;
  for (int i = 0; i < 400; ++i) {
    Json e = Json::object();
    e["id"] = "m" + std::to_string(i);
    std::string t;
    for (unsigned n = rng() % 12; n > 0; --n) t += std::string(words[rng() % 6]) + " ";
    e["text"] = t;
    if (rng() % 3 == 0)
      e["valid_from"] =
          "2025-0" + std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 10);
    if (rng() % 5 == 0) e["polarity"] = "avoid";
    if (rng() % 6 == 0) e["code_changed"] = true;
    if (rng() % 4 == 0) e["provenance"] = {{"agent_id", "agent" + std::to_string(rng() % 3)}};
    if (rng() % 40 == 0) e["pinned"] = true;
    if (rng() % 3 == 0) e["detail"] = "because";
    entries.push_back(std::move(e));
  }
  std::vector<RankedPair> ranked = pairs_of(entries);
  // Budget 0 admits only pinned lines, since every line costs at least one.
  for (int64_t budget : {0, 50, 333, 2000, 100000}) {
    // The second core's trailing spaces count against the budget but are stripped from the text.
    for (const std::string core : {"", "core text  "}) {
      Block want = reference_block(core, ranked, budget);
      Block got = assemble_block(core, ranked, budget, kNow);
      EXPECT_EQ(got.text, want.text) << budget;
      EXPECT_EQ(got.ids, want.ids) << budget;
    }
  }
}

}  // namespace
}  // namespace ostrel::scoring
