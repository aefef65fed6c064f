/*
 * Exercises the moorings helpers that tie memory entries to files and git state. These helpers
 * resolve and hash referenced files, ask git for HEAD, for a file at a commit or for the commit at
 * a time, and run the staleness and rebaseline passes that flag entries whose files or commands
 * have changed. Tests run against real repositories built by Repo with fixed commit times. An
 * entry log lives in a Workspace whose memory directory sits under the repository's .ostrel
 * marker. The git-facing cases also check that queries refuse option-like revisions, ignore
 * inherited GIT_ variables, never fetch in a partial clone and end every git process on time-out.
 */
#include "changes/moorings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "core/digest.hpp"
#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"
#include "stores/entrylog.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::moorings {
namespace {

using testing::read_all;
using testing::TempDir;
using testing::write_all;

// A real git repository in a directory, with commits at chosen times.
class Repo {
 public:
  // The directory is created and initialised as an empty repository, with no commit yet.
  explicit Repo(std::string dir) : dir_(std::move(dir)) {
    fsx::make_dirs(dir_);
    git({"init", "-q"});
  }
  const std::string& dir() const { return dir_; }
  // Joins rel onto the repository directory; an absolute rel is passed to pathx::join as it
  // stands.
  std::string path(std::string_view rel) const { return pathx::join(dir_, rel); }

