// ostrel-memory: the command line of the memory system.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex/hostlinks.hpp"
#include "core/diag.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "mcp/recall_mcp.hpp"
#include "models/capability.hpp"
#include "models/inquire.hpp"
#include "models/weightpull.hpp"
#include "realms/realms.hpp"
#include "server/recalld.hpp"

namespace {

using Args = std::vector<std::string>;

// Exit status of a command line that cannot be taken.
constexpr int kUsage = 2;

// How an agent host starts this program as its MCP server.
const std::vector<std::string> kMcpArgs = {"mcp"};

struct Command {
  std::string_view name;
  std::string_view usage;  // after "ostrel-memory "
  std::string_view help;
  int (*run)(const Args& args);
  bool internal = false;  // started by the system itself; left out of the main help
};

// Writes the reason and the command's usage line to standard error, then returns kUsage (2), so a
// command can return the call directly as its exit status.
int usage_error(std::string_view usage, std::string_view why) {
  std::fprintf(stderr, "ostrel-memory: %.*s\nusage: ostrel-memory %.*s\n",
               static_cast<int>(why.size()), why.data(), static_cast<int>(usage.size()),
               usage.data());
  return kUsage;
}

// Looks at every argument, not only the first, so "realms path muted -h" prints the help and never
// computes the path; main checks this before running the command.
bool wants_help(const Args& args) {
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

// "--name=value" or "--name value"; removes what it takes from args.
std::optional<std::string> take_option(Args* args, std::string_view name, bool* bad) {
  // Only an exact "--name" or a "--name=" prefix matches, so "--cwdx" is not taken as --cwd; only
  // the first match is removed, and a repeated option stays in args, where the later argument
  // checks usually refuse it.
  std::string flag = "--" + std::string(name);
  for (size_t i = 0; i < args->size(); ++i) {
    const std::string& a = (*args)[i];
    if (a == flag) {
      // "--name" as the last argument has no value: *bad is set, nullopt is returned and args is
      // left as it was; bad is never cleared, so one flag can collect failures from several calls.
      if (i + 1 >= args->size()) {
        *bad = true;
        return std::nullopt;
      }
      // The value is copied before the erase, because the reference a would dangle afterwards;
      // whatever follows is taken, even another "--" word. Example: {"path","--cwd","/x","muted"}
      // becomes {"path","muted"} and returns "/x".
      std::string v = (*args)[i + 1];
      args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i) + 2);
      return v;
    }
    if (a.starts_with(flag + "=")) {
      // "--cwd=" gives an empty string, not nullopt, and does not set *bad.
      std::string v = a.substr(flag.size() + 1);
      args->erase(args->begin() + static_cast<long>(i));
      return v;
    }
  }
  return std::nullopt;
}

constexpr std::string_view kCapabilityUsage = "capability";
int cmd_capability(const Args& args) {
  if (!args.empty()) return usage_error(kCapabilityUsage, "capability takes no arguments");
  std::string report = ostrel::capability::diagnostic_report();
  // The report is written as is, with no newline added.
  std::fwrite(report.data(), 1, report.size(), stdout);
  return 0;
}

constexpr std::string_view kRealmsUsage = "realms path <name> [--cwd DIR] [--transcript PATH]";
int cmd_realms(const Args& in) {
  // A copy, because take_option removes what it takes; options may sit anywhere, as in "realms
  // --cwd /p path muted".
  Args args = in;
  bool bad = false;
  auto cwd = take_option(&args, "cwd", &bad);
  auto transcript = take_option(&args, "transcript", &bad);
  if (bad) return usage_error(kRealmsUsage, "an option is missing its value");
  if (args.size() != 2 || args[0] != "path")
    return usage_error(kRealmsUsage, "expected: path <name>");
  const std::string& name = args[1];
  std::string path;
  // memory_unavailable has a getter of its own; any other name must be known to marker_file, and
  // an unknown one exits 2 rather than 1.
  if (name == "memory_unavailable") {
    path = ostrel::realms::memory_unavailable(transcript, cwd);
  } else if (auto file = ostrel::realms::marker_file(name)) {
    path = ostrel::realms::p(*file, transcript, cwd);
  } else {
    return usage_error(kRealmsUsage, "unknown marker name: " + name);
  }
  std::printf("%s\n", path.c_str());
  return 0;
}

