/*
 * Checks a calendar store that keeps each calendar as a folder of iCalendar files: what it lists
 * for a time window, what it writes on save and remove, and how it copes with odd or costly files.
 * Tests put fixture or generated files into a temporary folder, let a store read them, and reduce
 * each listed event to uid, start and end in whole seconds. These sets are compared with the
 * output of a Python script reading the same folder or with hand-written lists. Edits are also
 * checked in the file text and through a second store. The process time zone is shared state, so a
 * LocalZone has to be in force before dates are turned into instants.
 */
#include "providers/localcal/VdirCalendarStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "core/util/Json.h"
#include "providers/support/Locales.h"
#include "providers/support/TempDir.h"

namespace norl::localcal {
namespace {

namespace fs = std::filesystem;
using Occurrence = std::tuple<std::string, long long, long long>;

// timegm takes the fields as UTC whatever TZ holds, so the same text gives the same instant inside
// every LocalZone.
double vdirAt(const char* iso) {  // "2026-10-01T00:00:00Z"
  std::tm tm{};
  strptime(iso, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return static_cast<double>(timegm(&tm));
}

// Dates and floating times are local: every test runs in a zone with daylight saving time.
class LocalZone {
 public:
  // The old value is copied into a string before setenv, because the pointer from getenv may not
  // survive the change. tzset then makes the C library take up the new zone.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts back the state found by the constructor, so zones can be set one after another in a loop
  // without leaking into later tests.
  ~LocalZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Empty means TZ was not set at all, which the destructor restores with unsetenv rather than by
  // setting an empty text.
  std::optional<std::string> old_;
};

// What Python's recurring-ical-events lists for the calendar folders under root.
std::multiset<Occurrence> pythonOccurrences(const fs::path& root, double from, double to) {
  // The script gets the folder and the window's two ends as decimal seconds since 1970, the same
  // instants the store is asked for.
  const std::string out = test::runCapture(
      {"/usr/bin/python3", (test::sourceDir() / "tests/providers/localcal/occurrences.py").string(),
       root.string(), std::to_string(from), std::to_string(to)});
  // A multiset keeps repeats, so an occurrence listed twice by one side and once by the other
  // makes the comparison fail.
  std::multiset<Occurrence> result;
  std::istringstream lines(out);
  // Each line that is not blank holds one JSON array: uid, start, end, with the times as whole
  // seconds.
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    auto j = parseJsonText(line);
    result.insert({j[0].get<std::string>(), j[1].get<long long>(), j[2].get<long long>()});
  }
  return result;
}

// Gives each test its own copy of the vdir fixtures, a Berlin time zone and a clock fixed at 1
// October 2026. The members are built before SetUp runs, so the store is created while its root
// folder does not exist yet and has to find the files that are copied in afterwards.
class VdirCalendarStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "calendars";
    // The recursive copy also creates root. Tests edit this copy, so the fixtures in the source
    // tree stay unchanged for the next test.
    fs::copy(test::sourceDir() / "tests/providers/localcal/fixtures/vdir", root,
             fs::copy_options::recursive);
  }

  std::vector<std::string> allCalendars() const {
    std::vector<std::string> ids;
    for (const auto& c : store.calendars()) ids.push_back(c.identifier);
    return ids;
  }

  // Lists the window across all calendars in the form the oracle returns. Instants are doubles
  // here, so both ends are rounded to whole seconds before comparison.
  std::multiset<Occurrence> ours(double from, double to) const {
    std::multiset<Occurrence> out;
    for (const auto& e : store.events(allCalendars(), dateFromSeconds(from), dateFromSeconds(to)))
      out.insert({e.calendarItemIdentifier, std::llround(toSeconds(*e.startDate)),
                  std::llround(toSeconds(*e.endDate))});
    return out;
  }

  // Reads the files on disk, not the store's memory. After a save or remove it therefore shows
  // what another program would make of the written file.
  std::multiset<Occurrence> oracle(double from, double to) const {
    return pythonOccurrences(root, from, to);
  }

  // Finds the occurrence of a uid that starts at the given second, by asking for one second on
  // either side. The window can also return events that are already running, so the start is
  // compared too. If none matches, the test is marked failed and an empty event returned, so the
  // caller goes on.
  LocalEvent occurrence(const std::string& uid, double start) const {
    for (const auto& e :
         store.events(allCalendars(), dateFromSeconds(start - 1), dateFromSeconds(start + 1)))
      if (e.calendarItemIdentifier == uid &&
          std::llround(toSeconds(*e.startDate)) == std::llround(start))
        return e;
    ADD_FAILURE() << "no occurrence of " << uid << " at " << start;
    return {};
  }

  // Declared first, so the zone is set before the store is built and restored after it is
  // destroyed. Berlin is at UTC+2 until 25 October 2026 and at UTC+1 after it, which the windows
  // below make use of.
  LocalZone zone{"Europe/Berlin"};
  test::TempDir dir;
  fs::path root;
  FixedClock clock{dateFromSeconds(vdirAt("2026-10-01T00:00:00Z"))};
  // The path is spelled out from dir because root is still empty at this point; SetUp fills it
  // later. dir and clock have to stay declared above the store, which is built from them.
  VdirCalendarStore store{dir.path() / "calendars", clock};
};

TEST_F(VdirCalendarStoreTest, OccurrencesMatchTheOracle) {
  struct Window {
    const char* name;
    const char* from;
    const char* to;
  };
  // The first window spans 25 October 2026, when Berlin goes back an hour, so a series held at a
  // fixed local time moves by an hour in UTC partway through.
  const Window windows[] = {
      {"sync window across a clock change", "2026-10-01T00:00:00Z", "2026-12-30T00:00:00Z"},
      {"window starting inside events", "2026-11-05T16:30:00Z", "2026-11-21T12:00:00Z"},
      {"after the count and until ends", "2027-03-02T00:00:00Z", "2027-06-01T00:00:00Z"},
      {"long ago", "2024-12-01T00:00:00Z", "2025-02-01T00:00:00Z"},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.name);
    const auto expected = oracle(vdirAt(w.from), vdirAt(w.to));
    // Without this, a script that printed nothing and a store that listed nothing would agree and
    // the test would pass.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(ours(vdirAt(w.from), vdirAt(w.to)), expected);
  }
}

// A calendar's identifier is its path below the root, account folder then calendar folder. The
// checks by index also fix the order in which calendars are returned.
TEST_F(VdirCalendarStoreTest, ListsCalendarsWithTheirAccountTitles) {
  const auto cals = store.calendars();
  ASSERT_EQ(cals.size(), 2u);
  EXPECT_EQ(cals[0].identifier, "home/personal");
  EXPECT_EQ(cals[0].title, "Personal");
  EXPECT_EQ(cals[0].sourceTitle, "Home");
  EXPECT_EQ(cals[1].identifier, "home/work");
  EXPECT_EQ(cals[1].title, "work");  // no displayname file: the folder's name
  EXPECT_TRUE(store.calendar("home/work"));
  // An identifier has to be exactly two plain folder names. The second entry would lead back into
  // the root by way of its parent and is refused all the same, as are one part, three parts and a
  // name starting with a dot.
  for (const char* bad :
       {"home/../home", "../calendars/home", "home", "home/work/x", "home/.hidden", ""})
    EXPECT_FALSE(store.calendar(bad)) << bad;
}

