// The per-prompt hot path: retrieve on a warm engine over 5,000 entries of 768 dimensions
// and 20,000 of 1,024, with a 50,000-event ledger, a fact graph and association records.
// Model time is excluded: the query vector comes from an injected embedder, and there is
// no reranker. Goals: p50 <= 15 ms and p99 <= 40 ms at 5,000 x 768; p99 <= 100 ms at
// 20,000 x 1,024. The parts (entry loading, vectors and similarity, ranking, digests)
// are measured on their own to show where the time goes. Candidates rank a pool of whole
// directory lists place by place; BM_VectorsAndSims and BM_RankFast time the id-map
// calls that other callers (search, consolidation) still make. BM_LongQuery: retrieve and
// deep_recall on queries of 100,000 and 1,000,000 characters beside the ordinary ones
// (goals under 1 s and 2 s); BM_FirstRetrieve/1000/1024/4: a first retrieve with four
// memories of 300,000 words beside one without them (goal under 1 s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bench_ledger_gen.hpp"
#include "bench_timed.hpp"
#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/parallel.hpp"
#include "engine/memory_engine.hpp"
#include "engine/retrieval.hpp"
#include "stores/embedbank.hpp"
#include "stores/entrylog.hpp"
#include "stores/factweb.hpp"

namespace {

using namespace ostrel;
using engine::EmbedFn;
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
// The query embedder of every engine here: random vectors of d dimensions.
EmbedFn random_embedder(size_t d) {
  auto qrng = std::make_shared<std::mt19937>(5);
  return [d, qrng](const std::vector<std::string>& texts) {
    std::normal_distribution<double> g;
    std::vector<std::vector<double>> out;
    for (size_t t = 0; t < texts.size(); ++t) {
      std::vector<double> v(d);
      for (double& x : v) x = g(*qrng);
      out.push_back(std::move(v));
    }
    return std::optional(out);
  };
}

void use_data_dir(const std::string& scratch) {
  env::set("OSTREL_DATA_DIR", scratch + "/data");
  for (const char* v :
       {"OSTREL_EMBED_URL", "OSTREL_EMBED_GGUF", "OSTREL_RERANK_URL", "OSTREL_RERANK_GGUF"}) {
    env::unset(v);
  }
}

// A memory of `words` words drawn from kWords and numbered names.
std::string huge_text(std::mt19937& rng, int words) {
  std::string text;
  for (int w = 0; w < words; ++w) {
    if (w) text += ' ';
    text += rng() % 4 ? std::string(kWords[rng() % 20]) : "name_" + std::to_string(rng() % 50000);
  }
  return text;
}

struct World {
  bench::ScratchDir dir;
  std::string root, mem;
  std::unique_ptr<MemoryEngine> engine;
  size_t dim = 0;

