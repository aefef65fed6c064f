#include "core/fsx.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"
#include "support/file_access.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::fsx {
namespace {

using ostrel::testing::read_all;
using ostrel::testing::TempDir;
using Lines = std::vector<std::string>;

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  auto r = proc::run({"ls", "-A", dir}, 10);
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    names.push_back(r.out.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

TEST(Fsx, OsErrorNamesOperationPathAndReason) {
  try {
    throw_os_error("open", "/x/ledger.jsonl", ENOENT);
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::error_code(ENOENT, std::generic_category()));
    EXPECT_STREQ(e.what(), "open /x/ledger.jsonl: No such file or directory");
  }
}

TEST(Fsx, ReadFileMissingIsNulloptOtherErrorsThrow) {
  TempDir dir;
  EXPECT_FALSE(read_file(dir.file("nope")).has_value());
  EXPECT_FALSE(read_from(dir.file("nope"), 3).has_value());
  ostrel::testing::write_all(dir.file("f"), "abc");
  // A path through a regular file fails with ENOTDIR: as good as missing.
  EXPECT_FALSE(read_file(dir.file("f/x")).has_value());
  EXPECT_EQ(*read_file(dir.file("f")), "abc");
  EXPECT_EQ(*read_from(dir.file("f"), 1), "bc");
  EXPECT_EQ(*read_from(dir.file("f"), 10), "");
  try {
    read_file(dir.path());
    FAIL() << "reading a directory must throw";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EISDIR);
    EXPECT_NE(std::string(e.what()).find(dir.path()), std::string::npos);
  }
}

TEST(Fsx, FileIdentChangesOnWriteAndReplace) {
  TempDir dir;
  std::string p = dir.file("f");
  EXPECT_FALSE(file_ident(p).has_value());
  append_line(p, "one");
  auto a = file_ident(p);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size, 4);
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(a->inode, st.st_ino);
  EXPECT_EQ(a->mtime_ns, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  EXPECT_EQ(file_ident(p), a);

  append_line(p, "two");
  auto b = file_ident(p);
  EXPECT_NE(b, a);  // size differs even when the clock did not tick
  write_file_atomic(p, "one\ntwo\n");
  auto c = file_ident(p);
  EXPECT_EQ(c->size, b->size);
  EXPECT_NE(c->inode, b->inode);  // replaced, so a new file
}

TEST(Fsx, AppendCreatesFileAndKeepsEveryLine) {
  TempDir dir;
  std::string p = dir.file("log");
  append_line(p, "{\"a\": 1}");
  append_lines(p, "x\ny\n");
  append_lines(p, "");
  EXPECT_EQ(read_all(p), "{\"a\": 1}\nx\ny\n");
  EXPECT_THROW(append_line(dir.file("no/such/dir/log"), "z"), std::system_error);
  EXPECT_THROW(append_lines(p, "torn"), std::invalid_argument);
  EXPECT_EQ(read_all(p), "{\"a\": 1}\nx\ny\n");
}

TEST(Fsx, ConcurrentAppendersFromManyProcessesNeverInterleave) {
  TempDir dir;
  std::string p = dir.file("shared.jsonl");
  const int kProcs = 6, kLines = 300;
  std::vector<pid_t> kids;
  for (int w = 0; w < kProcs; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int rc = 0;
      try {
        for (int i = 0; i < kLines; ++i) {
          // Lines of varied length, some larger than a pipe buffer.
          std::string body(static_cast<size_t>((i * 97 + w * 31) % 9000),
                           static_cast<char>('a' + w));
          append_line(p, std::to_string(w) + ":" + std::to_string(i) + ":" + body);
        }
      } catch (...) {
        rc = 1;
      }
      ::_exit(rc);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  LineChunk c = read_lines(p);
  ASSERT_EQ(c.lines.size(), static_cast<size_t>(kProcs * kLines));
  EXPECT_EQ(c.fragment, "");
  std::map<int, int> next;
  for (const auto& line : c.lines) {
    size_t c1 = line.find(':'), c2 = line.find(':', c1 + 1);
    ASSERT_NE(c2, std::string::npos) << line.substr(0, 40);
    int w = std::stoi(line.substr(0, c1)), i = std::stoi(line.substr(c1 + 1, c2 - c1 - 1));
    EXPECT_EQ(i, next[w]++) << "lines of one writer stay in order";
    std::string body = line.substr(c2 + 1);
    EXPECT_EQ(body, std::string(static_cast<size_t>((i * 97 + w * 31) % 9000),
                                static_cast<char>('a' + w)));
  }
}

TEST(Fsx, ConcurrentAppendsNeverShowASettledSizeInsideALine) {
  // A rewrite carries over what was appended after the size it read; a size taken
  // between the pages of one write would make that tail start mid-line.
  TempDir dir;
  const std::string p = dir.file("log.jsonl");
  append_line(p, "first");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 3000; ++i) {
      append_line(p, std::string(static_cast<size_t>(1000 + (i * 2411) % 7000), 'x'));
    }
    done = true;
  });
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int inside = 0, seen = 0;
  while (!done) {
    const std::optional<FileIdent> id = settled_ident(p);
    ASSERT_TRUE(id);
    char last = 0;
    ASSERT_EQ(::pread(fd, &last, 1, id->size - 1), 1);
    ++seen;
    if (last != '\n') ++inside;
  }
  writer.join();
  ::close(fd);
  EXPECT_GT(seen, 0);
  EXPECT_EQ(inside, 0) << "of " << seen << " sizes";
  EXPECT_FALSE(settled_ident(dir.file("missing.jsonl")));
}

