// The memory server over its real endpoint: round trips of "ping" and of "retrieve"
// (20,000 entries, embed and rerank by the stand-in model server over HTTP), and the
// resident memory of an idle server process. Goals: ping p50 under 100 us; idle RSS
// at most 15 MB without model servers. A pre-started worker takes each connection, so
// the round trip is mostly the wake-ups of client and worker; BM_PingRoute shows the
// server's own share.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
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

const char* kWords[] = {"retry",  "limit",   "handler", "cache", "token",   "parser", "deploy",
                        "config", "timeout", "socket",  "queue", "worker",  "schema", "index",
                        "login",  "session", "build",   "test",  "release", "logger"};

// A program of this build (the benchmarks live in <build>/bench).
std::string program(const char* name) {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  const std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  return pathx::join(pathx::dirname(pathx::dirname(self)), name);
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
    if (n > 0) write_entries(mem, n);
    engine = std::make_unique<engine::MemoryEngine>();
    sock = dir.path() + "/data/memory.sock";
    server = std::make_unique<recalld::Server>(*engine, sock, recalld::Timings{}, [] {});
    server->listen();
    accept = std::thread([this] { server->accept_loop(); });
  }

  static void write_entries(const std::string& mem, int n) {
    fsx::make_dirs(mem);
    std::string lines;
    for (int i = 0; i < n; ++i) {
      std::string text = "note " + std::to_string(i) + ":";
      for (int k = 0; k < 8; ++k) text += std::string(" ") + kWords[(i * 7 + k * 3 + i / 20) % 20];
      json::dump_to(&lines, entrylog::new_entry(text, "semantic"));
      lines += '\n';
    }
    fsx::write_file_atomic(entrylog::jsonl_path(mem), lines);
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
    if (r.find("models-offline") == std::string::npos && site.engine->has_reranker(true)) break;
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

// The first retrieve of a root by a freshly started server whose model servers are up
// (vectors already cached on disk by an earlier server), against the retrieve after it.
void BM_FirstRetrieve(benchmark::State& state) {
  bench::ScratchDir dir;
  {
    Site first(static_cast<int>(state.range(0)), true, &dir);
    warm_up(first, retrieve_line(first));
  }
  std::vector<double> cold, warm;
  for (auto _ : state) {
    Site site(0, true, &dir);
    site.engine->ensure_embedder();
    site.engine->ensure_reranker();
    for (int i = 0;
         i < 600 && !(site.engine->has_embedder(true) && site.engine->has_reranker(true)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string line = retrieve_line(site);
    for (std::vector<double>* into : {&cold, &warm}) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(site.call(line));
      into->push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  std::sort(cold.begin(), cold.end());
  std::sort(warm.begin(), warm.end());
  state.counters["first_ms"] = cold[cold.size() / 2];
  state.counters["warm_ms"] = warm[warm.size() / 2];
}
BENCHMARK(BM_FirstRetrieve)->Arg(1000)->Arg(5000)->Arg(20000)->Iterations(3)->UseRealTime();

// Spawn of a program until it serves: the memory server until its first ping is answered,
// against a trivial C program (true) until it has ended, both started the same way.
void BM_LaunchToFirstPing(benchmark::State& state) {
  bench::ScratchDir dir;
  proc::Options o;
  o.out = o.err = proc::Stream::kNull;
  o.env_set = {{"OSTREL_DATA_DIR", dir.path()}, {"OSTREL_NO_PARENT_WATCH", "1"}};
  o.env_unset = {"OSTREL_EMBED_GGUF", "OSTREL_RERANK_GGUF", "OSTREL_EMBED_URL", "OSTREL_RERANK_URL",
                 "OSTREL_MEMORY_SOCK"};
  o.env_set.emplace_back("OSTREL_LLM_BIN", program("ostrel-llm-stub"));
  std::vector<double> server_ms, trivial_ms;
  for (auto _ : state) {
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
  std::sort(server_ms.begin(), server_ms.end());
  std::sort(trivial_ms.begin(), trivial_ms.end());
  state.counters["server_ms"] = server_ms[server_ms.size() / 2];
  state.counters["trivial_ms"] = trivial_ms[trivial_ms.size() / 2];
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

}  // namespace

BENCHMARK_MAIN();
