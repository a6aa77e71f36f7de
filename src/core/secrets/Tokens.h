#pragma once

#include <string>
#include <string_view>

namespace norl {

// The bearer tokens agents present to the agent server, and the hash kept in place of them.
struct Tokens {
  // "norl_" + prefix + "_" + 32 letters and digits from 24 secure random bytes. The prefix (the
  // client code: "cc", "cx", "cd", "ag") is not checked. Throws NorlError when the random source
  // fails.
  [[nodiscard]] static std::string make(std::string_view prefix);
  // SHA-256 of the token's UTF-8 bytes as 64 lower-case hexadecimal digits.
  [[nodiscard]] static std::string hash(std::string_view token);
};

}  // namespace norl
