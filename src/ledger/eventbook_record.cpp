// Ledger records in compact form, and the arena their parse keeps their bytes in.
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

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
constexpr size_t kMaxText = std::numeric_limits<uint32_t>::max();
constexpr size_t kKeptScratch = 1u << 20;

}  // namespace

namespace detail {

namespace {

constexpr size_t kHugePage = 2u << 20;

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

Mapped::Mapped(size_t n) {
  if (n == 0) return;
  n = round_up(n, kHugePage);
  // Over-mapped by one huge page, so that the kept part starts on a huge page boundary.
  void* raw =
      ::mmap(nullptr, n + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return;
  char* const lo = static_cast<char*>(raw);
  char* const p = reinterpret_cast<char*>(round_up(reinterpret_cast<uintptr_t>(lo), kHugePage));
  if (p > lo) ::munmap(lo, static_cast<size_t>(p - lo));
  char* const tail = p + n;
  if (lo + n + kHugePage > tail) ::munmap(tail, static_cast<size_t>(lo + n + kHugePage - tail));
  ::madvise(p, n, MADV_HUGEPAGE);
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
  // Fails harmlessly on kernels without it: the pages then fault one by one.
  ::madvise(p, n, MADV_POPULATE_WRITE);
  p_ = p;
  n_ = n;
}

Mapped& Mapped::operator=(Mapped&& o) noexcept {
  if (this != &o) {
    if (p_) ::munmap(p_, n_);
    p_ = std::exchange(o.p_, nullptr);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

Mapped::~Mapped() {
  if (p_) ::munmap(p_, n_);
}

char* Arena::bytes(size_t n, size_t align) {
  if (n == 0) n = 1;
  if (n > kOwnChunk) {
    // Kept apart from the current chunk, whose free room stays in use.
    chunks_.emplace_back(new char[n]);
    return chunks_.back().get();
  }
  const auto at = reinterpret_cast<uintptr_t>(cur_);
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

// A member of a line read by the quick reader: a string's text, or a scalar value.
struct Pending {
  std::string_view name;
  std::string_view text;  // into the line or the decode buffer
  Json value;
  bool is_string = false;
};

namespace {

// The number of a key in store (a Key, or kKnownKeys + its index among the other
// names); nullopt when the store holds all the names it can.
std::optional<uint16_t> key_id(std::string_view name, RecordStore* store) {
  auto known = std::find(kKeyNames.begin(), kKeyNames.end(), name);
  if (known != kKeyNames.end()) return static_cast<uint16_t>(known - kKeyNames.begin());
  auto [it, added] = store->name_ids.try_emplace(std::string(name), store->names.size());
  if (added) {
    if (store->names.size() >= kMaxNames) {
      store->name_ids.erase(it);
      return std::nullopt;
    }
    store->names.emplace_back(name);
  }
  return static_cast<uint16_t>(Record::kKnownKeys + it->second);
}

// The quick reader of the lines the ledger's writers write: one object whose values are
// strings without \u escapes, true, false, null or integers of up to 18 digits, and
// whose keys are distinct and plain. It takes a line only when json::loads would read
// it to the same members; anything else is left to json::loads (false).
class QuickLine {
 public:
  QuickLine(std::string_view line, std::vector<Pending>* out, std::string* decoded)
      : p_(line.data()), end_(line.data() + line.size()), out_(out), decoded_(decoded) {}

  bool read() {
    out_->clear();
    decoded_->clear();
    decoded_->reserve(static_cast<size_t>(end_ - p_));  // views into it must not move
    skip_ws();
    if (p_ >= end_ || *p_ != '{') return false;
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == '}') return false;  // no tid: left to the general reader
    while (true) {
      if (out_->size() >= kMaxMembers) return false;
      Pending& m = out_->emplace_back();
      if (!plain_key(&m.name)) return false;
      for (size_t i = 0; i + 1 < out_->size(); ++i)
        if ((*out_)[i].name == m.name) return false;  // a repeated key
      skip_ws();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      skip_ws();
      if (!value(&m)) return false;
      skip_ws();
      if (p_ >= end_) return false;
      if (*p_ == '}') break;
      if (*p_ != ',') return false;
      ++p_;
      skip_ws();
    }
    ++p_;
    skip_ws();
    return p_ == end_;
  }

 private:
  static constexpr size_t kMaxMembers = 32;

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A key without escapes.
  bool plain_key(std::string_view* out) {
    if (p_ >= end_ || *p_ != '"') return false;
    const char* start = ++p_;
    while (p_ < end_ && *p_ != '"') {
      if (*p_ == '\\' || static_cast<unsigned char>(*p_) < 0x20) return false;
      ++p_;
    }
    if (p_ >= end_) return false;
    *out = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    return true;
  }

  bool string(std::string_view* out) {
    const char* start = ++p_;
    const char* q = start;
    while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
    if (q < end_ && *q == '"') {
      *out = std::string_view(start, static_cast<size_t>(q - start));
      p_ = q + 1;
      return true;
    }
    // Escapes: decoded into the buffer (never longer than the raw text).
    const size_t at = decoded_->size();
    decoded_->append(start, q);
    while (true) {
      if (q >= end_ || static_cast<unsigned char>(*q) < 0x20) return false;
      if (*q == '"') break;
      if (*q != '\\') {
        decoded_->push_back(*q++);
        continue;
      }
      if (end_ - q < 2) return false;
      char c;
      switch (q[1]) {
        case '"':
          c = '"';
          break;
        case '\\':
          c = '\\';
          break;
        case '/':
          c = '/';
          break;
        case 'b':
          c = '\b';
          break;
        case 'f':
          c = '\f';
          break;
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        default:
          return false;  // \u and bad escapes
      }
      decoded_->push_back(c);
      q += 2;
    }
    *out = std::string_view(*decoded_).substr(at);
    p_ = q + 1;
    return true;
  }

  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0)
      return false;
    p_ += w.size();
    return true;
  }

  bool value(Pending* m) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '"':
        m->is_string = true;
        return string(&m->text);
      case 't':
        m->value = true;
        return word("true");
      case 'f':
        m->value = false;
        return word("false");
      case 'n':
        m->value = nullptr;
        return word("null");
      default:
        return integer(m);
    }
  }

  bool integer(Pending* m) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const size_t n = static_cast<size_t>(p_ - digits);
    if (n == 0 || n > 18 || (n > 1 && *digits == '0')) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    int64_t v = 0;
    for (const char* d = digits; d < p_; ++d) v = v * 10 + (*d - '0');
    m->value = *start == '-' ? -v : v;
    return true;
  }

