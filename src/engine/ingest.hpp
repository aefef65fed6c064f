// Ingestion: how the engine turns a piece of agent work into stored memories, and
// answers questions from them. Ingestion is the Ingestor below (with its two result
// types), which MemoryEngine forwards to; question answering is declared in
// memory_engine.hpp under "Question answering". This header holds their contracts.
//
// The Ingestor owns the extraction power kind (under its own short lock) and the
// failure counts of the latest windowed extraction (atomics, for status only). It uses
// the engine's model servers (extractor, embedder), its directory locks, the retriever
// (outcome feedback after an extraction) and the engine's dirty_dirs, which it marks.
//
// Files written, all in the workspace's channel memory directory (scope_dir(ws, root,
// "channel")): ledger.jsonl (appended by the ledger), memory.jsonl (entries, then the
// invalidation of the entry each one supersedes, salience records), assoc.jsonl,
// graph.jsonl (appended; ledger-derived edges rewritten whole), the embedding cache.
//
// Locks: every storing decision, embedding-cache append, salience record, bridge-edge
// check and graph rewrite of a directory runs under the engine's dir_lock(mem_dir), so
// two extractions into one workspace never store one fact twice nor retire one entry
// twice. The lock is held across the embedder's requests for entries not yet cached and
// across git (anchoring), never across an extractor request. Graph rewrites also hold
// factweb::graph_write_mutex, taken after the directory lock.
//
// extract
//   1. Marks the transcript with the goal line (ingest::mark_goal).
//   2. Non-empty transcript: appends its tool events to the channel ledger and runs
//      derive_event_edges (never fails the call). A failed append (but for a ledger
//      reached through a link, which throws) is named in ExtractOutcome::ledger_error
//      and the call goes on.
//   3. candidates == nullptr: extracts them with extract_transcript (model output may
//      not set "supersedes" or "provenance") and runs auto_outcome_feedback; otherwise the
//      given candidates are used (copied; the caller's list is not changed).
//   4. Cleans them (ingest::clean_candidates: provenance, dated session summary),
//      reconciles, stores with ingest_candidates (report gets "confirmed"), marks the
//      directory in dirty_dirs when something was added or confirmed, and links entity
//      facts to the files the stored candidates name (errors there are ignored).
//   Errors of reconciliation and storing reach the caller; the model's failures do
//   not: they are counted in ExtractOutcome (and in last_extract_failed/unparseable for
//   status only, which another call may overwrite at any time).
//
// ingest_candidates / ingest_into -> IngestReport {"added", "superseded", "skipped",
//   "edges"[, "_new_ids"][, "relations_not_stored", "relations_error"]}: the last two
//   when some relation's edge could not be appended (how many, and the first error's
//   text, naming the file and the reason; the entries stand). A candidate is skipped
//   when it is no object, its text is blank, or it duplicates a live entry or one
//   stored earlier in the call (cosine >= DUP_SIM_SEMANTIC with vectors, text_sim >=
//   DUP_SIM_LEXICAL without; an episode more than two days from `now` recurs
//   instead). Otherwise it is stored, retiring the
//   entry its "supersedes" names (or the first live entry with its subject whose step
//   span overlaps): the new entry is appended first, carrying "supersedes", then the
//   invalidation, so a failed append never leaves a retired memory without successor.
//   Its relations become graph edges (fact_id = the new id); malformed fields are
//   coerced (ingest::coerce_candidate). Texts are normalised to root tokens in place.
//   A given `now` dates the entries (stored as UTC). Errors of the entry log reach the
//   caller; what was appended before stays.
//
// reconcile_candidates: pairs each candidate without "supersedes" with its most
//   similar current entry (similarity in [RECONCILE_MIN_SIM, DUP_SIM_SEMANTIC)) and asks
//   a warm extractor (never started here) for one verdict per pair: "update" sets
//   "supersedes", "confirm" drops the candidate and raises the entry's salience by
//   CONFIRM_BOOST. Without embedder, warm extractor or current entries the candidates
//   pass unchanged.
//
// derive_event_edges: the causal and precedence edges of the newest 20,000 ledger
//   events; stored "auto-ledger" edges of those relations that the ledger no longer
//   yields are dropped (one rewrite through a unique temporary file, under the graph's
//   write lock), missing ones appended once per (src, rel, dst).
//
// ask: deep retrieval for the question (seams.retrieve_iter, agent "reader"), then the
//   reader model (or `complete`). Replies, keys in this order:
//     {"error": "cancelled"}                       cancel set after retrieval or before
//                                                  the completion, or set while it ran
//     {"error": "no-context", "hint": ...}         retrieval found nothing
//     {"error": "reader-model-missing", "hint": ...}  no reader server can run
//     {"error": <code>, "hint": ...}               the reader's completion failed:
//                                                  "reader-connection-failed",
//                                                  "reader-timeout", "reader-http-status"
//                                                  or "reader-unreadable-reply"
//     {"answer": trimmed text, "ctx_chars": n[, "context": block]}
//   `complete` given: no reader server is used, and a none answer is an empty answer.
//   Errors of retrieval, prompt building or the reader start reach the caller.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "engine/caches.hpp"
#include "engine/dir_locks.hpp"
#include "engine/ingest_windows.hpp"
#include "engine/model_servers.hpp"
#include "engine/seams.hpp"

