#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace norl::test {

// A throw-away folder removed again when the value goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The folder of test sources (fixtures live beside the tests).
std::filesystem::path sourceDir();

// Runs a command (argv, no shell) and gives its standard output; throws when it fails.
std::string runCapture(const std::vector<std::string>& argv);

}  // namespace norl::test
