/*
 * Downloads model weight files into a per-user models folder and locates them. fetch is the shared
 * path: it locks "<dest>.part", asks the plan whether another process already finished, truncates
 * the file and streams the body through transfer. transfer's Sink writes fixed-size reads while
 * hashing them and keeping the first bytes. plan.verify then decides whether the result is renamed
 * into place. ensure_model builds such a plan for one catalogue entry with a SHA-256 check, and
 * ensure_all repeats it per entry. HF, the catalogue and the CA file read overrides, guarded by
 * g_mu, that the testing functions set.
 */
#include "models/weightpull.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "core/digest.hpp"
#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/http.hpp"
#include "core/pathx.hpp"

namespace ostrel::weightpull {
namespace {

// The write size, and the unit of the count passed to on_progress.
constexpr int64_t kReadBytes = 1048576;
// A file of this size or smaller counts as absent and is downloaded again.
constexpr int64_t kPresentBytes = 1000000;
// Applies separately to connecting and to each stretch without data.
constexpr double kTimeoutSec = 60;
constexpr int64_t kProgressEvery = 104857600;  // 100 MiB

struct Overrides {
  std::optional<testing::Hub> hub;
  std::optional<Catalogue> catalogue;
};
std::mutex g_mu;
// Read under g_mu by HF, ca_file and active_catalogue, and written by the testing overrides.
Overrides g_over;  // Guarded by g_mu

// MODELS builds this only from HF_DEFAULT, so override_hub changes HF() but not catalogue
// addresses; only override_catalogue does that.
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
  // Returned by value so callers iterate it without holding g_mu.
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
  // Only the embed model's presence is tested, and the first flavour folder that has it wins.
  for (const char* flavour : {"Code", "Code - Insiders", "VSCodium", "Cursor", "Windsurf"}) {
    std::string cand =
        pathx::join({base, flavour, "User", "globalStorage", "ostrel.ostrel", "memory-models"});
    if (pathx::exists(pathx::join({cand, "embed", "model.gguf"}))) return cand;
  }
  return std::nullopt;
}

bool present(const std::string& path) {
  auto ident = fsx::file_ident(path);
  // A missing or unreadable file counts as absent.
  return ident && ident->size > kPresentBytes;
}

// A failure of the transfer itself (network, TLS, HTTP status, length).
class TransferError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Receives the body in the network's pieces and hands it on in reads of kReadBytes,
// the last one shorter, so progress lines fall on the same byte counts whatever the
// network's packet sizes.
struct Sink {
  const FetchPlan* plan = nullptr;
  int fd = -1;
  std::string part_path;
  std::string buf;
  int64_t done = 0;
  std::string head;
  digest::Sha256 sha;

  void take(std::string_view data) {
    while (!data.empty()) {
      // For example, with 1048000 bytes buffered, a 1000-byte chunk contributes 576 to fill the
      // read, which is flushed, and the other 424 start the next read.
      size_t n = std::min(data.size(), static_cast<size_t>(kReadBytes) - buf.size());
      buf.append(data.substr(0, n));
      data.remove_prefix(n);
      if (buf.size() == static_cast<size_t>(kReadBytes)) read_done();
    }
  }

