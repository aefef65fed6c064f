/*
 * Both call() overloads and tell() run through exchange(). It connects through conduit, writes the
 * request as one ASCII-escaped JSON line, then either closes the write side (tell) or reads chunks
 * until a line feed, the end of the stream or the cap. One deadline is fixed before connecting and
 * is applied again as the connection's time-out before each send and receive, so each step gets
 * only the time that is left. Exceptions are caught and turned into an Outcome carrying their
 * text.
 */
#include "platform/memclient.hpp"

#include <cerrno>
#include <optional>
#include <system_error>

#include "core/json.hpp"
#include "core/timeutil.hpp"
#include "platform/conduit.hpp"

namespace ostrel::memclient {

namespace {

constexpr size_t kChunk = 65536;

enum class Mode { kReadReply, kSendOnly };

Result failed(Outcome outcome, const std::exception& e) { return {outcome, "", e.what()}; }

Result exchange(const std::string& endpoint, const Json& request, double timeout_sec, Mode mode,
                size_t cap, const std::function<void()>& meanwhile = {}) {
  // The monotonic deadline is taken before connecting, so time spent connecting counts against it.
  const double deadline = timeutil::monotonic() + timeout_sec;
  std::optional<ipc::Connection> conn;
  try {
    conn.emplace(conduit::connect(endpoint, timeout_sec));
  } catch (const std::exception& e) {
    return failed(Outcome::kNotReached, e);
  }
  // The transport bounds each call; this bounds the whole exchange. A step that finds
  // the deadline gone fails as that step's own time-out would.
  auto arm = [&](const char* step) {
    const double left = deadline - timeutil::monotonic();
    // `!(left > 0)` is also true for NaN. The ETIMEDOUT thrown here is one that is_timeout
    // recognises, so it maps to kTimedOut like a real time-out.
    if (!(left > 0)) throw std::system_error(ETIMEDOUT, std::generic_category(), step);
    conn->settimeout(left);
  };
  Result r{Outcome::kSent, "", ""};
  try {
    arm("send");
    conn->sendall(json::dumps(request, json::Ascii::kEscape) + "\n");
    if (mode == Mode::kSendOnly) {
      // The return value of shutdown_write is ignored: kSent means only that every byte of the
      // request was written.
      conn->shutdown_write();
      return r;
    }
    if (meanwhile) meanwhile();
    bool line_ended = false;
    // The cap is checked before each read, so the last chunk can pass it by up to kChunk - 1
    // bytes. A line feed anywhere in a chunk ends the loop.
    while (!line_ended && r.reply.size() < cap) {
      arm("recv");
      std::string chunk = conn->recv(kChunk);
      if (chunk.empty()) break;
      line_ended = chunk.find('\n') != std::string::npos;
      r.reply += chunk;
    }
  } catch (const std::system_error& e) {
    return failed(ipc::is_timeout(e) ? Outcome::kTimedOut : Outcome::kBroken, e);
  } catch (const std::exception& e) {
    return failed(Outcome::kBroken, e);
  }
  // An empty reply means the stream ended before any byte arrived.
  r.outcome = r.reply.empty() ? Outcome::kClosed : Outcome::kReplied;
  return r;
}

}  // namespace

Result call(const std::string& endpoint, const Json& request, double timeout_sec, size_t cap) {
  return exchange(endpoint, request, timeout_sec, Mode::kReadReply, cap);
}

Result call(const std::string& endpoint, const Json& request, double timeout_sec,
            const std::function<void()>& meanwhile, size_t cap) {
  return exchange(endpoint, request, timeout_sec, Mode::kReadReply, cap, meanwhile);
}

Result tell(const std::string& endpoint, const Json& request, double timeout_sec) {
  // The cap of 0 is never used, because send-only mode returns before the read loop.
  return exchange(endpoint, request, timeout_sec, Mode::kSendOnly, 0);
}

}  // namespace ostrel::memclient
