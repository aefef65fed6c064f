/*
 * Exercises the model downloader: finding the models folder, mapping roles to model files, and
 * fetching a catalogued file from a local HubServer with ensure_model and ensure_all, then
 * checking its sha256, logging progress through a callback and replacing the destination. SetUp
 * points HOME, OSTREL_MEMORY_MODELS and the realms root into a fresh temporary directory. use_hub
 * then points the hub and catalogue overrides at a one-model catalogue, and TearDown resets both
 * overrides and the root. Failure cases expect an existing destination to survive and no ".part"
 * file to remain. The flock tests expect concurrent callers to fetch a file only once.
 */
#include "models/weightpull.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/digest.hpp"
#include "core/fsx.hpp"
#include "core/pathx.hpp"
#include "models/stub_harness.hpp"
#include "realms/realms.hpp"
#include "support/hub_fixture.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::weightpull {
namespace {

using ostrel::testing::HubServer;
using ostrel::testing::LogSink;
using ostrel::testing::model_bytes;
using ostrel::testing::read_all;
using ostrel::testing::Route;
using ostrel::testing::ScopedEnv;
using ostrel::testing::TempDir;
using ostrel::testing::write_all;

// One mebibyte (1024 × 1024 bytes), the unit the progress cases size their bodies in.
constexpr int64_t kMiB = 1048576;
// Hub path of the single test model; use_hub builds the catalogue URL from it and the tests route
// it on the server.
constexpr const char* kPath = "/org/model-GGUF/resolve/main/model.gguf";

class WeightpullTest : public ::testing::Test {
 protected:
  // The models variable points into the temp dir, so dest() and model_path agree. APPDATA is unset
  // so the host's value can't steer the Windows lookup.
  void SetUp() override {
    env_.set("HOME", tmp_.file("home"));
    env_.set("OSTREL_MEMORY_MODELS", tmp_.file("models"));
    env_.unset("APPDATA");
    realms::testing::override_root(tmp_.file("root"));
  }
  // The overrides are reset so the next test starts from the defaults rather than this test's hub
  // and catalogue.
  void TearDown() override {
    weightpull::testing::override_hub(std::nullopt);
    weightpull::testing::override_catalogue(std::nullopt);
    realms::testing::override_root(std::nullopt);
  }

  // A one-model catalogue ("embed") served by hub at kPath with body's digest.
  void use_hub(const HubServer& hub, const std::string& body, std::string sha = "") {
    // The hub override carries the server's CA file, so an HTTPS hub is verified against the test
    // certificate.
    weightpull::testing::override_hub(weightpull::testing::Hub{hub.base(), hub.ca_file()});
    // An empty digest means the body's own, so the download verifies; a failure case passes a
    // different digest to force an integrity failure.
    if (sha.empty()) sha = digest::sha256_hex(body);
    weightpull::testing::override_catalogue(
        Catalogue{{"embed", ModelSpec{hub.base() + kPath, 2, "test embedder", sha}}});
  }
  // Where ensure_model("embed") must place the file: <OSTREL_MEMORY_MODELS>/<key>/model.gguf.
  std::string dest() const { return tmp_.file("models") + "/embed/model.gguf"; }
  // First log line of any download; "~2 MB" and "test embedder" come from the size and description
  // fields that use_hub puts in the spec.
  std::string start_line() const {
    return "ostrel-memory: downloading test embedder (~2 MB, one-time)...\n";
  }

