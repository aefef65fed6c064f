// Capture and ledger operations over a real endpoint: live coverage records of
// "extract", the "sessions" view, "backfill" refusals, step windows of "events" and a
// file replayed to a recorded step by "file_at".
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fsx.hpp"
#include "core/pathx.hpp"
#include "server/server_harness.hpp"
#include "stores/entrylog.hpp"
#include "transcripts/catchup.hpp"

namespace ostrel::recalld::testing {
namespace {

using std::string;

class CaptureTest : public ServerTest {
 protected:
  string channel() const { return entrylog::scope_dir("", w_.root, "channel"); }
  // A transcript file of n bytes.
  string transcript_file(size_t n) const {
    const string path = sockdir_.file("session-1.jsonl");
    ostrel::testing::write_all(path, string(n, 'x'));
    return path;
  }
  Json session_record() const {
    return json::find(catchup::read_sessions_ledger(channel()), "session-1") != nullptr
               ? catchup::read_sessions_ledger(channel())["session-1"]
               : Json(nullptr);
  }
  // A live turn with ready-made candidates, so no extractor is needed.
  Json live_turn(const string& path, size_t turn_bytes) const {
    return call(req("extract", {{"transcript", string(turn_bytes, 'y')},
                                {"candidates", Json::array()},
                                {"transcript_path", path}}));
  }
  string fixture_turn() const {
    return text::replace(
        ostrel::testing::read_all(ostrel::testing::fixture_path("engine/ingest/turn.jsonl")),
        "@ROOT@", w_.root);
  }
};

TEST_F(CaptureTest, FirstLiveTurnOpensARangeAtTheStartOfItsText) {
  const string path = transcript_file(900);
  EXPECT_EQ(live_turn(path, 120)["ok"], true);
  const Json rec = session_record();
  EXPECT_EQ(keys_of(rec),
            (std::vector<string>{"session", "path", "covered_bytes", "live_from", "live_end",
                                 "live_at", "total_bytes", "at", "src", "spans", "mark"}));
  EXPECT_EQ(rec["covered_bytes"], 0);
  EXPECT_EQ(rec["live_from"], 780);
  EXPECT_EQ(rec["live_end"], 900);
  EXPECT_EQ(rec["total_bytes"], 900);
  EXPECT_EQ(rec["src"], "live");
}

TEST_F(CaptureTest, TurnAfterALongPauseFoldsTheOldRangeOnlyWhenTheCoveredPrefixReachesIt) {
  struct Case {
    int64_t covered;
    int64_t want_covered;
  };
  for (const Case c : {Case{800, 960}, Case{0, 0}}) {
    std::filesystem::remove_all(channel());
    const string path = transcript_file(990);
    catchup::ledger_append(channel(), Json{{"session", "session-1"},
                                           {"path", path},
                                           {"covered_bytes", c.covered},
                                           {"live_from", 780},
                                           {"live_end", 960},
                                           {"live_at", "2020-01-01T00:00:00+00:00"},
                                           {"src", "live"}});
    live_turn(path, 20);
    const Json rec = session_record();
    EXPECT_EQ(rec["covered_bytes"], c.want_covered) << c.covered;
    EXPECT_EQ(rec["live_from"], 970);
  }
}

// Pieces of one turn name the spans they hold: covered is exactly what was sent, in
// whatever order the pieces are taken in, and the view never counts a byte beyond it
// however recent the turn.
TEST_F(CaptureTest, PiecesCoverExactlyTheSpansTheyNameInAnyOrder) {
  const string path = transcript_file(3000);
  auto piece = [&](int64_t from, int64_t to) {
    return call(req("extract", {{"transcript", string(10, 'y')},
                                {"candidates", Json::array()},
                                {"transcript_path", path},
                                {"transcript_from", from},
                                {"transcript_end", to}}));
  };
  w_.add("a memory keeps the coverage ledger");
  const Json first = piece(1000, 2000);  // the second piece is taken in first
  ASSERT_EQ(first.value("ok", Json()), true) << first;
  EXPECT_EQ(call(req("sessions"))["sessions"]["session-1"]["covered_bytes"], 1000);
  ASSERT_EQ(piece(0, 1000)["ok"], true);
  EXPECT_EQ(session_record()["covered_bytes"], 2000);
  EXPECT_EQ(call(req("sessions"))["sessions"]["session-1"]["covered_bytes"], 2000);
  // A gap stays uncovered: the piece after it opens a range of its own.
  ASSERT_EQ(piece(2500, 3000)["ok"], true);
  EXPECT_EQ(session_record()["covered_bytes"], 2000);
  EXPECT_EQ(session_record()["live_from"], 2500);
  EXPECT_EQ(call(req("sessions"))["sessions"]["session-1"]["covered_bytes"], 2500);
  ASSERT_EQ(piece(2000, 2500)["ok"], true);
  EXPECT_EQ(call(req("sessions"))["sessions"]["session-1"]["covered_bytes"], 3000);

  for (const auto& [from, to] : {std::pair{-1, 10}, std::pair{20, 10}}) {
    const Json r = piece(from, to);
    EXPECT_NE(r.value("ok", Json()), true) << r;
    EXPECT_TRUE(text::contains(json::get_str(r, "error"), "transcript_from")) << r;
  }
}

// A path that names no transcript file gets no coverage, and one holding NUL, which the
// OS would read cut short, is refused naming the field.
TEST_F(CaptureTest, OnlyARegularTranscriptFileIsCovered) {
  const string fifo = sockdir_.file("pipe.jsonl");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const string& path :
       {fifo, sockdir_.path(), string("/dev/zero"), string("/proc/self/status")}) {
    EXPECT_EQ(live_turn(path, 10)["ok"], true) << path;
    EXPECT_TRUE(catchup::read_sessions_ledger(channel()).empty()) << path;
  }
  const Json r = live_turn(transcript_file(10) + string(1, '\0') + "x", 10);
  EXPECT_NE(r.value("ok", Json()), true) << r;
  EXPECT_TRUE(text::contains(json::get_str(r, "error"), "transcript_path")) << r;
  EXPECT_TRUE(catchup::read_sessions_ledger(channel()).empty());
}

TEST_F(CaptureTest, FailedExtractionLeavesTheTurnUncovered) {
  const string path = transcript_file(500);
  // No extractor is configured: every window of a real transcript fails.
  const Json r = call(req("extract", {{"transcript", "user: we deploy with make ship on fridays"},
                                      {"transcript_path", path}}));
  EXPECT_EQ(r.value("ok", Json()), false) << r;
  EXPECT_EQ(r.value("windows_failed", Json()), 1) << r;
  // The reason says what the extractor lacks, not only that it failed.
  EXPECT_NE(json::get_str(r, "reason").find("extractor"), string::npos) << r;
  EXPECT_TRUE(session_record().is_null());
}

// Extraction against a stand-in model server whose replies each test decides.
class CaptureModelTest : public CaptureTest {
 protected:
  static void SetUpTestSuite() { stub_ = new ostrel::testing::CannedStub(); }
  static void TearDownTestSuite() { delete stub_; }
  void SetUp() override {
    ASSERT_TRUE(stub_->running());
    env_.set("OSTREL_LLM_URL", stub_->url());
  }
  void TearDown() override { ostrel::testing::write_all(stub_->canned_path(), ""); }

