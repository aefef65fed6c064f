// The stand-in model server, driven over real HTTP through the model client.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "models/genclient.hpp"
#include "models/stub_harness.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::genclient {
namespace {

using testing::read_all;
using testing::ScopedEnv;
using testing::start_stub;
using testing::TempDir;

// The caller's preamble and the first line of each prompt: what the stub goes by.
const std::string kPreamble =
    "The conversation below took place on Wednesday, May 14, 2025. Write every time reference as "
    "an "
    "ABSOLUTE date computed from that day.\n\n";
// The developer and chat extraction instructions differ in whose memory they keep; the chat one
// makes the stub phrase facts about "the user".
const std::string kDevExtract =
    "You maintain a software team's SHARED, LONG-LIVED memory. From the transcript, extract facts "
    "worth remembering weeks later. Reply with ONLY a JSON array.";
const std::string kChatExtract =
    "You maintain an assistant's LONG-LIVED memory about its user. From the transcript, extract "
    "facts worth remembering weeks later. Reply with ONLY a JSON array.";
// Followed by numbered NEW/EXISTING pairs; the reply holds one {"i", "op"} verdict per pair it
// accepts.
const std::string kReconcile =
    "You maintain a team's long-lived memory. For each numbered pair below, decide how the NEW "
    "fact "
    "relates to the EXISTING memory:";
// Followed by numbered MEMORIES and then a TRANSCRIPT; the reply holds one verdict per memory.
const std::string kFeedback =
    "A coding agent was shown the numbered MEMORIES below, then the TRANSCRIPT happened. For each "
    "memory, judge from the transcript only:";
// Followed by RECENT MEMORIES and EXISTING FACTS sections; the reply is a JSON array of insights.
const std::string kInsight =
    "You maintain a software team's long-lived memory. Below are RECENT specific memories, then "
    "EXISTING general facts. Derive up to 2 NEW higher-level insights or patterns.";
// The reply is markdown, not JSON, so the tests read it through llm_complete instead of ask_json.
const std::string kCore =
    "You maintain a software team's core memory block — a SHORT always-in-context summary. Output "
    "ONLY the markdown block (start with a '# ' heading).";
// The reply is plain lines or "NONE", which the tests also read as raw text.
const std::string kDeep =
    "You are searching a team's long-lived memory to answer a question. Name up to 3 SHORT "
    "follow-up search queries that would find information still MISSING to answer.\nReply ONLY "
    "the queries, one per line (or NONE).";

// Every test in this suite talks to one stub process that is started before the first test and
// stopped after the last.
class StubTest : public ::testing::Test {
 protected:
  // Held through a static pointer so the stub lives across all tests of the suite; ASSERT_TRUE
  // reports a stub that could not start.
  static void SetUpTestSuite() {
    server_ = new std::optional<Spawned>(start_stub());
    ASSERT_TRUE(*server_);
  }
  // The spawned process is killed before its handle is deleted.
  static void TearDownTestSuite() {
    kill_spawned_llms();
    delete server_;
  }
  // Valid only between suite setup and teardown.
  static const std::string& url() { return (*server_)->url; }
  // A missing or non-array reply is recorded as a failure but yields an empty array, so the
  // caller's own size checks still run.
  static Json ask_json(const std::string& prompt) {
    std::optional<std::string> reply = llm_complete(url(), prompt);
    EXPECT_TRUE(reply);
    std::optional<Json> parsed = json::loads(reply.value_or(""));
    EXPECT_TRUE(parsed && parsed->is_array()) << reply.value_or("<none>");
    return parsed && parsed->is_array() ? *parsed : Json::array();
  }

  static std::optional<Spawned>* server_;
};
std::optional<Spawned>* StubTest::server_ = nullptr;

// Lowercases the text and keeps runs of a–z and 0–9 as words joined by single spaces; for example
// "Done. Tests pass." becomes "done tests pass", so facts that differ from a line only in
// punctuation or case still compare equal.
std::string norm(std::string_view s) {
  std::string out;
  std::string cur;
  for (char c : text::ascii_lower(s)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      cur.push_back(c);
    } else if (!cur.empty()) {
      out += (out.empty() ? "" : " ") + cur;
      cur.clear();
    }
  }
  if (!cur.empty()) out += (out.empty() ? "" : " ") + cur;
  return out;
}

