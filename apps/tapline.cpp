// tapline: the turn-end capture hook program (see hooks/tapline.hpp).
#include "hooks/tapline.hpp"

#include "core/proc.hpp"
#include "hooks/frame.hpp"

int main() {
  ostrel::proc::ignore_write_signals();
  if (ostrel::hooks::skip_memory()) return 0;
  return ostrel::tapline::main();
}
