// UTF-8 text with Python str semantics: lengths and slices count code points and never
// split a sequence; white space, line boundaries and case follow Python (case via ICU).
// All functions take valid UTF-8 unless they say otherwise; invalid bytes count as one
// code point each and are never split further.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::text {

// ---- Code points ----------------------------------------------------------
// Number of code points: len(s).
size_t cp_len(std::string_view s);
// s[:n] in code points; the whole string when n >= len(s).
std::string_view cp_head(std::string_view s, size_t n);
// The last n code points (s[-n:] for n > 0; "" for n == 0).
std::string_view cp_tail(std::string_view s, size_t n);
// s[start:stop] with Python's negative-index and clamping rules.
std::string_view cp_slice(std::string_view s, long long start, long long stop);
// Byte offset of code point index i (clamped to s.size()).
size_t cp_offset(std::string_view s, size_t i);
// Length of the valid UTF-8 sequence starting at byte offset pos (1 to 4), or 0 when
// the bytes there do not start one (or pos >= s.size()).
size_t seq_len(std::string_view s, size_t pos);
// Decodes the code point at byte offset *pos and advances *pos; an invalid byte
// yields U+FFFD and advances by one.
char32_t next_cp(std::string_view s, size_t* pos);
void append_cp(std::string* out, char32_t c);
// Writes the UTF-8 form of c (1 to 4 bytes) at out and returns the count; a surrogate or
// a value past U+10FFFF is written as U+FFFD.
size_t encode_cp(char32_t c, char* out);
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);

// ---- Validity ---------------------------------------------------------------
bool is_valid_utf8(std::string_view s);
// bytes.decode("utf-8", errors="replace"): each maximal invalid subpart becomes U+FFFD.
std::string decode_lossy(std::string_view bytes);

// ---- Character classes (Python str methods on one code point) ----------------
bool is_space(char32_t c);  // str.isspace
bool is_alnum(char32_t c);  // str.isalnum
bool is_alpha(char32_t c);  // str.isalpha
bool is_digit(char32_t c);  // str.isdigit
// A regex \w character: alphanumeric or "_".
bool is_word(char32_t c);

// ---- Strip, split, join -------------------------------------------------------
// str.strip() / lstrip() / rstrip() with Python's Unicode white space.
std::string_view strip(std::string_view s);
std::string_view lstrip(std::string_view s);
std::string_view rstrip(std::string_view s);
// str.strip(chars): strips any of the code points in chars.
std::string_view strip(std::string_view s, std::string_view chars);
std::string_view lstrip(std::string_view s, std::string_view chars);
std::string_view rstrip(std::string_view s, std::string_view chars);
// str.split() with no separator: runs of white space, no empty items.
// maxsplit < 0 means no limit.
std::vector<std::string> split(std::string_view s, int maxsplit = -1);
// str.split(sep) with a non-empty separator. REQUIRES: !sep.empty().
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit = -1);
// str.rsplit(sep, maxsplit).
std::vector<std::string> rsplit(std::string_view s, std::string_view sep, int maxsplit = -1);
// str.splitlines(keepends): \n \r \r\n \v \f \x1c \x1d \x1e \x85 \u2028 \u2029.
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);
std::string join(const std::vector<std::string>& items, std::string_view sep);

// JSON-lines records: split at "\n", "\r\n" and "\r" only (U+2028, U+2029 and U+0085
// are legal inside JSON strings and never end a record). The last piece is returned
// only when it is non-empty; *complete_end, when given, receives the byte offset just
// past the last line terminator (the end of the last complete record).
std::vector<std::string_view> split_records(std::string_view data, size_t* complete_end = nullptr);

// ---- Replace, find -------------------------------------------------------------
// str.replace(old, new[, count]); count < 0 means all.
std::string replace(std::string_view s, std::string_view old, std::string_view repl,
                    long long count = -1);
bool contains(std::string_view s, std::string_view needle);
// Number of non-overlapping occurrences: str.count(sub).
size_t count(std::string_view s, std::string_view sub);
// The text between the first `open` and the first `close` after it (the last `close`
// where `last`); nullopt without both.
std::optional<std::string_view> between(std::string_view s, std::string_view open,
                                        std::string_view close, bool last = false);

// ---- Case -----------------------------------------------------------------------
// str.lower() / str.upper() / str.casefold() (full Unicode mappings through ICU).
std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::string casefold(std::string_view s);
// ASCII-only lower case (for protocol words, hex digests and the like).
std::string ascii_lower(std::string_view s);
// True when every byte of s is below 0x80.
bool is_ascii(std::string_view s);

// ---- Numbers -----------------------------------------------------------------------
// int(s) of decimal text: surrounding white space, an optional sign, digits (any Unicode
// decimal digit, by its value) with single underscores between them. nullopt when it
// does not convert or leaves int64's range.
std::optional<int64_t> py_int(std::string_view s);
// py_int, but a value beyond int64's range is held at INT64_MIN or INT64_MAX instead of
// refused; nullopt only when s does not convert.
std::optional<int64_t> py_int_saturated(std::string_view s);

// Repeats s n times (s * n).
std::string repeat(std::string_view s, size_t n);

}  // namespace ostrel::text
