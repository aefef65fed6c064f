// JSON text read as Python's json module reads it: the parser behind loads and
// loads_line.
#include <locale.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json.hpp"
#include "core/text.hpp"

namespace ostrel::json {
namespace {

// ---- Parser -------------------------------------------------------------------
// A recursive-descent reader of Python's JSON grammar that builds ordered_json
// directly; nlohmann's own parser is several times slower on short lines.

// The byte each one-letter escape stands for; 0 for \\u and for invalid escapes.
constexpr auto kUnescape = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

inline bool is_string_special(char c) {
  return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

// Members and elements of the containers under way, for the reader that sizes each
// container to its contents: a container is built once its size is known. Slots past
// the top are kept for reuse (their key strings keep their buffers).
struct Stacks {
  std::vector<std::pair<std::string, Json>> members;
  size_t members_top = 0;
  std::vector<Json> elements;
  size_t elements_top = 0;
};

// Sets a stack's top back to where a container began, whatever ends the container.
struct RestoreTop {
  size_t& top;
  const size_t base;
  ~RestoreTop() { top = base; }
};

// The sized reader leaves objects wider than this to the growing one, whose key index
// keeps duplicate detection linear.
constexpr size_t kSizedMembersMax = 64;

class Parser {
 public:
  // scratch and top_hint (size of the last top-level object) are kept across calls.
  // With stacks, every object and array is sized to its contents, and the top-level
  // object gets room for spare more members.
  Parser(std::string_view text, int max_depth, std::string* scratch, size_t* top_hint,
         Stacks* stacks = nullptr, size_t spare = 0)
      : max_depth_(max_depth),
        p_(text.data()),
        end_(text.data() + text.size()),
        scratch_(*scratch),
        top_hint_(*top_hint),
        stacks_(stacks),
        spare_(spare) {}

  // An object the sized reader leaves to the growing one was met.
  bool too_wide() const { return too_wide_; }

  bool parse_document(Json* out) {
    skip_ws();
    if (!parse_value(out, 0)) return false;
    skip_ws();
    return p_ == end_;
  }

  // parse_document for a document that must be an object, keeping only the members
  // named by keys; the others are read past without building their values.
  bool parse_members(std::span<const std::string_view> keys, Json* out) {
    skip_ws();
    if (p_ >= end_ || *p_ != '{') return false;
    *out = Json::object();
    // Room for the few members asked, so that the object is not moved as it fills.
    out->get_ref<Json::object_t&>().reserve(std::min<size_t>(keys.size(), 8));
    const bool ok = each_member([&](std::string_view key) {
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) return skip_value(1);
      const std::string name(key);  // the value's strings reuse the scratch buffer
      Json value;
      if (!parse_value(&value, 1)) return false;
      (*out)[name] = std::move(value);  // first position, last value
      return true;
    });
    skip_ws();
    return ok && p_ == end_;
  }

  // parse_document building nothing, for a document that must be an array: each
  // element's text, in order.
  bool scan_items(std::vector<std::string_view>* items) {
    skip_ws();
    if (p_ >= end_ || *p_ != '[' || max_depth_ < 1) return false;
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
    } else {
      for (bool done = false; !done;) {
        const char* from = p_;
        if (!skip_value(1)) return false;
        items->emplace_back(from, static_cast<size_t>(p_ - from));
        if (!next_item(']', &done)) return false;
      }
    }
    skip_ws();
    return p_ == end_;
  }

  // parse_members building nothing: raw[i] becomes the text of the last value of keys[i].
  bool scan_members(std::span<const std::string_view> keys, std::span<std::string_view> raw) {
    skip_ws();
    if (p_ >= end_ || *p_ != '{') return false;
    const bool ok = each_member([&](std::string_view key) {
      // The key may lie in the scratch buffer, which reading the value reuses.
      const auto at = std::find(keys.begin(), keys.end(), key);
      const char* from = p_;
      if (!skip_value(1)) return false;
      if (at != keys.end()) raw[static_cast<size_t>(at - keys.begin())] = {from, p_};
      return true;
    });
    skip_ws();
    return ok && p_ == end_;
  }

