#include "core/util/Id.h"

#include <openssl/rand.h>

#include <climits>

#include "core/util/Error.h"

namespace norl {

void secureRandomBytes(unsigned char* buf, size_t len) {
  while (len > 0) {
    const int chunk = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    if (RAND_bytes(buf, chunk) != 1) throw NorlError("The system's secure random source failed");
    buf += chunk;
    len -= static_cast<size_t>(chunk);
  }
}

std::string newId() {
  unsigned char b[16];
  secureRandomBytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace norl
