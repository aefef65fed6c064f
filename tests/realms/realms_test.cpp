/*
 * Checks how the realms functions choose a data root, a namespace key, per-namespace folders and
 * files, the external session id, debug logging, capped log files and the extraction switch. Each
 * test runs in a RealmsTest fixture. Its ScopedEnv clears every variable in kVars,
 * testing::override_root points the data root at a folder inside a temporary directory that does
 * not exist yet, and the build counts as self-contained. Table-driven tests open one more
 * ScopedEnv per case, so a case sees only its own variables, and any variable it sets is undone
 * before the next case.
 */
#include "realms/realms.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/json.hpp"
#include "realms/realms_env.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::realms {
namespace {

using ostrel::testing::fixture_path;
using ostrel::testing::read_all;
using ostrel::testing::TempDir;
using ostrel::testing::write_all;

// A fresh data root per test, holding the fixture index.
class RealmsTest : public ::testing::Test {
 protected:
  // root_ names a folder that is not created here; DirectoriesAreCreatedPrivateOnDemand and
  // EndpointPath rely on that to see which calls create it. It is built from tmp_, so tmp_ must
  // stay declared before root_.
  RealmsTest() : root_(tmp_.file("data")) {
    testing::override_root(root_);
    // Self-contained is set so that debug logging depends on OSTREL_DEBUG_LOGS and the switch
    // file; DebugSwitch shows that other builds log regardless.
    testing::set_self_contained(true);
  }
  // Clears the override so the temporary root, removed with tmp_, is not used afterwards, and
  // resets the flag that DebugSwitch changes per case.
  ~RealmsTest() override {
    testing::override_root(std::nullopt);
    testing::set_self_contained(true);
  }
  // The root starts absent, so it is created before index.json is written; a second call
  // overwrites the index, which BrokenIndexCountsAsEmpty uses to try one content after another.
  void install_index(const std::string& content) {
    std::filesystem::create_directories(root_);
    write_all(root_ + "/index.json", content);
  }
  // Returns the permission bits together with setuid, setgid and sticky, or 0 when stat fails, so
  // a path that was never created never matches 0700.
  static mode_t mode_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  // Declared first, so the environment is cleared before the temporary directory exists and
  // restored only after it is removed.
  ScopedEnv env_;
  TempDir tmp_;
  std::string root_;
};

// OSTREL_DATA_DIR is returned exactly as given, and an empty value counts as unset. On Linux a
// non-empty XDG_DATA_HOME gives XDG_DATA_HOME/ostrel, otherwise HOME/.local/share/ostrel. macOS
// ignores XDG_DATA_HOME. Windows uses APPDATA, or USERPROFILE\AppData\Roaming when APPDATA is
// empty.
TEST_F(RealmsTest, DataRootFollowsTheEnvironmentAndPlatform) {
  struct Case {
    Platform platform;
    Env vars;
    std::string want;
  } cases[] = {
      {Platform::kLinux, {{"OSTREL_DATA_DIR", "rel/data"}}, "rel/data"},  // unchanged, relative
      {Platform::kWindows, {{"OSTREL_DATA_DIR", "~/d"}}, "~/d"},          // no expansion
      {Platform::kLinux, {{"HOME", "/h"}, {"XDG_DATA_HOME", "/xdg"}}, "/xdg/ostrel"},
      {Platform::kLinux, {{"HOME", "/h"}, {"XDG_DATA_HOME", ""}}, "/h/.local/share/ostrel"},
      {Platform::kLinux, {{"HOME", "/h"}, {"OSTREL_DATA_DIR", ""}}, "/h/.local/share/ostrel"},
      {Platform::kMacOS,
       {{"HOME", "/Users/u"}, {"XDG_DATA_HOME", "/xdg"}},
       "/Users/u/Library/Application Support/Ostrel"},
      {Platform::kWindows,
       {{"APPDATA", "C:\\Users\\u\\AppData\\Roaming"}},
       "C:\\Users\\u\\AppData\\Roaming\\Ostrel"},
      {Platform::kWindows,
       {{"APPDATA", ""}, {"USERPROFILE", "C:\\Users\\u"}},
       "C:\\Users\\u\\AppData\\Roaming\\Ostrel"},
  };
  for (const Case& c : cases) {
    // A fresh scope clears every variable in kVars again, so no case inherits another case's
    // variables.
    ScopedEnv scope;
    scope.apply(c.vars);
    EXPECT_EQ(ostrel_data_root(c.platform), c.want) << c.want;
  }
  // Naming a root never creates it.
  env::set("OSTREL_DATA_DIR", tmp_.file("named"));
  // OSTREL_DATA_DIR decides the result even while the fixture's root override is in place.
  EXPECT_EQ(ostrel_data_root(), tmp_.file("named"));
  EXPECT_FALSE(std::filesystem::exists(tmp_.file("named")));
}

// The cases give this order: OSTREL_REALMS, then the transcript's folder, then cwd (or
// CLAUDE_PROJECT_DIR when cwd is empty), else _global. Sanitising turns each '/', '\', ':', space
// or non-ASCII code point into one dash and upper-cases a drive letter, so c:\work\my proj becomes
// C--work-my-proj. The key is then replaced by its index.json value when that value is a string.
TEST_F(RealmsTest, NamespaceKey) {
  install_index(read_all(fixture_path("realms/index.json")));
  // This path is read once with Windows rules, where its folder is c--work-proj, and once with
  // posix rules, where backslashes do not separate, so there is no folder and cwd decides.
  const std::string win_projects = "C:\\Users\\u\\.claude\\projects\\";
  struct Case {
    const char* what;
    std::optional<std::string> tp, cwd;
    Env vars;
    std::string want;
    Platform platform = Platform::kLinux;
  } cases[] = {
      {"nothing known", {}, {}, {}, "_global"},
      {"OSTREL_REALMS wins",
       "/p/-srv-app/t.jsonl",
       "/srv/app",
       {{"OSTREL_REALMS", "fixed"}},
       "fixed"},
      {"sanitised cwd", {}, "/srv/other", {}, "-srv-other"},
      {"cwd through the index", {}, "/srv/app", {}, "app-ns"},
      {"one dash per code point", {}, "/tmp/\xc3\xbc x", {}, "-tmp---x"},
      {"drive letter upper-cased", {}, "c:\\work\\my proj", {}, "C--work-my-proj"},
      {"either drive case, one index entry", {}, "c:\\work\\proj", {}, "shared"},
      {"empty cwd falls to CLAUDE_PROJECT_DIR",
       {},
       "",
       {{"CLAUDE_PROJECT_DIR", "/srv/cpd"}},
       "-srv-cpd"},
      {"transcript folder", "/h/.claude/projects/-srv-x/s.jsonl", "/srv/app", {}, "-srv-x"},
      {"transcript folder through the index", "/h/projects/-srv-app/s.jsonl", {}, {}, "app-ns"},
      {"transcript folder, drive case swapped",
       "/h/projects/c--work-proj/s.jsonl",
       {},
       {},
       "shared"},
      {"no retry unless second is dash",
       "/h/projects/cx-work-proj/s.jsonl",
       {},
       {},
       "cx-work-proj"},
      {"file in the root directory", "/s.jsonl", "/srv/w", {}, "-srv-w"},
      {"no directory part", "s.jsonl", "/srv/w", {}, "-srv-w"},
      {"empty transcript path", "", "/srv/w", {}, "-srv-w"},
      {"folder ..", "/h/x/../s.jsonl", "/srv/w", {}, "-srv-w"},
      {"folder .", "/h/./s.jsonl", "/srv/w", {}, "-srv-w"},
      {"folder with a backslash", "/h/a\\b/s.jsonl", "/srv/w", {}, "-srv-w"},
      {"folder with NUL", std::string("/h/a\0b/s.jsonl", 14), "/srv/w", {}, "-srv-w"},
      {"index value not a string", {}, "/srv/num", {}, "-srv-num"},
      {"index value null", {}, "/srv/null", {}, "-srv-null"},
      {"_global is never looked up", "/h/_global/s.jsonl", {}, {}, "_global"},
      {"windows transcript folder",
       win_projects + "c--work-proj\\s.jsonl",
       {},
       {},
       "shared",
       Platform::kWindows},
      {"windows forward slashes",
       "C:/Users/u/projects/-srv-x/s.jsonl",
       {},
       {},
       "-srv-x",
       Platform::kWindows},
      {"windows file at the drive root", "C:\\s.jsonl", "/srv/w", {}, "-srv-w", Platform::kWindows},
      {"windows path read on posix has no folder",
       win_projects + "c--work-proj\\s.jsonl",
       "/srv/w",
       {},
       "-srv-w"},
  };
  // A transcript folder is used only when it is a plain name; an empty path, '.', '..', a
  // root-level file, or a name holding a backslash or NUL falls back to cwd. A folder whose second
  // character is a dash is looked up again with its first letter's case swapped, which is how
  // c--work-proj reaches the same entry as the C drive.
  for (const Case& c : cases) {
    ScopedEnv scope;
    scope.apply(c.vars);
    EXPECT_EQ(ns_key(c.tp, c.cwd, c.platform), c.want) << c.what;
  }
}

// The hooks find their key from the working directory alone, without the Unicode tables a
// transcript folder may need: the same key and marker as the general lookup.
TEST_F(RealmsTest, FolderKeyIsTheKeyWithoutATranscript) {
  // folder_ns_key must agree with ns_key given no transcript, and both marker paths must match.
  // 'c-/work/proj' sanitises to c--work-proj and finds the shared entry through the case-swapped
  // retry; x--work-proj has no entry.
  install_index(read_all(fixture_path("realms/index.json")));
  struct Case {
    std::optional<std::string> cwd;
    Env vars;
    std::string want;
  } cases[] = {
      {{}, {}, "_global"},
      {"", {{"CLAUDE_PROJECT_DIR", "/srv/app"}}, "app-ns"},
      {"/srv/app", {{"OSTREL_REALMS", "fixed"}}, "fixed"},
      {"/srv/other", {}, "-srv-other"},
      {"/srv/num", {}, "-srv-num"},
      {"/tmp/\xc3\xbc x", {}, "-tmp---x"},
      {"c:\\work\\proj", {}, "shared"},
      {"c-/work/proj", {}, "shared"},  // found with the drive letter's case swapped
      {"x-/work/proj", {}, "x--work-proj"},
  };
  for (const Case& c : cases) {
    ScopedEnv scope;
    scope.apply(c.vars);
    EXPECT_EQ(folder_ns_key(c.cwd), c.want) << c.want;
    EXPECT_EQ(ns_key(std::nullopt, c.cwd), c.want) << c.want;
    EXPECT_EQ(folder_memory_unavailable(c.cwd), memory_unavailable(std::nullopt, c.cwd)) << c.want;
  }
}

// None of these contents maps /srv/app. That covers non-objects, an empty object, a truncated
// object and an object whose value is not valid UTF-8.
TEST_F(RealmsTest, BrokenIndexCountsAsEmpty) {
  const std::string kinds[] = {"[1, 2]",
                               "5",
                               "true",
                               "null",
                               "{}",
                               "\"text\"",
                               "not json",
                               "{\"-srv-app\": \"x\"",
                               "{\"-srv-app\": \"x\xff\"}"};
  for (const std::string& content : kinds) {
    install_index(content);
    EXPECT_EQ(ns_key(std::nullopt, "/srv/app"), "-srv-app") << content;
  }
  std::filesystem::remove(root_ + "/index.json");
  // A directory under the index's name cannot be read as a file and also counts as an empty index,
  // not an error.
  std::filesystem::create_directory(root_ + "/index.json");  // unreadable as a file
  EXPECT_EQ(ns_key(std::nullopt, "/srv/app"), "-srv-app");
  // An edited index takes effect at the next call.
  std::filesystem::remove(root_ + "/index.json");
  // The directory was removed first because install_index writes a file at that path.
  install_index("{\"-srv-app\": \"later\"}");
  EXPECT_EQ(ns_key(std::nullopt, "/srv/app"), "later");
}

// ns_from_payload resolves the key from the payload and exports it as OSTREL_REALMS, with the
// session id as OSTREL_EXT_SID, so later ns_key calls return -a whatever cwd they get.
TEST_F(RealmsTest, PayloadFixesTheKeyForTheProcess) {
  EXPECT_EQ(ns_from_payload(Json{{"cwd", "/a"}, {"session_id", "sess-1.A_b"}}), "-a");
  EXPECT_EQ(env::get("OSTREL_REALMS"), "-a");
  EXPECT_EQ(env::get("OSTREL_EXT_SID"), "sess-1.A_b");
  EXPECT_EQ(ns_key(std::nullopt, "/b"), "-a");
  // A payload without a session id leaves the earlier one.
  EXPECT_EQ(ns_from_payload(Json{{"cwd", "/c"}}), "-a");
  EXPECT_EQ(env::get("OSTREL_EXT_SID"), "sess-1.A_b");

  // Cleared so that the next payloads compute their own key.
  env::unset("OSTREL_REALMS");
  EXPECT_EQ(ns_from_payload(Json::object()), "_global");
  // JSON nulls count as missing fields, so nothing is known and the key is _global.
  EXPECT_EQ(ns_from_payload(Json{{"transcript_path", nullptr}, {"cwd", nullptr}}), "_global");

  // A payload that is not an object, or a cwd or transcript_path of the wrong type, throws
  // std::invalid_argument.
  for (const Json& bad :
       {Json::array(), Json("x"), Json{{"cwd", 5}}, Json{{"transcript_path", true}}}) {
    env::unset("OSTREL_REALMS");
    EXPECT_THROW(ns_from_payload(bad), std::invalid_argument) << bad.dump();
  }
}

// Accepted ids are 1 to 64 characters drawn from ASCII letters, digits, '-', '_' and '.'. A
// non-string value is first turned into text as Python's str() would (12345, 1.5, True). The
// values 0, null and "" give none, and the array's text [1] fails the character rule. No id is
// reported when OSTREL_WORKSPACE_ID and OSTREL_AGENT_ID are both non-empty, when OSTREL_SUBPROCESS
// is non-empty, or when OSTREL_ELDERPANEL_ADVISOR holds a value.
TEST_F(RealmsTest, ExternalSessionId) {
  const std::string max(64, 'a');
  struct Case {
    Json payload;
    Env vars;
    std::optional<std::string> want;
  } cases[] = {
      {Json{{"session_id", "abc-DEF_1.2"}}, {}, "abc-DEF_1.2"},
      {Json{{"session_id", max}}, {}, max},
      {Json{{"session_id", max + "a"}}, {}, std::nullopt},
      {Json{{"session_id", "has space"}}, {}, std::nullopt},
      {Json{{"session_id", "a/b"}}, {}, std::nullopt},
      {Json{{"session_id", "\xc3\xa9t\xc3\xa9"}}, {}, std::nullopt},
      {Json{{"session_id", 12345}}, {}, "12345"},  // str() of a number
      {Json{{"session_id", 1.5}}, {}, "1.5"},
      {Json{{"session_id", true}}, {}, "True"},
      {Json{{"session_id", 0}}, {}, std::nullopt},
      {Json{{"session_id", ""}}, {}, std::nullopt},
      {Json{{"session_id", nullptr}}, {}, std::nullopt},
      {Json{{"session_id", Json::array({1})}}, {}, std::nullopt},  // "[1]"
      {Json::object(), {}, std::nullopt},
      {Json("abc"), {}, std::nullopt},
      {Json{{"session_id", "abc"}},
       {{"OSTREL_WORKSPACE_ID", "w"}, {"OSTREL_AGENT_ID", "a"}},
       std::nullopt},
      {Json{{"session_id", "abc"}}, {{"OSTREL_WORKSPACE_ID", "w"}, {"OSTREL_AGENT_ID", ""}}, "abc"},
      {Json{{"session_id", "abc"}}, {{"OSTREL_SUBPROCESS", "1"}}, std::nullopt},
      {Json{{"session_id", "abc"}}, {{"OSTREL_ELDERPANEL_ADVISOR", "x"}}, std::nullopt},
      {Json{{"session_id", "abc"}}, {{"OSTREL_SUBPROCESS", ""}}, "abc"},
  };
  for (const Case& c : cases) {
    ScopedEnv scope;
    scope.apply(c.vars);
    EXPECT_EQ(external_session_id(c.payload), c.want) << c.payload.dump();
  }
}

// ns_dir creates the data root and the namespace folder with mode 0700. The marker path is only
// named and never created; p() creates its namespace folder but not the file.
TEST_F(RealmsTest, DirectoriesAreCreatedPrivateOnDemand) {
  EXPECT_FALSE(std::filesystem::exists(root_));
  const std::string dir = ns_dir(std::nullopt, "/srv/app");
  EXPECT_EQ(dir, root_ + "/-srv-app");
  EXPECT_EQ(mode_of(root_), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);

  const std::string marker = memory_unavailable(std::nullopt, "/srv/app");
  EXPECT_EQ(marker, dir + "/memory-unavailable");
  EXPECT_FALSE(std::filesystem::exists(marker));
  const std::string named = p("voice.log", std::nullopt, "/srv/other");
  EXPECT_EQ(named, root_ + "/-srv-other/voice.log");
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/-srv-other"));
  EXPECT_FALSE(std::filesystem::exists(named));

  // A directory that cannot be made is reported by the caller's own use of the path.
  write_all(root_ + "/-srv-blocked", "a file");
  // A plain file sits where the namespace folder would go; ns_dir still returns the path without
  // throwing.
  EXPECT_EQ(ns_dir(std::nullopt, "/srv/blocked"), root_ + "/-srv-blocked");
}

TEST_F(RealmsTest, EndpointPath) {
  env::set("OSTREL_MEMORY_SOCK", tmp_.file("nowhere/x.sock"));
  // An OSTREL_MEMORY_SOCK value is returned as is, and neither its folder nor the data root is
  // created.
  EXPECT_EQ(memory_sock(), tmp_.file("nowhere/x.sock"));
  EXPECT_FALSE(std::filesystem::exists(tmp_.file("nowhere")));
  EXPECT_FALSE(std::filesystem::exists(root_));

  env::unset("OSTREL_MEMORY_SOCK");
  // Without the variable, the socket lives in the data root whatever transcript and cwd are
  // passed, and the root is then created with mode 0700.
  EXPECT_EQ(memory_sock("/ignored/t.jsonl", "/ignored"), root_ + "/memory.sock");
  EXPECT_EQ(mode_of(root_), 0700u);
  EXPECT_EQ(NS_INDEX_FILE(), root_ + "/index.json");
  EXPECT_EQ(OSTREL_ROOT(), root_);
}

// In a self-contained build logging is on only when OSTREL_DEBUG_LOGS is exactly 1 or a
// .debug-logging file exists in the root. The file wins even over 0.
TEST_F(RealmsTest, DebugSwitch) {
  struct Case {
    bool self_contained;
    std::optional<std::string> var;
    bool switch_file;
    bool want;
  } cases[] = {
      {true, std::nullopt, false, false}, {true, "1", false, true},
      {true, "true", false, false},       {true, "0", false, false},
      {true, std::nullopt, true, true},   {true, "0", true, true},
      {false, std::nullopt, false, true},  // a build that is not self-contained always logs
      {false, "0", false, true},
  };
  std::filesystem::create_directories(root_);
  for (const Case& c : cases) {
    ScopedEnv scope;
    scope.apply({{"OSTREL_DEBUG_LOGS", c.var}});
    testing::set_self_contained(c.self_contained);
    if (c.switch_file) {
      write_all(root_ + "/.debug-logging", "");
    } else {
      // Removes the previous case's switch file; removing a missing file is not an error.
      std::filesystem::remove(root_ + "/.debug-logging");
    }
    EXPECT_EQ(debug_logging_enabled(), c.want)
        << c.self_contained << " " << c.var.value_or("unset") << " " << c.switch_file;
  }
}

TEST_F(RealmsTest, DebugAppendWritesOnlyWhenSwitchedOn) {
  const std::string log = tmp_.file("ns/debug.log");
  debug_append(log, "off");
  EXPECT_FALSE(std::filesystem::exists(tmp_.file("ns")));  // not even the folder

  env::set("OSTREL_DEBUG_LOGS", "1");
  for (int i = 0; i < 105; ++i) debug_append(log, "line " + std::to_string(i));
  std::string content = read_all(log);
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 100);
  EXPECT_EQ(content.substr(0, 7), "line 5\n");
}

