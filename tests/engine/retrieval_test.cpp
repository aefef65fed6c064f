// The injected block end to end over a real memory directory: ranking with a keyword
// embedder, boosts, the lexical top-up, ledger evidence, records, deep retrieval, deep
// recall and the automatic outcome feedback.
#include "engine/retrieval.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "core/pathx.hpp"
#include "core/text.hpp"
#include "engine/constants.hpp"
#include "engine/retrieval_world.hpp"
#include "models/genclient.hpp"
#include "models/stub_harness.hpp"
#include "stores/factweb.hpp"

namespace ostrel::engine {
namespace {

using testing::ScopedEnv;
using testing_world::World;

// Same as the line reader in the records tests: no file gives no lines.
std::vector<std::string> retrieval_lines(const std::string& path) {
  auto data = fsx::read_file(path);
  return data ? text::splitlines(*data) : std::vector<std::string>{};
}

// Records a non-fatal failure showing the haystack when the needle is missing, and returns npos,
// which then compares after every position that was found.
size_t pos(const std::string& hay, const std::string& needle) {
  size_t p = hay.find(needle);
  EXPECT_NE(p, std::string::npos) << needle << " not in:\n" << hay;
  return p;
}

// Replaces the memory directory's ledger.jsonl with the given lines, each ending in a newline.
void write_ledger(const World& w, const std::vector<std::string>& lines) {
  std::string data;
  for (const std::string& l : lines) data += l + "\n";
  testing::write_all(pathx::join(w.mem, "ledger.jsonl"), data);
}

TEST(Retrieve, BlockLeadsWithCoreThenTheClosestMemoryAndIsRecorded) {
  World w;
  // The core file's text must open the block, ahead of any ranked memory.
  testing::write_all(entrylog::core_path(w.mem), "Core: answer briefly.\n");
  const std::string cache = w.add("The cache layer keeps sessions for an hour");
  const std::string auth = w.add("Auth tokens are signed with the auth key");
  w.add("Deploy runs make release");

  const std::string block = w.engine.retriever().retrieve("ws1", w.root, "how does auth work?");
  EXPECT_EQ(block.find("Core: answer briefly."), 0u) << block;
  // The auth memory must be placed ahead of the cache memory for an auth question.
  EXPECT_LT(pos(block, "[m:" + auth + "]"), pos(block, "[m:" + cache + "]"));

  // One use per placed memory, the ids placed together, and the injection line.
  EXPECT_FALSE(retrieval_lines(entrylog::uses_path(w.mem)).empty());
  // All placed ids go into a single association line.
  EXPECT_EQ(retrieval_lines(entrylog::assoc_path(w.mem)).size(), 1u);
  const auto injected = retrieval_lines(Retriever::injected_path(w.root));
  ASSERT_EQ(injected.size(), 1u);
  Json line = json::loads(injected[0]).value();
  EXPECT_EQ(line["ws"], "ws1");
  // The injection line lists the top-ranked memory first, and recent_injected reads it back the
  // same way.
  EXPECT_EQ(line["ids"][0], auth);
  EXPECT_EQ(w.engine.retriever().recent_injected("ws1", w.root).front(), auth);
}

// Both environment routes to an embedder are unset and the in-process embedder is cleared, so no
// vector model can be reached.
TEST(Retrieve, WithoutEmbedderReturnsTheStoreSelectionAndRecordsNothing) {
  World w;
  ScopedEnv env;
  env.unset("OSTREL_EMBED_URL");
  env.unset("OSTREL_EMBED_GGUF");
  w.engine.models().embedder = nullptr;
  w.add("Auth tokens are signed with the auth key");
  // A fail→pass ledger is present, yet the expected block is the plain store selection, so no
  // causal evidence is added here.
  write_ledger(
      w,
      {R"({"tid": "t1", "ev": "test_run", "at": "2026-01-01T00:00:00+00:00", "cmd": "pytest", "ok": false})",
       R"({"tid": "t2", "ev": "test_run", "at": "2026-01-01T00:01:00+00:00", "cmd": "pytest", "ok": true})"});
  const std::string query = "which change fixed the auth test?";
  const auto loaded = w.engine.retriever().load_all(w.root, "project");
  // With no embedder the block equals select_for_injection over the loaded entries and core, and
  // no use or injection is written.
  EXPECT_EQ(w.engine.retriever().retrieve("ws1", w.root, query),
            entrylog::select_for_injection(loaded.entries, loaded.core));
  EXPECT_FALSE(pathx::exists(Retriever::injected_path(w.root)));
  EXPECT_FALSE(pathx::exists(entrylog::uses_path(w.mem)));
}

TEST(Retrieve, EmptyWorkspaceGivesNothingAndRecordsNothing) {
  World w;
  EXPECT_EQ(w.engine.retriever().retrieve("ws1", w.root, "anything about auth"), "");
  // With no entries, the embedder is never called.
  EXPECT_EQ(w.embed_calls, 0);
  EXPECT_FALSE(pathx::exists(Retriever::injected_path(w.root)));
}

TEST(Retrieve, CausalQuestionGetsLedgerEvidenceBeforeTheMemories) {
  World w;
  const std::string auth = w.add("Auth tokens are signed with the auth key");
  // A failing test run, an edit of src/auth.py, then the same test passing: the sequence the
  // causal view reports as a fix.
  write_ledger(
      w,
      {
          R"({"tid": "t3", "ev": "test_run", "at": "2026-01-01T00:00:00+00:00", "cmd": "pytest tests/test_auth.py", "ok": false})",
          R"({"tid": "t4", "ev": "file_edit", "at": "2026-01-01T00:01:00+00:00", "path": "src/auth.py", "old": "a", "new": "sign(token)\nreturn"})",
          R"({"tid": "t5", "ev": "test_run", "at": "2026-01-01T00:02:00+00:00", "cmd": "pytest tests/test_auth.py", "ok": true})",
      });
  const std::string block =
      w.engine.retriever().retrieve("ws1", w.root, "which edit fixed the auth test?");
  // A causal question makes the block open with the evidence header and the FIXED line.
  EXPECT_EQ(block.find("CAUSAL EVIDENCE (exact, from the event record — trust over inference):\n· "
                       "FIXED at step "),
            0u)
      << block;
  EXPECT_NE(block.find("went fail→pass\n  ↳ last durable edit before it: [step "),
            std::string::npos);
  // The edit's newline is shown as ⏎, so the edited text stays on one line of evidence.
  EXPECT_NE(block.find("sign(token)⏎return"), std::string::npos);
  EXPECT_LT(pos(block, "CAUSAL EVIDENCE"), pos(block, "[m:" + auth + "]"));
  // A ledger the views cannot read leaves the memories alone.
  testing::write_all(pathx::join(w.mem, "ledger.jsonl"), "\xff\xfe not json\n");
  EXPECT_NE(
      w.engine.retriever().retrieve("ws1", w.root, "which edit fixed the auth test?").find(auth),
      std::string::npos);
}

TEST(Candidates, GraphAndFileBoostsRaiseWeakerMatches) {
  World w;
  // Cosines with the query "cache": about 0.89 for strong, 0.83 for the other two; a
  // graph or file bonus of 0.15 lifts either above strong.
  const std::string strong = w.add("cache cache auth");
  const std::string linked = w.add("cache cache cache auth auth");
  Json filed = entrylog::new_entry("cache cache cache parser parser", "semantic");
  filed["files"] = Json::array({"src/conf/settings.py"});
  w.add_json(filed);
  // Without boosts the strongest cosine leads.
  auto plain = w.engine.retriever().candidates_for_query("ws1", w.root, "cache");
  ASSERT_TRUE(plain.ranked);
  EXPECT_EQ(json::get_str(plain.ranked->front().entry->json(), "id"), strong);

  // An edge whose last argument is linked's id; a query naming "session store" reaches it through
  // the graph.
  factweb::append_edge(factweb::graph_path(w.mem),
                       factweb::new_edge("session store", "uses", "redis", linked));
  auto graphed =
      w.engine.retriever().candidates_for_query("ws1", w.root, "cache for the session store");
  ASSERT_TRUE(graphed.ranked);
  EXPECT_EQ(json::get_str(graphed.ranked->front().entry->json(), "id"), linked);
  // boost_ids records which entries were lifted by a boost.
  EXPECT_TRUE(graphed.boost_ids.count(linked));

  // "settings.py" in the query matches the base name of filed's "files" path, which gives the file
  // bonus.
  auto by_file = w.engine.retriever().candidates_for_query("ws1", w.root, "cache in settings.py");
  ASSERT_TRUE(by_file.ranked);
  EXPECT_EQ(json::get_str(by_file.ranked->front().entry->json(), "id"), filed["id"]);
  EXPECT_TRUE(by_file.boost_ids.count(filed["id"].get<std::string>()));
}

TEST(Candidates, TimeWindowKeepsEntriesOfTheWindowAndPinnedOnes) {
  World w;
  // A fixed "now", so "yesterday" and "today" resolve to 2026-03-09 and 2026-03-10 whatever the
  // clock says.
  const auto now = scoring::parse_ts_text("2026-03-10T12:00:00+00:00");
  auto dated = [&](const std::string& text, const std::string& at, bool pinned) {
    Json e = entrylog::new_entry(text, "semantic", {.pinned = pinned});
    // Both created_at and valid_from are set, so the entry's date is the given one.
    e["created_at"] = e["valid_from"] = at;
    return w.add_json(e)["id"].get<std::string>();
  };
  const std::string yesterday = dated("auth yesterday", "2026-03-09T10:00:00+00:00", false);
  const std::string pinned = dated("auth pinned", "2026-01-01T10:00:00+00:00", true);
  dated("auth old", "2026-01-02T10:00:00+00:00", false);
  // "yesterday" keeps the 03-09 entry; the pinned one stays despite its January date, and "auth
  // old" is dropped.
  auto cs = w.engine.retriever().candidates_for_query("ws1", w.root, "auth from yesterday", now);
  std::set<std::string> ids;
  for (const EntryPtr& e : cs.entries) ids.insert(json::get_str(e->json(), "id"));
  EXPECT_EQ(ids, (std::set<std::string>{yesterday, pinned}));
  // No entry in the window: every entry stays.
  EXPECT_EQ(
      w.engine.retriever().candidates_for_query("ws1", w.root, "auth today", now).entries.size(),
      3u);
}

TEST(Candidates, RerankerReordersOnlyWithoutAClearLeader) {
  World w;
  const std::string a = w.add("auth cache one");
  const std::string b = w.add("auth cache two");
  int calls = 0;
  // The reranker scores 1.0 only for documents containing "two", so if it is used, b must lead.
  w.engine.models().reranker = [&](const std::vector<std::pair<std::string, std::string>>& pairs) {
    ++calls;
    std::vector<double> out;
    for (const auto& p : pairs) out.push_back(text::contains(p.second, "two") ? 1.0 : 0.0);
    return out;
  };
  auto cs = w.engine.retriever().candidates_for_query("ws1", w.root, "auth cache");
  ASSERT_TRUE(cs.ranked);
  // The two entries have no clear leader for this query, so the reranker is asked exactly once.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(json::get_str(cs.ranked->front().entry->json(), "id"), b);
  // A reply of the wrong length leaves the fast order.
  w.engine.models().reranker = [&](const std::vector<std::pair<std::string, std::string>>&) {
    return std::vector<double>{1.0};
  };
  cs = w.engine.retriever().candidates_for_query("ws1", w.root, "auth cache");
  EXPECT_EQ(json::get_str(cs.ranked->front().entry->json(), "id"), a);
}

TEST(Retrieve, LexicalTopUpBringsBackNamedIdentifiersFirst) {
  World w;
  // Eight strong matches for "auth", so without the top-up the named entry would fall outside
  // compact's six.
  for (int i = 0; i < 8; ++i) w.add("auth note " + std::to_string(i) + " auth auth");
  // Named in other cases than the query's.
  const std::string named = w.add("Retry_Backoff lives in src/net/CLIENT.py");
  // A budget of 2000 and compact mode make the vector ranking place only six memories.
  const std::string block = w.engine.retrieve("ws1", w.root, "auth retry_backoff client.py", 2000,
                                              std::nullopt, "", "compact");
  const auto first_memory = block.find("[m:");
  // Identifiers are matched regardless of case, and the entry they find is placed before every
  // ranked memory.
  EXPECT_EQ(block.find("[m:" + named + "]"), first_memory) << block;
  size_t shown = 0;
  for (size_t p = block.find("[m:"); p != std::string::npos; p = block.find("[m:", p + 1)) ++shown;
  // compact keeps 6; the top-up adds the named entry and the two auth notes the cut left.
  EXPECT_EQ(shown, 9u);
}

// A query a client pastes a million characters into ranks as its ordinary head does:
// the models get a head of it, and of a memory, that fits their context.
TEST(Retrieve, AHugeQueryRanksAsItsOrdinaryHeadAndFeedsTheModelsAHead) {
  World w;
  for (int i = 0; i < 8; ++i) w.add("auth note " + std::to_string(i) + " auth auth");
  const std::string named = w.add("Retry_Backoff lives in src/net/CLIENT.py");
  w.add("the cache parser deploys");
  // About two million characters, far past RERANK_DOC_CHARS, so the reranker's document is always
  // cut.
  std::string long_memory = "auth";  // a memory far longer than the reranker's context
  while (long_memory.size() < 2000000) long_memory += " auth note";
  w.add(long_memory);
  const std::string ordinary = "auth retry_backoff client.py";
  std::string huge = ordinary;
  while (huge.size() < 1000000) huge += " fn_" + std::to_string(huge.size());
  size_t embedded = 0, rerank_query = 0, rerank_doc = 0;
  const EmbedFn keyword_embedder = w.engine.models().embedder;
  // Wraps the keyword embedder to record the longest text it receives, in code points.
  w.engine.models().embedder = [&](const std::vector<std::string>& texts) {
    for (const std::string& t : texts) embedded = std::max(embedded, text::cp_len(t));
    return keyword_embedder(texts);
  };
  // Records the longest query and document the reranker is sent; documents containing "Retry"
  // score 1.0 and the rest 0.5.
  w.engine.models().reranker = [&](const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<double> out;
    for (const auto& [q, doc] : pairs) {
      rerank_query = std::max(rerank_query, text::cp_len(q));
      rerank_doc = std::max(rerank_doc, text::cp_len(doc));
      out.push_back(text::contains(doc, "Retry") ? 1.0 : 0.5);
    }
    return out;
  };
  auto ranked_ids = [&](const std::string& query) {
    const CandidateSet cs = w.engine.retriever().candidates_for_query("ws1", w.root, query);
    std::vector<std::string> ids;
    for (const Scored& s : cs.ranked.value_or(Ranked{})) ids.push_back(s.entry->id());
    return ids;
  };
  const std::vector<std::string> expected = ranked_ids(ordinary);
  ASSERT_FALSE(expected.empty());
  // The huge query ranks exactly like its ordinary head, so nothing past the head changes the
  // order.
  EXPECT_EQ(ranked_ids(huge), expected);
  // No embedded text may exceed kEmbedTextChars plus the length of the e5 query prefix.
  EXPECT_LE(embedded, genclient::kEmbedTextChars + text::cp_len(genclient::e5_query("")));
  // Both the query and the long memory reach their caps, so the lengths sent equal the caps
  // exactly.
  EXPECT_EQ(rerank_query, RERANK_QUERY_CHARS);
  EXPECT_EQ(rerank_doc, RERANK_DOC_CHARS);
  const std::string block =
      w.engine.retrieve("ws1", w.root, huge, 2000, std::nullopt, "", "compact");
  // The named entry still leads the block when the query is huge.
  EXPECT_EQ(block.find("[m:" + named + "]"), block.find("[m:")) << block;
}

// Memories of megabytes are matched by their heads, and those up to a head long as
// before: ordinary memories keep their order beside the huge ones, a huge one is found
// by a word of its head, and what a query's words are tested against is that head (cut
// between characters, lower-cased), not the megabytes after it.
TEST(Retrieve, AHugeMemoryIsMatchedByItsHeadAndOrdinaryOnesRankAsBefore) {
  World w;
  std::string cache = " cache";  // a score of its own for each
  // Each note gets one more "cache" than the note before it, so the six have distinct scores and a
  // fixed order.
  for (int i = 0; i < 6; ++i, cache += " cache") w.add("parser note " + std::to_string(i) + cache);
  w.add("the cache parser deploys");
  w.add("Deploy the PARSER before the cache");
  auto ranked_ids = [&](const std::string& query) {
    const CandidateSet cs = w.engine.retriever().candidates_for_query("ws1", w.root, query);
    std::vector<std::string> ids;
    for (const Scored& s : cs.ranked.value_or(Ranked{})) ids.push_back(s.entry->id());
    return ids;
  };
  const std::vector<std::string> ordinary = ranked_ids("parser cache deploy");
  // At least the eight ordinary memories must rank, so that the comparison below checks a full
  // order.
  ASSERT_GE(ordinary.size(), 8u);

  // Past the head: a word no query below names, then one only the tail holds.
  auto huge = [](const std::string& head, const std::string& filler) {
    std::string t = head;
    while (t.size() < 2000000) t += filler;
    return t + " quokka_tail";
  };
  const std::string ascii = w.add(huge("Zebrafish_Head lorem", " lorem ipsum"));
  // A non-ASCII head and filler put multi-byte characters at the cut, which the checks below
  // require to stay valid UTF-8.
  const std::string other = w.add(huge("Unicode_Head Müller", " grüße ipsum"));
  const std::vector<std::string> beside = ranked_ids("parser cache deploy");
  std::vector<std::string> kept;
  for (const std::string& id : beside) {
    if (id != ascii && id != other) kept.push_back(id);
  }
  // With the two huge memories removed, the ordinary ones keep exactly their earlier order.
  EXPECT_EQ(kept, ordinary);
  // Ahead of every ordinary memory; not necessarily ahead of the other huge one, whose
  // place against it is the reranker's, and a reranker still starting is not asked.
  const std::vector<std::string> found = ranked_ids("zebrafish_head");
  const auto at = std::find(found.begin(), found.end(), ascii);
  ASSERT_NE(at, found.end());
  // Only the other huge memory may precede the ascii one; no ordinary memory may.
  for (auto it = found.begin(); it != at; ++it) EXPECT_EQ(*it, other);

  Retriever& r = w.engine.retriever();
  // Builds the match facts for every project entry; the loop checks only the two huge ones.
  const FactsList facts = r.facts_for(r.load_all(w.root, "project").entries);
  size_t huge_seen = 0;
  for (const FactsPtr& f : facts) {
    if (f->id != ascii && f->id != other) continue;
    ++huge_seen;
    const std::string lowered = testing_world::lowered_text(*f);
    // The lower-cased match text is exactly MEMORY_MATCH_CHARS code points long and does not reach
    // the tail word.
    EXPECT_EQ(text::cp_len(lowered), MEMORY_MATCH_CHARS);
    EXPECT_EQ(lowered.find("quokka_tail"), std::string::npos);
    EXPECT_TRUE(text::is_valid_utf8(lowered));
  }
  // Both huge memories must have been checked, so the loop cannot pass by seeing neither.
  EXPECT_EQ(huge_seen, 2u);
}

TEST(QueryIdentifiers, AQueryOfAFewThousandCharactersIsReadWholeALongerOneByItsHead) {
  std::string few;  // 512 distinct identifiers in 3,072 characters
  // Each "x<4-digit number> " is 6 characters: 512 × 6 = 3,072.
  for (int i = 0; i < 512; ++i) few += "x" + std::to_string(1000 + i) + " ";
  EXPECT_EQ(query_identifiers(few).size(), 512u);
  // "first_name" sits at the very start, so it survives however the long query is cut.
  std::string huge = "first_name " + few;
  while (huge.size() < 1000000) huge += "tail" + std::to_string(huge.size()) + " ";
  const std::set<std::string> ids = query_identifiers(huge);
  // The long query yields exactly QUERY_IDS_MAX identifiers, and the one at its head is among
  // them.
  EXPECT_EQ(ids.size(), QUERY_IDS_MAX);
  EXPECT_EQ(ids.count("first_name"), 1u);
}

TEST(Retrieve, CurrentStateQuestionDropsSessionSummaries) {
  World w;
  Json summary = entrylog::new_entry("session summary: auth work", "episodic");
  // The "session:" subject marks this episodic entry as a session summary.
  summary["subject"] = "session:2026-03-01";
  w.add_json(summary);
  const std::string auth = w.add("Auth tokens use the auth key");
  const std::string block =
      w.engine.retriever().retrieve("ws1", w.root, "what is the current state of auth?");
  EXPECT_NE(block.find(auth), std::string::npos);
  // A "current state" question keeps the auth memory and leaves the summary out.
  EXPECT_EQ(block.find(summary["id"].get<std::string>()), std::string::npos) << block;
}

TEST(ContextK, ModesAndTheEnvironmentDefault) {
  ScopedEnv env;
  env.unset("OSTREL_MEMORY_CONTEXT");
  // Modes are read without regard to case or surrounding spaces; an unknown or empty mode gives
  // 12.
  const std::pair<const char*, int> cases[] = {{"compact", 6},  {"standard", 12}, {"rich", 24},
                                               {"  Rich ", 24}, {"huge", 12},     {"", 12}};
  for (const auto& [mode, k] : cases) EXPECT_EQ(context_k(mode), k) << mode;
  // The environment sets the default for an empty mode only; a named mode still wins.
  env.set("OSTREL_MEMORY_CONTEXT", "compact");
  EXPECT_EQ(context_k(""), 6);
  EXPECT_EQ(context_k("rich"), 24);
}

TEST(QueryIdentifiers, StopWordsAndShortWordsNeverCount) {
  EXPECT_TRUE(query_identifiers("which agents changed files").empty());
  // Only auth and the path count; "Fix", "in", "not" and "api" are dropped as stop words or short
  // words.
  EXPECT_EQ(query_identifiers("Fix AUTH in src/auth.py, not api"),
            (std::set<std::string>{"auth", "src/auth.py"}));
  EXPECT_TRUE(missing_query_ids("What changed in the file?", "").empty());
  // The identifier counts as present when the text holds it in another case.
  EXPECT_TRUE(missing_query_ids("tune retry_backoff", "RETRY_BACKOFF = 3; tune it").empty());
  // With neither word in the text, both query identifiers are reported as missing.
  EXPECT_EQ(missing_query_ids("tune retry_backoff", "nothing"),
            (std::set<std::string>{"retry_backoff", "tune"}));
}

// An extractor reachable through OSTREL_LLM_URL whose replies the test writes.
struct ScriptedExtractor {
  // Pointing OSTREL_LLM_URL at a local port makes the extractor count as configured; the seam
  // below answers in place of any network call.
  ScopedEnv env{{"OSTREL_LLM_URL", "http://127.0.0.1:9"}};
  std::vector<std::string> prompts;
  std::vector<std::string> replies;
  // Each call stores its prompt and consumes the next scripted reply, and gives an empty
  // completion once they run out. The seam captures this, so the object must not move and must
  // outlive the calls.
  explicit ScriptedExtractor(MemoryEngine& e, std::vector<std::string> r) : replies(std::move(r)) {
    e.seams.llm_complete = [this](std::string_view, std::string_view prompt, double, int,
                                  const std::atomic<bool>*) -> genclient::Completion {
      prompts.emplace_back(prompt);
      if (replies.empty()) return testing::completion(std::nullopt);
      std::string next = replies.front();
      replies.erase(replies.begin());
      return testing::completion(next);
    };
  }
};

TEST(DeepFollowups, CleansListMarkersAndSkipsNoneAndShortLines) {
  World w;
  ScriptedExtractor ex(w.engine,
                       {"1. auth token refresh\nNONE\n- x\n2) release 3.12\nnonexistent handler\n"
                        "* cache warmup\n* never reached"});
  // List markers are stripped; NONE and "- x" are dropped, and only these three lines come back,
  // with "3.12" gone from the release line.
  EXPECT_EQ(w.engine.retriever().deep_followups("q", {}),
            (std::vector<std::string>{"auth token refresh", "release", "cache warmup"}));
  ASSERT_EQ(ex.prompts.size(), 1u);
  // With no memories, the prompt shows "(none)" after the question.
  EXPECT_NE(ex.prompts[0].find("\n\nQuestion: q\n\nMemories found:\n(none)"), std::string::npos);
}

TEST(DeepRecall, FollowupFindsRankBelowTheQuestionsOwnAndUsesAreRecorded) {
  World w;
  const std::string auth = w.add("Auth tokens use the auth key");
  const std::string deploy = w.add("Deploy runs make release");
  ScriptedExtractor ex(w.engine, {"deploy steps\nNONE"});
  Json reply = w.engine.retriever().deep_recall("ws1", w.root, "auth");
  EXPECT_EQ(reply["followups"], Json::array({"deploy steps"}));
  // The question's own hit ranks above the follow-up's, and both are counted.
  EXPECT_EQ(reply["n"], 2);
  const std::string block = reply["block"].get<std::string>();
  EXPECT_LT(pos(block, auth), pos(block, deploy));
  // Deep recall records uses and the association, but writes no injection line.
  EXPECT_FALSE(pathx::exists(Retriever::injected_path(w.root)));  // no injection line
  EXPECT_EQ(retrieval_lines(entrylog::assoc_path(w.mem)).size(), 1u);

  // With every route to an embedder removed, deep recall answers with the models-offline error
  // object.
  w.engine.models().embedder = nullptr;
  ScopedEnv env;
  env.unset("OSTREL_EMBED_URL");
  env.unset("OSTREL_EMBED_GGUF");
  EXPECT_EQ(json::dumps(w.engine.retriever().deep_recall("ws1", w.root, "auth")),
            R"({"error": "models-offline", "unavailable": true})");
}

TEST(RetrieveIter, WithoutLedgerAddsFollowUpEvidenceForMissingIdentifiers) {
  World w;
  w.add("Auth tokens use the auth key");
  w.add("The parser limits table caps parser depth at 64");
  // No block names parser_limits: the extractor is down, so the follow-up is made of the
  // missing identifiers themselves, and finds the memory by its meaning.
  ScopedEnv env;
  env.unset("OSTREL_LLM_URL");
  const std::string block =
      w.engine.retriever().retrieve_iter("ws1", w.root, "auth and parser_limits?", 60);
  // The missing identifier parser_limits sends a follow-up, and its evidence section leads with
  // the parser memory.
  EXPECT_NE(block.find("## Follow-up evidence:\n• The parser limits table"), std::string::npos)
      << block;
  // Nothing missing and not forced: the first block as it stands.
  const std::string plain = w.engine.retriever().retrieve_iter("ws1", w.root, "auth");
  EXPECT_EQ(plain.find("Follow-up"), std::string::npos);
}

TEST(RetrieveIter, WithLedgerAnswersFromTheRecord) {
  World w;
  w.add("Auth tokens use the auth key");
  write_ledger(
      w,
      {
          R"({"tid": "t6", "ev": "test_run", "at": "2026-01-01T00:00:00+00:00", "cmd": "pytest tests/test_auth.py", "ok": false})",
          R"({"tid": "t7", "ev": "file_edit", "at": "2026-01-01T00:01:00+00:00", "path": "src/auth.py", "old": "a", "new": "b"})",
          R"({"tid": "t8", "ev": "test_run", "at": "2026-01-01T00:02:00+00:00", "cmd": "pytest tests/test_auth.py", "ok": true})",
      });
  // force_deep makes the pass run, and with a fix in the ledger the block opens with the story.
  const std::string block = w.engine.retrieve_iter("ws1", w.root, "how was auth fixed", 2000,
                                                   std::nullopt, "", 3, /*force_deep=*/true);
  EXPECT_EQ(block.find("## THE STORY"), 0u) << block;
  EXPECT_NE(block.find("Auth tokens use the auth key"), std::string::npos);
}

class AutoFeedback : public ::testing::Test {
 protected:
  World w;
  std::string confirmed, contradicted;
  std::vector<std::string> revised;
  void SetUp() override {
    // 0.97 is high enough that a confirmation's +0.06 would pass 1.0 and be capped.
    confirmed = w.add("Auth tokens use the auth key", {.salience = 0.97});
    contradicted = w.add("The server listens on port 3000", {.salience = 0.5});
    // Both ids are recorded as injected for ws1, which is what the feedback pass judges.
    w.engine.retriever().record_injected("ws1", w.root, {confirmed, contradicted});
    // Captures each revision instead of writing it, and reports success.
    w.engine.retriever().hooks.revise = [this](const std::string&, const std::string&,
                                               const std::string& id, const std::string& text,
                                               const std::string&) {
      revised.push_back(id + ": " + text);
      return Json::object({{"ok", true}});
    };
  }
  // Keeps only lines without a "type" key, which is how these tests separate appended records from
  // the entries.
  std::vector<Json> log_records() {
    std::vector<Json> out;
    for (const std::string& l : retrieval_lines(entrylog::jsonl_path(w.mem))) {
      Json j = json::loads(l).value();
      if (!j.contains("type")) out.push_back(j);
    }
    return out;
  }
};

TEST_F(AutoFeedback, ConfirmsRaisesAndContradictionsRevisedOnlyWithProof) {
  ScopedEnv env{{"OSTREL_AUTO_REVISE", "1"}};
  // The reply exercises leniency and skipping: "CONFIRMED " in another case with a trailing space,
  // an index written as a string, evidence that differs in case and spacing, an index out of
  // range, and a second verdict on index 0.
  ScriptedExtractor ex(
      w.engine,
      {R"([{"i": 0, "v": "CONFIRMED "}, {"i": "1", "v": "contradicted", "fix": "The server listens on port 8080.",
           "evidence": "now   listening on PORT 8080"}, {"i": 5, "v": "confirmed"}, {"i": 0, "v": "unrelated"}])"});
  const int n = w.engine.retriever().auto_outcome_feedback(
      "ws1", w.root, "started\n  Now listening on port 8080 (was 3000)");
  // Two memories are judged; the out-of-range index and the repeated index 0 are not counted.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(revised,
            (std::vector<std::string>{contradicted + ": The server listens on port 8080."}));
  std::vector<Json> recs = log_records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["set_salience"], confirmed);
  // 0.97 + 0.06 is capped at 1.0.
  EXPECT_DOUBLE_EQ(recs[0]["value"].get<double>(), 1.0);
  EXPECT_EQ(
      json::dumps(recs[1]).substr(0, 60),
      json::dumps(Json::object({{"feedback", confirmed}, {"verdict", "confirmed"}, {"auto", true}}))
          .substr(0, 60));
  EXPECT_EQ(recs[2]["verdict"], "contradicted");
  // The revised contradiction writes no salience record, so there are three records in all.
  EXPECT_EQ(recs[2]["revised"], true);
  // The prompt lists the injected memories numbered from 0, in their recorded order.
  EXPECT_NE(ex.prompts.at(0).find("\n\nMEMORIES:\n0. Auth tokens use the auth key\n1. The server"),
            std::string::npos);
}

