// Entry: an entry held as its JSON text, its tree made for the callers that ask.
#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "stores/entrylog.hpp"

namespace ostrel::entrylog {
namespace {

const std::string& empty_string() {
  static const std::string empty;
  return empty;
}

}  // namespace

std::shared_ptr<Entry> Entry::make() {
  // One block for the entry and its counts: a store makes one or two per entry.
  struct Made : Entry {};
  return std::make_shared<Made>();
}

EntryPtr Entry::from_line(std::string_view text, const Json& tree,
                          std::shared_ptr<const void> owner) {
  std::shared_ptr<Entry> e = make();
  if (!owner) {
    auto copy = std::make_shared<const std::string>(text);
    text = *copy;
    owner = std::move(copy);
  }
  e->text_ = text;
  e->text_owner_ = std::move(owner);
  e->learn(tree);
  return e;
}

EntryPtr Entry::from_json(Json tree) {
  std::shared_ptr<Entry> e = make();
  e->learn(tree);
  e->tree_.store(new Json(std::move(tree)), std::memory_order_relaxed);
  return e;
}

EntryPtr Entry::marked(EntryPtr base, std::shared_ptr<const Marks> marks) {
  std::shared_ptr<Entry> e = make();
  // The marks are strings: the id is base's (id() reads it there), and only "valid_to"
  // decides current(), as in base.
  e->current_ = base->current_;
  e->base_ = std::move(base);
  e->marks_ = std::move(marks);
  e->marking_ = true;
  return e;
}

EntryPtr Entry::changed(EntryPtr base, std::shared_ptr<const Changes> changes, bool current) {
  std::shared_ptr<Entry> e = make();
  e->id_ = base->id();
  const bool remarks = std::any_of(changes->begin(), changes->end(), [](const Change& c) {
    return c.key == "_scope" || c.key == "_dir" || c.key == "id";
  });
  e->marks_ = base->marks_;
  e->base_ = std::move(base);
  e->changes_ = std::move(changes);
  if (remarks) {  // rare: a flag record set one of them
    e->marks_.reset();
    e->learn(e->to_json());
  }
  e->current_ = current;
  return e;
}

Entry::Changes Entry::compacted(const Changes& changes) {
  // Whatever came before a key's last erasure is gone with it, and after it the first
  // assignment places the key (later ones only replace its value).
  struct Fate {
    size_t last_erase = SIZE_MAX, first_set = SIZE_MAX, last_set = SIZE_MAX;
  };
  std::unordered_map<std::string_view, Fate> fate;
  for (size_t i = 0; i < changes.size(); ++i) {
    Fate& f = fate[changes[i].key];
    if (!changes[i].value) {
      f = Fate{i, SIZE_MAX, SIZE_MAX};
    } else {
      if (f.first_set == SIZE_MAX) f.first_set = i;
      f.last_set = i;
    }
  }
  Changes out;
  for (size_t i = 0; i < changes.size(); ++i) {
    const Fate& f = fate[changes[i].key];
    if (i == f.last_erase) out.push_back(changes[i]);
    if (i == f.first_set) out.push_back({changes[i].key, changes[f.last_set].value});
  }
  return out;
}

Entry::~Entry() { delete tree_.load(std::memory_order_relaxed); }

void Entry::learn(const Json& tree) {
  current_ = is_current(tree);
  if (!tree.is_object()) return;
  id_ = json::get_str(tree, "id");
  const Json* scope = json::find(tree, "_scope");
  const Json* dir = json::find(tree, "_dir");
  if ((scope && scope->is_string()) || (dir && dir->is_string()))
    marks_ = std::make_shared<const Marks>(
        Marks{json::get_str(tree, "_scope"), json::get_str(tree, "_dir")});
}

const std::string& Entry::scope() const { return marks_ ? marks_->scope : empty_string(); }
const std::string& Entry::dir() const { return marks_ ? marks_->dir : empty_string(); }

Json Entry::to_json() const {
  if (const Json* t = tree_.load(std::memory_order_acquire)) return *t;
  if (base_) {
    Json tree = base_->to_json();
    if (changes_) {
      for (const Change& c : *changes_) {
        if (c.value) {
          tree[c.key] = *c.value;
        } else {
          tree.erase(c.key);
        }
      }
    }
    if (marking_) {
      tree["_scope"] = marks_->scope;
      tree["_dir"] = marks_->dir;
    }
    return tree;
  }
  // The text was read as a JSON object before (or written from one): it reads again.
  return *json::loads_line(text_);
}

Json Entry::members(std::span<const std::string_view> keys) const {
  auto wanted = [&](std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  Json out = Json::object();
  if (const Json* t = tree_.load(std::memory_order_acquire)) {
    if (!t->is_object()) return out;
    for (auto it = t->begin(); it != t->end(); ++it) {
      if (wanted(it.key())) out[it.key()] = *it;
    }
    return out;
  }
  if (base_) {
    out = base_->members(keys);
    if (changes_) {
      for (const Change& c : *changes_) {
        if (!wanted(c.key)) continue;
        if (c.value) {
          out[c.key] = *c.value;
        } else {
          out.erase(c.key);
        }
      }
    }
    if (marking_) {
      if (wanted("_scope")) out["_scope"] = marks_->scope;
      if (wanted("_dir")) out["_dir"] = marks_->dir;
    }
    return out;
  }
  return json::loads_members(text_, keys).value_or(std::move(out));
}

const Json& Entry::json() const {
  if (const Json* t = tree_.load(std::memory_order_acquire)) return *t;
  return json::keep_once(&tree_, to_json());
}

}  // namespace ostrel::entrylog
