// Embedding requests per second through the model client against the stand-in model
// server on loopback, one text and batches of 128. The RawPost rows send the same bodies
// with the bare HTTP layer and skip building and parsing JSON: the difference between
// the two is the client's own cost per request.
//
// CancelLatency: the time from setting a completion's cancel flag, while the server has
// not answered yet, to the call's return; reported as the median of single runs.
//
// The server is $OSTREL_LLM_BIN when set, else ostrel-llm-stub of this build.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/env.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/timeutil.hpp"
#include "models/genclient.hpp"

namespace {

using ostrel::genclient::Spawned;

std::string server_program() {
  if (auto bin = ostrel::env::get("OSTREL_LLM_BIN"); bin && !bin->empty()) return *bin;
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  return ostrel::pathx::join(ostrel::pathx::dirname(ostrel::pathx::dirname(self)),
                             "ostrel-llm-stub");
}

// Started on first use; stopped at the end of main.
const std::string* server_url() {
  static const std::optional<Spawned> server = ostrel::genclient::spawn_llm_server(
      server_program(), "/dev/null", {"--embeddings", "--pooling", "last", "-c", "2048"});
  return server ? &server->url : nullptr;
}

std::vector<std::string> texts(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back("memory " + std::to_string(i) +
                  ": the kestrel backend deploys to the quarrow datacenter through the nightly "
                  "pipeline, which takes about forty minutes");
  }
  return out;
}

void BM_Embed(benchmark::State& state) {
  const std::string* url = server_url();
  if (!url) return state.SkipWithError("model server did not start");
  const std::vector<std::string> batch = texts(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto vecs = ostrel::genclient::llm_embed(*url, batch);
    if (!vecs || vecs->size() != batch.size()) return state.SkipWithError("embedding failed");
    benchmark::DoNotOptimize(vecs);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Embed)->Arg(1)->Arg(128)->UseRealTime();

void BM_RawPost(benchmark::State& state) {
  const std::string* url = server_url();
  if (!url) return state.SkipWithError("model server did not start");
  ostrel::Json body = ostrel::Json::object();
  body["input"] = texts(static_cast<size_t>(state.range(0)));
  ostrel::http::Request req;
  req.method = "POST";
  req.url = *url + "/v1/embeddings";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = ostrel::json::dumps(body, ostrel::json::Ascii::kEscape);
  req.timeout_sec = 15;
  for (auto _ : state) {
    ostrel::http::Response resp = ostrel::http::perform(req);
    if (!resp.ok()) return state.SkipWithError("request failed");
    benchmark::DoNotOptimize(resp.body);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawPost)->Arg(1)->Arg(128)->UseRealTime();

// A stand-in that holds every completion for 5 s before answering.
const std::string* slow_server_url() {
  static const std::optional<Spawned> server = [] {
    ostrel::env::set("OSTREL_STUB_DELAY_MS", "5000");
    auto s = ostrel::genclient::spawn_llm_server(server_program(), "/dev/null", {});
    ostrel::env::unset("OSTREL_STUB_DELAY_MS");
    return s;
  }();
  return server ? &server->url : nullptr;
}

void BM_CancelLatency(benchmark::State& state) {
  const std::string* url = slow_server_url();
  if (!url) return state.SkipWithError("model server did not start");
  for (auto _ : state) {
    std::atomic<bool> flag{false};
    std::atomic<double> set_at{0};
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      set_at = ostrel::timeutil::monotonic();
      flag = true;
    });
    auto reply = ostrel::genclient::llm_completion(*url, "hello", 60, 800, &flag);
    const double done = ostrel::timeutil::monotonic();
    canceller.join();
    if (reply.failure != ostrel::genclient::CompletionFailure::kCancelled)
      return state.SkipWithError("the completion was not cancelled");
    state.SetIterationTime(done - set_at);
  }
}
BENCHMARK(BM_CancelLatency)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ostrel::genclient::kill_spawned_llms();
  return 0;
}
