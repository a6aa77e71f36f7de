#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace norl::test {

// The whole file as bytes (a message, a reading), or empty when it cannot be read.
inline std::string readMailFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace norl::test