  TempDir tmp_;
  ScopedEnv env_;
  LogSink log_;
};

// The cases expect four rules. A non-empty override is returned without checking it exists. An
// empty one counts as unset. Otherwise the search takes the first editor folder in the platform's
// search order that holds embed/model.gguf. With none, it falls back to root/memory-models.
TEST_F(WeightpullTest, ModelsDirSearchOrder) {
  struct Case {
    const char* name;
    realms::Platform platform;
    std::optional<std::string> models_env;  // OSTREL_MEMORY_MODELS
    std::optional<std::string> appdata;     // relative to the temp dir
    std::vector<std::string> files;         // created, relative to the temp dir
    std::string expected;                   // relative to the temp dir unless absolute
  };
  // Folder suffix under each editor's config base where the models live; each case appends a key
  // folder and model.gguf to it.
  const std::string ext = "User/globalStorage/ostrel.ostrel/memory-models";
  const std::vector<Case> cases = {
      {"override returned unchecked",
       realms::Platform::kLinux,
       "/no/such/models",
       {},
       {},
       "/no/such/models"},
      {"empty override is unset", realms::Platform::kLinux, "", {}, {}, "root/memory-models"},
      {"earlier flavour wins",
       realms::Platform::kLinux,
       std::nullopt,
       {},
       {"home/.config/Cursor/" + ext + "/embed/model.gguf",
        "home/.config/VSCodium/" + ext + "/embed/model.gguf"},
       "home/.config/VSCodium/" + ext},
      {"only the embed model counts",
       realms::Platform::kLinux,
       std::nullopt,
       {},
       {"home/.config/Code/" + ext + "/reranker/model.gguf",
        "home/.config/Code/" + ext + "/extractor/model.gguf",
        "home/.config/Windsurf/" + ext + "/embed/model.gguf"},
       "home/.config/Windsurf/" + ext},
      {"macOS application support",
       realms::Platform::kMacOS,
       std::nullopt,
       {},
       {"home/Library/Application Support/Code - Insiders/" + ext + "/embed/model.gguf"},
       "home/Library/Application Support/Code - Insiders/" + ext},
      {"macOS ignores the Linux base",
       realms::Platform::kMacOS,
       std::nullopt,
       {},
       {"home/.config/Code/" + ext + "/embed/model.gguf"},
       "root/memory-models"},
      {"Windows without APPDATA searches home",
       realms::Platform::kWindows,
       std::nullopt,
       std::nullopt,
       {"home/Code/" + ext + "/embed/model.gguf"},
       "home/Code/" + ext},
      {"Windows APPDATA",
       realms::Platform::kWindows,
       std::nullopt,
       "appdata",
       {"appdata/Cursor/" + ext + "/embed/model.gguf", "home/Code/" + ext + "/embed/model.gguf"},
       "appdata/Cursor/" + ext},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory and environment for each case, so files or variables from one case cannot
    // satisfy the next.
    TempDir dir;
    ScopedEnv env;
    env.set("HOME", dir.file("home"));
    if (c.models_env) {
      env.set("OSTREL_MEMORY_MODELS", *c.models_env);
    } else {
      env.unset("OSTREL_MEMORY_MODELS");
    }
    if (c.appdata) {
      env.set("APPDATA", dir.file(*c.appdata));
    } else {
      env.unset("APPDATA");
    }
    realms::testing::override_root(dir.file("root"));
    for (const std::string& f : c.files) {
      // Only presence matters: a one-byte file stands in for a model, and only one under the embed
      // key makes its folder count.
      fsx::make_dirs(pathx::dirname(dir.file(f)));
      write_all(dir.file(f), "x");
    }
    // An absolute expectation (the override case) is compared as written; the others resolve
    // inside this case's directory.
    const std::string want = pathx::isabs(c.expected) ? c.expected : dir.file(c.expected);
    EXPECT_EQ(models_dir(c.platform), want);
    // models_dir only looks: even when it returns the fallback, it must not create that folder.
    EXPECT_FALSE(pathx::exists(dir.file("root/memory-models")));
  }
}

// model_path joins any key into <models>/<key>/model.gguf without consulting the catalogue, and
// creates nothing.
TEST_F(WeightpullTest, ModelPathTakesAnyKey) {
  EXPECT_EQ(model_path("reranker"), tmp_.file("models") + "/reranker/model.gguf");
  EXPECT_EQ(model_path("rerank"), tmp_.file("models") + "/rerank/model.gguf");
  EXPECT_FALSE(pathx::exists(tmp_.file("models")));
}

// Expected lookup order: a non-empty role variable wins without an existence check. Otherwise the
// file under the role's key folder is returned if present, else "".
TEST_F(WeightpullTest, RoleModelIsItsVariableElseItsFileInTheModelsDirectory) {
  // Host values of the role variables would otherwise win over the files this test writes.
  for (const RoleModel& m : ROLE_MODELS) env_.unset(m.variable);
  // The folders are the catalogue's keys, as setup writes them.
  ASSERT_EQ(ROLE_MODELS[1].key, MODELS()[1].first);
  for (const RoleModel& m : ROLE_MODELS) {
    SCOPED_TRACE(m.role);
    const std::string in_dir = tmp_.file("models") + "/" + std::string(m.key) + "/model.gguf";
    EXPECT_EQ(role_model(m.role), "");  // nothing there yet
    fsx::make_dirs(pathx::dirname(in_dir));
    write_all(in_dir, "GGUF");
    EXPECT_EQ(role_model(m.role), in_dir);
    env_.set(m.variable, "/elsewhere/own.gguf");  // wins, checked by nobody here
    EXPECT_EQ(role_model(m.role), "/elsewhere/own.gguf");
    env_.set(m.variable, "");  // empty counts as unset
    EXPECT_EQ(role_model(m.role), in_dir);
  }
  // "rerank" is accepted as a role and resolves to the "reranker" folder, whose file the loop
  // above left in place.
  EXPECT_EQ(role_model("rerank"), tmp_.file("models") + "/reranker/model.gguf");
  // An unknown role is not mapped to any folder; it throws.
  EXPECT_THROW(role_model("reader"), std::out_of_range);
}

TEST_F(WeightpullTest, EnsureAllWalksTheCatalogueAndGoesOnAfterFailures) {
  HubServer hub(HubServer::Scheme::kHttp, tmp_.path());
  // A plain-HTTP hub with no CA file and no routes, so every model request gets a 404 and no real
  // network is used.
  weightpull::testing::override_hub(weightpull::testing::Hub{hub.base(), ""});
  // A copy of the real catalogue with each URL's HF_DEFAULT prefix swapped for this hub's base.
  // The paths stay the same, so the request counts below can name them.
  Catalogue local = MODELS();
  for (auto& [key, spec] : local) {
    // rfind(x, 0) == 0 is a starts-with test; a URL outside the default base would not be
    // rewritten and would leave the test.
    ASSERT_EQ(spec.url.rfind(std::string(HF_DEFAULT) + "/", 0), 0u) << spec.url;
    // 64 characters is the length of a hex sha256 digest.
    ASSERT_EQ(spec.sha256.size(), 64u);
    spec.url = hub.base() + spec.url.substr(HF_DEFAULT.size());
  }
  weightpull::testing::override_catalogue(local);

  auto result = ensure_all(log_.callback());

  // One entry per catalogue key, in catalogue order, each empty because its download failed.
  // ensure_all goes on to the next key after a failure instead of stopping.
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0].first, "embed");
  EXPECT_EQ(result[1].first, "reranker");
  EXPECT_EQ(result[2].first, "extractor");
  for (const auto& [key, path] : result) EXPECT_FALSE(path) << key;
  // Each model path is requested exactly once: a 404 is not retried.
  EXPECT_EQ(
      hub.requests("/Qwen/Qwen3-Embedding-0.6B-GGUF/resolve/main/Qwen3-Embedding-0.6B-Q8_0.gguf"),
      1);
  EXPECT_EQ(
      hub.requests("/gpustack/bge-reranker-v2-m3-GGUF/resolve/main/bge-reranker-v2-m3-Q8_0.gguf"),
      1);
  EXPECT_EQ(hub.requests("/Qwen/Qwen3-4B-GGUF/resolve/main/Qwen3-4B-Q6_K.gguf"), 1);
  const std::vector<std::string> want = {
      "ostrel-memory: downloading semantic embeddings (Qwen3-Embedding-0.6B) (~600 MB, "
      "one-time)...\n",
      "ostrel-memory: download of embed FAILED: HTTP Error 404\n",
      "ostrel-memory: downloading retrieval reranker (bge-reranker-v2-m3) (~640 MB, one-time)...\n",
      "ostrel-memory: download of reranker FAILED: HTTP Error 404\n",
      "ostrel-memory: downloading capture extractor (Qwen3-4B) (~3300 MB, one-time)...\n",
      "ostrel-memory: download of extractor FAILED: HTTP Error 404\n",
  };
  // Per model, a start line with the spec's description and size, then one failure line naming the
  // key and the HTTP status.
  EXPECT_EQ(log_.lines(), want);
  for (const char* key : {"embed", "reranker", "extractor"})
    EXPECT_FALSE(pathx::exists(model_path(key) + ".part")) << key;
}

