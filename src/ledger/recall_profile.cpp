// Resonance profile, second half: every step of the record as a header and a body,
// peaks in more depth, superseded edits labelled, question-matched lines of long bodies.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "ledger/recall.hpp"
#include "ledger/recall_internal.hpp"

namespace ostrel::eventbook {

namespace {

constexpr size_t kPeakRank = 14;
constexpr int64_t kSubjectCap = 110;
constexpr int64_t kPeakBody = 1400;
constexpr int64_t kObsCap = 200;
constexpr size_t kMatchTerms = 12;
constexpr size_t kLineChars = 160;
constexpr size_t kLinesPerEvent = 2;
constexpr size_t kLinesTotal = 12;

// Up to 12 terms of the question longer than 3 characters, longest first.
std::vector<std::string> match_terms(std::string_view q) {
  std::vector<std::string> out;
  for (const std::string& t : terms(text::lower(q)))
    if (t.size() > 3 && !FS_STOP.count(t)) out.push_back(t);  // terms are ASCII
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  if (out.size() > kMatchTerms) out.resize(kMatchTerms);
  return out;
}

// Line boundaries of str.splitlines() that are ASCII.
bool ascii_line_break(char c) {
  return c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= '\x1c' && c <= '\x1e');
}

// The lines of body (split as str.splitlines() splits) that hold at least one match
// term in lower case, with the number of terms each holds, in line order. For ASCII text each term
// is searched once over the whole lowered body; terms never span a line break, as they hold no
// control characters.
std::vector<std::pair<size_t, std::string>> matched_lines(std::string_view body,
                                                          const std::vector<std::string>& mterms) {
  std::vector<std::pair<size_t, std::string>> out;
  if (!text::is_ascii(body)) {
    for (std::string& line : text::splitlines(body)) {
      const std::string low = text::lower(line);
      size_t count = 0;
      for (const std::string& t : mterms)
        if (low.find(t) != std::string::npos) ++count;
      if (count > 0) out.emplace_back(count, std::move(line));
    }
    return out;
  }
  const std::string low = text::ascii_lower(body);
  std::vector<size_t> starts{0};  // line starts
  std::vector<size_t> ends;       // line ends (before the break)
  for (size_t i = 0; i < body.size(); ++i) {
    if (!ascii_line_break(body[i])) continue;
    ends.push_back(i);
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
    starts.push_back(i + 1);
  }
  if (starts.back() < body.size()) {
    ends.push_back(body.size());
  } else {
    starts.pop_back();  // no line after a final break
  }
  std::vector<uint32_t> mask(starts.size(), 0);
  bool any = false;
  for (size_t ti = 0; ti < mterms.size(); ++ti) {
    for (size_t p = low.find(mterms[ti]); p != std::string::npos; p = low.find(mterms[ti], p + 1)) {
      const size_t line =
          static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), p) - starts.begin()) -
          1;
      mask[line] |= 1u << ti;
      any = true;
    }
  }
  if (!any) return out;
  for (size_t i = 0; i < starts.size(); ++i)
    if (mask[i])
      out.emplace_back(static_cast<size_t>(__builtin_popcount(mask[i])),
                       std::string(body.substr(starts[i], ends[i] - starts[i])));
  return out;
}

struct Candidate {
  size_t count;
  size_t index;  // output line of the event's body
  std::string line;
};

// The output as lines; once the lines already built reach the budget, the rest can
// never show (later additions only lengthen earlier lines), so they are counted but not
// built.
class Lines {
 public:
  explicit Lines(int64_t budget) : budget_(budget) {}
  bool full() const { return budget_ >= 0 && chars_ >= static_cast<size_t>(budget_); }
  size_t size() const { return count_; }
  void push(std::string line) {
    ++count_;
    if (full()) return;
    chars_ += text::cp_len(line) + (lines_.empty() ? 0 : 1);
    lines_.push_back(std::move(line));
  }
  // Appends to line i when it was built.
  void append(size_t i, std::string_view more) {
    if (i < lines_.size()) lines_[i] += more;
  }
  std::string joined() const { return text::join(lines_, "\n"); }

 private:
  int64_t budget_;
  size_t chars_ = 0;
  size_t count_ = 0;
  std::vector<std::string> lines_;  // the lines built, a prefix of all
};

}  // namespace

std::string head_tail(std::string_view txt, int64_t cap) {
  const size_t len = text::cp_len(txt);
  if (cap >= 0 && len <= static_cast<size_t>(cap)) return std::string(txt);
  const int64_t head =
      std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(cap - 40) * 0.62));
  const int64_t tail = std::max<int64_t>(1, cap - 40 - head);
  const int64_t omitted = static_cast<int64_t>(len) - head - tail;
  return std::string(text::cp_head(txt, static_cast<size_t>(head))) + " …[" +
         std::to_string(omitted) + " chars omitted]… " +
         std::string(text::cp_tail(txt, static_cast<size_t>(tail)));
}

