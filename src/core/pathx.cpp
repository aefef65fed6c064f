/*
 * Gives path functions with Python posixpath behaviour, built as string operations, plus
 * stat-based checks and a realpath that reads links, and ntpath rules for Windows paths held as
 * data. join_into, split and split_nonempty are the shared building blocks; normpath, abspath,
 * realpath and relpath build on one another in that order. realpath walks the path one component
 * at a time through join_realpath, which records each link in a map so a loop ends the walk
 * instead of recursing forever. The nt functions turn '/' into '\\' first, then split off a drive
 * with splitdrive before working on the rest.
 */
#include "core/pathx.hpp"

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <stdexcept>

#include "core/env.hpp"

namespace ostrel::pathx {
namespace {

// Python's str.rstrip(chars) for a set of single bytes.
std::string_view rstrip_chars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// An empty string counts as all slashes, because find_first_not_of returns npos.
bool all_slashes(std::string_view s) { return s.find_first_not_of('/') == std::string_view::npos; }

// posixpath.split.
std::pair<std::string, std::string> split(std::string_view p) {
  // Trailing slashes are stripped from the head unless it is nothing but slashes: "a//b" gives
  // ("a", "b"), while "/b" and "//b" keep "/" and "//".
  size_t i = p.rfind('/');
  i = (i == std::string_view::npos) ? 0 : i + 1;
  std::string_view head = p.substr(0, i), tail = p.substr(i);
  if (!head.empty() && !all_slashes(head)) head = rstrip_chars(head, "/");
  return {std::string(head), std::string(tail)};
}

// An absolute b replaces the whole path, and a separator is added only when path is non-empty and
// lacks one. For example, join("a", "/b") is "/b", join("a/", "b") is "a/b", and join("a", "") is
// "a/".
void join_into(std::string* path, std::string_view b) {
  if (!b.empty() && b[0] == '/') {
    path->assign(b);
  } else if (path->empty() || path->back() == '/') {
    path->append(b);
  } else {
    path->push_back('/');
    path->append(b);
  }
}

// Empty pieces are dropped, so "/a//b/" gives ["a", "b"] and "" gives nothing. Using <= keeps the
// last piece when there is no trailing separator.
std::vector<std::string_view> split_nonempty(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Starts with the size sysconf suggests, or 16384 when it reports none. The buffer doubles on
// ERANGE only while it is below 1 MiB; past that, or for an unknown user, the result is nullopt.
std::optional<std::string> user_home(const std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  for (;;) {
    int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !result || !result->pw_dir) return std::nullopt;
    return std::string(result->pw_dir);
  }
}

bool lstat_is_link(const std::string& p) {
  struct stat st;
  return ::lstat(p.empty() ? "." : p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// readlink neither adds a NUL nor reports truncation, so a result that fills the buffer is treated
// as possibly cut and is read again into a buffer twice the size.
std::optional<std::string> read_link(const std::string& p) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// posixpath._joinrealpath, non-strict. seen maps a link to its resolution, or nullopt
// while it is being resolved (a loop).
std::pair<std::string, bool> join_realpath(
    std::string path, std::string_view rest,
    std::map<std::string, std::optional<std::string>>* seen) {
  // An absolute rest, including an absolute link target in a recursive call, throws away what was
  // resolved so far and restarts at "/".
  if (isabs(rest)) {
    rest.remove_prefix(1);
    path = "/";
  }
  while (!rest.empty()) {
    size_t cut = rest.find('/');
    std::string_view name = rest.substr(0, cut);
    rest = (cut == std::string_view::npos) ? std::string_view() : rest.substr(cut + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // ".." drops the last component of the resolved path. From "/" it stays "/", and from ".."
      // it becomes "../.." because the tail is itself "..".
      if (!path.empty()) {
        auto [head, tail] = split(path);
        path = head;
        if (tail == "..") path = join({path, "..", ".."});
      } else {
        path = "..";
      }
      continue;
    }
    std::string newpath = join(path, name);
    // Missing components are not links either, so they are appended as written, which keeps the
    // walk non-strict.
    if (!lstat_is_link(newpath)) {
      path = newpath;
      continue;
    }
    auto it = seen->find(newpath);
    if (it != seen->end()) {
      if (it->second) {
        path = *it->second;
        continue;
      }
      // The link is still being resolved, which means a loop: the walk stops and returns the rest
      // unresolved with false.
      return {join(newpath, rest), false};
    }
    auto target = read_link(newpath);
    if (!target) {  // vanished between lstat and readlink: treat as a plain name
      path = newpath;
      continue;
    }
    (*seen)[newpath] = std::nullopt;
    // The target is resolved against path, the link's own directory, since name has not been
    // appended yet.
    auto [resolved, ok] = join_realpath(path, *target, seen);
    if (!ok) return {join(resolved, rest), false};
    path = resolved;
    (*seen)[newpath] = path;
  }
  return {path, true};
}

}  // namespace

std::string join(std::string_view a, std::string_view b) {
  std::string path(a);
  join_into(&path, b);
  return path;
}

// The first part is taken as it stands, and an empty list gives "".
std::string join(std::initializer_list<std::string_view> parts) {
  std::string path;
  bool first = true;
  for (std::string_view p : parts) {
    if (first) {
      path.assign(p);
      first = false;
    } else {
      join_into(&path, p);
    }
  }
  return path;
}

// For example, "//a/./b/../c" gives "//a/c" while "///a" gives "/a". A relative path keeps its
// leading ".." components ("../../a" is unchanged), but ".." at the root is dropped ("/../a" gives
// "/a"), and a path that cancels out, such as "a/..", gives ".".
std::string normpath(std::string_view p) {
  if (p.empty()) return ".";
  int initial = 0;
  if (p[0] == '/') {
    initial = 1;
    // POSIX leaves exactly two leading slashes implementation-defined; keep them.
    if (p.size() >= 2 && p[1] == '/' && (p.size() < 3 || p[2] != '/')) initial = 2;
  }
  std::vector<std::string_view> comps;
  for (std::string_view c : split_nonempty(p, '/')) {
    if (c == ".") continue;
    if (c != ".." || (initial == 0 && comps.empty()) || (!comps.empty() && comps.back() == "..")) {
      comps.push_back(c);
    } else if (!comps.empty()) {
      comps.pop_back();
    }
  }
  std::string out(static_cast<size_t>(initial), '/');
  for (size_t i = 0; i < comps.size(); ++i) {
    if (i) out.push_back('/');
    out.append(comps[i]);
  }
  return out.empty() ? "." : out;
}

// This inherits split's slash handling: dirname("a/b/") is "a/b" and dirname("/a") is "/".
std::string dirname(std::string_view p) { return split(p).first; }

// A trailing slash gives an empty base name.
std::string basename(std::string_view p) {
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

bool isabs(std::string_view p) { return !p.empty() && p[0] == '/'; }

// For example, "a/b.tar.gz" gives ("a/b.tar", ".gz"), but ".bashrc" and "..x" give no extension
// because only dots precede their last dot. A dot before the last slash ("a.b/c") is ignored.
std::pair<std::string, std::string> splitext(std::string_view p) {
  size_t sep = p.rfind('/');
  size_t dot = p.rfind('.');
  // The position is held as a signed value so that "no slash" becomes -1 and the comparison with
  // dot still works.
  long sep_i = sep == std::string_view::npos ? -1 : static_cast<long>(sep);
  if (dot != std::string_view::npos && static_cast<long>(dot) > sep_i) {
    for (size_t i = static_cast<size_t>(sep_i + 1); i < dot; ++i) {
      if (p[i] != '.') return {std::string(p.substr(0, dot)), std::string(p.substr(dot))};
    }
  }
  return {std::string(p), ""};
}

std::string expanduser(std::string_view p) {
  if (p.empty() || p[0] != '~') return std::string(p);
  size_t i = p.find('/', 1);
  if (i == std::string_view::npos) i = p.size();
  std::string userhome;
  if (i == 1) {
    auto h = env::get("HOME");
    if (h) {
      userhome = *h;
    } else {
      userhome = env::passwd_home();
      if (userhome.empty()) return std::string(p);
    }
  } else {
    auto h = user_home(std::string(p.substr(1, i - 1)));
    if (!h) return std::string(p);
    userhome = *h;
  }
  // Trailing slashes are stripped from the home directory so the suffix adds exactly one. With
  // HOME "/", "~/x" becomes "/x", and "~" becomes "" and so returns "/".
  std::string out(rstrip_chars(userhome, "/"));
  out.append(p.substr(i));
  return out.empty() ? "/" : out;
}

std::string getcwd() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::char_traits<char>::length(buf.data()));
      return buf;
    }
    // Errors other than ERANGE, or a buffer already past 1 MiB, give "".
    if (errno != ERANGE || buf.size() > (1u << 20)) return "";
    buf.resize(buf.size() * 2);
  }
}

