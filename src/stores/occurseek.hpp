// Semantic index of ledger events: the embedding vector of each event's text, keyed by
// a content signature of the event, and ranking of events by cosine similarity.
//
// File format: ledger-vec.jsonl in the memory directory, one JSON object per line, key
// order significant: {"sig": "<16 hex digits>", "step": <int or null>, "v": [floats]}.
// Components are rounded to 5 decimal places and written in shortest round-trip form
// ("0.12346", "-0.0", "1.0", "1e-05"). Appended only, one write per embedded slice
// under an exclusive flock of the file (fsx::FileLock, after a "\n" when the file ends
// in a torn line), by ensure_index; never rewritten (the path migration deletes it
// under the same lock). The later line wins for a repeated signature. A reader
// skips blank lines, lines that are not JSON objects with a string "sig" and a numeric
// array "v", and lines that are not valid UTF-8; a torn last line is skipped and its
// event embedded again. A rebuildable cache: never fsynced.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json_fwd.hpp"

namespace ostrel::occurseek {

// Loaded and newly embedded vectors, packed contiguously, plus the signature of every
// event handed to ensure_index (in the events' order).
struct EventIndex {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Row {
    size_t offset = 0;
    size_t len = 0;
    double norm = 0.0;  // sqrt of the compensated sum of squares
  };

  std::vector<double> values;
  std::unordered_map<std::string, Row, Hash, std::equal_to<>> rows;
  std::vector<std::string> sigs;

  size_t size() const { return rows.size(); }
  // The vector stored under sig, or nullopt.
  std::optional<std::span<const double>> find(std::string_view sig) const;
  // Stores v under sig; a later vector for the same sig replaces the earlier one.
  void put(std::string_view sig, std::span<const double> v);
};

// Embeds a batch of texts: one vector per text, in order. nullopt or an empty list
// means the embedding failed.
using EmbedFn =
    std::function<std::optional<std::vector<std::vector<double>>>(const std::vector<std::string>&)>;
// The document-side string to embed for an event text.
using PassageFn = std::function<std::string(const std::string&)>;

// "<ev> <cmd|path|tool>[ <first 700 chars of new|result|old>]", stripped.
std::string event_text(const Json& e);
// First 16 hex digits of SHA-1("<step>|<ev>|<first 200 chars of event_text>").
std::string sig(const Json& e);
std::string index_path(std::string_view mem_dir);

// Loads ledger-vec.jsonl, then embeds (in slices of `batch`) every event whose text is
// non-empty and whose signature is not indexed, appending one line per new vector.
// A vector with a NaN or infinite component is not stored. With no embed function or
// nothing to embed the file is not written. Stops embedding at the first failed slice.
// Throws std::system_error when the index cannot be opened for appending, and whatever
// embed or e5_passage throw. The events are not modified.
EventIndex ensure_index(std::string_view mem_dir, const std::vector<Json>& events,
                        const EmbedFn& embed, const PassageFn& e5_passage, size_t batch = 64);

// Ranks the events whose signature (sigs[i], as ensure_index returned them) has a vector
// in `have` by cosine similarity to qvec (dot over the common length, each norm over its
// own length, a zero norm counting 1.0, compensated sums in index order). Returns the
// indices of at most k events, best first; ties keep their order. Empty when qvec is.
std::vector<size_t> semantic_events(std::span<const std::string> sigs, std::span<const double> qvec,
                                    const EventIndex& have, size_t k = 6);

}  // namespace ostrel::occurseek
