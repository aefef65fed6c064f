// The MCP server: JSON-RPC 2.0 over standard input and output, one message per line,
// that offers the 21 memory tools and answers each tool call by one exchange with the
// memory server, rendered as compact text for the agent.
//
// Standard output carries nothing but reply lines (pure ASCII); diagnostics go to
// standard error. Every failure of a tool call travels as a tool result with isError.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace ostrel::mcp {

inline constexpr std::string_view PROTOCOL_VERSION = "2024-11-05";
inline constexpr double CALL_TIMEOUT_SEC = 60.0;
inline constexpr double ASK_TIMEOUT_SEC = 600.0;
inline constexpr size_t REPLY_CAP = 8000000;

// ---- Tool table ------------------------------------------------------------------------

// The 21 tool descriptors in tools/list order.
const Json& TOOLS();
// Tool name -> the op it sends to the memory server; nullopt for an unknown tool.
std::optional<std::string> op_of(std::string_view tool);
// Default item cap of the listing tools (also sent as "limit" when the call has none).
std::optional<int> render_cap(std::string_view tool);
// Whether the tool's text gets the cost footer.
bool footer_tool(std::string_view tool);

// ---- Memory server calls -----------------------------------------------------------------

// The endpoint: OSTREL_MEMORY_SOCK when non-empty, else memory.sock in the data root;
// nullopt when that cannot be had.
std::optional<std::string> sock_path();

// One exchange: args with "op" set last, one ASCII line out, one reply line back.
// Never throws for what can go wrong on the way: no endpoint gives {"error": "memory
// server unavailable"}, a transport or parse failure {"error": reason}, and a
// connection closed without a reply {"error": "empty reply from memory server"}.
// timeout, for the whole exchange: nullopt = 600 s for "ask", 60 s for every other op.
Json call_server(const std::string& op, const Json& args,
                 std::optional<double> timeout = std::nullopt);

using CallServer = std::function<Json(const std::string& op, const Json& args)>;

// ---- Rendering ------------------------------------------------------------------------------

// The text of a tool result for reply resp of tool name, without the cost footer.
std::string render(std::string_view name, const Json& resp, const Json& args);
// The line of one list item; git marks only when a cache is given.
struct GitIndex;
using GitCache = std::map<std::string, std::optional<GitIndex>>;
std::string line(const Json& e, const std::optional<std::string>& root = std::nullopt,
                 GitCache* gitcache = nullptr);
// "\n— 3 results · ~102 tok · 85ms · 2 hops".
std::string cost_footer(const Json& resp, std::string_view body, long long ms);

struct GitIndex {
  std::set<std::string> allpaths;
  std::map<std::string, std::vector<std::string>> bmap;
  std::map<std::string, std::string> status;
};
// The git state ("committed", "uncommitted", "deleted") of the first of files under root.
std::optional<std::string> code_state(const std::string& root, const Json& files, GitCache* cache);

// ---- Dispatch ---------------------------------------------------------------------------------

// The usage text of initialize, read afresh from the flag file and the environment.
std::string server_instructions();

// The answer to one message; nullopt for the notifications. An unknown method gives
// {"_unknown_method": method}. Never throws.
std::optional<Json> dispatch(std::string_view method, const Json& params, const CallServer& call);

// The reply line (without "\n") for one input line; nullopt when nothing is written. A
// batch (a JSON array) is answered with one -32600 "Invalid Request" error, id null.
std::optional<std::string> handle_line(std::string_view raw, const CallServer& call);

// ---- Standalone start -------------------------------------------------------------------------

// Makes sure a memory server answers on the endpoint, launching one (detached, as
// `<this executable> __memory-server <endpoint>`) under the endpoint's spawn lock
// when none does. True when one answered or the endpoint appeared within the wait.
bool ensure_standalone_server();

// The endpoint the standalone start uses; exports OSTREL_MEMORY_SOCK when it falls
// back to ~/.ostrel-memory/memory.sock.
std::string standalone_sock();

// ---- Program ----------------------------------------------------------------------------------

// The program: serves standard input until it ends (starting a memory server of its
// own beside the handshake when OSTREL_STANDALONE is set) and returns 0.
int serve_stdio();

}  // namespace ostrel::mcp
