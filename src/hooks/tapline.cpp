#include "hooks/tapline.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"
#include "hooks/frame.hpp"
#include "platform/memclient.hpp"
#include "realms/realms.hpp"

namespace ostrel::tapline {

using std::string;

namespace {

constexpr double kConnectTimeout = 0.5;
constexpr double kCoverageTimeout = 10;
constexpr double kLockWaitSec = 10;
// Another sender of the same transcript may be sending a whole session.
constexpr double kSendLockWaitSec = 120;
constexpr double kRetrySec = 30;
// Tries of a request whose connection the server took, then broke off.
constexpr int kRefusalTries = 5;
// The pace a loaded machine still writes a request at, for its send's time-out.
constexpr double kSendBytesPerSec = 8e6;
// A line longer than one read is still read whole up to here (the transcript readers'
// own bound); beyond, it is skipped.
constexpr int64_t kLongLineCap = int64_t{64} << 20;
constexpr int64_t kMarkSpan = 64;
// What the wait for a turn's end reads at a time.
constexpr int64_t kSettleStep = int64_t{4} << 20;
constexpr int64_t kGoalSpan = 300000;
constexpr size_t kUserTextCut = 900;
constexpr size_t kKeptCursors = 64;
constexpr auto kPoll = std::chrono::milliseconds(50);

// Bytes [start, end) of the file as it stands; throws on OS errors and for a path that
// is not a regular file, which is no transcript.
string read_bytes(const string& path, int64_t start, int64_t end) {
  return fsx::read_regular(path, start, end - start);
}

int64_t file_size(const string& path) {
  int64_t size = 0;
  fsx::open_regular(path, &size);
  return size;
}

// A stored offset or time; anything but a number counts as 0.
double number_at(const Json& rec, std::string_view key) {
  const Json* v = rec.is_object() ? json::find(rec, key) : nullptr;
  return v && v->is_number() && !v->is_boolean() ? v->get<double>() : 0.0;
}

// The base name without its last extension: the server's session id of a transcript.
string session_of(const string& tpath) {
  const string base = pathx::basename(tpath);
  const size_t dot = base.rfind('.');
  return dot == string::npos ? base : base.substr(0, dot);
}

Json extract_request(const Piece& p, const string& tpath, const string& goal, const string& root) {
  Json req = Json::object();
  req["op"] = "extract";
  req["ws"] = hooks::workspace_id();
  req["root"] = root;
  req["transcript"] = text::decode_lossy(p.text);
  req["transcript_path"] = tpath;
  req["goal"] = goal;
  // The span the records came from: the server counts exactly these bytes as covered.
  req["transcript_from"] = p.from;
  req["transcript_end"] = p.to;
  return req;
}

Json events_request(const Piece& p, const string& root) {
  Json req = Json::object();
  req["op"] = "ingest_events";
  req["ws"] = hooks::workspace_id();
  req["root"] = root;
  req["transcript"] = text::decode_lossy(p.text);
  return req;
}

enum class Kind { kOther, kUser, kAssistant };

// The string a value's text (from json::members_text) holds; "" for anything else.
string string_of(std::string_view raw) {
  if (raw.empty()) return "";
  if (const std::optional<std::string_view> plain = json::plain_string(raw)) return string(*plain);
  const std::optional<Json> v = json::loads(raw);
  return v && v->is_string() ? v->get<string>() : "";
}

Kind kind_of(std::string_view type) {
  if (type == "user") return Kind::kUser;
  if (type == "assistant") return Kind::kAssistant;
  return Kind::kOther;
}

// A line's record type, found without building the record (the host's request copies
// hold the whole conversation): only the type's own text is decoded. kOther for a line
// that is no JSON object, or a record of another type.
Kind record_kind(std::string_view line) {
  static constexpr std::string_view kKeys[] = {"type"};
  std::string_view raw[1];
  if (!json::members_text(line, kKeys, raw)) return Kind::kOther;
  return kind_of(string_of(raw[0]));
}

// Whether line is a whole assistant record whose text, or one of whose text parts, is
// want (already stripped).
bool names_message(std::string_view line, std::string_view want) {
  if (record_kind(line) != Kind::kAssistant) return false;
  const std::optional<Json> d = json::loads(text::decode_lossy(line));
  if (!d || !d->is_object()) return false;
  const Json* msg = json::find(*d, "message");
  const Json* content = msg && msg->is_object() ? json::find(*msg, "content") : nullptr;
  if (!content) return false;
  if (content->is_string()) return text::strip(content->get_ref<const string&>()) == want;
  if (!content->is_array()) return false;
  string joined;
  for (const Json& part : *content) {
    if (!part.is_object() || json::get_str(part, "type") != "text") continue;
    const string t = json::get_str(part, "text");
    if (text::strip(t) == want) return true;
    if (!joined.empty()) joined += '\n';
    joined += t;
  }
  return !joined.empty() && text::strip(joined) == want;
}

// The line the user typed to run a command that the host sends the model as a prompt,
// with its arguments ("/note the metrics host is named otter-9"), of a record's text
// that opens with <command-message>; "" for any other text, and for a command without
// arguments. The server's transcript reader takes the same line as the user's words.
string command_line(std::string_view s) {
  if (!s.starts_with("<command-message>")) return "";
  const auto name = text::between(s, "<command-name>", "</command-name>");
  const auto args = text::between(s, "<command-args>", "</command-args>", true);
  if (!name || !args || text::strip(*name).empty() || text::strip(*args).empty()) return "";
  return string(text::strip(*name)) + " " + string(text::strip(*args));
}

// s within cap bytes: a text keeps its head and its tail (the user's question and the
// end of what was pasted after it), anything else its head; cut between characters.
string cut_text(std::string_view s, size_t cap, bool both_ends) {
  auto inside = [&](size_t i) { return i < s.size() && (s[i] & 0xC0) == 0x80; };
  size_t head = both_ends ? cap / 4 : cap;
  while (head > 0 && inside(head)) --head;
  size_t tail = both_ends ? s.size() - (cap - cap / 4) : s.size();
  while (inside(tail)) ++tail;
  string out(s.substr(0, head));
  out += "\n[" + std::to_string(tail - head) + " bytes left out]\n";
  out += s.substr(tail);
  return out;
}

// Cuts every string in v longer than cap (see cut_text; key names the member v is: a
// message's or a part's text, or a file's content, keeps both ends). Whether it cut any;
// *longest: at least the longest string left.
bool cut_strings(Json& v, size_t cap, std::string_view key, size_t* longest) {
  bool cut = false;
  if (v.is_string()) {
    if (v.get_ref<const string&>().size() > cap) {
      v = cut_text(v.get_ref<const string&>(), cap, key == "text" || key == "content");
      cut = true;
    }
    *longest = std::max(*longest, v.get_ref<const string&>().size());
  } else if (v.is_object()) {
    for (auto& [k, member] : v.get_ref<Json::object_t&>())
      cut = cut_strings(member, cap, k, longest) || cut;
  } else if (v.is_array()) {
    for (Json& member : v) cut = cut_strings(member, cap, key, longest) || cut;
  }
  return cut;
}

// A conversation record as read for sending: d is all of it but the parts of its
// message's content when that is an array, which stays empty in d; parts holds their
// texts, so that a record of countless parts has those it cannot send read past, never
// built.
struct Record {
  Kind kind = Kind::kOther;
  Json d;
  bool has_parts = false;
  std::vector<std::string_view> parts;  // into the line read
};

// kind kOther for a line that is no conversation record, or no JSON object.
Record read_record(std::string_view line) {
  static constexpr std::string_view kTop[] = {"type", "message"};
  static constexpr std::string_view kMessage[] = {"content"};
  Record r;
  std::string_view top[2];
  if (!json::members_text(line, kTop, top)) return r;
  const Kind kind = kind_of(string_of(top[0]));
  if (kind == Kind::kOther) return r;
  std::string_view content[1];
  string bare;
  std::string_view skeleton = line;
  if (top[1].starts_with('{') && json::members_text(top[1], kMessage, content) &&
      content[0].starts_with('[') && json::items_text(content[0], &r.parts)) {
    const auto at = static_cast<size_t>(content[0].data() - line.data());
    bare.append(line.substr(0, at)).append("[]").append(line.substr(at + content[0].size()));
    skeleton = bare;
    r.has_parts = true;
  }
  std::optional<Json> d = json::loads(skeleton);
  if (!d || !d->is_object()) return Record{};
  r.kind = kind;
  r.d = std::move(*d);
  return r;
}

// The type, id and tool_use_id a part's text holds ("" where absent or not a string);
// false for a part that is no object.
bool part_ids(std::string_view part, string* type, string* id, string* answers) {
  static constexpr std::string_view kKeys[] = {"type", "id", "tool_use_id"};
  std::string_view raw[3];
  if (!json::members_text(part, kKeys, raw)) return false;
  *type = string_of(raw[0]);
  *id = string_of(raw[1]);
  *answers = string_of(raw[2]);
  return true;
}

// A record's content parts, each built when first asked for: without what is never sent
// (a user's tool result's output; the data of an image or document), cut by every round
// of cuts made so far, in order, as if it had been built with the rest.
class Parts {
 public:
  Parts(const std::vector<std::string_view>& raw, Kind kind)
      : raw_(raw), built_(raw.size()), kind_(kind) {}

