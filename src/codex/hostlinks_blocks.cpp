// Managed blocks in the user's files, and the bits of TOML the bridge needs.
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "codex/hostlinks.hpp"
#include "codex/hostlinks_internal.hpp"
#include "core/fsx.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"

namespace ostrel::hostlinks {
namespace {

struct Markers {
  std::string_view begin;
  std::string_view end;
};
constexpr Markers kMd{MD_BEGIN, MD_END};
constexpr Markers kToml{TOML_BEGIN, TOML_END};

// A leading byte-order mark must stay the file's first bytes: TOML readers and editors
// accept it only there, so blocks are placed and cut in the text after it.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
std::string_view bom_of(std::string_view txt) { return txt.starts_with(kBom) ? kBom : ""; }

// [begin of the begin marker, end of the end marker).
struct Span {
  size_t from = 0;
  size_t to = 0;
};

std::optional<Span> find_block(std::string_view txt, Markers m, std::string_view where) {
  size_t b = txt.find(m.begin);
  size_t e = txt.find(m.end);
  if (b == std::string_view::npos && e == std::string_view::npos) return std::nullopt;
  if (b == std::string_view::npos || e == std::string_view::npos || e < b) {
    throw std::runtime_error(std::string(where) +
                             ": the ostrel-memory markers are unpaired or out of order; "
                             "mend the file by hand (left unchanged)");
  }
  return Span{b, e + m.end.size()};
}

size_t eol_at(std::string_view s, size_t pos) {
  if (s.substr(pos).starts_with("\r\n")) return 2;
  if (pos < s.size() && s[pos] == '\n') return 1;
  return 0;
}
size_t eol_before(std::string_view s, size_t pos) {
  if (pos >= 2 && s.substr(pos - 2, 2) == "\r\n") return 2;
  if (pos >= 1 && s[pos - 1] == '\n') return 1;
  return 0;
}

// The file's own line end, so the block matches the text around it.
std::string_view eol_of(std::string_view txt) {
  size_t nl = txt.find('\n');
  return nl != std::string_view::npos && nl > 0 && txt[nl - 1] == '\r' ? "\r\n" : "\n";
}

std::string make_block(Markers m, std::string_view content, std::string_view eol) {
  std::string body = text::replace(text::replace(text::rstrip(content), "\r\n", "\n"), "\r", "\n");
  if (eol != "\n") body = text::replace(body, "\n", eol);
  std::string out(m.begin);
  out.append(eol).append(body).append(eol).append(m.end);
  return out;
}

// The text with the block cut out, undoing the separator a write put beside it: the
// blank line after a block at the top, or the blank line before one further down.
std::string cut_block(std::string_view txt, Span s) {
  size_t from = s.from;
  size_t to = s.to + eol_at(txt, s.to);
  if (from == 0) {
    to += eol_at(txt, to);
  } else if (size_t a = eol_before(txt, from); a > 0 && eol_before(txt, from - a) > 0) {
    from -= a;
  }
  std::string out(txt.substr(0, from));
  out.append(txt.substr(to));
  return out;
}

// nullopt for a missing file; other read errors and text that is not UTF-8 throw.
std::optional<std::string> read_text(const std::string& path) {
  std::optional<std::string> txt = fsx::read_file(path);
  if (txt && !text::is_valid_utf8(*txt)) {
    throw std::runtime_error(path + ": not UTF-8 text (left unchanged)");
  }
  return txt;
}

void write_block(const std::string& path, Markers m, std::string_view content, bool prepend) {
  const std::string whole = read_text(path).value_or("");
  const std::string_view bom = bom_of(whole);
  const std::string txt = whole.substr(bom.size());
  std::optional<Span> span = find_block(txt, m, path);
  const std::string_view eol = eol_of(txt);
  const std::string block = make_block(m, content, eol);
  std::string out;
  if (prepend) {
    std::string rest = span ? cut_block(txt, *span) : txt;
    out = block + std::string(eol);
    if (!rest.empty()) out.append(eol).append(rest);
  } else if (span) {
    out = txt.substr(0, span->from) + block + txt.substr(span->to);
  } else if (txt.empty()) {
    out = block + std::string(eol);
  } else {
    out = txt;
    if (eol_before(out, out.size()) == 0) out.append(eol);
    out.append(eol).append(block).append(eol);
  }
  write_user_file(path, std::string(bom) + out);
}

void remove_block(const std::string& path, Markers m) {
  std::optional<std::string> txt = read_text(path);
  if (!txt) return;
  const std::string_view bom = bom_of(*txt);
  const std::string_view body = std::string_view(*txt).substr(bom.size());
  std::optional<Span> span = find_block(body, m, path);
  if (!span) return;
  const std::string rest = std::string(bom) + cut_block(body, *span);
  // A file that held our block alone was made by a write of ours: an empty file left in
  // a project (AGENTS.md in a repository) is litter. A link is the user's own set-up.
  if (rest.empty() && !pathx::islink(path)) {
    fsx::remove_file(path);
    return;
  }
  write_user_file(path, rest);
}

}  // namespace

void write_user_file(const std::string& path, std::string_view data) {
  fsx::AtomicFile f(path, fsx::Durability::kFsync, 0644, fsx::Existing::kFollowLinks);
  f.write(data);
  f.commit();
}

void write_md_block(const std::string& path, std::string_view content) {
  // A marker inside the text would end (or open) the block early on the next read.
  std::string safe(content);
  for (std::string_view marker : {MD_BEGIN, MD_END}) {
    safe = text::replace(safe, marker, "&lt;" + std::string(marker.substr(1)));
  }
  write_block(path, kMd, safe, false);
}

void remove_md_block(const std::string& path) { remove_block(path, kMd); }

void check_md_block(const std::string& path) {
  if (std::optional<std::string> txt = read_text(path)) {
    find_block(std::string_view(*txt).substr(bom_of(*txt).size()), kMd, path);
  }
}

void write_toml_block(const std::string& path, std::string_view content, bool prepend) {
  if (text::contains(content, TOML_BEGIN) || text::contains(content, TOML_END)) {
    throw std::invalid_argument("the TOML block's content holds a marker line");
  }
  std::string dir = pathx::dirname(pathx::realpath(path));
  if (!dir.empty()) fsx::make_dirs(dir);
  write_block(path, kToml, content, prepend);
}

std::string strip_toml_block(std::string_view txt) {
  const std::string_view bom = bom_of(txt);
  const std::string_view body = txt.substr(bom.size());
  std::optional<Span> span = find_block(body, kToml, "the TOML text");
  return span ? std::string(bom) + cut_block(body, *span) : std::string(txt);
}

void remove_toml_block(const std::string& path) { remove_block(path, kToml); }

// ---- TOML ---------------------------------------------------------------------------

std::string toml_string(std::string_view s) {
  if (!text::is_valid_utf8(s)) throw std::invalid_argument("a TOML value is not UTF-8 text");
  std::string out = "\"";
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = text::next_cp(s, &pos);
    char buf[16];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || (c >= 0x7f && c <= 0xffff)) {
          std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
          out += buf;
        } else if (c > 0xffff) {
          std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {

// Walks TOML text far enough to see each key path and table header, skipping values
// (strings of all four kinds, arrays and inline tables over several lines, comments).
class TomlScan {
 public:
  explicit TomlScan(std::string_view s) : s_(s) {}

  template <typename OnKey, typename OnHeader>
  void run(OnKey on_key, OnHeader on_header) {
    while (pos_ < s_.size()) {
      skip_blanks();
      if (pos_ >= s_.size()) break;
      char c = s_[pos_];
      if (c == '\n' || c == '\r') {
        ++pos_;
      } else if (c == '#') {
        skip_line();
      } else if (c == '[') {
        pos_ += s_.substr(pos_).starts_with("[[") ? 2 : 1;
        on_header(key_path());
        skip_line();
      } else {
        std::vector<std::string> key = key_path();
        skip_blanks();
        if (pos_ < s_.size() && s_[pos_] == '=') {
          ++pos_;
          on_key(key);
          skip_value();
        } else {
          skip_line();
        }
      }
    }
  }

 private:
  void skip_blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  void skip_line() {
    size_t nl = s_.find('\n', pos_);
    pos_ = nl == std::string_view::npos ? s_.size() : nl + 1;
  }
  // Past the closing quote of a string whose opening quote(s) pos_ is on.
  void skip_string() {
    const char q = s_[pos_];
    const std::string triple(3, q);
    const bool multi = s_.substr(pos_).starts_with(triple);
    pos_ += multi ? 3 : 1;
    while (pos_ < s_.size()) {
      if (q == '"' && s_[pos_] == '\\') {
        pos_ += 2;
      } else if (multi ? s_.substr(pos_).starts_with(triple) : s_[pos_] == q) {
        pos_ += multi ? 3 : 1;
        // Up to two more quotes may close a multi-line string ("""a"""" ).
        while (multi && pos_ < s_.size() && s_[pos_] == q) ++pos_;
        return;
      } else if (!multi && s_[pos_] == '\n') {
        return;
      } else {
        ++pos_;
      }
    }
  }
  std::vector<std::string> key_path() {
    std::vector<std::string> path;
    for (;;) {
      skip_blanks();
      if (pos_ >= s_.size()) break;
      size_t start = pos_;
      if (s_[pos_] == '"' || s_[pos_] == '\'') {
        skip_string();
        size_t inner = pos_ - start >= 2 ? pos_ - start - 2 : 0;
        path.emplace_back(s_.substr(start + 1, inner));
      } else {
        while (pos_ < s_.size() && (text::is_alnum(static_cast<unsigned char>(s_[pos_])) ||
                                    s_[pos_] == '_' || s_[pos_] == '-')) {
          ++pos_;
        }
        if (pos_ == start) break;
        path.emplace_back(s_.substr(start, pos_ - start));
      }
      skip_blanks();
      if (pos_ >= s_.size() || s_[pos_] != '.') break;
      ++pos_;
    }
    return path;
  }
  void skip_value() {
    int depth = 0;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '"' || c == '\'') {
        skip_string();
      } else if (c == '#') {
        pos_ = std::min(s_.size(), s_.find('\n', pos_));
      } else if (c == '\n') {
        ++pos_;
        if (depth <= 0) return;
      } else {
        if (c == '[' || c == '{') ++depth;
        if (c == ']' || c == '}') --depth;
        ++pos_;
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

TomlFacts toml_facts(std::string_view txt) {
  TomlFacts facts;
  bool in_table = false;
  auto ours = [](const std::vector<std::string>& k) {
    return !k.empty() && k[0] == "mcp_servers" && (k.size() == 1 || k[1] == "ostrel-memory");
  };
  TomlScan(txt.substr(bom_of(txt).size()))
      .run(
          [&](const std::vector<std::string>& key) {
            if (in_table || key.empty()) return;
            if (key[0] == "notify") facts.top_notify = true;
            if (ours(key) && (key.size() <= 2 || key[2] == "command" || key[2] == "args" ||
                              key[2] == "startup_timeout_sec")) {
              facts.clash = text::join(key, ".");
            }
          },
          [&](const std::vector<std::string>& header) {
            in_table = true;
            if (!header.empty() && header[0] == "notify") facts.top_notify = true;
            if (ours(header) && header.size() <= 2)
              facts.clash = "[" + text::join(header, ".") + "]";
          });
  return facts;
}

}  // namespace ostrel::hostlinks
