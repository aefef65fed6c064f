// MD5, SHA-1 and SHA-256 as lower-case hexadecimal (hashlib's hexdigest).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace ostrel::digest {

std::string md5_hex(std::string_view data);
std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces (downloads, large files).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // Finishes and returns the hex digest; the object must not be updated afterwards.
  std::string hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// SHA-256 of a whole file, read in chunks. Throws std::system_error on I/O errors.
std::string sha256_file(const std::string& path);

}  // namespace ostrel::digest

namespace ostrel::digest {
// str(uuid.uuid4()): a random version-4 UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid4();
// n random bytes from the system's random source, as 2n hex digits.
std::string random_hex(size_t n_bytes);
// The n bytes at p as 2n lower-case hex digits.
std::string to_hex(const unsigned char* p, size_t n);
}  // namespace ostrel::digest
