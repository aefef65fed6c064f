// The memory server over its real endpoint: round trips of "ping" and of "retrieve"
// (20,000 entries, embed and rerank by the stand-in model server over HTTP), and the
// resident memory of an idle server process. Goals: ping p50 under 100 us; idle RSS
// at most 15 MB without model servers. A pre-started worker takes each connection, so
// the round trip is mostly the wake-ups of client and worker; BM_PingRoute shows the
// server's own share.
//
// bench_server --table [--sizes 1k,5k,20k,50k,100k] prints instead every start-up,
// retrieve, hook, model-client and ledger figure beside its reference and goal, in one
// run (the hook, client and ledger rows from bench_hooks, bench_genclient and
// bench_ledger, run from here); the rows that scale are measured at each size.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_ledger_gen.hpp"
#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "engine/memory_engine.hpp"
#include "models/genclient.hpp"
#include "platform/ipc.hpp"
#include "server/recalld.hpp"
#include "stores/entrylog.hpp"

namespace {

using namespace ostrel;
using bench::program;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A server in this process on a scratch data root, with n entries in one workspace.
struct Site {
  std::unique_ptr<bench::ScratchDir> dir_owner;
  bench::ScratchDir& dir;
  std::string root, sock;
  std::unique_ptr<engine::MemoryEngine> engine;
  std::unique_ptr<recalld::Server> server;
  std::thread accept;

  explicit Site(int n, bool stub_models, bench::ScratchDir* reuse = nullptr)
      : dir_owner(reuse ? nullptr : std::make_unique<bench::ScratchDir>()),
        dir(reuse ? *reuse : *dir_owner) {
    env::set("OSTREL_DATA_DIR", dir.path() + "/data");
    env::set("OSTREL_NO_PARENT_WATCH", "1");
    fsx::make_dirs(dir.path() + "/data");
    for (const char* v : {"OSTREL_EMBED_URL", "OSTREL_RERANK_URL", "OSTREL_LLM_URL",
                          "OSTREL_EMBED_GGUF", "OSTREL_RERANK_GGUF"}) {
      env::unset(v);
    }
    if (stub_models) {
      const std::string model = dir.path() + "/model.gguf";
      fsx::write_file_atomic(model, "placeholder model");
      env::set("OSTREL_LLM_BIN", program("ostrel-llm-stub"));
      env::set("OSTREL_EMBED_GGUF", model);
      env::set("OSTREL_RERANK_GGUF", model);
    }
    root = dir.path() + "/ws";
    const std::string mem = entrylog::project_memory_dir(root);
    if (n > 0) bench::write_notes(mem, n);
    engine = std::make_unique<engine::MemoryEngine>();
    sock = dir.path() + "/data/memory.sock";
    server = std::make_unique<recalld::Server>(*engine, sock, recalld::Timings{}, [] {});
    server->listen();
    accept = std::thread([this] { server->accept_loop(); });
  }

  ~Site() {
    server->close();
    accept.join();
    server.reset();
    engine.reset();
    genclient::kill_spawned_llms();
  }

