// Pairing off undone edits. A large group finds an edit's possible partners through an
// index instead of comparing it with every later member; the index must stay selective
// for ordinary code, where every short piece of text turns up in most edits, so a needle
// that reaches one is looked up by the long pieces that start its words.
#include "ledger/revert_pairing.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace ostrel::eventbook::detail {
namespace {

constexpr size_t kRevertTextCap = 400;

// Groups with more new members than this use the index.
constexpr size_t kIndexedPairing = 64;

// A key is the hash of a piece of `piece` bytes. Short levels key the piece at every
// byte; long ones only the pieces starting a word (a word byte after a non-word byte),
// which stay selective where every short piece is common and cost a key a word. A word
// start inside a needle is one in any text holding the needle, the byte before it being
// the needle's own, so every key of a needle is a key of every text that holds it.
enum class Keyed { kEveryByte, kWordStarts };
struct Level {
  size_t piece;
  Keyed keyed;
  // Code starts a word every four or five bytes.
  size_t bytes_per_key() const { return keyed == Keyed::kWordStarts ? 4 : 1; }
};
constexpr Level kLevels[] = {
    {3, Keyed::kEveryByte}, {8, Keyed::kEveryByte}, {20, Keyed::kWordStarts}};
constexpr size_t kLevelCount = std::size(kLevels);

// What pairing costs is counted in units of about a comparison of a needle with a text
// no longer than it. A comparison tries each place the needle may start at, and in code
// its first byte turns up all over the text: it costs a unit more for this many bytes
// the text is longer than the needle.
constexpr size_t kSlackPerUnit = 16;
// Units a key of the index costs to build: where the texts are as long as the needles
// (identical texts), building a level costs more than the comparisons it saves.
constexpr size_t kUnitsPerKey = 2;
// Bytes of the needles read in a unit, as their levels are found: the index is not
// consulted before the scans have cost as much as reading every needle once, so a group
// whose partners sit close together costs no more than its scan. Where most scans find
// no partner (ordinary code, whose edits are seldom undone) each has compared the rest of
// the group, and the index is consulted at once.
constexpr size_t kBytesPerUnit = 8;

// A partner list this short is scanned without consulting the other side's index.
constexpr ptrdiff_t kSelective = 16;

// Keys in a bucket of an index, on average.
constexpr size_t kKeysPerBucket = 4;

// A partner must be listed under every key of both needles: the shortest lists of this
// many keys are intersected, since in ordinary code each key alone lists much of the
// group.
constexpr size_t kIntersected = 4;

// Keys of a needle looked up at most.
constexpr size_t kLookedUp = 8;

// Holdings a walk of partner lists may look at for each member it passes, beyond a few
// free ones, before it gives way to the plain scan.
constexpr size_t kWalkedPerMember = 4;
constexpr size_t kWalkedFree = 64;

// Letters, digits, '_' and the bytes of multi-byte characters.
constexpr std::array<bool, 256> kWordBytes = [] {
  std::array<bool, 256> word{};
  for (size_t c = 0; c < 256; ++c) {
    word[c] = c >= 0x80 || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
              (c >= 'A' && c <= 'Z');
  }
  return word;
}();

// Whether s has a key at lv.
bool has_keys(std::string_view s, Level lv) {
  if (s.size() < lv.piece) return false;
  if (lv.keyed == Keyed::kEveryByte) return true;
  // Without a branch on each byte but once a run of them: done at the first run holding
  // a word start (in code, the first run), a text without one read to its end.
  bool word_before = kWordBytes[static_cast<unsigned char>(s[0])];
  bool found = false;
  for (size_t p = 1; p + lv.piece <= s.size(); ++p) {
    const bool word = kWordBytes[static_cast<unsigned char>(s[p])];
    found |= word && !word_before;
    word_before = word;
    if (p % 16 == 0 && found) return true;
  }
  return found;
}

// Calls fn(p) for each word start p of s up to last_start, the starts found a batch at a
// time without a branch on each byte.
template <class Fn>
void each_word_start(std::string_view s, size_t last_start, const Fn& fn) {
  size_t starts[256];
  bool word_before = kWordBytes[static_cast<unsigned char>(s[0])];
  for (size_t from = 1; from <= last_start;) {
    const size_t to = std::min(last_start + 1, from + std::size(starts));
    size_t found = 0;
    for (size_t p = from; p < to; ++p) {
      const bool word = kWordBytes[static_cast<unsigned char>(s[p])];
      starts[found] = p;
      found += word && !word_before;
      word_before = word;
    }
    for (size_t k = 0; k < found; ++k) fn(starts[k]);
    from = to;
  }
}

uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The hash of the piece of `piece` bytes at p, read eight bytes at a time.
uint64_t piece_key(std::string_view s, size_t p, size_t piece) {
  uint64_t h = piece;
  for (size_t k = 0; k < piece; k += 8) {
    uint64_t chunk = 0;
    if (piece - k >= 8) {
      std::memcpy(&chunk, s.data() + p + k, 8);
    } else {
      for (size_t b = 0; b < piece - k; ++b) {
        chunk |= uint64_t{static_cast<unsigned char>(s[p + k + b])} << (8 * b);
      }
    }
    h = (h ^ chunk) * 0x9e3779b97f4a7c15ULL;
    h ^= h >> 29;
  }
  return mix(h);
}

// The keys a text has reported so far, by their low bits. A text of one piece repeated
// (a CJK phrase, one long word, the same line again) holds its few keys at every byte:
// reported once each, they cost the index a holding each rather than one a byte, and
// its lists name each member about once. Exact: a key is passed over only when this
// text has reported it; one that lost its slot is reported again, which does no harm.
class RecentKeys {
 public:
  RecentKeys() { slots_.fill({0, kNone}); }
  // Whether text has reported key, recording it.
  bool seen(uint64_t key, uint32_t text) {
    Slot& slot = slots_[key % kSlots];
    if (slot.text == text && slot.key == key) return true;
    slot = {key, text};
    return false;
  }

