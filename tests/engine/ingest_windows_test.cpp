/*
 * Transcript windowing and windowed extraction are exercised here. cut_windows splits a transcript
 * into windows bounded by code points, prefers a late line break over a hard cut, carries the task
 * line and step marker into later windows, and keeps only the last 18. extract_windows sends each
 * window through an ExtractorPort, here built by FakePort. FakePort strips each prompt to the text
 * after its last "TRANSCRIPT:\n", counts the calls per window, logs their arguments, and lets a
 * per-test rule choose the reply, where nullopt stands for a failed request. The tests then check
 * merge order, deduplication, start-up, failures and the repeat-and-halve recovery of unparseable
 * replies.
 */
#include "engine/ingest_windows.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "prompts/wording.hpp"

namespace ostrel::ingest {
namespace {

std::string chars(size_t n, char c = 'x') { return std::string(n, c); }

// Lengths are counted in code points, the same unit that cut_windows uses for its limits.
std::vector<size_t> lengths(const std::vector<std::string>& windows) {
  std::vector<size_t> out;
  for (const std::string& w : windows) out.push_back(text::cp_len(w));
  return out;
}

TEST(Windows, CutRules) {
  EXPECT_EQ(lengths(cut_windows(chars(3500))), (std::vector<size_t>{3500}));
  // 10000 is cut hard at 3500, then at 3500 again, leaving 3000.
  EXPECT_EQ(lengths(cut_windows(chars(10000))), (std::vector<size_t>{3500, 3500, 3000}));
  // Lengths count code points, and a hard cut never splits one.
  EXPECT_EQ(lengths(cut_windows(text::repeat("é", 3600))), (std::vector<size_t>{3500, 100}));

  // A line break 2,974 characters in is too early; one at 2,975 opens the next window.
  std::vector<std::string> early = cut_windows(chars(2974) + "\n" + chars(1000));
  // The early break is ignored, so a hard cut at 3500 leaves 2974 + 1 + 1000 - 3500 = 475.
  EXPECT_EQ(lengths(early), (std::vector<size_t>{3500, 475}));
  std::vector<std::string> late = cut_windows(chars(2975) + "\n" + chars(1000));
  // The break at 2975 ends the first window, and the newline starts the second: 1 + 1000 = 1001.
  EXPECT_EQ(lengths(late), (std::vector<size_t>{2975, 1001}));
  EXPECT_EQ(late[1].substr(0, 1), "\n");
}

TEST(Windows, KeepsTheLastEighteen) {
  std::string t = "[task] goal\n";
  // Every window is exactly 3500 code points: the first is the 12-character task line plus "a"
  // plus 3487 x's, and each later one is a letter plus 3499 x's. That makes 20 windows, of which
  // the ones opened by "a" and "b" are dropped.
  for (int i = 0; i < 20; ++i)
    t += std::string(1, static_cast<char>('a' + i)) + chars(3499 - (i == 0 ? 12 : 0));
  std::vector<std::string> w = cut_windows(t);
  ASSERT_EQ(w.size(), 18u);
  EXPECT_EQ(w[0].substr(0, 1), "c");  // the third window
  for (const std::string& x : w) EXPECT_EQ(x.find("[task]"), std::string::npos);
}

TEST(Windows, TaskLineAndStepPrefixes) {
  const std::string task = "[task] fix the parser\n";
  // w1 is 22 + 18 + 3000 = 3040 characters, so the newline opening w2 falls after 2,975 characters
  // and starts a new window. The same happens for w3.
  const std::string w1 = task + "[step 7] ran tests" + chars(3000);
  const std::string w2 = "\n" + chars(3000);
  const std::string w3 = "\n" + chars(1000);
  std::vector<std::string> w = cut_windows(w1 + w2 + w3);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], w1);
  // Window 3 finds step 7 in window 2's prefix.
  EXPECT_EQ(w[1], task + "[step 7 cont.] " + w2);
  EXPECT_EQ(w[2], task + "[step 7 cont.] " + w3);

  // A window that opens with blanks and its own step marker gets only the task line.
  const std::string own = "\n  [step 12] next" + chars(1000);
  w = cut_windows(w1 + w2 + own);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[2], task + own);
}

TEST(Windows, DatePreambleUsesTheTimesOwnDay) {
  // 23:30 at UTC-5 on Tuesday May 14 is already May 15 in UTC.
  auto t = scoring::parse_ts_text("2024-05-14T23:30:00-05:00");
  ASSERT_TRUE(t);
  std::string p = date_preamble(*t);
  EXPECT_EQ(p.rfind("The conversation below took place on Tuesday, May 14, 2024. ", 0), 0u);
  EXPECT_NE(p.find("(\"on May 14, 2024\" for"), std::string::npos);
  EXPECT_EQ(p.substr(p.size() - 2), "\n\n");
}

