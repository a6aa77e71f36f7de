#include "core/secrets/Crypto.h"

#include <openssl/evp.h>

#include "core/util/Error.h"

namespace norl::crypto {

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  // Looked up once: given EVP_sha256(), OpenSSL looks the implementation up again on every digest
  // (under a lock all threads share), which was a quarter of checking an agent's token.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (!md || EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, md, nullptr) != 1 ||
      length != digest.size())
    throw NorlError("SHA-256 is not available");
  return digest;
}

std::string base64(const unsigned char* bytes, size_t length) {
  std::string out(4 * ((length + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes,
                                      static_cast<int>(length));
  out.resize(static_cast<size_t>(written));
  return out;
}

}  // namespace norl::crypto
