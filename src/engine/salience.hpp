// Salience: how much a memory entry is worth keeping and showing, a number in [0, 1],
// and its pin. How an entry's salience reads and whether it is pinned is the store's one
// rule (stores/entrylog_salience.hpp); every rule the engine's concerns share that
// decays, rescores or ranks a salience is here. The writers (ingestion, feedback,
// outcome feedback, the consolidation pass) record the results as salience records of
// the entry store. The rules:
//
//   reading   entrylog::salience_number: "salience" as Python's float() reads it, the
//             caller's default when absent (0.5 for a stored entry).
//   pin       entrylog::is_pinned: "pinned" holds a true value. A pinned entry never
//             decays, is never merged away nor pruned, and ranks above every unpinned
//             one.
//   decay     halved for every half-life of the entry's type
//             (scoring::type_halflife_days) since its salience was last written: the
//             store's "_salience_at", else its own time (valid_from, else created_at),
//             so an unused entry decays by its half-life however often passes run.
//   owed      a write outside the consolidation pass starts from the decayed value, so
//             the write does not forgive the decay owed by restarting the decay clock;
//             a decay below a millionth is not charged.
//   rescore   the consolidation pass: decayed plus min(0.05 per recent use (the store's
//             "_uses_recent"), 0.35) x (0.5 + 0.5 x recency of last_used), held to [0, 1], written
//             only when it moved by kMinStep or more.
//   rank      (pinned, salience with 0.5 for one that is missing or no finite number,
//             own time), highest first.
//
// Pure functions of the entry (and the clock for with_owed_decay): no I/O, no state;
// safe for concurrent use.
#pragma once

#include <string>

#include "core/json_fwd.hpp"
#include "scoring/scoring.hpp"

namespace ostrel::engine::salience {

// The smallest change of salience the consolidation pass writes.
inline constexpr double kMinStep = 0.02;

// The salience s of entry e as decay leaves it at now.
double decayed(const Json& e, double s, const scoring::DateTime& now);
// s with the decay owed since the entry's last salience write, measured at the current
// time.
double with_owed_decay(const Json& e, double s);
// The consolidation pass's new salience of e from old at now: decay plus the reward of
// recent uses ("_uses_recent", "last_used"), held to [0, 1].
double rescored(const Json& e, double old, const scoring::DateTime& now);

}  // namespace ostrel::engine::salience
