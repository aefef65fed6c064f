#include "core/http.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::http {
namespace {

// libcurl is opened on the first request rather than linked: it brings two dozen
// libraries (TLS, Kerberos, LDAP, ...) whose loading and set-up would otherwise come
// before main in every program, most of whose starts make no request at all.
constexpr const char* kCurlLibrary = "libcurl.so.4";

struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  std::string error;  // why libcurl cannot be used; empty when it can
};

template <class Fn>
void bind(void* lib, const char* name, Fn* fn, std::string* error) {
  *fn = reinterpret_cast<Fn>(::dlsym(lib, name));
  if (!*fn && error->empty()) *error = std::string(kCurlLibrary) + " lacks " + name;
}

Curl* load_curl() {
  auto* c = new Curl;  // never unloaded: handles may be in use while the process exits
  void* lib = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    c->error = why ? why : std::string("cannot open ") + kCurlLibrary;
    return c;
  }
  std::string* e = &c->error;
  bind(lib, "curl_global_init", &c->global_init, e);
  bind(lib, "curl_easy_init", &c->easy_init, e);
  bind(lib, "curl_easy_cleanup", &c->easy_cleanup, e);
  bind(lib, "curl_easy_reset", &c->easy_reset, e);
  bind(lib, "curl_easy_setopt", &c->easy_setopt, e);
  bind(lib, "curl_easy_getinfo", &c->easy_getinfo, e);
  bind(lib, "curl_easy_strerror", &c->easy_strerror, e);
  bind(lib, "curl_multi_init", &c->multi_init, e);
  bind(lib, "curl_multi_cleanup", &c->multi_cleanup, e);
  bind(lib, "curl_multi_add_handle", &c->multi_add_handle, e);
  bind(lib, "curl_multi_remove_handle", &c->multi_remove_handle, e);
  bind(lib, "curl_multi_perform", &c->multi_perform, e);
  bind(lib, "curl_multi_info_read", &c->multi_info_read, e);
  bind(lib, "curl_multi_poll", &c->multi_poll, e);
  bind(lib, "curl_slist_append", &c->slist_append, e);
  bind(lib, "curl_slist_free_all", &c->slist_free_all, e);
  if (c->error.empty() && c->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    c->error = "libcurl failed to initialise";
  }
  return c;
}

// Opened and initialised once; a request checks error before using the rest.
const Curl& curl() {
  static const Curl* c = load_curl();
  return *c;
}

struct Transfer {
  const Request* req;
  Response* resp;
  CURL* handle;
  bool aborted_by_caller = false;
  bool status_checked = false;
  bool refused_status = false;  // only_2xx_body met another final status
};

size_t on_body(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->req->only_2xx_body && !t->status_checked) {
    // Bodies of followed redirects never reach here: this is the final response.
    long code = 0;
    curl().easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code >= 300) {
      t->refused_status = true;
      return 0;
    }
    t->status_checked = true;
  }
  if (t->req->on_data) {
    if (!t->req->on_data(std::string_view(p, len))) {
      t->aborted_by_caller = true;
      return 0;  // anything short of len makes libcurl stop with CURLE_WRITE_ERROR
    }
  } else {
    t->resp->body.append(p, len);
  }
  return len;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t on_header(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::string_view line(p, len);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (after a redirect or a 100 Continue): only the last one counts.
    t->resp->headers.clear();
    t->resp->content_length = -1;
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(trim(line.substr(0, colon)));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string value(trim(line.substr(colon + 1)));
  if (name == "content-length") {
    char* end = nullptr;
    long long v = std::strtoll(value.c_str(), &end, 10);
    if (end && end != value.c_str() && *end == '\0' && v >= 0) t->resp->content_length = v;
  }
  t->resp->headers.emplace_back(std::move(name), std::move(value));
  return len;
}

int on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->req->cancelled && t->req->cancelled()) {
    t->aborted_by_caller = true;
    return 1;
  }
  return 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};

long to_ms(double sec) { return static_cast<long>(sec * 1000 + 0.5); }

constexpr int kCancelPollMs = 50;
// Without a cancel predicate the wait only bounds how long one poll may sleep: libcurl
// wakes it sooner for its own time-outs.
constexpr int kIdlePollMs = 1000;

