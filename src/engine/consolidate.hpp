// Consolidation: the maintenance pass over one memory directory (decay and
// reinforcement of salience, staleness flags, merging of near-duplicates, pruning,
// compaction of the entry log, the rendered view, core reflection, insight synthesis
// and compaction of the event ledger), and the two reflection steps it ends with. The
// methods are the Consolidator's (consolidator.hpp), which MemoryEngine forwards; this
// header holds the file formats and the contracts.
//
// Files of a memory directory that only consolidation writes, each replaced whole
// through a temporary file and a rename (a crash leaves the old or the new content):
//   .merged-at   the time of the last merge step, "YYYY-MM-DDTHH:MM:SS+00:00" without a
//                newline; entries created at or after it are the next pass's merge
//                candidates. Missing or unreadable: every current entry is one.
//   .reflected   the number of current entries when insight synthesis last passed its
//                gate, decimal digits without a newline; missing, unreadable or not a
//                number counts as 0.
// The core memory text (entrylog::core_path) and the view (entrylog::view_path) are
// replaced the same way; the core text is fsynced, the view is rebuildable.
//
// ConsolidationReport, integer values in this key order: {"decayed", "reinforced",
//   "merged", "pruned", "code_stale", "cmd_missing", "insights", "current"}. A pass the
//   skip test stops reports {"decayed": 0, "reinforced": 0, "merged": 0, "pruned": 0,
//   "skipped": 1} and touches nothing.
//
// consolidate(ws, root, now): consolidate_dir(scope_dir(ws, root, "channel"), now,
//   force=true). Invalid ws or empty root: std::invalid_argument.
//
// consolidate_dir(mem_dir, now, force): `now` (default: the current UTC time; a time
//   without a zone counts as UTC) is what ages and cut-offs are measured against; the
//   retirements the pass records carry the wall clock. Unless forced, a directory whose
//   entry log is the very file seen at the end of its last pass in this process (same
//   fsx::FileIdent: modification time, size, inode), less than CONSOLIDATE_FORCE_SEC (engine clock)
//   ago, is skipped, and so is a directory whose pass is running on another thread. A forced pass
//   waits for a running one. Steps: decay      each unpinned current entry loses 0.5^(elapsed /
//   half-life of its type)
//              of its salience, elapsed being the days since its salience was last
//              written (the store's "_salience_at"; else valid_from, else created_at),
//              so an unused entry decays by its half-life however often passes run;
//              recent uses (the store's "_uses_recent") add min(0.05 per use, 0.35) x
//              (0.5 + 0.5 x recency of last_used). The result, held to [0, 1], is written
//              (a salience record dated `now`) only when it moved by 0.02 or more.
//   staleness  moorings::staleness_pass over the current entries.
//   merge      each current unpinned entry created since .merged-at (the newest 400) is
//              compared with every current entry: cosine of the embeddings >=
//              DUP_SIM_SEMANTIC while an embedder is up (an entry without a vector:
//              word overlap against the same threshold), else word overlap >=
//              DUP_SIM_LEXICAL. Of a pair the lower (pinned, salience, time) is retired
//              with by "merge:<kept id>"; on a tie the newer candidate stays.
//              .merged-at is then rewritten.
//   prune      an unpinned current entry of a PRUNE_TYPES type (none counts as
//              semantic) with salience < SALIENCE_FLOOR, older than PRUNE_MIN_AGE_DAYS
//              and never used is retired with by "prune".
//   compaction the entry log becomes its entry records: the current ones, then those
//              retired at or after now - SUPERSEDED_RETAIN_DAYS; lines appended during
//              the rewrite are carried over (entrylog::rewrite_log). A missing log is
//              left missing.
//   then the view is rendered, reflect_core and synthesize_insights run over the
//   current entries (through seams.reflect_core and seams.synthesize_insights), and
//   the event ledger is compacted (its errors ignored).
//   Errors of the store, the staleness pass, the embedder and the reflection steps end
//   the pass and reach the caller (records appended before stay); failures to write
//   .merged-at or the view are ignored.
//
// reflect_core(mem_dir, cur): with current entries and a warm extractor (never
//   started here), asks it to rewrite the core memory from the 24 highest-ranked
//   entries (pinned, salience, newest) and replaces the core text with the trimmed
//   reply plus "\n" when the reply has 20 characters or more. A file error is ignored.
//
// synthesize_insights(mem_dir, cur) -> insights added: with current entries, a warm
//   extractor and at least INSIGHT_MIN_NEW more entries than .reflected holds, asks for
//   at most two insights over the 20 newest entries and the first 15 semantic ones,
//   stores them through ingest_into (semantic, salience 0.65, provenance {"source":
//   "reflection"}) and, when every one was stored and an embedder is up, links each to
//   up to five similar entries of cur with "summarizes" edges (errors there are
//   swallowed). .reflected then holds the size of cur. Errors of ingestion reach the
//   caller and leave .reflected as it was.
//
// Locks: one pass per directory at a time (its own per-directory mutex, taken before
// the directory's dir_lock). The pass holds dir_lock(mem_dir) while it loads and
// rescores the entries and again from the merge step through the view, never across a
// model request; ingestion, the embedding cache and reflection take the lock
// themselves. The reflection steps take no lock of their own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/fsx.hpp"
#include "core/json_fwd.hpp"
#include "scoring/scoring.hpp"

namespace ostrel::engine {

// The merge marker and the insight counter of a memory directory.
inline constexpr const char* MERGE_MARKER = ".merged-at";
inline constexpr const char* REFLECT_COUNTER = ".reflected";
// Merge candidates per pass.
inline constexpr size_t MERGE_WINDOW = 400;

namespace consolidation {

// (pinned, salience, valid_from or else created_at) of an entry, for sorting highest
// first. A salience that is missing or does not read as a number counts as 0.5.
scoring::RankKey rank_of(const Json& e);
// Whether the entry is pinned (a true "pinned").
bool pinned(const Json& e);
// The salience s of entry e as decay leaves it at now: halved for every half-life of
// e's type that has passed since its salience was last written (the store's
// "_salience_at"; else valid_from, else created_at).
double decayed(const Json& e, double s, const scoring::DateTime& now);
// The salience that a write outside the pass starts from: s with the decay owed since
// the last write, which the write would otherwise forgive by restarting the decay clock.
// A decay below a millionth, as for a salience written moments ago, is not charged.
double with_owed_decay(const Json& e, double s);
// Replaces path with text through a temporary file; a file error is ignored.
void write_soft(const std::string& path, std::string_view text,
                fsx::Durability durability = fsx::Durability::kNone);

}  // namespace consolidation

}  // namespace ostrel::engine