  size_t size() const { return raw_.size(); }
  // Whether a part built so far lost anything.
  bool changed() const { return changed_; }

  const Json& at(size_t i) {
    std::optional<Json>& part = built_[i];
    if (part) return *part;
    // The line parsed whole, so each of its parts does.
    part = json::loads(raw_[i]).value_or(Json());
    changed_ = strip(*part) || changed_;
    size_t longest = 0;
    cut_strings(*part, SIZE_MAX, kIn, &longest);  // weighs only
    for (const size_t cap : cuts_) {
      longest = 0;
      cut_strings(*part, cap, kIn, &longest);
    }
    longest_ = std::max(longest_, longest);
    return *part;
  }

  // Cuts the strings of the parts built so far, and of those built later, to cap; whether
  // any built so far changed.
  bool cut(size_t cap) {
    cuts_.push_back(cap);
    if (longest_ <= cap) return false;
    longest_ = 0;
    bool cut = false;
    for (std::optional<Json>& part : built_)
      if (part) cut = cut_strings(*part, cap, kIn, &longest_) || cut;
    return cut;
  }

 private:
  bool strip(Json& part) const {
    if (!part.is_object()) return false;
    bool changed = false;
    if (kind_ == Kind::kUser && json::get_str(part, "type") == "tool_result")
      changed = part.erase("content") > 0;
    if (auto src = part.find("source"); src != part.end() && src->is_object())
      changed = src->erase("data") > 0 || changed;
    return changed;
  }

  // The member the parts are in: a part that is a bare string is cut as a text.
  static constexpr std::string_view kIn = "content";