TEST_F(VdirCalendarStoreTest, OccurrencesCarryIdentityGuestsAndOrganizer) {
  store.setOwnerAddresses({"me@example.org"});
  const auto events = store.events({"home/work"}, dateFromSeconds(vdirAt("2026-10-19T00:00:00Z")),
                                   dateFromSeconds(vdirAt("2026-10-22T00:00:00Z")));
  std::vector<LocalEvent> standup;
  for (const auto& e : events)
    if (e.calendarItemIdentifier == "weekly-berlin@fixture") standup.push_back(e);
  // The window holds Monday 19 and Wednesday 21 October. The indexes below rely on events coming
  // in order of their start.
  ASSERT_EQ(standup.size(), 2u);
  const LocalEvent& moved = standup[0];
  EXPECT_EQ(moved.title, "Stand-up (moved)");
  EXPECT_EQ(toSeconds(*moved.startDate), vdirAt("2026-10-19T12:00:00Z"));
  // startDate is the new time, 14:00 in Berlin, while occurrenceDate stays at 09:30, the time the
  // rule gave. Saving and removing need that original time to know which occurrence is meant.
  EXPECT_EQ(toSeconds(*moved.occurrenceDate),
            vdirAt("2026-10-19T07:30:00Z"));  // its original start
  EXPECT_TRUE(moved.hasRecurrenceRules);
  const LocalEvent& wednesday = standup[1];
  // All occurrences of a series share one eventIdentifier, so it takes occurrenceDate as well to
  // tell them apart.
  EXPECT_EQ(wednesday.eventIdentifier, moved.eventIdentifier);
  EXPECT_EQ(wednesday.eventIdentifier.find('|'), std::string::npos);
  // For an occurrence nobody moved, the original start and the present start are the same instant.
  EXPECT_EQ(wednesday.occurrenceDate, wednesday.startDate);
  ASSERT_EQ(wednesday.attendees.size(), 3u);
  EXPECT_EQ(wednesday.attendees[0].url, "mailto:ana@example.com");
  EXPECT_EQ(wednesday.attendees[0].status, ParticipantStatus::accepted);
  EXPECT_FALSE(wednesday.attendees[0].isCurrentUser);
  // The address is returned with the capitals the file has; ignoring case applies to the
  // comparison with the owner's addresses, not to the url.
  EXPECT_EQ(wednesday.attendees[1].url, "mailto:Me@Example.org");
  EXPECT_EQ(wednesday.attendees[1].status, ParticipantStatus::tentative);
  EXPECT_TRUE(wednesday.attendees[1].isCurrentUser);
  // A guest whose address is not a mailto is kept, with its address unchanged.
  EXPECT_EQ(wednesday.attendees[2].url, "urn:uuid:room-4");
  ASSERT_TRUE(wednesday.organizer);
  EXPECT_EQ(wednesday.organizer->name, "Ana Ruiz");

  // Looking up by identifier gives the series, not the Wednesday it was taken from: the start is
  // the first one, Monday 7 September at 09:30 in Berlin.
  auto series = store.event(wednesday.eventIdentifier);
  ASSERT_TRUE(series);
  EXPECT_EQ(toSeconds(*series->startDate), vdirAt("2026-09-07T07:30:00Z"));
  EXPECT_TRUE(series->hasRecurrenceRules);
  // An event identifier is the calendar's identifier with its slash written as %2F, then a slash
  // and the uid. An unknown uid gives no event, and an encoded path that climbs out of the root
  // gives none either.
  EXPECT_FALSE(store.event("home%2Fwork/no-such-uid"));
  EXPECT_FALSE(store.event("..%2F..%2Fetc/passwd"));
}

TEST_F(VdirCalendarStoreTest, AllDayEventsRunFromLocalMidnightToTheNextDay) {
  const auto events =
      store.events({"home/personal"}, dateFromSeconds(vdirAt("2026-11-19T00:00:00Z")),
                   dateFromSeconds(vdirAt("2026-11-24T00:00:00Z")));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].isAllDay);
  EXPECT_EQ(toSeconds(*events[0].startDate), vdirAt("2026-11-19T23:00:00Z"));  // Berlin midnight
  // The end is the midnight after the last day. 22 November 23:00 UTC is 23 November 00:00 in
  // Berlin, so the event covers the 20th, 21st and 22nd.
  EXPECT_EQ(toSeconds(*events[0].endDate), vdirAt("2026-11-22T23:00:00Z"));
}

TEST_F(VdirCalendarStoreTest, SavingOneOccurrenceChangesOnlyThatOccurrence) {
  const double from = vdirAt("2026-10-01T00:00:00Z"), to = vdirAt("2026-12-30T00:00:00Z");
  // Wednesday 21 October at 09:30 in Berlin, an occurrence that comes straight from the rule and
  // has no changed copy in the file yet.
  LocalEvent e = occurrence("weekly-berlin@fixture", vdirAt("2026-10-21T07:30:00Z"));
  e.title = "Planning";
  e.startDate = dateFromSeconds(vdirAt("2026-10-21T13:00:00Z"));
  e.endDate = dateFromSeconds(vdirAt("2026-10-21T14:00:00Z"));
  e.location = "Room 2";
  // e now starts at 13:00 UTC but still carries 07:30 UTC as its occurrenceDate. That date, not
  // the new start, picks the occurrence to replace, and the saved event comes back with it
  // unchanged.
  const LocalEvent saved = store.save(e);
  EXPECT_EQ(saved.eventIdentifier, e.eventIdentifier);
  EXPECT_EQ(saved.occurrenceDate, e.occurrenceDate);
  EXPECT_EQ(saved.title, "Planning");
  EXPECT_EQ(saved.attendees.size(), 3u);  // guests stay with the changed occurrence

  const auto after = ours(from, to);
  // The oracle reads the rewritten file, so this shows that another reader sees the same series
  // with one occurrence moved.
  EXPECT_EQ(after, oracle(from, to));
  EXPECT_EQ(after.count({"weekly-berlin@fixture", std::llround(vdirAt("2026-10-21T13:00:00Z")),
                         std::llround(vdirAt("2026-10-21T14:00:00Z"))}),
            1u);
  // The old time has to be gone as well: a changed copy that did not replace the rule's own
  // occurrence would leave both in the list.
  EXPECT_EQ(after.count({"weekly-berlin@fixture", std::llround(vdirAt("2026-10-21T07:30:00Z")),
                         std::llround(vdirAt("2026-10-21T08:00:00Z"))}),
            0u);
  // Saving the same occurrence again updates the one changed copy instead of adding another.
  e.title = "Planning 2";
  store.save(e);
  EXPECT_EQ(ours(from, to).size(), after.size());
  // Found under its new start. Both saves went through the same e, whose occurrenceDate never
  // changed, so the second one reached the copy written by the first.
  EXPECT_EQ(occurrence("weekly-berlin@fixture", vdirAt("2026-10-21T13:00:00Z")).title,
            "Planning 2");
}

TEST_F(VdirCalendarStoreTest, RemovingOneOccurrenceLeavesTheRestOfTheSeries) {
  const double from = vdirAt("2026-10-01T00:00:00Z"), to = vdirAt("2026-12-30T00:00:00Z");
  const auto before = ours(from, to);
  // 09:30 in Berlin is 08:30 UTC on 4 November, an hour later in UTC than in October. The
  // exception written has to hit that time or the occurrence stays.
  store.remove(occurrence("weekly-berlin@fixture",
                          vdirAt("2026-11-04T08:30:00Z")));  // after the clock change
  // Looked up by its moved start, 12:00 UTC, though the rule puts it at 07:30 UTC. Dropping the
  // changed copy alone would bring the original back, and the count below would be one too high.
  store.remove(
      occurrence("weekly-berlin@fixture", vdirAt("2026-10-19T12:00:00Z")));  // the moved one
  store.remove(occurrence("daily-count@fixture", vdirAt("2026-11-03T16:00:00Z")));
  const auto after = ours(from, to);
  // Exactly three fewer: removing one day from the counted series does not make the series run a
  // day longer to fill its count.
  EXPECT_EQ(after.size(), before.size() - 3);
  EXPECT_EQ(after, oracle(from, to));
}