// Runs the transfer on m, asking t's cancel predicate (when set) at least every
// kCancelPollMs: the progress callback alone runs only about once a second while
// nothing arrives.
CURLcode perform_on(CURLM* m, CURL* h, Transfer* t) {
  if (curl().multi_add_handle(m, h) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_OK;
  const bool cancellable = static_cast<bool>(t->req->cancelled);
  for (;;) {
    if (cancellable && t->req->cancelled()) {
      t->aborted_by_caller = true;
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (curl().multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      CURLMsg* msg = curl().multi_info_read(m, &left);
      rc = msg != nullptr && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_FAILED_INIT;
      break;
    }
    if (curl().multi_poll(m, nullptr, 0, cancellable ? kCancelPollMs : kIdlePollMs, nullptr) !=
        CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  curl().multi_remove_handle(m, h);
  return rc;
}

// "scheme://authority" of url, lower-cased: requests to one server share a key.
std::string origin_of(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string key(url.substr(0, end));
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// An easy handle and the multi handle that drives it. The multi handle's cache holds
// the connections, so they outlive a request and the next one to the same server
// skips the connect.
struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;

  // easy == nullptr when either cannot be made.
  static Handle make() {
    Handle h{curl().easy_init(), curl().multi_init()};
    if (!h.easy || !h.multi) h.destroy();
    return h;
  }

  void destroy() {
    if (easy) curl().easy_cleanup(easy);
    if (multi) curl().multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
  }
};

// Idle handles by origin. A handle serves one request at a time; concurrent requests
// take separate handles, so at most the peak number of parallel requests stay open.
class HandlePool {
 public:
  // An idle handle for origin when there is one, else a new one (easy == nullptr when
  // none can be made).
  Handle take(const std::string& origin) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t i = idle_.size(); i-- > 0;) {
        if (idle_[i].first == origin) {
          Handle h = idle_[i].second;
          idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
          return h;
        }
      }
    }
    return Handle::make();
  }

  // Takes back a handle whose transfer has ended; the least recently used ones beyond
  // kMaxIdle are closed.
  void give(std::string origin, Handle h) {
    // Forget every option: they point at the finished request's buffers.
    curl().easy_reset(h.easy);
    Handle dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      idle_.emplace_back(std::move(origin), h);
      if (idle_.size() > kMaxIdle) {
        dropped = idle_.front().second;
        idle_.erase(idle_.begin());
      }
    }
    dropped.destroy();
  }

 private:
  static constexpr size_t kMaxIdle = 16;
  std::mutex mu_;
  std::vector<std::pair<std::string, Handle>> idle_;  // least recently used first
};

HandlePool& pool() {
  // Never destroyed: requests may still run on other threads while the process exits.
  static HandlePool* p = new HandlePool;
  return *p;
}

// The handle for one request: a pooled one when the connection is to be kept, else a
// new one closed afterwards. Released even when a callback throws.
class Lease {
 public:
  Lease(std::string origin, bool keep)
      : origin_(std::move(origin)), keep_(keep), h_(keep ? pool().take(origin_) : Handle::make()) {}
  ~Lease() {
    if (keep_ && h_.easy) {
      pool().give(std::move(origin_), h_);
    } else {
      h_.destroy();
    }
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  const Handle& get() const { return h_; }

 private:
  std::string origin_;
  bool keep_;
  Handle h_;
};

}  // namespace

std::string Response::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return "";
}

Response perform(const Request& req) {
  Response resp;
  if (!curl().error.empty()) {
    resp.error = curl().error;
    return resp;
  }
  Lease lease(req.keep_alive ? origin_of(req.url) : std::string(), req.keep_alive);
  if (!lease.get().easy) {
    resp.error = "cannot create an HTTP handle";
    return resp;
  }
  CURL* h = lease.get().easy;
  Transfer t{&req, &resp, h};
  char errbuf[CURL_ERROR_SIZE] = {0};

  const bool https =
      req.url.size() >= 8 &&
      std::equal(req.url.begin(), req.url.begin() + 8, "https://",
                 [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  curl().easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Time-outs must not use signals: we run in many threads.
  curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The local model server is never reached through a proxy.
  curl().easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  if (req.timeout_sec > 0) curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, to_ms(req.timeout_sec));
  if (req.connect_timeout_sec > 0)
    curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_ms(req.connect_timeout_sec));
  if (req.stall_timeout_sec > 0) {
    // Under one byte a second for that long: nothing arrived.
    curl().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl().easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(std::ceil(req.stall_timeout_sec)));
  }
  if (!req.ca_file.empty()) curl().easy_setopt(h, CURLOPT_CAINFO, req.ca_file.c_str());
  if (!req.user_agent.empty()) curl().easy_setopt(h, CURLOPT_USERAGENT, req.user_agent.c_str());
  if (req.follow_redirects) {
    curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl().easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // An https request never continues over plain http.
    curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* l = curl().slist_append(headers.get(), line.c_str());
    if (l) {
      (void)headers.release();
      headers.reset(l);
    }
  };
  for (const auto& [k, v] : req.headers) add_header(k + ": " + v);
  if (req.method == "POST") {
    curl().easy_setopt(h, CURLOPT_POST, 1L);
    curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl().easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    // Send the body at once instead of waiting for "100 Continue".
    add_header("Expect:");
  } else if (req.method != "GET") {
    curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty()) {
      curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl().easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      add_header("Expect:");
    }
  }
  if (headers) curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl().easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (req.cancelled) {
    curl().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl().easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }

  CURLcode rc = perform_on(lease.get().multi, h, &t);
  long status = 0;
  curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  resp.status = status;
  // A transfer coding overrides any Content-Length sent alongside it.
  if (!resp.header("transfer-encoding").empty()) resp.content_length = -1;
  if (rc != CURLE_OK && !t.refused_status) {
    if (t.aborted_by_caller) {
      resp.cancelled = true;
      resp.error = "cancelled";
    } else {
      resp.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
      resp.error = errbuf[0] ? errbuf : curl().easy_strerror(rc);
    }
  }
  return resp;
}

}  // namespace ostrel::http
