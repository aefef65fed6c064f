// The quick reader of embeddings replies against the full JSON reader: whenever it
// answers, the vectors are the same to the bit; everything else it leaves alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/http.hpp"
#include "core/json.hpp"
#include "models/genclient.hpp"
#include "models/stub_harness.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::genclient {
namespace {

using Vecs = std::vector<std::vector<double>>;

// What llm_embed made of a reply before the quick reader existed.
std::optional<Vecs> full_read(std::string_view body) {
  std::optional<Json> parsed = json::loads(body);
  if (!parsed) return std::nullopt;
  return embeddings_from_json(*parsed);
}

// Equal to the bit: tells -0.0 from 0.0 and matches NaN with NaN.
bool same(const std::optional<Vecs>& a, const std::optional<Vecs>& b) {
  // Presence must match first; two nullopts count as equal, so a case where both readers refuse
  // passes this check.
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  for (size_t i = 0; i < a->size(); ++i) {
    if ((*a)[i].size() != (*b)[i].size()) return false;
    for (size_t k = 0; k < (*a)[i].size(); ++k) {
      // The 64-bit patterns are compared, so two NaNs that differ in sign or payload bits would
      // also count as different.
      if (std::bit_cast<uint64_t>((*a)[i][k]) != std::bit_cast<uint64_t>((*b)[i][k])) return false;
    }
  }
  return true;
}

// Renders vectors only for failure messages, each element via json::float_repr followed by a
// space, with nullopt spelled out so a refusal is visible next to a result.
std::string show(const std::optional<Vecs>& v) {
  if (!v) return "nullopt";
  std::string out = "[";
  for (const auto& vec : *v) {
    out += "[";
    for (double d : vec) out += json::float_repr(d) + " ";
    out += "]";
  }
  return out + "]";
}

// kQuick means scan_embeddings must return a value for the case; kFull means it must decline,
// whatever full_read then makes of the body.
enum class Route { kQuick, kFull };

struct Case {
  const char* name;
  std::string body;
  Route route;
};

// A full reply with object, index, model and usage members; the table takes it and the cut test
// needs it accepted whole.
const char* const kStubShape =
    R"({"object": "list", "data": [{"object": "embedding", "index": 0, "embedding": [0.1, -0.2]}, )"
    R"({"object": "embedding", "index": 1, "embedding": [3, 4e-05]}], "model": "m", )"
    R"("usage": {"prompt_tokens": 3, "total_tokens": 3}})";

// Each case gives a body and the route it must take; the expected vectors are never written here,
// because every answer is judged against full_read.
std::vector<Case> reply_cases() {
  return {
      // Shapes the quick reader takes.
      {"stub shape", kStubShape, Route::kQuick},
      {"reply order kept over index",
       R"({"data": [{"index": 1, "embedding": [1, 0.5]}, {"index": 0, "embedding": [2]}]})",
       Route::kQuick},
      {"keys in any order, nested extras",
       R"({"usage": {"a": [1, {"b": null}, [true, false]], "c": {}}, "data": [{"extra": [[], {}], )"
       R"("embedding": [1.5], "index": 0}], "model": "a\"b\u00e9\/\ud800x", "n": -1.5e-3})",
       Route::kQuick},
      {"white space everywhere",
       "\n\t{ \"data\" :\r\n[ { \"embedding\" : [ 1 ,\t2 ] ,\"index\" : 0 } ] , \"x\" : [ ] }\r\n ",
       Route::kQuick},
      {"no white space", R"({"data":[{"embedding":[1,2.5,-3]},{"embedding":[]}]})", Route::kQuick},
      {"empty data", R"({"data": []})", Route::kQuick},
      {"exponent forms",
       R"({"data": [{"embedding": [1e5, 1E5, 1e+5, 1e-5, -2.5E-3, 0.5e0, 0e0, -0.0, )"
       R"(123456789.123456789e-3, 1.7976931348623157e308, 2.2250738585072014e-308]}]})",
       Route::kQuick},
      {"integers as the full reader stores them",
       R"({"data": [{"embedding": [0, -0, 7, -7, 9007199254740993, 18446744073709551615, )"
       R"(-9223372036854775808, 9223372036854775808, 123456789012345678901234567890, )"
       R"(-123456789012345678901234567890]}]})",
       Route::kQuick},
      {"NaN and infinities", R"({"data": [{"embedding": [NaN, Infinity, -Infinity, 1]}]})",
       Route::kQuick},
      {"digits beyond double precision",
       R"({"data": [{"embedding": [0.30000000000000004, 0.1000000000000000055511151231257827, )"
       R"(2.5000000000000000000000000000000000000001, 9.999999999999999999e22]}]})",
       Route::kQuick},
      {"deep nesting in an extra",
       std::string(R"({"x": )") + std::string(40, '[') + std::string(40, ']') +
           R"(, "data": [{"embedding": [1]}]})",
       Route::kFull},
      {"subnormal", R"({"data": [{"embedding": [4.9e-324, 1e-310, 2.225073858507201e-308]}]})",
       Route::kQuick},
      {"overflow and underflow",
       R"({"data": [{"embedding": [1e400, -1e400, 1e-400, -1e-400, 1e99999]}]})", Route::kQuick},
      // Left to the full reader, which still finds vectors.
      {"escaped keys spelling data and embedding",
       R"({"data": [{"embedding": [1]}], "d\u0061ta": [{"\u0065mbedding": [2], "index": 0}]})",
       Route::kFull},
      {"escaped key spelling embedding", R"({"data": [{"embedding": [1], "\u0065mbedding": [2]}]})",
       Route::kFull},
      {"repeated data: the last counts",
       R"({"data": [{"embedding": [1]}], "data": [{"embedding": [2]}]})", Route::kFull},
      {"repeated data: a bad first one is replaced",
       R"({"data": [{"embedding": ["x"]}], "data": [{"embedding": [1]}]})", Route::kFull},
      {"repeated embedding: the last counts", R"({"data": [{"embedding": [1], "embedding": [2]}]})",
       Route::kFull},
      // Bad replies: the full reader answers nullopt.
      {"string element", R"({"data": [{"embedding": [1, "x"]}]})", Route::kFull},
      {"boolean element", R"({"data": [{"embedding": [true]}]})", Route::kFull},
      {"null element", R"({"data": [{"embedding": [null]}]})", Route::kFull},
      {"nested element", R"({"data": [{"embedding": [[1]]}]})", Route::kFull},
      {"embedding not a list", R"({"data": [{"embedding": 1}]})", Route::kFull},
      {"element without embedding", R"({"data": [{"index": 0}]})", Route::kFull},
      {"item not an object", R"({"data": [[1]]})", Route::kFull},
      {"data not a list", R"({"data": {"embedding": [1]}})", Route::kFull},
      {"no data", R"({"object": "list"})", Route::kFull},
      {"empty object", "{}", Route::kFull},
      {"top level list", R"([{"embedding": [1]}])", Route::kFull},
      {"leading zero", R"({"data": [{"embedding": [01]}]})", Route::kFull},
      {"bare point", R"({"data": [{"embedding": [1.]}]})", Route::kFull},
      {"no integer part", R"({"data": [{"embedding": [.5]}]})", Route::kFull},
      {"bare exponent", R"({"data": [{"embedding": [1e]}]})", Route::kFull},
      {"plus sign", R"({"data": [{"embedding": [+1]}]})", Route::kFull},
      {"lone minus", R"({"data": [{"embedding": [-]}]})", Route::kFull},
      {"lower-case nan", R"({"data": [{"embedding": [nan]}]})", Route::kFull},
      {"negative NaN", R"({"data": [{"embedding": [-NaN]}]})", Route::kFull},
      {"Infinity run on", R"({"data": [{"embedding": [Infinityx]}]})", Route::kFull},
      {"trailing comma", R"({"data": [{"embedding": [1,]}]})", Route::kFull},
      {"missing comma", R"({"data": [{"embedding": [1 2]}]})", Route::kFull},
      {"trailing text", R"({"data": [{"embedding": [1]}]} x)", Route::kFull},
      {"two documents", R"({"data": []}{"data": []})", Route::kFull},
      {"control character in an extra", "{\"m\": \"a\tb\", \"data\": [{\"embedding\": [1]}]}",
       Route::kFull},
      {"bad escape in an extra", R"({"m": "a\x", "data": [{"embedding": [1]}]})", Route::kFull},
      {"short unicode escape", R"({"m": "\u12", "data": [{"embedding": [1]}]})", Route::kFull},
      {"single quotes", R"({'data': [{'embedding': [1]}]})", Route::kFull},
      {"empty text", "", Route::kFull},
  };
}