TEST(Fsx, ReadLinesSplitsAtJsonLineTerminatorsOnly) {
  struct {
    const char* name;
    std::string data;
    Lines lines;
    std::string fragment;
  } cases[] = {
      {"empty file", "", {}, ""},
      {"lf", "a\nb\n", {"a", "b"}, ""},
      {"crlf", "a\r\nb\r\n", {"a", "b"}, ""},
      {"lone cr", "a\rb\r", {"a", "b"}, ""},
      {"mixed", "a\r\n\nb\rc\n", {"a", "", "b", "c"}, ""},
      {"blank lines kept", "\n\nx\n", {"", "", "x"}, ""},
      {"unterminated tail", "a\n{\"b\": ", {"a"}, "{\"b\": "},
      {"only a fragment", "abc", {}, "abc"},
      // U+2028, U+2029 and U+0085 are legal inside JSON strings.
      {"unicode separators stay", "x\u2028y\u2029z\u0085w\n", {"x\u2028y\u2029z\u0085w"}, ""},
      {"form feed and vt stay", "a\fb\vc\n", {"a\fb\vc"}, ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string p = dir.file("f");
    ostrel::testing::write_all(p, c.data);
    LineChunk got = read_lines(p);
    EXPECT_EQ(got.lines, c.lines) << c.name;
    EXPECT_EQ(got.fragment, c.fragment) << c.name;
    EXPECT_EQ(got.end_offset, static_cast<int64_t>(c.data.size() - c.fragment.size())) << c.name;
    EXPECT_FALSE(got.missing) << c.name;
  }
}

TEST(Fsx, ReadLinesFromOffsetFollowsAGrowingFile) {
  TempDir dir;
  std::string p = dir.file("log");
  LineChunk m = read_lines(p, 0);
  EXPECT_TRUE(m.missing);
  EXPECT_TRUE(m.lines.empty());
  EXPECT_EQ(m.end_offset, 0);

  append_lines(p, "one\ntwo\n");
  LineChunk a = read_lines(p, 0);
  EXPECT_EQ(a.lines, (Lines{"one", "two"}));
  EXPECT_EQ(a.end_offset, 8);
  LineChunk none = read_lines(p, a.end_offset);
  EXPECT_TRUE(none.lines.empty());
  EXPECT_EQ(none.end_offset, 8);
  append_lines(p, "three\n");
  LineChunk b = read_lines(p, a.end_offset);
  EXPECT_EQ(b.lines, (Lines{"three"}));
  EXPECT_EQ(b.end_offset, 14);
  LineChunk past = read_lines(p, 100);
  EXPECT_TRUE(past.lines.empty());
  EXPECT_EQ(past.fragment, "");
  EXPECT_EQ(past.end_offset, 100);
}

TEST(Fsx, TruncationSweepYieldsPrefixOfRecords) {
  const Lines records = {"{\"id\": 1, \"t\": \"\u00e9\"}", "{\"id\": 2}",
                         "{\"id\": 3, \"x\": [1, 2]}"};
  std::string full;
  for (const auto& r : records) full += r + "\n";
  TempDir dir;
  std::string p = dir.file("log");
  for (size_t len = 0; len <= full.size(); ++len) {
    std::string prefix = full.substr(0, len);
    ostrel::testing::write_all(p, prefix);
    LineChunk c = read_lines(p);
    ASSERT_LE(c.lines.size(), records.size()) << len;
    for (size_t i = 0; i < c.lines.size(); ++i) ASSERT_EQ(c.lines[i], records[i]) << len;
    // Complete lines plus the fragment give back exactly the bytes on disk.
    std::string rebuilt;
    for (const auto& l : c.lines) rebuilt += l + "\n";
    ASSERT_EQ(rebuilt + c.fragment, prefix) << len;
    ASSERT_EQ(c.end_offset, static_cast<int64_t>(rebuilt.size())) << len;
  }
}

TEST(Fsx, RandomTextSplitsConsistently) {
  // Seeded; the seed is printed on failure.
  const auto seed = static_cast<unsigned>(static_cast<int64_t>(timeutil::now() * 1000) % 100000);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const char* pieces[] = {"a", "{\"k\": 1}", "\n", "\r", "\r\n", "\xc3\xa9", "\u2028", "\n\n", " "};
  TempDir dir;
  std::string p = dir.file("rand");
  for (int round = 0; round < 300; ++round) {
    std::string data;
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) data += pieces[rng() % std::size(pieces)];
    ostrel::testing::write_all(p, data);
    LineChunk c = read_lines(p);
    std::vector<size_t> ends;  // offset just past each terminator
    for (size_t i = 0; i < data.size(); ++i) {
      if (data[i] == '\n') ends.push_back(i + 1);
      if (data[i] == '\r') {
        if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
        ends.push_back(i + 1);
      }
    }
    ASSERT_EQ(c.lines.size(), ends.size()) << data;
    for (const auto& l : c.lines) ASSERT_EQ(l.find_first_of("\r\n"), std::string::npos) << data;
    ASSERT_EQ(c.fragment.find_first_of("\r\n"), std::string::npos) << data;
    ASSERT_EQ(c.end_offset, static_cast<int64_t>(ends.empty() ? 0 : ends.back())) << data;
    ASSERT_EQ(data.substr(static_cast<size_t>(c.end_offset)), c.fragment);
    // Reading on from any line end gives the remaining lines and the same fragment.
    if (!ends.empty()) {
      size_t k = rng() % ends.size();
      LineChunk rest = read_lines(p, static_cast<int64_t>(ends[k]));
      ASSERT_EQ(rest.lines, Lines(c.lines.begin() + static_cast<long>(k) + 1, c.lines.end()))
          << data;
      ASSERT_EQ(rest.fragment, c.fragment);
      ASSERT_EQ(rest.end_offset, c.end_offset);
    }
  }
}

