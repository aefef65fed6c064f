// Public copies, briefing, entry detail, subject history and related entries.
#include "engine/lookups.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/text.hpp"
#include "engine/lookups_internal.hpp"
#include "engine/memory_engine.hpp"
#include "engine/retrieval.hpp"
#include "scoring/scoring.hpp"
#include "stores/entrylog_salience.hpp"

namespace ostrel::lookups {

using entrylog::EntryList;
using entrylog::EntryPtr;

namespace detail {

// A missing or non-string id gives an empty view; a non-empty view points into e and is valid only
// while e lives.
std::string_view id_of(const Json& e) {
  const Json* id = json::find(e, "id");
  return id != nullptr && id->is_string() ? std::string_view(id->get_ref<const std::string&>())
                                          : std::string_view();
}

// Only the pointers are collected; entries without an id are left out because they cannot be
// indexed or cited.
EntryList with_ids(const EntryList& entries) {
  EntryList out;
  out.reserve(entries.size());
  for (const EntryPtr& e : entries) {
    if (!e->id().empty()) out.push_back(e);
  }
  return out;
}

// missing is used when the entry has no salience; a value salience_number does not accept makes
// this throw std::invalid_argument.
double salience_of(const Json& e, double missing) {
  const Json* v = json::find(e, "salience");
  if (const std::optional<double> d = entrylog::salience_number(v, missing)) return *d;
  throw std::invalid_argument("salience is not a number: " + json::py_repr(*v));
}

double salience_rank(const Json& e) {
  const double s = salience_of(e);
  // NaN would break the ordering; it ranks last.
  return std::isnan(s) ? -std::numeric_limits<double>::infinity() : s;
}

// Sorts descending by salience_rank. The stable sort keeps input order among equal saliences, and
// NaN entries go last.
EntryList by_salience(EntryList entries) {
  std::vector<std::pair<double, EntryPtr>> keyed;
  keyed.reserve(entries.size());
  for (EntryPtr& e : entries) keyed.emplace_back(salience_rank(e->json()), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  EntryList out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

Json error_reply(std::string message) {
  Json out = Json::object();
  out["error"] = std::move(message);
  return out;
}

std::string trimmed_text(const Json& e) {
  return std::string(text::strip(json::get_str(e, "text")));
}

// Example: lead "- ", text " Use X " and id "a1" give "- Use X [m:a1]".
std::string marked_line(std::string_view lead, const Json& e) {
  std::string line(lead);
  line += trimmed_text(e);
  line += " [m:";
  line += id_of(e);
  line += "]";
  return line;
}

}  // namespace detail

using detail::error_reply;
using detail::id_of;

// Keys beginning with '_' are left out; every other field is copied as is.
Json public_entry(const Json& e) {
  Json out = Json::object();
  for (const auto& [k, v] : e.items()) {
    if (!k.starts_with('_')) out[k] = v;
  }
  return out;
}

// ---- Briefing -------------------------------------------------------------------------------

Json briefing(MemoryEngine& engine, const std::string& ws, const std::string& root,
              const std::string& agent, int64_t budget) {
  // A budget of 0 means twice the default; any other value is used as given.
  if (budget == 0) budget = 2 * static_cast<int64_t>(entrylog::DEFAULT_BUDGET);
  const engine::Loaded loaded =
      engine.retriever().load_all(root, engine.retriever().reader_ref(ws, root, agent));
  const EntryList entries = detail::with_ids(loaded.entries);
  const scoring::DateTime now = scoring::now_dt();
  // created_at is compared with this cutoff as strings, so it follows time order only while both
  // use the same ISO form.
  const std::string cutoff = scoring::iso_days_ago(now, 14);

  EntryList rules;
  EntryList avoid;
  // A pinned entry goes to rules even if its polarity is avoid, so each entry lands in at most one
  // list.
  for (const EntryPtr& e : entries) {
    if (entrylog::is_pinned(e->json())) {
      rules.push_back(e);
    } else if (json::get_str(e->json(), "polarity") == "avoid") {
      avoid.push_back(e);
    }
  }
  // Only the ten most salient avoid entries become warnings.
  EntryList warnings = detail::by_salience(std::move(avoid));
  if (warnings.size() > 10) warnings.resize(10);

  // shown holds views into entry ids; entries keeps them alive for the rest of the call.
  std::set<std::string_view> shown;
  for (const EntryPtr& e : rules) shown.insert(e->id());
  for (const EntryPtr& e : warnings) shown.insert(e->id());
  // Salience first, then creation time, both descending; full ties keep list order.
  EntryList recent;
  for (const EntryPtr& e : entries) {
    if (!shown.count(e->id()) && json::get_str(e->json(), "created_at") >= cutoff)
      recent.push_back(e);
  }
  {
    std::vector<std::tuple<double, std::string, EntryPtr>> keyed;
    for (EntryPtr& e : recent) {
      keyed.emplace_back(detail::salience_rank(e->json()), json::get_str(e->json(), "created_at"),
                         std::move(e));
    }
    // created_at breaks salience ties as a string comparison.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      return std::tie(std::get<0>(a), std::get<1>(a)) > std::tie(std::get<0>(b), std::get<1>(b));
    });
    recent.clear();
    for (auto& k : keyed) recent.push_back(std::move(std::get<2>(k)));
  }
  if (recent.size() > 12) recent.resize(12);