  std::string call(const std::string& line) const {
    ipc::Connection c = ipc::connect(sock, 600);
    c.sendall(line);
    return c.recv_to_eof(1 << 24);
  }
};

// One request per iteration; latency percentiles and requests per second.
void time_calls(benchmark::State& state, const Site& site, const std::string& line) {
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(site.call(line));
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.SetItemsProcessed(static_cast<int64_t>(us.size()));
}

void BM_PingRoundTrip(benchmark::State& state) {
  Site site(0, false);
  const std::string line = "{\"op\": \"ping\"}\n";
  time_calls(state, site, line);
}
BENCHMARK(BM_PingRoundTrip)->UseRealTime()->MinTime(2.0);

// The same request without the transport: what the server itself spends on a ping
// (status: model registry, master switch, free RAM).
void BM_PingRoute(benchmark::State& state) {
  Site site(0, false);
  const Json req{{"op", "ping"}};
  for (auto _ : state) benchmark::DoNotOptimize(recalld::route(*site.engine, req));
}
BENCHMARK(BM_PingRoute);

std::string retrieve_line(const Site& site) {
  return json::dumps(
             Json{{"op", "retrieve"},
                  {"ws", ""},
                  {"root", site.root},
                  {"query", "why does the retry limit loop never end in the worker queue"}}) +
         "\n";
}

// Up once both servers answer and every entry has its vector (the first retrievals).
void warm_up(const Site& site, const std::string& line) {
  for (int i = 0; i < 600; ++i) {
    const std::string r = site.call(line);
    if (r.find("models-offline") == std::string::npos && site.engine->models().has_reranker(true))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  site.call(line);
}

void BM_RetrieveRoundTrip(benchmark::State& state) {
  Site site(20000, true);
  const std::string line = retrieve_line(site);
  warm_up(site, line);
  time_calls(state, site, line);
}
BENCHMARK(BM_RetrieveRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

// The first retrieve of a root by a freshly started server process whose model servers
// are up (vectors already cached on disk by an earlier server), against the retrieve
// after it; medians of `rounds` starts, in ms. A process of its own, as in real use: the
// first retrieve pays for the fresh memory it fills, which a heap that has served other
// sites in this process would already hold. dir keeps the workspace for the caller.
std::pair<double, double> first_and_warm_retrieve(int n, int rounds, bench::ScratchDir& dir) {
  std::string line;
  {
    Site first(n, true, &dir);
    line = retrieve_line(first);
    warm_up(first, line);
  }
  const std::string sock = dir.path() + "/first.sock";
  proc::Options o;
  o.out = o.err = proc::Stream::kNull;
  o.env_set = {{"OSTREL_DATA_DIR", dir.path() + "/data"},
               {"OSTREL_NO_PARENT_WATCH", "1"},
               {"OSTREL_LLM_BIN", program("ostrel-llm-stub")},
               {"OSTREL_EMBED_GGUF", dir.path() + "/model.gguf"},
               {"OSTREL_RERANK_GGUF", dir.path() + "/model.gguf"}};
  o.env_unset = {"OSTREL_MEMORY_SOCK", "OSTREL_EMBED_URL", "OSTREL_RERANK_URL"};
  auto call = [&](const std::string& req) {
    ipc::Connection c = ipc::connect(sock, 600);
    c.sendall(req);
    return c.recv_to_eof(1 << 24);
  };
  std::vector<double> cold, warm;
  for (int r = 0; r < rounds; ++r) {
    proc::Child server = proc::Child::spawn({program("recalld"), sock}, o);
    // The warm-up brings both model servers up; a ping names no root, so loads none.
    for (int i = 0; i < 3000; ++i) {
      try {
        const std::optional<Json> st = json::loads(call("{\"op\": \"ping\"}\n"));
        if (st && json::get_bool(*st, "embedder") && json::get_bool(*st, "reranker")) break;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::vector<double>* into : {&cold, &warm}) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(call(line));
      into->push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    server.stop(5);
  }
  return {median(cold), median(warm)};
}

void BM_FirstRetrieve(benchmark::State& state) {
  bench::ScratchDir dir;
  int rounds = 0;
  for (auto _ : state) ++rounds;
  const auto [first_ms, warm_ms] =
      first_and_warm_retrieve(static_cast<int>(state.range(0)), rounds, dir);
  state.counters["first_ms"] = first_ms;
  state.counters["warm_ms"] = warm_ms;
}
BENCHMARK(BM_FirstRetrieve)->Arg(1000)->Arg(5000)->Arg(20000)->Iterations(3)->UseRealTime();

// Spawn of a program until it serves: the memory server until its first ping is answered,
// against a trivial C program (true) until it has ended, both started the same way, in
// turn; medians in ms.
std::pair<double, double> launch_to_first_ping(int rounds) {
  bench::ScratchDir dir;
  proc::Options o;
  o.out = o.err = proc::Stream::kNull;
  o.env_set = {{"OSTREL_DATA_DIR", dir.path()}, {"OSTREL_NO_PARENT_WATCH", "1"}};
  o.env_unset = {"OSTREL_EMBED_GGUF", "OSTREL_RERANK_GGUF", "OSTREL_EMBED_URL", "OSTREL_RERANK_URL",
                 "OSTREL_MEMORY_SOCK"};
  o.env_set.emplace_back("OSTREL_LLM_BIN", program("ostrel-llm-stub"));
  std::vector<double> server_ms, trivial_ms;
  for (int r = 0; r < rounds; ++r) {
    const std::string sock = dir.path() + "/memory.sock";
    auto t0 = std::chrono::steady_clock::now();
    proc::Child server = proc::Child::spawn({program("recalld"), sock}, o);
    for (bool up = false; !up;) {
      try {
        ipc::Connection c = ipc::connect(sock, 2);
        c.sendall("{\"op\": \"ping\"}\n");
        up = c.recv_to_eof(1 << 20).find("\"ok\": true") != std::string::npos;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    server_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    server.stop(5);
    t0 = std::chrono::steady_clock::now();
    proc::Child trivial = proc::Child::spawn({"true"}, o);
    trivial.wait(5);
    trivial_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return {median(server_ms), median(trivial_ms)};
}

void BM_LaunchToFirstPing(benchmark::State& state) {
  int rounds = 0;
  for (auto _ : state) ++rounds;
  const auto [server_ms, trivial_ms] = launch_to_first_ping(rounds);
  state.counters["server_ms"] = server_ms;
  state.counters["trivial_ms"] = trivial_ms;
}
BENCHMARK(BM_LaunchToFirstPing)->Iterations(15)->UseRealTime();

// The resident set of a freshly started server process that has answered one ping and
// runs no model server.
void BM_IdleServerRss(benchmark::State& state) {
  bench::ScratchDir dir;
  const std::string sock = dir.path() + "/memory.sock";
  proc::Options o;
  o.out = o.err = proc::Stream::kNull;
  o.env_set = {{"OSTREL_DATA_DIR", dir.path()}, {"OSTREL_NO_PARENT_WATCH", "1"}};
  o.env_unset = {"OSTREL_LLM_BIN",   "OSTREL_EMBED_GGUF", "OSTREL_RERANK_GGUF",
                 "OSTREL_EMBED_URL", "OSTREL_RERANK_URL", "OSTREL_MEMORY_SOCK"};
  proc::Child server = proc::Child::spawn({program("recalld"), sock}, o);
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    try {
      ipc::Connection c = ipc::connect(sock, 2);
      c.sendall("{\"op\": \"ping\"}\n");
      up = c.recv_to_eof(1 << 20).find("\"ok\": true") != std::string::npos;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up thread done
  double rss_kb = 0;
  for (auto _ : state) {
    std::ifstream in("/proc/" + std::to_string(server.pid()) + "/status");
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("VmRSS:", 0) == 0) rss_kb = std::stod(l.substr(6));
    }
  }
  state.counters["idle_rss_MB"] = rss_kb / 1024.0;
  server.stop(5);
}
BENCHMARK(BM_IdleServerRss)->Iterations(1);

// ---- The table: bench_server --table [--sizes 1k,5k,20k] ----------------------------
// Every start-up and retrieve figure beside its reference, measured in one run with the
// stand-in model server over HTTP and the real programs; the rows the other benchmark
// programs own (hook, model client, ledger) are taken from them, run from here.

std::vector<int> parse_sizes(const std::string& list) {
  std::vector<int> out;
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    std::string one = list.substr(at, end - at);
    int mult = 1;
    if (!one.empty() && (one.back() == 'k' || one.back() == 'K')) {
      mult = 1000;
      one.pop_back();
    }
    if (!one.empty()) out.push_back(std::stoi(one) * mult);
    at = end + 1;
  }
  return out;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Median of the retrieve round trip on a warm site.
double retrieve_p50(const Site& site, int calls) {
  const std::string line = retrieve_line(site);
  warm_up(site, line);
  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(site.call(line));
    ms.push_back(ms_since(t0));
  }
  return median(ms);
}

// Median of a plain scan of n vectors of dim floats: every dot product with a query and
// the best 20 picked. REQUIRES: dim a multiple of 16.
double plain_scan_p50(int n, size_t dim) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> vecs(static_cast<size_t>(n) * dim), q(dim);
  for (float& x : vecs) x = u(rng);
  for (float& x : q) x = u(rng);
  std::vector<std::pair<float, int>> sims(static_cast<size_t>(n));
  std::vector<double> ms;
  for (int r = 0; r < 15; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      const float* v = &vecs[static_cast<size_t>(i) * dim];
      // Independent lanes, which the compiler turns into vector instructions.
      std::array<float, 16> lanes{};
      for (size_t k = 0; k < dim; k += lanes.size()) {
        for (size_t l = 0; l < lanes.size(); ++l) lanes[l] += v[k + l] * q[k + l];
      }
      const float dot = std::accumulate(lanes.begin(), lanes.end(), 0.0f);
      sims[static_cast<size_t>(i)] = {dot, i};
    }
    const size_t top = std::min<size_t>(20, sims.size());
    std::partial_sort(sims.begin(), sims.begin() + static_cast<ptrdiff_t>(top), sims.end(),
                      std::greater<>());
    benchmark::DoNotOptimize(sims.data());
    ms.push_back(ms_since(t0));
  }
  return median(ms);
}

double vm_rss_mb(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("VmRSS:", 0) == 0) return std::stod(l.substr(6)) / 1024.0;
  }
  return 0;
}

// The bytes of the files under dir but the vector caches, which count as vectors.
uint64_t file_bytes(const std::string& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (f.path().filename().string().rfind("embeddings.", 0) == 0) continue;
    if (f.is_regular_file(ec)) total += f.file_size(ec);
  }
  return total;
}

