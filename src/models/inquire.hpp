// The reader model of question answering: which size fits the machine (by total
// physical memory), where an installed one is found, and its one-time download.
//
// Files: <models root>/reader/model.gguf or <models root>/reader32/model.gguf (any other
// "*.gguf" in those folders counts too); a download lands in
// <models_dir>/reader/model.gguf through "model.gguf.part" and is kept only when it is
// a complete 2xx body that starts with the GGUF magic and holds more than 1,000,000
// bytes (the hub publishes no digest for it). Downloads share weightpull::fetch, with
// its locking of the ".part" file.
//
// Nothing is cached; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/weightpull.hpp"

namespace ostrel::inquire {

struct ReaderTier {
  double min_ram_gb = 0;  // least total RAM in GiB at which the tier is chosen
  std::string name;       // file stem, also the last part of its address
  double approx_gb = 0;   // shown in the start message only
};
// Largest first: Qwen3-32B from 48 GiB, Qwen3-8B from 24 GiB, else Qwen3-4B.
const std::vector<ReaderTier>& READER_TIERS();

// OSTREL_READER_GGUF when set and not empty (unchecked); else the first reader found
// under OSTREL_MODELS_ROOT (when set and not empty), then under
// weightpull::models_dir(), trying "reader" before "reader32" in each: its
// "model.gguf", else the first "*.gguf" name in byte order. "" when none. Never throws.
std::string reader_gguf();

// Where a user places a reader model: "reader/model.gguf" under OSTREL_MODELS_ROOT
// when set and not empty, else under weightpull::models_dir() (where a download lands).
// Never throws.
std::string reader_home();
// How a user provides the reader by hand, for messages: the file to place at
// reader_home() (with the address of the size that suits this machine) or
// OSTREL_READER_GGUF. Never throws.
std::string reader_advice();

// Total physical memory in bytes, 0 when unknown.
int64_t total_ram_bytes();

// The first tier whose min_ram_gb <= ram_bytes / 2^30; the last for a negative count.
const ReaderTier& pick_reader_tier(int64_t ram_bytes);

// The reader's path: reader_gguf() when it finds one (no network), else the tier for
// this machine fetched from the hub into <models_dir>/reader/model.gguf. "" when the
// download failed or was refused (the reason went to log). An empty log writes to
// standard error. Throws std::system_error when the reader folder cannot be created,
// and whatever log throws (the ".part" file removed first when mid-download).
std::string ensure_reader(const weightpull::LogCallback& log = {});

}  // namespace ostrel::inquire
