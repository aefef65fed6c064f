// ostrel-llm-stub: a small local model server for tests and the demo. It takes the
// model-server command line (-m, --host, --port, -ngl, -np, -c and role options; what
// it does not use it ignores; -m is required and its file must be readable, though its
// content is not used; a --port that is not a number from 1 to 65535 is refused),
// answers GET /health and serves /v1/embeddings,
// /v1/rerank and /v1/chat/completions deterministically (see stub.hpp).
//
// Options of its own: --embd-dim N (embedding size; default 384).
// Environment switches, for tests:
//   OSTREL_STUB_EMBD_DIM=N          embedding size when --embd-dim is not given
//   OSTREL_STUB_UNREADY_SEC=S       /health and the endpoints answer 503 for S seconds
//   OSTREL_STUB_DELAY_MS=N          each /v1 reply waits N ms first
//   OSTREL_STUB_HEALTH_DELAY_MS=N   each /health reply waits N ms first
//   OSTREL_STUB_EXIT=CODE           exit at once with CODE (after the start log line)
//   OSTREL_STUB_IGNORE_TERM=1       ignore SIGTERM
//   OSTREL_STUB_LOG=PATH            append one JSON line at start ({"event": "start",
//                                   "pid", "argv"}) and one per request on arrival
//                                   ({"event": "request", "method", "path", "body",
//                                   "unready"})
//   OSTREL_STUB_CANNED=PATH         JSON lines {"path", "match", "status", "content" |
//                                   "body" | "body_file", "delay_ms"}, read on every
//                                   request: the first whose path equals the request's
//                                   (when given) and whose match occurs in the request
//                                   body (when given) decides the reply: "body" is sent
//                                   as is, "body_file" names a file whose bytes are
//                                   sent, "content" becomes a chat completion's message
//   OSTREL_STUB_DAEMONIZE=stay|once the server runs in a forked child and the started
//                                   process exits: "stay" once the port is bound,
//                                   "once" when the first /health request arrives (that
//                                   request is answered after the parent has gone and
//                                   the server then stops)
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "stub.hpp"

namespace ostrel::llmstub {
namespace {

constexpr const char* kModelName = "ostrel-llm-stub";

struct Config {
  std::string host = "127.0.0.1";
  int port = 8080;
  int embed_dim = kDefaultEmbedDim;
  double unready_sec = 0;
  int delay_ms = 0;
  int health_delay_ms = 0;
  std::string log_path;
  std::string canned_path;
  std::string daemonize;  // "", "stay" or "once"
  std::string model;      // -m; required, as a real server needs its file
};

// A port as the command line gives it: decimal digits only, 1 to 65535.
std::optional<int> to_port(const std::string& s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::optional<long> to_long(const std::string& s) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0') return std::nullopt;
  return v;
}

int env_int(const char* name, int fallback) {
  auto v = env::get(name);
  if (!v) return fallback;
  auto n = to_long(std::string(text::strip(*v)));
  return n ? static_cast<int>(*n) : fallback;
}

bool takes_value(const std::string& opt) {
  static const char* const kValued[] = {
      "-m",     "--model",    "--host", "--port",     "-ngl",      "--n-gpu-layers",
      "-np",    "--parallel", "-c",     "--ctx-size", "--pooling", "--spec-type",
      "--seed", "--embd-dim", "-t",     "--threads",  "-a",        "--alias"};
  for (const char* v : kValued) {
    if (opt == v) return true;
  }
  return false;
}

// Later occurrences of an option override earlier ones, as the caller relies on.
// nullopt (after a message on stderr) for a command line a real server would refuse.
std::optional<Config> parse_args(int argc, char** argv) {
  Config cfg;
  cfg.embed_dim = env_int("OSTREL_STUB_EMBD_DIM", kDefaultEmbedDim);
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    std::string val;
    bool has_val = i + 1 < argc && (takes_value(opt) || argv[i + 1][0] != '-');
    if (opt.rfind("-", 0) != 0) continue;  // a stray value
    if (has_val) val = argv[++i];
    if (opt == "-m" || opt == "--model") {
      cfg.model = val;
    } else if (opt == "--host") {
      cfg.host = val;
    } else if (opt == "--port") {
      std::optional<int> port = to_port(val);
      if (!port) {
        std::fprintf(stderr, "ostrel-llm-stub: invalid port: '%s'\n", val.c_str());
        return std::nullopt;
      }
      cfg.port = *port;
    } else if (opt == "--embd-dim") {
      if (auto d = to_long(val); d && *d > 0 && *d <= 65536) cfg.embed_dim = static_cast<int>(*d);
    }
  }
  if (auto s = env::get("OSTREL_STUB_UNREADY_SEC")) cfg.unready_sec = std::atof(s->c_str());
  cfg.delay_ms = env_int("OSTREL_STUB_DELAY_MS", 0);
  cfg.health_delay_ms = env_int("OSTREL_STUB_HEALTH_DELAY_MS", 0);
  cfg.log_path = env::get_or("OSTREL_STUB_LOG", "");
  cfg.canned_path = env::get_or("OSTREL_STUB_CANNED", "");
  cfg.daemonize = env::get_or("OSTREL_STUB_DAEMONIZE", "");
  if (cfg.model.empty()) {
    std::fprintf(stderr, "ostrel-llm-stub: no model file given (-m)\n");
    return std::nullopt;
  }
  return cfg;
}

// Every connection on a thread of its own: slow completions never hold up /health,
// by which the runtime tells a live server from a dead one.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++running_;
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> done(mu_);
      if (--running_ == 0) idle_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;  // Guarded by mu_
};

