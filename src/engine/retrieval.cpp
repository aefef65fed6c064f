// Candidate gathering and the retrieval of the injected block.
#include "engine/retrieval.hpp"

#include <algorithm>
#include <future>

#include "core/env.hpp"
#include "core/parallel.hpp"
#include "core/pathx.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "engine/constants.hpp"
#include "engine/model_servers.hpp"
#include "engine/predicates.hpp"
#include "engine/retrieval_internal.hpp"
#include "ledger/queries.hpp"
#include "ledger/recall.hpp"
#include "models/genclient.hpp"
#include "stores/occurseek.hpp"

namespace ostrel::engine {

namespace {

constexpr size_t kPool = std::max(scoring::TOPK, scoring::RERANK_POOL);

// scoring works on borrowed pairs; these keep the entries shared.
std::vector<scoring::RankedPair> borrowed(const Ranked& ranked) {
  std::vector<scoring::RankedPair> out;
  out.reserve(ranked.size());
  for (const Scored& s : ranked) out.push_back({&s.entry->json(), s.score});
  return out;
}

Ranked diversify(const Ranked& pool) {
  std::unordered_map<const Json*, EntryPtr> owner;
  for (const Scored& s : pool) owner.emplace(&s.entry->json(), s.entry);
  Ranked out;
  for (const scoring::RankedPair& p : scoring::diversify_ranked(borrowed(pool))) {
    out.push_back({owner[p.entry], p.score});
  }
  return out;
}

void stable_sort_desc(Ranked* ranked) {
  std::stable_sort(ranked->begin(), ranked->end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
}

// Blends the reranker's scores into the head of a ranking. Keeps the order when the
// reranker gives no usable scores.
// Query and memory are cut to what the reranker's context holds together.
void rerank(const RerankFn& reranker, std::string_view query, Ranked* pool,
            const std::function<double(const Scored&, double)>& rescore) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const std::string q(text::cp_head(query, RERANK_QUERY_CHARS));
  for (const Scored& s : *pool) {
    pairs.emplace_back(q, text::cp_head(json::get_str(s.entry->json(), "text"), RERANK_DOC_CHARS));
  }
  const std::vector<double> rr = reranker(pairs);
  if (rr.empty() || rr.size() != pool->size()) return;
  for (size_t i = 0; i < pool->size(); ++i) (*pool)[i].score = rescore((*pool)[i], rr[i]);
  stable_sort_desc(pool);
}

// The flat arrays of place i of a pool, and i's place in them.
std::pair<const FlatFacts*, size_t> flat_at(const FlatPool& pool, size_t i) {
  for (const auto& part : pool) {
    if (i < part->size()) return {part.get(), i};
    i -= part->size();
  }
  return {nullptr, 0};
}

// The facts of the pool whose id is one of ids, in pool order.
FactsList facts_named(const CandidateSet& cs, const std::vector<std::string>& ids) {
  FactsList out;
  if (ids.empty()) return out;
  const detail::IdFilter wanted(ids);
  if (cs.flat.empty()) {
    for (size_t i = 0; i < cs.facts.size(); ++i) {
      if (wanted.has(cs.facts[i]->id)) out.push_back(cs.facts[i]);
    }
    return out;
  }
  // The ids' hashes first: only a place whose hash is one of theirs reads its id.
  constexpr size_t kBits = size_t{1} << 16;
  std::vector<uint64_t> maybe(kBits / 64, 0);
  for (const std::string& id : ids) {
    const size_t h = std::hash<std::string_view>{}(id) % kBits;
    maybe[h / 64] |= uint64_t{1} << (h % 64);
  }
  size_t i = 0;
  for (const auto& part : cs.flat) {
    for (size_t k = 0; k < part->size(); ++k, ++i) {
      const size_t h = part->id_hash[k] % kBits;
      if ((maybe[h / 64] >> (h % 64) & 1) != 0 && wanted.has(part->id[k])) {
        out.push_back(cs.facts[i]);
      }
    }
  }
  return out;
}

// Whether a text of these byte pairs lacks one of the word's: then it cannot hold the word.
bool lacks_pairs(const std::array<uint64_t, 4>& word, const std::array<uint64_t, 4>& text) {
  return ((word[0] & ~text[0]) | (word[1] & ~text[1]) | (word[2] & ~text[2]) |
          (word[3] & ~text[3])) != 0;
}

// How many of the tokens each entry at places [lo, hi) of a pool names, from its text.
void scan_named(const std::vector<FactsPtr>& facts, size_t lo, size_t hi,
                const std::vector<detail::NeedleScan>& scans,
                const std::vector<std::array<uint64_t, 4>>& tok_pairs,
                std::vector<uint32_t>& named) {
  // A big pool is scanned by a few threads: each entry's count is its own.
  constexpr size_t kPerPart = 8192;
  parallel::split(
      hi - lo, std::clamp<size_t>((hi - lo) / kPerPart, 1, 4), [&](size_t from, size_t to) {
        for (size_t i = lo + from; i < lo + to; ++i) {
          uint32_t count = 0;
          for (size_t t = 0; t < scans.size(); ++t) {
            if (lacks_pairs(tok_pairs[t], facts[i]->pairs)) continue;
            const EntryText& text = facts[i]->text;
            const bool in =
                text.seen.empty() ? scans[t].in(text.held) : scans[t].in_folded(text.seen);
            count += in ? 1 : 0;
          }
          named[i] = count;
        }
      });
}

// The same counts for the list at places [base, base + words' list size), from its
// words: only the words that hold a token are compared, not every text.
void count_named(const FlatFacts::Words& words, size_t base, size_t size,
                 const std::vector<detail::NeedleScan>& scans,
                 const std::vector<std::array<uint64_t, 4>>& tok_pairs,
                 std::vector<uint32_t>& named) {
  std::vector<uint32_t> seen(size, 0);  // the last token counted at each place, + 1
  for (size_t t = 0; t < scans.size(); ++t) {
    const auto mark = static_cast<uint32_t>(t + 1);
    for (size_t w = 0; w < words.word.size(); ++w) {
      if (lacks_pairs(tok_pairs[t], words.pairs[w]) || !scans[t].in(words.word[w])) continue;
      for (uint32_t j = words.from[w]; j < words.from[w + 1]; ++j) {
        const uint32_t k = words.at[j];
        if (seen[k] == mark) continue;
        seen[k] = mark;
        ++named[base + k];
      }
    }
  }
}

// The ranking with up to six entries that name the most of the tokens in front, in pool
// order among equals, leaving out those ranked already.
Ranked with_named_entries(const CandidateSet& cs, const std::set<std::string>& qt, Ranked ranked) {
  std::unordered_set<std::string, IdHash, std::equal_to<>> have;
  for (const Scored& s : ranked) have.insert(s.entry->id());
  const std::vector<uint32_t> named = detail::named_counts(cs, qt);
  const size_t n = named.size();
  // Most tokens first, then pool order, leaving out the ranked ids: only the few picked
  // are looked up by id, not every entry that names a token.
  Ranked topped;
  for (uint32_t count = static_cast<uint32_t>(qt.size()); count > 0 && topped.size() < 6; --count) {
    for (size_t i = 0; i < n && topped.size() < 6; ++i) {
      if (named[i] != count) continue;
      const auto [flat, k] = flat_at(cs.flat, i);
      const std::string_view id = flat ? flat->id[k] : cs.facts[i]->id;
      if (have.find(id) == have.end()) topped.push_back({cs.entries[i], 1.0});
    }
  }
  topped.insert(topped.end(), ranked.begin(), ranked.end());
  return topped;
}

}  // namespace

namespace detail {

std::vector<uint32_t> named_counts(const CandidateSet& cs, const std::set<std::string>& tokens) {
  const std::vector<detail::NeedleScan> scans(tokens.begin(), tokens.end());
  std::vector<std::array<uint64_t, 4>> tok_pairs;
  for (const std::string& tok : tokens) tok_pairs.push_back(pair_bits(tok));
  const std::vector<FactsPtr>& facts = cs.facts;
  std::vector<uint32_t> named(facts.size(), 0);
  if (cs.flat.empty()) {
    scan_named(facts, 0, facts.size(), scans, tok_pairs, named);
    return named;
  }
  size_t base = 0;
  for (const auto& part : cs.flat) {
    const FlatFacts::Words* words = part->words_if_known();
    if (!words && !part->words_behind()) {
      words = &part->words(std::span<const FactsPtr>(facts).subspan(base, part->size()));
    }
    if (words) {
      count_named(*words, base, part->size(), scans, tok_pairs, named);
    } else {
      scan_named(facts, base, base + part->size(), scans, tok_pairs, named);
    }
    base += part->size();
  }
  return named;
}

}  // namespace detail

int context_k(std::string_view context) {
  std::string mode(context);
  if (mode.empty()) mode = env::get_or("OSTREL_MEMORY_CONTEXT", "");
  if (mode.empty()) mode = "standard";
  mode = text::lower(text::strip(mode));
  if (mode == "compact") return std::max(scoring::TOPK / 2, 4);
  if (mode == "rich") return std::min(scoring::TOPK * 2, scoring::RERANK_POOL);
  return scoring::TOPK;
}

std::set<std::string> query_identifiers(std::string_view query) {
  static const Regex token_re(R"([A-Za-z_][A-Za-z0-9_./]{3,})");
  std::set<std::string> out;
  // One match at a time: a long question has many tokens, and only distinct ones stay.
  // Each one is looked up in every memory's words, so a prompt pays for a bounded few.
  query = bounded_question(query);
  for (std::optional<Match> m = token_re.search(query); m && out.size() < QUERY_IDS_MAX;
       m = token_re.search(query, m->end())) {
    std::string t = text::ascii_lower(m->group());
    if (!LEX_STOP().count(t)) out.insert(std::move(t));
  }
  return out;
}

std::set<std::string> missing_query_ids(std::string_view query, std::string_view block) {
  std::set<std::string> ids = query_identifiers(query);
  if (ids.empty()) return ids;
  const std::string lowered = text::lower(block);
  std::set<std::string> out;
  for (const std::string& id : ids) {
    if (!text::contains(lowered, id)) out.insert(id);
  }
  return out;
}

int64_t cap_budget(int64_t budget) { return std::clamp<int64_t>(budget, 0, MAX_BUDGET); }

void Retriever::gather_pool(const std::vector<DirView>& views, CandidateSet* out) {
  const auto filled = std::count_if(views.begin(), views.end(),
                                    [](const DirView& v) { return !v.slot.list->empty(); });
  if (filled <= 1) {
    // One directory's list, shared with its cache: no copy.
    for (const DirView& v : views) {
      if (v.slot.list->empty() && filled == 1) continue;
      out->entries = SharedList<EntryPtr>(v.slot.list);
      out->facts = SharedList<FactsPtr>(v.slot.facts);
    }
  } else {
    EntryList all;
    FactsList all_facts;
    for (const DirView& v : views) {
      all.insert(all.end(), v.slot.list->begin(), v.slot.list->end());
      all_facts.insert(all_facts.end(), v.slot.facts->begin(), v.slot.facts->end());
    }
    out->entries = std::move(all);
    out->facts = std::move(all_facts);
  }
  for (const DirView& v : views) out->flat.push_back(v.slot.flat);
}

namespace {

// Keeps the entries in the query's time window, and the pinned ones, when the window holds
// any; a pool that lost entries has no flat arrays.
void keep_time_window(std::string_view query, const std::optional<scoring::DateTime>& now,
                      CandidateSet* out) {
  auto win = scoring::parse_time_window(query, now);
  if (!win) return;
  const EntryList& entries = out->entries;
  const FactsList& facts = out->facts;
  std::unordered_set<std::string> inwin;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string_view ts = facts[i]->time.get();
    if (win->start <= ts && ts <= win->end) inwin.insert(entries[i]->id());
  }
  // A window that matches nothing leaves every entry in play.
  if (inwin.empty()) return;
  EntryList kept;
  FactsList kept_facts;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!inwin.count(entries[i]->id()) && !facts[i]->pinned) continue;
    kept.push_back(entries[i]);
    kept_facts.push_back(facts[i]);
  }
  // Places name entries only while the pool is the views' lists end to end.
  if (kept.size() != entries.size()) out->flat.clear();
  out->entries = std::move(kept);
  out->facts = std::move(kept_facts);
}

}  // namespace

