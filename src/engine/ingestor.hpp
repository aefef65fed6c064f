// Ingestor: turns a piece of agent work into stored memories (ledger events and their
// edges, windowed extraction, reconciliation, storing). Contracts, files and locks:
// engine/ingest.hpp.
//
// Owns the extraction power kind (under its own short lock) and the failure counts of
// the latest windowed extraction (atomics, for status only). Uses the engine's model
// servers (extractor, embedder), its directory locks, the retriever (outcome
// feedback after an extraction) and the engine's dirty_dirs, which it marks.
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
  // candidates extracted (candidates == nullptr) or given, reconciled and stored.
  ExtractOutcome extract(const std::string& ws, const std::string& root,
                         const std::string& transcript = "", const Json* candidates = nullptr,
                         const DateTimeOpt& now = std::nullopt, const std::string& goal = "",
                         const Json* source_ref = nullptr);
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
