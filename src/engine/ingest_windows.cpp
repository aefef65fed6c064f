/*
 * Cuts a transcript into consecutive, non-overlapping windows, asks the extractor for each
 * window's candidate memories, and merges the answers. extract_windows builds one Extraction
 * (prompt plus port) and cuts the windows. It asks them on the calling thread or through run_pool,
 * then heals unparseable replies by halving them. Candidates are deduplicated by normalised text,
 * and those that merely repeat a transcript line are dropped. Several windows are asked only after
 * ensure_running succeeds, and the Held guard calls release when the call returns. All failure
 * counts travel back in the WindowedResult.
 */
#include "engine/ingest_windows.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "core/diag.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "engine/ingest_rules.hpp"
#include "prompts/wording.hpp"

namespace ostrel::ingest {

namespace {

// Byte offset n code points after byte offset from (or the end of s).
size_t advance_cps(std::string_view s, size_t from, size_t n) {
  // Each step moves by text::seq_len at pos; the final min keeps a sequence truncated at the end
  // from pointing past s.
  size_t pos = from;
  while (n > 0 && pos < s.size()) {
    pos += text::seq_len(s, pos);
    --n;
  }
  return std::min(pos, s.size());
}

// substr clamps, so an s shorter than p simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

const Regex& step_marker_re() {
  // Group 1 is the step number: "[step 12]" yields "12".
  static const Regex re(R"(\[step (\d+))");
  return re;
}

std::string request_text(const std::string& prompt, std::string_view w) {
  std::string req;
  req.reserve(prompt.size() + w.size() + 16);
  req += prompt;
  req += "\n\nTRANSCRIPT:\n";
  req += w;
  return req;
}

bool usable(const std::optional<std::string>& reply) {
  return reply && !reply->empty() && !wording::parse_failed(*reply);
}

// The rules of one call: its prompt and its port.
class Extraction {
 public:
  Extraction(std::string prompt, const ExtractorPort& port)
      : prompt_(std::move(prompt)), port_(port) {}

  // One window's reply, asked once more when the first does not parse.
  std::optional<std::string> gen(std::string_view w, bool spawn) const {
    // The request is built once so the retry sends exactly the same text.
    std::string req = request_text(prompt_, w);
    std::optional<std::string> reply = ask(req, spawn, EXTRACT_TIMEOUT_SEC, EXTRACT_MAX_TOKENS);
    // Only a reply that came back but did not parse is asked again; nullopt is returned as is and
    // the caller counts it as failed.
    if (reply && wording::parse_failed(*reply)) {
      reply = ask(req, spawn, EXTRACT_TIMEOUT_SEC, EXTRACT_MAX_TOKENS);
    }
    return reply;
  }

  // Readable replies for the halves of w, halving again while depth allows. *lost is
  // set when a piece gave no readable reply: what it held is then not in the result.
  std::vector<std::string> heal(std::string_view w, int depth, bool* lost) const {
    const size_t len = text::cp_len(w);
    // Splits at half the code points, and at least after one: a 1,200-code-point window splits at
    // 600, and a one-code-point window leaves an empty second half.
    const size_t split = advance_cps(w, 0, std::max<size_t>(1, len / 2));
    std::vector<std::string> out;
    for (std::string_view piece : {w.substr(0, split), w.substr(split)}) {
      std::string req = request_text(prompt_, piece);
      std::optional<std::string> reply = ask(req, false, EXTRACT_TIMEOUT_SEC, EXTRACT_MAX_TOKENS);
      if (usable(reply)) {
        out.push_back(std::move(*reply));
      } else if (reply && depth > 1 && text::cp_len(piece) > kHealMinChars) {
        for (std::string& r : heal(piece, depth - 1, lost)) out.push_back(std::move(r));
      } else {
        // The last try, with a longer timeout and token limit, is made only when the piece got
        // some reply; a piece with no reply at all is marked lost without another request.
        std::optional<std::string> last;
        if (reply) last = ask(req, false, kLastTryTimeoutSec, kLastTryMaxTokens);
        if (usable(last)) {
          out.push_back(std::move(*last));
        } else {
          *lost = true;
        }
      }
    }
    return out;
  }

