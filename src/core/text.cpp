/*
 * Python-style string operations on UTF-8 text that return byte offsets, copies or views into the
 * argument. A small decoding core sits under the rest: seq_len checks one sequence, next_cp
 * decodes it, and encode_cp writes one back. next_cp turns each invalid byte into U+FFFD and
 * advances one byte, so counting, slicing, stripping and splitting keep moving over malformed
 * input, treating each bad byte as one code point. Returned string_views point into the argument,
 * which must outlive them. Validation, lossy decoding and record splitting scan raw bytes for
 * speed.
 */
#include "core/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace ostrel::text {
namespace {

// Length of the code point at pos, counting an invalid byte as one.
size_t step(std::string_view s, size_t pos) {
  // An invalid byte counts as one, so every loop built on step advances at least one byte.
  if (static_cast<unsigned char>(s[pos]) < 0x80) return 1;
  size_t n = seq_len(s, pos);
  return n == 0 ? 1 : n;
}

// Decodes chars again on every call, so stripping with a set costs its length per code point
// tested.
bool contains_cp(std::string_view chars, char32_t c) {
  size_t pos = 0;
  while (pos < chars.size()) {
    if (next_cp(chars, &pos) == c) return true;
  }
  return false;
}

// Byte offset just past the code points at the front of s for which pred holds.
template <typename Pred>
size_t skip_front(std::string_view s, size_t pos, Pred pred) {
  // An invalid byte reaches pred as U+FFFD.
  while (pos < s.size()) {
    size_t next = pos;
    char32_t c = next_cp(s, &next);
    if (!pred(c)) break;
    pos = next;
  }
  return pos;
}

// Byte offset where the trailing run of code points for which pred holds begins.
template <typename Pred>
size_t trailing_start(std::string_view s, Pred pred) {
  size_t end = s.size();
  // Most text ends in ASCII: walk back byte by byte while it does.
  while (end > 0 && static_cast<unsigned char>(s[end - 1]) < 0x80) {
    if (!pred(static_cast<char32_t>(static_cast<unsigned char>(s[end - 1])))) return end;
    --end;
  }
  // s was all ASCII and every byte satisfied pred.
  if (end == 0) return 0;
  // Past the ASCII tail, it scans forward from the start, since invalid bytes make a backward walk
  // unreliable. For "é" followed by two spaces, the back walk stops at byte 2 and the forward pass
  // sets keep = 2 after "é", so the trailing run starts at 2. If every code point passes pred,
  // keep stays 0.
  size_t keep = 0;  // end of the last code point that fails pred
  size_t pos = 0;
  while (pos < end) {
    char32_t c = next_cp(s, &pos);
    if (!pred(c)) keep = pos;
  }
  return keep;
}

}  // namespace

// ---- Code points ----------------------------------------------------------------

size_t seq_len(std::string_view s, size_t pos) {
  // 0 means not a valid sequence at pos: a stray continuation byte, a 0xC0 or 0xC1 lead (always
  // overlong), too few bytes left, or a bad continuation byte.
  if (pos >= s.size()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t n = s.size() - pos;
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (n >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (c < 0xF0) {
    if (n < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    // These lead bytes narrow the second byte's range: E0 below A0 is an overlong form, and ED
    // above 9F would encode a surrogate.
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] > 0x9F) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (n < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    // F0 below 90 is overlong, and F4 above 8F would exceed U+10FFFF.
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] > 0x8F) return 0;
    return 4;
  }
  // F5 to FF never start a sequence.
  return 0;
}

