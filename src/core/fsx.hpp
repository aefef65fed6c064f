// File primitives shared by every store: OS errors with context, file identity,
// cross-process file locks, whole-line appends, incremental line reading and atomic
// replacement.
//
// Store trees. A workspace's store (every path with a ".ostrel" component: the tree
// below the directory that holds it) and the data root's (the tree below a directory
// given to guard_tree) may come from elsewhere, such as a cloned repository, and so
// may hold symbolic links that point out of them. The functions here never follow a
// link inside a store tree: a write (FileLock, append_lines, make_dirs, AtomicFile,
// write_file_atomic, open_file for writing) is refused with std::system_error(ELOOP)
// naming the link, before anything is written; a read (read_file, read_from,
// read_lines, file_ident, open_file for reading) sees such a file as missing. The
// workspace root and the guarded directory themselves, and what lies above them, may
// be links (a symlinked home, /tmp). Outside store trees a write still never follows a
// link that is the file itself (AtomicFile replaces such a link), and reads follow.
// Nor is a store file written in place (append, truncation) while it has another hard
// link, which may lie outside the tree: the write is refused with std::system_error
// (EMLINK) naming the file, before anything is written.
//
// Ownership. A directory of a store tree (every directory below the workspace root in
// the path, and the guarded directory with all below it) that is not owned by this
// process's effective user, or that other users can write, is neither read nor
// written: every function here that reaches a file through it throws
// std::system_error(EPERM) whose text names the directory, why, and what would make it
// usable, and the first such refusal of each directory is written to the log (diag).
// The check is one fstat of each directory the walk opens anyway.
//
// Modes. Nothing created here gets a group or other write bit, however permissive the
// umask (creation_mode): directories default to 0755 and files to 0644, less umask.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::fsx {

// Throws std::system_error(err, generic_category) whose text names op and path,
// for example "open /x/ledger.jsonl: No such file or directory".
[[noreturn]] void throw_os_error(std::string_view op, const std::string& path, int err);

// mode less the group and other write bits, which a permissive umask would leave.
constexpr mode_t creation_mode(mode_t mode) { return mode & ~static_cast<mode_t>(022); }

// Guards the tree below dir (normalised to an absolute path) as a store tree for the
// rest of the process. dir itself may be a link. dir is a data root: refusals call it so.
void guard_tree(const std::string& dir);

// Owns a file descriptor: closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes now and returns the close's errno (0 on success). Linux releases the
  // descriptor even when close fails, so it is never retried.
  int close_checked();

 private:
  int fd_ = -1;
};

// Identity of a file from one stat: changes whenever the file is replaced or written.
struct FileIdent {
  int64_t mtime_ns = 0;
  int64_t size = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileIdent&, const FileIdent&) = default;
};
// nullopt when the file does not exist or cannot be stat'ed.
std::optional<FileIdent> file_ident(const std::string& path);
// file_ident read under path's FileLock, so no append_lines is half-way through: the
// size ends a line. (A plain stat can land between the pages of one write.)
std::optional<FileIdent> settled_ident(const std::string& path);

// open(2) of path with O_CLOEXEC and mode given creation_mode, by the rules of store
// trees above; a write (O_WRONLY, O_RDWR or O_CREAT) never follows a link that is the
// file itself. -1 with errno on failure: ELOOP for a refused link, EMLINK for a write to
// a store file with other hard links (O_TRUNC then cuts nothing), ENOENT for a read of a
// store file reached through a link. Throws only for a directory refused by ownership.
int open_file(const std::string& path, int flags, mode_t mode = 0644);

// Why the directory dir of a store tree is not used: the text of the refusal that every
// file below it meets (a link on the way to it, or a directory of another user or
// writable by others), written to the log the first time; "" when it is usable, lies in
// no store tree, or cannot be opened for another reason (missing: the reads of its files
// report the others). Throws std::system_error when a directory cannot be stat'ed.
std::string refusal_of_dir(const std::string& dir);

// For the readers of a store's only copy of its data, which must never show it empty
// while it is refused: throws std::system_error(ELOOP) "not following the symbolic link
// <link>" when the file at path lies in a store tree and is a symbolic link or is
// reached through one (the reads above see it as missing), writing the refusal to the
// log the first time. Returns otherwise (a missing file included). Throws as open_file
// does for a directory refused by ownership.
void refuse_linked(const std::string& path);