 private:
  // parse_value's acceptance, without the value.
  bool skip_value(int depth) {
    if (p_ >= end_) return false;
    const char open = *p_;
    if (open == '"') {
      std::string_view s;
      return parse_string(&s);
    }
    if (open != '{' && open != '[') {
      Json scalar;  // numbers and literals allocate nothing
      return parse_value(&scalar, depth);
    }
    if (depth + 1 > max_depth_) return false;
    if (open == '{') return each_member([&](std::string_view) { return skip_value(depth + 1); });
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (bool done = false; !done;) {
      if (!skip_value(depth + 1)) return false;
      if (!next_item(']', &done)) return false;
    }
    return true;
  }

  // At an object's '{': reads each member's key and hands it to read_value, which reads
  // the value; false when the object is malformed or read_value fails.
  template <class ReadValue>
  bool each_member(ReadValue&& read_value) {
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (bool done = false; !done;) {
      std::string_view key;
      if (!parse_key(&key) || !read_value(key)) return false;
      if (!next_item('}', &done)) return false;
    }
    return true;
  }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  bool parse_value(Json* out, int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{':
        return parse_object(out, depth + 1);
      case '[':
        return parse_array(out, depth + 1);
      case '"': {
        std::string_view s;
        if (!parse_string(&s)) return false;
        *out = s;
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        *out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        *out = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        *out = nullptr;
        return true;
      case 'N':
        if (!literal("NaN")) return false;
        *out = std::numeric_limits<double>::quiet_NaN();
        return true;
      case 'I':
        if (!literal("Infinity")) return false;
        *out = std::numeric_limits<double>::infinity();
        return true;
      case '-':
        if (end_ - p_ > 1 && p_[1] == 'I') {
          if (!literal("-Infinity")) return false;
          *out = -std::numeric_limits<double>::infinity();
          return true;
        }
        return parse_number(out);
      default:
        if (*p_ >= '0' && *p_ <= '9') return parse_number(out);
        return false;
    }
  }

  bool parse_object(Json* out, int depth) {
    if (depth > max_depth_) return false;
    if (stacks_) return parse_object_sized(out, depth);
    ++p_;  // '{'
    *out = Json::object();
    auto& obj = out->get_ref<Json::object_t&>();
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    // Lines of one file tend to hold objects of one size: start from the last one's.
    obj.reserve(depth == 1 && top_hint_ > 8 ? std::min<size_t>(top_hint_, 64) : 8);
    // Past kIndexFrom members an index replaces the linear search for repeated keys.
    uint64_t seen_bits = 0;
    std::unordered_map<std::string_view, size_t> index;
    while (true) {
      std::string_view key;
      if (!parse_key(&key)) return false;
      const uint64_t bit = key_bit(key);
      Json* existing = nullptr;
      if (!index.empty()) {
        auto it = index.find(key);
        if (it != index.end())
          existing = &(obj.begin() + static_cast<std::ptrdiff_t>(it->second))->second;
      } else if (seen_bits & bit) {
        for (auto& m : obj) {
          if (m.first == key) {
            existing = &m.second;
            break;
          }
        }
      }
      if (existing) {
        // First position, last value.
        Json value;
        if (!parse_value(&value, depth)) return false;
        *existing = std::move(value);
      } else {
        if (obj.size() == obj.capacity()) grow(&obj, &index);
        obj.emplace_back(key, nullptr);
        seen_bits |= bit;
        if (!index.empty() || obj.size() == kIndexFrom) reindex(obj, &index);
        if (!parse_value(&obj.back().second, depth)) return false;
      }
      skip_ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        if (depth == 1) top_hint_ = obj.size();
        return true;
      }
      return false;
    }
  }

  static constexpr size_t kIndexFrom = 16;

