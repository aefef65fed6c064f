// The session coverage ledger behind the memory server's "sessions" and "extract", over
// its real endpoint: a workspace of 100 sessions whose ledger holds 1 or 1,000 lines of
// each (the latest last), as live capture leaves it after that many pieces. Goal: both
// operations at 100,000 lines within 3x of the same at 100.
//   BM_Sessions        the coverage view of the workspace
//   BM_ExtractCovered  a piece of one session that its coverage already holds: the
//                      ledger's part of a piece alone (reply {"ok": true, "skipped": ...})
//   BM_ExtractPiece    a piece without text that extends one session's coverage: the
//                      claim, the extraction of nothing and the appended record
// Each request is timed after one untimed call (the server's first read of the file is
// reported apart, as first_ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_ledger_gen.hpp"
#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "engine/memory_engine.hpp"
#include "platform/ipc.hpp"
#include "server/recalld.hpp"
#include "stores/entrylog.hpp"
#include "transcripts/catchup.hpp"

namespace {

using namespace ostrel;

constexpr int kSessions = 100;
constexpr int64_t kTranscriptBytes = 400000;
constexpr int64_t kCovered = 100000;  // each session's covered prefix in its latest record

// A server in this process over a workspace whose ledger holds lines_per_session lines of
// each of kSessions sessions.
struct Site {
  bench::ScratchDir dir;
  std::string root, mem, sock;
  std::vector<std::string> transcripts;
  std::unique_ptr<engine::MemoryEngine> engine;
  std::unique_ptr<recalld::Server> server;
  std::thread accept;

  explicit Site(int lines_per_session) {
    env::set("OSTREL_DATA_DIR", dir.path() + "/data");
    env::set("OSTREL_NO_PARENT_WATCH", "1");
    for (const char* v : {"OSTREL_EMBED_URL", "OSTREL_RERANK_URL", "OSTREL_LLM_URL",
                          "OSTREL_EMBED_GGUF", "OSTREL_RERANK_GGUF", "OSTREL_LLM_BIN"}) {
      env::unset(v);
    }
    fsx::make_dirs(dir.path() + "/data");
    root = dir.path() + "/ws";
    mem = entrylog::scope_dir("", root, "channel");
    fsx::make_dirs(mem);
    // A memory, so the view keeps the ledger.
    fsx::write_file_atomic(entrylog::jsonl_path(mem),
                           json::dumps(entrylog::new_entry("the ledger stays", "semantic")) + "\n");
    for (int s = 0; s < kSessions; ++s) {
      transcripts.push_back(dir.path() + "/t" + std::to_string(s) + ".jsonl");
      fsx::write_file_atomic(transcripts.back(), std::string(kTranscriptBytes, 'x'));
    }
    write_ledger(lines_per_session);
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
  }

  // Line j of every session, then line j + 1: each one's live range growing piece by
  // piece, with a gap before it, as pieces that failed now and then leave it.
  void write_ledger(int lines_per_session) const {
    std::string out;
    for (int j = 0; j < lines_per_session; ++j) {
      const int64_t end = kCovered + 1000 + (j + 1) * 100;
      for (int s = 0; s < kSessions; ++s) {
        Json rec = Json::object();
        rec["session"] = "t" + std::to_string(s);
        rec["path"] = transcripts[static_cast<size_t>(s)];
        rec["covered_bytes"] = kCovered;
        rec["live_from"] = kCovered + 1000;
        rec["live_end"] = end;
        rec["live_at"] = "2026-01-02T03:04:05+00:00";
        rec["total_bytes"] = end;
        rec["at"] = "2026-01-02T03:04:05+00:00";
        rec["src"] = "live";
        rec["spans"] = Json::array({Json::array({kCovered + 1000, end})});
        json::dump_to(&out, rec);
        out += '\n';
      }
    }
    fsx::write_file_atomic(catchup::sessions_ledger_path(mem), out);
  }

  std::string call(const Json& req) const {
    ipc::Connection c = ipc::connect(sock, 600);
    c.sendall(json::dumps(req) + "\n");
    return c.recv_to_eof(1 << 26);
  }

  Json piece(int session, int64_t from, int64_t to) const {
    return Json{{"op", "extract"},
                {"ws", ""},
                {"root", root},
                {"transcript", ""},
                {"candidates", Json::array()},
                {"transcript_path", transcripts[static_cast<size_t>(session)]},
                {"transcript_from", from},
                {"transcript_end", to}};
  }
};

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Times make(i) per iteration after an untimed first call; p50 in ms, and the first.
template <typename Make>
void time_calls(benchmark::State& state, const Site& site, Make make) {
  auto t0 = std::chrono::steady_clock::now();
  const std::string first = site.call(make(0));
  state.counters["first_ms"] = ms_since(t0);
  if (json::loads(first).value_or(Json::object()).contains("error")) {
    state.SkipWithError(first.c_str());
  }
  std::vector<double> ms;
  int i = 1;
  for (auto _ : state) {
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(site.call(make(i++)));
    ms.push_back(ms_since(t0));
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["lines"] = static_cast<double>(state.range(0) * kSessions);
}

void BM_Sessions(benchmark::State& state) {
  const Site site(static_cast<int>(state.range(0)));
  time_calls(state, site, [&](int) {
    return Json{{"op", "sessions"}, {"ws", ""}, {"root", site.root}};
  });
}

void BM_ExtractCovered(benchmark::State& state) {
  const Site site(static_cast<int>(state.range(0)));
  time_calls(state, site, [&](int i) { return site.piece(i % kSessions, 5000, 6000); });
}

// Each piece the next 10 bytes after a session's covered prefix: the prefix grows, the
// record stays small.
void BM_ExtractPiece(benchmark::State& state) {
  const Site site(static_cast<int>(state.range(0)));
  time_calls(state, site, [&](int i) {
    const int64_t from = kCovered + static_cast<int64_t>(i / kSessions) * 10;
    return site.piece(i % kSessions, from, from + 10);
  });
}

BENCHMARK(BM_Sessions)->Arg(1)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractCovered)->Arg(1)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractPiece)->Arg(1)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