Retriever::Boosts Retriever::boosts_for(const std::string& root, const std::string& reader,
                                        std::string_view query, CandidateSet* out) {
  Boosts b;
  std::tie(b.near, b.far) = graph_related_ids(root, reader, query);
  out->boost_ids.insert(b.near.begin(), b.near.end());
  out->boost_ids.insert(b.far.begin(), b.far.end());
  const auto qrefs = scoring::extract_file_refs(query);
  if (qrefs.empty()) return b;
  std::set<std::string> qbases;
  for (const std::string& r : qrefs) qbases.insert(text::lower(pathx::basename(r)));
  const EntryList& entries = out->entries;
  const FactsList& facts = out->facts;
  for (size_t i = 0; i < entries.size(); ++i) {
    for (const std::string& base : facts[i]->file_bases) {
      if (qbases.count(base)) {
        b.files.insert(entries[i]->id());
        break;
      }
    }
  }
  out->boost_ids.insert(b.files.begin(), b.files.end());
  return b;
}

Retriever::PoolRanking Retriever::rank_by_place(const std::string& root, const std::string& reader,
                                                std::span<const double> qv, const EmbedFn& embedder,
                                                std::vector<DirView>& views, const Boosts& boosts,
                                                const std::optional<scoring::DateTime>& now,
                                                const CandidateSet& cs) {
  std::optional<PoolSims> found = pool_sims(qv, embedder, views, cs.entries, cs.facts);
  if (!found) return {};
  auto ps = std::make_shared<PoolSims>(std::move(*found));
  auto bonus = [&](const std::set<std::string>& ids, double b) {
    for (const std::string& id : ids) {
      const size_t i = place_in(views, id);
      if (i < ps->has.size() && ps->has[i]) ps->sim[i] = std::min(ps->sim[i] + b, 1.0);
    }
  };
  bonus(boosts.near, scoring::GRAPH_BONUS);
  bonus(boosts.far, scoring::GRAPH_BONUS * 0.5);
  bonus(boosts.files, scoring::GRAPH_BONUS);
  assoc_boost_pool(root, reader, views, cs.facts, *ps);
  const std::vector<double> score =
      detail::hybrid_scores(cs.flat, now, [&](size_t i) { return ps->has[i] ? ps->sim[i] : 0.0; });
  PoolRanking out;
  out.pool = detail::best_of(cs.entries, score, kPool);
  out.sem_of = [ps, views](const std::string& id) {
    const size_t i = place_in(views, id);
    return i < ps->has.size() && ps->has[i] ? ps->sim[i] : 0.0;
  };
  return out;
}

