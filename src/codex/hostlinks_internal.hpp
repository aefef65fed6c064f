// Helpers shared by the bridge's source files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"

namespace ostrel::hostlinks {

// Replaces a file of the user's through a unique temporary file beside it (symlinks
// followed, its mode kept, fsynced). Throws std::system_error.
void write_user_file(const std::string& path, std::string_view data);

// What the bridge must know of a configuration before it adds its keys at the top.
struct TomlFacts {
  bool top_notify = false;  // a top-level notify key (or [notify] table) of the user's
  std::string clash;        // a key or table that our dotted keys would redefine
};
TomlFacts toml_facts(std::string_view txt);

// The user's home directory as the environment gives it now.
std::string home_dir();

// One request to the memory server of root (ASCII JSON line out, first reply line in).
// nullopt when there is no endpoint, the exchange failed or the reply is not a JSON
// object. Never throws.
std::optional<Json> server_call(const std::string& root, const Json& req, double timeout = 4.0);

// ---- Codex ingestion --------------------------------------------------------------
// Most code points of one extract request. The server keeps only the last 18 windows of
// a request, each cut at its last line break from 2,975 code points on: every window but
// the last holds at least 2,975, so up to 18 x 2,975 = 53,550 code points make at most
// 18 windows and are all read. 50,000 stays clear of that edge.
inline constexpr size_t kPartChars = 50000;

// One rollout record's line of the transcript, and the byte offset where the record
// starts.
struct PartLine {
  std::string text;
  int64_t from = 0;
};
// One extract request's transcript, and the cursor once it is sent: the start of the
// first record not wholly sent, or the end read after the last part.
struct Part {
  std::string transcript;
  int64_t resume = 0;
};
// lines (in file order, read up to byte `end`; none empty, as rendered records never
// are) joined with "\n" in parts of at most `bound` code points, oldest first, cut at
// line ends; a line longer than a part goes in pieces cut at code-point boundaries, the
// last of them sharing its part with the lines after it. Empty for no lines. REQUIRES:
// bound >= 1.
std::vector<Part> cut_parts(const std::vector<PartLine>& lines, int64_t end,
                            size_t bound = kPartChars);

}  // namespace ostrel::hostlinks