// Each append rereads the file, treats \r\n, \r and \n as breaks, drops empty lines and replaces
// invalid UTF-8 with U+FFFD. It then adds the new line as given and keeps the last cap entries,
// where a cap of zero or less counts as one. For example, twelve entries with cap 10 keep e4 to
// e12 plus new.
TEST_F(RealmsTest, AppendCappedKeepsTheNewestEntries) {
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += "e" + std::to_string(i) + "\n";
  struct Case {
    const char* what;
    std::optional<std::string> before;  // nullopt: no file yet
    std::string line;
    int64_t cap;
    std::string want;
  } cases[] = {
      {"new file", std::nullopt, "one", 10, "one\n"},
      {"default cap drops the oldest", twelve, "new", 10,
       "e4\ne5\ne6\ne7\ne8\ne9\ne10\ne11\ne12\nnew\n"},
      {"empty lines vanish and do not count", "a\n\n\nb\n\n", "c", 3, "a\nb\nc\n"},
      {"line breaks of every kind", "a\r\nb\rc\n", "d", 10, "a\nb\nc\nd\n"},
      {"a line feed in the line is kept", "a\n", "x\ny", 10, "a\nx\ny\n"},
      {"it then counts as two", "a\nx\ny\n", "z", 3, "x\ny\nz\n"},
      {"an empty line is written", "a\n", "", 10, "a\n\n"},
      {"and vanishes later", "a\n\n", "b", 10, "a\nb\n"},
      {"cap zero counts as one", "a\nb\n", "c", 0, "c\n"},
      {"negative cap counts as one", "a\nb\n", "c", -3, "c\n"},
      {"invalid UTF-8 read with replacement", "a\xff\n", "b", 10, "a\xef\xbf\xbd\nb\n"},
      {"no final newline", "a\nb", "c", 10, "a\nb\nc\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The logs/deep folders exist only when the case has earlier content; otherwise append_capped
    // must create them.
    const std::string log = dir.file("logs/deep/x.log");
    if (c.before) {
      std::filesystem::create_directories(dir.file("logs/deep"));
      write_all(log, *c.before);
    }
    append_capped(log, c.line, c.cap);
    EXPECT_EQ(read_all(log), c.want) << c.what;
    // Replaced through a temporary file that does not stay behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("logs/deep")),
                            std::filesystem::directory_iterator()),
              1)
        << c.what;
  }
  // The default cap is 10.
  TempDir dir;
  // Fifteen appends with the default cap leave entries 5 to 14.
  for (int i = 0; i < 15; ++i) append_capped(dir.file("d.log"), std::to_string(i));
  EXPECT_EQ(read_all(dir.file("d.log")), "5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n");
}