// An occurrence changed in a zone the file names without defining is written under the zone's
// plain name, with its definition, so other programs read the same times.
TEST_F(VdirCalendarStoreTest, ChangedOccurrencesNameTheirZonePlainly) {
  const double from = vdirAt("2026-10-01T00:00:00Z"), to = vdirAt("2026-12-30T00:00:00Z");
  // 23:00 UTC is 18:00 in New York on this date, at UTC-5, which is the local time looked for in
  // EXDATE below.
  store.remove(occurrence("monthly-ny@fixture", vdirAt("2026-11-10T23:00:00Z")));
  LocalEvent e = occurrence("monthly-ny@fixture", vdirAt("2026-12-08T23:00:00Z"));
  e.title = "Year-end review";
  store.save(e);
  std::ifstream in(root / "home/work/monthly-until-ny.ics");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // The exception and the changed occurrence are written as New York wall time with the zone's
  // name, not in UTC and not in the Berlin time this test runs in.
  EXPECT_NE(text.find("EXDATE;TZID=America/New_York:20261110T180000"), std::string::npos) << text;
  EXPECT_NE(text.find("RECURRENCE-ID;TZID=America/New_York:20261208T180000"), std::string::npos);
  EXPECT_NE(text.find("BEGIN:VTIMEZONE"), std::string::npos);
  EXPECT_NE(text.find("TZID:America/New_York"), std::string::npos);
  // libical puts a prefix with this word before the names of its built-in zones. It must not reach
  // the file, where other programs would look for a zone of that name.
  EXPECT_EQ(text.find("freeassociation"), std::string::npos);
  // The zone's current rules, as other calendar programs write them: a standard and a daylight
  // observance that repeat yearly, not the zone's history since 1883.
  const size_t begin = text.find("BEGIN:VTIMEZONE"), end = text.find("END:VTIMEZONE");
  ASSERT_NE(end, std::string::npos);
  const std::string zone = text.substr(begin, end - begin);
  // Sixteen line ends are just enough for the two opening lines and two observances of seven lines
  // each: begin, start, two offsets, name, rule and end. The closing line of the zone is cut off
  // above. A zone written with its past changes would be far longer.
  EXPECT_LE(std::count(zone.begin(), zone.end(), '\n'), 16) << zone;
  // New York's present rules: daylight time from the second Sunday in March, standard time from
  // the first Sunday in November. The text is matched as a whole, so the order of the rule's parts
  // counts too.
  EXPECT_NE(zone.find("RRULE:FREQ=YEARLY;BYDAY=2SU;BYMONTH=3"), std::string::npos) << zone;
  EXPECT_NE(zone.find("RRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=11"), std::string::npos) << zone;
  EXPECT_EQ(zone.find("DTSTART:18"), std::string::npos) << zone;
  EXPECT_EQ(ours(from, to), oracle(from, to));
  // Read again from the file alone (a new run), the times are the same.
  VdirCalendarStore again{root, clock, VdirCalendarStore::Watching::off};
  std::multiset<Occurrence> reread;
  std::vector<std::string> ids;
  for (const auto& c : again.calendars()) ids.push_back(c.identifier);
  for (const auto& e : again.events(ids, dateFromSeconds(from), dateFromSeconds(to)))
    reread.insert({e.calendarItemIdentifier, std::llround(toSeconds(*e.startDate)),
                   std::llround(toSeconds(*e.endDate))});
  // The second store starts from the rewritten file with nothing cached, so a difference here
  // would mean that the first one listed something it had not written.
  EXPECT_EQ(reread, ours(from, to));
}

TEST_F(VdirCalendarStoreTest, CreatesMovesAndRemovesSingleEvents) {
  const double from = vdirAt("2026-10-01T00:00:00Z"), to = vdirAt("2026-12-30T00:00:00Z");
  LocalEvent fresh;
  fresh.calendarIdentifier = "home/personal";
  // Semicolons, commas and line breaks have a meaning of their own in iCalendar text and are
  // escaped in the file. The title here and the notes below have to come back exactly as given.
  fresh.title = "Dentist; bring card";
  fresh.startDate = dateFromSeconds(vdirAt("2026-10-05T08:00:00Z"));
  fresh.endDate = dateFromSeconds(vdirAt("2026-10-05T09:00:00Z"));
  fresh.notes = "Line one\nline two, with comma";
  const LocalEvent saved = store.save(fresh);
  EXPECT_FALSE(saved.eventIdentifier.empty());
  EXPECT_FALSE(saved.hasRecurrenceRules);
  EXPECT_EQ(saved.notes, fresh.notes);
  EXPECT_EQ(saved.title, fresh.title);
  // A new event gets a file of its own in its calendar's folder, named after the uid the store
  // gave it.
  EXPECT_TRUE(fs::exists(root / "home/personal" / (saved.calendarItemIdentifier + ".ics")));
  EXPECT_EQ(ours(from, to), oracle(from, to));

  LocalEvent allDay = saved;
  // Saving a known event under another calendar identifier moves it there. It still carries the
  // identifier from its old calendar when it is passed to save.
  allDay.calendarIdentifier = "home/work";
  allDay.isAllDay = true;
  allDay.startDate = dateFromSeconds(vdirAt("2026-10-06T22:00:00Z"));  // 7 October in Berlin
  // An all-day event with no length is stored as one full day: it starts on 7 October at midnight
  // in Berlin and comes back ending at the next midnight, 22:00 UTC on the 7th.
  allDay.endDate = allDay.startDate;
  const LocalEvent moved = store.save(allDay);
  EXPECT_EQ(moved.calendarIdentifier, "home/work");
  EXPECT_TRUE(moved.isAllDay);
  EXPECT_EQ(toSeconds(*moved.endDate), vdirAt("2026-10-07T22:00:00Z"));
  // The identifier names the calendar, so the old one finds nothing after the move; callers have
  // to go on with the event that save returned.
  EXPECT_FALSE(store.event(saved.eventIdentifier));
  EXPECT_EQ(ours(from, to), oracle(from, to));

  store.remove(moved);
  EXPECT_FALSE(store.event(moved.eventIdentifier));
  EXPECT_FALSE(fs::exists(root / "home/work" / (moved.calendarItemIdentifier + ".ics")));
  // Removing an event that is already gone throws instead of passing quietly.
  EXPECT_THROW(store.remove(moved), LocalCalendarError);
  LocalEvent nowhere = fresh;
  nowhere.calendarIdentifier = "home/gone";
  // Saving into a calendar that does not exist throws as well; the folder is not created on
  // demand.
  EXPECT_THROW(store.save(nowhere), LocalCalendarError);
}

TEST_F(VdirCalendarStoreTest, AnUnreadableFileIsSkippedAndLeftAsItIs) {
  // Listing goes over every calendar, including the one with the broken file, and must not throw
  // because of it.
  EXPECT_NO_THROW((void)ours(vdirAt("2026-10-01T00:00:00Z"), vdirAt("2026-12-30T00:00:00Z")));
  std::ifstream in(root / "home/personal/broken.ics");
  std::string line;
  std::getline(in, line);
  // The first line is as it was, so listing did not rewrite or empty a file it could not read.
  EXPECT_EQ(line, "not a calendar at all");
}