TEST(Windows, TranscriptLineSet) {
  // Lines are lowercased, the speaker label and trailing punctuation are dropped, and blank lines
  // and a line holding only a label add nothing.
  auto set = transcript_line_set("assistant: The build uses pnpm\n\n   \nplain Line!\nx:");
  EXPECT_EQ(set, (std::unordered_set<std::string>{"the build uses pnpm", "plain line"}));
}

// A port whose replies are chosen per request by the window text it carries.
class FakePort {
 public:
  using Rule = std::function<std::optional<std::string>(std::string_view window, int call)>;
  explicit FakePort(Rule rule, bool running = true) : rule_(std::move(rule)), running_(running) {}

  // The port holds three members: the running check, the send function and a default-built third.
  // The lambdas capture this, so the FakePort must outlive every use of the port.
  ExtractorPort port() {
    return {[this] { return running_; },
            [this](const std::string& prompt, bool spawn, double timeout, int max_tokens) {
              std::string_view w = prompt;
              // Twelve is the length of "TRANSCRIPT:\n", so w is the window text alone, without
              // the preamble or instructions.
              w.remove_prefix(w.rfind("TRANSCRIPT:\n") + 12);
              int n;
              {
                std::lock_guard<std::mutex> lock(mu_);
                // The call number starts at 1 for each distinct window text, and it is kept under
                // the lock because windows are sent from several threads.
                n = ++calls_[std::string(w)];
                log_.push_back({std::string(w), spawn, timeout, max_tokens});
              }
              // The rule runs outside the lock, so slow rules on different windows overlap.
              return rule_(w, n);
            },
            {}};
  }
  struct Call {
    std::string window;
    bool spawn;
    double timeout;
    int max_tokens;
  };
  std::vector<Call> log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }

 private:
  Rule rule_;
  bool running_;
  std::mutex mu_;
  std::map<std::string, int> calls_;
  std::vector<Call> log_;
};

std::string reply_of(std::initializer_list<const char*> texts) {
  Json arr = Json::array();
  for (const char* t : texts) arr.push_back(Json{{"text", t}});
  return json::dumps(arr);
}

std::vector<std::string> texts_of(const Json& cands) {
  std::vector<std::string> out;
  for (const Json& c : cands) out.push_back(c["text"].get<std::string>());
  return out;
}

const scoring::DateTime kDay = *scoring::parse_ts_text("2024-05-14T10:00:00+00:00");

TEST(Extract, MergesWindowsInOrderWithoutDuplicatesOrParrots) {
  // The newline after the x's opens the second window: "user: first part " plus 3000 x's is 3017
  // characters, past the 2,975 threshold.
  std::string t = "user: first part " + chars(3000) + "\n" + "assistant: The build uses pnpm\n" +
                  chars(3000, 'y');
  FakePort fake([](std::string_view w, int) -> std::optional<std::string> {
    if (w.find("first part") != std::string_view::npos) {
      return reply_of({"Uses pnpm.", "The deploy runs on Fridays"});
    }
    // "uses  PNPM" repeats "Uses pnpm." apart from case, spacing and punctuation. "The build uses
    // pnpm" repeats a transcript line. Both are dropped, and first-seen order is kept.
    return reply_of({"uses  PNPM", "The build uses pnpm", "Release tags are signed"});
  });
  WindowedResult r = extract_windows(t, kDay, 4, fake.port());
  EXPECT_EQ(r.windows, 2u);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(r.unparseable, 0);
  EXPECT_EQ(texts_of(r.candidates),
            (std::vector<std::string>{"Uses pnpm.", "The deploy runs on Fridays",
                                      "Release tags are signed"}));
  for (const auto& call : fake.log()) {
    EXPECT_FALSE(call.spawn);  // several windows: the pool never starts the extractor
    EXPECT_EQ(call.max_tokens, EXTRACT_MAX_TOKENS);
    EXPECT_EQ(call.timeout, EXTRACT_TIMEOUT_SEC);
  }
}

TEST(Extract, OneWindowMayStartTheExtractorAndEmptyAsksNothing) {
  FakePort fake([](std::string_view, int) { return reply_of({"Port 8080 serves the API"}); },
                /*running=*/false);
  // A single window may start a stopped extractor, so its one call carries spawn set.
  WindowedResult r = extract_windows("user: the api listens on 8080", kDay, 2, fake.port());
  EXPECT_EQ(texts_of(r.candidates), (std::vector<std::string>{"Port 8080 serves the API"}));
  ASSERT_EQ(fake.log().size(), 1u);
  EXPECT_TRUE(fake.log()[0].spawn);

  // An empty transcript gives no windows and sends no request.
  WindowedResult none = extract_windows("", kDay, 2, fake.port());
  EXPECT_EQ(none.windows, 0u);
  EXPECT_FALSE(none.failed);
  EXPECT_FALSE(none.unparseable);
  EXPECT_EQ(fake.log().size(), 1u);
}