Retriever::PoolRanking Retriever::rank_by_ids(const std::string& root, const std::string& reader,
                                              std::span<const double> qv, const EmbedFn& embedder,
                                              const Boosts& boosts,
                                              const std::optional<scoring::DateTime>& now,
                                              const CandidateSet& cs) {
  auto sem = std::make_shared<SimMap>(
      bulk_sims(qv, cs.facts, entry_vectors(embedder, cs.entries, cs.facts)));
  auto bonus = [&](const std::set<std::string>& ids, double b) {
    for (const std::string& id : ids) {
      if (auto it = sem->find(id); it != sem->end()) it->second = std::min(it->second + b, 1.0);
    }
  };
  bonus(boosts.near, scoring::GRAPH_BONUS);
  bonus(boosts.far, scoring::GRAPH_BONUS * 0.5);
  bonus(boosts.files, scoring::GRAPH_BONUS);
  assoc_boost(root, reader, *sem, cs.facts);
  PoolRanking out;
  out.pool = rank_fast(cs.entries, cs.facts, *sem, now, kPool);
  out.sem_of = [sem](const std::string& id) {
    auto it = sem->find(id);
    return it == sem->end() ? 0.0 : it->second;
  };
  return out;
}

namespace {

// Whether an entry log of the reader's sources holds anything: a workspace without
// memories never has its query embedded.
bool any_entries(const std::string& root, const std::string& reader) {
  for (const entrylog::Source& src : entrylog::resolve_sources(root, reader)) {
    const auto ident = entrylog::file_ident(entrylog::jsonl_path(src.dir));
    if (ident && ident->size > 0) return true;
  }
  return false;
}

}  // namespace

