#pragma once

// Small text rules shared by the agent runs: output bytes decoded with replacement, trimming, and
// lengths counted in user-perceived characters.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace norl::runtext {

// UTF-8 text with every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string decodeUtf8(std::string_view bytes);
// Without white space and line breaks (Unicode White_Space) at both ends.
[[nodiscard]] std::string trimmed(std::string_view text);
// Without spaces and tabs at both ends.
[[nodiscard]] std::string_view trimSpacesTabs(std::string_view text);
// The first n user-perceived characters.
[[nodiscard]] std::string prefix(std::string_view text, size_t n);
// The last n user-perceived characters.
[[nodiscard]] std::string suffix(std::string_view text, size_t n);
[[nodiscard]] size_t length(std::string_view text);
// What an agent program wrote, fit to be shown and logged: terminal escape sequences, control
// characters and bidirectional overrides and isolates dropped (line breaks and tabs become spaces
// unless keepLines, which keeps line feeds), then cut to at most limit user-perceived
// characters, the last of them "…" when something was cut.
[[nodiscard]] std::string shown(std::string_view text, size_t limit, bool keepLines = false);
// Split at line feeds, empty pieces dropped.
[[nodiscard]] std::vector<std::string> nonEmptyLines(std::string_view text);

}  // namespace norl::runtext
