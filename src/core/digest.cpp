#include "core/digest.hpp"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/fsx.hpp"

namespace ostrel::digest {
namespace {

std::string to_hex(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

struct CtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_MD_CTX, CtxDeleter>;

CtxPtr new_ctx(const EVP_MD* md) {
  CtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
    throw std::runtime_error("digest initialisation failed");
  return ctx;
}

void update(EVP_MD_CTX* ctx, std::string_view data) {
  if (EVP_DigestUpdate(ctx, data.data(), data.size()) != 1)
    throw std::runtime_error("digest update failed");
}

std::string finish(EVP_MD_CTX* ctx) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, buf, &len) != 1) throw std::runtime_error("digest final failed");
  return to_hex(buf, len);
}

std::string one_shot(const EVP_MD* md, std::string_view data) {
  CtxPtr ctx = new_ctx(md);
  update(ctx.get(), data);
  return finish(ctx.get());
}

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

std::string md5_hex(std::string_view data) { return one_shot(EVP_md5(), data); }
std::string sha1_hex(std::string_view data) { return one_shot(EVP_sha1(), data); }
std::string sha256_hex(std::string_view data) { return one_shot(EVP_sha256(), data); }

struct Sha256::Impl {
  CtxPtr ctx;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { impl_->ctx = new_ctx(EVP_sha256()); }
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) { digest::update(impl_->ctx.get(), data); }

std::string Sha256::hex() { return finish(impl_->ctx.get()); }

std::string sha256_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fsx::throw_os_error("open", path, errno);
  Sha256 h;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fsx::throw_os_error("read", path, err);
    }
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return h.hex();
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
