/*
 * Compiles a pattern once with PCRE2 and keeps its capture count and a name-to-number table, which
 * every Match it produces shares. Each search goes through run, which borrows this thread's match
 * data and JIT stack, retries without JIT when the JIT stack overflows, and copies the offsets
 * into a Match that views the subject without owning it. finditer, findall, sub and split all
 * drive run through for_each_match, which applies the empty-match rule. The template form of sub
 * parses its replacement once, then rebuilds each replacement from literal pieces and group texts.
 */
#include "core/regex.hpp"

#include <stdexcept>
#include <utility>

// Must be defined before pcre2.h is included; 8 selects the byte-oriented (UTF-8) API that every
// call here uses.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/text.hpp"

namespace ostrel {
namespace {

// Bounds that stop catastrophic backtracking long before a caller would notice a
// hang, yet leave room for ordinary patterns on long text.
constexpr uint32_t kMatchLimit = 10'000'000;
constexpr uint32_t kDepthLimit = 1'000'000;
// PCRE2 takes the heap limit in KiB, so this allows 64 MiB of backtracking memory per match.
constexpr uint32_t kHeapLimitKiB = 64 * 1024;
// Upper bound of each thread's JIT stack, 1 MiB; it starts at 32 KiB and grows on demand up to
// this.
constexpr size_t kJitStackMax = 1 << 20;

// Name-to-group-number pairs copied from PCRE2's name table; a linear scan is enough for the
// handful of names a pattern carries.
struct NameTable {
  std::vector<std::pair<std::string, int>> names;

  int number(std::string_view name) const {
    for (const auto& [n, num] : names) {
      if (n == name) return num;
    }
    // -1 for an unknown name, which matched() and group() turn into "not matched" and "".
    return -1;
  }
};

struct JitStackDeleter {
  void operator()(pcre2_jit_stack* s) const { pcre2_jit_stack_free(s); }
};

// One JIT stack per thread, handed to PCRE2 through the shared match context.
pcre2_jit_stack* thread_jit_stack(void*) {
  // Created on this thread's first match and freed when the thread ends; the callback ignores its
  // argument, so one Regex used from many threads gives each thread its own stack.
  thread_local std::unique_ptr<pcre2_jit_stack, JitStackDeleter> stack(
      pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr));
  return stack.get();  // null falls back to PCRE2's small machine-stack area
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};

// Per-thread match data, grown to the largest group count seen. The spans are copied
// out before the next match on the same thread.
pcre2_match_data* thread_match_data(uint32_t pairs) {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> md;
  // Reallocated only when too small: after a 6-pair pattern, a 3-pair pattern reuses the same
  // block, and run reads no more than its own pair count. A failed allocation leaves null, which
  // run reports as no match.
  if (!md || pcre2_get_ovector_count(md.get()) < pairs) {
    md.reset(pcre2_match_data_create(pairs, nullptr));
  }
  return md.get();
}

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  // A negative result (unknown code or short buffer) falls back to a numeric message.
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "regex error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Match keeps the table type-erased so the header need not declare NameTable; the cast holds
// because run is the only code that sets Match::names_, and it sets it from Impl::names.
const NameTable* names_of(const std::shared_ptr<const void>& p) {
  return static_cast<const NameTable*>(p.get());
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A parsed replacement template: literal text and group references, in order.
struct Piece {
  // Used only when group < 0; adjacent literal characters share one piece.
  std::string literal;
  int group = -1;  // >= 0: a group reference instead of literal text
};

}  // namespace

// Owns the compiled code and the match context, both freed in the destructor; names is shared so
// Matches can still look up names after the Regex is gone.
struct Regex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* mctx = nullptr;
  uint32_t captures = 0;
  std::shared_ptr<const NameTable> names;

  ~Impl() {
    if (mctx) pcre2_match_context_free(mctx);
    if (code) pcre2_code_free(code);
  }

