// Candidates scored place by place against the same candidates worked out through the id
// maps, the word-match scan, and retrievals beside writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "engine/retrieval.hpp"
#include "engine/retrieval_internal.hpp"
#include "engine/retrieval_world.hpp"
#include "stores/embedbank.hpp"
#include "stores/factweb.hpp"

namespace ostrel::engine {
namespace {

using testing_world::lowered_text;
using testing_world::World;

const scoring::DateTime kNow = *scoring::parse_ts_text("2026-03-10T12:00:00+00:00");

// A store big enough for ranking by arrays, with many equal vectors (ties), pins, a
// spread of times and saliences, association records and graph edges.
void fill(World& w, int n) {
  const char* words[] = {"auth", "cache", "deploy", "parser"};
  std::mt19937 rng(17);
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    std::string text = "note " + std::to_string(i);
    for (int k = 0; k < 3; ++k) text += std::string(" ") + words[rng() % 4];
    Json e = entrylog::new_entry(text, i % 3 ? "semantic" : "episodic",
                                 {.salience = 0.1 + (rng() % 9) / 10.0, .pinned = i % 97 == 5});
    e["created_at"] = e["valid_from"] = "2026-0" + std::to_string(1 + rng() % 3) + "-1" +
                                        std::to_string(rng() % 9) + "T10:00:00+00:00";
    ids.push_back(w.add_json(e)["id"].get<std::string>());
  }
  for (int k = 0; k < 60; ++k) {
    entrylog::append_assoc(entrylog::assoc_path(w.mem),
                           {ids[rng() % ids.size()], ids[rng() % ids.size()]});
  }
  for (int k = 0; k < 40; ++k) {
    factweb::append_edge(
        factweb::graph_path(w.mem),
        factweb::new_edge(words[rng() % 4], "uses", "tokens", ids[rng() % ids.size()]));
  }
  // Vectors stored, so that both ways read the same rows.
  w.engine.retriever().entry_vectors(w.engine.models().ensure_embedder(),
                                     w.engine.retriever().load_all(w.root, "project").entries);
}

// What the candidates must rank, through the id maps step by step.
Ranked by_id_maps(World& w, const std::string& query) {
  Retriever& r = w.engine.retriever();
  const EntryList entries = r.load_all(w.root, "project").entries;
  const EmbedFn emb = w.engine.models().ensure_embedder();
  const std::vector<double> qv = emb({query})->front();
  SimMap sem = r.bulk_sims(qv, entries, r.entry_vectors(emb, entries));
  auto [near, far] = r.graph_related_ids(w.root, "project", query);
  for (const auto& [ids, b] :
       {std::pair{&near, scoring::GRAPH_BONUS}, {&far, scoring::GRAPH_BONUS * 0.5}}) {
    for (const std::string& id : *ids) {
      if (auto it = sem.find(id); it != sem.end()) it->second = std::min(it->second + b, 1.0);
    }
  }
  r.assoc_boost(w.root, "project", sem, entries);
  return r.rank_fast(entries, sem, kNow, 30);
}

using IdsScores = std::vector<std::pair<std::string, double>>;
IdsScores ids_scores(const Ranked& ranked) {
  IdsScores out;
  for (const Scored& s : ranked) out.emplace_back(json::get_str(s.entry->json(), "id"), s.score);
  return out;
}

// The ranking candidates must hand out: by the id maps, diversified by source.
IdsScores expected(World& w, const std::string& query) {
  const Ranked want = by_id_maps(w, query);
  std::vector<scoring::RankedPair> borrowed;
  for (const Scored& s : want) borrowed.push_back({&s.entry->json(), s.score});
  IdsScores out;
  for (const scoring::RankedPair& p : scoring::diversify_ranked(borrowed)) {
    out.emplace_back(json::get_str(*p.entry, "id"), p.score);
  }
  return out;
}

TEST(PoolSims, CandidatesByPlaceEqualTheIdMapsWithTiesInTheSameOrder) {
  World w;
  fill(w, 400);
  for (const std::string q : {"auth tokens", "cache and parser", "deploy", "nothing at all"}) {
    const CandidateSet cs = w.engine.retriever().candidates_for_query("ws", w.root, q, kNow);
    ASSERT_TRUE(cs.ranked) << q;
    EXPECT_EQ(ids_scores(*cs.ranked), expected(w, q)) << q;  // exact scores, same order
  }
}

TEST(PoolSims, AnIdInTwoDirectoriesAndAReloadAfterUsesKeepTheSameRanking) {
  World w;
  fill(w, 300);
  // The user directory repeats a project id: ranking then goes by the id maps.
  const std::string user = entrylog::user_memory_dir();
  fsx::make_dirs(user);
  const EntryList first = w.engine.retriever().load_all(w.root, "project").entries;
  Json dup = first[7]->json();
  dup.erase("_scope");
  dup.erase("_dir");
  entrylog::append_entry(entrylog::jsonl_path(user), dup);
  const CandidateSet cs = w.engine.retriever().candidates_for_query("ws", w.root, "auth", kNow);
  ASSERT_TRUE(cs.ranked);
  EXPECT_EQ(cs.entries.size(), 301u);
  EXPECT_EQ(ids_scores(*cs.ranked), expected(w, "auth"));
  fsx::remove_file(entrylog::jsonl_path(user));

  // Uses recorded between two prompts reload a few entries; the rest keep their places.
  const auto before =
      ids_scores(*w.engine.retriever().candidates_for_query("ws", w.root, "cache", kNow).ranked);
  w.engine.retriever().record_uses(
      first, {json::get_str(first[0]->json(), "id"), json::get_str(first[9]->json(), "id")});
  const CandidateSet after = w.engine.retriever().candidates_for_query("ws", w.root, "cache", kNow);
  EXPECT_EQ(ids_scores(*after.ranked), before);
  EXPECT_EQ(ids_scores(*after.ranked), expected(w, "cache"));
  for (size_t i = 0; i < after.entries.size(); ++i) {
    ASSERT_EQ(after.facts[i]->id, json::get_str(after.entries[i]->json(), "id")) << i;
  }
}

TEST(PoolSims, TwoDirectoriesAndEntriesWithoutVectorsYet) {
  World w;
  fill(w, 300);
  const std::string user = entrylog::user_memory_dir();
  fsx::make_dirs(user);
  for (int i = 0; i < 40; ++i) {
    entrylog::append_entry(
        entrylog::jsonl_path(user),
        entrylog::new_entry("user note " + std::to_string(i) + (i % 2 ? " auth" : " cache"),
                            "semantic"));
  }
  Retriever& r = w.engine.retriever();
  r.entry_vectors(w.engine.models().ensure_embedder(), r.load_all(w.root, "project").entries);
  for (const std::string q : {"auth tokens", "cache parser"}) {
    const CandidateSet cs = r.candidates_for_query("ws", w.root, q, kNow);
    ASSERT_TRUE(cs.ranked) << q;
    EXPECT_EQ(cs.entries.size(), 340u);
    EXPECT_EQ(ids_scores(*cs.ranked), expected(w, q)) << q;
  }
  // Memories no cache holds a vector of yet are embedded by the request and rank with them.
  std::set<std::string> late;
  for (int i = 0; i < 3; ++i) {
    late.insert(w.add_json(entrylog::new_entry("zebra lantern quartz", "semantic"))["id"]);
  }
  const CandidateSet cs = r.candidates_for_query("ws", w.root, "zebra lantern quartz", kNow);
  ASSERT_TRUE(cs.ranked);
  // Right after the pinned memories, which always lead.
  std::set<std::string> head;
  for (size_t i = 0; i < cs.ranked->size() && i < 7; ++i) head.insert((*cs.ranked)[i].entry->id());
  for (const std::string& id : late) EXPECT_TRUE(head.count(id)) << id;
  fsx::remove_file(entrylog::jsonl_path(user));
}

// Reloads that change a few entries at a time make their facts one by one, and every
// so often pack them all again; new memories with their vectors, and now and then a
// vector stored again, carry the rows and norms over. After each, the facts and the
// ranking must be those of a retriever that reads the store afresh.
// A store first loaded in one part and in many, with retired entries among the current
// ones, then reloaded round after round.
TEST(PoolSims, FactsKeptAcrossManyReloadsEqualFreshOnes) {
  for (const auto& [n, rounds] : {std::pair{300, 12}, std::pair{2600, 3}}) {
    World w;
    fill(w, n);
    const std::string log = entrylog::jsonl_path(w.mem);
    const EntryList filled = w.engine.retriever().load_all(w.root, "project").entries;
    for (size_t i = 3; i < filled.size(); i += 7)
      entrylog::append_invalidation(log, filled[i]->id());
    MemoryEngine keeper;  // its first load meets the retired entries
    keeper.models().embedder = w.engine.models().embedder;
    std::mt19937 rng(5);
    for (int round = 0; round < rounds; ++round) {
      const EntryList now = keeper.retriever().load_all(w.root, "project").entries;
      std::vector<std::string> used;
      for (int k = 0; k < 20; ++k) {
        const std::string id = now[rng() % now.size()]->id();
        switch (k % 4) {
          case 0:
            entrylog::append_pin(log, id, rng() % 2);
            break;
          case 1:
            entrylog::append_salience(log, id, (rng() % 10) / 10.0);
            break;
          default:
            used.push_back(id);
        }
      }
      keeper.retriever().record_uses(now, used);
      const Json e =
          entrylog::new_entry("written " + std::to_string(round) + " cache deploy", "semantic");
      std::vector<embedbank::EmbedPair> vecs = {
          {e["id"].get<std::string>(), testing_world::keyword_vector("cache deploy")}};
      if (round % 3 == 1) {
        vecs.push_back({now[rng() % now.size()]->id(), testing_world::keyword_vector("auth auth")});
      }
      embedbank::append_embed_vectors(w.mem, vecs);
      entrylog::append_entry(log, e);
      for (const std::string q : {"auth tokens", "cache"}) {
        const CandidateSet kept = keeper.retriever().candidates_for_query("ws", w.root, q, kNow);
        MemoryEngine fresh;
        fresh.models().embedder = w.engine.models().embedder;
        const CandidateSet want = fresh.retriever().candidates_for_query("ws", w.root, q, kNow);
        ASSERT_TRUE(kept.ranked && want.ranked);
        EXPECT_EQ(ids_scores(*kept.ranked), ids_scores(*want.ranked)) << n << " " << round << q;
        ASSERT_EQ(kept.facts.size(), want.facts.size());
        for (size_t i = 0; i < kept.facts.size(); ++i) {
          const EntryFacts& a = *kept.facts[i];
          const EntryFacts& b = *want.facts[i];
          ASSERT_EQ(a.id, kept.entries[i]->id()) << n << " " << round << " " << i;
          ASSERT_EQ(b.id, want.entries[i]->id()) << n << " " << round << " " << i;
          ASSERT_TRUE(a.id == b.id && a.dir == b.dir && a.prior == b.prior &&
                      a.salience == b.salience && a.pinned == b.pinned &&
                      lowered_text(a) == lowered_text(b) && a.pairs == b.pairs &&
                      a.time.get() == b.time.get() && a.file_bases == b.file_bases &&
                      (a.epoch == b.epoch || (a.epoch != a.epoch && b.epoch != b.epoch)))
              << n << " " << round << " " << i;
        }
      }
    }
  }
}

TEST(PoolSims, TheHeadOfARankingKeepsEqualScoresInInputOrder) {
  World w;
  EntryList entries;
  SimMap sem;
  for (int i = 0; i < 400; ++i) {
    const std::string id = "e" + std::to_string(i);
    entries.push_back(
        entrylog::Entry::from_json(Json::object({{"id", id}, {"salience", (i % 3) / 2.0}})));
    sem[id] = (i % 4) / 4.0;  // four similarities, three saliences: runs of equal scores
  }
  const Ranked all = w.engine.retriever().rank_fast(entries, sem, kNow);
  for (size_t limit : {1u, 7u, 30u, 399u}) {
    const Ranked head = w.engine.retriever().rank_fast(entries, sem, kNow, limit);
    ASSERT_EQ(head.size(), limit);
    for (size_t i = 0; i < limit; ++i)
      ASSERT_EQ(head[i].entry, all[i].entry) << limit << " at " << i;
  }
  for (size_t i = 1; i < all.size(); ++i) {
    if (all[i].score == all[i - 1].score) {
      ASSERT_LT(std::stoi(json::get_str(all[i - 1].entry->json(), "id").substr(1)),
                std::stoi(json::get_str(all[i].entry->json(), "id").substr(1)));
    }
  }
}

TEST(NeedleScan, FindsExactlyWhatASubstringSearchFinds) {
  std::mt19937 rng(5);
  int filtered = 0;
  const std::string alphabet = "abcab cxyz@[`{";  // and the bytes beside the letters
  for (int round = 0; round < 20000; ++round) {
    std::string hay(rng() % 70, ' ');
    for (char& c : hay) c = alphabet[rng() % alphabet.size()];
    std::string needle(1 + rng() % 5, ' ');
    for (char& c : needle) c = alphabet[rng() % alphabet.size()];
    const bool in = hay.find(needle) != std::string::npos;
    ASSERT_EQ(detail::NeedleScan(needle).in(hay), in) << "[" << hay << "] [" << needle << "]";
    // The same text with some letters upper-cased, read lower-cased as it is compared.
    std::string mixed = hay;
    for (char& c : mixed) {
      if (c >= 'a' && c <= 'z' && rng() % 2 == 0) c = static_cast<char>(c - 32);
    }
    ASSERT_EQ(detail::NeedleScan(needle).in_folded(mixed), in) << "[" << mixed << "] [" << needle;
    ASSERT_EQ(pair_bits(mixed), pair_bits(hay)) << mixed;
    // The byte-pair filter never turns away a text that holds the word.
    const auto h = pair_bits(hay), n = pair_bits(needle);
    bool may = true;
    for (size_t k = 0; k < 4; ++k) may = may && (n[k] & ~h[k]) == 0;
    ASSERT_TRUE(may || !in) << "[" << hay << "] [" << needle << "]";
    filtered += may ? 0 : 1;
  }
  EXPECT_GT(filtered, 1000);  // and it does turn texts away
  EXPECT_TRUE(detail::NeedleScan("session").in(std::string(40, 'x') + "session"));
  EXPECT_FALSE(detail::NeedleScan("session").in(std::string(40, 'x') + "sessio"));
}

// Texts of identifier bytes and others, a repeated word, a multi-byte letter.
FactsPtr random_text(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {"ab", "b_", ".a", "/",        "a",
                                                  " ",  "-",  ":",  "\xc3\xbc", "ba"};
  auto f = std::make_shared<EntryFacts>();
  std::string text;
  for (unsigned p = rng() % 12; p > 0; --p) text += pieces[rng() % pieces.size()];
  if (text.find('\xc3') != std::string::npos || rng() % 2 == 0) {
    f->text.held = text;
    return f;
  }
  // An ASCII text seen where it lies in its entry, upper-cased in places.
  static std::deque<std::string> entries;
  for (char& c : text) {
    if (c >= 'a' && c <= 'z' && rng() % 2 == 0) c = static_cast<char>(c - 32);
  }
  f->text.seen = entries.emplace_back(text);
  return f;
}

// Every identifier is found through the words in exactly the texts that hold it, each
// word holds a text, and places ascend.
void expect_words_find_texts(const FlatFacts::Words& words, const FactsList& facts,
                             std::mt19937& rng) {
  for (size_t w = 0; w < words.word.size(); ++w) {
    ASSERT_LT(words.from[w], words.from[w + 1]) << words.word[w];
    ASSERT_TRUE(
        std::is_sorted(words.at.begin() + words.from[w], words.at.begin() + words.from[w + 1]));
  }
  const std::string ident = "ab_./";
  for (int round = 0; round < 300; ++round) {
    std::string needle(1 + rng() % 4, ' ');
    for (char& c : needle) c = ident[rng() % ident.size()];
    std::set<uint32_t> by_words;
    for (size_t w = 0; w < words.word.size(); ++w) {
      if (words.word[w].find(needle) == std::string::npos) continue;
      by_words.insert(words.at.begin() + words.from[w], words.at.begin() + words.from[w + 1]);
    }
    std::set<uint32_t> by_texts;
    for (size_t k = 0; k < facts.size(); ++k) {
      if (lowered_text(*facts[k]).find(needle) != std::string::npos) by_texts.insert(k);
    }
    ASSERT_EQ(by_words, by_texts) << "[" << needle << "]";
  }
}

std::map<std::string, std::vector<uint32_t>> word_places(const FlatFacts::Words& words) {
  std::map<std::string, std::vector<uint32_t>> out;
  for (size_t w = 0; w < words.word.size(); ++w) {
    out[words.word[w]].assign(words.at.begin() + words.from[w],
                              words.at.begin() + words.from[w + 1]);
  }
  return out;
}

TEST(FlatFacts, AListsWordsFindExactlyTheTextsThatHoldAnIdentifier) {
  // A long list's texts are read in runs side by side.
  for (int n : {400, 20000}) {
    std::mt19937 rng(7);
    FactsList facts;
    for (int k = 0; k < n; ++k) facts.push_back(random_text(rng));
    const FlatFacts flat(facts);
    const FlatFacts::Words& words = flat.words(facts);
    EXPECT_EQ(&words, &flat.words(facts));  // worked out once
    expect_words_find_texts(words, facts, rng);
    EXPECT_EQ(word_places(words).size(), words.word.size()) << "a word twice";
  }
}

// How many tokens each entry names comes out the same from the texts (a long list whose
// words are worked out behind the requests and are not known yet; a pool that is not
// made of whole lists) as from the words (known, or worked out at once for a short list).
TEST(FlatFacts, NamedCountsFromTheTextsAreThoseFromTheWords) {
  std::mt19937 rng(5);
  auto list = [&rng](size_t n) {
    FactsList facts;
    for (size_t k = 0; k < n; ++k) {
      auto f = std::const_pointer_cast<EntryFacts>(random_text(rng));
      f->pairs = pair_bits(f->text.get());
      facts.push_back(f);
    }
    return facts;
  };
  const FactsList short_list = list(100), long_list = list(FlatFacts::kWordsBehindFrom + 300);
  FactsList all = short_list;
  all.insert(all.end(), long_list.begin(), long_list.end());
  CandidateSet pool, lists;
  pool.facts = all;
  lists.facts = all;
  lists.flat = {std::make_shared<const FlatFacts>(short_list),
                std::make_shared<const FlatFacts>(long_list)};
  ASSERT_FALSE(lists.flat[0]->words_behind());
  ASSERT_TRUE(lists.flat[1]->words_behind());
  const std::string ident = "ab_./";
  std::vector<std::set<std::string>> token_sets;
  for (int round = 0; round < 40; ++round) {
    std::set<std::string> tokens;
    for (unsigned t = 1 + rng() % 4; t > 0; --t) {
      std::string tok(1 + rng() % 4, ' ');
      for (char& c : tok) c = ident[rng() % ident.size()];
      tokens.insert(tok);
    }
    token_sets.push_back(tokens);
  }
  std::vector<std::vector<uint32_t>> from_texts;
  for (const auto& tokens : token_sets) {
    std::vector<uint32_t> want(all.size(), 0);
    for (size_t i = 0; i < all.size(); ++i) {
      for (const std::string& tok : tokens)
        want[i] += lowered_text(*all[i]).find(tok) != std::string::npos;
    }
    EXPECT_EQ(detail::named_counts(pool, tokens), want);
    from_texts.push_back(detail::named_counts(lists, tokens));
    EXPECT_EQ(from_texts.back(), want);
  }
  EXPECT_NE(lists.flat[0]->words_if_known(), nullptr);
  EXPECT_EQ(lists.flat[1]->words_if_known(), nullptr);
  EXPECT_TRUE(lists.flat[1]->claim_words());
  EXPECT_FALSE(lists.flat[1]->claim_words());  // claimed once
  lists.flat[1]->words(long_list);
  for (size_t r = 0; r < token_sets.size(); ++r) {
    EXPECT_EQ(detail::named_counts(lists, token_sets[r]), from_texts[r]);
  }
}

// Reloads that drop, replace and add entries among those kept: the words carried over
// from the list before find what a list's own words find.
TEST(FlatFacts, WordsCarriedOverAReloadFindWhatTheListsOwnWordsFind) {
  std::mt19937 rng(11);
  FactsList facts;
  for (int k = 0; k < 300; ++k) facts.push_back(random_text(rng));
  auto flat = std::make_shared<const FlatFacts>(facts);
  flat->words(facts);
  for (int gen = 0; gen < 12; ++gen) {
    FactsList next;
    std::vector<uint32_t> from;
    auto add = [&] {
      next.push_back(random_text(rng));
      from.push_back(UINT32_MAX);
    };
    for (uint32_t k = 0; k < facts.size(); ++k) {
      const unsigned roll = rng() % 20;
      if (roll < 2) continue;  // dropped
      if (roll < 4) {
        add();  // changed in place
        continue;
      }
      if (roll == 4) add();  // a new one among the kept
      next.push_back(facts[k]);
      from.push_back(k);
    }
    for (unsigned n = rng() % 30; n > 0; --n) add();
    auto carried = std::make_shared<const FlatFacts>(next, flat, from);
    expect_words_find_texts(carried->words(next), next, rng);
    const FlatFacts own(next);
    EXPECT_EQ(word_places(carried->words(next)), word_places(own.words(next)));
    facts = std::move(next);
    flat = std::move(carried);
  }
}

// A long list reloaded while its words are still being worked out (every request appends
// uses to the log it reads) carries them over once they are there, rather than reading
// every text again; what they find is what the list's own words find.
TEST(FlatFacts, AReloadWhileTheWordsAreUnderWayCarriesThemOver) {
  std::mt19937 rng(13);
  auto facts = std::make_shared<FactsList>();
  for (size_t k = 0; k < FlatFacts::kWordsBehindFrom + 10; ++k) facts->push_back(random_text(rng));
  auto first = std::make_shared<const FlatFacts>(*facts);
  ASSERT_TRUE(first->words_behind());
  FactsList next(facts->begin() + 1, facts->end());  // one dropped, one added
  next.push_back(random_text(rng));
  std::vector<uint32_t> from(next.size());
  for (uint32_t k = 0; k + 1 < next.size(); ++k) from[k] = k + 1;
  from.back() = UINT32_MAX;
  const FlatFacts reloaded(next, first, from, facts);
  EXPECT_TRUE(reloaded.words_behind());
  EXPECT_EQ(word_places(reloaded.words(next)), word_places(FlatFacts(next).words(next)));
  EXPECT_NE(first->words_if_known(), nullptr) << "worked out once, for both";
}

TEST(PoolSims, ConcurrentRetrievalsBesideNewEntriesUsesAndRemovals) {
  World w;
  fill(w, 300);
  std::atomic<bool> done{false};
  std::atomic<int> checked{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      const char* queries[] = {"auth tokens", "cache", "deploy parser"};
      while (!done) {
        // retrieve records uses, so readers write too.
        w.engine.retriever().retrieve("ws", w.root, queries[t]);
        const CandidateSet cs =
            w.engine.retriever().candidates_for_query("ws", w.root, queries[t], kNow);
        ASSERT_TRUE(cs.ranked);
        ASSERT_EQ(cs.facts.size(), cs.entries.size());
        std::set<std::string> ids;
        for (size_t i = 0; i < cs.entries.size(); ++i) {
          const std::string id = json::get_str(cs.entries[i]->json(), "id");
          ASSERT_EQ(cs.facts[i]->id, id);
          ASSERT_TRUE(ids.insert(id).second) << "an id twice in one pool";
          ASSERT_TRUE(entrylog::is_current(cs.entries[i]->json()));
        }
        for (const Scored& s : *cs.ranked)
          ASSERT_TRUE(ids.count(json::get_str(s.entry->json(), "id")));
        ++checked;
      }
    });
  }
  const EntryList first = w.engine.retriever().load_all(w.root, "project").entries;
  for (int i = 0; i < 30; ++i) {
    w.add("fresh auth note " + std::to_string(i));
    entrylog::append_invalidation(entrylog::jsonl_path(w.mem),
                                  json::get_str(first[i]->json(), "id"));
    w.engine.retriever().record_uses(first, {json::get_str(first[100 + i]->json(), "id")});
  }
  // Bounded: a reader that failed an assertion has stopped counting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (checked < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_GE(checked.load(), 6);
  done = true;
  for (auto& t : readers) t.join();
  const CandidateSet end = w.engine.retriever().candidates_for_query("ws", w.root, "auth", kNow);
  EXPECT_EQ(end.entries.size(), 300u);  // 30 added, 30 retired
  EXPECT_EQ(ids_scores(*end.ranked), expected(w, "auth"));
}

}  // namespace
}  // namespace ostrel::engine
