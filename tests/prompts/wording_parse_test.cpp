// Parsing of model replies (broken ones included), failed-reply detection, candidate
// selection and the example guard.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "prompts/wording.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::wording {
namespace {

// Reads a file from the prompts/ subdirectory of the test fixtures.
std::string fixture(std::string_view name) {
  return testing::read_all(testing::fixture_path(std::string("prompts/") + std::string(name)));
}

// Expectations compare serialised text, so key order and the ", " and ": " spacing of json::dumps
// are part of every check.
std::string dumps(const Json& v) { return json::dumps(v); }

// ---- parse_json_array ------------------------------------------------------------------------

struct ArrayCase {
  const char* why;
  // nullopt stands for no reply at all, as distinct from the empty string.
  std::optional<std::string> raw;
  const char* want;  // json::dumps of the result
};

TEST(ParseJsonArrayTest, RecoversWhatTheRepairsCanFixAndDropsTheRest) {
  const ArrayCase cases[] = {
      // Nothing to cut.
      {"no reply", std::nullopt, "[]"},
      {"empty", "", "[]"},
      {"blanks", " \n\t ", "[]"},
      {"empty array", "[]", "[]"},
      {"no brackets", "Nothing durable here.", "[]"},
      {"no closing bracket", "[{\"text\": \"a\"}", "[]"},
      {"no opening bracket", "{\"text\": \"a\"}]", "[]"},
      {"closing before opening", "] then [", "[]"},
      {"lone object", "{\"text\": \"a\"}", "[]"},
      // Wrapped in prose or a code fence: the array is cut out.
      {"prose around", "Here you go:\n[{\"text\": \"a\"}]\nHope that helps.",
       "[{\"text\": \"a\"}]"},
      {"code fence", "```json\n[{\"text\": \"a\", \"tags\": [\"x\"]}]\n```",
       "[{\"text\": \"a\", \"tags\": [\"x\"]}]"},
      {"items of any type pass", "[1, \"two\", null, true, [3], {\"k\": 4.5}]",
       "[1, \"two\", null, true, [3], {\"k\": 4.5}]"},
      {"non-ASCII kept", "[{\"text\": \"caf\u00e9 \u2014 ok\"}]",
       "[{\"text\": \"caf\u00e9 \u2014 ok\"}]"},
      // Repaired.
      {"trailing comma in array", "[1, 2, ]", "[1, 2]"},
      {"trailing commas in object and array", "[{\"text\": \"a\", \"tags\": [\"x\",],\n},\n]",
       "[{\"text\": \"a\", \"tags\": [\"x\"]}]"},
      {"key without closing quote", "[{\"text\": \"a\", \"relations: []}]",
       "[{\"text\": \"a\", \"relations\": []}]"},
      {"key without closing quote, blank before colon", "[{\"text\": \"a\", \"tags :[]}]",
       "[{\"text\": \"a\", \"tags\": []}]"},
      {"outer bracket missing after inner arrays", "[[1, 2], [3, 4]", "[[1, 2], [3, 4]]"},
      {"truncated after an inner array and a comma", "[[\"a\"], [\"b\"],", "[[\"a\"], [\"b\"]]"},
      // Dropped.
      {"truncated inside an object after a nested list",
       "[{\"text\": \"a\", \"tags\": [\"x\"]}, {\"text\": \"b\", \"tags\": [\"y\"]", "[]"},
      {"value beginning with a word and a colon, once repair is needed",
       "[{\"text\": \"Note: keep it\",}]", "[]"},
      {"two separate arrays", "[1] and [2]", "[]"},
      {"brackets in the prose after", "[{\"text\": \"a\"}] (see [1])", "[]"},
      {"brackets in the prose before", "Facts [draft]: [{\"text\": \"a\"}]", "[]"},
      {"single quotes", "[{'text': 'a'}]", "[]"},
  };
  for (const ArrayCase& c : cases) {
    SCOPED_TRACE(c.why);
    // parse_json_array takes an optional view, so the owned string is narrowed per case.
    std::optional<std::string_view> raw;
    if (c.raw) raw = *c.raw;
    EXPECT_EQ(dumps(parse_json_array(raw)), c.want);
  }
}

// The same text with a trailing comma is dropped in the table above, so a word followed by a colon
// inside a value survives only when the reply decodes without repair.
TEST(ParseJsonArrayTest, ValueWithWordAndColonSurvivesWhenNoRepairIsNeeded) {
  EXPECT_EQ(dumps(parse_json_array("[{\"text\": \"Note: keep it\"}]")),
            "[{\"text\": \"Note: keep it\"}]");
}

// 100000 levels of nesting must give an empty array and count as failed rather than crash, while
// shallow nesting still decodes unchanged.
TEST(ParseJsonArrayTest, NestingTooDeepToDecodeIsDroppedNotACrash) {
  const std::string deep = text::repeat("[", 100000) + text::repeat("]", 100000);
  EXPECT_EQ(dumps(parse_json_array(deep)), "[]");
  EXPECT_TRUE(parse_failed(deep));
  EXPECT_EQ(dumps(parse_json_array("[[[[1]]]]")), "[[[[1]]]]");
}

// Per the cases, the fragment is tried as is, then with "]" appended, then with final commas
// removed and "]" appended; a result that is not an array counts as no answer.
TEST(RepairJsonArrayTest, ThreeAttemptsAndOnlyArraysCount) {
  struct Case {
    const char* frag;
    std::optional<const char*> want;
  };
  const Case cases[] = {
      {"[1, 2]", "[1, 2]"},
      {"[1, 2", "[1, 2]"},                // "]" appended
      {"[1, 2,", "[1, 2]"},               // final comma removed, then "]"
      {"[{\"a\": 1},,", "[{\"a\": 1}]"},  // every final comma goes
      {"[1, 2,,]", std::nullopt},         // only one comma before the bracket is dropped
      {"{\"a\": 1}", std::nullopt},       // an object is no answer
      {"\"text\"", std::nullopt},
      {"[1] [2]", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frag);
    std::optional<Json> got = repair_json_array(c.frag);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(dumps(*got), *c.want);
    } else {
      // The message is built only when the check fails, that is when got does hold a value.
      EXPECT_FALSE(got.has_value()) << dumps(*got);
    }
  }
}

