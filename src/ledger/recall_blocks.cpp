// Activity blocks: the relevant recorded activity and the activity record.
#include <set>
#include <tuple>

#include "core/json.hpp"
#include "core/text.hpp"
#include "ledger/recall.hpp"

namespace ostrel::eventbook {

namespace {

// These caps are counted in code points through cp_head.
constexpr size_t kEvRenderChars = 700;
constexpr size_t kCmdChars = 400;
constexpr size_t kEditTextChars = 160;

// The first 16 characters of "at" with "T" written as a blank: "YYYY-MM-DD HH:MM".
std::string time_label(const Json& e) {
  return text::replace(text::cp_head(field_text(e, "at"), 16), "T", " ");
}

// Marking breaks keeps every event on one line of the block.
std::string line_breaks_marked(std::string_view s) { return text::replace(s, "\n", "⏎"); }

}  // namespace

std::string render_events_block(const EventList& events) {
  if (events.empty()) return {};
  std::string out = "## Relevant recorded activity (exact — the actual captured events)";
  // Each event is keyed by its kind, its command or path (80 code points) and its new or result
  // text (60 code points); a later event with an equal key is dropped.
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const Json* ep : events) {
    const Json& e = *ep;
    const Json* ev = json::find(e, "ev");
    const std::string cmd = field_text(e, "cmd");
    const std::string path = field_text(e, "path");
    const std::string added = field_text(e, "new");
    const std::string result = field_text(e, "result");
    // Outcome, step and time are left out of the key: a rerun with the same output
    // shows once, as its first run.
    std::string key_ev = ev ? json::dumps(*ev) : std::string("null");
    std::string key_what(text::cp_head(!cmd.empty() ? cmd : path, 80));
    std::string key_text(text::cp_head(!added.empty() ? added : result, 60));
    if (!seen.emplace(std::move(key_ev), std::move(key_what), std::move(key_text)).second) continue;

    std::string kind = !ev ? std::string("event") : json::py_str(*ev);
    std::string body;
    if (!cmd.empty()) {
      body = "`" + std::string(text::cp_head(cmd, kCmdChars)) + "`";
      const Json* ok = json::find(e, "ok");
      // A missing or null ok adds no tag; any other value is tagged by its truthiness.
      if (ok && !ok->is_null()) body += json::truthy(*ok) ? " [ok]" : " [failed]";
    } else if (!path.empty()) {
      body = path;
      std::string_view written = text::strip(added);
      // The written text is stripped first, so whitespace-only new text adds nothing.
      if (!written.empty()) body += " → " + std::string(text::cp_head(written, kEvRenderChars));
    } else {
      body = field_text(e, "tool");
    }
    // Result text is appended after any branch, but only when the event wrote no new text.
    if (!result.empty() && added.empty())
      body += " → " + line_breaks_marked(text::cp_head(result, kEvRenderChars));
    const Json* step = json::find(e, "step");
    std::string tag = step && !step->is_null() ? "[step " + json::py_str(*step) + "] " : "";
    out += "\n· " + tag + "[" + time_label(e) + "] " + kind + ": " + body;
  }
  return out;
}

std::string render_block(const EventList& events, const Json& coverage) {
  // With no events, the coverage's observed span is named. Missing keys print as None, and a
  // missing n prints as 0.
  if (events.empty()) {
    auto cov = [&coverage](std::string_view key) {
      const Json* v = json::find(coverage, key);
      return v ? json::py_str(*v) : std::string("None");
    };
    const Json* n = json::find(coverage, "n");
    return "(no matching events in captured activity " + cov("observed_from") + " → " +
           cov("observed_to") + " — " + (n ? json::py_str(*n) : std::string("0")) +
           " events observed; capture may have gaps, so this is 'not seen', not 'never "
           "happened')";
  }
  std::string out = "## Activity record (exact, parsed from tool calls)";
  // The record runs to every event of the ledger: each entry is written straight into
  // out from views of its record.
  std::string scratch;
  auto add_py = [&out](const Json* v) {
    if (v->is_string()) {
      out += v->get_ref<const std::string&>();
    } else {
      out += json::py_str(*v);
    }
  };
  // Writes s with each line break as ⏎, piece by piece into out: "a\nb" becomes "a⏎b". The last
  // piece is taken with substr(i, npos - i), which reaches the end.
  auto add_marked = [&out](std::string_view s) {
    for (size_t i = 0;;) {
      const size_t j = s.find('\n', i);
      out += s.substr(i, j - i);
      if (j == std::string_view::npos) break;
      out += "⏎";
      i = j + 1;
    }
  };
  for (const Json* ep : events) {
    const EventFields f = event_fields(*ep);
    out += "\n· [";
    if (f.step && !f.step->is_null()) {
      out += "step ";
      add_py(f.step);
      out += " · ";
    }
    // Same label as time_label, built in place: the first 16 code points of at, with each T
    // written as a blank.
    for (char c : text::cp_head(text_of(f.at, &scratch), 16)) out += c == 'T' ? ' ' : c;
    out += "] ";
    // The flag is set only when ok is a boolean false.
    const std::string_view flag =
        f.ok && f.ok->is_boolean() && !f.ok->get<bool>() ? " — FAILED" : "";
    const bool edit = is_text(f.ev, "file_edit");
    if (edit || is_text(f.ev, "file_create")) {
      out += edit ? "edited " : "created ";
      const std::string_view path = text_of(f.path, &scratch);
      // An edit or create without a path shows "?".
      out += path.empty() ? std::string_view("?") : path;
      const std::string_view symbol = text_of(f.symbol, &scratch);
      if (!symbol.empty()) {
        out += " :: ";
        out += symbol;
        out += "()";
      }
      out += flag;
      // Removed and added text are each capped at 160 code points, with line breaks marked.
      if (std::string_view old = text_of(f.old, &scratch); !old.empty()) {
        out += "\n    - removed: ";
        add_marked(text::cp_head(old, kEditTextChars));
      }
      if (std::string_view added = text_of(f.new_, &scratch); !added.empty()) {
        out += "\n    + added:   ";
        add_marked(text::cp_head(added, kEditTextChars));
      }
    } else if (is_text(f.ev, "command") || is_text(f.ev, "test_run")) {
      out += "$ ";
      if (f.cmd) add_py(f.cmd);
      out += flag;
    } else {
      // Other events show their ev, or None when it is absent, then the path, or the command when
      // there is no path.
      if (f.ev) {
        add_py(f.ev);
      } else {
        out += "None";
      }
      out += ' ';
      std::string_view what = text_of(f.path, &scratch);
      if (what.empty()) what = text_of(f.cmd, &scratch);
      out += what;
      out += flag;
    }
  }
  return out;
}

}  // namespace ostrel::eventbook
