// recall_mcp: the MCP server program (see mcp/recall_mcp.hpp). Also answers
// "__memory-server <endpoint>", the form its standalone start launches.
#include "mcp/recall_mcp.hpp"

#include <cstring>

#include "core/proc.hpp"
#include "server/recalld.hpp"

int main(int argc, char** argv) {
  ostrel::proc::ignore_write_signals();
  if (argc == 3 && std::strcmp(argv[1], "__memory-server") == 0) {
    const char* server_argv[] = {"recalld", argv[2], nullptr};
    return ostrel::recalld::main_entry(2, server_argv);
  }
  return ostrel::mcp::serve_stdio();
}