// The fixture's three items all come back whole, so the reply is not failed and every item is a
// candidate.
TEST(ParseJsonArrayTest, FencedReplyWithTrailingCommasAndAnOpenKeyIsRecoveredWhole) {
  const std::string raw = fixture("fenced_reply.txt");
  const Json items = parse_json_array(raw);
  ASSERT_EQ(items.size(), 3u) << dumps(items);
  EXPECT_EQ(json::get_str(items[1], "text"),
            "Do not pin libfoo to 2.3 \u2014 it segfaults on arm64.");
  EXPECT_EQ(dumps(items[1]["tags"]), "[\"dead-end\"]");
  EXPECT_EQ(dumps(items[1]["relations"]), "[]");
  EXPECT_FALSE(parse_failed(raw));
  EXPECT_EQ(parse_candidates(raw).size(), 3u);
}

TEST(ParseJsonArrayTest, ReplyCutByTheTokenLimitIsDroppedAndCountsAsFailed) {
  // The last "]" closes a nested list inside the second object, so no attempt decodes:
  // the caller retries or splits the window instead of keeping half a reply.
  const std::string raw = fixture("truncated_reply.txt");
  // An empty result plus parse_failed is what separates a broken reply from one that honestly
  // lists nothing.
  EXPECT_EQ(dumps(parse_json_array(raw)), "[]");
  EXPECT_TRUE(parse_failed(raw));
  EXPECT_EQ(dumps(parse_candidates(raw)), "[]");
}

// ---- parse_failed -------------------------------------------------------------------------------

TEST(ParseFailedTest, TellsUnreadableRepliesFromEmptyOnes) {
  struct Case {
    std::optional<std::string> raw;
    bool failed;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"  \n ", false},
      {"[]", false},
      {"  []  ", false},
      {"[] nothing worth remembering", false},
      // Items without one usable candidate are no answer: read as "nothing to remember"
      // they would cover the turn.
      {"[{\"text\": \"\"}]", true},
      {"[1, 2, 3]", true},
      {"[\"Releases ship on fridays\", \"CI runs nightly\"]", true},
      {"[{\"type\": \"semantic\"}, null]", true},
      {"[5, {\"text\": \"one usable fact\"}]", false},
      {"[ ]", true},  // an empty array not written as "[]"
      {"I could not find any durable facts.", true},
      {"{\"text\": \"a\"}", true},
      {"[{\"text\": \"a\"", true},
      {"[1] and [2]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw ? "\"" + *c.raw + "\"" : std::string("no reply"));
    std::optional<std::string_view> raw;
    if (c.raw) raw = *c.raw;
    EXPECT_EQ(parse_failed(raw), c.failed);
  }
}

// ---- parse_candidates
// -----------------------------------------------------------------------------