TEST(VdirCalendarAccessTest, AskingForAccessCreatesTheFolderWithOneCalendar) {
  test::TempDir dir;
  // Neither data nor calendars exists at this point, so asking for access has to create both
  // levels.
  VdirCalendarStore store(dir.path() / "data" / "calendars");
  // A root that does not exist counts as access nobody has decided on yet, and listing calendars
  // then gives none instead of an error.
  EXPECT_EQ(store.access(), CalendarAccess::notDetermined);
  EXPECT_TRUE(store.calendars().empty());
  EXPECT_TRUE(store.requestAccess());
  EXPECT_EQ(store.access(), CalendarAccess::fullAccess);
  const auto cals = store.calendars();
  ASSERT_EQ(cals.size(), 1u);
  EXPECT_EQ(cals[0].title, "Calendar");
  EXPECT_EQ(cals[0].sourceTitle, "On this computer");
  // All rights for the owner and none for group or others.
  EXPECT_EQ(fs::status(dir.path() / "data" / "calendars").permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_TRUE(store.requestAccess());  // asking again changes nothing
  EXPECT_EQ(store.calendars().size(), 1u);
}

TEST(VdirCalendarWatchTest, ObserversHearOfChangesOnDisk) {
  test::TempDir dir;
  VdirCalendarStore store(dir.path() / "calendars");
  // Guards calls, which the observer raises and the test reads, as the observer may run on another
  // thread than the test.
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  store.addObserver([&] {
    std::lock_guard lock(m);
    ++calls;
    cv.notify_all();
  });
  ASSERT_TRUE(store.requestAccess());  // the root appears: watched through its parent
  {
    std::unique_lock lock(m);
    // The condition is tested before the wait begins, so a call that came earlier is not missed,
    // and a wake-up without a call does not end the wait.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls > 0; }));
    // Set back under the lock, so the second wait needs a further call. The block then ends and
    // frees the lock, without which the observer could not count.
    calls = 0;
  }
  // local/calendar is the calendar that requestAccess created. The temporary stream is closed at
  // the end of the statement, so the file is complete before the wait starts.
  std::ofstream(dir.path() / "calendars/local/calendar/x.ics")
      << "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls > 0; }));
}

// ---------------------------------------------------------------------------------------------
// Small calendars with the occurrences other calendar programs list for them, read on computers
// in Berlin, New York and Sydney.

const char* const kZones[] = {"Europe/Berlin", "America/New_York", "Australia/Sydney"};

// One calendar folder holding the named case files.
class CaseCalendar {
 public:
  // With an empty list this makes an empty calendar folder, into which a test writes its own files
  // before it builds a store.
  explicit CaseCalendar(std::initializer_list<const char*> files) {
    fs::create_directories(folder());
    for (const char* f : files)
      fs::copy_file(test::sourceDir() / "tests/providers/localcal/fixtures/cases" / f,
                    folder() / f);
  }
  [[nodiscard]] fs::path root() const { return dir_.path() / "calendars"; }
  [[nodiscard]] fs::path folder() const { return root() / "home/cases"; }
  // Has to match the path in folder(), since the store derives the identifier from the folders
  // below the root.
  static constexpr const char* kId = "home/cases";

 private:
  test::TempDir dir_;
};

// "uid start end": times in UTC ("2026-03-27T01:30:00Z"), or dates ("2026-10-19") as midnight on
// this computer.
Occurrence expected(const std::string& line) {
  std::istringstream in(line);
  std::string uid, start, end;
  in >> uid >> start >> end;
  // The length decides the form: a plain date has ten characters, a time in UTC has more. A date
  // goes through mktime, so expected() must be called while the wanted LocalZone is set. In Berlin
  // "2026-10-19" becomes 18 October 22:00 UTC.
  auto seconds = [](const std::string& t) {
    if (t.size() > 10) return std::llround(vdirAt(t.c_str()));
    std::tm tm{};
    strptime(t.c_str(), "%Y-%m-%d", &tm);
    // Lets mktime find out whether daylight time holds on that day. With zero, a summer midnight
    // would come out an hour off.
    tm.tm_isdst = -1;
    return static_cast<long long>(mktime(&tm));
  };
  return {uid, seconds(start), seconds(end)};
}

// Asks for the one calendar of a CaseCalendar and returns it in the same form as expected(), so
// the two sets can be compared directly.
std::multiset<Occurrence> listed(const VdirCalendarStore& store, const char* from, const char* to) {
  std::multiset<Occurrence> out;
  for (const auto& e : store.events({CaseCalendar::kId}, dateFromSeconds(vdirAt(from)),
                                    dateFromSeconds(vdirAt(to))))
    out.insert({e.calendarItemIdentifier, std::llround(toSeconds(*e.startDate)),
                std::llround(toSeconds(*e.endDate))});
  return out;
}

TEST(VdirCalendarCasesTest, OccurrencesAreThoseOtherCalendarProgramsList) {
  struct Case {
    const char* what;
    const char* file;
    // The window includes its start and excludes its end. For 18:53:20 to 18:53:21 the series of
    // seconds lists the one that starts at 18:53:20, but not the one ending then or the one
    // starting at 18:53:21.
    const char* from;
    const char* to;
    // The complete list for the window: one occurrence too many fails the case just as one too few
    // does.
    std::vector<const char*> occurrences;
  };
  // In the first case Berlin has no 02:30 on 29 March. Read with the offset before the change,
  // UTC+1, it is 01:30 UTC and shows as 03:30; on the 30th 02:30 exists again and is 00:30 UTC. In
  // the second, one day from 10:00 on 24 October ends at 10:00 on the 25th, which is 25 hours,
  // from 08:00 to 09:00 UTC.
  const Case cases[] = {
      {"a time the spring change skips is read with the offset before it; the next day is at its "
       "time again",
       "spring-gap.ics",
       "2026-01-01T00:00:00Z",
       "2026-12-31T00:00:00Z",
       {"gap-berlin@fixture 2026-03-27T01:30:00Z 2026-03-27T02:00:00Z",
        "gap-berlin@fixture 2026-03-28T01:30:00Z 2026-03-28T02:00:00Z",
        "gap-berlin@fixture 2026-03-29T01:30:00Z 2026-03-29T02:00:00Z",
        "gap-berlin@fixture 2026-03-30T00:30:00Z 2026-03-30T01:00:00Z",
        "gap-berlin@fixture 2026-03-31T00:30:00Z 2026-03-31T01:00:00Z",
        "gap-new-york@fixture 2026-03-06T07:30:00Z 2026-03-06T08:00:00Z",
        "gap-new-york@fixture 2026-03-07T07:30:00Z 2026-03-07T08:00:00Z",
        "gap-new-york@fixture 2026-03-08T07:30:00Z 2026-03-08T08:00:00Z",
        "gap-new-york@fixture 2026-03-09T06:30:00Z 2026-03-09T07:00:00Z",
        "gap-new-york@fixture 2026-03-10T06:30:00Z 2026-03-10T07:00:00Z",
        "gap-sydney@fixture 2026-10-01T16:30:00Z 2026-10-01T17:00:00Z",
        "gap-sydney@fixture 2026-10-02T16:30:00Z 2026-10-02T17:00:00Z",
        "gap-sydney@fixture 2026-10-03T16:30:00Z 2026-10-03T17:00:00Z",
        "gap-sydney@fixture 2026-10-04T15:30:00Z 2026-10-04T16:00:00Z",
        "gap-sydney@fixture 2026-10-05T15:30:00Z 2026-10-05T16:00:00Z"}},
      {"a day of a duration ends at the same wall time across a clock change; a rule's results "
       "keep to its parts",
       "day-lengths.ics",
       "2025-12-01T00:00:00Z",
       "2027-02-01T00:00:00Z",
       {"day-berlin@fixture 2026-10-24T08:00:00Z 2026-10-25T09:00:00Z",
        "day-new-york@fixture 2026-10-31T14:00:00Z 2026-11-01T17:00:00Z",
        "day-sydney@fixture 2026-10-02T00:00:00Z 2026-10-03T00:00:00Z",
        "day-sydney@fixture 2026-10-03T00:00:00Z 2026-10-03T23:00:00Z",
        "day-sydney@fixture 2026-10-03T23:00:00Z 2026-10-04T23:00:00Z",
        "week-one@fixture 2025-12-29T08:00:00Z 2025-12-29T09:00:00Z",
        "week-one@fixture 2026-01-01T08:00:00Z 2026-01-01T09:00:00Z",
        "week-one@fixture 2027-01-04T08:00:00Z 2027-01-04T09:00:00Z",
        "week-one@fixture 2027-01-07T08:00:00Z 2027-01-07T09:00:00Z"}},
      {"a cancelled occurrence or event is no event; a change to this and the later occurrences "
       "moves them all",
       "cancelled-and-future.ics",
       "2026-09-01T00:00:00Z",
       "2026-12-31T00:00:00Z",
       {"weekly@fixture 2026-10-05T08:00:00Z 2026-10-05T09:00:00Z",
        "weekly@fixture 2026-10-19T08:00:00Z 2026-10-19T09:00:00Z",
        "weekly@fixture 2026-10-26T11:00:00Z 2026-10-26T11:30:00Z",
        "weekly@fixture 2026-11-02T11:00:00Z 2026-11-02T11:30:00Z",
        "weekly@fixture 2026-11-09T11:00:00Z 2026-11-09T11:30:00Z"}},
      {"moved all-day occurrences whose original dates another zone's server wrote show once",
       "all-day-moved.ics",
       "2026-09-01T00:00:00Z",
       "2026-12-31T00:00:00Z",
       {"all-day-weekly@fixture 2026-10-19 2026-10-20",
        "all-day-weekly@fixture 2026-10-28 2026-10-29",
        "all-day-weekly@fixture 2026-11-04 2026-11-05",
        "all-day-weekly@fixture 2026-11-10 2026-11-11",
        "all-day-weekly@fixture 2026-11-18 2026-11-19"}},
      {"a long series lists the window's occurrences, however long ago it began",
       "hourly-since-2000.ics",
       "2026-06-01T00:00:00Z",
       "2026-06-01T03:00:00Z",
       {"hourly-since-2000@fixture 2026-06-01T00:00:00Z 2026-06-01T00:15:00Z",
        "hourly-since-2000@fixture 2026-06-01T01:00:00Z 2026-06-01T01:15:00Z",
        "hourly-since-2000@fixture 2026-06-01T02:00:00Z 2026-06-01T02:15:00Z"}},
      {"the 500,001st of a million seconds",
       "million-seconds.ics",
       "2026-10-06T18:53:20Z",
       "2026-10-06T18:53:21Z",
       {"million-seconds@fixture 2026-10-06T18:53:20Z 2026-10-06T18:53:21Z"}},
      {"the last of a million seconds, and none after it",
       "million-seconds.ics",
       "2026-10-12T13:46:39Z",
       "2026-10-12T13:46:45Z",
       {"million-seconds@fixture 2026-10-12T13:46:39Z 2026-10-12T13:46:40Z"}},
      {"every third week since 1990, and the 31st of each month since 1980",
       "series-from-long-ago.ics",
       "2026-12-20T00:00:00Z",
       "2027-01-20T00:00:00Z",
       {"weekly-since-1990@fixture 2026-12-22T14:00:00Z 2026-12-22T15:00:00Z",
        "weekly-since-1990@fixture 2026-12-24T14:00:00Z 2026-12-24T15:00:00Z",
        "weekly-since-1990@fixture 2027-01-12T14:00:00Z 2027-01-12T15:00:00Z",
        "weekly-since-1990@fixture 2027-01-14T14:00:00Z 2027-01-14T15:00:00Z",
        "monthly-31st-since-1980@fixture 2026-12-31T07:30:00Z 2026-12-31T08:30:00Z"}},
      {"a count is spent only on the days that stand: four days of week one over two years",
       "week-one-counted.ics",
       "2025-12-01T00:00:00Z",
       "2028-02-01T00:00:00Z",
       {"week-one-counted@fixture 2025-12-29T08:00:00Z 2025-12-29T09:00:00Z",
        "week-one-counted@fixture 2026-01-01T08:00:00Z 2026-01-01T09:00:00Z",
        "week-one-counted@fixture 2027-01-04T08:00:00Z 2027-01-04T09:00:00Z",
        "week-one-counted@fixture 2027-01-07T08:00:00Z 2027-01-07T09:00:00Z"}},
      {"of two versions of an event or of a changed occurrence, the higher SEQUENCE is it, "
       "wherever it stands in the file",
       "event-versions.ics",
       "2026-10-01T00:00:00Z",
       "2026-11-01T00:00:00Z",
       {"moved-later@fixture 2026-10-05T11:00:00Z 2026-10-05T12:00:00Z",
        "kept-first@fixture 2026-10-06T09:00:00Z 2026-10-06T10:00:00Z",
        "daily@fixture 2026-10-07T08:00:00Z 2026-10-07T08:30:00Z",
        "daily@fixture 2026-10-08T14:00:00Z 2026-10-08T14:30:00Z",
        "daily@fixture 2026-10-09T08:00:00Z 2026-10-09T08:30:00Z"}},
      {"a zone definition cut short for a known zone name reads the known zone where it has no "
       "rule for the date: one 1893 onset",
       "zone-berlin-1893-only.ics",
       "2026-06-01T00:00:00Z",
       "2026-08-01T00:00:00Z",
       {"berlin-since-1893@fixture 2026-07-01T08:00:00Z 2026-07-01T09:00:00Z"}},
      {"... onsets of 2007 only",
       "zone-new-york-2007-only.ics",
       "2026-06-01T00:00:00Z",
       "2026-08-01T00:00:00Z",
       {"new-york-2007-only@fixture 2026-07-01T14:00:00Z 2026-07-01T15:00:00Z"}},
      {"... a date before the first onset; the definition holds from it on",
       "zone-new-york-rfc-example.ics",
       "2006-01-01T00:00:00Z",
       "2008-01-01T00:00:00Z",
       {"new-york-before-onset@fixture 2006-07-01T14:00:00Z 2006-07-01T15:00:00Z",
        "new-york-after-onset@fixture 2007-07-01T14:00:00Z 2007-07-01T15:00:00Z"}},
  };
  // Each case runs in all three zones. Occurrences given in UTC must not depend on the computer's
  // zone, while those given as dates have to move with it.
  for (const char* tz : kZones) {
    LocalZone zone(tz);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tz) + ": " + c.what);
      CaseCalendar calendar({c.file});
      // Each is listed in a few thousand steps at most.
      VdirCalendarStore store(calendar.root(), SystemClock::shared(),
                              VdirCalendarStore::Watching::off, 5000);
      std::multiset<Occurrence> want;
      for (const char* o : c.occurrences) want.insert(expected(o));
      EXPECT_EQ(listed(store, c.from, c.to), want);
      // A file that ran past its 5000 steps would be named here. The million seconds began 500,000
      // occurrences before the first window on them, so the store cannot get there with a step for
      // each.
      EXPECT_TRUE(store.unreadableFiles(CaseCalendar::kId).empty());
    }
  }
}