  void read_done() {
    fsx::write_all(fd, buf, part_path);
    sha.update(buf);
    // Collects the first 16 bytes across reads; a body shorter than 16 bytes leaves it shorter.
    if (head.size() < 16) head += buf.substr(0, 16 - head.size());
    done += static_cast<int64_t>(buf.size());
    buf.clear();
    // Fires for the read that reaches or crosses a multiple of progress_every. With 100 MiB steps,
    // done = 104857600 gives on_progress(100).
    if (plan->progress_every > 0 && plan->on_progress && done % plan->progress_every < kReadBytes)
      plan->on_progress(done / kReadBytes);
  }
};

std::string status_text(long code) { return "HTTP Error " + std::to_string(code); }

// GETs plan.url into fd; returns the body's facts or throws (TransferError,
// std::system_error, or whatever a callback threw).
Fetched transfer(const FetchPlan& plan, int fd, const std::string& part_path) {
  Sink sink;
  sink.plan = &plan;
  sink.fd = fd;
  sink.part_path = part_path;
  sink.buf.reserve(kReadBytes);
  // Returning false stops the transfer. The stored exception is rethrown before transport errors
  // are checked, so a disk failure is reported as itself.
  std::exception_ptr error;  // raised while streaming, rethrown after the transfer

  http::Request req;
  req.url = plan.url;
  req.ca_file = ca_file();
  req.follow_redirects = true;
  req.user_agent = "ostrel-memory";
  // The limits cover the connection set-up and each stretch without data, never the
  // whole transfer of a multi-gigabyte file.
  req.timeout_sec = 0;
  req.connect_timeout_sec = kTimeoutSec;
  req.stall_timeout_sec = kTimeoutSec;
  req.only_2xx_body = true;
  req.on_data = [&](std::string_view chunk) {
    try {
      sink.take(chunk);
      return true;
    } catch (...) {
      error = std::current_exception();
      return false;
    }
  };

  http::Response resp = http::perform(req);
  if (error) std::rethrow_exception(error);
  if (!resp.transport_ok()) throw TransferError(resp.error);
  if (!resp.ok()) throw TransferError(status_text(resp.status));
  // The short final read is flushed only after the status checks pass.
  if (!sink.buf.empty()) sink.read_done();
  // A negative content_length, meaning unknown, skips the check. Otherwise 900 bytes received of a
  // declared 1000 fail the transfer.
  if (resp.content_length >= 0 && resp.content_length != sink.done)
    throw TransferError("received " + std::to_string(sink.done) + " of " +
                        std::to_string(resp.content_length) + " bytes");
  return Fetched{part_path, sink.done, sink.head, sink.sha.hex()};
}

// Opens and exclusively locks the ".part" file. Loops when the file it locked was
// meanwhile renamed or removed by the download that held the lock before.
fsx::UniqueFd lock_part(const std::string& part_path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Without O_TRUNC, opening does not wipe a file that another process still holds locked.
    // O_NOFOLLOW refuses a symlink at this path.
    fsx::UniqueFd fd(::open(part_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) fsx::throw_os_error("open", part_path, errno);
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) fsx::throw_os_error("lock", part_path, errno);
    }
    struct stat held {
    }, now{};
    if (::fstat(fd.get(), &held) != 0) fsx::throw_os_error("stat", part_path, errno);
    // A different inode, or a failed stat, means the previous holder renamed or removed the file
    // it locked. This lock then guards nothing, so the loop opens the path again.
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
    // A short write is resumed. Any error other than EINTR, or a zero-length write, drops the rest
    // silently.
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
  // Lookup order: OSTREL_MEMORY_MODELS, then an editor extension folder, then the data root's
  // memory-models, then ~/.ostrel-memory/models.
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

std::string role_model(std::string_view role) {
  for (const RoleModel& m : ROLE_MODELS) {
    if (m.role != role) continue;
    // A path named in the variable is returned without checks, while the catalogue path is
    // returned only when it is a regular file.
    if (std::string named = env::get_or(m.variable, ""); !named.empty()) return named;
    const std::string path = model_path(m.key);
    return pathx::isfile(path) ? path : "";
  }
  throw std::out_of_range("no model role " + std::string(role));
}

FetchOutcome fetch(const FetchPlan& plan) {
  const std::string part = plan.dest + ".part";
  fsx::UniqueFd lock;
  try {
    // The finished_elsewhere check comes after the lock, so a process waiting here sees the rename
    // done by the one that held the lock.
    lock = lock_part(part);
    if (plan.finished_elsewhere && plan.finished_elsewhere()) {
      remove_quietly(part);
      return {FetchStatus::kFinishedElsewhere, ""};
    }
    // Needed because the open does not truncate: bytes left by a failed attempt would otherwise
    // precede the new body.
    if (::ftruncate(lock.get(), 0) != 0) fsx::throw_os_error("truncate", part, errno);
    // Written through a duplicate so that its close can be checked while the lock,
    // held by the original descriptor, stays until the rename is done.
    fsx::UniqueFd out(::fcntl(lock.get(), F_DUPFD_CLOEXEC, 0));
    if (!out.valid()) fsx::throw_os_error("dup", part, errno);
    Fetched body = transfer(plan, out.get(), part);
    // Write errors reported only at close fail the fetch before verify or the rename.
    if (int err = out.close_checked()) fsx::throw_os_error("close", part, err);
    if (plan.verify && !plan.verify(body)) {
      remove_quietly(part);
      return {FetchStatus::kRejected, ""};
    }
    // The rename happens while the lock is still held, so a waiter's inode check fails and it
    // reopens a fresh ".part".
    fsx::rename_file(part, plan.dest);
    return {FetchStatus::kDone, ""};
  } catch (const TransferError& e) {
    // When lock is not valid, lock_part threw, and the file may belong to another holder, so it is
    // left alone.
    if (lock.valid()) remove_quietly(part);
    return {FetchStatus::kFailed, e.what()};
  } catch (const std::system_error& e) {
    if (lock.valid()) remove_quietly(part);
    return {FetchStatus::kFailed, e.what()};
  } catch (...) {
    if (lock.valid()) remove_quietly(part);
    // Exceptions from callbacks such as log propagate after the partial file is removed.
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
  // An existing file over the size threshold is trusted without recomputing its digest.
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
    // The full hex digest is compared; only the log message shortens it to 16 characters.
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
  // A failed download yields nullopt and the loop goes on, while an exception ends it.
  for (const auto& [key, spec] : active_catalogue()) out.emplace_back(key, ensure_model(key, log));
  return out;
}

namespace testing {
// Passing nullopt restores the default hub and CA file.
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
