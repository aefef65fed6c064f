// Transcript timestamps and the model that wrote a transcript.
#include <algorithm>
#include <system_error>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "transcripts/catchup.hpp"

namespace ostrel::catchup {

namespace {

const Regex& model_re() {
  static const Regex re("\"model\"\\s*:\\s*\"([\\w][\\w.:/-]{2,63})\"");
  return re;
}

}  // namespace

scoring::DateTime parse_iso_dt(std::string_view ts) {
  if (std::optional<scoring::DateTime> dt =
          scoring::parse_ts_text(text::replace(ts, "Z", "+00:00")))
    return *dt;
  return scoring::now_dt();
}

scoring::DateTime parse_iso_dt_value(const Json& ts) {
  if (ts.is_string()) return parse_iso_dt(ts.get_ref<const std::string&>());
  return parse_iso_dt(json::py_str(ts));
}

std::optional<std::string> model_from_text(std::string_view text) {
  std::vector<Match> found = model_re().finditer(text);
  if (found.empty()) return std::nullopt;
  return std::string(found.back().group(1));
}

std::optional<std::string> model_from_file(const std::string& path, int64_t cap) {
  cap = std::max<int64_t>(cap, 0);
  try {
    int64_t size = 0;
    const fsx::UniqueFd fd = fsx::open_regular(path, &size);
    // The name mentioned last wins, and the end of a transcript is the most recent turn.
    // A span may start inside a line or a character; the pattern does not care.
    const std::string tail = fsx::pread_upto(fd.get(), std::max<int64_t>(size - cap, 0), cap, path);
    if (std::optional<std::string> name = model_from_text(text::decode_lossy(tail))) return name;
    return model_from_text(text::decode_lossy(fsx::pread_upto(fd.get(), 0, cap, path)));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace ostrel::catchup
