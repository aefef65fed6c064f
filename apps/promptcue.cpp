// promptcue: the per-prompt hook program (see hooks/promptcue.hpp).
#include "hooks/promptcue.hpp"

#include <csignal>

#include "hooks/frame.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  if (ostrel::hooks::skip_memory()) return 0;
  return ostrel::promptcue::main();
}