TEST(ParseCandidatesTest, KeepsObjectsWithAStringTextUnchangedAndInOrder) {
  // Of the 12 items, only the first and last objects carry a text that is a non-blank string.
  // Those objects are kept whole, with their other keys in their original order and their text
  // unstripped.
  const std::string raw =
      "[{\"text\": \"  first fact \", \"zeta\": 1, \"alpha\": {\"x\": null}},"
      " \"bare text\", 42, null, [\"list\"],"
      " {\"text\": \" \\t\\n\"},"
      " {\"type\": \"semantic\"},"
      " {\"text\": 5}, {\"text\": [\"a\"]}, {\"text\": {\"t\": \"a\"}}, {\"text\": null},"
      " {\"text\": \"second\", \"salience\": \"high\"}]";
  EXPECT_EQ(dumps(parse_candidates(raw)),
            "[{\"text\": \"  first fact \", \"zeta\": 1, \"alpha\": {\"x\": null}},"
            " {\"text\": \"second\", \"salience\": \"high\"}]");
  // parse_json_array itself drops nothing; the filtering happens only in parse_candidates.
  EXPECT_EQ(parse_json_array(raw).size(), 12u);
  // No reply gives an empty candidate list rather than an error.
  EXPECT_EQ(dumps(parse_candidates(std::nullopt)), "[]");
}

// ---- Example guard
// ----------------------------------------------------------------------------------

TEST(ContentTokensTest, DropsStopwordsAndShortWordsButKeepsShortNumbers) {
  // Tokens are lower-cased and split on anything that is not an ASCII letter or digit, and the
  // result is a set, so repeats collapse. Short words and stopwords such as "takes" and "uses" are
  // dropped, but numbers of any length are kept, for example "3" from "TLS1.3".
  struct Case {
    const char* text;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"The darvex sync takes 40 minutes.", {"darvex", "sync", "40", "minutes"}},
      {"It is at 7 on 12-b", {"7", "12"}},  // numbers of any length count
      {"Sync, SYNC and sync!", {"sync"}},
      {"Node18 uses TLS1.3", {"node18", "tls1", "3"}},
      // Letters outside ASCII separate words, so little is left of such a text.
      {"caf\u00e9 \u2014 na\u00efve", {"caf"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(content_tokens(c.text), c.want);
  }
}

TEST(ExampleGuardTest, TokenTablesOfTheExamples) {
  // One token set per example, in the order example_tokens returns them; rows 9 and 11 are the
  // ones the overlap cases below refer to.
  const std::vector<std::set<std::string>> want = {
      {"build", "team", "tool", "vintray", "zorpanel"},
      {"deadlocks", "flumewire", "load", "nightly", "scheduler", "syncs", "under"},
      {"backend", "datacenter", "deploys", "kestrel", "quarrow", "vps"},
      {"cuisine", "dislikes", "prefers", "starfruit", "valtorran"},
      {"degree", "graduated", "meridian", "port", "university", "xenolinguistics"},
      {"climbing", "ice", "injury", "month", "mount", "quorra", "recovering", "suggest", "wrist"},
      {"audiodrama", "chronicles", "reach", "recommended", "vexlan"},
      {"cluster", "darvex", "quenlon", "runs", "sync"},
      {"40", "darvex", "minutes", "sync"},
      {"ferry", "practices", "ride", "zitherwork"},
      {"30", "ferry", "minutes", "ride"},
  };
  EXPECT_EQ(example_tokens(), want);
  EXPECT_EQ(example_norms().size(), 11u);
  // Norms are lower-cased with punctuation removed, so "The darvex sync takes 40 minutes." is
  // stored without its period.
  EXPECT_TRUE(example_norms().contains("the darvex sync takes 40 minutes"));
}

// A text is flagged when its normalised form equals an example, when it has a standalone
// placeholder word such as N or x before a word, or when its tokens include every token of one
// example row. For instance, "Ferry ride is 30 minutes long" holds all of row 11's {30, ferry,
// minutes, ride}, while sharing only "minutes" with row 9 is not enough.
TEST(ExampleGuardTest, CatchesCopiesPlaceholdersAndParaphrases) {
  struct Case {
    const char* text;
    bool like;
    const char* why;
  };
  const Case cases[] = {
      {"The darvex sync takes 40 minutes.", true, "exact"},
      {"the DARVEX sync takes 40 minutes!!", true, "exact after normalising"},
      {"Do not use the flumewire scheduler for nightly syncs - deadlocks under load", true,
       "exact, em dash written as hyphen"},
      {"The build takes N minutes.", true, "placeholder"},
      {"Costs x dollars per seat", true, "placeholder"},
      {"waited n  HOURS", true, "placeholder after normalising"},
      {"Spent fix minutes on it", false, "no placeholder inside a word"},
      {"Waited n hoursly", false, "no placeholder without a word boundary"},
      {"darvex sync", true, "overlap row 8, 2 of 2"},
      {"Ferry ride is 30 minutes long", true, "overlap row 11, 4 of 4"},
      {"40", true, "overlap row 9, 1 of 1"},
      {"Our kestrel backend deploys nightly to the quarrow datacenter via a VPS and rsync", true,
       "long text holding all of row 3"},
      {"Daily commute takes 45 minutes each way", false, "1 of 4 shared"},
      {"The build takes 12 minutes on CI", false, "1 of 3 shared"},
      {"is it at an on", false, "no content tokens"},
      {"", false, "empty"},
      {"The ingest worker reads batches from the spool.", false, "real fact"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.why) + ": " + c.text);
    EXPECT_EQ(example_like(c.text), c.like);
  }
  // Every example text must flag itself, so the norm and token tables cannot drift from
  // EXAMPLE_TEXTS.
  for (std::string_view t : EXAMPLE_TEXTS) EXPECT_TRUE(example_like(t)) << t;
}

