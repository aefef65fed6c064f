// Activity aggregates: exact tallies of actions, outcomes and touched entities.
#include <algorithm>
#include <unordered_map>

#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "ledger/queries.hpp"

namespace ostrel::eventbook {

namespace {

constexpr size_t kMinEvents = 8;
constexpr size_t kActionsShown = 14;
constexpr size_t kStepsShown = 12;

// Keys in first-occurrence order with their values.
template <typename V>
struct OrderedTally {
  std::vector<std::pair<std::string, V>> items;
  std::unordered_map<std::string, size_t> index;
  V& at(const std::string& key) {
    auto [it, fresh] = index.try_emplace(key, items.size());
    if (fresh) items.emplace_back(key, V{});
    return items[it->second].second;
  }
};

}  // namespace

std::string activity_aggregates(std::string_view mem_dir, std::optional<int64_t> max_entities) {
  static const Regex entity_re(R"([A-Za-z_]+\s+(?:to\s+)?([\w\[\] .'-]{2,40}))");
  QueryResult q = whole_record(mem_dir, false);
  if (q.events.size() < kMinEvents) return {};

  OrderedTally<int64_t> actions;
  OrderedTally<std::vector<std::pair<std::string, std::string>>> entities;  // (step, word)
  int64_t ok_count = 0;
  int64_t failed_count = 0;
  for (const Json* ep : q.events) {
    const Json& e = *ep;
    std::string action_text;
    for (std::string_view key : {"cmd", "tool", "ev"}) {
      action_text = field_text(e, key);
      if (!action_text.empty()) break;
    }
    action_text = std::string(text::strip(action_text));
    std::string word;
    if (!action_text.empty()) {
      std::vector<std::string> parts = text::split(action_text, 1);
      word = std::string(text::cp_head(parts.front(), 24));
    } else {
      word = field_text(e, "ev");
      if (word.empty()) word = "?";
    }
    ++actions.at(word);

    const Json* ok = json::find(e, "ok");
    if (ok && ok->is_boolean()) ++(ok->get<bool>() ? ok_count : failed_count);

    std::string entity = field_text(e, "path");
    if (entity.empty() && !action_text.empty()) {
      if (std::optional<Match> m = entity_re.match(action_text))
        entity = std::string(text::strip(m->group(1)));
    }
    if (!entity.empty()) entities.at(entity).emplace_back(step_text(e), word);
  }

  std::string out =
      "## Record aggregates (mechanical tallies over the ENTIRE record — for how-many/how-often "
      "questions TRUST THESE COUNTS over any excerpt):";
  auto& acts = actions.items;
  std::stable_sort(acts.begin(), acts.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  out += "\n· actions by type: ";
  for (size_t i = 0; i < acts.size() && i < kActionsShown; ++i) {
    if (i) out += ", ";
    out += acts[i].first + " (" + std::to_string(acts[i].second) + " times)";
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
    int64_t m = *max_entities >= 0 ? std::min(*max_entities, n) : std::max<int64_t>(0, n + *max_entities);
    shown = static_cast<size_t>(m);
  }
  for (size_t i = 0; i < shown; ++i) {
    const auto& [name, hits] = ents[i];
    out += "\n· " + name + " — " + std::to_string(hits.size()) + " interactions (";
    for (size_t j = 0; j < hits.size() && j < kStepsShown; ++j) {
      if (j) out += ", ";
      out += "step " + hits[j].first + ": " + hits[j].second;
    }
    if (hits.size() > kStepsShown) out += " … +" + std::to_string(hits.size() - kStepsShown) + " more";
    out += ")";
  }
  return out;
}

}  // namespace ostrel::eventbook
