// The MCP server: JSON-RPC over standard input and output, one message per line, that
// offers the memory tools and answers each by one exchange with the memory server.
#pragma once

namespace ostrel::mcp {

// The program: serves standard input until it ends (starting a memory server of its
// own first when OSTREL_STANDALONE is set) and returns the exit status, 0.
int serve_stdio();

}  // namespace ostrel::mcp