 private:
  // One completion; an empty one is no reply: it says nothing, not "nothing to remember".
  std::optional<std::string> ask(const std::string& req, bool spawn, double timeout,
                                 int max_tokens) const {
    std::optional<std::string> reply = port_.complete(req, spawn, timeout, max_tokens);
    // A whitespace-only reply becomes nullopt, so callers count it as no reply.
    if (reply && text::strip(*reply).empty()) reply.reset();
    return reply;
  }

  std::string prompt_;
  const ExtractorPort& port_;
};

// Runs fn(i) for every i < n on up to `workers` threads of this call; the first
// exception is rethrown after every thread has ended.
void run_pool(size_t n, int workers, const std::function<void(size_t)>& fn) {
  // Each thread claims indices through next++, so every index below n runs exactly once across the
  // threads.
  std::atomic<size_t> next{0};
  std::exception_ptr error;
  std::mutex error_mu;
  auto body = [&] {
    for (size_t i = next++; i < n; i = next++) {
      try {
        fn(i);
      } catch (...) {
        // Kept for the caller; the other windows still finish so no request is left
        // running past the call.
        std::lock_guard<std::mutex> lock(error_mu);
        if (!error) error = std::current_exception();
      }
    }
  };
  // At most n threads and at least one: n=3 with workers=8 starts 3, and workers=0 starts 1; n=0
  // starts none.
  const size_t width = std::min<size_t>(n, static_cast<size_t>(std::max(workers, 1)));
  std::vector<std::thread> threads;
  threads.reserve(width);
  for (size_t t = 0; t < width; ++t) threads.emplace_back(body);
  for (std::thread& t : threads) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace

std::string date_preamble(const scoring::DateTime& d) {
  return wording::extraction_preamble(wall_seconds(d));
}

std::string extraction_prompt(const scoring::DateTime& d) {
  // Any domain other than "conversational" gets the default prompt.
  const std::string& body = wording::capture_domain() == "conversational"
                                ? wording::EXTRACTION_PROMPT_CONVERSATIONAL
                                : wording::EXTRACTION_PROMPT;
  return date_preamble(d) + body;
}

std::vector<std::string> cut_windows(std::string_view transcript) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start < transcript.size()) {
    const size_t cut_from = advance_cps(transcript, start, kWindowCutChars);
    // Each piece may reach 3,500 code points: 2,975 to cut_from plus 525 more. Short of the
    // transcript's end, the piece is cut at the last '\n' at or after cut_from, and that newline
    // opens the next piece; with no such newline it is cut hard at 3,500.
    size_t end = advance_cps(transcript, cut_from, EXTRACT_WINDOW_CHARS - kWindowCutChars);
    if (end < transcript.size()) {
      size_t nl = transcript.substr(0, end).rfind('\n');
      if (nl != std::string_view::npos && nl >= cut_from) end = nl;
    }
    pieces.push_back(transcript.substr(start, end - start));
    start = end;
  }
  if (pieces.size() > EXTRACT_MAX_WINDOWS) {
    // Keeps the transcript's end: with 20 pieces, the first two are dropped.
    pieces.erase(pieces.begin(), pieces.end() - EXTRACT_MAX_WINDOWS);
  }
  std::vector<std::string> windows(pieces.begin(), pieces.end());
  if (windows.size() < 2) return windows;

