// Ledger records in compact form, and the arena their parse keeps their bytes in.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "core/json.hpp"
#include "ledger/eventbook.hpp"
#include "ledger/eventbook_internal.hpp"

namespace ostrel::eventbook {

namespace {

constexpr std::array<std::string_view, Record::kKnownKeys> kKeyNames = {
    "ev",  "at",  "tool",   "ok",       "tid",  "path",   "cmd",
    "old", "new", "symbol", "scaffold", "step", "result", "obs"};

// Keys whose string values are kept as bytes; ok, scaffold and step stay JSON values,
// as the views compare them as such.
bool is_text_key(uint16_t key) {
  return key < Record::kKnownKeys && key != Record::kOk && key != Record::kScaffold &&
         key != Record::kStep;
}

constexpr size_t kChunk = 64 << 10;
// Past this size a string gets a chunk of its own, so chunks are never mostly wasted.
constexpr size_t kOwnChunk = 16 << 10;
// Keys past this many other keys in one parse keep their record as a JSON tree.
constexpr size_t kMaxNames = std::numeric_limits<uint16_t>::max() - Record::kKnownKeys;

}  // namespace

namespace detail {

char* Arena::bytes(size_t n, size_t align) {
  if (n == 0) n = 1;
  if (n > kOwnChunk) {
    // Kept before the current chunk, whose free room stays in use.
    chunks_.emplace_back(new char[n]);
    return chunks_.back().get();
  }
  auto at = reinterpret_cast<uintptr_t>(cur_);
  const uintptr_t aligned = (at + align - 1) & ~(uintptr_t{align} - 1);
  if (!cur_ || aligned + n > reinterpret_cast<uintptr_t>(end_)) {
    chunks_.emplace_back(new char[kChunk]);
    cur_ = chunks_.back().get();
    end_ = cur_ + kChunk;
    return bytes(n, align);
  }
  cur_ = reinterpret_cast<char*>(aligned + n);
  return reinterpret_cast<char*>(aligned);
}

std::string_view Arena::copy(std::string_view s) {
  if (s.empty()) return {};
  char* p = bytes(s.size(), 1);
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

void RecordBuilder::build(Record* rec, Json&& obj, RecordStore* store) {
  auto& members = obj.get_ref<Json::object_t&>();
  std::vector<uint16_t> keys(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string& k = (members.begin() + static_cast<std::ptrdiff_t>(i))->first;
    auto known = std::find(kKeyNames.begin(), kKeyNames.end(), k);
    if (known != kKeyNames.end()) {
      keys[i] = static_cast<uint16_t>(known - kKeyNames.begin());
      continue;
    }
    auto [it, added] = store->name_ids.try_emplace(k, store->names.size());
    if (added) {
      if (store->names.size() >= kMaxNames) {
        // A parse with this many distinct keys is no ledger's; keep the record whole.
        store->name_ids.erase(it);
        members.reserve(members.size() + 1);  // room for "step"
        rec->tree_.store(new Json(std::move(obj)), std::memory_order_relaxed);
        return;
      }
      store->names.push_back(k);
    }
    keys[i] = static_cast<uint16_t>(Record::kKnownKeys + it->second);
  }
  auto* out = store->arena.alloc<Record::Member>(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    Json& v = (members.begin() + static_cast<std::ptrdiff_t>(i))->second;
    Record::Member m;
    m.key = keys[i];
    if (v.is_string() && is_text_key(m.key) &&
        v.get_ref<const std::string&>().size() <= std::numeric_limits<uint32_t>::max()) {
      const std::string_view s = store->arena.copy(v.get_ref<const std::string&>());
      m.text = s.data();
      m.size = static_cast<uint32_t>(s.size());
      m.is_text = true;
    } else {
      m.json = &store->values.emplace_back(std::move(v));
    }
    out[i] = m;
  }
  rec->members_ = out;
  rec->count_ = static_cast<uint32_t>(members.size());
  rec->names_ = &store->names;
}

bool RecordBuilder::has_step(const Record& rec) {
  const Record::Field f = rec.field(Record::kStep);
  return f.found && !(f.json && f.json->is_null());
}

void RecordBuilder::set_step(Record* rec, int64_t step) {
  if (rec->members_ || !rec->tree_.load(std::memory_order_relaxed)) {
    rec->step_ = step;
    return;
  }
  // A record kept whole: room for "step" was reserved.
  auto& members = rec->tree_.load(std::memory_order_relaxed)->get_ref<Json::object_t&>();
  auto it = std::find_if(members.begin(), members.end(),
                         [](const auto& kv) { return kv.first == "step"; });
  if (it != members.end()) {
    it->second = step;
  } else {
    members.emplace_back("step", step);
  }
}

}  // namespace detail

Record::Record(Record&& o) noexcept
    : members_(o.members_),
      count_(o.count_),
      names_(o.names_),
      step_(std::move(o.step_)),
      tree_(o.tree_.exchange(nullptr)) {}

Record::~Record() { delete tree_.load(std::memory_order_acquire); }

Record::Field Record::field(Key key) const {
  Field f;
  if (!members_) {
    const Json* tree = tree_.load(std::memory_order_acquire);
    const Json* v = tree ? json::find(*tree, kKeyNames[key]) : nullptr;
    if (!v) return f;
    f.found = true;
    if (v->is_string() && is_text_key(key)) {
      f.text = v->get_ref<const std::string&>();
    } else {
      f.json = v;
    }
    return f;
  }
  if (key == kStep && !step_.is_null()) {
    f.found = true;
    f.json = &step_;
    return f;
  }
  for (uint32_t i = 0; i < count_; ++i) {
    const Member& m = members_[i];
    if (m.key != key) continue;
    f.found = true;
    if (m.is_text) {
      f.text = std::string_view(m.text, m.size);
    } else {
      f.json = m.json;
    }
    break;
  }
  return f;
}

Json Record::to_json() const {
  if (!members_) {
    const Json* tree = tree_.load(std::memory_order_acquire);
    return tree ? *tree : Json::object();
  }
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(count_ + 1);
  bool has_step = false;
  for (uint32_t i = 0; i < count_; ++i) {
    const Member& m = members_[i];
    std::string name(m.key < kKnownKeys ? kKeyNames[m.key] : (*names_)[m.key - kKnownKeys]);
    if (m.key == kStep) has_step = true;
    if (m.is_text) {
      members.emplace_back(std::move(name), std::string(m.text, m.size));
    } else if (m.key == kStep && !step_.is_null()) {
      members.emplace_back(std::move(name), step_);
    } else {
      members.emplace_back(std::move(name), *m.json);
    }
  }
  if (!has_step && !step_.is_null()) members.emplace_back("step", step_);
  return out;
}

const Json& Record::json() const {
  if (const Json* t = tree_.load(std::memory_order_acquire)) return *t;
  auto* made = new Json(to_json());
  Json* expected = nullptr;
  if (!tree_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    delete made;  // another thread made it first
    return *expected;
  }
  return *made;
}

}  // namespace ostrel::eventbook
