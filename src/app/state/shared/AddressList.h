#pragma once

// The addresses typed into a To or guests field.

#include <QString>

#include <string>
#include <vector>

namespace norl {

// Splits at every comma, semicolon and space, drops empty pieces, trims white space other than
// line breaks from each, keeps the pieces holding "@" and lower-cases them, in the order typed.
// No further check: the workspace validates addresses when it sends.
[[nodiscard]] std::vector<std::string> typedAddresses(const QString& text);

}  // namespace norl
