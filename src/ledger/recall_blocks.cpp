// Activity blocks: the relevant recorded activity and the activity record.
#include <set>
#include <tuple>

#include "core/json.hpp"
#include "core/text.hpp"
#include "ledger/recall.hpp"

namespace ostrel::eventbook {

namespace {

constexpr size_t kEvRenderChars = 700;
constexpr size_t kCmdChars = 400;
constexpr size_t kEditTextChars = 160;

// The first 16 characters of "at" with "T" written as a blank: "YYYY-MM-DD HH:MM".
std::string time_label(const Json& e) {
  return text::replace(text::cp_head(field_text(e, "at"), 16), "T", " ");
}

std::string line_breaks_marked(std::string_view s) { return text::replace(s, "\n", "⏎"); }

}  // namespace

std::string render_events_block(const EventList& events) {
  if (events.empty()) return {};
  std::string out = "## Relevant recorded activity (exact — the actual captured events)";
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
      if (ok && !ok->is_null()) body += json::truthy(*ok) ? " [ok]" : " [failed]";
    } else if (!path.empty()) {
      body = path;
      std::string_view written = text::strip(added);
      if (!written.empty()) body += " → " + std::string(text::cp_head(written, kEvRenderChars));
    } else {
      body = field_text(e, "tool");
    }
    if (!result.empty() && added.empty())
      body += " → " + line_breaks_marked(text::cp_head(result, kEvRenderChars));
    const Json* step = json::find(e, "step");
    std::string tag = step && !step->is_null() ? "[step " + json::py_str(*step) + "] " : "";
    out += "\n· " + tag + "[" + time_label(e) + "] " + kind + ": " + body;
  }
  return out;
}

std::string render_block(const EventList& events, const Json& coverage) {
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
  for (const Json* ep : events) {
    const Json& e = *ep;
    const Json* step = json::find(e, "step");
    std::string when = step && !step->is_null()
                           ? "step " + json::py_str(*step) + " · " + time_label(e)
                           : time_label(e);
    const Json* ok = json::find(e, "ok");
    const char* flag = ok && ok->is_boolean() && !ok->get<bool>() ? " — FAILED" : "";
    const Json* ev = json::find(e, "ev");
    const bool edit = ev && *ev == "file_edit";
    if (edit || (ev && *ev == "file_create")) {
      std::string path = field_text(e, "path");
      std::string symbol = field_text(e, "symbol");
      out += "\n· [" + when + "] " + (edit ? "edited " : "created ") +
             (path.empty() ? std::string("?") : path) +
             (symbol.empty() ? std::string() : " :: " + symbol + "()") + flag;
      std::string old = field_text(e, "old");
      if (!old.empty())
        out += "\n    - removed: " + line_breaks_marked(text::cp_head(old, kEditTextChars));
      std::string added = field_text(e, "new");
      if (!added.empty())
        out += "\n    + added:   " + line_breaks_marked(text::cp_head(added, kEditTextChars));
    } else if (ev && (*ev == "command" || *ev == "test_run")) {
      const Json* cmd = json::find(e, "cmd");
      out += "\n· [" + when + "] $ " + (cmd ? json::py_str(*cmd) : std::string()) + flag;
    } else {
      std::string what = field_text(e, "path");
      if (what.empty()) what = field_text(e, "cmd");
      out += "\n· [" + when + "] " + (ev ? json::py_str(*ev) : std::string("None")) + " " + what +
             flag;
    }
  }
  return out;
}

}  // namespace ostrel::eventbook