CandidateSet Retriever::candidates_for_query(const std::string& ws, const std::string& root,
                                             const std::string& query,
                                             const std::optional<scoring::DateTime>& now,
                                             const std::string& agent) {
  CandidateSet out;
  const std::string reader = reader_ref(ws, root, agent);
  // A root's first request waits for its loads: the query's vector is asked for meanwhile.
  struct Early {
    bool asked = false;  // an embedder was there to ask
    std::optional<std::vector<std::vector<double>>> vectors;
  };
  std::future<Early> early;
  if (!query.empty() && !preloads_->finished(root) && any_entries(root, reader)) {
    try {
      early = std::async(std::launch::async, [this, q = genclient::e5_query(query)] {
        Early e;
        const EmbedFn embedder = models_.ensure_embedder();
        e.asked = static_cast<bool>(embedder);
        if (e.asked) {
          e.vectors = embedder({q});
          // A new server's first health check, which the ranking would wait for after the
          // loads, is made meanwhile too.
          models_.ensure_reranker();
        }
        return e;
      });
    } catch (const std::system_error&) {
      // no thread: asked below, after the loads
    }
  }
  await_preload(root);
  std::vector<DirView> views = load_views(root, reader, &out.core, /*with_uses=*/false);
  start_words(views);
  gather_pool(views, &out);
  if (out.entries.empty() && out.core.empty()) return out;
  const std::string_view read = bounded_question(query);
  keep_time_window(read, now, &out);
  const Boosts boosts = boosts_for(root, reader, read, &out);

  const EmbedFn embedder = models_.ensure_embedder();
  if (!embedder || query.empty()) return out;
  Early asked = early.valid() ? early.get() : Early{};
  const auto qv_list =
      asked.asked ? std::move(asked.vectors) : embedder({genclient::e5_query(query)});
  if (!qv_list || qv_list->empty() || qv_list->front().empty()) return out;
  const std::vector<double>& qv = qv_list->front();

  // After a change of embedding model the stored vectors no longer fit the query.
  const bool by_place = !out.flat.empty();
  if (by_place) {
    check_view_dims(qv.size(), embedder, views, out.entries);
  } else {
    check_dims(qv.size(), embedder, out.entries, out.facts);
  }
  PoolRanking ranking;
  if (by_place && out.entries.size() >= RANK_ARRAY_MIN) {
    ranking = rank_by_place(root, reader, qv, embedder, views, boosts, now, out);
  }
  if (!ranking.sem_of) ranking = rank_by_ids(root, reader, qv, embedder, boosts, now, out);
  Ranked& pool = ranking.pool;
  const RerankFn reranker = models_.ensure_reranker();
  const bool clear_leader = scoring::RERANK_SKIP_MARGIN > 0 && pool.size() >= 2 &&
                            pool[0].score - pool[1].score >= scoring::RERANK_SKIP_MARGIN;
  if (reranker && !clear_leader) {
    rerank(reranker, query, &pool, [&](const Scored& s, double rr) {
      const double blended = 0.5 * rr + 0.5 * ranking.sem_of(s.entry->id());
      return scoring::hybrid_score(s.entry->json(), blended, now);
    });
  }
  out.ranked = diversify(pool);
  return out;
}

