// Question answering: stored memories handed to the stand-in reader over HTTP, and the
// error replies of a question that cannot be answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"
#include "engine/constants.hpp"
#include "engine/ingest.hpp"
#include "engine/memory_engine.hpp"
#include "models/genclient.hpp"
#include "models/stub_harness.hpp"
#include "stores/entrylog.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::engine {
namespace {

// Points data and models into a temporary directory, the model server at testing::stub_program()
// and the reader at testing::tiny_model(). Seams replace embedding, role checks and retrieval so
// each test controls what reaches the reader.
class Ask : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("OSTREL_DATA_DIR", root_.file("data"));
    env_.set("OSTREL_MEMORY_MODELS", root_.file("models"));
    env_.set("OSTREL_LLM_BIN", testing::stub_program());
    env_.set("OSTREL_READER_GGUF", testing::tiny_model());
    // Unset so that outcomes don't depend on the caller's environment.
    env_.unset("OSTREL_MODELS_ROOT");
    env_.unset("OSTREL_EXTRACT_DOMAIN");
    env_.unset("OSTREL_EMBED_URL");
    env_.unset("OSTREL_LLM_URL");
    entrylog::clear_memo();
    // The embedder returns no vectors for any batch.
    engine_.models().embedder = [](const std::vector<std::string>&) {
      return std::optional<std::vector<std::vector<double>>>();
    };
    // Every role gets a default RoleAdmission.
    engine_.seams.memory_role_allowed = [](const std::string&, std::optional<int64_t>) {
      return capability::RoleAdmission{};
    };
    // Retrieval hands back the workspace's current memories, one line each.
    engine_.seams.retrieve_iter = [this](const std::string& ws, const std::string& root,
                                         const std::string& query, std::optional<int> budget,
                                         const DateTimeOpt&,
                                         const std::optional<std::string>& agent, int,
                                         bool force_deep) {
      // retrievals_ counts calls. The checks confirm that ask passes the question unchanged, the
      // reader agent and a forced deep pass.
      ++retrievals_;
      EXPECT_EQ(query, question_);
      EXPECT_EQ(agent, "reader");
      EXPECT_TRUE(force_deep);
      const entrylog::Entries all =
          entrylog::load_entries(entrylog::jsonl_path(entrylog::scope_dir(ws, root, "channel")));
      // Channel-scope entries of the workspace are selected with the given budget, or 2500 when
      // none is passed.
      return entrylog::select_for_injection(*all, "", budget.value_or(2500));
    };
  }
  // Kills any model-server process that the test started.
  void TearDown() override { genclient::kill_spawned_llms(); }

  void remember(const char* fact) {
    Json c = Json::array({Json{{"text", fact}}});
    // Each fact becomes one candidate object with a text field, ingested into ws1.
    engine_.ingestor().ingest_candidates("ws1", root_.path(), c);
  }
  Json ask(const MemoryEngine::AnswerFn& complete = {}, const std::atomic<bool>* cancel = nullptr,
           bool include_context = false) {
    // 2500 is the retrieval budget and 800 the room kept for the answer, as the huge-question
    // test's prompt check shows.
    return engine_.ask("ws1", root_.path(), question_, 2500, complete, "", 800, include_context,
                       cancel);
  }

  // Members are built in this order and destroyed in reverse, so engine_ goes first, then env_,
  // then root_.
  testing::TempDir root_;
  testing::ScopedEnv env_;
  MemoryEngine engine_;
  std::string question_ = "Which port does the staging database listen on?";
  int retrievals_ = 0;
};

TEST_F(Ask, AnswersFromStoredMemoriesThroughTheReader) {
  remember("The staging database listens on port 5433");
  remember("Release notes are written in docs/CHANGES.md");
  // include_context adds the retrieved block and its length in code points to the reply.
  Json reply = ask({}, nullptr, /*include_context=*/true);
  ASSERT_TRUE(reply.contains("answer")) << reply.dump();
  EXPECT_TRUE(text::contains(reply["answer"].get<std::string>(), "5433")) << reply.dump();
  const std::string block = reply["context"];
  EXPECT_TRUE(text::contains(block, "Release notes"));
  EXPECT_EQ(reply["ctx_chars"], static_cast<int64_t>(text::cp_len(block)));
  // A busy count back at 0 and a recorded last use show that the reader was taken and released.
  EXPECT_EQ(engine_.models().servers().reader_busy.load(), 0);
  EXPECT_FALSE(std::isnan(engine_.models().servers().reader_last_use.load()));
}

