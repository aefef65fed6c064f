// The HTTP client of the model servers: chat completions, optionally cancellable.
#include <utility>

#include "core/env.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "models/genclient.hpp"
#include "models/genclient_internal.hpp"

namespace ostrel::genclient {

namespace {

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

Completion failed(CompletionFailure why, long status = 0, std::string_view body = {}) {
  Completion c;
  c.failure = why;
  c.status = status;
  if (why == CompletionFailure::kHttpStatus) c.reason = reason_line(body);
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
  // The order of these checks decides the failure reported: a cancelled exchange counts as
  // kCancelled even when it also timed out or lost its connection, and a time-out wins over a
  // transport failure.
  if (resp.cancelled) return failed(CompletionFailure::kCancelled, resp.status);
  if (resp.timed_out) return failed(CompletionFailure::kTimeout, resp.status);
  if (!resp.transport_ok()) return failed(CompletionFailure::kConnection, resp.status);
  const bool status_ok = resp.ok();
  // On the plain path, an error status fails here without the body being parsed, so content held
  // in a 500 reply is never looked at.
  if (!status_ok && !any_status) {
    return failed(CompletionFailure::kHttpStatus, resp.status, resp.body);
  }
  std::optional<std::string> content;
  try {
    // A body that is not valid UTF-8 skips parsing altogether and ends below as an unreadable
    // reply, or as kHttpStatus on an error status.
    if (text::is_valid_utf8(resp.body)) {
      if (std::optional<Json> reply = json::loads(resp.body)) content = completion_content(*reply);
    }
  } catch (const std::exception&) {
    content.reset();
  }
  if (!content) {
    // status_ok decides which failure is reported: a 2xx reply without content is kBadReply, while
    // an error status whose body held no content (only possible with any_status) is kHttpStatus,
    // and failed() then takes the body's reason line.
    return failed(status_ok ? CompletionFailure::kBadReply : CompletionFailure::kHttpStatus,
                  resp.status, resp.body);
  }
  Completion c;
  c.content = std::move(content);
  c.status = resp.status;
  return c;
}

// port stays 80 when the URL names none, and also when it ends in a bare ':'.
struct HostPort {
  std::string host;
  int port = 80;
};

// The host name and port of a base URL as urllib's urlsplit gives them.
std::optional<HostPort> split_host_port(std::string_view url) {
  // A URL without "://" cannot be split; the cancellable caller reports that as kConnection.
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = netloc.rfind('@'); at != std::string_view::npos) netloc.remove_prefix(at + 1);
  HostPort hp;
  std::string_view port_text;
  // Bracketed IPv6 literal: "[::1]:9000" gives host "::1" and port text "9000"; anything after ']'
  // other than ':' is refused.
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
    // With no colon, substr(0, npos) keeps the whole netloc as the host and port_text stays empty.
    size_t colon = netloc.rfind(':');
    hp.host = std::string(netloc.substr(0, colon));
    if (colon != std::string_view::npos) port_text = netloc.substr(colon + 1);
  }
  if (hp.host.empty()) return std::nullopt;
  hp.host = text::ascii_lower(hp.host);
  if (!port_text.empty()) {
    // More than five characters are refused before accumulating, so the int cannot overflow; five
    // digits up to 99999 are then bounded by the 65535 check.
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

}  // namespace

// ---- HTTP client -------------------------------------------------------------------

std::optional<int64_t> extract_seed() {
  // An unset variable and an empty one both give nullopt before py_int is consulted.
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
  // Set after every other member, so "seed" is the last key of the body.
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
  // Reached only for a value outside the enumerators.
  return "";
}

std::string describe_failure(const Completion& c, std::string_view who) {
  const std::string w(who);
  switch (c.failure) {
    case CompletionFailure::kNone:
      return "";
    case CompletionFailure::kConnection:
      return w + " could not be reached";
    case CompletionFailure::kTimeout:
      return w + " did not answer in time";
    case CompletionFailure::kHttpStatus:
      // E.g. status 500 with reason "out of memory" gives "<who> answered with HTTP status 500:
      // out of memory"; an empty reason drops the colon part.
      return w + " answered with HTTP status " + std::to_string(c.status) +
             (c.reason.empty() ? "" : ": " + c.reason);
    case CompletionFailure::kBadReply:
      return w + "'s reply could not be read";
    case CompletionFailure::kCancelled:
      return w + "'s answer was cancelled";
  }
  return "";
}

Completion llm_completion(std::string_view url, std::string_view prompt, double timeout_sec,
                          int max_tokens, const std::atomic<bool>* cancel) {
  // The body is built once, before the path is chosen, so both paths send the same JSON.
  std::string body = completion_body(prompt, max_tokens);
  if (cancel) return llm_completion_cancellable(url, body, timeout_sec, cancel);
  // Written as !(x > 0) so that a NaN time-out also fails at once.
  if (!(timeout_sec > 0)) return failed(CompletionFailure::kTimeout);
  http::Request req =
      detail::json_post(std::string(detail::strip_trailing_slashes(url)) + "/v1/chat/completions",
                        std::move(body), timeout_sec);
  req.follow_redirects = true;
  return exchange_completion(req, /*any_status=*/false);
}

Completion llm_completion_cancellable(std::string_view url, std::string_view body,
                                      double timeout_sec, const std::atomic<bool>* cancel) {
  if (cancel->load()) return failed(CompletionFailure::kCancelled);
  if (!(timeout_sec > 0)) return failed(CompletionFailure::kTimeout);
  std::optional<HostPort> hp = split_host_port(url);
  if (!hp) return failed(CompletionFailure::kConnection);
  const bool v6 = hp->host.find(':') != std::string::npos;
  http::Request req = detail::json_post("http://" + (v6 ? "[" + hp->host + "]" : hp->host) + ":" +
                                            std::to_string(hp->port) + "/v1/chat/completions",
                                        std::string(body), timeout_sec);
  // The lambda holds only the pointer, so the atomic it points to must outlive this call.
  req.cancelled = [cancel] { return cancel->load(); };
  return exchange_completion(req, /*any_status=*/true);
}

std::optional<std::string> llm_complete(std::string_view url, std::string_view prompt,
                                        double timeout_sec, int max_tokens,
                                        const std::atomic<bool>* cancel) {
  // Only the content survives; why a completion failed is dropped, so callers that need the reason
  // use llm_completion.
  return llm_completion(url, prompt, timeout_sec, max_tokens, cancel).content;
}

}  // namespace ostrel::genclient