  const std::vector<std::string_view>& raw_;
  std::vector<std::optional<Json>> built_;
  std::vector<size_t> cuts_;
  size_t longest_ = 0;  // at least the longest string of the parts built so far
  Kind kind_;
  bool changed_ = false;
};

// How many leading parts d's text holds within cap bytes, with its content array (empty)
// holding them: d's weight, plus theirs, plus 2 * (k - 1) (dumps writes ", " between
// them). Each part is weighed once and none past the cap, so countless parts cost no more
// than the cap. *joined: their text as dumps writes it between the brackets. -1 when d is
// over the cap even without them.
int64_t parts_within(const Json& d, Parts& parts, int64_t cap, string* joined) {
  joined->clear();
  auto size = static_cast<int64_t>(json::dumps(d).size());
  if (size > cap) return -1;
  int64_t kept = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t was = joined->size();
    if (kept > 0) joined->append(", ");
    json::dump_to(joined, parts.at(i));
    size += static_cast<int64_t>(joined->size() - was);
    if (size > cap) {
      joined->resize(was);
      break;
    }
    ++kept;
  }
  return kept;
}

// d's text with joined (see parts_within) between the brackets of its content array
// (empty): the parts are not written a second time.
string with_parts(Json& d, std::string_view joined) {
  Json& content = d["message"]["content"];
  const string bare = json::dumps(d);
  content.push_back(nullptr);
  const string marked = json::dumps(d);
  content.clear();
  // The two differ first just inside the brackets: "[]" against "[null]".
  const auto at = static_cast<size_t>(
      std::mismatch(bare.begin(), bare.end(), marked.begin()).first - bare.begin());
  string out;
  out.reserve(bare.size() + joined.size());
  out.append(bare, 0, at).append(joined).append(bare, at, string::npos);
  return out;
}

// The record r (read from line) as sent: without what neither extraction nor the ledger
// reads (a tool result's output, the host's copy of it, the data of an image or
// document), and with long strings cut until it weighs at most RECORD_CAP, then only the
// first content parts that fit. line itself when nothing is left out; "" for a record
// that cannot be made to fit.
string sent_form(Record r, std::string_view line) {
  Json& d = r.d;
  Parts parts(r.parts, r.kind);
  // The host's copy of a tool result's output beside the record.
  bool results = false;
  if (r.kind == Kind::kUser && d.contains("toolUseResult")) {
    string type, id, answers;
    for (size_t i = 0; i < r.parts.size() && !results; ++i)
      results = part_ids(r.parts[i], &type, &id, &answers) && type == "tool_result";
  }
  bool changed = results && d.erase("toolUseResult") > 0;
  if (static_cast<int64_t>(line.size()) <= RECORD_CAP) {
    for (size_t i = 0; i < parts.size(); ++i) parts.at(i);
    if (!changed && !parts.changed()) return string(line);
  }
  // Whether d weighs at most RECORD_CAP as it stands. Without content parts that takes its
  // text (out); with them, they are weighed up to the cap (kept fit, their text in out).
  string out;
  int64_t kept = -1;
  const auto fits = [&] {
    if (!r.has_parts) {
      out = json::dumps(d);
      return std::ssize(out) <= RECORD_CAP;
    }
    kept = parts_within(d, parts, RECORD_CAP, &out);
    return kept == static_cast<int64_t>(parts.size());
  };
  bool fit = fits();
  for (const size_t cap : {size_t{32768}, size_t{4096}, size_t{512}}) {
    if (fit) break;
    size_t longest = 0;
    const bool cut = parts.cut(cap);
    if (cut_strings(d, cap, "", &longest) || cut) fit = fits();
  }
  if (!r.has_parts) return fit ? out : "";
  // Countless parts: the first ones that fit, as last weighed (none has changed since).
  if (kept < 0) return "";
  return with_parts(d, out);
}

// FNV-1a: the hooks link no cryptography, and neither use here needs it.
uint64_t fnv1a(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;
  for (const char ch : bytes) {
    h ^= static_cast<unsigned char>(ch);
    h *= 1099511628211ull;
  }
  return h;
}

// A lock file beside the cursor file, taken through the data root's own rules: a data
// root that the cursor file may not be written in gets none. Invalid when there is none.
fsx::UniqueFd open_lock_file(const char* name) {
  const std::optional<string> cf = cursor_file();
  if (!cf) return {};
  try {
    fsx::make_dirs(pathx::dirname(*cf));
    return fsx::UniqueFd(
        fsx::open_file(pathx::join(pathx::dirname(*cf), name), O_RDWR | O_CREAT | O_CLOEXEC));
  } catch (const std::exception&) {
    return {};
  }
}

// The advisory lock around one read and write of the cursor file. null when there is
// none (no data root, refused, or no lock within 10 s): the write goes on unlocked and
// never moves a cursor back.
std::unique_ptr<fsx::FileLock> lock_cursors() {
  const std::optional<string> cf = cursor_file();
  if (!cf) return nullptr;
  try {
    fsx::make_dirs(pathx::dirname(*cf));
    auto lock =
        std::make_unique<fsx::FileLock>(pathx::join(pathx::dirname(*cf), "capture-cursors.lock"),
                                        fsx::FileLock::kAppend, kLockWaitSec);
    if (lock->held()) return lock;
  } catch (const std::exception&) {
  }
  return nullptr;
}

// The senders of one transcript take turns: a one-byte fcntl lock in a file all of them
// share, at an offset named by the transcript's path, so sessions never wait on each
// other. Not held (no lock file, or none within the wait): the run goes on, each piece
// checked against the cursor before it goes.
class SendLock {
 public:
  explicit SendLock(const string& tpath) : fd_(open_lock_file("capture-sends.lock")) {
    if (!fd_.valid()) return;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(fnv1a(tpath) >> 36);
    fl.l_len = 1;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(kSendLockWaitSec));
    while (::fcntl(fd_.get(), F_SETLK, &fl) != 0) {
      if ((errno != EACCES && errno != EAGAIN && errno != EINTR) ||
          std::chrono::steady_clock::now() >= deadline) {
        fd_ = fsx::UniqueFd();
        return;
      }
      std::this_thread::sleep_for(kPoll);
    }
  }
  bool held() const { return fd_.valid(); }

