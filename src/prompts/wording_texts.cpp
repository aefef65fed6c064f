// The prompt texts, stored as they are sent. Each line of a prompt is one entry below
// (long lines are split into adjacent literals only to keep the source readable).
#include <span>

#include "core/timeutil.hpp"
#include "prompts/wording.hpp"
#include "scoring/scoring.hpp"

namespace ostrel::wording {
namespace {

// Each line followed by a line feed.
std::string terminated(std::span<const std::string_view> lines) {
  // Used for blocks that other text follows, so the line feed after the last line keeps the next
  // block on a line of its own. SESSION_SUMMARY_RULE is one such next block. An empty span gives
  // an empty string.
  std::string out;
  for (std::string_view l : lines) {
    out.append(l);
    // The line feed goes after every line, including the last, which is what separates terminated
    // from joined.
    out.push_back('\n');
  }
  return out;
}

// The lines joined by line feeds, none after the last.
std::string joined(std::span<const std::string_view> lines) {
  // Used for each text that ends a prompt, so whoever adds text after it decides what separates
  // the two. For example, build_prompt puts "\nANSWER:" after ANSWER_RULES. A single line comes
  // back unchanged, and an empty span gives an empty string.
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The separator goes before every line but the first, so n lines get exactly n-1 line feeds.
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// One entry, so terminated makes it exactly one line ending in a line feed. Both extraction
// prompts splice it in between their rule lines and their format lines. The "<placeholder>" is for
// the model to replace. The subject "session-gist" and the tag "session-summary" are fixed values
// written into the requested item.
constexpr std::string_view kSessionSummaryRule[] = {
    "ALWAYS include exactly ONE extra item summarizing THIS transcript: "
    "{\"text\":\"Session summary: <one line, what this conversation covered and "
    "produced>\",\"type\":\"episodic\",\"salience\":0.4,\"subject\":\"session-gist\",\"tags\":["
    "\"session-summary\"]} "
    "— replace the <placeholder> with the actual one-line summary.",
};

// The five rule lines of the dev extraction prompt. terminated gives each its own line, and
// SESSION_SUMMARY_RULE follows as the sixth. The darvex/quenlon sentence in the SPLIT line is the
// source of the two darvex entries in EXAMPLE_TEXTS, so rewording it means rewording those entries
// too.
constexpr std::string_view kDevRules[] = {
    "You maintain a software team's SHARED, LONG-LIVED memory. From the "
    "transcript, extract facts worth remembering weeks later. Reply with ONLY a "
    "JSON array.",
    "KEEP: durable decisions/conventions, stable facts about the "
    "system/stack/entities, where things live, gotchas, and DEAD ENDS — approaches "
    "that were tried and FAILED, so nobody wastes time retrying them (mark these "
    "\"polarity\":\"avoid\"). SPECIFICS ARE ALWAYS KEEPABLE when durable: numbers, "
    "durations, versions, ports, URLs, names, dates, quantities, limits. When in "
    "doubt, KEEP IT — a later consolidation pass merges and prunes, but a fact you "
    "drop here is lost forever.",
    "SPLIT compound statements into separate facts — \"the darvex sync runs on the "
    "quenlon cluster, which takes 40 minutes\" yields BOTH the cluster-fact AND "
    "the 40-minutes fact. NEVER drop a stated number, duration, version, or date. "
    "When the transcript says WHEN something happened, keep that timing IN the "
    "text (\"migrated the DB on March 3\", \"outage last Friday\") — an event "
    "without its date cannot answer later when-questions.",
    "Write each \"text\" so it is DIRECTLY USABLE without the transcript: include "
    "the exact file path, command, setting name, constant, or identifier "
    "(\"rebuild the hooks binary via build/build-hooks.sh\", \"the capture-mode "
    "flag is the file memory-extraction-mode in the Ostrel data root\") — NEVER a "
    "vague reference (\"the new location\", \"the script\", \"the setting\"). "
    "NEVER narrate activity (\"the team updated X\", \"X was moved\") — state the "
    "RESULTING fact. Keep each \"text\" under 20 words; a path or command counts "
    "as one word.",
    "SKIP (do NOT emit): progress/status of THIS session (\"done\", \"fixed X\", "
    "\"tests pass\"), chit-chat, restated code, and anything that will be false "
    "tomorrow.",
};

// The four format lines that close the dev prompt, joined with no final line feed so the prompt
// ends on the example array's "]". The three "text" values of that array reappear in
// EXAMPLE_TEXTS, em dash included. If the two drift apart, a reply that copies an example word for
// word no longer matches example_norms, and only the token overlap of example_like is left to
// catch it.
constexpr std::string_view kDevFormat[] = {
    "Classify each item's \"type\": 'semantic' = durable fact/decision; "
    "'procedural' = how-to/convention; 'entity' = a named thing + its attributes; "
    "'episodic' = a specific past event that still matters.",
    "Rate each item's \"salience\" 0.1-1.0 — how important it is to remember: 1.0 "
    "= core architectural decision or hard-won lesson, 0.5 = ordinary useful fact, "
    "0.2 = minor detail.",
    "Each item: {\"text\": one concise sentence, \"type\": <above>, \"salience\": "
    "0.1-1.0, \"speaker\": \"user\" or \"assistant\" (who stated it), "
    "\"polarity\": \"avoid\" ONLY for do-not-do/dead-end lessons (else omit), "
    "\"subject\": a short stable key IF it updates/replaces a prior fact (else "
    "\"\"), \"tags\": [..], \"relations\": [{\"src\",\"rel\",\"dst\"}] for entity "
    "links (else [])}. Empty array if nothing durable. NEVER copy the examples "
    "below — they describe a FICTIONAL project, not this transcript. Examples:",
    "[{\"text\":\"The team uses the zorpanel build tool, not "
    "vintray.\",\"type\":\"procedural\",\"salience\":0.7,\"subject\":\"build "
    "tool\",\"tags\":[\"zorpanel\"],\"relations\":[]},{\"text\":\"Do not use the "
    "flumewire scheduler for nightly syncs — deadlocks under "
    "load.\",\"type\":\"procedural\",\"salience\":0.9,\"polarity\":\"avoid\",\"subject\":\"nightly "
    "sync\",\"tags\":[\"dead-end\"],\"relations\":[]},{\"text\":\"The kestrel "
    "backend deploys to a VPS in the quarrow "
    "datacenter.\",\"type\":\"entity\",\"salience\":0.8,\"subject\":\"deploy "
    "target\",\"tags\":[\"deploy\"],\"relations\":[{\"src\":\"kestrel "
    "backend\",\"rel\":\"deploys_to\",\"dst\":\"VPS\"}]}]",
};

// Four rule lines for the conversational domain. With SESSION_SUMMARY_RULE as the fifth line and
// the four format lines after it, EXTRACTION_PROMPT_CONVERSATIONAL has nine lines. Its
// zitherwork/ferry SPLIT sentence is the source of the last two EXAMPLE_TEXTS entries.
constexpr std::string_view kConversationalRules[] = {
    "You maintain an assistant's LONG-LIVED memory about its user. From the "
    "transcript, extract facts worth remembering weeks later. Reply with ONLY a "
    "JSON array.",
    "KEEP: durable facts the USER reveals about themselves (biography, education, "
    "work, commute, family, pets, possessions, health, preferences, dislikes, "
    "habits, relationship/life status), AND the MEANING layer of what they share: "
    "realizations and lessons (\"realized self-care matters\"), how significant "
    "moments felt (\"was in awe at the meteor shower\"), what objects or places "
    "remind them of, WHY they made a choice, opinions about people close to them, "
    "and impressions from events they attended. When they LIST things (interests, "
    "titles, genres), keep EVERY named item verbatim (\"kids love dinosaurs and "
    "nature\", \"library holds classics and stories from many cultures\") — a list "
    "compressed to one vague word cannot answer later questions. Also keep "
    "decisions and plans with dates, and standing constraints the assistant was "
    "told to respect (mark do-not-do constraints \"polarity\":\"avoid\"), AND the "
    "assistant's own COMMITMENTS, completed actions, and SPECIFIC recommendations "
    "directed at the user (\"I set the weekly reminder\", a named book/product it "
    "recommended) — tag those \"speaker\":\"assistant\". SPECIFICS ARE ALWAYS "
    "KEEPABLE: numbers, durations, amounts, dates, ages, names, places, "
    "quantities. When in doubt, KEEP IT — a later consolidation pass merges and "
    "prunes, but a fact you drop here is lost forever.",
    "SPLIT compound statements into separate facts — \"I practice zitherwork on my "
    "ferry ride, which takes 30 minutes\" yields BOTH the zitherwork-fact AND the "
    "30-minutes ferry fact. NEVER drop a stated number, duration, amount, age, or "
    "date. When the user says WHEN something happened or will happen, keep that "
    "timing IN the text (\"ran the charity race last Sunday\", \"trip planned for "
    "June, 19 days\") — an event without its date cannot answer later "
    "when-questions. Keep each \"text\" under 20 words.",
    "SKIP (do NOT emit): the assistant's generic advice/explanations/world "
    "knowledge, restated articles or code, pleasantries, greetings, and anything "
    "that will be false tomorrow. NEVER quote a transcript line as a memory — a "
    "memory states a FACT about the user, not what somebody said.",
};

// Same layout as kDevFormat, except that every example item also carries "speaker". The four
// example "text" values are the conversational entries of EXAMPLE_TEXTS. The literal splits fall
// in the middle of names, such as "Port " and "Meridian University", so only the concatenated text
// counts when comparing.
constexpr std::string_view kConversationalFormat[] = {
    "Classify each item's \"type\": 'semantic' = durable fact; 'procedural' = "
    "how-to/standing preference; 'entity' = a named thing + its attributes; "
    "'episodic' = a dated event that still matters.",
    "Rate \"salience\" 0.1-1.0 (1.0 = identity-level fact or hard constraint, 0.5 "
    "= ordinary useful fact, 0.2 = minor detail).",
    "Each item: {\"text\": one concise sentence, \"type\": <above>, \"salience\": "
    "0.1-1.0, \"speaker\": \"user\" or \"assistant\" (who stated it), "
    "\"polarity\": \"avoid\" ONLY for do-not-do constraints (else omit), "
    "\"subject\": a short stable key IF it updates/replaces a prior fact (else "
    "\"\"), \"tags\": [..], \"relations\": [{\"src\",\"rel\",\"dst\"}] for entity "
    "links (else [])}. Empty array if nothing durable. NEVER copy the examples "
    "below — they describe a FICTIONAL user, not this transcript. Examples:",
    "[{\"text\":\"Prefers Valtorran cuisine and dislikes "
    "starfruit.\",\"type\":\"procedural\",\"salience\":0.7,\"speaker\":\"user\",\"subject\":"
    "\"diet\",\"tags\":[\"food\"],\"relations\":[]},{\"text\":\"Graduated "
    "with a degree in xenolinguistics from Port Meridian "
    "University.\",\"type\":\"semantic\",\"salience\":0.8,\"speaker\":\"user\",\"subject\":"
    "\"education\",\"tags\":[\"degree\"],\"relations\":[{\"src\":\"user\",\"rel\":\"studied_at\","
    "\"dst\":\"Port "
    "Meridian University\"}]},{\"text\":\"Recommended the audiodrama Chronicles of "
    "Vexlan "
    "Reach.\",\"type\":\"episodic\",\"salience\":0.6,\"speaker\":\"assistant\",\"subject\":\"\","
    "\"tags\":[\"recommendation\"],\"relations\":[]},{\"text\":\"Do "
    "not suggest ice climbing this month — recovering from a wrist injury at Mount "
    "Quorra.\",\"type\":\"procedural\",\"salience\":0.9,\"speaker\":\"user\",\"polarity\":"
    "\"avoid\",\"subject\":\"exercise "
    "constraint\",\"tags\":[\"health\"],\"relations\":[]}]",
};

// Joined into five lines. The runs of blanks after each quoted op word align the definitions and
// are sent as written. The three op words defined here are the vocabulary asked for in each reply
// item's "op", and "i" refers back to the number of a pair.
constexpr std::string_view kReconcile[] = {
    "You maintain a team's long-lived memory. For each numbered pair below, decide "
    "how the NEW fact relates to the EXISTING memory:",
    "- \"update\"   = same subject, NEW replaces/contradicts/refreshes EXISTING",
    "- \"confirm\"  = NEW restates what EXISTING already says (no new info)",
    "- \"separate\" = different subjects; both should be kept",
    "Reply ONLY a JSON array like "
    "[{\"i\":0,\"op\":\"update\"},{\"i\":1,\"op\":\"separate\"}].",
};

// A single line, since joining one entry adds no line feed. The reply asked for is a JSON array of
// {"text", "tags"} objects, the array shape that parse_json_array cuts out of a reply.
constexpr std::string_view kInsight[] = {
    "You maintain a software team's long-lived memory. Below are RECENT specific "
    "memories, then EXISTING general facts. Derive up to 2 NEW higher-level "
    "insights or patterns that are clearly supported by several recent memories "
    "and NOT already stated in the existing facts — the kind of durable conclusion "
    "a teammate would thank you for (\"X keeps causing failures\", \"the team "
    "consistently prefers Y\"). Be conservative: no speculation; empty array if "
    "nothing qualifies. Reply ONLY a JSON array of {\"text\": one sentence, "
    "\"tags\": [..]}.",
};

// Two lines. Unlike the other prompts, the reply asked for is plain text, one query per line or
// the word NONE, not a JSON array.
constexpr std::string_view kDeepRecall[] = {
    "You are searching a team's long-lived memory to answer a question. A first "
    "search returned the memories below. Name up to 3 SHORT follow-up search "
    "queries that would find information still MISSING to answer — e.g. a person, "
    "project, or event the memories mention but don't detail, or the other half of "
    "a chain. Do NOT rephrase the original question; each query must target a "
    "different missing piece. If the memories already suffice, reply NONE.",
    "Reply ONLY the queries, one per line (or NONE).",
};

// Nine lines defining the verdict words for "v" and the optional "fix" and "evidence" keys. The
// "…" in the example reply are single Unicode ellipsis characters, and they are part of the text
// sent.
constexpr std::string_view kAutoFeedback[] = {
    "A coding agent was shown the numbered MEMORIES below, then the TRANSCRIPT "
    "happened. For each memory, judge from the transcript only:",
    "- \"confirmed\"    = the transcript shows the memory is (still) true/useful",
    "- \"contradicted\" = the transcript shows it is wrong or outdated",
    "- \"unrelated\"    = the transcript says nothing about it (the common case)",
    "Be conservative: when unsure, unrelated.",
    "For a \"contradicted\" memory ONLY, when the transcript EXPLICITLY states "
    "what is actually true, additionally provide:",
    "- \"fix\"      = the corrected memory text (one self-contained sentence, same "
    "subject, stating the truth the transcript shows)",
    "- \"evidence\" = a short EXACT quote copied verbatim from the transcript that "
    "proves the correction (never paraphrase)",
    "Omit fix/evidence when the transcript only shows the memory is wrong without "
    "showing what is right. Reply ONLY a JSON array like "
    "[{\"i\":0,\"v\":\"unrelated\"},{\"i\":1,\"v\":\"contradicted\",\"fix\":\"…\",\"evidence\":"
    "\"…\"}].",
};

// One line. The '# ' heading and the limit of about 1200 characters are requests written into the
// text for the model; nothing in this block measures or trims the reply.
constexpr std::string_view kCoreReflect[] = {
    "You maintain a software team's core memory block — a SHORT always-in-context "
    "summary of the most important durable facts, decisions, and conventions. "
    "Rewrite it from the FACTS below: group into a few labelled lines, keep only "
    "what stays true, drop redundancy, invent NOTHING. Output ONLY the markdown "
    "block (start with a '# ' heading), no prose, under ~1200 characters.",
};

// Two lines that build_prompt places after the question. They are joined with no final line feed
// because build_prompt itself appends "\nANSWER:", which starts a new line.
constexpr std::string_view kAnswerRules[] = {
    "Answer concisely and specifically (exact commands/strings/step numbers when "
    "asked). If the context does not contain the answer, give your best supported "
    "inference.",
    "Record-truth rules: \"which step caused/led to understanding or discovering "
    "X\" means the EARLIEST recorded step whose content shows X (its first "
    "appearance), not a later more specific mention. \"Most reasonable next action "
    "after X\" means what the record ACTUALLY did next. NO EARLY COLLAPSE: when "
    "the record supports more than one reading of the question (a value later "
    "corrected; a step with both a literal content and an intended reference; two "
    "plausible referents), give EACH supported reading with its condition in one "
    "answer (\"at step N it was X; corrected to Y at step M\") — never silently "
    "pick one branch. VERIFY CITATIONS: before finalizing, check every step number "
    "and quoted value in your draft against the exact context line that supports "
    "it; a claim whose supporting line you cannot point to in the context must be "
    "corrected or dropped.",
};

}  // namespace

// Namespace-scope std::string constants are initialised dynamically, in order of definition within
// this file. So SESSION_SUMMARY_RULE must stay defined above the two extraction prompts that
// concatenate it; if moved below them, they would read a string not yet constructed.
const std::string SESSION_SUMMARY_RULE = terminated(kSessionSummaryRule);
// Five rule lines, the summary line, then four format lines: ten lines in all, with the example
// array last and no line feed after it.
const std::string EXTRACTION_PROMPT =
    terminated(kDevRules) + SESSION_SUMMARY_RULE + joined(kDevFormat);
const std::string EXTRACTION_PROMPT_CONVERSATIONAL =
    terminated(kConversationalRules) + SESSION_SUMMARY_RULE + joined(kConversationalFormat);
// Each of these is one joined block that ends without a line feed. Their texts refer to pairs,
// memories or facts "below", so that material has to be placed after the prompt.
const std::string RECONCILE_PROMPT = joined(kReconcile);
const std::string INSIGHT_PROMPT = joined(kInsight);
const std::string DEEP_RECALL_PROMPT = joined(kDeepRecall);
const std::string AUTO_FEEDBACK_PROMPT = joined(kAutoFeedback);
const std::string CORE_REFLECT_PROMPT = joined(kCoreReflect);

// These string_views over literals are constant-initialised under constinit, so, unlike the
// std::string prompts above, this table can be read from any static initialiser. The order is
// three dev examples, four conversational ones, then the darvex pair and the ferry pair from the
// SPLIT sentences. The "40" and "30" survive as content tokens although they are two characters
// long, because tokens_of_norm keeps all-digit words.
constinit const std::array<std::string_view, 11> EXAMPLE_TEXTS = {
    "The team uses the zorpanel build tool, not vintray.",
    "Do not use the flumewire scheduler for nightly syncs — deadlocks under load.",
    "The kestrel backend deploys to a VPS in the quarrow datacenter.",
    "Prefers Valtorran cuisine and dislikes starfruit.",
    "Graduated with a degree in xenolinguistics from Port Meridian University.",
    "Do not suggest ice climbing this month — recovering from a wrist injury at "
    "Mount Quorra.",
    "Recommended the audiodrama Chronicles of Vexlan Reach.",
    "The darvex sync runs on the quenlon cluster.",
    "The darvex sync takes 40 minutes.",
    "Practices zitherwork on the ferry ride.",
    "The ferry ride takes 30 minutes.",
};

// Built by the lambda on the first call rather than at load, because norm_text loads Unicode
// tables. A function-local static is initialised exactly once, even when several threads reach the
// first call together. example_like looks a reply's normalised text up in this set to catch exact
// copies.
const std::set<std::string>& example_norms() {
  static const std::set<std::string> norms = [] {
    std::set<std::string> out;
    for (std::string_view t : EXAMPLE_TEXTS) out.insert(scoring::norm_text(t));
    return out;
  }();
  return norms;
}

// The same deferred build, with one token set per entry kept in EXAMPLE_TEXTS order. example_like
// skips sets of fewer than four tokens, so a short example can only be caught through
// example_norms or the placeholder pattern.
const std::vector<std::set<std::string>>& example_tokens() {
  static const std::vector<std::set<std::string>> tokens = [] {
    std::vector<std::set<std::string>> out;
    for (std::string_view t : EXAMPLE_TEXTS) out.push_back(content_tokens(t));
    return out;
  }();
  return tokens;
}

// The three framings differ in what the excerpts are said to be and which markers they may carry.
// default_framing chooses only between PROJECT_FRAMING and CONVERSATIONAL_FRAMING, so
// TRAJECTORY_FRAMING reaches build_prompt only when a caller passes it explicitly.
const std::string PROJECT_FRAMING =
    "You are answering questions about this project's recorded activity and shared "
    "memory (excerpts may carry [step N] or [m:id] markers).";
const std::string TRAJECTORY_FRAMING =
    "You are answering questions about a recorded software-agent trajectory (an AI "
    "agent fixing a bug step by step; excerpts carry [step N] markers).";
const std::string CONVERSATIONAL_FRAMING =
    "You are answering questions from your long-lived memory about this user and "
    "your past conversations with them (excerpts may carry dates and [m:id] "
    "markers).";
// The reserve in build_prompt counts this text's size, so lengthening the rules costs no extra
// reallocation there.
const std::string ANSWER_RULES = joined(kAnswerRules);

// The day is written twice: once with the weekday, to name the day, and once without it, as the
// model's example for an event on that same day. The "on May 14" given for "last Sunday" is a
// fixed illustration and does not follow epoch_seconds. The two closing line feeds separate the
// preamble from the extraction prompt placed after it.
std::string extraction_preamble(double epoch_seconds) {
  std::string out = "The conversation below took place on ";
  out += timeutil::format_utc(epoch_seconds, "%A, %B %d, %Y");
  out += ". Write every time reference as an ABSOLUTE date computed from that day (\"on ";
  out += timeutil::format_utc(epoch_seconds, "%B %d, %Y");
  out +=
      "\" for something that happened that day, \"on May 14\" for \"last Sunday\") "
      "— never keep relative words like yesterday/last week/next month.\n\n";
  return out;
}

}  // namespace ostrel::wording
