#include "core/secrets/Crypto.h"

#include <openssl/evp.h>

#include "core/util/Error.h"

namespace norl::crypto {

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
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
