/*
 * Wraps OpenSSL EVP digests as hex strings. Each digest runs in three steps: new_ctx creates a
 * context, update feeds it, and finish produces the hex text. The one-shot functions run all three
 * steps on a single buffer. Sha256 keeps a context in its Impl between updates. sha256_file
 * streams a file through Sha256 in 64 KiB reads. Each OpenSSL failure becomes std::runtime_error,
 * and each I/O failure becomes fsx's OS error.
 */
#include "core/digest.hpp"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/fsx.hpp"

namespace ostrel::digest {
namespace {

// Frees the context on every exit path, including when update or finish throws.
struct CtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_MD_CTX, CtxDeleter>;

CtxPtr new_ctx(const EVP_MD* md) {
  CtxPtr ctx(EVP_MD_CTX_new());
  // Both an allocation failure (null context) and a failed initialisation throw.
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
  // len receives the digest size, such as 32 for SHA-256, which to_hex turns into 64 characters.
  if (EVP_DigestFinal_ex(ctx, buf, &len) != 1) throw std::runtime_error("digest final failed");
  return to_hex(buf, len);
}

std::string one_shot(const EVP_MD* md, std::string_view data) {
  CtxPtr ctx = new_ctx(md);
  update(ctx.get(), data);
  return finish(ctx.get());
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
  // O_CLOEXEC keeps the descriptor from leaking into programs started by exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fsx::throw_os_error("open", path, errno);
  Sha256 h;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it before the error is thrown.
      int err = errno;
      ::close(fd);
      fsx::throw_os_error("read", path, err);
    }
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  // The descriptor is already closed, so a failure inside hex cannot leak it.
  return h.hex();
}

}  // namespace ostrel::digest
