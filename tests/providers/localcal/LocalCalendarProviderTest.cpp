#include "providers/localcal/LocalCalendarProvider.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>

#include "core/models/Account.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "providers/localcal/LocalCalendarBridge.h"
#include "providers/localcal/VdirCalendarStore.h"
#include "providers/support/TempDir.h"

namespace norl::localcal {
namespace {

namespace fs = std::filesystem;

std::string fileContents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

double localAt(const char* iso) {
  std::tm tm{};
  strptime(iso, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return static_cast<double>(timegm(&tm));
}

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    fs::copy(test::sourceDir() / "tests/providers/localcal/fixtures/vdir", root,
             fs::copy_options::recursive);
    db.save(Account("local", AccountKind::local, "", "On this computer", AccountColor::icloud,
                    AccountStatus::ok, dateFromSeconds(1)));
    store.setOwnerAddresses({});
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }

  std::vector<CalendarInfo> calendarsOf(const std::string& account) const {
    return db.children<CalendarInfo>(account);
  }
  const CalendarInfo& calendarNamed(const std::vector<CalendarInfo>& cals,
                                    const std::string& name) const {
    for (const auto& c : cals)
      if (c.name == name) return c;
    static CalendarInfo none;
    ADD_FAILURE() << "no calendar " << name;
    return none;
  }
  std::vector<Event> eventsOf(const CalendarInfo& cal) const { return db.children<Event>(cal.id); }
  std::optional<Event> eventTitled(const std::string& title, double start) const {
    for (const auto& e : db.all<Event>())
      if (e.title == title && std::llround(toSeconds(e.start)) == std::llround(start)) return e;
    return std::nullopt;
  }
  // The kinds the store reports changed after everything written so far.
  std::set<std::string> changedKinds() {
    std::set<std::string> kinds;
    auto sub =
        db.subscribe([&](const std::set<std::string>& k) { kinds.insert(k.begin(), k.end()); });
    clock.advance(0.1);
    mainQueue.runReady();
    return kinds;
  }

