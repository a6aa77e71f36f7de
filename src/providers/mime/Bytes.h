#pragma once

#include <string>

namespace norl::mime {

// Raw octets of mail data. A std::string keeps them contiguous and cheap to slice through
// std::string_view; it carries no promise of valid UTF-8.
using Bytes = std::string;

}  // namespace norl::mime
