// Iterative retrieval with ledger evidence, follow-up queries, and the automatic outcome
// feedback after a turn.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/env.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "engine/constants.hpp"
#include "engine/dir_locks.hpp"
#include "engine/model_servers.hpp"
#include "engine/retrieval.hpp"
#include "engine/salience.hpp"
#include "ledger/eventbook.hpp"
#include "ledger/queries.hpp"
#include "ledger/recall.hpp"
#include "prompts/wording.hpp"
#include "realms/realms.hpp"
#include "stores/entrylog_salience.hpp"

namespace ostrel::engine {

// Asks the extractor for at most three follow-up questions about query. The prompt carries the
// texts of the first 12 entries, each cut to 200 code points. It returns an empty list when the
// model gives no usable line.
std::vector<std::string> Retriever::deep_followups(const std::string& query,
                                                   const EntryList& top_entries) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < top_entries.size() && i < 12; ++i) {
    lines.push_back("- " +
                    std::string(text::cp_head(json::get_str(top_entries[i]->json(), "text"), 200)));
  }
  // The question's head: the extractor's context holds the memories too.
  const std::string prompt =
      wording::DEEP_RECALL_PROMPT +
      "\n\nQuestion: " + std::string(text::cp_head(query, DEEP_QUESTION_CHARS)) +
      "\n\nMemories found:\n" + (lines.empty() ? std::string("(none)") : text::join(lines, "\n"));
  const auto reply = models_.extractor_complete(prompt, /*spawn=*/true, 25.0, 120);
  std::vector<std::string> out;
  if (!reply || reply->empty()) return out;
  for (const std::string& line : text::splitlines(*reply)) {
    // Strips whitespace, then list markers, digits, dots, parentheses and spaces from both ends,
    // then whitespace again. "  2) when did X ship?" becomes "when did X ship?".
    const std::string q(text::strip(text::strip(text::strip(line), "-•*0123456789.) ")));
    // Lines that open with NONE in any letter case, such as "None needed", are skipped.
    if (q.empty() || text::upper(q).starts_with("NONE")) continue;
    const size_t n = text::cp_len(q);
    // Keeps questions of 3 to 120 code points.
    if (n < 3 || n > 120) continue;
    out.push_back(q);
    if (out.size() == 3) break;
  }
  return out;
}

