// Storing candidate memories in a memory directory: duplicate and supersession checks,
// provenance, anchors and the candidates' relations as graph edges.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "changes/causeweb.hpp"
#include "changes/moorings.hpp"
#include "core/diag.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"
#include "engine/constants.hpp"
#include "engine/ingest.hpp"
#include "engine/ingest_rules.hpp"
#include "engine/ingest_vectors.hpp"
#include "engine/predicates.hpp"
#include "ledger/eventbook.hpp"
#include "models/genclient.hpp"
#include "stores/entrylog_salience.hpp"
#include "stores/factweb.hpp"

namespace ostrel::engine {

namespace {

constexpr double kDefaultSalience = 0.6;
constexpr size_t kDetailMaxChars = 240;
constexpr size_t kCommandMaxChars = 200;
constexpr size_t kAssocMaxIds = 16;

// A candidate's salience: 0.6 when absent, not a number or not finite.
double salience_of(const Json& cand) {
  const std::optional<double> x =
      entrylog::salience_number(json::find(cand, "salience"), kDefaultSalience);
  return x && std::isfinite(*x) ? *x : kDefaultSalience;
}

// The value as str() writes it, trimmed; "" when it is missing or false-like.
std::string trimmed_text(const Json& obj, const char* key) {
  const Json* v = json::find(obj, key);
  if (v == nullptr || !json::truthy(*v)) return "";
  return std::string(text::strip(json::py_str(*v)));
}

// One call's working state over one directory. REQUIRES: the directory's write lock
// held for the object's whole life.
class Storing {
 public:
  Storing(const std::string& mem_dir, const DateTimeOpt& now, bool superseded_too)
      : mem_dir_(mem_dir),
        log_path_(entrylog::jsonl_path(mem_dir)),
        graph_path_(factweb::graph_path(mem_dir)),
        now_(now),
        today_(now ? *now : scoring::now_dt()) {
    entrylog::Entries loaded = entrylog::load_entries(log_path_);
    for (const entrylog::EntryPtr& e : *loaded) index_[e->id()] = e;
    live_ = *entrylog::current_entries(loaded);
    if (superseded_too) superseded_ = superseded_of(*loaded);
  }

  void embed(const ingest::Embedder& emb, const Json& candidates) {
    if (!emb || candidates.empty()) return;
    entrylog::EntryList known = live_;
    known.insert(known.end(), superseded_.begin(), superseded_.end());
    vectors_.emplace(emb, mem_dir_, known);
    std::vector<std::string> texts;
    for (const Json& c : candidates) {
      texts.push_back(genclient::e5_passage(text::strip(json::get_str(c, "text"))));
    }
    std::optional<std::vector<std::vector<double>>> vecs = emb(texts);
    if (vecs && !vecs->empty() && vecs->size() == texts.size()) cand_vecs_ = std::move(*vecs);
  }

  Json run(Json& candidates) {
    Json report = {{"added", 0}, {"superseded", 0}, {"skipped", 0}, {"edges", 0}};
    snapshot_ = live_;
    std::vector<std::string> new_ids;
    for (size_t idx = 0; idx < candidates.size(); ++idx) {
      Json& cand = candidates[idx];
      const std::string text(text::strip(json::get_str(cand, "text")));
      if (text.empty() || duplicate(idx, cand, text)) {
        report["skipped"] = report["skipped"].get<int64_t>() + 1;
        continue;
      }
      std::string sup = json::get_str(cand, "supersedes");
      const std::string subj(text::strip(json::get_str(cand, "subject")));
      if (sup.empty() && !subj.empty()) sup = by_subject(cand, subj);
      if (!sup.empty() && !retire(sup)) sup.clear();

      Json entry = make_entry(cand, text, subj, sup);
      moorings::anchor_files(entry, mem_dir_);
      entrylog::append_entry(log_path_, entry);
      // After the successor is written: it names what it replaces, so the entry is
      // retired even if this record never lands.
      if (!sup.empty()) {
        entrylog::append_invalidation(log_path_, sup);
        report["superseded"] = report["superseded"].get<int64_t>() + 1;
      }

      const std::string id = entry["id"].get<std::string>();
      auto stored = entrylog::Entry::from_json(std::move(entry));
      live_.push_back(stored);
      index_[id] = stored;
      if (!cand_vecs_.empty()) new_vecs_.push_back(&cand_vecs_[idx]);
      new_ids.push_back(id);
      report["added"] = static_cast<int64_t>(new_ids.size());
      report["_new_ids"] = new_ids;
      report["edges"] = report["edges"].get<int64_t>() + link(cand, stored->json(), id);
    }
    if (new_ids.size() >= 2) {
      std::sort(new_ids.begin(), new_ids.end());
      if (new_ids.size() > kAssocMaxIds) new_ids.resize(kAssocMaxIds);
      try {
        entrylog::append_assoc(entrylog::assoc_path(mem_dir_), new_ids);
      } catch (const std::system_error& e) {
        // The association is a ranking hint; the entries themselves are stored.
        diag_once(e.what(), std::string("association not recorded: ") + e.what());
      }
    }
    if (relations_lost_ > 0) {
      // The entries stand; the reply must not let their relations pass for stored.
      report["relations_not_stored"] = relations_lost_;
      report["relations_error"] = relation_error_;
    }
    return report;
  }

