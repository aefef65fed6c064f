// Many clients against one server: mixed reads and writes over real connections, then
// every store is read back whole.
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "scoring/entrylog.hpp"
#include "server/server_harness.hpp"

namespace ostrel::recalld::testing {
namespace {

using std::string;

// OSTREL_LOAD_PER_CLIENT lets a sanitizer run take a subset.
int per_client() {
  const char* v = std::getenv("OSTREL_LOAD_PER_CLIENT");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 200;
}

class LoadTest : public ServerTest {};

TEST_F(LoadTest, ConcurrentClientsLoseNoAppendAndGetOnlyDeservedErrors) {
  const char* topics[] = {"auth", "cache", "deploy", "parser"};
  std::vector<string> seeded;
  for (const char* t : topics) seeded.push_back(w_.add(string("seeded note on ") + t));

  constexpr int kClients = 64;
  const int n = per_client();
  std::mutex mu;
  std::vector<string> failures;  // Guarded by mu
  std::set<string> remembered;   // Guarded by mu
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < n; ++i) {
        // Each client writes texts no other client writes: counts of the four
        // keywords make the keyword embedder tell them apart.
        const string text = string(topics[c % 4]) + " " + string(topics[(c / 4) % 4]) + " client " +
                            std::to_string(c) + " note " + std::to_string(i);
        Json r;
        switch (i % 5) {
          case 0:
            r = req("retrieve", {{"query", topics[i % 4]}});
            break;
          case 1:
            r = req("remember", {{"text", text}});
            break;
          case 2:
            r = req("extract",
                    {{"candidates",
                      Json::array({{{"text", text + " extracted"}, {"type", "semantic"}}})}});
            break;
          case 3:
            r = req("search", {{"query", topics[(i + c) % 4]}, {"limit", 5}});
            break;
          default:
            r = req("feedback", {{"id", seeded[(i + c) % 4]}, {"verdict", "helpful"}});
        }
        Json reply;
        try {
          reply = call(r);
        } catch (const std::exception& e) {
          reply = Json{{"error", string("client: ") + e.what()}};
        }
        std::lock_guard lk(mu);
        if (!reply.is_object() || reply.contains("error")) {
          failures.push_back(r.dump() + " -> " + reply.dump());
        } else if (reply.contains("id")) {
          remembered.insert(reply["id"].get<string>());
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
  EXPECT_FALSE(remembered.empty());

  // Every line of every store in the directory parses, and no stored memory is lost.
  for (const auto& f : std::filesystem::directory_iterator(w_.mem)) {
    if (f.path().extension() != ".jsonl") continue;
    const string data = ostrel::testing::read_all(f.path().string());
    EXPECT_TRUE(data.empty() || data.ends_with("\n")) << f.path();
    for (std::string_view line : text::split_records(data)) {
      ASSERT_TRUE(json::loads(line).has_value()) << f.path() << ": " << line;
    }
  }
  std::set<string> stored;
  const entrylog::Entries entries = entrylog::load_entries(entrylog::jsonl_path(w_.mem));
  for (const auto& e : *entries) {
    stored.insert(json::get_str(e->json(), "id"));
  }
  for (const string& id : remembered) EXPECT_TRUE(stored.count(id)) << id;
}

}  // namespace
}  // namespace ostrel::recalld::testing