void log_line(const Config& cfg, const Json& record) {
  if (cfg.log_path.empty()) return;
  try {
    fsx::append_line(cfg.log_path, json::dumps(record));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrel-llm-stub: log: %s\n", e.what());
  }
}

void sleep_ms(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The first canned reply that fits the request, if any.
std::optional<Json> canned_for(const Config& cfg, const httplib::Request& req) {
  if (cfg.canned_path.empty()) return std::nullopt;
  std::optional<std::string> data;
  try {
    data = fsx::read_file(cfg.canned_path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!data) return std::nullopt;
  for (std::string_view line : text::split_records(*data)) {
    std::optional<Json> rec = json::loads(line);
    if (!rec || !rec->is_object()) continue;
    const Json* path = json::find(*rec, "path");
    if (path && (!path->is_string() || *path != req.path)) continue;
    std::string match = json::get_str(*rec, "match");
    if (!match.empty() && req.body.find(match) == std::string::npos) continue;
    return rec;
  }
  return std::nullopt;
}

std::string chat_body(const std::string& request_body, const std::string& content) {
  const uint64_t h = hash_text("id", request_body);
  char id[40];
  std::snprintf(id, sizeof(id), "chatcmpl-%016llx", static_cast<unsigned long long>(h));
  Json message = Json::object();
  message["role"] = "assistant";
  message["content"] = content;
  Json choice = Json::object();
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = "stop";
  Json reply = Json::object();
  reply["id"] = id;
  reply["object"] = "chat.completion";
  reply["created"] = 0;
  reply["model"] = kModelName;
  reply["choices"] = Json::array({std::move(choice)});
  reply["usage"] = Json{{"prompt_tokens", request_body.size() / 4},
                        {"completion_tokens", content.size() / 4},
                        {"total_tokens", (request_body.size() + content.size()) / 4}};
  return json::dumps(reply);
}

void send_error(httplib::Response& res, int status, const std::string& message) {
  Json err = Json::object();
  err["error"] = Json{{"code", status}, {"message", message}, {"type", "invalid_request_error"}};
  res.status = status;
  res.set_content(json::dumps(err), "application/json");
}

std::string embeddings_body(const std::vector<std::string>& inputs, int dim) {
  std::string out = "{\"object\": \"list\", \"data\": [";
  char num[32];
  size_t tokens = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (i) out += ", ";
    out += "{\"object\": \"embedding\", \"index\": " + std::to_string(i) + ", \"embedding\": [";
    std::vector<float> v = embed(inputs[i], dim);
    for (size_t k = 0; k < v.size(); ++k) {
      int n = std::snprintf(num, sizeof(num), k ? ", %.7g" : "%.7g", static_cast<double>(v[k]));
      out.append(num, static_cast<size_t>(n));
    }
    out += "]}";
    tokens += words(inputs[i]).size();
  }
  out += "], \"model\": \"" + std::string(kModelName) +
         "\", \"usage\": {\"prompt_tokens\": " + std::to_string(tokens) +
         ", \"total_tokens\": " + std::to_string(tokens) + "}}";
  return out;
}

std::string rerank_body(const std::string& query, const std::vector<std::string>& docs) {
  std::vector<std::pair<size_t, double>> scored;
  for (size_t i = 0; i < docs.size(); ++i) scored.emplace_back(i, rerank_logit(query, docs[i]));
  // Best first, as rerank services list them; the client orders by index itself.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  Json results = Json::array();
  for (const auto& [i, s] : scored) results.push_back(Json{{"index", i}, {"relevance_score", s}});
  Json reply = Json::object();
  reply["model"] = kModelName;
  reply["object"] = "list";
  reply["results"] = std::move(results);
  return json::dumps(reply);
}

class StubServer {
 public:
  explicit StubServer(Config cfg)
      : cfg_(std::move(cfg)), started_(std::chrono::steady_clock::now()) {}

  // REQUIRES: called once; notify_fd/parent describe a daemonized start (-1/0 otherwise).
  int run(int notify_fd, pid_t parent) {
    notify_fd_ = notify_fd;
    parent_ = parent;
    svr_.new_task_queue = [] { return new ThreadPerConnection; };
    // Like the model server it stands in for: no Nagle hold-back between a reply's head
    // and body, which costs a delayed ACK (up to 40 ms) on every kept-alive request.
    svr_.set_tcp_nodelay(true);
    svr_.Get("/health",
             [this](const httplib::Request& req, httplib::Response& res) { health(req, res); });
    svr_.Post("/v1/embeddings",
              [this](const httplib::Request& req, httplib::Response& res) { endpoint(req, res); });
    svr_.Post("/v1/rerank",
              [this](const httplib::Request& req, httplib::Response& res) { endpoint(req, res); });
    svr_.Post("/v1/chat/completions",
              [this](const httplib::Request& req, httplib::Response& res) { endpoint(req, res); });
    if (!svr_.bind_to_port(cfg_.host, cfg_.port)) {
      std::fprintf(stderr, "ostrel-llm-stub: cannot bind %s:%d\n", cfg_.host.c_str(), cfg_.port);
      return 1;
    }
    if (cfg_.daemonize == "stay") release_parent();
    return svr_.listen_after_bind() ? 0 : 1;
  }

 private:
  bool unready() const {
    std::chrono::duration<double> up = std::chrono::steady_clock::now() - started_;
    return up.count() < cfg_.unready_sec;
  }

  void log_request(const httplib::Request& req, bool unready) {
    Json rec = Json::object();
    rec["event"] = "request";
    rec["method"] = req.method;
    rec["path"] = req.path;
    rec["body"] = text::decode_lossy(req.body);
    rec["unready"] = unready;
    log_line(cfg_, rec);
  }

  // Lets the started process exit (daemonized start).
  void release_parent() {
    if (notify_fd_ < 0) return;
    ssize_t n;
    do {
      n = ::write(notify_fd_, "x", 1);
    } while (n < 0 && errno == EINTR);
    ::close(notify_fd_);
    notify_fd_ = -1;
  }

  // True when a canned reply was sent.
  bool reply_canned(const httplib::Request& req, httplib::Response& res) {
    std::optional<Json> rec = canned_for(cfg_, req);
    if (!rec) return false;
    sleep_ms(static_cast<int>(json::get_int(*rec, "delay_ms", 0)));
    res.status = static_cast<int>(json::get_int(*rec, "status", 200));
    if (const Json* body = json::find(*rec, "body"); body && body->is_string()) {
      res.set_content(body->get<std::string>(), "application/json");
    } else if (std::string file = json::get_str(*rec, "body_file"); !file.empty()) {
      std::optional<std::string> bytes;
      try {
        bytes = fsx::read_file(file);
      } catch (const std::exception&) {
      }
      res.set_content(bytes.value_or(""), "application/json");
    } else {
      res.set_content(chat_body(req.body, json::get_str(*rec, "content")), "application/json");
    }
    return true;
  }

  void health(const httplib::Request& req, httplib::Response& res) {
    const bool not_yet = unready();
    log_request(req, not_yet);
    if (cfg_.daemonize == "once" && !once_done_.exchange(true)) {
      release_parent();
      // Answer only after the started process is gone, as a server left behind by
      // another process would.
      for (int i = 0; i < 2000 && ::getppid() == parent_; ++i) sleep_ms(5);
      std::thread([this] {
        sleep_ms(300);
        svr_.stop();
      }).detach();
    }
    sleep_ms(cfg_.health_delay_ms);
    if (reply_canned(req, res)) return;
    if (not_yet) {
      send_error(res, 503, "Loading model");
      return;
    }
    res.set_content("{\"status\": \"ok\"}", "application/json");
  }

  void endpoint(const httplib::Request& req, httplib::Response& res) {
    const bool not_yet = unready();
    log_request(req, not_yet);
    sleep_ms(cfg_.delay_ms);
    if (reply_canned(req, res)) return;
    if (not_yet) {
      send_error(res, 503, "Loading model");
      return;
    }
    std::optional<Json> body = json::loads(req.body);
    if (!body || !body->is_object()) {
      send_error(res, 400, "request body is not a JSON object");
      return;
    }
    try {
      if (req.path == "/v1/embeddings") {
        std::vector<std::string> inputs;
        const Json* input = json::find(*body, "input");
        if (input && input->is_string()) {
          inputs.push_back(input->get<std::string>());
        } else if (input && input->is_array()) {
          for (const Json& t : *input) {
            if (!t.is_string()) return send_error(res, 400, "\"input\" must hold texts");
            inputs.push_back(t.get<std::string>());
          }
        } else {
          return send_error(res, 400, "\"input\" is required");
        }
        res.set_content(embeddings_body(inputs, cfg_.embed_dim), "application/json");
      } else if (req.path == "/v1/rerank") {
        const Json* query = json::find(*body, "query");
        const Json* docs = json::find(*body, "documents");
        if (!query || !query->is_string() || !docs || !docs->is_array()) {
          return send_error(res, 400, "\"query\" and \"documents\" are required");
        }
        std::vector<std::string> texts;
        for (const Json& d : *docs) {
          if (!d.is_string()) return send_error(res, 400, "\"documents\" must hold texts");
          texts.push_back(d.get<std::string>());
        }
        res.set_content(rerank_body(query->get<std::string>(), texts), "application/json");
      } else {
        const Json* messages = json::find(*body, "messages");
        if (!messages || !messages->is_array() || messages->empty() ||
            !messages->back().is_object()) {
          return send_error(res, 400, "\"messages\" is required");
        }
        std::string prompt = json::get_str(messages->back(), "content");
        res.set_content(chat_body(req.body, chat_reply(prompt)), "application/json");
      }
    } catch (const std::exception& e) {
      send_error(res, 500, e.what());
    }
  }

  const Config cfg_;
  const std::chrono::steady_clock::time_point started_;
  httplib::Server svr_;
  int notify_fd_ = -1;
  pid_t parent_ = 0;
  std::atomic<bool> once_done_{false};
};

}  // namespace
}  // namespace ostrel::llmstub

