// The Codex part cutter over any lines: the parts hold every line once, in order, each
// part within the bound unless a line alone is longer (then cut at code points into full
// parts), no part closed while the next line would still fit, and each part's cursor at
// the first record it does not hold whole.
//
// Input: one byte of bound (0 for the real one, else that many code points, so that
// small inputs reach every path), then records of one line each: two bytes of repeat
// count (big-endian, 0 as 1), one byte of body length, then the body, repeated that many
// times. Body bytes map to code points of one to four UTF-8 bytes, so lines are valid
// UTF-8 as rendered records are, and a few bytes make a line past the real bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codex/hostlinks_internal.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"

using namespace ostrel;
using hostlinks::kPartChars;
using hostlinks::Part;
using hostlinks::PartLine;

namespace {

// Bytes of all lines together under the real bound: parts of four-byte code points, and
// more of one-byte ones. A small bound gets as many parts from far fewer.
constexpr size_t kMaxBytes = size_t{512} << 10;
constexpr size_t kPartsPerInput = 32;

// ASCII as it is (line ends inside a line included: a message may hold them), then
// code points of two, three and four bytes.
char32_t cp_of(uint8_t b) {
  if (b < 0x80) return b;
  if (b < 0xC0) return 0xA0 + (b - 0x80);
  if (b < 0xE0) return 0x4E00 + (b - 0xC0);
  return 0x1F600 + (b - 0xE0);
}

// The lines the input describes, with the offsets of records of their size each ended by
// one byte; *end is the offset past the last. Rendered lines are never empty.
std::vector<PartLine> lines_of(std::string_view in, size_t max_bytes, int64_t* end) {
  std::vector<PartLine> out;
  size_t total = 0;
  int64_t at = 0;
  while (in.size() >= 3 && total < max_bytes) {
    const auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<uint8_t>(in[i])); };
    const size_t repeat = std::max<size_t>(1, byte(0) * 256 + byte(1));
    const std::string_view rec = in.substr(3, byte(2));
    in.remove_prefix(3 + rec.size());
    std::string body;
    for (char c : rec) text::append_cp(&body, cp_of(static_cast<uint8_t>(c)));
    if (body.empty()) body = "x";
    std::string text;
    for (size_t i = 0; i < repeat && total + text.size() < max_bytes; ++i) text += body;
    total += text.size();
    const int64_t size = static_cast<int64_t>(text.size());
    out.push_back({std::move(text), at});
    at += size + 1;
  }
  *end = at;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t bound = data[0] == 0 ? kPartChars : data[0];
  int64_t end = 0;
  const std::vector<PartLine> lines =
      lines_of(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1),
               std::min(kMaxBytes, bound * 4 * kPartsPerInput), &end);
  const std::vector<Part> parts = hostlinks::cut_parts(lines, end, bound);
  fuzz::check(lines.empty() == parts.empty(), "parts without lines, or lines without parts");
  for (const Part& p : parts) {
    fuzz::check(text::cp_len(p.transcript) <= bound, "a part past the bound");
  }

  // Walks the parts line by line: (p, o) is where the next byte must stand.
  size_t p = 0, o = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = lines[i].text;
    const size_t len = text::cp_len(t);
    const std::string detail = "line " + std::to_string(i);
    if (o == parts[p].transcript.size() && o > 0) {
      // The part closed before this line: only because the line would not fit in it.
      fuzz::check(p + 1 < parts.size(), "a line lost after the last part", detail);
      fuzz::check(text::cp_len(parts[p].transcript) + 1 + len > bound,
                  "a part closed while the next line would still fit", detail);
      fuzz::check(parts[p].resume == lines[i].from, "a cursor past a line not sent", detail);
      ++p;
      o = 0;
    } else if (o > 0) {
      fuzz::check(parts[p].transcript[o] == '\n', "lines of one part not joined by a line end",
                  detail);
      ++o;
    }
    while (true) {
      const std::string& part = parts[p].transcript;
      const size_t n = std::min(t.size(), part.size() - o);
      fuzz::check(part.compare(o, n, t.substr(0, n)) == 0, "a line changed in its part", detail);
      o += n;
      t.remove_prefix(n);
      if (t.empty()) break;
      // A piece of a line longer than a part fills its part, which it began.
      fuzz::check(len > bound, "a line that fits a part was cut", detail);
      fuzz::check(o == n && text::cp_len(part) == bound, "a piece that is no full part", detail);
      fuzz::check(parts[p].resume == lines[i].from, "a cursor past a line cut in pieces", detail);
      fuzz::check(p + 1 < parts.size(), "the rest of a line lost", detail);
      ++p;
      o = 0;
    }
  }
  if (!parts.empty()) {
    fuzz::check(p + 1 == parts.size(), "a part past the last line");
    fuzz::check(o == parts[p].transcript.size(), "text after the last line");
    fuzz::check(parts[p].resume == end, "the last part's cursor short of the end read");
  }
  return 0;
}
