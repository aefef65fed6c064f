/*
 * Forwards the transport operations to ipc behind one cached answer to whether AF_UNIX sockets
 * exist. The first call of available() runs the test probe, or the platform probe when none is
 * set, and keeps the result under g_mu until set_probe clears it. When the answer is false,
 * listen, accept and connect throw TransportUnavailable, while exists and cleanup do nothing.
 */
#include "platform/conduit.hpp"

#include <errno.h>

#include <mutex>

namespace ostrel::conduit {

namespace {

constexpr const char* kUnavailable = "ipc transport unavailable";

std::mutex g_mu;
// Guarded by g_mu
std::function<bool()> g_probe;
std::optional<bool> g_available;

[[noreturn]] void unavailable() { throw TransportUnavailable(); }

}  // namespace

TransportUnavailable::TransportUnavailable()
    : std::system_error(EAFNOSUPPORT, std::generic_category(), kUnavailable) {}

// Returning the fixed text keeps system_error from appending its own errno description to the
// message.
const char* TransportUnavailable::what() const noexcept { return kUnavailable; }

bool available() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_available) {
    try {
      // The probe runs while g_mu is held, so threads calling at the same time all wait for one
      // answer.
      g_available = g_probe ? g_probe() : ipc::use_unix_sockets();
    } catch (...) {
      // A probe that fails counts as no transport.
      g_available = false;
    }
  }
  return *g_available;
}

bool use_unix_sockets() { return ipc::use_unix_sockets(); }

ipc::Listener listen(const std::string& path, int backlog) {
  if (!available()) unavailable();
  return ipc::listen(path, backlog);
}

std::optional<ipc::Connection> accept(ipc::Listener& srv, const std::optional<std::string>& path,
                                      std::optional<double> timeout) {
  if (!available()) unavailable();
  return ipc::accept(srv, path, timeout);
}

ipc::Connection connect(const std::string& path, double timeout) {
  if (!available()) unavailable();
  return ipc::connect(path, timeout);
}

bool exists(const std::string& path) { return available() && ipc::exists(path); }

void cleanup(const std::string& path) noexcept {
  if (available()) ipc::cleanup(path);
}

namespace testing {
void set_probe(std::function<bool()> probe) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_probe = std::move(probe);
  g_available.reset();
}
}  // namespace testing

}  // namespace ostrel::conduit
