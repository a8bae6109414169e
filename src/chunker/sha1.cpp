/*
 * Wraps OpenSSL's digest calls as the chunker's hash: bytes go into a running context, and a
 * digest can be read at any point without ending the stream. The one-shot helper runs the same
 * class over a single buffer, and OpenSSL failures go to logging::Fatal.
 */
#include "chunker/sha1.h"

#include <openssl/evp.h>

#include "platform/log.h"

namespace chunker {

namespace {

const EVP_MD* Sha1Md() {
  // Fetched once: an implicit fetch on every init costs more than hashing a small chunk.
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    if (m == nullptr) logging::Fatal("sha1: OpenSSL has no SHA-1");
    return m;
  }();
  return md;
}

class Sha1 final : public rabin::Hash {
 public:
  Sha1() : ctx_(EVP_MD_CTX_new()), tmp_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || tmp_ == nullptr) logging::Fatal("sha1: out of memory");
    Reset();
  }
  ~Sha1() override {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_CTX_free(tmp_);
  }
  // A copied object would free the same two contexts a second time.
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void Write(const char* p, std::size_t n) override {
    if (EVP_DigestUpdate(ctx_, p, n) != 1) logging::Fatal("sha1: digest update failed");
  }
  std::string Sum() const override {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A finalised context takes no more updates, so only tmp_ is finalised. Sum is const yet
    // writes tmp_, so two threads must not call it on one object at once.
    if (EVP_MD_CTX_copy_ex(tmp_, ctx_) != 1 || EVP_DigestFinal_ex(tmp_, out, &len) != 1) {
      logging::Fatal("sha1: digest failed");
    }
    return std::string(reinterpret_cast<const char*>(out), len);
  }
  void Reset() override {
    if (EVP_DigestInit_ex(ctx_, Sha1Md(), nullptr) != 1) logging::Fatal("sha1: digest init failed");
  }

 private:
  EVP_MD_CTX* ctx_;
  EVP_MD_CTX* tmp_;  // Sum works on a copy so that the running state goes on
};

}  // namespace

std::unique_ptr<rabin::Hash> NewSha1() { return std::make_unique<Sha1>(); }

std::string Sha1Of(std::string_view data) {
  Sha1 h;
  h.Write(data.data(), data.size());
  return h.Sum();
}

}  // namespace chunker