TEST_F(AutoFeedback, ContradictionWithoutSwitchOrProofDecays) {
  ScopedEnv env;
  env.unset("OSTREL_AUTO_REVISE");
  ScriptedExtractor ex(
      w.engine,
      {R"([{"i": 1, "v": "contradicted", "fix": "Port 8080.", "evidence": "listening on 8080"}])"});
  // Without OSTREL_AUTO_REVISE the contradiction is not revised, even though its evidence appears
  // in the transcript.
  EXPECT_EQ(w.engine.retriever().auto_outcome_feedback("ws1", w.root, "listening on 8080"), 1);
  EXPECT_TRUE(revised.empty());
  std::vector<Json> recs = log_records();
  ASSERT_EQ(recs.size(), 2u);
  // The contradicted salience is halved: 0.5 becomes 0.25.
  EXPECT_DOUBLE_EQ(recs[0]["value"].get<double>(), 0.25);
  EXPECT_FALSE(recs[1].contains("revised"));
}

// A verdict's write restarts the decay clock: the decay owed until then comes first.
TEST_F(AutoFeedback, VerdictsChargeTheDecayOwedSinceTheLastSalienceWrite) {
  ScopedEnv env;
  env.unset("OSTREL_AUTO_REVISE");
  // Both saliences were last written 45 days ago, at 0.8.
  const std::string old_at = scoring::iso_days_ago(scoring::now_dt(), 45);
  for (const std::string& id : {confirmed, contradicted}) {
    entrylog::append_raw(entrylog::jsonl_path(w.mem),
                         Json{{"set_salience", id}, {"value", 0.8}, {"at", old_at}});
  }
  ScriptedExtractor ex(w.engine,
                       {R"([{"i": 0, "v": "confirmed"}, {"i": 1, "v": "contradicted"}])"});
  EXPECT_EQ(w.engine.retriever().auto_outcome_feedback("ws1", w.root, "a transcript"), 2);
  // Semantic entries halve in 45 days: 0.8 -> 0.4.
  const EntryList all = w.engine.retriever().load_all(w.root, "project").entries;
  for (const EntryPtr& e : all) {
    // After decay to 0.4, a confirmation adds 0.06 and a contradiction halves, giving 0.46 and
    // 0.2.
    const double want = e->id() == confirmed ? 0.4 + 0.06 : 0.4 * 0.5;
    EXPECT_NEAR(json::get_num(e->json(), "salience"), want, 1e-5) << e->id();
  }
  EXPECT_EQ(all.size(), 2u);
}

