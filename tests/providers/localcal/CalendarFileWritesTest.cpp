/*
 * Runs edits, deletes, undos and moves through the provider or the store on copies of fixture
 * files, then compares each file's text before and after. linesOf() cuts a text into logical lines
 * that know their event, a MayChange predicate names the lines a road may touch, and kept() joins
 * the rest for a byte comparison. Calendars sets up a fresh folder, database, store and provider
 * and syncs once, which has to come before any event can be looked up by title. The large table
 * test and the byte-order mark test repeat this under several process locales, the others run
 * once.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <tuple>

#include "core/models/Account.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderError.h"
#include "providers/localcal/LocalCalendarProvider.h"
#include "providers/localcal/VdirCalendarStore.h"
#include "providers/support/Locales.h"
#include "providers/support/TempDir.h"

// Every road that writes a calendar file, over files other programs wrote: what the owner or an
// agent did not change is written back byte for byte.

namespace norl::localcal {
namespace {

namespace fs = std::filesystem;

// Binary, so that CRLF and bare line feeds reach the comparisons as they stand in the file. A file
// that cannot be opened reads as empty text.
std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One logical line of a file, as its physical lines were written, with the event it belongs to.
struct FileLine {
  // Holds the folds and line endings too, so the raw parts of all lines joined together give the
  // text back exactly.
  std::string raw;
  // In upper case however the file wrote it, and without a byte-order mark, so predicates compare
  // against upper-case names alone.
  std::string name;         // property name
  std::string uid;          // of the event it is in (its BEGIN and END lines included)
  bool occurrence = false;  // that event is a changed occurrence (it has a RECURRENCE-ID)
  bool nested = false;      // inside an alarm or other component of the event
};

// Works on ASCII letters by arithmetic, not through toupper(), so the process locale the tests
// switch cannot alter how names compare.
std::string upperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Works in two passes: the first joins folded lines and takes the names, the second gives each
// line its event. Lines outside an event, such as the calendar's header or a time zone, keep an
// empty uid, so a predicate that asks for a UID never excuses a change to them.
std::vector<FileLine> linesOf(const std::string& text) {
  std::vector<FileLine> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    const size_t end = nl == std::string::npos ? text.size() : nl + 1;
    const std::string physical = text.substr(at, end - at);
    at = end;
    // A line that starts with a space or tab continues the one before, so "SUMMARY:Ab\r\n c\r\n"
    // is one entry with both physical lines in raw.
    if (!lines.empty() && (physical[0] == ' ' || physical[0] == '\t')) {
      lines.back().raw += physical;
      continue;
    }
    FileLine line;
    line.raw = physical;
    // Names in any case; a byte-order mark before the first.
    const size_t from = lines.empty() && physical.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    // The mark stays in raw and is only skipped for the name; otherwise the first line's name
    // would be the mark followed by BEGIN.
    line.name = upperAscii(physical.substr(from, physical.find_first_of(";:\r\n") - from));
    lines.push_back(std::move(line));
  }
  // The event of each line.
  size_t begin = 0;
  int depth = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The whole first physical line is compared, not just the name, because BEGIN also opens
    // alarms, time zones and the calendar itself.
    const std::string body = upperAscii(lines[i].raw.substr(0, lines[i].raw.find_first_of("\r\n")));
    if (body == "BEGIN:VEVENT") {
      begin = i;
      depth = 1;
      continue;
    }
    if (depth == 0) continue;
    if (lines[i].name == "BEGIN") ++depth;
    if (lines[i].name == "END") --depth;
    // The lines are filled in only once the event's END brings the depth back to 0, as UID and
    // RECURRENCE-ID may stand anywhere in it. An event with an alarm goes through depths 1, 2, 1,
    // 0.
    if (depth != 0) continue;
    std::string uid;
    bool occurrence = false;
    for (size_t j = begin; j <= i; ++j) {
      if (lines[j].name == "UID" && uid.empty() && !lines[j].nested) uid = lines[j].raw.substr(4);
      occurrence = occurrence || lines[j].name == "RECURRENCE-ID";
    }
    uid = uid.substr(0, uid.find_first_of("\r\n"));
    int inner = 0;
    for (size_t j = begin; j <= i; ++j) {
      // The count goes up before the line is marked and down after it, so an alarm's BEGIN and END
      // both count as nested. For BEGIN:VEVENT, BEGIN:VALARM, ACTION, END:VALARM, END:VEVENT the
      // nested marks are no, yes, yes, yes, no.
      if (j > begin && lines[j].name == "BEGIN") ++inner;
      lines[j].uid = uid;
      lines[j].occurrence = occurrence;
      lines[j].nested = inner > 0;
      if (j < i && lines[j].name == "END" && inner > 0) --inner;
    }
  }
  return lines;
}

using MayChange = std::function<bool(const FileLine&)>;

// The file's lines that may not change, in order, byte for byte.
std::string kept(const std::string& text, const MayChange& mayChange) {
  // Used on the text before and after a road, this catches a line lost, altered, moved or added,
  // unless the predicate excuses it. With a predicate that is false for every line it gives the
  // whole text.
  std::string out;
  for (const auto& line : linesOf(text))
    if (!mayChange(line)) out += line.raw;
  return out;
}

// The lines of these properties of the event with this UID (not of its alarms).
MayChange fieldsOf(std::string uid, std::set<std::string> names, bool occurrences = false) {
  // With occurrences left false, a series' changed occurrences do not match although they share
  // its UID; with true, they alone do.
  return [uid = std::move(uid), names = std::move(names), occurrences](const FileLine& l) {
    return l.uid == uid && !l.nested && l.occurrence == occurrences && names.count(l.name) > 0;
  };
}
// The fields a save may rewrite on the event it changes, besides the ones edited.
const std::set<std::string> kStamps = {"DTSTAMP", "LAST-MODIFIED", "SEQUENCE"};

// How often each field an event holds once stands in each event (its alarms aside), by UID,
// changed occurrence or not, and name.
std::map<std::tuple<std::string, bool, std::string>, int> singleFields(const std::string& text) {
  // Fields such as ATTENDEE, CATEGORIES or EXDATE are left out, since an event may rightly hold
  // several of them.
  static const std::set<std::string> single = {
      "SUMMARY", "LOCATION",      "DESCRIPTION", "DTSTART", "DTEND",  "DURATION",
      "DTSTAMP", "LAST-MODIFIED", "SEQUENCE",    "STATUS",  "TRANSP", "CREATED"};
  std::map<std::tuple<std::string, bool, std::string>, int> out;
  for (const auto& line : linesOf(text))
    if (!line.uid.empty() && !line.nested && single.count(line.name))
      ++out[{line.uid, line.occurrence, line.name}];
  return out;
}
std::set<std::string> with(std::set<std::string> names) {
  names.insert(kStamps.begin(), kStamps.end());
  return names;
}

// UIDs as the fixture files hold them. They must match exactly: a mistyped one makes its predicate
// match nothing, and the road's own intended change then fails the comparison.
constexpr std::string_view kSprint = "20260915T081500Z-1188-sprint@team.example.com";
constexpr std::string_view kReformation = "20261031_7qg5mtc1c6mrli0qt9u0l1e1ak@holiday.example.com";
constexpr std::string_view kSeries = "6b1c0a7e5c2f4e1d9a3b8c7d6e5f4a3b2c1d0e9f";

// A calendar folder holding the files, mirrored into a store by a first pass.
struct Calendars {
  // The members below are already built when this body runs, so the store is made over a folder
  // that is still empty and learns of the files in the sync at the end. The zone is set before
  // that sync, because the expected local times are Berlin's.
  Calendars() {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    fs::create_directories(root / "home/work");
    // Stays empty, as the calendar the move tests move their events to.
    fs::create_directories(root / "home/personal");
    for (const auto& entry :
         fs::directory_iterator(test::sourceDir() / "tests/providers/localcal/fixtures/kept"))
      fs::copy_file(entry.path(), root / "home/work" / entry.path().filename());
    // The account carries the same id, "local", that the provider is created with.
    db.save(Account("local", AccountKind::local, "", "On this computer", AccountColor::icloud,
                    AccountStatus::ok, dateFromSeconds(1)));
    provider->sync(db, {});
  }
  ~Calendars() {
    unsetenv("TZ");
    tzset();
  }

  // Occurrences of a series share a title, so the earliest start wins. A title not found fails the
  // test but does not end it: the caller goes on with an empty event.
  Event titled(const std::string& title) const {
    std::optional<Event> found;
    for (const auto& e : db.all<Event>())
      if (e.title == title && (!found || e.start < found->start)) found = e;
    if (!found) ADD_FAILURE() << "no event " << title;
    return found.value_or(Event{});
  }
  Event titledOn(const std::string& title, double start) const {
    // Compares whole seconds, so a rounding difference in the floating-point time cannot hide the
    // occurrence.
    for (const auto& e : db.all<Event>())
      if (e.title == title && std::llround(toSeconds(e.start)) == std::llround(start)) return e;
    ADD_FAILURE() << "no event " << title << " at " << start;
    return Event{};
  }
  static double at(const char* iso) {
    std::tm tm{};
    // timegm() reads the fields as UTC whatever TZ says; mktime() would take them as Berlin time
    // and be off by an hour or two.
    strptime(iso, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return static_cast<double>(timegm(&tm));
  }

  // The order of these members matters: each is built from ones above it, and they are destroyed
  // from the last up, so the folder outlives the store and provider that work in it.
  test::TempDir dir;
  fs::path root = dir.path() / "calendars";
  FixedClock clock{dateFromSeconds(at("2026-10-01T00:00:00Z"))};
  ManualMainQueue mainQueue{clock};
  ManualMainQueue timer{clock};
  NorlStore db{":memory:", mainQueue};
  VdirCalendarStore store{root, clock, VdirCalendarStore::Watching::off};
  std::shared_ptr<LocalCalendarProvider> provider =
      LocalCalendarProvider::create("local", store, timer, clock);
};

// The window's edit of one event's title (an approval saves the same way).
std::function<void(Calendars&)> rename(std::string from, std::string to) {
  // The names are captured by value because the table runs the function long after rename() has
  // returned. What the provider's save gives back goes into the database, as in the other roads.
  return [from, to](Calendars& t) {
    Event e = t.titled(from);
    e.title = to;
    t.db.save(t.provider->save(e, false, t.db));
  };
}

// A new object for each TEST_F, so each starts from untouched copies. It needs a suite name other
// than CalendarFileWritesTest, as GoogleTest does not allow TEST and TEST_F in one suite.
class CalendarFileWritesFixture : public ::testing::Test, public Calendars {};

// Each road, on a file of the shape another program writes: the lines it may change are those of
// the fields changed on the one event changed (with that event's stamps); every other line stays.
TEST(CalendarFileWritesTest, EveryRoadKeepsTheLinesItDidNotChange) {
  // A plain function pointer, which the road lambdas below can capture by value.
  auto at = &Calendars::at;
  struct Row {
    const char* name;
    const char* file;
    std::function<void(Calendars&)> road;
    MayChange mayChange;
    std::vector<std::string> written;  // lines the file holds afterwards
  };
  const std::string sprint(kSprint), reformation(kReformation), series(kSeries);
  const Row rows[] = {
      {"the window's edit renames one event of a team calendar's export",
       "team-export.ics",
       rename("Sprint planning", "Sprint planning, room 2"),
       fieldsOf(sprint, with({"SUMMARY"})),
       {"SUMMARY:Sprint planning\\, room 2\r\n", "DESCRIPTION:\r\n", "LOCATION:\r\n",
        "SUBCALENDAR-ID:3f2a9c1e-52d4-4c1b-9a0e-7b1de2f4c001\r\n", "SEQUENCE:1\r\n"}},
      {"an agent's save fills an empty DESCRIPTION",
       "team-export.ics",
       [](auto& t) {
         // change() is given the fields as they were before the edit along with the edited event,
         // where save() in the other roads gets the event alone.
         const Event before = t.titled("Sprint planning");
         Event e = before;
         e.notes = "Agenda in the planning doc";
         t.db.save(t.provider->change(e, EventFields::of(before), t.db));
       },
       fieldsOf(sprint, with({"DESCRIPTION"})),
       {"DESCRIPTION:Agenda in the planning doc\r\n", "LOCATION:\r\n"}},
      {"an undo puts the title back",
       "team-export.ics",
       [](auto& t) {
         // Two saves reach the file, so SEQUENCE ends at 2 where the single rename above ends at
         // 1. SUMMARY is not among the lines that may change: the title has to come back byte for
         // byte, not just with the same meaning.
         const Event before = t.titled("Sprint planning");
         Event e = before;
         e.title = "Planning";
         t.db.save(t.provider->save(e, false, t.db));
         t.db.save(before);
         t.db.save(t.provider->save(before, false, t.db));
       },
       fieldsOf(sprint, kStamps),
       {"SUMMARY:Sprint planning\r\n", "SEQUENCE:2\r\n"}},
      {"a delete takes one holiday's lines and no other",
       "holidays.ics",
       [](auto& t) { t.provider->remove(t.titled("Reformation Day (regional holiday)"), t.db); },
       [reformation](const FileLine& l) { return l.uid == reformation; },
       {"SUMMARY:Christmas Day\n"}},
      {"a rename in a file with bare line feeds writes bare line feeds",
       "holidays.ics",
       rename("Christmas Day", "Christmas"),
       fieldsOf("20261225_60o30dr46oo30c1g60o30dr4ck@holiday.example.com", with({"SUMMARY"})),
       {"SUMMARY:Christmas\n", "SEQUENCE:1\n"}},
      {"moving an event keeps its alarms",
       "korganizer-alarms.ics",
       [](auto& t) {
         // Start and end move together, so the length stays. The expected 093000 is one hour after
         // the old 08:30 in Berlin.
         Event e = t.titled("Dentist");
         e.start = addSeconds(e.start, 3600);
         e.end = addSeconds(e.end, 3600);
         t.db.save(t.provider->save(e, false, t.db));
       },
       fieldsOf("0c6a4f0e-7e59-4c4e-9a6d-4f1d1f0c2b11", with({"DTSTART", "DTEND"})),
       {"DTSTART;TZID=Europe/Berlin:20261015T093000\n", "X-KDE-KCALCORE-ENABLED:FALSE\n",
        "DESCRIPTION:\n"}},
      {"a rename keeps empty RRULE and CATEGORIES lines",
       "export-empty-rule.ics",
       rename("Budget review", "Budget review (Q4)"),
       [](const FileLine& l) {
         // Matches the UID by its beginning, since rfind() from position 0 can only find the text
         // at the very start; fieldsOf() would need the whole UID.
         return l.uid.rfind("040000008200E000", 0) == 0 && !l.nested &&
                with({"SUMMARY"}).count(l.name) > 0;
       },
       {"RRULE:\r\n", "CATEGORIES:\r\n", "SUMMARY:Budget review (Q4)\r\n"}},
      {"a rename keeps a rule and a guest libical cannot read",
       "weekly-named-rule.ics",
       rename("Lunch walk", "Lunch walk (long)"),
       fieldsOf("weekly-named@fixture", with({"SUMMARY"})),
       {"RRULE:FREQ=WEEKLY;BYDAY=TU;X-NAME=foo\r\n",
        "ATTENDEE;CN=Bob;X-FOO:mailto:bob@example.com\r\n"}},
      {"editing one occurrence adds its own event and leaves the series",
       "evolution-series.ics",
       [at](auto& t) {
         // 07:15 UTC is 09:15 in Berlin, still on summer time on 12 October. Picked by start, as
         // titled() would give the earliest occurrence. The predicate excuses only the
         // occurrence's own lines, so even the stamps of the series must stay.
         Event e = t.titledOn("Team sync", at("2026-10-12T07:15:00Z"));
         e.title = "Team sync (with design)";
         t.db.save(t.provider->save(e, false, t.db));
       },
       [series](const FileLine& l) { return l.uid == series && l.occurrence; },
       {"SUMMARY:Team sync (with design)\r\n", "X-EVOLUTION-CALDAV-ETAG:\"8f4e-61a2b3c4\"\r\n"}},
      {"deleting one occurrence adds one EXDATE line",
       "evolution-series.ics",
       [at](auto& t) {
         // 07:15 UTC is the 091500 of the expected EXDATE line. The stamps are not excused here:
         // the delete may add its EXDATE and touch nothing else in the series.
         t.provider->remove(t.titledOn("Team sync", at("2026-10-19T07:15:00Z")), t.db);
       },
       fieldsOf(series, {"EXDATE"}),
       {"EXDATE;TZID=/freeassociation.sourceforge.net/Europe/Berlin:20261019T091500\r\n"}},
      {"setting a place on Google's export replaces its empty LOCATION line",
       "google-export.ics",
       [](auto& t) {
         // An empty LOCATION line left beside the new one would pass the line comparison, as
         // LOCATION may change; the count of single fields in the loop below is what catches it.
         Event e = t.titled("Design review");
         e.location = "Norl room";
         t.db.save(t.provider->save(e, false, t.db));
       },
       fieldsOf("3k9v1q2r7m0c4e8t6b5n1p2s3d@google.com", with({"LOCATION"})),
       {"LOCATION:Norl room\r\n", "DESCRIPTION:\r\n"}},
      {"an untitled event of Google's export gets its title, notes and place once each",
       "google-export.ics",
       [](auto& t) {
         // Three fields are filled in one change, and the count below checks that none of them
         // ends up in the event twice.
         const Event before = t.titled("(No title)");
         Event e = before;
         e.title = "Budget sync";
         e.notes = "Numbers for Q4";
         e.location = "Room 3";
         t.db.save(t.provider->change(e, EventFields::of(before), t.db));
       },
       fieldsOf("0f4h6j8k2l1m3n5p7q9r0s2t4u@google.com",
                with({"SUMMARY", "DESCRIPTION", "LOCATION"})),
       {"SUMMARY:Budget sync\r\n", "DESCRIPTION:Numbers for Q4\r\n", "LOCATION:Room 3\r\n"}},
      {"a rename in a file that starts with a byte-order mark keeps the mark",
       "bom-export.ics",
       rename("Standup (exported)", "Standup"),
       fieldsOf("bom-standup@contoso.example", with({"SUMMARY"})),
       {"\xEF\xBB\xBF"
        "BEGIN:VCALENDAR\r\n",
        "SUMMARY:Standup\r\n", "X-CONTOSO-ROOM:4.12\r\n"}},
      {"a delete in a file that starts with a byte-order mark keeps the mark",
       "bom-export.ics",
       [](auto& t) { t.provider->remove(t.titled("Team lunch (exported)"), t.db); },
       [](const FileLine& l) { return l.uid == "bom-lunch@contoso.example"; },
       {"\xEF\xBB\xBF"
        "BEGIN:VCALENDAR\r\n"}},
      {"a rename in a file written in lower case",
       "lower-case.ics",
       rename("Piano lesson", "Piano lesson (moved room)"),
       fieldsOf("lower-case-single@tools.example", with({"SUMMARY"})),
       {"SUMMARY:Piano lesson (moved room)\r\n", "description:Bring the Czerny book\r\n",
        "rrule:freq=daily;count=5\r\n"}},
      {"an answer to an invitation writes nothing",
       "team-export.ics",
       [](auto& t) {
         // The predicate of this row excuses no line, so the refused answer must leave the file
         // identical down to the last byte.
         EXPECT_THROW(
             t.provider->respond(t.titled("Sprint planning"), InviteResponse::accepted, t.db),
             ProviderError);
       },
       [](const FileLine&) { return false; },
       {}},
  };
  // Turkish pairs i with a dotted capital, so code that changes case by the locale can fail to
  // recognise names such as DESCRIPTION or LOCATION.
  ASSERT_TRUE(test::makeTurkishLocale());
  for (const char* locale : test::testLocales())
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(locale) + ": " + row.name);
      // Stands before the calendars so that their first sync, too, reads the files under this
      // locale.
      test::ProcessLocale in(locale);
      ASSERT_TRUE(in.ok());
      // Made anew for each row and locale, so no road sees what an earlier one wrote.
      Calendars t;
      const fs::path file = t.root / "home/work" / row.file;
      // Read after the first sync, so the comparison covers what the road itself writes.
      const std::string before = contents(file);
      row.road(t);
      const std::string after = contents(file);
      EXPECT_EQ(kept(after, row.mayChange), kept(before, row.mayChange));
      // libical records what it cannot parse as X-LIC-ERROR properties; an equal count shows that
      // none of them got into the written file.
      EXPECT_EQ(count(after, "X-LIC-"), count(before, "X-LIC-"));
      // A field an event holds once stands once where it was changed.
      const auto fieldsBefore = singleFields(before);
      for (const auto& [field, n] : singleFields(after)) {
        const auto was = fieldsBefore.find(field);
        // A field that was absent or stood once may stand once. One that another program had
        // already written twice may stay at two but not grow to three.
        EXPECT_LE(n, std::max(1, was == fieldsBefore.end() ? 0 : was->second))
            << std::get<0>(field) << " " << std::get<2>(field);
      }
      // Long lines may be written folded, so the folds are undone before the search. A line feed
      // with more text after it inside one logical line is a fold: it goes, with the CR before it
      // and the space after it. "SUMMARY:Ab\r\n c\r\n" becomes "SUMMARY:Abc\r\n", its last line
      // ending kept, which is how an expected "LOCATION:\r\n" asks for an empty value.
      std::string unfolded;
      for (const auto& line : linesOf(after))
        for (size_t at = 0; at < line.raw.size(); ++at)
          if (line.raw[at] == '\n' && at + 1 < line.raw.size()) {
            if (!unfolded.empty() && unfolded.back() == '\r') unfolded.pop_back();
            ++at;  // the fold's space
          } else {
            unfolded += line.raw[at];
          }
      for (const auto& line : row.written)
        EXPECT_NE(unfolded.find(line), std::string::npos) << line;
    }
}

// An occurrence's own event is written from the lines of the series it came from: the other
// programs' lines go with it, the series' rule does not.
TEST_F(CalendarFileWritesFixture, AnOccurrenceTakesTheSeriesLinesButNotItsRule) {
  Event e = titledOn("Team sync", at("2026-10-12T07:15:00Z"));
  e.title = "Team sync (with design)";
  db.save(provider->save(e, false, db));
  // Gathers the lines of the new event alone, so that the RRULE still standing in the series does
  // not count in the checks below.
  std::string occurrence;
  for (const auto& line : linesOf(contents(root / "home/work/evolution-series.ics")))
    if (line.occurrence) occurrence += line.raw;
  EXPECT_NE(occurrence.find("RECURRENCE-ID;TZID=/freeassociation.sourceforge.net/Europe/Berlin:"),
            std::string::npos);
  EXPECT_NE(occurrence.find("CATEGORIES:\r\n"), std::string::npos);
  EXPECT_NE(occurrence.find("X-EVOLUTION-ALARM-UID:"), std::string::npos);
  EXPECT_EQ(occurrence.find("RRULE"), std::string::npos);
  // Reads the written file back: the edited occurrence must keep its id rather than turn up as a
  // new event, and the one a week later must still have the series' title.
  provider->sync(db, {});
  EXPECT_EQ(titledOn("Team sync (with design)", at("2026-10-12T07:15:00Z")).id, e.id);
  EXPECT_EQ(titledOn("Team sync", at("2026-10-19T07:15:00Z")).title, "Team sync");
}

// An event moved to another calendar with nothing else changed is its old file, byte for byte.
TEST_F(CalendarFileWritesFixture, AMovedEventIsItsFileAsItWas) {
  const std::string before = contents(root / "home/work/korganizer-alarms.ics");
  LocalEvent dentist = *store.event(
      VdirCalendarStore::eventIdentifier("home/work", "0c6a4f0e-7e59-4c4e-9a6d-4f1d1f0c2b11"));
  dentist.calendarIdentifier = "home/personal";
  // The identifier is made from the calendar's folder and the UID, so the new file is looked up by
  // the one save() returns, not by the old one.
  const LocalEvent moved = store.save(dentist);
  EXPECT_FALSE(fs::exists(root / "home/work/korganizer-alarms.ics"));
  const auto file = store.eventFile(moved.eventIdentifier);
  ASSERT_TRUE(file);
  EXPECT_EQ(contents(*file), before);
}

// A file that starts with a byte-order mark, as .NET and PowerShell write them: its event moves to
// another calendar with the mark, and the file it leaves keeps the mark and its other lines.
TEST(CalendarFileWritesTest, AnEventMovedOutOfAFileWithAByteOrderMarkKeepsIt) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  ASSERT_TRUE(test::makeTurkishLocale());
  // Unlike the test above, the file left behind still holds another event, so both files are
  // checked.
  for (const char* locale : test::testLocales()) {
    SCOPED_TRACE(locale);
    test::ProcessLocale in(locale);
    Calendars t;
    const fs::path file = t.root / "home/work/bom-export.ics";
    const std::string before = contents(file);
    const auto standup = t.store.event(
        VdirCalendarStore::eventIdentifier("home/work", "bom-standup@contoso.example"));
    ASSERT_TRUE(standup);
    LocalEvent change = *standup;
    change.calendarIdentifier = "home/personal";
    const LocalEvent moved = t.store.save(change);
    const auto there = t.store.eventFile(moved.eventIdentifier);
    ASSERT_TRUE(there);
    const std::string movedText = contents(*there), left = contents(file);
    EXPECT_TRUE(movedText.starts_with(kMark));
    EXPECT_NE(movedText.find("X-CONTOSO-ROOM:4.12\r\n"), std::string::npos);
    // Excuses every line of the moved event, its alarms included. The mark belongs to the raw text
    // of the first line, which has no event, so the comparison below also proves that it stayed.
    const MayChange standupLines = [](const FileLine& l) {
      return l.uid == "bom-standup@contoso.example";
    };
    EXPECT_EQ(kept(left, standupLines), kept(before, standupLines));
    // A plain text search, which finds a leftover of the event even where linesOf() would not
    // assign it to one.
    EXPECT_EQ(left.find("bom-standup"), std::string::npos);
  }
}

}  // namespace
}  // namespace norl::localcal
