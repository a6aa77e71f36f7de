#pragma once

// Small OpenSSL helpers shared by PKCE and the agent tokens.

#include <array>
#include <string>
#include <string_view>

namespace norl::crypto {

[[nodiscard]] std::array<unsigned char, 32> sha256(std::string_view bytes);
// Standard Base64 (RFC 4648) with padding.
[[nodiscard]] std::string base64(const unsigned char* bytes, size_t length);

}  // namespace norl::crypto