// A parent that is a file and a log path that is a directory both make the write fail;
// append_capped returns quietly and leaves both as they were.
TEST_F(RealmsTest, AppendCappedSwallowsFileSystemErrors) {
  write_all(tmp_.file("plain"), "x");
  EXPECT_NO_THROW(append_capped(tmp_.file("plain/sub/x.log"), "line"));
  EXPECT_EQ(read_all(tmp_.file("plain")), "x");
  std::filesystem::create_directories(tmp_.file("isdir.log"));
  EXPECT_NO_THROW(append_capped(tmp_.file("isdir.log"), "line"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp_.file("isdir.log")));
}

TEST_F(RealmsTest, AppendCappedWithoutADirectoryPartWritesHere) {
  const std::string old_cwd = std::filesystem::current_path();
  // Moves into the temp directory so the bare name lands there, and moves back before reading so
  // later tests keep the original working directory.
  std::filesystem::current_path(tmp_.path());
  append_capped("here.log", "one");
  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(read_all(tmp_.file("here.log")), "one\n");
}

// extraction_switch returns the trimmed text of memory-extraction-mode as written, including OFF
// and the empty string. It returns nothing when the file is missing, unreadable or not UTF-8.
// extraction_mode maps off to off, maps local, agent and hybrid to local, and maps any other word,
// case included, to nothing.
TEST_F(RealmsTest, ExtractionSwitchWords) {
  std::filesystem::create_directories(root_);
  EXPECT_EQ(extraction_switch(root_), std::nullopt);  // no file
  EXPECT_EQ(extraction_mode(root_), std::nullopt);
  struct Case {
    const char* text;
    std::optional<std::string> word, mode;
  };
  const Case cases[] = {
      {" off\n", "off", "off"},
      {"local", "local", "local"},
      {"agent", "agent", "local"},
      {"hybrid", "hybrid", "local"},
      {"OFF", "OFF", std::nullopt},
      {"", "", std::nullopt},
      {"of\xff", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    write_all(root_ + "/memory-extraction-mode", c.text);
    EXPECT_EQ(extraction_switch(root_), c.word) << c.text;
    EXPECT_EQ(extraction_mode(root_), c.mode) << c.text;
  }
  std::filesystem::remove(root_ + "/memory-extraction-mode");
  // A directory under the file's name cannot be read, so no switch is found.
  std::filesystem::create_directories(root_ + "/memory-extraction-mode");  // unreadable
  EXPECT_EQ(extraction_switch(root_), std::nullopt);
}

}  // namespace
}  // namespace ostrel::realms
