#include "transcripts/catchup.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "transcripts/echoes.hpp"

namespace ostrel::catchup {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Reminder blocks that the agent host puts into message text.
const Regex& sysrem_re() {
  // <system-reminder>.*?</system-reminder>; an opener without a closer after it means no
  // later opener has one either, so the search stops there instead of trying each.
  static const Regex re("<system-reminder>(?:.*?</system-reminder>|(*COMMIT)(*FAIL))",
                        Regex::kDotAll);
  return re;
}

bool is_str(const Json* v, std::string_view s) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == s;
}

// `value or ""` for a value that must be text when it is set. False when it is set and
// is something else: a line of a shape the hosts never write, which the caller skips.
bool text_or_empty(const Json* v, std::string* out) {
  out->clear();
  if (v == nullptr || !json::truthy(*v)) return true;
  if (!v->is_string()) return false;
  *out = v->get_ref<const std::string&>();
  return true;
}

// `d.get(key) or {}` for a member that must be an object when it is set; nullptr when
// it is set and is something else.
const Json* object_or_empty(const Json& d, std::string_view key) {
  static const Json kEmpty = Json::object();
  const Json* v = json::find(d, key);
  if (v == nullptr || !json::truthy(*v)) return &kEmpty;
  return v->is_object() ? v : nullptr;
}

// The line's timestamp as written; a value of another type as its Python str(), which
// no timestamp parser reads.
std::string timestamp_of(const Json& d) {
  const Json* v = json::find(d, "timestamp");
  if (v == nullptr || !json::truthy(*v)) return "";
  return v->is_string() ? v->get_ref<const std::string&>() : json::py_str(*v);
}

std::optional<TranscriptMessage> claude_message(const Json& d) {
  if (!d.is_object()) return std::nullopt;
  const Json* type = json::find(d, "type");
  if (!is_str(type, "user") && !is_str(type, "assistant")) return std::nullopt;
  // A command's record is the host's, but the arguments it carries are the user's words.
  std::optional<std::string> command = claude_command_line(d);
  if (!command && claude_host_record(d)) return std::nullopt;
  const Json* msg = object_or_empty(d, "message");
  if (msg == nullptr) return std::nullopt;
  const Json* content = json::find(*msg, "content");

  std::vector<std::string> parts;
  if (command) {
    parts.push_back(std::move(*command));
  } else if (content != nullptr && content->is_string()) {
    parts.push_back(content->get_ref<const std::string&>());
  } else if (content != nullptr && content->is_array()) {
    std::string piece;
    for (const Json& b : *content) {
      if (!b.is_object() || !is_str(json::find(b, "type"), "text")) continue;
      if (!text_or_empty(json::find(b, "text"), &piece)) return std::nullopt;
      parts.push_back(piece);
    }
  }
  std::string joined;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined += p;
  }
  // Removed after the join, so a block may span two parts and its part's line feed stays.
  std::string body(text::strip(strip_echoes(sysrem_re().sub("", joined))));
  if (body.empty()) return std::nullopt;
  return TranscriptMessage{type->get_ref<const std::string&>(), std::move(body), timestamp_of(d),
                           0};
}

// last_user: the user's words delivered since the last assistant message. A message
// that the rollout records twice, under two record kinds, is delivered once. thread: the
// rollout's own thread id ("" when unknown).
std::optional<TranscriptMessage> codex_message(const Json& d, std::string* last_user,
                                               std::string_view thread) {
  if (!d.is_object() || codex_host_answer(d)) return std::nullopt;
  const Json* payload = object_or_empty(d, "payload");
  if (payload == nullptr) return std::nullopt;
  const Json* type = json::find(d, "type");
  const Json* ptype = json::find(*payload, "type");

  if (std::optional<std::string> said = codex_user_text(d, thread)) {
    if (*said == *last_user) return std::nullopt;
    *last_user = *said;
    return TranscriptMessage{"user", std::move(*said), timestamp_of(d), 0};
  }
  if (is_str(type, "response_item") && is_str(ptype, "message") &&
      is_str(json::find(*payload, "role"), "assistant")) {
    const Json* content = json::find(*payload, "content");
    if (content != nullptr && json::truthy(*content) && !content->is_array()) return std::nullopt;
    std::string joined;
    bool first = true;
    if (content != nullptr && content->is_array()) {
      for (const Json& p : *content) {
        if (!p.is_object()) continue;
        const Json* t = json::find(p, "text");
        if (t != nullptr && !t->is_string()) return std::nullopt;
        // Empty pieces take part in the join, as the host's own rendering does.
        if (!first) joined += ' ';
        first = false;
        if (t != nullptr) joined += t->get_ref<const std::string&>();
      }
    }
    std::string body(text::strip(joined));
    if (body.empty()) return std::nullopt;
    last_user->clear();
    return TranscriptMessage{"assistant", std::move(body), timestamp_of(d), 0};
  }
  return std::nullopt;
}

}  // namespace

