// Who may read a file, as tests set and compare it: access ACLs in the kernel's attribute
// form (no ACL tools needed), extended attributes and groups.
#pragma once

#include <errno.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testing {

// Tags of ACL entries.
inline constexpr uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04,
                          kAclGroup = 0x08, kAclMask = 0x10, kAclOther = 0x20;

struct AclEntry {
  uint16_t tag;
  uint16_t perm;                            // 4 read, 2 write, 1 execute
  uint32_t id = static_cast<uint32_t>(-1);  // a uid or gid for kAclUser and kAclGroup
};

// The system.posix_acl_access value of entries, which must come in the kernel's order
// (by tag, then by id).
inline std::string acl_value(const std::vector<AclEntry>& entries) {
  std::string out;
  const auto put = [&out](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(2, 4);  // version
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return out;
}

// The value of attribute name of path (links followed); nullopt when it has none.
inline std::optional<std::string> xattr_of(const std::string& path, const char* name) {
  const ssize_t n = ::getxattr(path.c_str(), name, nullptr, 0);
  if (n < 0) return std::nullopt;
  std::string v(static_cast<size_t>(n), '\0');
  const ssize_t got = ::getxattr(path.c_str(), name, v.data(), v.size());
  if (got < 0) return std::nullopt;
  v.resize(static_cast<size_t>(got));
  return v;
}

// Sets attribute name of path; the errno on failure, 0 on success.
inline int set_xattr(const std::string& path, const char* name, const std::string& value) {
  return ::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0 ? 0 : errno;
}

// Sets the access ACL of path: 0 or the errno.
inline int set_acl(const std::string& path, const std::vector<AclEntry>& entries) {
  return set_xattr(path, "system.posix_acl_access", acl_value(entries));
}

inline std::optional<std::string> acl_of(const std::string& path) {
  return xattr_of(path, "system.posix_acl_access");
}

// The gid of a group every Debian system has other than the caller's ("daemon"), or -1.
inline gid_t other_group() {
  for (const char* name : {"daemon", "nogroup", "bin"}) {
    if (const group* g = ::getgrnam(name); g && g->gr_gid != ::getegid()) return g->gr_gid;
  }
  return static_cast<gid_t>(-1);
}

}  // namespace ostrel::testing
