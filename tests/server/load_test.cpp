// Many clients against one server: mixed reads and writes over real connections, then
// every store is read back whole.
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "server/server_harness.hpp"
#include "stores/entrylog.hpp"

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

// Clients remember, upsert, forget and consolidate at once. Upserted entries are stored
// without the duplicate check that remembering makes, so consolidation merges those that
// repeat a remembered memory into it; every upserted entry that ends retired must show
// why in the store, and a merge must never retire one in favour of a memory that was
// retired before it.
TEST_F(LoadTest, ConcurrentWritersLeaveEveryRetiredUpsertWithItsCause) {
  ostrel::testing::ScopedEnv env;
  for (const char* name : {"OSTREL_EMBED_URL", "OSTREL_EMBED_GGUF", "OSTREL_LLM_URL"})
    env.unset(name);
  w_.engine.models().embedder = nullptr;  // lexical duplicates: the texts below decide them
  constexpr int kTopics = 24;
  // Topic k: a remembered text and an upserted one four fifths alike; other topics share
  // one word with it.
  auto remembered = [](int k) {
    const std::string n = std::to_string(k);
    return "kiln" + n + " mast" + n + " reef" + n + " cargo";
  };
  auto upserted = [&](int k) { return remembered(k) + " hold"; };
  auto upsert_id = [](int k) { return "u0000000" + std::to_string(100 + k); };

  std::mutex mu;
  std::vector<string> failures;   // Guarded by mu
  std::vector<string> to_forget;  // Guarded by mu
  std::condition_variable cv;
  std::atomic<int> writing{3};
  std::atomic<int> topics_remembered{0};
  auto checked = [&](const Json& r) {
    Json reply;
    try {
      reply = call(r);
    } catch (const std::exception& e) {
      reply = Json{{"error", string("client: ") + e.what()}};
    }
    if (!reply.is_object() || reply.contains("error")) {
      std::lock_guard lk(mu);
      failures.push_back(r.dump() + " -> " + reply.dump());
    }
    return reply;
  };
  std::vector<std::thread> clients;
  clients.emplace_back([&] {  // remembers every topic, hands every third to the forgetter
    for (int k = 0; k < kTopics; ++k) {
      const Json reply = checked(req("remember", {{"text", remembered(k)}}));
      std::lock_guard lk(mu);
      if (k % 3 == 0 && reply.contains("id")) to_forget.push_back(reply["id"].get<string>());
      topics_remembered = k + 1;
      cv.notify_all();
    }
    --writing;
    cv.notify_all();
  });
  clients.emplace_back([&] {  // upserts each topic once it is remembered, then half again
    for (int k = 0; k < kTopics; ++k) {
      {
        std::unique_lock lk(mu);
        cv.wait_for(lk, std::chrono::seconds(30), [&] { return topics_remembered.load() > k; });
      }
      checked(req("upsert", {{"entry",
                              {{"id", upsert_id(k)},
                               {"type", "semantic"},
                               {"text", upserted(k)},
                               {"salience", 0.5}}}}));
    }
    for (int k = 0; k < kTopics; k += 2) {
      checked(req("upsert", {{"entry",
                              {{"id", upsert_id(k)},
                               {"type", "semantic"},
                               {"text", upserted(k)},
                               {"salience", 0.5}}}}));
    }
    --writing;
    cv.notify_all();
  });
  clients.emplace_back([&] {  // forgets what it is handed
    for (;;) {
      std::unique_lock lk(mu);
      const auto all_handed = [&] { return topics_remembered.load() == kTopics; };
      cv.wait_for(lk, std::chrono::seconds(30), [&] { return !to_forget.empty() || all_handed(); });
      if (to_forget.empty()) {
        if (all_handed()) break;
        continue;
      }
      const string id = to_forget.back();
      to_forget.pop_back();
      lk.unlock();
      checked(req("forget", {{"id", id}}));
    }
    --writing;
    cv.notify_all();
  });
  clients.emplace_back([&] {  // consolidates while the others write
    while (writing.load() > 0) checked(req("consolidate"));
  });
  for (std::thread& t : clients) t.join();
  checked(req("consolidate"));
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();

  // The causes the store shows: invalidations that name one, and successors.
  std::map<string, string> cause;
  const string log = ostrel::testing::read_all(entrylog::jsonl_path(w_.mem));
  for (std::string_view line : text::split_records(log)) {
    const Json rec = json::loads(line).value_or(Json());
    if (!rec.is_object()) continue;
    const string by = json::get_str(rec, "by");
    if (!json::get_str(rec, "invalidate").empty() && !by.empty())
      cause.emplace(json::get_str(rec, "invalidate"), by);
    if (!json::get_str(rec, "supersedes").empty())
      cause.emplace(json::get_str(rec, "supersedes"), "superseded:" + json::get_str(rec, "id"));
  }
  std::map<string, Json> entries;
  for (const auto& e : *entrylog::load_entries(entrylog::jsonl_path(w_.mem)))
    entries[e->id()] = e->json();
  int retired = 0;
  for (int k = 0; k < kTopics; ++k) {
    const string id = upsert_id(k);
    SCOPED_TRACE(id);
    ASSERT_TRUE(entries.count(id));
    const string valid_to = json::get_str(entries[id], "valid_to");
    if (valid_to.empty()) continue;
    ++retired;
    ASSERT_TRUE(cause.count(id)) << "retired without a recorded cause: " << entries[id].dump();
    ASSERT_TRUE(cause[id].starts_with("merge:")) << cause[id];
    const string kept = cause[id].substr(6);
    ASSERT_TRUE(entries.count(kept)) << cause[id];
    EXPECT_EQ(json::get_str(entries[kept], "text"), remembered(k));
    // The memory it was merged into was current when it won.
    const string kept_to = json::get_str(entries[kept], "valid_to");
    EXPECT_TRUE(kept_to.empty() || kept_to >= valid_to) << entries[kept].dump();
  }
  EXPECT_GT(retired, 0);
}

}  // namespace
}  // namespace ostrel::recalld::testing
