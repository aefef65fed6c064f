// Live capture through the server program with the stand-in models: a piece without
// conversation records is covered in a session that has no record yet; a turn whose
// memories cannot be written (a file past the disk's room) is reported as a failure,
// left uncovered and named in the server's log; a prompt with a screenshot sent whole is
// extracted from its words alone, or, longer than a request may be, logged as refused.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "hooks/hook_harness.hpp"
#include "models/stub_harness.hpp"
#include "server/recalld.hpp"
#include "stores/entrylog.hpp"
#include "support/tmpdir.hpp"
#include "transcripts/catchup.hpp"

namespace ostrel::recalld::testing {
namespace {

using std::string;

class CaptureFaultsTest : public ::testing::Test {
 protected:
  ~CaptureFaultsTest() override {
    if (server_.valid()) server_.stop(20);
  }

  // Starts the server program with the stand-in for every model role, its standard
  // error appended to log(). With fsize, no file it writes may grow past fsize bytes, as
  // on a full disk: such a write fails (EFBIG) instead of ending the process.
  void start(std::optional<int64_t> fsize = std::nullopt, hooks::testing::Env extra = {}) {
    fsx::make_dirs(pathx::join(data_, "models"));
    proc::Options o;
    o.out = proc::Stream::kNull;
    o.err = proc::Stream::kNull;
    o.env_unset = hooks::testing::kHookVars;
    o.env_unset.insert(o.env_unset.end(),
                       {"OSTREL_LLM_URL", "OSTREL_EMBED_URL", "OSTREL_RERANK_URL"});
    o.env_set = {{"OSTREL_DATA_DIR", data_},
                 {"OSTREL_NO_PARENT_WATCH", "1"},
                 {"HOME", tmp_.file("home")},
                 {"OSTREL_LLM_BIN", ostrel::testing::stub_program()}};
    for (const char* role : {"EMBED", "RERANK", "EXTRACTOR", "READER"}) {
      const string model = pathx::join(data_, string("models/") + role + ".gguf");
      ostrel::testing::write_all(model, "placeholder model\n");
      o.env_set.emplace_back(string("OSTREL_") + role + "_GGUF", model);
    }
    for (auto& kv : extra) o.env_set.push_back(std::move(kv));
    // SIGXFSZ reaches the server at its default action: the server itself must not die
    // of it.
    const string limit =
        fsize ? "prlimit --fsize=" + std::to_string(*fsize) + ":unlimited -- " : "";
    server_ =
        proc::Child::spawn({"/bin/sh", "-c", "log=$1; shift; exec " + limit + "\"$@\" 2>>\"$log\"",
                            "sh", log_, ostrel::testing::built_program("recalld"), sock()},
                           o);
    ASSERT_TRUE(ostrel::testing::wait_until(
        [&] {
          try {
            return call(Json{{"op", "ping"}}, 2)["status"]["embedder"] == true;
          } catch (const std::exception&) {
            return false;
          }
        },
        120));
  }

  string sock() const { return pathx::join(data_, "memory.sock"); }
  Json call(Json req, double timeout = 60) const {
    if (!req.contains("root")) {
      req["ws"] = "";
      req["root"] = root_;
    }
    return hooks::testing::call(sock(), req, timeout);
  }
  string log() const { return pathx::exists(log_) ? ostrel::testing::read_all(log_) : string(); }
  string channel() const { return entrylog::scope_dir("", root_, "channel"); }
  // A transcript of these lines; returns its path.
  string transcript(const std::vector<Json>& records) const {
    return transcript_of("session-1", records);
  }
  // The transcript of session `session` with these lines; returns its path.
  string transcript_of(const string& session, const std::vector<Json>& records) const {
    string bytes;
    for (const Json& r : records) bytes += json::dumps(r) + "\n";
    const string path = tmp_.file("home/.claude/projects/p/" + session + ".jsonl");
    fsx::make_dirs(pathx::dirname(path));
    ostrel::testing::write_all(path, bytes);
    return path;
  }
  // One piece of the transcript at path, as the turn-end sender sends it.
  Json piece(const string& path, const string& text, int64_t from, int64_t end) const {
    return call(Json{{"op", "extract"},
                     {"transcript", text},
                     {"transcript_path", path},
                     {"transcript_from", from},
                     {"transcript_end", end}});
  }
  Json session() const {
    return call(Json{{"op", "sessions"}})
        .value("sessions", Json::object())
        .value("session-1", Json::object());
  }