 private:
  fsx::UniqueFd fd_;  // closing it releases the lock
};

// One whole line of a transcript stretch, as pieces() weighs it.
struct Line {
  int64_t end = 0;              // offset just past it (past its "\n" when it has one)
  string sent;                  // the record as sent with its "\n"; "" for no conversation record
  std::vector<string> uses;     // tool calls it makes
  std::vector<string> answers;  // tool calls whose results it carries
};

Line weigh(std::string_view raw, int64_t end) {
  Line out;
  out.end = end;
  if (record_kind(raw) == Kind::kOther) return out;
  string lossy;
  if (!text::is_valid_utf8(raw)) {
    lossy = text::decode_lossy(raw);
    raw = lossy;
  }
  Record r = read_record(raw);
  if (r.kind == Kind::kOther) return out;
  string type, id, answers;
  for (const std::string_view part : r.parts) {
    if (!part_ids(part, &type, &id, &answers)) continue;
    if (r.kind == Kind::kAssistant && type == "tool_use") out.uses.push_back(id);
    if (r.kind == Kind::kUser && type == "tool_result") out.answers.push_back(answers);
  }
  out.sent = sent_form(std::move(r), raw);
  if (!out.sent.empty()) out.sent += '\n';
  return out;
}

// The pieces' packing: greedy, each piece cut at its last point where no call of its
// own waits for a result.
class Packer {
 public:
  Packer(int64_t base, int64_t budget) : from_(base), budget_(budget) {}

  void add(Line line) {
    if (line.sent.empty()) return;
    const auto size = static_cast<int64_t>(line.sent.size());
    if (!held_.empty() && bytes_ + size > budget_) {
      emit(safe_ > 0 ? safe_ : held_.size());
      if (!held_.empty() && bytes_ + size > budget_) emit(held_.size());
    }
    held_.push_back(std::move(line));
    account(held_.back());
  }
  // end: just past the last line weighed. What no record follows joins the last piece.
  std::vector<Piece> finish(int64_t end) {
    if (!held_.empty()) {
      out_.push_back(Piece{from_, end, joined(held_.size())});
    } else if (!out_.empty()) {
      out_.back().to = end;
    } else if (from_ < end) {
      out_.push_back(Piece{from_, end, ""});
    }
    return std::move(out_);
  }

 private:
  void account(const Line& line) {
    bytes_ += static_cast<int64_t>(line.sent.size());
    for (const string& id : line.uses) waiting_.insert(id);
    for (const string& id : line.answers) waiting_.erase(id);
    if (waiting_.empty()) safe_ = held_.size();
  }
  string joined(size_t n) const {
    string text;
    for (size_t i = 0; i < n; ++i) text += held_[i].sent;
    return text;
  }
  // The first n held lines go as one piece, which ends just past the last of them.
  void emit(size_t n) {
    const int64_t to = held_[n - 1].end;
    out_.push_back(Piece{from_, to, joined(n)});
    from_ = to;
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    bytes_ = 0;
    safe_ = 0;
    waiting_.clear();
    std::vector<Line> rest = std::move(held_);
    held_.clear();
    for (Line& l : rest) {
      held_.push_back(std::move(l));
      account(held_.back());
    }
  }

  int64_t from_;
  int64_t budget_;
  std::vector<Line> held_;
  int64_t bytes_ = 0;
  size_t safe_ = 0;  // held lines up to the last safe cut
  std::unordered_set<string> waiting_;
  std::vector<Piece> out_;
};

// The whole lines of a file read a chunk at a time from a line start, holding only the
// line still unfinished at the end of what was read; one longer than kLongLineCap is
// passed over (reported as an empty line) rather than held.
class LineScan {
 public:
  explicit LineScan(int64_t from) : read_to_(from) {}

  int64_t read_to() const { return read_to_; }
  // Takes the file's next bytes; on_line(line, end) for each line they finish, end just
  // past its "\n".
  template <typename F>
  void feed(std::string_view chunk, F&& on_line) {
    const int64_t base = read_to_;
    read_to_ += static_cast<int64_t>(chunk.size());
    size_t at = 0;
    for (size_t nl; (nl = chunk.find('\n', at)) != std::string_view::npos; at = nl + 1) {
      const int64_t end = base + static_cast<int64_t>(nl) + 1;
      if (skipping_) {
        on_line(std::string_view(), end);
      } else if (partial_.empty()) {
        on_line(chunk.substr(at, nl - at), end);
      } else {
        partial_.append(chunk.substr(at, nl - at));
        on_line(partial_, end);
      }
      drop_partial();
    }
    if (skipping_ || at == chunk.size()) return;
    if (static_cast<int64_t>(partial_.size() + chunk.size() - at) > kLongLineCap) {
      drop_partial();
      skipping_ = true;
    } else {
      partial_.append(chunk.substr(at));
    }
  }
  // Whether the bytes after the last line end are a whole JSON value (a last record
  // whose "\n" has not been written).
  bool whole_last_record() const {
    return !skipping_ && !partial_.empty() && json::loads(text::decode_lossy(partial_));
  }