TEST(Fsx, KilledWriterLeavesTornLineAsFragment) {
  TempDir dir;
  std::string p = dir.file("log");
  append_line(p, "{\"id\": 1}");
  // A writer that dies after writing half a record (without the library's one write).
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
    const char half[] = "{\"id\": 2, \"te";
    if (fd < 0 || ::write(fd, half, sizeof half - 1) != static_cast<ssize_t>(sizeof half - 1))
      ::_exit(1);
    char b = 1;
    if (::write(ready[1], &b, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);  // blocks until the half record is on disk
  ::close(ready[0]);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));

  LineChunk c = read_lines(p);
  EXPECT_EQ(c.lines, (Lines{"{\"id\": 1}"}));
  EXPECT_EQ(c.fragment, "{\"id\": 2, \"te");
  EXPECT_EQ(c.end_offset, 10);
  // The next append starts a fresh line: the torn bytes stay one bad line of their own.
  append_line(p, "{\"id\": 3}");
  append_line(p, "{\"id\": 4}");
  LineChunk d = read_lines(p, c.end_offset);
  EXPECT_EQ(d.lines, (Lines{"{\"id\": 2, \"te", "{\"id\": 3}", "{\"id\": 4}"}));
}

TEST(Fsx, AppendStartsAFreshLineOnlyAfterATornOne) {
  TempDir dir;
  const std::string p = dir.file("log");
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      {"", "x\n"},
      {"a\n", "a\nx\n"},
      {"a", "a\nx\n"},
      // CR then LF is still one line end.
      {"a\r", "a\r\nx\n"},
      {"a\nb", "a\nb\nx\n"},
  };
  for (const Case& c : cases) {
    ostrel::testing::write_all(p, c.before);
    append_lines(p, "x\n");
    EXPECT_EQ(read_all(p), c.after) << c.before;
  }
}

// True once /proc/locks shows pid waiting for a lock (within about ten seconds).
bool awaits_lock(pid_t pid) {
  const std::string mark = " " + std::to_string(pid) + " ";
  for (int i = 0; i < 2000; ++i) {
    for (const std::string& line : text::splitlines(read_all("/proc/locks"))) {
      if (text::contains(line, "->") && text::contains(line, mark)) return true;
    }
    ::usleep(5000);
  }
  return false;
}

// A rewrite renames a new file over the path while it holds the lock: an appender that
// opened the old file and waited must write into the new one.
TEST(Fsx, AppenderThatWaitedForARewriteWritesToTheNewFile) {
  TempDir dir;
  const std::string p = dir.file("log");
  append_line(p, "old");
  int status = 0;
  pid_t pid;
  {
    FileLock lock(p);
    ASSERT_TRUE(lock.held());
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(lock.fd());  // the inherited copy would keep the parent's lock alive
      try {
        append_line(p, "child");
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    ASSERT_TRUE(awaits_lock(pid));
    write_file_atomic(p, "new\n");
  }
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_all(p), "new\nchild\n");
  FileLock missing(dir.file("none"));
  EXPECT_FALSE(missing.held());
  EXPECT_FALSE(pathx::exists(dir.file("none")));
}

TEST(Fsx, AtomicFileCommitReplacesTarget) {
  TempDir dir;
  std::string target = dir.file("data.json");
  ostrel::testing::write_all(target, "old");
  for (Durability d : {Durability::kNone, Durability::kFsync}) {
    AtomicFile f(target, d, 0600);
    EXPECT_EQ(pathx::dirname(f.temp_path()), dir.path());
    EXPECT_EQ(f.temp_path().rfind(target + ".tmp." + std::to_string(::getpid()) + ".", 0), 0u)
        << f.temp_path();
    f.write("new ");
    f.write("content");
    EXPECT_EQ(read_all(target), d == Durability::kNone ? "old" : "new content");
    f.commit();
    EXPECT_EQ(read_all(target), "new content");
    EXPECT_FALSE(pathx::exists(f.temp_path()));
  }
  EXPECT_EQ(list_dir(dir.path()), (Lines{"data.json"}));
}

