#include "realms/realms.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "realms/realms_internal.hpp"

namespace ostrel::realms {

namespace {

// Private to the user: the endpoint and the markers live here.
constexpr mode_t kPrivateDir = 0700;

std::mutex g_root_mu;
std::optional<std::string> g_root;  // Guarded by g_root_mu

std::atomic<bool> g_self_contained{true};

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// str.swapcase() of an ASCII letter.
std::string ascii_swapcase(char32_t c) { return std::string(1, static_cast<char>(c ^ 0x20)); }

bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Every code point but an ASCII letter or digit becomes "-", one for one; a drive
// letter is upper-cased first so that c: and C: agree.
std::string sanitize(std::string_view p) {
  std::u32string cps = text::to_u32(p);
  if (cps.size() >= 2 && cps[1] == U':' && is_ascii_letter(cps[0]) && cps[0] >= U'a') {
    cps[0] = cps[0] - U'a' + U'A';
  }
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) out += is_ascii_alnum(c) ? static_cast<char>(c) : '-';
  return out;
}

// The namespace index; an empty object for anything but a non-empty JSON object.
Json read_index() {
  try {
    // Read by the prompt hook before it returns: a FIFO or a huge file counts as absent.
    std::optional<std::string> data = fsx::read_small(NS_INDEX_FILE(), kIndexFileCap);
    if (!data || !text::is_valid_utf8(*data)) return Json::object();
    std::optional<Json> v = json::loads(*data);
    if (v && v->is_object()) return std::move(*v);
  } catch (const std::system_error&) {
    // Unreadable counts as empty.
  }
  return Json::object();
}

// The index's value for key when it is a string.
std::optional<std::string> index_value(const Json& index, const std::string& key) {
  auto it = index.find(key);
  if (it == index.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string nt_home() {
  if (auto h = env::get("USERPROFILE"); h && !h->empty()) return *h;
  auto drive = env::get("HOMEDRIVE");
  auto path = env::get("HOMEPATH");
  if (path) return pathx::nt::join(drive.value_or(""), *path);
  return "~";
}

void make_private_dirs(const std::string& dir) {
  try {
    fsx::make_dirs(dir, kPrivateDir);
  } catch (const std::system_error&) {
    // The caller meets the error when it uses the path.
  }
}

}  // namespace

Platform host_platform() {
#if defined(_WIN32)
  return Platform::kWindows;
#elif defined(__APPLE__)
  return Platform::kMacOS;
#else
  return Platform::kLinux;
#endif
}

namespace {

std::string data_root_of(Platform platform) {
  if (auto dir = env::get("OSTREL_DATA_DIR"); dir && !dir->empty()) return *dir;
  switch (platform) {
    case Platform::kMacOS:
      return pathx::join({pathx::expanduser("~"), "Library", "Application Support", "Ostrel"});
    case Platform::kWindows: {
      auto appdata = env::get("APPDATA");
      std::string base = appdata && !appdata->empty()
                             ? *appdata
                             : pathx::nt::join(pathx::nt::join(nt_home(), "AppData"), "Roaming");
      return pathx::nt::join(base, "Ostrel");
    }
    case Platform::kLinux:
      break;
  }
  if (auto xdg = env::get("XDG_DATA_HOME"); xdg && !xdg->empty()) {
    return pathx::join(*xdg, "ostrel");
  }
  return pathx::join({pathx::expanduser("~"), ".local", "share", "ostrel"});
}

}  // namespace

std::string ostrel_data_root(Platform platform) {
  std::string root = data_root_of(platform);
  // What lies below the data root is the system's own: no link there is followed.
  if (platform == host_platform()) fsx::guard_tree(root);
  return root;
}

std::string OSTREL_ROOT() {
  std::lock_guard<std::mutex> lock(g_root_mu);
  if (!g_root) g_root = ostrel_data_root();
  return *g_root;
}

std::string NS_INDEX_FILE() { return pathx::join(OSTREL_ROOT(), "index.json"); }

std::string CLAUDE_DIR() {
  static const std::string dir = pathx::expanduser("~/.claude");
  return dir;
}

std::string memory_sock(const std::optional<std::string>&, const std::optional<std::string>&) {
  if (auto sock = env::get("OSTREL_MEMORY_SOCK"); sock && !sock->empty()) return *sock;
  std::string root = OSTREL_ROOT();
  make_private_dirs(root);
  return pathx::join(root, "memory.sock");
}

std::string indexed_key(const std::string& key, bool (*letter)(char32_t),
                        std::string (*swapcase)(char32_t)) {
  Json index = read_index();
  if (auto v = index_value(index, key)) return *v;
  std::u32string cps = text::to_u32(key);
  if (cps.size() >= 2 && cps[1] == U'-' && letter(cps[0])) {
    size_t first_len = text::cp_offset(key, 1);
    std::string alt = swapcase(cps[0]) + key.substr(first_len);
    if (auto v = index_value(index, alt)) return *v;
  }
  return key;
}

std::string key_dir(const std::string& root, const std::string& key) {
  std::string dir = pathx::join(root, key);
  if (!pathx::isabs(key)) make_private_dirs(root);
  make_private_dirs(dir);
  return dir;
}

// Not inlined: g++ 12 reports a false -Wrestrict on the inlined string move.
[[gnu::noinline]] std::string folder_ns_key(const std::optional<std::string>& cwd) {
  if (auto fixed = env::get("OSTREL_REALMS"); fixed && !fixed->empty()) return *fixed;
  std::string key = "_global";
  if (cwd && !cwd->empty()) {
    key = sanitize(*cwd);
  } else if (auto dir = env::get("CLAUDE_PROJECT_DIR"); dir && !dir->empty()) {
    key = sanitize(*dir);
  }
  if (key == "_global") return key;
  // A sanitised folder is ASCII: its drive letter needs no Unicode case tables.
  return indexed_key(key, is_ascii_letter, ascii_swapcase);
}

std::string folder_memory_unavailable(const std::optional<std::string>& cwd) {
  std::string root = OSTREL_ROOT();
  return pathx::join(key_dir(root, folder_ns_key(cwd)), "memory-unavailable");
}

std::optional<std::string> extraction_switch(const std::string& root) {
  try {
    const std::optional<std::string> data =
        fsx::read_small(pathx::join(root, "memory-extraction-mode"), kSwitchFileCap);
    if (!data || !text::is_valid_utf8(*data)) return std::nullopt;
    return std::string(text::strip(*data));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> extraction_mode(const std::string& root) {
  std::optional<std::string> word = extraction_switch(root);
  if (!word) return std::nullopt;
  if (*word == "local" || *word == "off") return word;
  if (*word == "agent" || *word == "hybrid") return "local";
  return std::nullopt;
}

bool debug_logging_enabled() {
  if (env::get("OSTREL_DEBUG_LOGS") == std::optional<std::string>("1")) return true;
  if (pathx::exists(pathx::join(OSTREL_ROOT(), ".debug-logging"))) return true;
  return !g_self_contained.load();
}

void debug_append(const std::string& path, std::string_view line, int64_t max_lines) {
  if (debug_logging_enabled()) append_capped(path, line, max_lines);
}

void append_capped(const std::string& path, std::string_view line, int64_t max_lines) {
  const size_t cap = static_cast<size_t>(std::max<int64_t>(1, max_lines));
  try {
    std::string dir = pathx::dirname(path);
    if (!dir.empty()) fsx::make_dirs(dir);
  } catch (const std::system_error&) {
    return;
  }
  std::string content;
  try {
    if (auto data = fsx::read_file(path)) content = text::decode_lossy(*data);
  } catch (const std::system_error&) {
    content.clear();  // unreadable counts as empty
  }
  std::vector<std::string> entries;
  for (std::string_view rec : text::split_records(content)) {
    if (!rec.empty()) entries.emplace_back(rec);
  }
  entries.emplace_back(line);
  size_t first = entries.size() > cap ? entries.size() - cap : 0;
  std::string out;
  for (size_t i = first; i < entries.size(); ++i) {
    out += entries[i];
    out += '\n';
  }
  try {
    fsx::write_file_atomic(path, out);
  } catch (const std::system_error&) {
    // The old entries stay as they were.
  }
}

namespace testing {
void override_root(std::optional<std::string> root) {
  if (root) fsx::guard_tree(*root);
  std::lock_guard<std::mutex> lock(g_root_mu);
  g_root = std::move(root);
}
void set_self_contained(bool self_contained) { g_self_contained.store(self_contained); }
}  // namespace testing

}  // namespace ostrel::realms
