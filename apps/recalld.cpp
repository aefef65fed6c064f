// recalld: the memory server program (see server/recalld.hpp).
#include "server/recalld.hpp"

#include <csignal>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return ostrel::recalld::main_entry(argc, argv);
}
