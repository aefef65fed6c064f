// The per-prompt hook end to end, as the host sees it: start the promptcue process with
// a payload on standard input, until it has printed the block and exited. The server is
// warm, in this process, over 20,000 entries of 1,024 dimensions and a 50,000-event
// ledger; the query vector comes from an injected embedder, so model time is excluded.
// Goal: p50 <= 15 ms. Beside it, the same exchange made in-process (server time alone)
// and the hook process stopped at its first switch (process start alone); the hook with
// a long transcript to read for its voice gate. Last, the hook with no server to reach
// against a C program that only returns 0: goal ratio <= 1.5.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_ledger_gen.hpp"
#include "bench_timed.hpp"
#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "engine/memory_engine.hpp"
#include "platform/ipc.hpp"
#include "server/recalld.hpp"
#include "stores/embedbank.hpp"
#include "stores/entrylog.hpp"

namespace {

using namespace ostrel;
using bench::program;

constexpr int kEntries = 20000;
constexpr size_t kDim = 1024;
const char* kTopics[] = {"retry", "cache",  "deploy", "socket", "schema", "login",  "parser",
                         "queue", "logger", "build",  "token",  "index",  "worker", "timeout"};
const std::string kPrompt = "what is the current state of the login session handler in the worker";

// A workspace with its stores, an engine over it and a server on a thread of its own.
struct Warm {
  bench::ScratchDir dir;
  std::string data = dir.path() + "/data";
  std::string root = dir.path() + "/ws";
  std::string sock = data + "/memory.sock";
  std::unique_ptr<engine::MemoryEngine> engine;
  std::unique_ptr<recalld::Server> server;
  std::thread accepting;

  Warm() {
    env::set("OSTREL_DATA_DIR", data);
    for (const char* v : {"OSTREL_EMBED_URL", "OSTREL_EMBED_GGUF", "OSTREL_RERANK_URL",
                          "OSTREL_RERANK_GGUF", "OSTREL_MEMORY_SOCK"}) {
      env::unset(v);
    }
    fsx::make_dirs(data);
    const std::string mem = entrylog::project_memory_dir(root);
    fsx::make_dirs(mem);
    std::mt19937 rng(3);
    std::normal_distribution<double> gauss;
    std::string entries;
    std::vector<embedbank::EmbedPair> vectors;
    for (int i = 0; i < kEntries; ++i) {
      std::string text = "Finding " + std::to_string(i) + " about";
      for (int w = 0; w < 12; ++w) text += std::string(" ") + kTopics[rng() % 14];
      const Json e = entrylog::new_entry(text, i % 3 ? "semantic" : "procedural");
      entries += json::dumps(e) + "\n";
      std::vector<double> v(kDim);
      for (double& x : v) x = gauss(rng);
      vectors.push_back({e["id"].get<std::string>(), std::move(v)});
    }
    fsx::write_file_atomic(entrylog::jsonl_path(mem), entries);
    embedbank::append_embed_vectors(mem, vectors);
    bench::write_ledger(mem + "/ledger.jsonl", rng, {.events = 50000});

    engine = std::make_unique<engine::MemoryEngine>();
    auto qrng = std::make_shared<std::mt19937>(9);
    engine->models().embedder = [qrng](const std::vector<std::string>& texts) {
      std::normal_distribution<double> g;
      std::vector<std::vector<double>> out(texts.size(), std::vector<double>(kDim));
      for (auto& v : out) std::generate(v.begin(), v.end(), [&] { return g(*qrng); });
      return std::optional(out);
    };
    server = std::make_unique<recalld::Server>(*engine, sock, recalld::Timings{}, [] {});
    server->listen();
    accepting = std::thread([this] { server->accept_loop(); });
    for (int i = 0; i < 3; ++i) retrieve();  // caches, vectors, ledger parse
  }
  ~Warm() {
    server->close();
    accepting.join();
  }

  std::string retrieve() const {
    ipc::Connection c = ipc::connect(sock, 10);
    c.sendall(json::dumps(Json{{"op", "retrieve"},
                               {"ws", ""},
                               {"root", root},
                               {"query", kPrompt},
                               {"context", "standard"},
                               {"agent", nullptr}},
                          json::Ascii::kEscape) +
              "\n");
    return c.recv_line(1 << 24);
  }

