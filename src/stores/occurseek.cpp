#include "stores/occurseek.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/digest.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"

namespace ostrel::occurseek {

namespace {

constexpr size_t kBodyChars = 700;
constexpr size_t kSigChars = 200;

// Python's built-in sum() over floats: Neumaier's compensated summation.
struct CompensatedSum {
  double s = 0.0;
  double c = 0.0;
  void add(double x) {
    double t = s + x;
    // Both sides are computed and one is selected, so the loop stays branch-free.
    double a = (s - t) + x;
    double b = (x - t) + s;
    c += std::fabs(s) >= std::fabs(x) ? a : b;
    s = t;
  }
  double value() const { return (c != 0.0 && std::isfinite(c)) ? s + c : s; }
};

double norm_of(std::span<const double> v) {
  CompensatedSum sum;
  for (double x : v) sum.add(x * x);
  return std::sqrt(sum.value());
}

// Dot products of q with L rows at once, each summed in index order exactly as one
// CompensatedSum would: the rows' sums are independent, so interleaving them hides the
// latency of the sequential additions. L is even; lanes are pairs of rows.
#if defined(__SSE2__)
template <size_t L>
void dot_rows(const double* q, const double* const* rows, size_t m, double* out) {
  static_assert(L % 2 == 0);
  constexpr size_t P = L / 2;
  const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  __m128d s[P];
  __m128d c[P];
  for (size_t p = 0; p < P; ++p) {
    s[p] = _mm_setzero_pd();
    c[p] = _mm_setzero_pd();
  }
  for (size_t i = 0; i < m; ++i) {
    const __m128d qi = _mm_set1_pd(q[i]);
    for (size_t p = 0; p < P; ++p) {
      __m128d v = _mm_loadh_pd(_mm_load_sd(rows[2 * p] + i), rows[2 * p + 1] + i);
      __m128d x = _mm_mul_pd(qi, v);
      __m128d t = _mm_add_pd(s[p], x);
      __m128d a = _mm_add_pd(_mm_sub_pd(s[p], t), x);
      __m128d b = _mm_add_pd(_mm_sub_pd(x, t), s[p]);
      __m128d ge = _mm_cmpge_pd(_mm_and_pd(s[p], abs_mask), _mm_and_pd(x, abs_mask));
      c[p] = _mm_add_pd(c[p], _mm_or_pd(_mm_and_pd(ge, a), _mm_andnot_pd(ge, b)));
      s[p] = t;
    }
  }
  for (size_t p = 0; p < P; ++p) {
    double ss[2], cc[2];
    _mm_storeu_pd(ss, s[p]);
    _mm_storeu_pd(cc, c[p]);
    for (size_t k = 0; k < 2; ++k) out[2 * p + k] = CompensatedSum{ss[k], cc[k]}.value();
  }
}
#else
template <size_t L>
void dot_rows(const double* q, const double* const* rows, size_t m, double* out) {
  CompensatedSum sums[L];
  for (size_t i = 0; i < m; ++i) {
    const double qi = q[i];
    for (size_t l = 0; l < L; ++l) sums[l].add(qi * rows[l][i]);
  }
  for (size_t l = 0; l < L; ++l) out[l] = sums[l].value();
}
#endif

double dot_one(const double* q, const double* row, size_t m) {
  CompensatedSum sum;
  for (size_t i = 0; i < m; ++i) sum.add(q[i] * row[i]);
  return sum.value();
}

std::string text_form(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return json::py_str(v);
}

const Json* present(const Json& e, std::string_view key) {
  const Json* v = json::find(e, key);
  return v && json::truthy(*v) ? v : nullptr;
}

// Text form of a signature part: "None" when absent or null.
std::string sig_part(const Json& e, std::string_view key) {
  const Json* v = json::find(e, key);
  if (!v || v->is_null()) return "None";
  return text_form(*v);
}

// The UTF-8 encoding of text with every undecodable byte dropped, as encoding a Python
// string with errors="ignore" drops lone surrogates.
std::string encodable(std::string_view s) {
  if (text::is_valid_utf8(s)) return std::string(s);
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    char32_t c = text::next_cp(s, &pos);
    if (text::is_valid_utf8(s.substr(start, pos - start)))
      out.append(s.substr(start, pos - start));
    else if (c != U'\uFFFD')
      text::append_cp(&out, c);
  }
  return out;
}

// round(x, 5): the double nearest to the decimal rounding (ties to even) of x's exact
// value. Fast path when x * 1e5 is far from a half; otherwise exact decimal conversion.
double round5(double x) {
  double y = x * 1e5;
  if (std::fabs(y) < 2147483648.0) {
    double fl = std::floor(y);
    double frac = y - fl;
    if (std::fabs(frac - 0.5) > 1e-6) {
      double k = frac > 0.5 ? fl + 1.0 : fl;
      if (k == 0.0) return std::copysign(0.0, x);
      return k / 1e5;
    }
  }
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.5f", x);
  return std::strtod(buf, nullptr);
}

// A JSON array of numbers as doubles; nullopt for anything else.
std::optional<std::vector<double>> numeric_array(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<double> out;
  out.reserve(v.size());
  for (const Json& x : v) {
    if (!x.is_number()) return std::nullopt;
    out.push_back(x.get<double>());
  }
  return out;
}

void load_index(const std::string& path, EventIndex* index) {
  std::optional<std::string> data;
  try {
    data = fsx::read_file(path);
  } catch (const std::system_error&) {
    return;
  }
  if (!data) return;
  for (std::string_view line : text::split_records(*data)) {
    if (!text::is_valid_utf8(line)) continue;
    std::optional<Json> d = json::loads(line);
    if (!d || !d->is_object()) continue;
    const Json* s = json::find(*d, "sig");
    const Json* v = json::find(*d, "v");
    if (!s || !v || !s->is_string()) continue;
    std::optional<std::vector<double>> vec = numeric_array(*v);
    if (!vec) continue;
    index->put(s->get_ref<const std::string&>(), *vec);
  }
}

}  // namespace

