// Ledger events from Claude Code transcript lines.
#include <cerrno>
#include <system_error>
#include <unordered_map>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "ledger/eventbook.hpp"

namespace ostrel::eventbook {
namespace {

// Caps counted in code points and applied through cut to the stored path, command, edit texts and
// queries; kSymbolReadCap is instead the byte limit on how much of an edited file enclosing_symbol
// reads, so an anchor lying beyond the first 1 MiB is not found.
constexpr size_t kPathCap = 300;
constexpr size_t kCmdCap = 200;
constexpr size_t kTextCap = 400;
constexpr size_t kQueryCap = 120;
constexpr size_t kSymbolReadCap = 1048576;

// A Bash command containing any of these runner names, as a whole word anywhere in it, becomes a
// "test_run" event rather than a "command" one.
const Regex& testish_re() {
  static const Regex re(
      R"(\b(pytest|runtests?\.py|python[3]?\s+\S*test|unittest|npm\s+test|vitest|jest|go\s+test|cargo\s+test|tox)\b)");
  return re;
}

// Tested by is_scaffold against the stored path: a throwaway script name at the end of the path,
// or any tmp or temp directory along it, marks the edit as scaffold.
const Regex& scaffold_path_re() {
  static const Regex re(
      R"((?:^|/)(?:reproduce|repro|debug|scratch|minimal_repro|check_fix|verify_fix|final_test|test_fix|test_reproduction|test_bug|bug_repro)\w*\.(?:py|js|ts|sh|rb)$|(?:^|/)(?:tmp|temp)/)",
      Regex::kIgnoreCase);
  return re;
}

const Regex& scaffold_content_re() {
  static const Regex re(
      R"(print\s*\(\s*f?['"][^'"]*\bDEBUG\b|\bDEBUG[_ ]?(?:print|log|statement)\b|SYNTAX_ERROR_TO_TEST|#\s*debug\b|\bTODO[_ ]?REMOVE\b)",
      Regex::kIgnoreCase);
  return re;
}

// The leading white space is shared by the three forms, and a failure after it passes
// over the line starts inside it, which would eat the same white space and fail alike.
const Regex& symbol_re() {
  // Each of the three forms captures its name in its own group, 1 to 3; kMultiline lets ^ match at
  // every line start, so finditer sees each declaration.
  static const Regex re(
      R"(^\s*+(*SKIP)(?:(?:def|class)\s+(\w+)|(?:export\s+)?(?:async\s+)?function\s+(\w+)|(?:export\s+)?(?:const|class)\s+(\w+)\s*[=({]))",
      Regex::kMultiline);
  return re;
}

bool is_edit_tool(std::string_view name) {
  return name == "Edit" || name == "MultiEdit" || name == "NotebookEdit";
}

bool is_inspect_tool(std::string_view name) {
  return name == "Grep" || name == "Glob" || name == "ToolSearch" || name == "WebSearch" ||
         name == "WebFetch" || name == "LS";
}

// str(v): strings as they are, other values as Python prints them.
std::string as_text(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  return json::py_str(v);
}

// d.get(key) or fallback, as text.
std::string text_or(const Json& obj, std::string_view key, std::string_view fallback = "") {
  const Json* v = json::find(obj, key);
  if (!v || !json::truthy(*v)) return std::string(fallback);
  return as_text(*v);
}

std::string cut(std::string_view s, size_t n) { return std::string(text::cp_head(s, n)); }

struct Classified {
  std::string ev;
  std::string path;
  std::optional<std::string> cmd;
};

// The path comes from the first truthy key among file_path, path and notebook_path. Example: Bash
// with command "cargo test -q" gives {"test_run", "", "cargo test -q"}; Grep with an empty query
// and pattern "foo" gives {"inspect", p, "foo"}, with the text cut to kQueryCap and nullopt when
// empty.
Classified classify(const std::string& name, const Json& inp) {
  std::string p;
  for (const char* key : {"file_path", "path", "notebook_path"}) {
    const Json* v = json::find(inp, key);
    if (v && json::truthy(*v)) {
      p = as_text(*v);
      break;
    }
  }
  if (is_edit_tool(name)) return {"file_edit", p, std::nullopt};
  if (name == "Write") return {"file_create", p, std::nullopt};
  if (name == "Read") return {"file_view", p, std::nullopt};
  if (name == "Bash") {
    std::string cmd = text_or(inp, "command");
    std::string ev = testish_re().test(cmd) ? "test_run" : "command";
    return {std::move(ev), "", std::move(cmd)};
  }
  auto short_text = [&](std::string s) -> std::optional<std::string> {
    s = cut(s, kQueryCap);
    if (s.empty()) return std::nullopt;
    return s;
  };
  if (is_inspect_tool(name)) {
    std::string q = text_or(inp, "query");
    if (q.empty()) q = text_or(inp, "pattern");
    return {"inspect", p, short_text(std::move(q))};
  }
  if (name.rfind("mcp__", 0) == 0) return {"mcp_call", "", std::nullopt};
  if (name == "Task" || name == "Agent") {
    return {"subagent", "", short_text(text_or(inp, "description"))};
  }
  return {"tool", p, std::nullopt};
}

// Only file edits and creations qualify; the path is checked first, then new and old together as
// one text joined by a newline.
bool is_scaffold(const Json& rec) {
  std::string ev = json::get_str(rec, "ev");
  if (ev != "file_edit" && ev != "file_create") return false;
  if (scaffold_path_re().test(text_or(rec, "path"))) return true;
  std::string body = text_or(rec, "new");
  body.push_back('\n');
  body += text_or(rec, "old");
  return scaffold_content_re().test(body);
}

using FileTextCache = std::unordered_map<std::string, std::optional<std::string>>;

enum class ReadOutcome { kText, kNotRegular, kError };

// Reads at most cap bytes of a regular file. A FIFO, device or directory is never
// waited on: the open does not block and fstat rejects it.
ReadOutcome read_source(const std::string& path, size_t cap, std::string* out) {
  try {
    *out = text::decode_lossy(fsx::read_regular(path, 0, static_cast<int64_t>(cap)));
    return ReadOutcome::kText;
  } catch (const std::system_error& e) {
    const int err = e.code().value();
    const bool none = err == ENOENT || err == ENOTDIR || err == EINVAL || err == EISDIR;
    return none ? ReadOutcome::kNotRegular : ReadOutcome::kError;
  }
}

// The anchor is the first line of the stripped old_string that still has at least 8 code points
// once stripped itself; the answer is the last declaration that starts before the anchor's first
// occurrence. Example: for old_string "x = 1\nreturn compute(a)", "x = 1" has 5 code points, so
// "return compute(a)" is searched, and the nearest def, class or function above it is named.
std::optional<std::string> enclosing_symbol(const std::string& path, const std::string& old_string,
                                            FileTextCache* cache, size_t cap = kSymbolReadCap) {
  if (path.empty() || old_string.empty()) return std::nullopt;
  const std::optional<std::string>* text_ptr = nullptr;
  std::optional<std::string> local;
  if (cache) {
    auto it = cache->find(path);
    if (it != cache->end()) text_ptr = &it->second;
  }
  if (!text_ptr) {
    std::string body;
    switch (read_source(path, cap, &body)) {
      case ReadOutcome::kError:
        return std::nullopt;  // tried again by the next edit of this path
      case ReadOutcome::kNotRegular:
        break;
      case ReadOutcome::kText:
        local = std::move(body);
        break;
    }
    if (cache) {
      // A path that gave no text is stored as nullopt, so later edits of it in this parse skip the
      // read.
      text_ptr = &cache->insert_or_assign(path, std::move(local)).first->second;
    } else {
      text_ptr = &local;
    }
  }
  if (!text_ptr->has_value()) return std::nullopt;
  const std::string& file_text = **text_ptr;

  std::string anchor;
  for (const std::string& line : text::splitlines(text::strip(old_string))) {
    std::string_view s = text::strip(line);
    if (text::cp_len(s) >= 8) {
      anchor.assign(s);
      break;
    }
  }
  if (anchor.empty()) return std::nullopt;
  size_t at = file_text.find(anchor);
  if (at == std::string::npos) return std::nullopt;

  std::optional<std::string> name;
  // Each match overwrites name, so the nearest preceding declaration wins, whatever its
  // indentation.
  for (const Match& m : symbol_re().finditer(std::string_view(file_text).substr(0, at))) {
    for (int g = 1; g <= 3; ++g) {
      if (m.matched(g)) {
        name = std::string(m.group(g));
        break;
      }
    }
  }
  if (name && name->empty()) return std::nullopt;
  return name;
}

const Json& empty_object() {
  static const Json obj = Json::object();
  return obj;
}

// d.get(key) or {} when that is an object; nullptr when it is present but no object.
const Json* object_or_empty(const Json& d, std::string_view key) {
  const Json* v = json::find(d, key);
  if (!v || !json::truthy(*v)) return &empty_object();
  return v->is_object() ? v : nullptr;
}

// The event of one tool_use block of an assistant line, stamped at.
Json call_event(const Json& b, const std::string& at, const VariantList& roots,
                std::string_view root, bool backfill, FileTextCache* file_cache) {
  // A block without a name is recorded as tool "?", and a non-object input is read as empty. The
  // id falls back to "", and such events are dropped at the end of parse_events.
  const std::string name = text_or(b, "name", "?");
  const Json* inp_v = json::find(b, "input");
  const Json& inp = inp_v && inp_v->is_object() ? *inp_v : empty_object();
  Classified c = classify(name, inp);

  Json ev = Json::object();
  ev["ev"] = c.ev;
  ev["at"] = at;
  ev["tool"] = name;
  ev["ok"] = nullptr;
  ev["tid"] = text_or(b, "id");
  if (!c.path.empty()) {
    ev["path"] = cut(norm_text(norm_path(c.path, roots), roots), kPathCap);
  }
  if (c.cmd && !c.cmd->empty()) ev["cmd"] = cut(norm_text(*c.cmd, roots), kCmdCap);
  const Json* old_v = json::find(inp, "old_string");
  const Json* content_v = json::find(inp, "content");
  // An old_string that is present but empty still stores old and new; enclosing_symbol then
  // returns nothing for it.
  if (c.ev == "file_edit" && old_v && !old_v->is_null()) {
    const std::string old_text = as_text(*old_v);
    ev["old"] = cut(norm_text(old_text, roots), kTextCap);
    ev["new"] = cut(norm_text(text_or(inp, "new_string"), roots), kTextCap);
    // The stored path holds root tokens, so resolve_norm maps it back to a real file before
    // reading; backfill never reads files.
    if (!backfill) {
      std::string stored = json::get_str(ev, "path");
      auto sym = enclosing_symbol(resolve_norm(root, stored), old_text, file_cache);
      if (sym && !sym->empty()) ev["symbol"] = *sym;
    }
  } else if (c.ev == "file_create" && content_v && !content_v->is_null()) {
    ev["new"] = cut(norm_text(as_text(*content_v), roots), kTextCap);
  }
  if (is_scaffold(ev)) ev["scaffold"] = 1;
  return ev;
}

// The events of one parse in order, and where each call id's latest event sits.
struct Gathered {
  // A repeated id moves by_id to the newer event, so a later result sets only that one; both
  // events stay in events.
  std::vector<Json> events;
  std::unordered_map<std::string, size_t> by_id;