// Cuts the file at path to size through a descriptor of the walk above (never through
// a link; a file with other hard links is refused). Throws std::system_error.
void truncate_file(const std::string& path, int64_t size);

// Whole file. nullopt for ENOENT (and ENOTDIR); other errors throw std::system_error.
std::optional<std::string> read_file(const std::string& path);
// Bytes from offset to the end; nullopt for ENOENT. Throws on other errors.
std::optional<std::string> read_from(const std::string& path, int64_t offset);
// A small file that a caller must never wait on (a hook before it returns): the whole
// file when it is a regular file of at most cap bytes, opened without blocking by the
// rules of read_file; nullopt when it is missing, anything but a regular file (a FIFO,
// a device, a directory) or larger than cap. Throws as read_file does for other errors.
std::optional<std::string> read_small(const std::string& path, int64_t cap);

// An exclusive advisory flock(2) of the file that path names, held from construction
// to destruction; it excludes other processes and other FileLocks of this process (not
// reentrant: a second FileLock of the same file in one thread waits forever). A rewrite
// may rename a new file over path while this waits; the lock then moves on to the new
// file, so the holder always has the file that path names. Throws std::system_error.
class FileLock {
 public:
  enum Mode {
    kRewrite,  // read-only descriptor; a missing file is not held
    kAppend,   // read-write O_APPEND descriptor; creates the file (0644 less umask)
  };
  explicit FileLock(const std::string& path, Mode mode = kRewrite);
  // The same, but waits at most wait_sec for the lock; not held() when it did not come.
  FileLock(const std::string& path, Mode mode, double wait_sec);
  bool held() const { return fd_.valid(); }
  // Descriptor of the locked file (-1 when not held).
  int fd() const { return fd_.get(); }
  // Releases the lock now; returns the close's errno (0 on success).
  int unlock() { return fd_.valid() ? fd_.close_checked() : 0; }

 private:
  UniqueFd fd_;
};

// Bytes of an open file from offset to its end, read with pread(2) so the descriptor's
// position stays. Throws std::system_error.
std::string pread_rest(int fd, int64_t offset, const std::string& path_for_errors);

// Appends data, which must be one or more complete lines ending in "\n", under a
// FileLock of path with a single write(2) on an O_APPEND descriptor (looping on EINTR
// and short writes), so lines of concurrent writers in this and other processes never
// interleave and a rewrite that holds the lock never loses them. When the file ends in
// a torn line (its writer died) a "\n" goes first, so the new lines stand alone; a
// failed write is cut back off the file. Creates the file (mode 0644 less umask) but
// not its directory. Throws std::system_error on failure, std::invalid_argument when
// data does not end with "\n"; empty data writes nothing.
void append_lines(const std::string& path, std::string_view data);
// append_lines(path, line + "\n").
void append_line(const std::string& path, std::string_view line);
// write(2) of all of data to fd, looping on EINTR and short writes; throws on error.
void write_all(int fd, std::string_view data, const std::string& path_for_errors);

// Result of reading JSON-lines text from a byte offset (records split as
// text::split_records does).
struct LineChunk {
  std::vector<std::string> lines;  // complete lines, terminators removed
  std::string fragment;            // trailing bytes without a terminator (a torn or
                                   // still-being-written last line); not in lines
  int64_t end_offset = 0;          // offset just past the last complete line
  bool missing = false;            // the file does not exist
};
// Reads from offset to the end of the file. Throws std::system_error for errors other
// than ENOENT. An offset past the end gives an empty chunk with end_offset == offset.
LineChunk read_lines(const std::string& path, int64_t offset = 0);

// os.makedirs(path, mode, exist_ok=True), with creation_mode(mode) for path and 0755
// for the directories above it that it makes. Throws std::system_error on failure.
void make_dirs(const std::string& path, mode_t mode = 0755);
// unlink; false when the file was missing; throws for other errors.
bool remove_file(const std::string& path);
// rename(2); throws std::system_error on failure.
void rename_file(const std::string& from, const std::string& to);

enum class Durability {
  kNone,   // caches and rebuildable files: no fsync
  kFsync,  // the only copy of user data: fsync the file before rename, then the directory
};

