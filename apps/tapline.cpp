// tapline: the turn-end capture hook program (see hooks/tapline.hpp).
#include "hooks/tapline.hpp"

#include <csignal>

#include "hooks/frame.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  if (ostrel::hooks::skip_memory()) return 0;
  return ostrel::tapline::main();
}
