// The entry store: an entry log loaded as it grows in three pieces (torn lines
// included) gives the entries of one whole load of the final file.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "fuzz_support.hpp"
#include "scoring/entrylog.hpp"

using namespace ostrel;

namespace {

std::string render(const entrylog::Entries& entries) {
  std::string out;
  for (const entrylog::EntryPtr& e : *entries) out += json::dumps(*e) + "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t cut1 = in.ConsumeIntegral<uint16_t>();
  const size_t cut2 = in.ConsumeIntegral<uint16_t>();
  const std::string uses = in.ConsumeRandomLengthString(256);
  const std::string log = in.ConsumeRemainingBytesAsString();

  const std::string dir = fuzz::fresh_dir("entries");
  const std::string path = entrylog::jsonl_path(dir);
  fuzz::append_bytes(entrylog::uses_path(dir), uses);
  entrylog::clear_memo();
  fuzz::grow_in_pieces(path, log, cut1, cut2, [&] { entrylog::load_entries(path); });
  const std::string grown = render(entrylog::load_entries(path));

  entrylog::clear_memo();
  const std::string whole = render(entrylog::load_entries(path));
  fuzz::check(grown == whole, "incremental load differs from whole load", grown + "---\n" + whole);
  return 0;
}
