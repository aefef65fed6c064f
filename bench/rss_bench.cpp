// The memory server's resident memory under a steady mixed load, as a real process over
// its real endpoint with the stand-in model servers: a store of a constant number of
// entries (3,000) and 8 clients, each in turn remembering a memory and erasing it again,
// retrieving for a query it never asked before, searching and listing the sessions.
// VmRSS is sampled from /proc; the figures are the peak over the first 30 s and over the
// whole run (3 minutes). Goal: the whole run's peak at most 1.5x the first 30 s's.
//
// bench_rss [--server PATH] [--seconds S] [--early S] [--clients N] [--entries N]
// (OSTREL_RSS_SECONDS also sets the run's length.) Every client loop is bounded in time
// and talks only to the endpoint in a scratch directory.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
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
#include "platform/memclient.hpp"
#include "stores/entrylog.hpp"

namespace {

using namespace ostrel;
using bench::program;
using bench::since;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string server = program("recalld");
  double seconds = 180;
  double early = 30;
  int clients = 8;
  int entries = 3000;
};

// VmRSS and VmHWM of a process, in MB; zeros once it is gone.
std::pair<double, double> rss_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  double rss = 0, hwm = 0;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("VmRSS:", 0) == 0) rss = std::stod(l.substr(6)) / 1024.0;
    if (l.rfind("VmHWM:", 0) == 0) hwm = std::stod(l.substr(6)) / 1024.0;
  }
  return {rss, hwm};
}

const char* kOps[] = {"remember", "erase", "retrieve", "search", "sessions"};

struct Counts {
  std::atomic<long> ops{0}, failures{0};
  std::atomic<long> per_op[5] = {}, per_op_us[5] = {};
  std::mutex mu;
  std::string first_failure;  // Guarded by mu
  void failed(const std::string& what) {
    ++failures;
    std::lock_guard lk(mu);
    if (first_failure.empty()) first_failure = what;
  }
};

// One client's loop until the deadline: remember then erase, retrieve a fresh query,
// search, sessions.
void client(const std::string& sock, const std::string& root, int k, Clock::time_point end,
            Counts& counts) {
  std::mt19937 rng(static_cast<unsigned>(k + 1));
  auto words = [&rng](int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
      s += std::string(s.empty() ? "" : " ") + bench::kNoteWords[rng() % 20];
    return s;
  };
  auto call = [&](const Json& req) -> Json {
    const auto t0 = Clock::now();
    const memclient::Result r = memclient::call(sock, req, 30.0);
    ++counts.ops;
    const std::string op = json::get_str(req, "op");
    for (size_t i = 0; i < std::size(kOps); ++i) {
      if (op != kOps[i]) continue;
      ++counts.per_op[i];
      counts.per_op_us[i] += static_cast<long>(since(t0) * 1e6);
    }
    if (!r.replied()) {
      counts.failed(json::get_str(req, "op") + ": " + r.error);
      return Json(nullptr);
    }
    Json reply = json::loads(r.reply).value_or(Json(nullptr));
    if (reply.is_object() && reply.contains("error")) {
      counts.failed(json::get_str(req, "op") + ": " + r.reply.substr(0, 200));
    }
    return reply;
  };
  auto req = [&root](const char* op) { return Json{{"op", op}, {"ws", ""}, {"root", root}}; };
  for (long i = 0; Clock::now() < end; ++i) {
    const std::string tag = "c" + std::to_string(k) + "n" + std::to_string(i);
    Json rem = req("remember");
    rem["text"] = "bench memory " + tag + " about " + words(6);
    const Json got = call(rem);
    if (got.is_object() && got.contains("id")) {
      Json er = req("erase");
      er["id"] = got["id"];
      call(er);
    }
    Json ret = req("retrieve");
    ret["query"] = "how does the " + words(3) + " behave in " + tag;
    call(ret);
    Json se = req("search");
    se["query"] = words(2);
    call(se);
    call(req("sessions"));
  }
}

Options parse(int argc, char** argv) {
  Options o;
  if (const char* s = std::getenv("OSTREL_RSS_SECONDS")) o.seconds = std::atof(s);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--server") o.server = argv[i + 1];
    if (a == "--seconds") o.seconds = std::atof(argv[i + 1]);
    if (a == "--early") o.early = std::atof(argv[i + 1]);
    if (a == "--clients") o.clients = std::atoi(argv[i + 1]);
    if (a == "--entries") o.entries = std::atoi(argv[i + 1]);
  }
  o.early = std::min(o.early, o.seconds);
  return o;
}