// A user who narrowed a store file (or opened it to a group) must not find it reset by
// the next rewrite, whatever mode the writer asks for a new file and whatever the umask.
TEST(Fsx, AtomicFileKeepsTheModeOfTheFileItReplaces) {
  TempDir dir;
  const mode_t old_umask = ::umask(077);
  for (const mode_t kept : {0600, 0640, 0444, 0664, 0755}) {
    const std::string target = dir.file("kept-" + std::to_string(kept));
    ostrel::testing::write_all(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), kept), 0);
    for (Durability d : {Durability::kNone, Durability::kFsync}) {
      AtomicFile f(target, d, 0644);
      struct stat st;
      ASSERT_EQ(::stat(f.temp_path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, kept) << "temporary of " << target;
      f.write("new");
      f.commit();
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, kept) << target;
    }
  }
  // A new file gets the mode asked for, less the umask.
  write_file_atomic(dir.file("fresh"), "x");
  ::umask(old_umask);
  struct stat st;
  ASSERT_EQ(::stat(dir.file("fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Fsx, AtomicFileWithoutCommitLeavesTargetAndNoTemp) {
  TempDir dir;
  std::string target = dir.file("data.json");
  ostrel::testing::write_all(target, "old");
  std::string temp;
  {
    AtomicFile a(target);
    AtomicFile b(target);  // two at once get different temporary names
    EXPECT_NE(a.temp_path(), b.temp_path());
    temp = a.temp_path();
    a.write("half");
    EXPECT_TRUE(pathx::exists(temp));
  }
  EXPECT_FALSE(pathx::exists(temp));
  EXPECT_EQ(read_all(target), "old");
  EXPECT_EQ(list_dir(dir.path()), (Lines{"data.json"}));
}

TEST(Fsx, RewriteSweepsTemporariesOfDeadOrOldWriters) {
  TempDir dir;
  const std::string target = dir.file("data.json");
  pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(dead, &status, 0), dead);
  const std::string d = std::to_string(dead), me = std::to_string(::getpid());
  const std::string swept[] = {"data.json.tmp." + d + ".a1b2c3", "data.json.tmp." + me + ".0a0b0c"};
  const std::string kept[] = {
      "data.json.tmp." + me + ".d4e5f6",  // its writer is still at work
      "data.json.tmp." + d + ".notHex",  "data.json.tmp." + d, "data.json.tmp.x.a1",
      "other.json.tmp." + d + ".a1b2c3",  // another file's
  };
  for (const auto& n : swept) ostrel::testing::write_all(dir.file(n), "half");
  for (const auto& n : kept) ostrel::testing::write_all(dir.file(n), "half");
  const timespec two_days_ago[2] = {{::time(nullptr) - 2 * 86400, 0},
                                    {::time(nullptr) - 2 * 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(swept[1]).c_str(), two_days_ago, 0), 0);

  write_file_atomic(target, "x");
  for (const auto& n : swept) EXPECT_FALSE(pathx::exists(dir.file(n))) << n;
  for (const auto& n : kept) EXPECT_TRUE(pathx::exists(dir.file(n))) << n;
  EXPECT_EQ(read_all(target), "x");
}

TEST(Fsx, AtomicFileFailedCommitThrowsAndKeepsTarget) {
  TempDir dir;
  // A non-empty directory cannot be replaced by a file.
  std::string target = dir.file("occupied");
  make_dirs(target + "/inner");
  {
    AtomicFile f(target);
    f.write("x");
    EXPECT_THROW(f.commit(), std::system_error);
  }
  EXPECT_TRUE(pathx::isdir(target + "/inner"));
  EXPECT_EQ(list_dir(dir.path()), (Lines{"occupied"}));
  EXPECT_THROW(AtomicFile(dir.file("missing-dir/f")), std::system_error);
  EXPECT_THROW(write_file_atomic(dir.file("missing-dir/f"), "x"), std::system_error);
}

TEST(Fsx, MakeDirsRemoveAndRename) {
  TempDir dir;
  std::string deep = dir.file("a/b/c/");
  make_dirs(deep, 0700);
  EXPECT_TRUE(pathx::isdir(dir.file("a/b/c")));
  make_dirs(deep);  // exists: fine
  struct stat st;
  ASSERT_EQ(::stat(dir.file("a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // the leaf gets the mode; parents get the default
  ostrel::testing::write_all(dir.file("a/file"), "x");
  EXPECT_THROW(make_dirs(dir.file("a/file")), std::system_error);
  EXPECT_THROW(make_dirs(dir.file("a/file/sub")), std::system_error);

  rename_file(dir.file("a/file"), dir.file("a/moved"));
  EXPECT_EQ(read_all(dir.file("a/moved")), "x");
  try {
    rename_file(dir.file("a/file"), dir.file("a/other"));
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("a/file"), std::string::npos);
  }
  EXPECT_TRUE(remove_file(dir.file("a/moved")));
  EXPECT_FALSE(remove_file(dir.file("a/moved")));
  EXPECT_THROW(remove_file(dir.file("a/b")), std::system_error);  // a directory
}

TEST(AtomicFileTest, FollowingLinksReplacesTheLinkedFileAndKeepsItsMode) {
  testing::TempDir dir;
  const std::string real = dir.file("real.toml"), link = dir.file("link.toml");
  testing::write_all(real, "old");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  {
    AtomicFile f(link, Durability::kNone, 0644, Existing::kFollowLinks);
    f.write("new");
    f.commit();
  }
  struct stat st;
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(testing::read_all(real), "new");

  // The default still replaces the link itself.
  write_file_atomic(link, "plain");
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(testing::read_all(real), "new");
}

// The whole of who may read a file: mode, group, access ACL and extended attributes.
struct Readers {
  mode_t mode = 0;
  gid_t gid = 0;
  std::optional<std::string> acl, note;
  friend bool operator==(const Readers&, const Readers&) = default;
};

Readers readers_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path);
  return {st.st_mode & 07777, st.st_gid, testing::acl_of(path),
          testing::xattr_of(path, "user.note")};
}

std::ostream& operator<<(std::ostream& os, const Readers& r) {
  os << "mode " << std::oct << r.mode << std::dec << " gid " << r.gid << " acl";
  if (!r.acl) os << " none";
  for (size_t i = 0; r.acl && i < r.acl->size(); ++i)
    os << (i % 8 == 4 ? " " : "") << std::hex << (static_cast<unsigned char>((*r.acl)[i]) | 0x100)
       << std::dec;
  return os << " note " << r.note.value_or("none");
}

// An ACL that reads as 0640 but gives the owning group nothing and a named user read:
// as plain 0640 the group would gain read and the user lose it.
const std::vector<testing::AclEntry> kNamedReaderAcl = {{testing::kAclUserObj, 6},
                                                        {testing::kAclUser, 4, 4242},
                                                        {testing::kAclGroupObj, 0},
                                                        {testing::kAclMask, 4},
                                                        {testing::kAclOther, 0}};

// Writes path with group gid, the ACL above and an attribute of its own; false when the
// file system keeps no extended attributes.
bool give_readers(const std::string& path, gid_t gid) {
  testing::write_all(path, "old");
  if (testing::set_xattr(path, "user.note", "from the user") == ENOTSUP) return false;
  EXPECT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), gid), 0);
  EXPECT_EQ(testing::set_acl(path, kNamedReaderAcl), 0);
  return true;
}