constexpr std::string_view kAgentUsage = "agent note|touch|drop   (hook payload JSON on stdin)";
int cmd_agent(const Args& args) {
  // The verb is checked before stdin is read, so a bad command line never waits for input.
  if (args.size() != 1) return usage_error(kAgentUsage, "expected one of note, touch, drop");
  const std::string& verb = args[0];
  if (verb != "note" && verb != "touch" && verb != "drop") {
    return usage_error(kAgentUsage, "unknown agent command: " + verb);
  }
  // Reads until end of file; the caller must close the pipe or this blocks.
  std::string input(std::istreambuf_iterator<char>(std::cin), {});
  std::optional<ostrel::Json> payload = ostrel::json::loads(input);
  // A payload that does not parse exits 1, not 2: the command line itself was valid.
  if (!payload) {
    ostrel::diag("agent: the payload on stdin is not JSON");
    return 1;
  }
  // Only std::invalid_argument from the realms calls becomes exit 1; no other exception is caught
  // here.
  try {
    if (verb == "note") ostrel::realms::note_external_session(*payload);
    if (verb == "touch") ostrel::realms::touch_external_session(*payload);
    if (verb == "drop") ostrel::realms::drop_external_session(*payload);
  } catch (const std::invalid_argument& e) {
    ostrel::diagf("agent: %s", e.what());
    return 1;
  }
  return 0;
}

constexpr std::string_view kOrphansUsage = "orphans";
int cmd_orphans(const Args& args) {
  if (!args.empty()) return usage_error(kOrphansUsage, "orphans takes no arguments");
  ostrel::proc::Result r;
  try {
    r = ostrel::proc::run({"ps", "-eo", "pid=,ppid=,args="}, 10.0);
  } catch (const std::exception& e) {
    ostrel::diagf("orphans: cannot run ps: %s", e.what());
    return 1;
  }
  // A timeout and a non-zero exit both end with status 1 and no ids, so nothing is printed from
  // partial ps output.
  if (r.timed_out || r.exit_code != 0) {
    ostrel::diag("orphans: ps failed");
    return 1;
  }
  // Hands over the ps lines together with this process's own id; the cast to long long matches
  // %lld whatever int64_t is defined as.
  for (int64_t pid : ostrel::realms::orphan_pids_to_reap(r.out, ::getpid())) {
    std::printf("%lld\n", static_cast<long long>(pid));
  }
  return 0;
}

constexpr std::string_view kServeUsage = "serve [<socket-path>]";
int cmd_serve(const Args& args) {
  if (args.size() > 1) return usage_error(kServeUsage, "serve takes at most one socket path");
  // With no argument, the endpoint comes from realms::memory_sock(). argv is built as if recalld
  // had been started with that one argument, null-terminated like a real argv, and endpoint lives
  // until main_entry returns.
  const std::string endpoint = args.empty() ? ostrel::realms::memory_sock() : args[0];
  const char* argv[] = {"recalld", endpoint.c_str(), nullptr};
  return ostrel::recalld::main_entry(2, argv);
}

constexpr std::string_view kMemoryServerUsage = "__memory-server <socket-path>";
int cmd_memory_server(const Args& args) {
  // The same start as serve, but the socket path is required; the row is marked internal, so the
  // main help leaves it out.
  if (args.size() != 1) return usage_error(kMemoryServerUsage, "expected one socket path");
  const char* argv[] = {"recalld", args[0].c_str(), nullptr};
  return ostrel::recalld::main_entry(2, argv);
}

// ---- Agent hosts ------------------------------------------------------------------

// The path this program starts itself by, for the host's configuration.
std::string self_path(const char* argv0) {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length n; n <= 0
  // (no /proc entry) falls back to the absolute form of argv[0].
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return ostrel::pathx::abspath(argv0);
}
// Holds argv[0] once main has set it; self_path callers in wire and sibling read it.
const char* g_argv0 = "ostrel-memory";