  // Python's parse_template.
  std::vector<Piece> parse_template(std::string_view repl) const {
    std::vector<Piece> pieces;
    // Returns the literal to append to, opening a new piece only after a group reference: "a\1b"
    // parses to literal "a", group 1, literal "b".
    auto lit = [&pieces]() -> std::string& {
      if (pieces.empty() || pieces.back().group >= 0) pieces.emplace_back();
      return pieces.back().literal;
    };
    auto group_ref = [&](int g) {
      // Group 0 (the whole match) is allowed; a number above the capture count throws while
      // parsing, so sub throws even when the subject has no match.
      if (g < 0 || static_cast<uint32_t>(g) > captures)
        throw std::invalid_argument("invalid group reference " + std::to_string(g));
      Piece p;
      p.group = g;
      pieces.push_back(std::move(p));
    };
    size_t i = 0;
    while (i < repl.size()) {
      char c = repl[i++];
      if (c != '\\') {
        lit().push_back(c);
        continue;
      }
      if (i >= repl.size()) throw std::invalid_argument("bad escape (end of pattern)");
      char d = repl[i++];
      if (d == 'g') {
        if (i >= repl.size() || repl[i] != '<')
          throw std::invalid_argument("missing < in group reference");
        size_t close = repl.find('>', i + 1);
        if (close == std::string_view::npos)
          throw std::invalid_argument("missing > in group reference");
        // The text between "<" and ">", which is either all digits or a group name.
        std::string_view name = repl.substr(i + 1, close - i - 1);
        i = close + 1;
        if (name.empty()) throw std::invalid_argument("missing group name");
        bool numeric = true;
        for (char ch : name) numeric = numeric && is_digit(ch);
        if (numeric) {
          // At most nine digits, so the value fits in an int before stoi converts it.
          if (name.size() > 9) throw std::invalid_argument("invalid group reference");
          group_ref(std::stoi(std::string(name)));
        } else {
          // names is set by every constructor, so it is never null here.
          int g = names->number(name);
          if (g < 0) throw std::invalid_argument("unknown group name '" + std::string(name) + "'");
          group_ref(g);
        }
      } else if (d == '0') {
        int v = 0;
        for (int k = 0; k < 2 && i < repl.size() && is_octal(repl[i]); ++k)
          v = v * 8 + (repl[i++] - '0');
        text::append_cp(&lit(), static_cast<char32_t>(v & 0xFF));
      } else if (is_digit(d)) {
        int g = d - '0';
        if (i < repl.size() && is_digit(repl[i])) {
          char d2 = repl[i++];
          if (is_octal(d) && is_octal(d2) && i < repl.size() && is_octal(repl[i])) {
            int v = (d - '0') * 64 + (d2 - '0') * 8 + (repl[i++] - '0');
            // Three octal digits reach up to 511; above 255 is rejected, and 128 to 255 are
            // appended as code points, taking two UTF-8 bytes.
            if (v > 0377) throw std::invalid_argument("octal escape value outside of range");
            text::append_cp(&lit(), static_cast<char32_t>(v));
            continue;
          }
          g = g * 10 + (d2 - '0');
        }
        group_ref(g);
      } else {
        switch (d) {
          case 'a':
            lit().push_back('\a');
            break;
          case 'b':
            lit().push_back('\b');
            break;
          case 'f':
            lit().push_back('\f');
            break;
          case 'n':
            lit().push_back('\n');
            break;
          case 'r':
            lit().push_back('\r');
            break;
          case 't':
            lit().push_back('\t');
            break;
          case 'v':
            lit().push_back('\v');
            break;
          case '\\':
            lit().push_back('\\');
            break;
          default:
            // A letter escape not listed above, such as "\q", throws.
            if ((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z'))
              throw std::invalid_argument(std::string("bad escape \\") + d);
            // Python keeps an unknown non-letter escape as written.
            lit().push_back('\\');
            lit().push_back(d);
            break;
        }
      }
    }
    return pieces;
  }
};

// ---- Match --------------------------------------------------------------------------

bool Match::matched(int group) const {
  // False for negative and out-of-range numbers (including -1 from an unknown name) and for groups
  // PCRE2 left unset.
  return group >= 0 && static_cast<size_t>(group) < spans_.size() && spans_[group].first != npos;
}

size_t Match::start(int group) const { return matched(group) ? spans_[group].first : npos; }

size_t Match::end(int group) const { return matched(group) ? spans_[group].second : npos; }

std::string_view Match::group(int group) const {
  if (!matched(group)) return {};
  const auto& [b, e] = spans_[group];
  return e >= b ? subject_.substr(b, e - b) : std::string_view();
}

std::string_view Match::group(std::string_view name) const {
  const NameTable* t = names_of(names_);
  // A default-constructed Match has no table and answers "" for every name.
  return t ? group(t->number(name)) : std::string_view();
}

bool Match::matched(std::string_view name) const {
  const NameTable* t = names_of(names_);
  return t && matched(t->number(name));
}

// ---- Regex --------------------------------------------------------------------------

Regex::Regex(std::string_view pattern, unsigned flags) : pattern_(pattern), impl_(new Impl) {
  // Every pattern gets these four options; the flags only add the four options mapped below.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_BSUX;
  if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
  if (flags & kMultiline) options |= PCRE2_MULTILINE;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  if (flags & kVerbose) options |= PCRE2_EXTENDED;
  // The context only makes LF the sole newline, so "$" and multiline "^" see "\n" alone as a line
  // end. It is freed before the error check so a throw cannot leak it.
  pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
  int err = 0;
  PCRE2_SIZE err_off = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                              &err, &err_off, cctx);
  pcre2_compile_context_free(cctx);
  // The throw destroys impl_, and with code still null the Impl destructor frees nothing.
  if (!impl_->code) {
    throw std::invalid_argument("bad regex at offset " + std::to_string(err_off) + ": " +
                                pcre2_message(err));
  }
  // The result is not checked: pcre2_match uses the JIT code when it was built and the interpreter
  // otherwise.
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter serves
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->captures);