TEST(AtomicFileTest, AReplacedFileKeepsItsGroupAclAndAttributes) {
  const gid_t group = testing::other_group();
  ASSERT_NE(group, static_cast<gid_t>(-1));
  if (::geteuid() != 0) GTEST_SKIP() << "setting another group needs root";
  testing::TempDir dir;
  const std::string target = dir.file("memory.jsonl");
  if (!give_readers(target, group)) GTEST_SKIP() << "this file system keeps no attributes";
  const Readers before = readers_of(target);
  ASSERT_TRUE(before.acl && before.note) << before;
  ASSERT_EQ(before.mode, 0640u);
  for (Existing existing : {Existing::kReplace, Existing::kFollowLinks}) {
    AtomicFile f(target, Durability::kFsync, 0644, existing);
    // Before a byte is written the temporary file already has the old file's readers.
    EXPECT_EQ(readers_of(f.temp_path()), before);
    f.write("new");
    f.commit();
    EXPECT_EQ(readers_of(target), before);
  }
  // A new file is as it was: the writer's group, no ACL or attribute.
  write_file_atomic(dir.file("fresh"), "x");
  const Readers fresh = readers_of(dir.file("fresh"));
  EXPECT_EQ(fresh.gid, ::getegid());
  EXPECT_FALSE(fresh.acl || fresh.note) << fresh;
}

