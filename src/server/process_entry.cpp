/*
 * Starts the memory server: picks the endpoint, loads the engine settings (failing with status 2
 * or 1), turns SIGTERM and SIGINT into shutdown, then hands over to serve.
 */
#include "server/process_entry.hpp"

#include <cstdio>
#include <stdexcept>

#include "core/diag.hpp"
#include "core/env.hpp"
#include "engine/constants.hpp"
#include "server/signals.hpp"

namespace ostrel::recalld {

int process_entry(int argc, const char* const* argv, const ServeFn& serve,
                  const std::function<void(int sig)>& on_signal) {
  std::string endpoint = env::get_or("OSTREL_MEMORY_SOCK", "");
  // A non-empty OSTREL_MEMORY_SOCK wins; argv[1] is used only when present and non-null.
  if (endpoint.empty() && argc > 1 && argv[1] != nullptr) endpoint = argv[1];
  if (endpoint.empty()) {
    std::fprintf(stderr, "%s\n", std::string(USAGE).c_str());
    std::fflush(stderr);
    return 2;
  }
  try {
    engine::load_engine_settings();
  } catch (const std::invalid_argument& e) {
    diag(e.what());
    return 1;
  }
  // Handling lasts while serve runs; an empty on_signal falls back to stop_models_and_exit.
  ShutdownSignals signals(on_signal ? on_signal : stop_models_and_exit);
  serve(endpoint, env::get_or("OSTREL_MEMORY_MODELS", ""));
  return 0;
}

}  // namespace ostrel::recalld
