// Ingestion: how the engine turns a piece of agent work into stored memories, and
// answers questions from them. Ingestion is the Ingestor (engine/ingestor.hpp, with the
// two result types), which MemoryEngine forwards to; question answering is declared in
// memory_engine.hpp under "Question answering". This header holds their contracts.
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
//   "edges"[, "_new_ids"]}. A candidate is skipped when it is no object, its text is
//   blank, or it duplicates a live entry or one stored earlier in the call (cosine >=
//   DUP_SIM_SEMANTIC with vectors, text_sim >= DUP_SIM_LEXICAL without; an episode more
//   than two days from `now` recurs instead). Otherwise it is stored, retiring the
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

#include "core/json.hpp"
#include "engine/ingest_windows.hpp"
#include "engine/ingestor.hpp"
#include "engine/memory_engine.hpp"
