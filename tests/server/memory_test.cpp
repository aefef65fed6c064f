// The server program's resident memory after a burst of clients: once they have left,
// it falls back near what it was before.
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/fsx.hpp"
#include "core/proc.hpp"
#include "server/server_harness.hpp"
#include "stores/entrylog.hpp"

namespace ostrel::recalld::testing {
namespace {

using std::string;

// Resident memory of a process in kB; -1 when unknown.
long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// g++ names a sanitizer build by a macro, clang by a feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSTREL_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OSTREL_SANITIZER_ALLOCATOR 1
#endif
#endif

TEST(ServerMemory, ConcurrentBurstLeavesNoResidentMemoryBehind) {
#ifdef OSTREL_SANITIZER_ALLOCATOR
  GTEST_SKIP() << "a sanitizer's allocator holds freed memory back on purpose";
#endif
  ostrel::testing::TempDir tmp;
  const string data = tmp.file("data");
  const string sock = tmp.file("data/memory.sock");
  const string root = tmp.file("ws");
  fsx::make_dirs(data);
  // Listing these builds a reply of some hundred kilobytes in every worker at once.
  const string mem = entrylog::project_memory_dir(root);
  fsx::make_dirs(mem);
  const char* words[] = {"retry",  "cache",  "token", "parser",
                         "deploy", "socket", "queue", "schema"};
  string lines;
  for (int i = 0; i < 1000; ++i) {
    string text = "note " + std::to_string(i) + ":";
    for (int k = 0; k < 20; ++k) text += string(" ") + words[(i * 7 + k * 3) % 8];
    json::dump_to(&lines, entrylog::new_entry(text, "semantic"));
    lines += '\n';
  }
  fsx::write_file_atomic(entrylog::jsonl_path(mem), lines);

  proc::Options o;
  o.out = proc::Stream::kNull;
  o.env_set = {{"OSTREL_DATA_DIR", data}, {"OSTREL_NO_PARENT_WATCH", "1"}};
  o.env_unset = {"OSTREL_MEMORY_SOCK", "OSTREL_MEMORY_DISABLED", "OSTREL_LLM_URL",
                 "OSTREL_LLM_BIN",     "OSTREL_EMBED_URL",       "OSTREL_EMBED_GGUF",
                 "OSTREL_RERANK_URL",  "OSTREL_RERANK_GGUF",     "MALLOC_ARENA_MAX"};
  proc::Child server = proc::Child::spawn({recalld_program(), sock}, o);
  const Json all{{"op", "all"}, {"root", root}};
  const Json list{{"op", "list"}, {"root", root}};
  ASSERT_TRUE(ostrel::testing::wait_until(
      [&] {
        try {
          return call(sock, all).contains("entries");
        } catch (const std::exception&) {
          return false;
        }
      },
      30));
  ASSERT_TRUE(call(sock, list).contains("entries"));
  const long before = rss_kb(server.pid());

  std::atomic<long> peak{before};
  std::vector<std::thread> clients;
  for (int c = 0; c < 64; ++c) {
    clients.emplace_back([&, c] {
      try {
        call(sock, c % 2 ? all : list);
      } catch (const std::exception&) {
        // Only the memory it made the server use matters.
      }
      const long now = rss_kb(server.pid());
      for (long p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
    });
  }
  for (std::thread& t : clients) t.join();
  // Without a climb the test shows nothing.
  ASSERT_GT(peak.load(), 2 * before) << "before " << before << " kB, peak " << peak.load();

  long after = -1;
  EXPECT_TRUE(ostrel::testing::wait_until(
      [&] {
        after = rss_kb(server.pid());
        return after <= before * 3 / 2;
      },
      20))
      << "before " << before << " kB, peak " << peak.load() << " kB, after " << after << " kB";
  server.stop(5);
}

}  // namespace
}  // namespace ostrel::recalld::testing
