// Windowed extraction of candidate memories from a transcript with the extractor model:
// the dated prompt, the windows a transcript is cut into, one extractor request per
// window (several at once), the repeat and halving of replies that do not parse, and the
// merge of every window's candidates.
//
// The extractor is reached only through the ExtractorPort the caller hands in, so the
// rules here run against any completion function. Failure counts travel back with the
// result of each call, never through shared state. Safe for concurrent use: a call keeps
// nothing between calls, and the port's functions must themselves be safe to call from
// several threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json.hpp"
#include "scoring/scoring.hpp"

namespace ostrel::ingest {

inline constexpr size_t EXTRACT_WINDOW_CHARS = 3500;
inline constexpr size_t EXTRACT_MAX_WINDOWS = 18;
inline constexpr int EXTRACT_MAX_TOKENS = 1600;
inline constexpr double EXTRACT_TIMEOUT_SEC = 90.0;
// A window is cut at its last line break at or after this many characters.
inline constexpr size_t kWindowCutChars = 2975;
// Pieces of an unparseable window longer than this are halved again.
inline constexpr size_t kHealMinChars = 500;
inline constexpr int kHealDepth = 2;
inline constexpr double kLastTryTimeoutSec = 180.0;
inline constexpr int kLastTryMaxTokens = 3072;

// The sentence that fixes the conversation's day, ending in two line feeds. The day is
// d's own calendar day: its wall-clock fields in its own offset (UTC for a naive time).
std::string date_preamble(const scoring::DateTime& d);

// The extraction prompt of the current capture domain, after the date sentence of d.
std::string extraction_prompt(const scoring::DateTime& d);

// The transcript's windows: cut into pieces of at most 3,500 characters (at the last
// line break from 2,975 characters on when there is one, the break opening the next
// piece), the last 18 kept, and every kept window after the first prefixed with the
// task line (when the first kept window opens with "[task]") and the running
// "[step N cont.] " marker. Lengths count code points.
std::vector<std::string> cut_windows(std::string_view transcript);

// _norm_text of the text after the first ":" of every non-blank line (the whole line
// when it has none), without the empty text.
std::unordered_set<std::string> transcript_line_set(std::string_view transcript);

// What windowed extraction needs of the extractor. Both are called from pool threads.
struct ExtractorPort {
  // Whether the extractor can serve now, starting it when it is not running. When it
  // can, it stays loaded (neither unloaded as idle nor evicted) until release().
  std::function<bool()> ensure_running;
  // One completion: the reply text, or nullopt when no extractor answered (none
  // reachable, request failed or timed out). spawn: the request may start the extractor.
  std::function<std::optional<std::string>(const std::string& prompt, bool spawn,
                                           double timeout_sec, int max_tokens)>
      complete;
  // Ends what a successful ensure_running() began; may be empty.
  std::function<void()> release;
};

struct WindowedResult {
  Json candidates = Json::array();  // MemoryCandidate objects as parsed, first seen first
  size_t windows = 0;               // windows asked for (0 for an empty transcript)
  // Windows without any reply (an empty completion is none); nullopt when the call
  // asked no window.
  std::optional<int> failed;
  // Windows whose reply stayed unparseable after healing, or of which some half stayed
  // unparseable (the other halves' candidates are kept); nullopt when no reply was read.
  std::optional<int> unparseable;
  // When a window got no reply: why, in one line, as the first failure said it (set by
  // the port's owner, which alone hears the extractor's word).
  std::string failure;
};

// The candidates of the transcript, extracted window by window with the prompt of
// extraction_prompt(context_date) on `workers` threads (at least one). A single window
// is asked on the calling thread with spawn allowed; several windows first need
// port.ensure_running() and are then asked without spawn. Writes the "extraction
// skipped", "extraction FAILED" and "unparseable" diagnostics. Never throws for model
// failures; an exception of the port ends the call.
WindowedResult extract_windows(std::string_view transcript, const scoring::DateTime& context_date,
                               int workers, const ExtractorPort& port);

}  // namespace ostrel::ingest
