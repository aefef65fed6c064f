// Salience: how much a memory entry is worth keeping and showing, a number in [0, 1],
// and its pin. Every rule that reads, decays, rescores or ranks an entry's salience, or
// asks whether it is pinned, is here; the writers (ingestion, feedback, outcome
// feedback, the consolidation pass) record the results as salience records of the entry
// store. The rules:
//
//   reading   "salience" as Python's float() reads it: a number, a boolean (1.0, 0.0) or
//             numeric text after trimming; absent: the caller's default (0.5 for a
//             stored entry); anything else does not read as a number.
//   pin       an entry is pinned when its "pinned" is true. A pinned entry never decays,
//             is never merged away nor pruned, and ranks above every unpinned one.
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

#include <optional>
#include <string>

#include "core/json_fwd.hpp"
#include "scoring/scoring.hpp"

namespace ostrel::engine::salience {

// The smallest change of salience the consolidation pass writes.
inline constexpr double kMinStep = 0.02;

// A salience value as float() reads it; fallback when v is null (absent); nullopt for
// anything that does not convert.
std::optional<double> number(const Json* v, double fallback);
// The entry's salience as a finite number (0.5 when missing); nullopt when it is not one.
std::optional<double> finite_of(const Json& e);
// Whether the entry is pinned (a true "pinned").
bool pinned(const Json& e);
// The entry's own time: valid_from, else created_at ("" when neither).
std::string entry_time(const Json& e);
// (pinned, salience, own time) of an entry, for sorting highest first.
scoring::RankKey rank_of(const Json& e);
// The salience s of entry e as decay leaves it at now.
double decayed(const Json& e, double s, const scoring::DateTime& now);
// s with the decay owed since the entry's last salience write, measured at the current
// time.
double with_owed_decay(const Json& e, double s);
// The consolidation pass's new salience of e from old at now: decay plus the reward of
// recent uses ("_uses_recent", "last_used"), held to [0, 1].
double rescored(const Json& e, double old, const scoring::DateTime& now);

}  // namespace ostrel::engine::salience
