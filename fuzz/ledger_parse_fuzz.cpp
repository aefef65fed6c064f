// Ledger events from transcript text: parsing never fails on any text, whole or in
// pieces, and every event it finds is in the ledger after the text is ingested.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "core/json.hpp"
#include "fuzz_support.hpp"
#include "ledger/eventbook.hpp"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool backfill = in.ConsumeBool();
  size_t cut = in.ConsumeIntegral<uint16_t>();
  const std::string text = in.ConsumeRemainingBytesAsString();
  const std::string mem_dir = fuzz::fresh_dir("parse") + "/.ostrel/memory";
  const std::string root = fuzz::scratch().file("parse");

  const std::vector<Json> events = eventbook::parse_events(text, backfill, root);

  // Pieces split at a line end, as ingest_file feeds them.
  cut = text.find('\n', std::min(cut, text.size()));
  cut = cut == std::string::npos ? text.size() : cut + 1;
  eventbook::ParseCarry carry;
  eventbook::parse_events(std::string_view(text).substr(0, cut), backfill, root, &carry);
  eventbook::parse_events(std::string_view(text).substr(cut), backfill, root, &carry);

  eventbook::ingest_raw(mem_dir, text, backfill);
  eventbook::clear_ledger_memo();
  auto view = eventbook::parsed_ledger(eventbook::ledger_path(mem_dir));
  std::set<std::string> stored;
  for (const eventbook::Record* r : view->all) stored.insert(json::get_str(r->json(), "tid"));
  for (const Json& e : events) {
    const Json* tid = json::find(e, "tid");
    if (!tid || !tid->is_string() || tid->get_ref<const std::string&>().empty()) continue;
    fuzz::check(stored.count(tid->get<std::string>()) == 1, "an event is missing from the ledger",
                json::dumps(e));
  }
  return 0;
}