TEST(ExampleGuardTest, ExamplesCopiedFromThePromptAreCaught) {
  // A model that answers with the prompt's own example array gives only parroted items.
  for (const std::string* p : {&EXTRACTION_PROMPT, &EXTRACTION_PROMPT_CONVERSATIONAL}) {
    // The prompt's last line is taken to be its example array, and each parsed item there must be
    // flagged.
    const Json items = parse_candidates(text::split(*p, "\n").back());
    ASSERT_FALSE(items.empty());
    for (const Json& item : items) EXPECT_TRUE(example_like(json::get_str(item, "text")));
  }
}

// ---- Random inputs
// --------------------------------------------------------------------------------

class RandomReplies {
 public:
  // Seeding the generator from test_seed lets a failing run be replayed exactly.
  explicit RandomReplies(unsigned seed) : rng_(seed) {}

  // A uniform draw from 0 to n-1; callers here always pass a non-zero n.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }

  // Words that hold no quote, colon, comma or bracket, so mutations stay structural.
  std::string words() {
    // Some entries are non-ASCII, so the parser also sees multi-byte text inside strings.
    static const char* const kWords[] = {"build",  "cache", "42",   "v1.2", "caf\u00e9",
                                         "\u2014", "x",     "Note", "port", "\u2026"};
    std::string out;
    // Up to four words, and zero words gives an empty string, which produces objects whose text
    // cannot be a candidate.
    size_t n = below(5);
    for (size_t i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += kWords[below(std::size(kWords))];
    }
    return out;
  }

  Json item() {
    // Branches 3 to 5 all build objects, so about half of the items are objects.
    switch (below(6)) {
      case 0:
        return words();
      case 1:
        return static_cast<int64_t>(below(1000));
      case 2: {
        Json l = Json::array();
        for (size_t i = below(3); i > 0; --i) l.push_back(words());
        return l;
      }
      default: {
        Json o = Json::object();
        // About 15% of objects get no text key at all.
        if (chance(85)) o["text"] = words();
        if (chance(50)) o["type"] = "semantic";
        if (chance(50)) o["salience"] = 0.5;
        if (chance(50)) {
          Json tags = Json::array();
          for (size_t i = below(3); i > 0; --i) tags.push_back(words());
          o["tags"] = tags;
        }
        if (chance(40)) o["relations"] = Json::array();
        return o;
      }
    }
  }

  Json array() {
    Json a = Json::array();
    for (size_t i = below(5); i > 0; --i) a.push_back(item());
    return a;
  }

  // Prose without brackets, maybe with a code fence.
  std::string prose() {
    // No entry contains a bracket, so cutting the array out of the prose stays unambiguous.
    static const char* const kProse[] = {
        "",      "Here are the facts:\n", "Sure! ", "\n\n", "```json\n", "\n```",
        "Done.", "Hope this helps \u263a"};
    return kProse[below(std::size(kProse))];
  }

