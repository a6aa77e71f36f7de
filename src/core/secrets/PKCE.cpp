/*
 * Draws a verifier from random bytes and derives its challenge by SHA-256 and Base64.
 */
#include "core/secrets/PKCE.h"

#include <array>

#include "core/secrets/Crypto.h"
#include "core/util/Id.h"

namespace norl {

// verifier is declared before challenge, so it is set by the time the challenge is computed from
// it.
PKCE::PKCE(std::string v) : verifier(std::move(v)), challenge(challengeFor(verifier)) {}

PKCE PKCE::generate() {
  std::array<unsigned char, 64> bytes{};
  secureRandomBytes(bytes.data(), bytes.size());
  std::string verifier;
  verifier.reserve(bytes.size());
  // With 66 characters, byte 200 gives index 2, 'C'.
  for (unsigned char b : bytes) verifier += alphabet[b % alphabet.size()];
  return PKCE(std::move(verifier));
}

std::string PKCE::challengeFor(std::string_view verifier) {
  const auto digest = crypto::sha256(verifier);
  std::string out;
  for (char c : crypto::base64(digest.data(), digest.size())) {
    if (c == '+')
      out += '-';
    else if (c == '/')
      out += '_';
    else if (c != '=')
      out += c;
  }
  return out;
}

}  // namespace norl