 private:
  static constexpr size_t kSlots = 256;
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Slot {
    uint64_t key;
    uint32_t text;
  };
  std::array<Slot, kSlots> slots_;
};

// Calls fn(key) for the keys of s at lv, a key s holds many times mostly reported once
// (recent: the keys text has reported).
template <class Fn>
void keys_of(std::string_view s, Level lv, uint32_t text, RecentKeys* recent, const Fn& fn) {
  if (s.size() < lv.piece) return;
  const size_t last_start = s.size() - lv.piece;
  auto key_at = [&](size_t p) {
    const uint64_t key = piece_key(s, p, lv.piece);
    if (!recent->seen(key, text)) fn(key);
  };
  if (lv.keyed == Keyed::kEveryByte) {
    for (size_t p = 0; p <= last_start; ++p) key_at(p);
    return;
  }
  each_word_start(s, last_start, key_at);
}

// Up to kLookedUp distinct keys of s at lv, spread over it. Any of a needle's keys is a
// key of every text holding the needle, so a few serve as well as all of them.
// (starts: room for the word starts.)
void sample_keys(std::string_view s, Level lv, std::vector<uint64_t>* keys,
                 std::vector<uint32_t>* starts) {
  keys->clear();
  if (s.size() < lv.piece) return;
  const size_t last_start = s.size() - lv.piece;
  size_t at[kLookedUp];
  size_t picked = 0;
  if (lv.keyed == Keyed::kEveryByte) {
    const size_t count = last_start + 1;
    picked = std::min(count, kLookedUp);
    for (size_t k = 0; k < picked; ++k) at[k] = picked == 1 ? 0 : k * last_start / (picked - 1);
  } else {
    starts->clear();
    each_word_start(s, last_start, [&](size_t p) { starts->push_back(static_cast<uint32_t>(p)); });
    const size_t step = std::max<size_t>(1, (starts->size() + kLookedUp - 1) / kLookedUp);
    for (size_t k = 0; k < starts->size() && picked < kLookedUp; k += step)
      at[picked++] = (*starts)[k];
  }
  for (size_t k = 0; k < picked; ++k) {
    const uint64_t key = piece_key(s, at[k], lv.piece);
    if (std::find(keys->begin(), keys->end(), key) == keys->end()) keys->push_back(key);
  }
}

// Which members' texts of one side hold each key, a level at a time. Each level is one
// array of (key, member) in buckets rather than a map of lists: a group's texts give
// hundreds of thousands of keys, and an allocation for each costs more than the pairing.
// A level is built only once the members compared for want of it would have paid for
// building it, so a few short needles in a large group cost a scan each and no index.
class PieceIndex {
 public:
  enum class Side { kOld, kNew };
  // A member holding a key, by the key's top 32 bits (equal keys have equal tags, and
  // half the memory counts here: building is mostly filling fresh pages).
  struct Holding {
    uint32_t tag, member;
  };
  // The holdings of one bucket from a member on: the members holding key among them.
  struct Range {
    const Holding* begin = nullptr;
    const Holding* end = nullptr;
    uint32_t tag = 0;
    ptrdiff_t size() const { return end - begin; }
  };