std::string abspath(std::string_view p) {
  // When getcwd fails it returns "", so a relative p stays relative and is only normalized.
  if (!isabs(p)) return normpath(join(getcwd(), p));
  return normpath(p);
}

std::string realpath(std::string_view p) {
  std::map<std::string, std::optional<std::string>> seen;
  // Starting from an empty path, relative components are lstat'd against the working directory.
  // The loop flag is discarded, so a looping path comes back only partly resolved.
  return abspath(join_realpath("", p, &seen).first);
}

// For example, p "/a/d" from start "/a/b/c" shares one component, giving two ".." then "d":
// "../../d". Components are compared as exact, case-sensitive strings.
std::string relpath(std::string_view p, std::string_view start) {
  if (p.empty()) throw std::invalid_argument("no path specified");
  std::string sa = abspath(start.empty() ? "." : start);
  std::string pa = abspath(p);
  auto sl = split_nonempty(sa, '/');
  auto pl = split_nonempty(pa, '/');
  size_t i = 0;
  while (i < sl.size() && i < pl.size() && sl[i] == pl[i]) ++i;
  std::string out;
  auto add = [&out](std::string_view c) {
    if (!out.empty()) out.push_back('/');
    out.append(c);
  };
  for (size_t k = i; k < sl.size(); ++k) add("..");
  for (size_t k = i; k < pl.size(); ++k) add(pl[k]);
  return out.empty() ? "." : out;
}

