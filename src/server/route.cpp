// The route table: the frame every request passes, and the operations that are a call
// or two into the engine. Capture and ledger operations have files of their own.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/diag.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "engine/lookups.hpp"
#include "engine/memops.hpp"
#include "engine/retrieval.hpp"
#include "ledger/eventbook.hpp"
#include "scoring/scoring.hpp"
#include "server/recalld.hpp"
#include "server/route_internal.hpp"
#include "stores/entrylog.hpp"
#include "stores/entrylog_salience.hpp"

namespace ostrel::recalld {

using engine::MemoryEngine;

namespace detail {

namespace {

std::string key_name(std::string_view key) { return "'" + std::string(key) + "'"; }

}  // namespace

std::string Request::text(std::string_view key, std::string_view fallback) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::string(fallback);
  if (!v->is_string()) throw std::invalid_argument(key_name(key) + " must be a string");
  return v->get<std::string>();
}

std::string Request::given_text(std::string_view key, std::string_view fallback) const {
  const Json* v = find(key);
  if (v != nullptr && v->is_null()) {
    throw std::invalid_argument(key_name(key) + " must be a string");
  }
  return text(key, fallback);
}

int64_t Request::integer(std::string_view key, int64_t fallback) const {
  const Json* v = find(key);
  if (v == nullptr) return fallback;
  if (v->is_number_integer() || v->is_boolean()) {
    return v->is_boolean() ? (v->get<bool>() ? 1 : 0) : v->get<int64_t>();
  }
  if (v->is_number_float()) {
    const double d = std::trunc(v->get<double>());
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  } else if (v->is_string()) {
    if (auto n = text::py_int(v->get_ref<const std::string&>())) return *n;
  }
  throw std::invalid_argument(key_name(key) + " must be an integer, not " + json::py_repr(*v));
}

int64_t Request::count(std::string_view key, int64_t fallback) const {
  const int64_t n = integer(key, fallback);
  if (n < 0) throw std::invalid_argument(key_name(key) + " must not be negative");
  return n;
}

bool Request::truth(std::string_view key) const {
  const Json* v = find(key);
  return v != nullptr && json::truthy(*v);
}

Json Request::value(std::string_view key) const {
  const Json* v = find(key);
  return v == nullptr ? Json(nullptr) : *v;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

}  // namespace

std::optional<std::string> clean_root(const Json& root) {
  if (root.is_null()) return std::string();
  if (!root.is_string()) return std::nullopt;
  const std::string& s = root.get_ref<const std::string&>();
  if (s.empty()) return s;
  if (s.find('\0') != std::string::npos || s.find(kReplacement) != std::string::npos ||
      !pathx::isabs(s))
    return std::nullopt;
  return pathx::normpath(s);
}

std::string Request::root() const {
  const Json* v = find("root");
  std::optional<std::string> r = clean_root(v == nullptr ? Json(nullptr) : *v);
  if (r) return *r;
  if (v->is_string() && v->get_ref<const std::string&>().find(kReplacement) != std::string::npos) {
    throw std::invalid_argument(
        "'root' holds U+FFFD, the mark of text that could not be read (such as a lone "
        "surrogate escape): it names no path");
  }
  throw std::invalid_argument("'root' must be an absolute path");
}

std::string Request::write_root() const {
  std::string r = root();
  if (r.empty()) throw std::invalid_argument("'root' must be an absolute path");
  return r;
}

std::string Request::channel_dir() const {
  return entrylog::scope_dir(ws(), write_root(), "channel");
}

}  // namespace detail

namespace {

using detail::Request;

std::mutex g_exit_mu;
std::function<void()> g_graceful_exit;  // Guarded by g_exit_mu

constexpr double kShutdownDelaySec = 0.3;

// The reply of an operation that needs the embedder, with why it is offline when known.
Json models_offline(MemoryEngine& e, const char* empty_key, Json empty) {
  Json reply{{"error", "models-offline"}, {"unavailable", true}, {empty_key, std::move(empty)}};
  if (std::string why = e.models().unavailable_reason("embed"); !why.empty()) {
    reply["reason"] = std::move(why);
  }
  return reply;
}

// Failed operations in the log. A fault (the error's text: the file and the reason) is
// told once until the operation that met it succeeds again, so a fault that lasts, such
// as a full disk, is one line rather than one per request.
class FailureLog {
 public:
  void failed(std::string_view op, std::string_view what) {
    std::string key = stable_text(what);
    // Told already: by this log, or by the store (a refusal of a link or of another
    // user's directory), whose line is never forgotten here.
    if (!diag_once(key, std::string(op) + " failed: " + std::string(what))) return;
    std::lock_guard lk(mu_);
    keys_[std::string(op)].push_back(std::move(key));
    any_.store(true, std::memory_order_relaxed);
  }