// The directory's default ACL names a reader; a file the user kept from that reader must
// not gain the directory's entries when it is replaced.
TEST(AtomicFileTest, ADirectoryDefaultAclDoesNotWidenAReplacedFile) {
  testing::TempDir dir;
  const std::string sub = dir.file("d"), target = dir.file("d/core.md");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  testing::write_all(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  const std::string dflt = testing::acl_value({{testing::kAclUserObj, 7},
                                               {testing::kAclUser, 4, 4242},
                                               {testing::kAclGroupObj, 0},
                                               {testing::kAclMask, 4},
                                               {testing::kAclOther, 0}});
  if (int err = testing::set_xattr(sub, "system.posix_acl_default", dflt); err != 0)
    GTEST_SKIP() << "this file system keeps no ACLs: " << std::strerror(err);
  write_file_atomic(target, "new");
  EXPECT_EQ(readers_of(target), (Readers{0600, ::getegid(), std::nullopt, std::nullopt}));
  // A new file there still takes the directory's entries.
  write_file_atomic(dir.file("d/fresh"), "x");
  EXPECT_TRUE(testing::acl_of(dir.file("d/fresh")));
}

// A writer outside the file's group cannot give the new file that group: the group it
// gets instead (the writer's) is given nothing.
TEST(AtomicFileTest, AGroupTheWriterCannotSetGetsNoShareOfTheNewFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const uid_t nobody = 65534;
  const gid_t group = testing::other_group();
  ASSERT_NE(group, static_cast<gid_t>(-1));
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string sub = dir.file("nobody");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  ASSERT_EQ(::chown(sub.c_str(), nobody, nobody), 0);
  const std::string plain = dir.file("nobody/plain"), with_acl = dir.file("nobody/acl"),
                    unreadable = dir.file("nobody/unreadable");
  // The group reads each, and user 4242 the last two; the last is a file its owner may
  // not read. (owner's permissions, ACL or none)
  const auto acl = [](uint16_t owner, uint16_t group) {
    return std::vector<testing::AclEntry>{{testing::kAclUserObj, owner},
                                          {testing::kAclUser, 4, 4242},
                                          {testing::kAclGroupObj, group},
                                          {testing::kAclMask, 4},
                                          {testing::kAclOther, 0}};
  };
  const std::vector<std::pair<std::string, uint16_t>> files = {
      {plain, 0}, {with_acl, 6}, {unreadable, 2}};
  for (const auto& [p, owner] : files) {
    testing::write_all(p, "old");
    // Its owner may not read this attribute of the last: it goes, and the write with it.
    if (owner == 2) {
      ASSERT_EQ(testing::set_xattr(p, "user.note", "unread"), 0);
    }
    ASSERT_EQ(::chown(p.c_str(), nobody, group), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    if (owner != 0 && testing::set_acl(p, acl(owner, 4)) != 0) GTEST_SKIP() << "no ACLs here";
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) _exit(2);
    // As for a user who never changed identity: its own /proc/self/fd stays its own.
    ::prctl(PR_SET_DUMPABLE, 1);
    try {
      for (const std::string& p : {plain, with_acl, unreadable}) write_file_atomic(p, "new");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readers_of(plain), (Readers{0600, nobody, std::nullopt, std::nullopt}));
  EXPECT_EQ(readers_of(with_acl),
            (Readers{0640, nobody, testing::acl_value(acl(6, 0)), std::nullopt}));
  EXPECT_EQ(readers_of(unreadable),
            (Readers{0240, nobody, testing::acl_value(acl(2, 0)), std::nullopt}));
  EXPECT_EQ(read_all(unreadable), "new");
}

// A view of a store never lets in a reader the store keeps out, new or replaced.
TEST(AtomicFileTest, AFileBoundByAStoreGrantsNoMoreThanIt) {
  testing::TempDir dir;
  const std::string store = dir.file("memory.jsonl"), view = dir.file("MEMORY.md");
  testing::write_all(store, "{}\n");
  ASSERT_EQ(::chmod(store.c_str(), 0600), 0);
  const auto write_view = [&](std::string_view text) {
    AtomicFile f(view, Durability::kNone, 0644, Existing::kReplace, store);
    f.write(text);
    f.commit();
  };
  write_view("first");  // new: the store's mode
  EXPECT_EQ(readers_of(view).mode, 0600u);
  ASSERT_EQ(::chmod(view.c_str(), 0644), 0);
  write_view("again");  // replaced: narrowed to the store's
  EXPECT_EQ(readers_of(view).mode, 0600u);
  ASSERT_EQ(::chmod(view.c_str(), 0400), 0);
  write_view("narrow");  // a view the user narrowed further stays so
  EXPECT_EQ(readers_of(view).mode, 0400u);
  if (::geteuid() == 0 && testing::set_acl(store, kNamedReaderAcl) == 0) {
    const gid_t group = testing::other_group();
    ASSERT_EQ(::chown(store.c_str(), static_cast<uid_t>(-1), group), 0);
    ASSERT_EQ(::chmod(view.c_str(), 0644), 0);
    write_view("acl");
    EXPECT_EQ(readers_of(view), (Readers{0640, group, testing::acl_of(store), std::nullopt}));
  }
  // Without the store there is nothing to bound by: a new file as any other.
  ASSERT_EQ(::unlink(view.c_str()), 0);
  ASSERT_EQ(::unlink(store.c_str()), 0);
  const mode_t old_umask = ::umask(022);
  write_view("alone");
  ::umask(old_umask);
  EXPECT_EQ(readers_of(view).mode, 0644u);
}

// A workspace and a data root, each beside a directory "outside" that a hostile link
// points at; what is outside must never change.
class StoreLinks : public ::testing::Test {
 protected:
  StoreLinks() {
    make_dirs(outside_);
    ostrel::testing::write_all(outside_ + "/memory.jsonl", "keep\n");
    guard_tree(data_);
  }
  // Every name and content below outside_, for before/after comparisons.
  std::string outside_state() const {
    return proc::run({"sh", "-c", "cd \"$0\" && find . | sort && cat memory.jsonl", outside_}, 10)
        .out;
  }

  TempDir tmp_;
  const std::string outside_ = tmp_.file("outside");
  const std::string ws_ = tmp_.file("ws");
  const std::string data_ = tmp_.file("data");
};

TEST_F(StoreLinks, EveryWriteThroughALinkInAStoreIsRefusedAndReadsSeeNothing) {
  struct Case {
    const char* name;
    std::string link;  // made a link to outside_ (or to its memory.jsonl)
    std::string file;  // the store file written
    bool link_is_file;
  };
  const std::string mem = ws_ + "/.ostrel/memory";
  const std::vector<Case> cases = {
      {"entry log", mem + "/memory.jsonl", mem + "/memory.jsonl", true},
      {"ledger", mem + "/ledger.jsonl", mem + "/ledger.jsonl", true},
      {"memory dir", mem, mem + "/memory.jsonl", false},
      {".ostrel dir", ws_ + "/.ostrel", mem + "/memory.jsonl", false},
      {"data root file", data_ + "/index.json", data_ + "/index.json", true},
      {"data root dir", data_ + "/user-memory", data_ + "/user-memory/memory.jsonl", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(ws_);
    std::filesystem::remove_all(data_);
    make_dirs(pathx::dirname(c.link));
    const std::string target = c.link_is_file ? outside_ + "/memory.jsonl" : outside_;
    ASSERT_EQ(::symlink(target.c_str(), c.link.c_str()), 0);
    const std::string before = outside_state();

    auto refused = [&](const std::function<void()>& write) {
      try {
        write();
        ADD_FAILURE() << "not refused";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ELOOP) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.link), std::string::npos) << e.what();
      }
    };
    refused([&] { append_line(c.file, "x"); });
    refused([&] { write_file_atomic(c.file, "x"); });
    refused([&] { FileLock lock(c.file, FileLock::kRewrite); });
    refused([&] { FileLock lock(c.file, FileLock::kAppend); });
    refused([&] { truncate_file(c.file, 0); });
    if (!c.link_is_file) {
      refused([&] { make_dirs(pathx::dirname(c.file)); });
      refused([&] { remove_file(c.file); });
    }
    const int fd = open_file(c.file, O_WRONLY | O_CREAT);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ELOOP);

    EXPECT_EQ(read_file(c.file), std::nullopt);
    EXPECT_TRUE(read_lines(c.file).missing);
    EXPECT_EQ(file_ident(c.file), std::nullopt);
    EXPECT_EQ(open_file(c.file, O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(outside_state(), before);
  }
}

// A hard link is the file itself under a second name, which may lie outside the store:
// nothing may be written into it in place. A rewrite only moves the store's name.
TEST_F(StoreLinks, StoreFilesWithAnotherHardLinkAreNeverWrittenInPlace) {
  const std::string mem = ws_ + "/.ostrel/memory";
  for (const std::string& file :
       {mem + "/memory.jsonl", mem + "/ledger.jsonl", data_ + "/user-memory/memory.jsonl"}) {
    SCOPED_TRACE(file);
    make_dirs(pathx::dirname(file));
    ASSERT_EQ(::link((outside_ + "/memory.jsonl").c_str(), file.c_str()), 0);
    const std::string before = outside_state();
    auto refused = [&](const std::function<void()>& write) {
      try {
        write();
        ADD_FAILURE() << "not refused";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EMLINK) << e.what();
        EXPECT_NE(std::string(e.what()).find("hard-linked file " + file), std::string::npos)
            << e.what();
      }
    };
    refused([&] { append_line(file, "x"); });
    refused([&] { FileLock lock(file, FileLock::kAppend); });
    refused([&] { truncate_file(file, 0); });
    for (int flags : {O_WRONLY | O_APPEND, O_RDWR | O_TRUNC}) {
      EXPECT_EQ(open_file(file, flags), -1);
      EXPECT_EQ(errno, EMLINK);
    }
    EXPECT_EQ(outside_state(), before);
    write_file_atomic(file, "mine\n");
    append_line(file, "more");
    EXPECT_EQ(read_file(file), "mine\nmore\n");
    EXPECT_EQ(outside_state(), before);
  }
}

