// Ledger query and the small event helpers every view shares.
#include <algorithm>
#include <cstring>
#include <set>

#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "ledger/eventbook.hpp"
#include "ledger/queries.hpp"
#include "ledger/queries_rows.hpp"

namespace ostrel::eventbook {

// Returns "" when the key is absent or its value is not truthy. A string value comes back as is,
// and any other value is rendered through json::py_str.
std::string field_text(const Json& ev, std::string_view key) {
  const Json* v = json::find(ev, key);
  if (!v || !json::truthy(*v)) return {};
  if (v->is_string()) return v->get<std::string>();
  return json::py_str(*v);
}

namespace {

// Fixed-size compare that the compiler turns into one or two loads.
template <size_t N>
bool key_is(const std::string& k, const char (&lit)[N]) {
  // Only the N-1 bytes before the literal's terminator are compared. So this tells equality only
  // after the caller has matched k.size() to N-1, as event_fields does by switching on the size.
  return std::memcmp(k.data(), lit, N - 1) == 0;
}

}  // namespace

// Makes one pass over the members and keeps pointers into ev, so the result is valid only while ev
// lives. Fields the event lacks stay null, and a non-object event yields all nulls.
EventFields event_fields(const Json& ev) {
  EventFields f;
  if (!ev.is_object()) return f;
  for (const auto& [k, v] : ev.get_ref<const Json::object_t&>()) {
    const Json* p = &v;
    // Switching on the key's length first means each key is compared only with the names of that
    // length.
    switch (k.size()) {
      case 2:
        if (key_is(k, "ev"))
          f.ev = p;
        else if (key_is(k, "at"))
          f.at = p;
        else if (key_is(k, "ok"))
          f.ok = p;
        break;
      case 3:
        if (key_is(k, "cmd"))
          f.cmd = p;
        else if (key_is(k, "new"))
          f.new_ = p;
        else if (key_is(k, "old"))
          f.old = p;
        else if (key_is(k, "obs"))
          f.obs = p;
        break;
      case 4:
        if (key_is(k, "path"))
          f.path = p;
        else if (key_is(k, "step"))
          f.step = p;
        else if (key_is(k, "tool"))
          f.tool = p;
        break;
      case 6:
        if (key_is(k, "symbol"))
          f.symbol = p;
        else if (key_is(k, "result"))
          f.result = p;
        break;
      default:
        break;
    }
  }
  return f;
}

// The view points into ev's own string. It is empty when "ev" is absent or is not a string.
std::string_view event_kind(const Json& ev) {
  const Json* k = json::find(ev, "ev");
  return k && k->is_string() ? std::string_view(k->get_ref<const std::string&>())
                             : std::string_view();
}

bool is_change_kind(std::string_view kind) { return kind == "file_edit" || kind == "file_create"; }

// A string is checked before truthiness, so it is viewed in place even when empty. Falsy
// non-strings give an empty view. Other values are rendered into *scratch, and that view lasts
// only until scratch is written again.
std::string_view text_of(const Json* v, std::string* scratch) {
  if (!v) return {};
  if (v->is_string()) return v->get_ref<const std::string&>();
  if (!json::truthy(*v)) return {};
  *scratch = json::py_str(*v);
  return *scratch;
}

bool is_text(const Json* v, std::string_view s) {
  return v && v->is_string() && v->get_ref<const std::string&>() == s;
}

std::string_view field_view(const Json& ev, std::string_view key, std::string* scratch) {
  return text_of(json::find(ev, key), scratch);
}

std::string_view field_view(const Record& rec, Record::Key key, std::string* scratch) {
  const Record::Field f = rec.field(key);
  // A field held as text is returned directly; any other field goes through the same JSON rules as
  // text_of.
  return f.is_text() ? f.text : text_of(f.json, scratch);
}

// Returns the first truthy one of cmd, path and tool, in that order. An event that has both a
// "cmd" and a "path" yields its cmd.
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
    // An unsigned value above INT64_MAX gives nullopt instead of wrapping to a negative number.
    // Non-integers such as floats or strings also give nullopt.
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

// A step that is absent, non-integer or out of range counts as 0.
int64_t step_key(const Json& ev) { return event_step(ev).value_or(0); }

std::string step_text(const Json& ev) {
  const Json* s = json::find(ev, "step");
  // An absent step renders as "None". A present step is rendered even when it is not an integer.
  return s ? json::py_str(*s) : std::string("None");
}

// When n is nullopt the whole text is kept. A non-negative n keeps the first n code points, and a
// negative n is passed to text::cp_slice as the end of a slice from 0.
std::string cut(std::string_view s, std::optional<int64_t> n) {
  if (!n) return std::string(s);
  if (*n >= 0) return std::string(text::cp_head(s, static_cast<size_t>(*n)));
  return std::string(text::cp_slice(s, 0, *n));
}

// Matches when any '/'-separated segment equals a non-empty base, when path equals frag, when path
// ends in "/"+frag, or when a segment equals frag. For example, path "x/a/b.cc" with frag "a/b.cc"
// and an empty base matches by the suffix rule, but "xa/b.cc" does not, since 'x' precedes the
// suffix.
bool path_matches(std::string_view path, std::string_view frag, std::string_view base) {
  if (path.empty()) return false;
  bool base_hit = false;
  bool frag_hit = false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!base.empty() && part == base) base_hit = true;
    if (part == frag) frag_hit = true;
    // The last segment is the one after the final '/', or the whole path when there is none.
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

std::string arg_text(const Json& v) {
  return v.is_string() ? v.get<std::string>() : json::py_str(v);
}

}  // namespace

