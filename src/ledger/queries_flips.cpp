// Run signatures and the pass/fail transitions between successive runs of one signature.
#include <deque>
#include <mutex>
#include <unordered_map>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "ledger/queries.hpp"
#include "ledger/queries_rows.hpp"

namespace ostrel::eventbook {

namespace {

constexpr std::string_view TEST_RUNNERS[] = {"pytest", "unittest", "nosetests", "tox",
                                             "jest",   "vitest",   "mocha",     "rspec"};
constexpr size_t kShortCmdChars = 140;
constexpr size_t kLongCmdHead = 120;
constexpr size_t kOutputScan = 4000;

const Regex& oneoff_stdin_re() {
  static const Regex re(R"(^(?:python[0-9.]*|bash|sh|zsh|node|ruby|perl|cat|tee)(?:\s+-)?$)");
  return re;
}

const Regex& never_ran_re() {
  static const Regex re(
      R"((no tests ran|not found in any of \[|collected 0 items[^\n]*error|error: unrecognized arguments|usage: pytest|ERROR: file or directory not found|errors? during collection))",
      Regex::kIgnoreCase);
  return re;
}

// The command without leading "cd" lines, one leading "cd X &&", and anything from the
// first pipe or redirection on.
std::string clean_command(std::string_view cmd) {
  static const Regex cd_prefix(R"(^cd\s+\S+\s*(?:&&|;)\s*)");
  std::string_view s = text::strip(cmd);
  std::vector<std::string> lines = text::split(s, "\n");
  size_t first = 0;
  while (first < lines.size() && text::strip(lines[first]).starts_with("cd ")) ++first;
  std::vector<std::string> rest(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end());
  std::string joined = text::join(rest, "\n");
  std::string out(text::strip(joined));
  if (out.empty()) out.assign(s);
  if (auto m = cd_prefix.match(out)) out.erase(0, m->end());
  // The first match of \s*[|><] starts at the white space run before the first of those
  // characters, and that run goes with the strip, so cutting at the character suffices.
  size_t bar = out.find_first_of("|><");
  if (bar != std::string::npos) out.resize(bar);
  return std::string(text::strip(out));
}

bool is_runner(std::string_view name) {
  for (std::string_view r : TEST_RUNNERS)
    if (name == r) return true;
  return name == "py.test";
}

}  // namespace

std::string norm_run_sig(std::string_view cmd) {
  static const Regex env_assign(R"(\w+=)");
  std::string s = clean_command(cmd);
  std::vector<std::string> toks = text::split(s);
  std::string runner;
  std::set<std::string> targets;
  size_t i = 0;
  while (i < toks.size()) {
    const std::string& t = toks[i];
    if (runner.empty()) {
      if (t == "python" || t == "python3" || t == "-m" || t == "sudo" || t == "env" ||
          env_assign.match(t)) {
        ++i;
        continue;
      }
      size_t slash = t.rfind('/');
      std::string_view name =
          slash == std::string::npos ? std::string_view(t) : std::string_view(t).substr(slash + 1);
      if (is_runner(name)) {
        runner = (name == "pytest" || name == "py.test") ? "pytest" : std::string(name);
        ++i;
      } else if ((name == "go" || name == "cargo") && i + 1 < toks.size() &&
                 toks[i + 1] == "test") {
        runner = std::string(name) + " test";
        i += 2;
      } else {
        ++i;
      }
      continue;
    }
    if (t.starts_with("-")) {
      i += (t == "-k" || t == "-p") ? 2 : 1;
    } else if (t.find('/') != std::string::npos || t.ends_with(".py")) {
      std::string target = t.substr(0, t.find("::"));
      std::string_view trimmed = text::rstrip(target, "/");
      targets.emplace(trimmed);
      ++i;
    } else {
      ++i;
    }
  }
  if (!runner.empty()) {
    std::string out = "test:" + runner + "|";
    bool first = true;
    for (const std::string& t : targets) {
      if (!first) out += ",";
      out += t;
      first = false;
    }
    return out;
  }
  std::string c = text::join(toks, " ");
  if (text::cp_len(c) <= kShortCmdChars) return "cmd:" + c;
  return "cmd:" + std::string(text::cp_head(c, kLongCmdHead)) + "~" +
         digest::md5_hex(c).substr(0, 8);
}

bool oneoff_stdin(std::string_view cmd) {
  return oneoff_stdin_re().match(clean_command(cmd)).has_value();
}

namespace {

// One transition: the run whose outcome changed and the previous counted run.
// A run's event: a JSON event, or a record of the ledger.
struct RunRef {
  const Json* json = nullptr;
  const Record* record = nullptr;
  explicit operator bool() const { return json || record; }
  bool operator==(const RunRef&) const = default;
  // The value of a member (null when absent).
  Json get(Record::Key key, std::string_view name) const {
    if (record) {
      const Record::Field f = record->field(key);
      if (!f.found) return nullptr;
      return f.is_text() ? Json(std::string(f.text)) : *f.json;
    }
    const Json* v = json::find(*json, name);
    return v ? *v : Json();
  }
};

struct FlipPoint {
  RunRef run;
  RunRef prev;
  const std::string* sig;
};

// The fields of one test or command run that the transitions read.
struct Run {
  RunRef rec;
  std::string_view cmd, result, obs;
  const Json* ok;
  size_t row = 0;  // place in the rows the runs were taken from
};

// Signatures of run commands, each distinct command text analysed once. Texts never
// move, so transitions point at them.
struct SigBook {
  static constexpr size_t kOneoff = static_cast<size_t>(-1);
  std::deque<std::string> sigs;
  std::unordered_map<std::string, size_t> by_cmd;  // own keys: they outlive any record
  std::unordered_map<std::string_view, size_t> by_sig;

