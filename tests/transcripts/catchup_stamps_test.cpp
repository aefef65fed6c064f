/*
 * Checks the timestamp and model-name helpers of the catchup code. parse_iso_dt keeps the written
 * fields and offset, and parse_iso_dt_value falls back to the current UTC time for anything it
 * cannot read. model_from_text picks the last model name that passes its rules, and
 * model_from_file looks only at a capped head and tail of a regular file, preferring the tail.
 * Every test is table-driven and streams the row's input or name on failure, so a failing row
 * identifies itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "core/json.hpp"
#include "support/tmpdir.hpp"
#include "transcripts/catchup.hpp"

namespace ostrel::catchup {
namespace {

using ostrel::testing::fixture_path;
using ostrel::testing::TempDir;
using ostrel::testing::write_all;

// Each row pairs an input with its expected isoformat text: "Z" becomes +00:00, a written offset
// is kept rather than moved to UTC, fractional seconds are padded to six digits (.789 gives
// .789000), and a missing time or missing seconds are filled with zeros.
TEST(ParseIsoDt, KeepsTheWrittenFieldsAndOffset) {
  struct Case {
    const char* ts;
    const char* want;  // isoformat of the result
  };
  const Case cases[] = {
      {"2025-06-01T12:34:56.789Z", "2025-06-01T12:34:56.789000+00:00"},
      {"2025-06-01T12:34:56+02:00", "2025-06-01T12:34:56+02:00"},  // not moved to UTC
      {"2025-06-01T12:34:56-05:30", "2025-06-01T12:34:56-05:30"},
      {"2025-06-01T12:34:56", "2025-06-01T12:34:56"},  // naive
      {"2025-06-01 12:34", "2025-06-01T12:34:00"},
      {"2025-06-01", "2025-06-01T00:00:00"},
      {"2025-06-01T12:34:56.000001+00:00", "2025-06-01T12:34:56.000001+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scoring::isoformat(parse_iso_dt(c.ts)), c.want) << c.ts;
  }
  // Awareness follows the presence of an offset: without one the value is naive, with "Z" it is
  // aware.
  EXPECT_FALSE(parse_iso_dt("2025-06-01T12:34:56").aware());
  EXPECT_TRUE(parse_iso_dt("2025-06-01T12:34:56Z").aware());
}

// The result is bracketed by two now_dt() readings taken around the call, so the check holds
// without freezing the clock. Non-string JSON values (a number, null, an array) take the same
// fallback as unreadable strings.
TEST(ParseIsoDt, UnreadableGivesTheCurrentUtcTime) {
  const Json values[] = {"", "Z", "yesterday", "2025-13-01", 17, nullptr, Json::array()};
  for (const Json& v : values) {
    const scoring::DateTime before = scoring::now_dt();
    const scoring::DateTime got = parse_iso_dt_value(v);
    const scoring::DateTime after = scoring::now_dt();
    EXPECT_EQ(got.utc_offset, std::optional<int32_t>(0)) << json::dumps(v);
    EXPECT_LE(before.instant_us(), got.instant_us()) << json::dumps(v);
    EXPECT_LE(got.instant_us(), after.instant_us()) << json::dumps(v);
  }
  // A string that does parse goes through unchanged, so the fallback is taken only on failure.
  EXPECT_EQ(scoring::isoformat(parse_iso_dt_value("2025-06-01T00:00:00Z")),
            "2025-06-01T00:00:00+00:00");
}

// The rows fix the name rules. The key must be lowercase "model". A 64-character name passes, but
// 65 characters or 2 are rejected. A name may not start with a dash or hold a blank, '+' or angle
// brackets. It may use word characters beyond ASCII. Among several matches the last valid one
// wins.
TEST(ModelFromText, TakesTheLastValidName) {
  const std::string n64 = "m" + std::string(63, 'x');
  const std::string n65 = "m" + std::string(64, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"last of two", R"({"model": "first-1"} {"model":"second/v2:q4"})", "second/v2:q4"},
      {"later one too long", R"({"model": "ok-model"} {"model": ")" + n65 + "\"}", "ok-model"},
      {"64 characters", "\"model\": \"" + n64 + "\"", n64},
      {"2 characters", R"("model": "ab")", std::nullopt},
      {"white space around the colon", "\"model\" \t:\n \"gpt-5-codex\"", "gpt-5-codex"},
      {"capital M", R"("Model": "gpt-5-codex")", std::nullopt},
      {"placeholder", R"("model": "<model>")", std::nullopt},
      {"leading dash", R"("model": "-abc")", std::nullopt},
      {"blank inside", R"("model": "gpt 5")", std::nullopt},
      {"plus inside, earlier valid", R"("model": "qwen3-8b", "model": "a+b+c")", "qwen3-8b"},
      {"unicode word characters", "\"model\": \"\xC3\xA9t\xC3\xA9-1\"", "\xC3\xA9t\xC3\xA9-1"},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model_from_text(c.text), c.want) << c.name;
  }
}

// cap bounds how many bytes are read from each end of the file. With a 300-byte filler and a cap
// of 64, a name in the middle lies outside both spans, and a name in the tail is preferred over
// one in the head.
TEST(ModelFromFile, TailWinsThenHead) {
  TempDir tmp;
  const std::string filler(300, '.');
  struct Case {
    const char* name;
    std::string content;
    int64_t cap;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"tail names one", "{\"model\": \"head-model\"}\n" + filler + "{\"model\": \"tail-model\"}\n",
       64, "tail-model"},
      {"only the head names one", "{\"model\": \"head-model\"}\n" + filler, 64, "head-model"},
      {"a name in the middle is not seen", filler + "{\"model\": \"mid-model\"}" + filler, 64,
       std::nullopt},
      // The tail span starts inside a multi-byte character.
      {"tail starts inside a character", "\xC3\xA9{\"model\": \"tail-model\"}", 24, "tail-model"},
      {"small file names none", "{\"type\": \"user\"}\n", 64, std::nullopt},
      {"zero cap reads nothing", "{\"model\": \"some-model\"}", 0, std::nullopt},
  };
  // The same file name is rewritten for every row, so each row sees only its own content.
  for (const Case& c : cases) {
    write_all(tmp.file("t.jsonl"), c.content);
    EXPECT_EQ(model_from_file(tmp.file("t.jsonl"), c.cap), c.want) << c.name;
  }
  // A missing path and a folder both give nullopt rather than throwing.
  EXPECT_EQ(model_from_file(tmp.file("missing.jsonl")), std::nullopt);
  EXPECT_EQ(model_from_file(tmp.path()), std::nullopt);  // a folder
}

// mkfifo must succeed for this test to mean anything. An ordinary open of a FIFO without a writer
// would block, so returning at all shows the reader did not wait for one.
TEST(ModelFromFile, OnlyRegularFilesAreRead) {
  TempDir tmp;
  const std::string fifo = tmp.file("fifo.jsonl");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO without a writer is not waited on; a device is not read.
  EXPECT_EQ(model_from_file(fifo), std::nullopt);
  EXPECT_EQ(model_from_file("/dev/zero"), std::nullopt);
}

// Real transcript fixtures of both hosts, each resolving to the model name it records.
TEST(ModelFromFile, HostTranscripts) {
  EXPECT_EQ(model_from_file(fixture_path("transcripts/claude-session.jsonl")),
            "claude-opus-4-1-20250805");
  EXPECT_EQ(model_from_file(fixture_path(
                "transcripts/.codex/sessions/2025/09/10/rollout-2025-09-10T08-00-00-abc.jsonl")),
            "gpt-5-codex");
}

}  // namespace
}  // namespace ostrel::catchup
