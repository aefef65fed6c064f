// Reconciliation of new facts with the most similar current entry, judged by a warm
// extractor: update (supersede), confirm (drop, strengthen the entry) or separate.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/text.hpp"
#include "engine/constants.hpp"
#include "engine/ingest.hpp"
#include "engine/ingest_rules.hpp"
#include "engine/ingest_vectors.hpp"
#include "models/genclient.hpp"
#include "prompts/wording.hpp"
#include "stores/entrylog_salience.hpp"

namespace ostrel::engine {

namespace {

// Default salience read for an existing entry whose "salience" is absent or not a number. It feeds
// the confirm boost.
constexpr double kEntrySalience = 0.5;
// Default salience read for a candidate that an "update" verdict reaches without a usable
// "salience" of its own.
constexpr double kCandidateSalience = 0.6;
// Added to a successor's salience when the entry it replaces was used within the last day, capped
// at 1.0; a candidate with no salience goes from the 0.6 default to 0.7.
constexpr double kRecentUseBonus = 0.1;

// One candidate sent to the extractor: its position in candidates and the JSON of its closest
// current entry, owned by the local current list that outlives every use.
struct Pair {
  size_t pos;
  const Json* entry;
};

}  // namespace

// Returns the candidates still to be stored and the number of confirmations. Each candidate is
// compared with its most similar current entry, and only pairs inside the similarity band go to
// the extractor, all in one prompt.
std::pair<Json, int> Ingestor::reconcile_candidates(const std::string& ws, const std::string& root,
                                                    Json candidates) {
  if (!candidates.is_array() || candidates.empty()) return {std::move(candidates), 0};
  const ingest::Embedder emb = models_.ensure_embedder();
  // Without an embedder or a warm extractor there is no reconciliation, and the candidates pass
  // through unchanged.
  if (!emb || !models_.extractor_warm()) return {std::move(candidates), 0};
  const std::string mem_dir = entrylog::scope_dir(ws, root, "channel");
  const std::string log_path = entrylog::jsonl_path(mem_dir);
  entrylog::Entries current = entrylog::current_entries(entrylog::load_entries(log_path));
  if (current->empty()) return {std::move(candidates), 0};

  std::optional<ingest::DirVectors> vectors;
  {
    // The directory lock covers only building the vectors; the embedding and extractor calls below
    // run without it.
    std::lock_guard<std::mutex> lock(dir_lock(mem_dir));
    vectors.emplace(emb, mem_dir, *current);
  }
  std::vector<std::string> texts;
  // One text per candidate, in order, so (*cvecs)[i] belongs to candidates[i].
  for (const Json& c : candidates) texts.push_back(genclient::e5_passage(json::get_str(c, "text")));
  std::optional<std::vector<std::vector<double>>> cvecs = emb(texts);
  // A failed or mis-sized embedding would misalign indices, so nothing is reconciled.
  if (!cvecs || cvecs->empty() || cvecs->size() != candidates.size()) {
    return {std::move(candidates), 0};
  }

  std::vector<Pair> pairs;
  for (size_t i = 0; i < candidates.size(); ++i) {
    // A candidate that already names what it supersedes is not reconciled again.
    if (!json::get_str(candidates[i], "supersedes").empty()) continue;
    const entrylog::Entry* best = nullptr;
    double best_sim = 0;
    for (const auto& [entry, sim] : vectors->sims((*cvecs)[i], *current)) {
      // The strict comparison keeps the first entry among equal similarities.
      if (best == nullptr || sim > best_sim) {
        best = entry;
        best_sim = sim;
      }
    }
    // Pairs at or above DUP_SIM_SEMANTIC are left to the store's duplicate check; pairs below
    // RECONCILE_MIN_SIM are too unrelated to judge.
    if (best != nullptr && best_sim >= scoring::RECONCILE_MIN_SIM &&
        best_sim < scoring::DUP_SIM_SEMANTIC) {
      pairs.push_back({i, &best->json()});
    }
  }
  if (pairs.empty()) return {std::move(candidates), 0};

  std::string prompt = wording::RECONCILE_PROMPT + "\n\n";
  for (size_t k = 0; k < pairs.size(); ++k) {
    // Items are numbered by their index in pairs, not by candidate position, and verdicts are
    // looked up by that same k.
    if (k != 0) prompt += "\n";
    prompt += std::to_string(k) + ". NEW: " + json::get_str(candidates[pairs[k].pos], "text") +
              "\n   EXISTING: " + json::get_str(*pairs[k].entry, "text");
  }
  std::optional<std::string> reply = models_.extractor_complete(prompt, false, REFLECT_TIMEOUT_SEC);
  std::map<int64_t, std::string> verdicts;
  for (const Json& v : wording::parse_json_array(reply)) {
    const Json* i = json::find(v, "i");
    // A verdict without an integer "i" is ignored, and a repeated i overwrites the earlier one. A
    // missing op becomes "", which matches neither branch and so behaves like "separate".
    if (i == nullptr || !i->is_number_integer()) continue;
    const Json* op = json::find(v, "op");
    verdicts[i->get<int64_t>()] =
        op == nullptr ? ""
                      : text::lower(text::strip(op->is_string() ? op->get<std::string>()
                                                                : json::py_str(*op)));
  }

  int confirmed = 0;
  std::set<size_t> dropped;
  const scoring::DateTime now = scoring::now_dt();
  for (size_t k = 0; k < pairs.size(); ++k) {
    auto it = verdicts.find(static_cast<int64_t>(k));
    // A pair with no verdict counts as "separate": the candidate is kept as it is.
    const std::string op = it == verdicts.end() ? "separate" : it->second;
    Json& cand = candidates[pairs[k].pos];
    const Json& entry = *pairs[k].entry;
    if (op == "update") {
      // An episode recurring more than two days away stays its own memory rather than replacing
      // the old one.
      if (ingest::episodic_recurrence(cand, entry, now)) continue;
      cand["supersedes"] = json::get_str(entry, "id");
      const Json* last_used = json::find(entry, "last_used");
      if (last_used != nullptr && json::truthy(*last_used) &&
          scoring::age_days(*last_used, now) < 1.0) {
        if (auto s = entrylog::salience_number(json::find(cand, "salience"), kCandidateSalience)) {
          cand["salience"] = std::min(*s + kRecentUseBonus, 1.0);
        }
      }
    } else if (op == "confirm") {
      // The candidate is dropped and counted. The entry's salience then gains CONFIRM_BOOST,
      // capped at 1.0, recorded as an appended salience line under the directory lock.
      dropped.insert(pairs[k].pos);
      ++confirmed;
      const std::optional<double> s =
          entrylog::salience_number(json::find(entry, "salience"), kEntrySalience);
      // Without a finite current salience no boost is recorded, though the confirmation still
      // counts.
      if (!s || !std::isfinite(*s)) continue;
      try {
        std::lock_guard<std::mutex> lock(dir_lock(mem_dir));
        entrylog::append_salience(log_path, json::get_str(entry, "id"),
                                  std::min(*s + scoring::CONFIRM_BOOST, 1.0));
      } catch (const std::system_error&) {
        // The confirmation stands without its salience record.
      }
    }
  }
  // Rebuilt in the original order without the confirmed positions; updated candidates stay,
  // carrying their new "supersedes".
  Json kept = Json::array();
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (dropped.count(i) == 0) kept.push_back(std::move(candidates[i]));
  }
  return {std::move(kept), confirmed};
}

}  // namespace ostrel::engine
