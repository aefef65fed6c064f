// Usage: bench_tapline [--benchmark_filter=...]
//
// The turn-end hook's detached sender.
//
// Its wait for a turn's end while the host's last line is still unfinished (no line end
// yet), 16 MB long: the CPU time of a wait should be that of reading the line once, the
// same for a 1 s and a 3 s wait, not once per poll.
//
// Its memory and reads over sessions in the shape Claude Code writes them (the host's
// request copies repeat the whole history), each run in a process of its own (this
// program started again) against a server stand-in that takes every request:
//   - a SessionEnd after a cursor at the first turn's end, on about 25 and 120 MB:
//     goal: peak RSS under 100 MB at both, and the 120 MB figure within 1.5x of the 25 MB
//     one;
//   - a Stop whose extraction is not due yet, with about 5 MB new since the events sent
//     last on the 120 MB one, its extraction cursor at the first turn: goal: bytes read
//     at most 3x the new bytes plus one read (16 MiB).
// Counters: peak_rss_MB, read_MB (what the process read from files), new_MB (bytes after
// what was sent so far, events included), read_per_new, requests and request_MB (what
// reached the stand-in).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_ledger_gen.hpp"
#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"
#include "hooks/host_shapes.hpp"
#include "hooks/tapline.hpp"
#include "platform/ipc.hpp"

namespace {

using namespace ostrel;
using std::string;

void BM_SettleOverAnUnfinishedLine(benchmark::State& state) {
  bench::ScratchDir dir;
  const string path = dir.path() + "/t.jsonl";
  const size_t mb = static_cast<size_t>(state.range(0));
  const string line = "{\"type\": \"assistant\", \"text\": \"" + string(mb << 20, 'x');
  const int fd = fsx::open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  fsx::write_all(fd, line, path);
  ::close(fd);
  for (auto _ : state) {
    const tapline::TurnEnd end =
        tapline::settle(path, 0, "an answer never written", static_cast<double>(state.range(1)));
    benchmark::DoNotOptimize(end);
  }
  state.SetLabel(std::to_string(mb) + " MB unfinished line, " + std::to_string(state.range(1)) +
                 " s wait");
}

// A server stand-in: takes every request to its end; answers `sessions` with none.
class Sink {
 public:
  explicit Sink(const string& path) : srv_(ipc::listen(path)) {
    thread_ = std::thread([this] {
      try {
        while (std::optional<ipc::Connection> c = ipc::accept(srv_)) take(*c);
      } catch (const std::exception&) {
        // Closing the listener ends the loop.
      }
    });
  }
  ~Sink() {
    srv_.close();
    thread_.join();
  }
  int requests() const { return requests_; }
  double megabytes() const { return static_cast<double>(bytes_) / 1e6; }

 private:
  void take(ipc::Connection& c) {
    string req;
    try {
      c.settimeout(30);
      for (string part; !(part = c.recv(1 << 20)).empty();) {
        req += part;
        if (req.find('\n') != string::npos) break;
      }
      if (text::contains(req.substr(0, 64), "\"sessions\"")) c.sendall("{\"sessions\": {}}\n");
    } catch (const std::exception&) {
      return;
    }
    ++requests_;
    bytes_ += static_cast<int64_t>(req.size());
  }

