// A stand-in model hub for download tests: a real HTTP or HTTPS server on 127.0.0.1
// (HTTPS with a certificate made for the test run), routes set per test, and a count
// of the requests each path received.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::testing {

// n bytes that start with head and continue with a fixed pattern.
inline std::string model_bytes(size_t n, std::string_view head = "GGUF") {
  std::string out(head.substr(0, n));
  out.reserve(n);
  for (size_t i = out.size(); i < n; ++i) out.push_back(static_cast<char>((i * 131 + 7) % 251));
  return out;
}

// Writes a self-signed certificate for IP 127.0.0.1 and its key as PEM files.
inline void make_self_signed(const std::string& cert_path, const std::string& key_path) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("cannot create a test certificate");
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("cannot build a certificate extension");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x, key.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign");
  auto write_pem = [](const std::string& path, auto&& writer) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + path);
    bool ok = writer(f);
    ok = std::fclose(f) == 0 && ok;
    if (!ok) throw std::runtime_error("cannot write " + path);
  };
  write_pem(cert_path, [&](FILE* f) { return PEM_write_X509(f, x) == 1; });
  write_pem(key_path, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

// What the hub answers for one path.
struct Route {
  int status = 200;
  std::string body;
  // Announce body.size() bytes but send only this many, then drop the connection.
  std::optional<size_t> cut_at;
  // Answer 302 to this address instead.
  std::string location;

  static Route body_of(std::string body, int status = 200) {
    Route r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static Route cut(std::string body, size_t at) {
    Route r = body_of(std::move(body));
    r.cut_at = at;
    return r;
  }
  static Route redirect(std::string location) {
    Route r;
    r.location = std::move(location);
    return r;
  }
};

// Collects log messages; safe for the download threads of a test.
class LogSink {
 public:
  std::function<void(const std::string&)> callback() {
    return [this](const std::string& m) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(m);
      cv_.notify_all();
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(lines_, {});
  }
  // Bounded wait for the n-th message.
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return lines_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class HubServer {
 public:
  enum class Scheme { kHttp, kHttps };

  // dir receives the certificate files of an HTTPS hub.
  HubServer(Scheme scheme, const std::string& dir) {
    if (scheme == Scheme::kHttps) {
      ca_file_ = dir + "/hub-cert.pem";
      const std::string key = dir + "/hub-key.pem";
      make_self_signed(ca_file_, key);
      server_ = std::make_unique<httplib::SSLServer>(ca_file_.c_str(), key.c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    server_->Get(R"(/.*)",
                 [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("hub fixture cannot bind");
    base_ = std::string(scheme == Scheme::kHttps ? "https" : "http") +
            "://127.0.0.1:" + std::to_string(port_);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }

  ~HubServer() {
    // stop() only acts on a running server; the listen thread starts at once.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_->stop();
    thread_.join();
  }

  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  const std::string& base() const { return base_; }
  // The certificate to trust for an HTTPS hub; empty for HTTP.
  const std::string& ca_file() const { return ca_file_; }

  void route(const std::string& path, Route r) {
    std::lock_guard<std::mutex> lock(mu_);
    routes_[path] = std::move(r);
  }
  int requests(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  int total_requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& [path, count] : hits_) n += count;
    return n;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    Route r;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++hits_[req.path];
      auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      r = it->second;
    }
    if (!r.location.empty()) {
      res.set_redirect(r.location);
      return;
    }
    res.status = r.status;
    auto body = std::make_shared<std::string>(std::move(r.body));
    const size_t limit = r.cut_at ? *r.cut_at : body->size();
    res.set_content_provider(body->size(), "application/octet-stream",
                             [body, limit](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset >= limit) return false;  // drops the connection mid-body
                               size_t n = std::min(length, limit - offset);
                               n = std::min<size_t>(n, 256 * 1024);
                               return sink.write(body->data() + offset, n);
                             });
  }

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string base_;
  std::string ca_file_;
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;  // Guarded by mu_
  std::map<std::string, int> hits_;      // Guarded by mu_
};

}  // namespace ostrel::testing