// --agent=NAME, required and one of the known hosts.
std::optional<std::string> take_agent(Args* args, std::string_view usage, int* status) {
  // *status is set only on failure. A missing flag and a flag with no value get the same message,
  // and the name must equal an entry of AGENTS exactly, so "--agent=Codex" is refused.
  bool bad = false;
  std::optional<std::string> agent = take_option(args, "agent", &bad);
  if (bad || !agent) {
    *status = usage_error(usage, "--agent=NAME is required (claude or codex)");
    return std::nullopt;
  }
  for (std::string_view known : ostrel::hostlinks::AGENTS) {
    if (*agent == known) return agent;
  }
  *status = usage_error(usage, "unknown agent: " + *agent + " (claude or codex)");
  return std::nullopt;
}

// Errors of the user's own files end a command with a message, never a crash.
template <typename F>
int report_errors(std::string_view what, F body) {
  // Any std::exception out of body becomes "what: message" on the diagnostic output and exit
  // status 1, with no stack trace; other thrown types are not caught.
  try {
    return body();
  } catch (const std::exception& e) {
    ostrel::diagf("%.*s: %s", static_cast<int>(what.size()), what.data(), e.what());
    return 1;
  }
}

constexpr std::string_view kNotifyUsage = "codex-notify [<notification JSON>]";
int cmd_codex_notify(const Args& args) {
  // The JSON argument is only counted, never parsed; the pass always syncs "codex" for the current
  // directory and ignores the count sync returns.
  if (args.size() > 1) return usage_error(kNotifyUsage, "expected at most one JSON argument");
  // The notification itself carries nothing the pass needs: it reads the session files.
  return report_errors("codex-notify", [] {
    ostrel::hostlinks::sync("codex", ostrel::pathx::getcwd());
    return 0;
  });
}

constexpr std::string_view kSyncUsage = "sync --agent=codex [--root DIR]";
int cmd_sync(const Args& in) {
  Args args = in;
  int status = 0;
  auto agent = take_agent(&args, kSyncUsage, &status);
  if (!agent) return status;
  // take_agent also accepts claude, so it is refused here with the reason, still as a usage error.
  if (*agent != "codex") {
    return usage_error(kSyncUsage, "sync reads Codex sessions only; the tapline hook sends " +
                                       *agent + "'s turns as they end");
  }
  bool bad = false;
  // --root is optional and defaults to the current directory. Any word left over, including a
  // second --agent, is "unexpected arguments".
  auto root = take_option(&args, "root", &bad);
  if (bad || !args.empty()) return usage_error(kSyncUsage, "unexpected arguments");
  return report_errors("sync", [&] {
    int n = ostrel::hostlinks::sync(*agent, root.value_or(ostrel::pathx::getcwd()));
    std::printf("%s: %d session file(s) sent for extraction\n", agent->c_str(), n);
    return 0;
  });
}

// A command whose only argument is --agent=NAME.
template <typename F>
int agent_only(const Args& in, std::string_view usage, std::string_view what, F body) {
  // Shared by wire and unwire: the agent is checked, any other argument is refused with exit 2,
  // and body runs under report_errors with the agent name.
  Args args = in;
  int status = 0;
  auto agent = take_agent(&args, usage, &status);
  if (!agent) return status;
  if (!args.empty()) return usage_error(usage, "unexpected arguments");
  return report_errors(what, [&] { return body(*agent); });
}

// A program built beside this one, for lines the user copies into a host's settings.
std::string sibling(std::string_view name) {
  // Resolved in the directory of this executable. A file that is not there only draws a warning,
  // and its path is still returned, so the wiring lines are printed anyway.
  const std::string path =
      ostrel::pathx::join(ostrel::pathx::dirname(self_path(g_argv0)), std::string(name));
  if (!ostrel::pathx::exists(path)) {
    ostrel::diagf("wire: %s is not built yet (cmake --build build --target programs)",
                  path.c_str());
  }
  return path;
}

// A word the shell reads back unchanged.
std::string shell_word(const std::string& s) {
  // A non-empty string of only these characters is returned bare. Anything else, the empty string
  // included, is put in single quotes, with each ' written as '\'' (close, escaped quote, reopen):
  // "/opt/my tools/x" becomes '/opt/my tools/x', and "" becomes ''.
  const bool plain = !s.empty() && s.find_first_not_of(
                                       "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLM"
                                       "NOPQRSTUVWXYZ0123456789/._-+=:@,") == std::string::npos;
  return plain ? s : "'" + ostrel::text::replace(s, "'", "'\\''") + "'";
}

