/*
 * Tests the bookkeeping of agent folders under a temporary data root. It covers marker file names
 * and paths, which folder an agent identity selects, the walk up the process tree to a host, and
 * the registration, refresh, renaming and removal of external session records. The fixture
 * redirects the root for each test and builds the expected paths. walk_to injects a fixed ancestor
 * walk, so registration never looks at real processes, except in one test that launches the
 * command-line program under a real shell. A last test picks orphaned speech processes out of a
 * process listing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/proc.hpp"
#include "realms/realms.hpp"
#include "realms/realms_env.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::realms {
namespace {

namespace fs = std::filesystem;
using ostrel::testing::read_all;
using ostrel::testing::TempDir;
using ostrel::testing::write_all;

// Members are built in declaration order: env_, then tmp_, then root_. root_ is made from tmp_, so
// moving tmp_ below it would use an unconstructed member.
class AgentsTest : public ::testing::Test {
 protected:
  AgentsTest() : root_(tmp_.file("data")) { testing::override_root(root_); }
  // Clears the root override so later tests do not write into this test's removed temporary
  // folder.
  ~AgentsTest() override { testing::override_root(std::nullopt); }

  // The agents folder of the namespace without transcript or working directory, and of
  // the payloads below (working directory /w/proj).
  std::string agents() const { return root_ + "/_global/agents"; }
  // The payload working directory /w/proj maps to the folder name "-w-proj", with each slash
  // turned into a dash.
  std::string ws_agents() const { return root_ + "/-w-proj/agents"; }
  std::string meta(const std::string& sid) const {
    return ws_agents() + "/ext__" + sid + "/meta.json";
  }
  // This dereferences without checking, so the record must exist and parse as JSON.
  Json record(const std::string& sid) const { return *json::loads(read_all(meta(sid))); }
  void put_record(const std::string& dir, const std::string& content) {
    fs::create_directories(ws_agents() + "/" + dir);
    write_all(ws_agents() + "/" + dir + "/meta.json", content);
  }
  static Json payload(const std::string& sid) {
    return Json{{"session_id", sid}, {"cwd", "/w/proj"}};
  }
  // The returned factory always yields the given pid and kind with the fixed ancestors {4242,
  // 4000}; the values are captured by copy.
  static std::function<AncestorWalk()> walk_to(std::optional<int64_t> pid,
                                               std::optional<std::string> kind) {
    return [=] { return AncestorWalk{pid, kind, {4242, 4000}}; };
  }

  ScopedEnv env_;
  TempDir tmp_;
  std::string root_;
};

TEST_F(AgentsTest, MarkerGettersNameFilesInTheNamespaceAndCreateNone) {
  int prefixed = 0;
  for (const MarkerFile& m : MARKER_FILES) prefixed += m.file.starts_with("ostrel-");
  // Exactly 25 of the marker entries carry the prefix; the entry checked next is one that does
  // not.
  EXPECT_EQ(prefixed, 25);
  EXPECT_EQ(marker_file("elderpanel_review_log"), "elderpanel-review.log");
  EXPECT_EQ(marker_file("nope"), std::nullopt);

  EXPECT_EQ(muted(), root_ + "/_global/ostrel-muted");
  // Asking for the path creates the namespace folder but not the marker file.
  EXPECT_TRUE(fs::is_directory(root_ + "/_global"));
  EXPECT_FALSE(fs::exists(muted()));
  EXPECT_EQ(voice_queue_dir(), root_ + "/_global/ostrel-voice-queue.d");

  env::set("OSTREL_REALMS", "team");
  // With OSTREL_REALMS set, it names the namespace; without it, the namespace is the folder
  // holding the transcript, here "abc".
  EXPECT_EQ(claude_working("/t/abc/s.jsonl", "/w"), root_ + "/team/claude-working");
  env::unset("OSTREL_REALMS");
  EXPECT_EQ(claude_working("/t/abc/s.jsonl"), root_ + "/abc/claude-working");
}

TEST_F(AgentsTest, ExternalSessionIdCharacters) {
  // 64 characters is the longest accepted id; the cases also reject empty ids, spaces, slashes,
  // colons and bytes outside ASCII.
  const std::string sixty_four(64, 'a');
  struct Case {
    std::string sid;
    bool ok;
  } cases[] = {
      {"", false},        {"a b", false},        {"a/b", false},
      {"a:b", false},     {"\xc3\xa9", false},   {sixty_four + "a", false},
      {sixty_four, true}, {"abc-DEF_1.2", true}, {"_", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ext_sid_ok(c.sid), c.ok) << c.sid;
}

TEST_F(AgentsTest, AgentDirectoryByIdentity) {
  // With no launched-agent variables, the folder is "ext__" plus the session id, and it is created
  // on the spot.
  EXPECT_EQ(agent_dir(std::nullopt, std::nullopt, "s-1"), agents() + "/ext__s-1");
  EXPECT_TRUE(fs::is_directory(agents() + "/ext__s-1"));
  EXPECT_EQ(agent_dir(std::nullopt, std::nullopt, std::string(65, 'a')), std::nullopt);
  EXPECT_EQ(agent_dir(), std::nullopt);

  env::set("OSTREL_WORKSPACE_ID", "w1");  // alone: still the external form
  EXPECT_EQ(agent_dir(std::nullopt, std::nullopt, "s-1"), agents() + "/ext__s-1");
  env::set("OSTREL_AGENT_ID", "a7");
  // With both variables set, the folder is named "<workspace>__<agent>" and the session id is
  // ignored.
  EXPECT_EQ(agent_dir(std::nullopt, std::nullopt, "s-1"), agents() + "/w1__a7");
  EXPECT_TRUE(fs::is_directory(agents() + "/w1__a7"));

  // Launched-agent names that would leave the agents folder give no identity at all.
  for (const char* bad : {"..", "a/b", "."}) {
    env::set("OSTREL_AGENT_ID", bad);
    EXPECT_EQ(agent_dir(std::nullopt, std::nullopt, "s-1"), std::nullopt) << bad;
    // With an invalid agent name, setting the working marker must write nowhere; the checks after
    // the loop confirm that.
    set_agent_working(std::nullopt, std::nullopt, "s-1");
  }
  EXPECT_FALSE(fs::exists(root_ + "/_global/claude-working"));
  EXPECT_FALSE(fs::exists(agents() + "/claude-working"));
}

TEST_F(AgentsTest, SetAndClearMarkers) {
  set_agent_working(std::nullopt, std::nullopt, "s1");
  EXPECT_EQ(read_all(agents() + "/ext__s1/claude-working"), "1");
  clear_agent_working(std::nullopt, std::nullopt, "s1");
  EXPECT_FALSE(fs::exists(agents() + "/ext__s1/claude-working"));
  clear_agent_working(std::nullopt, std::nullopt, "s1");  // nothing to clear: no error

  // With no identity, no folder is made, so ext__s1 from above remains the only entry.
  set_agent_permission();  // no identity
  EXPECT_EQ(std::distance(fs::directory_iterator(agents()), fs::directory_iterator()), 1);
  clear_agent_permission(std::nullopt, std::nullopt, "s2");
  // Clearing a marker that was never set still creates the agent's folder.
  EXPECT_TRUE(fs::is_directory(agents() + "/ext__s2"));
}

TEST_F(AgentsTest, AncestorWalkFindsTheNearestHost) {
  // pid -> "<ppid> <command>"
  std::map<int64_t, std::string> table = {
      {50, "40 /bin/zsh"},
      {40, "30 /usr/bin/node /opt/x/claude --resume"},
      {30, "20 /home/u/.vscode/extensions/anthropic.claude-code-1.0/cli.js"},
      {20, "1 /sbin/init-ish"},
  };
  // Unknown pids give nullopt, which ends the walk like a process that has vanished.
  auto ask = [&](int64_t pid) -> std::optional<std::string> {
    auto it = table.find(pid);
    return it == table.end() ? std::nullopt : std::optional(it->second);
  };
  // From 50, the first host found is 40, a command-line host. The walk still records every pid up
  // to, but not including, pid 1.
  AncestorWalk w = claude_ancestor(50, ask);
  EXPECT_EQ(w.pid, 40);
  EXPECT_EQ(w.kind, "cli");
  EXPECT_EQ(w.ancestors, (std::vector<int64_t>{50, 40, 30, 20}));

  // Starting higher, the walk passes the command-line host and first meets the editor-extension
  // host at 30, giving kind "panel".
  w = claude_ancestor(30, ask);
  EXPECT_EQ(w.kind, "panel");

  table[50] = "x1 /bin/zsh";  // an unreadable parent id ends the walk
  // 50 is recorded, but its parent id does not parse, so no host is found.
  w = claude_ancestor(50, ask);
  EXPECT_EQ(w.pid, std::nullopt);
  EXPECT_EQ(w.ancestors, std::vector<int64_t>{50});

  EXPECT_TRUE(claude_ancestor(1, ask).ancestors.empty());
  // A loop in the listing stops at 15 visits.
  EXPECT_EQ(claude_ancestor(7, [](int64_t) { return std::optional<std::string>("7 sh"); })
                .ancestors.size(),
            15u);
}

TEST_F(AgentsTest, NextExternalNameSkipsWhatIsNotANumberedRecord) {
  EXPECT_EQ(next_external_name(ws_agents()), "External Agent 1");
  put_record("ext__a", R"({"name": "External Agent 1"})");
  put_record("ext__b", R"({"name": "External Agent 3"})");
  put_record("ext__c", R"({"name": "External Agent x"})");
  put_record("ext__d", R"({"name": "Agent 7"})");
  put_record("w1__a7", R"({"name": "External Agent 9"})");
  put_record("ext__e", "not json");
  // Only "External Agent <n>" names in ext__ folders count. The highest, 3, gives 4, so the free
  // number 2 is not reused.
  EXPECT_EQ(next_external_name(ws_agents()), "External Agent 4");
}

TEST_F(AgentsTest, NoteRegistersAPanelSessionAndRefreshesWhileTheHostLives) {
  note_external_session(payload("s1"), walk_to(4242, "panel"));
  // The exact text fixes key order and spacing; the name is the first free number in an empty
  // folder.
  EXPECT_EQ(read_all(meta("s1")),
            R"({"sessionId": "s1", "cwd": "/w/proj", "pid": 4242, "kind": "panel", )"
            R"("ancestors": [4242, 4000], "name": "External Agent 1"})");

  // Host alive (our own pid): only the time stamp moves.
  std::string live = R"({"sessionId": "s1", "pid": )" + std::to_string(::getpid()) +
                     R"(, "kind": "panel", "name": "External Agent 5"})";
  // The record's pid is the test process itself, which is alive, so the stale walk to pid 1 must
  // not replace the record.
  write_all(meta("s1"), live);
  note_external_session(payload("s1"), walk_to(1, "panel"));
  EXPECT_EQ(read_all(meta("s1")), live);

  // Host gone: a new walk, the old name and the scripts' settings carried over.
  write_all(meta("s1"),
            R"({"pid": 0, "kind": "panel", "name": "Mine", "beep": false, "muted": 1})");
  // pid 0 counts as a dead host. The new walk has no pid or kind, so kind falls back to the old
  // record, and the name and extra keys are kept.
  note_external_session(payload("s1"), walk_to(std::nullopt, std::nullopt));
  Json r = record("s1");
  EXPECT_EQ(r["name"], "Mine");
  EXPECT_EQ(r["kind"], "panel");  // kept from the previous record
  EXPECT_TRUE(r["pid"].is_null());
  // Everything from "name" onward must come out in this order, muted before beep, the reverse of
  // the stored order.
  EXPECT_EQ(json::dumps(r).substr(json::dumps(r).find("\"name\"")),
            R"("name": "Mine", "muted": 1, "beep": false})");
}

TEST_F(AgentsTest, NoteOutsideTheEditorRemovesTerminalSessions) {
  // A command-line host with no editor variable set leaves no record, not even a folder.
  note_external_session(payload("s1"), walk_to(4242, "cli"));
  EXPECT_FALSE(fs::exists(ws_agents() + "/ext__s1"));

  env::set("TERM_PROGRAM", "vscode");
  note_external_session(payload("s1"), walk_to(4242, "cli"));
  EXPECT_EQ(record("s1")["kind"], "cli");
  env::unset("TERM_PROGRAM");
  note_external_session(payload("s1"), walk_to(4242, "panel"));  // previous kind is cli
  EXPECT_FALSE(fs::exists(ws_agents() + "/ext__s1"));

  // A payload without a session id creates nothing, not even the namespace folder for its working
  // directory.
  Json none = Json{{"cwd", "/w/other"}};
  note_external_session(none, walk_to(4242, "panel"));
  EXPECT_FALSE(fs::exists(root_ + "/-w-other"));
}

TEST_F(AgentsTest, OneRegistrationPerHostAndUniqueNames) {
  note_external_session(payload("a"), walk_to(4242, "panel"));
  // b is named while a's record still holds number 1, so b gets 2, and then a's record is removed
  // because both share host 4242.
  note_external_session(payload("b"), walk_to(4242, "panel"));  // same host: a gives way
  EXPECT_FALSE(fs::exists(ws_agents() + "/ext__a"));
  EXPECT_EQ(record("b")["name"], "External Agent 2");  // named while a still stood

  // Two records holding one name: the later-sorting one re-registers to a fresh number,
  // the earlier one keeps its name.
  put_record("ext__c", R"({"pid": 0, "kind": "panel", "name": "External Agent 7"})");
  put_record("ext__d", R"({"pid": 0, "kind": "panel", "name": "External Agent 7"})");
  // c and d share number 7; d sorts later, so it takes the next number after the highest, 8.
  note_external_session(payload("d"), walk_to(5001, "panel"));
  EXPECT_EQ(record("d")["name"], "External Agent 8");
  put_record("ext__d", R"({"pid": 0, "kind": "panel", "name": "External Agent 7"})");
  // With the duplicate restored, c sorts first and keeps 7.
  note_external_session(payload("c"), walk_to(5002, "panel"));
  EXPECT_EQ(record("c")["name"], "External Agent 7");
}

TEST_F(AgentsTest, TouchAndDrop) {
  // Touching creates only the folder; meta.json appears only through note_external_session.
  touch_external_session(payload("s1"));
  EXPECT_TRUE(fs::is_directory(ws_agents() + "/ext__s1"));
  EXPECT_FALSE(fs::exists(meta("s1")));
  note_external_session(payload("s1"), walk_to(4242, "panel"));
  drop_external_session(payload("s1"));
  EXPECT_FALSE(fs::exists(ws_agents() + "/ext__s1"));
  // Dropping a session that no longer exists must not fail.
  drop_external_session(payload("s1"));
}

// A real process tree: a host whose command line holds "claude" runs the command line
// program, which walks up through ps and registers under it.
TEST_F(AgentsTest, NoteFromARealHookProcessFindsItsHost) {
  // The copied shell's path contains the host word, so the walk recognises the shell as the host.
  std::string host = tmp_.file("claude-host");
  fs::copy_file("/bin/sh", host);
  ::chmod(host.c_str(), 0755);
  write_all(tmp_.file("payload.json"), R"({"session_id": "real-1", "cwd": "/w/proj"})");
  std::string cli = ostrel::testing::built_program("ostrel-memory");
  proc::Options opts;
  // TERM_PROGRAM is set to a non-editor value, while VSCODE_PID is what lets the command-line
  // host's record survive.
  opts.env_set = {{"OSTREL_DATA_DIR", root_}, {"TERM_PROGRAM", "dumb"}, {"VSCODE_PID", "1"}};
  // Removing the identity and realm variables gives the "ext__" form and a namespace derived from
  // the working directory.
  opts.env_unset = {"OSTREL_REALMS", "OSTREL_WORKSPACE_ID", "OSTREL_AGENT_ID", "OSTREL_SUBPROCESS"};
  // Inside the shell, $0 is the program and $1 the payload file; $$ prints the shell's own pid,
  // which is the host pid expected in the record.
  proc::Result r = proc::run(
      {host, "-c", "\"$0\" agent note < \"$1\"; echo host=$$", cli, tmp_.file("payload.json")}, 30,
      opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // stoll reads the digits after "host=" and stops at the line feed.
  int64_t host_pid = std::stoll(r.out.substr(r.out.find("host=") + 5));
  Json rec = record("real-1");
  EXPECT_EQ(rec["pid"], host_pid);
  EXPECT_EQ(rec["kind"], "cli");  // kept only because the editor variable is set
  EXPECT_EQ(rec["ancestors"][0], host_pid);
  EXPECT_EQ(rec["name"], "External Agent 1");
}

TEST(Orphans, PicksOrphanedSpeechProcessesOfThisProduct) {
  const std::string listing =
      "  PID  PPID COMMAND\n"
      "123 1\n"
      "4321 1 /opt/ostrel/bin/whisper-server -m model.bin\n"
      "4322 812 /opt/ostrel/bin/whisper-server -m model.bin\n"
      "4323 1 /usr/local/bin/whisper-server\n"
      "4324 1 /Apps/Ostrel/whisper-cli\n"
      "77 1 node /opt/ostrel/app.js\n"
      "12a 1 /opt/ostrel/whisper-cli\n"
      "5000 1 python3 /opt/ostrel/scripts/voicecast.py --port 9\n"
      "999 1 /opt/ostrel/whisper-cli\n"
      "4321 1 /opt/ostrel/bin/whisper-server -m model.bin\n";
  // Picked are the parent-1 rows under the expected path, in listing order and without merging the
  // repeated 4321. Left out are the row with no command, the row with a non-parent-1 id (812),
  // other paths, the row with an unparsable id, and pid 999, which equals the second argument.
  EXPECT_EQ(orphan_pids_to_reap(listing, 999), (std::vector<int64_t>{4321, 5000, 4321}));
  EXPECT_TRUE(orphan_pids_to_reap("", 1).empty());
}

}  // namespace
}  // namespace ostrel::realms