// A directory of the store that another user owns or may write could hand planted
// entries to the agent and take the user's own: it is refused for reads and writes
// alike, naming it, and what it holds stays as it was.
TEST_F(StoreLinks, StoreDirectoriesOfAnotherUserOrWritableByOthersAreNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  const std::string mem = ws_ + "/.ostrel/memory";
  const std::string user = data_ + "/user-memory";
  struct Case {
    const char* name;
    std::string dir;   // made another user's, or others-writable
    std::string file;  // a store file below it
    bool chown;
    const char* noun;  // what the refusal calls dir
  };
  const std::vector<Case> cases = {
      {".ostrel of another user", ws_ + "/.ostrel", mem + "/memory.jsonl", true, "store directory"},
      {"memory dir writable by all", mem, mem + "/memory.jsonl", false, "store directory"},
      {"data root of another user", data_, user + "/memory.jsonl", true, "data root"},
      {"data root dir writable by all", user, user + "/memory.jsonl", false, "store directory"},
  };
  // Why, and what would make the directory usable.
  const std::string by_owner =
      "owned by uid 4242, not by this user (uid 0); change its owner to "
      "this user, or run as uid 4242";
  const std::string by_mode =
      "other users can write it (mode 0777); change its mode so that "
      "they cannot (chmod o-w)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(ws_);
    std::filesystem::remove_all(data_);
    make_dirs(pathx::dirname(c.file));
    ostrel::testing::write_all(c.file, "planted\n");
    ASSERT_EQ(c.chown ? ::chown(c.dir.c_str(), 4242, 4242) : ::chmod(c.dir.c_str(), 0777), 0);
    auto refused = [&](const std::function<void()>& use) {
      try {
        use();
        ADD_FAILURE() << "not refused";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EPERM) << e.what();
        const std::string said = e.what();
        EXPECT_NE(said.find(std::string("not using the ") + c.noun + " " + c.dir + ": "),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find(c.chown ? by_owner : by_mode), std::string::npos) << said;
      }
    };
    refused([&] { (void)read_file(c.file); });
    refused([&] { (void)read_lines(c.file); });
    refused([&] { (void)file_ident(c.file); });
    refused([&] { (void)open_file(c.file, O_RDONLY); });
    refused([&] { append_line(c.file, "x"); });
    refused([&] { write_file_atomic(c.file, "x"); });
    refused([&] { make_dirs(pathx::dirname(c.file) + "/sub"); });
    refused([&] { remove_file(c.file); });
    EXPECT_EQ(read_all(c.file), "planted\n");
  }
  // Group members of the user's own directory are the user's choice.
  std::filesystem::remove_all(ws_);
  make_dirs(mem);
  ASSERT_EQ(::chmod(mem.c_str(), 0775), 0);
  append_line(mem + "/memory.jsonl", "mine");
  EXPECT_EQ(read_file(mem + "/memory.jsonl"), "mine\n");
}

