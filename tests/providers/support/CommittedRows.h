#pragma once

#include <filesystem>
#include <string>

namespace norl::test {

// The first column of the first row of sql, read through a connection of its own to the store's
// file: what a crash right now would leave, since only committed writes show there.
int committedCount(const std::filesystem::path& file, const std::string& sql);

}  // namespace norl::test
