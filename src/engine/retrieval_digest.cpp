// Exact evidence from the event ledger for causal and state questions.
#include <algorithm>
#include <iterator>

#include "changes/rewind.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "engine/constants.hpp"
#include "engine/predicates.hpp"
#include "engine/retrieval.hpp"
#include "ledger/queries.hpp"
#include "ledger/queries_rows.hpp"

namespace ostrel::engine {

namespace {

using eventbook::event_step;
using eventbook::field_text;

// A digest shows at most six lines under its header, and any lines after the sixth are dropped
// without a mark.
constexpr size_t kMaxLines = 6;

// Marking each newline with a visible sign keeps an excerpt on one line of the digest.
std::string newlines_marked(std::string_view s) { return text::replace(s, "\n", "⏎"); }

// "step N" when the record has a step, else the first 16 characters of its time, else "?".
std::string loc(const Json& e) {
  // A "step" field that is present but null counts as no step, so such a record falls back to its
  // time.
  const Json* step = json::find(e, "step");
  if (step && !step->is_null()) return "step " + eventbook::step_text(e);
  std::string at = field_text(e, "at");
  return at.empty() ? "?" : std::string(text::cp_head(at, 16));
}

// No newline is added after the header, so callers pass headers that already end in "\n"; the
// lines after it are joined by newlines.
std::string block(std::string header, const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size() && i < kMaxLines; ++i) {
    if (i) header += "\n";
    header += lines[i];
  }
  return header;
}

// Asks for file_edit and file_create events, at most limit of them; a null file leaves the query
// open to every file.
eventbook::QueryArgs edits_args(int64_t limit, Json file = nullptr) {
  eventbook::QueryArgs args;
  args.kind = Json::array({"file_edit", "file_create"});
  args.file = std::move(file);
  args.limit = limit;
  return args;
}

// For example, cmd "make test" with from "fail" and to "pass" gives "`make test` went fail→pass".
std::string flip_outcome(const Json& f) {
  return "`" + field_text(f, "cmd") + "` went " + field_text(f, "from") + "→" + field_text(f, "to");
}

// Only the first file named in the question narrows the flips, at most four of them; when that
// file has none, the flips of all files are used. No flips at all gives "", so the caller adds no
// block.
std::string causal_digest(const std::string& mem_dir, std::string_view q) {
  auto file = QUERY_FILE_RE().search(q);
  Json f = file ? Json(std::string(file->group())) : Json(nullptr);
  std::vector<Json> flips = eventbook::flips(mem_dir, f, 4).flips;
  if (flips.empty() && file) flips = eventbook::flips(mem_dir, nullptr, 4).flips;
  if (flips.empty()) return "";
  // The edits' rows: a JSON tree made for each of them would stay as long as the parse.
  const auto edits = eventbook::query_rows(mem_dir, edits_args(100000));
  // Each edit's step, read once: the flips below each look for the last edit before them.
  std::vector<std::pair<int64_t, const eventbook::RecordRow*>> stepped;
  stepped.reserve(edits.rows.size());
  for (const eventbook::RecordRow* e : edits.rows) {
    // Edits without an integer step are left out, since they cannot be ordered against a flip's
    // step.
    if (e->step_int) stepped.emplace_back(e->step_key, e);
  }
  // Stable: among edits of one step the earliest listed wins, as a forward scan gives.
  std::stable_sort(stepped.begin(), stepped.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> lines;
  // Only the last three flips get lines: with four flips the loop starts at index 1.
  for (size_t i = flips.size() > 3 ? flips.size() - 3 : 0; i < flips.size(); ++i) {
    const Json& fl = flips[i];
    const auto fstep = event_step(fl);
    // A flip to "pass" reads FIXED, and a flip to anything else reads BROKE.
    lines.push_back("· " + std::string(field_text(fl, "to") == "pass" ? "FIXED" : "BROKE") +
                    " at " + loc(fl) + ": " + flip_outcome(fl));
    // The greatest step not after the flip's; the first edit listed with that step.
    auto end = fstep ? std::upper_bound(stepped.begin(), stepped.end(), *fstep,
                                        [](int64_t v, const auto& p) { return v < p.first; })
                     : stepped.end();
    // A flip without a step searches the whole list and so takes the latest edit. For edits at
    // steps 3,5,5,9 and a flip at step 6, end points at 9 and the best step is 5. When no edit
    // comes at or before the flip, it keeps its line with no edit under it.
    if (end == stepped.begin()) continue;
    const int64_t best_step = std::prev(end)->first;
    // lower_bound over the run that ends at end lands on the first entry of best_step, which the
    // stable sort made the earliest listed.
    const eventbook::RecordRow* best =
        std::lower_bound(stepped.begin(), end, best_step, [](const auto& p, int64_t v) {
          return p.first < v;
        })->second;
    // The edit is named by its path, else its symbol, else "?".
    std::string where(best->path.empty() ? best->symbol.view() : best->path.view());
    if (where.empty()) where = "?";
    std::string line =
        "  ↳ last durable edit before it: [step " + std::to_string(best_step) + "] " + where;
    const std::string_view added = best->new_;
    // At most the first 120 characters of the edit's new text are shown.
    if (!added.empty()) line += " — " + newlines_marked(text::cp_head(added, 120));
    lines.push_back(std::move(line));
  }
  std::string out = "CAUSAL EVIDENCE (exact, from the event record — trust over inference):\n";
  return out + text::join(lines, "\n");
}

// This is a substring test, so "a.py" matches "data.py", and an empty part matches every path.
bool path_has(const Json& e, std::string_view part) {
  return text::contains(field_text(e, "path"), part);
}

void as_of_step(const std::string& mem_dir, int64_t n, const std::vector<std::string>& files,
                bool verbose, std::vector<std::string>* lines) {
  // Only edits decide the state, and asking for them alone spares building a JSON tree
  // for every other event of the ledger.
  const auto edits = eventbook::query(mem_dir, edits_args(1000000));
  // Without a readable record of events there is no evidence that a file was not yet
  // modified, nor of anything else.
  if (const Json* count = json::find(edits.coverage, "n"); !count || !json::truthy(*count)) {
    // Returning with lines untouched lets state_digest fall back to the latest state.
    return;
  }
  const std::vector<const Json*>& all_edits = edits.events;
  // Only edits with a known step of at most n count toward the state at step n.
  std::vector<const Json*> edits_upto;
  for (const Json* e : all_edits) {
    auto s = event_step(*e);
    if (s && *s <= n) edits_upto.push_back(e);
  }
  // At most the first two named files are examined. With none named, one empty target matches
  // every path, so the report is about the last edit to any file.
  std::vector<std::string> targets(files.begin(),
                                   files.begin() + std::min<size_t>(2, files.size()));
  if (targets.empty()) targets.emplace_back();
  const std::string ns = std::to_string(n);
  for (const std::string& t : targets) {
    const Json* last = nullptr;
    for (const Json* e : edits_upto) {
      // The strict comparison keeps the earliest listed edit among edits of the same step.
      if (path_has(*e, t) && (!last || *event_step(*e) > *event_step(*last))) last = e;
    }
    if (last) {
      std::string p = field_text(*last, "path");
      if (p.empty()) p = t;
      lines->push_back("· as of step " + ns + " — last edit to " + p + " was at step " +
                       std::to_string(*event_step(*last)));
      // Later edits are gathered from the whole ledger by substring match on the resolved path.
      std::vector<int64_t> later;
      for (const Json* e : all_edits) {
        auto s = event_step(*e);
        if (s && *s > n && path_has(*e, p)) later.push_back(*s);
      }
      std::sort(later.begin(), later.end());
      if (!later.empty()) {
        std::vector<std::string> shown;
        // At most six later steps are listed, in ascending order, and "step" becomes "steps" when
        // there is more than one.
        for (size_t i = 0; i < later.size() && i < 6; ++i)
          shown.push_back(std::to_string(later[i]));
        lines->push_back("  BRANCH: " + p + " was modified again later at step" +
                         (later.size() > 1 ? "s" : "") + " " + text::join(shown, ",") +
                         " — the state shown above is the literal as-of-step-" + ns +
                         " value, not the final one.");
      }
      // The replay keeps only the edits of exactly this path.
      std::vector<const Json*> replay;
      // Exact path equality here, unlike path_has, keeps edits of other files that contain p out
      // of the replay.
      for (const Json* e : edits_upto) {
        if (field_text(*e, "path") == p) replay.push_back(e);
      }
      auto state = rewind::reconstruct_file_state(replay, p);
      // A null or empty reconstruction adds no content line.
      if (state && !state->empty()) {
        lines->push_back("  " + p + " at step " + ns + " contains: " +
                         newlines_marked(text::cp_head(*state, verbose ? 4000 : 220)));
      }
    } else if (!t.empty()) {
      std::optional<int64_t> first;
      for (const Json* e : all_edits) {
        auto s = event_step(*e);
        // Any edit to t at or before step n would have set last, so the first edit found here lies
        // after n.
        if (s && path_has(*e, t) && (!first || *s < *first)) first = s;
      }
      std::string line = "· " + t + " was NOT yet modified as of step " + ns;
      if (first) line += " (first edit at step " + std::to_string(*first) + ")";
      lines->push_back(std::move(line));
    }
  }
}

void latest_state(const std::string& mem_dir, std::string_view q,
                  const std::vector<std::string>& files, bool verbose,
                  std::vector<std::string>* lines) {
  // Matches a literal quoted in single, double or back quotes, 4 to 60 characters long; each match
  // fills exactly one of the three groups.
  static const Regex literal_re(R"re('([^']{4,60})'|"([^"]{4,60})"|`([^`]{4,60})`)re");
  std::vector<std::string> literals;
  for (const Match& m : literal_re.finditer(q)) {
    // At most two literals are taken from the question.
    if (literals.size() == 2) break;
    for (int g = 1; g <= 3; ++g) {
      if (m.matched(g)) literals.emplace_back(m.group(g));
    }
  }
  for (const std::string& lit : literals) {
    eventbook::QueryArgs args;
    // The literal goes in as the file filter with no kind filter, and at most two events are asked
    // for each.
    args.file = lit;
    args.limit = 2;
    for (const Json* e : eventbook::query(mem_dir, args).events) {
      std::string what = field_text(*e, "path");
      if (what.empty()) what = field_text(*e, "cmd");
      what = what.empty() ? "?" : std::string(text::cp_head(what, 80));
      lines->push_back("· `" + lit + "` last seen: " + field_text(*e, "ev") + " " + what + " at " +
                       loc(*e));
    }
  }
  if (!files.empty()) {
    // Up to two named files are looked at, with up to two edit or create events each.
    for (size_t i = 0; i < files.size() && i < 2; ++i) {
      for (const Json* e : eventbook::query(mem_dir, edits_args(2, files[i])).events) {
        std::string p = field_text(*e, "path");
        std::string line =
            "· last " +
            std::string(field_text(*e, "ev") == "file_edit" ? "edit to" : "creation of") + " " +
            (p.empty() ? files[i] : p) + " at " + loc(*e);
        std::string added = field_text(*e, "new");
        if (verbose && !added.empty()) {
          line += " — now contains: " + newlines_marked(text::cp_head(added, 140));
        }
        lines->push_back(std::move(line));
      }
    }
  } else if (verbose) {
    for (const Json* e : eventbook::query(mem_dir, edits_args(3)).events) {
      std::string p = field_text(*e, "path");
      lines->push_back("· last edit: " + (p.empty() ? std::string("?") : p) + " at " + loc(*e));
    }
  }
  if (verbose) {
    // Verbose mode adds up to two test flips from every file.
    for (const Json& f : eventbook::flips(mem_dir, nullptr, 2).flips) {
      lines->push_back("· tests: " + flip_outcome(f) + " at " + loc(f));
    }
  }
}

std::string state_digest(const std::string& mem_dir, std::string_view q, bool verbose) {
  std::vector<std::string> files;
  // Every file named in the question is collected here, while causal_digest uses only the first.
  for (const Match& m : QUERY_FILE_RE().finditer(q)) files.emplace_back(m.group());
  // Matches "step 12" or "steps 12"; searching the lowered text lets "Step 12" match as well.
  static const Regex step_re(R"(\bsteps?\s+(\d+))");
  std::vector<std::string> lines;
  const std::string lowered = text::lower(q);
  if (auto m = step_re.search(lowered)) {
    // \d takes the digits of every script, which count by value; a number beyond int64
    // lies past every step a ledger can hold, so the latest state answers it.
    if (const std::optional<int64_t> n = text::py_int(m->group(1))) {
      as_of_step(mem_dir, *n, files, verbose, &lines);
      // When the as-of replay finds nothing, lines is still empty and the latest state is tried
      // instead.
      if (!lines.empty()) {
        return block("STATE AS OF STEP " + std::to_string(*n) +
                         " (exact, replayed from the event record):\n",
                     lines);
      }
    }
  }
  latest_state(mem_dir, q, files, verbose, &lines);
  if (lines.empty()) return "";
  return block("LATEST STATE (exact, from the event record):\n", lines);
}

}  // namespace

// The question is cut to its first QUERY_READ_CHARS code points before either digest reads it.
std::string_view bounded_question(std::string_view query) {
  return text::cp_head(query, QUERY_READ_CHARS);
}

std::string ledger_causal_digest(const std::string& mem_dir, std::string_view query) {
  // Evidence is best effort: no partial block, and never an error for the caller.
  try {
    return causal_digest(mem_dir, bounded_question(query));
  } catch (...) {
    return "";
  }
}

// As with the causal digest, any exception turns into "".
std::string ledger_state_digest(const std::string& mem_dir, std::string_view query, bool verbose) {
  try {
    return state_digest(mem_dir, bounded_question(query), verbose);
  } catch (...) {
    return "";
  }
}

}  // namespace ostrel::engine