  const char* p_;
  const char* end_;
  std::vector<Pending>* out_;
  std::string* decoded_;
};

std::vector<uint16_t>& thread_keys() {
  thread_local std::vector<uint16_t> keys;
  return keys;
}

// The value of a member that is true, false or null, shared by every record: most
// records hold such an "ok".
const Json* shared_scalar(const Json& v) {
  static const Json kTrue(true), kFalse(false), kNull(nullptr);
  if (v.is_null()) return &kNull;
  if (v.is_boolean()) return v.get<bool>() ? &kTrue : &kFalse;
  return nullptr;
}

bool truthy_tid(const Pending& m) { return m.is_string ? !m.text.empty() : json::truthy(m.value); }

}  // namespace

bool RecordBuilder::fill(Record* rec, std::vector<Pending>& members, RecordStore* store) {
  std::vector<uint16_t>& keys = thread_keys();
  keys.resize(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    std::optional<uint16_t> k = key_id(members[i].name, store);
    if (!k) return false;
    keys[i] = *k;
  }
  // The values go right after the members: a text's bytes, else the value's address.
  auto is_text = [](const Pending& p, uint16_t key) {
    return p.is_string && is_text_key(key) && p.text.size() <= kMaxText;
  };
  size_t data_bytes = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    data_bytes += is_text(members[i], keys[i]) ? members[i].text.size() : sizeof(const Json*);
  }
  auto* out = store->arena.alloc<Record::Member>(members.size(), data_bytes);
  char* data = reinterpret_cast<char*>(out + members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    Pending& p = members[i];
    Record::Member m;
    m.key = keys[i];
    if (is_text(p, m.key)) {
      if (!p.text.empty()) std::memcpy(data, p.text.data(), p.text.size());
      m.size = static_cast<uint32_t>(p.text.size());
      m.is_text = true;
    } else {
      const Json* v = p.is_string ? nullptr : shared_scalar(p.value);
      if (!v) {
        v = &store->values.emplace_back(p.is_string ? Json(std::string(p.text))
                                                    : std::move(p.value));
      }
      std::memcpy(data, &v, sizeof v);
      m.size = sizeof v;
    }
    data += m.size;
    out[i] = m;
  }
  rec->members_ = out;
  rec->count_ = static_cast<uint32_t>(members.size());
  rec->names_ = &store->names;
  return true;
}