  void passed(std::string_view op) {
    if (!any_.load(std::memory_order_relaxed)) return;
    std::lock_guard lk(mu_);
    auto it = keys_.find(op);
    if (it == keys_.end()) return;
    for (const std::string& key : it->second) diag_forget(key);
    keys_.erase(it);
    any_.store(!keys_.empty(), std::memory_order_relaxed);
  }

 private:
  // what without the unique part of a temporary file's name ("<file>.tmp.<pid>.<hex>"),
  // which differs at every rewrite that fails the same way.
  static std::string stable_text(std::string_view what) {
    std::string out;
    for (size_t at; (at = what.find(".tmp.")) != std::string_view::npos;) {
      size_t end = at + 5;
      while (end < what.size() &&
             (std::isalnum(static_cast<unsigned char>(what[end])) != 0 || what[end] == '.'))
        ++end;
      out.append(what.substr(0, at + 4));
      what.remove_prefix(end);
    }
    out.append(what);
    return out;
  }

  std::mutex mu_;
  std::map<std::string, std::vector<std::string>, std::less<>> keys_;  // Guarded by mu_; by op
  std::atomic<bool> any_{false};                                       // keys_ is not empty
};

FailureLog& failures() {
  static FailureLog log;
  return log;
}

// ---- Operations -------------------------------------------------------------------------

Json op_ping(MemoryEngine& e, const Request&) {
  Json base{{"ok", true}};
  return std::move(status(e, base));
}

Json op_shutdown(MemoryEngine&, const Request&) {
  std::function<void()> fn;
  {
    std::lock_guard lk(g_exit_mu);
    fn = g_graceful_exit;
  }
  if (fn) {
    // Detached: the process ends inside fn, and the reply must be out first.
    std::thread([fn] {
      std::this_thread::sleep_for(std::chrono::duration<double>(kShutdownDelaySec));
      fn();
    }).detach();
  }
  return Json{{"ok", true}, {"shutdown", true}};
}

Json op_retrieve(MemoryEngine& e, const Request& r) {
  const std::string root = r.write_root();
  const std::string ws = r.ws();
  const std::string query = r.text("query");
  const int64_t budget = r.integer("budget", entrylog::DEFAULT_BUDGET);
  const std::string agent = r.text("agent");
  const std::string context = r.text("context");
  if (!e.models().has_embedder()) return models_offline(e, "block", "");
  return Json{{"block", e.retrieve(ws, root, query, budget, {}, agent, context)}};
}

Json op_ask(MemoryEngine& e, const Request& r, const std::atomic<bool>* cancel) {
  const std::string root = r.write_root();
  const auto budget = static_cast<int>(engine::cap_budget(r.integer("budget", 2500)));
  return e.ask(r.ws(), root, r.text("question"), budget, {}, "", 800, false, cancel);
}

Json op_upsert(MemoryEngine& e, const Request& r) {
  const std::string dir = r.channel_dir();
  Json entry = r.has("entry") ? r.value("entry") : Json::object();
  if (!entry.is_object()) throw std::invalid_argument("'entry' must be an object");
  const Json* id = json::find(entry, "id");
  if (id == nullptr || id->is_null() ||
      (id->is_string() && id->get_ref<const std::string&>().empty())) {
    entry["id"] = entrylog::new_entry("", "semantic")["id"];
  }
  if (!json::truthy(entry.value("created_at", Json(nullptr))))
    entry["created_at"] = scoring::now_iso();
  // Only what the store persists, in its order.
  entry = scoring::clean_entry(entry);
  // The directory's write lock, as every writer holds it: a consolidation pass deciding
  // under it never retires an entry on a state that this line replaces meanwhile.
  std::lock_guard lock(e.dir_lock(dir));
  return Json{{"ok", entrylog::append_entry(entrylog::jsonl_path(dir), entry)}};
}

Json op_backfill_pause(MemoryEngine& e, const Request& r) {
  const Json* s = r.find("session");
  const std::string session = s != nullptr && json::truthy(*s) ? json::py_str(*s) : "";
  return Json{{"ok", true}, {"job", e.backfill_pause(session)}};
}

Json op_consolidate(MemoryEngine& e, const Request& r) {
  const std::string root = r.write_root();
  return Json{{"ok", true}, {"stats", e.consolidate(r.ws(), root)}};
}

Json op_rebuild(MemoryEngine&, const Request& r) {
  const auto entries = entrylog::load_entries(entrylog::jsonl_path(r.channel_dir()));
  return Json{{"ok", true}, {"n", entries->size()}};
}

Json op_all(MemoryEngine& e, const Request& r) {
  const std::string root = r.root();
  Json base{{"entries", e.all_memory(root)}, {"channels", entrylog::list_channel_refs(root)}};
  return std::move(status(e, base));
}

Json op_stats(MemoryEngine& e, const Request& r) {
  const std::string root = r.root();
  return Json{{"stats", e.stats(root, r.integer("days", 30))}};
}

Json op_deep_recall(MemoryEngine& e, const Request& r) {
  const std::string root = r.write_root();
  std::string block =
      e.retrieve_iter(r.ws(), root, r.text("query"), 2500, {}, r.text("agent"), 3, true);
  return Json{{"block", std::move(block)}};
}

Json op_list(MemoryEngine& e, const Request& r) {
  const std::string root = r.root();
  return Json{{"entries", e.list_entries(r.ws(), root, r.text("scope"), r.text("agent"))}};
}

Json op_search(MemoryEngine& e, const Request& r) {
  const std::string root = r.root();
  const std::string ws = r.ws();
  const std::string query = r.text("query");
  const int64_t limit = r.count("limit", 10);
  engine::SearchFilters f;
  f.kind = r.text("type");
  f.tags = r.value("tags");
  f.polarity = r.text("polarity");
  f.scope = r.text("scope");
  f.file = r.text("file");
  const std::string agent = r.text("agent");
  if (!e.models().has_embedder()) return models_offline(e, "entries", Json::array());
  return Json{{"entries", e.search(ws, root, query, limit, agent, f)}};
}

// The read tools over memories: each tool's map passes through unchanged.
Json op_briefing(MemoryEngine& e, const Request& r) {
  const std::string root = r.root();
  return e.briefing(r.ws(), root, r.text("agent"));
}

Json op_get(MemoryEngine& e, const Request& r) {
  const std::string root = r.root();
  return e.get_entry(r.ws(), root, r.text("id"));
}

Json op_revise(MemoryEngine& e, const Request& r) {
  const std::string root = r.write_root();
  return e.revise(r.ws(), root, r.text("id"), r.text("text"), r.value("detail"), r.value("command"),
                  r.value("why"));
}

Json op_recap(MemoryEngine& e, const Request& r) {
  const std::string root = r.root();
  return e.recap(r.ws(), root, r.text("since", "7d"), r.text("agent"));
}

Json op_timeline(MemoryEngine& e, const Request& r) {
  const std::string root = r.root();
  lookups::TimelineArgs args;
  args.query = r.text("query");
  args.file = r.text("file");
  args.since = r.text("since");
  args.limit = r.integer("limit", 40);
  args.agent = r.text("agent");
  return e.timeline(r.ws(), root, args);
}

Json op_file_brief(MemoryEngine& e, const Request& r) {
  const std::string root = r.root();
  return e.file_brief(r.ws(), root, r.text("file"), r.text("agent"));
}

Json op_history(MemoryEngine& e, const Request& r) {
  const std::string root = r.root();
  return e.subject_history(r.ws(), root, r.text("subject"), r.text("agent"));
}

Json op_related(MemoryEngine& e, const Request& r) {
  const std::string root = r.root();
  return e.related(r.ws(), root, r.text("query"), r.integer("limit", 20), r.text("agent"));
}

Json op_ingest_events(MemoryEngine& e, const Request& r) {
  const std::string dir = r.channel_dir();
  // A null transcript is refused before anything is written.
  const std::string transcript = r.given_text("transcript");
  // As extraction appends a turn's events: one turn at a time per directory, so the
  // same turn sent twice at once is never written twice.
  std::lock_guard lock(e.dir_lock(dir));
  // A lost write is an error reply, never "nothing new".
  return Json{{"ok", true}, {"events", eventbook::ingest_raw_or_throw(dir, transcript)}};
}

Json op_feedback(MemoryEngine& e, const Request& r) {
  const std::string root = r.write_root();
  return e.feedback(r.ws(), root, r.text("id"), r.text("verdict"));
}

// A salience from outside: 0.7 when missing or false-like (0, null), and one that does
// not read as a finite number is refused rather than stored.
double salience_value(const Request& r) {
  const std::optional<double> d =
      entrylog::salience_number(r.truth("salience") ? r.find("salience") : nullptr, 0.7);
  if (!d || !std::isfinite(*d)) throw std::invalid_argument("'salience' must be a number");
  return *d;
}

// Tags from outside: none when missing or null. Anything but a list of strings is
// refused rather than stored as no tags.
Json tags_value(const Request& r) {
  Json tags = r.value("tags");
  const auto is_text = [](const Json& t) { return t.is_string(); };
  if (!tags.is_null() && !(tags.is_array() && std::ranges::all_of(tags, is_text))) {
    throw std::invalid_argument("'tags' must be a list of strings");
  }
  return tags;
}

// The memories stand, but the reply never lets a relation whose write failed pass for
// stored.
void warn_of_lost_relations(const Json& report, Json& reply) {
  const int64_t n = json::get_int(report, "relations_not_stored", 0);
  if (n <= 0) return;
  reply["warning"] =
      (n == 1 ? std::string("1 relation was") : std::to_string(n) + " relations were") +
      " not stored: " + json::get_str(report, "relations_error");
}

Json op_remember(MemoryEngine& e, const Request& r) {
  const std::string root = r.write_root();
  const std::string ws = r.ws();
  const std::string scope = r.text("scope", "channel");
  if (r.truth("facts")) {
    Json reply = e.remember_batch(ws, root, r.value("facts"), scope);
    warn_of_lost_relations(reply, reply);
    return reply;
  }
  engine::RememberFields f;
  f.text = r.text("text");
  f.kind = r.text("type", "semantic");
  f.tags = tags_value(r);
  f.scope = scope;
  f.pinned = r.truth("pinned");
  f.source = r.text("source", "agent-tool");
  f.polarity = r.value("polarity");
  f.why = r.value("why");
  f.detail = r.value("detail");
  f.subject = r.value("subject");
  f.command = r.value("command");
  f.relations = r.value("relations");
  f.model = r.value("model");
  f.salience = std::clamp(salience_value(r), 0.1, 1.0);
  Json report = e.remember(ws, root, f);
  Json ids = Json::array();
  if (report.is_object() && report.contains("_new_ids")) {
    ids = std::move(report["_new_ids"]);
    report.erase("_new_ids");
  }
  Json reply{{"ok", true}, {"stats", std::move(report)}};
  if (ids.is_array() && !ids.empty()) reply["id"] = ids.front();
  warn_of_lost_relations(reply["stats"], reply);
  return reply;
}

// The reply of an operation on one entry by id: ok, or why not.
Json by_id_reply(bool done) {
  Json reply{{"ok", done}};
  // No store of the root holds the id (or it was erased meanwhile).
  if (!done) reply["error"] = "unknown id";
  return reply;
}

Json op_pin(MemoryEngine& e, const Request& r) {
  const std::string root = r.write_root();
  const bool value = r.has("value") ? r.truth("value") : true;
  return by_id_reply(e.pin(r.ws(), root, r.text("id"), value));
}

Json op_forget(MemoryEngine& e, const Request& r) {
  const std::string root = r.write_root();
  return by_id_reply(e.forget(r.ws(), root, r.text("id")));
}

Json op_erase(MemoryEngine& e, const Request& r) {
  const std::string root = r.write_root();
  const engine::EraseOutcome out = e.erase(r.ws(), root, r.text("id"));
  Json reply = by_id_reply(out.found);
  if (!out.left.empty()) {
    reply["ok"] = false;
    reply["error"] = "traces of the memory are left in " + text::join(out.left, ", ") +
                     "; erase it again to finish";
    reply["left"] = out.left;
  }
  return reply;
}

Json op_edit_core(MemoryEngine& e, const Request& r) {
  const std::string root = r.write_root();
  // A null text would empty the core memory: refused like any other non-text.
  const std::string text = r.given_text("text");
  try {
    e.edit_core(r.ws(), root, text, r.text("scope", "channel"));
  } catch (const std::system_error& err) {
    failures().failed("edit_core", err.what());
    return Json{{"ok", false}, {"error", err.what()}};
  }
  return Json{{"ok", true}};
}

// ---- The table ----------------------------------------------------------------------------

using OpFn = Json (*)(MemoryEngine&, const Request&);

struct Route {
  std::string_view op;
  OpFn fn;  // null for "ask", which also takes the cancel flag
};

// In the order the operations are tested.
constexpr Route kRoutes[] = {
    {"ping", op_ping},
    {"shutdown", op_shutdown},
    {"retrieve", op_retrieve},
    {"ask", nullptr},
    {"upsert", op_upsert},
    {"extract", detail::op_extract},
    {"sessions", detail::op_sessions},
    {"backfill", detail::op_backfill},
    {"backfill_pause", op_backfill_pause},
    {"consolidate", op_consolidate},
    {"rebuild", op_rebuild},
    {"all", op_all},
    {"stats", op_stats},
    {"deep_recall", op_deep_recall},
    {"list", op_list},
    {"search", op_search},
    {"briefing", op_briefing},
    {"get", op_get},
    {"revise", op_revise},
    {"recap", op_recap},
    {"ingest_events", op_ingest_events},
    {"events", detail::op_events},
    {"timeline", op_timeline},
    {"file_brief", op_file_brief},
    {"history", op_history},
    {"file_at", detail::op_file_at},
    {"related", op_related},
    {"feedback", op_feedback},
    {"remember", op_remember},
    {"pin", op_pin},
    {"forget", op_forget},
    {"erase", op_erase},
    {"edit_core", op_edit_core},
};
static_assert(std::size(kRoutes) == 33);

bool paused(std::string_view op) {
  return std::find(detail::PAUSED_OPS.begin(), detail::PAUSED_OPS.end(), op) !=
         detail::PAUSED_OPS.end();
}

// The operations that read the user memory beside the workspace's (its entries, or its
// ids). While the user store is refused they are served without it, and say why.
constexpr std::string_view kReadsUserStore[] = {
    "retrieve", "ask",      "all",    "stats",  "deep_recall", "list",       "search",
    "briefing", "get",      "revise", "recap",  "timeline",    "file_brief", "history",
    "related",  "feedback", "pin",    "forget", "erase"};

// Names the refused user store in the reply of an operation that reads it.
void warn_of_user_store(std::string_view op, Json& reply) {
  if (std::ranges::find(kReadsUserStore, op) == std::end(kReadsUserStore)) return;
  if (std::string why = entrylog::user_store_refusal(); !why.empty() && reply.is_object()) {
    reply["warning"] = "memories of the user scope left out: " + why;
  }
}

}  // namespace