  // vector growth would copy every value (the const key makes the pair's move a copy),
  // so values are moved into a larger map by hand.
  static void grow(Json::object_t* obj, std::unordered_map<std::string_view, size_t>* index) {
    Json::object_t bigger;
    bigger.reserve(obj->capacity() * 2);
    for (auto& m : *obj) bigger.emplace_back(m.first, std::move(m.second));
    obj->swap(bigger);
    if (!index->empty()) reindex(*obj, index);
  }

  // Index of every key (views into obj, rebuilt whenever obj moves).
  static void reindex(const Json::object_t& obj,
                      std::unordered_map<std::string_view, size_t>* index) {
    if (index->size() + 1 == obj.size() && !index->empty()) {
      index->emplace(std::string_view(obj.back().first), obj.size() - 1);
      return;
    }
    index->clear();
    index->reserve(obj.capacity());
    for (size_t i = 0; i < obj.size(); ++i)
      index->emplace(std::string_view((obj.begin() + static_cast<std::ptrdiff_t>(i))->first), i);
  }

  // parse_object with the members gathered on the stack first, then moved into an
  // object of exactly their number (a key's bytes are copied before its value is read,
  // since the value's strings reuse the scratch buffer).
  bool parse_object_sized(Json* out, int depth) {
    auto& stack = stacks_->members;
    const size_t base = stacks_->members_top;
    RestoreTop restore{stacks_->members_top, base};
    uint64_t seen_bits = 0;
    const bool ok = each_member([&](std::string_view key) {
      const uint64_t bit = key_bit(key);
      size_t slot = stacks_->members_top;
      if (seen_bits & bit) {
        for (size_t i = base; i < stacks_->members_top; ++i) {
          if (stack[i].first == key) {
            slot = i;  // first position, last value
            break;
          }
        }
      }
      if (slot == stacks_->members_top) {
        if (slot - base == kSizedMembersMax) {
          too_wide_ = true;
          return false;
        }
        if (slot == stack.size()) {
          stack.emplace_back(std::string(key), nullptr);
        } else {
          stack[slot].first.assign(key);
        }
        ++stacks_->members_top;
        seen_bits |= bit;
      }
      Json value;
      if (!parse_value(&value, depth)) return false;
      stack[slot].second = std::move(value);
      return true;
    });
    if (!ok) return false;
    *out = Json::object();
    auto& obj = out->get_ref<Json::object_t&>();
    const size_t count = stacks_->members_top - base;
    obj.reserve(count + (depth == 1 ? spare_ : 0));
    for (size_t i = base; i < base + count; ++i)
      obj.emplace_back(std::move(stack[i].first), std::move(stack[i].second));
    return true;
  }

  bool parse_array_sized(Json* out, int depth) {
    ++p_;  // '['
    auto& stack = stacks_->elements;
    const size_t base = stacks_->elements_top;
    RestoreTop restore{stacks_->elements_top, base};
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
    } else {
      for (bool done = false; !done;) {
        Json value;
        if (!parse_value(&value, depth)) return false;
        if (stacks_->elements_top == stack.size()) {
          stack.push_back(std::move(value));
        } else {
          stack[stacks_->elements_top] = std::move(value);
        }
        ++stacks_->elements_top;
        if (!next_item(']', &done)) return false;
      }
    }
    *out = Json::array();
    auto& arr = out->get_ref<Json::array_t&>();
    arr.reserve(stacks_->elements_top - base);
    for (size_t i = base; i < stacks_->elements_top; ++i) arr.push_back(std::move(stack[i]));
    return true;
  }

  // A member's key and the colon after it; *key as parse_string leaves it.
  bool parse_key(std::string_view* key) {
    if (p_ >= end_ || *p_ != '"') return false;
    if (!parse_string(key)) return false;
    skip_ws();
    if (p_ >= end_ || *p_ != ':') return false;
    ++p_;
    skip_ws();
    return true;
  }