std::optional<std::span<const double>> EventIndex::find(std::string_view sig) const {
  auto it = rows.find(sig);
  if (it == rows.end()) return std::nullopt;
  return std::span<const double>(values.data() + it->second.offset, it->second.len);
}

void EventIndex::put(std::string_view sig, std::span<const double> v) {
  Row row{values.size(), v.size(), norm_of(v)};
  values.insert(values.end(), v.begin(), v.end());
  auto it = rows.find(sig);
  if (it != rows.end())
    it->second = row;
  else
    rows.emplace(std::string(sig), row);
}

std::string event_text(const Json& e) {
  std::string act;
  for (std::string_view key : {"cmd", "path", "tool"}) {
    if (const Json* v = present(e, key)) {
      act = text_form(*v);
      break;
    }
  }
  std::string out;
  if (const Json* ev = present(e, "ev")) out = text_form(*ev);
  out += ' ';
  out += act;
  for (std::string_view key : {"new", "result", "old"}) {
    if (const Json* v = present(e, key)) {
      out += ' ';
      out += text::cp_head(text_form(*v), kBodyChars);
      break;
    }
  }
  return std::string(text::strip(out));
}

std::string sig(const Json& e) {
  std::string text = event_text(e);
  std::string signed_text = sig_part(e, "step") + "|" + sig_part(e, "ev") + "|" +
                            std::string(text::cp_head(text, kSigChars));
  return digest::sha1_hex(encodable(signed_text)).substr(0, 16);
}

std::string index_path(std::string_view mem_dir) {
  return pathx::join(mem_dir, "ledger-vec.jsonl");
}

