// The stand-in local model server: deterministic replies for embeddings, rerank and
// chat completions, shared by the server's request handlers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::llmstub {

inline constexpr int kDefaultEmbedDim = 384;

// FNV-1a of tag, a separator byte and s: the stub's one hash (features, reply ids).
uint64_t hash_text(std::string_view tag, std::string_view s);

// Lower-cased word tokens: runs of ASCII letters and digits, and of non-ASCII bytes
// (so UTF-8 words stay whole); everything else separates.
std::vector<std::string> words(std::string_view text);

// Hashed word, word-bigram and character-trigram features, L2-normalised. The query
// instruction prefix of the client is dropped first, so a query and a passage with the
// same words get the same vector. Never the zero vector.
std::vector<float> embed(std::string_view text, int dim);

// Lexical overlap of a document with a query, as a logit in about [-8, 8]: documents
// sharing no word with the query score below -5.
double rerank_logit(std::string_view query, std::string_view document);

// The assistant's reply to one chat prompt: the prompt shape its instruction names
// (extraction, reconciliation, insight synthesis, core rewrite, deep recall, outcome
// feedback, question answering) decides its form, whatever the material after the
// instruction quotes; anything else gets a short plain answer.
std::string chat_reply(std::string_view prompt);

}  // namespace ostrel::llmstub
