// Whole-line appends, the log rewrite and the small readers of the entry-log store.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "core/diag.hpp"
#include "core/fsx.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "core/timeutil.hpp"
#include "stores/entrylog.hpp"
#include "stores/entrylog_detail.hpp"
#include "stores/entrylog_salience.hpp"

namespace ostrel::entrylog {
namespace {

// One whole line under the file's lock (fsx::append_lines), creating the directory
// when it is missing.
void append_text_line(const std::string& path, std::string_view line) {
  // The record and its "\n" go into one buffer so that the append is a single write of a whole
  // line.
  std::string data;
  data.reserve(line.size() + 1);
  data.append(line).push_back('\n');
  try {
    fsx::append_lines(path, data);
  } catch (const std::system_error& e) {
    // Only a missing path (ENOENT) is retried, after the parent directory is created. Any other OS
    // error propagates. The retry is not wrapped, so a second failure throws to the caller.
    if (e.code().value() != ENOENT) throw;
    fsx::make_dirs(pathx::dirname(path));
    fsx::append_lines(path, data);
  }
}

// Every append in this file passes through here, so each record is written as exactly one JSON
// line with nothing added.
void append_record(const std::string& path, const Json& record) {
  append_text_line(path, json::dumps(record));
}

// Takes the record by value and overwrites any "at" it carries with the current time, so a
// caller's own "at" never survives.
Json stamped(Json record) {
  record["at"] = timeutil::now_iso();
  return record;
}

}  // namespace

bool append_entry(const std::string& path, const Json& entry) {
  // Rejects without writing anything that is not an object with a non-empty string "id". For
  // example, {"id": ""} or {"id": 7} returns false. Other fields are not inspected.
  if (!entry.is_object()) return false;
  auto it = entry.find("id");
  if (it == entry.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return false;
  append_record(path, entry);
  return true;
}

bool append_invalidation(const std::string& path, const std::string& id, const std::string& by,
                         const std::string& valid_to) {
  // A single timestamp serves as the default valid_to and as "at", so a retirement given no
  // valid_to is dated exactly when it is recorded. Failures surface as exceptions, never as false.
  const std::string now = timeutil::now_iso();
  Json rec = Json::object();
  rec["invalidate"] = id;
  rec["valid_to"] = valid_to.empty() ? now : valid_to;
  if (!by.empty()) rec["by"] = by;
  rec["at"] = now;
  append_record(path, rec);
  return true;
}

bool append_pin(const std::string& path, const std::string& id, bool value) {
  // Both pinning and unpinning are recorded as stamped events. A value of false is written, not
  // skipped.
  append_record(path, stamped(Json{{"pin", id}, {"value", value}}));
  return true;
}

bool append_salience_at(const std::string& path, const std::string& id, double value,
                        const std::string& at) {
  // NaN and infinities are refused before anything is written. Unlike stamped(), the caller's "at"
  // is kept as given.
  if (!std::isfinite(value)) throw std::invalid_argument("salience must be a finite number");
  // Uses of the same second that come later are told from these by their number.
  append_record(path, Json{{"set_salience", id},
                           {"value", value},
                           {"at", at},
                           {"uses_seen", detail::uses_at(path, id, at)}});
  return true;
}

bool append_salience(const std::string& path, const std::string& id, double value) {
  return append_salience_at(path, id, value, timeutil::now_iso());
}

bool append_use(const std::string& path, const std::vector<std::string>& ids) {
  if (ids.empty()) return false;
  Json rec = Json::object();
  rec["use"] = ids;
  // Uses are written to the uses file of the directory that holds path, not to path itself.
  // Duplicate ids are kept as given.
  append_record(uses_path(pathx::dirname(path)), stamped(std::move(rec)));
  return true;
}

bool append_use(const std::string& path, const std::string& id) {
  return append_use(path, std::vector<std::string>{id});
}

bool append_assoc(const std::string& path, const std::vector<std::string>& ids) {
  // Fewer than two ids make no association, so nothing is written. Duplicates are left for
  // count_assoc_line to drop when reading.
  if (ids.size() < 2) return false;
  Json rec = Json::object();
  rec["co"] = ids;
  append_record(path, stamped(std::move(rec)));
  return true;
}

bool append_flag(const std::string& path, const std::string& id, const std::string& key,
                 const Json& value) {
  // "id" is refused as a key because the record's own "id" names the entry. The flag's name goes
  // in "flag" and its value in "value".
  if (key.empty() || key == "id") throw std::invalid_argument("flag key must name a field");
  Json rec = Json::object();
  rec["id"] = id;
  rec["flag"] = key;
  rec["value"] = value;
  append_record(path, stamped(std::move(rec)));
  return true;
}

// Writes the record exactly as given, with no stamp and no checks.
void append_raw(const std::string& path, const Json& record) { append_record(path, record); }

void rewrite_log(const std::string& path, const std::vector<Json>& records,
                 std::optional<int64_t> since_size) {
  // When each salience was last set, and why a retired entry was retired, are not fields
  // of the entry; records after the entries keep them, so uses already rewarded do not
  // count as recent again and a retirement keeps its cause.
  const auto marks = detail::record_marks(path);
  // The new content is built from records in three passes. First come the records themselves, then
  // one set_salience mark per record with a numeric salience and a known set time, then one
  // invalidate mark per retired record whose cause is known. Marks therefore follow every entry
  // they annotate.
  std::string content;
  for (const Json& r : records) {
    json::dump_to(&content, r);
    content += '\n';
  }
  for (const Json& r : records) {
    const Json* sal = json::find(r, "salience");
    auto it = marks.find(json::get_str(r, "id"));
    if (sal == nullptr || !sal->is_number() || it == marks.end() ||
        it->second.salience_at.empty()) {
      continue;
    }
    // The mark takes the record's current salience but the previously recorded "at". For example,
    // salience 0.8 with a mark dated T gives {"set_salience": id, "value": 0.8, "at": T}.
    Json mark{{"set_salience", it->first}, {"value", *sal}, {"at", it->second.salience_at}};
    if (it->second.uses_seen) mark["uses_seen"] = *it->second.uses_seen;
    json::dump_to(&content, mark);
    content += '\n';
  }
  for (const Json& r : records) {
    const std::string valid_to = json::get_str(r, "valid_to");
    auto it = marks.find(json::get_str(r, "id"));
    // A mark is written only when the record has a non-empty valid_to and the marks know who
    // retired it. valid_to comes from the record, and "by" and "at" come from the marks read
    // earlier.
    if (valid_to.empty() || it == marks.end() || it->second.retired_by.empty()) continue;
    json::dump_to(&content, Json{{"invalidate", it->first},
                                 {"valid_to", valid_to},
                                 {"by", it->second.retired_by},
                                 {"at", it->second.retired_at}});
    content += '\n';
  }
  // The lock keeps appenders out from the moment the tail is read until the rename;
  // those that waited then find the new file.
  fsx::FileLock lock(path, fsx::FileLock::kAppend);
  struct stat st {};
  // fstat on the locked descriptor gives the file's size once appenders are shut out, and that
  // size is compared with since_size.
  if (::fstat(lock.fd(), &st) != 0) fsx::throw_os_error("fstat", path, errno);
  if (since_size) {
    if (st.st_size < *since_size)
      throw std::runtime_error("rewrite_log: " + path + " is shorter than when it was read");
    const std::string tail = fsx::pread_rest(lock.fd(), *since_size, path);
    size_t complete = 0;
    // Only whole lines move over; a torn last line is what a dead writer left.
    for (std::string_view line : text::split_records(tail, &complete)) {
      // Lines that start at or past complete belong to the unterminated remainder and are dropped.
      // For example, in a tail "a\nb" only "a" moves over.
      if (static_cast<size_t>(line.data() - tail.data()) >= complete) break;
      if (text::strip(line).empty()) continue;
      content += line;
      content += '\n';
    }
  }
  // The temporary file is written, fsynced and committed while the lock is still held, because the
  // lock lives until the function returns.
  fsx::AtomicFile out(path, fsx::Durability::kFsync);
  out.write(content);
  out.commit();
}

void write_view(const std::string& mem_dir, std::string_view text) {
  fsx::AtomicFile out(view_path(mem_dir), fsx::Durability::kNone, 0644, fsx::Existing::kReplace,
                      jsonl_path(mem_dir));
  out.write(text);
  out.commit();
}

std::string read_core(const std::string& mem_dir) {
  auto data = fsx::read_file(core_path(mem_dir));
  // A missing core file gives "". Bytes that are not valid UTF-8 are decoded lossily rather than
  // rejected.
  if (!data) return {};
  return text::decode_lossy(*data);
}

void count_assoc_line(std::string_view line, AssocMap* counts) {
  auto rec = json::loads(line);
  if (!rec || !rec->is_object()) return;
  auto it = rec->find("co");
  if (it == rec->end() || !it->is_array()) return;
  std::vector<std::string> ids;
  std::set<std::string> seen;
  // Each pair of distinct ids in one "co" record adds 1 in both directions. For example,
  // ["a","b","a","c"] becomes a,b,c and adds a→b, a→c, b→a, b→c, c→a and c→b once each. Non-string
  // members and unparsable lines add nothing.
  for (const Json& v : *it)
    if (v.is_string() && seen.insert(v.get<std::string>()).second)
      ids.push_back(v.get<std::string>());
  for (const std::string& a : ids)
    for (const std::string& b : ids)
      if (a != b) ++(*counts)[a][b];
}

AssocMap load_assoc(const std::string& path) {
  AssocMap out;
  const std::string data = read_ranking_log(path, 0).value_or(std::string());
  // A torn or unfinished last line counts once it is whole.
  const size_t whole = data.find_last_of("\n\r") + 1;  // 0 when there is no line end
  for (std::string_view line : text::split_records(std::string_view(data).substr(0, whole)))
    count_assoc_line(line, &out);
  return out;
}

void ranking_log_unreadable(const std::string& path, const std::exception& why) {
  static std::mutex mu;
  static std::set<std::string> told;  // Guarded by mu
  {
    std::lock_guard<std::mutex> lock(mu);
    // Each path is reported at most once per process, because the set only grows. The mutex covers
    // only the set, and the message is written after the lock is released.
    if (!told.insert(path).second) return;
  }
  diagf("%s cannot be read (%s); it counts as empty for ranking", path.c_str(), why.what());
}

std::optional<std::string> read_ranking_log(const std::string& path, int64_t offset) {
  try {
    std::optional<std::string> data = fsx::read_from(path, offset);
    // A file that reads as missing is passed to fsx::refuse_linked. An OS error from either call
    // is reported once per path and also yields nullopt, the same result as an absent file.
    if (!data) fsx::refuse_linked(path);
    return data;
  } catch (const std::system_error& e) {
    ranking_log_unreadable(path, e);
    return std::nullopt;
  }
}

std::map<std::string, int64_t> load_uses_rollup_days(const std::string& /*mem_dir*/) { return {}; }

}  // namespace ostrel::entrylog
