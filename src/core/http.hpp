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
  bool follow_redirects = false;    // only ever to https when the request is https
  // Polled while the request runs; returning true aborts it (Response::cancelled).
  std::function<bool()> cancelled;
  // When set, the body is streamed here instead of kept; returning false aborts.
  std::function<bool(std::string_view chunk)> on_data;
};

struct Response {
  long status = 0;          // HTTP status; 0 when no response arrived
  std::string body;         // kept unless Request::on_data was set
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string error;        // transport error text; empty on a completed exchange
  bool timed_out = false;
  bool cancelled = false;
  long long content_length = -1;  // from the headers, -1 when absent

  bool transport_ok() const { return error.empty(); }
  bool ok() const { return error.empty() && status >= 200 && status < 300; }
  // Header value by lower-case name, "" when absent.
  std::string header(const std::string& name) const;
};

// Performs the request; never throws for network failures (they land in error).
Response perform(const Request& req);

}  // namespace ostrel::http
