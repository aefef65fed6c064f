// Explicit remember, entry feedback and core memory edits.
#include <algorithm>
#include <cmath>
#include <set>
#include <system_error>

#include "changes/moorings.hpp"
#include "core/diag.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "engine/memops.hpp"
#include "engine/salience.hpp"
#include "prompts/wording.hpp"
#include "scoring/scoring.hpp"
#include "stores/entrylog_salience.hpp"

namespace ostrel::engine {

namespace {

// Python's str() of a request value; "" for null.
std::string text_of(const Json& v) { return v.is_null() ? std::string() : json::py_str(v); }

// `text` — because `why`, both without their trailing dots (and the text's blanks).
std::string with_rationale(const std::string& text, const Json& why) {
  // A falsy why leaves the text exactly as given, trailing dots and blanks included.
  if (!json::truthy(why)) return text;
  std::string reason(text::strip(text_of(why)));
  reason = std::string(text::rstrip(reason, "."));
  // Example: text "Use tabs. " and why " style guide." give "Use tabs — because style guide": the
  // text loses its trailing dots and spaces, the reason its outer blanks and trailing dots.
  return std::string(text::rstrip(text, ". ")) + " \u2014 because " + reason;
}

// The channel is recorded only for a non-empty workspace outside the "user" scope; a truthy model
// is kept, cut by text::cp_head to 64.
Json provenance_of(const std::string& ws, const RememberFields& f) {
  Json prov = Json::object();
  prov["source"] = f.source;
  prov["domain"] = wording::capture_domain();
  if (json::truthy(f.model)) prov["model"] = std::string(text::cp_head(text_of(f.model), 64));
  if (!ws.empty() && f.scope != "user") prov["channel"] = ws;
  return prov;
}

// Builds the single candidate that remember hands to the ingestor. Polarity survives only as
// "avoid", and detail, command, relations and subject are added only when truthy.
Json candidate_of(const std::string& ws, const RememberFields& f) {
  Json c = Json::object();
  c["text"] = with_rationale(f.text, f.why);
  c["type"] = f.kind;
  c["tags"] = json::truthy(f.tags) ? f.tags : Json::array();
  c["salience"] = f.salience;
  c["provenance"] = provenance_of(ws, f);
  if (f.polarity.is_string() && f.polarity.get<std::string>() == "avoid") c["polarity"] = "avoid";
  if (json::truthy(f.detail)) c["detail"] = text_of(f.detail);
  if (json::truthy(f.command)) c["command"] = text_of(f.command);
  if (json::truthy(f.subject)) {
    const std::string subject = text_of(f.subject);
    // A subject of "session-gist" in any case, blanks aside, becomes a dated session subject. For
    // workspace "w1" it is "session:w1:" plus the first ten characters of the current isoformat
    // time, the date part; an empty workspace gives "na". The type is forced to episodic.
    if (text::lower(text::strip(subject)) == "session-gist") {
      c["subject"] = "session:" + (ws.empty() ? std::string("na") : ws) + ":" +
                     scoring::isoformat(scoring::now_dt()).substr(0, 10);
      c["type"] = "episodic";
      Json tags = Json::array();
      std::set<std::string> seen;
      if (f.tags.is_array()) {
        for (const Json& t : f.tags) {
          // Tags are deduplicated by their JSON text, so the string "1" and the number 1 both
          // stay. Tags ["a","a"] end as ["a","session-summary"], and "session-summary" is never
          // added twice.
          if (seen.insert(json::dumps(t)).second) tags.push_back(t);
        }
      }
      if (!seen.count(json::dumps("session-summary"))) tags.push_back("session-summary");
      c["tags"] = std::move(tags);
    } else {
      c["subject"] = subject;
    }
  }
  if (json::truthy(f.relations)) c["relations"] = f.relations;
  return c;
}

// The first id of an IngestReport's "_new_ids", or "".
std::string first_new_id(const Json& report) {
  // Gives "" when the key is absent, is not an array, is empty, or its first element is not a
  // string.
  const Json* ids = json::find(report, "_new_ids");
  if (ids == nullptr || !ids->is_array() || ids->empty() || !(*ids)[0].is_string()) return {};
  return (*ids)[0].get<std::string>();
}

Json fact_value(const Json& fact, const char* key) {
  const Json* v = json::find(fact, key);
  return v == nullptr ? Json(nullptr) : *v;
}

// A salience as float() reads it; `missing` when absent, 0.7 when it does not read as a
// finite number.
double salience_or(const Json* v, double missing) {
  // Both a number that cannot be read and a non-finite one fall back to 0.7, whatever `missing`
  // is.
  const std::optional<double> x = entrylog::salience_number(v, missing);
  return x && std::isfinite(*x) ? *x : 0.7;
}

Json failed(const char* error) { return Json{{"ok", false}, {"error", error}}; }

}  // namespace

// ---- Remember -----------------------------------------------------------------------------

Json MemoryOps::remember(const std::string& ws, const std::string& root,
                         const RememberFields& fields) {
  // The report of the one-candidate ingest is returned as it is.
  Json candidates = Json::array({candidate_of(ws, fields)});
  Json report = ingestor_.ingest_candidates(ws, root, candidates, std::nullopt, fields.scope);
  const std::string id = first_new_id(report);
  // The pin is written only when the ingest added something and named a new id. A candidate the
  // ingestor did not add leaves nothing to pin.
  if (fields.pinned && json::get_int(report, "added", 0) != 0 && !id.empty()) {
    const std::string d = entrylog::scope_dir(ws, root, fields.scope);
    // The pin is an append to the entry log, so it is taken under the directory's write lock.
    std::lock_guard lock(dir_lock(d));
    entrylog::append_pin(entrylog::jsonl_path(d), id, true);
  }
  return report;
}

// Each fact goes through remember on its own. ids runs parallel to facts, with null for a fact
// that is not an object, has blank text, or produced no new id. A non-array facts gives ok with
// every count 0.
Json MemoryOps::remember_batch(const std::string& ws, const std::string& root, const Json& facts,
                               const std::string& scope) {
  Json ids = Json::array();
  int64_t added = 0, skipped = 0, relations_lost = 0;
  std::string relations_error;
  if (facts.is_array()) {
    for (const Json& fact : facts) {
      if (!fact.is_object() || text::strip(json::get_str(fact, "text")).empty()) {
        ids.push_back(nullptr);
        ++skipped;
        continue;
      }
      RememberFields f;
      f.text = json::get_str(fact, "text");
      const std::string kind = json::get_str(fact, "type");
      if (!kind.empty()) f.kind = kind;
      f.tags = fact_value(fact, "tags");
      const std::string own_scope = json::get_str(fact, "scope");
      // A fact's own scope overrides the batch scope.
      f.scope = own_scope.empty() ? scope : own_scope;
      f.pinned = json::truthy(fact_value(fact, "pinned"));
      const Json sal = fact_value(fact, "salience");
      // Falsy salience (absent, null or 0) becomes 0.7, so 0 gives 0.7, not 0.1. Otherwise it is
      // clamped: 5 gives 1.0 and 0.05 gives 0.1.
      f.salience = std::clamp(json::truthy(sal) ? salience_or(&sal, 0.7) : 0.7, 0.1, 1.0);
      f.polarity = fact_value(fact, "polarity");
      f.why = fact_value(fact, "why");
      f.detail = fact_value(fact, "detail");
      f.subject = fact_value(fact, "subject");
      f.command = fact_value(fact, "command");
      f.relations = fact_value(fact, "relations");
      f.model = fact_value(fact, "model");
      const Json report = remember(ws, root, f);
      if (const int64_t lost = json::get_int(report, "relations_not_stored", 0); lost > 0) {
        relations_lost += lost;
        // Keeps the first non-empty relations_error while summing every fact's lost relations.
        if (relations_error.empty()) relations_error = json::get_str(report, "relations_error");
      }
      const std::string id = first_new_id(report);
      if (id.empty()) {
        ids.push_back(nullptr);
        ++skipped;
      } else {
        ids.push_back(id);
        ++added;
      }
    }
  }
  Json out{{"ok", true}, {"ids", std::move(ids)}, {"added", added}, {"skipped", skipped}};
  if (relations_lost > 0) {
    out["relations_not_stored"] = relations_lost;
    out["relations_error"] = std::move(relations_error);
  }
  return out;
}

// ---- Feedback -----------------------------------------------------------------------------

Json MemoryOps::feedback(const std::string& ws, const std::string& root,
                         const std::string& entry_id, const std::string& verdict_in) {
  // " Helpful " is accepted as "helpful".
  const std::string verdict = text::lower(text::strip(verdict_in));
  if (verdict != "helpful" && verdict != "wrong" && verdict != "stale") {
    return failed("verdict must be helpful|wrong|stale");
  }
  // An unresolvable id and an id with no directory both report "unknown id".
  const std::optional<std::string> id = resolve_id(ws, root, entry_id);
  if (!id) return failed("unknown id");
  const std::optional<std::string> d = find_dir(ws, root, *id);
  if (!d) return failed("unknown id");
  const std::string jp = entrylog::jsonl_path(*d);

  // One directory's verdicts in turn, so each salience step starts from the last one.
  std::lock_guard lock(dir_lock(*d));
  entrylog::EntryPtr entry;
  // Only current entries are searched. An id whose entry is not among them gets "not current" and
  // nothing is written.
  const entrylog::Entries current = entrylog::current_entries(entrylog::load_entries(jp));
  for (const entrylog::EntryPtr& e : *current) {
    if (e->id() == *id) {
      entry = e;
      break;
    }
  }
  if (!entry) return failed("not current");
  // The verdict's write restarts the decay clock: the decay owed until now comes first.
  const double s = salience::with_owed_decay(
      entry->json(), salience_or(json::find(entry->json(), "salience"), 0.5));

  // The feedback record is appended first, for every verdict, before its effect.
  entrylog::append_raw(jp,
                       Json{{"feedback", *id}, {"verdict", verdict}, {"at", scoring::now_iso()}});
  if (verdict == "helpful") {
    // helpful raises the salience by 0.12, capped at 1.0: 0.8 becomes 0.92 and 0.95 becomes 1.0.
    entrylog::append_salience(jp, *id, std::min(s + 0.12, 1.0));
    try {
      entrylog::append_use(jp, *id);
    } catch (const std::exception& e) {
      // The boost is written: an error now would have the caller boost it again.
      diagf("feedback: could not record the use of %s: %s", id->c_str(), e.what());
    }
    // An empty root is passed when the memory directory maps to no root.
    moorings::rebaseline(jp, entry->json(), moorings::root_for_mem_dir(*d).value_or(""));
    return Json{{"ok", true}, {"applied", "reinforced"}};
  }
  if (verdict == "wrong") {
    // wrong retires the entry through an invalidation and leaves its salience alone.
    entrylog::append_invalidation(jp, *id, "feedback:wrong");
    return Json{{"ok", true}, {"applied", "retired"}};
  }
  // stale halves the salience with a floor of 0.05: 0.6 becomes 0.3 and 0.08 becomes 0.05.
  entrylog::append_salience(jp, *id, std::max(s * 0.5, 0.05));
  return Json{{"ok", true}, {"applied", "decayed"}};
}

// ---- Core memory --------------------------------------------------------------------------

void MemoryOps::edit_core(const std::string& ws, const std::string& root, const std::string& text,
                          const std::string& scope) {
  // The directory is created if needed, and the core file is then replaced whole with text,
  // written atomically and fsynced under the directory lock.
  const std::string d = entrylog::scope_dir(ws, root, scope);
  fsx::make_dirs(d);
  std::lock_guard lock(dir_lock(d));
  fsx::write_file_atomic(entrylog::core_path(d), text, fsx::Durability::kFsync);
}

}  // namespace ostrel::engine
