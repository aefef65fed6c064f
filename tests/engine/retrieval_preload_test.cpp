// A root's first loads run once in the background; requests that arrive meanwhile wait for
// them and rank exactly as an engine that loaded on the request's own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/retrieval.hpp"
#include "engine/retrieval_world.hpp"

namespace ostrel::engine {
namespace {

using testing_world::World;

const scoring::DateTime kPreloadNow = *scoring::parse_ts_text("2026-03-10T12:00:00+00:00");

std::string ranked_ids(const CandidateSet& cs) {
  std::string out;
  for (const Scored& s : cs.ranked.value_or(Ranked())) out += s.entry->id() + ";";
  return out;
}

TEST(RetrievalPreload, ConcurrentRequestsDuringAPreloadRankAsAColdEngine) {
  World w;
  const char* words[] = {"auth", "cache", "deploy", "parser"};
  for (int i = 0; i < 400; ++i) {
    w.add("note " + std::to_string(i) + " " + words[i % 4] + " " + words[(i / 4) % 4],
          {.salience = 0.1 + (i % 9) / 10.0});
  }
  const std::string query = "the deploy cache";
  const std::string want =
      ranked_ids(w.engine.retriever().candidates_for_query("", w.root, query, kPreloadNow));
  ASSERT_FALSE(want.empty());

  MemoryEngine warm;
  warm.models().embedder = w.engine.models().embedder;
  warm.retriever().preload(w.root);
  warm.retriever().preload(w.root);  // a second start is a no-op
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      got[t] = ranked_ids(warm.retriever().candidates_for_query("", w.root, query, kPreloadNow));
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, want);
}

// The query's vector is asked for beside the loads of a root's first request: once, and
// the ranking is the one the loads and the vector give in turn.
TEST(RetrievalPreload, AFirstRequestAsksForTheQueryVectorOnceBesideTheLoads) {
  World w;
  for (int i = 0; i < 200; ++i) {
    w.add("note " + std::to_string(i) + (i % 3 ? " cache" : " deploy"),
          {.salience = 0.1 + (i % 7) / 10.0});
  }
  const std::string query = "the deploy cache";
  const std::string want =
      ranked_ids(w.engine.retriever().candidates_for_query("", w.root, query, kPreloadNow));
  ASSERT_FALSE(want.empty());
  for (bool started : {false, true}) {
    MemoryEngine cold;
    std::atomic<int> asked{0};
    cold.models().embedder =
        [&, inner = w.engine.models().embedder](const std::vector<std::string>& texts) {
          if (texts.size() == 1 && texts[0] == genclient::e5_query(query)) ++asked;
          return inner(texts);
        };
    if (started) cold.retriever().preload(w.root);
    EXPECT_EQ(ranked_ids(cold.retriever().candidates_for_query("", w.root, query, kPreloadNow)),
              want);
    EXPECT_EQ(asked.load(), 1);
    // Loaded now: the next request asks on its own path, once.
    EXPECT_EQ(ranked_ids(cold.retriever().candidates_for_query("", w.root, query, kPreloadNow)),
              want);
    EXPECT_EQ(asked.load(), 2);
  }
}

// A long list's words are worked out on a thread of their own once its loads are in,
// and the requests find them there.
TEST(RetrievalPreload, ALongListsWordsAreWorkedOutBehindTheRequests) {
  World w;
  for (size_t i = 0; i < FlatFacts::kWordsBehindFrom; ++i) {
    w.add("note " + std::to_string(i) + " auth retry_" + std::to_string(i % 50));
  }
  const CandidateSet cs = w.engine.retriever().candidates_for_query("", w.root, "auth retry_7");
  ASSERT_FALSE(cs.flat.empty());
  const auto& list = cs.flat.front();  // the project's; the user's list is empty
  ASSERT_TRUE(list->words_behind());
  for (int i = 0; i < 1000 && !list->words_if_known(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(list->words_if_known(), nullptr);
  const CandidateSet again = w.engine.retriever().candidates_for_query("", w.root, "auth retry_7");
  EXPECT_EQ(again.flat.front(), list);
}

}  // namespace
}  // namespace ostrel::engine
