#pragma once

#include <cstddef>
#include <string>

// Wording shared by the program's HTTP clients when they refuse an answer.
namespace norl::web {

// "scheme://host[:port]" of an address: where a redirect pointed, without the path or query (they
// may carry anything). "an unreadable address" when it does not parse.
[[nodiscard]] std::string originOf(const char* url);

// A size in whole megabytes, rounded up ("8 MB").
[[nodiscard]] std::string megabytes(size_t bytes);

}  // namespace norl::web
