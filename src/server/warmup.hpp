// The start-up reaping of orphaned model servers, which runs on the warm-up thread once
// the endpoint listens (never on the way to listening: it scans the process table).
#pragma once

#include <functional>

namespace ostrel::recalld {

// Sends SIGTERM to the model servers of OSTREL_LLM_BIN that a dead memory server left
// behind; through the function set_orphan_reaper gave, when one was given.
void reap_orphans();

// Replaces what reap_orphans does (tests: to watch or hold it); empty restores the real
// reaper. Set before the server starts its loops.
void set_orphan_reaper(std::function<void()> reap);

}  // namespace ostrel::recalld
