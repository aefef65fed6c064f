// Question answering over a workspace's memories with the reader model.
#include <algorithm>

#include "core/diag.hpp"
#include "core/env.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "engine/constants.hpp"
#include "engine/memory_engine.hpp"
#include "models/inquire.hpp"
#include "prompts/wording.hpp"

namespace ostrel::engine {

namespace {

constexpr double kReaderTimeoutSec = 600.0;
constexpr int kAskMaxHops = 3;

bool is_set(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

Json cancelled() { return Json{{"error", "cancelled"}}; }

// {"error": "reader-<why>", "hint": ...} for a completion that gave no text; the hint
// also goes to the log, with what the server said.
Json failed(const genclient::Completion& c) {
  const std::string why = genclient::describe_failure(c, "the reader model server");
  diag(why);
  return Json{{"error", "reader-" + text::replace(genclient::failure_code(c.failure), "_", "-")},
              {"hint", why}};
}

// Why no reader server runs, and what the user does about it. The setup command never
// fetches the reader, and OSTREL_LLM_URL names the extractor's server only. not_started:
// why the last start failed, when one was tried.
std::string reader_missing_hint(const std::string& not_started) {
  const std::string path = inquire::reader_gguf();
  if (path.empty()) return "no reader model: " + inquire::reader_advice();
  if (!pathx::exists(path)) {
    return "no reader model at " + path + " (OSTREL_READER_GGUF): " + inquire::reader_advice();
  }
  const genclient::LlmProgram program = genclient::llm_program();
  if (program.path.empty()) {
    return "the reader model " + path + " needs a model-server program: " +
           (env::is_set("OSTREL_LLM_BIN") ? program.missing : "set OSTREL_LLM_BIN") +
           " (OSTREL_LLM_URL serves the extractor only)";
  }
  if (!not_started.empty()) return not_started;
  return "the reader model server for " + path +
         " did not start (too little free memory, or see the memory server's log)";
}

// The prompt for the reader: the block cut so that the whole prompt and the answer fit
// its context.
std::string reader_prompt(std::string_view block, std::string_view question,
                          std::string_view framing, int max_tokens) {
  constexpr size_t kSlack = 512;  // the chat template's own tokens, and rounding
  const size_t around = text::cp_len(framing) + text::cp_len(question) +
                        text::cp_len(wording::ANSWER_RULES) + kSlack +
                        static_cast<size_t>(std::max(max_tokens, 0));
  const size_t room = around < READER_CTX_TOKENS ? READER_CTX_TOKENS - around : 0;
  return wording::build_prompt(text::cp_head(block, room), question, framing);
}

Json answered(const std::optional<std::string>& answer, const std::string& block,
              bool include_context) {
  Json reply = {{"answer", answer ? std::string(text::strip(*answer)) : std::string()},
                {"ctx_chars", static_cast<int64_t>(text::cp_len(block))}};
  if (include_context) reply["context"] = block;
  return reply;
}

}  // namespace

Json MemoryEngine::ask(const std::string& ws, const std::string& root, const std::string& question,
                       int budget, const AnswerFn& complete, const std::string& framing,
                       int max_tokens, bool include_context, const std::atomic<bool>* cancel) {
  // Every retrieval pass and the model read the question's head: a huge one costs no
  // more, and the reader's context holds it beside the memories.
  const std::string q(text::cp_head(question, ASK_QUESTION_CHARS));
  const std::string block = seams.retrieve_iter
                                ? seams.retrieve_iter(ws, root, q, budget, std::nullopt,
                                                      std::string("reader"), kAskMaxHops, true)
                                : std::string();
  if (is_set(cancel)) return cancelled();
  if (block.empty()) {
    return Json{{"error", "no-context"}, {"hint", "memory is empty for this project"}};
  }
  const std::string prompt =
      reader_prompt(block, q, framing.empty() ? wording::default_framing() : framing, max_tokens);
  if (complete) return answered(complete(prompt), block, include_context);

  const std::optional<std::string> url = models_.reader_url();
  if (!url) {
    return Json{{"error", "reader-model-missing"},
                {"hint", reader_missing_hint(models_.unavailable_reason("reader"))}};
  }
  if (is_set(cancel)) return cancelled();
  genclient::Completion done;
  {
    ModelServers::ReaderUse busy(models_);
    done = seams.reader_completion(*url, prompt, kReaderTimeoutSec, max_tokens, cancel);
  }
  if (!done.content) {
    // A failed answer is an error the client can tell apart, never an empty answer.
    if (done.failure == genclient::CompletionFailure::kCancelled || is_set(cancel)) {
      return cancelled();
    }
    return failed(done);
  }
  const std::optional<std::string>& answer = done.content;
  return answered(answer, block, include_context);
}

}  // namespace ostrel::engine