struct MessageReader::State {
  std::string path;
  int64_t start_byte = 0;
  TranscriptFormat format = TranscriptFormat::kClaude;
  size_t max_line = kMaxTranscriptLine;

  fsx::UniqueFd fd;
  bool opened = false;
  bool done = false;
  bool eof = false;
  bool skipping = false;  // inside a line longer than max_line, dropped as it is read
  std::string buf;        // bytes read but not yet handed out start at pos
  size_t pos = 0;
  int64_t offset = 0;     // running offset: just past the last line handed out
  std::string last_user;  // Codex: the user's words since the last assistant message
  std::string thread;     // Codex: the rollout's own thread id, "" when unknown

  void open() {
    opened = true;
    if (format == TranscriptFormat::kCodex) {
      const std::optional<Json> meta = meta_payload(path);
      const Json* id = meta ? json::find(*meta, "id") : nullptr;
      if (id != nullptr && id->is_string()) thread = id->get<std::string>();
      const Json* source = meta ? json::find(*meta, "source") : nullptr;
      // A review's own thread: its review is read from the rollout that asked for it.
      if (source != nullptr && codex_review_source(*source)) eof = true;
    }
    fd = fsx::open_regular(path);
    if (::lseek(fd.get(), static_cast<off_t>(start_byte), SEEK_SET) < 0)
      fsx::throw_os_error("seek", path, errno);
    offset = start_byte;
  }