// Returns the file as it stands on disk, line ends included. A file that cannot be opened gives an
// empty text, on which the searches for written lines fail.
std::string fileText(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Series whose files define their zone only around the first date (two changes, as khal
// writes them) or without any onset (as an old desktop calendar wrote them) read at the right
// hour all year, every year, as Python reads them; an occurrence moved a year on is written so
// that other programs read it where the owner put it.
// Files other programs write that libical alone reads wrongly: each lists what other readers
// list.
TEST(VdirCalendarCasesTest, RulesZonesPeriodsAndLengthsOtherReadersAgreeOn) {
  struct Row {
    const char* name;
    // Put into the file as raw text. A line break followed by a space continues the line before,
    // so the second row's rule reads UNTIL and then COUNT=10, and the date ends it after two days.
    // In the row of periods each one brings its own end: PT3H from 10:00 ends at 13:00, whatever
    // the event's own hour says.
    const char* lines;  // of the one event, between its UID and its end
    std::vector<const char*> occurrences;
  } rows[] = {
      {"COUNT before UNTIL: the count ends it",
       "DTSTART:20261005T100000Z\r\nDURATION:PT1H\r\n"
       "RRULE:FREQ=DAILY;COUNT=3;UNTIL=20261010T100000Z\r\n",
       {"e 2026-10-05T10:00:00Z 2026-10-05T11:00:00Z",
        "e 2026-10-06T10:00:00Z 2026-10-06T11:00:00Z",
        "e 2026-10-07T10:00:00Z 2026-10-07T11:00:00Z"}},
      {"UNTIL before COUNT: the date ends it",
       "DTSTART:20261005T100000Z\r\nDURATION:PT1H\r\n"
       "RRULE:FREQ=DAILY;UNTIL=20261006T100000Z;\r\n COUNT=10\r\n",
       {"e 2026-10-05T10:00:00Z 2026-10-05T11:00:00Z",
        "e 2026-10-06T10:00:00Z 2026-10-06T11:00:00Z"}},
      {"a Windows zone name without its VTIMEZONE",
       "DTSTART;TZID=Eastern Standard Time:20261005T100000\r\n"
       "DTEND;TZID=\"Eastern Standard Time\":20261005T110000\r\n",
       {"e 2026-10-05T14:00:00Z 2026-10-05T15:00:00Z"}},
      {"RDATE periods end where they say",
       "DTSTART:20261005T100000Z\r\nDURATION:PT1H\r\n"
       "RDATE;VALUE=PERIOD:20261020T100000Z/20261020T140000Z,20261021T100000Z/PT3H\r\n",
       {"e 2026-10-05T10:00:00Z 2026-10-05T11:00:00Z",
        "e 2026-10-20T10:00:00Z 2026-10-20T14:00:00Z",
        "e 2026-10-21T10:00:00Z 2026-10-21T13:00:00Z"}},
      {"a DURATION longer than any reader takes is no length",
       "DTSTART:20261005T100000Z\r\nDURATION:P999999999999999999W\r\n",
       {"e 2026-10-05T10:00:00Z 2026-10-05T10:00:00Z"}},
  };
  LocalZone zone("Europe/Berlin");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CaseCalendar cal({});
    // Binary mode keeps the line ends as written, and the temporary stream closes the file before
    // the store below reads it.
    std::ofstream(cal.folder() / "e.ics", std::ios::binary)
        << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Fixture//EN\r\nBEGIN:VEVENT\r\nUID:e\r\n"
           "DTSTAMP:20260101T000000Z\r\n"
        << row.lines << "SUMMARY:Case\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    VdirCalendarStore store{cal.root(), SystemClock::shared(), VdirCalendarStore::Watching::off};
    std::multiset<Occurrence> want;
    for (const char* o : row.occurrences) want.insert(expected(o));
    EXPECT_EQ(listed(store, "2026-10-01T00:00:00Z", "2026-12-01T00:00:00Z"), want);
  }
}

// Files as other programs write them (in lower case, a rule folded inside a word, lengths at the
// other readers' bound, Outlook's zone names, a byte-order mark), read under any locale, list
// what other readers list.
TEST(VdirCalendarCasesTest, FilesAsOtherProgramsWriteThemReadUnderAnyLocale) {
  const std::string head =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Fixture//EN\r\nBEGIN:VEVENT\r\nUID:e\r\n"
      "DTSTAMP:20260101T000000Z\r\n";
  const std::string tail = "SUMMARY:Case\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  // One-hour occurrences at 10:00 UTC for each October day from one number to the other, both
  // included: daily(5, 9) is the five days that COUNT=5 gives from 5 October.
  auto daily = [](int from, int to) {
    std::vector<std::string> out;
    for (int day = from; day <= to; ++day) {
      // Days below ten get a leading zero, since the text has to be in the form that expected()
      // reads.
      const std::string d = (day < 10 ? "0" : "") + std::to_string(day);
      out.push_back("e 2026-10-" + d + "T10:00:00Z 2026-10-" + d + "T11:00:00Z");
    }
    return out;
  };
  // The name goes in exactly as given, with quotes if the caller put them there. Outlook's UTC
  // name comes without quotes though it contains a colon, so the first colon on the line is not
  // where the value begins.
  auto zoned = [&](const std::string& tzid) {
    return head + "DTSTART;TZID=" + tzid + ":20261005T100000\r\nDTEND;TZID=" + tzid +
           ":20261005T110000\r\n" + tail;
  };
  struct Row {
    const char* name;
    std::string text;
    // The offset in an Outlook name is the zone's standard one. On 5 October Central Europe is
    // still at UTC+2, so 10:00 under the name with UTC+01:00 is 08:00 UTC, not 09:00. Lengths too
    // great to use leave an event that ends when it starts.
    std::vector<std::string> occurrences;
  } rows[] = {
      {"a file written in lower case",
       "begin:vcalendar\r\nversion:2.0\r\nprodid:-//fixture//en\r\nbegin:vevent\r\nuid:e\r\n"
       "dtstamp:20260101T000000Z\r\ndtstart:20261005T100000Z\r\nduration:PT1H\r\n"
       "rrule:freq=daily;count=5\r\nsummary:Case\r\nend:vevent\r\nend:vcalendar\r\n",
       daily(5, 9)},
      {"a rule in lower case with both bounds: the date ends it",
       head +
           "DTSTART:20261005T100000Z\r\nDURATION:PT1H\r\n"
           "rrule:freq=daily;until=20261007T100000Z;count=30\r\n" +
           tail,
       daily(5, 7)},
      {"a rule folded inside a word with both bounds: the count ends it",
       head +
           "DTSTART:20261005T100000Z\r\nDURATION:PT1H\r\n"
           "RRULE:FREQ=DAILY;UNTIL=20261231T000000Z;COU\r\n NT=6\r\n" +
           tail,
       daily(5, 10)},
      {"a DURATION of the longest length other readers take, ending past year 9999, is no length",
       head + "DTSTART:20261005T100000Z\r\nDURATION:P999999999D\r\n" + tail,
       {"e 2026-10-05T10:00:00Z 2026-10-05T10:00:00Z"}},
      {"a DURATION past what libical holds does not wrap around",
       head + "DTSTART:20261005T100000Z\r\nDURATION:PT99999999999S\r\n" + tail,
       {"e 2026-10-05T10:00:00Z 2026-10-05T10:00:00Z"}},
      {"Outlook's UTC",
       zoned("tzone://Microsoft/Utc"),
       {"e 2026-10-05T10:00:00Z 2026-10-05T11:00:00Z"}},
      {"Outlook's display name of Central Europe",
       zoned("\"(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, Vienna\""),
       {"e 2026-10-05T08:00:00Z 2026-10-05T09:00:00Z"}},
      {"Outlook's display name of a region",
       zoned("\"(UTC-05:00) Eastern Time (US & Canada)\""),
       {"e 2026-10-05T14:00:00Z 2026-10-05T15:00:00Z"}},
      {"Outlook's display name of Japan",
       zoned("\"(UTC+09:00) Osaka, Sapporo, Tokyo\""),
       {"e 2026-10-05T01:00:00Z 2026-10-05T02:00:00Z"}},
      {"a file that starts with a byte-order mark",
       "\xEF\xBB\xBF" + head + "DTSTART:20261005T100000Z\r\nDURATION:PT1H\r\n" + tail, daily(5, 5)},
  };
  // A zone far from all of them, so a time read as this computer's shows.
  LocalZone zone("America/Sao_Paulo");
  // In Turkish the capital of i is not I. Matching words such as begin or daily through functions
  // that follow the locale would fail there, which the rows in lower case bring out.
  ASSERT_TRUE(test::makeTurkishLocale());
  for (const char* locale : test::testLocales()) {
    test::ProcessLocale in(locale);
    // If the locale could not be set, the rows would run under another one and pass without
    // testing anything.
    ASSERT_TRUE(in.ok());
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(locale) + ": " + row.name);
      CaseCalendar cal({});
      std::ofstream(cal.folder() / "e.ics", std::ios::binary) << row.text;
      VdirCalendarStore store{cal.root(), SystemClock::shared(), VdirCalendarStore::Watching::off};
      std::multiset<Occurrence> want;
      for (const auto& o : row.occurrences) want.insert(expected(o));
      EXPECT_EQ(listed(store, "2026-10-01T00:00:00Z", "2026-12-01T00:00:00Z"), want);
    }
  }
}