  size_t id_of(std::string_view cmd) {
    auto it = by_cmd.find(std::string(cmd));
    if (it != by_cmd.end()) return it->second;
    size_t id = kOneoff;
    if (!oneoff_stdin(cmd)) {
      std::string sig = norm_run_sig(cmd);
      auto found = by_sig.find(sig);
      if (found == by_sig.end()) {
        id = sigs.size();
        by_sig.emplace(sigs.emplace_back(std::move(sig)), id);
      } else {
        id = found->second;
      }
    }
    by_cmd.emplace(cmd, id);
    return id;
  }
};

// Whether a failed run's output says that no test ran at all.
bool never_ran(const Run& run) {
  std::string_view output = run.result.empty() ? run.obs : run.result;
  return !output.empty() && never_ran_re().test(text::cp_head(output, kOutputScan));
}

// The runs among events; texts that are not strings in a record are kept in *owned.
std::vector<Run> runs_of(const EventList& events, std::deque<std::string>* owned) {
  std::vector<Run> runs;
  std::string scratch;
  auto text = [&](const Json* v) {
    std::string_view t = text_of(v, &scratch);
    if (!t.empty() && t.data() == scratch.data()) t = owned->emplace_back(scratch);
    return t;
  };
  for (const Json* ep : events) {
    const std::string_view kind = event_kind(*ep);
    if (kind != "test_run" && kind != "command") continue;
    const EventFields f = event_fields(*ep);
    runs.push_back(Run{{ep, nullptr}, text(f.cmd), text(f.result), text(f.obs), f.ok});
  }
  return runs;
}

// The transitions of runs fed in order; signature texts live in the book.
struct FlipFold {
  // Per signature: its most recent counted run and that run's "ok".
  std::vector<std::pair<RunRef, const Json*>> last;
  std::vector<FlipPoint> points;

