// What the files of the model-server client share.
#pragma once

#include <string_view>

namespace ostrel::genclient::detail {

// A base URL without its trailing slashes, for appending an endpoint path.
inline std::string_view strip_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

}  // namespace ostrel::genclient::detail
