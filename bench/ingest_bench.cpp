// Extraction of a 1 MB transcript: the system's own work per window with the model's
// time taken out, and the same through the stand-in model server over loopback.
//
//   BM_CutWindows          cutting the whole transcript into windows and prefixing the
//                          last 18
//   BM_ExtractInstantModel windowed extraction with a model that answers at once (8
//                          facts per window): prompts, the pool, parsing, merging and
//                          the final filter over the transcript's lines
//   BM_ExtractStub         Ingestor::extract_transcript against ostrel-llm-stub
//                          (HTTP, the stub's own rules): an upper bound of the overhead
//
// The server is $OSTREL_LLM_BIN when set, else ostrel-llm-stub of this build.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "engine/ingest.hpp"
#include "engine/ingest_windows.hpp"
#include "engine/memory_engine.hpp"
#include "models/genclient.hpp"

namespace {

using namespace ostrel;

// About 1 MB of "user:" and "assistant:" lines with step markers, all distinct.
const std::string& transcript() {
  static const std::string t = [] {
    static const char* kWords[] = {"parser", "cache",   "deploy", "staging", "invoice", "token",
                                   "retry",  "timeout", "schema", "index",   "worker",  "queue"};
    std::string out = "[task] The agent in this session is working on: speed up the build\n";
    for (int i = 0; out.size() < (1u << 20); ++i) {
      if (i % 40 == 0) out += "[step " + std::to_string(i / 40) + "] ";
      out += i % 2 ? "assistant: " : "user: ";
      for (int w = 0; w < 9; ++w) {
        out += kWords[(i * 7 + w * 3) % 12];
        out += ' ';
      }
      out += "uses port " + std::to_string(8000 + i) + ".\n";
    }
    return out;
  }();
  return t;
}

const scoring::DateTime kDay = *scoring::parse_ts_text("2024-05-14T10:00:00+00:00");

void BM_CutWindows(benchmark::State& state) {
  const std::string& t = transcript();
  for (auto _ : state) benchmark::DoNotOptimize(ingest::cut_windows(t));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_CutWindows)->Unit(benchmark::kMillisecond);

void BM_ExtractInstantModel(benchmark::State& state) {
  std::atomic<int> calls{0};
  ingest::ExtractorPort port{
      [] { return true; },
      [&](const std::string&, bool, double, int) {
        const int n = calls++;
        Json facts = Json::array();
        for (int k = 0; k < 8; ++k) {
          facts.push_back(Json{{"text", "Fact " + std::to_string(n) + "." + std::to_string(k) +
                                            ": the worker queue retries after a timeout"},
                               {"type", "semantic"},
                               {"salience", 0.6},
                               {"tags", Json::array()},
                               {"relations", Json::array()}});
        }
        return std::optional<std::string>(json::dumps(facts));
      },
      {}};
  size_t windows = 0;
  for (auto _ : state) {
    ingest::WindowedResult r =
        ingest::extract_windows(transcript(), kDay, static_cast<int>(state.range(0)), port);
    windows = r.windows;
    benchmark::DoNotOptimize(r);
  }
  state.counters["windows"] = static_cast<double>(windows);
  state.counters["per_window"] =
      benchmark::Counter(static_cast<double>(state.iterations() * windows),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ExtractInstantModel)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string server_program() {
  if (auto bin = env::get("OSTREL_LLM_BIN"); bin && !bin->empty()) return *bin;
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  return pathx::join(pathx::dirname(pathx::dirname(self)), "ostrel-llm-stub");
}

void BM_ExtractStub(benchmark::State& state) {
  static const std::optional<genclient::Spawned> server =
      genclient::spawn_llm_server(server_program(), "/dev/null", {"--parallel", "4"});
  if (!server) return state.SkipWithError("model server did not start");
  static const int stop_at_exit = std::atexit([] { genclient::kill_spawned_llms(); });
  (void)stop_at_exit;
  env::set("OSTREL_LLM_URL", server->url);
  env::set("OSTREL_EXTRACT_PARALLEL", std::to_string(state.range(0)));
  engine::load_engine_settings();
  engine::MemoryEngine engine;
  size_t windows = 0, facts = 0;
  for (auto _ : state) {
    engine::TranscriptCandidates r = engine.ingestor().extract_transcript(transcript(), kDay);
    windows = r.windows;
    facts = r.candidates.size();
  }
  state.counters["windows"] = static_cast<double>(windows);
  state.counters["facts"] = static_cast<double>(facts);
  state.counters["per_window"] =
      benchmark::Counter(static_cast<double>(state.iterations() * windows),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ExtractStub)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
