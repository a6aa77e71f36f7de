#pragma once

#include <map>
#include <string>
#include <string_view>

#include "providers/mime/Bytes.h"

namespace norl::mime {

// A structured field value such as a Content-Type: the main value and its parameters, including
// RFC 2231 extended and continued parameters.
struct HeaderValue {
  std::string value;                          // trimmed, lower-cased
  std::map<std::string, std::string> params;  // lower-cased names to final values

  [[nodiscard]] static HeaderValue parse(std::string_view text);

  friend bool operator==(const HeaderValue&, const HeaderValue&) = default;
};

namespace detail {
// "%XX" to its byte; anything else, broken escapes included, stays as written.
[[nodiscard]] Bytes percentDecode(std::string_view text);
}  // namespace detail

}  // namespace norl::mime
