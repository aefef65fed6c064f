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
constexpr int64_t kBody = 450;
constexpr int64_t kObsCap = 200;
constexpr size_t kMatchTerms = 12;
constexpr size_t kLineChars = 160;
constexpr size_t kLinesPerEvent = 2;
constexpr size_t kLinesTotal = 12;

bool is_edit(const Json& e) {
  std::string_view ev = recall_detail::str_field(e, "ev");
  return ev == "file_edit" || ev == "file_create";
}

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

struct Candidate {
  size_t count;
  size_t index;  // output line of the event's body
  std::string line;
};

// The output as lines; once the lines already written reach the budget, the rest can
// never show (later additions only lengthen earlier lines), so they are counted but not
// built.
class Lines {
 public:
  explicit Lines(int64_t budget) : budget_(budget) {}
  bool full() const { return budget_ >= 0 && chars_ >= static_cast<size_t>(budget_); }
  size_t size() const { return lines_.size(); }
  void push(std::string line) {
    if (full()) {
      lines_.emplace_back();
      return;
    }
    chars_ += text::cp_len(line) + (lines_.empty() ? 0 : 1);
    lines_.push_back(std::move(line));
  }
  std::string& at(size_t i) { return lines_[i]; }
  std::string joined() const { return text::join(lines_, "\n"); }

 private:
  int64_t budget_;
  size_t chars_ = 0;
  std::vector<std::string> lines_;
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

std::string render_resonance(const ResonanceState& st, std::string_view q,
                             const ResonanceOptions& opts) {
  if (st.events.empty()) return {};
  const StepActivation& act = st.act;
  const double threshold = peak_threshold(act);

  Lines out(opts.budget_chars);
  out.push(std::string("## Resonance profile of the record (every step with content, resonant "
                       "peaks in extra depth; edits later superseded are branch-labelled") +
           (opts.entropy_dedup ? "; repeated outputs shown once" : "") + "):");

  std::unordered_map<int64_t, int64_t> superseded_by;
  {
    std::unordered_map<std::string, int64_t> latest;
    for (const Json* e : st.events) {
      if (!is_edit(*e)) continue;
      std::string path = field_text(*e, "path");
      if (path.empty()) continue;
      const int64_t s = step_key(*e);
      auto [it, fresh] = latest.emplace(std::move(path), s);
      if (!fresh) {
        superseded_by[it->second] = s;
        it->second = s;
      }
    }
  }
  const std::vector<std::string> mterms = match_terms(q);

  // energy_budget: body caps as shares of the budget left over by the headers.
  std::unordered_map<int64_t, double> pos;
  double total = 0.0, spare = 0.0;
  if (opts.energy_budget) {
    for (const auto& [s, a] : act.entries()) pos[s] = std::max(0.0, a);
    for (const Json* e : st.events) {
      auto it = pos.find(step_key(*e));
      total += it == pos.end() ? 0.0 : it->second;
    }
    if (total == 0.0) total = 1.0;
    spare = std::max(0.0, static_cast<double>(opts.budget_chars) -
                              225.0 * static_cast<double>(st.events.size()) - 4000.0);
  }

  std::unordered_map<std::string, int64_t> first_with_digest;
  std::vector<Candidate> candidates;
  for (const Json* ep : st.events) {
    const Json& e = *ep;
    const int64_t s = step_key(e);
    const double sc = act.get(s);
    if (!out.full()) {
      const Json* ev = json::find(e, "ev");
      const Json* ok = json::find(e, "ok");
      std::string mark;
      if (ok && !ok->is_null()) mark = json::truthy(*ok) ? " [ok]" : " [FAILED]";
      auto sup = superseded_by.find(s);
      out.push("[step " + std::to_string(s) + "] " + (ev ? json::py_str(*ev) : "None") + ": " +
               head_tail(event_subject(e), kSubjectCap) + mark +
               (sup == superseded_by.end()
                    ? std::string()
                    : " [later modified at step " + std::to_string(sup->second) + "]"));
    } else {
      out.push({});
    }

    const std::string added = field_text(e, "new");
    const std::string result = field_text(e, "result");
    std::string body = !added.empty() ? added : !result.empty() ? result : field_text(e, "old");
    if (!body.empty()) {
      bool shown = true;
      if (opts.entropy_dedup) {
        auto [it, fresh] = first_with_digest.emplace(digest::sha1_hex(body), s);
        if (!fresh) {
          out.push("    → (output identical to step " + std::to_string(it->second) + ")");
          shown = false;
        }
      }
      if (shown) {
        int64_t cap;
        if (opts.energy_budget) {
          auto it = pos.find(s);
          const double p = it == pos.end() ? 0.0 : it->second;
          cap = static_cast<int64_t>(std::min(1600.0, 450.0 + p / total * spare));
        } else {
          cap = sc >= threshold && sc > 0 ? kPeakBody : kBody;
        }
        const bool output = added.empty() && !result.empty();
        const size_t body_len = text::cp_len(body);
        const bool long_body = static_cast<int64_t>(body_len) > cap;
        std::string clip;
        if (!out.full() || (long_body && !mterms.empty()))
          clip = output ? head_tail(body, cap) : cut(body, cap);
        if (long_body && !mterms.empty()) {
          std::vector<std::pair<size_t, std::string>> kept;
          for (const std::string& line : text::splitlines(body)) {
            const std::string low = text::lower(line);
            size_t count = 0;
            for (const std::string& t : mterms)
              if (low.find(t) != std::string::npos) ++count;
            if (count == 0) continue;
            std::string_view stripped = text::strip(line);
            if (stripped.empty()) continue;
            std::string head(text::cp_head(stripped, kLineChars));
            if (clip.find(head) != std::string::npos) continue;
            kept.emplace_back(count, std::move(head));
          }
          std::stable_sort(kept.begin(), kept.end(),
                           [](const auto& a, const auto& b) { return a.first > b.first; });
          for (size_t i = 0; i < kept.size() && i < kLinesPerEvent; ++i)
            candidates.push_back({kept[i].first, out.size(), std::move(kept[i].second)});
        }
        if (!out.full())
          out.push("    → " + text::replace(clip, "\n", "\n      "));
        else
          out.push({});
      }
    }
    const Json* ok = json::find(e, "ok");
    if (ok && ok->is_boolean() && !ok->get<bool>()) {
      std::string obs = field_text(e, "obs");
      if (!obs.empty())
        out.push(out.full() ? std::string()
                            : "    ✗ " + text::replace(head_tail(obs, kObsCap), "\n", " "));
    }
  }

  if (!candidates.empty()) {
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
      out.at(index) += "\n      ⋯ query-matched lines: " + text::join(texts, " | ");
  }
  return cut(out.joined(), opts.budget_chars);
}

std::string resonant_record(std::string_view mem_dir, std::string_view q,
                            const ResonanceOptions& opts) {
  return render_resonance(resonance_state(mem_dir, q, opts), q, opts);
}

}  // namespace ostrel::eventbook