  std::vector<std::string> parts;
  int64_t used = 0;
  std::vector<std::string> injected;
  // The core text counts against the budget before any section, but it is always included, even
  // when it alone exceeds the budget.
  if (!loaded.core.empty()) {
    parts.emplace_back(text::strip(loaded.core));
    used += static_cast<int64_t>(text::cp_len(loaded.core));
  }
  // Each section adds lines in list order and stops at the first that does not fit, even if later
  // ones would. The +1 pays for the joining newline, and titles are not counted. Example: budget
  // 100, used 90, line of 15 → 105 > 100, so the section ends.
  auto section = [&](const char* title, const EntryList& list) {
    std::vector<std::string> lines;
    for (const EntryPtr& e : list) {
      std::string line = scoring::fmt_retrieval_entry(e->json(), now);
      const auto len = static_cast<int64_t>(text::cp_len(line));
      if (used + len > budget) break;
      used += len + 1;
      injected.emplace_back(e->id());
      lines.push_back(std::move(line));
    }
    if (!lines.empty()) parts.push_back(std::string(title) + "\n" + text::join(lines, "\n"));
  };
  section("## Always-true rules (pinned)", rules);
  section("## Active warnings \u2014 do NOT repeat these", warnings);
  section("## Recent (last 14 days, most important first)", recent);

