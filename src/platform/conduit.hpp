// The one way every process reaches the local stream transport. The six operations
// forward to platform/ipc when the platform offers AF_UNIX sockets (decided once, at
// first use); otherwise all six are fallbacks that report the transport unavailable,
// so that a client treats the server as unreachable and a server fails to start.
// Call them qualified (conduit::accept): argument-dependent lookup also finds ipc::.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "platform/ipc.hpp"

namespace ostrel::conduit {

// The error of the fallback operations; what() is exactly "ipc transport unavailable".
class TransportUnavailable : public std::system_error {
 public:
  TransportUnavailable();
  const char* what() const noexcept override;
};

// True when the six operations are the transport's, false when the fallbacks are bound.
bool available();

// Fallback: the platform probe itself (AF_UNIX offered or not).
bool use_unix_sockets();
// Fallback: throws TransportUnavailable.
ipc::Listener listen(const std::string& path, int backlog = 16);
// Fallback: throws TransportUnavailable.
std::optional<ipc::Connection> accept(ipc::Listener& srv,
                                      const std::optional<std::string>& path = std::nullopt,
                                      std::optional<double> timeout = std::nullopt);
// Fallback: throws TransportUnavailable.
ipc::Connection connect(const std::string& path, double timeout = 60.0);
// Fallback: false.
bool exists(const std::string& path);
// Fallback: does nothing. Never throws.
void cleanup(const std::string& path) noexcept;

namespace testing {
// Replaces the platform probe and forgets the decision taken so far, so the next call
// decides again (nullptr restores the real probe). Not safe while other threads use
// the transport.
void set_probe(std::function<bool()> probe);
}  // namespace testing

}  // namespace ostrel::conduit
