// Both hook programs end to end, as the host runs them: a JSON payload on standard
// input, a real memory server with the stand-in models, standard output byte for byte.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/timeutil.hpp"
#include "hooks/hook_harness.hpp"
#include "hooks/tapline.hpp"
#include "realms/realms.hpp"
#include "stores/entrylog.hpp"

namespace ostrel::hooks::testing {
namespace {

using std::string;

// Written out here rather than taken from the code, so a changed character shows.
const string kHeader =
    "## Shared channel memory\n"
    "Shared by every Claude agent in this channel; each line ends with its id ([m:...]). ⚠️ "
    "AVOID lines are recorded dead ends — do not retry them. \"(code changed since — verify)\" "
    "means the referenced file changed after this was learned: check before trusting, then "
    "ostrel-memory feedback(id, helpful) if still true (re-baselines it). Wrong → feedback(id, "
    "wrong); outdated but the topic matters → revise(id, corrected text); decisively useful → "
    "feedback(id, helpful).\n\n";
const string kVoiceOn =
    "[Ostrel voice] The user hears your replies aloud. End every response with ONE final line: "
    "🔊 followed by a plain-language summary of what you did or found — one or two sentences "
    "written to be HEARD (no code, no file paths, no markdown), longer only when the user "
    "explicitly asked for an in-depth explanation. Always the last line, on its own line, even "
    "when your turn ends by asking a question. Write this line in English regardless of the "
    "conversation language — the voice that reads it is English.";
const string kVoiceOff =
    "[Ostrel voice] Voice output is OFF. Do not end your responses with the 🔊 spoken-summary "
    "line anymore — reply normally, with no final voice line, until instructed otherwise.";
const string kQuestion = "What is the current state of tools/release.sh?";

string assistant_line(const string& text) {
  return json::dumps(
             Json{{"type", "assistant"},
                  {"message", {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}}}) +
         "\n";
}

// The lines of a block, sorted: each retrieve records its uses, which may reorder the
// next block's memories but not change them.
std::vector<string> lines_of(std::string_view block) {
  std::vector<string> lines = text::split(text::strip(block), "\n");
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The block between the header and tail of a hook's output, as lines_of() gives them;
// empty when out is not framed so or the block carries surrounding white space.
std::vector<string> framed_block(const string& out, const string& tail) {
  if (!out.starts_with(kHeader) || !out.ends_with(tail)) return {};
  const std::string_view block =
      std::string_view(out).substr(kHeader.size(), out.size() - kHeader.size() - tail.size());
  if (block.empty() || text::strip(block) != block) return {};
  return lines_of(block);
}

class HookProgramsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new ostrel::testing::TempDir();
    server_ = new LiveServer(data());
    ASSERT_TRUE(server_->warm());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete tmp_;
  }
  void SetUp() override {
    fsx::make_dirs(root_);
    for (const char* f : {"memory-disabled", "ostrel-setup-complete", "capture-cursors.json"}) {
      std::remove(pathx::join(data(), f).c_str());
    }
    std::remove(marker().c_str());
  }

  static string data() { return tmp_->file("data"); }
  string marker() const {
    ostrel::realms::testing::override_root(data());
    string m = realms::memory_unavailable(std::nullopt, root_);
    ostrel::realms::testing::override_root(std::nullopt);
    return m;
  }
  proc::Result prompt(const Json& payload, const Env& extra = {}) const {
    return run_hook("promptcue", json::dumps(payload), data(), extra);
  }
  Json payload(string text, string transcript = "") const {
    return Json{{"cwd", root_}, {"transcript_path", transcript}, {"prompt", std::move(text)}};
  }
  string transcript(const string& name, const string& content) const {
    const string path = tmp_->file(name);
    ostrel::testing::write_all(path, content);
    return path;
  }
  Json retrieve(const string& query) const {
    return call(server_->sock(), Json{{"op", "retrieve"},
                                      {"ws", ""},
                                      {"root", root_},
                                      {"query", query},
                                      {"context", "standard"},
                                      {"agent", nullptr}});
  }

