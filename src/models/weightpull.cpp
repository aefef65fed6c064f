#include "models/weightpull.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "core/digest.hpp"
#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/pathx.hpp"

namespace ostrel::weightpull {
namespace {

constexpr int64_t kReadBytes = 1048576;
constexpr int64_t kPresentBytes = 1000000;
constexpr long kTimeoutSec = 60;
constexpr int64_t kProgressEvery = 104857600;  // 100 MiB

struct Overrides {
  std::optional<testing::Hub> hub;
  std::optional<Catalogue> catalogue;
};
std::mutex g_mu;
Overrides g_over;  // Guarded by g_mu

Catalogue build_catalogue(std::string_view base) {
  const std::string b(base);
  return {
      {"embed",
       {b + "/Qwen/Qwen3-Embedding-0.6B-GGUF/resolve/main/Qwen3-Embedding-0.6B-Q8_0.gguf", 600,
        "semantic embeddings (Qwen3-Embedding-0.6B)",
        "06507c7b42688469c4e7298b0a1e16deff06caf291cf0a5b278c308249c3e439"}},
      {"reranker",
       {b + "/gpustack/bge-reranker-v2-m3-GGUF/resolve/main/bge-reranker-v2-m3-Q8_0.gguf", 640,
        "retrieval reranker (bge-reranker-v2-m3)",
        "a43c7c9b11a4c1517e5bf95151960e1621d1b72f7a493364b01e386cf1aaa1d3"}},
      {"extractor",
       {b + "/Qwen/Qwen3-4B-GGUF/resolve/main/Qwen3-4B-Q6_K.gguf", 3300,
        "capture extractor (Qwen3-4B)",
        "8a08533841623c2a689763b9318d8e27b3e052ad5b38015d4be4c04fa96f68a3"}},
  };
}

Catalogue active_catalogue() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_over.catalogue ? *g_over.catalogue : MODELS();
}

std::string ca_file() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_over.hub ? g_over.hub->ca_file : std::string();
}

std::optional<std::string> extension_models_dir(realms::Platform platform) {
  const std::string home = pathx::expanduser("~");
  std::string base;
  switch (platform) {
    case realms::Platform::kMacOS:
      base = pathx::join({home, "Library", "Application Support"});
      break;
    case realms::Platform::kWindows:
      // An empty APPDATA stays empty, as the platform's own lookups take it.
      base = env::get_or("APPDATA", home);
      break;
    case realms::Platform::kLinux:
      base = pathx::join(home, ".config");
      break;
  }
  for (const char* flavour : {"Code", "Code - Insiders", "VSCodium", "Cursor", "Windsurf"}) {
    std::string cand =
        pathx::join({base, flavour, "User", "globalStorage", "ostrel.ostrel", "memory-models"});
    if (pathx::exists(pathx::join({cand, "embed", "model.gguf"}))) return cand;
  }
  return std::nullopt;
}

bool present(const std::string& path) {
  auto ident = fsx::file_ident(path);
  return ident && ident->size > kPresentBytes;
}

// A failure of the transfer itself (network, TLS, HTTP status, length).
class TransferError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Receives the body in libcurl's pieces and hands it on in reads of kReadBytes, the
// last one shorter, so progress lines fall on the same byte counts whatever the
// network's packet sizes.
struct Sink {
  const FetchPlan* plan = nullptr;
  CURL* curl = nullptr;
  int fd = -1;
  std::string part_path;
  std::string buf;
  int64_t done = 0;
  std::string head;
  digest::Sha256 sha;
  bool status_checked = false;
  long bad_status = 0;
  std::exception_ptr error;  // raised inside a callback, rethrown after the transfer

  void read_done() {
    fsx::write_all(fd, buf, part_path);
    sha.update(buf);
    if (head.size() < 16) head += buf.substr(0, 16 - head.size());
    done += static_cast<int64_t>(buf.size());
    buf.clear();
    if (plan->progress_every > 0 && plan->on_progress && done % plan->progress_every < kReadBytes)
      plan->on_progress(done / kReadBytes);
  }
};