// Presence threshold: an existing file of 1,000,000 bytes is fetched again, while 1,000,001 bytes
// is kept with no request and no log line. The hub body is 1,200,000 bytes, so a re-fetch is
// visible in the file size.
TEST_F(WeightpullTest, PresentFileIsKeptWithoutNetworkAboveOneMillionBytes) {
  struct Case {
    size_t existing;
    bool downloads;
  };
  for (const Case& c : {Case{1000000, true}, Case{1000001, false}}) {
    SCOPED_TRACE(c.existing);
    HubServer hub(HubServer::Scheme::kHttp, tmp_.path());
    const std::string body = model_bytes(1200000);
    hub.route(kPath, Route::body_of(body));
    use_hub(hub, body);
    fsx::make_dirs(pathx::dirname(dest()));
    // The existing file's content is never checked against the digest; only its size decides.
    write_all(dest(), std::string(c.existing, 'z'));
    LogSink log;

    EXPECT_EQ(ensure_model("embed", log.callback()), dest());

    EXPECT_EQ(hub.total_requests(), c.downloads ? 1 : 0);
    EXPECT_EQ(read_all(dest()).size(), c.downloads ? body.size() : c.existing);
    EXPECT_EQ(log.lines().empty(), !c.downloads);
  }
}

TEST_F(WeightpullTest, VerifiedDownloadReplacesDestWithProgressPerHundredMiB) {
  struct Case {
    size_t size;
    std::vector<std::string> progress;
  };
  // With 1 MiB reads, 512 KiB ends its only read at 0 whole MiB and logs "0". 1.5 MiB ends its
  // reads at 1 and 1 MiB, so nothing is logged. 101 MiB + 10 bytes logs only when the count
  // reaches 100.
  const std::vector<Case> cases = {
      {512 * 1024, {"0"}},         // a first read shorter than 1 MiB
      {3 * kMiB / 2, {}},          // 1 MiB, then 0.5 MiB: no line
      {101 * kMiB + 10, {"100"}},  // the 100th full read only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    HubServer hub(HubServer::Scheme::kHttp, tmp_.path());
    const std::string body = model_bytes(c.size);
    hub.route(kPath, Route::body_of(body));
    use_hub(hub, body);
    fsx::make_dirs(pathx::dirname(dest()));
    // A prior destination proves a verified download replaces it.
    write_all(dest(), "old");
    LogSink log;

    EXPECT_EQ(ensure_model("embed", log.callback()), dest());

    std::vector<std::string> want = {start_line()};
    for (const std::string& mb : c.progress)
      want.push_back("ostrel-memory: embed " + mb + " MB...\n");
    want.push_back("ostrel-memory: embed ready (sha256 verified).\n");
    EXPECT_EQ(log.lines(), want);
    // Compared with == inside EXPECT_TRUE so a mismatch does not print megabytes of body.
    EXPECT_TRUE(read_all(dest()) == body);
    EXPECT_FALSE(pathx::exists(dest() + ".part"));
  }
}

