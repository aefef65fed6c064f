// Turn extraction: from a piece of agent work to stored memories.
#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>

#include "changes/causeweb.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "engine/constants.hpp"
#include "engine/ingest.hpp"
#include "engine/ingest_rules.hpp"
#include "engine/retrieval.hpp"
#include "ledger/eventbook.hpp"
#include "prompts/wording.hpp"
#include "stores/factweb.hpp"
#include "transcripts/catchup.hpp"

namespace ostrel::engine {

namespace {

constexpr size_t kBridgeMax = 20;
constexpr size_t kEntityNameChars = 80;

// Matches what [\w/.-]{3,}\.(?:ext)\b matches (the run of path characters up to its last
// ".ext"), scanning each run once from its start instead of from every point inside it.
const Regex& bridge_file_re() {
  static const Regex re(
      R"((?<![\w/.-])[\w/.-]{3}(?>[\w/.-]*?\.(?:py|ts|js|tsx|go|rs|java|rb|c|h|cpp|md|json|yaml|yml|toml)\b)++)");
  return re;
}

// Edges from the entity facts among the stored candidates to the files they name, each
// (src, rel, dst) written once. REQUIRES: mem_dir's write lock held.
void link_entities_to_files(const std::string& mem_dir, const Json& stored) {
  std::set<std::string> refs;
  std::vector<std::string> entities;
  for (const Json& c : stored) {
    if (const Json* files = json::find(c, "files"); files != nullptr && files->is_array()) {
      for (const Json& f : *files) {
        if (f.is_string() && !f.get_ref<const std::string&>().empty())
          refs.insert(f.get<std::string>());
      }
    }
    const std::string body = json::get_str(c, "text");
    for (const std::string& m : bridge_file_re().findall(body)) refs.insert(m);
    if (json::get_str(c, "type") != "entity") continue;
    std::string name(text::strip(json::get_str(c, "subject")));
    if (name.empty()) name = text::cp_head(text::strip(body), kEntityNameChars);
    if (!name.empty()) entities.push_back(std::move(name));
  }
  if (refs.empty() || entities.empty()) return;
  const std::string path = factweb::graph_path(mem_dir);
  std::set<std::tuple<std::string, std::string, std::string>> present;
  for (const Json& e : factweb::load_graph(path)) {
    present.emplace(json::get_str(e, "src"), json::get_str(e, "rel"), json::get_str(e, "dst"));
  }
  if (entities.size() > kBridgeMax) entities.resize(kBridgeMax);
  std::vector<std::string> targets(refs.begin(), refs.end());  // sorted
  if (targets.size() > kBridgeMax) targets.resize(kBridgeMax);
  for (const Json& edge : causeweb::derive_bridge_edges(entities, targets)) {
    auto key = std::make_tuple(json::get_str(edge, "src"), json::get_str(edge, "rel"),
                               json::get_str(edge, "dst"));
    if (present.count(key) != 0) continue;
    if (factweb::append_edge(path, edge)) present.insert(std::move(key));
  }
}

}  // namespace

Ingestor::Ingestor(DirLocks& dir_locks, ModelServers& models, Retriever& retriever,
                   SyncSet& dirty_dirs)
    : dir_locks_(dir_locks), models_(models), retriever_(retriever), dirty_dirs_(dirty_dirs) {}

std::string Ingestor::extract_power_kind() const {
  std::lock_guard lk(power_kind_mu_);
  return extract_power_kind_;
}

void Ingestor::set_extract_power_kind(const std::string& kind) {
  std::lock_guard lk(power_kind_mu_);
  extract_power_kind_ = kind;
}

TranscriptCandidates Ingestor::extract_transcript(const std::string& transcript,
                                                  const DateTimeOpt& context_date) {
  std::mutex failure_mu;
  std::string failure;  // the first window's that got no reply; guarded by failure_mu
  ingest::ExtractorPort port{
      [this] { return models_.extractor_url(/*spawn=*/true, /*hold=*/true).has_value(); },
      [&](const std::string& prompt, bool spawn, double timeout, int max_tokens) {
        std::string why = "the extractor model server gave an empty reply";
        auto reply = models_.extractor_complete(prompt, spawn, timeout, max_tokens, &why);
        if (!reply || text::strip(*reply).empty()) {
          std::lock_guard lk(failure_mu);
          if (failure.empty()) failure = std::move(why);
        }
        return reply;
      },
      [this] { models_.release_extractor(); }};
  TranscriptCandidates out(ingest::extract_windows(transcript,
                                                   context_date ? *context_date : scoring::now_dt(),
                                                   power_parallel(extract_power_kind()), port));
  if (out.failed.value_or(0) != 0) {
    // Empty when no window was asked: the extractor could not be started.
    out.failure = failure.empty() ? models_.extractor_missing() : std::move(failure);
  }
  // For status only: callers read the counts of their own call from the result.
  if (out.failed) last_extract_failed.store(*out.failed);
  if (out.unparseable) last_extract_unparseable.store(*out.unparseable);
  return out;
}

ExtractOutcome Ingestor::extract(const std::string& ws, const std::string& root,
                                 const std::string& transcript, const Json* candidates,
                                 const DateTimeOpt& now, const std::string& goal,
                                 const Json* source_ref, const std::string* records) {
  ExtractOutcome outcome;
  const bool extract_here = candidates == nullptr;
  const std::string marked = ingest::mark_goal(transcript, goal);
  const std::string marked_records = records ? ingest::mark_goal(*records, goal) : marked;
  const std::string chan = entrylog::scope_dir(ws, root, "channel");

  if (!marked_records.empty()) {
    try {
      // The ledger reads what it knows before it appends: one turn at a time per
      // directory, so a repeated turn is never written twice.
      std::lock_guard<std::mutex> lock(dir_lock(chan));
      eventbook::ingest_raw_or_throw(chan, marked_records);
    } catch (const std::system_error& e) {
      // A store reached through a link is refused outright.
      if (e.code() == std::errc::too_many_symbolic_link_levels) throw;
      outcome.ledger_error = e.what();
    } catch (const std::exception& e) {
      // The facts may still be stored; the caller must not count the turn as read.
      outcome.ledger_error = e.what();
    }
    derive_event_edges(chan);
  }

  Json found = Json::array();
  std::optional<std::string> model;
  if (extract_here) {
    if (!marked_records.empty()) model = catchup::model_from_text(marked_records);
    TranscriptCandidates tc = extract_transcript(marked, now);
    outcome.windows = static_cast<int>(tc.windows);
    outcome.failed = tc.failed.value_or(0);
    outcome.unparseable = tc.unparseable.value_or(0);
    outcome.failure = std::move(tc.failure);
    for (Json& c : tc.candidates) {
      if (ingest::coerce_candidate(c, ingest::Origin::kModel)) found.push_back(std::move(c));
    }
    retriever_.auto_outcome_feedback(ws, root, marked);
  } else if (candidates->is_array()) {
    found = *candidates;
  }

  ingest::CleanContext ctx;
  ctx.ws = ws;
  ctx.source_ref = source_ref != nullptr ? *source_ref : Json(nullptr);
  ctx.domain = wording::capture_domain();
  ctx.model = model;
  ctx.extracted_here = extract_here;
  ctx.now = now ? *now : scoring::now_dt();
  auto [to_store, confirmed] = reconcile_candidates(ws, root, ingest::clean_candidates(found, ctx));

  // Against superseded entries too: an earlier copy of a replayed turn's fact, retired
  // by its sibling, would otherwise come back and retire that sibling in turn.
  outcome.report = store(chan, to_store, now, true);
  outcome.report["confirmed"] = confirmed;
  if (json::get_int(outcome.report, "added") != 0 || confirmed != 0) dirty_dirs_.add(chan);

  try {
    std::lock_guard<std::mutex> lock(dir_lock(chan));
    link_entities_to_files(chan, to_store);
  } catch (...) {
    // Bridge edges are a retrieval aid; the stored facts stand without them.
  }
  return outcome;
}

}  // namespace ostrel::engine
