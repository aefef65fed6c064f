// Request reading shared by the route table's files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "engine/memory_engine.hpp"

namespace ostrel::recalld::detail {

// One decoded request as the operations read it. Values that cannot be taken throw
// std::invalid_argument, which the connection layer answers as an error reply.
class Request {
 public:
  explicit Request(const Json& req) : req_(req) {}

  // The value under key, or null when missing (a null value is null too).
  const Json* find(std::string_view key) const { return json::find(req_, key); }
  bool has(std::string_view key) const { return find(key) != nullptr; }
  // Missing or null: fallback; a string: itself; anything else throws.
  std::string text(std::string_view key, std::string_view fallback = "") const;
  // As text(), but the fallback stands for a missing key only: null throws too. For a
  // value a write must not guess (the text that replaces a whole file).
  std::string given_text(std::string_view key, std::string_view fallback = "") const;
  // Missing: fallback; present: converted as an integer (a fraction cut toward zero, a
  // decimal text parsed); null or anything else throws.
  int64_t integer(std::string_view key, int64_t fallback) const;
  // integer(), for a number of things: a negative one throws too.
  int64_t count(std::string_view key, int64_t fallback) const;
  bool truth(std::string_view key) const;
  // The value itself, or null when missing.
  Json value(std::string_view key) const;

  std::string ws() const { return text("ws"); }
  // The workspace root, normalised; "" when missing or empty. Throws for a root that
  // is not an absolute path or holds a NUL byte or U+FFFD.
  std::string root() const;
  // root(), required non-empty: every operation that writes under the root.
  std::string write_root() const;
  // The workspace's channel memory directory (scope_dir of ws, write_root, "channel").
  std::string channel_dir() const;

 private:
  const Json& req_;
};

// Operations the route table refuses while the memory master switch is off.
inline constexpr std::array<std::string_view, 14> PAUSED_OPS = {
    "retrieve", "extract", "search",   "deep_recall", "ask",     "backfill", "briefing",
    "recap",    "related", "timeline", "events",      "history", "file_at",  "file_brief"};

// The normalised form of a root from outside, or nullopt when it is unusable (not a
// string, not absolute, NUL or U+FFFD inside). "" stays "". U+FFFD stands where the
// client's text could not be read (the request's JSON decodes a lone surrogate escape
// to it): the path it names is none the client has.
std::optional<std::string> clean_root(const Json& root);

// Capture, session and backfill operations.
Json op_extract(engine::MemoryEngine& engine, const Request& r);
Json op_sessions(engine::MemoryEngine& engine, const Request& r);
Json op_backfill(engine::MemoryEngine& engine, const Request& r);
// Ledger event and file-state operations.
Json op_events(engine::MemoryEngine& engine, const Request& r);
Json op_file_at(engine::MemoryEngine& engine, const Request& r);

}  // namespace ostrel::recalld::detail
