// The memory server program's entry: where the endpoint comes from, the settings read
// before anything else, and SIGTERM and SIGINT turned into a shutdown.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ostrel::recalld {

// The usage line written when no endpoint path is given.
inline constexpr std::string_view USAGE = "usage: recalld <socket-path>";

// Runs the memory server program: the endpoint path is OSTREL_MEMORY_SOCK when
// non-empty, else argv[1]; none gives USAGE on stderr and status 2. Then loads the
// settings (a bad value: one "ostrel-memory: " line, status 1), has SIGTERM and SIGINT run
// on_signal on a watcher thread (see ShutdownSignals; default stop_models_and_exit), and calls
// serve(endpoint, OSTREL_MEMORY_MODELS or ""); orphaned model servers are reaped by the server once
// it listens. Returns the exit status (0 when serve returns).
using ServeFn = std::function<void(const std::string& endpoint, const std::string& models_dir)>;
int process_entry(int argc, const char* const* argv, const ServeFn& serve,
                  const std::function<void(int sig)>& on_signal = {});

}  // namespace ostrel::recalld
