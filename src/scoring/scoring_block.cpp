// Rendering entries as lines, finding file references, and assembling the memory block.
#include <algorithm>
#include <stdexcept>

#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"
#include "scoring/scoring.hpp"
#include "scoring/scoring_internal.hpp"
#include "stores/entrylog.hpp"
#include "stores/entrylog_salience.hpp"

namespace ostrel::scoring {
namespace {

// Put between the date stamp and the text when the entry's polarity is exactly "avoid".
constexpr std::string_view kAvoidMark = "\u26A0\uFE0F AVOID: ";
// Appended right after the text, before the agent and id tags, when the entry's code_changed is
// truthy.
constexpr std::string_view kStaleNote = " (code changed since \u2014 verify)";

// Each of the three known type names gets its own glyph. A missing type, a non-text type or any
// other name gets the bullet.
std::string_view icon_for(const Json& e) {
  const Json* t = json::find(e, "type");
  if (t != nullptr && t->is_string()) {
    const std::string& type = t->get_ref<const std::string&>();
    if (type == "procedural") return "\u25B8";
    if (type == "episodic") return "\u25E6";
    if (type == "entity") return "\u25C6";
  }
  return "\u2022";
}

// A value that is set, taken as text, or an error when it is set but not text.
std::string_view text_of(const Json& e, const char* key) {
  // An absent value, or one json::truthy treats as false, yields an empty view, so callers cannot
  // tell it apart from empty text. The returned view points into e's own string and is valid only
  // while e lives unchanged.
  const Json* v = json::find(e, key);
  if (v == nullptr || !json::truthy(*v)) return {};
  if (!v->is_string()) throw std::invalid_argument(std::string(key) + " is not text");
  return v->get_ref<const std::string&>();
}

// What a line is made of, read and checked once; views into the entry.
struct LineParts {
  std::string_view icon;
  std::string_view ts;    // at most 10 code points of the entry's time
  std::string_view text;  // trimmed
  bool avoid = false;
  const Json* agent = nullptr;  // set agent_id
  const Json* id = nullptr;     // set id
  bool stale = false;
};

// Throws std::invalid_argument when the entry is not an object, or when its time, text or
// provenance is set but has the wrong JSON type. A part that is missing or false-like only leaves
// its field empty or null.
LineParts line_parts(const Json& e) {
  if (!e.is_object()) throw std::invalid_argument("entry is not an object");
  LineParts p;
  p.icon = icon_for(e);
  // entry_time prefers valid_from over created_at. A time that is set must be text, even if it
  // would not parse.
  if (const Json* ts = entry_time(e)) {
    if (!ts->is_string()) throw std::invalid_argument("entry time is not text");
    // Only the date part of an ISO time survives the 10-code-point cut, so append_date_stamp never
    // sees a clock time.
    p.ts = text::cp_head(ts->get_ref<const std::string&>(), 10);
  }
  p.text = text::strip(text_of(e, "text"));
  const Json* pol = json::find(e, "polarity");
  // A polarity that is not text simply means no avoid mark; it does not throw.
  p.avoid = pol != nullptr && pol->is_string() && pol->get_ref<const std::string&>() == "avoid";
  if (const Json* prov = json::find(e, "provenance"); prov != nullptr && json::truthy(*prov)) {
    if (!prov->is_object()) throw std::invalid_argument("provenance is not an object");
    const Json* agent = json::find(*prov, "agent_id");
    // The agent may be any truthy JSON value. value_text renders non-text values with
    // json::py_str.
    if (agent != nullptr && json::truthy(*agent)) p.agent = agent;
  }
  const Json* id = json::find(e, "id");
  if (id != nullptr && json::truthy(*id)) p.id = id;
  const Json* changed = json::find(e, "code_changed");
  p.stale = changed != nullptr && json::truthy(*changed);
  return p;
}

// Writes "[<month_name> <day>, <year>] " from the wall-clock date as written, with no offset
// applied. An empty or unparseable stamp adds nothing, not even the space.
void append_date_stamp(std::string* out, std::string_view ts) {
  if (ts.empty()) return;
  std::optional<DateTime> dt = parse_ts_text(ts);
  if (!dt) return;
  timeutil::Civil c = civil_of(*dt);
  *out += '[';
  *out += timeutil::month_name(c.month);
  *out += ' ' + std::to_string(c.day) + ", " + std::to_string(c.year) + "] ";
}

// Text is used as-is, without quotes. Any other JSON value goes through json::py_str.
std::string value_text(const Json& v) {
  return v.is_string() ? v.get<std::string>() : json::py_str(v);
}

// The order is fixed: icon, blank, date, avoid mark, text, stale note, two blanks plus
// "_(agent)_", then " [m:id]". A line with only an icon still ends with the blank after it.
std::string render(const LineParts& p) {
  std::string line(p.icon);
  line += ' ';
  append_date_stamp(&line, p.ts);
  if (p.avoid) line += kAvoidMark;
  line += p.text;
  if (p.stale) line += kStaleNote;
  if (p.agent != nullptr) line += "  _(" + value_text(*p.agent) + ")_";
  if (p.id != nullptr) line += " [m:" + value_text(*p.id) + "]";
  return line;
}

// Skipped when the key is absent or false-like. Otherwise lead (a newline plus indent) goes before
// the value, so the extra occupies its own indented line.
void append_extra(std::string* line, const Json& e, const char* key, std::string_view lead) {
  const Json* v = json::find(e, key);
  if (v == nullptr || !json::truthy(*v)) return;
  *line += lead;
  *line += value_text(*v);
}

}  // namespace

// Yields the same line assemble_block builds when it has a time, but never adds detail or command.
// The time argument does not change the result.
std::string fmt_retrieval_entry(const Json& e, const DateTime& /*now*/) {
  return render(line_parts(e));
}

// Scans left to right with file_ref_re. Each match is trimmed of surrounding punctuation and
// quotes, stripped of any leading run of '~' and '/', and filtered by length and dot count.
// Duplicates are dropped, keeping the order of first appearance.
std::vector<std::string> extract_file_refs(std::string_view text, int cap) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    std::optional<Match> m = file_ref_re().search(text, pos);
    if (!m) break;
    // Matches never are empty, so the scan always moves on.
    pos = m->end() > m->start() ? m->end() : m->start() + 1;
    std::string_view ref = text::strip(m->group(), ".,;:)('\"`");
    // "~/src/a.py" becomes "src/a.py"; any mix of leading '~' and '/' is removed.
    ref = text::lstrip(ref, "~/");
    // "a.py" (4 code points) is kept. "a.b" is too short. Something with five dots is dropped as
    // unlikely to be a path.
    if (text::cp_len(ref) < 4 || text::count(ref, ".") > 4) continue;
    // A linear search keeps out free of duplicates; out stays small because it is capped.
    if (std::find(out.begin(), out.end(), ref) == out.end()) out.emplace_back(ref);
    // The cap counts distinct accepted references, not matches.
    if (static_cast<long long>(out.size()) >= cap) break;
  }
  return out;
}

