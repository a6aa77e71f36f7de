#include "core/util/HostZone.h"

#include <gtest/gtest.h>
#include <unicode/timezone.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/support/ZoneLink.h"

namespace norl {
namespace {

std::string defaultZone() {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
  icu::UnicodeString id;
  zone->getID(id);
  std::string out;
  id.toUTF8String(out);
  return out;
}

// A laptop that travels: the link re-pointed, or TZ set, while the program runs.
TEST(HostZoneTest, FollowsTheZoneLinkAndTZ) {
  testing::ZoneLink link("Europe/Berlin");
  const uint64_t start = HostZone::follow();
  EXPECT_EQ(defaultZone(), "Europe/Berlin");
  EXPECT_EQ(HostZone::follow(), start) << "nothing changed";

  link.moveTo("America/New_York");
  const uint64_t moved = HostZone::follow();
  EXPECT_GT(moved, start);
  EXPECT_EQ(defaultZone(), "America/New_York");
  EXPECT_EQ(HostZone::follow(), moved);

  // A fresh link to the same zone is no move.
  link.moveTo("America/New_York");
  EXPECT_EQ(HostZone::follow(), moved);

  // TZ comes before the link, in every form the C library takes a zone name in.
  const struct {
    const char* tz;
    const char* zone;
  } cases[] = {
      {"Asia/Tokyo", "Asia/Tokyo"},
      {":Europe/Lisbon", "Europe/Lisbon"},
      {"posix/Australia/Sydney", "Australia/Sydney"},
      {"/usr/share/zoneinfo/America/Chicago", "America/Chicago"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz, 1);
    EXPECT_GT(HostZone::follow(), moved);
    EXPECT_EQ(defaultZone(), c.zone);
  }
  ::unsetenv("TZ");
  HostZone::follow();
  EXPECT_EQ(defaultZone(), "America/New_York");
}

}  // namespace
}  // namespace norl