  // Faults that the repair must undo: a comma before some closing brackets and braces, and
  // the closing quote of some keys dropped.
  std::string break_repairably(const std::string& s) {
    std::string out;
    bool in_string = false;
    // in_string flips on each quote; since no word holds a quote, the flag tracks the JSON
    // structure exactly.
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        // A key's closing quote is followed by ": ".
        if (in_string && s.compare(i + 1, 2, ": ") == 0 && chance(30)) {
          in_string = false;
          continue;
        }
        in_string = !in_string;
      }
      // Outside strings, a comma is inserted before a closing bracket or brace, sometimes padded
      // with white space and a line feed, making a trailing-comma fault.
      if (!in_string && (c == ']' || c == '}') && chance(30)) out += chance(50) ? "," : " ,\n ";
      out += c;
    }
    return out;
  }

  std::string noise() {
    // The noise mixes structural characters and backslashes, so it can open strings, brackets and
    // escapes that never close.
    static const char kChars[] = "[]{}\",: \n\tab1\\";
    std::string out;
    for (size_t n = below(60); n > 0; --n) {
      if (chance(10)) {
        out += static_cast<char>(0x80 + below(0x80));  // stray byte, often invalid UTF-8
      } else {
        out += kChars[below(sizeof(kChars) - 1)];
      }
    }
    return out;
  }

 private:
  std::mt19937 rng_;
};

// A reference rule for candidates: an object whose text is a string that is non-blank after strip.
// The random tests compare parse_candidates against it.
Json candidates_of(const Json& items) {
  Json out = Json::array();
  for (const Json& it : items) {
    if (!it.is_object() || !it.contains("text") || !it["text"].is_string()) continue;
    if (text::strip(it["text"].get_ref<const std::string&>()).empty()) continue;
    out.push_back(it);
  }
  return out;
}

unsigned test_seed() {
  std::optional<std::string> fixed = env::get("OSTREL_TEST_SEED");
  // OSTREL_TEST_SEED pins the seed; when it is unset, each run draws a fresh one.
  return fixed ? static_cast<unsigned>(std::stoul(*fixed)) : std::random_device{}();
}

TEST(ParseRandomTest, RepairableFaultsRoundTripAndTruncationsGiveAPrefixOrNothing) {
  const unsigned seed = test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with OSTREL_TEST_SEED)");
  RandomReplies r(seed);
  for (int round = 0; round < 400; ++round) {
    const Json want = r.array();
    const std::string body = json::dumps(want);

    // Prose on both sides plus the repairable faults must still decode to exactly the array that
    // was serialised.
    const std::string broken = r.prose() + r.break_repairably(body) + r.prose();
    ASSERT_EQ(dumps(parse_json_array(broken)), dumps(want)) << broken;
    ASSERT_EQ(dumps(parse_candidates(broken)), dumps(candidates_of(want))) << broken;
    // The expected failure flag is restated from the generated data instead of taken from the
    // parser.
    ASSERT_EQ(parse_failed(broken),
              candidates_of(want).empty() && !text::strip(broken).starts_with("[]"))
        << broken;

    // A reply cut short recovers whole leading items or nothing, and never half an item.
    const size_t cut = 1 + r.below(body.size());
    // The cut lies between 1 and the body's length, so the head is never empty and may be the
    // whole body.
    const std::string head = body.substr(0, cut);
    const Json got = parse_json_array(head);
    ASSERT_LE(got.size(), want.size()) << head;
    // Every item that comes back must equal the original at the same index, so a cut can only drop
    // trailing items.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << head;
    ASSERT_EQ(parse_failed(head), candidates_of(got).empty() && !head.starts_with("[]")) << head;
  }
}

TEST(ParseRandomTest, NoiseNeverThrowsAndResultsKeepTheirShape) {
  const unsigned seed = test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with OSTREL_TEST_SEED)");
  RandomReplies r(seed);
  for (int round = 0; round < 2000; ++round) {
    // Half the rounds are pure noise; the other half put noise before a valid array, where stray
    // brackets may spoil the cut, so only the shape of the result is checked.
    const std::string raw =
        r.chance(50) ? r.noise() : r.prose() + r.noise() + json::dumps(r.array());
    Json items, cands;
    bool failed = false;
    ASSERT_NO_THROW({
      items = parse_json_array(raw);
      cands = parse_candidates(raw);
      failed = parse_failed(raw);
      (void)example_like(raw);
      (void)content_tokens(raw);
    }) << raw;
    ASSERT_TRUE(items.is_array());
    ASSERT_EQ(dumps(cands), dumps(candidates_of(items)));
    const std::string_view trimmed = text::strip(raw);
    // The same failure rule that ParseFailedTest lists by example, checked here against arbitrary
    // input.
    ASSERT_EQ(failed, !trimmed.empty() && !trimmed.starts_with("[]") && cands.empty());
  }
}

}  // namespace
}  // namespace ostrel::wording