TEST_F(WeightpullTest, FailedDownloadLeavesDestAndNoPartFile) {
  const std::string body = model_bytes(1500000);
  const std::string sha = digest::sha256_hex(body);
  struct Case {
    const char* name;
    Route route;
    std::string sha;      // catalogue digest; empty: the body's own
    std::string message;  // exact, or a prefix when ending in "*"
  };
  // A well-formed digest that no body here matches; the message shows the first 16 hex characters
  // of both digests.
  const std::string other = std::string(64, 'a');
  // Each case fails at a different stage: HTTP status, digest, truncated transfer, or a non-2xx
  // status whose body would verify.
  const std::vector<Case> cases = {
      {"not found", Route::body_of("nope", 404), "",
       "ostrel-memory: download of embed FAILED: HTTP Error 404\n"},
      {"server error", Route::body_of("busy", 503), "",
       "ostrel-memory: download of embed FAILED: HTTP Error 503\n"},
      {"digest differs", Route::body_of(body), other,
       "ostrel-memory: embed FAILED integrity check (sha256 " + sha.substr(0, 16) +
           ", expected aaaaaaaaaaaaaaaa) \u2014 file discarded.\n"},
      {"body cut short", Route::cut(body, 700000), "",
       "ostrel-memory: download of embed FAILED: *"},
      // Only 2xx bodies count, even when the digest would match.
      {"non-2xx body", Route::body_of(body, 303), "",
       "ostrel-memory: download of embed FAILED: HTTP Error 303\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubServer hub(HubServer::Scheme::kHttp, tmp_.path());
    hub.route(kPath, c.route);
    // An empty c.sha makes use_hub use the body's own digest, so only the digest case fails the
    // integrity check.
    use_hub(hub, body, c.sha);
    fsx::make_dirs(pathx::dirname(dest()));
    // This content must survive every failure: the download never writes to dest until the file
    // verifies.
    write_all(dest(), "previous model");
    LogSink log;

    EXPECT_EQ(ensure_model("embed", log.callback()), std::nullopt);

    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], start_line());
    // A trailing '*' marks a prefix match, used where the failure text comes from the transfer
    // error rather than an HTTP status.
    if (c.message.back() == '*') {
      EXPECT_EQ(lines[1].rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << lines[1];
    } else {
      EXPECT_EQ(lines[1], c.message);
    }
    EXPECT_EQ(read_all(dest()), "previous model");
    EXPECT_FALSE(pathx::exists(dest() + ".part"));
  }
}