 private:
  // What the scans over every live entry read of one, taken from a tree of its own once:
  // the store keeps no trees, and this object lives for one extraction.
  struct Fields {
    std::string text, subject;  // subject stripped and case-folded
  };
  const Fields& fields(const entrylog::Entry& e) const {
    auto it = fields_.find(&e);
    if (it != fields_.end()) return it->second;
    const Json tree = e.to_json();
    return fields_
        .emplace(&e, Fields{json::get_str(tree, "text"),
                            text::casefold(text::strip(json::get_str(tree, "subject")))})
        .first->second;
  }

  bool recurs(const Json& cand, const Json& entry) const {
    return ingest::episodic_recurrence(cand, entry, today_);
  }

  // The retired entries that a successor in the log names: those retired by being
  // superseded, not by forget, feedback, merge or prune.
  static entrylog::EntryList superseded_of(const entrylog::EntryList& all) {
    static constexpr std::string_view kKeys[] = {"supersedes"};
    std::unordered_set<std::string> named;
    for (const entrylog::EntryPtr& e : all) {
      // Most lines are read as text: a quoted key cannot occur inside a string value.
      const std::string_view line = e->line();
      if (!line.empty() && (line.find("\"supersedes\"") == std::string_view::npos ||
                            line.find("\"supersedes\": null") != std::string_view::npos)) {
        continue;
      }
      const std::string sup = json::get_str(e->members(kKeys), "supersedes");
      if (!sup.empty()) named.insert(sup);
    }
    entrylog::EntryList out;
    for (const entrylog::EntryPtr& e : all) {
      if (!e->current() && named.count(e->id()) != 0) out.push_back(e);
    }
    return out;
  }

  bool duplicate(size_t idx, const Json& cand, const std::string& text) const {
    if (!cand_vecs_.empty()) {
      const std::vector<double>& v = cand_vecs_[idx];
      for (const entrylog::EntryList* group : {&snapshot_, &superseded_}) {
        for (const auto& [entry, sim] : vectors_->sims(v, *group)) {
          if (sim >= scoring::DUP_SIM_SEMANTIC && !recurs(cand, entry->json())) return true;
        }
      }
      for (const std::vector<double>* nv : new_vecs_) {
        if (std::max(scoring::cosine(std::span<const double>(v), std::span<const double>(*nv)),
                     0.0) >= scoring::DUP_SIM_SEMANTIC) {
          return true;
        }
      }
      return false;
    }
    for (const entrylog::EntryList* group : {&live_, &superseded_}) {
      for (const entrylog::EntryPtr& e : *group) {
        if (scoring::text_sim(text, fields(*e).text) >= scoring::DUP_SIM_LEXICAL &&
            !recurs(cand, e->json())) {
          return true;
        }
      }
    }
    return false;
  }

  // The first live entry with the same subject that this candidate replaces, or "".
  std::string by_subject(const Json& cand, const std::string& subj) const {
    const std::string want = text::casefold(subj);
    const auto cs = ingest::step_span(cand);
    for (const entrylog::EntryPtr& e : live_) {
      if (fields(*e).subject != want) continue;
      if (recurs(cand, e->json())) continue;
      const auto es = ingest::step_span(e->json());
      if (cs && es && (cs->second < es->first || es->second < cs->first)) continue;
      return e->id();
    }
    return "";
  }

  // Takes sup out of the live list when it names a current entry of the log.
  bool retire(const std::string& sup) {
    auto it = index_.find(sup);
    if (it == index_.end() || retired_.count(sup) != 0 || !it->second->current()) {
      return false;
    }
    retired_.insert(sup);
    live_.erase(std::remove_if(live_.begin(), live_.end(),
                               [&](const entrylog::EntryPtr& e) { return e->id() == sup; }),
                live_.end());
    return true;
  }

  Json make_entry(const Json& cand, const std::string& text, const std::string& subj,
                  const std::string& sup) const {
    entrylog::NewEntryOptions opts;
    opts.tags = Json::array();
    bool subject_tagged = false;
    const std::string folded = text::casefold(subj);
    if (const Json* tags = json::find(cand, "tags"); tags != nullptr && tags->is_array()) {
      for (const Json& t : *tags) {
        opts.tags.push_back(t);
        subject_tagged =
            subject_tagged || (t.is_string() && text::casefold(t.get<std::string>()) == folded);
      }
    }
    if (!subj.empty() && !subject_tagged) opts.tags.push_back(subj);
    double salience = salience_of(cand);
    if (is_scaffold_note(text)) salience = std::min(salience, SCAFFOLD_NOTE_SALIENCE);
    opts.salience = std::clamp(salience, 0.05, 1.0);
    const Json* prov = json::find(cand, "provenance");
    opts.provenance = prov != nullptr && prov->is_object() && !prov->empty()
                          ? *prov
                          : Json{{"source", "auto-local"}};
    const std::string speaker = text::lower(trimmed_text(cand, "speaker"));
    if (speaker == "user" || speaker == "assistant") opts.provenance["speaker"] = speaker;
    opts.supersedes = sup;

    // A null or empty type is no type: stored as "", the entry would never be pruned.
    std::string type = json::get_str(cand, "type");
    if (type.empty()) type = "semantic";
    Json entry = entrylog::new_entry(text, type, opts);
    if (json::get_str(cand, "polarity") == "avoid") entry["polarity"] = "avoid";
    if (std::string d = trimmed_text(cand, "detail"); !d.empty()) {
      entry["detail"] = std::string(text::cp_head(d, kDetailMaxChars));
    }
    if (std::string c = trimmed_text(cand, "command"); !c.empty()) {
      entry["command"] = std::string(text::cp_head(c, kCommandMaxChars));
    }
    if (!subj.empty()) entry["subject"] = subj;
    if (now_) {
      // Stored times are UTC whatever offset the material's time was given in.
      const std::string at = timeutil::iso_utc(ingest::floor_seconds(now_->instant_us()));
      entry["created_at"] = at;
      entry["valid_from"] = at;
    }
    return entry;
  }