// The server on a scratch data root with the stand-in model servers, once it has served a
// retrieve (the model servers' start is not measured); nullopt when it never did.
std::optional<proc::Child> start_server(const Options& opt, const std::string& dir,
                                        const std::string& root, const std::string& sock) {
  const std::string model = dir + "/model.gguf";
  fsx::write_file_atomic(model, "placeholder model");
  proc::Options po;
  po.out = proc::Stream::kNull;
  po.err = proc::Stream::kNull;
  po.env_set = {{"OSTREL_DATA_DIR", dir + "/data"},
                {"OSTREL_NO_PARENT_WATCH", "1"},
                {"OSTREL_LLM_BIN", program("ostrel-llm-stub")},
                {"OSTREL_EMBED_GGUF", model},
                {"OSTREL_RERANK_GGUF", model}};
  po.env_unset = {"OSTREL_MEMORY_SOCK", "OSTREL_MEMORY_DISABLED", "OSTREL_LLM_URL",
                  "OSTREL_EMBED_URL",   "OSTREL_RERANK_URL",      "OSTREL_EXTRACTOR_GGUF",
                  "OSTREL_READER_GGUF"};
  po.die_with_parent = true;
  proc::Child server = proc::Child::spawn({opt.server, sock}, po);
  const Json probe{{"op", "retrieve"}, {"ws", ""}, {"root", root}, {"query", "warm up"}};
  for (const auto start = Clock::now(); since(start) < 120;) {
    const memclient::Result r = memclient::call(sock, probe, 60.0);
    if (r.replied() && r.reply.find("\"error\"") == std::string::npos) return server;
    usleep(100000);
  }
  server.stop(5);
  return std::nullopt;
}

struct Peaks {
  double early = 0, whole = 0, hwm = 0;
};

// Samples the server's resident set until end, printing a line every 15 s.
Peaks sample(int pid, const Options& opt, Clock::time_point start, Clock::time_point end,
             const Counts& counts) {
  Peaks p;
  double next_line = 15;
  while (Clock::now() < end) {
    usleep(200000);
    const double t = since(start);
    const auto [rss, high] = rss_of(pid);
    p.whole = std::max(p.whole, rss);
    p.hwm = std::max(p.hwm, high);
    if (t <= opt.early) p.early = std::max(p.early, rss);
    if (t >= next_line) {
      std::printf("  %5.0f s  RSS %6.1f MB  peak %6.1f MB  requests %ld\n", t, rss, p.whole,
                  counts.ops.load());
      std::fflush(stdout);
      next_line += 15;
    }
  }
  return p;
}

void report(const Options& opt, const Peaks& p, double end_rss, const Counts& counts,
            const std::string& mem) {
  std::printf("peak RSS, first %.0f s: %.1f MB\n", opt.early, p.early);
  std::printf("peak RSS, whole run:    %.1f MB (VmHWM %.1f MB, at the end %.1f MB)\n", p.whole,
              p.hwm, end_rss);
  std::printf("ratio: %.2f (goal: at most 1.50)\n", p.early > 0 ? p.whole / p.early : 0.0);
  std::printf("requests: %ld, failed: %ld\n", counts.ops.load(), counts.failures.load());
  for (size_t i = 0; i < std::size(kOps); ++i) {
    const long n = counts.per_op[i].load();
    const double us = static_cast<double>(counts.per_op_us[i].load());
    std::printf("  %-8s %7ld, mean %.1f ms\n", kOps[i], n,
                n > 0 ? us / static_cast<double>(n) / 1e3 : 0.0);
  }
  if (!counts.first_failure.empty()) {
    std::printf("  first failure: %s\n", counts.first_failure.c_str());
  }
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(mem, ec)) {
    if (f.is_regular_file(ec) && f.file_size(ec) > (64 << 10)) {
      std::printf("  %s: %.1f MB\n", f.path().filename().c_str(),
                  static_cast<double>(f.file_size(ec)) / (1 << 20));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  bench::ScratchDir dir;
  const std::string root = dir.path() + "/ws", sock = dir.path() + "/memory.sock";
  fsx::make_dirs(dir.path() + "/data");
  fsx::make_dirs(root);
  // The store's place depends on the data root: this process must see the server's.
  env::set("OSTREL_DATA_DIR", dir.path() + "/data");
  const std::string mem = entrylog::project_memory_dir(root);
  bench::write_notes(mem, opt.entries);
  std::optional<proc::Child> server = start_server(opt, dir.path(), root, sock);
  if (!server) {
    std::fprintf(stderr, "the server did not serve a retrieve within 120 s\n");
    return 1;
  }
  std::printf("server %s, %d entries, %d clients, %.0f s (early window %.0f s)\n",
              opt.server.c_str(), opt.entries, opt.clients, opt.seconds, opt.early);
  std::printf("RSS after warm-up: %.1f MB\n", rss_of(server->pid()).first);
  Counts counts;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(opt.seconds));
  std::vector<std::thread> clients;
  for (int k = 0; k < opt.clients; ++k) {
    clients.emplace_back(client, sock, root, k, end, std::ref(counts));
  }
  const Peaks peaks = sample(server->pid(), opt, start, end, counts);
  for (std::thread& t : clients) t.join();
  const double end_rss = rss_of(server->pid()).first;
  server->stop(5);
  report(opt, peaks, end_rss, counts, mem);
  return 0;
}
