// Sessions far longer than one read of the turn-end sender (tapline::SCAN_REACH), made
// by host_shapes.hpp in the shape Claude Code writes them, sent through the real hook
// program to a real memory server: one run sends all that is after the cursor, and a
// line longer than a read stops nothing after it.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hooks/host_shapes.hpp"
#include "hooks/session_replay.hpp"
#include "hooks/tapline.hpp"
#include "platform/memclient.hpp"

namespace ostrel::hooks::testing {
namespace {

class HugeSessionTest : public SessionReplay {
 protected:
  // Makes the session of shape in this test's workspace; nothing of it is written yet.
  void make(HostShape shape) {
    const string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = tmp_->file("ws-" + name);
    fsx::make_dirs(root_);
    shape.cwd = root_;
    session_ = claude_session(shape);
    session_id_ = shape.session_id;
    lines_ = std::move(session_.lines);
    const string dir = pathx::join({home(), ".claude", "projects", name});
    fsx::make_dirs(dir);
    tpath_ = pathx::join(dir, shape.session_id + ".jsonl");
    log_from_ = log_lines();
  }
  HookRun hook(const string& event, size_t turn) const {
    Json payload = {{"session_id", session_id_}, {"hook_event_name", event}};
    if (event == "Stop") {
      payload["stop_hook_active"] = false;
      payload["last_assistant_message"] = session_.answers.at(turn);
    } else {
      payload["reason"] = "prompt_input_exit";
    }
    return {event, session_.turn_ends.at(turn), session_.turn_ends.at(turn), payload};
  }
  // The first turn goes as the host's Stop sends it, for extraction (no cursor yet).
  void send_first_turn() {
    grow_to(session_.turn_ends.at(0));
    ASSERT_EQ(run(hook("Stop", 0)).exit_code, 0);
    ASSERT_TRUE(captures_done());
    ASSERT_TRUE(sends_taken_in());
    ASSERT_EQ(cursor(), bytes_of(session_.turn_ends.at(0)));
  }
  // Writes the rest of the session and runs the hook h for its end.
  void send_rest(const HookRun& h) {
    grow_to(lines_.size());
    ASSERT_EQ(run(h).exit_code, 0);
    ASSERT_TRUE(captures_done());
  }
  // How many extraction windows of this test hold each prompt and answer said from
  // line `from` on.
  std::vector<std::pair<string, int>> times_said(size_t from) const {
    const std::vector<string> sent = windows();
    std::vector<std::pair<string, int>> out;
    for (const Said& s : session_.said) {
      if (s.line < from) continue;
      const string words = s.role + ": " + s.text;
      int n = 0;
      for (const string& w : sent) n += text::contains(w, words) ? 1 : 0;
      out.emplace_back(words, n);
    }
    return out;
  }
  // The windows that hold words, for a failure's message.
  string holding(const string& words) const {
    Json out = Json::array();
    for (const string& w : windows()) {
      if (text::contains(w, words)) out.push_back(w);
    }
    return json::dumps(out);
  }
  // Every prompt and answer from line `from` on went to extraction once, every call
  // made from there is in the ledger with its outcome, and the cursor is at the end.
  void expect_sent_from(size_t from) const {
    const int64_t size = bytes_of(lines_.size());
    EXPECT_EQ(cursor(), size);
    ASSERT_TRUE(sends_taken_in());
    const std::vector<std::pair<string, int>> said = times_said(from);
    ASSERT_GE(said.size(), 4u);
    for (const auto& [words, n] : said) EXPECT_EQ(n, 1) << words << "\nin: " << holding(words);
    const std::map<string, string> ok = outcomes();
    for (const Call& c : session_.calls) {
      if (c.use_line < from) continue;
      ASSERT_TRUE(ok.count(c.id)) << "call " << c.id << " is not in the ledger";
      EXPECT_NE(ok.at(c.id), "null") << "call " << c.id << " has no outcome";
    }
  }
  // The server's coverage of the session reaches the file's end (asked until it does:
  // coverage is reported once the workspace holds a memory).
  void expect_covered_whole() const {
    const int64_t size = bytes_of(lines_.size());
    Json rec;
    EXPECT_TRUE(ostrel::testing::wait_until(
        [&] {
          const Json r =
              call(server_->sock(), Json{{"op", "sessions"}, {"ws", ""}, {"root", root_}});
          rec = r.value("sessions", Json::object())
                    .value(catchup::session_of_path(tpath_), Json::object());
          return json::get_int(rec, "covered_bytes") == size &&
                 json::get_int(rec, "total_bytes") == size;
        },
        60))
        << rec << " for " << size << " bytes";
  }
  // Makes the cursor's last extraction older than the spacing between extractions.
  void age_cursor() const {
    const string cf = pathx::join(data(), "capture-cursors.json");
    Json c = json::loads(ostrel::testing::read_all(cf)).value();
    c[tpath_]["at"] = static_cast<int64_t>(timeutil::now()) -
                      static_cast<int64_t>(tapline::CAPTURE_MIN_INTERVAL_SEC) - 30;
    ostrel::testing::write_all(cf, json::dumps(c, json::Ascii::kEscape));
  }

