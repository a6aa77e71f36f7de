#pragma once

#include <string>
#include <string_view>

namespace norl {

// The code verifier and S256 code challenge of OAuth's Proof Key for Code Exchange (RFC 7636),
// one pair per sign-in attempt. Never stored.
struct PKCE {
  std::string verifier;   // 64 characters of the unreserved alphabet
  std::string challenge;  // base64url(SHA-256(verifier)) without padding: 43 characters

  // The pair for a given verifier.
  explicit PKCE(std::string verifier);

  // A fresh pair from the system's secure random source; throws NorlError when that source
  // fails (a verifier is never made from anything else).
  [[nodiscard]] static PKCE generate();
  // The S256 challenge of a verifier.
  [[nodiscard]] static std::string challengeFor(std::string_view verifier);

  // The verifier alphabet, in order.
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

  bool operator==(const PKCE&) const = default;
};

}  // namespace norl
