// The per-prompt hot path: retrieve on a warm engine over 5,000 entries of 768 dimensions
// and 20,000 of 1,024, with a 50,000-event ledger, a fact graph and association records.
// Model time is excluded: the query vector comes from an injected embedder, and there is
// no reranker. Goals: p50 <= 15 ms and p99 <= 40 ms at 5,000 x 768; p99 <= 100 ms at
// 20,000 x 1,024. The parts (entry loading, vectors and similarity, ranking, digests)
// are measured on their own to show where the time goes. Candidates rank a pool of whole
// directory lists place by place; BM_VectorsAndSims and BM_RankFast time the id-map
// calls that other callers (search, consolidation) still make.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_ledger_gen.hpp"
#include "bench_timed.hpp"
#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "engine/memory_engine.hpp"
#include "engine/retrieval.hpp"
#include "stores/embedbank.hpp"
#include "stores/entrylog.hpp"
#include "stores/factweb.hpp"

namespace {

using namespace ostrel;
using engine::MemoryEngine;

const char* kWords[] = {"retry",  "limit",   "handler", "cache", "token",   "parser", "deploy",
                        "config", "timeout", "socket",  "queue", "worker",  "schema", "index",
                        "login",  "session", "build",   "test",  "release", "logger"};

const std::vector<std::string> kQueries = {
    "fix the failing test in src/mod12/file3.py",
    "why does the retry limit loop never end in the worker queue",
    "what is the current state of the login session handler",
    "which edit broke test_mod4 and what fixed it",
    "how do we deploy a release with the new schema index",
};

// One workspace per (entries, dimensions), built once and kept for the process.
struct World {
  bench::ScratchDir dir;
  std::string root, mem;
  std::unique_ptr<MemoryEngine> engine;
  size_t dim = 0;

  World(int n, size_t d) : dim(d) {
    env::set("OSTREL_DATA_DIR", dir.path() + "/data");
    env::unset("OSTREL_EMBED_URL");
    env::unset("OSTREL_EMBED_GGUF");
    env::unset("OSTREL_RERANK_URL");
    env::unset("OSTREL_RERANK_GGUF");
    root = dir.path() + "/ws";
    mem = entrylog::project_memory_dir(root);
    fsx::make_dirs(mem);
    std::mt19937 rng(11);
    std::normal_distribution<double> gauss;
    std::string log;
    std::vector<embedbank::EmbedPair> vecs;
    std::vector<std::string> ids;
    const char* types[] = {"semantic", "procedural", "entity", "episodic"};
    for (int i = 0; i < n; ++i) {
      std::string text = "Note " + std::to_string(i) + ":";
      for (int w = 0; w < 14; ++w) text += std::string(" ") + kWords[rng() % 20];
      Json e = entrylog::new_entry(
          text, types[rng() % 4], {.salience = 0.2 + (rng() % 80) / 100.0, .pinned = i % 997 == 0});
      e["created_at"] = e["valid_from"] = "2025-" + std::string(rng() % 2 ? "0" : "1") +
                                          std::to_string(1 + rng() % 9) + "-1" +
                                          std::to_string(rng() % 9) + "T10:00:00+00:00";
      if (i % 10 == 0)
        e["files"] = Json::array({"src/mod" + std::to_string(i % 300) + "/file1.py"});
      log += json::dumps(e) + "\n";
      std::vector<double> v(d);
      for (double& x : v) x = gauss(rng);
      ids.push_back(e["id"].get<std::string>());
      vecs.push_back({ids.back(), std::move(v)});
    }
    fsx::write_file_atomic(entrylog::jsonl_path(mem), log);
    embedbank::append_embed_vectors(mem, vecs);
    bench::write_ledger(mem + "/ledger.jsonl", rng, {.events = 50000});
    for (int k = 0; k < 2000; ++k) {
      factweb::append_edge(
          factweb::graph_path(mem),
          factweb::new_edge(std::string(kWords[rng() % 20]) + " " + kWords[rng() % 20], "relates",
                            kWords[rng() % 20], ids[rng() % ids.size()]));
    }
    for (int k = 0; k < 500; ++k) {
      entrylog::append_assoc(entrylog::assoc_path(mem),
                             {ids[rng() % ids.size()], ids[rng() % ids.size()]});
    }
    engine = std::make_unique<MemoryEngine>();
    auto qrng = std::make_shared<std::mt19937>(5);
    engine->embedder = [d, qrng](const std::vector<std::string>& texts) {
      std::normal_distribution<double> g;
      std::vector<std::vector<double>> out;
      for (size_t t = 0; t < texts.size(); ++t) {
        std::vector<double> v(d);
        for (double& x : v) x = g(*qrng);
        out.push_back(std::move(v));
      }
      return std::optional(out);
    };
    // Warm: entry cache, vectors, norms, graph, ledger parse.
    for (const std::string& q : kQueries) engine->retrieve("ws", root, q);
  }
};

World& world(int n, size_t d) {
  static std::map<std::pair<int, size_t>, std::unique_ptr<World>> worlds;
  auto& w = worlds[{n, d}];
  if (!w) w = std::make_unique<World>(n, d);
  return *w;
}

using bench::timed;

void BM_Retrieve(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  timed(state, [&](size_t i) {
    benchmark::DoNotOptimize(w.engine->retrieve("ws", w.root, kQueries[i % kQueries.size()]));
  });
}

void BM_Candidates(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  timed(state, [&](size_t i) {
    benchmark::DoNotOptimize(
        w.engine->retriever.candidates_for_query("ws", w.root, kQueries[i % kQueries.size()]));
  });
}

void BM_LoadAll(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  timed(state,
        [&](size_t) { benchmark::DoNotOptimize(w.engine->retriever.load_all(w.root, "project")); });
}

void BM_VectorsAndSims(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  engine::Retriever& r = w.engine->retriever;
  const auto entries = r.load_all(w.root, "project").entries;
  const auto qv = w.engine->embedder({"q"})->front();
  timed(state, [&](size_t) {
    const auto vecs = r.entry_vectors(w.engine->embedder, entries);
    benchmark::DoNotOptimize(r.bulk_sims(qv, entries, vecs));
  });
}

void BM_RankFast(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  engine::Retriever& r = w.engine->retriever;
  const auto entries = r.load_all(w.root, "project").entries;
  const auto qv = w.engine->embedder({"q"})->front();
  const auto sims = r.bulk_sims(qv, entries, r.entry_vectors(w.engine->embedder, entries));
  timed(state, [&](size_t) { benchmark::DoNotOptimize(r.rank_fast(entries, sims)); });
}

void BM_LedgerDigests(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  timed(state, [&](size_t i) {
    benchmark::DoNotOptimize(engine::ledger_causal_digest(w.mem, kQueries[3]));
    benchmark::DoNotOptimize(engine::ledger_state_digest(w.mem, kQueries[i % 2 ? 0 : 2], true));
  });
}

#define SIZES \
  ->Args({5000, 768})->Args({20000, 1024})->UseManualTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Retrieve) SIZES->Iterations(200);
BENCHMARK(BM_Candidates) SIZES->Iterations(100);
BENCHMARK(BM_LoadAll) SIZES->Iterations(100);
BENCHMARK(BM_VectorsAndSims) SIZES->Iterations(100);
BENCHMARK(BM_RankFast) SIZES->Iterations(100);
BENCHMARK(BM_LedgerDigests) SIZES->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