  // One line longer than a read, made as kind says, in the second of five turns.
  void huge_line_then_turns(HugeLine kind) {
    make({.turns = 5, .huge = kind, .huge_turn = 1});
    ASSERT_GT(static_cast<int64_t>(lines_.at(session_.huge_line).size()), tapline::SCAN_REACH);
    ASSERT_NO_FATAL_FAILURE(send_first_turn());
    ASSERT_NO_FATAL_FAILURE(send_rest(hook("SessionEnd", session_.turn_ends.size() - 1)));
    expect_covered_whole();
    ASSERT_NO_FATAL_FAILURE(expect_sent_from(session_.huge_line + 1));
    // Nothing before it went twice either.
    for (const auto& [words, n] : times_said(0)) EXPECT_LE(n, 1) << words;
  }

  // A record heavier than the server takes a request, made as kind says, in the second
  // of four turns; each later turn ends in a Stop whose extraction is due, then the
  // session ends. Coverage reaches the file's end: no request was refused.
  void send_heavy_record_then_turns(HugeLine kind) {
    make({.turns = 4, .huge = kind, .huge_turn = 1, .huge_bytes = 5'000'000});
    ASSERT_GT(lines_.at(session_.huge_line).size(), memclient::kRequestCap);
    ASSERT_NO_FATAL_FAILURE(send_first_turn());
    for (size_t t = 1; t < session_.turn_ends.size(); ++t) {
      age_cursor();
      grow_to(session_.turn_ends[t]);
      ASSERT_EQ(run(hook("Stop", t)).exit_code, 0);
      ASSERT_TRUE(captures_done());
    }
    ASSERT_NO_FATAL_FAILURE(send_rest(hook("SessionEnd", session_.turn_ends.size() - 1)));
    expect_covered_whole();
  }
  void heavy_record_then_turns(HugeLine kind) {
    ASSERT_NO_FATAL_FAILURE(send_heavy_record_then_turns(kind));
    ASSERT_NO_FATAL_FAILURE(expect_sent_from(0));
  }