namespace {

// The ledger's events for the query, merged with the semantically closest ones when
// event recall can embed. Best effort: the semantic half fails quietly.
std::string event_block(ModelServers& models, const std::string& mem_dir, std::string_view q,
                        const std::string& query) {
  const auto relevant = eventbook::relevant_events(mem_dir, q, 10);
  eventbook::EventList evs = relevant.events;
  eventbook::QueryResult all;
  try {
    if (EmbedFn emb = models.ensure_embedder()) {
      eventbook::QueryArgs args;
      args.limit = 4000;
      all = eventbook::query(mem_dir, args);
      std::vector<Json> events;
      events.reserve(all.events.size());
      for (const Json* e : all.events) events.push_back(*e);
      const auto have = occurseek::ensure_index(
          mem_dir, events, emb, [](const std::string& t) { return genclient::e5_passage(t); });
      const auto qv = emb({genclient::e5_query(query)});
      std::vector<double> qvec = (qv && !qv->empty()) ? qv->front() : std::vector<double>{};
      auto identity = [](const Json& e) {
        std::string what = eventbook::field_text(e, "cmd");
        what =
            what.empty() ? eventbook::field_text(e, "path") : std::string(text::cp_head(what, 60));
        return json::dumps(json::find(e, "step") ? e["step"] : Json(nullptr)) + "|" +
               eventbook::field_text(e, "ev") + "|" + what;
      };
      std::unordered_set<std::string> known;
      for (const Json* e : evs) known.insert(identity(*e));
      size_t added = 0;
      for (size_t i : occurseek::semantic_events(have.sigs, qvec, have, 6)) {
        if (added == 5) break;
        if (known.insert(identity(*all.events[i])).second) {
          evs.push_back(all.events[i]);
          ++added;
        }
      }
    }
  } catch (const std::exception&) {
    // The relevant events alone still make the block.
  }
  return eventbook::render_events_block(evs);
}

}  // namespace