// Claude Code keeps its MCP servers and hooks in files of its own, which this program
// does not edit: the user adds these lines.
void print_claude_wiring() {
  // The MCP command is quoted for a shell and the hook commands as JSON strings via json::dumps,
  // because one is pasted into a shell and the others into settings.json.
  const std::string mcp = sibling("recall_mcp");
  auto hook = [](std::string_view name) {
    return "{\"hooks\": [{\"type\": \"command\", \"command\": " +
           ostrel::json::dumps(ostrel::Json(sibling(name))) + "}]}";
  };
  // promptcue goes under UserPromptSubmit; tapline goes under both Stop and SessionEnd.
  std::printf(
      "claude: marked as wired; Claude Code's own settings are left to you:\n"
      "claude: 1. register the MCP server (once, in a shell):\n"
      "  claude mcp add ostrel-memory -- %s\n"
      "claude: 2. add the hooks to ~/.claude/settings.json (every project) or\n"
      "   .claude/settings.json (one project), merged with any \"hooks\" already there:\n"
      "{\n"
      "  \"hooks\": {\n"
      "    \"UserPromptSubmit\": [\n"
      "      %s\n"
      "    ],\n"
      "    \"Stop\": [\n"
      "      %s\n"
      "    ],\n"
      "    \"SessionEnd\": [\n"
      "      %s\n"
      "    ]\n"
      "  }\n"
      "}\n",
      shell_word(mcp).c_str(), hook("promptcue").c_str(), hook("tapline").c_str(),
      hook("tapline").c_str());
}

constexpr std::string_view kWireUsage = "wire --agent=claude|codex";
int cmd_wire(const Args& args) {
  return agent_only(args, kWireUsage, "wire", [](const std::string& agent) {
    // wire gets this program's path and kMcpArgs, so the host starts "<self> mcp"; each message it
    // returns is printed on its own line before the Claude Code instructions.
    for (const std::string& m : ostrel::hostlinks::wire(agent, self_path(g_argv0), kMcpArgs)) {
      std::printf("%s\n", m.c_str());
    }
    if (agent == "claude") print_claude_wiring();
    return 0;
  });
}

constexpr std::string_view kUnwireUsage = "unwire --agent=claude|codex";
int cmd_unwire(const Args& args) {
  return agent_only(args, kUnwireUsage, "unwire", [](const std::string& agent) {
    // Runs for both agents; for claude it is followed only by the manual steps, since nothing of
    // Claude Code's own was written.
    ostrel::hostlinks::unwire(agent);
    if (agent == "claude") {
      std::printf(
          "claude: nothing of Claude Code's was written; remove it by hand: run\n"
          "  claude mcp remove ostrel-memory\n"
          "and take the promptcue and tapline hooks out of Claude Code's settings.json\n");
    }
    return 0;
  });
}

// The word to store for `flag set`: one its readers act on, lower-cased as the hooks
// compare it; nullopt for any other value or switch.
std::optional<std::string> switch_value(const std::string& agent, const std::string& key,
                                        const std::string& value) {
  // The value is trimmed and lower-cased before comparison, so " OFF " is stored as "off". Each
  // SWITCHES entry for this agent and key is tried, its values split on "|".
  const std::string word = ostrel::text::lower(ostrel::text::strip(value));
  for (const ostrel::hostlinks::Switch& s : ostrel::hostlinks::SWITCHES) {
    if (s.agent != agent || s.key != key) continue;
    for (const std::string& v : ostrel::text::split(std::string(s.values), "|")) {
      if (v == word) return word;
    }
  }
  return std::nullopt;
}