double peak_threshold(const StepActivation& act) {
  if (act.empty()) return 0.0;
  std::vector<double> vals;
  vals.reserve(act.size());
  for (const auto& [s, a] : act.entries()) vals.push_back(a);
  const size_t pos = std::min(vals.size() - 1, kPeakRank);
  std::nth_element(vals.begin(), vals.begin() + static_cast<std::ptrdiff_t>(pos), vals.end(),
                   std::greater<double>());
  return vals[pos];
}

namespace {

// What a row's body contributes to the question-matched lines.
struct RowLines {
  const std::vector<std::string>& mterms;
  std::vector<Candidate>* out;

  // Up to two lines of r's body (a long one, over cap) holding most terms, that the clip
  // does not already show; index is the output line of the body.
  void add(const RecordRow& r, int64_t cap, size_t index) const {
    std::string_view added = r.new_, result = r.result;
    std::string_view body = !added.empty() ? added : !result.empty() ? result : r.old;
    std::optional<std::string> clip;
    // The two best lines by count (line order among equals): taking them in that order
    // stops after two.
    std::vector<std::pair<size_t, std::string>> lines = matched_lines(body, mterms);
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    size_t taken = 0;
    for (const auto& [count, line] : lines) {
      if (taken == kLinesPerEvent) break;
      std::string_view stripped = text::strip(line);
      if (stripped.empty()) continue;
      std::string head(text::cp_head(stripped, kLineChars));
      if (!clip) clip = added.empty() && !result.empty() ? head_tail(body, cap) : cut(body, cap);
      if (clip->find(head) != std::string::npos) continue;
      out->push_back({count, index, std::move(head)});
      ++taken;
    }
  }
};

}  // namespace

namespace {

// The body caps of the rows: with energy_budget, shares of the budget left over by the
// headers in proportion to positive activation; else the peak cap at or above the peak
// threshold, the plain cap below it.
class BodyCaps {
 public:
  BodyCaps(const StepActivation& act, const recall_detail::RecordIndex& index,
           const ResonanceOptions& opts)
      : act_(act), threshold_(peak_threshold(act)), energy_(opts.energy_budget) {
    if (!energy_) return;
    for (const auto& [s, a] : act.entries()) pos_[s] = std::max(0.0, a);
    for (const RecordRow* r : index.rows) {
      auto it = pos_.find(r->step_key);
      total_ += it == pos_.end() ? 0.0 : it->second;
    }
    if (total_ == 0.0) total_ = 1.0;
    spare_ = std::max(0.0, static_cast<double>(opts.budget_chars) -
                               225.0 * static_cast<double>(index.rows.size()) - 4000.0);
  }

  int64_t of(int64_t s) const {
    if (energy_) {
      auto it = pos_.find(s);
      const double p = it == pos_.end() ? 0.0 : it->second;
      return static_cast<int64_t>(std::min(1600.0, 450.0 + p / total_ * spare_));
    }
    const double sc = act_.get(s);
    return sc >= threshold_ && sc > 0 ? kPeakBody : recall_detail::kBodyCap;
  }

 private:
  const StepActivation& act_;
  double threshold_;
  bool energy_;
  std::unordered_map<int64_t, double> pos_;
  double total_ = 0.0, spare_ = 0.0;
};

// What the profile shows of each row: its body cap, and (entropy_dedup) the step of the
// first row with the same body when that one is earlier.
struct RowPlan {
  const recall_detail::RecordIndex& index;
  BodyCaps caps;
  std::vector<std::optional<int64_t>> same_as;  // empty without entropy_dedup

  RowPlan(const ResonanceState& st, const ResonanceOptions& opts)
      : index(*st.index), caps(st.act, index, opts) {
    if (!opts.entropy_dedup) return;
    const size_t n = index.rows.size();
    same_as.resize(n);
    std::unordered_map<std::string, int64_t> first_with_digest;
    for (size_t row = 0; row < n; ++row) {
      if (index.body_len[row] == 0) continue;
      const RecordRow& r = *index.rows[row];
      std::string_view body = !r.new_.empty() ? r.new_ : !r.result.empty() ? r.result : r.old;
      auto [it, fresh] = first_with_digest.emplace(digest::sha1_hex(body), r.step_key);
      if (!fresh) same_as[row] = it->second;
    }
  }