// Facts must be rewritten rather than copied, with decisions and warnings kept and chatter and
// tool output dropped.
TEST_F(StubTest, ExtractionTakesDurableFactsFromTheWindow) {
  const std::string window =
      "[task] fix the flaky deploy\n"
      "user: We decided to use Postgres 15 for the ledger store.\n"
      "assistant: Done. Tests pass.\n"
      "user: Never run the migrations on the quenlon box, it corrupts the index.\n"
      "assistant: The API listens on port 8080. The config lives in config/api.toml.\n"
      "{\"type\": \"tool_result\", \"port\": 9}\n"
      "user: thanks!\n";
  Json items = ask_json(kPreamble + kDevExtract + "\n\nTRANSCRIPT:\n" + window);
  ASSERT_GE(items.size(), 4u);

  // Each line is normalised after its first colon, so the speaker label is ignored; "user:
  // thanks!" becomes "thanks".
  std::set<std::string> lines;
  for (const std::string& l : text::splitlines(window)) {
    size_t colon = l.find(':');
    lines.insert(norm(colon == std::string::npos ? l : l.substr(colon + 1)));
  }
  std::string all;
  for (const Json& it : items) {
    std::string t = json::get_str(it, "text");
    ASSERT_FALSE(text::strip(t).empty());
    EXPECT_FALSE(lines.count(norm(t))) << "copies a transcript line: " << t;
    all += t + "\n";
  }
  // The stub rewrites "We decided" into "The team decided".
  EXPECT_NE(all.find("The team decided to use Postgres 15 for the ledger store."),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("port 8080"), std::string::npos) << all;
  EXPECT_NE(all.find("config/api.toml"), std::string::npos) << all;
  // An acknowledgement and a tool JSON line must not become facts.
  EXPECT_EQ(all.find("Tests pass"), std::string::npos) << all;
  EXPECT_EQ(all.find("tool_result"), std::string::npos) << all;

  // The "Never run the migrations" warning must come back as an "avoid" item spoken by the user.
  bool saw_avoid = false;
  for (const Json& it : items) {
    if (json::get_str(it, "text").find("migrations") == std::string::npos) continue;
    EXPECT_EQ(json::get_str(it, "polarity"), "avoid");
    EXPECT_EQ(json::get_str(it, "speaker"), "user");
    saw_avoid = true;
  }
  EXPECT_TRUE(saw_avoid);

  // The last item is always the session summary; it must be at least 20 characters long and
  // contain no '<'.
  const Json& gist = items.back();
  EXPECT_EQ(json::get_str(gist, "subject"), "session-gist");
  EXPECT_EQ(json::get_str(gist, "type"), "episodic");
  std::string gist_text = json::get_str(gist, "text");
  EXPECT_EQ(gist_text.rfind("Session summary: ", 0), 0u);
  EXPECT_GE(gist_text.size(), 20u);
  EXPECT_EQ(gist_text.find('<'), std::string::npos);
}

TEST_F(StubTest, ExtractionRepliesForOtherWindows) {
  Json conv =
      ask_json(kChatExtract + "\n\nTRANSCRIPT:\nuser: I live in Oslo and I work as a nurse.\n");
  ASSERT_EQ(conv.size(), 2u);
  EXPECT_EQ(json::get_str(conv[0], "text"), "The user lives in Oslo and I work as a nurse.");
  EXPECT_EQ(ask_json(kDevExtract + "\n\nTRANSCRIPT:\n"), Json::array());
  EXPECT_EQ(ask_json(kDevExtract + "\n\nTRANSCRIPT:\nuser: ok\n"), Json::array());
  EXPECT_EQ(ask_json(kDevExtract + "\n\nTRANSCRIPT:\nuser: morning everyone\n").size(),
            1u);  // summary only
}