TEST(Extract, ExtractorUnavailableSkipsEveryWindow) {
  FakePort fake([](std::string_view, int) { return reply_of({"never"}); }, /*running=*/false);
  // 8000 code points give 3500, 3500 and 1000. With the extractor stopped and more than one
  // window, none may start it, so all three fail without a call.
  WindowedResult r = extract_windows(chars(8000), kDay, 2, fake.port());
  EXPECT_EQ(r.windows, 3u);
  EXPECT_EQ(r.failed, 3);
  EXPECT_FALSE(r.unparseable);
  EXPECT_TRUE(r.candidates.empty());
  EXPECT_TRUE(fake.log().empty());
}

TEST(Extract, FailedWindowIsCountedAndNeitherRepeatedNorHealed) {
  std::string t = chars(3400, 'a') + "\n" + chars(3400, 'b');
  // A nullopt reply stands for a failed request: it is counted, not sent again and not split, so
  // only two calls are made.
  FakePort fake([](std::string_view w, int) -> std::optional<std::string> {
    if (w.find('a') != std::string_view::npos) return std::nullopt;
    return reply_of({"The b side is fine"});
  });
  WindowedResult r = extract_windows(t, kDay, 2, fake.port());
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.unparseable, 0);
  EXPECT_EQ(texts_of(r.candidates), (std::vector<std::string>{"The b side is fine"}));
  EXPECT_EQ(fake.log().size(), 2u);
}

TEST(Extract, BrokenReplyIsRepeatedThenHealedByHalves) {
  const std::string broken = "Sure! Here are the facts: none that parse";
  // The repeat heals the first window; the second only parses in quarters.
  std::string t = chars(3400, 'a') + "\n" + chars(3400, 'b');
  // The "a" window breaks on its first call and parses on the repeat. The "b" window, about 3400
  // code points, also breaks on halves of about 1700, and parses only as quarters of about 850, at
  // or under the 1000 limit set here. The four quarters merge into one fact.
  FakePort fake([&](std::string_view w, int call) -> std::optional<std::string> {
    if (w.find('a') != std::string_view::npos) {
      return call == 1 ? broken : reply_of({"Alpha holds"});
    }
    if (text::cp_len(w) > 1000) return broken;
    return reply_of({"Quarter fact"});
  });
  WindowedResult r = extract_windows(t, kDay, 2, fake.port());
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(r.unparseable, 0);
  EXPECT_EQ(texts_of(r.candidates), (std::vector<std::string>{"Alpha holds", "Quarter fact"}));

  // A window that never parses costs at most 12 requests and is reported.
  FakePort hopeless([&](std::string_view, int) -> std::optional<std::string> { return broken; });
  // A window that never parses stops after twelve requests, and the last one uses the last-try
  // timeout and token limit.
  WindowedResult h = extract_windows(chars(3000), kDay, 1, hopeless.port());
  EXPECT_EQ(h.failed, 0);
  EXPECT_EQ(h.unparseable, 1);
  EXPECT_TRUE(h.candidates.empty());
  std::vector<FakePort::Call> calls = hopeless.log();
  EXPECT_EQ(calls.size(), 12u);
  EXPECT_EQ(calls.back().timeout, kLastTryTimeoutSec);
  EXPECT_EQ(calls.back().max_tokens, kLastTryMaxTokens);
}

TEST(Extract, ConcurrentWindowsKeepTheirPlaces) {
  // Later windows answer first; the merge still follows window order.
  std::string t;
  // Each block ends in a newline that opens the next window, so each window holds one letter's
  // block. Only the last window ends with a newline, which is why the rule below steps back one
  // character.
  for (char c = 'a'; c <= 'h'; ++c) t += std::string(3400, c) + "\n";
  FakePort fake([](std::string_view w, int) -> std::optional<std::string> {
    char c = w.back() == '\n' ? w[w.size() - 2] : w.back();
    // Window "a" sleeps 35 ms and window "h" none, so replies arrive in reverse order, while the
    // merged candidates still follow window order.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * ('h' - c)));
    return json::dumps(Json::array({Json{{"text", std::string("Window ") + c + " fact"}}}));
  });
  WindowedResult r = extract_windows(t, kDay, 4, fake.port());
  std::vector<std::string> want;
  for (char c = 'a'; c <= 'h'; ++c) want.push_back(std::string("Window ") + c + " fact");
  EXPECT_EQ(texts_of(r.candidates), want);
}

}  // namespace
}  // namespace ostrel::ingest