// A verdict reads the salience as float() does, a false-like one as 0.5; one that reads
// as no number ends the pass, and what it wrote before stays.
TEST(AutoFeedbackSalience, ReadsAsFloatDoesAndFalseLikeAsHalf) {
  World w;
  const struct {
    Json salience;
    double confirmed;  // NaN: the pass ends here
  } rows[] = {{"0.4", 0.46}, {true, 1.0},  {nullptr, 0.56},
              {0, 0.56},     {"1_0", 1.0}, {"high", std::nan("")}};
  std::vector<std::string> ids;
  for (const auto& row : rows) {
    Json e = entrylog::new_entry("memory " + std::to_string(ids.size()), "semantic");
    e["salience"] = row.salience;
    ids.push_back(w.add_json(e)["id"].get<std::string>());
  }
  w.engine.retriever().record_injected("ws1", w.root, ids);
  std::string reply = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    reply += (i ? ", " : "") + ("{\"i\": " + std::to_string(i) + ", \"v\": \"confirmed\"}");
  }
  ScriptedExtractor ex(w.engine, {reply + "]"});
  // The pass ends at "high", the last row, and returns 0, yet the five writes before it remain.
  EXPECT_EQ(w.engine.retriever().auto_outcome_feedback("ws1", w.root, "a transcript"), 0);
  std::map<std::string, double> set;
  for (const std::string& l : retrieval_lines(entrylog::jsonl_path(w.mem))) {
    const Json j = json::loads(l).value();
    if (j.contains("set_salience")) set[j["set_salience"].get<std::string>()] = j["value"];
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(rows[i].salience.dump());
    if (std::isnan(rows[i].confirmed)) {
      EXPECT_FALSE(set.contains(ids[i]));
    } else {
      ASSERT_TRUE(set.contains(ids[i]));
      EXPECT_NEAR(set[ids[i]], rows[i].confirmed, 1e-5);
    }
  }
}