// Transcript records given as JSON lines: text is read from string content and from text parts,
// while tool_use and tool_result parts are skipped.
TEST_F(StubTest, ExtractionReadsTheTextOfTranscriptRecords) {
  const std::string window =
      R"({"type": "user", "message": {"role": "user", "content": "We decided to deploy with blue-green releases."}})"
      "\n"
      R"({"type": "assistant", "message": {"content": [{"type": "text", "text": "The API listens on port 8080."}, {"type": "tool_use", "name": "Bash"}]}})"
      "\n"
      R"({"type": "user", "message": {"content": [{"type": "tool_result", "content": "port 9 failed"}]}})"
      "\n";
  Json items = ask_json(kPreamble + kDevExtract + "\n\nTRANSCRIPT:\n" + window);
  std::string all;
  for (const Json& it : items) all += json::get_str(it, "text") + "\n";
  EXPECT_NE(all.find("blue-green releases"), std::string::npos) << all;
  EXPECT_NE(all.find("port 8080"), std::string::npos) << all;
  EXPECT_EQ(all.find("port 9"), std::string::npos) << all;  // tool output is no fact
}

// Pair 0's NEW is contained in its EXISTING, so it is confirmed; pair 1 differs only in the
// number, so it is an update; pair 2 is separate. The twenty-digit pair number yields no verdict.
// dumps is expected to write ", " and ": " separators.
TEST_F(StubTest, ReconciliationVerdicts) {
  const std::string pairs =
      "0. NEW: The API listens on port 8080.\n   EXISTING: The API listens on port 8080 behind "
      "nginx.\n"
      "1. NEW: The API listens on port 9090.\n   EXISTING: The API listens on port 8080.\n"
      "2. NEW: Lunch is at noon.\n   EXISTING: The API listens on port 8080.\n"
      "12345678901234567890. NEW: not a pair number\n   EXISTING: skipped";
  EXPECT_EQ(json::dumps(ask_json(kReconcile + "\n\n" + pairs)),
            R"([{"i": 0, "op": "confirm"}, {"i": 1, "op": "update"}, {"i": 2, "op": "separate"}])");
}

// The ctest memory is restated in the transcript, and the cluster memory is corrected by it. The
// evidence must be a substring of the transcript longer than 11 characters, the fix must name the
// new cluster, and each verdict carries its own index as "i".
TEST_F(StubTest, OutcomeFeedbackVerdicts) {
  const std::string transcript =
      "user: the build uses the zig toolchain now, and the tests run with ctest.\n"
      "assistant: Actually, the staging database moved to the nordhall cluster last week.\n";
  Json v = ask_json(kFeedback +
                    "\n\nMEMORIES:\n0. The tests run with ctest.\n"
                    "1. The staging database runs on the quarrow cluster.\n"
                    "2. Lunch is at noon.\n\nTRANSCRIPT:\n" +
                    transcript);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(json::get_str(v[0], "v"), "confirmed");
  EXPECT_EQ(json::get_str(v[1], "v"), "contradicted");
  std::string evidence = json::get_str(v[1], "evidence");
  EXPECT_GT(evidence.size(), 11u);
  EXPECT_NE(transcript.find(evidence), std::string::npos);
  EXPECT_NE(json::get_str(v[1], "fix").find("nordhall"), std::string::npos);
  EXPECT_EQ(json::get_str(v[2], "v"), "unrelated");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(json::get_int(v[i], "i", -1), i);
}

