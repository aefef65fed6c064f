// ostrel-memory: the command line of the memory system.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/diag.hpp"
#include "core/json.hpp"
#include "core/proc.hpp"
#include "models/capability.hpp"
#include "realms/realms.hpp"
#include "server/recalld.hpp"

namespace {

using Args = std::vector<std::string>;

// Exit status of a command line that cannot be taken.
constexpr int kUsage = 2;

struct Command {
  std::string_view name;
  std::string_view usage;  // after "ostrel-memory "
  std::string_view help;
  int (*run)(const Args& args);
};

int usage_error(std::string_view usage, std::string_view why) {
  std::fprintf(stderr, "ostrel-memory: %.*s\nusage: ostrel-memory %.*s\n",
               static_cast<int>(why.size()), why.data(), static_cast<int>(usage.size()),
               usage.data());
  return kUsage;
}

bool wants_help(const Args& args) {
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

// "--name=value" or "--name value"; removes what it takes from args.
std::optional<std::string> take_option(Args* args, std::string_view name, bool* bad) {
  std::string flag = "--" + std::string(name);
  for (size_t i = 0; i < args->size(); ++i) {
    const std::string& a = (*args)[i];
    if (a == flag) {
      if (i + 1 >= args->size()) {
        *bad = true;
        return std::nullopt;
      }
      std::string v = (*args)[i + 1];
      args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i) + 2);
      return v;
    }
    if (a.starts_with(flag + "=")) {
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
  std::fwrite(report.data(), 1, report.size(), stdout);
  return 0;
}

constexpr std::string_view kRealmsUsage = "realms path <name> [--cwd DIR] [--transcript PATH]";
int cmd_realms(const Args& in) {
  Args args = in;
  bool bad = false;
  auto cwd = take_option(&args, "cwd", &bad);
  auto transcript = take_option(&args, "transcript", &bad);
  if (bad) return usage_error(kRealmsUsage, "an option is missing its value");
  if (args.size() != 2 || args[0] != "path")
    return usage_error(kRealmsUsage, "expected: path <name>");
  const std::string& name = args[1];
  std::string path;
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
  if (args.size() != 1) return usage_error(kAgentUsage, "expected one of note, touch, drop");
  const std::string& verb = args[0];
  if (verb != "note" && verb != "touch" && verb != "drop") {
    return usage_error(kAgentUsage, "unknown agent command: " + verb);
  }
  std::string input(std::istreambuf_iterator<char>(std::cin), {});
  std::optional<ostrel::Json> payload = ostrel::json::loads(input);
  if (!payload) {
    ostrel::diag("agent: the payload on stdin is not JSON");
    return 1;
  }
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
  if (r.timed_out || r.exit_code != 0) {
    ostrel::diag("orphans: ps failed");
    return 1;
  }
  for (int64_t pid : ostrel::realms::orphan_pids_to_reap(r.out, ::getpid())) {
    std::printf("%lld\n", static_cast<long long>(pid));
  }
  return 0;
}

constexpr std::string_view kServeUsage = "serve [<socket-path>]";
int cmd_serve(const Args& args) {
  if (args.size() > 1) return usage_error(kServeUsage, "serve takes at most one socket path");
  const std::string endpoint = args.empty() ? ostrel::realms::memory_sock() : args[0];
  const char* argv[] = {"recalld", endpoint.c_str(), nullptr};
  return ostrel::recalld::main_entry(2, argv);
}

constexpr std::string_view kMemoryServerUsage = "__memory-server <socket-path>";
int cmd_memory_server(const Args& args) {
  if (args.size() != 1) return usage_error(kMemoryServerUsage, "expected one socket path");
  const char* argv[] = {"recalld", args[0].c_str(), nullptr};
  return ostrel::recalld::main_entry(2, argv);
}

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
     "Run the memory server on an endpoint (the form the MCP server launches).", cmd_memory_server},
};

void print_help(FILE* to) {
  std::fprintf(to, "usage: ostrel-memory <command> [arguments]\n\ncommands:\n");
  for (const Command& c : kCommands) {
    std::fprintf(to, "  %-12.*s %.*s\n", static_cast<int>(c.name.size()), c.name.data(),
                 static_cast<int>(c.help.size()), c.help.data());
  }
  std::fprintf(to, "\n'ostrel-memory <command> --help' describes one command.\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    print_help(stderr);
    return kUsage;
  }
  std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    print_help(stdout);
    return 0;
  }
  Args args(argv + 2, argv + argc);
  for (const Command& c : kCommands) {
    if (c.name != name) continue;
    if (wants_help(args)) {
      std::printf("usage: ostrel-memory %.*s\n\n%.*s\n", static_cast<int>(c.usage.size()),
                  c.usage.data(), static_cast<int>(c.help.size()), c.help.data());
      return 0;
    }
    return c.run(args);
  }
  std::fprintf(stderr, "ostrel-memory: unknown command: %s\n", argv[1]);
  print_help(stderr);
  return kUsage;
}