// When the quick reader answers, its vectors must equal full_read's to the bit; when it declines,
// nothing is compared and only the route is checked.
TEST(EmbedScan, AgreesWithTheFullReader) {
  for (const Case& c : reply_cases()) {
    const std::optional<Vecs> full = full_read(c.body);
    const std::optional<Vecs> quick = scan_embeddings(c.body);
    if (quick) {
      EXPECT_TRUE(same(quick, full)) << c.name << ": " << show(quick) << " vs " << show(full);
    }
    if (c.route == Route::kQuick) {
      EXPECT_TRUE(quick) << c.name << " not taken";
    } else {
      EXPECT_FALSE(quick) << c.name << " taken";
    }
  }
  // Spot checks that the oracle itself reads these as expected.
  EXPECT_TRUE(same(full_read(R"({"data": [{"embedding": [-0, -0.0, 1e400]}]})"),
                   Vecs{{0.0, -0.0, HUGE_VAL}}));
  // The full reader keeps the later of two embedding keys, which is why the repeated-key cases are
  // routed to it.
  EXPECT_TRUE(same(full_read(R"({"data": [{"embedding": [1], "embedding": [2]}]})"), Vecs{{2}}));
  // A boolean element makes the whole reply unreadable, not just that element.
  EXPECT_EQ(full_read(R"({"data": [{"embedding": [true]}]})"), std::nullopt);
}