size_t on_body(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<Sink*>(ud);
  const size_t len = size * n;
  try {
    if (!s->status_checked) {
      long code = 0;
      curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &code);
      if (code < 200 || code >= 300) {
        s->bad_status = code;
        return 0;
      }
      s->status_checked = true;
    }
    std::string_view data(p, len);
    while (!data.empty()) {
      size_t take = std::min(data.size(), static_cast<size_t>(kReadBytes) - s->buf.size());
      s->buf.append(data.substr(0, take));
      data.remove_prefix(take);
      if (s->buf.size() == static_cast<size_t>(kReadBytes)) s->read_done();
    }
  } catch (...) {
    s->error = std::current_exception();
    return 0;  // anything short of len ends the transfer
  }
  return len;
}

bool is_https(const std::string& url) {
  if (url.size() < 8) return false;
  std::string scheme = url.substr(0, 8);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme == "https://";
}

std::string status_text(long code) { return "HTTP Error " + std::to_string(code); }

// GETs plan.url into fd; returns the body's facts or throws (TransferError,
// std::system_error, or whatever a callback threw).
Fetched transfer(const FetchPlan& plan, int fd, const std::string& part_path) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw TransferError("cannot create an HTTP handle");
  CURL* h = curl.get();
  Sink sink;
  sink.plan = &plan;
  sink.curl = h;
  sink.fd = fd;
  sink.part_path = part_path;
  sink.buf.reserve(kReadBytes);
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string ca = ca_file();

  curl_easy_setopt(h, CURLOPT_URL, plan.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, is_https(plan.url) ? "https" : "http,https");
  // The limit covers the connection set-up and each stretch without data, never the
  // whole transfer of a multi-gigabyte file.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kTimeoutSec);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kTimeoutSec);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "ostrel-memory");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  CURLcode rc = curl_easy_perform(h);
  if (sink.error) std::rethrow_exception(sink.error);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (sink.bad_status) throw TransferError(status_text(sink.bad_status));
  if (rc == CURLE_HTTP_RETURNED_ERROR) throw TransferError(status_text(status));
  if (rc != CURLE_OK) throw TransferError(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  if (status < 200 || status >= 300) throw TransferError(status_text(status));
  if (!sink.buf.empty()) sink.read_done();
  curl_off_t announced = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced >= 0 && announced != sink.done)
    throw TransferError("received " + std::to_string(sink.done) + " of " +
                        std::to_string(announced) + " bytes");
  return Fetched{part_path, sink.done, sink.head, sink.sha.hex()};
}

// Opens and exclusively locks the ".part" file. Loops when the file it locked was
// meanwhile renamed or removed by the download that held the lock before.
fsx::UniqueFd lock_part(const std::string& part_path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fsx::UniqueFd fd(::open(part_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) fsx::throw_os_error("open", part_path, errno);
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) fsx::throw_os_error("lock", part_path, errno);
    }
    struct stat held {
    }, now{};
    if (::fstat(fd.get(), &held) != 0) fsx::throw_os_error("stat", part_path, errno);
    if (::stat(part_path.c_str(), &now) == 0 && now.st_dev == held.st_dev &&
        now.st_ino == held.st_ino)
      return fd;
  }
  throw TransferError("the partial file " + part_path + " keeps being replaced");
}

void remove_quietly(const std::string& path) {
  try {
    fsx::remove_file(path);
  } catch (const std::system_error&) {
    // Nothing more can be done about it; the next attempt truncates it anyway.
  }
}

}  // namespace

void log_to_stderr(const std::string& message) {
  std::string_view rest(message);
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::string HF() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_over.hub ? g_over.hub->base : std::string(HF_DEFAULT);
}

const Catalogue& MODELS() {
  static const Catalogue models = build_catalogue(HF_DEFAULT);
  return models;
}

std::string models_dir(realms::Platform platform) {
  if (auto v = env::get("OSTREL_MEMORY_MODELS"); v && !v->empty()) return *v;
  if (auto ext = extension_models_dir(platform)) return *ext;
  try {
    return pathx::join(realms::OSTREL_ROOT(), "memory-models");
  } catch (const std::exception&) {
    // No data root: the home fallback below.
  }
  return pathx::join({pathx::expanduser("~"), ".ostrel-memory", "models"});
}

