// The memory server under hostile peers, as a real process over its real endpoint:
// reply times of quick operations (ping, retrieve) of one client with a 2 s time-out,
// as the hooks have, while
//   stalled: N clients ask for a reply larger than the socket buffer ("list" of a full
//            store) and never read it, reconnecting as soon as the server lets go;
//   idle:    N connections send nothing and are reopened as soon as they are cut;
// and whether a client reading a large reply (400 kB) slowly gets it whole.
//
// bench_storm [--server PATH] [--stalled N] [--idle N] [--seconds S]
// prints p50, p99 and failures per scenario. Each peer loop is bounded in count and time
// and talks only to the endpoint in a scratch directory.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_ledger_gen.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "platform/ipc.hpp"
#include "platform/memclient.hpp"

namespace {

using namespace ostrel;
using bench::program;
using bench::since;
using Clock = std::chrono::steady_clock;

struct Site {
  bench::ScratchDir dir;
  std::string sock, root;
  proc::Child server;
  uint64_t seed_ = 42;

  explicit Site(const std::string& binary) {
    sock = dir.path() + "/memory.sock";
    root = dir.path() + "/ws";
    fsx::make_dirs(dir.path() + "/data");
    fsx::make_dirs(root);
    proc::Options o;
    o.out = proc::Stream::kNull;
    o.err = proc::Stream::kNull;
    o.env_set = {{"OSTREL_DATA_DIR", dir.path() + "/data"}, {"OSTREL_NO_PARENT_WATCH", "1"}};
    o.env_unset = {"OSTREL_MEMORY_SOCK", "OSTREL_MEMORY_DISABLED", "OSTREL_LLM_URL",
                   "OSTREL_LLM_BIN",     "OSTREL_EMBED_URL",       "OSTREL_EMBED_GGUF",
                   "OSTREL_RERANK_URL",  "OSTREL_RERANK_GGUF",     "OSTREL_EXTRACTOR_GGUF",
                   "OSTREL_READER_GGUF"};
    o.die_with_parent = true;
    server = proc::Child::spawn({binary, sock}, o);
    const auto start = Clock::now();
    while (since(start) < 30 && !call(Json{{"op", "ping"}}, 1.0).replied()) usleep(20000);
  }
  Json req(const char* op) const { return Json{{"op", op}, {"ws", ""}, {"root", root}}; }
  memclient::Result call(const Json& r, double timeout) const {
    return memclient::call(sock, r, timeout);
  }
  // Fills the store until "list" replies with at least `bytes`; the reply's size.
  size_t fill(size_t bytes) {
    size_t size = 0;
    for (int batch = 0; batch < 100; ++batch) {
      const memclient::Result r = call(req("list"), 30);
      size = r.reply.size();
      if (size >= bytes) break;
      Json facts = Json::array();
      for (int i = 0; i < 50; ++i) {
        // Words of their own, so that no entry merges into another.
        std::string text = "note " + std::to_string(batch) + "-" + std::to_string(i) + ":";
        for (int w = 0; w < 150; ++w) {
          seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
          text += " w" + std::to_string(seed_ >> 40);
        }
        facts.push_back(Json{{"text", text}});
      }
      Json add = req("remember");
      add["facts"] = facts;
      const memclient::Result added = call(add, 60);
      if (!added.replied()) std::printf("remember failed: %s\n", added.error.c_str());
    }
    return size;
  }
};

struct Figures {
  std::vector<double> ms;
  int failures = 0;
};

// Pings and retrieves one after another with the hooks' 2 s time-out for `seconds`.
Figures measure(const Site& site, double seconds) {
  Figures f;
  const auto start = Clock::now();
  for (int i = 0; i < 100000 && since(start) < seconds; ++i) {
    Json r = site.req(i % 2 == 0 ? "ping" : "retrieve");
    if (i % 2 != 0) r["query"] = "note 3-7";
    const auto t = Clock::now();
    const memclient::Result res = site.call(r, 2.0);
    const double ms = since(t) * 1000;
    // A reply that says the models are offline is still an answer.
    const bool ok = res.replied() && json::loads(res.reply).has_value();
    if (!ok) ++f.failures;
    f.ms.push_back(ms);
    usleep(10000);
  }
  return f;
}

void report(const char* name, Figures f) {
  std::sort(f.ms.begin(), f.ms.end());
  auto pct = [&](double p) {
    return f.ms.empty() ? 0.0
                        : f.ms[std::min(f.ms.size() - 1, static_cast<size_t>(p * f.ms.size()))];
  };
  std::printf("%-28s n=%-5zu p50=%8.2f ms  p99=%8.2f ms  max=%8.2f ms  failures=%d\n", name,
              f.ms.size(), pct(0.5), pct(0.99), f.ms.empty() ? 0.0 : f.ms.back(), f.failures);
  std::fflush(stdout);
}

// n peers over the endpoint until stop: each opens a connection, sends `request` (may
// be empty: an idle peer) and never reads; once the server lets go, it opens again.
class Peers {
 public:
  Peers(std::string sock, int n, std::string request)
      : sock_(std::move(sock)), n_(n), request_(std::move(request)), thread_([this] { run(); }) {}
  ~Peers() {
    stop_ = true;
    thread_.join();
  }