  PieceIndex(const std::vector<const EditTexts*>& members, size_t first_new, IndexBuild when)
      : members_(members), first_new_(first_new), eager_(when == IndexBuild::kAtOnce) {}

  // The level whose keys needle is looked up by, or kLevelCount when it is too short.
  static size_t level_for(std::string_view needle) {
    size_t level = kLevelCount;
    while (level > 0 && !has_keys(needle, kLevels[level - 1])) --level;
    return level == 0 ? kLevelCount : level - 1;
  }

  // How selective a level is: higher for longer pieces, 0 for kLevelCount.
  static size_t rank(size_t level) { return level == kLevelCount ? 0 : level + 1; }

  // The level of member j's needle on side. Finding it reads the needle, once.
  size_t needle_level(size_t j, Side side) {
    if (levels_.empty()) {
      levels_.resize(members_.size());
      for (size_t m = 0; m < members_.size(); ++m) {
        if (!members_[m]->may_be_undone) continue;
        levels_[m] = {static_cast<uint8_t>(level_for(members_[m]->n)),
                      static_cast<uint8_t>(level_for(members_[m]->o))};
      }
    }
    return levels_[j][static_cast<size_t>(side)];
  }

  // Whether the level is built, building it when its cost has been paid.
  bool ready(Side side, size_t level) {
    const size_t s = static_cast<size_t>(side);
    if (built_[s][level]) return true;
    if (!eager_) {
      if (bytes_[s] == 0) {
        for (size_t j = first_new_; j < members_.size(); ++j) bytes_[s] += text(side, j).size();
      }
      const size_t cost = bytes_[s] / kLevels[level].bytes_per_key() * kUnitsPerKey;
      // The members still wanting the level would each compare as many members as those
      // before them did on average: when that adds up to more, the level is built at
      // once. Until a needle has been seen nothing is assumed: where partners sit close
      // together a needle compares a member or two, and no index pays for itself.
      const size_t seen = needles_[s][level];
      const size_t left = wanting(side, level) - std::min(seen, wanting(side, level));
      const size_t expected = seen == 0 ? 0 : charged_[s][level] / seen * left;
      if (charged_[s][level] <= cost && expected <= cost) return false;
    }
    build(side, level);
    return true;
  }

  // Keys hashed building levels so far.
  size_t keyed() const { return keyed_; }

  // The open members whose needle on side is looked up at level.
  size_t wanting(Side side, size_t level) {
    const size_t s = static_cast<size_t>(side);
    if (!counted_) {
      counted_ = true;
      for (size_t j = 0; j < members_.size(); ++j) {
        if (!members_[j]->may_be_undone) continue;
        // The needle looked up first: the other one only when it lists many.
        const size_t n_level = needle_level(j, Side::kOld), o_level = needle_level(j, Side::kNew);
        const bool old_side = rank(n_level) >= rank(o_level);
        const size_t lv = old_side ? n_level : o_level;
        if (lv < kLevelCount) ++wanting_[old_side ? 0 : 1][lv];
      }
    }
    return wanting_[s][level];
  }

  // Units spent comparing for want of an unbuilt level.
  void charge(Side side, size_t level, size_t units) {
    charged_[static_cast<size_t>(side)][level] += units;
    ++needles_[static_cast<size_t>(side)][level];
  }

