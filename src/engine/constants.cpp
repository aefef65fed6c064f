/*
 * Builds the engine's shared patterns, stop words and domain profiles as function-local statics,
 * each created on its first call and returned by reference afterwards. Also holds the
 * extraction-parallelism setting in an atomic, where 0 means not loaded. load_engine_settings
 * stores a parsed value, and EXTRACT_PARALLEL performs a single load on first use unless a load
 * already stored one. Power levels come from flag files under the data root, but a set
 * OSTREL_EXTRACT_PARALLEL overrides them in power_parallel. Live capture is judged from a disable
 * file and the extraction switch of the data root.
 */
#include "engine/constants.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"
#include "prompts/wording.hpp"
#include "realms/realms.hpp"

namespace ostrel::engine {

const Regex& SCAFFOLD_NOTE_RE() {
  // Compiled once on first call; later calls share the same compiled object.
  static const Regex re(
      R"(\bdebug(?:ging)?\s+script\b|\bdebug\s+print(?:\s+statement)?\b|\breproduction\s+script\b|\brepro\s+script\b|(?:^|\s)(?:the|a|this)\s+(?:temporary|throwaway|test)\s+(?:script|file)\b|SYNTAX_ERROR_TO_TEST|/(?:tmp|temp)/|\b(?:debug_\w+|reproduce\w*|test_reproduction\w*|test_fix\w*|final_test\w*|bug_repro\w*|minimal_repro\w*)\.(?:py|js|ts|sh|rb)\b)",
      Regex::kIgnoreCase);
  return re;
}

const Regex& SCAFFOLD_KEEP_RE() {
  static const Regex re(R"(\broot cause\b|\bthe fix\b|\bfixed by\b|\bthe bug (?:is|was)\b)",
                        Regex::kIgnoreCase);
  return re;
}

const Regex& CURRENT_STATE_RE() {
  static const Regex re(
      R"(\bcurrent (?:state|value|version|status|contents?)\b|\bstate of the\b|\blast step (?:when|where)\b|\blatest (?:state|value|version|change)\b|\bmost recent(?:ly)?\b|\bas of (?:step|now|today)\b|\bup to (?:step|that point|now)\b|\bwhat (?:is|was) .{0,40}\bnow\b|\bhidden state\b|\bstill (?:present|there|failing|broken)\b)",
      Regex::kIgnoreCase);
  return re;
}

const Regex& QUERY_FILE_RE() {
  // Matches what [\w./-]*[\w-]+\.(?:ext)\b matches: the whole run of path characters up
  // to its last "x.ext". Written so that a run is scanned once, from its start only, one
  // ".ext" at a time: the plain form rescans the run from every position inside it,
  // which never ends on a long one.
  static const Regex re(
      R"((?<![\w./-])(?>[\w./-]*?(?<=[\w-])\.(?:py|ts|tsx|js|jsx|json|sql|cfg|toml|yaml|yml|sh|rb|go|rs)\b)++)");
  return re;
}

const Regex& CAUSAL_Q_RE() {
  static const Regex re(
      R"(\b(?:which|what)\b.{0,30}\b(?:step|edit|change|action|commit)\b.{0,40}\b(?:caus|led\s+to|resolv|fix(?:ed|es|ing)?|trigger|introduc|result(?:ed)?\s+in|broke|solv|address)|\bwhat\s+(?:fix|fixed|resolved|caused|broke|solved)\b|\broot\s+cause\b)",
      Regex::kIgnoreCase);
  return re;
}

const std::unordered_set<std::string>& LEX_STOP() {
  // The immediately invoked lambda builds the set once; a word listed twice would collapse to one
  // entry.
  static const std::unordered_set<std::string> words = [] {
    const std::vector<std::string> list = text::split(
        "step steps state current which what when where that this with from have were been "
        "does used using given observation observations trajectory based value values will "
        "would could should about into over each other than then they them there their here "
        "what's implement implemented implementing implementation change changed changes edit "
        "exact action actions command commands method methods function functions class caused "
        "cause result results reason reasons issue issues before after during between whole "
        "following happens happen happened next last first show shows showed find finds found "
        "file files test tests code line lines call calls made make agent agents");
    return std::unordered_set<std::string>(list.begin(), list.end());
  }();
  return words;
}

const std::map<std::string, DomainProfile>& DOMAIN_PROFILES() {
  // Both profiles share the same half-lives and type priors, differing only in their extraction
  // prompt.
  static const std::map<std::string, DomainProfile> profiles = {
      {"dev", {&wording::EXTRACTION_PROMPT, &scoring::TYPE_HALFLIFE_DAYS, &scoring::TYPE_PRIOR}},
      {"conversational",
       {&wording::EXTRACTION_PROMPT_CONVERSATIONAL, &scoring::TYPE_HALFLIFE_DAYS,
        &scoring::TYPE_PRIOR}}};
  return profiles;
}

// ---- Settings --------------------------------------------------------------------------

namespace {

constexpr int kDefaultExtractParallel = 2;
// Any value that is stored is at least 1, so 0 can only mean that no load has happened.
std::atomic<int> g_extract_parallel{0};  // 0: not loaded yet
std::once_flag g_first_load;

// int() of Python: optional sign, decimal digits, blanks around (underscores between
// digits are not worth accepting here).
std::optional<long> parse_int(std::string_view s) {
  const std::string t(text::strip(s));
  if (t.empty()) return std::nullopt;
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  // A lone sign is rejected, as is any character other than a digit after it. strtol therefore
  // consumes the whole string.
  if (i == t.size()) return std::nullopt;
  for (size_t j = i; j < t.size(); ++j) {
    if (t[j] < '0' || t[j] > '9') return std::nullopt;
  }
  errno = 0;
  const long v = std::strtol(t.c_str(), nullptr, 10);
  // Out-of-range input saturates instead of failing: "-99999999999999999999" gives LONG_MIN, which
  // the caller then raises to 1.
  if (errno == ERANGE) return t[0] == '-' ? LONG_MIN : LONG_MAX;
  return v;
}

}  // namespace

void load_engine_settings() {
  const std::string raw = env::get_or("OSTREL_EXTRACT_PARALLEL", "");
  int value = kDefaultExtractParallel;
  if (!raw.empty()) {
    const auto v = parse_int(raw);
    if (!v) {
      // Throwing before the store leaves the previously loaded value in place.
      throw std::invalid_argument("OSTREL_EXTRACT_PARALLEL must be an integer, not '" + raw + "'");
    }
    // A pool needs at least one worker.
    value = static_cast<int>(std::clamp<long>(*v, 1, INT_MAX));
  }
  g_extract_parallel.store(value);
}

int EXTRACT_PARALLEL() {
  std::call_once(g_first_load, [] {
    // When the server entry already called load_engine_settings, the stored value is kept and the
    // environment is not read again.
    if (g_extract_parallel.load() != 0) return;
    try {
      load_engine_settings();
    } catch (const std::invalid_argument&) {
      // An invalid first load falls back to the default of 2, and because call_once has run, no
      // later call here retries.
      g_extract_parallel.store(kDefaultExtractParallel);
    }
  });
  return g_extract_parallel.load();
}

// ---- Module functions ------------------------------------------------------------------

double monotonic() { return timeutil::monotonic(); }

bool live_recent(const Json& ts, std::optional<double> now_epoch) {
  if (!json::truthy(ts)) return false;
  // Every "Z" is rewritten so that a trailing-Z UTC stamp parses as an offset time.
  const std::string s = text::replace(json::py_str(ts), "Z", "+00:00");
  const auto t = timeutil::parse_iso(s);
  if (!t) return false;
  const double now = now_epoch ? *now_epoch : timeutil::now();
  // With now 10000, a stamp at 7300 gives 2700 and is live, while 7299 gives 2701 and is not. A
  // future stamp gives a negative difference and counts as live.
  return now - *t <= LIVE_GAP_SEC;
}

namespace {

// The trimmed, lower-cased text of a flag file under the data root; nullopt when it
// cannot be read.
std::optional<std::string> read_root_flag(const std::string& name) {
  try {
    const auto data = fsx::read_file(pathx::join(realms::ostrel_data_root(), name));
    // Text that is not valid UTF-8 is treated like an unreadable file.
    if (!data || !text::is_valid_utf8(*data)) return std::nullopt;
    return text::lower(text::strip(*data));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool live_capture_on() {
  std::string root;
  try {
    root = realms::ostrel_data_root();
    if (::access(pathx::join(root, "memory-disabled").c_str(), F_OK) == 0) return false;
  } catch (const std::exception&) {
    return true;
  }
  const std::optional<std::string> word = realms::extraction_switch(root);
  return !word || text::lower(*word) != "off";
}

std::string power_level(std::string_view kind) {
  const auto level = read_root_flag(kind == "backfill" ? "memory-backfill-power" : "memory-power");
  if (level) {
    for (const auto& [name, n] : POWER_PAR) {
      // The file text is trimmed and lower-cased first, so " Fast\n" selects "fast"; any other
      // text falls through to "balanced".
      if (*level == name) return *level;
    }
  }
  return "balanced";
}

int power_parallel(std::string_view kind) {
  // A set variable wins over both flag files.
  if (env::is_set("OSTREL_EXTRACT_PARALLEL")) return EXTRACT_PARALLEL();
  const std::string level = power_level(kind);
  for (const auto& [name, n] : POWER_PAR) {
    if (level == name) return n;
  }
  return 2;
}

// With backfill at "quiet" (1) and memory at "fast" (4), the server gets 4 slots.
int spawn_slots() { return std::max(power_parallel("backfill"), power_parallel("memory")); }

}  // namespace ostrel::engine