std::string Retriever::retrieve(const std::string& ws, const std::string& root,
                                const std::string& query, int64_t budget,
                                const std::optional<scoring::DateTime>& now,
                                const std::string& agent, const std::string& context) {
  budget = cap_budget(budget);
  CandidateSet cs = candidates_for_query(ws, root, query, now, agent);
  if (cs.entries.empty() && cs.core.empty()) return "";
  if (!cs.ranked) {
    return entrylog::select_for_injection(
        cs.entries, cs.core, budget,
        std::vector<std::string>(cs.boost_ids.begin(), cs.boost_ids.end()));
  }
  Ranked ranked = std::move(*cs.ranked);
  const size_t k = static_cast<size_t>(context_k(context));
  if (ranked.size() > k) ranked.resize(k);

  if (cs.facts.size() != cs.entries.size()) {
    cs.facts = facts_for(cs.entries);
    cs.flat.clear();
  }
  const FactsList& facts = cs.facts;
  // Entries that name the query's identifiers come back even when the ranking missed them.
  if (const auto qt = query_identifiers(query); !qt.empty()) {
    ranked = with_named_entries(cs, qt, std::move(ranked));
  }
  // Ledger views and the question's kind read its head; a prompt can be huge.
  const std::string_view q = bounded_question(query);
  const bool state_q = is_current_state_query(q);
  if (state_q) {
    std::erase_if(ranked,
                  [](const Scored& s) { return is_session_summary_entry(s.entry->json()); });
  }

  std::string digest, ev_block;
  try {
    static const Regex first_re(R"(\b(understand|discover|realiz|recogniz|learn|identif|first)\w*)",
                                Regex::kIgnoreCase);
    static const Regex step_re(R"(\bsteps?\s+\d+)");
    const std::string mem_dir = entrylog::scope_dir(ws, root, "channel");
    if (CAUSAL_Q_RE().test(q)) digest = ledger_causal_digest(mem_dir, q);
    if (first_re.test(q)) {
      std::string fs = eventbook::render_first_seen(eventbook::first_seen(mem_dir, q));
      if (!fs.empty()) digest = digest.empty() ? fs : digest + "\n\n" + fs;
    }
    const bool step_q = step_re.test(text::lower(q));
    if (digest.empty() && (state_q || step_q || QUERY_FILE_RE().test(q))) {
      digest = ledger_state_digest(mem_dir, q, state_q || step_q);
    }
    if (env::get_or("OSTREL_EVENT_RECALL", "0") == "1") {
      ev_block = event_block(models_, mem_dir, q, query);
    }
  } catch (const std::exception&) {
    digest.clear();  // evidence is best effort; the memories still go out
  }

  const scoring::Block mem =
      scoring::assemble_block(cs.core, borrowed(ranked), budget, now ? *now : scoring::now_dt());
  std::string block = mem.text;
  const int64_t dlen = static_cast<int64_t>(text::cp_len(digest));
  if (!digest.empty()) {
    block = std::string(text::cp_head(digest + "\n\n" + block, budget + dlen + 2));
  }
  if (!ev_block.empty()) {
    const int64_t elen = static_cast<int64_t>(text::cp_len(ev_block));
    block = std::string(text::cp_head(ev_block + "\n\n" + block, budget + dlen + elen + 4));
  }
  std::vector<std::string> injected;
  for (const Json& id : mem.ids) {
    if (id.is_string()) injected.push_back(id.get<std::string>());
  }
  record_uses(cs.flat.empty() ? facts : facts_named(cs, injected), injected);
  record_injected(ws, root, injected);
  return block;
}

