// promptcue: the per-prompt hook program (see hooks/promptcue.hpp).
#include "hooks/promptcue.hpp"

#include "core/proc.hpp"
#include "hooks/frame.hpp"

int main() {
  ostrel::proc::ignore_write_signals();
  if (ostrel::hooks::skip_memory()) return 0;
  return ostrel::promptcue::main();
}
