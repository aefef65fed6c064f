// Question answering over a workspace's memories with the reader model.
#include "core/text.hpp"
#include "engine/ingest.hpp"
#include "prompts/inquire.hpp"
#include "prompts/wording.hpp"

namespace ostrel::engine {

namespace {

constexpr double kReaderTimeoutSec = 600.0;
constexpr int kAskMaxHops = 3;

bool is_set(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

Json cancelled() { return Json{{"error", "cancelled"}}; }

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
  const std::string block = seams.retrieve_iter
                                ? seams.retrieve_iter(ws, root, question, budget, std::nullopt,
                                                      std::string("reader"), kAskMaxHops, true)
                                : std::string();
  if (is_set(cancel)) return cancelled();
  if (block.empty()) {
    return Json{{"error", "no-context"}, {"hint", "memory is empty for this project"}};
  }
  const std::string prompt = wording::build_prompt(
      block, question, framing.empty() ? wording::default_framing() : framing);
  if (complete) return answered(complete(prompt), block, include_context);

  const std::optional<std::string> url = reader_url();
  if (!url) {
    std::string path = inquire::reader_gguf();
    if (path.empty()) path = "<models-root>/reader/model.gguf";
    return Json{{"error", "reader-model-missing"},
                {"hint", "no reader model at " + path +
                             " — set OSTREL_READER_GGUF or run ostrel-memory setup"}};
  }
  if (is_set(cancel)) return cancelled();
  std::optional<std::string> answer;
  {
    ReaderUse busy(*this);
    answer = seams.llm_complete(*url, prompt, kReaderTimeoutSec, max_tokens, cancel);
  }
  if (!answer) {
    // A failed answer is an error, never an empty answer the client would show.
    if (is_set(cancel)) return cancelled();
    return Json{{"error", "reader-failed"},
                {"hint", "the reader model gave no answer (failed or timed out)"}};
  }
  return answered(answer, block, include_context);
}

}  // namespace ostrel::engine