  std::string task_line;
  std::string_view first_line = std::string_view(windows[0]).substr(0, windows[0].find('\n'));
  // The task line is taken from the first kept window, which may no longer be the transcript's
  // opening.
  if (starts_with(first_line, "[task]")) task_line = std::string(first_line) + "\n";
  std::optional<std::string> step;
  for (size_t i = 1; i < windows.size(); ++i) {
    // The step is never reset, so it carries over windows without a marker. The previous window
    // already carries its own inserted "[step N cont.]" prefix, which the regex also matches.
    std::vector<Match> marks = step_marker_re().finditer(windows[i - 1]);
    if (!marks.empty()) step = std::string(marks.back().group(1));
    std::string prefix;
    if (!starts_with(windows[i], "[task]")) prefix = task_line;
    // A window whose text opens (after leading whitespace) with "[step" starts its own step and
    // gets no continuation marker.
    if (step && !starts_with(text::lstrip(windows[i]), "[step")) {
      prefix += "[step " + *step + " cont.] ";
    }
    windows[i].insert(0, prefix);
  }
  return windows;
}

std::unordered_set<std::string> transcript_line_set(std::string_view transcript) {
  std::unordered_set<std::string> out;
  size_t pos = 0;
  // The <= also visits a last line without a trailing newline; the empty tail after a final
  // newline is skipped as blank.
  while (pos <= transcript.size()) {
    size_t nl = transcript.find('\n', pos);
    if (nl == std::string_view::npos) nl = transcript.size();
    std::string_view line = transcript.substr(pos, nl - pos);
    pos = nl + 1;
    if (text::strip(line).empty()) continue;
    size_t colon = line.find(':');
    // For "user: hi there" the key comes from " hi there"; a line without a colon is used whole.
    if (colon != std::string_view::npos) line = line.substr(colon + 1);
    std::string key = scoring::norm_text(line);
    if (!key.empty()) out.insert(std::move(key));
  }
  return out;
}

WindowedResult extract_windows(std::string_view transcript, const scoring::DateTime& context_date,
                               int workers, const ExtractorPort& port) {
  WindowedResult result;
  // An empty transcript leaves windows 0 and both counts nullopt.
  if (transcript.empty()) return result;
  const Extraction ex(extraction_prompt(context_date), port);
  std::vector<std::string> windows = cut_windows(transcript);
  const size_t n = windows.size();
  result.windows = n;

  std::vector<std::optional<std::string>> replies(n);
  // The extractor stays loaded from the first request that may not start it to the
  // last: an idle unload or an eviction between two of them would fail every later one.
  struct Held {
    const ExtractorPort& port;
    explicit Held(const ExtractorPort& p) : port(p) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (port.release) port.release();
    }
  };
  std::optional<Held> held;
  // A lone window is asked with spawn allowed. The extractor is pinned only when that reply needs
  // healing, because heal's requests never spawn.
  if (n == 1) {
    replies[0] = ex.gen(windows[0], true);
    if (replies[0] && wording::parse_failed(*replies[0]) && port.ensure_running())
      held.emplace(port);
  } else {
    // A failed start counts every window as failed and returns no candidates, with unparseable
    // left nullopt.
    if (!port.ensure_running()) {
      result.failed = static_cast<int>(n);
      diag(
          "extraction skipped — extractor unavailable (gated or failed to spawn); backfill will "
          "resume when it loads");
      return result;
    }
    // Held's destructor runs when the function returns, so release comes after healing as well as
    // after the pool.
    held.emplace(port);
    run_pool(n, workers, [&](size_t i) { replies[i] = ex.gen(windows[i], false); });
  }

  int failed = 0;
  // Only nullopt replies count as failed; unparseable ones are counted below.
  for (const auto& r : replies) failed += r ? 0 : 1;
  result.failed = failed;
  if (failed != 0) diagf("extraction FAILED for %d/%zu windows", failed, n);

  std::unordered_set<std::string> seen;
  int unparseable = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!replies[i]) continue;
    std::vector<std::string> texts;
    if (wording::parse_failed(*replies[i])) {
      // A window read only in part counts as unread, so that it is read again whole.
      bool lost = false;
      // Some halves may still give candidates while lost marks the window unparseable.
      texts = ex.heal(windows[i], kHealDepth, &lost);
      if (lost) ++unparseable;
    } else {
      texts.push_back(std::move(*replies[i]));
    }
    for (const std::string& t : texts) {
      if (t.empty() || wording::parse_failed(t)) continue;
      for (Json& cand : wording::parse_candidates(t)) {
        std::string key = scoring::norm_text(json::get_str(cand, "text"));
        // Candidates are deduplicated across windows by normalised text: the first window's copy
        // wins, and those with empty text are dropped.
        if (key.empty() || !seen.insert(std::move(key)).second) continue;
        result.candidates.push_back(std::move(cand));
      }
    }
  }
  result.unparseable = unparseable;
  if (unparseable != 0) {
    diagf("extractor output unparseable for %d/%zu windows even after halving (left unread)",
          unparseable, n);
  }

  if (result.candidates.empty()) return result;
  // Candidates that are example-like, or whose normalised text equals a transcript line (after its
  // first colon), are dropped.
  const std::unordered_set<std::string> lines = transcript_line_set(transcript);
  Json kept = Json::array();
  for (Json& cand : result.candidates) {
    const std::string text_value = json::get_str(cand, "text");
    if (wording::example_like(text_value)) continue;
    if (lines.count(scoring::norm_text(text_value)) != 0) continue;
    kept.push_back(std::move(cand));
  }
  result.candidates = std::move(kept);
  return result;
}

}  // namespace ostrel::ingest