// Three recent memories that share "migrations" yield one insight, while a single memory with no
// facts yields none. The core block starts with "# ", keeps the fact lines and stays within 1200
// characters. Deep recall answers "NONE" when nothing was found; otherwise it builds queries from
// the names in the found memory, as the exact reply shows.
TEST_F(StubTest, InsightCoreAndDeepRecallReplies) {
  Json insight =
      ask_json(kInsight +
               "\n\nRECENT MEMORIES:\n- The migrations failed on staging.\n"
               "- Retried the migrations with a lock.\n- The migrations need a backup first.\n"
               "\n\nEXISTING FACTS:\n- The API listens on port 8080.");
  ASSERT_EQ(insight.size(), 1u);
  EXPECT_NE(json::get_str(insight[0], "text").find("migrations"), std::string::npos);
  EXPECT_EQ(ask_json(kInsight + "\n\nRECENT MEMORIES:\n- One thing.\n\n\nEXISTING FACTS:\n"),
            Json::array());

  std::optional<std::string> core = llm_complete(
      url(), kCore + "\n\nFACTS:\n- The API listens on port 8080.\n- Deploys go through CI.");
  ASSERT_TRUE(core);
  EXPECT_EQ(core->rfind("# ", 0), 0u);
  EXPECT_NE(core->find("- Deploys go through CI."), std::string::npos);
  EXPECT_LE(core->size(), 1200u);

  EXPECT_EQ(
      llm_complete(url(), kDeep + "\n\nQuestion: who owns billing?\n\nMemories found:\n(none)"),
      "NONE");
  std::optional<std::string> queries = llm_complete(
      url(),
      kDeep +
          "\n\nQuestion: who owns billing?\n\nMemories found:\n- Billing moved to the Kestrel "
          "service run by Mara.");
  ASSERT_TRUE(queries);
  EXPECT_EQ(*queries, "Kestrel details\nMara details");
}

// The answer is the listed line that fits the question, with its [m:N] tag kept; a prompt of no
// known kind gets "OK.".
TEST_F(StubTest, QuestionAnsweringPicksTheSupportingLine) {
  const std::string prompt =
      "You are answering questions about this project's recorded activity.\n\n"
      "- The dashboard is blue. [m:1]\n- The API listens on port 8080. [m:2]\n\n"
      "QUESTION: which port does the API listen on?\n\nAnswer concisely.\nANSWER:";
  EXPECT_EQ(llm_complete(url(), prompt), "The API listens on port 8080. [m:2]");
  EXPECT_EQ(llm_complete(url(), "just say hi"), "OK.");
}

// The kind of prompt is decided by its leading instruction, so material that quotes other
// instructions must not switch the reply's shape.
TEST_F(StubTest, ShapeComesFromTheInstructionAlone) {
  // Material that quotes the instructions of other prompts.
  const std::string quotes =
      "assistant: The reconcile prompt says: decide how the NEW fact relates to the EXISTING "
      "memory.\n"
      "user: And feedback starts with: A coding agent was shown the numbered MEMORIES below.\n"
      "assistant: Deep recall asks to Name up to 3 SHORT follow-up search queries; insights "
      "Derive up to 2 NEW higher-level insights; the core memory block is rewritten.\n";
  Json items = ask_json(kPreamble + kDevExtract +
                        "\n\nTRANSCRIPT:\nuser: We decided to use "
                        "Postgres 15 for the ledger store.\n" +
                        quotes);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(json::get_str(items[0], "text"),
            "The team decided to use Postgres 15 for the ledger store.");
  EXPECT_EQ(json::get_str(items.back(), "subject"), "session-gist");

  // A transcript holding its own "TRANSCRIPT:" line is still the whole window.
  Json whole = ask_json(kDevExtract +
                        "\n\nTRANSCRIPT:\nuser: We deploy on Fridays.\n\nTRANSCRIPT:\n"
                        "user: ok\n");
  ASSERT_FALSE(whole.empty());
  EXPECT_EQ(json::get_str(whole[0], "text"), "The team deploys on Fridays.");

  // This line quotes the extraction instruction; deep recall must still answer "NONE", and
  // question answering must still pick the port line.
  const std::string extract_words =
      "- The old prompt said: extract facts worth remembering weeks later.";
  EXPECT_EQ(
      llm_complete(url(), kDeep + "\n\nQuestion: what did the prompt say?\n\nMemories found:\n" +
                              extract_words),
      "NONE");
  EXPECT_EQ(json::dumps(ask_json(kReconcile + "\n\n0. NEW: A coding agent was shown the numbered "
                                              "MEMORIES below.\n   EXISTING: Lunch is at noon.")),
            R"([{"i": 0, "op": "separate"}])");
  EXPECT_EQ(
      llm_complete(url(), "You are answering questions about this project.\n\n" + extract_words +
                              "\n- The API listens on port 8080.\n\nQUESTION: which port does the "
                              "API use?\n\nAnswer concisely.\nANSWER:"),
      "The API listens on port 8080.");
}