  // Use and injection are recorded only for entries that made it into the block.
  if (!injected.empty()) {
    engine.retriever().record_uses(loaded.entries, injected);
    engine.retriever().record_injected(Json(ws), root, injected);
  }
  Json reply = Json::object();
  reply["block"] = std::string(text::strip(text::join(parts, "\n\n")));
  reply["n"] = static_cast<int64_t>(injected.size());
  return reply;
}

// ---- Entry detail ---------------------------------------------------------------------------

namespace {

Json field_or_null(const Json& e, const char* key) {
  const Json* v = json::find(e, key);
  return v == nullptr ? Json() : *v;
}

// Co-used ids of rid by weight, highest first; ties keep the association data's order.
std::vector<std::string> co_used(const std::string& assoc_file, const std::string& rid) {
  // A read failure of the association file propagates; get_entry catches std::system_error.
  const entrylog::AssocMap assoc = entrylog::load_assoc(assoc_file);
  std::vector<std::pair<std::string, int64_t>> weights;
  if (auto it = assoc.find(rid); it != assoc.end()) {
    for (const auto& [other, n] : it->second) {
      if (!other.empty() && other != rid) weights.emplace_back(other, n);
    }
  }
  std::stable_sort(weights.begin(), weights.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  // At most three ids, heaviest first.
  for (size_t i = 0; i < weights.size() && i < 3; ++i) out.push_back(weights[i].first);
  return out;
}

}  // namespace

Json get_entry(MemoryEngine& engine, const std::string& ws, const std::string& root,
               const std::string& entry_id) {
  // An empty or missing resolved id, directory or indexed entry all give the same "unknown id"
  // reply.
  const std::optional<std::string> rid = engine.ops().resolve_id(ws, root, entry_id);
  if (!rid || rid->empty()) return error_reply("unknown id");
  const std::optional<std::string> dir = engine.ops().find_dir(ws, root, *rid);
  if (!dir || dir->empty()) return error_reply("unknown id");

  const entrylog::Entries all = entrylog::load_entries(entrylog::jsonl_path(*dir));
  // index points into all, which must outlive it; a repeated id keeps the later entry in file
  // order.
  std::unordered_map<std::string_view, const Json*> index;
  for (const EntryPtr& e : *all) {
    if (!e->id().empty()) index[e->id()] = &e->json();
  }
  auto found = index.find(*rid);
  if (found == index.end()) return error_reply("unknown id");
  const Json& entry = *found->second;

  Json history = Json::array();
  std::set<std::string> seen = {*rid};
  // The walk follows supersedes links back, newest first, for up to 8 versions. It stops at an
  // empty, unknown or already seen id; seen starts with rid, so a cycle ends it.
  for (const Json* link = &entry; history.size() < 8;) {
    const std::string sup = json::get_str(*link, "supersedes");
    auto prev = index.find(sup);
    if (sup.empty() || prev == index.end() || !seen.insert(sup).second) break;
    link = prev->second;
    Json version = Json::object();
    version["id"] = sup;
    for (const char* key : {"text", "valid_from", "valid_to"})
      version[key] = field_or_null(*link, key);
    history.push_back(std::move(version));
  }

  // Stays null when nothing supersedes the entry; otherwise holds the first successor in file
  // order.
  Json superseded_by;
  for (const EntryPtr& e : *all) {
    if (!e->id().empty() && json::get_str(e->json(), "supersedes") == *rid) {
      superseded_by = std::string(e->id());
      break;
    }
  }

  Json related = Json::array();
  try {
    const std::vector<std::string> top = co_used(entrylog::assoc_path(*dir), *rid);
    std::unordered_map<std::string_view, const Json*> current;
    // Only co-used ids among current entries are listed, so related can hold fewer than three.
    const entrylog::Entries live = entrylog::current_entries(all);
    for (const EntryPtr& e : *live) current[e->id()] = &e->json();
    for (const std::string& id : top) {
      auto it = current.find(id);
      if (it == current.end()) continue;  // retired: not replaced by a weaker one
      Json rec = Json::object();
      rec["id"] = id;
      rec["text"] = field_or_null(*it->second, "text");
      related.push_back(std::move(rec));
    }
  } catch (const std::system_error&) {
    // An unreadable association file costs only the related entries.
  }

  Json reply = Json::object();
  reply["entry"] = public_entry(entry);
  reply["supersedes_history"] = std::move(history);
  reply["superseded_by"] = std::move(superseded_by);
  reply["related"] = std::move(related);
  return reply;
}

// ---- Subject history ------------------------------------------------------------------------

Json subject_history(MemoryEngine& engine, const std::string& ws, const std::string& root,
                     const std::string& subject, const std::string& agent) {
  // Each entry's subject gets the same strip and casefold, so matching ignores case and
  // surrounding whitespace.
  const std::string key = text::casefold(text::strip(subject));
  if (key.empty()) return error_reply("empty subject");

  std::vector<std::pair<std::string, Json>> rows;  // (time key, public copy)
  for (const entrylog::Source& src :
       entrylog::resolve_sources(root, engine.retriever().reader_ref(ws, root, agent))) {
    const entrylog::Entries all = entrylog::load_entries(entrylog::jsonl_path(src.dir));
    for (const EntryPtr& e : *all) {
      if (e->id().empty()) continue;
      if (text::casefold(text::strip(json::get_str(e->json(), "subject"))) != key) continue;
      // Rows are ordered by valid_from, or by created_at when it is empty. The ordering is an
      // ascending string sort, stable, so ties keep source and then file order.
      std::string when = json::get_str(e->json(), "valid_from");
      if (when.empty()) when = json::get_str(e->json(), "created_at");
      rows.emplace_back(std::move(when), public_entry(e->json()));
    }
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  Json reply = Json::object();
  Json listed = Json::array();
  // Echoes show the subject's head only: a huge one costs no huge reply.
  const std::string named(engine::bounded_question(subject));
  // An empty result still returns block, n 0 and an empty entries list.
  if (rows.empty()) {
    reply["block"] = "(no entries with subject " + json::py_repr_str(named) + ")";
    reply["n"] = 0;
    reply["entries"] = std::move(listed);
    return reply;
  }
  std::vector<std::string> lines = {"## Evolution of " + json::py_repr_str(named)};
  for (auto& [when, row] : rows) {
    const std::string valid_to = json::get_str(row, "valid_to");
    // Each line shows the first 10 code points of valid_from and valid_to, or "now" for an empty
    // valid_to. An entry ordered by created_at still shows an empty start here, and open-ended
    // entries are flagged CURRENT.
    std::string line = "\u25B8 [";
    line += text::cp_head(json::get_str(row, "valid_from"), 10);
    line += " \u2192 ";
    line += valid_to.empty() ? std::string("now") : std::string(text::cp_head(valid_to, 10));
    line += "] ";
    line += detail::marked_line("", row);
    if (valid_to.empty()) line += "  \u2190 CURRENT";
    lines.push_back(std::move(line));
    listed.push_back(std::move(row));
  }
  reply["block"] = text::join(lines, "\n");
  reply["n"] = static_cast<int64_t>(listed.size());
  reply["entries"] = std::move(listed);
  return reply;
}

// ---- Related entries ------------------------------------------------------------------------

Json related(MemoryEngine& engine, const std::string& ws, const std::string& root,
             const std::string& query, int64_t limit, const std::string& agent) {
  const std::string reader = engine.retriever().reader_ref(ws, root, agent);
  const auto [hop1, hop2] = engine.retriever().graph_related_ids(root, reader, query);
  Json out = Json::array();
  if (!hop1.empty() || !hop2.empty()) {
    // All entries are loaded only when the graph found ids, and the output follows salience order
    // rather than hop.
    const EntryList ordered =
        detail::by_salience(detail::with_ids(engine.retriever().load_all(root, reader).entries));
    for (const EntryPtr& e : ordered) {
      const std::string id(e->id());
      // An id in both sets counts as hop 1.
      const int hop = hop1.count(id) ? 1 : hop2.count(id) ? 2 : 0;
      if (hop != 0) {
        Json copy = public_entry(e->json());
        copy["hop"] = hop;
        out.push_back(std::move(copy));
      }
      // The limit is checked after each entry.
      if (static_cast<int64_t>(out.size()) >= limit) break;
    }
  }
  Json reply = Json::object();
  const auto n = static_cast<int64_t>(out.size());
  reply["entries"] = std::move(out);
  reply["n"] = n;
  return reply;
}

}  // namespace ostrel::lookups
