#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace norl::localcal::vdir {

// Names of calendar folders and event files, and reading their small text files.
[[nodiscard]] std::string percentEncode(std::string_view s);
[[nodiscard]] std::string fileNameFor(const std::string& uid);
[[nodiscard]] std::string readFirstLine(const std::filesystem::path& file);
[[nodiscard]] bool usableName(std::string_view name);
[[nodiscard]] bool endsWithNoCase(std::string_view s, std::string_view suffix);

}  // namespace norl::localcal::vdir
