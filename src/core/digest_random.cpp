// The random half of digest: no OpenSSL here, so that programs which only need fresh
// names (temporary files) do not link the crypto library.
#include <errno.h>
#include <sys/random.h>

#include <system_error>
#include <vector>

#include "core/digest.hpp"

namespace ostrel::digest {
namespace {

void random_bytes(unsigned char* p, size_t n) {
  size_t off = 0;
  while (off < n) {
    ssize_t got = ::getrandom(p + off, n - off, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    off += static_cast<size_t>(got);
  }
}

}  // namespace

std::string to_hex(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

std::string uuid4() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string h = to_hex(b, sizeof b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

std::string random_hex(size_t n_bytes) {
  std::vector<unsigned char> b(n_bytes);
  if (n_bytes) random_bytes(b.data(), n_bytes);
  return to_hex(b.data(), n_bytes);
}

}  // namespace ostrel::digest