 private:
  void drop_partial() {
    skipping_ = false;
    if (partial_.capacity() > (size_t{1} << 20)) {
      string().swap(partial_);
    } else {
      partial_.clear();
    }
  }

  int64_t read_to_;
  string partial_;
  bool skipping_ = false;
};

// Back from offset to the start of its line, however long (a cursor of an older version
// may stand inside a line).
int64_t line_start(const string& path, int64_t offset) {
  constexpr int64_t kStep = 65536;
  int64_t hi = offset;
  while (hi > 0) {
    const int64_t lo = std::max<int64_t>(hi - kStep, 0);
    const string before = read_bytes(path, lo, hi);
    const size_t nl = before.rfind('\n');
    if (nl != string::npos) return lo + static_cast<int64_t>(nl) + 1;
    if (static_cast<int64_t>(before.size()) < hi - lo) return offset;  // cut short meanwhile
    hi = lo;
  }
  return 0;
}

// Where a send from offset resumes: offset itself at a line end (a last record sent
// before its "\n" was written; that "\n" ends it), else the start of offset's line.
int64_t resume_at(const string& path, int64_t offset) {
  if (offset > 0 && read_bytes(path, offset, offset + 1) == "\n") return offset;
  return line_start(path, offset);
}

// Just past the first "\n" at or after at, before end; end when there is none. Reads a
// chunk at a time.
int64_t line_end_after(const string& path, int64_t at, int64_t end) {
  constexpr int64_t kStep = int64_t{1} << 20;
  while (at < end) {
    const string chunk = read_bytes(path, at, std::min(end, at + kStep));
    if (chunk.empty()) return end;
    const size_t nl = chunk.find('\n');
    if (nl != string::npos) return at + static_cast<int64_t>(nl) + 1;
    at += static_cast<int64_t>(chunk.size());
  }
  return end;
}

// The transcript's bytes [at, end) a stretch at a time: whole lines of at most
// SCAN_REACH bytes, one line longer than that read whole up to kLongLineCap. What the
// stretch does not hold (a longer line, skipped) is reported through *skipped_to.
struct Stretch {
  string raw;              // whole lines from `at`
  int64_t skipped_to = 0;  // > at when a line too long to read starts there
};
Stretch next_stretch(const string& path, int64_t at, int64_t end) {
  Stretch s;
  const int64_t hi = std::min(end, at + SCAN_REACH);
  s.raw = read_bytes(path, at, hi);
  if (hi < end) {
    const size_t nl = s.raw.rfind('\n');
    if (nl != string::npos) {
      s.raw.resize(nl + 1);
    } else {
      // One line longer than a stretch: read whole when it is of a size any reader
      // takes, else passed over so that what follows is still sent.
      const int64_t line_end = line_end_after(path, hi, end);
      if (line_end - at <= kLongLineCap) {
        s.raw = read_bytes(path, at, line_end);
      } else {
        s.raw.clear();
        s.skipped_to = line_end;
      }
    }
  }
  return s;
}

enum class Op { kExtract, kEvents };

// One run of sends of a transcript's bytes as op, with the cursor it commits.
class Sender {
 public:
  Sender(Op op, string sock, string root, string tpath, Cursor c, bool keep, bool locked)
      : op_(op),
        sock_(std::move(sock)),
        root_(std::move(root)),
        tpath_(std::move(tpath)),
        c_(std::move(c)),
        keep_(keep),
        locked_(locked) {}

  // Sends the pieces of [from, end), oldest first, committing the cursor past each one
  // sent; stops at the first that cannot be sent or committed. Returns the pieces sent.
  int run(int64_t from, int64_t end) {
    int64_t at = resume_at(tpath_, from);
    // Bytes passed over (a line too long to read) join the span of the next piece.
    int64_t span_from = at;
    if (op_ == Op::kExtract) goal_ = prior_goal(at);
    while (at < end) {
      Stretch s = next_stretch(tpath_, at, end);
      if (s.skipped_to > at) {
        at = s.skipped_to;
        continue;
      }
      if (s.raw.empty()) break;
      std::vector<Piece> ps = pieces(s.raw, at);
      if (ps.empty()) break;  // only a line still being written
      // A stretch cut short by the read bound may end inside a call's exchange: its last
      // piece goes again at the head of the next stretch.
      if (at + SCAN_REACH < end && ps.size() > 1) ps.pop_back();
      for (Piece& p : ps) {
        p.from = span_from;
        if (!send(p)) return sent_;
        span_from = p.to;
      }
      at = span_from;
    }
    // A line passed over at the end still moves the cursor on.
    if (span_from < at) send(Piece{span_from, at, ""});
    return sent_;
  }

 private:
  bool send(const Piece& p) {
    if (!locked_) {
      // Without the lock another sender may have gone ahead.
      const std::optional<string> cf = cursor_file();
      const std::optional<Cursor> now = cf ? cursor_of(load_cursors(*cf), tpath_) : std::nullopt;
      const int64_t done = !now ? 0 : op_ == Op::kExtract ? now->size : now->events;
      if (done >= p.to) return true;
    }
    // Events need records; an extract without any still counts its span covered.
    if (!(op_ == Op::kEvents && p.text.empty())) {
      switch (tell(request(p))) {
        case Told::kUnreachable:
          return false;
        case Told::kSent:
          ++sent_;
          break;
        case Told::kRefused:
          break;  // its bytes stay a gap of the server's coverage
      }
    }
    if (op_ == Op::kExtract) {
      c_.size = p.to;
      c_.at = std::floor(timeutil::now());
      c_.mark = tail_mark(tpath_, p.to);
    }
    c_.events = std::max(c_.events, p.to);
    // Where the cursor cannot be kept, the server's coverage is the record.
    return commit_cursor(tpath_, c_) || !keep_;
  }