  proc::Result hook(std::vector<std::pair<std::string, std::string>> extra = {},
                    const std::string& transcript = "") const {
    proc::Options o;
    Json payload{{"cwd", root}, {"prompt", kPrompt}};
    if (!transcript.empty()) payload["transcript_path"] = transcript;
    o.input = json::dumps(payload);
    o.env_set = {{"OSTREL_DATA_DIR", data}};
    for (auto& kv : extra) o.env_set.push_back(std::move(kv));
    return proc::run({program("promptcue")}, 10, o);
  }
};

Warm& warm() {
  static Warm w;
  return w;
}

using bench::timed;

void BM_PromptHookEndToEnd(benchmark::State& state) {
  Warm& w = warm();
  timed(state, [&](size_t) {
    const proc::Result r = w.hook();
    if (r.out.find("## Shared channel memory") != 0) state.SkipWithError("no block printed");
  });
}

// A session transcript of about 2 MB, mostly tool output, whose last reply ends with a
// spoken line. Without the setup marker the hook's voice gate reads its last megabyte.
std::string write_transcript(const std::string& dir) {
  std::string out;
  for (int i = 0; out.size() < 2000000; ++i) {
    std::string code;
    for (int k = 0; k < 40; ++k) code += "line " + std::to_string(k) + " of the file: int x = 1;\n";
    out += json::dumps(Json{{"type", "user"},
                            {"message",
                             {{"content", Json::array({{{"type", "tool_result"},
                                                        {"tool_use_id", std::to_string(i)},
                                                        {"content", code}}})}}}}) +
           "\n";
    if (i % 2 == 0) {
      out += json::dumps(Json{{"type", "assistant"},
                              {"message",
                               {{"content", Json::array({{{"type", "text"},
                                                          {"text",
                                                           "I read the handler; the "
                                                           "retry limit is applied twice."}},
                                                         {{"type", "tool_use"},
                                                          {"name", "Read"},
                                                          {"id", std::to_string(i)}}})}}}}) +
             "\n";
    }
  }
  out += json::dumps(Json{
             {"type", "assistant"},
             {"message",
              {{"content",
                Json::array({{{"type", "text"}, {"text", "Done.\n\U0001F50A Fixed it."}}})}}}}) +
         "\n";
  const std::string path = pathx::join(dir, "transcript.jsonl");
  fsx::write_file_atomic(path, out);
  return path;
}

// The same prompt with that transcript: the voice gate's reading beside the retrieve.
void BM_PromptHookWithTranscript(benchmark::State& state) {
  Warm& w = warm();
  static const std::string transcript = write_transcript(w.dir.path());
  timed(state, [&](size_t) {
    const proc::Result r = w.hook({}, transcript);
    if (r.out.find("## Shared channel memory") != 0 ||
        r.out.find("[Ostrel voice]") == std::string::npos) {
      state.SkipWithError("no block and voice line printed");
    }
  });
}

void BM_RetrieveExchangeOnly(benchmark::State& state) {
  Warm& w = warm();
  timed(state, [&](size_t) { benchmark::DoNotOptimize(w.retrieve()); });
}

void BM_HookProcessStartOnly(benchmark::State& state) {
  Warm& w = warm();
  timed(state, [&](size_t) { benchmark::DoNotOptimize(w.hook({{"OSTREL_SKIP_MEMORY", "1"}})); });
}

// The hook with no server to reach (it prints nothing and exits 0) and a C program that
// only returns 0, built here with the system compiler, started the same way and in turn
// so that the machine's load falls on both alike. ratio = hook p50 / C program p50.
struct Bare {
  bench::ScratchDir dir;
  std::string c_program = dir.path() + "/bare";
  std::string root = dir.path() + "/ws";
  proc::Options opts;

  Bare() {
    fsx::make_dirs(root);
    fsx::write_file_atomic(c_program + ".c", "int main(void) { return 0; }\n");
    const proc::Result cc = proc::run({"cc", "-O2", "-o", c_program, c_program + ".c"}, 60);
    if (cc.exit_code != 0) std::abort();
    opts.input = json::dumps(Json{{"cwd", root}, {"prompt", kPrompt}});
    opts.env_set = {{"OSTREL_DATA_DIR", dir.path() + "/data"}};
    opts.env_unset = {"OSTREL_MEMORY_SOCK", "CLAUDE_PROJECT_DIR", "OSTREL_SKIP_MEMORY"};
  }
};

double p50(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms.empty() ? 0 : ms[ms.size() / 2];
}

void BM_HookStartVsBareC(benchmark::State& state) {
  static const Bare b;
  const std::string hook = program("promptcue");
  std::vector<double> hook_ms, c_ms;
  auto run = [&](const std::string& prog, std::vector<double>* into) {
    const auto t0 = std::chrono::steady_clock::now();
    const proc::Result r = proc::run({prog}, 10, b.opts);
    const auto t1 = std::chrono::steady_clock::now();
    if (r.exit_code != 0 || !r.out.empty()) state.SkipWithError("not a silent exit 0");
    into->push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    return std::chrono::duration<double>(t1 - t0).count();
  };
  for (auto _ : state) {
    run(b.c_program, &c_ms);
    state.SetIterationTime(run(hook, &hook_ms));
  }
  state.counters["hook_p50_ms"] = p50(hook_ms);
  state.counters["c_p50_ms"] = p50(c_ms);
  state.counters["ratio"] = p50(hook_ms) / p50(c_ms);
}

BENCHMARK(BM_PromptHookEndToEnd)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_PromptHookWithTranscript)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);
BENCHMARK(BM_RetrieveExchangeOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_HookProcessStartOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_HookStartVsBareC)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