TEST(VdirCalendarCasesTest, SeriesPastTheirFilesZoneRulesReadTheKnownZone) {
  const char* from = "2026-11-01T00:00:00Z";
  const char* to = "2028-11-01T00:00:00Z";
  for (const char* tz : kZones) {
    SCOPED_TRACE(tz);
    LocalZone zone(tz);
    CaseCalendar calendar({"khal-weekly-berlin.ics", "ical15-weekly-paris.ics"});
    VdirCalendarStore store(calendar.root(), SystemClock::shared(),
                            VdirCalendarStore::Watching::off);
    const auto python = pythonOccurrences(calendar.root(), vdirAt(from), vdirAt(to));
    // Fixes the size of the script's own list, so that two lists that stop equally early cannot
    // pass as equal.
    ASSERT_EQ(python.size(), 84u + 104u);
    EXPECT_EQ(listed(store, from, to), python);

    // 2027-07-15 09:00 in Berlin is moved to 10:00.
    std::optional<LocalEvent> summer;
    for (const auto& e :
         store.events({CaseCalendar::kId}, dateFromSeconds(vdirAt("2027-07-15T00:00:00Z")),
                      dateFromSeconds(vdirAt("2027-07-16T00:00:00Z"))))
      if (e.calendarItemIdentifier == "team-weekly@khal-fixture") summer = e;
    ASSERT_TRUE(summer);
    // 09:00 in Berlin is 07:00 UTC in summer. A reader stuck with the winter offset would give
    // 08:00.
    EXPECT_EQ(toSeconds(*summer->startDate), vdirAt("2027-07-15T07:00:00Z"));
    summer->startDate = dateFromSeconds(vdirAt("2027-07-15T08:00:00Z"));
    summer->endDate = dateFromSeconds(vdirAt("2027-07-15T09:00:00Z"));
    store.save(*summer);
    // The script reads the saved file, so the zone definition written with the changed occurrence
    // has to give 10:00 in Berlin as 08:00 UTC in July 2027 too.
    const auto after = pythonOccurrences(calendar.root(), vdirAt(from), vdirAt(to));
    EXPECT_TRUE(
        after.contains({"team-weekly@khal-fixture", std::llround(vdirAt("2027-07-15T08:00:00Z")),
                        std::llround(vdirAt("2027-07-15T09:00:00Z"))}));
    // The same number as before: the occurrence was moved, not added next to its original, and no
    // other one was lost.
    EXPECT_EQ(after.size(), python.size());
    EXPECT_EQ(listed(store, from, to), after);
  }
}

