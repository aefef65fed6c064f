// recalld: the memory server program (see server/recalld.hpp).
#include "server/recalld.hpp"

#include "core/proc.hpp"

int main(int argc, char** argv) {
  ostrel::proc::ignore_write_signals();
  return ostrel::recalld::main_entry(argc, argv);
}