// Every strict prefix, from the empty string up to one byte short, must be refused by both
// readers.
TEST(EmbedScan, EveryCutOfAReplyIsRefused) {
  const std::string body = kStubShape;
  // Asserting the whole body is taken first makes the refusals below mean something rather than a
  // reader that refuses everything.
  ASSERT_TRUE(scan_embeddings(body));
  for (size_t n = 0; n < body.size(); ++n) {
    std::string_view cut(body.data(), n);
    EXPECT_FALSE(scan_embeddings(cut)) << "cut at " << n;
    EXPECT_FALSE(full_read(cut)) << "cut at " << n;
  }
}

// Random replies, most well formed, some with a bad token or a damaged byte.
class ReplyMaker {
 public:
  // A fixed seed makes the sequence of replies repeatable, so a failing seed reproduces the same
  // bodies.
  explicit ReplyMaker(uint64_t seed) : rng_(seed) {}

  // *clean: only numbers and nothing damaged, so the quick reader must take it.
  std::string make(bool* clean) {
    // clean_ is reset per reply and cleared only by a bad token in number() or by damage().
    clean_ = true;
    std::string out;
    ws(&out);
    out += "{";
    std::vector<std::string> members = {"\"data\"", "\"object\"", "\"model\"", "\"usage\""};
    std::shuffle(members.begin(), members.end(), rng_);
    // Keeps between one and four of the shuffled members, so the member order and count vary per
    // reply.
    members.resize(1 + pick(4));
    // If data was dropped it replaces the first kept member; e.g. shuffle gives model, usage,
    // data, object and pick(4) is 0, so only model is kept and becomes data.
    if (std::find(members.begin(), members.end(), "\"data\"") == members.end())
      members[0] = "\"data\"";
    for (size_t i = 0; i < members.size(); ++i) {
      if (i) sep(&out, ",");
      out += members[i];
      sep(&out, ":");
      if (members[i] == "\"data\"") {
        data(&out);
      } else if (members[i] == "\"usage\"") {
        // Nested arrays, null and an escaped newline give the quick reader extra structure it has
        // to skip.
        out += R"({"prompt_tokens": 12, "nested": [1.5, null, {"k": "v\n"}]})";
      } else {
        out += R"("list \u00e9")";
      }
    }
    ws(&out);
    out += "}";
    ws(&out);
    // On average one reply in six is damaged.
    if (pick(6) == 0) damage(&out);
    *clean = clean_;
    return out;
  }