  ostrel::testing::TempDir tmp_;
  string data_ = tmp_.file("data");
  string root_ = tmp_.file("ws");
  string log_ = tmp_.file("server.err");
  proc::Child server_;
};

// The host's own records, a snapshot and a hook summary: no words for anybody.
Json faults_host_record(const string& kind) {
  if (kind == "snapshot") {
    return Json{{"type", "file-history-snapshot"},
                {"messageId", "m-1"},
                {"snapshot", Json{{"trackedFileBackups", Json::object()}}},
                {"isSnapshotUpdate", false}};
  }
  return Json{{"type", "system"},
              {"subtype", "stop_hook_summary"},
              {"hookCount", 1},
              {"sessionId", "session-1"}};
}

Json faults_user_record(const string& words) {
  return Json{{"type", "user"},
              {"message", Json{{"role", "user"}, {"content", words}}},
              {"sessionId", "session-1"}};
}

// Pieces without words in a workspace that holds no memory yet: the sessions view keeps
// their coverage, in whichever form the sender sends them (no text, or the host's records
// alone). A workspace without memories whose coverage holds words still counts as wiped.
TEST_F(CaptureFaultsTest, PiecesWithoutWordsAreCoveredInASessionWithoutARecord) {
  start();
  const string a = json::dumps(faults_host_record("snapshot")) + "\n";
  const string b = json::dumps(faults_host_record("summary")) + "\n";
  const string path = transcript({faults_host_record("snapshot"), faults_host_record("summary")});
  const int64_t size = static_cast<int64_t>((a + b).size());
  ASSERT_EQ(piece(path, "", 0, static_cast<int64_t>(a.size()))["ok"], true);
  ASSERT_EQ(piece(path, b, static_cast<int64_t>(a.size()), size)["ok"], true);
  for (int ask = 0; ask < 2; ++ask) {  // the view empties nothing it keeps
    const Json rec = session();
    EXPECT_EQ(json::get_int(rec, "covered_bytes"), size) << rec;
    EXPECT_EQ(json::get_int(rec, "total_bytes"), size) << rec;
  }

  // A message in the covered stretch: its memories would be in the store.
  const string words = json::dumps(faults_user_record("ok hi")) + "\n";
  ostrel::testing::write_all(path, a + b + words);
  ASSERT_EQ(piece(path, words, size, size + static_cast<int64_t>(words.size()))["ok"], true);
  ASSERT_TRUE(entrylog::load_entries(entrylog::jsonl_path(channel()))->empty());
  EXPECT_EQ(session(), Json::object());
  EXPECT_EQ(ostrel::testing::read_all(catchup::sessions_ledger_path(channel())), "");
}

// The memory log is one memory short of the file size the disk allows: the turn's first
// memory is stored, the second cannot be. The reply is a failure, the turn is not covered,
// and the log names what failed and the transcript bytes a backfill must read again.
TEST_F(CaptureFaultsTest, AMemoryThatCannotBeWrittenIsAFailureNamedInTheLog) {
  const string log_path = entrylog::jsonl_path(channel());
  fsx::make_dirs(channel());
  // A record the store reads past (it retires no entry it holds).
  const string pad = json::dumps(Json{{"invalidate", "000000000000"},
                                      {"valid_to", "2020-01-01T00:00:00+00:00"},
                                      {"by", string(60000, 'x')}}) +
                     "\n";
  ostrel::testing::write_all(log_path, pad);
  // Room for one memory of this turn (about 400 bytes), not two.
  start(static_cast<int64_t>(pad.size()) + 640);

  const string said =
      "We always deploy the billing service with blue-green on port 7443. The nightly "
      "backup job lives in /srv/backup/run.sh and must never run during deploys.";
  const string line = json::dumps(faults_user_record(said)) + "\n";
  const string path = transcript({faults_user_record(said)});
  const int64_t end = static_cast<int64_t>(line.size());
  const Json reply = piece(path, line, 0, end);
  EXPECT_NE(reply.value("ok", Json()), true) << reply;
  EXPECT_TRUE(text::contains(json::get_str(reply, "error"), "File too large")) << reply;

  const std::vector<string> lines = text::splitlines(ostrel::testing::read_all(log_path));
  EXPECT_EQ(lines.size(), 2u) << "one memory stored past the pad";
  EXPECT_EQ(json::get_int(session(), "covered_bytes"), 0) << session();
  const string logged = log();
  EXPECT_TRUE(text::contains(logged, "live turn NOT marked covered — its memories were not stored"))
      << logged;
  EXPECT_TRUE(text::contains(logged, "File too large")) << logged;
  EXPECT_TRUE(text::contains(
      logged, "(transcript " + json::dumps(path) + " bytes 0-" + std::to_string(end) + ")"))
      << logged;
}

// A prompt with a pasted screenshot, its record sent whole. Of 1 MB: the words of its
// text part reach the extractor, not a byte of the image, and the piece is covered. Of
// 3.5 MB: the request is longer than the server reads; the server's log says it was
// refused, and nothing is covered.
TEST_F(CaptureFaultsTest, AScreenshotSentWholeIsExtractedFromItsWordsOrItsRefusalIsLogged) {
  const string stub_log = tmp_.file("stub.log");
  start(std::nullopt, {{"OSTREL_STUB_LOG", stub_log}});
  const string said = "The staging proxy listens on port 8443 since we moved it last week.";
  // The record of a prompt with a PNG of png_bytes, in base64 beside the words.
  auto screenshot = [&](size_t png_bytes) {
    string image;
    while (image.size() < png_bytes / 3 * 4) image += "iVBORw0KGgoAAAANSUhEUgAAB4AAAAQ4CAYAA";
    Json rec = faults_user_record("");
    rec["message"]["content"] = Json::array(
        {Json{{"type", "text"}, {"text", said}},
         Json{{"type", "image"},
              {"source", Json{{"type", "base64"}, {"media_type", "image/png"}, {"data", image}}}}});
    return rec;
  };

  const Json small = screenshot(size_t{1} << 20);
  const string path = transcript({small});
  const int64_t end = static_cast<int64_t>(json::dumps(small).size() + 1);
  const Json reply = piece(path, json::dumps(small) + "\n", 0, end);
  ASSERT_EQ(reply.value("ok", Json()), true) << json::dumps(reply).substr(0, 2000);
  const std::vector<string> windows = ostrel::testing::extraction_windows(stub_log, 0);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_TRUE(text::contains(windows[0], said)) << windows[0];
  EXPECT_FALSE(text::contains(windows[0], "iVBORw0KGgo")) << windows[0].substr(0, 2000);
  EXPECT_EQ(json::get_int(session(), "covered_bytes"), end) << session();

  const Json big = screenshot(3'500'000);
  const string line = json::dumps(big) + "\n";
  ostrel::testing::write_all(path, json::dumps(small) + "\n" + line);
  try {
    // The server may hang up while the rest of the request is still being sent.
    piece(path, line, end, end + static_cast<int64_t>(line.size()));
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(ostrel::testing::wait_until(
      [&] {
        return text::contains(
            log(), "request refused: longer than " + std::to_string(REQUEST_CAP) + " bytes");
      },
      30))
      << log();
  EXPECT_EQ(json::get_int(session(), "covered_bytes"), end) << session();
  EXPECT_EQ(ostrel::testing::extraction_windows(stub_log, 0).size(), 1u);
}

// The coverage ledger reaches the file-size limit (RLIMIT_FSIZE) part-way through a
// record. The server stays up: that piece is a failure named in the log and covers
// nothing, every session acknowledged before it keeps its coverage, the file holds no
// torn record, and once the limit is lifted the next append and every read are whole.
TEST_F(CaptureFaultsTest, AFileSizeLimitFailsTheLedgerWriteAndTheServerLivesOn) {
  const string ledger = catchup::sessions_ledger_path(channel());
  fsx::make_dirs(channel());
  // A line that records no session, so no compaction is due, and room for a few records.
  const string pad = json::dumps(Json{{"pad", string(50000, 'x')}}) + "\n";
  ostrel::testing::write_all(ledger, pad);
  const auto limit = static_cast<int64_t>(pad.size()) + 1500;
  start(limit);

  const string text = json::dumps(faults_host_record("summary")) + "\n";
  const auto end = static_cast<int64_t>(text.size());
  std::vector<string> acked;
  string refused;
  for (int i = 1; i <= 12 && refused.empty(); ++i) {
    const string session = "session-" + std::to_string(i);
    const string path = transcript_of(session, {faults_host_record("summary")});
    const Json reply = piece(path, text, 0, end);
    if (reply.value("ok", Json()) == true) {
      acked.push_back(session);
      continue;
    }
    EXPECT_TRUE(text::contains(json::get_str(reply, "error"), "File too large")) << reply;
    refused = session;
  }
  ASSERT_FALSE(acked.empty());
  ASSERT_FALSE(refused.empty()) << "the limit was never reached";

  EXPECT_EQ(call(Json{{"op", "ping"}})["ok"], true);
  EXPECT_TRUE(text::contains(log(), "File too large")) << log();
  string bytes = ostrel::testing::read_all(ledger);
  EXPECT_LE(static_cast<int64_t>(bytes.size()), limit);
  EXPECT_EQ(bytes.back(), '\n') << "a torn record: " << bytes.substr(bytes.size() - 200);
  Json sessions = call(Json{{"op", "sessions"}})["sessions"];
  for (const string& s : acked) EXPECT_EQ(json::get_int(sessions[s], "covered_bytes"), end) << s;
  EXPECT_FALSE(sessions.contains(refused)) << sessions;

  proc::Options o;
  o.err = proc::Stream::kPipe;
  const proc::Result lifted =
      proc::run({"prlimit", "--pid", std::to_string(server_.pid()), "--fsize=unlimited"}, 30, o);
  ASSERT_EQ(lifted.exit_code, 0) << lifted.err;
  const string path = transcript_of(refused, {faults_host_record("summary")});
  ASSERT_EQ(piece(path, text, 0, end).value("ok", Json()), true);
  sessions = call(Json{{"op", "sessions"}})["sessions"];
  acked.push_back(refused);
  for (const string& s : acked) EXPECT_EQ(json::get_int(sessions[s], "covered_bytes"), end) << s;
  bytes = ostrel::testing::read_all(ledger);
  for (std::string_view line : text::split_records(bytes)) {
    EXPECT_TRUE(json::loads(line).has_value()) << line.substr(0, 200);
  }
}

}  // namespace
}  // namespace ostrel::recalld::testing
