// Embeddings from hashed n-grams and rerank scores from word overlap.
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_set>

#include "stub.hpp"

namespace ostrel::llmstub {

namespace {

// Separator in an instructed input; the query text starts right after it, so its length is
// skipped.
constexpr std::string_view kQueryMark = "\nQuery: ";

// Words too common to say anything about a text's topic.
const std::unordered_set<std::string>& stopwords() {
  static const std::unordered_set<std::string> kWords = {
      "a",   "an",   "the",  "and",   "or",    "of",     "to",    "in",    "on",    "at",
      "for", "by",   "with", "is",    "are",   "was",    "were",  "be",    "been",  "it",
      "its", "this", "that", "these", "those", "as",     "from",  "we",    "i",     "you",
      "our", "my",   "your", "do",    "does",  "did",    "not",   "no",    "so",    "but",
      "if",  "then", "what", "which", "who",   "how",    "when",  "where", "why",   "there",
      "has", "have", "had",  "will",  "can",   "should", "would", "could", "about", "into"};
  return kWords;
}

// Feature hashing: the slot is the hash modulo the vector size (so v must not be empty), and the
// top bit picks the sign, so colliding features tend to cancel rather than pile up.
void add_feature(std::vector<float>* v, std::string_view tag, std::string_view s, float weight) {
  uint64_t h = hash_text(tag, s);
  size_t idx = static_cast<size_t>(h % v->size());
  (*v)[idx] += ((h >> 63) ? -weight : weight);
}

// The client puts an instruction before search queries; the text after it is the query.
std::string_view without_instruction(std::string_view text) {
  // Prefix test only: text that does not start with "Instruct:", or has no query mark, is returned
  // whole.
  if (text.rfind("Instruct:", 0) != 0) return text;
  size_t at = text.find(kQueryMark);
  return at == std::string_view::npos ? text : text.substr(at + kQueryMark.size());
}

std::vector<std::string> content_words(std::string_view text) {
  std::vector<std::string> out;
  for (std::string& w : words(text)) {
    if (!stopwords().count(w)) out.push_back(std::move(w));
  }
  return out;
}

std::set<std::string> trigrams(const std::vector<std::string>& ws) {
  std::set<std::string> out;
  for (const std::string& w : ws) {
    // Padding marks word edges, so "cat" gives "#ca", "cat" and "at#". The set drops repeats
    // across words.
    std::string padded = "#" + w + "#";
    for (size_t i = 0; i + 3 <= padded.size(); ++i) out.insert(padded.substr(i, 3));
  }
  return out;
}

}  // namespace

uint64_t hash_text(std::string_view tag, std::string_view s) {
  // FNV-1a 64-bit offset basis and prime.
  uint64_t h = 1469598103934665603ull;
  for (char c : tag) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  // A separator byte between tag and text keeps ("ab", "c") and ("a", "bc") from hashing alike.
  h = (h ^ 0xffu) * 1099511628211ull;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Bytes of 0x80 and above stay in the word, so UTF-8 letters are not split. Only ASCII
    // capitals are lowercased, and any other byte ends the word.
    if (c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      cur.push_back(ch);
    } else if (c >= 'A' && c <= 'Z') {
      cur.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::vector<float> embed(std::string_view text, int dim) {
  // A dimension of zero or less falls back to the default size.
  std::vector<float> v(static_cast<size_t>(dim > 0 ? dim : kDefaultEmbedDim), 0.0f);
  text = without_instruction(text);
  std::vector<std::string> ws = content_words(text);
  for (size_t i = 0; i < ws.size(); ++i) {
    add_feature(&v, "w", ws[i], 1.0f);
    // Adjacent pairs count half as much as single words, and trigrams a quarter, so exact words
    // dominate.
    if (i + 1 < ws.size()) add_feature(&v, "b", ws[i] + " " + ws[i + 1], 0.5f);
  }
  for (const std::string& t : trigrams(ws)) add_feature(&v, "c", t, 0.25f);
  double norm = 0;
  for (float x : v) norm += static_cast<double>(x) * x;
  if (norm == 0) {
    // No content words (empty, punctuation or stop words only): still a unit vector,
    // fixed by the raw text.
    add_feature(&v, "r", text, 1.0f);
    norm = 1.0;
  }
  // Unit length makes a dot product of two embeddings equal their cosine.
  const double inv = 1.0 / std::sqrt(norm);
  for (float& x : v) x = static_cast<float>(x * inv);
  return v;
}

double rerank_logit(std::string_view query, std::string_view document) {
  std::vector<std::string> qw = content_words(without_instruction(query));
  std::vector<std::string> dw = content_words(document);
  std::set<std::string> qs(qw.begin(), qw.end());
  std::set<std::string> ds(dw.begin(), dw.end());
  // A query with no content words gets the floor score, whatever the document.
  if (qs.empty()) return -8.0;
  size_t shared = 0;
  for (const std::string& w : qs) shared += ds.count(w);
  const double overlap = static_cast<double>(shared) / static_cast<double>(qs.size());
  std::set<std::string> qt = trigrams(qw);
  std::set<std::string> dt = trigrams(dw);
  size_t tri_shared = 0;
  for (const std::string& t : qt) tri_shared += dt.count(t);
  // Jaccard similarity of the two trigram sets: shared trigrams over distinct trigrams.
  const size_t tri_union = qt.size() + dt.size() - tri_shared;
  const double tri =
      tri_union ? static_cast<double>(tri_shared) / static_cast<double>(tri_union) : 0;
  // Both terms lie in [0, 1], so the score ranges from -8 to 8. For example, 1 of 2 query words
  // found and tri 0.3 gives -8 + 6 + 1.2 = -0.8.
  return -8.0 + 12.0 * overlap + 4.0 * tri;
}

}  // namespace ostrel::llmstub
