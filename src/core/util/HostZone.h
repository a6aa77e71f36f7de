#pragma once

// The system's time zone while the program runs. ICU reads the host's zone once, on first use, and
// keeps it; a laptop that travels re-points /etc/localtime (timedatectl), or a session sets TZ,
// while Norl runs. Every day and clock text, preset and upkeep that uses ICU's default zone follows
// the system through this one place.

#include <cstdint>
#include <string>

namespace norl {

class HostZone {
 public:
  HostZone() = delete;

  // Looks whether the system's zone (TZ, else the zone link) changed since the last look by
  // anyone; when it did, makes the new zone ICU's default and the C library's. Returns the zone's
  // generation, a number that grows with every change seen, so each follower can tell whether the
  // zone moved since it last looked. The first look only notes the zone as it stands. Cheap when
  // nothing changed (a stat and a readlink); safe from any thread.
  static uint64_t follow();

  // The zone link read when TZ is not set: /etc/localtime, or the path given here (tests; an
  // empty path restores /etc/localtime). Takes the zone as the link now names it, as a start of
  // the program would, and counts that as a change.
  static void readLinkAt(std::string path);
};

}  // namespace norl
