#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "providers/mime/Bytes.h"

namespace norl::mime {

// Base64 in its three mail uses: standard (the builder), URL-safe without padding (Gmail's raw
// messages and parts) and a forgiving decoder for whatever mail servers send.
struct Base64 {
  Base64() = delete;

  // Standard alphabet with "=" padding, no line breaks.
  [[nodiscard]] static std::string encode(std::string_view bytes);
  // Base64url without "=".
  [[nodiscard]] static std::string urlEncode(std::string_view bytes);
  // Strict base64url (padding optional); none when the text is not exactly that.
  [[nodiscard]] static std::optional<Bytes> urlDecode(std::string_view text);
  // Keeps both alphabets, skips every other byte, repairs the padding; empty when nothing decodes.
  [[nodiscard]] static Bytes decodeLenient(std::string_view bytes);
};

}  // namespace norl::mime
