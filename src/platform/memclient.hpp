// The client side of the memory server's wire, the one way every process (the agent
// hooks, the MCP server, the Codex bridge) makes a request: one connection per request,
// the request as one ASCII-escaped JSON line, the reply as one line back, then close.
//
// The limits, stated once:
// - One deadline, `timeout_sec` from the call, bounds connecting, sending and reading
//   together (connecting alone may take all of it).
// - The reply is read in chunks of at most 65,536 bytes while it holds no line feed and
//   fewer than `cap` bytes, so it stops at most 65,535 bytes past the cap. What is read
//   is returned whole: a reply cut at the cap, or with bytes after its line feed, is for
//   the caller's parser to refuse.
// - A server that closes the connection without sending a byte has failed the request
//   (kClosed), never answered it.
//
// Neither call throws: the Result says how the exchange ended, with the transport's own
// error text. Safe for concurrent use (each call has its own connection).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/json_fwd.hpp"

namespace ostrel::memclient {

enum class Outcome {
  kReplied,     // call(): at least one byte of reply arrived; Result::reply holds it
  kSent,        // tell(): the whole request was written and the write side closed
  kNotReached,  // no connection: no endpoint, refused, connect time-out, no transport
  kClosed,      // call(): the server ended the stream before sending a byte
  kTimedOut,    // connected, but the deadline passed while sending or awaiting the reply
  kBroken,      // connected, but sending or receiving failed otherwise (reset, broken pipe)
};

struct Result {
  Outcome outcome = Outcome::kNotReached;
  // kReplied: every byte read (through the first line feed, the end of the stream or
  // the cap); otherwise empty.
  std::string reply;
  // kNotReached, kTimedOut, kBroken: what() of the transport's error, for example
  // "recv: Connection timed out" or "ipc transport unavailable"; otherwise empty.
  std::string error;

  bool replied() const { return outcome == Outcome::kReplied; }
};

// The reply size at which reading stops unless the caller allows more.
inline constexpr size_t kReplyCap = 4000000;
// The most the server reads of one request, its line end included: a longer one is
// refused.
inline constexpr size_t kRequestCap = 4000000;

// Sends `request` to the server at `endpoint` and reads its reply (see the limits above).
// REQUIRES: cap >= 1. A cap of 1 stops at the first chunk: enough to learn that a
// server answers.
Result call(const std::string& endpoint, const Json& request, double timeout_sec,
            size_t cap = kReplyCap);

// As call(), running `meanwhile` once the whole request is out and before the reply is
// read: the caller's own work then overlaps the server's. Not run when the exchange
// fails before that. Its time counts against the deadline. REQUIRES: meanwhile does not
// throw.
Result call(const std::string& endpoint, const Json& request, double timeout_sec,
            const std::function<void()>& meanwhile, size_t cap = kReplyCap);

// Sends `request` and closes the write side without waiting for any reply: kSent or a
// failure. For requests whose work the server does after the sender has gone.
Result tell(const std::string& endpoint, const Json& request, double timeout_sec);

}  // namespace ostrel::memclient