// Edits are written on the event's own clock, and name the occurrence they change as other
// programs count it.
TEST(VdirCalendarCasesTest, EditsKeepTheEventsZoneAndNameRealOccurrences) {
  LocalZone zone("Europe/Berlin");
  CaseCalendar calendar({"lunch-new-york.ics", "spring-gap.ics"});
  VdirCalendarStore store(calendar.root(), SystemClock::shared(), VdirCalendarStore::Watching::off);
  // Returns every occurrence of the uid in the window, so the size checks below also catch an
  // original listed beside its changed copy.
  auto only = [&](const std::string& uid, const char* from, const char* to) {
    std::vector<LocalEvent> found;
    for (const auto& e : store.events({CaseCalendar::kId}, dateFromSeconds(vdirAt(from)),
                                      dateFromSeconds(vdirAt(to))))
      if (e.calendarItemIdentifier == uid) found.push_back(e);
    return found;
  };

  auto lunch = only("lunch-new-york@fixture", "2026-10-20T00:00:00Z", "2026-10-21T00:00:00Z");
  ASSERT_EQ(lunch.size(), 1u);
  lunch[0].startDate = dateFromSeconds(vdirAt("2026-10-20T17:00:00Z"));  // 13:00 in New York
  lunch[0].endDate = dateFromSeconds(vdirAt("2026-10-20T18:30:00Z"));
  store.save(lunch[0]);
  const std::string text = fileText(calendar.folder() / "lunch-new-york.ics");
  // The start is written as 13:00 in New York, at UTC-4 on that day. This computer's own clock
  // would have given 19:00.
  EXPECT_NE(text.find("DTSTART;TZID=America/New_York:20261020T130000"), std::string::npos) << text;
  EXPECT_NE(text.find("DTEND;TZID=America/New_York:20261020T143000"), std::string::npos) << text;
  // The definition has to stand in the file along with the name that the times refer to.
  EXPECT_NE(text.find("TZID:America/New_York"), std::string::npos) << text;
  VdirCalendarStore again(calendar.root(), SystemClock::shared(), VdirCalendarStore::Watching::off);
  EXPECT_EQ(listed(again, "2026-10-20T00:00:00Z", "2026-10-21T00:00:00Z"),
            std::multiset<Occurrence>{
                expected("lunch-new-york@fixture 2026-10-20T17:00:00Z 2026-10-20T18:30:00Z")});

  // The day after the spring change: its original start is 02:30 as the rule counts it.
  auto after = only("gap-berlin@fixture", "2026-03-30T00:00:00Z", "2026-03-30T12:00:00Z");
  ASSERT_EQ(after.size(), 1u);
  after[0].title = "Moved to eight";
  after[0].startDate = dateFromSeconds(vdirAt("2026-03-30T06:00:00Z"));
  after[0].endDate = dateFromSeconds(vdirAt("2026-03-30T06:30:00Z"));
  store.save(after[0]);
  const std::string gap = fileText(calendar.folder() / "spring-gap.ics");
  // The occurrence is listed at 00:30 UTC, which is 02:30 in Berlin on 30 March. The file names it
  // by that original time and gives 08:00 as its new start.
  EXPECT_NE(gap.find("RECURRENCE-ID;TZID=Europe/Berlin:20260330T023000"), std::string::npos) << gap;
  EXPECT_NE(gap.find("DTSTART;TZID=Europe/Berlin:20260330T080000"), std::string::npos) << gap;
  // From 22:00 to 22:00 UTC is the whole of 30 March in Berlin. One result means the changed copy
  // took the original's place.
  const auto day = only("gap-berlin@fixture", "2026-03-29T22:00:00Z", "2026-03-30T22:00:00Z");
  ASSERT_EQ(day.size(), 1u);
  EXPECT_EQ(day[0].title, "Moved to eight");

  // The day of the change: the rule counts it at 02:30, though it is listed at 03:30.
  auto skipped = only("gap-berlin@fixture", "2026-03-29T00:00:00Z", "2026-03-29T12:00:00Z");
  ASSERT_EQ(skipped.size(), 1u);
  store.remove(skipped[0]);
  const std::string removed = fileText(calendar.folder() / "spring-gap.ics");
  // An exception for 03:30, the time shown, would match nothing the rule produces, and the
  // occurrence would stay in the list.
  EXPECT_NE(removed.find("EXDATE;TZID=Europe/Berlin:20260329T023000"), std::string::npos)
      << removed;
  EXPECT_TRUE(only("gap-berlin@fixture", "2026-03-29T00:00:00Z", "2026-03-29T12:00:00Z").empty());
}

// A minutely series of 12,000 with its first 10,000 excepted.
void writeTenThousandExceptions(const fs::path& file) {
  std::ofstream out(file);
  out << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Fixture//EN\r\nBEGIN:VEVENT\r\n"
         "UID:exdates@fixture\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20261001T000000Z\r\n"
         "DURATION:PT1M\r\nRRULE:FREQ=MINUTELY;COUNT=12000\r\n";
  const auto first = static_cast<std::time_t>(vdirAt("2026-10-01T00:00:00Z"));
  // One EXDATE line per minute from the start of the series, in UTC like the DTSTART. Occurrences
  // 0 to 9,999 go, which leaves 2,000 of the 12,000.
  for (int i = 0; i < 10000; ++i) {
    const std::time_t t = first + 60 * i;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char line[40];
    std::strftime(line, sizeof line, "EXDATE:%Y%m%dT%H%M%SZ\r\n", &tm);
    out << line;
  }
  out << "SUMMARY:Minutely\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Files that would keep a reader busy for minutes or hours (a zone whose clock changes every
// minute, a rule libical walks minute by minute without end, ten thousand exceptions) cannot
// keep the others from being listed: they are refused, read in steps that grow with their size,
// or counted unreadable once past their budget.
TEST(VdirCalendarBudgetTest, CostlyFilesDoNotStopTheOthers) {
  LocalZone zone("Europe/Berlin");
  CaseCalendar calendar({"healthy.ics", "zone-every-minute.ics", "zone-yearly-every-hour.ics",
                         "rule-never-matching.ics"});
  writeTenThousandExceptions(calendar.folder() / "exdates.ics");
  // Refused at every budget below, the default one included, unlike exdates.ics, whose outcome
  // depends on the number of steps.
  const std::set<std::string> refused = {"rule-never-matching.ics", "zone-every-minute.ics",
                                         "zone-yearly-every-hour.ics"};
  struct Run {
    size_t steps;
    bool exceptionsRead;
  };
  // The same files under three budgets. Ten thousand exceptions fit into 40,000 steps but not into
  // 20,000, so the last run shows a file that is given up for its cost alone.
  for (const Run run :
       {Run{VdirCalendarStore::kStepsPerFile, true}, Run{40000, true}, Run{20000, false}}) {
    SCOPED_TRACE(run.steps);
    VdirCalendarStore store(calendar.root(), SystemClock::shared(),
                            VdirCalendarStore::Watching::off, run.steps);
    std::map<std::string, int> count;
    std::optional<double> firstMinute;
    for (const auto& e :
         store.events({CaseCalendar::kId}, dateFromSeconds(vdirAt("2026-10-01T00:00:00Z")),
                      dateFromSeconds(vdirAt("2026-11-01T00:00:00Z")))) {
      ++count[e.calendarItemIdentifier];
      if (e.calendarItemIdentifier == "exdates@fixture" && !firstMinute)
        firstMinute = toSeconds(*e.startDate);
    }
    EXPECT_EQ(count["healthy@fixture"], 1);
    std::set<std::string> unreadable = refused;
    if (run.exceptionsRead) {
      EXPECT_EQ(count["exdates@fixture"], 2000);
      // The first minute without an exception is number 10,000, which is 6 days, 22 hours and 40
      // minutes after 1 October 00:00.
      EXPECT_EQ(firstMinute, vdirAt("2026-10-07T22:40:00Z"));
    } else {
      // Asked with count() because the index operator would add the uid with a zero and spoil the
      // size check below.
      EXPECT_EQ(count.count("exdates@fixture"), 0u);
      unreadable.insert("exdates.ics");
    }
    // Two uids or one: the refused files must not add a single event to the list.
    EXPECT_EQ(count.size(), run.exceptionsRead ? 2u : 1u);
    EXPECT_EQ(store.unreadableFiles(CaseCalendar::kId), unreadable);
  }
}

// An exported shared calendar: 100,010 one-hour events in one file of about 12 MB.
void writeLargeExport(const fs::path& file, int events) {
  std::ofstream out(file, std::ios::binary);
  out << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Fixture//EN\r\n";
  const auto first = static_cast<std::time_t>(vdirAt("2020-01-01T00:00:00Z"));
  char start[20], end[20];
  for (int i = 0; i < events; ++i) {
    // Event i starts 2 × i hours after the first and lasts one hour, so no two overlap and each
    // has its own start. The last, number 100,009, starts on 26 October 2042, inside the window
    // the test asks for.
    const std::time_t t = first + 7200 * static_cast<std::time_t>(i), u = t + 3600;
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(start, sizeof start, "%Y%m%dT%H%M%SZ", &tm);
    gmtime_r(&u, &tm);
    std::strftime(end, sizeof end, "%Y%m%dT%H%M%SZ", &tm);
    out << "BEGIN:VEVENT\r\nUID:export-" << i << "@fixture\r\nDTSTAMP:20260101T000000Z\r\n"
        << "DTSTART:" << start << "\r\nDTEND:" << end << "\r\nSUMMARY:Shared event " << i
        << "\r\nEND:VEVENT\r\n";
  }
  out << "END:VCALENDAR\r\n";
}

// The budget counts what hostile input can multiply, not a file's plain events: a large ordinary
// file is read whole, and a file past its budget keeps what it could list.
TEST(VdirCalendarBudgetTest, PlainEventsCostNothingAndAFilePastItsBudgetKeepsWhatItRead) {
  LocalZone zone("Europe/Berlin");
  CaseCalendar calendar(std::initializer_list<const char*>{});
  writeLargeExport(calendar.folder() / "export.ics", 100010);
  {
    VdirCalendarStore store(calendar.root(), SystemClock::shared(),
                            VdirCalendarStore::Watching::off);
    const auto all =
        store.events({CaseCalendar::kId}, dateFromSeconds(vdirAt("2019-01-01T00:00:00Z")),
                     dateFromSeconds(vdirAt("2043-01-01T00:00:00Z")));
    ASSERT_EQ(all.size(), 100010u);
    // Events come in order of their start, so the last one in the list is the last one written.
    EXPECT_EQ(all.back().calendarItemIdentifier, "export-100009@fixture");
    EXPECT_TRUE(store.unreadableFiles(CaseCalendar::kId).empty());
  }
  // Removed so that the second half deals with mixed.ics alone; otherwise the export would be read
  // again under the small budget.
  fs::remove(calendar.folder() / "export.ics");

  // A series of every second spends the budget; the plain event after it is still listed.
  std::ofstream(calendar.folder() / "mixed.ics", std::ios::binary)
      << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Fixture//EN\r\nBEGIN:VEVENT\r\n"
         "UID:seconds@fixture\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20261001T000000Z\r\n"
         "DURATION:PT1S\r\nRRULE:FREQ=SECONDLY\r\nSUMMARY:Every second\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:weekly@fixture\r\nDTSTAMP:20260101T000000Z\r\n"
         "DTSTART:20260907T090000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY\r\n"
         "SUMMARY:Weekly\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:lunch@fixture\r\n"
         "DTSTAMP:20260101T000000Z\r\nDTSTART:20261015T100000Z\r\nDURATION:PT1H\r\n"
         "SUMMARY:Lunch\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  VdirCalendarStore store(calendar.root(), SystemClock::shared(), VdirCalendarStore::Watching::off,
                          1000);
  std::map<std::string, int> count;
  for (const auto& e :
       store.events({CaseCalendar::kId}, dateFromSeconds(vdirAt("2026-10-01T00:00:00Z")),
                    dateFromSeconds(vdirAt("2026-11-01T00:00:00Z"))))
    ++count[e.calendarItemIdentifier];
  // October has 2,678,400 seconds, far past the 1000 steps. The seconds list nothing, not even a
  // first part, and the weekly series after them finds the budget spent. The lunch does not repeat
  // and needs no steps, so it is still listed.
  EXPECT_EQ(count, (std::map<std::string, int>{{"lunch@fixture", 1}}));
  // A file can be both: partly listed, and named as unreadable because some of it was given up.
  EXPECT_EQ(store.unreadableFiles(CaseCalendar::kId), std::set<std::string>{"mixed.ics"});
}

