// A small HTTP/1.1 client over libcurl: JSON calls to model servers on 127.0.0.1 and
// HTTPS downloads (certificates always verified). Safe for concurrent use; every
// request has a total time-out.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::http {

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double timeout_sec = 30;          // whole request; <= 0: no limit
  double connect_timeout_sec = 10;  // <= 0: libcurl's default
  // Aborts (Response::timed_out) once no byte has arrived for this long, counted in
  // whole seconds rounded up; <= 0: never. For long downloads without a total limit.
  double stall_timeout_sec = 0;
  bool follow_redirects = false;  // only ever to https when the request is https
  // Trust anchors for HTTPS in place of the system's when not empty (a PEM file).
  // Verification itself is never turned off.
  std::string ca_file;
  std::string user_agent;  // empty: no User-Agent header
  // Polled at least every 50 ms while the request runs; returning true aborts it
  // (Response::cancelled).
  std::function<bool()> cancelled;
  // When set, the body is streamed here instead of kept; returning false aborts.
  std::function<bool(std::string_view chunk)> on_data;
  // A final status outside 2xx ends the request before any of its body is received;
  // the exchange still counts as completed (status set, error empty, body empty).
  bool only_2xx_body = false;
  // The connection stays open afterwards for the next keep_alive request to the same
  // server (one per request running at the time); otherwise it is closed at the end.
  // A kept connection the server has closed meanwhile is replaced unnoticed.
  bool keep_alive = false;
};

struct Response {
  long status = 0;   // HTTP status; 0 when no response arrived
  std::string body;  // kept unless Request::on_data was set
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string error;  // transport error text; empty on a completed exchange
  bool timed_out = false;
  bool cancelled = false;
  long long content_length = -1;  // from the headers, -1 when absent or chunked

  bool transport_ok() const { return error.empty(); }
  bool ok() const { return error.empty() && status >= 200 && status < 300; }
  // Header value by lower-case name, "" when absent.
  std::string header(const std::string& name) const;
};

// Performs the request; never throws for network failures (they land in error).
Response perform(const Request& req);

}  // namespace ostrel::http
