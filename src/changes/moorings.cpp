/*
 * Ties stored memories to the files they mention and later detects when those files or their
 * scripts change. Every git call goes through run_git, which runs git in the workspace root,
 * blocks fetches and turns a timeout or failed start into nullopt; git_head adds a per-root
 * HeadMemo shared through git_head_cache. anchor_files records a memory's normalised file
 * references, their hashes from hash_file and the current commit. staleness_pass then rehashes
 * those files and resolves script commands, appending flags and decayed salience to the journal
 * and into the entries; rebaseline clears the flags and records fresh hashes.
 */
#include "changes/moorings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "core/digest.hpp"
#include "core/fsx.hpp"
#include "core/pathx.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"
#include "ledger/eventbook.hpp"
#include "scoring/scoring.hpp"
#include "stores/entrylog.hpp"
#include "stores/entrylog_salience.hpp"

namespace ostrel::moorings {

namespace {

constexpr double kHeadTimeoutSec = 3.0;
constexpr double kGitTimeoutSec = 5.0;
constexpr size_t kHashBytes = 1048576;

struct GitOut {
  int exit_code = -1;
  std::string out;
};

// Inherited from a git hook or a shell inside another checkout, these would make every
// query answer about that repository instead of the workspace.
constexpr const char* kRedirectingGitVars[] = {"GIT_DIR",
                                               "GIT_WORK_TREE",
                                               "GIT_INDEX_FILE",
                                               "GIT_OBJECT_DIRECTORY",
                                               "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                               "GIT_CEILING_DIRECTORIES",
                                               "GIT_COMMON_DIR",
                                               "GIT_NAMESPACE"};

// nullopt when git could not be started, timed out or was killed; a git that ran and
// failed passes with its exit code.
std::optional<GitOut> run_git(const std::string& root, const std::vector<std::string>& args,
                              double timeout_sec) {
  // git -C "" would act on the current directory's repository.
  if (root.empty()) return std::nullopt;
  // A workspace's own configuration must not make a read reach the network: a partial
  // clone would otherwise fetch a missing object lazily, through whatever transport
  // command that configuration names.
  std::vector<std::string> argv = {"git", "--no-pager",           "-c", "core.fsmonitor=false",
                                   "-c",  "protocol.allow=never", "-C", root};
  // Caller arguments come after -C root, so every call runs in root.
  argv.insert(argv.end(), args.begin(), args.end());
  proc::Options opts;
  opts.out = proc::Stream::kPipe;
  opts.err = proc::Stream::kNull;
  // GIT_TERMINAL_PROMPT=0 stops git from waiting on a credential prompt until the timeout.
  // GIT_NO_LAZY_FETCH=1 adds to protocol.allow=never against lazy fetches.
  opts.env_set = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_NO_LAZY_FETCH", "1"}};
  opts.env_unset.assign(std::begin(kRedirectingGitVars), std::end(kRedirectingGitVars));
  // Its own group, so a time-out also ends the helpers git started.
  opts.new_group = true;
  proc::Result r;
  try {
    r = proc::run(argv, timeout_sec, opts);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // A negative exit code, like a timeout, yields nullopt, so it never passes as git's own failure
  // code.
  if (r.timed_out || r.exit_code < 0) return std::nullopt;
  std::string out = text::decode_lossy(r.out);
  // \r\n is replaced first; the other order would turn each CRLF into two line ends.
  out = text::replace(text::replace(out, "\r\n", "\n"), "\r", "\n");
  return GitOut{r.exit_code, std::move(out)};
}

// `git show <commit>:./<path>`: the path is read relative to root, which need not be the
// top of its repository.
std::optional<GitOut> show_at(const std::string& root, const std::string& commit,
                              const std::string& path) {
  // --end-of-options keeps a commit that begins with '-' from being read as an option.
  return run_git(root, {"show", "--end-of-options", commit + ":./" + path}, kGitTimeoutSec);
}

std::optional<std::string> shown_text(const std::optional<GitOut>& shown, size_t max_bytes) {
  // Any non-zero exit, such as a path absent at that commit, gives nullopt.
  if (!shown || shown->exit_code != 0) return std::nullopt;
  return std::string(text::cp_head(shown->out, max_bytes));
}

std::optional<std::string> query_head(const std::string& root) {
  auto r = run_git(root, {"rev-parse", "--short", "HEAD"}, kHeadTimeoutSec);
  if (!r || r->exit_code != 0) return std::nullopt;
  std::string head(text::strip(r->out));
  if (head.empty()) return std::nullopt;
  return head;
}

// The value of a set field that must be text; "" when the field is not set.
std::string set_text(const Json& entry, std::string_view key) {
  const Json* v = json::find(entry, key);
  if (v == nullptr || !json::truthy(*v)) return "";
  if (!v->is_string())
    throw std::invalid_argument("entry field " + std::string(key) + " is not text");
  return v->get<std::string>();
}

bool is_set(const Json& entry, std::string_view key) {
  const Json* v = json::find(entry, key);
  return v != nullptr && json::truthy(*v);
}

std::string entry_id(const Json& entry) {
  const Json* v = json::find(entry, "id");
  if (v == nullptr || !v->is_string()) throw std::invalid_argument("entry without a string id");
  return v->get<std::string>();
}

// Two file states hold the same references with the same hashes, in any order.
bool same_state(const Json& a, const Json& b) {
  if (a.size() != b.size()) return false;
  for (auto it = a.begin(); it != a.end(); ++it) {
    const Json* other = json::find(b, it.key());
    if (other == nullptr || *other != it.value()) return false;
  }
  return true;
}

// 0.5 only when missing: a null salience is no number here.
double salience_of(const Json& entry) {
  const std::optional<double> s = entrylog::salience_number(json::find(entry, "salience"), 0.5);
  if (!s) throw std::invalid_argument("entry salience is not a number");
  return *s;
}

}  // namespace

// ---- Git queries and file identity ------------------------------------------------

std::optional<std::string> root_for_mem_dir(std::string_view mem_dir) {
  return eventbook::root_for_mem_dir(mem_dir);
}

std::optional<std::optional<std::string>> HeadMemo::fresh(const std::string& root,
                                                          double now) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = slots_.find(root);
  // A miss and an expired slot both give the outer nullopt. A hit gives the stored inner value,
  // which is itself nullopt when the last query found no HEAD, so failures are cached too. The
  // negated < treats a NaN age as expired.
  if (it == slots_.end() || !(now - it->second.at < kFreshSec)) return std::nullopt;
  return it->second.head;
}

void HeadMemo::store(const std::string& root, double now, std::optional<std::string> head) {
  std::lock_guard<std::mutex> lock(mu_);
  // A capacity of 0 turns the memo off: nothing is stored and every lookup misses.
  if (capacity_ == 0) return;
  // Only a new root can evict. First every expired slot goes, and only if the memo is still full
  // the oldest one goes too: with capacity 2 and fresh slots stored at 10 and 12, a third root at
  // 13 evicts the slot from 10.
  if (slots_.find(root) == slots_.end() && slots_.size() >= capacity_) {
    std::erase_if(slots_, [now](const auto& kv) { return !(now - kv.second.at < kFreshSec); });
    if (slots_.size() >= capacity_) {
      auto oldest =
          std::min_element(slots_.begin(), slots_.end(),
                           [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      slots_.erase(oldest);
    }
  }
  slots_[root] = Slot{now, std::move(head)};
}

size_t HeadMemo::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return slots_.size();
}

HeadMemo& git_head_cache() {
  static HeadMemo memo;
  return memo;
}

std::optional<std::string> git_head(const std::string& root) {
  HeadMemo& memo = git_head_cache();
  if (auto hit = memo.fresh(root, timeutil::monotonic())) return *hit;
  std::optional<std::string> head = query_head(root);
  // The store time is read after the query, so a slow git call does not shorten how long the
  // answer stays fresh.
  memo.store(root, timeutil::monotonic(), head);
  return head;
}

std::optional<std::string> git_head(const std::string& root, HeadMemo& memo, double now) {
  if (auto hit = memo.fresh(root, now)) return *hit;
  std::optional<std::string> head = query_head(root);
  memo.store(root, now, head);
  return head;
}

bool revision_allowed(std::string_view rev) {
  // Rejects what git could read as an option, and any control character: "HEAD~1" passes, while
  // "-p" and a value holding a line end do not.
  if (rev.empty() || rev.front() == '-') return false;
  return std::none_of(rev.begin(), rev.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

std::optional<std::string> file_at_commit(const std::string& root, const std::string& commit,
                                          const std::string& relpath, size_t max_bytes) {
  if (root.empty() || commit.empty() || relpath.empty()) return std::nullopt;
  if (!revision_allowed(commit)) return std::nullopt;
  std::string rp = relpath;
  if (pathx::isabs(relpath)) rp = pathx::relpath(relpath, root);
  // An absolute path is made relative to root. One leading ./ is dropped because show_at adds its
  // own.
  if (rp.starts_with("./")) rp.erase(0, 2);
  std::optional<GitOut> shown = show_at(root, commit, rp);
  // A git that timed out or could not run will not do better on the next command.
  if (!shown) return std::nullopt;
  // On a failed show, the file is searched for at other paths of that commit.
  if (shown->exit_code == 0) return shown_text(shown, max_bytes);

  // The file may have moved: a file of the same name, when unique in that commit's
  // tree, is taken as it.
  std::string base = pathx::basename(rp);
  // A path with no directory part is taken as unmoved, so no search is made.
  if (base.empty() || base == rp) return std::nullopt;
  // Run in root, ls-tree lists root's part of the tree, named relative to root.
  auto listing =
      run_git(root, {"ls-tree", "-r", "--name-only", "--end-of-options", commit}, kGitTimeoutSec);
  if (!listing || listing->exit_code != 0) return std::nullopt;
  std::vector<std::string> hits;
  for (const std::string& line : text::split(listing->out, "\n")) {
    if (!line.empty() && pathx::basename(line) == base) hits.push_back(line);
  }
  // Zero or several matches give nullopt: if src/a/util.py is gone at that commit, a lone
  // lib/util.py is read, but lib/util.py together with tests/util.py gives nothing.
  if (hits.size() != 1) return std::nullopt;
  return shown_text(show_at(root, commit, hits.front()), max_bytes);
}

std::optional<std::string> commit_at_time(const std::string& root, const std::string& iso_ts) {
  if (root.empty() || iso_ts.empty()) return std::nullopt;
  auto r = run_git(root, {"rev-list", "-1", "--before=" + iso_ts, "--all"}, kGitTimeoutSec);
  if (!r) return std::nullopt;
  std::string_view sha = text::strip(r->out);
  // Only whether a hash was printed matters; --all searches every ref, and the first 12 characters
  // are kept.
  if (sha.empty()) return std::nullopt;
  return std::string(text::cp_head(sha, 12));
}

std::optional<std::string> hash_file(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // O_NONBLOCK keeps opening a FIFO from blocking on a missing writer, and the S_ISREG check then
  // rejects it.
  fsx::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Sized from fstat so small files cost little; grown if the file grew meanwhile.
  std::string data(std::min(static_cast<size_t>(std::max<off_t>(st.st_size, 0)), kHashBytes), '\0');
  size_t got = 0;
  while (got < kHashBytes) {
    if (got == data.size())
      data.resize(std::min(std::max<size_t>(data.size() * 2, 4096), kHashBytes));
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  // The identity is 12 hex digits of the SHA-1 of at most the first 1 MiB, so changes past that
  // offset go unseen.
  return digest::sha1_hex(data).substr(0, 12);
}

std::optional<std::string> resolve_ref_path(const std::string& root, const std::string& ref) {
  std::string p = ref;
  bool home = p == "~" || p.starts_with("~/") ||
              (eventbook::kHostStyle == eventbook::PathStyle::kWindows && p.starts_with("~\\"));
  if (home) {
    p = pathx::expanduser(p);
  } else if (p.starts_with("./")) {
    p = p.substr(2);
  }
  if (!pathx::isabs(p)) p = pathx::join(root, p);
  // Any existing path passes, a directory included, so callers that need a file check again.
  if (!pathx::exists(p)) return std::nullopt;
  return p;
}

Json file_state_for(const std::string& root, const Json& refs) {
  Json state = Json::object();
  if (refs.is_null()) return state;
  if (!refs.is_array()) throw std::invalid_argument("file references are not a list");
  for (const Json& ref : refs) {
    if (!ref.is_string()) throw std::invalid_argument("a file reference is not text");
    const std::string& r = ref.get_ref<const std::string&>();
    auto path = resolve_ref_path(root, r);
    // References that resolve to no regular file, or that cannot be read, are left out of the
    // state.
    if (!path || !pathx::isfile(*path)) continue;
    // The key is the reference as given, not the resolved path; staleness_pass resolves it again
    // against the root.
    if (auto h = hash_file(*path)) state[r] = *h;
  }
  return state;
}

// ---- Memory anchors and the staleness pass ----------------------------------------

void anchor_files(Json& entry, const std::string& mem_dir) {
  // An exception below leaves the entry without the later anchors, while fields already written
  // stay.
  try {
    std::vector<std::string> parts;
    for (std::string_view key : {"text", "detail", "command"}) {
      std::string v = set_text(entry, key);
      if (!v.empty()) parts.push_back(std::move(v));
    }
    std::vector<std::string> refs = scoring::extract_file_refs(text::join(parts, " "));
    if (refs.empty()) return;

    std::optional<std::string> root = root_for_mem_dir(mem_dir);
    bool has_root = root && !root->empty();
    eventbook::VariantList roots = eventbook::norm_roots(has_root ? *root : "");
    Json files = Json::array();
    std::vector<std::string> seen;
    for (const std::string& ref : refs) {
      std::string n = eventbook::norm_ref(ref, roots);
      // Duplicates after normalisation are dropped, and first-seen order is kept.
      if (std::find(seen.begin(), seen.end(), n) != seen.end()) continue;
      seen.push_back(n);
      files.push_back(std::move(n));
    }
    entry["files"] = files;
    if (!has_root) return;

    Json state = file_state_for(*root, files);
    if (!state.empty()) entry["file_state"] = std::move(state);

    std::optional<std::string> head = git_head(*root);
    if (!head) return;
    Json& prov = entry["provenance"];
    if (prov.is_null()) prov = Json::object();
    // An existing provenance that is not a mapping is left unchanged, and no commit is recorded.
    if (!prov.is_object()) return;
    prov["commit"] = *head;
  } catch (const std::exception&) {
    // Anchors are a help for later staleness checks; a memory is stored without them
    // rather than lost.
  }
}

void rebaseline(const std::string& jp, const Json& entry, const std::string& root_dir) {
  std::string id = entry_id(entry);
  // Flags are cleared by appending false to the journal, and only when they are set. The entry
  // passed in is never modified.
  if (is_set(entry, "code_changed")) entrylog::append_flag(jp, id, "code_changed", false);
  if (is_set(entry, "command_missing")) entrylog::append_flag(jp, id, "command_missing", false);
  if (root_dir.empty() || !is_set(entry, "files")) return;
  Json state = file_state_for(root_dir, entry.at("files"));
  Json old = is_set(entry, "file_state") ? entry.at("file_state") : Json::object();
  // A state is appended only when the hashes differ or the stored state is not a mapping, so an
  // unchanged memory adds no record.
  if (!old.is_object() || !same_state(state, old)) {
    entrylog::append_flag(jp, id, "file_state", state);
  }
}

std::optional<std::string> command_target(std::string_view cmd) {
  static const std::vector<std::string_view> kInterpreters = {"bash",    "sh",   "zsh", "python",
                                                              "python3", "node", "npx", "opy"};
  static const std::vector<std::string_view> kScriptSuffixes = {".sh", ".py", ".js", ".mjs"};
  std::vector<std::string> toks = text::split(cmd);
  if (toks.empty()) return std::nullopt;
  bool interp =
      std::find(kInterpreters.begin(), kInterpreters.end(), toks[0]) != kInterpreters.end();
  // After an interpreter, the first argument that does not start with '-' is taken if it holds '/'
  // or a script suffix: "python3 -u tools/run.py" gives tools/run.py, while "python -m pytest"
  // gives nothing.
  if (interp && toks.size() >= 2) {
    std::string cand;
    for (size_t i = 1; i < toks.size(); ++i) {
      if (!toks[i].starts_with("-")) {
        cand = toks[i];
        break;
      }
    }
    bool script = cand.find('/') != std::string::npos ||
                  std::any_of(kScriptSuffixes.begin(), kScriptSuffixes.end(),
                              [&cand](std::string_view s) { return cand.ends_with(s); });
    if (script) return cand;
    return std::nullopt;
  }
  // Otherwise a target exists only when the first token holds '/', as in ./build.sh. "make" or a
  // bare interpreter gives nothing.
  if (toks[0].find('/') != std::string::npos) return toks[0];
  return std::nullopt;
}

StaleCounts staleness_pass(const std::string& jp, std::vector<Json>& cur,
                           const std::string& root_dir, size_t cap) {
  StaleCounts counts;
  if (root_dir.empty()) return counts;
  size_t checked = 0;
  for (Json& e : cur) {
    // Closed entries are skipped. Once cap entries have had their files checked, every later entry
    // is skipped, its command check included. Entries without hashes do not count toward cap.
    if (is_set(e, "valid_to") || checked >= cap) continue;

    Json state = is_set(e, "file_state") ? e.at("file_state") : Json::object();
    if (!state.empty() && !is_set(e, "code_changed")) {
      // Unlike in anchor_files, errors here propagate, and records already appended for earlier
      // entries stay.
      if (!state.is_object()) throw std::invalid_argument("entry file_state is not a mapping");
      ++checked;
      for (auto it = state.begin(); it != state.end(); ++it) {
        auto p = resolve_ref_path(root_dir, it.key());
        std::optional<std::string> now_hash = p ? hash_file(*p) : std::nullopt;
        Json current = now_hash ? Json(*now_hash) : Json(nullptr);
        // A file that is now missing or unreadable compares as null against its stored hash, so it
        // counts as changed.
        if (current == it.value()) continue;
        std::string id = entry_id(e);
        entrylog::append_flag(jp, id, "code_changed", true);
        // Each flag goes to the journal and into cur, so the caller's entries match the journal
        // without a reload.
        e["code_changed"] = true;
        if (!entrylog::is_pinned(e)) {
          // Salience decays 15% per detection, with a floor of 0.05: 0.5 becomes 0.425, and 0.05
          // stays 0.05.
          double nv = std::max(0.05, salience_of(e) * 0.85);
          entrylog::append_salience(jp, id, nv);
          e["salience"] = nv;
        }
        ++counts.code_stale;
        // The first changed file settles the entry, and the remaining files are not hashed.
        break;
      }
    }

    const Json* cmd_v = json::find(e, "command");
    std::string cmd = cmd_v != nullptr && cmd_v->is_string()
                          ? std::string(text::strip(cmd_v->get_ref<const std::string&>()))
                          : std::string();
    if (cmd.empty() || is_set(e, "command_missing")) continue;
    std::optional<std::string> target = command_target(cmd);
    // Only a named script target missing under root is flagged. A command with no script target is
    // never flagged.
    if (target && !resolve_ref_path(root_dir, *target)) {
      entrylog::append_flag(jp, entry_id(e), "command_missing", true);
      e["command_missing"] = true;
      ++counts.cmd_missing;
    }
  }
  return counts;
}

}  // namespace ostrel::moorings