  Json request(const Piece& p) {
    if (op_ == Op::kEvents) return events_request(p, root_);
    // The goal is the user's last words before a piece that holds none of its own.
    string goal;
    bool own = false;
    for (const string& line : text::splitlines(p.text)) {
      if (string t = user_text_of_line(line); !t.empty()) {
        goal_ = std::move(t);
        own = true;
      }
    }
    if (!own) goal = goal_;
    return extract_request(p, tpath_, goal, root_);
  }

  enum class Told { kSent, kRefused, kUnreachable };
  // A connection refused or timed out on a loaded machine is tried again for a while. A
  // server that takes the connection and then breaks it off refuses the request, once it
  // has done so a few times; a request longer than the server reads is refused without a
  // try.
  Told tell(const Json& req) const {
    const size_t bytes = json::dumps(req, json::Ascii::kEscape).size() + 1;
    if (bytes > memclient::kRequestCap) return Told::kRefused;
    const double timeout = kConnectTimeout + static_cast<double>(bytes) / kSendBytesPerSec;
    const auto began = std::chrono::steady_clock::now();
    auto pause = std::chrono::milliseconds(100);
    for (int refusals = 0;;) {
      const memclient::Outcome o = memclient::tell(sock_, req, timeout).outcome;
      if (o == memclient::Outcome::kSent) return Told::kSent;
      const bool taken = o == memclient::Outcome::kBroken;
      if (taken && ++refusals >= kRefusalTries) return Told::kRefused;
      if (std::chrono::steady_clock::now() - began >= std::chrono::duration<double>(kRetrySec))
        return taken ? Told::kRefused : Told::kUnreachable;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(2000));
    }
  }

  string prior_goal(int64_t start) const { return current_goal(tpath_, "", start); }

  Op op_;
  string sock_, root_, tpath_;
  Cursor c_;
  bool keep_;
  bool locked_;
  string goal_;
  int sent_ = 0;
};

// Whether the cursor file takes a write now: it is written again as it stands.
bool cursors_writable(const string& cf) {
  const std::unique_ptr<fsx::FileLock> lock = lock_cursors();
  return save_cursors(cf, load_cursors(cf));
}

// Whether the cursor still belongs to the transcript: within its size, and where it has a
// mark, over the same bytes.
bool cursor_holds(const Cursor& c, const string& tpath, int64_t size) {
  if (c.size > size) return false;
  return c.mark.empty() || tail_mark(tpath, c.size) == c.mark;
}

}  // namespace

int main() {
  try {
    if (hooks::subprocess() || hooks::memory_disabled()) return 0;
    if (env::get("OSTREL_MEMORY_AUTOCAPTURE") == "0") return 0;
    if (hooks::extraction_mode() == "off") return 0;
    const Json payload = hooks::read_payload();
    const string root = hooks::workspace_root(payload);
    const string tpath = hooks::payload_str(payload, "transcript_path");
    const Pace pace = hooks::payload_str(payload, "hook_event_name") == "SessionEnd"
                          ? Pace::kFinal
                          : Pace::kSpaced;
    // Nothing new, or no server: nothing to wait for.
    if (tpath.empty()) return 0;
    const int64_t size = file_size(tpath);
    const std::optional<string> cf = cursor_file();
    const std::optional<Cursor> c = cf ? cursor_of(load_cursors(*cf), tpath) : std::nullopt;
    if (size == 0 || (c && c->size == size)) return 0;
    if (!hooks::reachable_sock(root)) return 0;
    const string last = hooks::payload_str(payload, "last_assistant_message");
    switch (hooks::detach()) {
      case hooks::Detached::kParent:
        return 0;
      case hooks::Detached::kChild:
        capture(root, tpath, last, pace);
        break;
      case hooks::Detached::kFailed:
        // No process to wait in: what the transcript holds now.
        capture(root, tpath, last, pace, 0);
        break;
    }
  } catch (...) {
    // A hook never fails its host; the cursor stays where it was.
  }
  return 0;
}

void capture(const string& root, const string& tpath, std::string_view last_message, Pace pace,
             double wait_sec) {
  try {
    const int64_t size = file_size(tpath);
    const std::optional<string> cf = cursor_file();
    std::optional<Cursor> seen = cf ? cursor_of(load_cursors(*cf), tpath) : std::nullopt;
    if (seen && !cursor_holds(*seen, tpath, size)) seen.reset();
    // Asked before any lock: a slow server must not hold up other sessions' senders.
    std::optional<int64_t> covered;
    if (const std::optional<string> sock = hooks::reachable_sock(root); sock && !seen) {
      covered = std::min(covered_end(*sock, root, tpath), size);
    }
    // From where nothing was seen whole yet (the events sent so far end there): an
    // earlier turn's answer, sent before, is no end, even when this turn's answer repeats
    // its words; and a turn end reads only what its turn added.
    const int64_t fresh = seen ? std::clamp(seen->events, seen->size, size) : covered.value_or(0);
    send_turn(root, tpath, settle(tpath, fresh, last_message, wait_sec), pace, covered);
  } catch (const std::exception&) {
    // The cursor stays where the last piece sent left it.
  }
}