bool RecordBuilder::read_line(Record* rec, std::string_view line, RecordStore* store) {
  thread_local std::vector<Pending> members;
  thread_local std::string decoded;
  bool quick = QuickLine(line, &members, &decoded).read();
  bool read = false;
  if (quick) {
    auto tid = std::find_if(members.begin(), members.end(),
                            [](const Pending& m) { return m.name == "tid"; });
    read = tid != members.end() && truthy_tid(*tid) && fill(rec, members, store);
    // A tid that is not set ends the line; only a full key table sends it on.
    quick = read || tid == members.end() || !truthy_tid(*tid);
  }
  // The buffer of one long line is not kept for the life of the thread.
  if (decoded.capacity() > kKeptScratch) std::string().swap(decoded);
  return quick ? read : read_tree(rec, line, store);
}

bool RecordBuilder::read_tree(Record* rec, std::string_view line, RecordStore* store) {
  // The tree lives only while its record is taken apart: its memory is reused for the
  // next line instead of being touched afresh.
  std::optional<Json> obj = json::loads_line(line);
  if (!obj || !obj->is_object()) return false;
  const Json* tid = json::find(*obj, "tid");
  if (!tid || !json::truthy(*tid)) return false;
  std::vector<Pending> members;
  for (auto& [k, v] : obj->get_ref<Json::object_t&>()) {
    Pending& p = members.emplace_back();
    p.name = k;
    if (v.is_string()) {
      p.is_string = true;
      p.text = v.get_ref<const std::string&>();
    } else {
      p.value = std::move(v);
    }
  }
  if (fill(rec, members, store)) return true;
  // A parse with this many distinct keys is no ledger's; keep the record whole.
  for (size_t i = 0; i < members.size(); ++i) {
    if (!members[i].is_string)
      (obj->get_ref<Json::object_t&>().begin() + static_cast<std::ptrdiff_t>(i))->second =
          std::move(members[i].value);
  }
  obj->get_ref<Json::object_t&>().reserve(members.size() + 1);  // room for "step"
  rec->tree_.store(new Json(std::move(*obj)), std::memory_order_relaxed);
  return true;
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

namespace {

template <class M>
const char* values_of(const M* members, uint32_t count) {
  return reinterpret_cast<const char*>(members + count);
}

// The address of a non-text value, stored unaligned among the texts.
const Json* json_at(const char* data) {
  const Json* v;
  std::memcpy(&v, data, sizeof v);
  return v;
}

}  // namespace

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
  const char* data = values_of(members_, count_);
  for (uint32_t i = 0; i < count_; data += members_[i++].size) {
    const Member& m = members_[i];
    if (m.key != key) continue;
    f.found = true;
    if (m.is_text) {
      f.text = std::string_view(data, m.size);
    } else {
      f.json = json_at(data);
    }
    break;
  }
  return f;
}

void Record::fields(Fields* out) const {
  out->fill(Field{});
  if (!members_) {
    for (uint16_t k = 0; k < kKnownKeys; ++k) (*out)[k] = field(static_cast<Key>(k));
    return;
  }
  const char* data = values_of(members_, count_);
  for (uint32_t i = 0; i < count_; data += members_[i++].size) {
    const Member& m = members_[i];
    if (m.key >= kKnownKeys) continue;
    Field& f = (*out)[m.key];
    f.found = true;
    if (m.is_text) {
      f.text = std::string_view(data, m.size);
    } else {
      f.json = json_at(data);
    }
  }
  if (!step_.is_null()) (*out)[kStep] = Field{&step_, {}, true};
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
  const char* data = values_of(members_, count_);
  for (uint32_t i = 0; i < count_; data += members_[i++].size) {
    const Member& m = members_[i];
    std::string name(m.key < kKnownKeys ? kKeyNames[m.key] : (*names_)[m.key - kKnownKeys]);
    if (m.key == kStep) has_step = true;
    if (m.is_text) {
      members.emplace_back(std::move(name), std::string(data, m.size));
    } else if (m.key == kStep && !step_.is_null()) {
      members.emplace_back(std::move(name), step_);
    } else {
      members.emplace_back(std::move(name), *json_at(data));
    }
  }
  if (!has_step && !step_.is_null()) members.emplace_back("step", step_);
  return out;
}

const Json& Record::json() const {
  if (const Json* t = tree_.load(std::memory_order_acquire)) return *t;
  return json::keep_once(&tree_, to_json());
}

}  // namespace ostrel::eventbook
