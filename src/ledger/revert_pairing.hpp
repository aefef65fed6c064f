// Pairing off the edits of one path that undo each other; shared by the ledger's reader
// and its tests, not for other modules.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace ostrel::eventbook::detail {

// The texts of an edit as the revert pass compares them.
struct EditTexts {
  std::string_view old_text, new_text;  // as stored ("" when absent or not a string)
  std::string_view n, o;                // new and old with white space stripped
  bool may_be_undone = false;           // n non-empty and both under the length cap
};

EditTexts edit_texts(std::string_view old_text, std::string_view new_text);

// Whether l undoes e.
bool undoes(const EditTexts& e, const EditTexts& l);

// Pairs off the members of one group that undo each other, in member order. Members
// before first_new were paired by an earlier run; an earlier member still open can only
// pair with a member at or after first_new, since everything between was scanned before.
// Marks both members of each pair in *dropped and returns the indices newly dropped,
// each pair's undone member first, pairs in the order of their undone members.
// REQUIRES: dropped->size() == members.size(), first_new <= members.size(). The texts
// are borrowed for the call only; calls on distinct dropped vectors may run at once.
std::vector<size_t> pair_off(const std::vector<const EditTexts*>& members,
                             std::vector<char>* dropped, size_t first_new);

// What a pairing did: members compared with a needle, and about what that cost in units
// of a comparison with a text no longer than the needle (a longer text costs more);
// holdings of the index looked at to find them, and places of the texts keyed to build it.
struct PairingCost {
  size_t compared = 0, units = 0, walked = 0, keyed = 0;
};

// pair_off comparing each open member with every later one. Adds to *cost when given.
std::vector<size_t> pair_off_scan(const std::vector<const EditTexts*>& members,
                                  std::vector<char>* dropped, size_t first_new,
                                  PairingCost* cost = nullptr);
// When the index's parts are built: once the comparisons made without them would have
// paid for building them, or at once (for tests).
enum class IndexBuild { kWhenPaid, kAtOnce };
// pair_off finding partners through an index of pieces of the members' texts: the same
// pairs as pair_off_scan, and where the index's lists are not selective, about its cost.
// Adds to *cost when given.
std::vector<size_t> pair_off_indexed(const std::vector<const EditTexts*>& members,
                                     std::vector<char>* dropped, size_t first_new,
                                     IndexBuild when = IndexBuild::kWhenPaid,
                                     PairingCost* cost = nullptr);

}  // namespace ostrel::eventbook::detail