  ipc::Listener srv_;
  std::thread thread_;
  std::atomic<int> requests_{0};
  std::atomic<int64_t> bytes_{0};
};

int64_t bytes_of(const std::vector<string>& lines, size_t n) {
  int64_t size = 0;
  for (size_t i = 0; i < n; ++i) size += static_cast<int64_t>(lines[i].size());
  return size;
}

// What the child reports of itself: its peak RSS (VmHWM: that of this program's image
// alone, where getrusage would count the parent it was forked from) and bytes read.
struct Usage {
  double rss_mb = 0;
  double read_mb = 0;
};

Usage own_usage() {
  Usage u;
  const string status = fsx::read_regular("/proc/self/status", 0, 65536);
  const size_t hwm = status.find("VmHWM:");
  if (hwm != string::npos) u.rss_mb = std::stod(status.substr(hwm + 6)) / 1024.0;
  const string io = fsx::read_regular("/proc/self/io", 0, 4096);
  const size_t at = io.find("rchar: ");
  if (at != string::npos) u.read_mb = std::stod(io.substr(at + 7)) / 1e6;
  return u;
}

// The sender as its detached process runs it, in this fresh process; prints its usage.
int sender_child(int argc, char** argv) {
  if (argc != 6) return 2;
  const Usage before = own_usage();
  tapline::capture(argv[2], argv[3], argv[4],
                   string(argv[5]) == "SessionEnd" ? tapline::Pace::kFinal : tapline::Pace::kSpaced,
                   tapline::TURN_END_WAIT_SEC);
  const Usage after = own_usage();
  std::printf("%.3f %.3f\n", after.rss_mb, after.read_mb - before.read_mb);
  return 0;
}

// A session of about mb megabytes in the host's shape, written to a file, and the sender
// run for event at its last turn's end. The cursor's extraction stands at the first
// turn's end; its events there too, or, given new_mb, at the last turn end at least
// new_mb megabytes before the file's end (turns whose events were sent while their
// extraction waited for its spacing).
void BM_Sender(benchmark::State& state, int64_t mb, double new_mb, const char* event) {
  bench::ScratchDir dir;
  const string data = dir.path() + "/data";
  const string root = dir.path() + "/ws";
  fsx::make_dirs(data);
  fsx::make_dirs(root);
  hooks::testing::HostShape shape;
  shape.cwd = root;
  shape.min_bytes = mb * 1000000;
  const hooks::testing::HostSession session = hooks::testing::claude_session(shape);
  const size_t end_turn = session.turn_ends.size() - 1;
  const int64_t size = bytes_of(session.lines, session.turn_ends[end_turn]);
  size_t events_turn = 0;
  while (new_mb > 0 && events_turn + 1 < end_turn &&
         static_cast<double>(size - bytes_of(session.lines, session.turn_ends[events_turn + 1])) >=
             new_mb * 1e6) {
    ++events_turn;
  }
  const string tpath = dir.path() + "/" + shape.session_id + ".jsonl";
  {
    string all;
    for (size_t i = 0; i < session.turn_ends[end_turn]; ++i) all += session.lines[i];
    fsx::write_file_atomic(tpath, all);
  }
  const int64_t cursor = bytes_of(session.lines, session.turn_ends[0]);
  const int64_t events = bytes_of(session.lines, session.turn_ends[events_turn]);
  env::set("OSTREL_DATA_DIR", data);
  // A Stop right after the last extraction: only the turn's events are due.
  const bool stop = string(event) == "Stop";
  const int64_t at = static_cast<int64_t>(timeutil::now()) - (stop ? 0 : 1000);
  Json cursors = Json::object();
  cursors[tpath] = Json{{"size", cursor},
                        {"at", at},
                        {"events", events},
                        {"mark", tapline::tail_mark(tpath, cursor)}};
  const string cf = data + "/capture-cursors.json";
  Usage got;
  int requests = 0;
  double request_mb = 0;
  for (auto _ : state) {
    fsx::write_file_atomic(cf, json::dumps(cursors, json::Ascii::kEscape));
    const Sink sink(data + "/memory.sock");
    proc::Options o;
    o.env_set = {{"OSTREL_DATA_DIR", data}};
    o.env_unset = {"OSTREL_MEMORY_SOCK", "OSTREL_SUBPROCESS", "OSTREL_MEMORY_DISABLED"};
    const string last = stop ? session.answers[end_turn] : "";
    const proc::Result r = proc::run(
        {pathx::realpath("/proc/self/exe"), "--sender-child", root, tpath, last, event}, 600, o);
    if (r.exit_code != 0 || std::sscanf(r.out.c_str(), "%lf %lf", &got.rss_mb, &got.read_mb) != 2) {
      state.SkipWithError(("the sender failed: " + r.out + r.err).c_str());
      return;
    }
    requests = sink.requests();
    request_mb = sink.megabytes();
  }
  const double unsent_mb = static_cast<double>(size - events) / 1e6;
  state.counters["file_MB"] = static_cast<double>(size) / 1e6;
  state.counters["new_MB"] = unsent_mb;
  state.counters["peak_rss_MB"] = got.rss_mb;
  state.counters["read_MB"] = got.read_mb;
  state.counters["read_per_new"] = got.read_mb / unsent_mb;
  state.counters["requests"] = requests;
  state.counters["request_MB"] = request_mb;
}

void BM_SessionEnd(benchmark::State& state) { BM_Sender(state, state.range(0), 0, "SessionEnd"); }
void BM_StopNotDue(benchmark::State& state) { BM_Sender(state, state.range(0), 5, "Stop"); }

}  // namespace

BENCHMARK(BM_SettleOverAnUnfinishedLine)
    ->Args({16, 1})
    ->Args({16, 3})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_SessionEnd)->Arg(25)->Arg(120)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StopNotDue)->Arg(120)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--sender-child") == 0) return sender_child(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
