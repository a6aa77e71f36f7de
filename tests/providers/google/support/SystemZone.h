#pragma once

// Sets TZ, the system's zone as the program sees it, for the life of the object.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace norl::testing {

class SystemZone {
 public:
  explicit SystemZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~SystemZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  SystemZone(const SystemZone&) = delete;
  SystemZone& operator=(const SystemZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace norl::testing
