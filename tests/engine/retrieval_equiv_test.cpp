// Retrieval over seeded random workspaces against digests of the blocks and rankings
// recorded when these tests were written: a change anywhere in loading, scoring, boosts,
// selection or the block changes a digest. Each workspace is asked a run of random
// questions on one engine (its caches, use and association records carry over from one
// question to the next), then the same questions on a fresh engine.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/retrieval.hpp"
#include "engine/retrieval_world.hpp"
#include "stores/factweb.hpp"

namespace ostrel::engine {
namespace {

using testing_world::World;

const scoring::DateTime kEquivNow = *scoring::parse_ts_text("2026-03-10T12:00:00+00:00");

const std::vector<std::string> kWords = {
    "auth",    "cache",  "deploy", "parser",  "retry_limit", "handler", "token",  "session",
    "release", "schema", "index",  "timeout", "socket",      "queue",   "worker", "config",
    "login",   "logger", "build",  "test",    "ÜberCache",   "naïve",   "mod3",   "the"};

// Sixteen axes, a word lands on one by its hash: many texts share vectors (ties).
std::vector<double> hashed_vector(const std::string& text) {
  std::vector<double> v(16, 0.0);
  const std::string lowered = text::lower(text);
  size_t from = 0;
  for (size_t at = 0; at <= lowered.size(); ++at) {
    if (at < lowered.size() && lowered[at] != ' ') continue;
    if (at > from) v[std::hash<std::string_view>{}(lowered.substr(from, at - from)) % 16] += 1.0;
    from = at + 1;
  }
  v[15] += 0.05;
  return v;
}

std::string pick(std::mt19937& rng, const std::vector<std::string>& from) {
  return from[rng() % from.size()];
}

std::string stamp(std::mt19937& rng) {
  // Drawn one after another: the order of a call's arguments is the compiler's choice,
  // and the recorded digests follow this one.
  const auto hour = static_cast<unsigned>(rng() % 24);
  const auto day = static_cast<unsigned>(1 + rng() % 28);
  const auto month = static_cast<unsigned>(1 + rng() % 3);
  char buf[40];
  std::snprintf(buf, sizeof buf, "2026-0%u-%02uT%02u:00:00+00:00", month, day, hour);
  return buf;
}

Json random_entry(std::mt19937& rng, const std::string& id) {
  std::string text;
  const unsigned words = 2 + rng() % 12;
  for (unsigned k = 0; k < words; ++k) text += (k ? " " : "") + pick(rng, kWords);
  if (rng() % 7 == 0) text += " in src/mod" + std::to_string(rng() % 5) + "/file1.py";
  static const std::vector<std::string> kinds = {"semantic", "procedural", "entity",
                                                 "episodic", "insight",    "odd-kind"};
  Json e = entrylog::new_entry(text, pick(rng, kinds));
  e["id"] = id;
  e["created_at"] = stamp(rng);
  // new_entry stamps the wall clock: a fixed instant (of the day the digests were recorded)
  // keeps the blocks' dates, and the order of entries of equal salience, off the day and
  // off whether writing the store crossed a second.
  e["valid_from"] = rng() % 4 ? stamp(rng) : "2026-12-13T12:00:00+00:00";
  switch (rng() % 8) {
    case 0:
      e.erase("salience");
      break;
    case 1:
      e["salience"] = rng() % 2 == 0;
      break;
    default:
      e["salience"] = (rng() % 100) / 100.0;
  }
  e["pinned"] = rng() % 29 == 0;
  if (rng() % 5 == 0)
    e["files"] = Json::array({"src/mod" + std::to_string(rng() % 5) + "/file1.py"});
  if (rng() % 13 == 0) e["valid_to"] = stamp(rng);  // retired
  return e;
}

void write_store(std::mt19937& rng, const std::string& dir, const std::string& prefix, int n,
                 std::vector<std::string>* ids) {
  fsx::make_dirs(dir);
  std::string lines;
  for (int i = 0; i < n; ++i) {
    Json e = random_entry(rng, prefix + std::to_string(i));
    ids->push_back(e["id"].get<std::string>());
    lines += json::dumps(e) + "\n";
    // A few entries appear twice: a later line replaces the earlier one.
    if (rng() % 31 == 0) {
      e["text"] = e["text"].get<std::string>() + " revised";
      lines += json::dumps(e) + "\n";
    }
  }
  fsx::write_file_atomic(entrylog::jsonl_path(dir), lines);
  for (int k = 0; k < n / 8; ++k) {
    entrylog::append_assoc(entrylog::assoc_path(dir), {pick(rng, *ids), pick(rng, *ids)});
  }
  for (int k = 0; k < n / 10; ++k) {
    const std::string entry = pick(rng, *ids);
    const std::string dst = pick(rng, kWords);
    const std::string src = pick(rng, kWords);
    factweb::append_edge(factweb::graph_path(dir), factweb::new_edge(src, "uses", dst, entry));
  }
}

std::string random_query(std::mt19937& rng) {
  static const std::vector<std::string> frames = {"{} {}",
                                                  "fix the failing {} in src/mod{}/file1.py",
                                                  "what is the current state of {} and {}",
                                                  "why does {} break the {}",
                                                  "what changed in {} last week {}",
                                                  "{}",
                                                  "how do we {} the {} since 2026-02-01",
                                                  ""};
  std::string f = pick(rng, frames);
  for (size_t at; (at = f.find("{}")) != std::string::npos;) {
    f.replace(at, 2, rng() % 5 == 0 ? std::to_string(rng() % 5) : pick(rng, kWords));
  }
  return f;
}

// FNV-1a over every block and ranking, in order.
struct Digest {
  uint64_t h = 1469598103934665603ull;
  void add(std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    h = (h ^ 0xff) * 1099511628211ull;
  }
};

uint64_t run_workspace(unsigned seed) {
  std::mt19937 rng(seed);
  static const int sizes[][2] = {{3, 0}, {40, 0}, {300, 0}, {700, 0}, {280, 30}, {5, 400}};
  const int n_proj = sizes[seed % 6][0], n_user = sizes[seed % 6][1];
  std::error_code ec;
  std::filesystem::remove_all(entrylog::user_memory_dir(), ec);
  Digest d;
  {
    World w;
    std::vector<std::string> ids;
    if (n_proj) write_store(rng, w.mem, "p" + std::to_string(seed) + "-", n_proj, &ids);
    if (n_user) write_store(rng, entrylog::user_memory_dir(), "u-", n_user, &ids);
    if (rng() % 2) fsx::write_file_atomic(w.mem + "/core.md", "Core: " + pick(rng, kWords));
    std::vector<std::string> queries;
    for (int q = 0; q < 8; ++q) queries.push_back(random_query(rng));
    for (int round = 0; round < 2; ++round) {
      MemoryEngine fresh;
      MemoryEngine& engine = round == 0 ? w.engine : fresh;
      engine.models().embedder = [](const std::vector<std::string>& texts) {
        std::vector<std::vector<double>> out;
        for (const std::string& t : texts) out.push_back(hashed_vector(t));
        return std::optional(out);
      };
      for (const std::string& q : queries) {
        static const std::vector<std::string> contexts = {"", "compact", "rich"};
        const int64_t budget = std::vector<int64_t>{300, 2000, 9000}[rng() % 3];
        d.add(engine.retrieve("ws", w.root, q, budget, kEquivNow, "", pick(rng, contexts)));
        const CandidateSet cs = engine.retriever().candidates_for_query("ws", w.root, q, kEquivNow);
        std::string ranked;
        for (const Scored& s : cs.ranked.value_or(Ranked())) {
          char score[32];
          std::snprintf(score, sizeof score, "%.17g", s.score);
          ranked += s.entry->id() + "=" + score + ";";
        }
        for (const std::string& id : cs.boost_ids) ranked += id + ",";
        d.add(ranked);
      }
    }
  }
  std::filesystem::remove_all(entrylog::user_memory_dir(), ec);
  return d.h;
}

TEST(RetrievalEquivalence, RandomWorkspacesKeepTheirRecordedBlocks) {
  const std::vector<uint64_t> recorded = {
      0x13bcddc1b64ade28ull, 0x9caa4ad9f70d8af9ull, 0x1a59c65e555da82ull,  0xf63e3dc58d6ae983ull,
      0x46e214e5c9a676ffull, 0xe8d24c288a43aa3eull, 0x211d36822365bef1ull, 0x8b5a9380a3c02a40ull,
      0x1e2e948d799bd3d5ull, 0x18fdc669749c0628ull, 0x2fee1177e5b31460ull, 0x4098226da7b264dull};
  for (unsigned seed = 0; seed < 12; ++seed) {
    const uint64_t got = run_workspace(seed);
    if (seed < recorded.size()) {
      EXPECT_EQ(got, recorded[seed]) << "seed " << seed;
    } else {
      ADD_FAILURE() << "seed " << seed << ": no digest recorded; this run gave 0x" << std::hex
                    << got << "ull";
    }
  }
}

}  // namespace
}  // namespace ostrel::engine