  // Adds to *found the ranges of keys of needle (the members at or after lo whose
  // text on side may hold it, ascending, among other members of each range's bucket),
  // keeping the kIntersected shortest of all the ranges found so far, shortest first.
  // REQUIRES: ready(side, level) for level == level_for(needle) < kLevelCount.
  void candidates(Side side, size_t level, std::string_view needle, size_t lo,
                  std::vector<Range>* found) {
    const Buckets& buckets = buckets_[static_cast<size_t>(side)][level];
    // Each look-up is a cache miss: a needle of many keys is looked up by some of them,
    // spread over it, and only those are hashed.
    sample_keys(needle, kLevels[level], &keys_, &starts_);
    for (size_t k = 0; k < keys_.size(); ++k) {
      if (found->size() == kIntersected && found->back().size() == 0) return;
      const uint32_t tag = static_cast<uint32_t>(keys_[k] >> 32);
      const size_t b = tag >> buckets.shift;
      const Holding* end = buckets.holdings.data() + buckets.starts[b + 1];
      const Holding* from =
          std::lower_bound(buckets.holdings.data() + buckets.starts[b], end, lo,
                           [](const Holding& h, size_t j) { return h.member < j; });
      const Range r{from, end, tag};
      if (found->size() == kIntersected && r.size() >= found->back().size()) continue;
      if (found->size() == kIntersected) found->pop_back();
      found->insert(
          std::upper_bound(found->begin(), found->end(), r,
                           [](const Range& x, const Range& y) { return x.size() < y.size(); }),
          r);
    }
  }

 private:
  // Holdings by the top bits of their keys, each bucket in member order.
  struct Buckets {
    unsigned shift = 31;           // of a tag
    std::vector<uint32_t> starts;  // bucket b holds [starts[b], starts[b + 1])
    std::vector<Holding> holdings;
  };

  std::string_view text(Side side, size_t j) const {
    return side == Side::kOld ? members_[j]->old_text : members_[j]->new_text;
  }

