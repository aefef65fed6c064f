// Ledger event and file-state operations: views of what an agent actually did, and a
// file's content at a recorded step or a commit. Both only read.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "changes/moorings.hpp"
#include "changes/rewind.hpp"
#include "engine/retrieval.hpp"
#include "ledger/queries.hpp"
#include "ledger/recall.hpp"
#include "server/route_internal.hpp"

namespace ostrel::recalld::detail {

namespace {

// Copies each event the list points at into a new JSON array, keeping the list's order; the reply
// owns its events.
Json event_list(const eventbook::EventList& events) {
  Json out = Json::array();
  for (const Json* ev : events) out.push_back(*ev);
  return out;
}

// Wraps a rendered block as {"block": ...}, putting the given placeholder text in place of an
// empty rendering, so a reply never carries an empty block.
Json block_or(std::string block, const char* empty) {
  return Json{{"block", block.empty() ? std::string(empty) : std::move(block)}};
}

Json text_or_null(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

}  // namespace

// Checks the modes in a fixed order and answers with the first that applies. first_seen, resonant
// and connected need a non-empty query; without one they fall through to the later modes.
Json op_events(engine::MemoryEngine&, const Request& r) {
  const std::string dir = r.channel_dir();
  const std::string q = r.text("query");
  if (r.truth("first_seen") && !q.empty()) {
    return block_or(eventbook::render_first_seen(eventbook::first_seen(dir, q)),
                    "(no first-evidence found)");
  }
  if (r.truth("story")) return block_or(eventbook::story_digest(dir), "(no recorded story)");
  if (r.truth("net"))
    return block_or(eventbook::durable_changes(dir), "(no recorded file changes)");
  if (r.truth("resonant") && !q.empty()) {
    return block_or(eventbook::resonant_record(dir, q), "(empty record)");
  }
  if (r.truth("connected") && !q.empty()) {
    return block_or(eventbook::connected_record(dir, q), "(nothing connected to that query)");
  }
  // A null steps counts as absent. A non-string value is first turned into text with py_str, so a
  // number such as 7 is parsed just like "7".
  if (const Json* steps = r.find("steps"); steps != nullptr && !steps->is_null()) {
    const std::string text = steps->is_string() ? steps->get<std::string>() : json::py_str(*steps);
    std::optional<std::vector<int64_t>> anchors = eventbook::parse_step_range(text);
    if (!anchors) return Json{{"error", "steps must be 'a-b' or a single step number"}};
    // The window's limit is the number of anchors the parser returned, starting from offset 0.
    const auto cap = static_cast<int64_t>(anchors->size());
    eventbook::QueryResult win = eventbook::step_window(dir, *anchors, 0, cap);
    return Json{{"events", event_list(win.events)},
                {"block", eventbook::render_step_window(win.events, 1600)}};
  }
  // When a query is given and its causal digest is non-empty, the digest goes before the flips
  // rendering, separated by a blank line.
  if (r.truth("flips")) {
    eventbook::FlipsResult fr = eventbook::flips(dir, r.value("file"), r.integer("limit", 20));
    std::string block = eventbook::render_flips(fr.flips, fr.coverage);
    if (!q.empty()) {
      std::string digest = engine::ledger_causal_digest(dir, q);
      if (!digest.empty()) block = block.empty() ? digest : digest + "\n\n" + block;
    }
    Json flips = Json::array();
    for (Json& f : fr.flips) flips.push_back(std::move(f));
    return Json{{"flips", std::move(flips)}, {"coverage", fr.coverage}, {"block", block}};
  }
  // A query with no mode flag set ranks relevant events, 10 by default.
  if (!q.empty()) {
    eventbook::QueryResult rel = eventbook::relevant_events(dir, q, r.integer("limit", 10));
    return Json{{"events", event_list(rel.events)},
                {"coverage", rel.coverage},
                {"block", eventbook::render_events_block(rel.events)}};
  }
  // With no query and no mode, this is a plain filtered listing. Each filter is passed as the raw
  // value, null when missing, and the limit defaults to 100.
  eventbook::QueryArgs args;
  args.kind = r.value("kind");
  args.file = r.value("file");
  args.since = r.value("since");
  args.ok = r.value("ok");
  args.limit = r.integer("limit", 100);
  eventbook::QueryResult res = eventbook::query(dir, args);
  return Json{{"events", event_list(res.events)},
              {"coverage", res.coverage},
              {"block", eventbook::render_block(res.events, res.coverage)}};
}

// write_root() throws when the root is missing, so both the step path and the commit path need a
// workspace root.
Json op_file_at(engine::MemoryEngine& engine, const Request& r) {
  const std::string dir = r.channel_dir();
  const std::string root = r.write_root();
  const std::string ws = r.ws();
  std::string file = r.text("file");

  // Replay by step needs a non-null step and a file; without both, the commit path below is tried
  // instead.
  if (const Json* step = r.find("step"); step != nullptr && !step->is_null() && !file.empty()) {
    eventbook::QueryArgs all;
    // Reads every event, scaffold included, so the replay sees every edit. Events with no step, or
    // a step past upto, are dropped before replaying.
    all.limit = 1000000;
    all.drop_scaffold = false;
    const int64_t upto = r.integer("step", 0);
    eventbook::QueryResult res = eventbook::query(dir, all);
    eventbook::EventList kept;
    for (const Json* ev : res.events) {
      std::optional<int64_t> s = eventbook::event_step(*ev);
      if (s && *s <= upto) kept.push_back(ev);
    }
    std::optional<std::string> content = rewind::reconstruct_file_state(kept, file);
    // 96 bytes hold the longest text: 63 fixed characters plus at most 20 for the number, plus the
    // NUL.
    char note[96];
    std::snprintf(note, sizeof note,
                  "State as of recorded step %lld, replayed from captured edit deltas.",
                  static_cast<long long>(upto));
    return Json{{"file", file},
                {"step", upto},
                {"content", content ? Json(*content) : Json(nullptr)},
                {"found", content.has_value()},
                {"source", "ledger-replay"},
                {"note", note}};
  }

  // An explicit commit wins over the entry's provenance commit. The entry's first file is used
  // only when no file was given and that first element is a string.
  std::string commit = r.text("commit");
  if (r.truth("id")) {
    const Json* id = r.find("id");
    // The entry "get" shows for the id or unique prefix; {} when none is known.
    const Json entry = engine.get_entry(ws, root, json::py_str(*id)).value("entry", Json::object());
    if (commit.empty()) {
      commit = json::get_str(entry.value("provenance", Json::object()), "commit");
    }
    if (const Json* files = json::find(entry, "files"); file.empty() && files != nullptr &&
                                                        files->is_array() && !files->empty() &&
                                                        files->front().is_string()) {
      file = files->front().get<std::string>();
    }
  }
  const std::string at = r.text("at");
  // A time resolves a commit only when none is known yet; an unresolved time leaves commit empty,
  // which leads to the error reply.
  if (commit.empty() && !at.empty()) commit = moorings::commit_at_time(root, at).value_or("");
  // The error echoes what was resolved, with empty values shown as null.
  if (commit.empty() || file.empty()) {
    return Json{{"error", "need a resolvable commit (id/commit/at) and file"},
                {"commit", text_or_null(commit)},
                {"file", text_or_null(file)}};
  }

  // git knows the commit's real content; the ledger's replay only the edits it saw, so
  // it answers only when git has nothing.
  std::optional<std::string> content = moorings::file_at_commit(root, commit, file);
  // The replay covers only file_edit and file_create events for this file, up to at. A ledger
  // error leaves content empty, so the reply says found false.
  if (!content) {
    try {
      eventbook::QueryArgs edits;
      edits.kind = Json::array({"file_edit", "file_create"});
      edits.file = file;
      edits.limit = 1000000;
      edits.drop_scaffold = false;
      eventbook::QueryResult res = eventbook::query(dir, edits);
      if (std::optional<std::string> replay =
              rewind::reconstruct_file_state(res.events, file, at)) {
        return Json{{"file", file},
                    {"content", *replay},
                    {"found", true},
                    {"source", "ledger-replay"},
                    {"note",
                     "Reconstructed from captured edit deltas (region-focused; git had no "
                     "content for it)."}};
      }
    } catch (const std::exception&) {
      // A ledger that cannot be read leaves git's answer.
    }
  }
  // Reached when git has content, or when neither git nor the replay produced any; content is then
  // null.
  return Json{{"file", file},
              {"commit", commit},
              {"content", content ? Json(*content) : Json(nullptr)},
              {"found", content.has_value()},
              {"note", "File as of commit " + commit +
                           "; absent => it did not exist at that commit within observed history."}};
}

}  // namespace ostrel::recalld::detail
