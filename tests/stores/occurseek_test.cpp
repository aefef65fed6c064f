#include "stores/occurseek.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::occurseek {
namespace {

using testing::read_all;
using testing::TempDir;
using testing::write_all;

Json ev(const char* text) { return *json::loads(text); }

std::vector<std::string> lines_of(const std::string& path) {
  const std::string data = read_all(path);
  std::vector<std::string> out;
  for (std::string_view l : text::split_records(data)) out.emplace_back(l);
  return out;
}

// An embedder that gives each text a vector derived from its length, counting calls.
struct FakeEmbed {
  int calls = 0;
  std::vector<size_t> batch_sizes;
  std::optional<std::vector<std::vector<double>>> operator()(const std::vector<std::string>& t) {
    ++calls;
    batch_sizes.push_back(t.size());
    std::vector<std::vector<double>> out;
    for (const std::string& s : t) out.push_back({double(s.size()), 1.0});
    return out;
  }
};

std::string identity(const std::string& s) { return s; }

std::vector<Json> numbered_events(int n) {
  std::vector<Json> out;
  for (int i = 0; i < n; ++i) {
    Json e = Json::object();
    e["ev"] = "command";
    e["cmd"] = "run " + std::to_string(i);
    e["step"] = i;
    out.push_back(e);
  }
  return out;
}

TEST(EventText, TextAndSignature) {
  struct Case {
    const char* event;
    std::string text;
    std::string sig;  // "" when not checked
  };
  std::vector<Case> cases = {
      {R"({"step": 3, "ev": "command", "cmd": "ls"})", "command ls", "ae7ca92cd2cb85c9"},
      {R"({"step": 0, "ev": "file_edit", "path": "./a.py", "old": "x", "new": "y"})",
       "file_edit ./a.py y", "489757df23b694f0"},
      {"{}", "", "8f18ae9d93da2e2b"},
      {R"({"step": 5, "cmd": "ls"})", "ls", "6f73665b0637de21"},
      {R"({"ev": "command", "new": "abc"})", "command  abc", ""},
      {R"({"ev": "test_run", "cmd": "pytest -q", "path": "t.py", "result": "2 failed"})",
       "test_run pytest -q 2 failed", ""},
      // Absent values are skipped by presence, not by key: an empty cmd gives way to path.
      {R"({"ev": "x", "cmd": "", "path": "p", "new": 0, "result": 7})", "x p 7", ""},
      {R"({"ev": "x", "tool": "T", "old": " o\u2003"})", "x T  o", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    Json e = ev(c.event);
    EXPECT_EQ(event_text(e), c.text);
    if (!c.sig.empty()) {
      EXPECT_EQ(sig(e), c.sig);
    }
  }
}

TEST(EventText, BodyAndSignatureCutsCountCharacters) {
  std::string body700 = text::repeat("é", 700);
  Json e = Json::object({{"ev", "x"}, {"cmd", "c"}, {"new", body700 + "Z"}});
  EXPECT_EQ(event_text(e), "x c " + body700);
  e["new"] = body700;
  EXPECT_EQ(event_text(e), "x c " + body700);

  // Texts that agree in their first 200 characters share a signature.
  Json a = Json::object({{"step", 1}, {"ev", "x"}, {"cmd", text::repeat("a", 200) + "1"}});
  Json b = Json::object({{"step", 1}, {"ev", "x"}, {"cmd", text::repeat("a", 200) + "2"}});
  EXPECT_EQ(sig(a), sig(b));
  b["step"] = 2;
  EXPECT_NE(sig(a), sig(b));
}

TEST(EnsureIndex, WritesRoundedLinesAndReturnsSignatures) {
  TempDir tmp;
  std::vector<Json> events = {ev(R"({"step": 3, "ev": "command", "cmd": "ls"})"),
                              ev(R"({"ev": "note"})"), ev("{}")};
  const Json before = events;
  std::vector<std::pair<double, std::string>> comps = {{0.123456789, "0.12346"},
                                                       {-1e-06, "-0.0"},
                                                       {1.0, "1.0"},
                                                       {1e-05, "1e-05"},
                                                       {5e-06, "1e-05"},
                                                       {1.5e-05, "2e-05"},
                                                       {1.234565, "1.23456"},
                                                       {-1.234565, "-1.23456"},
                                                       {12345.678915, "12345.67892"},
                                                       {2.5e-06, "0.0"},
                                                       {-2.5e-06, "-0.0"},
                                                       {0.999995, "0.99999"},
                                                       {123456789.12345679, "123456789.12346"},
                                                       {3e-300, "0.0"}};
  EmbedFn embed = [&](const std::vector<std::string>& texts) {
    EXPECT_EQ(texts, (std::vector<std::string>{"command ls", "note"}));
    std::vector<double> v;
    for (auto& c : comps) v.push_back(c.first);
    return std::optional<std::vector<std::vector<double>>>({v, {1.0}});
  };
  EventIndex idx = ensure_index(tmp.path(), events, embed, identity);
  EXPECT_EQ(events, before);  // the caller's records are not touched
  ASSERT_EQ(idx.sigs.size(), 3u);
  EXPECT_EQ(idx.sigs[0], "ae7ca92cd2cb85c9");
  EXPECT_EQ(idx.sigs[2], "8f18ae9d93da2e2b");  // the empty event is signed, never embedded
  EXPECT_EQ(idx.size(), 2u);

  std::string want = R"({"sig": "ae7ca92cd2cb85c9", "step": 3, "v": [)";
  for (size_t i = 0; i < comps.size(); ++i) want += (i ? ", " : "") + comps[i].second;
  want += "]}";
  std::vector<std::string> lines = lines_of(index_path(tmp.path()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], want);
  EXPECT_EQ(lines[1], R"({"sig": ")" + idx.sigs[1] + R"(", "step": null, "v": [1.0]})");
  // The mapping holds the rounded values, as written.
  EXPECT_EQ((*idx.find(idx.sigs[0]))[0], 0.12346);

  // A second call finds everything indexed and embeds nothing.
  FakeEmbed fake;
  EventIndex again = ensure_index(tmp.path(), events, std::ref(fake), identity);
  EXPECT_EQ(fake.calls, 0);
  auto a = *again.find(idx.sigs[0]);
  auto b = *idx.find(idx.sigs[0]);
  EXPECT_EQ(std::vector<double>(a.begin(), a.end()), std::vector<double>(b.begin(), b.end()));
}

TEST(EnsureIndex, SlicesAndFailedEmbeddings) {
  TempDir tmp;
  std::vector<Json> events = numbered_events(130);

  // 63 vectors for the first slice of 64, then nothing for the second: the third slice is
  // never tried.
  int call = 0;
  EmbedFn partial = [&](const std::vector<std::string>& t) {
    ++call;
    std::vector<std::vector<double>> out;
    if (call == 1) {
      for (size_t i = 0; i + 1 < t.size(); ++i) out.push_back({1.0, double(i)});
    }
    return std::optional<std::vector<std::vector<double>>>(out);
  };
  EventIndex first = ensure_index(tmp.path(), events, partial, identity);
  EXPECT_EQ(call, 2);
  EXPECT_EQ(first.size(), 63u);
  EXPECT_EQ(lines_of(index_path(tmp.path())).size(), 63u);

  // The next call selects the 64th and the rest, in slices of 64.
  FakeEmbed fake;
  EventIndex second = ensure_index(tmp.path(), events, std::ref(fake), identity);
  EXPECT_EQ(fake.batch_sizes, (std::vector<size_t>{64, 3}));
  EXPECT_EQ(second.size(), 130u);
}

TEST(EnsureIndex, NothingToEmbedOrNoEmbedderWritesNothing) {
  TempDir tmp;
  std::vector<Json> events = numbered_events(2);
  EventIndex none = ensure_index(tmp.path(), events, nullptr, identity);
  EXPECT_EQ(none.sigs.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(index_path(tmp.path())));

  // A failed first embedding leaves the opened, empty file.
  EmbedFn fails = [](const std::vector<std::string>&) {
    return std::optional<std::vector<std::vector<double>>>();
  };
  EXPECT_EQ(ensure_index(tmp.path(), events, fails, identity).size(), 0u);
  EXPECT_EQ(read_all(index_path(tmp.path())), "");
}

TEST(EnsureIndex, MissingDirectoryThrowsBeforeEmbedding) {
  TempDir tmp;
  FakeEmbed fake;
  EXPECT_THROW(ensure_index(tmp.file("no/such"), numbered_events(1), std::ref(fake), identity),
               std::system_error);
  EXPECT_EQ(fake.calls, 0);
}

TEST(EnsureIndex, NonFiniteVectorIsNotStored) {
  TempDir tmp;
  EmbedFn embed = [](const std::vector<std::string>&) {
    std::vector<std::vector<double>> out = {{1.0, std::numeric_limits<double>::quiet_NaN()},
                                            {std::numeric_limits<double>::infinity()},
                                            {0.5}};
    return std::optional<std::vector<std::vector<double>>>(out);
  };
  std::vector<Json> events = numbered_events(3);
  EventIndex idx = ensure_index(tmp.path(), events, embed, identity);
  EXPECT_EQ(idx.size(), 1u);
  std::vector<std::string> lines = lines_of(index_path(tmp.path()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"step\": 2"), std::string::npos);
}

TEST(EnsureIndex, DamagedLinesAreSkippedAndReembedded) {
  TempDir tmp;
  std::vector<Json> events = numbered_events(2);
  std::string s0 = sig(events[0]);
  std::string s1 = sig(events[1]);
  std::string file =
      "\n"
      "not json\n"
      "[1, 2]\n"
      "{\"sig\": \"x\"}\n"
      "{\"sig\": 5, \"v\": [1.0]}\n"
      "{\"sig\": \"y\", \"v\": [\"a\"]}\n"
      "{\"sig\": \"\xff\", \"v\": [1.0]}\n"
      "{\"sig\": \"" +
      s0 +
      "\", \"v\": [9.0]}\r\n"
      "{\"sig\": \"" +
      s0 +
      "\", \"v\": [2.0]}\n"
      "{\"sig\": \"" +
      s1 + "\", \"v\": [3.0";  // torn last line
  write_all(index_path(tmp.path()), file);
  FakeEmbed fake;
  EventIndex idx = ensure_index(tmp.path(), events, std::ref(fake), identity);
  EXPECT_EQ(idx.size(), 2u);
  EXPECT_EQ((*idx.find(s0))[0], 2.0);  // the later line wins
  EXPECT_EQ(fake.batch_sizes, std::vector<size_t>{1});
  EXPECT_EQ((*idx.find(s1))[0], double(event_text(events[1]).size()));
}

TEST(SemanticEvents, RanksByCosine) {
  EventIndex have;
  have.put("a", std::vector<double>{1, 0});
  have.put("b", std::vector<double>{0, 1});
  have.put("c", std::vector<double>{1, 1});
  have.put("z", std::vector<double>{0, 0});
  have.put("neg", std::vector<double>{-1, 0});
  have.put("empty", std::vector<double>{});
  std::vector<std::string> sigs = {"b", "missing", "a", "z", "c", "neg", "empty", "a"};
  std::vector<double> q = {1, 0};

  struct Case {
    const char* name;
    std::vector<double> q;
    size_t k;
    std::vector<size_t> want;
  };
  std::vector<Case> cases = {
      // a twice (tie, kept in order), c, then b and z at 0.0 in order, neg last.
      {"full ranking", q, 10, {2, 7, 4, 0, 3, 5}},
      {"k cuts", q, 2, {2, 7}},
      {"k zero", q, 0, {}},
      {"empty query", {}, 6, {}},
      {"zero query scores 0.0 for all", {0, 0}, 10, {0, 2, 3, 4, 5, 7}},
      // A longer query multiplies the common positions; its norm covers all of it.
      {"longer query", {0, 1, 5}, 3, {0, 4, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(semantic_events(sigs, c.q, have, c.k), c.want);
  }
}

TEST(SemanticEvents, MixedLengthsComeOutBestFirst) {
  // Rows of equal length are scored in groups, others one by one: mixed lengths must
  // still come out best first.
  EventIndex have;
  std::vector<std::string> sigs;
  for (int i = 0; i < 23; ++i) {
    std::vector<double> v;
    size_t len = i % 5 == 0 ? 7 : 8;
    for (size_t j = 0; j < len; ++j) v.push_back(std::sin(i * 7.0 + j) * 0.3);
    sigs.push_back("s" + std::to_string(i));
    have.put(sigs.back(), v);
  }
  std::vector<double> q = {0.1, -0.2, 0.3, 0.05, -0.4, 0.2, 0.11, 0.9};
  std::vector<size_t> all = semantic_events(sigs, q, have, 100);
  ASSERT_EQ(all.size(), 23u);
  for (size_t r = 1; r < all.size(); ++r) {
    // Best first: the vector at rank r never beats the one at rank r-1.
    auto score = [&](size_t e) {
      auto v = *have.find(sigs[e]);
      double dot = 0, nv = 0, nq = 0;
      for (size_t j = 0; j < std::min(v.size(), q.size()); ++j) dot += q[j] * v[j];
      for (double x : v) nv += x * x;
      for (double x : q) nq += x * x;
      return dot / std::sqrt(nq * nv);
    };
    EXPECT_GE(score(all[r - 1]) + 1e-12, score(all[r]));
  }

  // One vector behind eleven events: scored in a group of 8, then 2, then alone. Every
  // path must give the very same score, or the tie would not keep the events' order.
  std::vector<std::string> same(11, sigs[3]);
  std::vector<size_t> want(11);
  for (size_t i = 0; i < want.size(); ++i) want[i] = i;
  EXPECT_EQ(semantic_events(same, q, have, 11), want);
}

TEST(SemanticEvents, DotProductsAreCompensatedOnEveryPath) {
  // 1e16 + 1 - 1e16 is 1 only with compensation; a plain sum gives 0 and would tie with
  // the zero vector placed first.
  EventIndex have;
  have.put("cancel", std::vector<double>{1e16, 1.0, -1e16});
  have.put("zero", std::vector<double>{0.0, 0.0, 0.0});
  std::vector<double> q = {1.0, 1.0, 1.0};
  std::vector<std::string> sigs = {"zero"};
  for (int i = 0; i < 8; ++i) sigs.push_back("cancel");  // a group of 8, then one alone
  EXPECT_EQ(semantic_events(sigs, q, have, 9), (std::vector<size_t>{1, 2, 3, 4, 5, 6, 7, 8, 0}));
}

}  // namespace
}  // namespace ostrel::occurseek