TEST_F(AutoFeedback, NothingToJudgeOrNoExtractorWritesNothing) {
  ScopedEnv env;
  env.unset("OSTREL_LLM_URL");
  // With no extractor URL the pass stops before asking.
  EXPECT_EQ(w.engine.retriever().auto_outcome_feedback("ws1", w.root, "a transcript"),
            0);  // no extractor
  ScriptedExtractor ex(w.engine, {"no array here", R"(["bare text", {"i": 0, "v": "confirmed"}])"});
  // The other workspace has no injection record and the empty transcript has nothing to judge, so
  // neither pass sends a prompt.
  EXPECT_EQ(w.engine.retriever().auto_outcome_feedback("other-ws", w.root, "a transcript"), 0);
  EXPECT_EQ(w.engine.retriever().auto_outcome_feedback("ws1", w.root, ""), 0);
  EXPECT_TRUE(ex.prompts.empty());
  // The first scripted reply holds no array, so nothing is judged.
  EXPECT_EQ(w.engine.retriever().auto_outcome_feedback("ws1", w.root, "a transcript"), 0);
  // The second reply's array starts with a bare string; the pass stops there, before the valid
  // item.
  EXPECT_EQ(w.engine.retriever().auto_outcome_feedback("ws1", w.root, "a transcript"),
            0);  // stops at text
  // None of these passes appended a record.
  EXPECT_TRUE(log_records().empty());
}

}  // namespace
}  // namespace ostrel::engine