Json Retriever::deep_recall(const std::string& ws, const std::string& root,
                            const std::string& query, int64_t budget, const std::string& agent) {
  budget = cap_budget(budget);
  const scoring::DateTime now = scoring::now_dt();
  CandidateSet cs = candidates_for_query(ws, root, query, now, agent);
  Json reply = Json::object();
  if (cs.entries.empty() && cs.core.empty()) {
    reply["block"] = "";
    reply["followups"] = Json::array();
    reply["n"] = 0;
    return reply;
  }
  if (!cs.ranked) {
    reply["error"] = "models-offline";
    reply["unavailable"] = true;
    return reply;
  }
  const size_t topk = static_cast<size_t>(scoring::TOPK);
  Ranked pool(cs.ranked->begin(), cs.ranked->begin() + std::min(topk, cs.ranked->size()));
  EntryList top;
  for (const Scored& s : pool) top.push_back(s.entry);
  const std::vector<std::string> followups = deep_followups(query, top);
  std::unordered_set<std::string> in_pool;
  for (const Scored& s : pool) in_pool.insert(s.entry->id());
  for (const std::string& fu : followups) {
    CandidateSet more = candidates_for_query(ws, root, fu, now, agent);
    if (!more.ranked) continue;
    for (size_t i = 0; i < more.ranked->size() && i < 8; ++i) {
      const Scored& s = (*more.ranked)[i];
      // A follow-up's find ranks a little below the question's own.
      if (in_pool.insert(s.entry->id()).second) pool.push_back({s.entry, s.score * 0.9});
    }
  }
  stable_sort_desc(&pool);
  const RerankFn reranker = models_.ensure_reranker();
  if (reranker && pool.size() >= 2) {
    rerank(reranker, query, &pool,
           [](const Scored& s, double rr) { return 0.5 * rr + 0.5 * s.score; });
  }
  Ranked picked = diversify(pool);
  const size_t keep = static_cast<size_t>(std::max(2 * scoring::TOPK, 24));
  if (picked.size() > keep) picked.resize(keep);
  const scoring::Block mem = scoring::assemble_block(cs.core, borrowed(picked), budget, now);
  std::vector<std::string> placed;
  for (const Json& id : mem.ids) {
    if (id.is_string()) placed.push_back(id.get<std::string>());
  }
  record_uses(cs.entries, placed);
  reply["block"] = mem.text;
  Json fus = Json::array();
  for (const std::string& f : followups) fus.push_back(f);
  reply["followups"] = std::move(fus);
  reply["n"] = mem.ids.size();
  return reply;
}

}  // namespace ostrel::engine
