// Flags, Codex wiring and the project briefing.
#include "codex/hostlinks.hpp"

#include <sys/stat.h>

#include <stdexcept>
#include <system_error>

#include "codex/hostlinks_internal.hpp"
#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "platform/memclient.hpp"
#include "realms/realms.hpp"

namespace ostrel::hostlinks {
namespace {

struct Legacy {
  std::string_view key;
  std::string_view file;
};
// For agent "claude", these keys map to their own flag file names instead of the
// memory-<agent>-<key> pattern.
constexpr Legacy LEGACY[] = {
    {"capture", "memory-extraction-mode"},
    {"inject", "memory-inject"},
    {"context", "memory-context-size"},
};

constexpr std::string_view kBriefingPrefix =
    "## Project memory (Ostrel)\n"
    "Curated, current knowledge of this project \u2014 decisions, conventions, warnings. "
    "Trust it before re-deriving; the ostrel-memory tools can search deeper.\n\n";

std::string codex_config() { return pathx::join({home_dir(), ".codex", "config.toml"}); }

}  // namespace

std::string home_dir() { return env::home(); }

// ---- Flags ----------------------------------------------------------------------------

bool safe_name(std::string_view name) {
  // A leading '.' is refused and '/' is not among the allowed characters, so a part can never be
  // "." or ".." and each flag name is a single file name inside OSTREL_ROOT.
  if (name.empty() || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Both parts are checked before any mapping is applied. flag_name("codex", "wired") gives
// "memory-codex-wired", while flag_name("claude", "inject") gives "memory-inject".
std::string flag_name(std::string_view agent, std::string_view key) {
  for (std::string_view part : {agent, key}) {
    if (!safe_name(part)) {
      throw std::invalid_argument("not a flag name (letters, digits, '.', '_', '-'): '" +
                                  std::string(part) + "'");
    }
  }
  if (agent == "claude") {
    for (const Legacy& l : LEGACY) {
      if (l.key == key) return std::string(l.file);
    }
  }
  return "memory-" + std::string(agent) + "-" + std::string(key);
}

// A missing file, a read that throws std::system_error, or content that is empty after stripping
// all give the fallback. Other values are stripped and lower-cased, so " ON\n" reads as "on".
std::string flag(std::string_view agent, std::string_view key, std::string_view fallback) {
  const std::string path = pathx::join(realms::OSTREL_ROOT(), flag_name(agent, key));
  std::optional<std::string> raw;
  try {
    raw = fsx::read_file(path);
  } catch (const std::system_error&) {
    return std::string(fallback);
  }
  if (!raw) return std::string(fallback);
  std::string v = text::lower(text::strip(text::decode_lossy(*raw)));
  return v.empty() ? std::string(fallback) : v;
}

void set_flag(std::string_view agent, std::string_view key, std::string_view value) {
  const std::string name = flag_name(agent, key);
  const std::string root = realms::OSTREL_ROOT();
  // The root is created first so that the first flag can be written on a fresh install.
  fsx::make_dirs(root);
  // Replaced whole, so a reader never sees a truncated (absent) flag.
  fsx::write_file_atomic(pathx::join(root, name), value);
}

// An agent is wired only when its flag reads exactly "1" after stripping and lower-casing.
bool wired(std::string_view agent) { return flag(agent, "wired", "") == "1"; }

// ---- Memory server ----------------------------------------------------------------------

std::optional<Json> server_call(const std::string& root, const Json& req, double timeout) {
  try {
    const std::string sock = realms::memory_sock(std::nullopt, root);
    // When there is no socket path, or nothing exists at it, nullopt is returned without any
    // connection attempt.
    if (sock.empty() || !pathx::exists(sock)) return std::nullopt;
    const memclient::Result r = memclient::call(sock, req, timeout);
    if (!r.replied()) return std::nullopt;
    // Only the first line of the reply is parsed; with no newline, the whole reply is used. A
    // result that is not a JSON object gives nullopt.
    std::string first = text::decode_lossy(r.reply.substr(0, r.reply.find('\n')));
    std::optional<Json> parsed = json::loads(first);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
  } catch (const std::exception&) {
    // The server is optional to every caller: no answer is a neutral result.
    return std::nullopt;
  }
}

// ---- Project briefing -----------------------------------------------------------------------

std::optional<std::string> inject_paths(std::string_view agent, const std::string& root) {
  // Only codex has a briefing file. For every other agent, refresh_inject returns false and wire
  // skips the block check.
  if (agent != "codex") return std::nullopt;
  return pathx::join(root, "AGENTS.md");
}

namespace {

// The first present, non-empty member among names.
const Json* first_set(const Json& obj, std::initializer_list<std::string_view> names) {
  // truthy skips present but empty members, so {"block": "", "text": "x"} yields the "text"
  // member.
  for (std::string_view n : names) {
    const Json* v = json::find(obj, n);
    if (v && json::truthy(*v)) return v;
  }
  return nullptr;
}

std::string briefing_text(const Json& reply) {
  const Json* v = first_set(reply, {"block", "text", "briefing"});
  // One level of nesting is unwrapped, as in {"briefing": {"text": "..."}}. A nested object
  // holding neither key yields "".
  if (v && v->is_object()) v = first_set(*v, {"block", "text"});
  if (!v) return "";
  return std::string(text::strip(json::py_str(*v)));
}

}  // namespace

bool refresh_inject(std::string_view agent, const std::string& root) {
  std::optional<std::string> path = inject_paths(agent, root);
  if (!path) return false;
  // The default is "on". Turning it "off" removes the block and still counts as a successful
  // refresh.
  if (flag(agent, "inject", "on") == "off") {
    remove_md_block(*path);
    return true;
  }
  Json req = Json::object();
  req["op"] = "briefing";
  req["ws"] = std::string(agent);
  req["root"] = root;
  req["agent"] = std::string(agent);
  std::optional<Json> reply = server_call(root, req);
  // When there is no server answer or the briefing is empty, AGENTS.md is left untouched and false
  // is returned.
  if (!reply || reply->empty()) return false;
  std::string brief = briefing_text(*reply);
  if (brief.empty()) return false;
  write_md_block(*path, std::string(kBriefingPrefix) + brief);
  return true;
}

// ---- Wiring ------------------------------------------------------------------------------------

namespace {

// What wire will write into the Codex configuration, worked out before any file is
// touched.
struct CodexPlan {
  std::string path;
  std::string block;
  std::string notify_message;
};

// All reading and checking happens here, and any error is thrown before wire writes a single file.
CodexPlan plan_codex(const std::string& program, const std::vector<std::string>& mcp_args,
                     std::string_view notify_sub) {
  CodexPlan plan;
  plan.path = codex_config();
  // Only a missing file counts as empty: replacing an unreadable one would lose it.
  const std::string existing = fsx::read_file(plan.path).value_or("");
  std::string outside = strip_toml_block(existing);
  TomlFacts facts = toml_facts(outside);
  // A clash in the text outside the managed block refuses the whole wire with std::runtime_error.
  if (!facts.clash.empty()) {
    throw std::runtime_error(plan.path + " already defines " + facts.clash +
                             "; remove it to let ostrel-memory register its MCP server "
                             "(file left unchanged)");
  }
  std::vector<std::string> lines;
  lines.push_back("mcp_servers.ostrel-memory.command = " + toml_string(program));
  if (!mcp_args.empty()) {
    std::string arr = "[";
    for (size_t i = 0; i < mcp_args.size(); ++i) {
      if (i) arr += ", ";
      arr += toml_string(mcp_args[i]);
    }
    lines.push_back("mcp_servers.ostrel-memory.args = " + arr + "]");
  }
  lines.emplace_back("mcp_servers.ostrel-memory.startup_timeout_sec = 40");
  // A notify line is added, at the top of the block, only when the config has no top-level notify.
  // An existing one is left in place, and the message says how to capture instead.
  if (!facts.top_notify) {
    lines.insert(lines.begin(),
                 "notify = [" + toml_string(program) + ", " + toml_string(notify_sub) + "]");
    plan.notify_message = "codex: notify hook -> automatic capture after every turn";
  } else {
    plan.notify_message =
        "codex: existing notify kept \u2014 run `ostrel-memory sync --agent=codex` to capture "
        "(or chain it yourself)";
  }
  plan.block = text::join(lines, "\n");
  return plan;
}

}  // namespace

std::vector<std::string> wire(std::string_view agent, std::string_view self_cmd,
                              const std::vector<std::string>& mcp_args,
                              std::string_view notify_sub) {
  // Surrounding white space is removed first and then quotes, so ` "prog" ` becomes prog.
  const std::string program(text::strip(text::strip(self_cmd), "\""));
  const std::string root = pathx::getcwd();
  std::optional<CodexPlan> plan;
  if (agent == "codex") plan = plan_codex(program, mcp_args, notify_sub);
  // Every file that would refuse its block is checked before the first write, so that a
  // refused wire leaves all of them, and the wired flag, as they were.
  if (std::optional<std::string> md = inject_paths(agent, root)) check_md_block(*md);
  std::vector<std::string> messages;
  if (plan) {
    write_toml_block(plan->path, plan->block, true);
    messages = {plan->notify_message, "codex: MCP server registered in ~/.codex/config.toml",
                "codex: memory block managed in this project's AGENTS.md"};
  }
  // The flag is set for every agent, including those with no plan and no briefing file.
  set_flag(agent, "wired", "1");
  try {
    refresh_inject(agent, root);
  } catch (const std::exception& e) {
    // Without a Codex plan, nothing was written before the flag, so the error propagates
    // unchanged.
    if (!plan) throw;
    // A write that fails this late still says what was done before it.
    throw std::runtime_error(std::string(e.what()) + "; the MCP server is registered in " +
                             plan->path + " and the agent is marked wired");
  }
  return messages;
}

void unwire(std::string_view agent) {
  // Only codex has files to clean. The wired flag is not cleared here.
  if (agent != "codex") return;
  remove_toml_block(codex_config());
  remove_md_block(pathx::join(pathx::getcwd(), "AGENTS.md"));
}

bool installed(std::string_view agent) {
  std::string folder;
  if (agent == "codex") folder = ".codex";
  if (agent == "claude") folder = ".claude";
  // Any agent other than codex or claude throws std::out_of_range. Otherwise, installation is
  // judged only by the agent's folder existing under the home directory.
  if (folder.empty()) throw std::out_of_range("unknown agent: " + std::string(agent));
  return pathx::isdir(pathx::join(home_dir(), folder));
}

}  // namespace ostrel::hostlinks