  // n memories of 15 words, then `huge` of 300,000.
  World(int n, size_t d, int huge = 0) : dim(d) {
    use_data_dir(dir.path());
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
      if (i >= n - huge) e["text"] = huge_text(rng, 300000);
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
    engine->models().embedder = random_embedder(d);
    // Warm: entry cache, vectors, norms, graph, ledger parse.
    for (const std::string& q : kQueries) engine->retriever().retrieve("ws", root, q);
  }
};

World& world(int n, size_t d, int huge = 0) {
  static std::map<std::tuple<int, size_t, int>, std::unique_ptr<World>> worlds;
  auto& w = worlds[{n, d, huge}];
  if (!w) w = std::make_unique<World>(n, d, huge);
  return *w;
}

using bench::timed;

void BM_Retrieve(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  timed(state, [&](size_t i) {
    benchmark::DoNotOptimize(
        w.engine->retriever().retrieve("ws", w.root, kQueries[i % kQueries.size()]));
  });
}

void BM_Candidates(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  timed(state, [&](size_t i) {
    benchmark::DoNotOptimize(
        w.engine->retriever().candidates_for_query("ws", w.root, kQueries[i % kQueries.size()]));
  });
}

void BM_LoadAll(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  timed(state, [&](size_t) {
    benchmark::DoNotOptimize(w.engine->retriever().load_all(w.root, "project"));
  });
}

void BM_VectorsAndSims(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  engine::Retriever& r = w.engine->retriever();
  const auto entries = r.load_all(w.root, "project").entries;
  const auto qv = w.engine->models().embedder({"q"})->front();
  timed(state, [&](size_t) {
    const auto vecs = r.entry_vectors(w.engine->models().embedder, entries);
    benchmark::DoNotOptimize(r.bulk_sims(qv, entries, vecs));
  });
}

void BM_RankFast(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  engine::Retriever& r = w.engine->retriever();
  const auto entries = r.load_all(w.root, "project").entries;
  const auto qv = w.engine->models().embedder({"q"})->front();
  const auto sims = r.bulk_sims(qv, entries, r.entry_vectors(w.engine->models().embedder, entries));
  timed(state, [&](size_t) { benchmark::DoNotOptimize(r.rank_fast(entries, sims)); });
}

void BM_LedgerDigests(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  timed(state, [&](size_t i) {
    benchmark::DoNotOptimize(engine::ledger_causal_digest(w.mem, kQueries[3]));
    benchmark::DoNotOptimize(engine::ledger_state_digest(w.mem, kQueries[i % 2 ? 0 : 2], true));
  });
}

// A query of `chars` characters as a pasted log or file would make one: words, numbered
// names, file paths and one of kQueries now and then.
std::string long_query(size_t chars) {
  std::mt19937 rng(17);
  std::string q;
  while (q.size() < chars) {
    switch (rng() % 8) {
      case 0:
        q += "src/mod" + std::to_string(rng() % 300) + "/file" + std::to_string(rng() % 9) + ".py";
        break;
      case 1:
        q += "fn_" + std::to_string(rng() % 100000);
        break;
      case 2:
        q += kQueries[rng() % kQueries.size()];
        break;
      default:
        q += kWords[rng() % 20];
    }
    q += rng() % 10 ? " " : "\n";
  }
  q.resize(chars);
  return q;
}

// A reranker whose cost grows with what it is sent, as a model's does: it reads every
// byte of each pair.
engine::RerankFn reading_reranker() {
  return [](const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<double> out;
    for (const auto& [q, d] : pairs) {
      size_t sum = 0;
      for (char c : q) sum += static_cast<unsigned char>(c);
      for (char c : d) sum += static_cast<unsigned char>(c);
      out.push_back(static_cast<double>(sum % 1000) / 1000.0);
    }
    return out;
  };
}

// retrieve and deep_recall on one query of range(2) characters (0: the ordinary ones),
// with the reading reranker.
void BM_LongQuery(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  const bool deep = state.range(3) != 0;
  const std::string q = state.range(2) ? long_query(static_cast<size_t>(state.range(2))) : "";
  w.engine->models().reranker = reading_reranker();
  timed(state, [&](size_t i) {
    const std::string& query = q.empty() ? kQueries[i % kQueries.size()] : q;
    if (deep) {
      benchmark::DoNotOptimize(w.engine->retriever().deep_recall("ws", w.root, query));
    } else {
      benchmark::DoNotOptimize(w.engine->retriever().retrieve("ws", w.root, query));
    }
  });
  w.engine->models().reranker = nullptr;
}

// A retrieve right after a new memory and its vector were written, as a write stores
// them: what the reload of the store costs the next prompt.
void BM_RetrieveAfterWrite(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  timed(
      state,
      [&](size_t i) {
        benchmark::DoNotOptimize(
            w.engine->retriever().retrieve("ws", w.root, kQueries[i % kQueries.size()]));
      },
      [&](size_t i) {
        const Json e = entrylog::new_entry(
            "Written now " + std::to_string(i) + ": the socket handler retry", "semantic");
        const std::vector<embedbank::EmbedPair> vec = {
            {e["id"].get<std::string>(), w.engine->models().embedder({"x"})->front()}};
        embedbank::append_embed_vectors(w.mem, vec);
        entrylog::append_entry(entrylog::jsonl_path(w.mem), e);
      });
}

// A plain similarity scan of the same rows, split over threads as retrieval splits it:
// the floor a retrieve's own work is measured against.
void BM_PlainScan(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  const auto cache = embedbank::load_embed_cache(w.mem);
  const auto qd = w.engine->models().embedder({"q"})->front();
  const std::vector<float> q(qd.begin(), qd.end());
  std::vector<double> sims(cache->size());
  timed(state, [&](size_t) {
    const size_t parts = std::clamp<size_t>(cache->rows.size() / (size_t{4} << 20), 1, 4);
    parallel::split(cache->size(), parts, [&](size_t lo, size_t hi) {
      for (size_t k = lo; k < hi; ++k) sims[k] = scoring::dot_f32(cache->row(k), q);
    });
    benchmark::DoNotOptimize(sims.data());
  });
}

// The first retrieve of a root by a fresh process (files in the page cache), the same
// request after it, a question that reads another ledger view, and the resident set then against
// the sizes of the vectors and other files. The process is this program again, started with
// --cold=<scratch>,<dim>.
void BM_FirstRetrieve(benchmark::State& state) {
  World& w = world(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)),
                   static_cast<int>(state.range(2)));
  std::vector<double> first, next, other, rss;
  for (auto _ : state) {
    const std::string cmd = env::get_or("BENCH_PREFIX", "") +
                            std::filesystem::read_symlink("/proc/self/exe").string() +
                            " --cold=" + w.dir.path() + "," + std::to_string(w.dim);
    FILE* p = popen(cmd.c_str(), "r");
    double f = 0, n = 0, o = 0, r = 0;
    if (!p || std::fscanf(p, "%lf %lf %lf %lf", &f, &n, &o, &r) != 4) {
      state.SkipWithError("child failed");
    }
    if (p) pclose(p);
    first.push_back(f);
    next.push_back(n);
    other.push_back(o);
    rss.push_back(r);
  }
  std::sort(first.begin(), first.end());
  std::sort(next.begin(), next.end());
  state.counters["first_ms"] = first[first.size() / 2];
  std::sort(other.begin(), other.end());
  state.counters["next_ms"] = next[next.size() / 2];
  state.counters["other_ms"] = other[other.size() / 2];
  state.counters["rss_MB"] = rss[rss.size() / 2];
  uint64_t vec_bytes = 0, file_bytes = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(w.dir.path())) {
    if (!f.is_regular_file()) continue;
    (f.path().extension() == ".f32" ? vec_bytes : file_bytes) += f.file_size();
  }
  state.counters["vectors_MB"] = static_cast<double>(vec_bytes) / 1e6;
  state.counters["files_MB"] = static_cast<double>(file_bytes) / 1e6;
}