  // After a container's item: a comma and the next item, or the closing bracket (*done).
  bool next_item(char close, bool* done) {
    skip_ws();
    if (p_ >= end_) return false;
    if (*p_ == ',') {
      ++p_;
      skip_ws();
      return true;
    }
    if (*p_ != close) return false;
    ++p_;
    *done = true;
    return true;
  }

  // Repeated keys are rare: a key whose (length, first byte) bit is unset is new.
  static uint64_t key_bit(std::string_view key) {
    return uint64_t{1} << ((key.size() * 7 +
                            (key.empty() ? 0 : static_cast<unsigned char>(key[0]))) &
                           63);
  }

  bool parse_array(Json* out, int depth) {
    if (depth > max_depth_) return false;
    if (stacks_) return parse_array_sized(out, depth);
    ++p_;  // '['
    *out = Json::array();
    auto& arr = out->get_ref<Json::array_t&>();
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    while (true) {
      arr.emplace_back();
      if (!parse_value(&arr.back(), depth)) return false;
      skip_ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  static int hex_val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits at p, all before stop.
  static bool read_u4(const char* p, const char* stop, unsigned* v) {
    if (stop - p < 4) return false;
    unsigned r = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_val(p[i]);
      if (h < 0) return false;
      r = (r << 4) | static_cast<unsigned>(h);
    }
    *v = r;
    return true;
  }

  // At the opening quote. Control characters are refused as Python's strict mode does.
  // One pass copies and decodes into the scratch buffer (decoded text is never longer
  // than the raw text left), 16 bytes at a time between special bytes.
  // *s views the decoded text, valid until the next parse_string.
  bool parse_string(std::string_view* s) {
    const char* const end = end_;  // a local copy: the stores below may alias it
    const char* r = p_ + 1;
    const size_t room = static_cast<size_t>(end - r) + 16;
    if (scratch_.size() < room) scratch_.resize(room);
    char* const buf = scratch_.data();
    char* w = buf;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i ctl = _mm_set1_epi8(0x1F);
#endif
    while (true) {
#if defined(__SSE2__)
      if (end - r >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), x);
        __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                         _mm_cmpeq_epi8(_mm_max_epu8(x, ctl), ctl));  // x <= 0x1F
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (mask == 0) {
          r += 16;
          w += 16;
          continue;
        }
        unsigned n = static_cast<unsigned>(__builtin_ctz(mask));
        r += n;
        w += n;
      } else
#endif
      {
        while (r < end && !is_string_special(*r)) *w++ = *r++;
        if (r >= end) return false;
      }
      // r is at a special byte.
      if (*r == '"') {
        ++r;
        break;
      }
      if (*r != '\\' || end - r < 2) return false;  // control character or cut escape
      const char e = r[1];
      r += 2;
      const char plain = kUnescape[static_cast<unsigned char>(e)];
      if (plain != 0) {
        *w++ = plain;
        continue;
      }
      if (e != 'u') return false;
      unsigned u;
      if (!read_u4(r, end, &u)) return false;
      r += 4;
      char32_t cp = u;
      if (u >= 0xD800 && u <= 0xDBFF && end - r >= 6 && r[0] == '\\' && r[1] == 'u') {
        unsigned lo;
        if (!read_u4(r + 2, end, &lo)) return false;
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          r += 6;
        }
        // Otherwise a lone high surrogate; the next escape stands alone.
      }
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // lone surrogate: not UTF-8
      w += text::encode_cp(cp, w);
    }
    p_ = r;
    *s = std::string_view(buf, static_cast<size_t>(w - buf));
    return true;
  }

  bool parse_number(Json* out) {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ >= end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    bool is_float = false;
    if (p_ + 1 < end_ && *p_ == '.' && p_[1] >= '0' && p_[1] <= '9') {
      is_float = true;
      p_ += 2;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      const char* q = p_ + 1;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (q < end_ && *q >= '0' && *q <= '9') {
        while (q < end_ && *q >= '0' && *q <= '9') ++q;
        is_float = true;
        p_ = q;
      }
      // Otherwise the number ends before the 'e' and the caller sees extra data.
    }
    if (!is_float) {
      if (*start == '-') {
        int64_t v;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          *out = v;
          return true;
        }
      } else {
        uint64_t v;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            *out = static_cast<int64_t>(v);
          } else {
            *out = v;
          }
          return true;
        }
      }
      // Too large for 64 bits: kept as the nearest double.
    }
    double d;
    auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      d = out_of_range_value(start, p_);
    } else if (r.ec != std::errc() || r.ptr != p_) {
      return false;
    }
    *out = d;
    return true;
  }

  // from_chars leaves the value unset on overflow and underflow; Python gives
  // +-inf or +-0.0 (or a subnormal), which strtod in the C locale reproduces.
  static double out_of_range_value(const char* start, const char* stop) {
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    std::string tmp(start, stop);
    return strtod_l(tmp.c_str(), nullptr, c_locale);
  }

  const int max_depth_;
  const char* p_;
  const char* end_;
  std::string& scratch_;
  size_t& top_hint_;
  Stacks* const stacks_;
  const size_t spare_;
  bool too_wide_ = false;
};

}  // namespace