  // A counting sort rather than a comparison sort: building is most of the pairing's
  // cost in a large group, and most of building is touching fresh memory, so the keys
  // are gathered in one buffer kept for every level, a bucket holds a few keys, and the
  // holdings are placed back to front with the bucket ends as cursors.
  void build(Side side, size_t level) {
    const size_t s = static_cast<size_t>(side);
    built_[s][level] = true;
    found_.clear();
    found_.reserve(bytes_[s] / kLevels[level].bytes_per_key());
    RecentKeys recent;
    for (size_t j = first_new_; j < members_.size(); ++j) {
      const size_t length = text(side, j).size();
      keyed_ += length < kLevels[level].piece ? 0 : length - kLevels[level].piece + 1;
      keys_of(text(side, j), kLevels[level], static_cast<uint32_t>(j), &recent, [&](uint64_t key) {
        found_.push_back({static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(j)});
      });
    }
    Buckets& buckets = buckets_[s][level];
    unsigned bits = 1;
    while (bits < 30 && (size_t{kKeysPerBucket} << bits) < found_.size()) ++bits;
    buckets.shift = 32 - bits;
    std::vector<uint32_t>& starts = buckets.starts;
    starts.assign((size_t{1} << bits) + 1, 0);
    for (const Holding& h : found_) ++starts[(h.tag >> buckets.shift) + 1];
    for (size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    // starts[b + 1], bucket b's end, moves down to its start as its holdings are placed;
    // the last bucket's end is then put back.
    buckets.holdings.resize(found_.size());
    for (size_t k = found_.size(); k-- > 0;) {
      const Holding& h = found_[k];
      buckets.holdings[--starts[(h.tag >> buckets.shift) + 1]] = h;
    }
    std::rotate(starts.begin(), starts.begin() + 1, starts.end());
    starts.back() = static_cast<uint32_t>(found_.size());
  }

  const std::vector<const EditTexts*>& members_;
  const size_t first_new_;
  const bool eager_;
  Buckets buckets_[2][kLevelCount];
  bool built_[2][kLevelCount] = {};
  size_t charged_[2][kLevelCount] = {};
  size_t needles_[2][kLevelCount] = {};  // the needles charged
  size_t bytes_[2] = {};
  bool counted_ = false;
  size_t keyed_ = 0;
  size_t wanting_[2][kLevelCount] = {};
  std::vector<std::array<uint8_t, 2>> levels_;  // of each member's needles, by side
  std::vector<Holding> found_;                  // the keys of the level being built
  std::vector<uint64_t> keys_;                  // of the needle being looked up
  std::vector<uint32_t> starts_;                // its word starts
};

// Whether member is listed in each of ranges after the first, whose begins it advances:
// members are asked in ascending order. Adds the holdings it looked at to *walked.
bool listed_in_all(uint32_t member, std::vector<PieceIndex::Range>* ranges, size_t* walked) {
  for (size_t k = 1; k < ranges->size(); ++k) {
    PieceIndex::Range& r = (*ranges)[k];
    r.begin =
        std::lower_bound(r.begin, r.end, member,
                         [](const PieceIndex::Holding& h, uint32_t j) { return h.member < j; });
    bool listed = false;
    for (const PieceIndex::Holding* h = r.begin; h != r.end && h->member == member; ++h) {
      listed = listed || h->tag == r.tag;
      ++*walked;
    }
    if (!listed) return false;
  }
  return true;
}

void take(size_t i, size_t j, std::vector<char>* dropped, std::vector<size_t>* newly) {
  (*dropped)[i] = (*dropped)[j] = 1;
  newly->push_back(i);
  newly->push_back(j);
}

// About what undoes(e, l) costs, in units.
size_t comparison_units(const EditTexts& e, const EditTexts& l) {
  const size_t slack = l.old_text.size() > e.n.size() ? l.old_text.size() - e.n.size() : 0;
  return 1 + slack / kSlackPerUnit;
}

// Pairs members[i] with the first open member from lo on that undoes it, if any.
// Returns how many members it compared; adds what that cost to *units.
size_t scan_from(const std::vector<const EditTexts*>& members, size_t i, size_t lo,
                 std::vector<char>* dropped, std::vector<size_t>* newly, size_t* units) {
  for (size_t j = lo; j < members.size(); ++j) {
    if ((*dropped)[j]) continue;
    *units += comparison_units(*members[i], *members[j]);
    if (undoes(*members[i], *members[j])) {
      take(i, j, dropped, newly);
      return j - lo + 1;
    }
  }
  return members.size() - lo;
}

}  // namespace

EditTexts edit_texts(std::string_view old_text, std::string_view new_text) {
  EditTexts t;
  t.old_text = old_text;
  t.new_text = new_text;
  t.n = text::strip(t.new_text);
  t.o = text::strip(t.old_text);
  auto under_cap = [](std::string_view s) {
    return s.size() < kRevertTextCap || text::cp_len(s) < kRevertTextCap;
  };
  t.may_be_undone = !t.n.empty() && under_cap(t.n) && under_cap(t.o);
  return t;
}

bool undoes(const EditTexts& e, const EditTexts& l) {
  if (l.old_text.size() < e.n.size() || l.new_text.size() < e.o.size()) return false;
  return l.old_text.find(e.n) != std::string_view::npos &&
         l.new_text.find(e.o) != std::string_view::npos;
}

std::vector<size_t> pair_off_scan(const std::vector<const EditTexts*>& members,
                                  std::vector<char>* dropped, size_t first_new, PairingCost* cost) {
  std::vector<size_t> newly;
  size_t compared = 0, units = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if ((*dropped)[i] || !members[i]->may_be_undone) continue;
    compared += scan_from(members, i, std::max(i + 1, first_new), dropped, &newly, &units);
  }
  if (cost) {
    cost->compared += compared;
    cost->units += units;
  }
  return newly;
}

