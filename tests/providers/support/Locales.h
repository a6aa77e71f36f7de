#pragma once

// The locales text is read under in tests: C.UTF-8, and Turkish, where the capital of "i" is not
// "I". A computer without the Turkish locale gets it made once (localedef, from the locales
// package's sources) into a folder of the tests' own, found through LOCPATH.

#include <locale.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "providers/support/TempDir.h"

namespace norl::test {

inline constexpr const char* kTurkishLocale = "tr_TR.UTF-8";

inline bool localeExists(const char* name) {
  const locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr));
  if (!l) return false;
  freelocale(l);
  return true;
}

// Makes the Turkish locale available to this process; false when it cannot be made.
inline bool makeTurkishLocale() {
  static const bool made = [] {
    if (localeExists(kTurkishLocale)) return true;
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "norl-test-locales";
    std::error_code ec;
    if (!fs::exists(dir / kTurkishLocale / "LC_CTYPE", ec)) {
      // Made aside and moved into place, so tests running at once never read half of it.
      const fs::path aside =
          fs::temp_directory_path() / ("norl-test-locales." + std::to_string(::getpid()));
      fs::create_directories(aside, ec);
      try {
        (void)runCapture({"/usr/bin/localedef", "-i", "tr_TR", "-f", "UTF-8",
                          (aside / kTurkishLocale).string()});
      } catch (const std::exception&) {
        // localedef warns with a non-zero status on some systems; the files tell.
      }
      fs::rename(aside, dir, ec);
      fs::remove_all(aside, ec);
    }
    setenv("LOCPATH", dir.c_str(), 1);
    return localeExists(kTurkishLocale);
  }();
  return made;
}

// The locales a reader is tried under.
inline std::vector<const char*> testLocales() {
  std::vector<const char*> out = {"C.UTF-8"};
  if (makeTurkishLocale()) out.push_back(kTurkishLocale);
  return out;
}

// The whole process under a locale (as the window takes it from the environment) for the scope.
class ProcessLocale {
 public:
  explicit ProcessLocale(const char* name) {
    if (const char* old = setlocale(LC_ALL, nullptr)) old_ = old;
    ok_ = setlocale(LC_ALL, name) != nullptr;
  }
  ~ProcessLocale() { setlocale(LC_ALL, old_ ? old_->c_str() : "C"); }
  ProcessLocale(const ProcessLocale&) = delete;
  ProcessLocale& operator=(const ProcessLocale&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  std::optional<std::string> old_;
  bool ok_ = false;
};

}  // namespace norl::test
