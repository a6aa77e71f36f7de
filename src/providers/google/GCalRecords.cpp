/*
 * Maps Google Calendar's JSON answers to plain records and back, and turns event times into
 * instants and instants into event times. Each record has a fromJson and a toJson that use the
 * same keys, and the nested records are reached through the vector and optional fields of the
 * outer ones. The date half shares one set of ICU formatters, which are costly to build and not
 * safe to use from several threads at once, so GCalDates takes their lock before it touches them.
 */
#include "providers/google/GCalRecords.h"

#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <cmath>
#include <memory>
#include <mutex>

namespace norl::google {

// ---- Decoding ----

void fromJson(const JsonIn& in, GCalListEntry& r) {
  r.id = in.get<std::string>("id");
  r.summary = in.opt<std::string>("summary");
  r.summaryOverride = in.opt<std::string>("summaryOverride");
  r.primary = in.opt<bool>("primary");
  r.accessRole = in.opt<std::string>("accessRole");
  r.deleted = in.opt<bool>("deleted");
}

void fromJson(const JsonIn& in, GCalList& r) {
  r.items = in.opt<std::vector<GCalListEntry>>("items");
  r.nextPageToken = in.opt<std::string>("nextPageToken");
}

void fromJson(const JsonIn& in, GCalTime& r) {
  r.dateTime = in.opt<std::string>("dateTime");
  r.date = in.opt<std::string>("date");
  r.timeZone = in.opt<std::string>("timeZone");
}

void fromJson(const JsonIn& in, GCalPerson& r) {
  r.email = in.opt<std::string>("email");
  r.displayName = in.opt<std::string>("displayName");
  r.isSelf = in.opt<bool>("self");
  r.organizer = in.opt<bool>("organizer");
  r.responseStatus = in.opt<std::string>("responseStatus");
  r.resource = in.opt<bool>("resource");
}

void fromJson(const JsonIn& in, GCalEntryPoint& r) {
  r.entryPointType = in.opt<std::string>("entryPointType");
  r.uri = in.opt<std::string>("uri");
}

void fromJson(const JsonIn& in, GCalConference& r) {
  r.entryPoints = in.opt<std::vector<GCalEntryPoint>>("entryPoints");
}

void fromJson(const JsonIn& in, GCalEvent& r) {
  // The id is the sole required key, so a cancelled event that arrives with little else still
  // decodes; callers must expect even start and end to be absent.
  r.id = in.get<std::string>("id");
  r.status = in.opt<std::string>("status");
  r.summary = in.opt<std::string>("summary");
  r.description = in.opt<std::string>("description");
  r.location = in.opt<std::string>("location");
  r.start = in.opt<GCalTime>("start");
  r.end = in.opt<GCalTime>("end");
  r.attendees = in.opt<std::vector<GCalPerson>>("attendees");
  r.organizer = in.opt<GCalPerson>("organizer");
  r.hangoutLink = in.opt<std::string>("hangoutLink");
  r.conferenceData = in.opt<GCalConference>("conferenceData");
}

void fromJson(const JsonIn& in, GCalEvents& r) {
  r.items = in.opt<std::vector<GCalEvent>>("items");
  r.nextPageToken = in.opt<std::string>("nextPageToken");
  r.nextSyncToken = in.opt<std::string>("nextSyncToken");
}

// ---- Encoding (absent fields are left out) ----

void toJson(JsonOut& out, const GCalListEntry& r) {
  out.put("id", r.id)
      .put("summary", r.summary)
      .put("summaryOverride", r.summaryOverride)
      .put("primary", r.primary)
      .put("accessRole", r.accessRole)
      .put("deleted", r.deleted);
}

void toJson(JsonOut& out, const GCalList& r) {
  out.put("items", r.items).put("nextPageToken", r.nextPageToken);
}

void toJson(JsonOut& out, const GCalTime& r) {
  out.put("dateTime", r.dateTime).put("date", r.date).put("timeZone", r.timeZone);
}

void toJson(JsonOut& out, const GCalPerson& r) {
  out.put("email", r.email)
      .put("displayName", r.displayName)
      .put("self", r.isSelf)
      .put("organizer", r.organizer)
      .put("responseStatus", r.responseStatus)
      .put("resource", r.resource);
}

void toJson(JsonOut& out, const GCalEntryPoint& r) {
  out.put("entryPointType", r.entryPointType).put("uri", r.uri);
}

void toJson(JsonOut& out, const GCalConference& r) {
  out.put("entryPoints", r.entryPoints);
}

void toJson(JsonOut& out, const GCalEvent& r) {
  out.put("id", r.id)
      .put("status", r.status)
      .put("summary", r.summary)
      .put("description", r.description)
      .put("location", r.location)
      .put("start", r.start)
      .put("end", r.end)
      .put("attendees", r.attendees)
      .put("organizer", r.organizer)
      .put("hangoutLink", r.hangoutLink)
      .put("conferenceData", r.conferenceData);
}

void toJson(JsonOut& out, const GCalEvents& r) {
  out.put("items", r.items)
      .put("nextPageToken", r.nextPageToken)
      .put("nextSyncToken", r.nextSyncToken);
}

// ---- Dates ----

namespace {

// Gives null when ICU refuses the pattern or locale, so every user of a format has to allow for
// null. The POSIX locale keeps the user's language and regional settings out of the text.
std::unique_ptr<icu::SimpleDateFormat> makeFormat(const char* pattern) {
  UErrorCode st = U_ZERO_ERROR;
  auto f = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(pattern),
                                                   icu::Locale("en_US_POSIX"), st);
  if (U_FAILURE(st)) return nullptr;
  // In GMT the pattern's XXX writes "Z". When reading, the offset in the text takes the place of
  // this zone.
  f->setTimeZone(*icu::TimeZone::getGMT());
  // Strict reading refuses an impossible day such as "2026-02-30", which a lenient calendar would
  // roll over into March.
  f->setLenient(false);
  return f;
}

// The lock covers the zone as well as the formatters: day is given a new zone before each use, and
// that zone must still be set when the text is read or written. The two date-time formats stay in
// GMT.
struct Formats {
  std::mutex lock;
  std::unique_ptr<icu::SimpleDateFormat> iso = makeFormat("yyyy-MM-dd'T'HH:mm:ssXXX");
  std::unique_ptr<icu::SimpleDateFormat> isoFrac = makeFormat("yyyy-MM-dd'T'HH:mm:ss.SSSXXX");
  std::unique_ptr<icu::SimpleDateFormat> day = makeFormat("yyyy-MM-dd");
};

Formats& formats() {
  static Formats f;  // built once, safely, on first use
  return f;
}

// Called with the lock held.
void useZone(icu::SimpleDateFormat& f, const std::optional<std::string>& zone) {
  // The host's zone is detected each time because ICU's default zone is cached for the process and
  // would miss a change made while it runs. An id ICU does not know gives a zone that behaves as
  // GMT, not an error. The formatter takes ownership of the zone.
  f.adoptTimeZone(zone ? icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(*zone))
                       : icu::TimeZone::detectHostTimeZone());
}