struct ServerRss {
  double at_reply = 0;  // as the retrieve is answered
  double settled = 0;   // once the server has been idle long enough to give memory back
  double files = 0;     // the workspace's files, vectors aside
};

// The memory server as a process over the workspace in dir (entries and their vectors
// cached by an earlier server) with a 50,000-event ledger added: its resident set once a
// retrieve has been answered, and again after the idle time at which the server gives
// the memory its allocator holds free back to the system.
ServerRss server_rss_mb(bench::ScratchDir& dir) {
  const std::string root = dir.path() + "/ws";
  const std::string mem = entrylog::project_memory_dir(root);
  std::mt19937 rng(9);
  bench::write_ledger(mem + "/ledger.jsonl", rng, {.events = 50000});
  const std::string sock = dir.path() + "/rss.sock";
  proc::Options o;
  o.out = o.err = proc::Stream::kNull;
  o.env_set = {{"OSTREL_DATA_DIR", dir.path() + "/data"}, {"OSTREL_NO_PARENT_WATCH", "1"}};
  o.env_unset = {"OSTREL_MEMORY_SOCK"};
  proc::Child server = proc::Child::spawn({program("recalld"), sock}, o);
  const std::string line =
      json::dumps(Json{{"op", "retrieve"},
                       {"ws", ""},
                       {"root", root},
                       {"query", "why does the retry limit loop never end in the worker queue"}}) +
      "\n";
  for (int i = 0; i < 600; ++i) {
    try {
      ipc::Connection c = ipc::connect(sock, 600);
      c.sendall(line);
      if (c.recv_to_eof(1 << 24).find("models-offline") == std::string::npos) break;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ServerRss out;
  out.at_reply = vm_rss_mb(server.pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(recalld::MEMORY_TRIM_IDLE_SEC + 1.0));
  out.settled = vm_rss_mb(server.pid());
  server.stop(5);
  out.files = static_cast<double>(file_bytes(mem)) / (1024.0 * 1024.0);
  return out;
}

// Runs a sibling benchmark program with a filter and returns its JSON report.
// repetitions > 1: the benchmarks run that many times, interleaved in random order, and
// report_value reads their medians.
Json sibling_report(const char* name, const std::string& filter, int repetitions = 1) {
  bench::ScratchDir dir;
  const std::string out = dir.path() + "/report.json";
  proc::Options o;
  o.out = o.err = proc::Stream::kNull;
  std::vector<std::string> argv = {program(("bench/" + std::string(name)).c_str()),
                                   "--benchmark_filter=" + filter, "--benchmark_out=" + out,
                                   "--benchmark_out_format=json"};
  if (repetitions > 1) {
    argv.push_back("--benchmark_repetitions=" + std::to_string(repetitions));
    argv.push_back("--benchmark_enable_random_interleaving=true");
    argv.push_back("--benchmark_report_aggregates_only=true");
  }
  proc::run(argv, 3600, o);
  std::optional<Json> j;
  try {
    j = json::loads(fsx::read_file(out).value_or(""));
  } catch (const std::exception&) {
  }
  return j ? *j : Json::object();
}

// A number of the named benchmark's report ("real_time" in ms, or a counter); of a
// repeated benchmark, the median.
double report_value(const Json& report, const std::string& bench, const std::string& key) {
  if (!report.contains("benchmarks")) return 0;
  for (const Json& b : report["benchmarks"]) {
    if (json::get_str(b, "name").rfind(bench, 0) != 0 || !b.contains(key)) continue;
    if (json::get_str(b, "run_type") == "aggregate" &&
        json::get_str(b, "aggregate_name") != "median")
      continue;
    double v = b[key].get<double>();
    if (key == "real_time") {
      const std::string unit = json::get_str(b, "time_unit");
      v *= unit == "ns" ? 1e-6 : unit == "us" ? 1e-3 : unit == "s" ? 1e3 : 1;
    }
    return v;
  }
  return 0;
}

void row(const char* figure, double value, const char* unit, const char* ref_name, double ref,
         const char* goal, double ratio) {
  std::printf("%-46s %10.2f %-3s | %-32s %9.2f | %-20s %6.2f\n", figure, value, unit, ref_name, ref,
              goal, ratio);
  std::fflush(stdout);
}

int run_table(const std::vector<int>& sizes) {
  env::set("OSTREL_STUB_EMBD_DIM", "1024");
  std::printf("%-46s %14s | %-32s %9s | %-20s %6s\n", "figure", "value", "reference", "ref", "goal",
              "ratio");
  const auto [launch_ms, true_ms] = launch_to_first_ping(15);
  row("launch -> first answered ping (recalld)", launch_ms, "ms", "trivial C program (true)",
      true_ms, "<= 3x", launch_ms / true_ms);
  double one_p50 = 0;
  {
    Site one(1, true);
    one_p50 = retrieve_p50(one, 30);
  }
  for (int n : sizes) {
    const std::string at = " @" + std::to_string(n);
    bench::ScratchDir dir;
    const auto [first_ms, warm_ms] = first_and_warm_retrieve(n, 3, dir);
    row(("first retrieve after start" + at).c_str(), first_ms, "ms", "the next retrieve", warm_ms,
        "<= 5x", first_ms / warm_ms);
    double p50 = 0;
    {
      Site site(0, true, &dir);
      p50 = retrieve_p50(site, 30);
    }
    const double scan = plain_scan_p50(n, 1024);
    row(("retrieve p50 less one-memory p50" + at).c_str(), p50 - one_p50, "ms",
        "plain scan of n x 1024", scan, "<= 2x", (p50 - one_p50) / scan);
    const ServerRss rss = server_rss_mb(dir);
    const double held = n * 1024.0 * 4 / (1024.0 * 1024.0) + rss.files;
    row(("resident memory, + 50k events" + at).c_str(), rss.settled, "MB", "vectors + files (MB)",
        held, "<= 1.5x", rss.settled / held);
    row("  (as the retrieve is answered)", rss.at_reply, "MB", "", held, "", rss.at_reply / held);
  }
  const Json hooks = sibling_report("bench_hooks", "BM_PromptHookEndToEnd|BM_HookStartVsBareC");
  const double hook_e2e = report_value(hooks, "BM_PromptHookEndToEnd", "real_time");
  const double c_ms = report_value(hooks, "BM_HookStartVsBareC", "c_p50_ms");
  const double hook_start = report_value(hooks, "BM_HookStartVsBareC", "hook_p50_ms");
  row("prompt hook end to end less C start", hook_e2e - c_ms, "ms", "(goal in ms)", 8, "<= 8 ms",
      (hook_e2e - c_ms) / 8);
  row("promptcue start alone", hook_start, "ms", "trivial C program", c_ms, "<= 1.5x",
      hook_start / c_ms);
  // Two clients a tenth of a millisecond apart: single runs differ by more than that.
  const Json gen =
      sibling_report("bench_genclient", "BM_Embed/1/|BM_CurlKeepAlive|BM_CurlFresh", 9);
  const double embed = report_value(gen, "BM_Embed/1/", "real_time");
  const double keep = report_value(gen, "BM_CurlKeepAlive", "real_time");
  row("query embedding, engine's client", embed, "ms", "keep-alive curl client", keep, "<= 1.10x",
      embed / keep);
  row("  (a fresh-connection curl client)", report_value(gen, "BM_CurlFresh", "real_time"), "ms",
      "", 0, "", 0);
  proc::Options o;
  o.err = proc::Stream::kNull;
  const proc::Result ledger =
      proc::run({program("bench/bench_ledger"), "--benchmark_filter=NONE"}, 3600, o);
  double one = 0, spread = 0;
  const size_t at = ledger.out.find("cold read of 20000 code edits: one path ");
  if (at != std::string::npos) {
    std::sscanf(ledger.out.c_str() + at,
                "cold read of 20000 code edits: one path %lf ms, %*d paths %lf", &one, &spread);
  }
  row("cold ledger parse, 20k code edits, one path", one, "ms", "20k edits over 10k paths", spread,
      "<= 3x", spread > 0 ? one / spread : 0);
  genclient::kill_spawned_llms();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  bool table = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--table") table = true;
    if (a.rfind("--sizes=", 0) == 0) sizes = parse_sizes(a.substr(8));
    if (a == "--sizes" && i + 1 < argc) sizes = parse_sizes(argv[++i]);
  }
  if (table) return run_table(sizes.empty() ? std::vector<int>{1000, 5000, 20000} : sizes);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