  void add(const std::string& tid, Json ev) {
    by_id[tid] = events.size();
    events.push_back(std::move(ev));
  }
};

// A tool_result gives its call's outcome: a call of this piece, or one that stood in an
// earlier piece without outcome (through carry), which joins this piece's events.
void record_result(const Json& b, Gathered* g, ParseCarry* carry) {
  const std::string id = text_or(b, "tool_use_id");
  const Json* err = json::find(b, "is_error");
  const bool ok = !(err && json::truthy(*err));
  auto it = g->by_id.find(id);
  if (it != g->by_id.end()) {
    g->events[it->second]["ok"] = ok;
    return;
  }
  if (!carry || id.empty()) return;
  auto pend = carry->pending.find(id);
  if (pend == carry->pending.end()) return;
  Json ev = std::move(pend->second);
  carry->pending.erase(pend);
  ev["ok"] = ok;
  g->add(id, std::move(ev));
}

// Calls still without outcome wait in carry for the next piece; decided ones leave it.
void update_carry(const Gathered& g, ParseCarry* carry) {
  for (const auto& [tid, idx] : g.by_id) {
    if (tid.empty()) continue;
    if (g.events[idx]["ok"].is_null()) {
      carry->pending.insert_or_assign(tid, g.events[idx]);
    } else {
      carry->pending.erase(tid);
    }
  }
}

}  // namespace

// Lines are stripped, must be JSON objects of type assistant or user with a message whose content
// is an array; assistant lines give one event per tool_use block, user lines supply outcomes from
// tool_result blocks.
std::vector<Json> parse_events(std::string_view raw_text, bool backfill, std::string_view root,
                               ParseCarry* carry) {
  std::string decoded;
  if (!text::is_valid_utf8(raw_text)) {
    decoded = text::decode_lossy(raw_text);
    raw_text = decoded;
  }
  const VariantList roots = norm_roots(root);
  Gathered g;
  FileTextCache file_cache;

  for (std::string_view raw_line : text::split_records(raw_text)) {
    std::string_view line = text::strip(raw_line);
    if (line.empty()) continue;
    std::optional<Json> parsed = json::loads(line);
    if (!parsed || !parsed->is_object()) continue;
    const Json& d = *parsed;
    const std::string type = json::get_str(d, "type");
    if (type != "assistant" && type != "user") continue;
    const Json* msg = object_or_empty(d, "message");
    if (!msg) continue;
    const Json* content = json::find(*msg, "content");
    if (!content || !content->is_array()) continue;

    if (type == "assistant") {
      // Only the first 19 code points of the timestamp are kept.
      const std::string at = cut(text_or(d, "timestamp"), 19);
      for (const Json& b : *content) {
        if (!b.is_object() || json::get_str(b, "type") != "tool_use") continue;
        Json ev = call_event(b, at, roots, root, backfill, &file_cache);
        const std::string tid = ev["tid"].get<std::string>();
        g.add(tid, std::move(ev));
      }
    } else {
      for (const Json& b : *content) {
        if (b.is_object() && json::get_str(b, "type") == "tool_result") {
          record_result(b, &g, carry);
        }
      }
    }
  }

  // Carry is updated before empty ids are filtered; update_carry skips those itself.
  if (carry) update_carry(g, carry);
  std::vector<Json> out;
  out.reserve(g.events.size());
  for (Json& ev : g.events) {
    // An event whose id is empty is never emitted, though a result without tool_use_id can still
    // set its outcome before this point.
    if (!ev["tid"].get_ref<const std::string&>().empty()) out.push_back(std::move(ev));
  }
  return out;
}

}  // namespace ostrel::eventbook