std::string model_path(std::string_view key) {
  return pathx::join({models_dir(), key, "model.gguf"});
}

FetchOutcome fetch(const FetchPlan& plan) {
  const std::string part = plan.dest + ".part";
  fsx::UniqueFd lock;
  try {
    lock = lock_part(part);
    if (plan.finished_elsewhere && plan.finished_elsewhere()) {
      remove_quietly(part);
      return {FetchStatus::kFinishedElsewhere, ""};
    }
    if (::ftruncate(lock.get(), 0) != 0) fsx::throw_os_error("truncate", part, errno);
    // Written through a duplicate so that its close can be checked while the lock,
    // held by the original descriptor, stays until the rename is done.
    fsx::UniqueFd out(::fcntl(lock.get(), F_DUPFD_CLOEXEC, 0));
    if (!out.valid()) fsx::throw_os_error("dup", part, errno);
    Fetched body = transfer(plan, out.get(), part);
    if (int err = out.close_checked()) fsx::throw_os_error("close", part, err);
    if (plan.verify && !plan.verify(body)) {
      remove_quietly(part);
      return {FetchStatus::kRejected, ""};
    }
    fsx::rename_file(part, plan.dest);
    return {FetchStatus::kDone, ""};
  } catch (const TransferError& e) {
    if (lock.valid()) remove_quietly(part);
    return {FetchStatus::kFailed, e.what()};
  } catch (const std::system_error& e) {
    if (lock.valid()) remove_quietly(part);
    return {FetchStatus::kFailed, e.what()};
  } catch (...) {
    if (lock.valid()) remove_quietly(part);
    throw;
  }
}

std::optional<std::string> ensure_model(const std::string& key, const LogCallback& log) {
  const Catalogue catalogue = active_catalogue();
  auto it = std::find_if(catalogue.begin(), catalogue.end(),
                         [&](const auto& entry) { return entry.first == key; });
  if (it == catalogue.end()) throw std::out_of_range("unknown model key: " + key);
  const ModelSpec& spec = it->second;
  const std::string dest = model_path(key);
  if (present(dest)) return dest;
  fsx::make_dirs(pathx::dirname(dest));
  log("ostrel-memory: downloading " + spec.label + " (~" + std::to_string(spec.mb) +
      " MB, one-time)...\n");

  FetchPlan plan;
  plan.url = spec.url;
  plan.dest = dest;
  plan.progress_every = kProgressEvery;
  plan.on_progress = [&](int64_t mb) {
    log("ostrel-memory: " + key + " " + std::to_string(mb) + " MB...\n");
  };
  plan.finished_elsewhere = [&] { return present(dest); };
  plan.verify = [&](const Fetched& body) {
    if (body.sha256 == spec.sha256) return true;
    log("ostrel-memory: " + key + " FAILED integrity check (sha256 " + body.sha256.substr(0, 16) +
        ", expected " + spec.sha256.substr(0, 16) + ") \u2014 file discarded.\n");
    return false;
  };
  FetchOutcome out = fetch(plan);
  switch (out.status) {
    case FetchStatus::kDone:
      log("ostrel-memory: " + key + " ready (sha256 verified).\n");
      return dest;
    case FetchStatus::kFinishedElsewhere:
      return dest;
    case FetchStatus::kRejected:
      return std::nullopt;
    case FetchStatus::kFailed:
      break;
  }
  log("ostrel-memory: download of " + key + " FAILED: " + out.error + "\n");
  return std::nullopt;
}

std::vector<std::pair<std::string, std::optional<std::string>>> ensure_all(const LogCallback& log) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (const auto& [key, spec] : active_catalogue()) out.emplace_back(key, ensure_model(key, log));
  return out;
}

namespace testing {
void override_hub(std::optional<Hub> hub) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_over.hub = std::move(hub);
}
void override_catalogue(std::optional<Catalogue> catalogue) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_over.catalogue = std::move(catalogue);
}
}  // namespace testing

}  // namespace ostrel::weightpull
