#pragma once

// The Google Calendar API v3 answers the calendar provider reads, and GCalDates, the one place
// where Google's event times become instants and back. Decoding is all or nothing: a missing or
// null required key, or a value of the wrong JSON type anywhere, fails the whole answer; null
// reads as absent; unknown keys are ignored.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/Clock.h"
#include "core/util/Json.h"

namespace norl::google {

struct GCalListEntry {
  std::string id;
  std::optional<std::string> summary;
  std::optional<std::string> summaryOverride;
  std::optional<bool> primary;
  std::optional<std::string> accessRole;
  std::optional<bool> deleted;
};

struct GCalList {
  std::optional<std::vector<GCalListEntry>> items;
  std::optional<std::string> nextPageToken;
};

// The start or end of an event: a date-time (timed) or a bare date (all day).
struct GCalTime {
  std::optional<std::string> dateTime;
  std::optional<std::string> date;
  std::optional<std::string> timeZone;

  friend bool operator==(const GCalTime&, const GCalTime&) = default;
};

struct GCalPerson {
  std::optional<std::string> email;
  std::optional<std::string> displayName;
  std::optional<bool> isSelf;  // JSON key "self"
  std::optional<bool> organizer;
  std::optional<std::string> responseStatus;
  std::optional<bool> resource;
};

struct GCalEntryPoint {
  std::optional<std::string> entryPointType;
  std::optional<std::string> uri;
};

struct GCalConference {
  std::optional<std::vector<GCalEntryPoint>> entryPoints;
};

struct GCalEvent {
  std::string id;
  std::optional<std::string> status;
  std::optional<std::string> summary;
  std::optional<std::string> description;
  std::optional<std::string> location;
  std::optional<GCalTime> start;
  std::optional<GCalTime> end;
  std::optional<std::vector<GCalPerson>> attendees;
  std::optional<GCalPerson> organizer;
  std::optional<std::string> hangoutLink;
  std::optional<GCalConference> conferenceData;
};

struct GCalEvents {
  std::optional<std::vector<GCalEvent>> items;
  std::optional<std::string> nextPageToken;
  std::optional<std::string> nextSyncToken;
};

void fromJson(const JsonIn& in, GCalListEntry& r);
void fromJson(const JsonIn& in, GCalList& r);
void fromJson(const JsonIn& in, GCalTime& r);
void fromJson(const JsonIn& in, GCalPerson& r);
void fromJson(const JsonIn& in, GCalEntryPoint& r);
void fromJson(const JsonIn& in, GCalConference& r);
void fromJson(const JsonIn& in, GCalEvent& r);
void fromJson(const JsonIn& in, GCalEvents& r);

void toJson(JsonOut& out, const GCalListEntry& r);
void toJson(JsonOut& out, const GCalList& r);
void toJson(JsonOut& out, const GCalTime& r);
void toJson(JsonOut& out, const GCalPerson& r);
void toJson(JsonOut& out, const GCalEntryPoint& r);
void toJson(JsonOut& out, const GCalConference& r);
void toJson(JsonOut& out, const GCalEvent& r);
void toJson(JsonOut& out, const GCalEvents& r);

// Google event times to instants and back. A date-time's own offset decides its instant (the
// timeZone field is never read); a bare date is the local midnight that begins it in the
// system's current time zone, read afresh at each call. Serialised by one process-wide lock.
class GCalDates {
 public:
  GCalDates() = delete;

  struct Parsed {
    Date date;
    bool allDay = false;
    friend bool operator==(const Parsed&, const Parsed&) = default;
  };

  // zone: an Olson id in place of the system's current zone (tests); none for the system's.
  [[nodiscard]] static std::optional<Parsed> parse(
      const std::optional<GCalTime>& time, const std::optional<std::string>& zone = std::nullopt);
  // allDay: only "date", the instant's local day; otherwise only "dateTime", UTC with "Z" and
  // whole seconds.
  [[nodiscard]] static GCalTime format(Date date, bool allDay,
                                       const std::optional<std::string>& zone = std::nullopt);
  // An internet date-time in UTC with whole seconds ("2026-12-13T10:00:00Z").
  [[nodiscard]] static std::string internetDate(Date date);
};

}  // namespace norl::google