  // The candidate's relation edges and the edges from its entities to the entry's
  // files; the number written. Relations not written count in relations_lost_.
  int64_t link(const Json& cand, const Json& entry, const std::string& id) {
    int64_t written = 0;
    Json entities = Json::array();
    std::unordered_set<std::string> seen;
    const Json* rels = json::find(cand, "relations");
    if (rels != nullptr && rels->is_array()) {
      for (const Json& r : *rels) {
        const std::string src = json::get_str(r, "src"), dst = json::get_str(r, "dst");
        if (!src.empty() && !dst.empty()) {
          const std::string rel =
              json::find(r, "rel") != nullptr ? json::get_str(r, "rel") : "related_to";
          std::string why;
          if (factweb::append_edge(graph_path_, factweb::new_edge(src, rel, dst, id), &why)) {
            ++written;
          } else {
            ++relations_lost_;
            if (relation_error_.empty()) relation_error_ = std::move(why);
          }
        }
        for (const std::string& name : {src, dst}) {
          if (!name.empty() && seen.insert(name).second) entities.push_back(name);
        }
      }
    }
    const Json* files = json::find(entry, "files");
    Json targets = files != nullptr && files->is_array() ? *files : Json::array();
    for (const Json& edge : causeweb::derive_bridge_edges(entities, targets, id)) {
      written += factweb::append_edge(graph_path_, edge) ? 1 : 0;
    }
    return written;
  }

  const std::string mem_dir_;
  const std::string log_path_;
  const std::string graph_path_;
  const DateTimeOpt now_;
  const scoring::DateTime today_;

  int64_t relations_lost_ = 0;  // relations whose edge could not be appended
  std::string relation_error_;  // why the first of them was not

  std::unordered_map<std::string, entrylog::EntryPtr> index_;  // every loaded or stored entry
  std::set<std::string> retired_;                              // retired by this call
  entrylog::EntryList live_;
  entrylog::EntryList snapshot_;    // live_ before the first candidate
  entrylog::EntryList superseded_;  // retired by a successor, when asked for
  mutable std::unordered_map<const entrylog::Entry*, Fields> fields_;
  std::optional<ingest::DirVectors> vectors_;
  std::vector<std::vector<double>> cand_vecs_;        // one per candidate, or none
  std::vector<const std::vector<double>*> new_vecs_;  // of the candidates stored so far
};

}  // namespace

Json Ingestor::ingest_candidates(const std::string& ws, const std::string& root, Json& candidates,
                                 const DateTimeOpt& now, const std::string& scope) {
  return ingest_into(entrylog::scope_dir(ws, root, scope), candidates, now);
}

Json Ingestor::ingest_into(const std::string& mem_dir, Json& candidates, const DateTimeOpt& now) {
  return store(mem_dir, candidates, now, false);
}

Json Ingestor::store(const std::string& mem_dir, Json& candidates, const DateTimeOpt& now,
                     bool superseded_too) {
  if (!candidates.is_array()) candidates = Json::array();
  const std::optional<std::string> root = eventbook::root_for_mem_dir(mem_dir);
  const eventbook::VariantList roots = eventbook::norm_roots(root.value_or(""));
  for (Json& c : candidates) {
    if (!ingest::coerce_candidate(c, ingest::Origin::kCaller)) continue;
    for (const char* key : {"text", "detail", "command", "subject"}) {
      const Json* v = json::find(c, key);
      if (v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty()) {
        c[key] = eventbook::norm_text(v->get_ref<const std::string&>(), roots);
      }
    }
  }
  const ingest::Embedder emb = models_.ensure_embedder();
  std::lock_guard<std::mutex> lock(dir_lock(mem_dir));
  Storing storing(mem_dir, now, superseded_too);
  storing.embed(emb, candidates);
  return storing.run(candidates);
}

bool Ingestor::episodic_recurrence(const Json& cand, const Json& entry, const DateTimeOpt& now) {
  return ingest::episodic_recurrence(cand, entry, now ? *now : scoring::now_dt());
}

}  // namespace ostrel::engine