namespace {

// A ledger counts only when its file exists and is non-empty. Any exception reads as no ledger.
bool has_ledger(const std::string& mem_dir) {
  try {
    auto id = fsx::file_ident(eventbook::ledger_path(mem_dir));
    return id && id->size > 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Plain retrieval comes first, and its block is returned when nothing the query names is missing
// and deep is not forced. Otherwise a larger block follows, with follow-up hops when there is no
// ledger. When the ledger yields a story or a record, its answer replaces the block. Any exception
// outside the ledger part falls back to a plain retrieve.
std::string Retriever::retrieve_iter(const std::string& ws, const std::string& root,
                                     const std::string& query, int64_t budget,
                                     const std::optional<scoring::DateTime>& now_arg,
                                     const std::string& agent, int max_hops, bool force_deep) {
  budget = cap_budget(budget);
  const scoring::DateTime now = now_arg ? *now_arg : scoring::now_dt();
  try {
    std::string block = retrieve(ws, root, query, budget, now, agent);
    if (!force_deep && missing_query_ids(query, block).empty()) return block;
    const std::string mem_dir = entrylog::scope_dir(ws, root, "channel");
    // The deep block uses DEFAULT_BUDGET times DEEP_BUDGET_MULT, not the caller's budget.
    block =
        retrieve(ws, root, query, int64_t{entrylog::DEFAULT_BUDGET} * DEEP_BUDGET_MULT, now, agent);
    std::unordered_set<std::string> seen;
    // Hops run only without a ledger; with one, the ledger branch below answers instead.
    const int hops = has_ledger(mem_dir) ? 0 : max_hops;
    for (int hop = 0; hop < hops; ++hop) {
      const std::set<std::string> missing = missing_query_ids(query, block);
      if (missing.empty()) break;
      CandidateSet cs = candidates_for_query(ws, root, query, now, agent);
      EntryList top;
      if (cs.ranked) {
        for (size_t i = 0; i < cs.ranked->size() && i < static_cast<size_t>(scoring::TOPK); ++i) {
          top.push_back((*cs.ranked)[i].entry);
        }
      }
      std::vector<std::string> followups = deep_followups(query, top);
      // Without model follow-ups, the first four missing ids in the set's sorted order are
      // searched as one query.
      if (followups.empty()) {
        std::vector<std::string> first(missing.begin(), missing.end());
        if (first.size() > 4) first.resize(4);
        followups.push_back(text::join(first, " "));
      }
      std::vector<std::string> found;
      for (const std::string& fu : followups) {
        CandidateSet more = candidates_for_query(ws, root, fu, now, agent);
        if (!more.ranked) continue;
        for (size_t i = 0; i < more.ranked->size() && i < 4; ++i) {
          const std::string t(text::strip(json::get_str((*more.ranked)[i].entry->json(), "text")));
          // seen spans all hops and is keyed by the first 50 code points of each text, so evidence
          // found once is not added again.
          if (t.empty() || !seen.insert(std::string(text::cp_head(t, 50))).second) continue;
          found.emplace_back(text::cp_head(t, 300));
        }
      }
      // A hop that finds nothing new ends the loop.
      if (found.empty()) break;
      block += "\n\n## Follow-up evidence:\n";
      for (size_t i = 0; i < found.size() && i < 8; ++i) {
        if (i) block += "\n";
        block += "• " + found[i];
      }
    }
    try {
      const std::string_view q = bounded_question(query);
      std::string story = eventbook::story_digest(mem_dir);
      eventbook::ResonanceOptions opts;
      // Clamped between 20000 and MAX_BUDGET. For example, a budget of 500 gives 9000, raised to
      // 20000.
      opts.budget_chars = std::min<int64_t>(std::max<int64_t>(18 * budget, 20000), MAX_BUDGET);
      std::string record = eventbook::resonant_record(mem_dir, q, opts);
      // The ledger answer pairs with a plain retrieve at the caller's budget, not with the deep
      // block.
      std::string base = retrieve(ws, root, query, budget, now, agent);
      std::string aggregates;
      try {
        if (eventbook::wants_aggregates(q)) aggregates = eventbook::activity_aggregates(mem_dir);
      } catch (const std::exception&) {
        aggregates.clear();  // the counts are a bonus; the rest of the answer stands
      }
      // With neither story nor record, the deep block is returned below.
      if (!story.empty() || !record.empty()) {
        std::vector<std::string> parts;
        if (!story.empty()) {
          parts.push_back(
              "## THE STORY (problem -> causal chain -> net result -> verification):\n" + story);
        }
        for (std::string* p : {&record, &base, &aggregates}) {
          if (!p->empty()) parts.push_back(std::move(*p));
        }
        return text::join(parts, "\n\n");
      }
    } catch (const std::exception&) {
      // Without the ledger's answer the deep block stands.
    }
    return block;
  } catch (const std::exception&) {
    // This fallback is outside the try, so its own exception reaches the caller.
    return retrieve(ws, root, query, budget, now, agent);
  }
}

// ---- Automatic outcome feedback ----------------------------------------------------------------

namespace {

// int() of a verdict's index: integers, numbers truncated toward zero, and texts of an
// optionally signed decimal integer; nullopt where int() raises.
std::optional<int64_t> verdict_index(const Json* v) {
  if (!v) return std::nullopt;
  // true and false map to 1 and 0.
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // The range check keeps the cast defined: 9e18 lies below the int64 maximum.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    // Truncation goes toward zero, so -2.7 gives -2.
    return static_cast<int64_t>(std::trunc(d));
  }
  if (!v->is_string()) return std::nullopt;
  // Past int64 is nullopt: no memory has such an index anyway.
  return text::py_int(v->get_ref<const std::string&>());
}

// The text form of a field, empty when it is not set.
std::string field_text(const Json& item, const char* key) {
  const Json* v = json::find(item, key);
  // Null, empty strings, zero, false and other falsy values give "".
  if (!v || !json::truthy(*v)) return "";
  return v->is_string() ? v->get<std::string>() : json::py_str(*v);
}

std::string collapse_ws(std::string_view s) { return text::join(text::split(s), " "); }

bool auto_revise_on() {
  // Only the exact value "1" turns revision on through the environment.
  if (env::get_or("OSTREL_AUTO_REVISE", "") == "1") return true;
  // Only under the data root: a switch file in whatever directory the server runs from
  // must not turn rewriting of memories on.
  const std::string root = realms::OSTREL_ROOT();
  // An empty data root turns it off.
  return !root.empty() && pathx::exists(pathx::join(root, "memory-auto-revise"));
}

}  // namespace

// Asks the extractor which recently injected memories the transcript confirmed or contradicted. A
// confirmation raises salience and records a use. A contradiction may revise the entry, or else
// halves its salience. Each applied verdict appends one feedback record, and the count of records
// written is returned.
int Retriever::auto_outcome_feedback(const std::string& ws, const std::string& root,
                                     const std::string& transcript) {
  // Best effort after a turn: a failure costs the verdicts, never the extraction.
  try {
    const std::vector<std::string> recent = recent_injected(ws, root);
    if (recent.empty() || transcript.empty()) return 0;
    const Loaded loaded = load_all(root, reader_ref(ws, root, ""));
    std::unordered_map<std::string, EntryPtr> by_id;
    for (const EntryPtr& e : loaded.entries) by_id[e->id()] = e;
    std::vector<std::pair<std::string, EntryPtr>> judged;
    // judged keeps the order of recent and drops ids no longer loaded. The prompt's index k refers
    // to judged[k].
    for (const std::string& id : recent) {
      if (auto it = by_id.find(id); it != by_id.end()) judged.emplace_back(id, it->second);
    }
    if (judged.empty()) return 0;
    std::vector<std::string> lines;
    for (size_t k = 0; k < judged.size(); ++k) {
      lines.push_back(
          std::to_string(k) + ". " +
          std::string(text::cp_head(json::get_str(judged[k].second->json(), "text"), 160)));
    }
    const std::string prompt = wording::AUTO_FEEDBACK_PROMPT + "\n\nMEMORIES:\n" +
                               text::join(lines, "\n") + "\n\nTRANSCRIPT:\n" +
                               std::string(text::cp_head(transcript, 8000));
    const auto reply = models_.extractor_complete(prompt, /*spawn=*/false, REFLECT_TIMEOUT_SEC);
    if (!reply || reply->empty()) return 0;

    int records = 0;
    int revisions = 0;
    const std::string norm_transcript = text::lower(collapse_ws(transcript));
    for (const Json& item : wording::parse_json_array(*reply)) {
      // Writes made for earlier items stay, though 0 is returned.
      if (!item.is_object()) return 0;  // a malformed reply ends the pass
      const auto i = verdict_index(json::find(item, "i"));
      if (!i) continue;
      const std::string v = text::lower(text::strip(field_text(item, "v")));
      // Out-of-range indices and verdicts other than the two are skipped.
      if (*i < 0 || *i >= static_cast<int64_t>(judged.size())) continue;
      if (v != "confirmed" && v != "contradicted") continue;
      const auto& [id, entry] = judged[static_cast<size_t>(*i)];
      const std::string& judged_id = id;  // a lambda cannot capture a binding (clang)
      // Without a find_dir hook, or with no directory found, the verdict is skipped.
      const std::string d = hooks.find_dir ? hooks.find_dir(ws, root, id) : std::string();
      if (d.empty()) continue;
      const std::string path = entrylog::jsonl_path(d);
      // A false-like salience (null, 0) counts as 0.5 here, not only a missing one.
      const Json* sal = json::find(entry->json(), "salience");
      const std::optional<double> read =
          entrylog::salience_number(sal && json::truthy(*sal) ? sal : nullptr, 0.5);
      // An unreadable salience ends the whole pass.
      if (!read) return 0;
      // The verdict's write restarts the decay clock: the decay owed until now comes first.
      const double s = salience::with_owed_decay(entry->json(), *read);
      bool revised = false;
      // Halves s with a floor of 0.05. For example, 0.3 gives 0.15, and 0.08 gives 0.05.
      auto decay = [&] {
        std::lock_guard lock(dir_locks_.for_dir(d));
        if (!erased_(d, judged_id))
          entrylog::append_salience(path, judged_id, std::max(s * 0.5, 0.05));
      };
      if (v == "confirmed") {
        std::lock_guard lock(dir_locks_.for_dir(d));
        // The verdict took a model call: the entry may have been erased meanwhile.
        if (erased_(d, id)) continue;
        // Adds 0.06 capped at 1.0, so 0.97 gives 1.0.
        entrylog::append_salience(path, id, std::min(s + 0.06, 1.0));
        entrylog::append_use(path, id);
      } else {
        const std::string fix = collapse_ws(field_text(item, "fix"));
        const std::string evidence = collapse_ws(field_text(item, "evidence"));
        // Revision needs the switch on and a non-empty fix. It also needs evidence of at least 12
        // code points, found in the lowercased, whitespace-collapsed transcript. It takes fewer
        // than three revisions so far this pass and an unpinned entry.
        const bool revisable = auto_revise_on() && !fix.empty() && text::cp_len(evidence) > 11 &&
                               revisions < 3 && !entrylog::is_pinned(entry->json()) &&
                               text::contains(norm_transcript, text::lower(evidence));
        if (revisable && hooks.revise) {
          try {
            hooks.revise(ws, root, id, fix, "auto-correction: this turn's record contradicted it");
            ++revisions;
            revised = true;
          } catch (const std::exception&) {
            // A failed revision still costs the entry salience.
            decay();
          }
        } else {
          decay();
        }
      }
      // Every confirmed or contradicted verdict that reaches here gets a record, revised or not.
      Json record = Json::object();
      record["feedback"] = id;
      record["verdict"] = v;
      record["auto"] = true;
      record["at"] = scoring::now_iso();
      if (revised) record["revised"] = true;
      {
        std::lock_guard lock(dir_locks_.for_dir(d));
        // Revision or decay ran outside this lock, so the erase check is repeated before writing.
        if (erased_(d, id)) continue;
        entrylog::append_raw(path, record);
      }
      ++records;
    }
    return records;
  } catch (...) {
    // Any exception, of whatever type, reports 0, while writes already made stay.
    return 0;
  }
}

}  // namespace ostrel::engine