int send_turn(const string& root, const string& tpath, const TurnEnd& turn, Pace pace,
              std::optional<int64_t> covered) {
  const SendLock lock(tpath);
  const std::optional<string> cf = cursor_file();
  std::optional<Cursor> c = cf ? cursor_of(load_cursors(*cf), tpath) : std::nullopt;
  const int64_t size = file_size(tpath);
  const int64_t end = std::min(turn.end, size);
  const std::optional<string> sock = hooks::reachable_sock(root);
  if (!sock) return 0;
  // Replaced or rewritten: its bytes are all new.
  if (c && !cursor_holds(*c, tpath, size)) c.reset();
  // Nothing is sent that cannot be committed: without a cursor file that takes writes,
  // the server's coverage says where to start, at every turn end.
  const bool keep = cf && cursors_writable(*cf);
  if (!keep) {
    // Asked again under this transcript's own lock: an earlier sender may have gone on.
    c.reset();
    covered.reset();
  }
  if (!c && !covered) covered = std::min(covered_end(*sock, root, tpath), size);
  const int64_t start = c ? c->size : std::min(*covered, end);
  // Another sender went past this turn's end already.
  if (start >= end) return 0;
  const bool due =
      !c || pace == Pace::kFinal || timeutil::now() - c->at >= CAPTURE_MIN_INTERVAL_SEC;
  const Cursor base = c.value_or(Cursor{start, 0, start, ""});
  if (due && turn.complete) {
    return Sender(Op::kExtract, *sock, root, tpath, base, keep, lock.held()).run(start, end);
  }
  const int64_t from = std::clamp(base.events, start, end);
  if (from >= end) return 0;
  return Sender(Op::kEvents, *sock, root, tpath, base, keep, lock.held()).run(from, end);
}

TurnEnd settle(const string& path, int64_t from, std::string_view last_message, double wait_sec,
               double quiet_sec) {
  const std::string_view want = text::strip(last_message);
  const auto began = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  };
  TurnEnd out{std::max<int64_t>(from, 0), want.empty()};
  LineScan scan(out.end);
  int64_t seen = -1;
  double grew_at = 0;
  for (;;) {
    try {
      const int64_t size = file_size(path);
      if (size != seen) {
        seen = size;
        grew_at = elapsed();
      }
      if (size < scan.read_to()) return out;  // cut short or replaced: what was read stands
      bool found = false;
      while (scan.read_to() < size) {
        const string chunk =
            read_bytes(path, scan.read_to(), std::min(size, scan.read_to() + kSettleStep));
        if (chunk.empty()) break;  // cut short meanwhile
        scan.feed(chunk, [&](std::string_view line, int64_t end) {
          found = found || (!want.empty() && names_message(line, want));
          out.end = end;
        });
        // The lines after the turn's end that came with it travel with it.
        if (found) {
          out.complete = true;
          return out;
        }
      }
    } catch (const std::exception&) {
      return out;
    }
    const double t = elapsed();
    if (want.empty() && t - grew_at >= quiet_sec) {
      // A whole last record without its line end is the host's last word.
      if (scan.whole_last_record()) out.end = scan.read_to();
      return out;
    }
    if (t >= wait_sec) return out;
    std::this_thread::sleep_for(kPoll);
  }
}

std::vector<Piece> pieces(std::string_view raw, int64_t base, int64_t budget) {
  Packer packer(base, budget);
  size_t at = 0;
  while (at < raw.size()) {
    const size_t nl = raw.find('\n', at);
    if (nl == std::string_view::npos) {
      // A last line without its end counts only when it is whole.
      const std::string_view rest = raw.substr(at);
      if (!json::loads(text::decode_lossy(rest))) break;
      packer.add(weigh(rest, base + static_cast<int64_t>(raw.size())));
      at = raw.size();
      break;
    }
    packer.add(weigh(raw.substr(at, nl - at), base + static_cast<int64_t>(nl) + 1));
    at = nl + 1;
  }
  return packer.finish(base + static_cast<int64_t>(at));
}

string slim(std::string_view line) {
  Record r = read_record(line);
  if (r.kind == Kind::kOther) return string(line);
  return sent_form(std::move(r), line);
}

int64_t covered_end(const string& sock, const string& root, const string& tpath) {
  Json req = Json::object();
  req["op"] = "sessions";
  req["ws"] = hooks::workspace_id();
  req["root"] = root;
  const memclient::Result r = memclient::call(sock, req, kCoverageTimeout);
  if (!r.replied()) return 0;
  const std::optional<Json> reply = json::loads(r.reply);
  const Json* sessions = reply && reply->is_object() ? json::find(*reply, "sessions") : nullptr;
  const Json* rec =
      sessions && sessions->is_object() ? json::find(*sessions, session_of(tpath)) : nullptr;
  if (!rec || !rec->is_object()) return 0;
  // A backfill stores the path in its "~/" form, live capture as the hook gave it.
  const string path = json::get_str(*rec, "path");
  if (path != tpath && pathx::realpath(pathx::expanduser(path)) != pathx::realpath(tpath)) return 0;
  if (const Json* to = json::find(*rec, "covered_to"); to && to->is_number_integer()) {
    return std::max<int64_t>(to->get<int64_t>(), 0);
  }
  const Json* live_from = json::find(*rec, "live_from");
  if (live_from && !live_from->is_null()) {
    return static_cast<int64_t>(
        std::max(number_at(*rec, "live_end"), number_at(*rec, "live_from")));
  }
  return static_cast<int64_t>(number_at(*rec, "covered_bytes"));
}

