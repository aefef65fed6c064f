// A file that can still be read but neither appended to nor replaced, until the object
// is destroyed. Root writes whatever the mode bits say, so the file is marked immutable
// through the file system's own flags; held() tells whether this system allowed it (it
// needs root and a file system with the flag).
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace ostrel::testing {

class FrozenFile {
 public:
  explicit FrozenFile(std::string path) : path_(std::move(path)) { held_ = set(true); }
  ~FrozenFile() { release(); }
  FrozenFile(const FrozenFile&) = delete;
  FrozenFile& operator=(const FrozenFile&) = delete;

  bool held() const { return held_; }
  void release() {
    if (held_) set(false);
    held_ = false;
  }

 private:
  bool set(bool on) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = false;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  std::string path_;
  bool held_ = false;
};

}  // namespace ostrel::testing