TEST_F(Ask, CancelledWhenTheClientHangsUp) {
  remember("The staging database listens on port 5433");
  // The reader takes far longer than the client waits.
  env_.set("OSTREL_STUB_DELAY_MS", "60000");
  // The flag is set from another thread after 300 ms, while ask waits on the reader.
  std::atomic<bool> cancel{false};
  std::thread client([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  const double start = timeutil::monotonic();
  Json reply = ask({}, &cancel);
  client.join();
  EXPECT_EQ(reply, (Json{{"error", "cancelled"}}));
  EXPECT_LT(timeutil::monotonic() - start, 30.0);  // well before the reader's 60 s reply
  // Cancellation must still release the reader.
  EXPECT_EQ(engine_.models().servers().reader_busy.load(), 0);
}

TEST_F(Ask, RepliesWhenNoAnswerCanBeGiven) {
  // Nothing stored: no reader is started.
  EXPECT_EQ(ask(), (Json{{"error", "no-context"}, {"hint", "memory is empty for this project"}}));
  // Neither the empty-memory reply nor the cancel below spawns a process.
  EXPECT_TRUE(genclient::spawned_procs().empty());

  remember("The staging database listens on port 5433");
  std::atomic<bool> already{true};
  // A flag already set cancels before any reader starts.
  EXPECT_EQ(ask({}, &already), (Json{{"error", "cancelled"}}));
  EXPECT_TRUE(genclient::spawned_procs().empty());

  // A supplied completion: no reader, whitespace is an empty answer, none too.
  std::string prompt_seen;
  // A supplied completion replaces the reader, and the prompt it gets must carry the question
  // after QUESTION: .
  Json blank = ask([&](const std::string& p) {
    prompt_seen = p;
    return std::optional<std::string>(" \n ");
  });
  EXPECT_EQ(blank["answer"], "");
  EXPECT_GT(blank["ctx_chars"].get<int64_t>(), 0);
  EXPECT_TRUE(text::contains(prompt_seen, "QUESTION: " + question_));
  // A completion that returns nothing also gives an empty answer, not an error.
  EXPECT_EQ(ask([](const std::string&) { return std::optional<std::string>(); })["answer"], "");
  EXPECT_TRUE(genclient::spawned_procs().empty());

  // No reader server: the hint says what is missing and where the file goes (setup
  // fetches no reader, so it never sends the user there).
  env_.set("OSTREL_LLM_BIN", "no-such-llm-server");
  // With a program name not on PATH, the hint names the program and the variable that set it.
  EXPECT_EQ(ask()["hint"], "the reader model " + testing::tiny_model() +
                               " needs a model-server program: model-server program "
                               "\"no-such-llm-server\" (OSTREL_LLM_BIN) not found on PATH "
                               "(OSTREL_LLM_URL serves the extractor only)");
  env_.unset("OSTREL_LLM_BIN");
  // With OSTREL_LLM_BIN unset, the error is reader-model-missing and the hint says which variable
  // to set.
  EXPECT_EQ(ask(), (Json{{"error", "reader-model-missing"},
                         {"hint", "the reader model " + testing::tiny_model() +
                                      " needs a model-server program: set OSTREL_LLM_BIN "
                                      "(OSTREL_LLM_URL serves the extractor only)"}}));
  env_.set("OSTREL_LLM_BIN", testing::stub_program());
  // place is the file the hint points to under the models directory.
  const std::string place = root_.file("models") + "/reader/model.gguf";
  struct Case {
    const char* reader_gguf;  // nullptr: unset
    std::string hint_start;
  } cases[] = {
      {nullptr, "no reader model: put a GGUF model file at " + place},
      {"/nonexistent/reader.gguf",
       "no reader model at /nonexistent/reader.gguf "
       "(OSTREL_READER_GGUF): put a GGUF model file at " +
           place},
  };
  // With the reader file unset or missing, the hint gives place and the variable to set.
  for (const Case& c : cases) {
    if (c.reader_gguf) {
      env_.set("OSTREL_READER_GGUF", c.reader_gguf);
    } else {
      env_.unset("OSTREL_READER_GGUF");
    }
    const std::string hint = ask()["hint"].get<std::string>();
    EXPECT_TRUE(hint.starts_with(c.hint_start)) << hint;
    EXPECT_TRUE(hint.ends_with(", or set OSTREL_READER_GGUF to one")) << hint;
  }
  // None of these error paths starts a process.
  EXPECT_TRUE(genclient::spawned_procs().empty());
}

TEST_F(Ask, FailedCompletionIsAnErrorNotAnEmptyAnswer) {
  remember("The staging database listens on port 5433");
  // The reader server answers every completion with a server error.
  testing::write_all(root_.file("canned.jsonl"),
                     R"({"path": "/v1/chat/completions", "status": 500, "body": "overloaded"})"
                     "\n");
  // The canned file makes the server answer that path with status 500 and body overloaded.
  env_.set("OSTREL_STUB_CANNED", root_.file("canned.jsonl"));
  ::testing::internal::CaptureStderr();
  // stderr is captured around ask to check what is logged.
  Json reply = ask();
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The server's own word travels with the failure, to the reply and to the log.
  EXPECT_EQ(reply,
            (Json{{"error", "reader-http-status"},
                  {"hint", "the reader model server answered with HTTP status 500: overloaded"}}));
  EXPECT_NE(log.find("HTTP status 500: overloaded"), std::string::npos) << log;
  EXPECT_EQ(engine_.models().servers().reader_busy.load(), 0);

  // Each failure kind maps to its own error code. The seam replaces the reader call, so no server
  // is asked.
  struct Case {
    genclient::CompletionFailure failure;
    const char* error;
  } cases[] = {
      {genclient::CompletionFailure::kTimeout, "reader-timeout"},
      {genclient::CompletionFailure::kConnection, "reader-connection-failed"},
      {genclient::CompletionFailure::kBadReply, "reader-unreadable-reply"},
      {genclient::CompletionFailure::kCancelled, "cancelled"},
  };
  for (const Case& c : cases) {
    // The lambda holds c by reference, which holds because ask runs within the same iteration.
    engine_.seams.reader_completion = [&](std::string_view, std::string_view, double timeout, int,
                                          const std::atomic<bool>*) {
      // ask must give the reader 600 seconds.
      EXPECT_EQ(timeout, 600.0);
      genclient::Completion done;
      done.failure = c.failure;
      return done;
    };
    EXPECT_EQ(ask()["error"], c.error);
  }
}

// A question of a million characters over a deep block: every retrieval pass gets the
// question's head, and the prompt with room for the answer fits the reader's context,
// the question's head and the block's start in it.
TEST_F(Ask, AHugeQuestionIsAskedByAHeadThatFitsTheReader) {
  // The head grows by numbered tokens until it passes a million bytes, far beyond the reader's
  // context.
  std::string head = question_ + " ";
  while (head.size() < 1000000) head += "fn_" + std::to_string(head.size()) + " ";
  question_ = head;
  size_t asked_chars = 0;
  engine_.seams.retrieve_iter =
      [&](const std::string&, const std::string&, const std::string& query, std::optional<int>,
          const DateTimeOpt&, const std::optional<std::string>&, int, bool) {
        // Keeps the longest query any retrieval pass received, in code points.
        asked_chars = std::max(asked_chars, text::cp_len(query));
        std::string block;
        // About 300000 bytes of memories, also more than the prompt can hold.
        for (int i = 0; block.size() < 300000; ++i) {
          block += "- memory " + std::to_string(i) + ": the staging database listens on 5433\n";
        }
        return block;
      };
  std::string prompt;
  const Json reply = ask([&](const std::string& p) {
    prompt = p;
    return std::optional<std::string>("5433");
  });
  EXPECT_EQ(reply["answer"], "5433") << reply.dump();
  // Every pass saw the question cut to ASK_QUESTION_CHARS.
  EXPECT_EQ(asked_chars, ASK_QUESTION_CHARS);
  // The prompt's length in code points plus the 800 kept for the answer must fit within
  // READER_CTX_TOKENS.
  EXPECT_LE(text::cp_len(prompt) + 800, READER_CTX_TOKENS);
  // The question is ASCII, so its first 2000 bytes are its first 2000 characters.
  EXPECT_TRUE(text::contains(prompt, "QUESTION: " + question_.substr(0, 2000)));
  EXPECT_TRUE(text::contains(prompt, "- memory 0: the staging database"));
}

}  // namespace
}  // namespace ostrel::engine
