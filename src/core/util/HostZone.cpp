#include "core/util/HostZone.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace norl {

namespace {

constexpr const char* kSystemZoneLink = "/etc/localtime";

struct ZoneState {
  std::mutex mutex;
  std::string link = kSystemZoneLink;
  std::optional<std::string> seen;
  uint64_t generation = 0;
};

ZoneState& zoneState() {
  static ZoneState s;
  return s;
}

// What tells a change of the zone: TZ as it stands, and the link's own identity and target (a
// re-pointed link is a new file; a zone file copied in place has a new time or size).
std::string fingerprint(const std::string& link) {
  std::string out;
  if (const char* tz = std::getenv("TZ"))
    out = std::string("TZ=") + tz;
  else
    out = "-";
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0) return out + "|none";
  out += "|" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_size);
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0) out += "|" + std::string(target, static_cast<size_t>(n));
  }
  return out;
}

std::unique_ptr<icu::TimeZone> knownZone(std::string_view id) {
  for (std::string_view prefix : {"posix/", "right/"})
    if (id.starts_with(prefix)) id.remove_prefix(prefix.size());
  if (id.empty()) return nullptr;
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(
      icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size())))));
  icu::UnicodeString got, unknown;
  if (!zone || zone->getID(got) == icu::TimeZone::getUnknown().getID(unknown)) return nullptr;
  return zone;
}

// The zone a zone file names by where it lies: ".../zoneinfo/Europe/Berlin".
std::unique_ptr<icu::TimeZone> zoneOfFile(const std::string& path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return nullptr;
  const std::string_view p(resolved);
  const auto at = p.rfind("/zoneinfo/");
  if (at == std::string_view::npos) return nullptr;
  return knownZone(p.substr(at + 10));
}

// The system's zone as the C library would take it: TZ when set, else the link. What names no
// zone ICU knows (a POSIX rule in TZ, a zone file copied in place) is left to ICU's own detection.
std::unique_ptr<icu::TimeZone> systemZone(const std::string& link) {
  std::unique_ptr<icu::TimeZone> zone;
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view id(tz);
    if (id.starts_with(':')) id.remove_prefix(1);
    zone = id.starts_with('/') ? zoneOfFile(std::string(id)) : knownZone(id);
  } else {
    zone = zoneOfFile(link);
  }
  if (!zone) zone.reset(icu::TimeZone::detectHostTimeZone());
  return zone;
}

// Makes zone the default; true when that changed which zone it is.
bool adopt(std::unique_ptr<icu::TimeZone> zone) {
  ::tzset();  // the C library's local time too (it rereads the link when TZ is unset)
  if (!zone) return false;
  const std::unique_ptr<icu::TimeZone> current(icu::TimeZone::createDefault());
  icu::UnicodeString a, b;
  if (current && current->getID(a) == zone->getID(b)) return false;
  icu::TimeZone::adoptDefault(zone.release());
  return true;
}

}  // namespace

uint64_t HostZone::follow() {
  ZoneState& s = zoneState();
  std::lock_guard lock(s.mutex);
  std::string now = fingerprint(s.link);
  if (!s.seen) {
    s.seen = std::move(now);
    return s.generation;
  }
  if (now == *s.seen) return s.generation;
  s.seen = std::move(now);
  if (adopt(systemZone(s.link))) ++s.generation;
  return s.generation;
}

void HostZone::readLinkAt(std::string path) {
  ZoneState& s = zoneState();
  std::lock_guard lock(s.mutex);
  s.link = path.empty() ? std::string(kSystemZoneLink) : std::move(path);
  s.seen = fingerprint(s.link);
  adopt(systemZone(s.link));
  ++s.generation;
}

}  // namespace norl