 private:
  // Uniform over 0 to n-1; callers pass n of at least 1.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void ws(std::string* out) {
    // The empty entry appears twice, so a third of picks add no white space.
    static const char* const kWs[] = {"", "", " ", "\n", "\t ", "\r\n  "};
    *out += kWs[pick(6)];
  }
  void sep(std::string* out, const char* s) {
    ws(out);
    *out += s;
    ws(out);
  }

  // Writes zero to three items; when index comes first its value is items - i, so with three items
  // the indexes read 3, 2, 1 and never match position.
  void data(std::string* out) {
    *out += "[";
    const size_t items = pick(4);
    for (size_t i = 0; i < items; ++i) {
      if (i) sep(out, ",");
      *out += "{";
      ws(out);
      const bool index_first = pick(2) == 0;
      if (index_first) *out += "\"index\": " + std::to_string(items - i) + ",";
      *out += "\"embedding\"";
      sep(out, ":");
      *out += "[";
      // Each embedding holds zero to eight numbers, so empty vectors occur.
      const size_t n = pick(9);
      for (size_t k = 0; k < n; ++k) {
        if (k) sep(out, ",");
        number(out);
      }
      *out += "]";
      if (!index_first) *out += ", \"object\": \"embedding\"";
      ws(out);
      *out += "}";
    }
    *out += "]";
  }

  void number(std::string* out) {
    char buf[64];
    // Cases 0 to 5 each have a one-in-twelve chance; the default takes the other six values, so
    // half of all numbers are ordinary doubles.
    switch (pick(12)) {
      case 0: {  // integers, some beyond 64 bits
        // The leading digit is 1 to 9 so no leading zero appears; with up to 25 more digits the
        // integer can run past the 20 digits of any 64-bit value.
        std::string digits = std::to_string(1 + pick(9));
        const size_t len = pick(26);
        for (size_t i = 0; i < len; ++i) digits += static_cast<char>('0' + pick(10));
        *out += (pick(2) ? "-" : "") + digits;
        return;
      }
      case 1:
        *out += pick(2) ? "-0" : "0";
        return;
      case 2: {
        static const char* const kWords[] = {"NaN", "Infinity", "-Infinity"};
        *out += kWords[pick(3)];
        return;
      }
      case 3: {  // exponent spellings
        // E.g. picks of 3, 42, 'E', a minus and 120 give "3.42E-120"; the fraction is printed
        // without padding, so 7 gives "3.7".
        std::snprintf(buf, sizeof(buf), "%d.%d%c%s%d", static_cast<int>(pick(10)),
                      static_cast<int>(pick(1000)), pick(2) ? 'e' : 'E',
                      pick(3) == 0 ? "+" : (pick(2) ? "-" : ""), static_cast<int>(pick(300)));
        *out += (pick(2) ? "-" : "") + std::string(buf);
        return;
      }
      case 4: {  // out of range or subnormal
        // Values that overflow to infinity, underflow to zero, or land in the subnormal range.
        static const char* const kOdd[] = {"1e400", "-2.5e999", "1e-400", "4.9e-324", "3e-320"};
        *out += kOdd[pick(5)];
        return;
      }
      case 5: {  // a bad token
        // Each of these tokens matches a bad case in the table, and any one of them makes the
        // reply unclean.
        static const char* const kBad[] = {"\"x\"", "true", "null", "01",  "1.", ".5",
                                           "1e",    "--1",  "nan",  "[1]", "{}", "+2"};
        *out += kBad[pick(12)];
        clean_ = false;
        return;
      }
      default: {  // shortest to overlong spellings of normal doubles
        std::uniform_real_distribution<double> mant(-1.0, 1.0);
        // A mantissa in (-1, 1) scaled by a power of two from -900 to 899, so magnitudes span a
        // wide range.
        const double d = std::ldexp(mant(rng_), static_cast<int>(pick(1800)) - 900);
        // Asks for 1 to 20 digits with %g or %e, from heavily rounded spellings to ones longer
        // than a double needs, so both readers must round the same digits the same way.
        std::snprintf(buf, sizeof(buf), pick(2) ? "%.*g" : "%.*e", static_cast<int>(1 + pick(20)),
                      d);
        *out += buf;
        return;
      }
    }
  }

  void damage(std::string* out) {
    // Marked unclean even if the damage happens to leave valid JSON; the quick reader may still
    // take such a reply, and then it is compared with full_read like any other.
    clean_ = false;
    // Guards pick(0) on an empty string.
    if (out->empty()) return;
    const size_t at = pick(out->size());
    // Either truncates at the chosen byte, overwrites it with a structural or numeric character,
    // or deletes it.
    switch (pick(3)) {
      case 0:
        out->resize(at);
        return;
      case 1: {
        static const char kBytes[] = "{}[],:\"\\-.e0 x";
        (*out)[at] = kBytes[pick(sizeof(kBytes) - 1)];
        return;
      }
      default:
        out->erase(at, 1);
        return;
    }
  }

  std::mt19937_64 rng_;
  bool clean_ = true;
};