  bool shown(size_t row) const { return same_as.empty() || !same_as[row]; }
};

// Each row as a header, its body (clipped, or a pointer to the identical earlier one) and
// its failure line, up to the budget; the lines past it are counted, never built.
void render_rows(const RowPlan& plan, Lines& out) {
  const recall_detail::RecordIndex& index = plan.index;
  for (size_t row = 0; row < index.rows.size() && !out.full(); ++row) {
    const RecordRow& r = *index.rows[row];
    const int64_t s = r.step_key;
    std::string mark;
    if (r.ok && !r.ok->is_null()) mark = json::truthy(*r.ok) ? " [ok]" : " [FAILED]";
    std::string_view subject = !r.cmd.empty() ? r.cmd : !r.path.empty() ? r.path : r.tool;
    const Record::Field ev = r.rec->field(Record::kEv);
    const std::string ev_text = ev.is_text() ? std::string(ev.text)
                                : ev.found   ? json::py_str(*ev.json)
                                             : "None";
    const int64_t* sup = index.superseded(s);
    out.push("[step " + std::to_string(s) + "] " + ev_text + ": " +
             head_tail(subject, kSubjectCap) + mark +
             (!sup ? std::string() : " [later modified at step " + std::to_string(*sup) + "]"));
    if (index.body_len[row] > 0) {
      if (!plan.shown(row)) {
        out.push("    → (output identical to step " + std::to_string(*plan.same_as[row]) + ")");
      } else if (out.full()) {
        out.push({});
      } else {
        std::string_view added = r.new_, result = r.result;
        std::string_view body = !added.empty() ? added : !result.empty() ? result : r.old;
        const int64_t cap = plan.caps.of(s);
        const std::string clip =
            added.empty() && !result.empty() ? head_tail(body, cap) : cut(body, cap);
        out.push("    → " + text::replace(clip, "\n", "\n      "));
      }
    }
    if (index.obs_line[row]) {
      out.push(out.full() ? std::string()
                          : "    ✗ " + text::replace(head_tail(r.obs, kObsCap), "\n", " "));
    }
  }
}

// Question-matched lines: the best kLinesTotal by count, later lines first among equal
// counts, wherever they stand (those past the budget still take their places). Rows
// are visited by the most terms a line of theirs can hold, then from the last, until no
// row left can place a line among the best. The candidates found, unsorted.
std::vector<Candidate> question_lines(const ResonanceState& st, const RowPlan& plan,
                                      const std::vector<std::string>& mterms) {
  std::vector<Candidate> candidates;
  if (mterms.empty()) return candidates;
  const recall_detail::RecordIndex& index = plan.index;
  const size_t n = index.rows.size();
  std::vector<std::pair<uint32_t, uint32_t>> rows =
      recall_detail::resonance_base(st.index)->rows_with_terms(mterms);
  std::sort(rows.begin(), rows.end(), std::greater<>());
  // The output line of each row's header.
  std::vector<uint32_t> header_line(n);
  uint32_t line = 1;
  for (size_t row = 0; row < n; ++row) {
    header_line[row] = line;
    line += 1 + (index.body_len[row] > 0) + (index.obs_line[row] != 0);
  }
  using Key = std::pair<size_t, size_t>;  // (count, index)
  std::vector<Key> best;                  // the kLinesTotal best so far, best first
  const RowLines row_lines{mterms, &candidates};
  for (const auto& [bound, row] : rows) {
    const size_t body_line = header_line[row] + 1;
    if (best.size() == kLinesTotal && best.back() > Key(bound, body_line)) break;
    const RecordRow& r = *index.rows[row];
    const int64_t cap = plan.caps.of(r.step_key);
    if (!plan.shown(row) || static_cast<int64_t>(index.body_len[row]) <= cap) continue;
    const size_t had = candidates.size();
    row_lines.add(r, cap, body_line);
    for (size_t i = had; i < candidates.size(); ++i) {
      const Key k(candidates[i].count, candidates[i].index);
      best.insert(std::upper_bound(best.begin(), best.end(), k, std::greater<>()), k);
      if (best.size() > kLinesTotal) best.pop_back();
    }
  }
  return candidates;
}

// The best kLinesTotal candidates appended to their bodies' lines, grouped per body.
void append_question_lines(std::vector<Candidate> candidates, Lines& out) {
  if (candidates.empty()) return;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     if (a.count != b.count) return a.count > b.count;
                     return a.index > b.index;
                   });
  std::vector<std::pair<size_t, std::vector<std::string>>> groups;
  std::unordered_map<size_t, size_t> group_of;
  for (size_t i = 0; i < candidates.size() && i < kLinesTotal; ++i) {
    auto [it, fresh] = group_of.emplace(candidates[i].index, groups.size());
    if (fresh) groups.emplace_back(candidates[i].index, std::vector<std::string>{});
    groups[it->second].second.push_back(std::move(candidates[i].line));
  }
  for (const auto& [index, texts] : groups)
    out.append(index, "\n      ⋯ query-matched lines: " + text::join(texts, " | "));
}

}  // namespace

std::string render_resonance(const ResonanceState& st, std::string_view q,
                             const ResonanceOptions& opts) {
  if (st.events.empty()) return {};
  Lines out(opts.budget_chars);
  out.push(std::string("## Resonance profile of the record (every step with content, resonant "
                       "peaks in extra depth; edits later superseded are branch-labelled") +
           (opts.entropy_dedup ? "; repeated outputs shown once" : "") + "):");
  const RowPlan plan(st, opts);
  render_rows(plan, out);
  append_question_lines(question_lines(st, plan, match_terms(q)), out);
  return cut(out.joined(), opts.budget_chars);
}

std::string resonant_record(std::string_view mem_dir, std::string_view q,
                            const ResonanceOptions& opts) {
  return render_resonance(recall_detail::resonance_values(mem_dir, q, opts), q, opts);
}

}  // namespace ostrel::eventbook
