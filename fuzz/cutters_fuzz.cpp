// The turn-end hook's cutter: tapline::pieces over any bytes, checked against what the
// lines themselves say. The first two bytes pick the budget (50..5000, so cuts happen),
// the third the offset the bytes start at; the rest is the transcript.
//
// Pieces tile the whole lines exactly (a last line without its end only when it is
// whole JSON); each piece's text is the slimmed conversation records of its span, in
// order; a text is within the budget unless it is one record; only the last text may
// be empty; and a piece is cut where one of its calls still waits for its result only
// when no cut without one fits the budget.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "hooks/tapline.hpp"

using namespace ostrel;
using std::string;

namespace {

struct Line {
  int64_t at = 0;  // offset of its first byte
  bool record = false;
  // The record as a piece carries it: slimmed, with its "\n". A line that is not UTF-8
  // may be slimmed before or after its lossy decoding (the server decodes either).
  string lossy_sent;
  string raw_sent;
  std::vector<string> uses;
  std::vector<string> answers;
};

// Read as the project reads transcripts: lossily decoded, then parsed.
Line weigh(std::string_view raw, int64_t at) {
  Line out;
  out.at = at;
  const string lossy = text::decode_lossy(raw);
  const std::optional<Json> d = json::loads(lossy);
  if (!d || !d->is_object()) return out;
  const string type = json::get_str(*d, "type");
  if (type != "user" && type != "assistant") return out;
  // A record that cannot be made light enough to send is none.
  if (tapline::slim(lossy).empty()) return out;
  out.record = true;
  out.lossy_sent = tapline::slim(lossy) + "\n";
  out.raw_sent = tapline::slim(raw) + "\n";
  const Json* msg = json::find(*d, "message");
  const Json* content = msg && msg->is_object() ? json::find(*msg, "content") : nullptr;
  if (!content || !content->is_array()) return out;
  for (const Json& part : *content) {
    if (!part.is_object()) continue;
    const string kind = json::get_str(part, "type");
    if (type == "assistant" && kind == "tool_use") out.uses.push_back(json::get_str(part, "id"));
    if (type == "user" && kind == "tool_result") {
      out.answers.push_back(json::get_str(part, "tool_use_id"));
    }
  }
  return out;
}

struct Lines {
  std::vector<Line> all;
  int64_t end = 0;  // just past the last line that counts
};

Lines split(std::string_view raw, int64_t base) {
  Lines out;
  out.end = base;
  size_t at = 0;
  while (at < raw.size()) {
    const size_t nl = raw.find('\n', at);
    if (nl == std::string_view::npos) {
      const std::string_view rest = raw.substr(at);
      if (!json::loads(text::decode_lossy(rest))) break;
      out.all.push_back(weigh(rest, base + static_cast<int64_t>(at)));
      out.end = base + static_cast<int64_t>(raw.size());
      break;
    }
    out.all.push_back(weigh(raw.substr(at, nl - at), base + static_cast<int64_t>(at)));
    at = nl + 1;
    out.end = base + static_cast<int64_t>(at);
  }
  return out;
}

// Whether a call among recs[a, b) has no result in a later record of the same range.
bool waits(const std::vector<const Line*>& recs, size_t a, size_t b) {
  for (size_t i = a; i < b; ++i) {
    for (const string& id : recs[i]->uses) {
      bool answered = false;
      for (size_t m = i + 1; m < b && !answered; ++m) {
        for (const string& got : recs[m]->answers) answered = answered || got == id;
      }
      if (!answered) return true;
    }
  }
  return false;
}

string joined(const std::vector<const Line*>& recs, size_t a, size_t b, bool raw_form) {
  string out;
  for (size_t i = a; i < b; ++i) out += raw_form ? recs[i]->raw_sent : recs[i]->lossy_sent;
  return out;
}

// fuzz::check with its detail made only when it fails.
template <class Detail>
void expect(bool ok, const char* what, const Detail& detail) {
  if (!ok) fuzz::fail(what, detail());
}

string where(size_t i, const tapline::Piece& p) {
  return "piece " + std::to_string(i) + " [" + std::to_string(p.from) + ", " +
         std::to_string(p.to) + ") text of " + std::to_string(p.text.size()) + " bytes:\n" + p.text;
}

void check_cutters(std::string_view raw, int64_t base, int64_t budget) {
  const Lines lines = split(raw, base);
  const std::vector<tapline::Piece> ps = tapline::pieces(raw, base, budget);
  // Line starts (and the end of what counts) by offset, as record counts before them.
  std::map<int64_t, size_t> recs_before;
  std::vector<const Line*> recs;
  for (const Line& l : lines.all) {
    recs_before[l.at] = recs.size();
    if (l.record) recs.push_back(&l);
  }
  recs_before[lines.end] = recs.size();

  expect(ps.empty() == (lines.end == base), "pieces exist exactly when whole lines do", [&] {
    return std::to_string(ps.size()) + " pieces, " + std::to_string(lines.end - base) +
           " bytes of whole lines";
  });
  int64_t at = base;
  for (size_t i = 0; i < ps.size(); ++i) {
    const tapline::Piece& p = ps[i];
    const bool last = i + 1 == ps.size();
    auto here = [&] { return where(i, p); };
    expect(p.from == at, "a piece does not start where the previous one ended", here);
    expect(p.to > p.from, "a piece spans no bytes", here);
    expect(p.to <= lines.end, "a piece reaches past the last whole line", here);
    const auto lo = recs_before.find(p.from);
    const auto hi = recs_before.find(p.to);
    expect(lo != recs_before.end() && hi != recs_before.end(),
           "a piece starts or ends inside a line", here);
    const size_t a = lo->second;
    const size_t b = hi->second;
    const bool raw_form = p.text != joined(recs, a, b, false);
    expect(!raw_form || p.text == joined(recs, a, b, true),
           "a piece's text is not the records of its span",
           [&] { return where(i, p) + "\n--- want:\n" + joined(recs, a, b, false); });
    expect(static_cast<int64_t>(p.text.size()) <= budget || b - a == 1,
           "a piece of several records is over the budget", here);
    expect(last || b > a, "a piece before the last one holds no record", here);
    if (!last && waits(recs, a, b)) {
      // Cut where a call waits: no cut without one may fit the budget, shorter or longer.
      int64_t bytes = 0;
      for (size_t j = a + 1; j <= recs.size(); ++j) {
        bytes += static_cast<int64_t>(
            (raw_form ? recs[j - 1]->raw_sent : recs[j - 1]->lossy_sent).size());
        if (j > a + 1 && bytes > budget) break;
        expect(waits(recs, a, j), "a piece is cut while a call of it waits for its result", [&] {
          return where(i, p) + "\n--- a cut without a waiting call after record " +
                 std::to_string(j - a) + " of it fits the budget " + std::to_string(budget);
        });
      }
    }
    at = p.to;
  }
  expect(at == lines.end, "the pieces do not end just past the last whole line",
         [&] { return std::to_string(at) + " instead of " + std::to_string(lines.end); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int64_t budget = 50 + (data[0] * 256 + data[1]) % 4951;
  const int64_t base = int64_t{data[2]} * 1000;
  check_cutters(std::string_view(reinterpret_cast<const char*>(data) + 3, size - 3), base, budget);
  return 0;
}