namespace ostrel::engine {

class Retriever;

struct ExtractOutcome {
  Json report;          // the IngestReport with "confirmed"
  int windows = 0;      // windows this call's extraction asked for (0: none extracted here)
  int failed = 0;       // windows of this call's extraction without any reply
  int unparseable = 0;  // windows whose replies stayed unparseable
  std::string failure;  // when a window got no reply: why (TranscriptCandidates::failure)
  // Why the turn's events did not reach the ledger; "" when they did (or there were none).
  std::string ledger_error;
};

struct TranscriptCandidates : ingest::WindowedResult {
  TranscriptCandidates() = default;
  explicit TranscriptCandidates(ingest::WindowedResult r) : ingest::WindowedResult(std::move(r)) {}
};

class Ingestor {
 public:
  Ingestor(DirLocks& dir_locks, ModelServers& models, Retriever& retriever, SyncSet& dirty_dirs);
  Ingestor(const Ingestor&) = delete;
  Ingestor& operator=(const Ingestor&) = delete;

  // Windows whose extraction failed / was unparseable in the latest windowed extraction.
  std::atomic<int> last_extract_failed{0};
  std::atomic<int> last_extract_unparseable{0};
  // "memory" or "backfill": which power level windowed extraction reads.
  std::string extract_power_kind() const;
  void set_extract_power_kind(const std::string& kind);

  // Turn extraction: the transcript's events into the channel ledger and its edges,
  // candidates extracted (candidates == nullptr) or given, reconciled and stored. With
  // records, the transcript is their rendering as words: the ledger and the model name
  // are read from the records, the candidates from the words.
  ExtractOutcome extract(const std::string& ws, const std::string& root,
                         const std::string& transcript = "", const Json* candidates = nullptr,
                         const DateTimeOpt& now = std::nullopt, const std::string& goal = "",
                         const Json* source_ref = nullptr, const std::string* records = nullptr);
  // Windowed extraction of the transcript's candidates with this call's failure counts.
  TranscriptCandidates extract_transcript(const std::string& transcript,
                                          const DateTimeOpt& context_date = std::nullopt);
  // (candidates to store, number confirmed instead).
  std::pair<Json, int> reconcile_candidates(const std::string& ws, const std::string& root,
                                            Json candidates);
  // Stores candidates (normalised in place) into scope_dir(ws, root, scope): IngestReport.
  Json ingest_candidates(const std::string& ws, const std::string& root, Json& candidates,
                         const DateTimeOpt& now = std::nullopt,
                         const std::string& scope = "channel");
  Json ingest_into(const std::string& mem_dir, Json& candidates,
                   const DateTimeOpt& now = std::nullopt);
  static bool episodic_recurrence(const Json& cand, const Json& entry,
                                  const DateTimeOpt& now = std::nullopt);
  // Brings the ledger-derived edges of mem_dir's graph in line with its ledger; the
  // number of edges appended, 0 on any error.
  int derive_event_edges(const std::string& mem_dir);

 private:
  std::mutex& dir_lock(const std::string& mem_dir) { return dir_locks_.for_dir(mem_dir); }
  // ingest_into; with superseded_too, a candidate that duplicates an entry another one
  // superseded (a stored successor names it) is skipped as well.
  Json store(const std::string& mem_dir, Json& candidates, const DateTimeOpt& now,
             bool superseded_too);

  DirLocks& dir_locks_;
  ModelServers& models_;
  Retriever& retriever_;
  SyncSet& dirty_dirs_;

  mutable std::mutex power_kind_mu_;
  std::string extract_power_kind_ = "memory";  // Guarded by power_kind_mu_
};

}  // namespace ostrel::engine