// A later edit can undo e only when its old text holds e's stripped new text and its
// new text e's stripped old one, so only the members listed under a key of either are
// compared, in the same order: the pairs are those of the plain scan.
std::vector<size_t> pair_off_indexed(const std::vector<const EditTexts*>& members,
                                     std::vector<char>* dropped, size_t first_new, IndexBuild when,
                                     PairingCost* cost) {
  PieceIndex index(members, first_new, when);
  PairingCost spent;
  std::vector<size_t> newly;
  std::vector<PieceIndex::Range> ranges;
  size_t unindexed = 0;                 // units the scans may spend before the index is consulted
  size_t scanned = 0, unpartnered = 0;  // members scanned so, and those left without a partner
  if (when == IndexBuild::kWhenPaid) {
    for (const EditTexts* m : members) unindexed += (m->n.size() + m->o.size()) / kBytesPerUnit;
  }
  for (size_t i = 0; i < members.size(); ++i) {
    if ((*dropped)[i]) continue;
    const EditTexts& e = *members[i];
    if (!e.may_be_undone) continue;
    const size_t lo = std::max(i + 1, first_new);
    if (unindexed > 0) {
      size_t units = 0;
      const size_t paired = newly.size();
      spent.compared += scan_from(members, i, lo, dropped, &newly, &units);
      spent.units += units;
      unindexed -= std::min(unindexed, units);
      ++scanned;
      unpartnered += newly.size() == paired;
      if (2 * unpartnered > scanned) unindexed = 0;
      continue;
    }
    // The members listed under the needles' keys on both sides, the needle with the
    // longer (rarer) pieces first.
    ranges.clear();
    struct Needle {
      PieceIndex::Side side;
      std::string_view text;
      size_t level;
    };
    Needle needles[] = {
        {PieceIndex::Side::kOld, e.n, index.needle_level(i, PieceIndex::Side::kOld)},
        {PieceIndex::Side::kNew, e.o, index.needle_level(i, PieceIndex::Side::kNew)}};
    if (PieceIndex::rank(needles[1].level) > PieceIndex::rank(needles[0].level)) {
      std::swap(needles[0], needles[1]);
    }
    std::optional<std::pair<PieceIndex::Side, size_t>> unbuilt;
    for (const auto& [side, needle, level] : needles) {
      if (!ranges.empty() && ranges.front().size() <= kSelective) break;
      if (level == kLevelCount) continue;
      if (!index.ready(side, level)) {
        if (!unbuilt) unbuilt.emplace(side, level);
        continue;
      }
      index.candidates(side, level, needle, lo, &ranges);
    }
    if (!ranges.empty()) unbuilt.reset();  // no comparison was made for want of it
    size_t compared = 0, units = 0;
    if (ranges.empty()) {
      compared = scan_from(members, i, lo, dropped, &newly, &units);
    } else {
      // Walks the shortest list; a member missing from another list cannot be a partner.
      // Lists that hold the members passed many times over (a text of one repeated
      // piece holds its few keys at every byte) cost more than comparing those members:
      // past a few holdings a member, the rest of the group is scanned instead, from
      // the member reached, every one before it that may be a partner having been
      // compared.
      const PieceIndex::Range range = ranges.front();
      size_t walked = 0;
      for (const PieceIndex::Holding* it = range.begin; it != range.end; ++it) {
        if (++walked > kWalkedPerMember * (it->member - lo + 1) + kWalkedFree) {
          compared += scan_from(members, i, it->member, dropped, &newly, &units);
          break;
        }
        if (it->tag != range.tag) continue;
        if (!listed_in_all(it->member, &ranges, &walked)) continue;
        ++compared;
        if (!(*dropped)[it->member] && undoes(e, *members[it->member])) {
          take(i, it->member, dropped, &newly);
          break;
        }
      }
      spent.walked += walked;
    }
    spent.compared += compared;
    spent.units += units;
    if (unbuilt) index.charge(unbuilt->first, unbuilt->second, units);
  }
  if (cost) {
    cost->compared += spent.compared;
    cost->units += spent.units;
    cost->walked += spent.walked;
    cost->keyed += index.keyed();
  }
  return newly;
}

std::vector<size_t> pair_off(const std::vector<const EditTexts*>& members,
                             std::vector<char>* dropped, size_t first_new) {
  if (members.size() - first_new > kIndexedPairing) {
    return pair_off_indexed(members, dropped, first_new);
  }
  return pair_off_scan(members, dropped, first_new);
}

}  // namespace ostrel::eventbook::detail