std::optional<Date> readWhole(icu::SimpleDateFormat* f, const std::string& text) {
  if (!f) return std::nullopt;
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  icu::ParsePosition pos(0);
  const UDate d = f->parse(u, pos);
  // A failed parse returns 0, which is also a valid instant (the start of 1970), so the position
  // tells success from failure. Text left over fails too: the day format stops at 10 in
  // "2026-12-13T10", whose length is 13.
  if (pos.getErrorIndex() >= 0 || pos.getIndex() != u.length()) return std::nullopt;
  return dateFromSeconds(d / 1000.0);
}

std::string write(icu::SimpleDateFormat* f, Date date) {
  if (!f) return {};
  icu::UnicodeString out;
  // Rounds down to a whole second, before 1970 as well: 10.9 s becomes 10000 ms, and -0.25 s
  // becomes -1000 ms, written as 23:59:59 on the last day of 1969.
  f->format(std::floor(toSeconds(date)) * 1000.0, out);
  std::string s;
  out.toUTF8String(s);
  return s;
}

}  // namespace

std::optional<GCalDates::Parsed> GCalDates::parse(const std::optional<GCalTime>& time,
                                                  const std::optional<std::string>& zone) {
  if (!time) return std::nullopt;
  Formats& f = formats();
  std::lock_guard lock(f.lock);
  if (time->dateTime) {
    auto d = readWhole(f.iso.get(), *time->dateTime);
    // The first pattern expects the offset straight after the seconds, so "10:00:00.250Z" fails
    // there and is read by this one. A dateTime neither can read gives none, even when a date is
    // present too.
    if (!d) d = readWhole(f.isoFrac.get(), *time->dateTime);
    if (!d) return std::nullopt;
    return Parsed{*d, false};
  }
  if (time->date && f.day) {
    // The zone decides which instant the day begins at: "2026-12-13" in Europe/Berlin, an hour
    // ahead of UTC in December, becomes 2026-12-12T23:00:00Z.
    useZone(*f.day, zone);
    if (auto d = readWhole(f.day.get(), *time->date)) return Parsed{*d, true};
  }
  return std::nullopt;
}

GCalTime GCalDates::format(Date date, bool allDay, const std::optional<std::string>& zone) {
  Formats& f = formats();
  std::lock_guard lock(f.lock);
  GCalTime t;
  if (allDay) {
    // useZone needs a real formatter, hence the check; write() copes with null itself and then
    // leaves date set but empty. The zone plays no part in the timed branch.
    if (f.day) useZone(*f.day, zone);
    t.date = write(f.day.get(), date);
  } else {
    t.dateTime = write(f.iso.get(), date);
  }
  return t;
}

std::string GCalDates::internetDate(Date date) {
  // The dereference holds because format() sets dateTime whenever allDay is false, if only to an
  // empty string when the formatter could not be built.
  return *format(date, false).dateTime;
}

}  // namespace norl::google
