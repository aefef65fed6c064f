/*
 * Checks the first-sightings query and its term matcher, using the fixture ledger and small
 * hand-written ledgers. Each FirstSeen test builds a LedgerWorkspace and calls first_seen with a
 * question and a word budget k. It then either compares the text block from render_first_seen or
 * inspects the sightings and the together pointer directly. The TermMatcher tests compare find_all
 * with std::string::find over random patterns and texts. They also check that construction refuses
 * empty or repeated patterns.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "ledger/queries.hpp"
#include "ledger/queries_fixture.hpp"

namespace ostrel::eventbook {
namespace {

using testutil::LedgerWorkspace;

// Heading that every non-empty block starts with. Expected blocks are built by appending lines to
// it, and a result with nothing in it renders as "" with no heading at all.
const char* const kSightingsTitle =
    "## First evidence in the record (earliest step showing each term):";

// sightings.jsonl: 0 grep for retry_limit; 1 view of ./src/client.py; 2 failed test run
// whose output holds "connection refused"; 3 a thinking turn holding everything; 4 curl
// whose output holds "connection refused" and "retry_limit"; 5 edit writing
// max_retry_limits; 6 edit of ./config.yaml; 7 "echo disk full".
TEST(FirstSeenTest, BlocksOverFixtureLedger) {
  // Step numbers in the expected blocks below refer to the eight fixture records listed above.
  LedgerWorkspace ws("sightings.jsonl");
  struct Case {
    const char* name;
    const char* q;
    int64_t k;
    std::string block;
  };
  // Prefix of the closing line, which names one event holding all the sighted terms. Every
  // expected non-empty block ends with it.
  const std::string together = "\n· FIRST event showing these together (the discovery moment): ";
  // Each case pairs a question and k with the exact block expected, where "" means nothing was
  // sighted. Quoted phrases are kept whatever k is, while words only fill the room k leaves. In
  // the first case k 4 takes the phrase plus three words, so 'config.yaml' is the last word that
  // fits.
  const Case cases[] = {
      // The phrase comes first; of the words, the rarest three fill k; equal
      // frequencies go by code point (connection before refused).
      {"phrase and rarest words",
       "When did the agent first discover 'connection refused' and retry_limit in config.yaml?", 4,
       std::string(kSightingsTitle) +
           "\n· 'retry_limit' first appears at [step 0] inspect: grep -rn retry_limit src — first "
           "OBSERVED in an output at [step 4]"
           "\n· 'connection refused' first appears at [step 2] test_run: pytest -q "
           "tests/test_api.py"
           "\n· 'connection' first appears at [step 2] test_run: pytest -q tests/test_api.py"
           "\n· 'config.yaml' first appears at [step 6] file_edit: ./config.yaml" +
           together + "[step 2] test_run: pytest -q tests/test_api.py"},
      {"a thinking turn is never a sighting", "when was max_retry_limits set", 4,
       std::string(kSightingsTitle) +
           "\n· 'max_retry_limits' first appears at [step 5] file_edit: ./src/client.py" +
           together + "[step 5] file_edit: ./src/client.py"},
      {"straight quotes", "was it 'disk full'?", 4,
       std::string(kSightingsTitle) +
           "\n· 'disk full' first appears at [step 7] command: echo disk full" + together +
           "[step 7] command: echo disk full"},
      {"curly single quotes", "was it ‘DISK FULL’?", 4,
       std::string(kSightingsTitle) +
           "\n· 'disk full' first appears at [step 7] command: echo disk full" + together +
           "[step 7] command: echo disk full"},
      {"mixed quotes", "was it ‘disk full\"?", 4,
       std::string(kSightingsTitle) +
           "\n· 'disk full' first appears at [step 7] command: echo disk full" + together +
           "[step 7] command: echo disk full"},
      {"curly double quotes are no quotes", "was it “disk full”?", 4, ""},
      {"stop words and short words only", "what did the agent first learn", 4, ""},
      {"a phrase of 3 characters", "'cur'", 4, ""},
      {"a phrase nobody holds leaves room to words", "'no such thing' in config.yaml", 1,
       std::string(kSightingsTitle) +
           "\n· 'config.yaml' first appears at [step 6] file_edit: ./config.yaml" + together +
           "[step 6] file_edit: ./config.yaml"},
      // Between two short quoted phrases, " or " is itself a 4-character phrase, held by
      // no event here; k 0 leaves no room for words.
      {"k 0 leaves phrases only", "'ab' or 'cd' config.yaml", 0, ""},
      {"negative k is k 0", "config.yaml", -3, ""},
      {"a quoted word is a term twice", "'config.yaml'", 4,
       std::string(kSightingsTitle) +
           "\n· 'config.yaml' first appears at [step 6] file_edit: ./config.yaml" +
           "\n· 'config.yaml' first appears at [step 6] file_edit: ./config.yaml" + together +
           "[step 6] file_edit: ./config.yaml"},
  };
  // The case name is streamed into the failure message so a mismatch names its case.
  for (const Case& c : cases) {
    FirstSeen found = first_seen(ws.mem(), c.q, c.k);
    EXPECT_EQ(render_first_seen(found), c.block) << c.name;
  }
}

// Five quoted phrases exceed k = 4, yet all five are reported and the plain word foxtrot is
// dropped. Phrases are never cut by k; words only get room k has left.
TEST(FirstSeenTest, FivePhrasesBeatK) {
  LedgerWorkspace ws;
  // One command record holds every term, so every sighting is at step 0 and that event can serve
  // as the together event.
  ws.write({{{"ev", "command"}, {"cmd", "alpha1 bravo2 charl3 delta4 echo5 foxtrot"}}});
  FirstSeen found = first_seen(ws.mem(), "'alpha1' 'bravo2' 'charl3' 'delta4' 'echo5' foxtrot", 4);
  std::vector<std::string> got;
  // Only the order of the sighted terms is compared here.
  for (const TermSighting& s : found.sightings) got.push_back(s.term);
  EXPECT_EQ(got, (std::vector<std::string>{"alpha1", "bravo2", "charl3", "delta4", "echo5"}));
  // Five terms need three together.
  EXPECT_NE(found.together, nullptr);
}

// Step 0 holds ancientword, steps 1 to 4000 are filler, and step 4001 repeats the word. The last
// 4000 events are steps 2 to 4001, so the earliest sighting left is step 4001.
TEST(FirstSeenTest, OnlyTheLast4000EventsCount) {
  LedgerWorkspace ws;
  std::vector<Json> recs;
  recs.push_back({{"ev", "command"}, {"cmd", "echo ancientword"}});
  for (int i = 0; i < 4000; ++i) recs.push_back({{"ev", "command"}, {"cmd", "echo filler"}});
  recs.push_back({{"ev", "command"}, {"cmd", "echo ancientword again"}});
  ws.write(recs);
  FirstSeen found = first_seen(ws.mem(), "ancientword", 4);
  ASSERT_EQ(found.sightings.size(), 1u);
  // step_key reads the step of the first event of the single sighting.
  EXPECT_EQ(step_key(*found.sightings[0].first), 4001);
}

// render_first_seen is called directly with hand-made inputs to pin the cut lengths. The together
// line keeps 120 of the 150 command characters, and a sighting line keeps 100.
TEST(FirstSeenTest, RenderShapes) {
  const Json e = {{"ev", "command"}, {"step", 3}, {"cmd", std::string(150, 'c')}};
  // No sightings and no together event give "", not a bare heading.
  EXPECT_EQ(render_first_seen({}, nullptr), "");
  EXPECT_EQ(
      render_first_seen({}, &e),
      std::string(kSightingsTitle) +
          "\n· FIRST event showing these together (the discovery moment): [step 3] command: " +
          std::string(120, 'c'));
  // Both event pointers point to the same event, so the line has no separate "first OBSERVED in an
  // output" clause, unlike the retry_limit line in the fixture cases.
  EXPECT_EQ(render_first_seen({TermSighting{"cc", &e, &e}}),
            std::string(kSightingsTitle) +
                "\n· 'cc' first appears at [step 3] command: " + std::string(100, 'c'));
}

// The matcher against plain substring search over a small alphabet, where patterns
// overlap and nest a lot.
TEST(TermMatcherTest, AgreesWithSubstringSearch) {
  // The seed is fresh on each run and is reported through SCOPED_TRACE, so a failing run can be
  // replayed by fixing the seed.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Text length is uniform in 0..max_len, and the characters come from the four-symbol alphabet
  // "ab.c". This makes patterns overlap and nest often.
  auto random_text = [&rng](size_t max_len) {
    std::string t(rng() % (max_len + 1), ' ');
    for (char& c : t) c = "ab.c"[rng() % 4];
    return t;
  };
  // Each of the 200 rounds uses 1 to 12 distinct patterns of up to 5 characters. Empty draws are
  // skipped because the constructor refuses them.
  for (int round = 0; round < 200; ++round) {
    std::set<std::string> distinct;
    const size_t n = 1 + rng() % 12;
    while (distinct.size() < n) {
      std::string p = random_text(5);
      if (!p.empty()) distinct.insert(p);
    }
    // The patterns come in std::set order, sorted. Index i into this vector is the id find_all
    // reports for patterns[i].
    const std::vector<std::string> patterns(distinct.begin(), distinct.end());
    const TermMatcher matcher(patterns);
    // One Seen is reused for all 20 texts of a round, so the check also covers results staying
    // correct across repeated find_all calls with the same Seen.
    TermMatcher::Seen seen;
    for (int t = 0; t < 20; ++t) {
      const std::string text = random_text(40);
      std::vector<uint32_t> found;
      // find_all appends the matched pattern indices to found.
      matcher.find_all(text, &seen, &found);
      std::set<uint32_t> got(found.begin(), found.end());
      // A duplicate index would make the set smaller than the vector, which catches a pattern
      // reported twice for one text.
      EXPECT_EQ(got.size(), found.size()) << "reported twice in " << text;
      std::set<uint32_t> want;
      for (uint32_t i = 0; i < patterns.size(); ++i)
        if (text.find(patterns[i]) != std::string::npos) want.insert(i);
      EXPECT_EQ(got, want) << text;
    }
  }
}

// An empty pattern and a duplicate pattern each throw std::invalid_argument. An empty pattern list
// is accepted and matches nothing.
TEST(TermMatcherTest, RefusesEmptyOrRepeatedPatterns) {
  EXPECT_THROW(TermMatcher({"ab", ""}), std::invalid_argument);
  EXPECT_THROW(TermMatcher({"ab", "ab"}), std::invalid_argument);
  const TermMatcher none({});
  TermMatcher::Seen seen;
  std::vector<uint32_t> found;
  none.find_all("anything", &seen, &found);
  EXPECT_TRUE(found.empty());
}

// Nothing is written, so there is no ledger. first_seen then yields no sightings and a null
// together pointer instead of failing.
TEST(FirstSeenTest, MissingLedger) {
  LedgerWorkspace ws;
  FirstSeen found = first_seen(ws.mem(), "'connection refused'", 4);
  EXPECT_TRUE(found.sightings.empty());
  EXPECT_EQ(found.together, nullptr);
}

}  // namespace
}  // namespace ostrel::eventbook
