/*
 * Checks the POSIX path helpers against tables of inputs and expected strings, and the `nt`
 * helpers against their own tables. Each test loops over one table, and its failure message names
 * the input that broke. `ScopedEnv` changes `HOME` for one block and restores it at the block's
 * end, so later tests see the environment they started with. The `realpath` test builds a
 * temporary tree of directories and symlinks and checks each result relative to that tree's
 * resolved root.
 */
#include "core/pathx.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "core/env.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::pathx {
namespace {

// One input and its single expected result.
struct Case1 {
  const char* in;
  const char* want;
};
// Two strings and an expected third: in `kDirBase` the second is the dirname and `want` the
// basename, and in `kSplitext` they are root and extension.
struct Case2 {
  const char* a;
  const char* b;
  const char* want;
};
// One NT path with its normalized form, its drive, what follows the drive, and whether it is
// absolute.
struct Case3 {
  const char* in;
  const char* norm;
  const char* drive;
  const char* rest;
  bool abs;
};

// Expected values are what os.path gives for the same input.
const Case1 kNormpath[] = {
    {"", "."},
    {".", "."},
    {"/", "/"},
    {"//", "//"},
    {"///", "/"},
    {"////a", "/a"},
    {"//a/b", "//a/b"},
    {"/a/../..", "/"},
    {"a/../..", ".."},
    {"../a/./b/", "../a/b"},
    {"a//b///c", "a/b/c"},
    {"./", "."},
    {"/..", "/"},
    {"a/b/../../../c", "../c"},
    {"/./a/.", "/a"},
    {"..//..", "../.."},
    {"a/..", "."},
    {"//..", "//"},
    {"a/./b/../c/", "a/c"},
};
// A trailing separator gives an empty basename, and separators between head and tail are dropped
// unless the head is all slashes: "a//b" gives "a", but "//a" gives "//".
const Case2 kDirBase[] = {
    {"", "", ""},          {"/", "/", ""},        {"a", "", "a"},
    {"/a", "/", "a"},      {"a/", "a", ""},       {"a/b", "a", "b"},
    {"a//b", "a", "b"},    {"//a", "//", "a"},    {"///a//b//", "///a//b", ""},
    {"/a/b/", "/a/b", ""}, {"a/b.c", "a", "b.c"},
};
// An empty last part still adds a separator ("a" + "" is "a/"), and separators already at the end
// are kept as they are ("a//").
const Case2 kJoin[] = {
    {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a", "/b", "/b"},    {"", "b", "b"},
    {"a", "", "a/"},   {"/", "", "/"},     {"a//", "b", "a//b"}, {"/x", "y/z", "/x/y/z"},
};
// A dot starts an extension only after a non-dot character in the last component: "..x" has none,
// while "a..b" splits into "a." and ".b".
const Case2 kSplitext[] = {
    {"a.txt", "a", ".txt"},       {".bashrc", ".bashrc", ""},
    {"a/.b", "a/.b", ""},         {"a.b/c", "a.b/c", ""},
    {"..x", "..x", ""},           {"a.", "a", "."},
    {"a.tar.gz", "a.tar", ".gz"}, {"...", "...", ""},
    {"/x/.y.z", "/x/.y", ".z"},   {"", "", ""},
    {"a/b.c/", "a/b.c/", ""},     {"a..b", "a.", ".b"},
};
// Components are compared, not string prefixes: "/ab" from "/a" is "../ab", not "b".
const Case2 kRelpath[] = {
    {"/a/b/c", "/a", "b/c"},       {"/a", "/a/b/c", "../.."}, {"/a/b", "/a/b", "."},
    {"/x/y", "/a/b", "../../x/y"}, {"/", "/a", ".."},         {"/a/./b/../c", "/a//", "c"},
    {"/ab", "/a", "../ab"},
};
// The drive is either a letter and colon or a UNC prefix, and the rest keeps its separators as
// written; "C:..\a" has a drive but is not absolute, while "/a/b" is absolute with no drive.
const Case3 kNtPaths[] = {
    {"C:\\a\\..\\b", "C:\\b", "C:", "\\a\\..\\b", true},
    {"c:/x//y/./z", "c:\\x\\y\\z", "c:", "/x//y/./z", true},
    {"\\\\server\\share\\a\\..\\..", "\\\\server\\share\\", "\\\\server\\share", "\\a\\..\\..",
     true},
    {"..\\a", "..\\a", "", "..\\a", false},
    {"C:..\\a", "C:..\\a", "C:", "..\\a", false},
    {"C:\\..", "C:\\", "C:", "\\..", true},
    {"/a/b", "\\a\\b", "", "/a/b", true},
    {"", ".", "", "", false},
    {"\\\\?\\C:\\a\\..", "\\\\?\\C:\\", "\\\\?\\C:", "\\a\\..", true},
    {"C:", "C:", "C:", "", false},
    {"\\\\?\\UNC\\srv\\sh\\x\\..", "\\\\?\\UNC\\srv\\sh\\", "\\\\?\\UNC\\srv\\sh", "\\x\\..", true},
    {"\\\\srv", "\\\\srv", "\\\\srv", "", true},
    {"a\\.\\b\\..\\..\\..", "..", "", "a\\.\\b\\..\\..\\..", false},
    {"\\\\\\x\\y", "\\\\\\x\\y", "\\\\\\x", "\\y", true},
};
// A part with a different drive replaces everything before it, but "c:b" after "C:\a" joins onto
// "\a" despite the letter case; "C:" followed by "x" gets no separator.
const Case2 kNtJoin[] = {
    {"C:\\a", "b", "C:\\a\\b"},
    {"C:\\a", "\\b", "C:\\b"},
    {"C:\\a", "D:b", "D:b"},
    {"C:\\a", "c:b", "c:\\a\\b"},
    {"\\\\srv\\sh", "x", "\\\\srv\\sh\\x"},
    {"a", "C:\\b", "C:\\b"},
    {"C:", "x", "C:x"},
    {"a\\", "b", "a\\b"},
    {"a/", "b", "a/b"},
    {"", "x", "x"},
    {"C:\\a", "D:\\b", "D:\\b"},
};

TEST(Pathx, NormpathMatchesPosixRules) {
  for (const auto& c : kNormpath) EXPECT_EQ(normpath(c.in), c.want) << "normpath(" << c.in << ")";
}

TEST(Pathx, DirnameAndBasename) {
  for (const auto& c : kDirBase) {
    EXPECT_EQ(dirname(c.a), c.b) << "dirname(" << c.a << ")";
    EXPECT_EQ(basename(c.a), c.want) << "basename(" << c.a << ")";
  }
}

TEST(Pathx, JoinAbsolutePartReplacesWhatPrecedes) {
  for (const auto& c : kJoin) EXPECT_EQ(join(c.a, c.b), c.want) << c.a << " + " << c.b;
  EXPECT_EQ(join({"a", "b", "/c", "d"}), "/c/d");
  EXPECT_EQ(join({"", "", "x"}), "x");
  EXPECT_EQ(join({"only"}), "only");
}

TEST(Pathx, SplitextLeadingDotsAreNotExtensions) {
  for (const auto& c : kSplitext) {
    auto [root, ext] = splitext(c.a);
    EXPECT_EQ(root, c.b) << c.a;
    EXPECT_EQ(ext, c.want) << c.a;
  }
}

TEST(Pathx, RelpathAndAbspath) {
  for (const auto& c : kRelpath) EXPECT_EQ(relpath(c.a, c.b), c.want) << c.a << " from " << c.b;
  // An empty path has no relative form and is rejected.
  EXPECT_THROW(relpath("", "/a"), std::invalid_argument);
  std::string cwd = getcwd();
  ASSERT_FALSE(cwd.empty());
  EXPECT_EQ(abspath("x/../y"), join(cwd, "y"));
  EXPECT_EQ(abspath("/a/./b/.."), "/a");
  // An empty start means the current directory.
  EXPECT_EQ(relpath(join(cwd, "q/r"), ""), "q/r");
}

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is read before anything is changed, so the destructor can put it back;
  // `std::nullopt` means the variable is unset.
  ScopedEnv(const char* name, std::optional<std::string> value)
      : name_(name), old_(env::get(name)) {
    if (value) {
      env::set(name, *value);
    } else {
      env::unset(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      env::set(name_, *old_);
    } else {
      env::unset(name_);
    }
  }

 private:
  // Only the pointer is kept, so the string it points to must outlive the object.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Pathx, ExpanduserUsesHomeThenPasswordDatabase) {
  {
    // The trailing slash of `HOME` does not reach the result: "~" gives "/home/u" and "~/x/y"
    // gives "/home/u/x/y".
    ScopedEnv home("HOME", "/home/u/");
    EXPECT_EQ(expanduser("~"), "/home/u");
    EXPECT_EQ(expanduser("~/x/y"), "/home/u/x/y");
    EXPECT_EQ(expanduser("a/~"), "a/~");
    EXPECT_EQ(expanduser(""), "");
    EXPECT_EQ(expanduser("~no-such-user-ostrel/x"), "~no-such-user-ostrel/x");
  }
  {
    // With `HOME` at "/", "~/a" gives "/a", not "//a".
    ScopedEnv home("HOME", "/");
    EXPECT_EQ(expanduser("~"), "/");
    EXPECT_EQ(expanduser("~/a"), "/a");
  }
  {
    // With `HOME` unset, the password database is used; the checks are skipped when it has no
    // entry for this user.
    ScopedEnv home("HOME", std::nullopt);
    std::string pw = env::passwd_home();
    if (!pw.empty()) {
      EXPECT_EQ(expanduser("~/z"), join(pw, "z"));
      EXPECT_EQ(env::home(), pw);
    }
  }
  // Only checked when this system resolves root's home at all.
  std::string root_home = expanduser("~root");
  if (root_home != "~root") {
    EXPECT_TRUE(isabs(root_home));
  }
}

TEST(Pathx, RealpathResolvesLinksAndKeepsMissingTail) {
  ostrel::testing::TempDir dir;
  // The root itself goes through `realpath` so that every expected value agrees with it, even if
  // the temporary directory sits behind a link.
  const std::string root = realpath(dir.path());
  ASSERT_TRUE(isdir(root));
  auto p = [&](const char* rel) { return join(root, rel); };
  ASSERT_EQ(::mkdir(p("d").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(p("d/sub").c_str(), 0777), 0);
  ASSERT_EQ(::symlink("d", p("ld").c_str()), 0);
  ASSERT_EQ(::symlink(p("d/sub").c_str(), p("abs").c_str()), 0);
  ASSERT_EQ(::symlink("loop2", p("loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", p("loop2").c_str()), 0);
  // A relative target is resolved from the link's own directory: d/sub plus "../d" is d/d, which
  // does not exist.
  ASSERT_EQ(::symlink("../d", p("d/sub/up").c_str()), 0);
  ASSERT_EQ(::symlink("missing/x", p("dangling").c_str()), 0);
  ASSERT_EQ(::symlink("ld/sub", p("chain").c_str()), 0);

  // Each `want` is appended to `root`. "d/sub/up/sub" resolves `up` to the missing d/d and keeps
  // "sub" after it, giving "/d/d/sub"; "ld/sub/../.." comes back to the root itself, so its `want`
  // is empty.
  const Case1 cases[] = {
      {"ld", "/d"},
      {"ld/sub", "/d/sub"},
      {"abs/..", "/d"},  // the link is resolved before ".." applies
      {"ld/../d", "/d"},
      {"loop1", "/loop1"},  // a loop stops resolution, never throws
      {"loop1/x", "/loop1/x"},
      {"d/sub/up/sub", "/d/d/sub"},
      {"dangling", "/missing/x"},
      {"dangling/y", "/missing/x/y"},
      {"chain/up", "/d/d"},
      {"nope/../d", "/d"},
      {"./ld/./sub/", "/d/sub"},
      {"ld/sub/../..", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(realpath(p(c.in)), root + c.want) << c.in;

  EXPECT_TRUE(islink(p("ld")));
  EXPECT_TRUE(isdir(p("ld")));
  EXPECT_FALSE(isfile(p("ld")));
  // `exists` follows the link to its missing target, while `islink` looks at the link itself.
  EXPECT_FALSE(exists(p("dangling")));
  EXPECT_TRUE(islink(p("dangling")));
  EXPECT_EQ(realpath("/"), "/");
}

TEST(PathxNt, NormpathSplitdriveIsabs) {
  for (const auto& c : kNtPaths) {
    EXPECT_EQ(nt::normpath(c.in), c.norm) << c.in;
    auto [drive, rest] = nt::splitdrive(c.in);
    EXPECT_EQ(drive, c.drive) << c.in;
    EXPECT_EQ(rest, c.rest) << c.in;
    EXPECT_EQ(nt::isabs(c.in), c.abs) << c.in;
  }
}

TEST(PathxNt, Join) {
  for (const auto& c : kNtJoin) EXPECT_EQ(nt::join(c.a, c.b), c.want) << c.a << " + " << c.b;
}

}  // namespace
}  // namespace ostrel::pathx