  HostSession session_;
  string session_id_;
};

constexpr int64_t kHugeBytes = 25'000'000;

// After its first turn was sent, a session grows by far more than one read: the session's
// end sends all of it in one run.
TEST_F(HugeSessionTest, ASessionEndSendsEverythingAfterTheCursorInOneRun) {
  make({.min_bytes = kHugeBytes});
  ASSERT_NO_FATAL_FAILURE(send_first_turn());
  ASSERT_GT(bytes_of(lines_.size()) - cursor(), tapline::SCAN_REACH);
  ASSERT_NO_FATAL_FAILURE(send_rest(hook("SessionEnd", session_.turn_ends.size() - 1)));
  expect_covered_whole();
  expect_sent_from(0);
}

// The same growth ended by a Stop whose extraction is due (the last one is over 90 s old).
TEST_F(HugeSessionTest, ADueStopSendsEverythingAfterTheCursorInOneRun) {
  make({.min_bytes = kHugeBytes});
  ASSERT_NO_FATAL_FAILURE(send_first_turn());
  age_cursor();
  ASSERT_GT(bytes_of(lines_.size()) - cursor(), tapline::SCAN_REACH);
  ASSERT_NO_FATAL_FAILURE(send_rest(hook("Stop", session_.turn_ends.size() - 1)));
  expect_covered_whole();
  expect_sent_from(0);
}

// One line longer than a read, then more turns: they all go, and the cursor reaches the
// end. The line is the host's whole copy of a huge file read, in the tool result's
// record or in the model request that carried it.
TEST_F(HugeSessionTest, TurnsAfterAToolOutputLongerThanAReadAreSent) {
  huge_line_then_turns(HugeLine::kToolOutput);
}

TEST_F(HugeSessionTest, TurnsAfterARequestBlobLongerThanAReadAreSent) {
  huge_line_then_turns(HugeLine::kRequestBlob);
}

// A prompt with a pasted screenshot, one with a pasted log, and a Write of a whole file,
// each heavier than the server takes a request, then more turns: the prompt's words and
// every later turn reach extraction once, every call reaches the ledger, and coverage
// and the cursor reach the file's end.
TEST_F(HugeSessionTest, TurnsAfterAPromptWithAScreenshotAreSent) {
  heavy_record_then_turns(HugeLine::kScreenshot);
}

TEST_F(HugeSessionTest, TurnsAfterAPromptWithAPastedLogAreSent) {
  heavy_record_then_turns(HugeLine::kPaste);
}

TEST_F(HugeSessionTest, TurnsAfterAWriteOfAWholeFileAreSent) {
  heavy_record_then_turns(HugeLine::kWrite);
}

// A prompt of tens of thousands of small text parts, heavier than the server takes a
// request, has no string long enough to cut: it goes at once with the first parts that
// fit, and every later turn reaches extraction once.
TEST_F(HugeSessionTest, TurnsAfterAPromptOfCountlessSmallPartsAreSent) {
  ASSERT_NO_FATAL_FAILURE(send_heavy_record_then_turns(HugeLine::kManyParts));
  ASSERT_NO_FATAL_FAILURE(expect_sent_from(session_.huge_line + 1));
  for (const auto& [words, n] : times_said(0)) EXPECT_LE(n, 1) << words;
  // Extraction reads the end of the prompt as sent: its last part, not the one after.
  std::string_view heavy = lines_.at(session_.huge_line);
  heavy.remove_suffix(1);
  const size_t parts = json::loads(heavy).value()["message"]["content"].size();
  const size_t kept = json::loads(tapline::slim(heavy)).value()["message"]["content"].size();
  ASSERT_GT(parts, 30'000u);
  ASSERT_LT(kept, parts);
  int last = 0;
  int next = 0;
  for (const string& w : windows()) {
    last += text::contains(w, list_item_name(kept - 2)) ? 1 : 0;
    next += text::contains(w, list_item_name(kept - 1)) ? 1 : 0;
  }
  EXPECT_EQ(last, 1) << list_item_name(kept - 2);
  EXPECT_EQ(next, 0) << list_item_name(kept - 1);
}

// A Stop whose extraction is not due sends the turn's calls to the ledger and moves
// only the events cursor; the session's end then extracts the turn.
TEST_F(HugeSessionTest, ANotDueStopSendsTheTurnsEventsAndMovesOnlyTheEventsCursor) {
  make({.turns = 3});
  ASSERT_NO_FATAL_FAILURE(send_first_turn());
  const int64_t first = cursor();
  grow_to(session_.turn_ends[1]);
  ASSERT_EQ(run(hook("Stop", 1)).exit_code, 0);
  ASSERT_TRUE(captures_done());
  ASSERT_TRUE(sends_taken_in());
  const Json c = json::loads(ostrel::testing::read_all(pathx::join(data(), "capture-cursors.json")))
                     .value()[tpath_];
  EXPECT_EQ(json::get_int(c, "size"), first);
  EXPECT_EQ(json::get_int(c, "events"), bytes_of(session_.turn_ends[1]));
  const std::map<string, string> ok = outcomes();
  for (const Call& call : session_.calls) {
    if (call.use_line >= session_.turn_ends[1]) continue;
    ASSERT_TRUE(ok.count(call.id)) << "call " << call.id << " is not in the ledger";
    EXPECT_NE(ok.at(call.id), "null") << "call " << call.id << " has no outcome";
  }
  for (const auto& [words, n] : times_said(session_.turn_ends[0])) EXPECT_EQ(n, 0) << words;
  ASSERT_NO_FATAL_FAILURE(send_rest(hook("SessionEnd", session_.turn_ends.size() - 1)));
  expect_covered_whole();
  expect_sent_from(0);
}

}  // namespace
}  // namespace ostrel::hooks::testing