Json coverage_of(const LedgerView& view) {
  Json cov = view.coverage ? *view.coverage : Json::object();
  // A missing or empty coverage becomes {"n": 0}, so callers can always look up "n".
  if (cov.empty()) cov = Json{{"n", 0}};
  return cov;
}

namespace {

// The rows of view that the filters of args keep, the newest `limit` of them, in time
// order; nullopt when args filter nothing (every event, or every durable one, is kept).
std::optional<std::vector<const RecordRow*>> filtered_rows(
    std::string_view mem_dir, const QueryArgs& args, std::shared_ptr<const LedgerView> view,
    std::shared_ptr<const RecordTable>* table) {
  // Kind filter: string kinds compare as text, any other member as JSON.
  const bool by_kind = json::truthy(args.kind);
  // The pointers point into args.kind. An array keeps a row that matches any of its members, and a
  // scalar kind stands alone.
  std::vector<const Json*> kinds;
  if (by_kind) {
    if (args.kind.is_array()) {
      for (const Json& k : args.kind) kinds.push_back(&k);
    } else {
      kinds.push_back(&args.kind);
    }
  }
  auto kind_ok = [&kinds](const RecordRow& r) {
    static const Json kNull;
    for (const Json* k : kinds) {
      // String kinds match only rows whose ev is a string. Other kinds are compared as JSON with
      // the record's "ev", where an absent "ev" counts as null, so a kind of [null] keeps events
      // without one.
      if (k->is_string() && r.ev_string) {
        if (k->get_ref<const std::string&>() == r.ev) return true;
      } else if (!k->is_string() && !r.ev_string) {
        const Json* ev = r.rec->field(Record::kEv).json;
        if (*k == (ev ? *ev : kNull)) return true;
      }
    }
    return false;
  };

  // File filter: fragments and base name made once per call.
  const bool by_file = json::truthy(args.file);
  std::vector<std::string> frags;
  std::string base;
  if (by_file) {
    std::optional<std::string> root = root_for_mem_dir(mem_dir);
    VariantList roots = norm_roots(root ? *root : std::string());
    std::string f = arg_text(args.file);
    // The set drops duplicate spellings of the three candidates: the raw argument, its normalised
    // path and its normalised text, all lower-cased. The fragments are lower-case like the rows'
    // lpath, lcmd and lsymbol, so matching ignores case.
    std::set<std::string> frag_set = {text::lower(f), text::lower(norm_path(f, roots)),
                                      text::lower(norm_text(f, roots))};
    frags.assign(frag_set.begin(), frag_set.end());
    base = pathx::basename(text::lower(f));
  }
  auto file_ok = [&](const RecordRow& r) {
    for (const std::string& fr : frags) {
      if (path_matches(r.lpath, fr, base)) return true;
      if (r.lcmd.find(fr) != std::string_view::npos) return true;
      if (fr == r.lsymbol) return true;
    }
    return false;
  };

  const bool by_since = json::truthy(args.since);
  const std::string since = by_since ? arg_text(args.since) : std::string();
  // Only the first 19 code points of since take part. A row is kept when its "at" is not less than
  // that prefix in plain text order.
  const std::string_view since_head = text::cp_head(since, 19);
  auto since_ok = [&since_head](const RecordRow& r) {
    // Plain code-point order; an event without a text "at" compares as "" and drops out.
    return (r.at_string ? r.at : std::string_view()) >= since_head;
  };

  // Any other non-null value than a boolean keeps nothing.
  const bool by_ok = !args.ok.is_null();
  // A non-boolean ok returns an empty list rather than nullopt, so the query yields no events at
  // all.
  if (by_ok && !args.ok.is_boolean()) return std::vector<const RecordRow*>();
  const bool want_ok = by_ok && args.ok.get<bool>();
  // drop_scaffold alone is not a filter here. The callers apply it on their cheaper unfiltered
  // path.
  if (!(by_kind || by_file || by_since || by_ok)) return std::nullopt;

  // Only a filtered query needs the typed rows.
  *table = record_table(std::move(view));
  const RecordTable& rows = **table;
  auto keep = [&](const RecordRow& r) {
    return (!args.drop_scaffold || r.durable) && (!by_kind || kind_ok(r)) &&
           (!by_file || file_ok(r)) && (!by_since || since_ok(r)) &&
           (!by_ok || (want_ok ? r.ok_true() : r.ok_false()));
  };
  std::vector<const RecordRow*> out;
  // For example, with limit 2 and matches at rows 3, 7 and 9, the scan collects 9 then 7 and
  // stops. The reverse then gives 7, 9.
  if (args.limit > 0) {
    // Only the newest matches are kept: look for them from the end.
    const size_t want = static_cast<size_t>(args.limit);
    for (auto it = rows.all.rbegin(); it != rows.all.rend() && out.size() < want; ++it) {
      if (keep(**it)) out.push_back(*it);
    }
    std::reverse(out.begin(), out.end());
    return out;
  }
  for (const RecordRow* r : rows.all) {
    if (keep(*r)) out.push_back(r);
  }
  return tail_by_limit(std::move(out), args.limit);
}

}  // namespace