TEST_F(WeightpullTest, NoServerIsAFailureMessage) {
  std::string base;
  {
    // The server exists only inside this block, so base names an address with nothing serving it
    // once the block ends.
    HubServer gone(HubServer::Scheme::kHttp, tmp_.path());
    base = gone.base();
  }
  weightpull::testing::override_catalogue(
      Catalogue{{"embed", ModelSpec{base + kPath, 2, "test embedder", std::string(64, '0')}}});
  EXPECT_EQ(ensure_model("embed", log_.callback()), std::nullopt);
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Only the prefix is checked, because the connection error text that follows it is left open.
  EXPECT_EQ(lines[1].rfind("ostrel-memory: download of embed FAILED: ", 0), 0u);
  EXPECT_FALSE(pathx::exists(dest() + ".part"));
}

TEST_F(WeightpullTest, HttpsVerifiesTheHubAndNeverLeavesHttps) {
  HubServer tls(HubServer::Scheme::kHttps, tmp_.path());
  HubServer plain(HubServer::Scheme::kHttp, tmp_.path());
  const std::string body = model_bytes(1100000);
  tls.route(kPath, Route::body_of(body));
  // /moved redirects within the TLS server, while /to-plain redirects to the plain-HTTP server
  // serving the same body.
  tls.route("/moved", Route::redirect(tls.base() + kPath));
  tls.route("/to-plain", Route::redirect(plain.base() + kPath));
  plain.route(kPath, Route::body_of(body));
  struct Case {
    const char* name;
    std::string path;
    // When false, the hub override gets no CA file, so the test certificate cannot be verified.
    bool trust;  // the test certificate is trusted
    bool ok;
    std::string why;  // in the failure text
  };
  const std::vector<Case> cases = {
      {"trusted", kPath, true, true, ""},
      {"redirect within https", "/moved", true, true, ""},
      {"untrusted certificate", kPath, false, false, "certificate"},
      {"redirect to plain http", "/to-plain", true, false, "\"http\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dest().c_str());
    weightpull::testing::override_hub(
        weightpull::testing::Hub{tls.base(), c.trust ? tls.ca_file() : ""});
    weightpull::testing::override_catalogue(Catalogue{
        {"embed", ModelSpec{tls.base() + c.path, 2, "test embedder", digest::sha256_hex(body)}}});
    LogSink log;

    auto got = ensure_model("embed", log.callback());

    EXPECT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(pathx::exists(dest()), c.ok);
    EXPECT_FALSE(pathx::exists(dest() + ".part"));
    if (!c.ok) {
      ASSERT_EQ(log.lines().size(), 2u);
      EXPECT_EQ(log.lines()[1].rfind("ostrel-memory: download of embed FAILED: ", 0), 0u);
      EXPECT_NE(log.lines()[1].find(c.why), std::string::npos) << log.lines()[1];
    }
  }
  // The redirect to plain HTTP is refused before it is followed, so the plain server sees no
  // request.
  EXPECT_EQ(plain.total_requests(), 0);
}

// Another download holds the .part lock and finishes the file: this one waits, then
// takes the finished file without fetching and without touching it.
TEST_F(WeightpullTest, WaitsForTheDownloadHoldingThePartLock) {
  HubServer hub(HubServer::Scheme::kHttp, tmp_.path());
  // The hub serves different bytes from the digest the catalogue holds. A fetch by ensure_model
  // would therefore fail verification, and only the file written here can pass.
  const std::string theirs = model_bytes(1300000, "GGUFtheirs");
  hub.route(kPath, Route::body_of(model_bytes(1300000, "GGUFours")));
  use_hub(hub, theirs);
  fsx::make_dirs(pathx::dirname(dest()));
  const std::string part = dest() + ".part";
  // Holding an exclusive flock on the .part file plays the part of another process's download in
  // progress.
  fsx::UniqueFd other(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(other.valid());
  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);

  auto result =
      std::async(std::launch::async, [&] { return ensure_model("embed", log_.callback()); });
  ASSERT_TRUE(log_.wait_for(1));  // past the presence test, on its way to the lock
  // The file is written and renamed into place while the lock is still held. Releasing the lock on
  // the next line lets the waiting call see a finished destination.
  fsx::write_all(other.get(), theirs, part);
  fsx::rename_file(part, dest());
  other.reset();

  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result.get(), dest());
  EXPECT_TRUE(read_all(dest()) == theirs);
  EXPECT_EQ(hub.total_requests(), 0);
  EXPECT_FALSE(pathx::exists(part));
  // Only the start line: no progress and no "ready" line, because nothing was downloaded.
  EXPECT_EQ(log_.lines(), std::vector<std::string>{start_line()});
}

