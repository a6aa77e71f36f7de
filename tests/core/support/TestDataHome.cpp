// Every test of this binary keeps the program's data folder in a throw-away place: set before
// main, so nothing that computes the folder once can see the owner's real one.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct TestDataHome {
  std::filesystem::path dir;
  TestDataHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "norl-data-XXXXXX").string();
    if (mkdtemp(tmpl.data())) {
      dir = tmpl;
      setenv("XDG_DATA_HOME", tmpl.c_str(), 1);
    }
  }
  ~TestDataHome() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

const TestDataHome home;

}  // namespace
