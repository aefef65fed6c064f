#include "models/genclient.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "core/diag.hpp"
#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"

namespace ostrel::genclient {

namespace {

constexpr const char* kOrphanMarker = "ostrel-llm";
// Bounded wait for the kernel to let us reap a child we just sent SIGKILL.
constexpr double kReapAfterKillSec = 5.0;
// Bounded wait for a server that just exited to finish its standard error.
constexpr double kStderrSettleSec = 1.0;

struct Registry {
  std::mutex mu;
  std::vector<ServerHandle> procs;  // Guarded by mu
  bool closed = false;              // the process is ending; guarded by mu
};

// Never destroyed: kill_spawned_llms may run from an exit handler registered before
// the first spawn, after function-local statics would have been torn down.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::string_view strip_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// POSTs a JSON body; the reply body of a 2xx answer when it is valid UTF-8, else nullopt.
std::optional<std::string> post_for_text(const std::string& url, std::string body,
                                         double timeout_sec) {
  if (!(timeout_sec > 0)) return std::nullopt;
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  req.timeout_sec = timeout_sec;
  req.connect_timeout_sec = timeout_sec;
  req.follow_redirects = true;
  req.keep_alive = true;
  http::Response resp = http::perform(req);
  if (!resp.ok()) return std::nullopt;
  if (!text::is_valid_utf8(resp.body)) return std::nullopt;
  return std::move(resp.body);
}

// post_for_text's reply parsed as JSON.
std::optional<Json> post_json(const std::string& url, std::string body, double timeout_sec) {
  std::optional<std::string> reply = post_for_text(url, std::move(body), timeout_sec);
  if (!reply) return std::nullopt;
  return json::loads(*reply);
}

// choices[0].message.content when it is a string.
std::optional<std::string> completion_content(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const Json* choices = json::find(reply, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return std::nullopt;
  const Json& first = (*choices)[0];
  if (!first.is_object()) return std::nullopt;
  const Json* message = json::find(first, "message");
  if (!message || !message->is_object()) return std::nullopt;
  const Json* content = json::find(*message, "content");
  if (!content || !content->is_string()) return std::nullopt;
  return content->get<std::string>();
}

Completion failed(CompletionFailure why, long status = 0) {
  Completion c;
  c.failure = why;
  c.status = status;
  return c;
}

// Performs a completion request. any_status: a reply with content counts whatever its
// status (the cancellable path's contract); otherwise only a 2xx reply is read.
Completion exchange_completion(const http::Request& req, bool any_status) {
  http::Response resp;
  try {
    resp = http::perform(req);
  } catch (const std::exception&) {
    return failed(CompletionFailure::kConnection);
  }
  if (resp.cancelled) return failed(CompletionFailure::kCancelled, resp.status);
  if (resp.timed_out) return failed(CompletionFailure::kTimeout, resp.status);
  if (!resp.transport_ok()) return failed(CompletionFailure::kConnection, resp.status);
  const bool status_ok = resp.ok();
  if (!status_ok && !any_status) return failed(CompletionFailure::kHttpStatus, resp.status);
  std::optional<std::string> content;
  try {
    if (text::is_valid_utf8(resp.body)) {
      if (std::optional<Json> reply = json::loads(resp.body)) content = completion_content(*reply);
    }
  } catch (const std::exception&) {
    content.reset();
  }
  if (!content) {
    return failed(status_ok ? CompletionFailure::kBadReply : CompletionFailure::kHttpStatus,
                  resp.status);
  }
  Completion c;
  c.content = std::move(content);
  c.status = resp.status;
  return c;
}

// Python float(x) for a JSON value: numbers and booleans, and texts that spell a
// decimal number, inf or nan. nullopt where float() would raise.
std::optional<double> py_float(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  std::string s(text::strip(v.get_ref<const std::string&>()));
  if (s.empty()) return std::nullopt;
  std::string digits;
  for (char c : s) {
    if (c == 'x' || c == 'X') return std::nullopt;  // strtod reads hex; float() does not
    if (c != '_') digits.push_back(c);
  }
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(digits.c_str(), &end);
  if (end != digits.c_str() + digits.size()) return std::nullopt;
  return d;
}

// Reads embedding vectors straight from an embeddings reply (see scan_embeddings).
// Every method returns false at the first thing it does not handle; the caller then
// leaves the reply to the full JSON reader, so this reader never decides a failure.
// Token boundaries and number conversion follow json::loads exactly.
class EmbeddingScanner {
 public:
  explicit EmbeddingScanner(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  bool read(std::vector<std::vector<double>>* out) {
    skip_ws();
    if (!consume('{')) return false;
    skip_ws();
    bool have_data = false;
    do {
      std::string_view key;
      if (!member_key(&key)) return false;
      if (key == "data") {
        if (have_data) return false;  // the last one would count
        have_data = true;
        if (!data(out)) return false;
      } else if (!skip_value(0)) {
        return false;
      }
    } while (next_member('}'));
    if (!closed_) return false;
    skip_ws();
    return have_data && p_ == end_;
  }

 private:
  // Nesting of skipped values beyond this is left to the full reader.
  static constexpr int kMaxSkipDepth = 32;

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool consume(char c) {
    if (p_ >= end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // After a member or element: true at ',' (and the white space after it); false at
  // close, with closed_ set, or at anything else with closed_ clear.
  bool next_member(char close) {
    skip_ws();
    closed_ = false;
    if (p_ < end_ && *p_ == ',') {
      ++p_;
      skip_ws();
      return true;
    }
    if (p_ < end_ && *p_ == close) {
      ++p_;
      closed_ = true;
    }
    return false;
  }

  // A key and its ':' (white space after the '{' or ',' already skipped). Keys with
  // escapes could spell "data" in another way: not handled.
  bool member_key(std::string_view* key) {
    if (!consume('"')) return false;
    const char* start = p_;
    while (p_ < end_ && *p_ != '"') {
      if (*p_ == '\\' || static_cast<unsigned char>(*p_) < 0x20) return false;
      ++p_;
    }
    if (p_ >= end_) return false;
    *key = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    skip_ws();
    if (!consume(':')) return false;
    skip_ws();
    return true;
  }

  // A string value as json::loads accepts it (lone surrogate escapes included).
  bool skip_string() {
    ++p_;  // '"'
    while (p_ < end_) {
      const char c = *p_++;
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') continue;
      if (p_ >= end_) return false;
      const char e = *p_++;
      if (e == 'u') {
        if (end_ - p_ < 4) return false;
        for (int i = 0; i < 4; ++i, ++p_) {
          const char h = *p_;
          if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F')))
            return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // A number as json::loads delimits it (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?),
  // converted as json::loads + get<double>() convert it. The bulk goes without
  // from_chars: integers of up to 18 digits (exact in int64, and "-0" is 0.0 as for
  // json::loads' integer), and Clinger's exact case of decimals, where a mantissa of
  // at most 2^53 and a power of ten up to 1e22 are both exact doubles, so one
  // multiplication or division rounds once, to the double from_chars gives. Leaves p_
  // alone and returns false for longer integers, values out of range and anything
  // that is not a number of that form.
  [[gnu::always_inline]] bool plain_number(double* out) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* q = p_;
    const bool neg = q < end_ && *q == '-';
    q += neg;
    if (q >= end_ || !is_digit(*q)) return false;
    uint64_t m = 0;
    int digits = 0;
    if (*q == '0') {
      ++q;
      digits = 1;
    } else {
      for (; q < end_ && is_digit(*q); ++q, ++digits) m = m * 10 + static_cast<uint64_t>(*q - '0');
    }
    bool is_float = false;
    int exp10 = 0;
    if (q < end_ && *q == '.') {
      if (q + 1 >= end_ || !is_digit(q[1])) return false;
      is_float = true;
      for (++q; q < end_ && is_digit(*q); ++q, ++digits, --exp10)
        m = m * 10 + static_cast<uint64_t>(*q - '0');
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      ++q;
      const bool exp_neg = q < end_ && *q == '-';
      if (q < end_ && (*q == '-' || *q == '+')) ++q;
      if (q >= end_ || !is_digit(*q)) return false;
      is_float = true;
      int x = 0;
      for (; q < end_ && is_digit(*q); ++q) {
        x = x * 10 + (*q - '0');
        if (x > 1000) return false;
      }
      exp10 += exp_neg ? -x : x;
    }
    if (!is_float) {
      if (digits > 18) return false;
      const int64_t v = static_cast<int64_t>(m);
      *out = static_cast<double>(neg ? -v : v);
    } else if (digits <= 18 && m <= (uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) {
      double d = static_cast<double>(m);
      d = exp10 < 0 ? d / kPow10[-exp10] : d * kPow10[exp10];
      *out = neg ? -d : d;
    } else {
      auto r = std::from_chars(p_, q, *out);
      if (r.ec != std::errc() || r.ptr != q) return false;
    }
    p_ = q;
    return true;
  }

  // The rare scalars (NaN, Infinity, long integers, numbers out of range, true, null)
  // are json::loads' own business: read by it on the text up to the next separator.
  // When that text is one value, the full reader reads the same value there.
  std::optional<Json> scalar() {
    const char* start = p_;
    while (p_ < end_ && *p_ != ',' && *p_ != ']' && *p_ != '}' && *p_ != ' ' && *p_ != '\n' &&
           *p_ != '\r' && *p_ != '\t')
      ++p_;
    if (p_ == start) return std::nullopt;
    return json::loads(std::string_view(start, static_cast<size_t>(p_ - start)));
  }

  // A vector element plain_number left, as a double the way get<double>() gives it.
  bool rare_number(double* out) {
    std::optional<Json> v = scalar();
    if (!v || !v->is_number()) return false;
    *out = v->get<double>();
    return true;
  }

  bool vector(std::vector<double>* vec) {
    if (!consume('[')) return false;
    skip_ws();
    if (consume(']')) return true;
    vec->reserve(size_hint_);
    while (true) {
      double d;
      if (!plain_number(&d) && !rare_number(&d)) return false;
      vec->push_back(d);
      if (p_ + 1 < end_ && p_[0] == ',' && p_[1] == ' ') {  // the usual separator, first
        p_ += 2;
        if (p_ < end_ && *p_ <= ' ') skip_ws();
        continue;
      }
      if (!next_member(']')) break;
    }
    size_hint_ = vec->size();
    return closed_;
  }

  bool item(std::vector<double>* vec) {
    if (!consume('{')) return false;
    skip_ws();
    bool have_embedding = false;
    do {
      std::string_view key;
      if (!member_key(&key)) return false;
      if (key == "embedding") {
        if (have_embedding) return false;
        have_embedding = true;
        if (!vector(vec)) return false;
      } else if (!skip_value(0)) {
        return false;
      }
    } while (next_member('}'));
    return closed_ && have_embedding;
  }

  bool data(std::vector<std::vector<double>>* out) {
    if (!consume('[')) return false;
    skip_ws();
    if (consume(']')) return true;
    do {
      out->emplace_back();
      if (!item(&out->back())) return false;
    } while (next_member(']'));
    return closed_;
  }

  // Any JSON value json::loads accepts, not kept.
  bool skip_value(int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '"':
        return skip_string();
      case '{':
      case '[': {
        if (depth >= kMaxSkipDepth) return false;
        const char close = *p_ == '{' ? '}' : ']';
        ++p_;
        skip_ws();
        if (consume(close)) return true;
        do {
          if (close == '}') {
            if (p_ >= end_ || *p_ != '"' || !skip_string()) return false;
            skip_ws();
            if (!consume(':')) return false;
            skip_ws();
          }
          if (!skip_value(depth + 1)) return false;
        } while (next_member(close));
        return closed_;
      }
      default: {
        double ignored;
        return plain_number(&ignored) || scalar().has_value();
      }
    }
  }

  const char* p_;
  const char* end_;
  bool closed_ = false;
  size_t size_hint_ = 0;
};

struct HostPort {
  std::string host;
  int port = 80;
};

// The host name and port of a base URL as urllib's urlsplit gives them.
std::optional<HostPort> split_host_port(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = netloc.rfind('@'); at != std::string_view::npos) netloc.remove_prefix(at + 1);
  HostPort hp;
  std::string_view port_text;
  if (!netloc.empty() && netloc.front() == '[') {
    size_t close = netloc.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = std::string(netloc.substr(1, close - 1));
    std::string_view after = netloc.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    size_t colon = netloc.rfind(':');
    hp.host = std::string(netloc.substr(0, colon));
    if (colon != std::string_view::npos) port_text = netloc.substr(colon + 1);
  }
  if (hp.host.empty()) return std::nullopt;
  hp.host = text::ascii_lower(hp.host);
  if (!port_text.empty()) {
    if (port_text.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + (c - '0');
    }
    if (port > 65535) return std::nullopt;
    hp.port = port;
  }
  return hp;
}

#ifdef __linux__
// One entry of the process table, as the orphan reaper needs it.
struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  uid_t uid = 0;
  std::string exe;      // resolved executable path
  std::string cmdline;  // arguments joined by blanks
};

std::optional<ProcInfo> read_proc(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  ProcInfo info;
  info.pid = pid;
  try {
    auto stat = fsx::read_file(dir + "/stat");
    if (!stat) return std::nullopt;
    // The command name in parentheses may hold blanks and ")": fields follow the last ")".
    size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string> fields = text::split(std::string_view(*stat).substr(close + 1));
    if (fields.size() < 2) return std::nullopt;
    info.ppid = static_cast<pid_t>(std::strtol(fields[1].c_str(), nullptr, 10));

    auto status = fsx::read_file(dir + "/status");
    if (!status) return std::nullopt;
    bool have_uid = false;
    for (const std::string& line : text::splitlines(*status)) {
      if (line.rfind("Uid:", 0) == 0) {
        std::vector<std::string> ids = text::split(std::string_view(line).substr(4));
        if (ids.empty()) return std::nullopt;
        info.uid = static_cast<uid_t>(std::strtoul(ids[0].c_str(), nullptr, 10));
        have_uid = true;
        break;
      }
    }
    if (!have_uid) return std::nullopt;

    auto cmdline = fsx::read_file(dir + "/cmdline");
    if (!cmdline) return std::nullopt;
    std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
    info.cmdline = std::move(*cmdline);
  } catch (const std::exception&) {
    return std::nullopt;  // the process ended or hides its details: not ours to reap
  }
  char buf[4096];
  ssize_t n = readlink((dir + "/exe").c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) return std::nullopt;
  info.exe.assign(buf, static_cast<size_t>(n));
  // A server whose program file was replaced since it started still counts as that
  // program.
  constexpr std::string_view kDeleted = " (deleted)";
  if (info.exe.size() > kDeleted.size() &&
      info.exe.compare(info.exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    info.exe.resize(info.exe.size() - kDeleted.size());
  }
  return info;
}
#endif

// Reports why a model server did not start: its exit status and the end of what it
// wrote on standard error, as one line. Always nullopt, for the caller to return.
std::optional<Spawned> start_failed(const std::string& binp, ServerProcess& server, int code,
                                    std::string_view why = "") {
  // The last words may still be in the pipe just after the exit.
  std::string tail = text::decode_lossy(server.stderr_tail(kStderrSettleSec));
  std::vector<std::string> lines;
  for (const std::string& line : text::splitlines(tail)) {
    std::string_view l = text::strip(line);
    if (!l.empty()) lines.emplace_back(l);
  }
  std::string status = code >= 0 ? "exit status " + std::to_string(code)
                                 : "killed by signal " + std::to_string(-code);
  diag("model server " + binp + " failed to start (" + std::string(why) + status + ")" +
       (lines.empty() ? std::string() : ": " + text::join(lines, " | ")));
  return std::nullopt;
}

}  // namespace

// ---- Clock ------------------------------------------------------------------------

const Clock& real_clock() {
  static const Clock clock{
      [] { return timeutil::monotonic(); },
      [](double seconds) {
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      },
  };
  return clock;
}

Os current_os() {
#if defined(_WIN32)
  return Os::kWindows;
#elif defined(__APPLE__)
  return Os::kMacOS;
#else
  return Os::kLinux;
#endif
}

// ---- ServerProcess ------------------------------------------------------------------

ServerProcess::ServerProcess(proc::Child child) : pid_(child.pid()), child_(std::move(child)) {
  const int err_fd = child_.stderr_fd();
  if (err_fd < 0) return;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  tail_ended_ = false;
  drainer_ = std::thread([this, err_fd] { drain_stderr(err_fd); });
}

ServerProcess::~ServerProcess() {
  if (drainer_.joinable()) {
    stopping_ = true;
    const uint64_t one = 1;
    while (wake_fd_ >= 0 && ::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    drainer_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ServerProcess::drain_stderr(int fd) {
  char buf[4096];
  // Without the eventfd, a short poll timeout lets the destructor end the thread.
  const int wait_ms = wake_fd_ >= 0 ? -1 : 100;
  while (!stopping_) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int ready = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0 || fds[1].revents) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(tail_mu_);
    tail_.append(buf, static_cast<size_t>(n));
    if (tail_.size() > 2 * kStderrTailBytes) tail_.erase(0, tail_.size() - kStderrTailBytes);
  }
  std::lock_guard<std::mutex> lock(tail_mu_);
  tail_ended_ = true;
  tail_cv_.notify_all();
}

std::string ServerProcess::stderr_tail(double wait_sec) {
  std::unique_lock<std::mutex> lock(tail_mu_);
  if (wait_sec > 0)
    tail_cv_.wait_for(lock, std::chrono::duration<double>(wait_sec),
                      [this] { return tail_ended_; });
  return tail_.size() > kStderrTailBytes ? tail_.substr(tail_.size() - kStderrTailBytes) : tail_;
}

std::optional<int> ServerProcess::poll() {
  std::lock_guard<std::mutex> lock(mu_);
  return child_.poll();
}

void ServerProcess::terminate() {
  std::lock_guard<std::mutex> lock(mu_);
  child_.terminate();
}

void ServerProcess::kill() {
  std::lock_guard<std::mutex> lock(mu_);
  child_.kill();
  child_.wait(kReapAfterKillSec);
}

// ---- Spawning -------------------------------------------------------------------------

std::vector<std::string> server_argv(const std::string& binp, const std::string& gguf, int port,
                                     const std::vector<std::string>& extra_args, Os os) {
  std::string ngl(text::strip(env::get_or("OSTREL_LLM_NGL", "")));
  if (ngl.empty() && os == Os::kMacOS) ngl = "99";
  std::vector<std::string> argv = {
      binp, "-m", gguf, "--host", kLoopbackHost, "--port", std::to_string(port)};
  if (!ngl.empty()) {
    argv.push_back("-ngl");
    argv.push_back(ngl);
  }
  argv.push_back("-np");
  argv.push_back("1");
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  return argv;
}

int reserve_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fsx::throw_os_error("socket", kLoopbackHost, errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    fsx::throw_os_error("bind", kLoopbackHost, err);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::optional<Spawned> spawn_llm_server(const std::string& binp, const std::string& gguf,
                                        const std::vector<std::string>& extra_args,
                                        const Clock& clock) {
  if (llm_starts_closed()) return std::nullopt;
  const int port = reserve_port();
  proc::Options opts;
  opts.out = proc::Stream::kNull;
  opts.err = proc::Stream::kPipe;
  opts.die_with_parent = true;
  proc::Child child;
  try {
    child = proc::Child::spawn(server_argv(binp, gguf, port, extra_args), opts);
  } catch (const std::exception& e) {
    diagf("model server %s cannot be started: %s", binp.c_str(), e.what());
    return std::nullopt;  // program missing or not executable: the caller retries later
  }
  auto handle = std::make_shared<ServerProcess>(std::move(child));
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    // Started while the last sweep was being decided: dropping the handle kills it.
    if (r.closed) return std::nullopt;
    r.procs.push_back(handle);
  }
  std::string url = "http://" + std::string(kLoopbackHost) + ":" + std::to_string(port);
  const double deadline = clock.monotonic() + kReadyLimitSec;
  while (clock.monotonic() < deadline) {
    if (auto code = handle->poll()) return start_failed(binp, *handle, *code);
    if (llm_health(url)) {
      // Someone else may hold the port our child failed to bind: an answer counts
      // only while our own process is still there.
      if (auto code = handle->poll()) return start_failed(binp, *handle, *code);
      return Spawned{handle, std::move(url)};
    }
    clock.sleep(kReadyPauseSec);
  }
  try {
    handle->kill();
  } catch (const std::exception&) {
  }
  return start_failed(binp, *handle, handle->poll().value_or(-SIGKILL),
                      "no answer on /health in time, ");
}

bool llm_health(std::string_view url) {
  http::Request req;
  req.method = "GET";
  req.url = std::string(strip_trailing_slashes(url)) + "/health";
  req.timeout_sec = kHealthTimeoutSec;
  req.connect_timeout_sec = kHealthTimeoutSec;
  req.follow_redirects = true;
  // A liveness probe on a fresh connection: it must see the server accept and answer now,
  // not read what a kept connection may still hold.
  try {
    return http::perform(req).ok();
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<ServerHandle> spawned_procs() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.procs;
}

void kill_spawned_llms(const Clock& clock) {
  const std::vector<ServerHandle> procs = spawned_procs();
  for (const ServerHandle& h : procs) {
    try {
      if (!h->poll()) h->terminate();
    } catch (const std::exception&) {
      // One server's failure never keeps the others running.
    }
  }
  const double deadline = clock.monotonic() + kStopGraceSec;
  for (const ServerHandle& h : procs) {
    try {
      while (!h->poll() && clock.monotonic() < deadline) clock.sleep(kStopPollSec);
      if (!h->poll()) h->kill();
    } catch (const std::exception&) {
    }
  }
  // Remove only what this sweep handled: a server registered meanwhile by a concurrent
  // spawn stays registered, so a later sweep still stops it.
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  std::erase_if(r.procs, [&](const ServerHandle& h) {
    return std::find(procs.begin(), procs.end(), h) != procs.end();
  });
}

void kill_spawned_llms_for_exit(const Clock& clock) {
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.closed = true;
  }
  // Once closed nothing new registers, so one sweep after another that found the
  // registry empty is never needed; the loop only guards a sweep that left some.
  for (int pass = 0; pass < 3 && !spawned_procs().empty(); ++pass) kill_spawned_llms(clock);
}

bool llm_starts_closed() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.closed;
}

void reopen_llm_starts() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.closed = false;
}

void reap_orphaned_llm(const std::string& binp) {
#if defined(_WIN32)
  (void)binp;
#else
  if (binp.empty()) return;
  try {
    const std::string program = pathx::realpath(pathx::abspath(binp));
    const uid_t me = getuid();
#if defined(__linux__)
    DIR* dir = opendir("/proc");
    if (!dir) return;
    std::vector<pid_t> pids;
    while (dirent* ent = readdir(dir)) {
      char* end = nullptr;
      long pid = std::strtol(ent->d_name, &end, 10);
      if (pid > 1 && end && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(dir);
    for (pid_t pid : pids) {
      std::optional<ProcInfo> info = read_proc(pid);
      if (!info || info->ppid != 1 || info->uid != me) continue;
      if (info->exe != program) continue;
      if (info->cmdline.find(kOrphanMarker) == std::string::npos) continue;
      ::kill(pid, SIGTERM);  // failure (already gone) is fine
    }
#else
    // Other POSIX systems: the process listing gives the executable path as comm.
    proc::Result res = proc::run({"ps", "-axo", "pid=,ppid=,uid=,comm="}, 5.0);
    if (res.timed_out || res.exit_code != 0) return;
    for (const std::string& line : text::splitlines(res.out)) {
      std::vector<std::string> f = text::split(line, 3);
      if (f.size() != 4 || f[1] != "1") continue;
      if (std::strtoul(f[2].c_str(), nullptr, 10) != me) continue;
      if (pathx::realpath(f[3]) != program) continue;
      if (f[3].find(kOrphanMarker) == std::string::npos) continue;
      char* end = nullptr;
      long pid = std::strtol(f[0].c_str(), &end, 10);
      if (pid > 1 && end && *end == '\0') ::kill(static_cast<pid_t>(pid), SIGTERM);
    }
#endif
  } catch (const std::exception&) {
    // The reaper is best effort: an unreadable process table leaves orphans alone.
  }
#endif
}

// ---- HTTP client -------------------------------------------------------------------

std::optional<int64_t> extract_seed() {
  std::optional<std::string> raw = env::get("OSTREL_EXTRACT_SEED");
  if (!raw || raw->empty()) return std::nullopt;
  return text::py_int(*raw);
}

std::string completion_body(std::string_view prompt, int max_tokens) {
  Json body = Json::object();
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = std::string(prompt);
  body["messages"] = Json::array({message});
  body["temperature"] = 0.1;
  body["max_tokens"] = max_tokens;
  body["stream"] = false;
  body["cache_prompt"] = true;
  body["chat_template_kwargs"] = Json{{"enable_thinking", false}};
  if (std::optional<int64_t> seed = extract_seed()) body["seed"] = *seed;
  return json::dumps(body, json::Ascii::kEscape);
}

std::string_view failure_code(CompletionFailure f) {
  switch (f) {
    case CompletionFailure::kNone:
      return "";
    case CompletionFailure::kConnection:
      return "connection_failed";
    case CompletionFailure::kTimeout:
      return "timeout";
    case CompletionFailure::kHttpStatus:
      return "http_status";
    case CompletionFailure::kBadReply:
      return "unreadable_reply";
    case CompletionFailure::kCancelled:
      return "cancelled";
  }
  return "";
}

Completion llm_completion(std::string_view url, std::string_view prompt, double timeout_sec,
                          int max_tokens, const std::atomic<bool>* cancel) {
  std::string body = completion_body(prompt, max_tokens);
  if (cancel) return llm_completion_cancellable(url, body, timeout_sec, cancel);
  if (!(timeout_sec > 0)) return failed(CompletionFailure::kTimeout);
  http::Request req;
  req.method = "POST";
  req.url = std::string(strip_trailing_slashes(url)) + "/v1/chat/completions";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  req.timeout_sec = timeout_sec;
  req.connect_timeout_sec = timeout_sec;
  req.follow_redirects = true;
  req.keep_alive = true;
  return exchange_completion(req, /*any_status=*/false);
}

Completion llm_completion_cancellable(std::string_view url, std::string_view body,
                                      double timeout_sec, const std::atomic<bool>* cancel) {
  if (cancel->load()) return failed(CompletionFailure::kCancelled);
  if (!(timeout_sec > 0)) return failed(CompletionFailure::kTimeout);
  std::optional<HostPort> hp = split_host_port(url);
  if (!hp) return failed(CompletionFailure::kConnection);
  const bool v6 = hp->host.find(':') != std::string::npos;
  http::Request req;
  req.method = "POST";
  req.url = "http://" + (v6 ? "[" + hp->host + "]" : hp->host) + ":" + std::to_string(hp->port) +
            "/v1/chat/completions";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::string(body);
  req.timeout_sec = timeout_sec;
  req.connect_timeout_sec = timeout_sec;
  req.cancelled = [cancel] { return cancel->load(); };
  req.keep_alive = true;
  return exchange_completion(req, /*any_status=*/true);
}

std::optional<std::string> llm_complete(std::string_view url, std::string_view prompt,
                                        double timeout_sec, int max_tokens,
                                        const std::atomic<bool>* cancel) {
  return llm_completion(url, prompt, timeout_sec, max_tokens, cancel).content;
}

std::optional<std::string> llm_complete_cancellable(std::string_view url, std::string_view body,
                                                    double timeout_sec,
                                                    const std::atomic<bool>* cancel) {
  return llm_completion_cancellable(url, body, timeout_sec, cancel).content;
}

std::optional<std::vector<std::vector<double>>> llm_embed(std::string_view url,
                                                          const std::vector<std::string>& texts) {
  try {
    Json body = Json::object();
    body["input"] = texts;
    std::optional<std::string> reply =
        post_for_text(std::string(strip_trailing_slashes(url)) + "/v1/embeddings",
                      json::dumps(body, json::Ascii::kEscape), kEmbedTimeoutSec);
    if (!reply) return std::nullopt;
    // Replies run to hundreds of kilobytes of numbers: a JSON tree would cost more than
    // the exchange itself.
    if (auto vecs = scan_embeddings(*reply)) return vecs;
    std::optional<Json> parsed = json::loads(*reply);
    if (!parsed) return std::nullopt;
    return embeddings_from_json(*parsed);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::vector<double>>> embeddings_from_json(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const Json* data = json::find(reply, "data");
  if (!data || !data->is_array()) return std::nullopt;
  std::vector<std::vector<double>> out;
  out.reserve(data->size());
  for (const Json& item : *data) {
    if (!item.is_object()) return std::nullopt;
    const Json* emb = json::find(item, "embedding");
    if (!emb || !emb->is_array()) return std::nullopt;
    std::vector<double> vec;
    vec.reserve(emb->size());
    for (const Json& x : *emb) {
      if (!x.is_number()) return std::nullopt;
      vec.push_back(x.get<double>());
    }
    out.push_back(std::move(vec));
  }
  return out;
}

std::optional<std::vector<std::vector<double>>> scan_embeddings(std::string_view body) {
  std::vector<std::vector<double>> out;
  if (!EmbeddingScanner(body).read(&out)) return std::nullopt;
  return out;
}

std::vector<double> llm_rerank(std::string_view url,
                               const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return {};
  try {
    Json body = Json::object();
    body["query"] = pairs.front().first;
    Json docs = Json::array();
    for (const auto& p : pairs) docs.push_back(p.second);
    body["documents"] = std::move(docs);
    std::optional<Json> reply =
        post_json(std::string(strip_trailing_slashes(url)) + "/v1/rerank",
                  json::dumps(body, json::Ascii::kEscape), kRerankTimeoutSec);
    if (!reply || !reply->is_object()) return {};
    const Json* results = json::find(*reply, "results");
    if (!results) return {};
    if (!results->is_array()) return {};
    struct Scored {
      double index;
      double score;
    };
    std::vector<Scored> scored;
    for (const Json& r : *results) {
      if (!r.is_object()) return {};
      const Json* idx = json::find(r, "index");
      double index = 0;
      if (idx) {
        if (!idx->is_number() && !idx->is_boolean()) return {};  // not comparable
        index = idx->is_boolean() ? (idx->get<bool>() ? 1 : 0) : idx->get<double>();
      }
      const Json* sc = json::find(r, "relevance_score");
      double score = 0.0;
      if (sc) {
        std::optional<double> f = py_float(*sc);
        if (!f) return {};
        score = *f;
      }
      scored.push_back({index, score});
    }
    if (scored.empty()) return {};
    std::stable_sort(scored.begin(), scored.end(),
                     [](const Scored& a, const Scored& b) { return a.index < b.index; });
    double lo = scored.front().score;
    double hi = scored.front().score;
    for (const Scored& s : scored) {
      lo = std::min(lo, s.score);
      hi = std::max(hi, s.score);
    }
    if (hi < -5.0 || hi - lo < 1e-6) return {};
    std::vector<double> out;
    out.reserve(scored.size());
    for (const Scored& s : scored) out.push_back((s.score - lo) / (hi - lo));
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

std::string e5_query(std::string_view t) {
  std::string out(EMBED_INSTRUCT);
  out.append(t);
  return out;
}

std::string e5_passage(std::string_view t) { return std::string(t); }

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

}  // namespace ostrel::genclient