TEST_F(WeightpullTest, ConcurrentDownloadsFetchOnce) {
  HubServer hub(HubServer::Scheme::kHttp, tmp_.path());
  // 4 MiB is above the presence threshold, so each caller that waits behind the first takes the
  // finished file.
  const std::string body = model_bytes(4 * kMiB);
  hub.route(kPath, Route::body_of(body));
  use_hub(hub, body);
  std::vector<std::future<std::optional<std::string>>> runs;
  for (int i = 0; i < 4; ++i)
    runs.push_back(
        std::async(std::launch::async, [&] { return ensure_model("embed", log_.callback()); }));
  for (auto& r : runs) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(r.get(), dest());
  }
  // Of the four concurrent calls, only one request reaches the hub.
  EXPECT_EQ(hub.total_requests(), 1);
  EXPECT_TRUE(read_all(dest()) == body);
  EXPECT_FALSE(pathx::exists(dest() + ".part"));
}

TEST_F(WeightpullTest, ErrorsRaisedToTheCaller) {
  HubServer hub(HubServer::Scheme::kHttp, tmp_.path());
  const std::string body = model_bytes(600000);
  hub.route(kPath, Route::body_of(body));
  use_hub(hub, body);

  // A key outside the catalogue: nothing logged, nothing fetched.
  EXPECT_THROW(ensure_model("reranker", log_.callback()), std::out_of_range);
  EXPECT_TRUE(log_.lines().empty());

  // A log that fails mid-download: the error propagates and the .part file goes.
  LogCallback failing = [](const std::string& m) {
    if (m.find(" MB...") != std::string::npos) throw std::runtime_error("log broke");
  };
  EXPECT_THROW(ensure_model("embed", failing), std::runtime_error);
  // Neither the destination nor the .part file is left behind when the log callback throws.
  EXPECT_FALSE(pathx::exists(dest()));
  EXPECT_FALSE(pathx::exists(dest() + ".part"));

  // The models folder cannot be made: ensure_all stops at the first key.
  write_all(tmp_.file("blocker"), "file");
  // A regular file named blocker makes blocker/models impossible to create, so ensure_all throws
  // at its first key.
  env_.set("OSTREL_MEMORY_MODELS", tmp_.file("blocker") + "/models");
  EXPECT_THROW(ensure_all(log_.callback()), std::system_error);
  // The count is still the single request from the failing-log download, so ensure_all fetched
  // nothing before throwing.
  EXPECT_EQ(hub.total_requests(), 1);
}

}  // namespace
}  // namespace ostrel::weightpull
