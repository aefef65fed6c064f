// Embedding requests per second through the model client against the stand-in model
// server on loopback, one text and batches of 128. The RawPost rows send the same bodies
// with the bare HTTP layer and skip building and parsing JSON: the difference between
// the two is the client's own cost per request.
//
// CurlFresh and CurlKeepAlive: the smallest clients for one embedding over raw libcurl,
// the first with a new handle (and connection) per call, the second reusing one handle
// and its connection. Embed/1 against these two shows what the client's connection
// handling costs.
//
// CancelLatency: the time from setting a completion's cancel flag, while the server has
// not answered yet, to the call's return; reported as the median of single runs.
//
// The server is $OSTREL_LLM_BIN when set, else ostrel-llm-stub of this build.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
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
  req.keep_alive = true;
  for (auto _ : state) {
    ostrel::http::Response resp = ostrel::http::perform(req);
    if (!resp.ok()) return state.SkipWithError("request failed");
    benchmark::DoNotOptimize(resp.body);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawPost)->Arg(1)->Arg(128)->UseRealTime();

size_t keep_reply(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// One embedding POST over h; false unless a 200 reply arrived.
bool curl_embed_once(CURL* h, const std::string& url, const std::string& body,
                     curl_slist* headers) {
  std::string reply;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_reply);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  long status = 0;
  if (curl_easy_perform(h) != CURLE_OK) return false;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  benchmark::DoNotOptimize(reply);
  return status == 200;
}

void curl_embed_loop(benchmark::State& state, bool keep_alive) {
  const std::string* url = server_url();
  if (!url) return state.SkipWithError("model server did not start");
  ostrel::Json body = ostrel::Json::object();
  body["input"] = texts(static_cast<size_t>(state.range(0)));
  const std::string text = ostrel::json::dumps(body, ostrel::json::Ascii::kEscape);
  const std::string endpoint = *url + "/v1/embeddings";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  CURL* kept = keep_alive ? curl_easy_init() : nullptr;
  for (auto _ : state) {
    CURL* h = keep_alive ? kept : curl_easy_init();
    const bool ok = curl_embed_once(h, endpoint, text, headers);
    if (!keep_alive) curl_easy_cleanup(h);
    if (!ok) {
      state.SkipWithError("request failed");
      break;
    }
  }
  if (kept) curl_easy_cleanup(kept);
  curl_slist_free_all(headers);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_CurlFresh(benchmark::State& state) { curl_embed_loop(state, false); }
BENCHMARK(BM_CurlFresh)->Arg(1)->UseRealTime();

void BM_CurlKeepAlive(benchmark::State& state) { curl_embed_loop(state, true); }
BENCHMARK(BM_CurlKeepAlive)->Arg(1)->UseRealTime();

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
