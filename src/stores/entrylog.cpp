// Locations, new entries and the text forms of the entry-log store. Folding reads are in
// entrylog_fold.cpp, appends and rewrites in entrylog_io.cpp.
#include "stores/entrylog.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/digest.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"
#include "realms/realms.hpp"
#include "stores/entrylog_detail.hpp"
#include "stores/entrylog_salience.hpp"

namespace ostrel::entrylog {

namespace {

// True only when the key is present and its value is truthy, so a missing key, null, false or an
// empty value all read as unset.
bool is_set(const Json& e, std::string_view key) {
  const Json* v = json::find(e, key);
  return v != nullptr && json::truthy(*v);
}

// The fallback block's own order, not salience_number's: a JSON number counts as it
// stands; text, a boolean or NaN count 0.5, as a missing one (a NaN compared as itself
// would leave the sort without an order).
double order_salience(const Json& e) {
  const double s = json::get_num(e, "salience", 0.5);
  return std::isnan(s) ? 0.5 : s;
}

// Any type other than the three named, including a missing or empty one, gets the generic bullet,
// so semantic entries share it with unknown types.
const char* type_icon(const Json& e) {
  const std::string t = json::get_str(e, "type");
  if (t == "procedural") return "\u25B8";
  if (t == "episodic") return "\u25E6";
  if (t == "entity") return "\u25C6";
  return "\u2022";
}

// Null entries are skipped; the pointers refer into the shared entries and stay valid only while
// the list holding them lives.
std::vector<const Json*> refs_of(const EntryList& entries) {
  std::vector<const Json*> out;
  out.reserve(entries.size());
  for (const auto& e : entries)
    if (e) out.push_back(&e->json());
  return out;
}

// Every element is taken, since a vector of values holds no nulls; the pointers are valid only
// while the vector is neither changed nor destroyed.
std::vector<const Json*> refs_of(const std::vector<Json>& entries) {
  std::vector<const Json*> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(&e);
  return out;
}

// Stable sort, newest time first; entries without a time last.
void sort_newest_first(std::vector<const Json*>* v) {
  // Being stable, entries with equal times keep the order they were given in.
  std::stable_sort(v->begin(), v->end(),
                   [](const Json* a, const Json* b) { return entry_time(*a) > entry_time(*b); });
}

// Takes the pointers by value so the sort reorders only this copy. Pinned entries all go to the
// Pinned section; each unpinned entry lands in exactly one other section, and a section with no
// entries is left out entirely.
std::string render_view_of(std::vector<const Json*> entries) {
  sort_newest_first(&entries);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kSections = {{
      {"semantic", "Facts"},
      {"procedural", "Procedures"},
      {"entity", "Entities"},
      {"episodic", "Episodes"},
  }};
  std::string out = "# Memory\n\n";
  // The count covers every entry passed, for example 1 gives "1 entry." and 0 gives "0 entries.".
  out += std::to_string(entries.size()) + (entries.size() == 1 ? " entry.\n" : " entries.\n");
  auto section = [&](std::string_view title, auto&& want) {
    std::string body;
    for (const Json* e : entries)
      if (want(*e)) body += "- " + fmt_entry(*e) + "\n";
    if (!body.empty()) out += "\n## " + std::string(title) + "\n\n" + body;
  };
  section("Pinned", [](const Json& e) { return is_pinned(e); });
  for (const auto& [type, title] : kSections) {
    // Copied: clang before 16 cannot capture a structured binding (the fuzz build).
    section(title, [&, type = type](const Json& e) {
      if (is_pinned(e)) return false;
      std::string t = json::get_str(e, "type");
      // An entry with no type is shown among the facts, matching how the Other section below
      // leaves empty types out.
      if (t.empty()) t = "semantic";
      return t == type;
    });
  }
  // Collects unpinned entries whose type is set but is none of the four listed, so no entry shows
  // up twice.
  section("Other", [&](const Json& e) {
    if (is_pinned(e)) return false;
    std::string t = json::get_str(e, "type");
    if (t.empty()) return false;
    return std::none_of(kSections.begin(), kSections.end(),
                        [&](const auto& s) { return s.first == t; });
  });
  return out;
}

// Builds the injected text: pinned entries first in input order, then boosted ones in the order of
// boost_ids, then the rest by salience (highest first) and then by time (newest first). Entries
// that are not objects or are no longer current are dropped before any of this.
std::string select_of(const std::vector<const Json*>& all, const std::string& core_text,
                      int64_t budget, const std::vector<std::string>& boost_ids) {
  std::vector<const Json*> pinned, rest;
  for (const Json* e : all) {
    if (!e->is_object() || !is_current(*e)) continue;
    (is_pinned(*e) ? pinned : rest).push_back(e);
  }
  std::vector<const Json*> order = pinned;
  std::vector<bool> taken(rest.size(), false);
  // Each boost id takes the first untaken unpinned entry with that id; a repeated boost id takes
  // the next entry with the same id, if there is one. Pinned entries are never matched here
  // because they are already in front.
  for (const std::string& id : boost_ids) {
    for (size_t i = 0; i < rest.size(); ++i) {
      if (!taken[i] && json::get_str(*rest[i], "id") == id) {
        order.push_back(rest[i]);
        taken[i] = true;
        break;
      }
    }
  }
  std::vector<const Json*> others;
  for (size_t i = 0; i < rest.size(); ++i)
    if (!taken[i]) others.push_back(rest[i]);
  std::stable_sort(others.begin(), others.end(), [](const Json* a, const Json* b) {
    const double sa = order_salience(*a), sb = order_salience(*b);
    if (sa != sb) return sa > sb;
    return entry_time(*a) > entry_time(*b);
  });
  order.insert(order.end(), others.begin(), others.end());

  std::vector<std::string> parts;
  int64_t used = 0;
  // The core text is stored stripped but charged at its unstripped code-point length, with no
  // separator cost.
  if (!core_text.empty()) {
    parts.emplace_back(text::strip(core_text));
    used += static_cast<int64_t>(text::cp_len(core_text));
  }
  for (const Json* e : order) {
    std::string line = fmt_entry(*e);
    const auto len = static_cast<int64_t>(text::cp_len(line));
    const bool pin = is_pinned(*e);
    // Each line costs its code points plus one for the newline. Example: with budget 100 and 40
    // already used, a 59-point line fits (40+59+1 = 100), and a following 10-point line is
    // skipped. A shorter line after it may still fit. Pinned lines are always kept and still add
    // to used, even past the budget.
    if (used + len + 1 > budget && !pin) continue;
    used += len + 1;
    parts.push_back(std::move(line));
  }
  // Drops a core text that stripped to nothing, so the join does not start with an empty line.
  std::vector<std::string> nonempty;
  for (auto& p : parts)
    if (!p.empty()) nonempty.push_back(std::move(p));
  return std::string(text::strip(text::join(nonempty, "\n")));
}

}  // namespace

// ---- Locations ------------------------------------------------------------------

bool valid_name(std::string_view name) {
  // Rejects ".", ".." and any character outside ASCII letters, digits, '.', '_' and '-', so a name
  // can never contain a path separator.
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

std::string project_memory_dir(const std::string& root) {
  return pathx::join({root, ".ostrel", "memory"});
}

// The data root as the environment gives it now, so a changed OSTREL_DATA_DIR is seen.
std::string user_memory_dir() { return pathx::join(realms::ostrel_data_root(), "user-memory"); }

// The workspace name is checked only when one is given, while the root is required for every
// scope, user included. A name that passes validation but is not one of the three scopes still
// throws.
std::string scope_dir(const std::string& ws, const std::string& root, const std::string& scope) {
  if (root.empty()) throw std::invalid_argument("memory scope: empty workspace root");
  if (!ws.empty() && !valid_name(ws))
    throw std::invalid_argument("memory scope: invalid workspace name " + json::py_repr_str(ws));
  if (!valid_name(scope))
    throw std::invalid_argument("memory scope: invalid scope name " + json::py_repr_str(scope));
  // The channel of a workspace and its project share one directory: lookups by
  // reference ("project", then "user") must find every entry that was stored.
  if (scope == "channel" || scope == "project") return project_memory_dir(root);
  if (scope == "user") return user_memory_dir();
  throw std::invalid_argument("memory scope: unknown scope " + json::py_repr_str(scope));
}

std::string user_store_refusal() { return fsx::refusal_of_dir(user_memory_dir()); }

namespace {

// The user memory directory for readers: "" while it is refused.
std::string usable_user_dir() {
  // Reads the data root afresh on every call, so a refusal is judged against the current location.
  std::string dir = user_memory_dir();
  return fsx::refusal_of_dir(dir).empty() ? dir : std::string();
}

}  // namespace

// Returns "" for an unknown ref, for "project" without a root, and for a refused user directory;
// callers take "" as no directory.
std::string dir_for_ref(const std::string& root, const std::string& ref) {
  if (ref == "project") return root.empty() ? std::string() : project_memory_dir(root);
  if (ref == "user") return usable_user_dir();
  return {};
}

// Directory first, then scope: the pair order of the store's interface; callers that
// read (scope, directory) use the named fields.
std::vector<Source> resolve_sources(const std::string& root, const std::string& reader_ref) {
  // A project reader gets its project directory followed by the user directory, and a user reader
  // gets only the user directory. Any other ref gets none, and a refused user directory is left
  // out.
  std::vector<Source> out;
  if (reader_ref == "project" && !root.empty())
    out.push_back({project_memory_dir(root), "project"});
  if (reader_ref == "project" || reader_ref == "user") {
    if (std::string user = usable_user_dir(); !user.empty())
      out.push_back({std::move(user), "user"});
  }
  return out;
}

// Lists the channel only once its directory exists. It reports ref "project" because scope_dir
// maps the channel scope to that same directory.
Json list_channel_refs(const std::string& root) {
  Json out = Json::array();
  if (root.empty()) return out;
  const std::string dir = project_memory_dir(root);
  if (pathx::isdir(dir))
    out.push_back(Json{{"scope", "channel"}, {"ref", "project"}, {"dir", dir}});
  return out;
}

std::string jsonl_path(const std::string& mem_dir) { return pathx::join(mem_dir, "memory.jsonl"); }
std::string uses_path(const std::string& mem_dir) { return pathx::join(mem_dir, "uses.jsonl"); }
std::string assoc_path(const std::string& mem_dir) { return pathx::join(mem_dir, "assoc.jsonl"); }
std::string core_path(const std::string& mem_dir) { return pathx::join(mem_dir, "core.md"); }
std::string view_path(const std::string& mem_dir) { return pathx::join(mem_dir, "MEMORY.md"); }

std::optional<fsx::FileIdent> file_ident(const std::string& path) { return fsx::file_ident(path); }

// A missing, null or otherwise falsy valid_to means current; a non-object is never current.
bool is_current(const Json& entry) {
  if (!entry.is_object()) return false;
  auto it = entry.find("valid_to");
  return it == entry.end() || !json::truthy(*it);
}

// Always returns a non-null list, empty for null input. The kept entries are shared with the
// input, not copied.
Entries current_entries(const Entries& entries) {
  auto out = std::make_shared<EntryList>();
  if (!entries) return out;
  out->reserve(entries->size());
  for (const auto& e : *entries)
    if (e && e->current()) out->push_back(e);
  return out;
}

// ---- New entries ----------------------------------------------------------------

Json new_entry(std::string_view text, std::string_view kind, const NewEntryOptions& opts) {
  const std::string now = timeutil::now_iso();
  // Salience defaults to 0.5, NaN becomes 0.5, and the result is clamped to [0.05, 1]: for example
  // 1.7 becomes 1.0 and 0 becomes 0.05.
  double sal = opts.salience.value_or(0.5);
  if (std::isnan(sal)) sal = 0.5;
  sal = std::clamp(sal, 0.05, 1.0);
  Json e = Json::object();
  e["id"] = digest::random_hex(6);
  e["type"] = std::string(kind);
  e["text"] = std::string(text);
  e["tags"] = opts.tags.is_null() ? Json::array() : opts.tags;
  // One timestamp serves as both created_at and valid_from, and valid_to starts null, so the new
  // entry passes is_current.
  e["created_at"] = now;
  e["valid_from"] = now;
  e["valid_to"] = nullptr;
  // An empty supersedes is stored as JSON null, not as an empty string.
  e["supersedes"] = opts.supersedes.empty() ? Json() : Json(opts.supersedes);
  e["salience"] = sal;
  e["pinned"] = opts.pinned;
  e["provenance"] = opts.provenance.is_null() ? Json::object() : opts.provenance;
  return e;
}

// ---- Text -----------------------------------------------------------------------

std::string fmt_entry(const Json& e) {
  // Example: a procedural entry with text " run make " and id "a1" renders as the procedural icon,
  // a space, then "run make [m:a1]". The avoid prefix and the code-changed note are added only
  // when those fields are set.
  if (!e.is_object()) return "\u2022 ";
  std::string line = type_icon(e);
  line += ' ';
  if (json::get_str(e, "polarity") == "avoid") line += "\u26A0\uFE0F AVOID: ";
  line += text::strip(json::get_str(e, "text"));
  if (is_set(e, "code_changed")) line += " (code changed since \u2014 verify)";
  const std::string id = json::get_str(e, "id");
  if (!id.empty()) line += " [m:" + id + "]";
  return line;
}

// Both overloads go through refs_of; the EntryList form drops null entries before rendering.
std::string render_view(const EntryList& entries) { return render_view_of(refs_of(entries)); }
std::string render_view(const std::vector<Json>& entries) {
  return render_view_of(refs_of(entries));
}

std::string select_for_injection(const EntryList& entries, const std::string& core_text,
                                 int64_t budget, const std::vector<std::string>& boost_ids) {
  return select_of(refs_of(entries), core_text, budget, boost_ids);
}
std::string select_for_injection(const std::vector<Json>& entries, const std::string& core_text,
                                 int64_t budget, const std::vector<std::string>& boost_ids) {
  return select_of(refs_of(entries), core_text, budget, boost_ids);
}

}  // namespace ostrel::entrylog