// stat follows symbolic links, so a dangling link does not exist here; islink below uses lstat
// instead.
bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool isfile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isdir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool islink(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

namespace nt {
namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Indices found in normp are used on p, which is valid because the slash swap keeps every
// position. A UNC path with no share separator becomes the whole drive with an empty rest: "\\\\s"
// gives ("\\\\s", "").
std::pair<std::string, std::string> splitdrive(std::string_view p) {
  if (p.size() >= 2) {
    std::string normp(p);
    for (char& c : normp)
      if (c == '/') c = '\\';
    if (normp.compare(0, 2, "\\\\") == 0) {
      // \\server\share, \\?\UNC\server\share, or a device \\.\name, \\?\name: the
      // drive runs up to the separator after its second component.
      std::string head = to_lower_ascii(std::string_view(normp).substr(0, 8));
      size_t start = head == "\\\\?\\unc\\" ? 8 : 2;
      size_t index = normp.find('\\', start);
      if (index == std::string::npos) return {std::string(p), ""};
      size_t index2 = normp.find('\\', index + 1);
      if (index2 == std::string::npos) return {std::string(p), ""};
      return {std::string(p.substr(0, index2)), std::string(p.substr(index2))};
    }
    // "C:x" gives ("C:", "x").
    if (normp[1] == ':') return {std::string(p.substr(0, 2)), std::string(p.substr(2))};
  }
  return {"", std::string(p)};
}

// Only the first three characters matter: a leading separator, or a drive letter followed by a
// separator. "C:x" is not absolute.
bool isabs(std::string_view p) {
  std::string s(p.substr(0, 3));
  for (char& c : s)
    if (c == '/') c = '\\';
  return (!s.empty() && s[0] == '\\') || (s.size() >= 3 && s[1] == ':' && s[2] == '\\');
}

std::string join(std::string_view a, std::string_view b) {
  auto [result_drive, result_path] = splitdrive(a);
  auto [p_drive, p_path] = splitdrive(b);
  // A rooted b keeps a's drive unless b has its own: join("C:\\a", "\\b") gives "C:\\b".
  if (!p_path.empty() && is_sep(p_path[0])) {
    if (!p_drive.empty() || result_drive.empty()) result_drive = p_drive;
    result_path = p_path;
  } else if (!p_drive.empty() && p_drive != result_drive &&
             to_lower_ascii(p_drive) != to_lower_ascii(result_drive)) {
    result_drive = p_drive;
    result_path = p_path;
  } else {
    if (!p_drive.empty()) result_drive = p_drive;
    if (!result_path.empty() && !is_sep(result_path.back())) result_path.push_back('\\');
    result_path += p_path;
  }
  // A UNC drive needs a separator before a relative rest: join("\\\\s\\sh", "x") gives
  // "\\\\s\\sh\\x".
  if (!result_path.empty() && !is_sep(result_path[0]) && !result_drive.empty() &&
      result_drive.back() != ':')
    return result_drive + "\\" + result_path;
  return result_drive + result_path;
}

std::string normpath(std::string_view p) {
  std::string path(p);
  for (char& c : path)
    if (c == '/') c = '\\';
  auto [prefix, rest] = splitdrive(path);
  // A run of root separators collapses into a single backslash carried on the prefix.
  if (!rest.empty() && rest[0] == '\\') {
    prefix.push_back('\\');
    rest.erase(0, rest.find_first_not_of('\\') == std::string::npos ? rest.size()
                                                                    : rest.find_first_not_of('\\'));
  }
  std::vector<std::string> comps;
  {
    size_t start = 0;
    for (;;) {
      size_t end = rest.find('\\', start);
      comps.push_back(
          rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  size_t i = 0;
  while (i < comps.size()) {
    if (comps[i].empty() || comps[i] == ".") {
      comps.erase(comps.begin() + static_cast<long>(i));
    } else if (comps[i] == "..") {
      // ".." removes the component before it. At the start of a rooted path it is dropped, and
      // otherwise it is kept: "C:\\a\\..\\..\\b" gives "C:\\b", while "a\\..\\..\\b" gives
      // "..\\b".
      if (i > 0 && comps[i - 1] != "..") {
        comps.erase(comps.begin() + static_cast<long>(i) - 1,
                    comps.begin() + static_cast<long>(i) + 1);
        --i;
      } else if (i == 0 && !prefix.empty() && prefix.back() == '\\') {
        comps.erase(comps.begin());
      } else {
        ++i;
      }
    } else {
      ++i;
    }
  }
  // "." appears only without a prefix, so "C:" stays "C:".
  if (prefix.empty() && comps.empty()) comps.push_back(".");
  std::string out = prefix;
  for (size_t k = 0; k < comps.size(); ++k) {
    if (k) out.push_back('\\');
    out += comps[k];
  }
  return out;
}

}  // namespace nt

}  // namespace ostrel::pathx