  void write(std::string_view rel, std::string_view data) const {
    std::string p = path(rel);
    // Parent directories are created first, so nested paths can be written in one call.
    fsx::make_dirs(pathx::dirname(p));
    write_all(p, data);
  }
  // Stages everything and commits with author and committer time `when`; returns the
  // full commit id.
  std::string commit(const std::string& when = "2024-01-01T00:00:00+00:00") const {
    // add -A stages deletions and renames too, so a commit captures the whole working tree.
    git({"add", "-A"});
    git({"commit", "-q", "-m", "change"}, when);
    return std::string(text::strip(git({"rev-parse", "HEAD"})));
  }
  // Runs git with -C, so it works on dir_ whatever the current directory is. The -c settings give
  // commits a fixed identity and turn signing off, independent of the user's git config.
  std::string git(std::vector<std::string> args, const std::string& when = "") const {
    std::vector<std::string> argv = {"git",
                                     "-C",
                                     dir_,
                                     "-c",
                                     "user.name=Tester",
                                     "-c",
                                     "user.email=tester@example.com",
                                     "-c",
                                     "commit.gpgsign=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    proc::Options opts;
    // stderr is captured so a failing command can report git's own message.
    opts.err = proc::Stream::kPipe;
    // Setting both the author date and the committer date lets commit_at_time tests control
    // exactly which time each commit carries.
    if (!when.empty()) opts.env_set = {{"GIT_AUTHOR_DATE", when}, {"GIT_COMMITTER_DATE", when}};
    proc::Result r = proc::run(argv, 30, opts);
    // A failure is a non-fatal expectation: the test goes on, and stdout is returned even when git
    // failed.
    EXPECT_EQ(r.exit_code, 0) << text::join(args, " ") << ": " << r.err;
    return r.out;
  }

 private:
  std::string dir_;
};

// ---- Git queries and file identity ------------------------------------------------

TEST(RootForMemDir, PartBeforeFirstMarker) {
  // The root is everything before the first "/.ostrel/". The marker must be a whole path component
  // followed by a separator, so "/x.ostrel/" and a trailing "/.ostrel" give no root.
  struct Case {
    const char* mem_dir;
    std::optional<std::string> root;
  } cases[] = {
      {"/home/u/proj/.ostrel/project", "/home/u/proj"},
      {"/home/u/proj/.ostrel", std::nullopt},  // no separator after the marker
      {"/a/.ostrel/b/.ostrel/c", "/a"},        // first occurrence wins
      {"/a/b/memory", std::nullopt},
      {"/a/x.ostrel/m", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(root_for_mem_dir(c.mem_dir), c.root) << c.mem_dir;
}

TEST(HashFile, HashesTheFirstMebibyteOfRegularFilesOnly) {
  TempDir tmp;
  // Exactly one mebibyte (1048576 bytes): files a and b share this prefix and differ only after
  // it.
  std::string big(1048576, 'x');
  write_all(tmp.file("empty"), "");
  write_all(tmp.file("a"), big + "tail one");
  write_all(tmp.file("b"), big + "a different tail");
  // c differs from a only in its first byte, so a change inside the first mebibyte must change the
  // hash.
  write_all(tmp.file("c"), "y" + big.substr(1));
  fsx::make_dirs(tmp.file("dir"));
  // A FIFO is an existing path that is neither a regular file nor a directory.
  ASSERT_EQ(::mkfifo(tmp.file("fifo").c_str(), 0600), 0);

  EXPECT_EQ(hash_file(tmp.file("empty")), std::string("da39a3ee5e6b"));
  std::string mid(10000, 'm');
  write_all(tmp.file("mid"), mid);
  // The hash is the first 12 hex digits of the SHA-1 of the content.
  EXPECT_EQ(hash_file(tmp.file("mid")), digest::sha1_hex(mid).substr(0, 12));
  EXPECT_EQ(hash_file(tmp.file("a")), digest::sha1_hex(big).substr(0, 12));
  // Equal because only the first mebibyte is read; the differing tails are ignored.
  EXPECT_EQ(hash_file(tmp.file("a")), hash_file(tmp.file("b")));
  EXPECT_NE(hash_file(tmp.file("a")), hash_file(tmp.file("c")));
  // Neither a directory, a missing file nor a FIFO (which would block a plain open or
  // read) gives a hash.
  EXPECT_EQ(hash_file(tmp.file("dir")), std::nullopt);
  EXPECT_EQ(hash_file(tmp.file("missing")), std::nullopt);
  EXPECT_EQ(hash_file(tmp.file("fifo")), std::nullopt);
  // An empty path gives no hash.
  EXPECT_EQ(hash_file(""), std::nullopt);
}

// Relative refs are joined onto the root after any leading "./" is dropped, "~" is expanded and
// absolute refs are kept. A result is returned only if the path exists, whether it is a file or a
// directory.
TEST(ResolveRefPath, ExpandsHomeDropsDotSlashAndTestsExistence) {
  TempDir tmp;
  fsx::make_dirs(tmp.file("src"));
  write_all(tmp.file("src/a.py"), "x");
  struct Case {
    std::string ref;
    std::optional<std::string> want;
  } cases[] = {
      {"~", pathx::expanduser("~")},
      {"./src", tmp.file("src")},
      {"src/a.py", tmp.file("src/a.py")},
      {"./src/a.py", tmp.file("src/a.py")},
      {tmp.file("src/a.py"), tmp.file("src/a.py")},
      {tmp.file("src/gone.py"), std::nullopt},
      {"src/gone.py", std::nullopt},
  };
  // "./src" resolves because directories count as existing here, unlike in hash_file.
  for (const Case& c : cases) EXPECT_EQ(resolve_ref_path(tmp.path(), c.ref), c.want) << c.ref;
}

TEST(FileStateFor, KeepsOnlyRegularFilesThatHash) {
  TempDir tmp;
  fsx::make_dirs(tmp.file("src"));
  write_all(tmp.file("src/a.py"), "alpha");
  write_all(tmp.file("b.md"), "beta");

  // A null ref list and an empty one both give an empty object.
  EXPECT_EQ(file_state_for(tmp.path(), nullptr), Json::object());
  EXPECT_EQ(file_state_for(tmp.path(), Json::array()), Json::object());
  // The directory "src" and the missing "gone.py" are dropped, and the repeated "./src/a.py"
  // appears once. Keys keep each ref's spelling as given.
  Json refs = {"./src/a.py", "src", "gone.py", "b.md", "./src/a.py"};
  Json want = {{"./src/a.py", *hash_file(tmp.file("src/a.py"))},
               {"b.md", *hash_file(tmp.file("b.md"))}};
  // Comparing dumped text checks the key order as well as the hashes.
  EXPECT_EQ(file_state_for(tmp.path(), refs).dump(), want.dump());
  // A non-string ref is rejected with std::invalid_argument.
  EXPECT_THROW(file_state_for(tmp.path(), Json{1}), std::invalid_argument);
}

TEST(GitHead, AbbreviatedHeadOrNothing) {
  TempDir tmp;
  Repo empty(tmp.file("empty"));
  // The third argument of git_head is the current time in seconds, which the memo uses to judge
  // freshness.
  HeadMemo memo;
  // A repository with no commit has no HEAD to report.
  EXPECT_EQ(git_head(empty.dir(), memo, 0.0), std::nullopt);  // no commit yet
  EXPECT_EQ(git_head(tmp.file("nowhere"), memo, 0.0), std::nullopt);
  EXPECT_EQ(git_head("", memo, 0.0), std::nullopt);  // never the current directory's

  Repo repo(tmp.file("repo"));
  repo.write("a.txt", "a\n");
  repo.commit();
  std::string want(text::strip(repo.git({"rev-parse", "--short", "HEAD"})));
  // The result is the abbreviated id, equal to what rev-parse --short prints.
  EXPECT_EQ(git_head(repo.dir(), memo, 0.0), want);
  // The overload without a memo and a time must give the same answer.
  EXPECT_EQ(git_head(repo.dir()), want);
}

TEST(GitHead, RemembersEachRootForAMinuteIncludingFailures) {
  TempDir tmp;
  HeadMemo memo;
  std::string dir = tmp.file("later");
  fsx::make_dirs(dir);
  // The failure at 100 is remembered like a success would be.
  EXPECT_EQ(git_head(dir, memo, 100.0), std::nullopt);

  Repo repo(dir);
  repo.write("a.txt", "a\n");
  repo.commit();
  // 159.9 - 100 is under 60 s, so the remembered failure is served even though the repository now
  // has a commit.
  EXPECT_EQ(git_head(dir, memo, 159.9), std::nullopt);  // the failure is still fresh
  // At exactly 60 s the entry is no longer fresh and git is asked again.
  std::optional<std::string> head = git_head(dir, memo, 160.0);
  ASSERT_TRUE(head.has_value());

  // A fresh answer is served without running git: a newer commit is not seen yet.
  repo.git({"commit", "-q", "--allow-empty", "-m", "second"});
  // 200 - 160 = 40 s, so the value cached at 160 is returned without running git.
  EXPECT_EQ(git_head(dir, memo, 200.0), head);
}

TEST(HeadMemo, StaysWithinItsCapacity) {
  // The memo holds at most two roots.
  HeadMemo memo(2);
  memo.store("/a", 0.0, "aaa");
  memo.store("/b", 30.0, "bbb");
  // A failure is stored as a nullopt value; it still takes a slot.
  memo.store("/c", 40.0, std::nullopt);  // full: the oldest (/a) goes
  EXPECT_EQ(memo.size(), 2u);
  EXPECT_EQ(memo.fresh("/a", 40.0), std::nullopt);
  // fresh returns an optional of an optional: an empty outer value means nothing fresh is held,
  // and an inner nullopt means a remembered failure.
  EXPECT_EQ(memo.fresh("/b", 40.0), std::optional<std::optional<std::string>>("bbb"));
  ASSERT_TRUE(memo.fresh("/c", 40.0).has_value());
  EXPECT_EQ(*memo.fresh("/c", 40.0), std::nullopt);

  memo.store("/b", 50.0, "b2");  // a known root replaces its slot
  EXPECT_EQ(memo.size(), 2u);
  // /c, stored at 40, is older than /b's refreshed slot at 50, so /c is the one that leaves.
  memo.store("/d", 95.0, "ddd");  // /c (at 40) has expired and goes before /b
  EXPECT_TRUE(memo.fresh("/b", 95.0).has_value());
  EXPECT_FALSE(memo.fresh("/c", 95.0).has_value());
  EXPECT_EQ(memo.size(), 2u);
}

TEST(FileAtCommit, ReadsFilesAndFollowsAUniqueRename) {
  TempDir tmp;
  Repo repo(tmp.file("repo"));
  repo.write("src/a.py", "print('a')\n");
  repo.write("crlf.txt", "one\r\ntwo\rthree\n");
  repo.write("long.txt", std::string(20001, 'z'));
  std::string c1 = repo.commit();
  fsx::make_dirs(repo.path("lib"));
  repo.git({"mv", "src/a.py", "lib/a.py"});
  std::string c2 = repo.commit();
  repo.write("other/a.py", "second\n");
  std::string c3 = repo.commit();

  // want holds the content expected at that commit, or nullopt where the lookup must fail.
  struct Case {
    std::string commit;
    std::string relpath;
    std::optional<std::string> want;
  } cases[] = {
      {c1, "src/a.py", "print('a')\n"},
      {c1.substr(0, 7), repo.path("src/a.py"), "print('a')\n"},  // absolute, short id
      {c2, "src/a.py", "print('a')\n"},                          // moved to lib/a.py, the only a.py
      {c3, "src/a.py", std::nullopt},                            // two files named a.py
      {c3, "other/a.py", "second\n"},
      {c2, "a.py", std::nullopt},  // no directory part: no tree lookup
      {c1, "crlf.txt", "one\ntwo\nthree\n"},
      {c1, "long.txt", std::string(20000, 'z')},
      {"0123456789abcdef", "src/a.py", std::nullopt},
      {"", "src/a.py", std::nullopt},
      {c1, "", std::nullopt},
  };
  // Lookup rules: an absolute path inside the repository is made relative and a short commit id
  // works. A missing path with a directory part falls back to the one file of the same name in the
  // tree, but only if there is exactly one. Line endings become "\n", and content is cut to 20000
  // characters by default.
  for (const Case& c : cases) {
    EXPECT_EQ(file_at_commit(repo.dir(), c.commit, c.relpath), c.want)
        << c.commit << " " << c.relpath;
  }
  // The fourth argument caps the returned length: 5 gives "print".
  EXPECT_EQ(file_at_commit(repo.dir(), c1, "src/a.py", 5), std::string("print"));
  // A directory that is not a repository gives nothing.
  EXPECT_EQ(file_at_commit(tmp.file("norepo"), c1, "src/a.py"), std::nullopt);
}

TEST(FileAtCommit, RefusesRevisionsThatCouldBeOptions) {
  TempDir tmp;
  Repo repo(tmp.file("repo"));
  repo.write("a.py", "x\n");
  repo.write("sub/a.py", "y\n");
  repo.commit();
  std::string out = tmp.file("written");
  // Whether /tmp/x already existed is recorded, so the check that nothing was written there runs
  // only when the path was absent beforehand.
  bool tmp_x_existed = pathx::exists("/tmp/x");
  // Revisions that start with "-" could be read by git as options, such as an output file; a
  // newline, ESC or DEL in a revision is refused as well.
  const std::string revisions[] = {
      "--output=" + out, "--output=/tmp/x", "-o" + out, "-", "HEAD\n", "HEAD\x1b[0m", "HEAD\x7f",
  };
  // Both a path with no directory part and a path with one are tried, so the direct read and the
  // rename lookup each meet the refusal.
  for (const std::string& rev : revisions) {
    EXPECT_FALSE(revision_allowed(rev)) << rev;
    EXPECT_EQ(file_at_commit(repo.dir(), rev, "a.py"), std::nullopt) << rev;
    EXPECT_EQ(file_at_commit(repo.dir(), rev, "dir/a.py"), std::nullopt) << rev;
  }
  // A refused revision must never reach git, so no output file may appear.
  EXPECT_FALSE(pathx::exists(out));
  if (!tmp_x_existed) {
    EXPECT_FALSE(pathx::exists("/tmp/x"));
  }
  // Ordinary revision syntax, including ~ and @{}, stays allowed.
  for (const char* rev : {"HEAD", "HEAD~0", "main@{0}", "abc123"}) {
    EXPECT_TRUE(revision_allowed(rev)) << rev;
  }
}

// Sets one environment variable for a scope.
class EnvVar {
 public:
  // The old value is read before the new one is set, so the destructor can restore it or unset a
  // variable that did not exist before.
  EnvVar(const char* name, const std::string& value) : name_(name), old_(env::get(name)) {
    env::set(name, value);
  }
  ~EnvVar() {
    if (old_) {
      env::set(name_, *old_);
    } else {
      env::unset(name_);
    }
  }
  // Copying is deleted, so the variable is restored exactly once.
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  // name_ is held as a pointer, not copied; the callers here pass string literals, which outlive
  // the guard.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(FileAtCommit, PartialCloneNeverFetchesThroughItsConfiguredCommand) {
  TempDir tmp;
  Repo origin(tmp.file("origin"));
  origin.write("src/a.py", "print('a')\n");
  std::string c = origin.commit();
  // The origin must allow filters, or the blob-less clone below is not a partial clone.
  origin.git({"config", "uploadpack.allowFilter", "true"});
  Repo top(tmp.file("top"));
  // The blob:none clone with no checkout has commits and trees but no file contents. Running it
  // with -C in the throwaway top repository only gives git a working directory.
  top.git({"clone", "-q", "--filter=blob:none", "--no-checkout", "file://" + origin.dir(),
           tmp.file("clone")});
  Repo clone(tmp.file("clone"));
  const std::string marker = tmp.file("marker");
  // The remote is repointed at an ssh URL, and its ssh command touches the marker and fails. Any
  // attempt to fetch a missing blob would therefore leave the marker behind.
  clone.git({"config", "remote.origin.url", "ssh://git.invalid/origin"});
  clone.git({"config", "core.sshCommand", "touch " + marker + "; false"});

  // The blob is absent locally and must not be fetched, so the content cannot be read.
  EXPECT_EQ(file_at_commit(clone.dir(), c, "src/a.py"), std::nullopt);  // the blob is not here
  // The rename lookup must not fetch either.
  EXPECT_EQ(file_at_commit(clone.dir(), "HEAD", "a.py"), std::nullopt);
  EXPECT_FALSE(pathx::exists(marker));
  HeadMemo memo;
  // HEAD needs only the commit objects, which the clone has, so it still resolves.
  std::optional<std::string> head = git_head(clone.dir(), memo, 0.0);
  ASSERT_TRUE(head);
  // The abbreviated head must be a prefix of the full commit id from the origin.
  EXPECT_TRUE(c.starts_with(*head)) << *head;
}

TEST(FileAtCommit, InheritedGitVariablesDoNotRedirectQueries) {
  TempDir tmp;
  Repo repo(tmp.file("repo"));
  repo.write("a.txt", "mine\n");
  std::string mine = repo.commit("2024-01-01T00:00:00+00:00");
  Repo other(tmp.file("other"));
  other.write("a.txt", "other\n");
  // The same date is used, but the content differs, so the two repositories have different commit
  // ids.
  other.commit("2024-01-01T00:00:00+00:00");

  HeadMemo memo;
  // The reference head is taken before any GIT_ variable is set.
  std::optional<std::string> head = git_head(repo.dir(), memo, 0.0);
  ASSERT_TRUE(head);
  // All four variables point at the other repository; a query that inherited them would read
  // "other" content.
  EnvVar dir("GIT_DIR", other.path(".git"));
  EnvVar work_tree("GIT_WORK_TREE", other.dir());
  EnvVar index("GIT_INDEX_FILE", other.path(".git/index"));
  EnvVar objects("GIT_OBJECT_DIRECTORY", other.path(".git/objects"));
  EXPECT_EQ(file_at_commit(repo.dir(), "HEAD", "a.txt"), "mine\n");
  // A new memo forces git to run again under the redirecting environment instead of reusing the
  // earlier answer.
  HeadMemo fresh;
  EXPECT_EQ(git_head(repo.dir(), fresh, 0.0), head);
  // commit_at_time returns the first 12 characters of the commit id.
  EXPECT_EQ(commit_at_time(repo.dir(), "2025-01-01T00:00:00+00:00"), mine.substr(0, 12));
}

TEST(FileAtCommit, WorkspaceInARepositorySubfolder) {
  TempDir tmp;
  Repo repo(tmp.file("repo"));
  repo.write("src/a.py", "top\n");  // same path from the repository's top: never this one
  repo.write("mono/pkg/src/a.py", "pkg\n");
  repo.write("mono/pkg/src/b.py", "b\n");
  std::string c1 = repo.commit();
  fsx::make_dirs(repo.path("mono/pkg/lib"));
  repo.git({"mv", "mono/pkg/src/b.py", "mono/pkg/lib/b.py"});
  repo.git({"mv", "src/a.py", "src/c.py"});
  std::string c2 = repo.commit();
  // The workspace root is a subfolder of the repository, not its top.
  const std::string root = repo.path("mono/pkg");

  struct Case {
    std::string commit;
    std::string relpath;
    std::optional<std::string> want;
  } cases[] = {
      {c1, "src/a.py", "pkg\n"},
      {c1, "./src/a.py", "pkg\n"},
      {c1, repo.path("mono/pkg/src/a.py"), "pkg\n"},
      {c2, "src/b.py", "b\n"},         // moved within the workspace to lib/b.py
      {c2, "src/c.py", std::nullopt},  // outside the workspace
  };
  // Relative paths resolve against the workspace root, so the top-level src/a.py is never read.
  // The rename lookup stays inside the workspace: b.py is found under lib, while src/c.py exists
  // only outside the workspace.
  for (const Case& c : cases) {
    EXPECT_EQ(file_at_commit(root, c.commit, c.relpath), c.want) << c.commit << " " << c.relpath;
  }
}

// True while pid names a process that has not ended (a zombie has ended).
bool process_alive(pid_t pid) {
  std::optional<std::string> stat;
  try {
    // A failed or empty read of /proc counts as the process being gone.
    stat = fsx::read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return false;
  }
  if (!stat) return false;
  // The state letter sits two characters after the last ")". Searching from the end skips any
  // parentheses inside the command name.
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

TEST(FileAtCommit, TimeOutEndsTheQueryAndEveryProcessOfGit) {
  TempDir tmp;
  Repo repo(tmp.file("repo"));
  repo.write("src/a.py", "x\n");
  repo.commit();
  // A git that hangs in a helper of its own, as one waiting on the network would.
  const std::string bin = tmp.file("bin");
  const std::string pids = tmp.file("pids");
  fsx::make_dirs(bin);
  // This fake git never returns. It starts a background sleep, records the sleep's pid and waits
  // for it, so the sleep is a grandchild of the query.
  write_all(pathx::join(bin, "git"), "#!/bin/sh\nsleep 60 &\necho $! >> '" + pids + "'\nwait\n");
  ASSERT_EQ(::chmod(pathx::join(bin, "git").c_str(), 0755), 0);
  // The fake is put first on PATH, so it shadows the real git for the rest of this test.
  EnvVar path("PATH", bin + ":" + env::get_or("PATH", "/usr/bin:/bin"));

  const double start = timeutil::monotonic();
  EXPECT_EQ(file_at_commit(repo.dir(), "HEAD", "src/gone.py"), std::nullopt);
  const double took = timeutil::monotonic() - start;
  // The query starts one fake git and must give up within 8 s in total.
  EXPECT_LT(took, 8.0);  // one 5 s time-out, not one per git command
  std::vector<std::string> started = text::splitlines(read_all(pids));
  // One pid recorded means only one git command was started before the time-out ended the query.
  ASSERT_EQ(started.size(), 1u);
  const pid_t helper = static_cast<pid_t>(std::stol(started[0]));
  // Killed at once; init may take a moment to reap it.
  const double deadline = timeutil::monotonic() + 5;
  while (process_alive(helper) && timeutil::monotonic() < deadline) ::usleep(10000);
  // The sleep outliving its parent shell would show that the kill did not reach every process of
  // git.
  EXPECT_FALSE(process_alive(helper)) << "helper " << helper << " still running";
}

TEST(CommitAtTime, NewestCommitBeforeTheTime) {
  TempDir tmp;
  Repo repo(tmp.file("repo"));
  repo.write("a.txt", "1\n");
  std::string c1 = repo.commit("2024-01-01T10:00:00+00:00");
  repo.write("a.txt", "2\n");
  std::string c2 = repo.commit("2024-06-01T10:00:00+00:00");

  struct Case {
    const char* ts;
    std::optional<std::string> want;
  } cases[] = {
      {"2024-03-01T00:00:00+00:00", c1.substr(0, 12)},
      {"2025-01-01T00:00:00+00:00", c2.substr(0, 12)},
      {"2023-01-01T00:00:00+00:00", std::nullopt},  // before the first commit
      {"", std::nullopt},
  };
  // The result is the newest commit at or before the time, abbreviated to 12 characters. A time
  // before the first commit, or an empty time, gives nothing.
  for (const Case& c : cases) EXPECT_EQ(commit_at_time(repo.dir(), c.ts), c.want) << c.ts;
  // The TempDir root holds the repository in a subfolder but is not itself a repository.
  EXPECT_EQ(commit_at_time(tmp.path(), "2025-01-01T00:00:00+00:00"), std::nullopt);
  EXPECT_EQ(commit_at_time("", "2025-01-01T00:00:00+00:00"), std::nullopt);
}

// ---- Memory anchors and the staleness pass ----------------------------------------

// A workspace that is a git repository, with a memory directory inside it.
struct Workspace {
  // Members are initialised in declaration order: tmp must exist before repo is built inside it,
  // and jp is derived from mem_dir.
  TempDir tmp;
  Repo repo{tmp.file("ws")};
  // Placing the memory directory under .ostrel inside the repository makes root_for_mem_dir find
  // the repository as its workspace.
  std::string mem_dir = repo.path(".ostrel/memory");
  std::string jp = entrylog::jsonl_path(mem_dir);

  Json entry(const std::string& id, const std::string& text) const {
    // The salience of 0.5 is also the value assumed below when an entry has none.
    return Json{{"id", id}, {"type", "fact"}, {"text", text}, {"salience", 0.5}};
  }
  // Reads the log again and returns the first entry with the given id, so tests see what was
  // persisted rather than the in-memory copy.
  Json loaded(const std::string& id) const {
    entrylog::Entries all = entrylog::load_entries(jp);
    for (const auto& e : *all) {
      if (json::get_str(e->json(), "id") == id) return e->json();
    }
    ADD_FAILURE() << "no entry " << id;
    return nullptr;
  }
};

TEST(AnchorFiles, RecordsFilesStateAndCommit) {
  Workspace ws;
  ws.repo.write("src/a.py", "a = 1\n");
  ws.repo.write("lib/b.py", "b = 2\n");
  ws.repo.commit();
  std::string head(text::strip(ws.repo.git({"rev-parse", "--short", "HEAD"})));

  // The text mentions a relative path, an absolute path inside the workspace and a path that does
  // not exist.
  Json e = ws.entry("e1", "Fixed src/a.py and " + ws.repo.path("lib/b.py") + ", not gone/c.py");
  e["command"] = "python3 src/a.py";
  // "python3 src/a.py" names a file already listed, so the command adds no extra entry to files.
  anchor_files(e, ws.mem_dir);
  // The absolute path is rewritten relative to the workspace with a leading "./". Missing files
  // are still listed under files.
  EXPECT_EQ(e["files"], (Json{"src/a.py", "./lib/b.py", "gone/c.py"}));
  Json want_state = {{"src/a.py", *hash_file(ws.repo.path("src/a.py"))},
                     {"./lib/b.py", *hash_file(ws.repo.path("lib/b.py"))}};
  EXPECT_EQ(e["file_state"].dump(), want_state.dump());
  // The commit recorded in provenance is the abbreviated HEAD.
  EXPECT_EQ(e["provenance"], (Json{{"commit", head}}));

  // Existing provenance keeps its keys; an entry whose files are all gone keeps the
  // file state it had and still gets the commit.
  Json gone = ws.entry("e2", "see gone/x.py");
  gone["provenance"] = {{"source", "turn"}};
  gone["file_state"] = {{"old.py", "abc"}};
  anchor_files(gone, ws.mem_dir);
  EXPECT_EQ(gone["files"], (Json{"gone/x.py"}));
  EXPECT_EQ(gone["file_state"], (Json{{"old.py", "abc"}}));
  EXPECT_EQ(gone["provenance"], (Json{{"source", "turn"}, {"commit", head}}));
}

TEST(AnchorFiles, LeavesEntriesWithoutFilesOrWorkspaceAlone) {
  Workspace ws;
  ws.repo.write("src/a.py", "a = 1\n");
  ws.repo.commit();

  // With no path in text or detail, nothing is added, not even a commit.
  Json plain = ws.entry("p", "the user prefers tabs");
  plain["detail"] = "no paths here";
  Json before = plain;
  anchor_files(plain, ws.mem_dir);
  EXPECT_EQ(plain, before);

  // Outside a workspace marker: files only.
  Json outside = ws.entry("o", "src/a.py changed");
  // This memory directory has no .ostrel marker, so there is no workspace to hash against or take
  // a commit from.
  anchor_files(outside, ws.tmp.file("elsewhere/memory"));
  EXPECT_EQ(outside["files"], (Json{"src/a.py"}));
  EXPECT_FALSE(outside.contains("file_state"));
  EXPECT_FALSE(outside.contains("provenance"));

  // A text field of the wrong type ends anchoring quietly.
  Json odd = ws.entry("x", "src/a.py");
  // A detail that is an array makes the whole entry come back unchanged, even though text names a
  // real file.
  odd["detail"] = Json::array({1});
  Json odd_before = odd;
  anchor_files(odd, ws.mem_dir);
  EXPECT_EQ(odd, odd_before);
}

TEST(CommandTarget, ScriptOrProgramPath) {
  struct Case {
    const char* cmd;
    std::optional<std::string> want;
  } cases[] = {
      {"./scripts/deploy.sh --prod", "./scripts/deploy.sh"},
      {"bash scripts/run.sh", "scripts/run.sh"},
      {"python3 -u tools/gen.py --fast", "tools/gen.py"},
      {"node build.mjs", "build.mjs"},
      {"python -m pytest", std::nullopt},
      {"python -X dev script.py", std::nullopt},  // the first non-option token is dev
      {"sh -c", std::nullopt},
      {"npx tools/lint.js", "tools/lint.js"},
      {"bash", std::nullopt},
      {"/usr/bin/env python x.py", "/usr/bin/env"},
      {"make test", std::nullopt},
      {"  ", std::nullopt},
      {"Python x.py", std::nullopt},  // interpreter names are case-sensitive
      {"node @scope/pkg", "@scope/pkg"},
  };
  // A path-like first token is the target itself. After a known interpreter, options are skipped
  // and the next token is taken. A token counts only if it looks like a path, for example it
  // contains a slash or ends in a script extension; so "pytest", "dev" and "test" give nothing.
  // /usr/bin/env is not treated as an interpreter.
  for (const Case& c : cases) EXPECT_EQ(command_target(c.cmd), c.want) << c.cmd;
}

TEST(StalenessPass, FlagsChangedFilesAndMissingScripts) {
  Workspace ws;
  ws.repo.write("src/a.py", "a = 1\n");
  ws.repo.write("src/keep.py", "keep\n");
  ws.repo.write("scripts/gone.js", "gone\n");
  ws.repo.commit();
  Json a_state = {{"src/a.py", *hash_file(ws.repo.path("src/a.py"))}};
  Json keep_state = {{"./src/keep.py", *hash_file(ws.repo.path("src/keep.py"))}};

  std::vector<Json> cur;
  // Each entry is written to the log and kept in cur, so the pass can be checked on both copies.
  auto add = [&](Json e) {
    ASSERT_TRUE(entrylog::append_entry(ws.jp, e));
    cur.push_back(std::move(e));
  };
  Json low = ws.entry("low", "t");
  low["file_state"] = a_state;
  low["salience"] = 0.1;
  add(low);
  // This entry starts at 0.05, the lowest salience the pass will set.
  Json floor = ws.entry("floor", "t");
  floor["file_state"] = a_state;
  floor["salience"] = 0.05;
  add(floor);
  // With no salience, the pass counts from 0.5.
  Json unset = ws.entry("unset", "t");
  unset.erase("salience");
  unset["file_state"] = a_state;
  add(unset);
  // A pinned entry is still flagged, but its salience is not lowered.
  Json pinned = ws.entry("pinned", "t");
  pinned["file_state"] = a_state;
  pinned["pinned"] = true;
  add(pinned);
  Json same = ws.entry("same", "t");
  same["file_state"] = keep_state;
  add(same);
  // valid_to marks the entry as retired, so neither its file state nor its missing script is
  // checked.
  Json retired = ws.entry("retired", "t");
  retired["file_state"] = a_state;
  retired["valid_to"] = "2024-01-01T00:00:00+00:00";
  retired["command"] = "node scripts/missing.js";
  add(retired);
  // Already flagged, so it is neither counted nor lowered again.
  Json flagged = ws.entry("flagged", "t");
  flagged["file_state"] = a_state;
  flagged["code_changed"] = true;
  add(flagged);
  // Surrounding spaces are trimmed before the script path is taken.
  Json cmd = ws.entry("cmd", "t");
  cmd["command"] = "  node scripts/gone.js  ";
  add(cmd);
  // No script path can be taken from this command, so it is never flagged.
  Json pytest = ws.entry("pytest", "t");
  pytest["command"] = "python -m pytest";
  add(pytest);
  // "@scope/tool" contains a slash and is taken as a path, which does not exist in the workspace.
  Json pkg = ws.entry("pkg", "t");
  pkg["command"] = "npx @scope/tool";
  add(pkg);

  // Nothing changed yet: only the package name that looks like a path is flagged.
  StaleCounts first = staleness_pass(ws.jp, cur, ws.repo.dir());
  // Indices follow the order of add: low 0, floor 1, unset 2, pinned 3, same 4, retired 5, flagged
  // 6, cmd 7, pytest 8, pkg 9.
  EXPECT_EQ(first.code_stale, 0);
  EXPECT_EQ(first.cmd_missing, 1);
  EXPECT_EQ(cur[9]["command_missing"], true);

  ws.repo.write("src/a.py", "a = 2\n");          // changed after anchoring
  ws.repo.git({"rm", "-q", "scripts/gone.js"});  // the command's script is removed
  ws.repo.commit();
  StaleCounts second = staleness_pass(ws.jp, cur, ws.repo.dir());
  // Four entries are counted. The flagged entry already had code_changed, so it is not counted
  // again.
  EXPECT_EQ(second.code_stale, 4);  // low, floor, unset, pinned
  EXPECT_EQ(second.cmd_missing, 1);

  // Salience is multiplied by 0.85 but never drops below 0.05. Low goes from 0.1 to 0.085, floor
  // stays at 0.05 because 0.0425 is below the floor, and unset goes from 0.5 to 0.425. Pinned and
  // flagged are not lowered.
  struct Want {
    size_t index;
    const char* id;
    bool code_changed;
    Json salience;
  } wants[] = {
      {0, "low", true, 0.1 * 0.85}, {1, "floor", true, 0.05}, {2, "unset", true, 0.425},
      {3, "pinned", true, 0.5},     {4, "same", false, 0.5},  {5, "retired", false, 0.5},
      {6, "flagged", true, 0.5},
  };
  for (const Want& w : wants) {
    for (const Json& e : {cur[w.index], ws.loaded(w.id)}) {
      EXPECT_EQ(json::truthy(e.value("code_changed", Json(false))), w.code_changed) << w.id;
      // An entry with no salience is read as 0.5.
      EXPECT_NEAR(json::get_num(e, "salience", 0.5), w.salience.get<double>(), 1e-12) << w.id;
    }
  }
  EXPECT_EQ(ws.loaded("cmd")["command_missing"], true);
  EXPECT_FALSE(ws.loaded("pytest").contains("command_missing"));
  EXPECT_FALSE(ws.loaded("retired").contains("command_missing"));

  // Flags stay set and salience is lowered only once per flagging.
  StaleCounts third = staleness_pass(ws.jp, cur, ws.repo.dir());
  // Entries that are already flagged are skipped, so a repeat pass counts nothing and lowers
  // nothing.
  EXPECT_EQ(third.code_stale, 0);
  EXPECT_EQ(third.cmd_missing, 0);
  EXPECT_NEAR(json::get_num(ws.loaded("low"), "salience"), 0.1 * 0.85, 1e-12);

  // With no workspace root, nothing is checked.
  StaleCounts none = staleness_pass(ws.jp, cur, "");
  EXPECT_EQ(none.code_stale + none.cmd_missing, 0);
}

TEST(StalenessPass, CapBoundsTheEntriesHashed) {
  Workspace ws;
  ws.repo.write("f.txt", "now\n");
  std::vector<Json> cur;
  // Every entry has a stale hash and a missing script, so each would be flagged if it were
  // reached.
  for (int i = 0; i < 200; ++i) {
    Json e = ws.entry("e" + std::to_string(i), "t");
    e["file_state"] = {{"f.txt", "000000000000"}};
    e["command"] = "bash missing/run.sh";
    cur.push_back(std::move(e));
  }
  // With a cap of 150, only the first 150 entries in list order are examined; the rest stay
  // untouched.
  StaleCounts c = staleness_pass(ws.jp, cur, ws.repo.dir(), 150);
  EXPECT_EQ(c.code_stale, 150);
  EXPECT_EQ(c.cmd_missing, 150);
  EXPECT_EQ(cur[149]["code_changed"], true);
  EXPECT_FALSE(cur[150].contains("code_changed"));
  EXPECT_FALSE(cur[199].contains("command_missing"));
}

TEST(StalenessPass, ErrorsReachTheCaller) {
  Workspace ws;
  ws.repo.write("f.txt", "now\n");
  // An entry with no id cannot be written back and is rejected.
  std::vector<Json> no_id = {Json{{"file_state", {{"f.txt", "0"}}}}};
  EXPECT_THROW(staleness_pass(ws.jp, no_id, ws.repo.dir()), std::invalid_argument);
  std::vector<Json> bad_salience = {
      Json{{"id", "b"}, {"salience", "high"}, {"file_state", {{"f.txt", "0"}}}}};
  // Salience "high" is not numeric text, so lowering it throws.
  EXPECT_THROW(staleness_pass(ws.jp, bad_salience, ws.repo.dir()), std::invalid_argument);
  // The flag written before the error stays, in the log and in the entry.
  EXPECT_EQ(bad_salience[0]["code_changed"], true);
}

// The salience lowered is read as float() reads it: numeric text and booleans count,
// and a null one is no number.
TEST(StalenessPass, ReadsTheSalienceAsFloatDoes) {
  Workspace ws;
  ws.repo.write("f.txt", "now\n");
  const struct {
    Json salience;
    double lowered;
  } rows[] = {{"0.4", 0.34}, {" 1 ", 0.85}, {true, 0.85}, {false, 0.05}, {0.2, 0.17}};
  std::vector<Json> cur;
  for (const auto& row : rows) {
    Json e = ws.entry("s" + std::to_string(cur.size()), "t");
    e["salience"] = row.salience;
    e["file_state"] = {{"f.txt", "0"}};
    ASSERT_TRUE(entrylog::append_entry(ws.jp, e));
    cur.push_back(std::move(e));
  }
  EXPECT_EQ(staleness_pass(ws.jp, cur, ws.repo.dir()).code_stale, 5);
  for (size_t i = 0; i < cur.size(); ++i) {
    // The lowered value is stored as a number, even when it was read from text or a boolean.
    EXPECT_NEAR(cur[i]["salience"].get<double>(), rows[i].lowered, 1e-12) << rows[i].salience;
    EXPECT_NEAR(json::get_num(ws.loaded(cur[i]["id"].get<std::string>()), "salience"),
                rows[i].lowered, 1e-12);
  }
  std::vector<Json> null_salience = {
      Json{{"id", "n"}, {"salience", nullptr}, {"file_state", {{"f.txt", "0"}}}}};
  // A null salience is rejected rather than treated as 0 or as the 0.5 default.
  EXPECT_THROW(staleness_pass(ws.jp, null_salience, ws.repo.dir()), std::invalid_argument);
}

TEST(Rebaseline, ClearsFlagsAndRecordsTheCurrentState) {
  Workspace ws;
  ws.repo.write("src/a.py", "a = 1\n");
  ws.repo.write("src/b.py", "b = 1\n");
  ws.repo.commit();

  // Both files exist and are committed, so anchor_files records two hashes.
  Json e = ws.entry("r", "edit src/a.py and src/b.py");
  anchor_files(e, ws.mem_dir);
  ASSERT_EQ(e["file_state"].size(), 2u);
  ASSERT_TRUE(entrylog::append_entry(ws.jp, e));

  // Unchanged and unflagged, in another key order: nothing to record.
  Json reordered = e;
  reordered["file_state"] = {{"src/b.py", e["file_state"]["src/b.py"]},
                             {"src/a.py", e["file_state"]["src/a.py"]}};
  std::string before = testing::read_all(ws.jp);
  // The hashes match and no flag is set; key order alone does not count as a change, so nothing is
  // appended.
  rebaseline(ws.jp, reordered, ws.repo.dir());
  EXPECT_EQ(testing::read_all(ws.jp), before);

  ws.repo.write("src/a.py", "a = 2\n");
  std::vector<Json> cur = {e};
  // The pass flags the entry in the log, which ws.loaded then reads back.
  ASSERT_EQ(staleness_pass(ws.jp, cur, ws.repo.dir()).code_stale, 1);
  Json flagged = ws.loaded("r");
  // command_missing is set only on this local copy, to check that rebaseline clears it too.
  flagged["command_missing"] = true;
  ASSERT_EQ(flagged["code_changed"], true);

  Json unchanged = flagged;
  // The entry passed in is left as it is; only the logged record changes.
  rebaseline(ws.jp, flagged, ws.repo.dir());
  EXPECT_EQ(flagged, unchanged);
  Json after = ws.loaded("r");
  // Both flags are written as false, not removed.
  EXPECT_EQ(after["code_changed"], false);
  EXPECT_EQ(after["command_missing"], false);
  EXPECT_EQ(after["file_state"]["src/a.py"], *hash_file(ws.repo.path("src/a.py")));

  // Every file gone: an empty state is recorded, and no workspace clears flags only.
  ::unlink(ws.repo.path("src/a.py").c_str());
  ::unlink(ws.repo.path("src/b.py").c_str());
  // With both files gone, the recorded state is an empty object.
  rebaseline(ws.jp, ws.loaded("r"), ws.repo.dir());
  EXPECT_EQ(ws.loaded("r")["file_state"], Json::object());
  before = testing::read_all(ws.jp);
  // With no workspace root, only the flags could be cleared, and they are already false, so
  // nothing is written.
  rebaseline(ws.jp, ws.loaded("r"), "");
  EXPECT_EQ(testing::read_all(ws.jp), before);

  // An entry with no id is rejected with std::invalid_argument.
  EXPECT_THROW(rebaseline(ws.jp, Json{{"code_changed", true}}, ws.repo.dir()),
               std::invalid_argument);
}

}  // namespace
}  // namespace ostrel::moorings