Block assemble_block(std::string_view core_text, std::span<const RankedPair> ranked_entries,
                     std::optional<int64_t> budget_arg, const std::optional<DateTime>& now) {
  const int64_t budget = budget_arg ? *budget_arg : entrylog::DEFAULT_BUDGET;
  std::vector<std::string> parts;
  Block block;
  int64_t used = 0;
  if (!core_text.empty()) {
    parts.emplace_back(text::strip(core_text));
    // Measured before trimming, and with no newline charge, unlike the entry lines below.
    used += static_cast<int64_t>(text::cp_len(core_text));
  }
  for (size_t pos = 0; pos < ranked_entries.size(); ++pos) {
    const Json& e = entry_ref(ranked_entries[pos].entry);
    // The extras go by ranked position, so a skipped entry among the first three still uses up one
    // of those slots.
    const bool with_extra = pos < 3;
    // A pinned entry is always added, even when it pushes used past the budget.
    const bool pinned = entrylog::is_pinned(e);
    // Most of a long ranked list cannot fit once the block is full: skip an unpinned
    // entry whose line (icon, blank and trimmed text at least) is too long without
    // rendering it. Code points are at least a quarter of the bytes.
    if (now && !pinned && e.is_object()) {
      // Example: used 990, budget 1000, 40-byte body. The byte check gives 990+3+10 = 1003 > 1000,
      // so the entry is skipped without counting code points. The cp_len check catches bodies the
      // byte bound lets through.
      std::string_view body = text::strip(text_of(e, "text"));
      if (used + 3 + static_cast<int64_t>(body.size() / 4) > budget ||
          used + 3 + static_cast<int64_t>(text::cp_len(body)) > budget) {
        continue;
      }
    }
    std::string line;
    // Without a time the line comes from entrylog::fmt_entry instead of render.
    if (now) {
      line = render(line_parts(e));
    } else {
      line = entrylog::fmt_entry(e);
    }
    if (with_extra) {
      append_extra(&line, e, "detail", "\n  \u21B3 ");
      append_extra(&line, e, "command", "\n  $ ");
    }
    const int64_t len = static_cast<int64_t>(text::cp_len(line));
    // The +1 pays for the newline that will join this line to the previous part.
    if (used + len + 1 > budget && !pinned) continue;
    parts.push_back(std::move(line));
    used += len + 1;
    const Json* id = json::find(e, "id");
    // ids stays parallel to the entry lines that got in; an entry without an id gets a null Json.
    block.ids.push_back(id != nullptr ? *id : Json());
  }
  std::string joined;
  for (const std::string& part : parts) {
    // Empty parts, such as core text that is all whitespace, add no blank line.
    if (part.empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined += part;
  }
  block.text = std::string(text::strip(joined));
  return block;
}

}  // namespace ostrel::scoring
