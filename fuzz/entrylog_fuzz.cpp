// The entry store: an entry log loaded as it grows in three pieces (torn lines
// included) gives the entries of one whole load of the final file.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "core/timeutil.hpp"
#include "fuzz_support.hpp"
#include "stores/entrylog.hpp"

using namespace ostrel;

namespace {

// A retirement record without a time retires its entry as of the load, so a valid_to
// stamped between since and until reads as "now".
std::string render(const entrylog::Entries& entries, const std::string& since,
                   const std::string& until) {
  std::string out;
  for (const entrylog::EntryPtr& e : *entries) {
    const Json* to = json::find(e->json(), "valid_to");
    if (to && to->is_string() && *to >= since && *to <= until) {
      Json copy = e->json();
      copy["valid_to"] = "now";
      out += json::dumps(copy) + "\n";
    } else {
      out += json::dumps(e->json()) + "\n";
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t cut1 = in.ConsumeIntegral<uint16_t>();
  const size_t cut2 = in.ConsumeIntegral<uint16_t>();
  const std::string uses = in.ConsumeRandomLengthString(256);
  const std::string log = in.ConsumeRemainingBytesAsString();

  const std::string since = timeutil::now_iso();
  const std::string dir = fuzz::fresh_dir("entries");
  const std::string path = entrylog::jsonl_path(dir);
  fuzz::append_bytes(entrylog::uses_path(dir), uses);
  entrylog::clear_memo();
  fuzz::grow_in_pieces(path, log, cut1, cut2, [&] { entrylog::load_entries(path); });
  const entrylog::Entries grown_entries = entrylog::load_entries(path);
  entrylog::clear_memo();
  const entrylog::Entries whole_entries = entrylog::load_entries(path);
  const std::string until = timeutil::now_iso();
  const std::string grown = render(grown_entries, since, until);
  const std::string whole = render(whole_entries, since, until);
  fuzz::check(grown == whole, "incremental load differs from whole load", grown + "---\n" + whole);
  return 0;
}