// Removes the temporaries "<target>.tmp.<pid>.<hex>" that a killed rewrite of target
// left: those whose writer is no longer alive and those older than a day. Errors are
// ignored: a temporary left now goes at the next rewrite.
void sweep_stale_temps(const std::string& target);

// What a rewrite does with a symbolic link at its target. Either way an existing regular
// file keeps who may read it (`mode` applies to a new file only, as creation_mode); see
// AtomicFile.
enum class Existing {
  // The link itself is replaced (refused in a store tree) by a new file.
  kReplace,
  // Files of the user's: the link is followed so the file it names is replaced (the
  // link stays).
  kFollowLinks,
};

// A file written beside its target under a unique temporary name and moved over the
// target by commit(). Without commit() the temporary file is removed on destruction.
// Construction first sweeps the target's stale temporaries. Not safe for concurrent use.
//
// Access. A replaced regular file keeps who may read it: by the end of construction,
// before anything is written, the temporary file has its permission bits, its group,
// its access ACL and its extended attributes (user.* ones where this process may read
// them; others where the kernel lets it set them too), and until then only its owner
// may open it. A group this process may not set (a non-root writer outside it) leaves
// the file the writer's group with no share: the group bits, or with an ACL its
// owning-group entry, are cleared. A new file gets creation_mode(mode) less the umask,
// or the directory's default ACL.
class AtomicFile {
 public:
  // Creates "<target>.tmp.<unique>" in the target's directory (the resolved target's
  // with kFollowLinks). bound_by, when not empty, names a file whose readers the new
  // file never exceeds (a view of a store): it takes that file's group and access ACL,
  // and its mode (the replaced file's, or that file's for a new one, with no bit that
  // creation_mode(mode) lacks) is narrowed by that file's; nothing is bound while it is
  // missing. Throws std::system_error; nothing is then left behind.
  explicit AtomicFile(std::string target, Durability durability = Durability::kNone,
                      mode_t mode = 0644, Existing existing = Existing::kReplace,
                      const std::string& bound_by = {});
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(std::string_view data);
  // Checks every write and the close, optionally fsyncs, renames over the target.
  // Throws std::system_error; the target is then unchanged, except when only the final
  // fsync of the directory failed (the new content is then in place).
  void commit();
  const std::string& temp_path() const { return temp_; }
  // The file that commit() replaces.
  const std::string& target() const { return target_; }

 private:
  std::string target_;
  std::string temp_;
  std::string temp_name_;  // temp_ within dir_
  std::string leaf_;       // target_ within dir_
  UniqueFd dir_;           // the directory of both, opened once so a swapped link is not met
  Durability durability_;
  int fd_ = -1;
  bool committed_ = false;
};

// Replaces path with data through an AtomicFile.
void write_file_atomic(const std::string& path, std::string_view data,
                       Durability durability = Durability::kNone);

// ---- Files named from outside -------------------------------------------------------
// A path from outside (a hook's payload, a transcript or rollout file on disk) may name
// a FIFO without a writer, a device that never ends or a file that keeps growing. These
// open it without blocking (O_NONBLOCK, so the open of a FIFO does not wait for a
// writer), following symlinks, keep it only when the file itself is regular, and read a
// bounded amount. Safe for concurrent use.

// The open regular file at path; its size at the open goes to *size when not null.
// Throws std::system_error: the open's errno (ENOENT for a missing file), EINVAL for
// anything but a regular file, EISDIR for a directory.
UniqueFd open_regular(const std::string& path, int64_t* size = nullptr);
// At most cap bytes of fd from offset, fewer at its end, read with pread(2) so the
// descriptor's position stays. Throws std::system_error.
std::string pread_upto(int fd, int64_t offset, int64_t cap, const std::string& path_for_errors);
// At most cap bytes of the regular file at path from offset; a negative offset counts
// back from the end (the last -offset bytes, all of a shorter file). Throws as
// open_regular and pread_upto do.
std::string read_regular(const std::string& path, int64_t offset, int64_t cap);
// read_lines over at most cap bytes of the regular file at path from offset; a line that
// the cap cuts is the chunk's fragment. Throws as read_regular does (never sets missing).
LineChunk read_regular_lines(const std::string& path, int64_t offset, int64_t cap);

}  // namespace ostrel::fsx