  test::TempDir dir;
  fs::path root = dir.path() / "calendars";
  FixedClock clock{dateFromSeconds(localAt("2026-10-01T00:00:00Z"))};
  ManualMainQueue mainQueue{clock};
  ManualMainQueue timer{clock};
  NorlStore db{":memory:", mainQueue};
  // Not watched: a change pass must come only when a test asks for one.
  VdirCalendarStore store{root, clock, VdirCalendarStore::Watching::off};
  std::shared_ptr<LocalCalendarProvider> provider =
      LocalCalendarProvider::create("local", store, timer, clock);
};

TEST_F(ProviderTest, APassMirrorsCalendarsAndOccurrences) {
  db.save(Account("g1", AccountKind::google, "me@example.org", "Work", AccountColor::work,
                  AccountStatus::ok, dateFromSeconds(2)));
  provider->sync(db, {});
  const auto cals = calendarsOf("local");
  ASSERT_EQ(cals.size(), 2u);
  const CalendarInfo& work = calendarNamed(cals, "work");
  EXPECT_EQ(work.providerId, "home/work");
  EXPECT_EQ(work.source, CalendarSource::eventkit);
  EXPECT_EQ(work.color, AccountColor::icloud);
  EXPECT_TRUE(work.enabled);

  // Every occurrence is its own event; occurrences of a series differ only after the bar.
  const auto monday = eventTitled("Stand-up", localAt("2026-10-05T07:30:00Z"));
  const auto wednesday = eventTitled("Stand-up", localAt("2026-10-07T07:30:00Z"));
  ASSERT_TRUE(monday && wednesday);
  EXPECT_NE(monday->id, wednesday->id);
  const auto prefix = [](const std::string& id) { return id.substr(0, id.find('|')); };
  EXPECT_EQ(prefix(monday->providerId), prefix(wednesday->providerId));
  EXPECT_EQ(monday->providerId.substr(monday->providerId.find('|') + 1),
            std::to_string(std::llround(localAt("2026-10-05T07:30:00Z"))));
  // Guests without a mail address are left out; the owner's tentative answer is theirs.
  ASSERT_EQ(monday->attendees.size(), 2u);
  EXPECT_EQ(monday->attendees[1].person.email, "me@example.org");
  EXPECT_TRUE(monday->attendees[1].isMe);
  EXPECT_EQ(monday->myResponse, InviteResponse::tentative);
  EXPECT_EQ(monday->organizer->email, "ana@example.com");
  const auto moved = eventTitled("Stand-up (moved)", localAt("2026-10-19T12:00:00Z"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->providerId.substr(moved->providerId.find('|') + 1),
            std::to_string(std::llround(localAt("2026-10-19T07:30:00Z"))));
  const auto review = eventTitled("Monthly review", localAt("2026-10-13T22:00:00Z"));
  ASSERT_TRUE(review);
  EXPECT_EQ(review->joinURL, "https://meet.google.com/abc-defg-hij");
  const auto trip = eventTitled("Trip", localAt("2026-11-19T23:00:00Z"));
  ASSERT_TRUE(trip);
  EXPECT_TRUE(trip->isAllDay);
  // Outside the window (30 days back, 90 ahead): nothing.
  EXPECT_FALSE(eventTitled("Long ago", localAt("2025-01-01T10:00:00Z")));
  for (const auto& e : db.all<Event>()) {
    EXPECT_GE(toSeconds(e.end), localAt("2026-09-01T00:00:00Z"));
    EXPECT_LT(toSeconds(e.start), localAt("2026-12-30T00:00:00Z"));
  }
}

TEST_F(ProviderTest, WithoutAccessAPassChangesNothing) {
  test::TempDir other;
  VdirCalendarStore none(other.path() / "calendars", clock, VdirCalendarStore::Watching::off);
  auto p = LocalCalendarProvider::create("local", none, timer, clock);
  LogCapture log;
  p->sync(db, {});
  EXPECT_TRUE(db.all<CalendarInfo>().empty());
  EXPECT_EQ(log.messages("calendar"),
            std::vector<std::string>{"No calendar access yet; EventKit calendars skipped"});
  EXPECT_TRUE(LocalCalendarBridge::requestAccess(none));
  p->sync(db, {});
  EXPECT_EQ(db.all<CalendarInfo>().size(), 1u);
  Event e("e1", db.all<CalendarInfo>()[0].id, "", "Lunch", clock.now(),
          addSeconds(clock.now(), 3600), false, {}, std::nullopt, false);
  EXPECT_NO_THROW(p->save(e, true, db));
}

TEST_F(ProviderTest, GoogleCopiesAreLeftOutAndGoneCalendarsRemoved) {
  provider->sync(db, {});
  ASSERT_EQ(calendarsOf("local").size(), 2u);
  const std::string personalId = calendarNamed(calendarsOf("local"), "Personal").id;
  ASSERT_FALSE(db.children<Event>(personalId).empty());
  // This computer's copy of a connected Google account: the account folder is titled with the
  // address (other case, spaces around); a calendar titled with it goes too.
  std::ofstream(root / "home/displayname") << " \tAna@Example.COM \n";
  fs::create_directories(root / "other/ana");
  std::ofstream(root / "other/ana/displayname") << "ana@example.com\n";
  fs::create_directories(root / "other/kept");
  db.save(Account("g1", AccountKind::google, "ana@example.com", "Work", AccountColor::work,
                  AccountStatus::ok, dateFromSeconds(2)));
  provider->sync(db, {});
  const auto cals = calendarsOf("local");
  ASSERT_EQ(cals.size(), 1u);
  EXPECT_EQ(cals[0].providerId, "other/kept");
  EXPECT_TRUE(db.children<Event>(personalId).empty());
  EXPECT_FALSE(db.get<CalendarInfo>(personalId));
  EXPECT_TRUE(
      LocalCalendarProvider::isDuplicateOfGoogle("Home", " ana@example.com", {"Ana@example.com"}));
  EXPECT_FALSE(LocalCalendarProvider::isDuplicateOfGoogle("Home", "Personal", {"ana@example.com"}));
}

TEST_F(ProviderTest, SwitchesSurviveRenamesAndColourChanges) {
  provider->sync(db, {});
  CalendarInfo work = calendarNamed(calendarsOf("local"), "work");
  ASSERT_FALSE(eventsOf(work).empty());
  work.enabled = false;
  db.save(work);
  std::ofstream(root / "home/work/displayname") << "Office\n";
  db.update<Account>("local", [](Account& a) { a.color = AccountColor::personal; });
  provider->sync(db, {});
  const CalendarInfo after = *db.get<CalendarInfo>(work.id);
  EXPECT_EQ(after.name, "Office");
  EXPECT_EQ(after.color, AccountColor::personal);
  EXPECT_FALSE(after.enabled);
  EXPECT_TRUE(eventsOf(after).empty());
  EXPECT_EQ(calendarNamed(calendarsOf("local"), "Personal").color, AccountColor::personal);
}

TEST_F(ProviderTest, StoredFieldsSurviveAndUnchangedEventsAreNotSavedAgain) {
  provider->sync(db, {});
  const CalendarInfo personal = calendarNamed(calendarsOf("local"), "Personal");
  auto trip = *eventTitled("Trip", localAt("2026-11-19T23:00:00Z"));
  trip.isHold = true;
  trip.heldBy = Actor::user();
  trip.brief = "Pack";
  db.save(trip);
  Event waiting("w1", personal.id, "", "Proposed", clock.now(), addSeconds(clock.now(), 600), false,
                {}, std::nullopt, false);
  waiting.setPendingApproval(true);
  db.save(waiting);
  Event stale = waiting;
  stale.id = "s1";
  stale.providerId = "home%2Fpersonal/gone|123";
  db.save(stale);
  (void)changedKinds();

  provider->sync(db, {});
  EXPECT_TRUE(db.get<Event>("w1"));
  EXPECT_FALSE(db.get<Event>("s1"));
  const auto kept = *db.get<Event>(trip.id);
  EXPECT_TRUE(kept.isHold);
  EXPECT_EQ(kept.brief, "Pack");
  (void)changedKinds();

  // Nothing changed on disk: a further pass writes nothing.
  provider->sync(db, {});
  EXPECT_TRUE(changedKinds().empty());

  // A changed file changes only its event.
  std::string text;
  {
    std::ifstream in(root / "home/personal/trip.ics");
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  text.replace(text.find("SUMMARY:Trip"), 12, "SUMMARY:Road trip");
  std::ofstream(root / "home/personal/trip.ics", std::ios::trunc) << text;
  provider->sync(db, {});
  EXPECT_EQ(db.get<Event>(trip.id)->title, "Road trip");
  EXPECT_TRUE(db.get<Event>(trip.id)->isHold);
}

// A file another program writes in place keeps its events, and the program's own fields on them,
// while it reads short; only a file that is gone takes them away.
TEST_F(ProviderTest, AHalfWrittenFileKeepsItsEvents) {
  provider->sync(db, {});
  auto trip = *eventTitled("Trip", localAt("2026-11-19T23:00:00Z"));
  trip.brief = "Pack";
  db.save(trip);
  const fs::path file = root / "home/personal/trip.ics";
  std::string whole;
  {
    std::ifstream in(file);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (const std::string& part : {std::string(), whole.substr(0, whole.size() / 2),
                                  whole.substr(0, whole.rfind("END:VCALENDAR"))}) {
    std::ofstream(file, std::ios::trunc) << part;
    provider->sync(db, {});
    ASSERT_TRUE(db.get<Event>(trip.id)) << part.size();
    EXPECT_EQ(db.get<Event>(trip.id)->brief, "Pack");
  }

  fs::remove(file);
  provider->sync(db, {});
  EXPECT_FALSE(db.get<Event>(trip.id));

  // After a restart nothing of the last run stands in for a file that cannot be read: what it
  // held at its last whole reading stays, with the brief, however long it stays so.
  std::ofstream(file, std::ios::trunc) << whole;
  provider->sync(db, {});
  auto back = *eventTitled("Trip", localAt("2026-11-19T23:00:00Z"));
  back.brief = "Pack again";
  db.save(back);
  for (const std::string& part :
       {whole.substr(0, whole.size() / 2), std::string("not a calendar"), std::string()}) {
    SCOPED_TRACE(part.size());
    std::ofstream(file, std::ios::trunc) << part;
    VdirCalendarStore restarted{root, clock, VdirCalendarStore::Watching::off};
    auto again = LocalCalendarProvider::create("local", restarted, timer, clock);
    again->sync(db, {});
    clock.advance(86400);
    again->sync(db, {});
    ASSERT_TRUE(db.get<Event>(back.id));
    EXPECT_EQ(db.get<Event>(back.id)->brief, "Pack again");
  }
  fs::remove(file);
  VdirCalendarStore restarted{root, clock, VdirCalendarStore::Watching::off};
  LocalCalendarProvider::create("local", restarted, timer, clock)->sync(db, {});
  EXPECT_FALSE(db.get<Event>(back.id));
}

// What the store holds of this computer's calendars: each occurrence with its title and times.
std::map<std::string, std::string> occurrencesIn(const NorlStore& db) {
  std::map<std::string, std::string> out;
  for (const auto& e : db.all<Event>())
    out[e.providerId] = e.title + " " + std::to_string(std::llround(toSeconds(e.start))) + "-" +
                        std::to_string(std::llround(toSeconds(e.end)));
  return out;
}

void setModified(const fs::path& file, timespec when) {
  const timespec times[2] = {when, when};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// One run of the program over a store file: its calendar folder read by a new store and provider.
// Files are taken as settled at once (they are all written moments before).
struct Start {
  Start(const fs::path& database, const fs::path& root, const Clock& clock, MainQueue& queue,
        std::chrono::nanoseconds settle = std::chrono::nanoseconds(0))
      : db(database.string(), queue), calendars(root, clock, VdirCalendarStore::Watching::off) {
    if (!db.get<Account>("local"))
      db.save(Account("local", AccountKind::local, "", "On this computer", AccountColor::icloud,
                      AccountStatus::ok, dateFromSeconds(1)));
    calendars.setSettleTime(settle);
    LocalCalendarProvider::create("local", calendars, queue, clock)->sync(db, {});
  }
  NorlStore db;
  VdirCalendarStore calendars;
};

// A start reads only the files that changed, came or went while the program was closed; the
// events of the others are those stored, with the program's own fields on them.
TEST_F(ProviderTest, ARestartReadsOnlyWhatChangedWhileItWasClosed) {
  const fs::path database = dir.path() / "norl.sqlite";
  std::map<std::string, std::string> first;
  std::string tripId;
  {
    Start run(database, root, clock, mainQueue);
    EXPECT_EQ(run.calendars.filesRead(), 8u);
    first = occurrencesIn(run.db);
    auto trip = run.db.all<Event>();
    auto it =
        std::find_if(trip.begin(), trip.end(), [](const Event& e) { return e.title == "Trip"; });
    ASSERT_NE(it, trip.end());
    it->brief = "Pack";
    run.db.save(*it);
    tripId = it->id;
  }
  {
    // Only the file that cannot be read is tried again.
    Start run(database, root, clock, mainQueue);
    EXPECT_EQ(run.calendars.filesRead(), 1u);
    EXPECT_EQ(occurrencesIn(run.db), first);
    EXPECT_EQ(run.db.get<Event>(tripId)->brief, "Pack");
  }

  const fs::path trip = root / "home/personal/trip.ics";
  std::string text = fileContents(trip);
  text.replace(text.find("SUMMARY:Trip"), 12, "SUMMARY:Road trip");
  std::ofstream(trip, std::ios::binary | std::ios::trunc) << text;
  std::ofstream(root / "home/work/lunch.ics", std::ios::binary)
      << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Fixture//EN\r\nBEGIN:VEVENT\r\n"
         "UID:lunch@fixture\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20261015T100000Z\r\n"
         "DURATION:PT1H\r\nSUMMARY:Team lunch\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  fs::remove(root / "home/work/daily-count-utc.ics");
  const auto daily =
      static_cast<size_t>(std::count_if(first.begin(), first.end(), [](const auto& o) {
        return o.first.find("daily-count") != std::string::npos;
      }));
  ASSERT_GT(daily, 0u);
  {
    Start run(database, root, clock, mainQueue);
    EXPECT_EQ(run.calendars.filesRead(), 3u);
    const auto now = occurrencesIn(run.db);
    std::map<std::string, std::string> expected;
    for (const auto& [key, what] : first)
      if (key.find("daily-count") == std::string::npos) expected[key] = what;
    for (const auto& [key, what] : now)
      if (what.rfind("Team lunch", 0) == 0 || what.rfind("Road trip", 0) == 0) expected[key] = what;
    EXPECT_EQ(now, expected);
    EXPECT_EQ(now.size(), first.size() - daily + 1);
    ASSERT_TRUE(run.db.get<Event>(tripId));
    EXPECT_EQ(run.db.get<Event>(tripId)->title, "Road trip");
    EXPECT_EQ(run.db.get<Event>(tripId)->brief, "Pack");

    // The store loses an event of a file that did not change: what the last pass learned of that
    // file no longer holds, so the next start reads it again.
    for (const auto& e : run.db.all<Event>())
      if (e.title == "Monthly review") {
        run.db.remove<Event>(e.id);
        break;
      }
  }
  {
    Start run(database, root, clock, mainQueue);
    EXPECT_EQ(run.calendars.filesRead(), 2u);
    EXPECT_EQ(occurrencesIn(run.db).size(), first.size() - daily + 1);
  }
}

// Another program renames a file, or moves a series into another file: each occurrence stays one
// stored event, with the program's own fields on it.
TEST_F(ProviderTest, AnEventMovedToAnotherFileStaysOneEvent) {
  const fs::path database = dir.path() / "norl.sqlite";
  const fs::path trip = root / "home/personal/trip.ics";
  const fs::path birthday = root / "home/personal/birthday.ics";
  auto idsByKey = [](const NorlStore& db) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& e : db.all<Event>()) out[e.providerId].push_back(e.id);
    return out;
  };
  std::map<std::string, std::vector<std::string>> before;
  std::string tripId;
  {
    Start run(database, root, clock, mainQueue);
    before = idsByKey(run.db);
    const auto all = run.db.all<Event>();
    const auto found =
        std::find_if(all.begin(), all.end(), [](const Event& e) { return e.title == "Trip"; });
    ASSERT_NE(found, all.end());
    Event stored = *found;
    stored.brief = "Pack";
    run.db.save(stored);
    tripId = stored.id;
  }
  // Renamed to a name read before the others, and to one read after them.
  fs::rename(root / "home/work/weekly-berlin.ics", root / "home/work/a-weekly.ics");
  fs::rename(root / "home/work/daily-count-utc.ics", root / "home/work/z-daily.ics");
  // Moved into a file read before its old one.
  std::string into = fileContents(birthday);
  const std::string tripText = fileContents(trip);
  const size_t begin = tripText.find("BEGIN:VEVENT"), end = tripText.find("END:VCALENDAR");
  into.insert(into.rfind("END:VCALENDAR"), tripText.substr(begin, end - begin));
  std::ofstream(birthday, std::ios::binary | std::ios::trunc) << into;
  fs::remove(trip);
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    Start run(database, root, clock, mainQueue);
    EXPECT_EQ(idsByKey(run.db), before);
    ASSERT_TRUE(run.db.get<Event>(tripId));
    EXPECT_EQ(run.db.get<Event>(tripId)->brief, "Pack");
  }

  // Moved as a copy and a removal, with a pass between the two: the copy, unchanged since that
  // pass, keeps the events.
  const fs::path copy = root / "home/work/weekly-copy.ics";
  fs::copy_file(root / "home/work/a-weekly.ics", copy);
  { Start run(database, root, clock, mainQueue); }
  fs::remove(root / "home/work/a-weekly.ics");
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    Start run(database, root, clock, mainQueue);
    // The fixture that cannot be read, and at first the copy: the series of a file gone are read
    // again from the files that hold them.
    EXPECT_EQ(run.calendars.filesRead(), start == 0 ? 2u : 1u);
    EXPECT_EQ(idsByKey(run.db), before);
  }
}

// A conflict copy of a file, with the same event, comes and goes: once it is gone the event is
// the original's again, in the running program and at every later start.
TEST_F(ProviderTest, AFileGoneTakesItsFieldsWithIt) {
  const fs::path database = dir.path() / "norl.sqlite";
  auto file = [](const char* title) {
    return std::string(
               "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Fixture//EN\r\nBEGIN:VEVENT\r\n"
               "UID:team-sync@fixture\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20261013T090000Z\r\n"
               "DURATION:PT30M\r\nSUMMARY:") +
           title + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  const fs::path team = root / "home/work/team.ics", copy = root / "home/work/team (conflict).ics";
  auto titles = [](const NorlStore& db) {
    std::set<std::string> out;
    for (const auto& e : db.all<Event>())
      if (e.providerId.find("team-sync") != std::string::npos) out.insert(e.title);
    return out;
  };
  using Titles = std::set<std::string>;
  std::ofstream(team, std::ios::binary) << file("Team sync");
  store.setSettleTime(std::chrono::nanoseconds(0));
  {
    SCOPED_TRACE("in one run");
    provider->sync(db, {});
    EXPECT_EQ(titles(db), Titles{"Team sync"});
    std::ofstream(copy, std::ios::binary) << file("Team sync (their copy)");
    provider->sync(db, {});
    EXPECT_EQ(titles(db), Titles{"Team sync (their copy)"});
    fs::remove(copy);
    provider->sync(db, {});
    EXPECT_EQ(titles(db), Titles{"Team sync"});
  }
  {
    SCOPED_TRACE("across a restart");
    { Start run(database, root, clock, mainQueue); }
    std::ofstream(copy, std::ios::binary) << file("Team sync (their copy)");
    {
      Start run(database, root, clock, mainQueue);
      EXPECT_EQ(titles(run.db), Titles{"Team sync (their copy)"});
    }
    fs::remove(copy);
    for (int start = 0; start < 2; ++start) {
      Start run(database, root, clock, mainQueue);
      EXPECT_EQ(titles(run.db), Titles{"Team sync"});
    }
  }
}

// Starts on later days list what a first start on that day lists: occurrences that came into the
// window since are read, those that left it go.
TEST_F(ProviderTest, EveryStartFindsWhatAFirstStartFinds) {
  const fs::path database = dir.path() / "norl.sqlite";
  for (const double days : {0.0, 1.0, 8.0, 20.0, 1.0, 100.0}) {
    SCOPED_TRACE(days);
    clock.advance(days * 86400);
    std::map<std::string, std::string> restarted;
    {
      Start run(database, root, clock, mainQueue);
      restarted = occurrencesIn(run.db);
    }
    test::TempDir fresh;
    Start first(fresh.path() / "norl.sqlite", root, clock, mainQueue);
    EXPECT_EQ(restarted, occurrencesIn(first.db));
    EXPECT_FALSE(restarted.empty());
  }
}

// Another program rewrites a file with text of the same length within the same second, or
// replaces it keeping its time: the next start reads the new text.
TEST_F(ProviderTest, AFileRewrittenWithinTheSameSecondIsReadAgain) {
  struct Row {
    const char* name;
    long nanosecondsLater;  // of the rewritten file's time, against the first
    bool replaced;          // written aside and renamed into place
    std::chrono::nanoseconds settle;
  };
  const Row rows[] = {
      {"nanoseconds apart", 1, false, std::chrono::nanoseconds(0)},
      {"replaced, same time", 0, true, std::chrono::nanoseconds(0)},
      // Same time to the nanosecond, rewritten in place at once: only the time of reading tells
      // it may have changed unseen.
      {"same time, in place", 0, false, VdirCalendarStore::kSettleTime},
  };
  const auto text = [](const char* title) {
    return std::string(
               "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Fixture//EN\r\nBEGIN:VEVENT\r\n"
               "UID:same@fixture\r\nDTSTAMP:20260101T000000Z\r\n"
               "DTSTART:20261015T100000Z\r\nDURATION:PT1H\r\nSUMMARY:") +
           title + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  const timespec when{1790000000, 500000000};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir folder;
    const fs::path file = root / "home/work/same.ics";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text("Alpha");
    setModified(file, when);
    { Start first(folder.path() / "norl.sqlite", root, clock, mainQueue, row.settle); }
    const fs::path written = row.replaced ? root / "home/work/.same.tmp" : file;
    std::ofstream(written, std::ios::binary | std::ios::trunc) << text("Omega");
    setModified(written, timespec{when.tv_sec, when.tv_nsec + row.nanosecondsLater});
    if (row.replaced) fs::rename(written, file);
    Start second(folder.path() / "norl.sqlite", root, clock, mainQueue, row.settle);
    std::vector<std::string> titles;
    for (const auto& e : second.db.all<Event>())
      if (e.title == "Alpha" || e.title == "Omega") titles.push_back(e.title);
    EXPECT_EQ(titles, std::vector<std::string>{"Omega"});
  }
}

// A file whose zone changes the clock every minute, or whose rule libical would walk minute by
// minute without end, stores nothing and keeps nothing else from being stored.
TEST_F(ProviderTest, ACostlyFileDoesNotStopThePass) {
  for (const char* f : {"zone-every-minute.ics", "rule-never-matching.ics"})
    fs::copy_file(test::sourceDir() / "tests/providers/localcal/fixtures/cases" / f,
                  root / "home/work" / f);
  provider->sync(db, {});
  EXPECT_TRUE(eventTitled("Stand-up", localAt("2026-10-05T07:30:00Z")));
  EXPECT_TRUE(eventTitled("Trip", localAt("2026-11-19T23:00:00Z")));
  for (const auto& e : db.all<Event>()) {
    EXPECT_NE(e.title, "Every minute a new offset");
    EXPECT_NE(e.title, "Every minute of 30 February");
  }
}

// A file that grows a costly series ahead of the others is read in part: the series it could
// not list keep their events from its last whole reading, pass after pass.
TEST_F(ProviderTest, AFileReadInPartKeepsTheSeriesItCouldNotList) {
  const fs::path file = root / "home/work/shared.ics";
  const std::string weekly =
      "BEGIN:VEVENT\r\nUID:review@fixture\r\nDTSTAMP:20260101T000000Z\r\n"
      "DTSTART:20260907T090000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY\r\n"
      "SUMMARY:Review\r\nEND:VEVENT\r\n";
  const std::string lunch =
      "BEGIN:VEVENT\r\nUID:lunch@fixture\r\nDTSTAMP:20260101T000000Z\r\n"
      "DTSTART:20261015T100000Z\r\nDURATION:PT1H\r\nSUMMARY:Team lunch\r\nEND:VEVENT\r\n";
  const std::string head = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Fixture//EN\r\n";
  std::ofstream(file, std::ios::binary) << head << weekly << lunch << "END:VCALENDAR\r\n";
  provider->sync(db, {});
  ASSERT_TRUE(eventTitled("Review", localAt("2026-10-05T09:00:00Z")));
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      << head
      << "BEGIN:VEVENT\r\nUID:seconds@fixture\r\nDTSTAMP:20260101T000000Z\r\n"
         "DTSTART:20261001T000000Z\r\nDURATION:PT1S\r\nRRULE:FREQ=SECONDLY\r\n"
         "SUMMARY:Every second\r\nEND:VEVENT\r\n"
      << weekly << lunch << "END:VCALENDAR\r\n";
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    clock.advance(3600);
    provider->sync(db, {});
    EXPECT_TRUE(eventTitled("Review", localAt("2026-10-05T09:00:00Z")));
    EXPECT_TRUE(eventTitled("Team lunch", localAt("2026-10-15T10:00:00Z")));
  }
}

TEST_F(ProviderTest, AnICloudAccountTakesOverTheLocalCalendars) {
  provider->sync(db, {});
  const auto before = calendarsOf("local");
  CalendarInfo work = calendarNamed(before, "work");
  work.enabled = false;
  db.save(work);
  db.save(Account("ic1", AccountKind::icloud, "me@icloud.com", "iCloud", AccountColor::personal,
                  AccountStatus::ok, dateFromSeconds(3)));
  auto icloud = LocalCalendarProvider::create("ic1", store, timer, clock);
  icloud->sync(db, {});
  EXPECT_TRUE(calendarsOf("local").empty());
  const auto after = calendarsOf("ic1");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(calendarNamed(after, "work").id, work.id);
  EXPECT_FALSE(calendarNamed(after, "work").enabled);
  EXPECT_EQ(calendarNamed(after, "work").color, AccountColor::personal);
}

TEST_F(ProviderTest, SavesWriteThroughToTheCalendarFiles) {
  provider->sync(db, {});
  const CalendarInfo personal = calendarNamed(calendarsOf("local"), "Personal");
  Event fresh("n1", personal.id, "", "Dentist", dateFromSeconds(localAt("2026-10-08T08:00:00Z")),
              dateFromSeconds(localAt("2026-10-08T09:00:00Z")), false,
              {Attendee{Person("Me", "me@example.org"), InviteResponse::accepted, true}},
              std::nullopt, true);
  const Event saved = provider->save(fresh, true, db);
  EXPECT_EQ(saved.id, "n1");
  EXPECT_TRUE(saved.isHold);
  EXPECT_NE(saved.providerId.find('|'), std::string::npos);
  db.save(saved);
  provider->sync(db, {});
  EXPECT_EQ(db.get<Event>("n1")->title, "Dentist");  // the pass finds it under the same record

  Event withGuest = fresh;
  withGuest.attendees.push_back(
      Attendee{Person("Bo", "bo@example.com"), InviteResponse::needsAction, false});
  try {
    provider->save(withGuest, true, db);
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_STREQ(e.what(), "Open your calendar app to invite guests");
  }

  // One occurrence of a series: only it moves.
  Event wednesday = *eventTitled("Stand-up", localAt("2026-10-07T07:30:00Z"));
  wednesday.start = dateFromSeconds(localAt("2026-10-07T09:00:00Z"));
  wednesday.end = dateFromSeconds(localAt("2026-10-07T09:30:00Z"));
  const Event movedOne = provider->save(wednesday, false, db);
  EXPECT_EQ(movedOne.id, wednesday.id);
  EXPECT_EQ(movedOne.providerId, wednesday.providerId);
  provider->sync(db, {});
  EXPECT_TRUE(eventTitled("Stand-up", localAt("2026-10-07T09:00:00Z")));
  EXPECT_FALSE(eventTitled("Stand-up", localAt("2026-10-07T07:30:00Z")));
  EXPECT_TRUE(eventTitled("Stand-up", localAt("2026-10-12T07:30:00Z")));

  // An event another program deleted meanwhile is not made again: the owner is told.
  Event trip = *eventTitled("Trip", localAt("2026-11-19T23:00:00Z"));
  fs::remove(root / "home/personal/trip.ics");
  const auto filesBefore = std::distance(fs::directory_iterator(root / "home/personal"), {});
  trip.title = "Trip to the coast";
  try {
    provider->save(trip, false, db);
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.what(), LocalCalendarProvider::kDeletedElsewhere);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "home/personal"), {}), filesBefore);
}

