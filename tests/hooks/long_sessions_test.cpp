// Long and fast sessions of today's host (tests/fixtures/hosts/long, made by
// scripts/host-fixtures/long-turns) replayed against a real memory server: a turn that
// reads many files writes several times what one send carries, and turns come less than
// 90 s apart. Nothing of them may be lost, sent twice or counted as covered unsent.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "hooks/session_replay.hpp"
#include "hooks/tapline.hpp"
#include "realms/realms.hpp"

namespace ostrel::hooks::testing {
namespace {

const string kTurn2Decision = "We deploy to port 8443, never 8080";

class LongSessionTest : public SessionReplay {
 protected:
  void SetUp() override {
    load("hosts/long/claude-20-reads.jsonl", "hosts/long/claude-20-reads-hooks.jsonl");
  }

  // The messages of the whole transcript as extraction reads them, each with the
  // beginning that names it in a window.
  std::vector<string> message_heads() const {
    std::vector<string> out;
    catchup::MessageReader reader = catchup::iter_transcript_messages(tpath_);
    while (std::optional<catchup::TranscriptMessage> m = reader.next()) {
      const string line = catchup::message_line(*m);
      out.push_back(line.substr(0, std::min<size_t>(line.size(), 80)));
    }
    return out;
  }
  // How many windows since this test began hold each message's beginning.
  std::map<string, int> times_extracted(const std::vector<string>& heads) const {
    std::map<string, int> seen;
    for (const string& h : heads) seen[h] = 0;
    for (const string& w : windows()) {
      for (const string& h : heads) seen[h] += text::contains(w, h) ? 1 : 0;
    }
    return seen;
  }
  // The tool calls of the transcript, by id.
  std::vector<string> tool_calls() const {
    std::vector<string> out;
    for (const string& line : lines_) {
      const Json d = json::loads(line).value_or(Json::object());
      if (json::get_str(d, "type") != "assistant") continue;
      const Json content = d.value("message", Json::object()).value("content", Json());
      if (!content.is_array()) continue;
      for (const Json& part : content) {
        if (json::get_str(part, "type") == "tool_use") out.push_back(json::get_str(part, "id"));
      }
    }
    return out;
  }
  // The coverage the server reports for the transcript's session: {covered, total}.
  // Asked only once a memory is stored: the report forgets the coverage of a workspace
  // that holds none (its store counts as wiped).
  std::pair<int64_t, int64_t> coverage() const {
    if (!ostrel::testing::wait_until([&] { return !memories().empty(); }, 60)) return {0, 0};
    const Json r = call(server_->sock(), Json{{"op", "sessions"}, {"ws", ""}, {"root", root_}});
    const string sid = catchup::session_of_path(tpath_);
    if (!r.contains("sessions") || !r["sessions"].contains(sid)) return {0, 0};
    return {json::get_int(r["sessions"][sid], "covered_bytes"),
            json::get_int(r["sessions"][sid], "total_bytes")};
  }
  void resume_without_cursor(bool drop_by_others);
  void expect_whole(const string& when) const {
    const std::vector<string> heads = message_heads();
    ASSERT_FALSE(heads.empty());
    for (const auto& [head, n] : times_extracted(heads)) EXPECT_EQ(n, 1) << when << ": " << head;
    const std::map<string, string> ok = outcomes();
    const std::vector<string> calls = tool_calls();
    ASSERT_GE(calls.size(), 20u);
    for (const string& id : calls) {
      ASSERT_TRUE(ok.count(id)) << when << ": call " << id << " is not in the ledger";
      EXPECT_NE(ok.at(id), "null") << when << ": call " << id << " has no outcome";
    }
  }
};

// The turn that reads twenty files ends within 90 s of the previous extraction: its Stop
// sends its events only, and the session's end sends all of it for extraction.
TEST_F(LongSessionTest, ALongTurnReachesExtractionWholeAndCoverageCountsOnlyWhatWasSent) {
  const HookRun& last_end = hooks_.back();
  ASSERT_EQ(last_end.event, "SessionEnd");
  int64_t covered_before = 0;
  for (const HookRun& h : hooks_) {
    // The interactive session ends once; a headless run's ends between turns are left out.
    if (h.event == "SessionEnd" && &h != &last_end) continue;
    grow_to(h.lines);
    if (h.event == "UserPromptSubmit") continue;
    const proc::Result r = run(h);
    EXPECT_EQ(r.exit_code, 0) << h.event;
    grow_to(h.later_lines);
    ASSERT_TRUE(captures_done());
    ASSERT_TRUE(sends_taken_in());
    // Coverage never passes what was sent for extraction, and never goes back.
    const auto [covered, total] = coverage();
    EXPECT_LE(covered, cursor()) << h.event;
    EXPECT_GE(covered, covered_before) << h.event;
    covered_before = covered;
  }
  const int64_t size = bytes_of(lines_.size());
  ASSERT_TRUE(ostrel::testing::wait_until([&] { return coverage().first == size; }, 60))
      << coverage().first << " of " << size;
  EXPECT_EQ(coverage().second, size);
  // Every piece's extraction is in: the last live record ends where the file does.
  expect_whole("live");
  const std::map<string, int> decision = times_extracted({"user: " + kTurn2Decision});
  EXPECT_EQ(decision.begin()->second, 1);

  // After the live window a backfill of the session reads nothing live capture read.
  Json rec = live_records().back();
  rec["live_at"] = rec["at"] = "2020-01-01T00:00:00+00:00";
  fsx::append_line(catchup::sessions_ledger_path(channel()), json::dumps(rec));
  const size_t mark = log_lines();
  const Json job = call(server_->sock(),
                        Json{{"op", "backfill"}, {"ws", ""}, {"root", root_}, {"path", tpath_}});
  ASSERT_EQ(job["ok"], true) << job;
  ASSERT_TRUE(ostrel::testing::wait_until(
      [&] {
        const Json st =
            call(server_->sock(), Json{{"op", "sessions"}, {"ws", ""}, {"root", root_}})["job"];
        return st["running"].is_null() && st["queue"].empty() && st.contains("covered_bytes");
      },
      60));
  EXPECT_TRUE(windows(mark).empty()) << windows(mark).front();
  EXPECT_EQ(coverage().first, size);
}

// The hook wired in the middle of a long session: its first turn end sends the whole
// transcript, oldest first, in pieces. Here the turn writes the twenty files instead of
// reading them, so its calls themselves fill several pieces.
TEST_F(LongSessionTest, TheFirstTurnEndOfALongTranscriptSendsAllOfIt) {
  for (string& line : lines_) {
    if (!text::contains(line, "\"tool_use\"")) continue;
    Json d = json::loads(line).value();
    for (Json& part : d["message"]["content"]) {
      if (json::get_str(part, "type") != "tool_use") continue;
      part["name"] = "Write";
      part["input"]["content"] = string(5000, 'x') + json::get_str(part, "id");
    }
    line = json::dumps(d) + "\n";
  }
  grow_to(lines_.size());
  const int64_t size = bytes_of(lines_.size());
  ASSERT_GT(size, 4 * tapline::TAIL_CAP);
  const proc::Result r = run(hooks_.back());
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_TRUE(captures_done());
  EXPECT_EQ(cursor(), size);
  ASSERT_TRUE(ostrel::testing::wait_until([&] { return coverage().first == size; }, 60))
      << coverage().first << " of " << size << json::dumps(Json(live_records()));
  expect_whole("first send");
  EXPECT_GT(live_records().size(), 1u) << "sent in pieces";
}

// A session resumed after its cursor record was dropped (65 other transcripts sent
// since), or after the cursor file was lost, starts where the server's coverage of it
// ends.
void LongSessionTest::resume_without_cursor(bool drop_by_others) {
  const HookRun& stop = nth("Stop", 1);
  grow_to(stop.later_lines);
  ASSERT_EQ(run(nth("Stop", 0)).exit_code, 0);  // the first send of the session
  ASSERT_TRUE(captures_done());
  ASSERT_TRUE(sends_taken_in());
  ASSERT_GT(cursor(), 0);

  if (drop_by_others) {
    const string dir = pathx::dirname(tpath_);
    const auto prompt = std::find_if(lines_.begin(), lines_.end(), [](const string& l) {
      return json::get_str(json::loads(l).value_or(Json::object()), "type") == "user";
    });
    ASSERT_NE(prompt, lines_.end());
    for (int i = 0; i < 65; ++i) {
      const string other = pathx::join(dir, "other-" + std::to_string(i) + ".jsonl");
      Json said = json::loads(*prompt).value();
      said["message"]["content"] = "Another session, number " + std::to_string(i) + ".";
      ostrel::testing::write_all(other, json::dumps(said) + "\n");
      Json payload = stop.payload;
      payload["transcript_path"] = other;
      payload["cwd"] = root_;
      payload["hook_event_name"] = "SessionEnd";
      payload.erase("last_assistant_message");
      ASSERT_EQ(run_hook("tapline", json::dumps(payload), data(), {{"HOME", home()}}).exit_code, 0);
    }
    ASSERT_TRUE(captures_done());
  } else {
    ASSERT_TRUE(fsx::remove_file(pathx::join(data(), "capture-cursors.json")));
  }
  ASSERT_EQ(cursor(), 0) << "the record is gone";

  const size_t mark = log_lines();
  grow_to(lines_.size());
  ASSERT_EQ(run(hooks_.back()).exit_code, 0);
  ASSERT_TRUE(captures_done());
  ASSERT_TRUE(
      ostrel::testing::wait_until([&] { return coverage().first == bytes_of(lines_.size()); }, 60));
  // Nothing sent before went again.
  for (const string& w : windows(mark)) {
    EXPECT_FALSE(text::contains(w, "user: " + kTurn2Decision)) << w;
  }
  expect_whole("resumed");
}

TEST_F(LongSessionTest, AResumedSessionWhoseCursorRecordWasDroppedSendsOnlyWhatIsNew) {
  resume_without_cursor(true);
}

TEST_F(LongSessionTest, AResumedSessionWhoseCursorFileWasLostSendsOnlyWhatIsNew) {
  resume_without_cursor(false);
}

// A resumed session without its cursor, whose new answer repeats an earlier one word for
// word: the wait for the turn's end starts where the coverage ends, so the earlier
// answer is not taken for this turn's, and the turn goes with its answer.
TEST_F(LongSessionTest, AResumedTurnWhoseAnswerRepeatsAnEarlierOneGoesWithIt) {
  const HookRun& stop = nth("Stop", 0);
  grow_to(stop.later_lines);
  ASSERT_EQ(run(stop).exit_code, 0);
  ASSERT_TRUE(captures_done());
  ASSERT_TRUE(sends_taken_in());
  ASSERT_TRUE(fsx::remove_file(pathx::join(data(), "capture-cursors.json")));

  const string said = json::get_str(stop.payload, "last_assistant_message");
  const auto answer = std::find_if(lines_.begin(), lines_.end(), [&](const string& l) {
    return text::contains(l, "\"assistant\"") && text::contains(l, said);
  });
  const auto prompt = std::find_if(lines_.begin(), lines_.end(), [](const string& l) {
    return json::get_str(json::loads(l).value_or(Json::object()), "type") == "user";
  });
  ASSERT_NE(answer, lines_.end());
  ASSERT_NE(prompt, lines_.end());
  Json asked = json::loads(*prompt).value();
  asked["message"]["content"] = "The cache lives in /var/cache/ostrel; say hello again.";
  const size_t mark = log_lines();
  fsx::append_line(tpath_, json::dumps(asked));
  ASSERT_EQ(run(stop).exit_code, 0);  // the host runs the hook before it writes the answer
  fsx::append_lines(tpath_, *answer);
  ASSERT_TRUE(captures_done());
  ASSERT_TRUE(ostrel::testing::wait_until([&] { return !windows(mark).empty(); }, 60));
  const std::vector<string> sent = windows(mark);
  ASSERT_EQ(sent.size(), 1u) << json::dumps(Json(sent));
  EXPECT_TRUE(text::contains(sent[0], "user: The cache lives in")) << sent[0];
  EXPECT_TRUE(text::contains(sent[0], "assistant: " + said)) << sent[0];
}

// Two senders of one transcript: the newer turn's sender went first, then the older
// one's gets its turn with the end it waited for. It sends nothing and leaves the
// cursor where the newer one put it.
TEST_F(LongSessionTest, AnOlderTurnsSenderAfterANewerOnesSendsNothing) {
  const HookRun& stop1 = nth("Stop", 0);
  const HookRun& stop2 = nth("Stop", 1);
  grow_to(stop1.later_lines);
  realms::testing::override_root(data());
  const tapline::TurnEnd older =
      tapline::settle(tpath_, 0, json::get_str(stop1.payload, "last_assistant_message"), 5);
  ASSERT_TRUE(older.complete);
  grow_to(stop2.later_lines);
  ASSERT_EQ(run(stop2).exit_code, 0);
  ASSERT_TRUE(captures_done());
  const int64_t newer = cursor();
  ASSERT_GT(newer, older.end);
  EXPECT_EQ(tapline::send_turn(root_, tpath_, older, tapline::Pace::kFinal), 0);
  EXPECT_EQ(cursor(), newer);
  realms::testing::override_root(std::nullopt);
}

}  // namespace
}  // namespace ostrel::hooks::testing
