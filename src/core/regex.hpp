// Compiled regular expressions with Python `re` semantics on UTF-8 text (PCRE2 with
// UTF and UCP: \w \d \s \b follow Unicode classes; IGNORECASE folds Unicode case).
// Patterns are written in PCRE2 syntax; Python's \Z is written \z. As in Python,
// \uXXXX is a code point and \xHH takes exactly two hex digits (no \x{...}). Unlike
// Python's, \s does not match the separators \x1c-\x1f.
// Every match runs with match and depth limits: a match that hits a limit counts as
// no match, so hostile input can never hang a caller.
// A Regex is immutable after construction and safe for concurrent use; compile once
// (function-local static) and share.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

class Match {
 public:
  // Byte offsets into the subject; a group that did not take part has start == npos.
  static constexpr size_t npos = static_cast<size_t>(-1);

  bool matched(int group = 0) const;
  size_t start(int group = 0) const;
  size_t end(int group = 0) const;
  // The group's text, or "" when it did not take part (Python gives None).
  std::string_view group(int group = 0) const;
  std::string_view group(std::string_view name) const;
  bool matched(std::string_view name) const;
  // Number of capturing groups (not counting group 0).
  int groups() const { return static_cast<int>(spans_.size()) - 1; }

 private:
  friend class Regex;
  std::string_view subject_;
  std::vector<std::pair<size_t, size_t>> spans_;
  std::shared_ptr<const void> names_;  // name table of the owning Regex
};

class Regex {
 public:
  enum Flags : unsigned {
    kNone = 0,
    kIgnoreCase = 1u << 0,  // re.I
    kMultiline = 1u << 1,   // re.M
    kDotAll = 1u << 2,      // re.S
    kVerbose = 1u << 3,     // re.X
  };

  // Throws std::invalid_argument with PCRE2's message when the pattern does not compile.
  explicit Regex(std::string_view pattern, unsigned flags = kNone);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // re.search from byte offset pos.
  std::optional<Match> search(std::string_view s, size_t pos = 0) const;
  // re.match: anchored at pos.
  std::optional<Match> match(std::string_view s, size_t pos = 0) const;
  // re.fullmatch.
  std::optional<Match> fullmatch(std::string_view s) const;
  bool test(std::string_view s) const { return search(s).has_value(); }

  // re.finditer / re.findall (findall: group 0 when the pattern has no group, else
  // group 1; for several groups use finditer).
  std::vector<Match> finditer(std::string_view s) const;
  std::vector<std::string> findall(std::string_view s) const;

  // re.sub with a Python replacement template (\1, \g<1>, \g<name>, \n, \\).
  // count <= 0 replaces all.
  std::string sub(std::string_view repl, std::string_view s, int count = 0) const;
  // re.sub with a function.
  std::string sub(const std::function<std::string(const Match&)>& fn, std::string_view s,
                  int count = 0) const;
  // re.split (captured groups are included, as Python does; a group that did not take
  // part gives "").
  std::vector<std::string> split(std::string_view s, int maxsplit = 0) const;

  const std::string& pattern() const { return pattern_; }

 private:
  struct Impl;
  std::optional<Match> run(std::string_view s, size_t pos, unsigned options) const;
  std::string pattern_;
  std::unique_ptr<Impl> impl_;
};

// re.escape.
std::string regex_escape(std::string_view s);

}  // namespace ostrel