  auto names = std::make_shared<NameTable>();
  uint32_t count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMETABLE, &table);
  for (uint32_t i = 0; i < count; ++i) {
    // Each entry is entry_size bytes: the group number in two bytes, high byte first, then the
    // NUL-terminated name; bytes 0x00 0x03 before "year" map "year" to group 3.
    PCRE2_SPTR e = table + i * entry_size;
    int num = (e[0] << 8) | e[1];
    names->names.emplace_back(reinterpret_cast<const char*>(e + 2), num);
  }
  impl_->names = std::move(names);

  // One context serves every match of this Regex, so the limits apply on all threads, and the JIT
  // callback hands each thread its own stack.
  impl_->mctx = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(impl_->mctx, kMatchLimit);
  pcre2_set_depth_limit(impl_->mctx, kDepthLimit);
  pcre2_set_heap_limit(impl_->mctx, kHeapLimitKiB);
  pcre2_jit_stack_assign(impl_->mctx, thread_jit_stack, nullptr);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Match> Regex::run(std::string_view s, size_t pos, unsigned options) const {
  // An offset past the end is clamped, so only an empty match at the end can still be found.
  if (pos > s.size()) pos = s.size();
  // One more than the capture count, because group 0 is the whole match.
  const uint32_t pairs = impl_->captures + 1;
  pcre2_match_data* md = thread_match_data(pairs);
  if (!md) return std::nullopt;
  auto subject = reinterpret_cast<PCRE2_SPTR>(s.data());
  int rc = pcre2_match(impl_->code, subject, s.size(), pos, options, md, impl_->mctx);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // Deep patterns the JIT stack cannot hold still get the (limited) interpreter.
    rc = pcre2_match(impl_->code, subject, s.size(), pos, options | PCRE2_NO_JIT, md, impl_->mctx);
  }
  // No match, a limit hit and any other failure all read as no match.
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  Match m;
  m.subject_ = s;
  m.names_ = impl_->names;
  m.spans_.resize(pairs);
  for (uint32_t g = 0; g < pairs; ++g) {
    // rc counts the pairs PCRE2 filled, up to the highest group that took part: (a)|(b) on "b"
    // gives rc = 3 with group 1 unset, which becomes npos.
    if (g < static_cast<uint32_t>(rc) && ov[2 * g] != PCRE2_UNSET) {
      m.spans_[g] = {ov[2 * g], ov[2 * g + 1]};
    } else {
      m.spans_[g] = {Match::npos, Match::npos};
    }
  }
  // The Match views s, which must outlive it.
  return m;
}

std::optional<Match> Regex::search(std::string_view s, size_t pos) const { return run(s, pos, 0); }

std::optional<Match> Regex::match(std::string_view s, size_t pos) const {
  return run(s, pos, PCRE2_ANCHORED);
}

