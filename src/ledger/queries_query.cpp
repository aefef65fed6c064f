// Ledger query and the small event helpers every view shares.
#include <set>

#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "ledger/eventbook.hpp"
#include "ledger/queries.hpp"

namespace ostrel::eventbook {

std::string field_text(const Json& ev, std::string_view key) {
  const Json* v = json::find(ev, key);
  if (!v || !json::truthy(*v)) return {};
  if (v->is_string()) return v->get<std::string>();
  return json::py_str(*v);
}

std::string event_subject(const Json& ev) {
  for (std::string_view key : {"cmd", "path", "tool"}) {
    const Json* v = json::find(ev, key);
    if (v && json::truthy(*v)) return v->is_string() ? v->get<std::string>() : json::py_str(*v);
  }
  return {};
}

std::optional<int64_t> json_int(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

std::optional<int64_t> event_step(const Json& ev) {
  const Json* s = json::find(ev, "step");
  return s ? json_int(*s) : std::nullopt;
}

int64_t step_key(const Json& ev) { return event_step(ev).value_or(0); }

std::string step_text(const Json& ev) {
  const Json* s = json::find(ev, "step");
  return s ? json::py_str(*s) : std::string("None");
}

std::string cut(std::string_view s, std::optional<int64_t> n) {
  if (!n) return std::string(s);
  if (*n >= 0) return std::string(text::cp_head(s, static_cast<size_t>(*n)));
  return std::string(text::cp_slice(s, 0, *n));
}

QueryResult whole_record(std::string_view mem_dir, bool drop_scaffold) {
  QueryArgs args;
  args.limit = 1000000;
  args.drop_scaffold = drop_scaffold;
  return query(mem_dir, args);
}

bool path_matches(std::string_view path, std::string_view frag, std::string_view base) {
  if (path.empty()) return false;
  bool base_hit = false;
  bool frag_hit = false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!base.empty() && part == base) base_hit = true;
    if (part == frag) frag_hit = true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (base_hit) return true;
  if (path == frag) return true;
  if (path.size() > frag.size() && path.ends_with(frag) &&
      path[path.size() - frag.size() - 1] == '/')
    return true;
  return frag_hit;
}

namespace {

// Kind filter values as wanted texts; a non-string member can never equal an "ev" that
// is a string, but an "ev" of another type is compared as JSON.
bool kind_matches(const Json& ev_value, const std::vector<const Json*>& kinds) {
  for (const Json* k : kinds)
    if (*k == ev_value) return true;
  return false;
}

std::string arg_text(const Json& v) {
  return v.is_string() ? v.get<std::string>() : json::py_str(v);
}

}  // namespace

QueryResult query(std::string_view mem_dir, const QueryArgs& args) {
  QueryResult out;
  out.view = parsed_ledger(ledger_path(mem_dir));
  const LedgerView& view = *out.view;
  out.coverage = view.coverage ? *view.coverage : Json::object();
  const Json* n = json::find(out.coverage, "n");
  if (!n || !json::truthy(*n)) {
    if (out.coverage.empty()) out.coverage = Json{{"n", 0}};
    return out;
  }
  out.events = args.drop_scaffold ? view.durable : view.all;
  auto keep_if = [&out](auto pred) {
    EventList kept;
    kept.reserve(out.events.size());
    for (const Json* e : out.events)
      if (pred(*e)) kept.push_back(e);
    out.events.swap(kept);
  };

  if (json::truthy(args.kind)) {
    std::vector<const Json*> kinds;
    if (args.kind.is_array()) {
      for (const Json& k : args.kind) kinds.push_back(&k);
    } else {
      kinds.push_back(&args.kind);
    }
    static const Json kNull;
    keep_if([&](const Json& e) {
      const Json* ev = json::find(e, "ev");
      return kind_matches(ev ? *ev : kNull, kinds);
    });
  }

  if (json::truthy(args.file)) {
    std::optional<std::string> root = root_for_mem_dir(mem_dir);
    VariantList roots = norm_roots(root ? *root : std::string());
    std::string f = arg_text(args.file);
    std::set<std::string> frag_set = {text::lower(f), text::lower(norm_path(f, roots)),
                                      text::lower(norm_text(f, roots))};
    std::vector<std::string> frags(frag_set.begin(), frag_set.end());
    std::string base = pathx::basename(text::lower(f));
    keep_if([&](const Json& e) {
      std::string path = text::lower(field_text(e, "path"));
      std::string cmd = text::lower(field_text(e, "cmd"));
      std::string symbol = text::lower(field_text(e, "symbol"));
      for (const std::string& fr : frags) {
        if (path_matches(path, fr, base)) return true;
        if (cmd.find(fr) != std::string::npos) return true;
        if (fr == symbol) return true;
      }
      return false;
    });
  }

  if (json::truthy(args.since)) {
    const std::string since = arg_text(args.since);
    const std::string_view s = text::cp_head(since, 19);
    keep_if([&](const Json& e) {
      const Json* at = json::find(e, "at");
      // Plain code-point order; an event without "at" compares as "" and drops out.
      std::string_view a;
      if (at && at->is_string()) a = at->get_ref<const std::string&>();
      return a >= s;
    });
  }

  if (!args.ok.is_null()) {
    if (!args.ok.is_boolean()) {
      out.events.clear();
    } else {
      const bool want = args.ok.get<bool>();
      keep_if([&](const Json& e) {
        const Json* ok = json::find(e, "ok");
        return ok && ok->is_boolean() && ok->get<bool>() == want;
      });
    }
  }

  out.events = tail_by_limit(std::move(out.events), args.limit);
  return out;
}

}  // namespace ostrel::eventbook
