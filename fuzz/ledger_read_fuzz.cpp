// The event ledger reader: a ledger read as it grows in three pieces (torn lines
// included) shows what one full read of the final file shows, and compacting the file
// changes nothing a reader sees.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "fuzz_support.hpp"
#include "ledger/eventbook.hpp"

using namespace ostrel;

namespace {

enum class Steps { kShow, kHide };

// Everything a reader can see. Records carried over from an earlier read may number
// their steps differently from a full read, so those compare without steps.
std::string render(const eventbook::LedgerView& v, Steps steps) {
  auto line = [&](const eventbook::Record* r) {
    if (steps == Steps::kShow) return json::dumps(r->json()) + "\n";
    Json rec = r->json();
    rec.erase("step");
    return json::dumps(rec) + "\n";
  };
  std::string out = json::dumps(*v.coverage) + "\n";
  for (const eventbook::Record* r : v.all) out += line(r);
  out += "durable:\n";
  for (const eventbook::Record* r : v.durable) out += line(r);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t cut1 = in.ConsumeIntegral<uint16_t>();
  const size_t cut2 = in.ConsumeIntegral<uint16_t>();
  const std::string text = in.ConsumeRemainingBytesAsString();

  const std::string mem_dir = fuzz::fresh_dir("ledger");
  const std::string path = eventbook::ledger_path(mem_dir);
  eventbook::clear_ledger_memo();
  fuzz::grow_in_pieces(path, text, cut1, cut2, [&] { eventbook::parsed_ledger(path); });
  const std::string grown = render(*eventbook::parsed_ledger(path), Steps::kHide);

  eventbook::clear_ledger_memo();
  auto full = eventbook::parsed_ledger(path);
  fuzz::check(grown == render(*full, Steps::kHide), "incremental read differs from full read",
              grown + "---\n" + render(*full, Steps::kHide));

  const std::string before = render(*full, Steps::kShow);
  eventbook::rewrite_ledger(mem_dir);
  eventbook::clear_ledger_memo();
  const std::string after = render(*eventbook::parsed_ledger(path), Steps::kShow);
  fuzz::check(before == after, "compaction changed the ledger's records", before + "---\n" + after);
  return 0;
}
