// Paths with Python os.path (posixpath) semantics on this platform, plus the ntpath
// rules for code that reasons about Windows paths it reads from data.
// Pure string functions unless marked "touches the file system".
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::pathx {

// os.sep of the build platform.
#ifdef _WIN32
inline constexpr char kSep = '\\';
#else
inline constexpr char kSep = '/';
#endif

// os.path.join(a, *rest): an absolute part replaces what precedes it.
std::string join(std::string_view a, std::string_view b);
std::string join(std::initializer_list<std::string_view> parts);
std::string normpath(std::string_view p);
std::string dirname(std::string_view p);
std::string basename(std::string_view p);
bool isabs(std::string_view p);
// os.path.splitext: (root, ext), a leading dot of the base name is not an extension.
std::pair<std::string, std::string> splitext(std::string_view p);
// os.path.expanduser: "~" and "~/..." use $HOME (then the password database);
// "~user" looks the user up; anything else is returned unchanged.
std::string expanduser(std::string_view p);
// os.path.abspath: normpath(join(getcwd(), p)).
std::string abspath(std::string_view p);
// os.path.realpath (touches the file system): resolves every symbolic link it can;
// a missing tail is kept as written (non-strict), never throws.
std::string realpath(std::string_view p);
// os.path.relpath(p, start).
std::string relpath(std::string_view p, std::string_view start);
// os.getcwd(), "" when it cannot be read.
std::string getcwd();

// Touches the file system; false on any error.
bool exists(const std::string& p);
bool isfile(const std::string& p);
bool isdir(const std::string& p);
bool islink(const std::string& p);

// ntpath rules, for Windows paths held as data ("C:\\x", "\\\\server\\share", "/").
namespace nt {
std::string normpath(std::string_view p);
std::string join(std::string_view a, std::string_view b);
bool isabs(std::string_view p);
// (drive, rest): "C:" or "\\\\server\\share" as the drive.
std::pair<std::string, std::string> splitdrive(std::string_view p);
}  // namespace nt

}  // namespace ostrel::pathx
