/*
 * Draws a token's random part through Base64 and renders a token's SHA-256 digest as hexadecimal
 * text.
 */
#include "core/secrets/Tokens.h"

#include <array>

#include "core/secrets/Crypto.h"
#include "core/util/Id.h"

namespace norl {

std::string Tokens::make(std::string_view prefix) {
  std::array<unsigned char, 24> bytes{};
  secureRandomBytes(bytes.data(), bytes.size());
  std::string token = "norl_";
  token.append(prefix);
  token += '_';
  // 24 bytes give exactly 32 Base64 characters; the two that are not letters or digits become
  // letters.
  for (char c : crypto::base64(bytes.data(), bytes.size())) {
    if (c == '+')
      token += 'a';
    else if (c == '/')
      token += 'b';
    else if (c != '=')
      token += c;
  }
  return token;
}

std::string Tokens::hash(std::string_view token) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : crypto::sha256(token)) {
    // High half first: 0xa7 gives "a7".
    out += hex[b >> 4];
    out += hex[b & 0x0f];
  }
  return out;
}

}  // namespace norl