// A series of a counted rule with BY parts that ended long ago costs nothing: a file of many
// such meetings is read whole, and the running series written after them is listed.
TEST(VdirCalendarBudgetTest, FinishedCountedSeriesCostNothing) {
  LocalZone zone("Europe/Berlin");
  struct Row {
    const char* rule;
    const char* start;
  } rows[] = {
      {"FREQ=WEEKLY;WKST=SU;COUNT=104;BYDAY=TU,TH", "20100302T090000"},
      {"FREQ=WEEKLY;COUNT=20;BYDAY=MO,WE", "20110103T090000"},
      {"FREQ=DAILY;COUNT=200;BYDAY=MO,TU,WE,TH,FR", "20150105T090000"},
      {"FREQ=DAILY;INTERVAL=2;COUNT=50;BYHOUR=9,17", "20160101T090000"},
      {"FREQ=MONTHLY;COUNT=60;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", "20120131T090000"},
      {"FREQ=MONTHLY;COUNT=30;BYMONTHDAY=1,15", "20140101T090000"},
      {"FREQ=YEARLY;COUNT=10;BYMONTH=3;BYDAY=2SU", "20050313T090000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rule);
    CaseCalendar calendar(std::initializer_list<const char*>{});
    std::ofstream out(calendar.folder() / "meetings.ics", std::ios::binary);
    out << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Fixture//EN\r\n";
    // With 104 occurrences each, the 150 meetings of the first rule come to 15,600 past ones. The
    // budget is 1000, so walking through them would use it up before the running series at the end
    // of the file.
    for (int i = 0; i < 150; ++i)
      out << "BEGIN:VEVENT\r\nUID:finished-" << i
          << "@fixture\r\nDTSTAMP:20100101T000000Z\r\nDTSTART;TZID=Europe/Berlin:" << row.start
          << "\r\nDURATION:PT1H\r\nRRULE:" << row.rule << "\r\nSUMMARY:Finished\r\nEND:VEVENT\r\n";
    out << "BEGIN:VEVENT\r\nUID:running@fixture\r\nDTSTAMP:20260101T000000Z\r\n"
           "DTSTART:20260907T090000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY\r\n"
           "SUMMARY:Running\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    // The stream stays in scope, so it is closed by hand; otherwise the last part of the text
    // might still be in its buffer when the store reads the file.
    out.close();
    VdirCalendarStore store(calendar.root(), SystemClock::shared(),
                            VdirCalendarStore::Watching::off, 1000);
    std::map<std::string, int> count;
    for (const auto& e :
         store.events({CaseCalendar::kId}, dateFromSeconds(vdirAt("2026-10-01T00:00:00Z")),
                      dateFromSeconds(vdirAt("2026-11-01T00:00:00Z"))))
      ++count[e.calendarItemIdentifier];
    // The running series falls on Mondays, in October on the 5th, 12th, 19th and 26th. No finished
    // meeting may appear beside it.
    EXPECT_EQ(count, (std::map<std::string, int>{{"running@fixture", 4}}));
    EXPECT_TRUE(store.unreadableFiles(CaseCalendar::kId).empty());
  }

  // One that ends inside the window still lists its last occurrences.
  CaseCalendar calendar(std::initializer_list<const char*>{});
  std::ofstream(calendar.folder() / "ending.ics", std::ios::binary)
      << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Fixture//EN\r\nBEGIN:VEVENT\r\n"
         "UID:ending@fixture\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260922T090000Z\r\n"
         "DURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=6;BYDAY=TU,TH\r\nSUMMARY:Ending\r\n"
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
  VdirCalendarStore store(calendar.root(), SystemClock::shared(), VdirCalendarStore::Watching::off);
  std::multiset<Occurrence> want;
  // Six occurrences on Tuesdays and Thursdays from 22 September are 22, 24 and 29 September and 1,
  // 6 and 8 October. The three before the window count towards the six, so three are left and none
  // follows on 13 October.
  for (const char* o : {"ending@fixture 2026-10-01T09:00:00Z 2026-10-01T10:00:00Z",
                        "ending@fixture 2026-10-06T09:00:00Z 2026-10-06T10:00:00Z",
                        "ending@fixture 2026-10-08T09:00:00Z 2026-10-08T10:00:00Z"})
    want.insert(expected(o));
  EXPECT_EQ(listed(store, "2026-10-01T00:00:00Z", "2026-11-01T00:00:00Z"), want);
}

}  // namespace
}  // namespace norl::localcal
