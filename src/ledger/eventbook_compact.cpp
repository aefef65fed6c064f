// Ledger compaction and whole-transcript ingestion.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "ledger/eventbook.hpp"
#include "ledger/eventbook_internal.hpp"

namespace ostrel::eventbook {
namespace {

constexpr size_t kPieceLines = 400;
constexpr size_t kReadChunk = 1 << 16;

// One compaction per ledger at a time: two would each write a temporary file and the
// later rename would undo the earlier one's carried tail.
std::shared_ptr<std::mutex> compaction_mutex(const std::string& lpath) {
  static std::mutex mu;
  // Guarded by mu. Entries stay for the life of the process: one per ledger compacted.
  static std::unordered_map<std::string, std::shared_ptr<std::mutex>> by_path;
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = by_path[lpath];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

int64_t compact(const std::string& lpath) {
  std::optional<fsx::FileIdent> s0 = fsx::file_ident(lpath);
  if (!s0) return 0;
  detail::ReadResult snap = detail::read_ledger(lpath);
  if (!snap.readable || snap.view->all.empty()) return 0;

  std::string body;
  for (const Record* rec : snap.view->all) {
    // A tree per line, dropped at once: compaction leaves no trees behind.
    json::dump_to(&body, rec->to_json());
    body.push_back('\n');
  }
  // Only the bytes the snapshot stands for are replaced; the rest is carried over.
  if (static_cast<int64_t>(body.size()) >= snap.resume) return 0;

  fsx::AtomicFile out(lpath, fsx::Durability::kFsync, 0644);
  out.write(body);
  std::lock_guard<std::mutex> lock(LEDGER_WRITE_LOCK);
  // Appenders of every process wait from here until the rename; those that waited
  // then find the new file.
  fsx::FileLock file_lock(lpath);
  struct stat st;
  if (!file_lock.held() || ::fstat(file_lock.fd(), &st) != 0) return 0;
  const int64_t size = st.st_size;
  if (static_cast<uint64_t>(st.st_ino) != snap.ino || size < snap.resume) return 0;
  std::string tail = fsx::pread_rest(file_lock.fd(), snap.resume, lpath);
  // Appenders write under the file lock we hold, so an unterminated last line is what
  // a killed append left: nobody will finish it. It is kept only if a reader would read
  // it, and then as a whole line, so that the next append is not glued onto it.
  const size_t whole = tail.find_last_of("\r\n") + 1;
  if (whole < tail.size()) {
    auto rec = json::loads(std::string_view(tail).substr(whole));
    if (rec && rec->is_object()) {
      tail.push_back('\n');
    } else {
      tail.resize(whole);
    }
  }
  out.write(tail);
  out.commit();
  return size - static_cast<int64_t>(body.size() + tail.size());
}

}  // namespace

int64_t rewrite_ledger(const std::string& mem_dir) {
  const std::string lpath = ledger_path(mem_dir);
  std::shared_ptr<std::mutex> mu = compaction_mutex(lpath);
  std::lock_guard<std::mutex> lock(*mu);
  try {
    return std::max<int64_t>(0, compact(lpath));
  } catch (const std::system_error&) {
    // The temporary file is gone with its AtomicFile; the ledger is as it was.
    return 0;
  }
}

int64_t ingest_file(const std::string& mem_dir, const std::string& path) {
  int64_t count = 0;
  KnownMap known = known_tids(ledger_path(mem_dir));
  ParseCarry carry;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return 0;

  std::string piece;
  size_t piece_lines = 0;
  auto flush = [&] {
    if (piece_lines == 0) return;
    count += ingest_raw(mem_dir, piece, true, &known, &carry);
    piece.clear();
    piece_lines = 0;
  };
  auto add_line = [&](std::string_view raw, bool terminated) {
    if (text::is_valid_utf8(raw)) {
      piece.append(raw);
    } else {
      piece += text::decode_lossy(raw);
    }
    if (terminated) piece.push_back('\n');
    if (++piece_lines == kPieceLines) flush();
  };

  std::string buf;
  std::string chunk(kReadChunk, '\0');
  bool failed = false;
  while (true) {
    ssize_t r = ::read(fd, chunk.data(), chunk.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      failed = true;
      break;
    }
    if (r == 0) break;
    buf.append(chunk.data(), static_cast<size_t>(r));
    // A "\r" at the end of the buffer may be the first half of "\r\n": wait for more.
    size_t usable = buf.size();
    if (buf.back() == '\r') --usable;
    size_t complete_end = 0;
    auto records = text::split_records(std::string_view(buf).substr(0, usable), &complete_end);
    for (std::string_view rec : records) {
      if (static_cast<size_t>(rec.data() - buf.data()) >= complete_end) break;
      add_line(rec, true);
    }
    buf.erase(0, complete_end);
  }
  ::close(fd);
  if (failed) return count;
  if (!buf.empty()) {
    size_t complete_end = 0;
    auto records = text::split_records(buf, &complete_end);
    for (std::string_view rec : records) {
      add_line(rec, static_cast<size_t>(rec.data() - buf.data()) < complete_end);
    }
  }
  flush();
  return count;
}

}  // namespace ostrel::eventbook