// Another program writes its version of the file (aside, then renamed into place) and the owner
// edits the event before the next pass: only the field the owner changed is written, onto the
// file as it is now, and an undo restores only that field.
TEST_F(ProviderTest, AnEditKeepsWhatAnotherProgramWroteSinceThePass) {
  struct Row {
    const char* name;
    fs::path file;
    const char* title;
    double start;
  } rows[] = {
      {"a single event", "home/personal/trip.ics", "Trip", localAt("2026-11-19T23:00:00Z")},
      {"one occurrence of a series", "home/work/weekly-berlin.ics", "Stand-up",
       localAt("2026-10-07T07:30:00Z")},
  };
  provider->sync(db, {});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = root / row.file;
    const Event before = *eventTitled(row.title, row.start);
    // The other program sets a location.
    std::string text = fileContents(file);
    const size_t summary = text.find("SUMMARY:");
    ASSERT_NE(summary, std::string::npos);
    text.insert(summary, "LOCATION:Harbour office\r\n");
    const fs::path aside = file.parent_path() / ".writer.tmp";
    std::ofstream(aside, std::ios::binary) << text;
    fs::rename(aside, file);

    Event renamed = before;
    renamed.title = std::string(row.title) + " (moved up)";
    const Event saved = provider->save(renamed, false, db);
    EXPECT_EQ(saved.location, "Harbour office");
    EXPECT_NE(fileContents(file).find("LOCATION:Harbour office"), std::string::npos);
    db.save(saved);

    // Undo puts the earlier copy back in the store first, then saves it.
    db.save(before);
    const Event undone = provider->save(before, false, db);
    EXPECT_EQ(undone.title, row.title);
    EXPECT_EQ(undone.location, "Harbour office");
    db.save(undone);

    provider->sync(db, {});
    const auto after = eventTitled(row.title, row.start);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->location, "Harbour office");
  }
}