  // Extraction requests whose body holds `match` get `reply` (a canned record's fields).
  static void can(std::vector<std::pair<string, Json>> rules) {
    string lines;
    for (auto& [match, reply] : rules) {
      Json rec{{"path", "/v1/chat/completions"}, {"match", match}};
      for (auto& [k, v] : reply.items()) rec[k] = v;
      lines += json::dumps(rec) + "\n";
    }
    ostrel::testing::write_all(stub_->canned_path(), lines);
  }

  static inline ostrel::testing::CannedStub* stub_ = nullptr;
  ostrel::testing::ScopedEnv env_;
};

TEST_F(CaptureModelTest, ExtractReportsFailedWindowsAndCoversOnlyAFullyReadTurn) {
  const Json fails{{"status", 500}, {"body", "{}"}};
  const Json garbage{{"content", "I could not find any facts, sorry."}};
  const Json facts{{"content", R"([{"text": "Releases ship with make ship on fridays"}])"}};
  const auto says = [](const char* content) { return Json{{"content", content}}; };
  // Two windows; every piece of the first that a healing pass may ask for names ONEFILL.
  string two = "user:";
  while (two.size() < 3300) two += " ONEFILL words";
  two += "\nuser: we ship on fridays";
  while (two.size() < 3800) two += " and on mondays";
  // One window whose first half (and each of its quarters) names HALFLOST, its second
  // half not: halved, only the second half is read.
  string halves = "user:";
  while (halves.size() < 1400) halves += " HALFLOST";
  halves += "\nuser: we ship on fridays";
  while (halves.size() < 3000) halves += " and on mondays";
  halves.resize(3000);
  struct Case {
    const char* name;
    string transcript;
    std::vector<std::pair<string, Json>> rules;
    bool ok;
    Json failed, unparseable;  // null: the key is absent
    bool covered;
  };
  const Case cases[] = {
      {"model server fails", "user: we ship on fridays", {{"", fails}}, false, 1, nullptr, false},
      {"garbage output", "user: we ship on fridays", {{"", garbage}}, false, nullptr, 1, false},
      {"one of two windows fails", two, {{"ONEFILL", fails}, {"", facts}}, true, 1, nullptr, false},
      {"one of two windows unparseable",
       two,
       {{"ONEFILL", garbage}, {"", facts}},
       true,
       nullptr,
       1,
       false},
      {"every window read",
       "user: we ship on fridays",
       {{"", facts}},
       true,
       nullptr,
       nullptr,
       true},
      // Nothing to remember is said with "[]"; other shapes say nothing readable.
      {"nothing to remember",
       "user: we ship on fridays",
       {{"", says("[]")}},
       true,
       nullptr,
       nullptr,
       true},
      {"an array of numbers",
       "user: we ship on fridays",
       {{"", says("[1, 2, 3]")}},
       false,
       nullptr,
       1,
       false},
      {"a list of strings",
       "user: we ship on fridays",
       {{"", says(R"(["we ship on fridays"])")}},
       false,
       nullptr,
       1,
       false},
      {"no usable candidate",
       "user: we ship on fridays",
       {{"", says(R"([{"text": ""}, {"type": "semantic"}])")}},
       false,
       nullptr,
       1,
       false},
      {"empty completion", "user: we ship on fridays", {{"", says("")}}, false, 1, nullptr, false},
      {"half a window lost after halving",
       halves,
       {{"HALFLOST", garbage}, {"", facts}},
       false,
       nullptr,
       1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(catchup::sessions_ledger_path(channel()));
    const string path = transcript_file(500);
    can(c.rules);
    const Json r = call(req("extract", {{"transcript", c.transcript}, {"transcript_path", path}}));
    EXPECT_EQ(r.value("ok", Json()), c.ok) << r;
    EXPECT_EQ(r.contains("error"), !c.ok) << r;
    EXPECT_TRUE(r.value("stats", Json()).is_object()) << r;
    EXPECT_EQ(r.value("windows_failed", Json()), c.failed) << r;
    EXPECT_EQ(r.value("windows_unparseable", Json()), c.unparseable) << r;
    EXPECT_EQ(!session_record().is_null(), c.covered);
  }
  // A clean extraction's reply keeps its keys.
  EXPECT_EQ(keys_of(call(req("extract", {{"transcript", "user: we ship on fridays"}}))),
            (std::vector<string>{"ok", "stats"}));
}

// A window that gets no reply carries the extractor server's own word on why: the first
// line of its error body, or what kept the request from being answered.
TEST_F(CaptureModelTest, FailedWindowsCarryTheExtractorServersReason) {
  struct Case {
    const char* name;
    Json reply;  // the canned record's fields
    const char* reason;
  };
  const Case cases[] = {
      {"an error status with a reason",
       {{"status", 500},
        {"body",
         R"({"error": {"code": 500, "message": "failed to load model: out of memory\nat line 2"}})"}},
       "answered with HTTP status 500: failed to load model: out of memory"},
      {"an empty completion", {{"content", ""}}, "gave an empty reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    can({{"", c.reply}});
    const Json r = call(req("extract", {{"transcript", "user: we ship on fridays"}}));
    EXPECT_EQ(r.value("ok", Json()), false) << r;
    EXPECT_EQ(r.value("windows_failed", Json()), 1) << r;
    const string reason = json::get_str(r, "reason");
    EXPECT_NE(reason.find(c.reason), string::npos) << r;
    EXPECT_EQ(reason.find('\n'), string::npos) << r;
  }
}

// A turn whose events cannot reach the ledger is no turn read: the reply says so and
// names the ledger, the turn stays uncovered, and the facts stored stand; the next
// extraction of the turn, with a writable ledger, covers it.
TEST_F(CaptureModelTest, ExtractWhoseLedgerCannotBeWrittenLeavesTheTurnUncovered) {
  can({{"", {{"content", R"([{"text": "Invoices are rounded to whole cents"}])"}}}});
  const string path = transcript_file(500);
  const string ledger = pathx::join(channel(), "ledger.jsonl");
  fsx::make_dirs(ledger);  // stops root as well as anyone
  const Json turn = req("extract", {{"transcript", fixture_turn()}, {"transcript_path", path}});

  const Json r = call(turn);
  EXPECT_EQ(r.value("ok", Json()), false) << r;
  EXPECT_NE(json::get_str(r, "error").find(ledger), string::npos) << r;
  EXPECT_EQ(r["stats"]["added"], 1) << r;
  EXPECT_TRUE(session_record().is_null());

  std::filesystem::remove(ledger);
  const Json again = call(turn);
  EXPECT_EQ(again.value("ok", Json()), true) << again;
  EXPECT_GT(text::count(ostrel::testing::read_all(ledger), "\n"), 0u);
  EXPECT_FALSE(session_record().is_null());
}

// A Claude Code transcript whose user messages each name their own number, sent in
// pieces of whole lines as the turn-end hook sends them.
class CoverageTest : public CaptureModelTest {
 protected:
  void SetUp() override {
    CaptureModelTest::SetUp();
    // The view forgets the coverage of a workspace without memories.
    w_.add("a memory keeps the coverage ledger");
  }
  // Appends messages [first, first + n) to the transcript.
  void say(int first, int n) {
    for (int i = first; i < first + n; ++i) {
      text_ +=
          json::dumps(Json{{"type", "user"},
                           {"message",
                            {{"role", "user"},
                             {"content", "We decided service " + std::to_string(i) +
                                             " always listens on port " + std::to_string(9000 + i) +
                                             " because the shared gateway needs a fixed "
                                             "port for every worker of the staging cluster."}}},
                           {"timestamp", "2024-05-14T09:00:00.000Z"}}) +
          "\n";
      ends_.push_back(static_cast<int64_t>(text_.size()));
    }
    ostrel::testing::write_all(path_, text_);
  }
  int64_t start_of(int line) const { return line == 0 ? 0 : ends_[line - 1]; }
  int64_t size() const { return static_cast<int64_t>(text_.size()); }
  // Sends lines [first, last) as one piece.
  Json piece(int first, int last) const {
    const int64_t from = start_of(first), to = ends_[last - 1];
    return call(req("extract", {{"transcript", text_.substr(from, to - from)},
                                {"transcript_path", path_},
                                {"transcript_from", from},
                                {"transcript_end", to}}));
  }
  Json view() const { return call(req("sessions"))["sessions"].value("session-1", Json::object()); }
  void forget_coverage() const {
    std::filesystem::remove(catchup::sessions_ledger_path(channel()));
  }
  size_t log_mark() const { return ostrel::testing::read_log(stub_->log_path()).size(); }
  // How many extraction windows since the log record `from` hold message i, for each i.
  std::vector<int> times_extracted(size_t from) const {
    std::vector<int> out(ends_.size(), 0);
    for (const string& w : ostrel::testing::extraction_windows(stub_->log_path(), from)) {
      for (size_t i = 0; i < out.size(); ++i) {
        out[i] += text::contains(w, "service " + std::to_string(i) + " always") ? 1 : 0;
      }
    }
    return out;
  }

  // An extraction request held until released.
  struct Hold {
    std::atomic<bool> inside{false}, released{false};
  };
  // Holds the first extraction request whose prompt holds each marker; the holds are
  // shared with the seam, which the engine keeps past a test's locals.
  std::shared_ptr<std::vector<Hold>> hold_first(std::vector<string> markers) {
    auto holds = std::make_shared<std::vector<Hold>>(markers.size());
    w_.engine.seams.llm_complete =
        [holds, markers = std::move(markers), real = w_.engine.seams.llm_complete](
            std::string_view url, std::string_view prompt, double timeout, int tokens,
            const std::atomic<bool>* cancel) {
          for (size_t i = 0; i < markers.size(); ++i) {
            Hold& h = (*holds)[i];
            if (text::contains(prompt, markers[i]) && !h.inside.exchange(true)) {
              ostrel::testing::wait_until([&] { return h.released.load(); }, 60);
            }
          }
          return real(url, prompt, timeout, tokens, cancel);
        };
    return holds;
  }

  const string path_ = sockdir_.file("session-1.jsonl");
  string text_;
  std::vector<int64_t> ends_;
};

// The server takes the pieces of one send in parallel, so they are recorded in any
// order; one whose extraction fails records nothing. The view never counts a byte that
// was not extracted and never forgets one that was, and a piece sent again is not
// extracted again.
TEST_F(CoverageTest, PiecesInEveryOrderCoverExactlyWhatWasExtracted) {
  say(0, 12);
  const std::vector<std::pair<int, int>> lines = {{0, 3}, {3, 6}, {6, 9}, {9, 12}};
  const size_t failing = 1;
  can({{"service 4 always", {{"status", 500}, {"body", "{}"}}}});
  std::vector<size_t> order = {0, 1, 2, 3};
  do {
    SCOPED_TRACE(::testing::PrintToString(order));
    forget_coverage();
    int64_t covered = 0, frontier = 0;
    for (size_t i : order) {
      const Json r = piece(lines[i].first, lines[i].second);
      EXPECT_EQ(r.value("ok", Json()), i != failing) << r;
      if (i != failing) {
        covered += ends_[lines[i].second - 1] - start_of(lines[i].first);
        frontier = std::max(frontier, ends_[lines[i].second - 1]);
      }
      const Json rec = view();
      EXPECT_EQ(json::get_int(rec, "covered_bytes"), covered) << rec;
      EXPECT_EQ(json::get_int(rec, "covered_to"), frontier) << rec;
    }
  } while (std::next_permutation(order.begin(), order.end()));

  const size_t mark = log_mark();
  EXPECT_EQ(piece(0, 3), (Json{{"ok", true}, {"skipped", "covered"}}));
  EXPECT_EQ(piece(9, 10), (Json{{"ok", true}, {"skipped", "covered"}}));
  EXPECT_TRUE(ostrel::testing::extraction_windows(stub_->log_path(), mark).empty());

  // All at once.
  forget_coverage();
  std::vector<std::thread> sends;
  for (const auto& span : lines) sends.emplace_back([&, span] { piece(span.first, span.second); });
  for (std::thread& t : sends) t.join();
  EXPECT_EQ(json::get_int(view(), "covered_bytes"), size() - (ends_[5] - ends_[2]));
}

// A backfill after pieces that came out of order reads only the gaps they left.
TEST_F(CoverageTest, BackfillAfterOutOfOrderPiecesExtractsOnlyTheGaps) {
  say(0, 12);
  ASSERT_EQ(piece(9, 12)["ok"], true);
  ASSERT_EQ(piece(3, 6)["ok"], true);
  const size_t mark = log_mark();
  w_.engine.backfiller().session("", w_.root, path_, "session-1");
  EXPECT_EQ(times_extracted(mark), (std::vector<int>{1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0}));
  const Json rec = view();
  EXPECT_EQ(json::get_int(rec, "covered_bytes"), size()) << rec;
  EXPECT_EQ(json::get_int(rec, "total_bytes"), size()) << rec;
}

// A backfill held inside its first batch while the session goes on: the view tells
// live capture to start where the backfill will stop; a piece within the held batch
// waits for it and is then found covered; a piece further on, held in its extraction,
// is skipped by the backfill; the backfill's records keep every live span. Each message
// is extracted once and the coverage is the whole file.
TEST_F(CoverageTest, BackfillMeetingLiveCaptureExtractsEachTextOnce) {
  say(0, 120);
  const int64_t reach = size();
  const size_t mark = log_mark();
  const auto holds = hold_first({"service 0 always", "service 100 always"});
  Hold& backfill_batch = (*holds)[0];
  Hold& live_piece = (*holds)[1];
  std::thread backfill([&] { w_.engine.backfiller().session("", w_.root, path_, "session-1"); });
  ASSERT_TRUE(ostrel::testing::wait_until([&] { return backfill_batch.inside.load(); }, 60));

  EXPECT_EQ(json::get_int(view(), "covered_to"), reach);
  say(120, 4);  // the next turn
  EXPECT_EQ(piece(120, 124)["ok"], true);
  Json further, within;
  std::thread extracting([&] { further = piece(100, 110); });
  ASSERT_TRUE(ostrel::testing::wait_until([&] { return live_piece.inside.load(); }, 60));
  std::thread waiting([&] { within = piece(5, 10); });
  EXPECT_TRUE(ostrel::testing::wait_until(
      [&] { return w_.engine.span_claims().waiting(channel(), "session-1") == 1; }, 60));
  backfill_batch.released = true;
  waiting.join();
  backfill.join();
  live_piece.released = true;
  extracting.join();

  EXPECT_EQ(within, (Json{{"ok", true}, {"skipped", "covered"}}));
  EXPECT_EQ(further.value("ok", Json()), true) << further;
  EXPECT_EQ(times_extracted(mark), std::vector<int>(124, 1));
  const Json rec = view();
  EXPECT_EQ(json::get_int(rec, "covered_bytes"), size()) << rec;
  EXPECT_EQ(json::get_int(rec, "covered_to"), size()) << rec;
}

// A piece that reaches past a backfill batch it waited for extracts only the messages
// the batch did not: each message once, whichever of the two finishes first.
TEST_F(CoverageTest, APiecePartlyInABackfillBatchExtractsOnlyTheRest) {
  say(0, 12);
  const size_t mark = log_mark();
  const auto holds = hold_first({"service 0 always"});
  Hold& backfill_batch = holds->front();
  std::thread backfill([&] { w_.engine.backfiller().session("", w_.root, path_, "session-1"); });
  ASSERT_TRUE(ostrel::testing::wait_until([&] { return backfill_batch.inside.load(); }, 60));
  // The held batch reaches the backfill's end, so nothing after it can cover the rest.
  ASSERT_EQ(w_.engine.span_claims().claimed(channel(), "session-1"),
            (std::vector<engine::SpanClaims::Span>{{0, size()}}));
  say(12, 4);  // the next turn, sent with the last lines of the batch
  Json across;
  std::thread waiting([&] { across = piece(9, 16); });
  ASSERT_TRUE(ostrel::testing::wait_until(
      [&] { return w_.engine.span_claims().waiting(channel(), "session-1") == 1; }, 60));
  backfill_batch.released = true;
  waiting.join();
  backfill.join();

  EXPECT_EQ(across.value("ok", Json()), true) << across;
  EXPECT_EQ(times_extracted(mark), std::vector<int>(16, 1));
  const Json rec = view();
  EXPECT_EQ(json::get_int(rec, "covered_bytes"), size()) << rec;
}

// The coverage of a transcript replaced by a shorter file, or cut and grown again with
// other text, is not the new file's: the view counts none of it and a backfill reads
// the new file from its start.
TEST_F(CoverageTest, AReplacedTranscriptKeepsNoneOfTheOldCoverage) {
  for (const bool shorter : {true, false}) {
    SCOPED_TRACE(shorter ? "replaced by a shorter file" : "cut and grown again");
    forget_coverage();
    text_.clear();
    ends_.clear();
    say(0, 6);
    ASSERT_EQ(piece(0, 6)["ok"], true);
    ASSERT_EQ(json::get_int(view(), "covered_bytes"), size());
    text_.clear();
    ends_.clear();
    say(shorter ? 50 : 60, shorter ? 3 : 9);
    const Json rec = view();
    EXPECT_EQ(json::get_int(rec, "covered_bytes"), 0) << rec;
    EXPECT_EQ(json::get_int(rec, "covered_to"), 0) << rec;
    const size_t mark = log_mark();
    w_.engine.backfiller().session("", w_.root, path_, "session-1");
    for (const string& w : {string("service 50 always"), string("service 60 always")}) {
      const std::vector<string> windows =
          ostrel::testing::extraction_windows(stub_->log_path(), mark);
      EXPECT_EQ(std::count_if(windows.begin(), windows.end(),
                              [&](const string& x) { return text::contains(x, w); }),
                text::contains(text_, w) ? 1 : 0)
          << w;
    }
    EXPECT_EQ(json::get_int(view(), "covered_bytes"), size());
  }
}

// A backfill stores the path as "~/...": the view reads the file it names.
TEST_F(CaptureTest, SessionsViewExpandsAHomePath) {
  ostrel::testing::TempDir home;
  ostrel::testing::ScopedEnv env{{"HOME", home.path()}};
  const string path = home.file(".claude/projects/-w/session-1.jsonl");
  fsx::make_dirs(pathx::dirname(path));
  ostrel::testing::write_all(path, string(400, 'x'));
  catchup::ledger_append(channel(), Json{{"session", "session-1"},
                                         {"path", "~/.claude/projects/-w/session-1.jsonl"},
                                         {"covered_bytes", 300},
                                         {"total_bytes", 9000},
                                         {"text_bytes", 10},
                                         {"at", "2020-01-01T00:00:00+00:00"},
                                         {"src", "backfill"}});
  w_.add("a memory keeps the coverage ledger");
  const Json rec = call(req("sessions"))["sessions"]["session-1"];
  EXPECT_EQ(rec["path"], path);
  EXPECT_EQ(rec["covered_bytes"], 300);
  EXPECT_EQ(rec["total_bytes"], 400);
  EXPECT_EQ(rec["covered_to"], 300);
}

TEST_F(CaptureTest, SessionsViewCountsTheLiveRangeAndEmptiesALedgerOfAWipedStore) {
  const string path = transcript_file(990);
  // A record of n bytes, its line end included.
  auto record = [](const string& type, size_t n) {
    Json d{{"type", type}, {"message", {{"role", type}, {"content", ""}}}};
    d["message"]["content"] = string(n - json::dumps(d).size() - 1, 'w');
    return json::dumps(d) + "\n";
  };
  // Words in the live range: what the memories of the store were made of.
  ostrel::testing::write_all(path, record("system", 780) + record("user", 180) + string(30, 'x'));
  catchup::ledger_append(channel(), Json{{"session", "session-1"},
                                         {"path", path},
                                         {"covered_bytes", 0},
                                         {"live_from", 780},
                                         {"live_end", 960},
                                         {"live_at", "2020-01-01T00:00:00+00:00"},
                                         {"src", "live"}});
  const std::string id = w_.add("a memory keeps the coverage ledger");
  const Json view = call(req("sessions"));
  EXPECT_EQ(view["sessions"]["session-1"]["covered_bytes"], 180);
  EXPECT_EQ(view["sessions"]["session-1"]["total_bytes"], 990);
  EXPECT_TRUE(view.contains("job"));

  // Every memory forgotten on purpose: the coverage stays, or a backfill would bring
  // them back.
  ASSERT_EQ(call(req("forget", {{"id", id}}))["ok"], true);
  EXPECT_EQ(call(req("sessions"))["sessions"]["session-1"]["covered_bytes"], 180);
  EXPECT_NE(ostrel::testing::read_all(catchup::sessions_ledger_path(channel())), "");

  std::filesystem::remove(entrylog::jsonl_path(w_.mem));
  entrylog::clear_memo();
  EXPECT_EQ(call(req("sessions"))["sessions"], Json::object());
  EXPECT_EQ(ostrel::testing::read_all(catchup::sessions_ledger_path(channel())), "");
}

TEST_F(CaptureTest, BackfillTakesOnlyTranscriptsOfTheAgentFolders) {
  ostrel::testing::TempDir home;
  ostrel::testing::ScopedEnv env{{"HOME", home.path()}};
  env.unset("OSTREL_LLM_URL");
  env.unset("OSTREL_LLM_BIN");
  const string projects = home.file(".claude/projects/p");
  fsx::make_dirs(projects);
  ostrel::testing::write_all(projects + "/s1.jsonl", "{}\n");
  ostrel::testing::write_all(home.file("elsewhere.jsonl"), "{}\n");
  ::symlink(home.file("elsewhere.jsonl").c_str(), (projects + "/link.jsonl").c_str());

  const Json invalid{{"error", "invalid transcript path"}};
  EXPECT_EQ(call(req("backfill", {{"path", home.file("elsewhere.jsonl")}})), invalid);
  EXPECT_EQ(call(req("backfill", {{"path", projects + "/link.jsonl"}})), invalid);
  EXPECT_EQ(call(req("backfill", {{"path", projects + "/missing.jsonl"}})), invalid);
  EXPECT_EQ(
      call(req("backfill", {{"path", projects + "/s1.jsonl"}})),
      Json({{"error", "capture-unavailable"}, {"reason", "the capture model isn't installed"}}));
}

TEST_F(CaptureTest, IngestEventsReportsALedgerThatCannotBeWritten) {
  // A ledger that takes the events, then one that cannot: the lost write is an error
  // naming the ledger, never the "nothing new" of a repeated turn.
  const Json first = call(req("ingest_events", {{"transcript", fixture_turn()}}));
  EXPECT_EQ(first["ok"], true);
  EXPECT_GT(first["events"].get<int>(), 0) << first;
  EXPECT_EQ(call(req("ingest_events", {{"transcript", fixture_turn()}})),
            Json({{"ok", true}, {"events", 0}}));

  const string ledger = pathx::join(channel(), "ledger.jsonl");
  std::filesystem::remove(ledger);
  fsx::make_dirs(ledger);
  const Json r = call(req("ingest_events", {{"transcript", fixture_turn()}}));
  EXPECT_FALSE(r.contains("ok")) << r;
  ASSERT_TRUE(r.value("error", Json()).is_string()) << r;
  EXPECT_NE(r["error"].get<string>().find(ledger), string::npos) << r;
}

TEST_F(CaptureTest, EventsStepWindowsAndAFileReplayedToAStep) {
  const Json in = call(req("ingest_events", {{"transcript", fixture_turn()}}));
  ASSERT_GT(in["events"].get<int>(), 1) << in;

  const Json both = call(req("events", {{"steps", "1 - 0"}, {"flips", true}}));
  ASSERT_TRUE(both.contains("events")) << both;
  std::vector<int64_t> steps;
  for (const Json& ev : both["events"]) steps.push_back(ev["step"].get<int64_t>());
  EXPECT_EQ(steps, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(call(req("events", {{"steps", "3-"}})),
            Json({{"error", "steps must be 'a-b' or a single step number"}}));

  const Json at = call(req("file_at", {{"file", "./billing/invoice.py"}, {"step", 5}}));
  EXPECT_EQ(at["content"], "total.quantize(CENTS)") << at;
  EXPECT_EQ(at["source"], "ledger-replay");
  EXPECT_EQ(call(req("file_at", {{"step", 5}})),
            Json({{"error", "need a resolvable commit (id/commit/at) and file"},
                  {"commit", nullptr},
                  {"file", nullptr}}));
}

}  // namespace
}  // namespace ostrel::recalld::testing
