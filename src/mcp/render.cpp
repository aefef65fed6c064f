// Tool replies as compact text: blocks as they are, lists one line per item with git
// marks, everything else (raw records, failures) as one JSON line.
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "mcp/recall_mcp.hpp"
#include "stores/entrylog_salience.hpp"

namespace ostrel::mcp {

namespace {

// Order sets priority: first_list returns the array under the earliest key here, so a reply
// holding both "results" and "items" arrays renders "results". A key whose value is not an array
// is skipped.
constexpr std::array<std::string_view, 6> kListKeys{"entries", "events",   "results",
                                                    "items",   "timeline", "history"};
// kDefaultCap applies when render_cap knows no cap for the tool. kMaxCap bounds any client limit,
// so a limit of 500 shows at most 100 items.
constexpr int kDefaultCap = 25;
constexpr int kMaxCap = 100;
// Each of the two git runs in build_git_index gets this timeout separately.
constexpr double kGitTimeoutSec = 3.0;

// Returns null for a non-object reply or when no listed key holds an array. render then dumps the
// reply as JSON, and cost_footer reports no count.
const Json* first_list(const Json& resp) {
  if (!resp.is_object()) return nullptr;
  for (std::string_view k : kListKeys) {
    const Json* v = json::find(resp, k);
    if (v && v->is_array()) return v;
  }
  return nullptr;
}

// The first member of keys whose value is truthy, as text; "" when none is.
std::string first_truthy(const Json& e, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    const Json* v = json::find(e, k);
    if (v && json::truthy(*v)) return json::py_str(*v);
  }
  return "";
}

// Null-safe, so a missing key counts as not a number.
bool is_number(const Json* v) { return v && v->is_number(); }

// Two decimals, rounded by printf rules: 0.7 gives "0.70" and 0.125 gives "0.12" or "0.13"
// depending on its binary value.
std::string fixed2(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", d);
  return buf;
}

// The cap a client limit sets: its integer value (a number with its fraction cut off, or
// decimal text), at most kMaxCap; nullopt when it has none. Values beyond int64 are held
// at its ends, so any huge limit caps at kMaxCap and any huge negative one hides all.
std::optional<long long> limit_cap(const Json& v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  std::optional<int64_t> n;
  // A boolean counts as 1 or 0. render only calls this for truthy limits, so in practice true caps
  // at 1.
  if (v.is_boolean()) {
    n = v.get<bool>() ? 1 : 0;
  } else if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // Unsigned values above int64's maximum are held at that maximum, and the final min then
    // brings them to kMaxCap.
    n = u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else if (v.is_number_float()) {
    // Truncation is toward zero: 2.9 gives 2 and -2.9 gives -2. Infinities pass the bound checks
    // as kMax or kMin.
    const double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return std::nullopt;
    // Both bounds lie inside int64, so the cast between them is exact.
    n = d >= 9e18 ? kMax : d <= -9e18 ? kMin : static_cast<int64_t>(d);
  } else if (v.is_string()) {
    // Decimal text is parsed with its result held inside int64. Text that does not parse leaves n
    // empty.
    n = text::py_int_saturated(v.get<std::string>());
  }
  // Null, arrays, objects and unparsable text set no cap, so render keeps the tool's default.
  if (!n) return std::nullopt;
  // Only the upper end is bounded: 250 gives 100, while -3 stays -3 and later hides the last three
  // items.
  return std::min<int64_t>(*n, kMaxCap);
}

// Lists tracked files with ls-files and changed or untracked ones with status --porcelain. A
// timeout, a nonzero exit, non-UTF-8 output or any thrown exception gives nullopt.
std::optional<GitIndex> build_git_index(const std::string& root) {
  try {
    proc::Options opts;
    proc::Result files =
        proc::run({"git", "--no-pager", "-C", root, "ls-files"}, kGitTimeoutSec, opts);
    proc::Result st =
        proc::run({"git", "--no-pager", "-C", root, "status", "--porcelain"}, kGitTimeoutSec, opts);
    if (files.timed_out || st.timed_out || files.exit_code != 0 || st.exit_code != 0) {
      return std::nullopt;
    }
    if (!text::is_valid_utf8(files.out) || !text::is_valid_utf8(st.out)) return std::nullopt;
    GitIndex idx;
    for (const std::string& l : text::splitlines(files.out)) idx.allpaths.insert(l);
    for (const std::string& l : text::splitlines(st.out)) {
      // Porcelain lines hold a two-character code, a space, then the path from code point 3. For
      // example, " M src/a.cpp" gives code " M" and path "src/a.cpp".
      std::string code(text::cp_head(l, 2));
      std::string path(text::strip(text::cp_slice(l, 3, static_cast<long long>(l.size()))));
      // A rename line such as "R  old.cpp -> new.cpp" keeps only the new path, after the last
      // arrow.
      if (size_t arrow = path.rfind(" -> "); arrow != std::string::npos) {
        path = std::string(text::strip(std::string_view(path).substr(arrow + 4)));
      }
      // Removes surrounding quote characters only; escapes inside a quoted path stay as git wrote
      // them.
      path = std::string(text::strip(path, "\""));
      // A path listed twice keeps the code of its last line.
      idx.status[path] = code;
    }
    for (const auto& [p, code] : idx.status) idx.allpaths.insert(p);
    // Groups every known path by basename, for code_state's unique-basename fallback.
    for (const std::string& p : idx.allpaths) idx.bmap[pathx::basename(p)].push_back(p);
    return idx;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Builds the index at most once per root and stores failures too. A root whose git calls fail is
// therefore not retried within the same cache.
const std::optional<GitIndex>& git_index(const std::string& root, GitCache* cache) {
  auto it = cache->find(root);
  if (it == cache->end()) it = cache->emplace(root, build_git_index(root)).first;
  return it->second;
}

// Matches only at a path-component boundary: "src/a.cpp" names "a.cpp", but "src/ba.cpp" does not.
bool names(const std::string& path, const std::string& f) {
  return path == f || path.ends_with("/" + f);
}

// Builds "[m:id] text · type · 0.70 · 3× · score 0.42" and then marks such as "📌 ⚠AVOID ⚠verify
// ⚑uncommitted". Each part is left out when its field is missing or not truthy.
std::string memory_line(const Json& e, const std::optional<std::string>& root, GitCache* gitcache) {
  std::string out;
  if (const Json* id = json::find(e, "id"); id && json::truthy(*id)) {
    out += "[m:" + json::py_str(*id) + "] ";
  }
  const Json* t = json::find(e, "text");
  if (t && json::truthy(*t)) out += text::strip(json::py_str(*t));

  std::vector<std::string> meta;
  if (const Json* v = json::find(e, "type"); v && json::truthy(*v))
    meta.push_back(json::py_str(*v));
  // Numbers only: a salience sent as text shows nothing, though the store reads it.
  if (const Json* v = json::find(e, "salience"); is_number(v))
    meta.push_back(fixed2(v->get<double>()));
  // Takes the first truthy of the three count keys, so a count that is not truthy adds no "×"
  // entry.
  if (std::string uses = first_truthy(e, {"helpful_count", "uses", "used"}); !uses.empty()) {
    meta.push_back(uses + "×");
  }
  if (const Json* v = json::find(e, "score"); is_number(v)) {
    meta.push_back("score " + fixed2(v->get<double>()));
  }
  if (!meta.empty()) out += " · " + text::join(meta, " · ");

  std::vector<std::string> marks;
  if (entrylog::is_pinned(e)) marks.push_back("📌");
  // Only the exact string "avoid" marks a warning; any other polarity value adds nothing.
  if (const Json* v = json::find(e, "polarity"); v && v->is_string() && *v == "avoid") {
    marks.push_back("⚠AVOID");
  }
  if (const Json* v = json::find(e, "code_changed"); v && json::truthy(*v)) {
    marks.push_back("⚠verify");
  }
  // Git marks appear only when the caller passes a cache. Without a root, code_state returns
  // nullopt, so no ⚑ mark appears.
  if (gitcache) {
    const Json* files = json::find(e, "files");
    if (auto st = code_state(root.value_or(""), files ? *files : Json(), gitcache)) {
      marks.push_back("⚑" + *st);
    }
  }
  if (!marks.empty()) out += " " + text::join(marks, " ");
  return out;
}

// Joins when, kind, file and outcome with spaces and strips the ends. With no when, kind
// "command", file "x" and ok false, the line is "command x FAIL". Missing middle parts leave
// double spaces.
std::string event_line(const Json& e) {
  std::string when = first_truthy(e, {"when", "date", "ts", "commit"});
  std::string kind = first_truthy(e, {"kind", "action", "op"});
  std::string file = first_truthy(e, {"file"});
  std::string outcome;
  // An absent or null ok gives no outcome; any other value is judged by truthiness.
  if (const Json* ok = json::find(e, "ok"); ok && !ok->is_null()) {
    outcome = json::truthy(*ok) ? " PASS" : " FAIL";
  }
  return std::string(text::strip(when + " " + kind + " " + file + outcome));
}

}  // namespace

std::optional<std::string> code_state(const std::string& root, const Json& files, GitCache* cache) {
  // Only the first entry of files is checked, and it must be a non-empty string.
  if (root.empty() || !files.is_array() || files.empty() || !files[0].is_string()) {
    return std::nullopt;
  }
  const std::string f = files[0].get<std::string>();
  if (f.empty()) return std::nullopt;
  // Resolution order: exact path, then the single path ending in "/"+f, then the single path with
  // f's basename. With tracked paths "src/a.cpp" and "test/a.cpp", f "a.cpp" has two tails and two
  // basename hits, so it stays unresolved.
  const std::optional<GitIndex>& idx = git_index(root, cache);
  if (!idx) return std::nullopt;

  std::optional<std::string> p;
  if (idx->allpaths.count(f)) {
    p = f;
  } else {
    std::vector<std::string> tails;
    for (const std::string& a : idx->allpaths) {
      if (a.ends_with("/" + f)) tails.push_back(a);
    }
    if (tails.size() == 1) {
      p = tails[0];
    } else if (auto b = idx->bmap.find(pathx::basename(f));
               b != idx->bmap.end() && b->second.size() == 1) {
      p = b->second[0];
    }
  }
  if (p) {
    auto s = idx->status.find(*p);
    std::string st = s == idx->status.end() ? "" : s->second;
    if (text::contains(st, "D")) return "deleted";
    if (!text::strip(st, " ").empty()) return "uncommitted";
    return "committed";
  }
  // For unresolved files, a deleted status entry that names f, or shares its basename, still
  // reports "deleted".
  const std::string base = pathx::basename(f);
  for (const auto& [path, code] : idx->status) {
    if (text::contains(code, "D") && (names(path, f) || pathx::basename(path) == base)) {
      return "deleted";
    }
  }
  // A relative file is looked up under root. A file on disk that git does not know counts as
  // uncommitted, and anything else gives no state.
  std::string full = pathx::isabs(f) ? f : pathx::join(root, f);
  if (pathx::exists(full)) return "uncommitted";
  return std::nullopt;
}

// Strings pass through as they are and other non-objects go through py_str. Objects with a "text"
// key become memory lines and all others become event lines.
std::string line(const Json& e, const std::optional<std::string>& root, GitCache* gitcache) {
  if (!e.is_object()) return e.is_string() ? e.get<std::string>() : json::py_str(e);
  if (e.contains("text")) return memory_line(e, root, gitcache);
  return event_line(e);
}

std::string render(std::string_view name, const Json& resp, const Json& args) {
  const Json* verbose = json::find(args, "verbose");
  // verbose or the get tool always returns the raw record, before any other check.
  if ((verbose && json::truthy(*verbose)) || name == "get") return json::dumps(resp);
  // Failures and non-object replies stay raw JSON so their fields are not lost.
  if (!resp.is_object() || resp.contains("error")) return json::dumps(resp);

  const Json* block = json::find(resp, "block");
  // A string block is returned as it is unless the reply also has "entries", which takes the list
  // path instead.
  if (block && block->is_string() && !resp.contains("entries")) {
    std::string out = block->get<std::string>();
    if (out.empty()) out = "(no memories in scope)";
    // followups may be an array, with each item joined by "; ", or a single value.
    if (const Json* fu = json::find(resp, "followups"); fu && json::truthy(*fu)) {
      std::vector<std::string> qs;
      if (fu->is_array()) {
        for (const Json& q : *fu) qs.push_back(json::py_str(q));
      } else {
        qs.push_back(json::py_str(*fu));
      }
      out += "\n\n[also searched] " + text::join(qs, "; ");
    }
    return out;
  }

  const Json* items = first_list(resp);
  if (!items) return json::dumps(resp);

  // The tool's render cap, else kDefaultCap, is overridden by a truthy limit when limit_cap yields
  // a value.
  long long cap = render_cap(name).value_or(kDefaultCap);
  if (const Json* limit = json::find(args, "limit"); limit && json::truthy(*limit)) {
    if (auto n = limit_cap(*limit)) cap = *n;
  }
  const long long total = static_cast<long long>(items->size());
  // A slice end: a negative cap leaves that many items out at the end.
  long long shown = cap >= 0 ? std::min(cap, total) : std::max(0LL, total + cap);

  std::optional<std::string> root;
  if (const Json* r = json::find(args, "root"); r && !r->is_null()) root = json::py_str(*r);
  // One cache per reply, so git runs at most once per root however many items name files.
  GitCache gitcache;
  std::vector<std::string> lines;
  for (long long i = 0; i < shown; ++i) {
    std::string l = line((*items)[static_cast<size_t>(i)], root, &gitcache);
    // Items that render empty are dropped but still count as shown for the "more" footer.
    if (!l.empty()) lines.push_back(std::move(l));
  }
  // Also used when every shown item rendered empty or the cap left nothing to show.
  std::string out = lines.empty() ? "(no matches)" : text::join(lines, "\n");
  if (shown < total) {
    out += "\n… +" + std::to_string(total - shown) +
           " more — raise `limit`, or `get(id)` for full detail";
  }
  return out;
}

// The count comes from an integer "n", else from the first list's size. Tokens are estimated as
// code points in body divided by 4, at least 1. For example, 410 code points with two followups
// gives "— 2 results · ~102 tok · 41ms · 3 hops" when n is 2.
std::string cost_footer(const Json& resp, std::string_view body, long long ms) {
  std::optional<long long> n;
  if (const Json* v = json::find(resp, "n"); v && v->is_number_integer()) {
    n = v->get<long long>();
  } else if (const Json* items = first_list(resp)) {
    n = static_cast<long long>(items->size());
  }
  long long hops = 1;
  if (const Json* fu = json::find(resp, "followups"); fu && fu->is_array() && !fu->empty()) {
    hops = static_cast<long long>(fu->size()) + 1;
  }
  std::vector<std::string> parts;
  // "result" is singular only for exactly 1; 0 reads "0 results".
  if (n) parts.push_back(std::to_string(*n) + " result" + (*n == 1 ? "" : "s"));
  parts.push_back(
      "~" + std::to_string(std::max<long long>(1, static_cast<long long>(text::cp_len(body)) / 4)) +
      " tok");
  parts.push_back(std::to_string(ms) + "ms");
  if (hops > 1) parts.push_back(std::to_string(hops) + " hops");
  return "\n— " + text::join(parts, " · ");
}

}  // namespace ostrel::mcp