// Why switch_value refused, with what would be taken.
std::string switch_choices(const std::string& agent, const std::string& key,
                           const std::string& value) {
  // Returns at the first entry with this agent and key, listing its values. Otherwise it gathers
  // every key of this agent; if there are none, the agent itself has no switches.
  std::string known;
  for (const ostrel::hostlinks::Switch& s : ostrel::hostlinks::SWITCHES) {
    if (s.agent == agent && s.key == key) {
      return "not a value of " + agent + " " + key + ": '" + value + "' (one of " +
             ostrel::text::replace(std::string(s.values), "|", ", ") + ")";
    }
    if (s.agent == agent) known += (known.empty() ? "" : ", ") + std::string(s.key);
  }
  if (known.empty()) return "no switch of agent " + agent + " can be set (claude or codex)";
  return "no switch " + key + " of " + agent + " can be set (" + known + ")";
}

constexpr std::string_view kFlagUsage =
    "flag get <agent> <key> [--default VALUE] | flag set <agent> <key> <value>";
int cmd_flag(const Args& in) {
  Args args = in;
  bool bad = false;
  // --default is taken out before the count, so it may appear anywhere. Giving it to set fails the
  // set test through !fallback, and that ends in a usage error.
  auto fallback = take_option(&args, "default", &bad);
  if (bad) return usage_error(kFlagUsage, "--default is missing its value");
  const bool get = args.size() == 3 && args[0] == "get";
  const bool set = args.size() == 4 && args[0] == "set" && !fallback;
  if (!get && !set)
    return usage_error(kFlagUsage, "expected: get <agent> <key> or set <agent> <key> <value>");
  // Only the agent and the key (args[1], args[2]) go through safe_name; the value for set is
  // checked against SWITCHES instead.
  for (size_t i = 1; i <= 2; ++i) {
    if (!ostrel::hostlinks::safe_name(args[i])) {
      return usage_error(kFlagUsage,
                         "not a flag name (letters, digits, '.', '_', '-'): " + args[i]);
    }
  }
  std::string value;
  // The value is checked before report_errors, so a refused value exits 2 and lists the accepted
  // values.
  if (set) {
    std::optional<std::string> word = switch_value(args[1], args[2], args[3]);
    if (!word) return usage_error(kFlagUsage, switch_choices(args[1], args[2], args[3]));
    value = *word;
  }
  return report_errors("flag", [&] {
    if (get) {
      // flag gets the --default value as its third argument, or an empty string when none was
      // given.
      std::printf("%s\n", ostrel::hostlinks::flag(args[1], args[2], fallback.value_or("")).c_str());
    } else {
      ostrel::hostlinks::set_flag(args[1], args[2], value);
    }
    return 0;
  });
}

constexpr std::string_view kMcpUsage = "mcp";
int cmd_mcp(const Args& args) {
  if (!args.empty()) return usage_error(kMcpUsage, "mcp takes no arguments");
  // The form kMcpArgs registers with hosts: MCP over standard input and output.
  return ostrel::mcp::serve_stdio();
}

// Where each file that setup could not fetch goes, so that it can be placed by hand.
void print_missing(const std::vector<std::string>& keys) {
  ostrel::diagf(
      "setup: %zu model file(s) missing; run setup again, or download each and place it "
      "as named here (the models directory is %s):",
      keys.size(), ostrel::weightpull::models_dir().c_str());
  for (const std::string& key : keys) {
    std::string from;
    // Looks up each missing key's download URL in MODELS. A key missing from MODELS prints its
    // path with no "(from ...)"; if a key appears twice, the last match wins.
    for (const auto& [k, spec] : ostrel::weightpull::MODELS()) {
      if (k == key) from = "  (from " + spec.url + ")";
    }
    std::fprintf(stderr, "  %s%s\n", ostrel::weightpull::model_path(key).c_str(), from.c_str());
  }
}

constexpr std::string_view kSetupUsage = "setup";
int cmd_setup(const Args& args) {
  if (!args.empty()) return usage_error(kSetupUsage, "setup takes no arguments");
  return report_errors("setup", [] {
    // Each progress line is written as given, with no newline added, and flushed so progress shows
    // while downloads run.
    auto log = [](const std::string& line) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    };
    std::vector<std::string> missing;
    // Fetched files are printed to stdout as "key: path"; keys with no path are collected and
    // reported together afterwards.
    for (const auto& [key, path] : ostrel::weightpull::ensure_all(log)) {
      if (path) {
        std::printf("%s: %s\n", key.c_str(), path->c_str());
      } else {
        missing.push_back(key);
      }
    }
    if (!missing.empty()) print_missing(missing);
    // Only a warning: the exit status is 1 only when a file from ensure_all is missing.
    if (ostrel::inquire::reader_gguf().empty()) {
      ostrel::diagf("setup: the reader model (for ask) is not fetched by setup: %s",
                    ostrel::inquire::reader_advice().c_str());
    }
    return missing.empty() ? 0 : 1;
  });
}

