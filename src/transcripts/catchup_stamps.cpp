// Transcript timestamps and the model that wrote a transcript.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

// Up to cap bytes from offset (fewer at the end of the file); nullopt on a read error.
std::optional<std::string> read_span(int fd, int64_t offset, int64_t cap) {
  constexpr int64_t kChunk = 64 * 1024;
  std::string out;
  while (static_cast<int64_t>(out.size()) < cap) {
    size_t have = out.size();
    size_t want = static_cast<size_t>(std::min(kChunk, cap - static_cast<int64_t>(have)));
    out.resize(have + want);
    ssize_t n;
    do {
      n = ::pread(fd, out.data() + have, want, static_cast<off_t>(offset + static_cast<int64_t>(have)));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    out.resize(have + static_cast<size_t>(n));
    if (n == 0) break;
  }
  return out;
}

}  // namespace

scoring::DateTime parse_iso_dt(std::string_view ts) {
  if (std::optional<scoring::DateTime> dt = scoring::parse_ts_text(text::replace(ts, "Z", "+00:00")))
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
  fsx::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  const int64_t size = static_cast<int64_t>(st.st_size);
  // The name mentioned last wins, and the end of a transcript is the most recent turn.
  // A span may start inside a line or a character; the pattern does not care.
  std::optional<std::string> tail = read_span(fd.get(), std::max<int64_t>(size - cap, 0), cap);
  if (!tail) return std::nullopt;
  if (std::optional<std::string> name = model_from_text(text::decode_lossy(*tail))) return name;
  std::optional<std::string> head = read_span(fd.get(), 0, cap);
  if (!head) return std::nullopt;
  return model_from_text(text::decode_lossy(*head));
}

}  // namespace ostrel::catchup
