// Core reflection and insight synthesis over one memory directory; see
// engine/consolidate.hpp.
#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "changes/causeweb.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "engine/consolidate.hpp"
#include "engine/constants.hpp"
#include "models/genclient.hpp"
#include "prompts/wording.hpp"
#include "scoring/scoring.hpp"
#include "stores/factweb.hpp"

namespace ostrel::engine {

namespace {

// At most this many of the highest-ranked entries go into the core reflection prompt; the rest are
// dropped after sorting.
constexpr size_t kCoreFacts = 24;
// A core reply shorter than this many code points is discarded, so the previous core file stays as
// it was.
constexpr size_t kCoreMinChars = 20;
constexpr size_t kRecentMemories = 20;
constexpr size_t kExistingFacts = 15;
// Only the first two parsed candidates are stored; any further ones in the reply are ignored.
constexpr size_t kMaxInsights = 2;
constexpr double kInsightSalience = 0.65;

// "- " and the entry's text (nothing when it has none), one line per entry.
std::string bullet_lines(const std::vector<const Json*>& entries) {
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  // An entry without a "text" field still yields a bare "- " line, so each entry keeps its own
  // line.
  for (const Json* e : entries) lines.push_back("- " + json::get_str(*e, "text"));
  return text::join(lines, "\n");
}

// The counter of .reflected; 0 when missing, unreadable or not a decimal integer.
int64_t read_counter(const std::string& path) {
  std::optional<std::string> data;
  try {
    // A read error ends in 0, the same as a missing file, so synthesis then treats every entry as
    // new.
    data = fsx::read_file(path);
  } catch (const std::system_error&) {
    return 0;
  }
  if (!data) return 0;
  return text::py_int(*data).value_or(0);
}

// Trees of the entries for one pass over all of them, dropped after it: the store
// keeps none.
std::vector<Json> trees_of(const entrylog::EntryList& entries) {
  std::vector<Json> out;
  out.reserve(entries.size());
  // Each tree is rebuilt from its entry here; the returned vector must outlive the pointers that
  // callers take into it.
  for (const entrylog::EntryPtr& e : entries) out.push_back(e->to_json());
  return out;
}

// Links each new insight to the entries of cur it resembles with "summarizes" edges.
// Throws what the embedder, the vectors and the graph throw.
void link_insights(ModelServers& models, Retriever& retriever, const std::string& mem_dir,
                   const entrylog::EntryList& cur, const std::vector<std::string>& new_ids,
                   const Json& objs) {
  // Without an embedder, no edges are written and the insights stay unlinked, with no error.
  const EmbedFn emb = models.ensure_embedder(false);
  if (!emb) return;
  // Marked with their directory, the vectors come from its cache and new ones join it.
  entrylog::EntryList marked;
  for (const entrylog::EntryPtr& e : cur) {
    Json m = e->to_json();
    if (json::get_str(m, "_dir").empty()) m["_dir"] = mem_dir;
    marked.push_back(entrylog::Entry::from_json(std::move(m)));
  }
  const VectorMap vecs = retriever.entry_vectors(emb, marked);
  std::vector<causeweb::Specific> specifics;
  for (const entrylog::EntryPtr& e : marked) {
    // Entries that got no vector are left out of the candidates for "summarizes" edges.
    if (const VectorRef* ref = vecs.find(id_view(*e))) {
      specifics.emplace_back(std::string(id_view(*e)),
                             std::vector<double>(ref->vec.begin(), ref->vec.end()));
    }
  }
  const std::string graph = factweb::graph_path(mem_dir);
  for (size_t i = 0; i < new_ids.size(); ++i) {
    // Each insight's text is embedded alone as a passage; an empty result skips that insight, and
    // the other insights are still linked.
    const auto vec = emb({genclient::e5_passage(json::get_str(objs[i], "text"))});
    if (!vec || vec->empty()) continue;
    for (const Json& edge :
         causeweb::derive_summarizes_edges(new_ids[i], vec->front(), specifics)) {
      factweb::append_edge(graph, edge);
    }
  }
}

}  // namespace

void Consolidator::reflect_core(const std::string& mem_dir, const entrylog::EntryList& cur) {
  if (cur.empty() || !models_.extractor_warm()) return;
  const std::vector<Json> trees = trees_of(cur);
  std::vector<const Json*> facts;
  for (const Json& e : trees) facts.push_back(&e);
  // Sorts in descending rank_key order; the stable sort keeps log order among equal keys, so the
  // 24-entry cut is repeatable.
  std::stable_sort(facts.begin(), facts.end(), [](const Json* a, const Json* b) {
    return scoring::rank_key(*b) < scoring::rank_key(*a);
  });
  if (facts.size() > kCoreFacts) facts.resize(kCoreFacts);
  const std::string prompt = wording::CORE_REFLECT_PROMPT + "\n\nFACTS:\n" + bullet_lines(facts);
  const std::optional<std::string> reply =
      models_.extractor_complete(prompt, false, REFLECT_TIMEOUT_SEC);
  // A missing reply becomes empty text, which fails the length test below and writes nothing.
  const std::string core(text::strip(reply ? std::string_view(*reply) : std::string_view()));
  if (text::cp_len(core) < kCoreMinChars) return;
  // The core file is written with fsync durability, unlike the counter written by
  // synthesize_insights.
  consolidate::write_soft(entrylog::core_path(mem_dir), core + "\n", fsx::Durability::kFsync);
}

int Consolidator::synthesize_insights(const std::string& mem_dir, const entrylog::EntryList& cur) {
  if (cur.empty() || !models_.extractor_warm()) return 0;
  const std::string counter = pathx::join(mem_dir, REFLECT_COUNTER);
  const int64_t before = read_counter(counter);
  const int64_t count = static_cast<int64_t>(cur.size());
  // The counter holds the entry count at the last synthesis. With 40 stored and 52 entries, 12 are
  // new and must reach INSIGHT_MIN_NEW. If the log has shrunk below the stored count, the
  // difference is negative, so it stays skipped until the log grows back.
  if (count - before < scoring::INSIGHT_MIN_NEW) return 0;

  const std::vector<Json> trees = trees_of(cur);
  std::vector<const Json*> recent;
  std::vector<const Json*> existing;
  for (const Json& e : trees) {
    recent.push_back(&e);
    // Existing facts are the first 15 semantic entries in log order, picked before the recency
    // sort.
    if (existing.size() < kExistingFacts && json::get_str(e, "type") == "semantic") {
      existing.push_back(&e);
    }
  }
  std::stable_sort(recent.begin(), recent.end(), [](const Json* a, const Json* b) {
    // created_at is compared as text, so newest-first holds only when all timestamps share one ISO
    // format.
    return json::get_str(*a, "created_at") > json::get_str(*b, "created_at");
  });
  if (recent.size() > kRecentMemories) recent.resize(kRecentMemories);
  const std::string prompt = wording::INSIGHT_PROMPT + "\n\nRECENT MEMORIES:\n" +
                             bullet_lines(recent) + "\n\nEXISTING FACTS:\n" +
                             bullet_lines(existing);
  const std::optional<std::string> reply =
      models_.extractor_complete(prompt, false, REFLECT_TIMEOUT_SEC);

  Json objs = Json::array();
  for (Json& o :
       wording::parse_candidates(reply ? std::optional<std::string_view>(*reply) : std::nullopt)) {
    if (objs.size() == kMaxInsights) break;
    // These fields overwrite whatever the model put there, so each insight is stored as a semantic
    // reflection with fixed salience.
    o["type"] = "semantic";
    o["salience"] = kInsightSalience;
    o["provenance"] = Json{{"source", "reflection"}};
    objs.push_back(std::move(o));
  }
  Json report = Json::object();
  if (!objs.empty()) report = ingestor_.ingest_into(mem_dir, objs);
  const int64_t added = json::get_int(report, "added", 0);
  std::vector<std::string> new_ids;
  if (const Json* ids = json::find(report, "_new_ids"); ids != nullptr && ids->is_array()) {
    // A non-string id becomes "" so that each position still pairs with the candidate at the same
    // index.
    for (const Json& id : *ids) new_ids.push_back(id.is_string() ? id.get<std::string>() : "");
  }

  // Links are made only when every candidate got an id. Otherwise new_ids[i] cannot be matched to
  // objs[i].
  if (!new_ids.empty() && new_ids.size() == objs.size()) {
    try {
      link_insights(models_, retriever_, mem_dir, cur, new_ids, objs);
    } catch (const std::exception&) {
      // Edges only help retrieval; the insights stand without them.
    }
  }
  // The counter advances even when no insight was added, so the next attempt waits for another
  // INSIGHT_MIN_NEW entries.
  consolidate::write_soft(counter, std::to_string(count));
  return static_cast<int>(added);
}

void Consolidator::flush_warm_reflection() {
  // take() empties the mark set, so a directory whose work fails here is not retried until
  // ingestion marks it again.
  for (const std::string& dir : shared_.dirty_dirs.take()) {
    try {
      const entrylog::Entries entries =
          entrylog::current_entries(entrylog::load_entries(entrylog::jsonl_path(dir)));
      if (!seams_.reflect_core || !seams_.synthesize_insights) {
        throw std::logic_error("reflection is not available");
      }
      // Core reflection runs before synthesis, and both see the entries loaded above. Insights
      // stored by the second call are not in the core.
      seams_.reflect_core(dir, entries);
      seams_.synthesize_insights(dir, entries);
    } catch (const std::exception&) {
      // One directory's failure ends only that directory's work.
    }
  }
}

}  // namespace ostrel::engine