// Eight completions, each delayed 4000 ms with a 20 s client timeout, are held open; the wait ends
// once the log shows all eight arrived, so the health check runs while every one of them is still
// pending.
TEST(StubServer, HealthAnswersWhileEightCompletionsAreSlow) {
  TempDir dir;
  const std::string log = dir.file("stub.log");
  std::optional<Spawned> s =
      start_stub({}, {{"OSTREL_STUB_DELAY_MS", "4000"}, {"OSTREL_STUB_LOG", log}});
  ASSERT_TRUE(s);
  std::vector<std::thread> slow;
  // Each thread captures s by reference; the joins below keep s alive until every request has
  // returned.
  for (int i = 0; i < 8; ++i) slow.emplace_back([&] { llm_complete(s->url, "hello", 20.0); });
  EXPECT_TRUE(testing::wait_until(
      [&] { return testing::requests_to(log, "/v1/chat/completions").size() == 8; }));
  EXPECT_TRUE(llm_health(s->url));
  for (std::thread& t : slow) t.join();
  kill_spawned_llms();
}

TEST(StubServer, RefusesCommandLinesARealServerRefuses) {
  const std::string model = testing::tiny_model();
  // Refused lines: a non-numeric port, 65536 (above the highest port, 65535), an empty port, no -m
  // at all, and -m with no value.
  const std::vector<std::vector<std::string>> refused = {
      {"-m", model, "--host", "127.0.0.1", "--port", "80a80"},
      {"-m", model, "--host", "127.0.0.1", "--port", "65536"},
      {"-m", model, "--host", "127.0.0.1", "--port", ""},
      {"--host", "127.0.0.1", "--port", std::to_string(reserve_port())},
      {"--host", "127.0.0.1", "--port", std::to_string(reserve_port()), "-m"},
  };
  for (const std::vector<std::string>& args : refused) {
    std::vector<std::string> argv = {testing::stub_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    proc::Options opts;
    // stderr is piped so its prefix can be checked.
    opts.err = proc::Stream::kPipe;
    proc::Result r = proc::run(argv, 10, opts);
    EXPECT_FALSE(r.timed_out) << text::join(args, " ");
    EXPECT_EQ(r.exit_code, 1) << text::join(args, " ");
    EXPECT_TRUE(r.err.starts_with("ostrel-llm-stub: ")) << r.err;
  }
}

TEST(StubServer, SwitchesAndRequestErrors) {
  TempDir dir;
  // env stays set while both stubs start, so by_flag getting 16 shows that --embd-dim overrides
  // OSTREL_STUB_EMBD_DIM.
  ScopedEnv env{{"OSTREL_STUB_EMBD_DIM", "32"}};
  std::optional<Spawned> by_env = start_stub({"--embeddings"});
  std::optional<Spawned> by_flag = start_stub({"--embd-dim", "16", "--embeddings"});
  ASSERT_TRUE(by_env && by_flag);
  EXPECT_EQ(llm_embed(by_env->url, {"x"}).value().at(0).size(), 32u);
  EXPECT_EQ(llm_embed(by_flag->url, {"x"}).value().at(0).size(), 16u);

  // A non-JSON body and non-string inputs get 400, one string input gets 200, a rerank request
  // with only a query gets 400, an empty messages list gets 400, and an unknown path gets 404.
  struct Case {
    const char* path;
    std::string body;
    long status;
  } cases[] = {
      {"/v1/embeddings", "not json", 400},
      {"/v1/embeddings", R"({"input": [1, 2]})", 400},
      {"/v1/embeddings", R"({"input": "one text"})", 200},
      {"/v1/rerank", R"({"query": "q"})", 400},
      {"/v1/chat/completions", R"({"messages": []})", 400},
      {"/v1/unknown", "{}", 404},
  };
  for (const Case& c : cases) {
    http::Request req;
    req.method = "POST";
    req.url = by_env->url + c.path;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = c.body;
    req.timeout_sec = 10;
    EXPECT_EQ(http::perform(req).status, c.status) << c.path << " " << c.body;
  }
  // Stops both stubs started by this test.
  kill_spawned_llms();
}

}  // namespace
}  // namespace ostrel::genclient
