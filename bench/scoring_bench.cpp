// Ranking on the prompt path: one query against 20,000 entries with 1,024-dimension
// embeddings. Goal: similarities, hybrid ranking, diversification and block assembly
// together (BM_OneQuery) under 10 ms.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "scoring/scoring.hpp"

namespace {

using ostrel::Json;
namespace scoring = ostrel::scoring;

constexpr size_t kEntries = 20000;
constexpr size_t kDim = 1024;

struct Corpus {
  std::vector<Json> entries;
  std::vector<float> vectors;  // kEntries x kDim
  std::vector<float> query;
  scoring::DateTime now;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    std::mt19937 rng(42);
    std::normal_distribution<float> normal;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const char* types[] = {"semantic", "procedural", "entity", "episodic"};
    const char* words[] = {"build",  "cache", "retry",   "schema", "deploy", "token",
                           "parser", "index", "timeout", "config", "socket", "ledger"};
    c.now = scoring::parse_ts_text("2026-03-31T12:00:00+00:00").value();
    c.entries.reserve(kEntries);
    for (size_t i = 0; i < kEntries; ++i) {
      Json e = Json::object();
      e["id"] = "m" + std::to_string(100000 + i);
      e["type"] = types[rng() % 4];
      std::string text = "The";
      for (unsigned n = 8 + rng() % 16; n > 0; --n) text += std::string(" ") + words[rng() % 12];
      e["text"] = text;
      e["tags"] = Json::array({words[rng() % 12]});
      std::string ts =
          scoring::iso_days_ago(c.now, static_cast<double>(rng() % (400 * 86400)) / 86400.0);
      ts = ts.substr(0, 19) + "+00:00";
      e["created_at"] = ts;
      e["valid_from"] = ts;
      e["salience"] = 0.05 + 0.95 * unit(rng);
      e["pinned"] = rng() % 500 == 0;
      e["provenance"] = {{"source", "auto-local"},
                         {"channel", "ch" + std::to_string(rng() % 8)},
                         {"session", "s" + std::to_string(rng() % 200)}};
      if (rng() % 4 == 0) e["detail"] = "seen while running the integration suite";
      if (rng() % 6 == 0) e["command"] = "make test";
      c.entries.push_back(std::move(e));
    }
    c.vectors.resize(kEntries * kDim);
    for (float& x : c.vectors) x = normal(rng);
    c.query.resize(kDim);
    for (float& x : c.query) x = normal(rng);
    return c;
  }();
  return c;
}

const scoring::CosineMatrix& matrix() {
  static const scoring::CosineMatrix m(corpus().vectors, kDim);
  return m;
}

const scoring::RankView& view() {
  static const scoring::RankView v(corpus().entries);
  return v;
}

void BM_Similarities(benchmark::State& state) {
  const auto& m = matrix();
  for (auto _ : state) benchmark::DoNotOptimize(m.similarities(corpus().query));
}
BENCHMARK(BM_Similarities)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RankView(benchmark::State& state) {
  std::vector<double> sims = matrix().similarities(corpus().query);
  for (auto _ : state) benchmark::DoNotOptimize(view().rank(sims, corpus().now));
}
BENCHMARK(BM_RankView)->Unit(benchmark::kMillisecond);

// The record-by-record path (similarities looked up by id), for comparison.
void BM_RankEntries(benchmark::State& state) {
  std::vector<double> sims = matrix().similarities(corpus().query);
  std::unordered_map<std::string, double> by_id;
  for (size_t i = 0; i < kEntries; ++i)
    by_id[corpus().entries[i]["id"].get<std::string>()] = sims[i];
  for (auto _ : state)
    benchmark::DoNotOptimize(scoring::rank_entries(corpus().entries, by_id, corpus().now));
}
BENCHMARK(BM_RankEntries)->Unit(benchmark::kMillisecond);

void BM_BuildRankView(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(scoring::RankView(corpus().entries));
}
BENCHMARK(BM_BuildRankView)->Unit(benchmark::kMillisecond);

// Block assembly over the whole ranked list at the default budget (the server assembles
// a few dozen pairs; this is the worst case).
void BM_AssembleBlock(benchmark::State& state) {
  std::vector<scoring::RankedPair> ranked =
      view().rank(matrix().similarities(corpus().query), corpus().now);
  for (auto _ : state) {
    benchmark::DoNotOptimize(scoring::assemble_block("core memory: prefer small commits", ranked,
                                                     std::nullopt, corpus().now));
  }
}
BENCHMARK(BM_AssembleBlock)->Unit(benchmark::kMillisecond);

// Diversification of the whole ranked list (the server diversifies its pool of 30).
void BM_Diversify(benchmark::State& state) {
  std::vector<scoring::RankedPair> ranked =
      view().rank(matrix().similarities(corpus().query), corpus().now);
  for (auto _ : state) benchmark::DoNotOptimize(scoring::diversify_ranked(ranked));
}
BENCHMARK(BM_Diversify)->Unit(benchmark::kMillisecond);

// One query on the prompt path, with the view and matrix built beforehand (the server
// keeps them with its entry memo): similarities and hybrid ranking of all entries, the
// best RERANK_POOL as the pool, diversified, the first 2 x TOPK assembled.
void BM_OneQuery(benchmark::State& state) {
  const auto& m = matrix();
  const auto& v = view();
  for (auto _ : state) {
    std::vector<double> sims = m.similarities(corpus().query);
    std::vector<scoring::RankedPair> ranked = v.rank(sims, corpus().now);
    ranked.resize(scoring::RERANK_POOL);
    std::vector<scoring::RankedPair> spread = scoring::diversify_ranked(ranked);
    spread.resize(2 * scoring::TOPK);
    benchmark::DoNotOptimize(scoring::assemble_block("core memory: prefer small commits", spread,
                                                     std::nullopt, corpus().now));
  }
}
BENCHMARK(BM_OneQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