std::optional<Match> Regex::fullmatch(std::string_view s) const {
  // ENDANCHORED requires the match to end at the end of s, so fullmatch is anchored at both ends.
  return run(s, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

namespace {

// Python 3.7+ iteration: after an empty match the next match may start at the same
// place only if it is not empty; after a non-empty one an empty match may follow.
template <typename Run, typename Fn>
void for_each_match(const Run& run, std::string_view s, Fn fn) {
  size_t pos = 0;
  unsigned options = 0;
  while (pos <= s.size()) {
    std::optional<Match> m = run(s, pos, options);
    if (!m) break;
    // Read before fn runs, because fn may move from *m.
    const size_t start = m->start();
    const size_t end = m->end();
    if (!fn(*m)) break;  // fn may move from *m
    pos = end;
    // "x*" on "ab": an empty match at 0, a retry at 0 that refuses an empty match there and finds
    // one at 1, then an empty match at 2, then no match, so three empty matches.
    options = end == start ? PCRE2_NOTEMPTY_ATSTART : 0;
  }
}

}  // namespace

std::vector<Match> Regex::finditer(std::string_view s) const {
  std::vector<Match> out;
  for_each_match([this](std::string_view a, size_t p, unsigned o) { return run(a, p, o); }, s,
                 [&out](Match& m) {
                   out.push_back(std::move(m));
                   return true;
                 });
  return out;
}

std::vector<std::string> Regex::findall(std::string_view s) const {
  std::vector<std::string> out;
  // A group 1 that did not take part adds "".
  const int g = impl_->captures == 0 ? 0 : 1;
  for_each_match([this](std::string_view a, size_t p, unsigned o) { return run(a, p, o); }, s,
                 [&out, g](Match& m) {
                   out.emplace_back(m.group(g));
                   return true;
                 });
  return out;
}

std::string Regex::sub(std::string_view repl, std::string_view s, int count) const {
  // Parsed before any matching, so a bad template throws even when nothing matches.
  const std::vector<Piece> pieces = impl_->parse_template(repl);
  return sub(
      [&pieces](const Match& m) {
        std::string r;
        for (const auto& p : pieces) {
          if (p.group >= 0) {
            r.append(m.group(p.group));
          } else {
            r.append(p.literal);
          }
        }
        return r;
      },
      s, count);
}

std::string Regex::sub(const std::function<std::string(const Match&)>& fn, std::string_view s,
                       int count) const {
  std::string out;
  size_t last = 0;
  int n = 0;
  for_each_match([this](std::string_view a, size_t p, unsigned o) { return run(a, p, o); }, s,
                 [&](Match& m) {
                   // Copies the unmatched text between the previous match's end and this match's
                   // start.
                   out.append(s.substr(last, m.start() - last));
                   out.append(fn(m));
                   last = m.end();
                   ++n;
                   // Returning false stops the walk: with count = 2 and three matches, the third
                   // and everything after it are copied unchanged by the final append.
                   return count <= 0 || n < count;
                 });
  out.append(s.substr(last));
  return out;
}

std::vector<std::string> Regex::split(std::string_view s, int maxsplit) const {
  std::vector<std::string> out;
  size_t last = 0;
  int n = 0;
  // A negative maxsplit gives back s whole as the only item; 0 means no limit.
  if (maxsplit >= 0) {
    for_each_match([this](std::string_view a, size_t p, unsigned o) { return run(a, p, o); }, s,
                   [&](Match& m) {
                     // "a,b,c" split on "," with maxsplit 1 stops at the second comma, giving "a"
                     // and "b,c".
                     if (maxsplit > 0 && n >= maxsplit) return false;
                     out.emplace_back(s.substr(last, m.start() - last));
                     for (int g = 1; g <= m.groups(); ++g) out.emplace_back(m.group(g));
                     last = m.end();
                     ++n;
                     return true;
                   });
  }
  out.emplace_back(s.substr(last));
  return out;
}

std::string regex_escape(std::string_view s) {
  // Escapes ASCII characters that carry meaning in PCRE2 syntax, plus the white space and "#" that
  // kVerbose would ignore; bytes of non-ASCII characters pass through unchanged.
  static constexpr std::string_view kSpecial = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace ostrel