  // silent(run) tells whether a failed run never ran a test.
  template <class Silent>
  void add(const Run& run, SigBook* book, const Silent& silent) {
    const Json* ok = run.ok;
    if (!ok || ok->is_null() || run.cmd.empty()) return;
    const size_t id = book->id_of(run.cmd);
    if (id == SigBook::kOneoff) return;
    if (!json::truthy(*ok) && silent(run)) return;
    if (id >= last.size()) last.resize(id + 1, {RunRef{}, nullptr});
    const auto [prev, prev_ok] = last[id];
    if (prev && *prev_ok != *ok) points.push_back(FlipPoint{run.rec, prev, &book->sigs[id]});
    last[id] = {run.rec, ok};
  }
};

template <class Silent>
std::vector<FlipPoint> flip_points(const std::vector<Run>& runs, SigBook* book,
                                   const Silent& silent) {
  FlipFold fold;
  for (const Run& run : runs) fold.add(run, book, silent);
  return std::move(fold.points);
}

Json flip_record(const FlipPoint& p) {
  using K = Record::Key;
  Json rec = Json::object();
  rec["at"] = p.run.get(K::kAt, "at");
  rec["cmd"] = *p.sig;
  rec["from"] = json::truthy(p.prev.get(K::kOk, "ok")) ? "pass" : "fail";
  rec["to"] = json::truthy(p.run.get(K::kOk, "ok")) ? "pass" : "fail";
  rec["since"] = p.prev.get(K::kAt, "at");
  rec["step"] = p.run.get(K::kStep, "step");
  rec["since_step"] = p.prev.get(K::kStep, "step");
  return rec;
}

// The transitions of a ledger's whole record, kept per table of rows: the views ask for
// them on every prompt. A grown ledger's state goes on from its ancestor's with the new
// runs; a rebuilt one reuses the signature book and the verdicts on failure outputs of
// the previous state's rows that it still holds.
struct WholeFlips {
  std::shared_ptr<const RecordTable> table;
  std::shared_ptr<SigBook> book;
  std::vector<signed char> silent;  // per row: verdict of never_ran, -1 when not asked
  FlipFold fold;
  size_t runs = 0;  // durable runs in the table
};

constexpr int64_t kRunsLimit = 1000000;

Run run_of(const RecordRow& r, size_t row) {
  return Run{{nullptr, r.rec}, r.cmd, r.result, r.obs, r.ok, row};
}

std::shared_ptr<const WholeFlips> build_whole(const std::shared_ptr<const RecordTable>& table,
                                              const WholeFlips* base, const WholeFlips* prev) {
  auto out = std::make_shared<WholeFlips>();
  const std::vector<const RecordRow*>& rows = table->all;
  out->book = prev ? prev->book : base ? base->book : std::make_shared<SigBook>();
  size_t from = 0;
  if (base) {
    from = base->table->all.size();
    out->silent = base->silent;
    out->fold = base->fold;
    out->runs = base->runs;
  }
  out->silent.resize(rows.size(), -1);
  std::vector<Run> runs;
  for (size_t i = from; i < rows.size(); ++i) {
    const RecordRow* r = rows[i];
    if (r->durable && r->is_run()) runs.push_back(run_of(*r, i));
  }
  out->runs += runs.size();
  // The limit counts runs, so every durable row is looked at.
  if (static_cast<int64_t>(runs.size()) > kRunsLimit)
    runs.erase(runs.begin(), runs.end() - kRunsLimit);
  const std::vector<const RecordRow*>* before = prev ? &prev->table->all : nullptr;
  auto silent = [&](const Run& run) {
    signed char& v = out->silent[run.row];
    // The same record is the same output: its verdict stands.
    if (v < 0 && before && run.row < before->size() && (*before)[run.row]->rec == run.rec.record)
      v = prev->silent[run.row];
    if (v < 0) v = never_ran(run) ? 1 : 0;
    return v == 1;
  };
  for (const Run& run : runs) out->fold.add(run, out->book.get(), silent);
  out->table = table;
  return out;
}

std::shared_ptr<const WholeFlips> whole_flips(const std::shared_ptr<const RecordTable>& table) {
  // Generations share the book: the memo builds one state at a time.
  static GrowingMemo<WholeFlips> memo(Reads::kRecords);
  return memo.get(
      table, [](const std::shared_ptr<const RecordTable>& t, const WholeFlips* base, bool grows) {
        // Past the run limit the kept runs no longer begin where the base's did.
        if (grows && static_cast<int64_t>(base->runs) < kRunsLimit) {
          std::shared_ptr<const WholeFlips> built = build_whole(t, base, nullptr);
          if (static_cast<int64_t>(built->runs) <= kRunsLimit) return built;
        }
        return build_whole(t, nullptr, base);
      });
}

}  // namespace

FlipsResult whole_record_flips(const std::shared_ptr<const RecordTable>& table, int64_t limit) {
  const std::shared_ptr<const WholeFlips> whole = whole_flips(table);
  FlipsResult out;
  out.coverage = coverage_of(*table->view);
  // Only the kept tail becomes records.
  for (const FlipPoint& p : tail_by_limit(whole->fold.points, limit))
    out.flips.push_back(flip_record(p));
  return out;
}

std::vector<Json> flips_over_events(const EventList& events) {
  std::deque<std::string> owned;
  SigBook book;
  std::vector<Json> out;
  for (const FlipPoint& p : flip_points(runs_of(events, &owned), &book, never_ran))
    out.push_back(flip_record(p));
  return out;
}

std::vector<Json> flips_over_events(const std::vector<Json>& events) {
  EventList ptrs;
  ptrs.reserve(events.size());
  for (const Json& e : events) ptrs.push_back(&e);
  return flips_over_events(ptrs);
}

FlipsResult flips(std::string_view mem_dir, const Json& file, int64_t limit) {
  FlipsResult out;
  if (!json::truthy(file)) {
    return whole_record_flips(record_table(mem_dir), limit);
  }
  QueryArgs args;
  args.kind = Json::array({"test_run", "command"});
  args.file = file;
  args.limit = kRunsLimit;
  QueryResult q = query(mem_dir, args);
  out.coverage = std::move(q.coverage);
  std::deque<std::string> owned;
  std::vector<Run> runs = runs_of(q.events, &owned);
  if (static_cast<int64_t>(runs.size()) > kRunsLimit)
    runs.erase(runs.begin(), runs.end() - kRunsLimit);
  SigBook book;
  for (const FlipPoint& p : tail_by_limit(flip_points(runs, &book, never_ran), limit))
    out.flips.push_back(flip_record(p));
  return out;
}

std::string render_flips(const std::vector<Json>& transitions, const Json& coverage) {
  auto cov = [&coverage](std::string_view key) {
    const Json* v = json::find(coverage, key);
    return v ? json::py_str(*v) : std::string("None");
  };
  if (transitions.empty()) {
    return "(no outcome transitions in captured activity " + cov("observed_from") + " → " +
           cov("observed_to") +
           " — capture may have gaps, so this is 'none seen', not 'none happened')";
  }
  auto when = [](const Json& r, std::string_view key, std::string_view fallback) {
    std::string v = field_text(r, key);
    if (v.empty()) v = fallback;
    return text::replace(text::cp_head(v, 16), "T", " ");
  };
  std::string out = "## Outcome transitions (exact — when things broke or got fixed)";
  for (const Json& r : transitions) {
    std::string to = field_text(r, "to");
    out += "\n· [" + when(r, "at", "") + "] " + (to == "fail" ? "BROKE" : "FIXED") + ": `" +
           field_text(r, "cmd") + "` (" + field_text(r, "from") + " → " + to +
           "; previous state since " + when(r, "since", "?") + ")";
  }
  return out;
}

}  // namespace ostrel::eventbook
