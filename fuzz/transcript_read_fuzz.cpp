// Both transcript readers: messages are well formed, in file order, and a reader
// resumed at the end offset of any message yields exactly the messages after it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "transcripts/catchup.hpp"

using namespace ostrel;
using catchup::TranscriptFormat;
using catchup::TranscriptMessage;

namespace {

std::vector<TranscriptMessage> read_all(const std::string& path, int64_t from,
                                        TranscriptFormat format) {
  std::vector<TranscriptMessage> out;
  catchup::MessageReader reader(path, from, format);
  while (std::optional<TranscriptMessage> m = reader.next()) out.push_back(std::move(*m));
  return out;
}

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::fresh_dir("transcript") + "/t.jsonl";
  fuzz::append_bytes(path, std::string_view(reinterpret_cast<const char*>(data), size));
  for (TranscriptFormat format : {TranscriptFormat::kClaude, TranscriptFormat::kCodex}) {
    const std::vector<TranscriptMessage> all = read_all(path, 0, format);
    int64_t prev = 0;
    for (const TranscriptMessage& m : all) {
      fuzz::check(m.role == "user" || m.role == "assistant", "unknown role", m.role);
      fuzz::check(!m.text.empty() && !blank(m.text.front()) && !blank(m.text.back()),
                  "message text empty or not stripped", m.text);
      // A complete last line without its line end is read too (no later bytes can
      // turn it into another message), its offset then being the end of the file.
      fuzz::check(
          m.end_offset > prev && m.end_offset <= static_cast<int64_t>(size) &&
              (data[m.end_offset - 1] == '\n' || m.end_offset == static_cast<int64_t>(size)),
          "end offset not at the end of a later line");
      prev = m.end_offset;
    }
    for (size_t i = 0; i < all.size() && i < 4; ++i) {
      const std::vector<TranscriptMessage> rest = read_all(path, all[i].end_offset, format);
      const std::vector<TranscriptMessage> want(all.begin() + i + 1, all.end());
      if (format == TranscriptFormat::kClaude) {
        fuzz::check(rest == want, "a resumed read differs from the rest of a full read");
        continue;
      }
      // Codex user words written twice before a reply are read once; a read resumed
      // between the two copies has not seen the first, so it may hold the second too.
      size_t matched = 0;
      for (const TranscriptMessage& m : rest) {
        if (matched < want.size() && m == want[matched]) ++matched;
      }
      fuzz::check(matched == want.size(), "a resumed read lost what a full read holds");
    }
  }
  return 0;
}