TEST(EmbedScan, RandomRepliesAgreeWithTheFullReader) {
  // A new seed each run widens coverage; SCOPED_TRACE prints it with any failure so the run can be
  // replayed through ReplyMaker.
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  ReplyMaker maker(seed);
  int quick = 0;
  for (int i = 0; i < 3000; ++i) {
    // make always writes clean, so this start value is never read.
    bool clean = false;
    const std::string body = maker.make(&clean);
    const std::optional<Vecs> got = scan_embeddings(body);
    // A clean reply holds only valid numbers and undamaged text, so refusing it is a failure.
    if (clean) {
      ASSERT_TRUE(got) << "clean reply refused: " << body;
    }
    if (!got) continue;
    ++quick;
    ASSERT_TRUE(same(got, full_read(body))) << body << "\n"
                                            << show(got) << "\n"
                                            << show(full_read(body));
  }
  // Requires over 1000 of the 3000 replies to be taken, so the comparison cannot pass by the quick
  // reader refusing almost everything.
  EXPECT_GT(quick, 1000);
}

// Over real HTTP: replies of both routes through llm_embed, and the stand-in's own
// replies through the quick reader.
TEST(EmbedScan, LlmEmbedReadsRepliesOverHttp) {
  testing::TempDir dir;
  const std::string canned = dir.file("canned.jsonl");
  // The environment variable is set only inside the lambda, so it applies while the stub starts
  // and ends with the lambda's scope.
  std::optional<Spawned> s = [&] {
    testing::ScopedEnv env{{"OSTREL_STUB_CANNED", canned}};
    return testing::start_stub({"--embeddings", "--embd-dim", "32"});
  }();
  ASSERT_TRUE(s);
  // The destructor kills spawned servers on every exit from the test, including an early return
  // from a failed ASSERT.
  struct StopServers {
    ~StopServers() { kill_spawned_llms(); }
  } stop;

  const std::vector<std::string> texts = {"deploy the kestrel backend", "tea with lemon"};
  http::Request req;
  req.method = "POST";
  req.url = s->url + "/v1/embeddings";
  req.headers = {{"Content-Type", "application/json"}};
  // The request body is {"input": texts}, with non-ASCII characters escaped.
  req.body = json::dumps(Json{{"input", texts}}, json::Ascii::kEscape);
  req.timeout_sec = 15;
  const http::Response raw = http::perform(req);
  ASSERT_TRUE(raw.ok());
  // The stub's own reply must be taken by the quick reader.
  EXPECT_TRUE(scan_embeddings(raw.body)) << "the stand-in's reply left to the full reader";
  const std::optional<Vecs> own = llm_embed(s->url, texts);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->size(), 2u);
  // llm_embed must agree bit for bit with full_read of the same raw body, here two vectors for two
  // texts.
  EXPECT_TRUE(same(own, full_read(raw.body)));

  for (const Case& c : reply_cases()) {
    // Each case writes one canned line naming the embeddings path and the case body.
    testing::write_all(canned,
                       json::dumps(Json{{"path", "/v1/embeddings"}, {"body", c.body}}) + "\n");
    // Comparing with full_read holds for every route: bad bodies must give nullopt from llm_embed
    // too, and bodies only the full reader takes must still give its vectors.
    EXPECT_TRUE(same(llm_embed(s->url, texts), full_read(c.body))) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::genclient
