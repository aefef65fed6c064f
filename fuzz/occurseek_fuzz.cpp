// The event vector index over any file: loading never fails, ranking stays within the
// events given, and a vector appended to the file is there on the next load, beside
// every vector that was there before.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/json.hpp"
#include "fuzz_support.hpp"
#include "stores/occurseek.hpp"

using namespace ostrel;
using occurseek::EventIndex;

namespace {

bool same_vector(const EventIndex& a, const EventIndex& b, const std::string& sig) {
  return fuzz::same_bits(a.find(sig), b.find(sig));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = fuzz::fresh_dir("occur");
  fuzz::append_bytes(occurseek::index_path(dir),
                     std::string_view(reinterpret_cast<const char*>(data), size));

  const Json event = {{"ev", "command"}, {"cmd", "make fuzz-event"}, {"step", 1}};
  auto embed = [](const std::vector<std::string>& texts) {
    return std::optional(std::vector<std::vector<double>>(texts.size(), {0.5, -2.0}));
  };
  auto passage = [](const std::string& t) { return t; };
  const EventIndex first = occurseek::ensure_index(dir, {event}, embed, passage);
  const EventIndex again = occurseek::ensure_index(dir, {}, nullptr, nullptr);

  fuzz::check(first.find(occurseek::sig(event)).has_value(), "the new event has no vector");
  for (const auto& [sig, row] : first.rows) {
    fuzz::check(row.offset + row.len <= first.values.size(), "a row outside the values", sig);
    fuzz::check(same_vector(first, again, sig), "a vector changed or vanished on reload", sig);
  }
  fuzz::check(again.size() == first.size(), "the reload found other vectors");

  std::vector<std::string> sigs;
  for (const auto& [sig, row] : again.rows) sigs.push_back(sig);
  const auto q = again.find(occurseek::sig(event));
  if (q) {
    for (size_t i : occurseek::semantic_events(sigs, *q, again))
      fuzz::check(i < sigs.size(), "a ranked index outside the events");
  }
  return 0;
}