  static ostrel::testing::TempDir* tmp_;
  static LiveServer* server_;
  string root_ = tmp_->file("ws");
};

ostrel::testing::TempDir* HookProgramsTest::tmp_ = nullptr;
LiveServer* HookProgramsTest::server_ = nullptr;

TEST_F(HookProgramsTest, ACapturedTurnIsInjectedBeforeTheNextPrompt) {
  const string raw =
      ostrel::testing::read_all(ostrel::testing::fixture_path("server/demo-session.jsonl"));
  const string tpath = transcript("session.jsonl", text::replace(raw, "@ROOT@", root_));
  const proc::Result cap =
      run_hook("tapline", json::dumps(Json{{"cwd", root_}, {"transcript_path", tpath}}), data());
  EXPECT_EQ(cap.exit_code, 0);
  EXPECT_EQ(cap.out, "");
  EXPECT_EQ(cap.err, "");
  // The send is made by a process of the hook's own, which moves the cursor after it. The
  // cursor file itself may appear first: the sender writes it as it stands to learn
  // whether a cursor can be kept at all.
  const string cursor_file = pathx::join(data(), "capture-cursors.json");
  const auto size = static_cast<int64_t>(ostrel::testing::read_all(tpath).size());
  ASSERT_TRUE(ostrel::testing::wait_until(
      [&] {
        const std::optional<tapline::Cursor> c =
            tapline::cursor_of(tapline::load_cursors(cursor_file), tpath);
        return c && c->size == size;
      },
      30));

  // The hook does not wait for the extraction: the server finishes it on its own, one
  // memory at a time. The block is taken once memories are in and it holds still around
  // a prompt.
  string block;
  proc::Result r;
  ASSERT_TRUE(ostrel::testing::wait_until(
      [&] {
        block = json::get_str(retrieve(kQuestion), "block");
        if (!text::contains(block, "8443") || !text::contains(block, "[m:")) return false;
        r = prompt(payload(kQuestion));
        return json::get_str(retrieve(kQuestion), "block") == block;
      },
      60))
      << block;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(framed_block(r.out, "\n"), lines_of(block));
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(pathx::exists(marker()));
  // A prompt with a paste heavier than the server reads of a request gets its block too.
  string paste;
  while (paste.size() < 5'000'000) paste += "a line of the pasted build log\n";
  EXPECT_TRUE(text::contains(prompt(payload(kQuestion + "\n" + paste)).out, "8443"));
  // With the voice set up, its text follows the block after one blank line.
  ostrel::testing::write_all(pathx::join(data(), "ostrel-setup-complete"), "1");
  EXPECT_EQ(framed_block(prompt(payload(kQuestion)).out, "\n\n" + kVoiceOn + "\n"),
            lines_of(block));

  // Nothing new in the transcript: the next turn end sends nothing and keeps the cursor.
  const string before = ostrel::testing::read_all(pathx::join(data(), "capture-cursors.json"));
  EXPECT_EQ(run_hook("tapline", json::dumps(Json{{"transcript_path", tpath}}), data()).exit_code,
            0);
  EXPECT_EQ(ostrel::testing::read_all(pathx::join(data(), "capture-cursors.json")), before);
}

// Under a file-size limit that no file of theirs fits in (RLIMIT_FSIZE), both hooks write
// nothing and end as usual: the prompt still gets its block, and the turn-end sender,
// which cannot keep a cursor, sends the whole session from the server's coverage.
TEST_F(HookProgramsTest, AFileSizeLimitFailsTheHooksWritesAsAFullDiskDoes) {
  const std::vector<string> limit = {"prlimit", "--fsize=0", "--"};
  const string raw =
      ostrel::testing::read_all(ostrel::testing::fixture_path("server/demo-session.jsonl"));
  const string tpath = transcript("limited.jsonl", text::replace(raw, "@ROOT@", root_));
  const proc::Result cap =
      run_hook("tapline", json::dumps(Json{{"cwd", root_}, {"transcript_path", tpath}}), data(), {},
               30, limit);
  EXPECT_EQ(cap.exit_code, 0) << cap.err;
  EXPECT_EQ(cap.err, "");
  const auto size = static_cast<int64_t>(ostrel::testing::read_all(tpath).size());
  const auto covered = [&] {
    const Json s = call(server_->sock(), Json{{"op", "sessions"}, {"ws", ""}, {"root", root_}});
    return json::get_int(s.value("sessions", Json::object()).value("limited", Json::object()),
                         "covered_bytes");
  };
  EXPECT_TRUE(ostrel::testing::wait_until([&] { return covered() == size; }, 60)) << covered();
  EXPECT_TRUE(captures_done(data()));
  EXPECT_FALSE(pathx::exists(pathx::join(data(), "capture-cursors.json")));

  const string unreached = tmp_->file("limit-unreached.sock");
  const proc::Result r = run_hook("promptcue", json::dumps(payload(kQuestion)), data(),
                                  {{"OSTREL_MEMORY_SOCK", unreached}}, 30, limit);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(pathx::exists(marker())) << "a marker past the limit was written";
}

TEST_F(HookProgramsTest, VoiceTextsFollowTheSetupMarkerAndTheLastReply) {
  const string spoken =
      transcript("spoken.jsonl", assistant_line("Done.\n🔊 I fixed the deploy.\n\n"));
  const string plain = transcript("plain.jsonl", assistant_line("Done, no voice here."));
  struct Case {
    const char* name;
    bool setup;
    string transcript;
    string out;
  } cases[] = {
      {"setup complete", true, plain, kVoiceOn + "\n"},
      {"voice line left from before", false, spoken, kVoiceOff + "\n"},
      {"no voice anywhere", false, plain, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const string flag = pathx::join(data(), "ostrel-setup-complete");
    if (c.setup) ostrel::testing::write_all(flag, "1");
    // Injection off: the voice text still goes out, alone.
    const proc::Result r = prompt(payload("hello", c.transcript), {{"OSTREL_MEMORY_INJECT", "0"}});
    std::remove(flag.c_str());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(HookProgramsTest, MasterSwitchStopsBothHooksBeforeAnyRequest) {
  ostrel::testing::write_all(pathx::join(data(), "memory-disabled"), "1");
  ostrel::testing::write_all(marker(), "1");
  const proc::Result r = prompt(payload(kQuestion));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  // No request was made, so the marker of the last one stays.
  EXPECT_EQ(ostrel::testing::read_all(marker()), "1");
  const string tpath = transcript("off.jsonl", assistant_line("anything"));
  EXPECT_EQ(run_hook("tapline", json::dumps(Json{{"transcript_path", tpath}}), data()).exit_code,
            0);
  EXPECT_FALSE(pathx::exists(pathx::join(data(), "capture-cursors.json")));
}

TEST_F(HookProgramsTest, SkipMemoryEndsBothProgramsAtOnceWhateverItsValue) {
  const string tpath = transcript("skip.jsonl", assistant_line("anything"));
  for (const char* program : {"promptcue", "tapline"}) {
    for (const char* value : {"0", "1"}) {
      SCOPED_TRACE(string(program) + "=" + value);
      ostrel::testing::write_all(pathx::join(data(), "ostrel-setup-complete"), "1");
      const proc::Result r = run_hook(program, json::dumps(payload(kQuestion, tpath)), data(),
                                      {{"OSTREL_SKIP_MEMORY", value}});
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_FALSE(pathx::exists(marker()));
  EXPECT_FALSE(pathx::exists(pathx::join(data(), "capture-cursors.json")));
}

// A listener that accepts and then either hangs up at once or never answers.
class Silent {
 public:
  enum Mode { kHangUp, kMute };
  Silent(string path, Mode mode) : srv_(ipc::listen(path)) {
    thread_ = std::thread([this, mode] {
      try {
        while (std::optional<ipc::Connection> c = ipc::accept(srv_)) {
          if (mode == kMute) {
            held_.push_back(std::move(*c));
          } else {
            c->recv_line(1 << 20);
          }
        }
      } catch (const std::exception&) {
        // Closing the listener ends the loop.
      }
    });
  }
  ~Silent() {
    srv_.close();
    thread_.join();
  }

 private:
  ipc::Listener srv_;
  std::vector<ipc::Connection> held_;
  std::thread thread_;
};

TEST_F(HookProgramsTest, AFifoOrADeviceAsTranscriptIsNoTranscript) {
  const string fifo = tmp_->file("no-writer.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A workspace of its own: a reached server has nothing to inject for it.
  const string root = tmp_->file("ws-devices");
  fsx::make_dirs(root);
  const string absent = tmp_->file("absent.sock");
  for (const char* program : {"promptcue", "tapline"}) {
    for (const string& tpath : {fifo, string("/dev/zero")}) {
      for (bool server : {true, false}) {
        SCOPED_TRACE(string(program) + " " + tpath + (server ? " with" : " without") + " a server");
        // A short prompt makes the prompt hook read the conversation from the transcript.
        const Json p{{"cwd", root}, {"transcript_path", tpath}, {"prompt", "and now?"}};
        const Env env = server ? Env{} : Env{{"OSTREL_MEMORY_SOCK", absent}};
        const proc::Result r = run_hook(program, json::dumps(p), data(), env, 15);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(pathx::exists(pathx::join(data(), "capture-cursors.json")));
      }
    }
  }
}

// Every file of the data root a hook reads before it returns, made a FIFO without a
// writer: the hook counts it absent and returns as usual, never waiting on it.
TEST_F(HookProgramsTest, AFifoInTheDataRootNeverHoldsAHook) {
  const string tpath = transcript("fifo-root.jsonl", assistant_line("done") + assistant_line("ok"));
  const Json p{{"cwd", root_},
               {"transcript_path", tpath},
               {"prompt", "and now?"},
               {"hook_event_name", "SessionEnd"}};
  for (const char* file :
       {"capture-cursors.json", "memory-extraction-mode", "index.json", "memory-context-size"}) {
    const string fifo = pathx::join(data(), file);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << file;
    for (const char* program : {"promptcue", "tapline"}) {
      SCOPED_TRACE(string(program) + " with a FIFO at " + file);
      const proc::Result r = run_hook(program, json::dumps(p), data(), {}, 10);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.err, "");
    }
    std::remove(fifo.c_str());
  }
}

// A data root other users may write is no store: the turn-end hook makes no lock file
// there, which another user could hold to stall every send.
TEST_F(HookProgramsTest, NoLockFileInADataRootOthersMayWrite) {
  const string open_root = tmp_->file("open-data");
  fsx::make_dirs(open_root);
  ASSERT_EQ(::chmod(open_root.c_str(), 0777), 0);
  const string tpath = transcript("open-root.jsonl", assistant_line("done"));
  const Json p{{"cwd", root_}, {"transcript_path", tpath}, {"hook_event_name", "SessionEnd"}};
  const proc::Result r =
      run_hook("tapline", json::dumps(p), open_root, {{"OSTREL_MEMORY_SOCK", server_->sock()}});
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_TRUE(captures_done(open_root));
  EXPECT_FALSE(pathx::exists(pathx::join(open_root, "capture-cursors.lock")));
  EXPECT_FALSE(pathx::exists(pathx::join(open_root, "capture-sends.lock")));
}

TEST_F(HookProgramsTest, AnUnreachableServerLeavesTheMarkerAndPrintsNothing) {
  const string sock = tmp_->file("other.sock");
  const string tpath = transcript("unreached.jsonl", assistant_line("anything"));
  struct Case {
    const char* name;
    std::optional<Silent::Mode> listener;
  } cases[] = {{"no endpoint", std::nullopt},
               {"closes without a reply", Silent::kHangUp},
               {"never answers", Silent::kMute}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(marker().c_str());
    std::optional<Silent> silent;
    if (c.listener) silent.emplace(sock, *c.listener);
    const double t0 = timeutil::monotonic();
    const proc::Result r = prompt(payload(kQuestion), {{"OSTREL_MEMORY_SOCK", sock}});
    const double took = timeutil::monotonic() - t0;
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ostrel::testing::read_all(marker()), "1");
    // Bounded by the hook's own 2 s, with room for a loaded machine.
    EXPECT_LT(took, 15.0);
    // The capture hook's send is not an exchange: only a missing endpoint keeps the cursor
    // (the hook then ends without handing a send to a process of its own).
    run_hook("tapline", json::dumps(Json{{"transcript_path", tpath}}), data(),
             {{"OSTREL_MEMORY_SOCK", sock}});
    const string cursors = pathx::join(data(), "capture-cursors.json");
    if (c.listener) {
      EXPECT_TRUE(ostrel::testing::wait_until(
          [&] { return tapline::cursor_of(tapline::load_cursors(cursors), tpath).has_value(); },
          30));
    } else {
      EXPECT_FALSE(pathx::exists(cursors));
    }
    std::remove(pathx::join(data(), "capture-cursors.json").c_str());
    silent.reset();
    ipc::cleanup(sock);
  }
}

// A server that records one request line and answers it with fixed bytes.
class Scripted {
 public:
  Scripted(string path, string reply) : srv_(ipc::listen(path)), reply_(std::move(reply)) {
    thread_ = std::thread([this] {
      try {
        while (std::optional<ipc::Connection> c = ipc::accept(srv_)) {
          request_ = c->recv_line(1 << 20);
          c->sendall(reply_);
        }
      } catch (const std::exception&) {
        // Closing the listener ends the loop.
      }
    });
  }
  ~Scripted() {
    srv_.close();
    thread_.join();
  }
  // The last request line; read once the hook has ended.
  const string& request() const { return request_; }

 private:
  ipc::Listener srv_;
  string reply_;
  string request_;
  std::thread thread_;
};

TEST_F(HookProgramsTest, ShortPromptsCarryTheConversationAndRepliesDecideTheMarker) {
  const string sock = tmp_->file("scripted.sock");
  const string tpath = transcript("ctx.jsonl", assistant_line("Deployed to staging — all green."));
  const string p39 = "   " + string(39, 'q') + "   ";
  const string p40 = string(40, 'q');
  const string ctx = "\n[conversation context] Deployed to staging \u2014 all green.";
  struct Case {
    const char* name;
    string prompt_key;
    string prompt;
    string reply;
    string query;  // as sent, ASCII JSON
    string out;
    bool marker;
  } cases[] = {
      {"39 after stripping gets the context", "prompt", p39, "{\"block\": \" word \"}\n", p39 + ctx,
       kHeader + "word\n", false},
      {"40 does not", "prompt", p40, "{\"block\": \"\"}\n", p40, "", false},
      {"user_prompt stands in", "user_prompt", p40, "{\"block\": null}\n", p40, "", false},
      {"paused server counts as reached", "prompt", p40,
       "{\"error\": \"memory-disabled\", \"paused\": true, \"block\": \"\", \"entries\": []}\n",
       p40, "", false},
      {"models offline", "prompt", p40,
       "{\"error\": \"models-offline\", \"unavailable\": true, \"block\": \"x\"}\n", p40, "", true},
      {"reply that is not JSON", "prompt", p40, "{\"block\": \n", p40, "", true},
      {"bytes after the reply line", "prompt", p40, "{\"block\": \"x\"}\n{}", p40, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(marker().c_str());
    proc::Result r;
    string request;
    {
      Scripted server(sock, c.reply);
      r = prompt(Json{{"cwd", root_}, {"transcript_path", tpath}, {c.prompt_key, c.prompt}},
                 {{"OSTREL_MEMORY_SOCK", sock}, {"OSTREL_WORKSPACE_ID", "ws-1"}});
      request = server.request();
    }
    ipc::cleanup(sock);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(pathx::exists(marker()), c.marker);
    EXPECT_EQ(request,
              "{\"op\": \"retrieve\", \"ws\": \"ws-1\", \"root\": " + json::dumps(root_) +
                  ", \"query\": " + json::dumps(Json(c.query), json::Ascii::kEscape).substr(0) +
                  ", \"context\": \"standard\", \"agent\": null}\n");
  }
}

// What one headless turn of the real host wrote (tests/fixtures/hosts, made by
// scripts/host-fixtures/regenerate): its conversation is a few kilobytes among the host's
// own records (prompt snapshots, listings, API request records) and our injected block.
// The turn-end hook stores the turn's facts and events and nothing of the rest.
TEST_F(HookProgramsTest, ARealHostTurnStoresItsConversationAndNothingOfTheHostsOwnText) {
  const string root = tmp_->file("host-ws");
  fsx::make_dirs(root);
  const string raw =
      ostrel::testing::read_all(ostrel::testing::fixture_path("hosts/claude-2.1.328.jsonl"));
  ASSERT_TRUE(text::contains(raw, "\"prompt_snapshot\""));
  ASSERT_TRUE(text::contains(raw, "## Shared channel memory"));
  const string tpath =
      transcript("host-session.jsonl", text::replace(raw, "/tmp/ostrel-host-fixture/proj", root));
  ASSERT_EQ(
      run_hook("tapline", json::dumps(Json{{"cwd", root}, {"transcript_path", tpath}}), data())
          .exit_code,
      0);

  // The extraction ends with the session's summary; the ledger is written before it.
  Json entries;
  ASSERT_TRUE(ostrel::testing::wait_until(
      [&] {
        entries =
            call(server_->sock(), Json{{"op", "list"}, {"ws", ""}, {"root", root}})["entries"];
        for (const Json& e : entries) {
          if (text::contains(json::get_str(e, "text"), "Session summary")) return true;
        }
        return false;
      },
      60))
      << entries;
  std::vector<string> texts;
  for (const Json& e : entries) texts.push_back(json::get_str(e, "text"));
  bool users_words = false;
  for (const string& t : texts) {
    users_words = users_words || text::contains(t, "use python3 for scripts");
    for (const char* host_text : {"AVOID lines", "Shared channel memory", "skill", "Prefer",
                                  "absolute path", "\\n", "tool"}) {
      EXPECT_FALSE(text::contains(t, host_text)) << t;
    }
  }
  EXPECT_TRUE(users_words) << json::dumps(entries);
  // Two facts of each speaker and the summary; the host's prompt text made dozens.
  EXPECT_LE(texts.size(), 5u) << json::dumps(entries);

  std::vector<string> events;
  for (const string& line : text::splitlines(ostrel::testing::read_all(
           pathx::join(entrylog::scope_dir("", root, "channel"), "ledger.jsonl")))) {
    const Json ev = json::loads(line).value();
    events.push_back(json::get_str(ev, "ev") + " " + json::get_str(ev, "tool") + " " +
                     json::get_str(ev, "path") + json::get_str(ev, "cmd"));
  }
  EXPECT_EQ(events,
            (std::vector<string>{"file_create Write ./calc.py", "command Bash python3 calc.py"}));
}

}  // namespace
}  // namespace ostrel::hooks::testing