void set_graceful_exit(std::function<void()> fn) {
  std::lock_guard lk(g_exit_mu);
  g_graceful_exit = std::move(fn);
}

Json route(MemoryEngine& engine, const Json& req, const std::atomic<bool>* cancel) {
  if (!req.is_object()) throw std::invalid_argument("request is not a JSON object");
  const Json* op = json::find(req, "op");
  if (const Json* root = json::find(req, "root"); root != nullptr && json::truthy(*root)) {
    // Only a usable root is remembered: the consolidation loop writes under it.
    std::optional<std::string> clean = detail::clean_root(*root);
    if (clean && !clean->empty()) {
      engine.seen_roots.add(*clean);
      // The first prompt of a root should not wait for all of its loads.
      engine.preload(*clean);
    }
  }
  const std::string_view name =
      op != nullptr && op->is_string() ? std::string_view(op->get_ref<const std::string&>()) : "";
  if (op != nullptr && op->is_string() && paused(name) && memory_disabled()) {
    return Json{
        {"error", "memory-disabled"}, {"paused", true}, {"block", ""}, {"entries", Json::array()}};
  }
  if (op != nullptr && op->is_string()) {
    const Request r(req);
    for (const Route& row : kRoutes) {
      if (row.op != name) continue;
      Json reply;
      try {
        reply = row.fn ? row.fn(engine, r) : op_ask(engine, r, cancel);
      } catch (const std::system_error& e) {
        failures().failed(name, e.what());
        throw;
      }
      if (reply.is_object() && !reply.contains("error")) failures().passed(name);
      warn_of_user_store(name, reply);
      return reply;
    }
  }
  return Json{
      {"error", "unknown op: " + (op == nullptr ? std::string("None") : json::py_str(*op))}};
}

}  // namespace ostrel::recalld
