// Model replies: the array and candidate parsers, the example guard, and the two readers
// of an embeddings reply, which must agree to the bit whenever the quick one answers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "fuzz_support.hpp"
#include "models/genclient.hpp"
#include "prompts/wording.hpp"

using namespace ostrel;

namespace {

bool same_vectors(const std::vector<std::vector<double>>& a,
                  const std::vector<std::vector<double>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!fuzz::same_bits<double>(std::span(a[i]), std::span(b[i]))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view reply(reinterpret_cast<const char*>(data), size);

  Json items = wording::parse_json_array(reply);
  fuzz::check(items.is_array(), "parse_json_array gave no array");
  Json candidates = wording::parse_candidates(reply);
  // Items with no candidate among them are no answer; one candidate is.
  if (!candidates.empty()) {
    fuzz::check(!wording::parse_failed(reply), "candidates found yet parse failed");
  }
  fuzz::check(candidates.is_array() && candidates.size() <= items.size(),
              "more candidates than array items");
  for (const Json& c : candidates) {
    const Json* text = json::find(c, "text");
    fuzz::check(text && text->is_string(), "a candidate without text", json::dumps(c));
    (void)wording::example_like(text->get_ref<const std::string&>());
  }
  (void)wording::repair_json_array(reply);
  (void)wording::content_tokens(reply);

  if (auto quick = genclient::scan_embeddings(reply)) {
    std::optional<Json> tree = json::loads(reply);
    fuzz::check(tree.has_value(), "quick embeddings reader took text that is no JSON");
    auto full = genclient::embeddings_from_json(*tree);
    fuzz::check(full && same_vectors(*quick, *full), "the two embeddings readers disagree");
  }
  return 0;
}
