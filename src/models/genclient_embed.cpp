// The HTTP client of the model servers: embeddings (read straight from the reply where
// it can be) and rerank, and the text shaping of the embedding model.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "models/genclient.hpp"
#include "models/genclient_internal.hpp"

namespace ostrel::genclient {

namespace {

// POSTs a JSON body; the reply body of a 2xx answer when it is valid UTF-8, else nullopt.
std::optional<std::string> post_for_text(const std::string& url, std::string body,
                                         double timeout_sec) {
  if (!(timeout_sec > 0)) return std::nullopt;
  http::Request req = detail::json_post(url, std::move(body), timeout_sec);
  req.follow_redirects = true;
  http::Response resp = http::perform(req);
  if (!resp.ok()) return std::nullopt;
  if (!text::is_valid_utf8(resp.body)) return std::nullopt;
  return std::move(resp.body);
}

// post_for_text's reply parsed as JSON.
std::optional<Json> post_json(const std::string& url, std::string body, double timeout_sec) {
  std::optional<std::string> reply = post_for_text(url, std::move(body), timeout_sec);
  if (!reply) return std::nullopt;
  return json::loads(*reply);
}

// Reads embedding vectors straight from an embeddings reply (see scan_embeddings).
// Every method returns false at the first thing it does not handle; the caller then
// leaves the reply to the full JSON reader, so this reader never decides a failure.
// Token boundaries and number conversion follow json::loads exactly.
class EmbeddingScanner {
 public:
  explicit EmbeddingScanner(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  bool read(std::vector<std::vector<double>>* out) {
    skip_ws();
    if (!consume('{')) return false;
    skip_ws();
    bool have_data = false;
    do {
      std::string_view key;
      if (!member_key(&key)) return false;
      if (key == "data") {
        if (have_data) return false;  // the last one would count
        have_data = true;
        if (!data(out)) return false;
      } else if (!skip_value(0)) {
        return false;
      }
    } while (next_member('}'));
    if (!closed_) return false;
    skip_ws();
    return have_data && p_ == end_;
  }

 private:
  // Nesting of skipped values beyond this is left to the full reader.
  static constexpr int kMaxSkipDepth = 32;

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool consume(char c) {
    if (p_ >= end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // After a member or element: true at ',' (and the white space after it); false at
  // close, with closed_ set, or at anything else with closed_ clear.
  bool next_member(char close) {
    skip_ws();
    closed_ = false;
    if (p_ < end_ && *p_ == ',') {
      ++p_;
      skip_ws();
      return true;
    }
    if (p_ < end_ && *p_ == close) {
      ++p_;
      closed_ = true;
    }
    return false;
  }

  // A key and its ':' (white space after the '{' or ',' already skipped). Keys with
  // escapes could spell "data" in another way: not handled.
  bool member_key(std::string_view* key) {
    if (!consume('"')) return false;
    const char* start = p_;
    while (p_ < end_ && *p_ != '"') {
      if (*p_ == '\\' || static_cast<unsigned char>(*p_) < 0x20) return false;
      ++p_;
    }
    if (p_ >= end_) return false;
    *key = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    skip_ws();
    if (!consume(':')) return false;
    skip_ws();
    return true;
  }

  // A string value as json::loads accepts it (lone surrogate escapes included).
  bool skip_string() {
    ++p_;  // '"'
    while (p_ < end_) {
      const char c = *p_++;
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') continue;
      if (p_ >= end_) return false;
      const char e = *p_++;
      if (e == 'u') {
        if (end_ - p_ < 4) return false;
        for (int i = 0; i < 4; ++i, ++p_) {
          const char h = *p_;
          if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F')))
            return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // A number as json::loads delimits it (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?),
  // converted as json::loads + get<double>() convert it. The bulk goes without
  // from_chars: integers of up to 18 digits (exact in int64, and "-0" is 0.0 as for
  // json::loads' integer), and Clinger's exact case of decimals, where a mantissa of
  // at most 2^53 and a power of ten up to 1e22 are both exact doubles, so one
  // multiplication or division rounds once, to the double from_chars gives. Leaves p_
  // alone and returns false for longer integers, values out of range and anything
  // that is not a number of that form.
  [[gnu::always_inline]] bool plain_number(double* out) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* q = p_;
    const bool neg = q < end_ && *q == '-';
    q += neg;
    if (q >= end_ || !is_digit(*q)) return false;
    uint64_t m = 0;
    int digits = 0;
    if (*q == '0') {
      ++q;
      digits = 1;
    } else {
      for (; q < end_ && is_digit(*q); ++q, ++digits) m = m * 10 + static_cast<uint64_t>(*q - '0');
    }
    bool is_float = false;
    int exp10 = 0;
    if (q < end_ && *q == '.') {
      if (q + 1 >= end_ || !is_digit(q[1])) return false;
      is_float = true;
      for (++q; q < end_ && is_digit(*q); ++q, ++digits, --exp10)
        m = m * 10 + static_cast<uint64_t>(*q - '0');
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      ++q;
      const bool exp_neg = q < end_ && *q == '-';
      if (q < end_ && (*q == '-' || *q == '+')) ++q;
      if (q >= end_ || !is_digit(*q)) return false;
      is_float = true;
      int x = 0;
      for (; q < end_ && is_digit(*q); ++q) {
        x = x * 10 + (*q - '0');
        if (x > 1000) return false;
      }
      exp10 += exp_neg ? -x : x;
    }
    if (!is_float) {
      if (digits > 18) return false;
      const int64_t v = static_cast<int64_t>(m);
      *out = static_cast<double>(neg ? -v : v);
    } else if (digits <= 18 && m <= (uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) {
      double d = static_cast<double>(m);
      d = exp10 < 0 ? d / kPow10[-exp10] : d * kPow10[exp10];
      *out = neg ? -d : d;
    } else {
      auto r = std::from_chars(p_, q, *out);
      if (r.ec != std::errc() || r.ptr != q) return false;
    }
    p_ = q;
    return true;
  }

  // The rare scalars (NaN, Infinity, long integers, numbers out of range, true, null)
  // are json::loads' own business: read by it on the text up to the next separator.
  // When that text is one value, the full reader reads the same value there.
  std::optional<Json> scalar() {
    const char* start = p_;
    while (p_ < end_ && *p_ != ',' && *p_ != ']' && *p_ != '}' && *p_ != ' ' && *p_ != '\n' &&
           *p_ != '\r' && *p_ != '\t')
      ++p_;
    if (p_ == start) return std::nullopt;
    return json::loads(std::string_view(start, static_cast<size_t>(p_ - start)));
  }

  // A vector element plain_number left, as a double the way get<double>() gives it.
  bool rare_number(double* out) {
    std::optional<Json> v = scalar();
    if (!v || !v->is_number()) return false;
    *out = v->get<double>();
    return true;
  }

  bool vector(std::vector<double>* vec) {
    if (!consume('[')) return false;
    skip_ws();
    if (consume(']')) return true;
    vec->reserve(size_hint_);
    while (true) {
      double d;
      if (!plain_number(&d) && !rare_number(&d)) return false;
      vec->push_back(d);
      if (p_ + 1 < end_ && p_[0] == ',' && p_[1] == ' ') {  // the usual separator, first
        p_ += 2;
        if (p_ < end_ && *p_ <= ' ') skip_ws();
        continue;
      }
      if (!next_member(']')) break;
    }
    size_hint_ = vec->size();
    return closed_;
  }

  bool item(std::vector<double>* vec) {
    if (!consume('{')) return false;
    skip_ws();
    bool have_embedding = false;
    do {
      std::string_view key;
      if (!member_key(&key)) return false;
      if (key == "embedding") {
        if (have_embedding) return false;
        have_embedding = true;
        if (!vector(vec)) return false;
      } else if (!skip_value(0)) {
        return false;
      }
    } while (next_member('}'));
    return closed_ && have_embedding;
  }

  bool data(std::vector<std::vector<double>>* out) {
    if (!consume('[')) return false;
    skip_ws();
    if (consume(']')) return true;
    do {
      out->emplace_back();
      if (!item(&out->back())) return false;
    } while (next_member(']'));
    return closed_;
  }

  // Any JSON value json::loads accepts, not kept.
  bool skip_value(int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '"':
        return skip_string();
      case '{':
      case '[': {
        if (depth >= kMaxSkipDepth) return false;
        const char close = *p_ == '{' ? '}' : ']';
        ++p_;
        skip_ws();
        if (consume(close)) return true;
        do {
          if (close == '}') {
            if (p_ >= end_ || *p_ != '"' || !skip_string()) return false;
            skip_ws();
            if (!consume(':')) return false;
            skip_ws();
          }
          if (!skip_value(depth + 1)) return false;
        } while (next_member(close));
        return closed_;
      }
      default: {
        double ignored;
        return plain_number(&ignored) || scalar().has_value();
      }
    }
  }

  const char* p_;
  const char* end_;
  bool closed_ = false;
  size_t size_hint_ = 0;
};

}  // namespace

std::optional<std::vector<std::vector<double>>> llm_embed(std::string_view url,
                                                          const std::vector<std::string>& texts) {
  try {
    Json body = Json::object();
    body["input"] = texts;
    std::optional<std::string> reply =
        post_for_text(std::string(detail::strip_trailing_slashes(url)) + "/v1/embeddings",
                      json::dumps(body, json::Ascii::kEscape), kEmbedTimeoutSec);
    if (!reply) return std::nullopt;
    // Replies run to hundreds of kilobytes of numbers: a JSON tree would cost more than
    // the exchange itself.
    if (auto vecs = scan_embeddings(*reply)) return vecs;
    std::optional<Json> parsed = json::loads(*reply);
    if (!parsed) return std::nullopt;
    return embeddings_from_json(*parsed);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::vector<double>>> embeddings_from_json(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const Json* data = json::find(reply, "data");
  if (!data || !data->is_array()) return std::nullopt;
  std::vector<std::vector<double>> out;
  out.reserve(data->size());
  for (const Json& item : *data) {
    if (!item.is_object()) return std::nullopt;
    const Json* emb = json::find(item, "embedding");
    if (!emb || !emb->is_array()) return std::nullopt;
    std::vector<double> vec;
    vec.reserve(emb->size());
    for (const Json& x : *emb) {
      if (!x.is_number()) return std::nullopt;
      vec.push_back(x.get<double>());
    }
    out.push_back(std::move(vec));
  }
  return out;
}

std::optional<std::vector<std::vector<double>>> scan_embeddings(std::string_view body) {
  std::vector<std::vector<double>> out;
  if (!EmbeddingScanner(body).read(&out)) return std::nullopt;
  return out;
}

std::vector<double> llm_rerank(std::string_view url,
                               const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return {};
  try {
    Json body = Json::object();
    body["query"] = pairs.front().first;
    Json docs = Json::array();
    for (const auto& p : pairs) docs.push_back(p.second);
    body["documents"] = std::move(docs);
    std::optional<Json> reply =
        post_json(std::string(detail::strip_trailing_slashes(url)) + "/v1/rerank",
                  json::dumps(body, json::Ascii::kEscape), kRerankTimeoutSec);
    if (!reply || !reply->is_object()) return {};
    const Json* results = json::find(*reply, "results");
    if (!results) return {};
    if (!results->is_array()) return {};
    struct Scored {
      double index;
      double score;
    };
    std::vector<Scored> scored;
    for (const Json& r : *results) {
      if (!r.is_object()) return {};
      const Json* idx = json::find(r, "index");
      double index = 0;
      if (idx) {
        if (!idx->is_number() && !idx->is_boolean()) return {};  // not comparable
        index = idx->is_boolean() ? (idx->get<bool>() ? 1 : 0) : idx->get<double>();
      }
      const Json* sc = json::find(r, "relevance_score");
      double score = 0.0;
      if (sc) {
        std::optional<double> f = json::py_float(*sc);
        if (!f) return {};
        score = *f;
      }
      scored.push_back({index, score});
    }
    if (scored.empty()) return {};
    std::stable_sort(scored.begin(), scored.end(),
                     [](const Scored& a, const Scored& b) { return a.index < b.index; });
    double lo = scored.front().score;
    double hi = scored.front().score;
    for (const Scored& s : scored) {
      lo = std::min(lo, s.score);
      hi = std::max(hi, s.score);
    }
    if (hi < -5.0 || hi - lo < 1e-6) return {};
    std::vector<double> out;
    out.reserve(scored.size());
    for (const Scored& s : scored) out.push_back((s.score - lo) / (hi - lo));
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

std::string e5_query(std::string_view t) {
  std::string out(EMBED_INSTRUCT);
  out.append(text::cp_head(t, kEmbedTextChars));
  return out;
}

std::string e5_passage(std::string_view t) {
  return std::string(text::cp_head(t, kEmbedTextChars));
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

}  // namespace ostrel::genclient
