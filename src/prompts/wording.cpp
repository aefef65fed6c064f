// Capture domain and the reader prompt.
#include "prompts/wording.hpp"

#include "core/env.hpp"
#include "core/text.hpp"

namespace ostrel::wording {
namespace {

// True only when OSTREL_EXTRACT_DOMAIN is set and, stripped and lower-cased, equals
// "conversational". For example, " Conversational\n" counts but "conversation" does not.
bool conversational_domain() {
  std::optional<std::string> v = env::get("OSTREL_EXTRACT_DOMAIN");
  return v && text::lower(text::strip(*v)) == "conversational";
}

}  // namespace

std::string capture_domain() { return conversational_domain() ? "conversational" : "dev"; }

std::string default_framing() {
  return conversational_domain() ? CONVERSATIONAL_FRAMING : PROJECT_FRAMING;
}

std::string build_prompt(std::string_view context, std::string_view question,
                         std::string_view framing) {
  std::string out;
  // The extra 32 covers the fixed separators, which add up to 24 bytes: "\n\n" (2), "\n\nQUESTION:
  // " (12), "\n\n" (2) and "\nANSWER:" (8). So the appends below never reallocate.
  out.reserve(framing.size() + context.size() + question.size() + ANSWER_RULES.size() + 32);
  out.append(framing);
  out.append("\n\n");
  out.append(context);
  out.append("\n\nQUESTION: ");
  out.append(question);
  out.append("\n\n");
  out.append(ANSWER_RULES);
  out.append("\nANSWER:");
  return out;
}

}  // namespace ostrel::wording
