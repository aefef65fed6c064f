// What the store says when it cannot do what it was asked, through the server program:
// an entry log that is a symbolic link is refused by every operation, named and logged,
// never shown empty nor "erased"; a relation whose edge cannot be written is named in
// the reply and the log; and every operation's failed write is logged with its file and
// reason once, however often it is met, until the operation succeeds again.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "server/server_harness.hpp"
#include "stores/entrylog.hpp"
#include "stores/factweb.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::recalld::testing {
namespace {

using std::string;

class StoreFaultsTest : public ProgramTest {
 protected:
  ~StoreFaultsTest() override { stop(); }

  // Starts the server program, its standard error appended to log_. With fsize, no file
  // it writes may grow past fsize bytes, as on a full disk: such a write fails (EFBIG).
  void start(std::optional<int64_t> fsize = std::nullopt) {
    const string limit =
        fsize ? "prlimit --fsize=" + std::to_string(*fsize) + ":unlimited -- " : "";
    server_ =
        proc::Child::spawn({"/bin/sh", "-c", "log=$1; shift; exec " + limit + "\"$@\" 2>>\"$log\"",
                            "sh", log_, recalld_program(), sock_},
                           options());
    ASSERT_TRUE(answers());
  }
  void stop() {
    if (server_.valid()) server_.stop(20);
  }
  // Sets the running server's file-size limit (nullopt: none).
  void limit(std::optional<int64_t> fsize) {
    proc::Options o;
    o.err = proc::Stream::kPipe;
    const string value = fsize ? std::to_string(*fsize) + ":unlimited" : "unlimited";
    const proc::Result r =
        proc::run({"prlimit", "--pid", std::to_string(server_.pid()), "--fsize=" + value}, 30, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  string log() const { return pathx::exists(log_) ? ostrel::testing::read_all(log_) : string(); }
  // The lines of the log holding every one of parts.
  size_t logged(const std::vector<string>& parts) const {
    size_t n = 0;
    for (const string& line : text::splitlines(log())) {
      bool all = true;
      for (const string& p : parts) all = all && text::contains(line, p);
      n += all ? 1 : 0;
    }
    return n;
  }

  string mem_ = entrylog::project_memory_dir(root_);
  string log_ = tmp_.file("server.err");
  proc::Child server_;
};

// A remembered entry whose memory.jsonl is then moved out and linked back. Every
// operation on memories names the link and none succeeds: the linked file keeps every
// byte, an erase never answers ok while the text stays, and the log says why, once. With
// the file back in place the store is whole again.
TEST_F(StoreFaultsTest, ALinkedEntryLogIsRefusedNamedAndLogged) {
  start();
  const Json made = request(Json{{"op", "remember"}, {"text", "Deploys need the cache warmed"}});
  ASSERT_EQ(made["ok"], true) << made;
  const string id = json::get_str(made, "id");
  const string log_path = entrylog::jsonl_path(mem_);
  // A trace of the entry beside the log: erase cleaned it and answered ok.
  ostrel::testing::write_all(
      entrylog::uses_path(mem_),
      json::dumps(Json{{"use", Json::array({id})}, {"at", "2024-05-14T09:00:00+00:00"}}) + "\n");
  const string outside = tmp_.file("elsewhere/memory.jsonl");
  fsx::make_dirs(pathx::dirname(outside));
  std::filesystem::rename(log_path, outside);
  ASSERT_EQ(::symlink(outside.c_str(), log_path.c_str()), 0);
  const string before = ostrel::testing::read_all(outside);

  for (const Json& r :
       {Json{{"op", "all"}}, Json{{"op", "list"}}, Json{{"op", "erase"}, {"id", id}},
        Json{{"op", "pin"}, {"id", id}}, Json{{"op", "forget"}, {"id", id}},
        Json{{"op", "remember"}, {"text", "Releases are tagged from main"}}}) {
    for (int again = 0; again < 2; ++again) {
      const Json reply = request(r);
      EXPECT_NE(reply.value("ok", Json()), true) << r << ": " << reply;
      EXPECT_TRUE(text::contains(json::get_str(reply, "error"), "symbolic link " + log_path))
          << r << ": " << reply;
    }
  }
  // The refusal is told once, whichever operation meets it.
  EXPECT_EQ(logged({"not following the symbolic link " + log_path}), 1u) << log();
  EXPECT_EQ(ostrel::testing::read_all(outside), before);
  EXPECT_TRUE(pathx::islink(log_path));

  std::filesystem::remove(log_path);
  std::filesystem::rename(outside, log_path);
  const Json all = request(Json{{"op", "all"}});
  ASSERT_EQ(all["entries"].size(), 1u) << all;
  EXPECT_EQ(json::get_str(all["entries"][0], "id"), id);
  EXPECT_EQ(request(Json{{"op", "erase"}, {"id", id}})["ok"], true);
}

// graph.jsonl is at the file-size limit: the memories are stored, but the reply says
// their relations were not, and the log names the file and the reason once. Once the
// limit is lifted relations are stored again.
TEST_F(StoreFaultsTest, ARelationThatCannotBeWrittenIsNamedAsNotStored) {
  fsx::make_dirs(mem_);
  // A line readers skip (no edge), long enough that no edge fits below the limit.
  const string pad = json::dumps(Json{{"pad", string(50000, 'x')}}) + "\n";
  const string graph = factweb::graph_path(mem_);
  ostrel::testing::write_all(graph, pad);
  start(static_cast<int64_t>(pad.size()) + 16);

  const Json relations = Json::array(
      {Json{{"src", "billing service"}, {"rel", "deploys_with"}, {"dst", "blue-green"}}});
  const Json one{{"op", "remember"},
                 {"text", "The billing service deploys with blue-green"},
                 {"relations", relations}};
  const Json batch{
      {"op", "remember"},
      {"facts", Json::array({Json{{"text", "The nightly backup runs /srv/backup/run.sh"},
                                  {"relations", relations}}})}};
  for (const Json& r : {one, batch}) {
    const Json reply = request(r);
    EXPECT_EQ(reply["ok"], true) << reply;
    const string warning = json::get_str(reply, "warning");
    EXPECT_TRUE(text::contains(warning, "1 relation was not stored: ")) << reply;
    EXPECT_TRUE(text::contains(warning, graph + ": File too large")) << reply;
    if (r.contains("text")) {
      EXPECT_EQ(reply["stats"].value("edges", -1), 0) << reply;
      EXPECT_EQ(reply["stats"].value("relations_not_stored", 0), 1) << reply;
    }
  }
  EXPECT_EQ(request(Json{{"op", "list"}})["entries"].size(), 2u);
  EXPECT_EQ(logged({"fact graph edge not stored", graph, "File too large"}), 1u) << log();
  EXPECT_EQ(ostrel::testing::read_all(graph), pad);

  limit(std::nullopt);
  Json lifted = one;
  lifted["text"] = "The billing service has its own deploy key";
  const Json reply = request(lifted);
  EXPECT_FALSE(reply.contains("warning")) << reply;
  EXPECT_EQ(reply["stats"].value("edges", 0), 1) << reply;
  EXPECT_EQ(factweb::load_graph(graph).size(), 1u);
}

// Each operation that writes meets files past the file-size limit: its failure is
// logged with the file and the reason, once however often it is met. After a success
// the same failure is told again.
TEST_F(StoreFaultsTest, EachFailedWriteIsLoggedOnce) {
  const string jsonl = entrylog::jsonl_path(mem_);
  const string ledger = pathx::join(mem_, "ledger.jsonl");
  const Json kept = entrylog::new_entry("Deploys need the cache warmed", "semantic");
  // A duplicate, for consolidation to retire.
  const Json other = entrylog::new_entry("Deploys need the cache warmed", "semantic");
  const string id = kept["id"];
  // Records the store reads past (an invalidation of no entry it holds, a line of no
  // event), each longer than the limit, so that no append to them can succeed.
  const string bulk(60000, 'x');
  const string log_pad = json::dumps(Json{{"invalidate", "000000000000"},
                                          {"valid_to", "2020-01-01T00:00:00+00:00"},
                                          {"by", bulk}}) +
                         "\n";
  const string ledger_pad = json::dumps(Json{{"pad", bulk}}) + "\n";
  const int64_t fsize = 50000;
  const string turn = text::replace(
      ostrel::testing::read_all(ostrel::testing::fixture_path("engine/ingest/turn.jsonl")),
      "@ROOT@", root_);
  struct Case {
    Json request;
    string file;  // the file its log line names
  };
  const std::vector<Case> cases = {
      {Json{{"op", "remember"}, {"text", "Releases are tagged from main"}}, jsonl},
      {Json{{"op", "remember"}, {"facts", Json::array({Json{{"text", "Tags are signed"}}})}},
       jsonl},
      {Json{{"op", "pin"}, {"id", id}}, jsonl},
      {Json{{"op", "forget"}, {"id", id}}, jsonl},
      {Json{{"op", "consolidate"}}, jsonl},
      {Json{{"op", "edit_core"}, {"text", bulk}}, entrylog::core_path(mem_)},
      {Json{{"op", "ingest_events"}, {"transcript", turn}}, ledger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::dumps(c.request).substr(0, 200));
    std::filesystem::remove_all(root_);
    std::filesystem::remove(log_);
    fsx::make_dirs(mem_);
    ostrel::testing::write_all(jsonl,
                               json::dumps(kept) + "\n" + json::dumps(other) + "\n" + log_pad);
    ostrel::testing::write_all(ledger, ledger_pad);
    start(fsize);
    const string op = c.request["op"];
    for (int again = 0; again < 3; ++again) {
      const Json reply = request(c.request);
      EXPECT_NE(reply.value("ok", Json()), true) << reply;
      EXPECT_TRUE(text::contains(json::get_str(reply, "error"), "File too large")) << reply;
    }
    EXPECT_EQ(logged({op + " failed: ", c.file, "File too large"}), 1u) << log();
    stop();
  }

  // Told again once the operation has succeeded in between.
  std::filesystem::remove(log_);
  ostrel::testing::write_all(jsonl, json::dumps(kept) + "\n" + log_pad);
  start(fsize);
  const Json pin{{"op", "pin"}, {"id", id}};
  ASSERT_NE(request(pin).value("ok", Json()), true);
  limit(std::nullopt);
  ASSERT_EQ(request(pin)["ok"], true);
  limit(fsize);
  ASSERT_NE(request(pin).value("ok", Json()), true);
  EXPECT_EQ(logged({"pin failed: ", jsonl, "File too large"}), 2u) << log();
}

}  // namespace
}  // namespace ostrel::recalld::testing
