// Activity aggregates: exact tallies of actions, outcomes and touched entities.
#include <algorithm>
#include <deque>
#include <unordered_map>

#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "ledger/queries.hpp"
#include "ledger/queries_rows.hpp"

namespace ostrel::eventbook {

namespace {

constexpr size_t kMinEvents = 8;
// Caps on how many action words are listed and how many step hits are printed per entity; the
// counts themselves are never capped.
constexpr size_t kActionsShown = 14;
constexpr size_t kStepsShown = 12;

// Keys (views that outlive the tally) in first-occurrence order with their values.
template <typename V>
struct OrderedTally {
  // items holds the values in slot order and index maps a key to its slot. Sorting items later
  // leaves index pointing at the old slots, so every slot() call must come before any sort.
  std::vector<std::pair<std::string_view, V>> items;
  std::unordered_map<std::string_view, size_t> index;
  // Returns the key's slot. The first time a key is seen it appends a value-initialised entry; a
  // repeated key gets the same slot.
  size_t slot(std::string_view key) {
    auto [it, fresh] = index.try_emplace(key, items.size());
    if (fresh) items.emplace_back(key, V{});
    return it->second;
  }
};

constexpr size_t kNoSlot = static_cast<size_t>(-1);

// What an action text yields, worked out once per distinct text, with the tally slots
// of its word and (once first used) its entity.
struct Action {
  std::string word;
  std::string entity;  // "" when the text names none
  size_t word_slot = kNoSlot;
  // Filled lazily: if every event of this action carries a path, the action's entity never enters
  // the tally.
  size_t entity_slot = kNoSlot;
};

}  // namespace

namespace {

std::string aggregates_text(const RecordTable& rows, std::optional<int64_t> max_entities) {
  static const Regex entity_re(R"([A-Za-z_]+\s+(?:to\s+)?([\w\[\] .'-]{2,40}))");
  const std::vector<const RecordRow*> events = record_rows(rows, false);
  if (events.size() < kMinEvents) return {};

  // memo keys view the rows' own text and point into actions_seen. A deque keeps those pointers
  // and the word views valid as it grows, and owned does the same for the fallback words.
  std::unordered_map<std::string_view, Action*> memo;
  std::deque<Action> actions_seen;
  std::deque<std::string> owned;  // words of events without an action text
  OrderedTally<int64_t> actions;
  OrderedTally<std::vector<std::pair<const RecordRow*, std::string_view>>>
      entities;  // (event, word)
  int64_t ok_count = 0;
  int64_t failed_count = 0;
  for (const RecordRow* r : events) {
    // The first non-empty of command, tool and kind is taken before stripping. So a command of
    // only spaces gives an empty text rather than falling back to the tool.
    std::string_view action_text = !r->cmd.empty() ? r->cmd : !r->tool.empty() ? r->tool : r->ev;
    action_text = text::strip(action_text);
    std::string_view word;
    size_t word_slot;
    Action* action = nullptr;
    if (!action_text.empty()) {
      auto it = memo.find(action_text);
      if (it == memo.end()) {
        Action a;
        a.word = std::string(text::cp_head(text::split(action_text, 1).front(), 24));
        // For example "edit to config.yaml" yields the word "edit" and the entity "config.yaml",
        // because the optional "to" is consumed before the captured name.
        if (std::optional<Match> m = entity_re.match(action_text))
          a.entity = std::string(text::strip(m->group(1)));
        Action& stored = actions_seen.emplace_back(std::move(a));
        stored.word_slot = actions.slot(stored.word);
        it = memo.emplace(action_text, &stored).first;
      }
      action = it->second;
      word = action->word;
      word_slot = action->word_slot;
    } else {
      // With no action text the word is the event kind, or "?" when that too is empty. owned keeps
      // the string alive for the views held in both tallies.
      word = owned.emplace_back(r->ev.empty() ? std::string_view("?") : r->ev);
      word_slot = actions.slot(word);
    }
    ++actions.items[word_slot].second;

    // An event whose ok is neither true nor false adds to neither count.
    if (r->ok_true()) ++ok_count;
    if (r->ok_false()) ++failed_count;

    size_t entity_slot = kNoSlot;
    // A path takes precedence over the entity parsed from the action text.
    if (!r->path.empty()) {
      entity_slot = entities.slot(r->path);
    } else if (action && !action->entity.empty()) {
      if (action->entity_slot == kNoSlot) action->entity_slot = entities.slot(action->entity);
      entity_slot = action->entity_slot;
    }
    if (entity_slot != kNoSlot) entities.items[entity_slot].second.emplace_back(r, word);
  }

  std::string out =
      "## Record aggregates (mechanical tallies over the ENTIRE record — for how-many/how-often "
      "questions TRUST THESE COUNTS over any excerpt):";
  auto& acts = actions.items;
  // Stable sorts keep first-occurrence order among equal counts. They are safe here only because
  // no slot is taken after this point.
  std::stable_sort(acts.begin(), acts.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  out += "\n· actions by type: ";
  for (size_t i = 0; i < acts.size() && i < kActionsShown; ++i) {
    if (i) out += ", ";
    out += acts[i].first;
    out += " (" + std::to_string(acts[i].second) + " times)";
  }
  if (ok_count || failed_count) {
    out += "\n· recorded outcomes: " + std::to_string(ok_count) + " ok, " +
           std::to_string(failed_count) + " failed";
  }
  auto& ents = entities.items;
  std::stable_sort(ents.begin(), ents.end(),
                   [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
  size_t shown = ents.size();
  if (max_entities) {
    const int64_t n = static_cast<int64_t>(ents.size());
    // A negative cap drops that many entities from the end: with 10 entities, -3 shows 7 and -15
    // shows none.
    int64_t m =
        *max_entities >= 0 ? std::min(*max_entities, n) : std::max<int64_t>(0, n + *max_entities);
    shown = static_cast<size_t>(m);
  }
  for (size_t i = 0; i < shown; ++i) {
    const auto& [name, hits] = ents[i];
    out += "\n· ";
    out += name;
    out += " — " + std::to_string(hits.size()) + " interactions (";
    for (size_t j = 0; j < hits.size() && j < kStepsShown; ++j) {
      if (j) out += ", ";
      out += "step " + step_text(*hits[j].first) + ": ";
      out += hits[j].second;
    }
    // The total counts every hit, even when only the first 12 steps are listed. For example, 15
    // hits print 12 steps followed by "… +3 more".
    if (hits.size() > kStepsShown)
      out += " … +" + std::to_string(hits.size() - kStepsShown) + " more";
    out += ")";
  }
  return out;
}

}  // namespace

std::string activity_aggregates(std::string_view mem_dir, std::optional<int64_t> max_entities) {
  const std::shared_ptr<const RecordTable> rows = record_table(mem_dir);
  // The key names this view and its cap. The lambda builds the text from the same table that was
  // fetched here.
  return table_text(rows, "aggregates|" + count_key(max_entities),
                    [&] { return aggregates_text(*rows, max_entities); });
}

}  // namespace ostrel::eventbook