namespace {

// Reused by every parse on this thread; the readers never re-enter themselves.
thread_local std::string tl_scratch;
thread_local size_t tl_top_hint = 0;

// Gives back what an unusually large document needed.
void trim_scratch() {
  if (tl_scratch.size() > (1u << 20)) std::string().swap(tl_scratch);
}

}  // namespace

std::optional<Json> loads(std::string_view text, int max_depth) {
  Json v;
  Parser parser(text, max_depth, &tl_scratch, &tl_top_hint);
  const bool ok = parser.parse_document(&v);
  trim_scratch();
  if (!ok) return std::nullopt;
  return v;
}

std::optional<Json> loads_members(std::string_view line, std::span<const std::string_view> keys,
                                  int max_depth) {
  Json v;
  Parser parser(line, max_depth, &tl_scratch, &tl_top_hint);
  const bool ok = parser.parse_members(keys, &v);
  trim_scratch();
  if (!ok) return std::nullopt;
  return v;
}

bool members_text(std::string_view text, std::span<const std::string_view> keys,
                  std::span<std::string_view> raw, int max_depth) {
  std::fill(raw.begin(), raw.end(), std::string_view());
  Parser parser(text, max_depth, &tl_scratch, &tl_top_hint);
  const bool ok = parser.scan_members(keys, raw);
  trim_scratch();
  return ok;
}

bool items_text(std::string_view text, std::vector<std::string_view>* items, int max_depth) {
  items->clear();
  Parser parser(text, max_depth, &tl_scratch, &tl_top_hint);
  const bool ok = parser.scan_items(items);
  trim_scratch();
  if (!ok) items->clear();
  return ok;
}

std::optional<std::string_view> plain_string(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || raw.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  return raw.substr(1, raw.size() - 2);
}

std::optional<Json> loads_line(std::string_view line, size_t spare_members, int max_depth) {
  thread_local Stacks stacks;
  Json v;
  Parser parser(line, max_depth, &tl_scratch, &tl_top_hint, &stacks, spare_members);
  bool ok = parser.parse_document(&v);
  if (!ok && parser.too_wide()) {
    Parser growing(line, max_depth, &tl_scratch, &tl_top_hint);
    ok = growing.parse_document(&v);
    if (ok && v.is_object() && spare_members > 0) {
      auto& obj = v.get_ref<Json::object_t&>();
      if (obj.capacity() < obj.size() + spare_members) {
        Json::object_t sized;
        sized.reserve(obj.size() + spare_members);
        for (auto& m : obj) sized.emplace_back(m.first, std::move(m.second));
        obj.swap(sized);
      }
    }
  }
  trim_scratch();
  if (stacks.members.size() > 4096) decltype(stacks.members)().swap(stacks.members);
  if (stacks.elements.size() > 4096) decltype(stacks.elements)().swap(stacks.elements);
  if (!ok) return std::nullopt;
  return v;
}

}  // namespace ostrel::json