TEST_F(ProviderTest, DeletesAndAnswers) {
  provider->sync(db, {});
  const Event monday = *eventTitled("Stand-up", localAt("2026-10-05T07:30:00Z"));
  provider->remove(monday, db);
  provider->sync(db, {});
  EXPECT_FALSE(eventTitled("Stand-up", localAt("2026-10-05T07:30:00Z")));
  EXPECT_TRUE(eventTitled("Stand-up", localAt("2026-10-07T07:30:00Z")));

  LogCapture log;
  Event gone = monday;
  gone.providerId = "home%2Fwork/nothing|1";
  EXPECT_NO_THROW(provider->remove(gone, db));
  EXPECT_TRUE(log.contains("EventKit event home%2Fwork/nothing|1 already gone"));
  for (auto r : {InviteResponse::accepted, InviteResponse::declined}) {
    try {
      provider->respond(monday, r, db);
      FAIL();
    } catch (const ProviderError& e) {
      EXPECT_STREQ(e.what(), "Open your calendar app to answer");
    }
  }
}

TEST_F(ProviderTest, ABurstOfChangesLeadsToOnePassAfterItsLastChange) {
  provider->scheduleResync();  // before any pass: no store to sync into
  clock.advance(1.5);
  timer.runReady();
  EXPECT_EQ(provider->passes(), 0u);

  provider->sync(db, {});
  ASSERT_EQ(provider->passes(), 1u);
  for (int i = 0; i < 10; ++i) {
    provider->scheduleResync();
    clock.advance(0.05);
  }
  clock.advance(0.9);  // 0.95 s after the last change
  timer.runReady();
  EXPECT_EQ(provider->passes(), 1u);
  clock.advance(0.1);
  timer.runReady();
  EXPECT_EQ(provider->passes(), 2u);
  clock.advance(5);
  timer.runReady();
  EXPECT_EQ(provider->passes(), 2u);
}