  // The payload of the rollout's first line, when that is a whole session_meta record of
  // at most kMaxSessionMetaLine bytes whose payload is an object; nullopt otherwise, and
  // when the file cannot be read.
  static std::optional<Json> meta_payload(const std::string& path) {
    try {
      State head;
      head.path = path;
      head.max_line = kMaxSessionMetaLine;
      head.opened = true;
      head.fd = fsx::open_regular(path);
      std::string_view line;
      // A first line too long to take is skipped by the reader: the line after it is no
      // session_meta record, whatever it says.
      if (!head.read_line(&line) || head.offset != 0) return std::nullopt;
      std::optional<Json> d = json::loads(text::decode_lossy(line));
      if (!d || !d->is_object() || !is_str(json::find(*d, "type"), "session_meta")) {
        return std::nullopt;
      }
      const Json* payload = json::find(*d, "payload");
      if (payload == nullptr || !payload->is_object()) return std::nullopt;
      return *payload;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // Drops n held bytes of a line that is not handed out; its bytes still count.
  void drop(size_t n) {
    offset += static_cast<int64_t>(n);
    pos += n;
  }

  // The next line with its "\n" (the last one may have none); false at the end. Lines
  // longer than max_line are skipped.
  bool read_line(std::string_view* line) {
    size_t scanned = pos;
    for (;;) {
      size_t nl = buf.find('\n', scanned);
      if (nl != std::string::npos) {
        if (skipping || nl + 1 - pos > max_line) {
          skipping = false;
          drop(nl + 1 - pos);
          scanned = pos;
          continue;
        }
        *line = std::string_view(buf).substr(pos, nl + 1 - pos);
        pos = nl + 1;
        return true;
      }
      if (skipping || buf.size() - pos > max_line) {
        skipping = true;
        drop(buf.size() - pos);
      }
      if (eof) {
        skipping = false;
        if (pos == buf.size()) return false;
        *line = std::string_view(buf).substr(pos);
        pos = buf.size();
        return true;
      }
      buf.erase(0, pos);
      pos = 0;
      scanned = buf.size();
      buf.resize(scanned + kReadChunk);
      ssize_t n;
      do {
        n = ::read(fd.get(), buf.data() + scanned, kReadChunk);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        int err = errno;
        buf.resize(scanned);
        fsx::throw_os_error("read", path, err);
      }
      buf.resize(scanned + static_cast<size_t>(n));
      if (n == 0) eof = true;
    }
  }

  std::optional<TranscriptMessage> next() {
    if (!opened) open();
    std::string_view line;
    while (read_line(&line)) {
      // Skipped lines move the offset too, so a resume never reads them again.
      offset += static_cast<int64_t>(line.size());
      std::optional<Json> d =
          text::is_valid_utf8(line) ? json::loads(line) : json::loads(text::decode_lossy(line));
      if (!d) continue;
      std::optional<TranscriptMessage> m = format == TranscriptFormat::kCodex
                                               ? codex_message(*d, &last_user, thread)
                                               : claude_message(*d);
      if (!m) continue;
      m->end_offset = offset;
      return m;
    }
    return std::nullopt;
  }
};

MessageReader::MessageReader(std::string path, int64_t start_byte, TranscriptFormat format,
                             size_t max_line)
    : s_(std::make_unique<State>()) {
  s_->path = std::move(path);
  s_->start_byte = start_byte;
  s_->format = format;
  s_->max_line = max_line;
}

MessageReader::~MessageReader() = default;
MessageReader::MessageReader(MessageReader&&) noexcept = default;
MessageReader& MessageReader::operator=(MessageReader&&) noexcept = default;

std::optional<TranscriptMessage> MessageReader::next() {
  if (!s_ || s_->done) return std::nullopt;
  std::optional<TranscriptMessage> m;
  try {
    m = s_->next();
  } catch (...) {
    s_->done = true;
    s_->fd.reset();
    throw;
  }
  if (!m) {
    s_->done = true;
    s_->fd.reset();
    std::string().swap(s_->buf);
  }
  return m;
}

MessageReader iter_transcript_messages(std::string path, int64_t start_byte) {
  return MessageReader(std::move(path), start_byte, TranscriptFormat::kClaude);
}

std::string message_line(const TranscriptMessage& m) { return m.role + ": " + m.text; }

std::string turn_words(std::string_view text) {
  bool records = false;
  std::vector<std::string> lines;
  for (std::string_view line : text::split_records(text)) {
    const std::optional<Json> d = json::loads(line);
    if (!d || !d->is_object()) continue;
    const Json* type = json::find(*d, "type");
    if (type == nullptr || !type->is_string()) continue;
    records = true;
    if (std::optional<TranscriptMessage> m = claude_message(*d)) lines.push_back(message_line(*m));
  }
  return records ? text::join(lines, "\n") : strip_echoes(text);
}

MessageReader iter_codex_messages(std::string path, int64_t start_byte) {
  return MessageReader(std::move(path), start_byte, TranscriptFormat::kCodex);
}

MessageReader iter_session_messages(std::string path, int64_t start_byte) {
  TranscriptFormat format =
      is_codex_transcript(path) ? TranscriptFormat::kCodex : TranscriptFormat::kClaude;
  return MessageReader(std::move(path), start_byte, format);
}

int64_t complete_end(const std::string& path, int64_t from, int64_t upto) {
  int64_t size = 0;
  const fsx::UniqueFd fd = fsx::open_regular(path, &size);
  upto = std::min(upto, size);
  int64_t end = upto;
  while (end > from) {
    const int64_t lo = std::max<int64_t>(from, end - static_cast<int64_t>(kReadChunk));
    const std::string piece = fsx::pread_upto(fd.get(), lo, end - lo, path);
    const size_t nl = piece.rfind('\n');
    if (nl != std::string::npos) {
      end = lo + static_cast<int64_t>(nl) + 1;
      break;
    }
    end = lo;
  }
  if (end == upto || upto != size || upto - end > static_cast<int64_t>(kMaxTranscriptLine)) {
    return end;
  }
  const std::string last = fsx::pread_upto(fd.get(), end, upto - end, path);
  return json::loads(text::decode_lossy(last)) ? upto : end;
}

std::optional<std::string> codex_session_id(const std::string& path) {
  static const Regex uuid_tail_re(R"(-([0-9a-fA-F]{8}(?:-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12})\z)");
  static const Regex id_re(R"([A-Za-z0-9._-]+)");
  // The match points into the name, which must outlive it.
  const std::string session = session_of_path(path);
  if (std::optional<Match> m = uuid_tail_re.search(session)) return std::string(m->group(1));
  const std::optional<Json> payload = MessageReader::State::meta_payload(path);
  const Json* id = payload ? json::find(*payload, "id") : nullptr;
  if (id == nullptr || !id->is_string() || !id_re.fullmatch(id->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  return id->get<std::string>();
}

bool is_codex_transcript(std::string_view path, realms::Platform platform) {
  const std::string_view native =
      platform == realms::Platform::kWindows ? "\\.codex\\" : "/.codex/";
  return text::contains(path, native) || text::contains(path, "/.codex/");
}

}  // namespace ostrel::catchup