QueryResult query(std::string_view mem_dir, const QueryArgs& args) {
  QueryResult out;
  // The view is kept in the result because the event pointers point into its records.
  out.view = parsed_ledger(ledger_path(mem_dir));
  const LedgerView& view = *out.view;
  out.coverage = coverage_of(view);
  const Json* n = json::find(out.coverage, "n");
  // When "n" is absent or not truthy, the result has the coverage and no events.
  if (!n || !json::truthy(*n)) return out;
  std::shared_ptr<const RecordTable> table;
  if (auto rows = filtered_rows(mem_dir, args, out.view, &table)) {
    out.events.reserve(rows->size());
    for (const RecordRow* r : *rows) out.events.push_back(&r->rec->json());
    return out;
  }
  // With no filter, the parsed lists are used directly and no row table is built.
  const std::vector<const Record*>& all = args.drop_scaffold ? view.durable : view.all;
  // Only the tail the limit keeps is made into trees.
  const size_t want = args.limit > 0 ? static_cast<size_t>(args.limit) : all.size();
  out.events.reserve(std::min(want, all.size()));
  // The start is size minus min(want, size). For instance, 10 records with limit 3 start at 7, so
  // JSON is made only for records 7, 8 and 9.
  for (size_t i = all.size() - std::min(want, all.size()); i < all.size(); ++i)
    out.events.push_back(&all[i]->json());
  out.events = tail_by_limit(std::move(out.events), args.limit);
  return out;
}

// Selects the same events as query but returns their rows, with out.table keeping the rows alive.
RowQueryResult query_rows(std::string_view mem_dir, const QueryArgs& args) {
  RowQueryResult out;
  std::shared_ptr<const LedgerView> view = parsed_ledger(ledger_path(mem_dir));
  out.coverage = coverage_of(*view);
  const Json* n = json::find(out.coverage, "n");
  if (!n || !json::truthy(*n)) return out;
  std::optional<std::vector<const RecordRow*>> rows =
      filtered_rows(mem_dir, args, view, &out.table);
  // filtered_rows gives nullopt when nothing filters, so here the table is built and drop_scaffold
  // and the limit are applied by hand.
  if (!rows) {
    out.table = record_table(view);
    rows.emplace();
    for (const RecordRow* r : out.table->all) {
      if (!args.drop_scaffold || r->durable) rows->push_back(r);
    }
    *rows = tail_by_limit(std::move(*rows), args.limit);
  }
  out.rows = std::move(*rows);
  return out;
}

}  // namespace ostrel::eventbook