// Another program that keeps writing does not hold the calendar stale: the pass comes at most
// a few seconds after the first change of a burst.
TEST_F(ProviderTest, AnEndlessBurstOfChangesStillLeadsToAPass) {
  provider->sync(db, {});
  ASSERT_EQ(provider->passes(), 1u);
  const auto step = std::chrono::duration<double>(0.15);
  double waited = 0;
  while (provider->passes() == 1u && waited < 30) {
    provider->scheduleResync();
    clock.advance(step.count());
    waited += step.count();
    timer.runReady();
  }
  EXPECT_EQ(provider->passes(), 2u);
  EXPECT_LE(waited,
            std::chrono::duration<double>(LocalCalendarProvider::resyncLongestWait).count() +
                step.count());
  // The next burst waits for its own first change.
  provider->scheduleResync();
  clock.advance(0.95);
  timer.runReady();
  EXPECT_EQ(provider->passes(), 2u);
  clock.advance(0.1);
  timer.runReady();
  EXPECT_EQ(provider->passes(), 3u);
}

TEST_F(ProviderTest, TheResyncHoldsTheProviderOnlyWeakly) {
  provider->sync(db, {});
  provider->scheduleResync();
  provider.reset();
  clock.advance(2);
  EXPECT_NO_THROW(timer.runReady());
}