string tail_mark(const string& tpath, int64_t end) {
  if (end <= 0) return "";
  try {
    const int64_t lo = std::max<int64_t>(end - kMarkSpan, 0);
    const string bytes = read_bytes(tpath, lo, end);
    if (static_cast<int64_t>(bytes.size()) != end - lo) return "";
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a(bytes)));
    return hex;
  } catch (const std::exception&) {
    return "";
  }
}

std::optional<Cursor> cursor_of(const Json& cursors, const string& path) {
  const Json* rec = cursors.is_object() ? json::find(cursors, path) : nullptr;
  const Json* size = rec && rec->is_object() ? json::find(*rec, "size") : nullptr;
  if (!size || !size->is_number_integer() || size->get<int64_t>() <= 0) return std::nullopt;
  Cursor c{size->get<int64_t>(), number_at(*rec, "at"), size->get<int64_t>(), ""};
  const Json* events = json::find(*rec, "events");
  if (events && events->is_number_integer()) c.events = events->get<int64_t>();
  c.mark = json::get_str(*rec, "mark");
  return c;
}

bool commit_cursor(const string& path, const Cursor& c) {
  const std::optional<string> cf = cursor_file();
  if (!cf) return false;
  const std::unique_ptr<fsx::FileLock> lock = lock_cursors();
  Json d = load_cursors(*cf);
  Cursor kept = c;
  // A sender that went without the lock never moves back another's cursor, unless the
  // transcript no longer holds it.
  if (const std::optional<Cursor> old = cursor_of(d, path); old && old->size > c.size) {
    try {
      if (cursor_holds(*old, path, file_size(path)))
        kept = Cursor{old->size, old->at, 0, old->mark};
    } catch (const std::exception&) {
    }
  }
  kept.events = std::max({kept.events, kept.size, c.events});
  Json rec = Json::object();
  rec["size"] = kept.size;
  rec["at"] = static_cast<int64_t>(std::floor(kept.at));
  rec["events"] = kept.events;
  if (!kept.mark.empty()) rec["mark"] = kept.mark;
  d[path] = std::move(rec);
  return save_cursors(*cf, std::move(d));
}

std::optional<string> cursor_file() {
  try {
    return pathx::join(realms::OSTREL_ROOT(), "capture-cursors.json");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json load_cursors(const string& cf) {
  try {
    const std::optional<string> data = fsx::read_small(cf, CURSOR_FILE_CAP);
    if (!data || !text::is_valid_utf8(*data)) return Json::object();
    std::optional<Json> d = json::loads(*data);
    if (d && d->is_object()) return std::move(*d);
  } catch (const std::exception&) {
  }
  return Json::object();
}

bool save_cursors(const string& cf, Json d) {
  if (d.size() > kKeptCursors) {
    std::vector<std::pair<string, Json>> recs;
    for (auto& [k, v] : d.items()) recs.emplace_back(k, std::move(v));
    std::stable_sort(recs.begin(), recs.end(), [](const auto& a, const auto& b) {
      return number_at(a.second, "at") < number_at(b.second, "at");
    });
    d = Json::object();
    for (size_t i = recs.size() - kKeptCursors; i < recs.size(); ++i) {
      d[recs[i].first] = std::move(recs[i].second);
    }
  }
  try {
    fsx::make_dirs(pathx::dirname(cf));
    fsx::write_file_atomic(cf, json::dumps(d, json::Ascii::kEscape));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

string user_text_of_line(std::string_view line) {
  if (record_kind(line) != Kind::kUser) return "";
  const std::optional<Json> obj = json::loads(line);
  if (!obj || !obj->is_object() || json::get_str(*obj, "type") != "user") return "";
  // The host's own records: a compaction's summary, its notes to itself.
  for (const char* flag : {"isCompactSummary", "isMeta"}) {
    if (const Json* v = json::find(*obj, flag); v && json::truthy(*v)) return "";
  }
  const Json* msg = json::find(*obj, "message");
  if (msg && json::truthy(*msg) && !msg->is_object()) return "";
  const Json* content = msg && msg->is_object() ? json::find(*msg, "content") : nullptr;
  std::vector<string> candidates;
  if (content && content->is_string()) {
    candidates.push_back(content->get<string>());
  } else if (content && content->is_array()) {
    for (const Json& part : *content) {
      if (part.is_object() && json::get_str(part, "type") == "text") {
        candidates.push_back(json::get_str(part, "text"));
      }
    }
  }
  for (const string& c : candidates) {
    const std::string_view s = text::strip(c);
    if (const string cmd = command_line(s); !cmd.empty()) {
      return string(text::cp_head(hooks::collapse_ws(cmd), kUserTextCut));
    }
    if (s.empty() || s.front() == '<' || s.front() == '[' || s.front() == '/') continue;
    return string(text::cp_head(hooks::collapse_ws(s), kUserTextCut));
  }
  return "";
}

string current_goal(const string& tpath, const string& chunk, int64_t from) {
  for (const string& line : text::splitlines(chunk)) {
    if (!user_text_of_line(line).empty()) return "";
  }
  string before;
  try {
    const int64_t start = std::min(std::max<int64_t>(from, 0), file_size(tpath));
    const int64_t lo = std::max<int64_t>(start - kGoalSpan, 0);
    before = text::decode_lossy(read_bytes(tpath, lo, start));
  } catch (const std::exception&) {
    return "";
  }
  string goal;
  for (const string& line : text::splitlines(before)) {
    if (string t = user_text_of_line(line); !t.empty()) goal = std::move(t);
  }
  return goal;
}

}  // namespace ostrel::tapline