char32_t next_cp(std::string_view s, size_t* pos) {
  // At or past the end it returns 0 without advancing, so callers loop on pos < size.
  if (*pos >= s.size()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + *pos;
  if (p[0] < 0x80) {
    ++*pos;
    return p[0];
  }
  size_t n = seq_len(s, *pos);
  switch (n) {
    case 2:
      *pos += 2;
      // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3:
      *pos += 3;
      return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    case 4:
      *pos += 4;
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
             (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    default:
      // One invalid byte is consumed and reported as U+FFFD.
      ++*pos;
      return 0xFFFD;
  }
}

// out must have room for four bytes; the return value is how many were written.
size_t encode_cp(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  // Values past U+10FFFF and surrogates are written as U+FFFD's three bytes.
  if (c >= 0x110000 || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;  // no UTF-8 form
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

void append_cp(std::string* out, char32_t c) {
  char buf[4];
  out->append(buf, encode_cp(c, buf));
}

// Counts invalid bytes one each, in step with next_cp.
size_t cp_len(std::string_view s) {
  size_t n = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    pos += step(s, pos);
    ++n;
  }
  return n;
}

// Asking for more code points than s holds yields s.size().
size_t cp_offset(std::string_view s, size_t i) {
  size_t pos = 0;
  while (i > 0 && pos < s.size()) {
    pos += step(s, pos);
    --i;
  }
  return pos;
}

std::string_view cp_head(std::string_view s, size_t n) { return s.substr(0, cp_offset(s, n)); }

std::string_view cp_tail(std::string_view s, size_t n) {
  size_t len = cp_len(s);
  // Two passes: one counts, the other finds the byte offset of code point len - n.
  if (n >= len) return s;
  return s.substr(cp_offset(s, len - n));
}

std::string_view cp_slice(std::string_view s, long long start, long long stop) {
  const auto len = static_cast<long long>(cp_len(s));
  // Python slice bounds: negatives count from the end, then clamp to [0, len]. "héllo" with start
  // -3 and stop 100 gives 2 and 5, so b = 3 bytes (h and the two bytes of é), e = 6, and the
  // result is "llo".
  auto norm = [len](long long i) {
    if (i < 0) i += len;
    return std::clamp(i, 0LL, len);
  };
  start = norm(start);
  stop = norm(stop);
  if (stop <= start) return {};
  size_t b = cp_offset(s, static_cast<size_t>(start));
  // Counting on from b avoids rescanning the prefix.
  size_t e = b + cp_offset(s.substr(b), static_cast<size_t>(stop - start));
  return s.substr(b, e - b);
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // The byte count is an upper bound on the code point count.
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) out.push_back(next_cp(s, &pos));
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_cp(&out, c);
  return out;
}

// ---- Validity ---------------------------------------------------------------------

bool is_valid_utf8(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t pos = 0;
  while (pos < n) {
    // Runs of ASCII, which most stored text is, are checked eight bytes at a time.
    if (pos + 8 <= n) {
      // memcpy reads eight bytes regardless of alignment.
      uint64_t w;
      std::memcpy(&w, p + pos, 8);
      // The mask picks the high bit of each byte; zero means all eight are ASCII.
      if ((w & 0x8080808080808080ULL) == 0) {
        pos += 8;
        continue;
      }
    }
    // The word held a non-ASCII byte or fewer than eight bytes remain, so it goes on one byte at a
    // time.
    if (static_cast<unsigned char>(p[pos]) < 0x80) {
      ++pos;
      continue;
    }
    size_t len = seq_len(s, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // Complete valid sequences are copied as they are, so valid input comes out unchanged.
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Maximal subpart rule: a lead byte and the continuation bytes that could still
    // complete it are replaced together by one U+FFFD.
    int need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // A byte that can never lead a sequence, such as 0xC0 or a lone continuation byte, becomes
      // one U+FFFD by itself.
      out.append("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    size_t j = i + 1;
    int got = 0;
    while (got < need && j < n) {
      unsigned char b = p[j];
      // The first continuation byte gets the narrowed range, as in seq_len; later ones accept 80
      // to BF.
      if (got == 0 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(bytes.data() + i, j - i);
    } else {
      out.append("\xEF\xBF\xBD");
    }
    // On failure j stops at the offending byte, which the next round handles: E2 82 then 41
    // becomes one U+FFFD followed by the ASCII byte 41.
    i = j;
  }
  return out;
}

// ---- Character classes ------------------------------------------------------------

bool is_space(char32_t c) {
  // ASCII white space is 09 to 0D plus 1C to 20, so the separators 1C to 1F count as space.
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // 2000 to 200A is the block of fixed-width spaces.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// ---- Strip, split, join -----------------------------------------------------------

std::string_view lstrip(std::string_view s) { return s.substr(skip_front(s, 0, is_space)); }

std::string_view rstrip(std::string_view s) { return s.substr(0, trailing_start(s, is_space)); }

// Either order gives the same result; rstrip first hands lstrip a shorter view.
std::string_view strip(std::string_view s) { return lstrip(rstrip(s)); }

// chars is a set of code points, not a prefix: each leading code point of s is tested for
// membership.
std::string_view lstrip(std::string_view s, std::string_view chars) {
  return s.substr(skip_front(s, 0, [chars](char32_t c) { return contains_cp(chars, c); }));
}

std::string_view rstrip(std::string_view s, std::string_view chars) {
  return s.substr(0, trailing_start(s, [chars](char32_t c) { return contains_cp(chars, c); }));
}

std::string_view strip(std::string_view s, std::string_view chars) {
  return lstrip(rstrip(s, chars), chars);
}

// Runs of white space separate words; leading and trailing space yields no empty items, and empty
// or all-space input gives an empty vector. A negative maxsplit means no limit.
std::vector<std::string> split(std::string_view s, int maxsplit) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    pos = skip_front(s, pos, is_space);
    if (pos >= s.size()) break;
    // After maxsplit words the rest is one item: "  a b  c " with maxsplit 1 gives "a" and "b  c
    // ".
    if (maxsplit >= 0 && out.size() == static_cast<size_t>(maxsplit)) {
      out.emplace_back(s.substr(pos));  // the rest keeps its trailing white space
      break;
    }
    size_t end = skip_front(s, pos, [](char32_t c) { return !is_space(c); });
    out.emplace_back(s.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit) {
  std::vector<std::string> out;
  size_t pos = 0;
  // A negative maxsplit means no limit; 0 yields s whole as the only item. Adjacent separators
  // give empty items: "a,,b" on "," gives "a", "", "b".
  while (maxsplit < 0 || out.size() < static_cast<size_t>(maxsplit)) {
    size_t at = s.find(sep, pos);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(pos, at - pos));
    pos = at + sep.size();
  }
  out.emplace_back(s.substr(pos));
  return out;
}

std::vector<std::string> rsplit(std::string_view s, std::string_view sep, int maxsplit) {
  std::vector<std::string> out;
  size_t end = s.size();
  while (maxsplit < 0 || out.size() < static_cast<size_t>(maxsplit)) {
    // Guards end - sep.size() against wrapping below zero.
    if (end < sep.size()) break;
    size_t at = s.rfind(sep, end - sep.size());
    if (at == std::string_view::npos) break;
    // Pieces are collected from the right and reversed at the end: "a.b.c" on "." with maxsplit 1
    // gives "a.b" and "c".
    out.emplace_back(s.substr(at + sep.size(), end - at - sep.size()));
    end = at;
  }
  out.emplace_back(s.substr(0, end));
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> out;
  size_t start = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t at = pos;
    char32_t c = next_cp(s, &pos);
    bool boundary = c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D ||
                    c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
    if (!boundary) continue;
    // "\r\n" is one boundary, kept whole when keepends is set.
    if (c == '\r' && pos < s.size() && s[pos] == '\n') ++pos;
    out.emplace_back(s.substr(start, (keepends ? pos : at) - start));
    start = pos;
  }
  // A trailing break adds no empty item: "a\n" gives just "a", and "" gives nothing.
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  size_t total = 0;
  // Counts one separator too many, so the reserve is never short.
  for (const auto& item : items) total += item.size() + sep.size();
  out.reserve(total);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

std::vector<std::string_view> split_records(std::string_view data, size_t* complete_end) {
  std::vector<std::string_view> out;
  const char* base = data.data();
  const size_t n = data.size();
  // Sized first: a counting pass costs less than growing a big list (each growth fills
  // fresh pages). Lines that end at a lone "\r" are rare and may grow it still.
  size_t newlines = 0;
  // n > 0 keeps memchr from being called on an empty buffer.
  for (const char* p = base;
       n > 0 && (p = static_cast<const char*>(std::memchr(p, '\n', base + n - p))); ++p)
    ++newlines;
  out.reserve(newlines + 1);
  // Next "\n" and next "\r" at or after i (n when none); each is searched again only
  // once passed, so text with few "\r" is not rescanned.
  auto next_of = [&](char c, size_t from) {
    const void* hit = from < n ? std::memchr(base + from, c, n - from) : nullptr;
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - base) : n;
  };
  size_t start = 0;
  size_t nl = next_of('\n', 0);
  size_t cr = next_of('\r', 0);
  while (true) {
    // Each record ends at whichever of "\n" or "\r" comes first, and "\r\n" counts as one
    // terminator.
    size_t at = std::min(nl, cr);
    if (at == n) break;
    out.push_back(data.substr(start, at - start));
    start = at + 1;
    if (at == cr && start < n && data[start] == '\n') ++start;
    if (nl < start) nl = next_of('\n', start);
    if (cr < start) cr = next_of('\r', start);
  }
  // complete_end is the offset just past the last terminator; any bytes from there on are returned
  // as a last record with no terminator: "a\nb" gives "a" and "b" with complete_end = 2.
  if (complete_end) *complete_end = start;
  if (start < n) out.push_back(data.substr(start));
  return out;
}

// ---- Replace, find ----------------------------------------------------------------

std::string replace(std::string_view s, std::string_view old, std::string_view repl,
                    long long count) {
  std::string out;
  out.reserve(s.size());
  // A negative count means no limit and 0 returns s unchanged. With old empty: "ab" with "-" gives
  // "-a-b-", and with count 2 gives "-a-b".
  if (old.empty()) {
    // Python inserts repl before every code point and at the end.
    size_t pos = 0;
    while (count != 0) {
      out.append(repl);
      if (count > 0) --count;
      if (pos >= s.size()) return out;
      // Steps a whole code point so repl never lands inside a multi-byte sequence.
      size_t next = pos + step(s, pos);
      out.append(s.substr(pos, next - pos));
      pos = next;
    }
    out.append(s.substr(pos));
    return out;
  }
  size_t pos = 0;
  while (count != 0) {
    size_t at = s.find(old, pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    out.append(repl);
    // Searching resumes after the replaced text, so matches never overlap and repl is never
    // rescanned: "aaa" with "aa" replaced by "b" gives "ba".
    pos = at + old.size();
    if (count > 0) --count;
  }
  out.append(s.substr(pos));
  return out;
}

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

std::optional<std::string_view> between(std::string_view s, std::string_view open,
                                        std::string_view close, bool last) {
  const size_t at = s.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t from = at + open.size();
  // With last, close is the last one anywhere in s, and it fails when that lies before the end of
  // open: for "[a][b]" with "[" and "]", first gives "a" and last gives "a][b".
  const size_t end = last ? s.rfind(close) : s.find(close, from);
  if (end == std::string_view::npos || end < from) return std::nullopt;
  return s.substr(from, end - from);
}

size_t count(std::string_view s, std::string_view sub) {
  // An empty sub matches once between each pair of code points and at both ends: "ab" gives 3.
  if (sub.empty()) return cp_len(s) + 1;
  size_t n = 0;
  size_t pos = 0;
  while ((pos = s.find(sub, pos)) != std::string_view::npos) {
    ++n;
    // Counts without overlap: "aa" occurs once in "aaa".
    pos += sub.size();
  }
  return n;
}

// ---- Case -------------------------------------------------------------------------

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A to Z change; bytes of non-ASCII characters are left alone, so valid UTF-8 stays
    // valid.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  // n = 0 gives an empty string.
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

}  // namespace ostrel::text
