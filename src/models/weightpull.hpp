// Where the local model files live and how they are fetched once from the model hub.
//
// Files under the models directory (models_dir()):
//   <key>/model.gguf        one catalogue model per key (embed, reranker, extractor)
//   <key>/model.gguf.part   a download in progress; truncated by every new attempt and
//                           renamed over model.gguf only once complete and verified
// A model counts as present once its file holds more than 1,000,000 bytes; a present
// file is never digested again.
//
// Downloads: one HTTPS GET per file (certificates always verified, redirects followed
// but never from https to anything else), only a 2xx body is kept and its length must
// equal the announced Content-Length. Concurrent downloads of one file, in this or
// other processes, serialise on an exclusive flock of the ".part" file; a download
// that finds the file finished by another meanwhile fetches nothing. Every failure
// removes the ".part" file this download wrote.
//
// Nothing is cached between calls: the environment and the file system are read anew.
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "realms/realms.hpp"

namespace ostrel::weightpull {

// Receives one complete message ending in "\n"; what it returns is ignored.
using LogCallback = std::function<void(const std::string& message)>;
// Writes the message to standard error unchanged.
void log_to_stderr(const std::string& message);

// The public model hub: https and the host, no trailing slash.
inline constexpr std::string_view HF_DEFAULT = "https://huggingface.co";
// The hub base address in force: HF_DEFAULT unless a test replaced it.
std::string HF();

struct ModelSpec {
  std::string url;     // HF followed by the model's path
  int64_t mb = 0;      // approximate size, shown in the start message only
  std::string label;   // shown in the start message only
  std::string sha256;  // 64 lower-case hex digits of the whole file
};
// Ordered map from catalogue key to model, in fetch order.
using Catalogue = std::vector<std::pair<std::string, ModelSpec>>;
// The built-in catalogue (embed, reranker, extractor) on HF_DEFAULT.
const Catalogue& MODELS();

// The models directory, first hit wins: OSTREL_MEMORY_MODELS when set and not empty
// (unchanged); the memory-models folder of an editor extension's global storage that
// holds embed/model.gguf (flavours Code, Code - Insiders, VSCodium, Cursor, Windsurf,
// under the platform's configuration base); <data root>/memory-models; and
// ~/.ostrel-memory/models should the data root be unavailable. Creates nothing.
std::string models_dir(realms::Platform platform = realms::host_platform());
// models_dir() / key / "model.gguf" for any key; tests and creates nothing.
std::string model_path(std::string_view key);

// The model file of each model-server role that the catalogue provides: the role, the
// variable that names its file directly and its catalogue key.
struct RoleModel {
  std::string_view role;
  const char* variable;
  std::string_view key;
};
inline constexpr RoleModel ROLE_MODELS[] = {
    {"embed", "OSTREL_EMBED_GGUF", "embed"},
    {"rerank", "OSTREL_RERANK_GGUF", "reranker"},
    {"extractor", "OSTREL_EXTRACTOR_GGUF", "extractor"},
};
// Where the model of a server role ("embed", "rerank", "extractor") is: the role's
// variable when set and not empty (unchanged, unchecked); else model_path(key) when
// that file exists; else "" (the role has no model). Every start of the memory server
// resolves its models here. Throws std::out_of_range for another role.
std::string role_model(std::string_view role);

// Makes sure the catalogue model `key` is in place and returns its path; nullopt when
// the download failed or the digest differed (the reason went to log). A present file
// is returned without a look at the network and without a log line.
// Throws std::out_of_range for a key outside the catalogue (before anything happens),
// std::system_error when the model's folder cannot be created, and whatever log
// throws (after the ".part" file was removed when that happens mid-download).
std::optional<std::string> ensure_model(const std::string& key,
                                        const LogCallback& log = log_to_stderr);
// ensure_model for every catalogue key in order, with the same log; an exception ends
// the walk and propagates.
std::vector<std::pair<std::string, std::optional<std::string>>> ensure_all(
    const LogCallback& log = log_to_stderr);

// ---- One download, shared with the reader model --------------------------------------

// What the download saw of a complete body, for verify.
struct Fetched {
  std::string part_path;  // the ".part" file holding the body (still locked)
  int64_t bytes = 0;
  std::string head;    // the first up to 16 bytes of the body
  std::string sha256;  // hex digest of the body
};

struct FetchPlan {
  std::string url;
  std::string dest;  // final path; the body goes to dest + ".part" first
  // A progress line is due after a 1 MiB read when done % progress_every < 1 MiB;
  // on_progress receives done / 1 MiB.
  int64_t progress_every = 0;
  std::function<void(int64_t mb)> on_progress;
  // Checked while holding the lock, before the first byte is fetched: true when
  // another download finished the file meanwhile (nothing is fetched then).
  std::function<bool()> finished_elsewhere;
  // Decides whether a complete body may replace dest; on false the body is discarded
  // (verify reports why through its own log line).
  std::function<bool(const Fetched&)> verify;
};

enum class FetchStatus {
  kDone,  // dest replaced by the verified body
  kFinishedElsewhere,
  kRejected,  // verify said no; the ".part" file is gone
  kFailed,    // I/O, network or HTTP failure; see FetchOutcome::error
};
struct FetchOutcome {
  FetchStatus status = FetchStatus::kFailed;
  std::string error;
};

// Streams url into dest + ".part" in 1 MiB reads (connection set-up and each read
// time out after 60 s; no limit on the whole transfer), then verifies and renames it
// over dest. Requires dest's folder to exist. Failures of I/O are returned as kFailed;
// an exception from a callback removes the ".part" file and propagates.
FetchOutcome fetch(const FetchPlan& plan);

namespace testing {
// Replaces the hub: base becomes HF() and, when ca_file is not empty, HTTPS peers are
// verified against that CA file instead of the system's. nullopt restores both.
struct Hub {
  std::string base;
  std::string ca_file;
};
void override_hub(std::optional<Hub> hub);
// Replaces the catalogue that ensure_model and ensure_all use (MODELS() is unchanged);
// nullopt restores it.
void override_catalogue(std::optional<Catalogue> catalogue);
}  // namespace testing

}  // namespace ostrel::weightpull
