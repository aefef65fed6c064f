// What the files of the model-server client share.
#pragma once

#include <string>
#include <string_view>

#include "core/http.hpp"

namespace ostrel::genclient::detail {

// A base URL without its trailing slashes, for appending an endpoint path.
inline std::string_view strip_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// A JSON POST to a model server, kept alive, with one limit for connecting and the whole.
inline http::Request json_post(std::string url, std::string body, double timeout_sec) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  req.timeout_sec = timeout_sec;
  req.connect_timeout_sec = timeout_sec;
  req.keep_alive = true;
  return req;
}

}  // namespace ostrel::genclient::detail