// The child of BM_FirstRetrieve: "<first ms> <next ms> <rss MB>" on stdout.
int cold_child(const std::string& arg) {
  const size_t comma = arg.find(',');
  const std::string scratch = arg.substr(0, comma);
  use_data_dir(scratch);
  MemoryEngine engine;
  engine.models().embedder = random_embedder(std::stoul(arg.substr(comma + 1)));
  const std::string root = scratch + "/ws";
  // The same causal question twice, then a state question (another ledger view).
  double ms[3];
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(engine.retriever().retrieve("ws", root, kQueries[i < 2 ? 1 : 2]));
    ms[i] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  std::printf("%.3f %.3f %.3f %.1f\n", ms[0], ms[1], ms[2], bench::resident_mb());
  return 0;
}

#define SIZES \
  ->Args({5000, 768})->Args({20000, 1024})->UseManualTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Retrieve) SIZES->Iterations(200);
BENCHMARK(BM_Candidates) SIZES->Iterations(100);
BENCHMARK(BM_LoadAll) SIZES->Iterations(100);
BENCHMARK(BM_VectorsAndSims) SIZES->Iterations(100);
BENCHMARK(BM_RankFast) SIZES->Iterations(100);
BENCHMARK(BM_LedgerDigests) SIZES->Iterations(50);
// Scaling against the plain scan; a one-entry workspace shows the cost that does not grow.
#define SCALE                \
  ->Args({1, 1024})          \
      ->Args({1000, 1024})   \
      ->Args({5000, 1024})   \
      ->Args({20000, 1024})  \
      ->Args({50000, 1024})  \
      ->Args({100000, 1024}) \
      ->UseManualTime()      \
      ->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Retrieve) SCALE->Iterations(100)->Name("BM_RetrieveScale");
BENCHMARK(BM_PlainScan) SCALE->Iterations(100);
// The third number: memories of 300,000 words among them.
BENCHMARK(BM_FirstRetrieve)
    ->Args({20000, 1024, 0})
    ->Args({100000, 1024, 0})
    ->Args({1000, 1024, 0})
    ->Args({1000, 1024, 4})
    ->Iterations(3)
    ->UseRealTime();
// range(2): the query's characters (0: the ordinary ones); range(3): deep_recall.
BENCHMARK(BM_LongQuery)
    ->Args({20000, 1024, 0, 0})
    ->Args({20000, 1024, 100000, 0})
    ->Args({20000, 1024, 1000000, 0})
    ->Args({20000, 1024, 0, 1})
    ->Args({20000, 1024, 100000, 1})
    ->Args({20000, 1024, 1000000, 1})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Last: it adds entries to the workspaces the others read.
BENCHMARK(BM_RetrieveAfterWrite) SIZES->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--cold=")) return cold_child(argv[i] + 7);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