TEST_F(StoreLinks, LinksAboveTheStoreAreTheUsersAndFollowed) {
  // A workspace reached through a link (a symlinked home), a data root that is one.
  make_dirs(tmp_.file("real/ws"));
  make_dirs(tmp_.file("real/data"));
  ASSERT_EQ(::symlink(tmp_.file("real").c_str(), tmp_.file("home").c_str()), 0);
  const std::string mem = tmp_.file("home/ws/.ostrel/memory");
  ASSERT_EQ(::symlink(tmp_.file("real/data").c_str(), tmp_.file("data-link").c_str()), 0);
  guard_tree(tmp_.file("data-link"));
  for (const std::string& dir : {mem, tmp_.file("data-link/user-memory")}) {
    make_dirs(dir);
    append_line(dir + "/memory.jsonl", "a");
    write_file_atomic(dir + "/core.md", "c");
    EXPECT_EQ(read_file(dir + "/memory.jsonl"), "a\n");
    EXPECT_TRUE(file_ident(dir + "/core.md").has_value());
  }
  EXPECT_EQ(read_all(tmp_.file("real/ws/.ostrel/memory/memory.jsonl")), "a\n");
  EXPECT_EQ(read_all(tmp_.file("real/data/user-memory/core.md")), "c");
}

TEST_F(StoreLinks, OutsideAStoreAWriteStillNeverFollowsALinkThatIsTheFileItself) {
  const std::string link = tmp_.file("loose.jsonl");
  ASSERT_EQ(::symlink((outside_ + "/memory.jsonl").c_str(), link.c_str()), 0);
  EXPECT_THROW(append_line(link, "x"), std::system_error);
  EXPECT_EQ(read_all(outside_ + "/memory.jsonl"), "keep\n");
  EXPECT_EQ(read_file(link), "keep\n");  // reads outside stores follow
}

TEST(CreationModes, NothingCreatedIsGroupOrOtherWritableWhateverTheUmask) {
  TempDir tmp;
  guard_tree(tmp.file("data"));
  const mode_t old = ::umask(0);
  make_dirs(tmp.file("plain/a/b"));
  make_dirs(tmp.file("private"), 0777);
  make_dirs(tmp.file("ws/.ostrel/memory"));
  make_dirs(tmp.file("data/ns/sub"), 0770);
  append_line(tmp.file("ws/.ostrel/memory/memory.jsonl"), "x");
  write_file_atomic(tmp.file("data/ns/index.json"), "{}");
  { FileLock lock(tmp.file("plain/lock"), FileLock::kAppend); }
  UniqueFd fd(open_file(tmp.file("data/flag"), O_WRONLY | O_CREAT, 0666));
  AtomicFile pending(tmp.file("plain/a/pending"), Durability::kNone, 0666);
  ::umask(old);
  ASSERT_TRUE(fd.valid());

  const std::map<std::string, mode_t> want = {
      {"plain", 0755},
      {"plain/a", 0755},
      {"plain/a/b", 0755},
      {"private", 0755},
      {"ws", 0755},
      {"ws/.ostrel", 0755},
      {"ws/.ostrel/memory", 0755},
      {"ws/.ostrel/memory/memory.jsonl", 0644},
      {"data", 0755},
      {"data/ns", 0755},
      {"data/ns/sub", 0750},
      {"data/ns/index.json", 0644},
      {"plain/lock", 0644},
      {"data/flag", 0644},
  };
  for (const auto& [rel, mode] : want) {
    struct stat st;
    ASSERT_EQ(::lstat(tmp.file(rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_mode & 07777, mode) << rel;
  }
  struct stat st;
  ASSERT_EQ(::stat(pending.temp_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace ostrel::fsx