// The row order is the order print_help lists; main runs the first row whose name matches.
const Command kCommands[] = {
    {"capability", kCapabilityUsage, "Print the machine's memory, GPU and speech-model choices.",
     cmd_capability},
    {"realms", kRealmsUsage,
     "Print the path of a per-namespace marker file (its getter name, e.g. muted).", cmd_realms},
    {"agent", kAgentUsage,
     "Register (note), refresh (touch) or remove (drop) an external agent session.", cmd_agent},
    {"orphans", kOrphansUsage,
     "Print the ids of orphaned speech processes of this product, one per line.", cmd_orphans},
    {"serve", kServeUsage, "Run the memory server on the data root's endpoint (or the one given).",
     cmd_serve},
    {"__memory-server", kMemoryServerUsage,
     "Run the memory server on an endpoint (the form the MCP server launches).", cmd_memory_server,
     true},
    {"codex-notify", kNotifyUsage,
     "Capture the project's new Codex turns (the notify command Codex runs after a turn).",
     cmd_codex_notify},
    {"sync", kSyncUsage, "Send new session turns for extraction and refresh AGENTS.md.", cmd_sync},
    {"wire", kWireUsage,
     "Register the MCP server and hooks in Codex's files; print them for Claude Code.", cmd_wire},
    {"unwire", kUnwireUsage, "Remove them from Codex's files; say what to remove for Claude Code.",
     cmd_unwire},
    {"flag", kFlagUsage, "Read or set a per-agent switch (e.g. codex capture off).", cmd_flag},
    {"mcp", kMcpUsage, "Serve the memory tools over MCP on standard input and output.", cmd_mcp},
    {"setup", kSetupUsage, "Fetch the local model files (progress on standard error).", cmd_setup},
};

// Names are padded to 12 columns with %-12.*s; rows marked internal are skipped.
void print_help(FILE* to) {
  std::fprintf(to, "usage: ostrel-memory <command> [arguments]\n\ncommands:\n");
  for (const Command& c : kCommands) {
    if (c.internal) continue;
    std::fprintf(to, "  %-12.*s %.*s\n", static_cast<int>(c.name.size()), c.name.data(),
                 static_cast<int>(c.help.size()), c.help.data());
  }
  std::fprintf(to,
               "\n'ostrel-memory <command> --help' describes one command; "
               "'ostrel-memory --version' names this build.\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Called before any output is written.
  ostrel::proc::ignore_write_signals();
  g_argv0 = argv[0];
  // With no command, the help goes to stderr with exit 2; an explicit request sends it to stdout
  // with exit 0.
  if (argc < 2) {
    print_help(stderr);
    return kUsage;
  }
  std::string_view name = argv[1];
  // Matched only as the first word, so "help sync" prints the general help and ignores "sync".
  if (name == "--help" || name == "-h" || name == "help") {
    print_help(stdout);
    return 0;
  }
  if (name == "--version") {
    std::printf("ostrel-memory %s\n", OSTREL_VERSION);
    return 0;
  }
  // Drops the program name and the command word; options stay in place for the command to take.
  Args args(argv + 2, argv + argc);
  for (const Command& c : kCommands) {
    if (c.name != name) continue;
    if (wants_help(args)) {
      std::printf("usage: ostrel-memory %.*s\n\n%.*s\n", static_cast<int>(c.usage.size()),
                  c.usage.data(), static_cast<int>(c.help.size()), c.help.data());
      return 0;
    }
    // The command's return value becomes the process's exit status.
    return c.run(args);
  }
  // No row matched: the unknown word and the full help go to stderr, with exit 2.
  std::fprintf(stderr, "ostrel-memory: unknown command: %s\n", argv[1]);
  print_help(stderr);
  return kUsage;
}