 private:
  // A connection that never waits for room in the backlog; -1 when there is none.
  int open_one() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    sock_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    if (!request_.empty()) {
      [[maybe_unused]] ssize_t n = ::send(fd, request_.data(), request_.size(), MSG_NOSIGNAL);
    }
    return fd;
  }
  void run() {
    std::vector<pollfd> fds(static_cast<size_t>(n_), pollfd{-1, 0, 0});
    // An idle peer is let go by the time-out reply or a hang-up; one that asked for a
    // reply it never reads, by the hang-up alone.
    const short events = request_.empty() ? POLLIN : 0;
    const auto start = Clock::now();
    while (!stop_ && since(start) < 600) {
      for (pollfd& p : fds) {
        if (p.fd < 0) p = pollfd{open_one(), events, 0};
      }
      if (::poll(fds.data(), fds.size(), 2) > 0) {
        for (pollfd& p : fds) {
          if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ::close(p.fd);
            p.fd = -1;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (pollfd& p : fds) {
      if (p.fd >= 0) ::close(p.fd);
    }
  }

  std::string sock_;
  int n_;
  std::string request_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads a "list" reply at about `rate` bytes a second; the bytes received and whether
// they end the line.
std::pair<size_t, bool> read_slowly(const Site& site, double rate) {
  try {
    ipc::Connection c = ipc::connect(site.sock, 5);
    c.sendall(json::dumps(site.req("list")) + "\n");
    c.settimeout(10);
    std::string got;
    const auto start = Clock::now();
    while (since(start) < 120) {
      const std::string part = c.recv(16384);
      if (part.empty()) break;
      got += part;
      const double due = static_cast<double>(got.size()) / rate - since(start);
      if (due > 0) std::this_thread::sleep_for(std::chrono::duration<double>(due));
    }
    return {got.size(), !got.empty() && got.back() == '\n'};
  } catch (const std::exception&) {
    return {0, false};
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string server = program("recalld");
  int stalled = 200, idle = 400;
  double seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--server") server = argv[i + 1];
    if (a == "--stalled") stalled = std::atoi(argv[i + 1]);
    if (a == "--idle") idle = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  Site site(server);
  const size_t list_bytes = site.fill(400000);
  const auto listed = Clock::now();
  site.call(site.req("list"), 30);
  std::printf("server %s; list reply %zu bytes in %.1f ms\n", server.c_str(), list_bytes,
              since(listed) * 1000);
  report("quiet", measure(site, 2));
  for (double rate : {1.6e5, 1e5}) {
    const auto [got, whole] = read_slowly(site, rate);
    std::printf("reading at %.2f MB/s: %zu of %zu bytes, %s\n", rate / 1e6, got, list_bytes,
                whole ? "whole" : "CUT");
  }
  {
    Peers peers(site.sock, stalled, json::dumps(site.req("list")) + "\n");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    report(("stalled readers x" + std::to_string(stalled)).c_str(), measure(site, seconds));
  }
  {
    Peers peers(site.sock, idle, "");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    report(("idle reopened x" + std::to_string(idle)).c_str(), measure(site, seconds));
  }
  return 0;
}
