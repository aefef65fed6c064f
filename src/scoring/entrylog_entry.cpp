// Entry: an entry held as its JSON text, its tree made for the callers that ask.
#include "core/text.hpp"
#include "scoring/entrylog.hpp"

namespace ostrel::entrylog {
namespace {

// True when json::dumps of v reads back to v: every string and key is UTF-8 (dumps
// writes U+FFFD for a byte that is not, where loads keeps the byte).
bool dumps_reads_back(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return text::is_valid_utf8(v.get_ref<const std::string&>());
    case Json::value_t::array:
      for (const Json& x : v)
        if (!dumps_reads_back(x)) return false;
      return true;
    case Json::value_t::object:
      for (const auto& [k, x] : v.get_ref<const Json::object_t&>())
        if (!text::is_valid_utf8(k) || !dumps_reads_back(x)) return false;
      return true;
    default:
      return true;
  }
}

const std::string& empty_string() {
  static const std::string empty;
  return empty;
}

}  // namespace

EntryPtr Entry::from_line(std::string_view text, const Json& tree) {
  std::shared_ptr<Entry> e(new Entry());
  e->text_.assign(text);
  e->learn(tree);
  return e;
}

EntryPtr Entry::from_json(Json tree, bool keep_tree) {
  std::shared_ptr<Entry> e(new Entry());
  e->learn(tree);
  if (!keep_tree && dumps_reads_back(tree)) {
    e->text_ = json::dumps(tree);
  } else {
    e->tree_.store(new Json(std::move(tree)), std::memory_order_relaxed);
  }
  return e;
}

EntryPtr Entry::marked(EntryPtr base, std::shared_ptr<const Marks> marks) {
  std::shared_ptr<Entry> e(new Entry());
  e->id_ = base->id_;
  // The marks are strings, so only "valid_to" decides, as in base.
  e->current_ = base->current_;
  e->base_ = std::move(base);
  e->marks_ = std::move(marks);
  return e;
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
    tree["_scope"] = marks_->scope;
    tree["_dir"] = marks_->dir;
    return tree;
  }
  // The text was read as a JSON object before (or written from one): it reads again.
  return *json::loads_line(text_);
}

const Json& Entry::json() const {
  if (const Json* t = tree_.load(std::memory_order_acquire)) return *t;
  auto* made = new Json(to_json());
  Json* expected = nullptr;
  if (!tree_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    delete made;  // another thread made it first
    return *expected;
  }
  return *made;
}

}  // namespace ostrel::entrylog
