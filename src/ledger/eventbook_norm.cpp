// Root-token paths: the workspace root written ".", the home directory "~".
#include <algorithm>

#include "core/env.hpp"
#include "core/pathx.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "ledger/eventbook.hpp"

namespace ostrel::eventbook {
namespace {

char sep_of(PathStyle style) { return style == PathStyle::kWindows ? '\\' : '/'; }

bool is_abs(std::string_view p, PathStyle style) {
  return style == PathStyle::kWindows ? pathx::nt::isabs(p) : pathx::isabs(p);
}

std::string normalised(std::string_view p, PathStyle style) {
  return style == PathStyle::kWindows ? pathx::nt::normpath(p) : pathx::normpath(p);
}

std::string joined(std::string_view a, std::string_view b, PathStyle style) {
  return style == PathStyle::kWindows ? pathx::nt::join(a, b) : pathx::join(a, b);
}

bool starts_with_variant_dir(std::string_view n, std::string_view v, char sep) {
  return n.size() > v.size() && n.compare(0, v.size(), v) == 0 && n[v.size()] == sep;
}

// Start of the code point that ends just before byte offset i (REQUIRES: i > 0); a
// stray byte counts as one.
size_t cp_start_before(std::string_view s, size_t i) {
  size_t j = i - 1;
  while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80 && i - j < 4) --j;
  size_t k = j;
  text::next_cp(s, &k);
  return k == i ? j : i - 1;
}

// The code point that ends just before byte offset i (REQUIRES: i > 0); a stray byte
// is read as its own value.
char32_t cp_before(std::string_view s, size_t i) {
  size_t k = cp_start_before(s, i);
  if (k == i - 1 && static_cast<unsigned char>(s[k]) >= 0x80)
    return static_cast<unsigned char>(s[k]);
  return text::next_cp(s, &k);
}

bool is_sep_char(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

// Whether a variant may start at byte i of s. A path variant is refused only where the
// word before it already holds a separator (the tail of a longer path, "/x/home/alice");
// option glue such as "-I" or "--file=" is no path. A dashed variant is ordinary option
// text after a word character or "-".
bool left_ok(std::string_view s, size_t i, bool has_sep, PathStyle style) {
  if (i == 0) return true;
  if (!has_sep) {
    char32_t c = cp_before(s, i);
    return !text::is_word(c) && c != U'-';
  }
  for (size_t j = i; j > 0;) {
    const size_t start = cp_start_before(s, j);
    const char32_t c = cp_before(s, j);
    if (text::is_space(c)) break;
    if (c < 0x80 && is_sep_char(static_cast<char>(c), style)) return false;
    j = start;
  }
  return true;
}

// Replaces every occurrence of v in s that the neighbour rules accept by token.
std::string replace_variant(std::string_view s, std::string_view v, std::string_view token,
                            bool has_sep, PathStyle style) {
  std::string out;
  size_t pos = 0;
  size_t i = s.find(v);
  while (i != std::string_view::npos) {
    bool ok = true;
    size_t after = i + v.size();
    if (after < s.size()) {
      size_t k = after;
      char32_t c = text::next_cp(s, &k);
      if (text::is_word(c) || (has_sep && c == U'-')) ok = false;
    }
    if (ok) ok = left_ok(s, i, has_sep, style);
    if (ok) {
      out.append(s.substr(pos, i - pos));
      out.append(token);
      pos = after;
      i = s.find(v, after);
    } else {
      i = s.find(v, i + 1);
    }
  }
  if (pos == 0) return std::string(s);
  out.append(s.substr(pos));
  return out;
}

bool has_separator(std::string_view v, PathStyle style) {
  return v.find(sep_of(style)) != std::string_view::npos;
}

// Named directories in an absolute path ("C:" is no directory).
size_t components(std::string_view p, PathStyle style) {
  size_t n = 0;
  for (std::string_view part : text::split(p, std::string(1, sep_of(style)))) {
    if (!part.empty() && part.back() != ':') ++n;
  }
  return n;
}

}  // namespace

const std::string& home_real() {
  static const std::string value = pathx::realpath(pathx::expanduser("~"));
  return value;
}

std::optional<std::string> root_for_mem_dir(std::string_view mem_dir, PathStyle style) {
  if (mem_dir.empty()) return std::nullopt;
  const char sep = sep_of(style);
  std::string marker;
  marker.push_back(sep);
  marker.append(".ostrel");
  marker.push_back(sep);
  size_t at = mem_dir.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(mem_dir.substr(0, at));
}

VariantList variants_from_forms(const std::vector<std::string>& root_forms,
                                const std::vector<std::string>& home_forms, PathStyle style) {
  VariantList out;
  auto add_unique = [](std::vector<std::string>* seen, const std::string& f) {
    if (f.empty() || std::find(seen->begin(), seen->end(), f) != seen->end()) return false;
    seen->push_back(f);
    return true;
  };
  std::vector<std::string> seen;
  for (const auto& f : root_forms) {
    if (add_unique(&seen, f)) out.push_back({f, "."});
  }
  seen.clear();
  const char sep = sep_of(style);
  for (const auto& h : home_forms) {
    if (!add_unique(&seen, h)) continue;
    out.push_back({h, "~"});
    // "-root" or "-h" alone is ordinary option text, never a home directory.
    if (components(h, style) < 2) continue;
    std::string dashed = h;
    std::replace(dashed.begin(), dashed.end(), sep, '-');
    out.push_back({std::move(dashed), "~"});
  }
  std::stable_sort(out.begin(), out.end(), [](const RootVariant& a, const RootVariant& b) {
    return text::cp_len(a.variant) > text::cp_len(b.variant);
  });
  return out;
}

VariantList norm_roots(std::string_view root) {
  std::vector<std::string> root_forms;
  if (!root.empty()) {
    root_forms.push_back(pathx::normpath(root));
    root_forms.push_back(pathx::realpath(root));
  }
  std::vector<std::string> home_forms = {pathx::expanduser("~"), home_real()};
  // expanduser answers "~" itself when no home is known: that is no directory.
  if (home_forms[0] == "~") home_forms[0].clear();
  return variants_from_forms(root_forms, home_forms, kHostStyle);
}

std::string norm_path(std::string_view p, const VariantList& roots, PathStyle style) {
  if (p.empty() || !is_abs(p, style)) return std::string(p);
  const std::string n = normalised(p, style);
  const char sep = sep_of(style);
  for (const auto& [v, token] : roots) {
    if (n == v) return token;
    if (starts_with_variant_dir(n, v, sep)) return token + n.substr(v.size());
  }
  return std::string(p);
}

std::string norm_text(std::string_view s, const VariantList& roots, PathStyle style) {
  std::string cur(s);
  if (cur.empty()) return cur;
  for (const auto& [v, token] : roots) {
    // A one-character variant (a root or home of "/") would rewrite every such char.
    if (text::cp_len(v) <= 1) continue;
    if (cur.find(v) == std::string::npos) continue;
    cur = replace_variant(cur, v, token, has_separator(v, style), style);
  }
  return cur;
}

std::string norm_text_ci(std::string_view s, const VariantList& roots, PathStyle style) {
  std::string cur(s);
  if (cur.empty()) return cur;
  for (const auto& [v, token] : roots) {
    if (text::cp_len(v) <= 1) continue;
    const bool has_sep = has_separator(v, style);
    Regex re(regex_escape(v) + "(?=[/\\s\"'`:;,)\\]]|\\z)", Regex::kIgnoreCase);
    const std::string subject = std::move(cur);
    cur = re.sub(
        [&, &token = token](const Match& m) {
          if (left_ok(subject, m.start(), has_sep, style)) return std::string(token);
          return std::string(m.group());
        },
        subject);
  }
  return cur;
}

std::string norm_ref(std::string_view ref, const VariantList& roots, PathStyle style) {
  if (ref.empty()) return std::string(ref);
  std::string out = norm_path(ref, roots, style);
  if (out == ref && !is_abs(ref, style)) {
    const char sep = sep_of(style);
    const std::string_view seps = style == PathStyle::kWindows ? "\\/" : "/";
    for (const auto& [v, token] : roots) {
      std::string_view bare = v;
      while (!bare.empty() && seps.find(bare.front()) != std::string_view::npos) {
        bare.remove_prefix(1);
      }
      if (bare.empty()) continue;
      if (ref == bare || starts_with_variant_dir(ref, bare, sep)) {
        out = token + std::string(ref.substr(bare.size()));
        break;
      }
    }
  }
  return norm_text(out, roots, style);
}

std::string resolve_norm(std::string_view root, std::string_view ref, PathStyle style) {
  if (ref.empty()) return std::string(ref);
  const char sep = sep_of(style);
  if (ref == "~" || (ref.size() >= 2 && ref[0] == '~' && (ref[1] == sep || ref[1] == '/'))) {
    if (style == kHostStyle) return pathx::expanduser(ref);
    std::string home = env::get_or("USERPROFILE", env::home());
    return home + std::string(ref.substr(1));
  }
  if (ref == ".") return root.empty() ? std::string(".") : std::string(root);
  if (ref.substr(0, 2) == "./") ref.remove_prefix(2);
  if (!is_abs(ref, style) && !root.empty()) return joined(root, ref, style);
  return std::string(ref);
}

}  // namespace ostrel::eventbook
