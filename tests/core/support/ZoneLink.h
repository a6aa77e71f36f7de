#pragma once

// The system's zone link (/etc/localtime) as a link of the test's own, with TZ unset, for the life
// of the object: moveTo() re-points it the way timedatectl does (a new link renamed over the old),
// and the program finds out at its next look. Afterwards TZ and the real link are read again.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/util/HostZone.h"

namespace norl::testing {

class ZoneLink {
 public:
  explicit ZoneLink(const std::string& zone) {
    char folder[] = "/tmp/norl-zone-XXXXXX";
    if (::mkdtemp(folder)) dir_ = folder;
    link_ = dir_ + "/localtime";
    if (const char* tz = std::getenv("TZ")) oldTZ_ = tz;
    ::unsetenv("TZ");
    point(zone);
    HostZone::readLinkAt(link_);
  }
  ~ZoneLink() {
    if (oldTZ_)
      ::setenv("TZ", oldTZ_->c_str(), 1);
    else
      ::unsetenv("TZ");
    HostZone::readLinkAt("");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ZoneLink(const ZoneLink&) = delete;
  ZoneLink& operator=(const ZoneLink&) = delete;

  void moveTo(const std::string& zone) { point(zone); }
  [[nodiscard]] const std::string& path() const { return link_; }

 private:
  void point(const std::string& zone) {
    const std::string fresh = link_ + ".new";
    ::unlink(fresh.c_str());
    if (::symlink(("/usr/share/zoneinfo/" + zone).c_str(), fresh.c_str()) == 0)
      ::rename(fresh.c_str(), link_.c_str());
  }

  std::string dir_;
  std::string link_;
  std::optional<std::string> oldTZ_;
};

}  // namespace norl::testing
