// Read tools over a workspace's memories: briefing, entry detail, revise, recap,
// timeline, file brief, subject history and related entries. Each takes the engine
// first, reads entries through it and the entry store, and answers one reply map that
// the server hands back unchanged.
//
// Replies. A refusal is {"error": <fixed text>} and nothing else; every other failure
// (a store read error, a malformed field such as a salience that is no number) is
// thrown and becomes the server's error reply. Entries appear in replies only as
// public copies (public_entry). Entries without an "id" are skipped by every tool.
//
// Writes. Only revise writes (through the entry store, under the directory's
// dir_lock), and briefing records the uses and the injection of what it showed. The
// other tools only read.
//
// Threads: every function is safe for concurrent use; none keeps state between calls.
// Times are compared as plain text, never parsed.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace ostrel::engine {
class MemoryEngine;
}

namespace ostrel::lookups {

using engine::MemoryEngine;

// A copy of entry without its in-memory annotations (keys starting with "_"), in the
// entry's own key order.
Json public_entry(const Json& e);

// Start-of-work digest: the core text, pinned rules, avoid warnings (top 10) and the
// most salient entries of the last 14 days (top 12), memory lines cut to budget
// characters (budget <= 0: twice the store's DEFAULT_BUDGET; the core text is never
// cut). {"block", "n"}; the shown ids get their uses and one injection recorded.
Json briefing(MemoryEngine& engine, const std::string& ws, const std::string& root,
              const std::string& agent = "", int64_t budget = 0);

// One entry (current or retired) by id or unique prefix of 8+ characters:
// {"entry", "supersedes_history" (up to 8 older versions, nearest first),
// "superseded_by" (id or null), "related" (up to 3 current co-used entries)} or
// {"error": "unknown id"}. Writes nothing.
Json get_entry(MemoryEngine& engine, const std::string& ws, const std::string& root,
               const std::string& entry_id);

// Replaces a current entry by a new version carrying over its kind, tags, pin, avoid
// polarity, subject, detail and command, salience at least 0.6, anchored afresh.
// detail / command: null keeps the old value, any other value replaces it (text
// form; empty drops it). why: appended as " — because <why>" when set.
// {"ok": true, "id": new id, "superseded": old id}, or {"error": "unknown id" |
// "unknown id (not current)" | "not current — revise the latest version (see get)" |
// "empty text" | "revision not stored: <reason>"}.
// The check and the writes run under the directory's dir_lock, so of two concurrent
// revisions of one entry exactly one succeeds. The new entry is appended before the
// old one's invalidation: when that append fails the old entry stays current.
Json revise(MemoryEngine& engine, const std::string& ws, const std::string& root,
            const std::string& entry_id, const std::string& text, const Json& detail = nullptr,
            const Json& command = nullptr, const Json& why = nullptr);

// What changed since a window ("7d", "48h", "2w"; any other non-empty text is itself
// the cutoff; empty: 7 days): {"block", "new", "retired"}, listing at most 30 new
// entries and 15 retired ones with their successors.
Json recap(MemoryEngine& engine, const std::string& ws, const std::string& root,
           const std::string& since = "7d", const std::string& agent = "");

// The optional narrowings of a timeline; an empty text is no narrowing.
struct TimelineArgs {
  std::string query = {};  // ranks memories (pool max(2 x limit, 60)); filters events
  std::string file = {};   // memories and events about this file
  std::string since = {};  // first 19 characters compared with the time keys
  int64_t limit = 40;      // newest rows kept (0: all; negative: a Python slice)
  std::string agent = {};
};
// Memories and ledger events (edits, creations, commands, test runs, delegations) of
// the workspace in time order, one line each: {"block", "n"}; the heading names the
// query's head (bounded_question). May start the embedding model server when a query is
// given.
Json timeline(MemoryEngine& engine, const std::string& ws, const std::string& root,
              const TimelineArgs& args = {});

// What memory and the ledger know about a file, by its base name: {"block",
// "memories", "dead_ends", "stale", "edits", "coverage"} or {"error": "empty path"}.
Json file_brief(MemoryEngine& engine, const std::string& ws, const std::string& root,
                const std::string& path, const std::string& agent = "");

// Every version (current and retired) of the entries whose subject matches subject
// (trimmed, case-folded), oldest first: {"block", "n", "entries"} or
// {"error": "empty subject"}.
Json subject_history(MemoryEngine& engine, const std::string& ws, const std::string& root,
                     const std::string& subject, const std::string& agent = "");

// Current entries the fact graph links to the query's words, one ("hop": 1) or two
// ("hop": 2) steps away, most salient first, stopping at limit: {"entries", "n"}.
Json related(MemoryEngine& engine, const std::string& ws, const std::string& root,
             const std::string& query, int64_t limit = 20, const std::string& agent = "");

}  // namespace ostrel::lookups
