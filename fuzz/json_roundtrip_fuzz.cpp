// JSON text: whatever loads accepts, dumps writes in a form that loads reads back to
// the same text, in both ASCII modes; the Python-style printers never fail; items_text
// finds the elements of exactly the arrays loads reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<Json> v = json::loads(text);
  std::vector<std::string_view> items;
  const bool array = v && v->is_array();
  fuzz::check(json::items_text(text, &items) == array, "items_text and loads disagree");
  for (size_t i = 0; array && i < items.size(); ++i) {
    const std::optional<Json> item = json::loads(items[i]);
    fuzz::check(i < v->size() && item && json::dumps(*item) == json::dumps((*v)[i]),
                "an element's text is not the element", std::string(items[i]));
  }
  fuzz::check(!array || items.size() == v->size(), "items_text missed elements");
  if (!v) return 0;
  // loads keeps bytes that are not UTF-8 and dumps writes each as U+FFFD, so keys that
  // differ only there are written alike and merge when read back: start from the text
  // dumps wrote for such a value.
  if (!text::is_valid_utf8(text)) v = json::loads(json::dumps(*v));
  fuzz::check(v.has_value(), "dumps wrote text that loads refuses");
  for (json::Ascii mode : {json::Ascii::kKeep, json::Ascii::kEscape}) {
    std::string once = json::dumps(*v, mode);
    std::optional<Json> back = json::loads(once);
    fuzz::check(back.has_value(), "dumps wrote text that loads refuses", once);
    // Text, not values: NaN never equals itself.
    std::string twice = json::dumps(*back, mode);
    fuzz::check(twice == once, "dumps(loads(dumps(v))) != dumps(v)", once + "\n" + twice);
  }
  (void)json::py_str(*v);
  (void)json::py_repr(*v);
  (void)json::truthy(*v);
  return 0;
}