EventIndex ensure_index(std::string_view mem_dir, const std::vector<Json>& events,
                        const EmbedFn& embed, const PassageFn& e5_passage, size_t batch) {
  const std::string path = index_path(mem_dir);
  EventIndex index;
  load_index(path, &index);

  std::vector<size_t> selected;
  std::vector<std::string> texts(events.size());
  index.sigs.reserve(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    texts[i] = event_text(events[i]);
    index.sigs.push_back(sig(events[i]));
    if (!texts[i].empty() && !index.rows.contains(index.sigs[i])) selected.push_back(i);
  }
  if (selected.empty() || !embed) return index;
  if (batch == 0) batch = 1;

  // Created now, so an index that cannot be written fails before any embedding. Each
  // slice is appended afresh: a rewrite of the file may come between two slices.
  { fsx::FileLock create(path, fsx::FileLock::kAppend); }
  for (size_t from = 0; from < selected.size(); from += batch) {
    const size_t to = std::min(selected.size(), from + batch);
    std::vector<std::string> passages;
    passages.reserve(to - from);
    for (size_t j = from; j < to; ++j) {
      passages.push_back(e5_passage ? e5_passage(texts[selected[j]]) : texts[selected[j]]);
    }
    std::optional<std::vector<std::vector<double>>> vecs = embed(passages);
    if (!vecs || vecs->empty()) break;
    std::string lines;
    const size_t pairs = std::min(to - from, vecs->size());
    for (size_t j = 0; j < pairs; ++j) {
      const Json& event = events[selected[from + j]];
      std::vector<double> v = (*vecs)[j];
      bool usable = true;
      for (double& x : v) {
        if (!std::isfinite(x)) {
          usable = false;
          break;
        }
        x = round5(x);
      }
      if (!usable) continue;
      const std::string& s = index.sigs[selected[from + j]];
      index.put(s, v);
      Json line = Json::object();
      line["sig"] = s;
      const Json* step = json::find(event, "step");
      line["step"] = step ? *step : Json(nullptr);
      line["v"] = Json(v);
      json::dump_to(&lines, line);
      lines += '\n';
    }
    fsx::append_lines(path, lines);
  }
  return index;
}

std::vector<size_t> semantic_events(std::span<const std::string> sigs, std::span<const double> qvec,
                                    const EventIndex& have, size_t k) {
  std::vector<size_t> out;
  if (qvec.empty() || k == 0) return out;
  double nq = norm_of(qvec);
  if (nq == 0.0) nq = 1.0;

  struct Scored {
    double score;
    size_t event;
  };
  std::vector<Scored> scored;
  scored.reserve(sigs.size());
  // Events with a usable vector, scored in groups of four that share one length.
  std::vector<std::pair<size_t, const EventIndex::Row*>> todo;
  todo.reserve(sigs.size());
  for (size_t i = 0; i < sigs.size(); ++i) {
    auto it = have.rows.find(sigs[i]);
    if (it == have.rows.end() || it->second.len == 0) continue;
    todo.emplace_back(i, &it->second);
  }
  auto score_of = [&](double dot, const EventIndex::Row& row) {
    double nv = row.norm == 0.0 ? 1.0 : row.norm;
    return dot / (nq * nv);
  };
  // Runs of up to eight events whose vectors share the common length go through the
  // interleaved kernel in groups of 8, 4 or 2; a lone event is summed alone.
  size_t i = 0;
  while (i < todo.size()) {
    const size_t m = std::min(qvec.size(), todo[i].second->len);
    size_t run = 1;
    while (run < 8 && i + run < todo.size() &&
           std::min(qvec.size(), todo[i + run].second->len) == m) {
      ++run;
    }
    const size_t lanes = run >= 8 ? 8 : run >= 4 ? 4 : run >= 2 ? 2 : 1;
    const double* rows[8];
    double dots[8];
    for (size_t l = 0; l < lanes; ++l) rows[l] = have.values.data() + todo[i + l].second->offset;
    switch (lanes) {
      case 8:
        dot_rows<8>(qvec.data(), rows, m, dots);
        break;
      case 4:
        dot_rows<4>(qvec.data(), rows, m, dots);
        break;
      case 2:
        dot_rows<2>(qvec.data(), rows, m, dots);
        break;
      default:
        dots[0] = dot_one(qvec.data(), rows[0], m);
        break;
    }
    for (size_t l = 0; l < lanes; ++l) {
      scored.push_back({score_of(dots[l], *todo[i + l].second), todo[i + l].first});
    }
    i += lanes;
  }
  // A NaN score (from a NaN component) sorts last instead of breaking the ordering.
  for (Scored& s : scored) {
    if (std::isnan(s.score)) s.score = -HUGE_VAL;
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  const size_t n = std::min(k, scored.size());
  out.reserve(n);
  for (size_t j = 0; j < n; ++j) out.push_back(scored[j].event);
  return out;
}

}  // namespace ostrel::occurseek
