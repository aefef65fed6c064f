// The MemoryEntry record, the constant tables, and text and vector similarity.
#include "scoring/scoring.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/json.hpp"
#include "core/parallel.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace ostrel::scoring {
namespace {

double table_value(std::span<const NamedValue> table, std::string_view name, double fallback) {
  for (const NamedValue& nv : table) {
    if (nv.name == name) return nv.value;
  }
  return fallback;
}

// Python's float sum(): Neumaier's compensated summation, terms in order.
class CompensatedSum {
 public:
  void add(double x) {
    double t = sum_ + x;
    if (std::fabs(sum_) >= std::fabs(x)) {
      comp_ += (sum_ - t) + x;
    } else {
      comp_ += (x - t) + sum_;
    }
    sum_ = t;
  }
  double result() const {
    // Adding a zero or non-finite compensation would lose a -0.0 or turn inf into NaN.
    if (comp_ != 0.0 && std::isfinite(comp_)) return sum_ + comp_;
    return sum_;
  }

 private:
  double sum_ = 0.0;
  double comp_ = 0.0;
};

template <typename T>
double cosine_of(std::span<const T> a, std::span<const T> b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return 0.0;
  CompensatedSum dot, sa, sb;
  for (size_t i = 0; i < a.size(); ++i) {
    dot.add(static_cast<double>(a[i]) * static_cast<double>(b[i]));
  }
  for (T x : a) sa.add(static_cast<double>(x) * static_cast<double>(x));
  for (T x : b) sb.add(static_cast<double>(x) * static_cast<double>(x));
  double na = std::sqrt(sa.result());
  double nb = std::sqrt(sb.result());
  if (na == 0.0 || nb == 0.0) return 0.0;
  return dot.result() / (na * nb);
}

double norm_of(const float* v, size_t n) {
  CompensatedSum s;
  for (size_t i = 0; i < n; ++i) s.add(static_cast<double>(v[i]) * static_cast<double>(v[i]));
  return std::sqrt(s.result());
}

// Dot product for the bulk path, in float32 as a float32 matrix product is: sixteen
// lanes in four vectors so that the loop runs in SIMD registers; the order is fixed, so
// results are reproducible.
typedef float Lanes4 __attribute__((vector_size(16)));

Lanes4 load4(const float* p) {
  Lanes4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

double dot_lanes(const float* a, const float* b, size_t n) {
  Lanes4 acc0 = {0, 0, 0, 0}, acc1 = acc0, acc2 = acc0, acc3 = acc0;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    acc0 += load4(a + i) * load4(b + i);
    acc1 += load4(a + i + 4) * load4(b + i + 4);
    acc2 += load4(a + i + 8) * load4(b + i + 8);
    acc3 += load4(a + i + 12) * load4(b + i + 12);
  }
  Lanes4 acc = (acc0 + acc1) + (acc2 + acc3);
  double sum = (static_cast<double>(acc[0]) + acc[1]) + (static_cast<double>(acc[2]) + acc[3]);
  for (; i < n; ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return sum;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

const Regex& file_ref_re() {
  // Matches what (?:(?:[\w.@~-]+/)+[\w.@-]+\.[\w-]{1,12}|\b[\w-]+\.(?:ext)\b) matches,
  // looking at each character a bounded number of times. A path is tried only where its
  // chain of segments starts (if it fails there, it fails at every later point of the
  // chain too) and walks forward, one segment at a time and without keeping a way back,
  // to the last segment that a file name follows. A bare name that fails fails at every
  // point of its [\w-] run, which (*SKIP) passes over.
  static const Regex re = [] {
    const std::string name = R"([\w.@-]+\.[\w-])";  // a file name starts here
    const std::string walk =
        R"((?>(?:[\w.@~-]++/(?!)" + name + R"())*+[\w.@~-]++/(?=)" + name + "))";
    return Regex(R"((?:(?<![\w.@~-])(?<![\w.@~-]/))" + walk + walk + R"(*+[\w.@-]+\.[\w-]{1,12}|)" +
                 R"(\b[\w-]++(*SKIP)\.(?:)" + std::string(CODE_EXT) + R"()\b))");
  }();
  return re;
}

double type_prior(std::string_view type) { return table_value(TYPE_PRIOR, type, 0.5); }

double type_halflife_days(std::string_view type) {
  return table_value(TYPE_HALFLIFE_DAYS, type, SALIENCE_HALFLIFE_DAYS);
}

Json clean_entry(const Json& e) {
  if (!e.is_object()) throw std::invalid_argument("clean_entry: entry is not an object");
  Json out = Json::object();
  for (std::string_view key : PERSIST_FIELDS) {
    auto it = e.find(key);
    if (it != e.end()) out[std::string(key)] = *it;
  }
  return out;
}

std::string norm_text(std::string_view s) {
  std::string low = text::lower(s);
  std::string out;
  out.reserve(low.size());
  size_t i = 0;
  while (i < low.size()) {
    if (!ascii_alnum(low[i])) {
      ++i;
      continue;
    }
    if (!out.empty()) out.push_back(' ');
    while (i < low.size() && ascii_alnum(low[i])) out.push_back(low[i++]);
  }
  return out;
}

std::set<std::string> tokens(std::string_view t) {
  // Each alphanumeric character is lower-cased on its own; everything else separates.
  std::set<std::string> out;
  std::string word;
  size_t word_cps = 0;
  auto flush = [&] {
    if (word_cps > 2) out.insert(word);
    word.clear();
    word_cps = 0;
  };
  size_t pos = 0;
  while (pos < t.size()) {
    size_t start = pos;
    char32_t c = text::next_cp(t, &pos);
    if (c < 0x80) {
      char ch = static_cast<char>(c);
      if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
        word.push_back(ch);
        ++word_cps;
      } else if (ch >= 'A' && ch <= 'Z') {
        word.push_back(static_cast<char>(ch - 'A' + 'a'));
        ++word_cps;
      } else {
        flush();
      }
      continue;
    }
    if (!text::is_alnum(c)) {
      flush();
      continue;
    }
    // A lower-cased character may be several code points, some of them white space or
    // not alphanumeric; only white space splits what was built.
    std::string low = text::lower(t.substr(start, pos - start));
    size_t lp = 0;
    while (lp < low.size()) {
      size_t ls = lp;
      char32_t lc = text::next_cp(low, &lp);
      if (text::is_space(lc)) {
        flush();
      } else {
        word.append(low, ls, lp - ls);
        ++word_cps;
      }
    }
  }
  flush();
  return out;
}

double text_sim(std::string_view a, std::string_view b) {
  std::set<std::string> ta = tokens(a);
  std::set<std::string> tb = tokens(b);
  if (ta.empty() || tb.empty()) return 0.0;
  size_t both = 0;
  auto ia = ta.begin();
  auto ib = tb.begin();
  while (ia != ta.end() && ib != tb.end()) {
    if (*ia < *ib) {
      ++ia;
    } else if (*ib < *ia) {
      ++ib;
    } else {
      ++both;
      ++ia;
      ++ib;
    }
  }
  size_t either = ta.size() + tb.size() - both;
  return static_cast<double>(both) / static_cast<double>(either);
}

double cosine(std::span<const double> a, std::span<const double> b) { return cosine_of(a, b); }
double cosine(std::span<const float> a, std::span<const float> b) { return cosine_of(a, b); }

double dot_f32(std::span<const float> a, std::span<const float> b) {
  return dot_lanes(a.data(), b.data(), std::min(a.size(), b.size()));
}

CosineMatrix::CosineMatrix(std::vector<float> data, size_t dim)
    : data_(std::move(data)), dim_(dim) {
  if (dim_ == 0 || data_.size() % dim_ != 0) {
    throw std::invalid_argument("CosineMatrix: data is not a whole number of rows");
  }
  size_t n = rows();
  inv_norm_.resize(n);
  for (size_t r = 0; r < n; ++r) {
    double norm = norm_of(data_.data() + r * dim_, dim_);
    inv_norm_[r] = norm == 0.0 ? 0.0 : 1.0 / norm;
  }
}

std::vector<double> CosineMatrix::similarities(std::span<const float> query) const {
  size_t n = rows();
  std::vector<double> out(n, 0.0);
  if (query.size() != dim_) return out;
  double qnorm = norm_of(query.data(), dim_);
  if (qnorm == 0.0) return out;
  const double inv_q = 1.0 / qnorm;
  auto run = [&](size_t lo, size_t hi) {
    for (size_t r = lo; r < hi; ++r) {
      if (inv_norm_[r] == 0.0) continue;
      out[r] = dot_lanes(data_.data() + r * dim_, query.data(), dim_) * inv_norm_[r] * inv_q;
    }
  };
  // A large matrix is more than one core can stream within a prompt's time: split the
  // rows over a few threads. Each row's result does not depend on the split.
  constexpr size_t kParallelFloats = size_t{1} << 22;
  constexpr unsigned kMaxThreads = 4;
  unsigned threads = 1;
  if (n * dim_ >= kParallelFloats) {
    threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
  }
  parallel::split(n, threads, run);
  return out;
}

}  // namespace ostrel::scoring
