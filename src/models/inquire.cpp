/*
 * Finds or downloads the reader model for question answering. reader_gguf checks an override
 * variable and then each models root, with first_gguf covering a folder that has no model.gguf.
 * When nothing is found, ensure_reader picks a tier from total RAM, builds its hub address with
 * tier_url and passes the transfer to weightpull::fetch. The plan's callbacks log progress, notice
 * a copy that another process finished, and reject bodies that do not look like a GGUF model.
 * reader_home and reader_advice turn the same locations into text for messages.
 */
#include "models/inquire.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/pathx.hpp"
#include "models/capability.hpp"

namespace ostrel::inquire {
namespace {

// A downloaded body is kept only when it is strictly larger than this, which is the same threshold
// weightpull uses to treat a file as present.
constexpr int64_t kPresentBytes = 1000000;
// weightpull reads in 1 MiB steps, so progress lines report 200, 400, 600 and so on megabytes.
constexpr int64_t kProgressEvery = 209715200;  // 200 MiB

// The first "*.gguf" entry of dir in byte order; "" when none or dir cannot be listed.
std::string first_gguf(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // Errors land in ec instead of throwing, so a missing or unreadable folder ends the loop and
  // yields "".
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".gguf") == 0) names.push_back(name);
  }
  if (ec || names.empty()) return "";
  // min_element on std::string compares bytes, so "B.gguf" precedes "a.gguf", whatever order the
  // directory lists them in.
  return pathx::join(dir, *std::min_element(names.begin(), names.end()));
}

// The tier's file on the hub.
std::string tier_url(const ReaderTier& tier) {
  // The stem before its last "-Q" names the repository: a tier "X-8B-Q4_K_M" gives family "X-8B"
  // and the address <hub>/<org>/X-8B-GGUF/resolve/main/X-8B-Q4_K_M.gguf.
  const size_t cut = tier.name.rfind("-Q");
  const std::string family = cut == std::string::npos ? tier.name : tier.name.substr(0, cut);
  return weightpull::HF() + "/Qwen/" + family + "-GGUF/resolve/main/" + tier.name + ".gguf";
}

std::string fmt_gb(double gb) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", gb);
  return buf;
}

}  // namespace

// pick_reader_tier takes the first fit, so the tiers must stay in descending min_ram_gb order. The
// final 0 matches any count that is not negative.
const std::vector<ReaderTier>& READER_TIERS() {
  static const std::vector<ReaderTier> tiers = {
      {48, "Qwen3-32B-Q4_K_M", 20},
      {24, "Qwen3-8B-Q4_K_M", 5},
      {0, "Qwen3-4B-Q4_K_M", 2.5},
  };
  return tiers;
}

std::string reader_gguf() {
  // A set path is returned without checking that it exists.
  if (auto v = env::get("OSTREL_READER_GGUF"); v && !v->empty()) return *v;
  std::vector<std::string> roots;
  if (auto r = env::get("OSTREL_MODELS_ROOT"); r && !r->empty()) roots.push_back(*r);
  try {
    roots.push_back(weightpull::models_dir());
  } catch (const std::exception&) {
    // That root is left out; the others are still searched.
  }
  for (const std::string& root : roots) {
    // Both folders of one root are tried before the next root, so OSTREL_MODELS_ROOT wins over
    // models_dir().
    for (const char* folder : {"reader", "reader32"}) {
      const std::string dir = pathx::join(root, folder);
      const std::string model = pathx::join(dir, "model.gguf");
      if (pathx::exists(model)) return model;
      if (std::string other = first_gguf(dir); !other.empty()) return other;
    }
  }
  return "";
}

std::string reader_home() {
  std::string root = env::get_or("OSTREL_MODELS_ROOT", "");
  if (root.empty()) {
    try {
      root = weightpull::models_dir();
    } catch (const std::exception&) {
      return "reader/model.gguf under the models directory";
    }
  }
  return pathx::join({root, "reader", "model.gguf"});
}

std::string reader_advice() {
  std::string url;
  try {
    // Any failure here only leaves the address out of the advice.
    url = tier_url(pick_reader_tier(total_ram_bytes()));
  } catch (const std::exception&) {
    // The address is a courtesy; the path and the variable are what matter.
  }
  return "put a GGUF model file at " + reader_home() +
         (url.empty() ? "" : " (the size for this machine: " + url + ")") +
         ", or set OSTREL_READER_GGUF to one";
}

int64_t total_ram_bytes() { return capability::system_ram_bytes(); }

const ReaderTier& pick_reader_tier(int64_t ram_bytes) {
  // The threshold is in GiB, not GB. For example, 16 GiB gives 16, which fails 48 and 24 and falls
  // to the 0 tier, and a 0 count does too.
  const double gb = static_cast<double>(ram_bytes) / 1073741824.0;
  for (const ReaderTier& tier : READER_TIERS())
    if (tier.min_ram_gb <= gb) return tier;
  return READER_TIERS().back();
}

std::string ensure_reader(const weightpull::LogCallback& given_log) {
  const weightpull::LogCallback log = given_log ? given_log : weightpull::log_to_stderr;
  if (std::string existing = reader_gguf(); !existing.empty()) return existing;
  const ReaderTier& tier = pick_reader_tier(total_ram_bytes());
  const std::string url = tier_url(tier);
  // A download always lands under models_dir(), not OSTREL_MODELS_ROOT, and reader_gguf also
  // searches there, so the next call finds it.
  const std::string dest = pathx::join({weightpull::models_dir(), "reader", "model.gguf"});
  fsx::make_dirs(pathx::dirname(dest));
  log("ostrel-memory: downloading ask reader (" + tier.name + ", ~" + fmt_gb(tier.approx_gb) +
      " GB, one-time)...\n");

  auto failed = [&](const std::string& why) {
    log("ostrel-memory: reader download FAILED: " + why + "\n");
  };
  weightpull::FetchPlan plan;
  plan.url = url;
  plan.dest = dest;
  plan.progress_every = kProgressEvery;
  plan.on_progress = [&](int64_t mb) {
    log("ostrel-memory: reader " + std::to_string(mb) + " MB...\n");
  };
  // fetch runs this after taking the ".part" lock, so a concurrent ensure_reader that already
  // renamed its download makes this one return dest without fetching.
  plan.finished_elsewhere = [&] { return pathx::exists(dest); };
  // With no digest to compare, a body is kept only when it looks like a whole model.
  plan.verify = [&](const weightpull::Fetched& body) {
    if (body.head.rfind("GGUF", 0) != 0) {
      failed("not a GGUF model file");
      return false;
    }
    if (body.bytes <= kPresentBytes) {
      failed("only " + std::to_string(body.bytes) + " bytes");
      return false;
    }
    return true;
  };
  weightpull::FetchOutcome out = weightpull::fetch(plan);
  switch (out.status) {
    case weightpull::FetchStatus::kDone:
      log("ostrel-memory: reader ready.\n");
      return dest;
    case weightpull::FetchStatus::kFinishedElsewhere:
      return dest;
    // verify already logged the reason for a rejection, so nothing more is written here.
    case weightpull::FetchStatus::kRejected:
      return "";
    case weightpull::FetchStatus::kFailed:
      break;
  }
  failed(out.error);
  return "";
}

}  // namespace ostrel::inquire