TEST(LocalCalendarIdentityTest, ProviderIdAndGuestAddress) {
  LocalEvent e;
  e.eventIdentifier = "cal/uid";
  e.startDate = dateFromSeconds(-1.5);
  EXPECT_EQ(LocalCalendarProvider::providerId(e), "cal/uid|-1");
  e.startDate.reset();
  EXPECT_EQ(LocalCalendarProvider::providerId(e), "cal/uid|");
  e.eventIdentifier.clear();
  e.calendarItemIdentifier = "item";
  e.occurrenceDate = dateFromSeconds(1700000000.9);
  EXPECT_EQ(LocalCalendarProvider::providerId(e), "item|1700000000");

  EXPECT_EQ(LocalCalendarProvider::email({"MAILTO:Ana%40Example.com", {}, {}, false}),
            "Ana@Example.com");
  EXPECT_EQ(LocalCalendarProvider::email({"https://example.com", {}, {}, false}), std::nullopt);
  EXPECT_EQ(LocalCalendarProvider::email({"mailto:bad%zz", {}, {}, false}), std::nullopt);
}

}  // namespace
}  // namespace norl::localcal

namespace norl::localcal {
namespace {

TEST(LocalCalendarBridgeTest, AFailedAccessRequestIsLoggedAndRefused) {
  test::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";  // the calendars folder cannot be made below a file
  VdirCalendarStore store(dir.path() / "file" / "calendars", SystemClock::shared(),
                          VdirCalendarStore::Watching::off);
  LogCapture log;
  EXPECT_FALSE(LocalCalendarBridge::requestAccess(store));
  ASSERT_EQ(log.messages("calendar").size(), 1u);
  EXPECT_EQ(log.messages("calendar")[0].rfind("Calendar access request failed: ", 0), 0u);
}

}  // namespace
}  // namespace norl::localcal