int main(int argc, char** argv) {
  using namespace ostrel;
  using namespace ostrel::llmstub;
  ::signal(SIGPIPE, SIG_IGN);
  std::optional<Config> parsed = parse_args(argc, argv);
  if (!parsed) return 1;
  const Config& cfg = *parsed;

  int notify_fd = -1;
  pid_t parent = 0;
  if (cfg.daemonize == "stay" || cfg.daemonize == "once") {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return 1;
    pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid > 0) {
      ::close(p[1]);
      char c;
      ssize_t n;
      do {
        n = ::read(p[0], &c, 1);
      } while (n < 0 && errno == EINTR);
      ::_exit(n == 1 ? 0 : 1);
    }
    ::close(p[0]);
    notify_fd = p[1];
    parent = ::getppid();
  }

  Json start = Json::object();
  start["event"] = "start";
  start["pid"] = ::getpid();
  start["argv"] = std::vector<std::string>(argv, argv + argc);
  log_line(cfg, start);

  if (auto code = env::get("OSTREL_STUB_EXIT"); code && !code->empty()) {
    return std::atoi(code->c_str());
  }
  if (::access(cfg.model.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "ostrel-llm-stub: cannot read model file %s\n", cfg.model.c_str());
    return 1;
  }
  if (env::get_or("OSTREL_STUB_IGNORE_TERM", "") == "1") ::signal(SIGTERM, SIG_IGN);

  StubServer server(cfg);
  return server.run(notify_fd, parent);
}
