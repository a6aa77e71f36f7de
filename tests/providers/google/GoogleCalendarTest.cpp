/*
 * Drives the Google calendar provider through discovery, event sync, mapping and writes, against a
 * fake Google that answers over HTTP and a store held in memory. CalendarBed ties the clock,
 * store, fake and provider together, and CalendarChangeBed adds an invitation for the tests that
 * answer, save or delete. A test usually puts events in the fake, runs a provider call, then
 * checks both the store and the requests the fake recorded. A sync writes its new token to the
 * stored calendar, so a later pass starts from the calendar read back from the store, not from the
 * copy made before.
 */
#include "providers/google/GoogleCalendarProvider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/models/CalendarInfo.h"
#include "core/store/NorlStore.h"
#include "core/util/MainQueue.h"
#include "providers/google/GoogleSessions.h"
#include "providers/google/support/FakeCalendar.h"
#include "providers/google/support/SystemZone.h"

namespace norl::google {
namespace {

using nlohmann::json;
using testing::FakeCalendar;
using testing::FakeResponse;
using testing::SystemZone;
using Strings = std::vector<std::string>;

// One account, one store and one fake Google per test. The clock stands still unless a test moves
// it, so windows and stored times can be compared as exact text.
struct CalendarBed {
  FixedClock clock{dateFromSeconds(1'800'000'000)};  // 2027-01-15T08:00:00Z
  ManualMainQueue queue{clock};
  NorlStore store{":memory:", queue};
  FakeCalendar google;
  // Members are built in the order they are declared, so the fake must stand above the provider,
  // which asks for its base address. The waiting function writes to backoffs, declared further
  // down; that works because it is first needed when a request is retried, long after
  // construction. It holds this, so the bed has to stay where it was built.
  GoogleCalendarProvider provider{
      "acct",
      std::make_shared<const GoogleAPI>(
          std::make_shared<HttpSession>(), std::make_shared<StaticAccessToken>("tok"), nullptr,
          Log::calendar, [this](double seconds, std::stop_token) { backoffs.push_back(seconds); }),
      google.base(), clock};
  std::vector<double> backoffs;  // the client's waits before trying a read again; none is slept

  CalendarBed() {
    // Discovery takes a calendar's colour from the account, so the account has to be stored before
    // any calendar is discovered.
    store.save(Account("acct", AccountKind::google, "me@example.org", "Work",
                       AccountColor::personal, AccountStatus::ok, clock.now()));
  }
  // A calendar as discovery would have made it.
  CalendarInfo calendar(const std::string& providerId, bool enabled = true) {
    // Added to the list rather than replacing it: discovery deletes Google calendars that are no
    // longer listed, so a second call here must leave the first calendar in Google's answer.
    google.calendars.push_back(
        json{{"id", providerId}, {"summary", providerId}, {"primary", true}});
    for (const auto& c : provider.discoverCalendars(store))
      if (c.providerId == providerId) {
        // Discovery picks the enabled flag itself for a new calendar and would turn this primary
        // one on. Saving the wanted value makes it stick, since later discoveries, including the
        // one each sync starts with, keep the stored choice.
        CalendarInfo copy = c;
        copy.enabled = enabled;
        store.save(copy);
        return copy;
      }
    throw std::runtime_error("not discovered");
  }
  std::vector<Event> events(const CalendarInfo& c) { return store.children<Event>(c.id); }
  // Sorted, so that expectations do not hang on the order the store returns. The sort goes by
  // character code, which puts capitals first: "Lunch" comes before "a".
  Strings titles(const CalendarInfo& c) {
    Strings out;
    for (const auto& e : events(c)) out.push_back(e.title);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A Google event in the least form the provider accepts as timed. The default hour is a day after
// the bed's clock, inside the window a complete read asks for.
json timed(const std::string& id, const std::string& title,
           const std::string& start = "2027-01-16T10:00:00Z",
           const std::string& end = "2027-01-16T11:00:00Z") {
  return json{{"id", id},
              {"status", "confirmed"},
              {"summary", title},
              {"start", {{"dateTime", start}}},
              {"end", {{"dateTime", end}}}};
}

// Gives the message of the ProviderError that f throws, or a fixed text when it throws nothing, so
// a missing failure shows up as a plain mismatch. Other exceptions pass through and fail the test.
std::string calendarFailure(const std::function<void()>& f) {
  try {
    f();
  } catch (const ProviderError& e) {
    return e.message();
  }
  return "no ProviderError";
}

// ---- Discovery ----

TEST(GoogleCalendarTest, DiscoveryNamesEnablesAndKeepsTheOwnersChoice) {
  CalendarBed bed;
  // Four calendars at two a page need two reads of the list, the two GET lines expected below. The
  // deleted calendar still takes up a place on the second page, though it is not returned.
  bed.google.listPageSize = 2;
  bed.google.calendars = {
      json{{"id", "me@example.org"},
           {"summary", "Me"},
           {"summaryOverride", "Mine"},
           {"primary", true}},
      json{{"id", "team@group"}, {"summary", "Team"}, {"accessRole", "owner"}},
      json{{"id", "holidays@group"}, {"accessRole", "reader"}},
      json{{"id", "old@group"}, {"summary", "Old"}, {"deleted", true}},
  };
  const auto first = bed.provider.discoverCalendars(bed.store);
  EXPECT_EQ(bed.google.callLines(),
            (Strings{"GET /users/me/calendarList", "GET /users/me/calendarList"}));
  ASSERT_EQ(first.size(), 3u);
  // The owner's own name for a calendar wins over its summary, and a calendar with neither is
  // named by its id, as the holidays one is.
  EXPECT_EQ(first[0].name, "Mine");
  EXPECT_TRUE(first[0].enabled);
  EXPECT_EQ(first[1].name, "Team");
  EXPECT_TRUE(first[1].enabled);
  EXPECT_EQ(first[2].name, "holidays@group");
  // A new calendar starts enabled when it is the primary one or the owner's own. One that can only
  // be read starts disabled, and the owner has to turn it on.
  EXPECT_FALSE(first[2].enabled);
  EXPECT_EQ(first[2].color, AccountColor::personal);
  EXPECT_EQ(first[2].source, CalendarSource::google);

  // The owner turns the team calendar off; it is renamed at Google and the account recoloured.
  CalendarInfo team = first[1];
  team.enabled = false;
  bed.store.save(team);
  (void)bed.store.update<Account>("acct", [](Account& a) { a.color = AccountColor::work; });
  bed.google.calendars[1]["summary"] = "Team (new)";
  const auto second = bed.provider.discoverCalendars(bed.store);
  // The row is matched by Google's id and keeps its local id, which the events hang on. Name and
  // colour follow Google and the account, while the enabled flag stays as the owner left it.
  EXPECT_EQ(second[1].id, team.id);
  EXPECT_FALSE(second[1].enabled);
  EXPECT_EQ(second[1].name, "Team (new)");
  EXPECT_EQ(second[1].color, AccountColor::work);
}

TEST(GoogleCalendarTest, CalendarsNoLongerListedGoWithTheirEventsOthersStay) {
  CalendarBed bed;
  const CalendarInfo gone = bed.calendar("gone@group");
  Event e("e1", gone.id, "g1", "Standup", bed.clock.now(), bed.clock.now(), false, {}, std::nullopt,
          false);
  bed.store.save(e);
  // Belongs to the same account but comes from another source. Google's list says nothing about
  // such a calendar, so its absence there must not delete it or its events.
  CalendarInfo local("loc", "acct", "x", "On this computer", AccountColor::work, true,
                     CalendarSource::eventkit);
  bed.store.save(local);
  bed.store.save(Event("e2", "loc", "l1", "Dentist", bed.clock.now(), bed.clock.now(), false, {},
                       std::nullopt, false));

  // An empty list is a valid answer, not a failed read: the Google calendar goes, and its event
  // goes with it.
  bed.google.calendars.clear();
  EXPECT_TRUE(bed.provider.discoverCalendars(bed.store).empty());
  EXPECT_FALSE(bed.store.get<CalendarInfo>(gone.id));
  EXPECT_FALSE(bed.store.get<Event>("e1"));
  EXPECT_TRUE(bed.store.get<CalendarInfo>("loc"));
  EXPECT_TRUE(bed.store.get<Event>("e2"));
}

// ---- Event sync ----

TEST(GoogleCalendarTest, FirstReadIsWindowedThenTheSyncTokenIsFollowed) {
  CalendarBed bed;
  // Three events at two a page make the read take two requests. The request still asks for 250, as
  // the smaller page is the fake's choice.
  bed.google.eventPageSize = 2;
  for (int i = 1; i <= 3; ++i)
    bed.google.put("me@example.org",
                   timed("g" + std::to_string(i), "Meeting " + std::to_string(i)));
  const CalendarInfo cal = bed.calendar("me@example.org");
  // calendar() has already asked for the calendar list. Clearing the record makes index 0 below
  // the first event page.
  bed.google.clearCalls();

  bed.provider.syncEvents(cal, bed.store);
  auto requests = bed.google.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].rawPath, "/calendar/v3/calendars/me%40example.org/events");
  // The window runs from 30 days before the clock to 90 days after: from 15 January 2027 that is
  // 16 December 2026 to 15 April 2027, at the clock's own hour. The calendar id goes into the path
  // with its @ escaped as %40.
  EXPECT_EQ(requests[0].query,
            "singleEvents=true&maxResults=250&timeMin=2026-12-16T08:00:00Z&"
            "timeMax=2027-04-15T08:00:00Z");
  EXPECT_EQ(requests[1].param("pageToken"), "o2");
  EXPECT_EQ(bed.titles(cal), (Strings{"Meeting 1", "Meeting 2", "Meeting 3"}));
  const std::string token = bed.google.currentToken();
  // The token comes with the last page and is written to the stored calendar. The cal variable
  // here still holds the copy from before the read, without a token.
  EXPECT_EQ(bed.store.get<CalendarInfo>(cal.id)->syncToken, token);
  // The time of the last complete read is kept as text in seconds, with a decimal part even for a
  // whole number. Later passes measure from it whether the next complete read is due.
  EXPECT_EQ(bed.store.value(GoogleCalendarProvider::fullReadKey(cal.id)), "1800000000.0");

  // Changes since: one renamed, one cancelled, one cancelled that was never stored.
  bed.google.eventPageSize = 250;
  bed.google.put("me@example.org", timed("g1", "Meeting 1 (moved)"));
  bed.google.cancel("me@example.org", "g2");
  // An incremental read reports cancellations whether or not the event was ever stored here, so
  // deleting an unknown event must be harmless.
  bed.google.cancel("me@example.org", "never-seen");
  bed.google.clearCalls();
  bed.clock.advance(86400);  // exactly a day after the complete read: the token still serves
  bed.provider.syncEvents(*bed.store.get<CalendarInfo>(cal.id), bed.store);
  requests = bed.google.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // A read by sync token carries no timeMin or timeMax: the token stands for the query it came
  // from, and Google does not take the two together.
  EXPECT_EQ(requests[0].query, "singleEvents=true&maxResults=250&syncToken=" + token);
  EXPECT_EQ(bed.titles(cal), (Strings{"Meeting 1 (moved)", "Meeting 3"}));

  // A second later the complete read is due again.
  bed.clock.advance(1);
  bed.google.clearCalls();
  bed.provider.syncEvents(*bed.store.get<CalendarInfo>(cal.id), bed.store);
  // The limit itself still counts as fresh: 86400 seconds after the complete read the token is
  // used, and at 86401 the window is asked for again.
  EXPECT_TRUE(bed.google.server.requests()[0].param("timeMin"));
}

// Google sends "nextPageToken": "" on the last page of some lists: the calendar list and the
// event reads (complete and by sync token) end there.
TEST(GoogleCalendarTest, AnEmptyPageTokenEndsTheList) {
  CalendarBed bed;
  // An empty token must count as none. Sent back as a page token, it would ask for the first page
  // again and the loop would not end.
  bed.google.emptyLastPageToken = true;
  bed.google.eventPageSize = 2;
  for (int i = 1; i <= 3; ++i)
    bed.google.put("me@example.org",
                   timed("g" + std::to_string(i), "Meeting " + std::to_string(i)));
  const CalendarInfo cal = bed.calendar("me@example.org");
  bed.provider.syncEvents(cal, bed.store);
  EXPECT_EQ(bed.titles(cal), (Strings{"Meeting 1", "Meeting 2", "Meeting 3"}));

  // The second pass follows the sync token and gets a single page, which carries both an empty
  // page token and the new sync token. The last check shows the new token was still picked up.
  bed.google.put("me@example.org", timed("g4", "Meeting 4"));
  bed.provider.syncEvents(*bed.store.get<CalendarInfo>(cal.id), bed.store);
  EXPECT_EQ(bed.titles(cal), (Strings{"Meeting 1", "Meeting 2", "Meeting 3", "Meeting 4"}));
  EXPECT_EQ(bed.store.get<CalendarInfo>(cal.id)->syncToken, bed.google.currentToken());
}

// A complete read deletes stored events whose Google id did not come up in it. Three stored rows
// test the limits of that rule: one not listed, one listed but unreadable, and one that was never
// at Google.
TEST(GoogleCalendarTest, AWindowedReadRemovesWhatGoogleNoLongerListsButNotLocalProposals) {
  CalendarBed bed;
  const CalendarInfo cal = bed.calendar("me@example.org");
  bed.google.put("me@example.org", timed("kept", "Kept"));
  json unreadable = timed("bad", "Unreadable");
  // The item still decodes, since it has an id and a start, but the date cannot be read, so it
  // does not map to an event. Its id still counts as listed.
  unreadable["start"] = json{{"date", "someday"}};
  bed.google.put("me@example.org", unreadable);
  const Date now = bed.clock.now();
  bed.store.save(Event("s1", cal.id, "far-away", "Outside the window", now, now, false, {},
                       std::nullopt, false));
  bed.store.save(Event("s2", cal.id, "bad", "Stored before it broke", now, now, false, {},
                       std::nullopt, false));
  Event proposal("s3", cal.id, "", "Proposed by an agent", now, now, false, {}, std::nullopt, true);
  // A proposal waiting for approval has no Google id, so it can never appear in Google's list.
  // Judged by the list alone, it would be deleted at each complete read.
  proposal.setPendingApproval(true);
  bed.store.save(proposal);

  bed.provider.syncEvents(cal, bed.store);
  // The unreadable item is neither saved nor a reason to delete its stored copy.
  EXPECT_EQ(bed.titles(cal), (Strings{"Kept", "Proposed by an agent", "Stored before it broke"}));
}

TEST(GoogleCalendarTest, AnExpiredTokenReplacesTheEventsOnlyOnceTheReReadSucceeds) {
  CalendarBed bed;
  bed.google.put("me@example.org", timed("a", "A"));
  bed.google.put("me@example.org", timed("b", "B"));
  const CalendarInfo cal = bed.calendar("me@example.org");
  bed.provider.syncEvents(cal, bed.store);
  const CalendarInfo synced = *bed.store.get<CalendarInfo>(cal.id);

  bed.google.expiredTokens.insert(*synced.syncToken);
  // Both faults are set at once: the read by token is told that the token has expired, and the
  // complete read that follows it gets a 500. The stored events must survive the gap between the
  // two.
  bed.google.failingCalendars.insert("me@example.org");
  LogCapture log;
  EXPECT_EQ(calendarFailure([&] { bed.provider.syncEvents(synced, bed.store); }),
            "Google returned 500: Backend Error");
  EXPECT_TRUE(log.contains("Calendar me@example.org sync token expired, resyncing"));
  EXPECT_EQ(bed.titles(cal), (Strings{"A", "B"}));  // not left empty

  bed.google.failingCalendars.clear();
  bed.google.cancel("me@example.org", "a");
  // Called with the same expired token again, as a later pass would, because the failed one saved
  // no new token. This time the complete read succeeds, and only then does the event missing from
  // it go.
  bed.provider.syncEvents(synced, bed.store);
  EXPECT_EQ(bed.titles(cal), (Strings{"B"}));
  EXPECT_NE(bed.store.get<CalendarInfo>(cal.id)->syncToken, synced.syncToken);
}

// Pages are written as they arrive. A read that fails part way keeps the old sync token, so the
// next read repeats the same changes over what was written, and a complete read that fails part
// way removes nothing.
TEST(GoogleCalendarTest, AReadThatFailsPartWayKeepsItsTokenAndRemovesNothing) {
  CalendarBed bed;
  bed.google.put("me@example.org", timed("a", "A"));
  bed.google.put("me@example.org", timed("b", "B"));
  const CalendarInfo cal = bed.calendar("me@example.org");
  bed.provider.syncEvents(cal, bed.store);
  const std::string token = *bed.store.get<CalendarInfo>(cal.id)->syncToken;

  // The first page of changes reads, the second does not decode.
  bed.google.server.enqueue(FakeResponse::json(
      json{{"items", json::array({timed("a", "A (moved)")})}, {"nextPageToken", "p2"}}.dump()));
  // Queued answers are served before the fake's own. An item without an id cannot be decoded,
  // which fails the whole page, unlike an item whose date cannot be read, which is only left out.
  bed.google.server.enqueue(FakeResponse::json(R"({"items":[{"summary":"no id"}]})"));
  bed.google.clearCalls();
  EXPECT_EQ(calendarFailure(
                [&] { bed.provider.syncEvents(*bed.store.get<CalendarInfo>(cal.id), bed.store); }),
            "Unexpected response from Google");
  const auto requests = bed.google.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].param("syncToken"), token);  // every page of an incremental read
  EXPECT_EQ(requests[1].param("pageToken"), "p2");
  EXPECT_FALSE(requests[1].param("timeMin"));
  EXPECT_EQ(bed.titles(cal), (Strings{"A (moved)", "B"}));
  // Moving the token forward before the last page would lose the changes on the pages that were
  // not read. Applying the first page twice does no harm, as events are matched by Google's id.
  EXPECT_EQ(bed.store.get<CalendarInfo>(cal.id)->syncToken, token);

  // The same changes again over two good pages; the last page's token is kept.
  bed.google.eventPageSize = 1;
  // The queued page above changed the store but not the fake's own copy, which still says "A". It
  // is brought into line here, and with the cancelled event gives two changes, so two pages of
  // one.
  bed.google.put("me@example.org", timed("a", "A (moved)"));
  bed.google.cancel("me@example.org", "b");
  bed.provider.syncEvents(*bed.store.get<CalendarInfo>(cal.id), bed.store);
  EXPECT_EQ(bed.titles(cal), (Strings{"A (moved)"}));
  EXPECT_EQ(bed.store.get<CalendarInfo>(cal.id)->syncToken, bed.google.currentToken());

  // A day later the complete read fails on its second page: the event Google no longer lists
  // stays until a complete read has been in.
  const Date now = bed.clock.now();
  bed.store.save(
      Event("s1", cal.id, "gone-at-google", "Gone", now, now, false, {}, std::nullopt, false));
  // One second past the interval, so the next pass has to be a complete read although the stored
  // sync token is still good.
  bed.clock.advance(GoogleCalendarProvider::fullResyncInterval + 1);
  const auto lastFull = bed.store.value(GoogleCalendarProvider::fullReadKey(cal.id));
  bed.google.server.enqueue(FakeResponse::json(
      json{{"items", json::array({timed("a", "A (renamed)")})}, {"nextPageToken", "p2"}}.dump()));
  // Status 200 with a body cut short: the failure is in reading the answer, not in its status.
  bed.google.server.enqueue(FakeResponse::json("{", 200));
  EXPECT_EQ(calendarFailure(
                [&] { bed.provider.syncEvents(*bed.store.get<CalendarInfo>(cal.id), bed.store); }),
            "Unexpected response from Google");
  EXPECT_EQ(bed.titles(cal), (Strings{"A (renamed)", "Gone"}));
  // The time of the last complete read moves only when one has come in whole. Had the failed read
  // counted, the next pass would follow the token and "Gone" would stay stored for another day.
  EXPECT_EQ(bed.store.value(GoogleCalendarProvider::fullReadKey(cal.id)), lastFull);
  bed.provider.syncEvents(*bed.store.get<CalendarInfo>(cal.id), bed.store);
  // The title goes back to "A (moved)" because "A (renamed)" was only in the queued page. The
  // fake's own copy never had it.
  EXPECT_EQ(bed.titles(cal), (Strings{"A (moved)"}));
}

// The owner saves an event while a pass runs, between two of its pages, and Google lists the new
// event on a later page: it is stored once, as the owner's event, in a complete read and in one
// that follows the sync token.
TEST(GoogleCalendarTest, AnEventSavedWhileAPassRunsIsStoredOnce) {
  for (const bool complete : {true, false}) {
    CalendarBed bed;
    // With three events at two a page there is a second page, and the new event, put in before
    // that page is answered, is listed on it.
    bed.google.eventPageSize = 2;
    for (const char* id : {"a", "b", "c"}) bed.google.put("me@example.org", timed(id, id));
    const CalendarInfo cal = bed.calendar("me@example.org");
    if (!complete) {
      bed.provider.syncEvents(cal, bed.store);
      // Putting the three events again gives three changes since the token. Without them the
      // incremental read would fit on one page, and there would be no moment between pages to save
      // in.
      for (const char* id : {"a", "b", "c"}) bed.google.put("me@example.org", timed(id, id));
    }
    std::atomic<bool> saved{false};
    bed.google.beforeAnswer = [&](const testing::FakeRequest& r) {
      // The save inside this hook sends requests of its own, which come back through the hook.
      // They are not page reads, so they return at once. The exchange stands last, so only a page
      // read can use up the single turn.
      if (r.method != "GET" || !r.param("pageToken") || saved.exchange(true)) return;
      // As the workspace saves it: at Google, then in the store under its own id.
      Event lunch("mine", cal.id, "", "Lunch", dateFromSeconds(1'800'100'000),
                  dateFromSeconds(1'800'103'600), false, {}, std::nullopt, false);
      bed.store.save(bed.provider.save(lunch, true, bed.store));
    };
    bed.provider.syncEvents(*bed.store.get<CalendarInfo>(cal.id), bed.store);
    ASSERT_TRUE(saved) << complete;
    EXPECT_EQ(bed.titles(cal), (Strings{"Lunch", "a", "b", "c"})) << complete;
    // The Google id is worked out from the local id, so it is the same whether it comes from the
    // save or from the listing. That lets the page that lists Lunch find the stored row instead of
    // adding a second one.
    EXPECT_EQ(bed.store.get<Event>("mine")->providerId,
              GoogleCalendarProvider::googleEventId("mine"))
        << complete;

    // The next complete read keeps it too.
    bed.google.beforeAnswer = nullptr;
    // Two days is past the interval in both rounds, so the pass is complete and deletes what
    // Google does not list. Lunch stays because its stored Google id is in the list.
    bed.clock.advance(2 * 86400);
    bed.provider.syncEvents(*bed.store.get<CalendarInfo>(cal.id), bed.store);
    EXPECT_EQ(bed.titles(cal), (Strings{"Lunch", "a", "b", "c"})) << complete;
  }
}

TEST(GoogleCalendarTest, AnExpiredTokenKeepsProposalsAwaitingApproval) {
  CalendarBed bed;
  bed.google.put("me@example.org", timed("a", "A"));
  const CalendarInfo cal = bed.calendar("me@example.org");
  bed.provider.syncEvents(cal, bed.store);
  const Date now = bed.clock.now();
  Event proposal("p", cal.id, "", "Proposed", now, now, false, {}, std::nullopt, true);
  proposal.setPendingApproval(true);
  bed.store.save(proposal);
  // Holds a Google id that the fake does not know. Its removal shows that the complete read after
  // the expiry did clean up, so the proposal was kept by rule and not because nothing was deleted.
  bed.store.save(
      Event("gone", cal.id, "deleted-at-google", "Gone", now, now, false, {}, std::nullopt, false));

  const CalendarInfo synced = *bed.store.get<CalendarInfo>(cal.id);
  bed.google.expiredTokens.insert(*synced.syncToken);
  bed.provider.syncEvents(synced, bed.store);
  EXPECT_EQ(bed.titles(cal), (Strings{"A", "Proposed"}));
}

// One calendar Google will not give: the pass reads every other calendar, then names it.
TEST(GoogleCalendarTest, ACalendarThatFailsNeverStopsTheOthers) {
  CalendarBed bed;
  (void)bed.calendar("first");
  const CalendarInfo second = bed.calendar("second");
  bed.google.put("second", timed("x", "X"));
  bed.google.failingCalendars.insert("first");
  bed.google.clearCalls();
  try {
    bed.provider.sync(bed.store, {});
    ADD_FAILURE() << "the failing calendar went untold";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.message(),
              "The calendar first could not be synced: Google returned 500: Backend Error");
    EXPECT_TRUE(e.temporary());  // as Google's answer was
  }
  // The failing read is tried again within the pass before it gives up.
  Strings expected{"GET /users/me/calendarList"};
  // One first try plus kTransientRetries more, each recorded as the same line. The second calendar
  // is read only after these, so the order of the list is checked too.
  expected.insert(expected.end(), GoogleAPI::kTransientRetries + 1, "GET /calendars/first/events");
  expected.push_back("GET /calendars/second/events");
  EXPECT_EQ(bed.google.callLines(), expected);
  EXPECT_EQ(bed.titles(second), Strings{"X"});

  // Google refusing it for good (not only for now), and another one too.
  (void)bed.calendar("third");
  bed.google.failingCalendars.clear();
  // A 403 is a refusal, not a passing fault. With two calendars failing, the message counts and
  // names them instead of giving Google's answer, and the error is not marked temporary.
  bed.google.refusingCalendars = {{"first", 403}, {"second", 403}};
  try {
    bed.provider.sync(bed.store, {});
    ADD_FAILURE() << "the failing calendars went untold";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.message(), "2 calendars could not be synced: first, second");
    EXPECT_FALSE(e.temporary());
  }
}

// A complete read longer than one page whose pages come slowly (the clock moves on while each
// is read): every page asks for the window the first asked for, whose page tokens Google holds
// to, so the read is whole.
TEST(GoogleCalendarTest, ALongReadAsksEveryPageForTheSameWindow) {
  CalendarBed bed;
  bed.google.eventPageSize = 2;
  for (int i = 1; i <= 7; ++i)
    bed.google.put("me@example.org",
                   timed("g" + std::to_string(i), "Meeting " + std::to_string(i)));
  const CalendarInfo cal = bed.calendar("me@example.org");
  bed.google.clearCalls();
  // The step is more than a second, so a window worked out afresh for a later page would differ in
  // its text by at least one second, and the comparison below would catch it.
  bed.google.beforeAnswer = [&](const testing::FakeRequest&) { bed.clock.advance(1.5); };
  bed.provider.sync(bed.store, {});
  const auto requests = bed.google.server.requests();
  // Seven events at two a page make pages of 2, 2, 2 and 1. Request 0 is the calendar list, so
  // request 1 is the first event page, the one the others are compared with.
  ASSERT_EQ(requests.size(), 5u);  // the list, then four pages
  for (size_t i = 2; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].param("timeMin"), requests[1].param("timeMin")) << i;
    EXPECT_EQ(requests[i].param("timeMax"), requests[1].param("timeMax")) << i;
  }
  EXPECT_EQ(bed.titles(cal).size(), 7u);
  EXPECT_EQ(bed.store.get<CalendarInfo>(cal.id)->syncToken, bed.google.currentToken());
}

// A locale whose decimal point is a comma, as a desktop may hand the application.
class CommaDecimals {
 public:
  CommaDecimals() {
    // mkdtemp writes the directory's real name over the X letters, so this has to be a writable
    // array and not a pointer to a literal.
    char dir[] = "/tmp/norl-locale-XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    const std::string source = dir_ + "/comma.src";
    // The stream is a temporary that closes at the end of this statement, so the source is fully
    // on disk before localedef reads it.
    std::ofstream(source) << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\n"
                             "grouping 3\nEND LC_NUMERIC\n";
    // Only the numeric category is defined; localedef warns about the rest and still writes it.
    const std::string build =
        "localedef -c -i " + source + " -f UTF-8 " + dir_ + "/comma.UTF-8 >/dev/null 2>&1";
    (void)std::system(build.c_str());
    // Has to be set before setlocale, which looks in this directory for the compiled locale.
    setenv("LOCPATH", dir_.c_str(), 1);
    // localedef's exit status is ignored; what counts is whether the locale loads and really gives
    // a comma. If setlocale fails it returns null and leaves the current locale as it was.
    active_ = std::setlocale(LC_NUMERIC, "comma.UTF-8") != nullptr &&
              std::string(std::localeconv()->decimal_point) == ",";
  }
  ~CommaDecimals() {
    // "C" is the locale a program starts in unless it sets another. The name is reset before the
    // files behind the other locale are removed.
    std::setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  [[nodiscard]] bool active() const { return active_; }

 private:
  std::string dir_;
  bool active_ = false;
};

TEST(GoogleCalendarTest, TheTimeOfTheLastCompleteReadReadsBackInAnyLocale) {
  CalendarBed bed;
  const CalendarInfo cal = bed.calendar("me@example.org");
  bed.clock.set(dateFromSeconds(1'800'000'000.25));
  bed.provider.syncEvents(cal, bed.store);
  EXPECT_EQ(bed.store.value(GoogleCalendarProvider::fullReadKey(cal.id)), "1800000000.25");
  // Tells which kind of read the next pass makes: only a complete one has timeMin. The pass is a
  // real one, so a complete read also writes the stored time afresh.
  auto nextReadIsComplete = [&] {
    bed.google.clearCalls();
    bed.provider.syncEvents(*bed.store.get<CalendarInfo>(cal.id), bed.store);
    return bed.google.server.requests().at(0).param("timeMin").has_value();
  };
  // Text that cannot be read as a time must lead to a complete read, not to none. "nan" is the sly
  // one: it can parse as a number, yet comparing it with a limit is false either way, so an age
  // check alone would never call it due.
  for (const char* text : {"", "yesterday", "nan", "1800000000,5"}) {
    bed.store.setValue(std::string(text), GoogleCalendarProvider::fullReadKey(cal.id));
    EXPECT_TRUE(nextReadIsComplete()) << text;
  }
  bed.clock.advance(60);
  // The last pass of the loop left a good time in the store, now a minute old. A parser that
  // follows the locale would stop at the point in 1800000000.25, whereas here the time must still
  // read as recent, so the token is used.
  CommaDecimals comma;
  if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma could be made";
  EXPECT_FALSE(nextReadIsComplete());
}

TEST(GoogleCalendarTest, SyncReadsOnlyEnabledCalendars) {
  CalendarBed bed;
  bed.google.put("on", timed("x", "On"));
  bed.google.put("off", timed("y", "Off"));
  const CalendarInfo on = bed.calendar("on");
  // Disabled in the store after discovery. The sync below lists the calendars again first, so this
  // also shows that the listing does not turn it back on.
  const CalendarInfo off = bed.calendar("off", false);
  bed.provider.sync(bed.store, {});
  EXPECT_EQ(bed.titles(on), (Strings{"On"}));
  EXPECT_TRUE(bed.titles(off).empty());
}

// ---- Mapping ----

TEST(GoogleCalendarTest, MappingOfTitlesPeopleAnswersAndJoinLinks) {
  // One event with many odd fields at once: an empty title, a date start with a timed end, a room,
  // a guest without an address, the owner listed twice and an answer Google does not define.
  const GCalEvent item = decodeJson<GCalEvent>(R"({
    "id":"g1","summary":"",
    "start":{"date":"2027-01-16"},"end":{"dateTime":"2027-01-17T00:00:00Z"},
    "location":"Room 4, https://zoom.us/j/123.",
    "organizer":{"email":"Boss@Example.org","displayName":"Boss"},
    "attendees":[
      {"email":"room@resource.calendar.google.com","resource":true},
      {"displayName":"No address"},
      {"email":"ME@example.org","responseStatus":"tentative"},
      {"email":"alias@example.org","self":true,"responseStatus":"accepted"},
      {"email":"ana@x.com","displayName":"Ana","responseStatus":"weird"}],
    "conferenceData":{"entryPoints":[{"entryPointType":"phone","uri":"tel:+1"},
                                      {"entryPointType":"video","uri":"https://meet.google.com/abc"}]}
  })");
  // The stored copy of the same event. Mapping takes over what Google does not know: the local id,
  // the brief and the hold, which is the last argument here.
  Event existing("local-id", "cal", "g1", "old", Date{}, Date{}, false, {}, std::nullopt, true);
  existing.brief = "kept";
  const auto e = *GoogleCalendarProvider::map(item, "cal", "me@example.org", existing);
  EXPECT_EQ(e.id, "local-id");
  EXPECT_EQ(e.brief, "kept");
  EXPECT_TRUE(e.isHold);
  EXPECT_EQ(e.title, "(No title)");
  EXPECT_TRUE(e.isAllDay);  // from the start alone
  EXPECT_EQ(e.externalEventId, "g1");
  // The room and the guest without an address are dropped, leaving three of five. The owner is
  // known either by address, whatever its case, or by Google's self mark, so the first two both
  // count.
  ASSERT_EQ(e.attendees.size(), 3u);
  EXPECT_TRUE(e.attendees[0].isMe);
  EXPECT_TRUE(e.attendees[1].isMe);
  EXPECT_FALSE(e.attendees[2].isMe);
  // An answer that is not known counts as not yet given.
  EXPECT_EQ(e.attendees[2].response, InviteResponse::needsAction);
  EXPECT_EQ(e.attendees[2].person.name, "Ana");
  // With two entries for the owner, the first one decides: tentative, not the alias's accepted.
  EXPECT_EQ(e.myResponse, InviteResponse::tentative);
  EXPECT_EQ(e.organizer, Person("Boss", "boss@example.org"));
  // The video entry wins over the phone entry and over the link in the location.
  EXPECT_EQ(e.joinURL, "https://meet.google.com/abc");

  struct Row {
    const char* name;
    const char* json;
    std::optional<std::string> join;
  };
  // Each row gives only the fields that matter for the link. The text rows show that the address
  // ends before a closing full stop or angle bracket, that the scheme may be in capitals, and that
  // the host must end in the meeting host: team.zoom.us passes, a name that merely begins with
  // zoom.us does not.
  const Row rows[] = {
      {"hangoutLink first",
       R"({"hangoutLink":"https://meet.google.com/h","conferenceData":{"entryPoints":[{"entryPointType":"video","uri":"https://zoom.us/j/1"}]}})",
       "https://meet.google.com/h"},
      {"then the location, trailing full stop dropped",
       R"({"location":"Join https://zoom.us/j/123."})", "https://zoom.us/j/123"},
      {"then the description", R"({"description":"<HTTPS://team.zoom.us/j/9>"})",
       "HTTPS://team.zoom.us/j/9"},
      {"a meeting host only in the middle", R"({"location":"https://zoom.us.evil.example/j/1"})",
       std::nullopt},
      {"an invitation's link that is not a web link",
       R"({"hangoutLink":"file:///etc/passwd","location":"https://meet.google.com/ok"})",
       "https://meet.google.com/ok"},
  };
  for (const auto& row : rows) {
    // The id and both times are filled in here, since an event without them would not map and
    // there would be no link to look at.
    json j = json::parse(row.json);
    j["id"] = "x";
    j["start"] = {{"dateTime", "2027-01-16T10:00:00Z"}};
    j["end"] = {{"dateTime", "2027-01-16T11:00:00Z"}};
    const auto m = GoogleCalendarProvider::map(decodeJson<GCalEvent>(j.dump()), "cal",
                                               "me@example.org", std::nullopt);
    EXPECT_EQ(m->joinURL, row.join) << row.name;
  }
}

TEST(GoogleCalendarTest, MappingOfTimesAndTheOwnersAnswer) {
  // All-day dates mean midnight in the system's zone, so the zone is fixed. Berlin is an hour
  // ahead of UTC in January: 16 January begins there at 23:00Z on the 15th, which is jan16 - 3600
  // in the all-day row.
  SystemZone zone("Europe/Berlin");
  const double jan16 = 1'800'057'600;  // 2027-01-16T00:00:00Z
  struct Row {
    const char* name;
    const char* start;
    const char* end;
    const char* attendees;
    std::optional<std::pair<double, double>> times;  // none: the item does not map
    bool allDay;
    std::optional<InviteResponse> mine;
  };
  // In the first row 10:00+01:00 is 09:00Z and the end is 10:30Z; the timeZone beside it changes
  // nothing. The all-day end is the midnight that begins the 17th. A start without an offset does
  // not map, as its moment is not known.
  const Row rows[] = {
      {"timed, each by its own offset", R"({"dateTime":"2027-01-16T10:00:00+01:00"})",
       R"({"dateTime":"2027-01-16T10:30:00Z","timeZone":"Asia/Tokyo"})", "[]",
       std::pair{jan16 + 9 * 3600, jan16 + 10.5 * 3600}, false, std::nullopt},
      {"all day: local midnights, the end as Google gives it", R"({"date":"2027-01-16"})",
       R"({"date":"2027-01-17"})",
       R"([{"email":"me@example.org","self":true,"responseStatus":"declined"}])",
       std::pair{jan16 - 3600, jan16 + 86400 - 3600}, true, InviteResponse::declined},
      {"floating start", R"({"dateTime":"2027-01-16T10:00:00"})",
       R"({"dateTime":"2027-01-16T11:00:00Z"})", "[]", std::nullopt, false, std::nullopt},
      {"end with neither date nor dateTime", R"({"dateTime":"2027-01-16T10:00:00Z"})", "{}", "[]",
       std::nullopt, false, std::nullopt},
      {"the owner by address in any case, no answer yet", R"({"dateTime":"2027-01-16T10:00:00Z"})",
       R"({"dateTime":"2027-01-16T11:00:00Z"})",
       R"([{"email":"ana@x.com","responseStatus":"accepted"},{"email":"Me@Example.ORG"}])",
       std::pair{jan16 + 10 * 3600, jan16 + 11 * 3600}, false, InviteResponse::needsAction},
      {"the owner only as a room is not a guest", R"({"dateTime":"2027-01-16T10:00:00Z"})",
       R"({"dateTime":"2027-01-16T11:00:00Z"})",
       R"([{"email":"me@example.org","resource":true,"responseStatus":"accepted"}])",
       std::pair{jan16 + 10 * 3600, jan16 + 11 * 3600}, false, std::nullopt},
  };
  for (const auto& row : rows) {
    const json item{{"id", "x"},
                    {"start", json::parse(row.start)},
                    {"end", json::parse(row.end)},
                    {"attendees", json::parse(row.attendees)}};
    const auto e = GoogleCalendarProvider::map(decodeJson<GCalEvent>(item.dump()), "cal",
                                               "me@example.org", std::nullopt);
    if (!row.times) {
      EXPECT_FALSE(e) << row.name;
      continue;
    }
    // Stops the test before the event is used; reading an empty optional would be undefined.
    ASSERT_TRUE(e) << row.name;
    EXPECT_EQ(toSeconds(e->start), row.times->first) << row.name;
    EXPECT_EQ(toSeconds(e->end), row.times->second) << row.name;
    EXPECT_EQ(e->isAllDay, row.allDay) << row.name;
    EXPECT_EQ(e->myResponse, row.mine) << row.name;
  }
}

// ---- Answers, saves, deletions ----

struct CalendarChangeBed : CalendarBed {
  CalendarInfo cal;
  CalendarChangeBed() {
    google.put("me@example.org",
               json{{"id", "inv"},
                    {"summary", "Review"},
                    {"start", {{"dateTime", "2027-01-16T10:00:00Z"}}},
                    {"end", {{"dateTime", "2027-01-16T11:00:00Z"}}},
                    {"attendees", json::array({
                                      {{"email", "boss@x.com"}, {"organizer", true}, {"x-kept", 1}},
                                      {{"email", "alias@example.org"}, {"self", true}},
                                      {{"email", "ME@EXAMPLE.ORG"}},
                                  })}});
    cal = calendar("me@example.org");
    // Discovery has just read the calendar list. Clearing it lets the tests below count only the
    // requests they cause.
    google.clearCalls();
  }
  // Only builds the event and stores nothing. The local id is the same for each call, so saving a
  // second one replaces the first in the store. An empty provider id stands for an event that is
  // not yet at Google.
  Event stored(const std::string& providerId) {
    Event e("local", cal.id, providerId, "Review", dateFromSeconds(1'800'100'000),
            dateFromSeconds(1'800'103'600), false, {}, std::nullopt, false);
    return e;
  }
  json lastBody() const { return json::parse(google.server.requests().back().body); }
};

TEST(GoogleCalendarTest, RespondSetsEveryOwnEntryWithTheETagItRead) {
  CalendarChangeBed bed;
  bed.provider.respond(bed.stored("inv"), InviteResponse::accepted, bed.store);
  EXPECT_EQ(bed.google.callLines(), (Strings{"GET /calendars/me@example.org/events/inv",
                                             "PATCH /calendars/me@example.org/events/inv"}));
  const auto patch = bed.google.server.requests().back();
  EXPECT_EQ(patch.query, "sendUpdates=all");
  // The write is tied to the version that was read. If the event has changed since, Google refuses
  // it and no one else's change is overwritten.
  EXPECT_TRUE(patch.header("if-match"));
  const json attendees = bed.lastBody()["attendees"];
  // A patch replaces the whole guest list, so the other guests must go back exactly as read,
  // unknown fields included.
  EXPECT_EQ(attendees[0], json({{"email", "boss@x.com"}, {"organizer", true}, {"x-kept", 1}}));
  EXPECT_EQ(attendees[1]["responseStatus"], "accepted");
  EXPECT_EQ(attendees[2]["responseStatus"], "accepted");
}

TEST(GoogleCalendarTest, RespondReadsAgainOnceWhenTheEventChangedMeanwhile) {
  CalendarChangeBed bed;
  bed.google.concurrentChanges = 1;
  bed.provider.respond(bed.stored("inv"), InviteResponse::declined, bed.store);
  // Read, refused write, read again, accepted write: four requests.
  EXPECT_EQ(bed.google.callLines().size(), 4u);
  EXPECT_EQ(bed.google.event("me@example.org", "inv")->at("attendees")[1]["responseStatus"],
            "declined");

  // Two changes in a row make both tries fail, and the provider gives up with a message instead of
  // going on without end.
  bed.google.concurrentChanges = 2;
  EXPECT_EQ(calendarFailure([&] {
              bed.provider.respond(bed.stored("inv"), InviteResponse::tentative, bed.store);
            }),
            "The event keeps changing at Google; try again");
}

// Google took the answer and the connection closed before its reply: the event read again
// shows the answer went, so it is no failure and it is not sent twice. One that did not go
// (the connection gone before Google read it) is still told.
TEST(GoogleCalendarTest, AnAnswerWhoseReplyWasLostIsReadBack) {
  CalendarChangeBed bed;
  bed.google.patchDrops = 1;
  EXPECT_NO_THROW(bed.provider.respond(bed.stored("inv"), InviteResponse::accepted, bed.store));
  EXPECT_EQ(bed.google.callLines(), (Strings{"GET /calendars/me@example.org/events/inv",
                                             "PATCH /calendars/me@example.org/events/inv",
                                             "GET /calendars/me@example.org/events/inv"}));
  EXPECT_EQ(bed.google.event("me@example.org", "inv")->at("attendees")[1]["responseStatus"],
            "accepted");

  bed.google.clearCalls();
  // Answers are served in order to whatever comes next, so the read needs one of its own. Without
  // it the dropped connection would hit the read and not the write. The read after the drop is
  // answered by the fake itself and still shows the earlier answer.
  bed.google.server.enqueue(FakeResponse::json(bed.google.event("me@example.org", "inv")->dump()));
  bed.google.server.enqueue(FakeResponse::dropped());
  EXPECT_NE(calendarFailure([&] {
              bed.provider.respond(bed.stored("inv"), InviteResponse::declined, bed.store);
            }),
            "no ProviderError");
  EXPECT_EQ(bed.google.event("me@example.org", "inv")->at("attendees")[1]["responseStatus"],
            "accepted");
}

TEST(GoogleCalendarTest, RespondingToAnEventWithoutTheOwnerSendsNothing) {
  CalendarChangeBed bed;
  bed.google.put("me@example.org", timed("other", "Not mine"));
  EXPECT_EQ(calendarFailure([&] {
              bed.provider.respond(bed.stored("other"), InviteResponse::accepted, bed.store);
            }),
            "You are not a guest of this event");
  // The guest list is read first to look for the owner, and with no entry to change, no write
  // follows.
  EXPECT_EQ(bed.google.callLines(), (Strings{"GET /calendars/me@example.org/events/other"}));
}

TEST(GoogleCalendarTest, SaveCreatesOrChangesWithTheGuestsItShould) {
  CalendarChangeBed bed;
  Event fresh = bed.stored("");
  fresh.isHold = true;
  fresh.heldBy = Actor::user();
  // The owner is the only guest. The owner's own entry is not sent, so the new event has no
  // attendees field, and with no one to tell sendUpdates is none.
  fresh.attendees = {Attendee{Person("Me", "me@example.org"), InviteResponse::accepted, true}};
  const Event created = bed.provider.save(fresh, false, bed.store);  // no Google id yet: created
  EXPECT_EQ(bed.google.callLines().back(), "POST /calendars/me@example.org/events");
  EXPECT_EQ(bed.google.server.requests().back().query, "sendUpdates=none");
  json body = bed.lastBody();
  EXPECT_FALSE(body.contains("attendees"));
  EXPECT_EQ(body["location"], "");
  EXPECT_EQ(body["description"], "");
  EXPECT_EQ(body["start"], json({{"dateTime", "2027-01-16T11:46:40Z"}}));
  const std::string id = GoogleCalendarProvider::googleEventId("local");
  EXPECT_EQ(body["id"], id);
  EXPECT_EQ(created.id, "local");
  // The id is chosen here and sent with the event, so the provider knows it even if Google's reply
  // never comes.
  EXPECT_EQ(created.providerId, id);
  EXPECT_TRUE(created.isHold);
  EXPECT_EQ(created.heldBy, Actor::user());
  bed.store.save(created);  // as the workspace keeps it

  Event withGuest = created;
  withGuest.isAllDay = true;
  // Only Ana is sent, not the owner's entry that stands before her. In a change a guest goes with
  // her current answer.
  withGuest.attendees.push_back(
      Attendee{Person("Ana", "ana@x.com"), InviteResponse::tentative, false});
  bed.store.save(bed.provider.save(withGuest, false, bed.store));
  EXPECT_EQ(bed.google.callLines().back(), "PATCH /calendars/me@example.org/events/" + id);
  EXPECT_EQ(bed.google.server.requests().back().query, "sendUpdates=all");
  body = bed.lastBody();
  EXPECT_EQ(
      body["attendees"],
      json::parse(R"([{"email":"ana@x.com","displayName":"Ana","responseStatus":"tentative"}])"));
  EXPECT_TRUE(body["start"].contains("date"));
  EXPECT_FALSE(body.contains("summary"));  // only what changed

  // The guest the owner removed goes: an empty list, so Google drops her too.
  Event noGuests = *bed.store.get<Event>("local");
  noGuests.attendees.clear();
  (void)bed.provider.save(noGuests, false, bed.store);
  EXPECT_EQ(bed.lastBody(), json({{"attendees", json::array()}}));
  EXPECT_EQ(bed.google.event("me@example.org", id)->at("attendees"), json::array());

  Event guestOnCreate = bed.stored("");
  // The Google id comes from the local id, so a second new event needs another local id; under
  // "local" the id would already be taken.
  guestOnCreate.id = "other";
  guestOnCreate.attendees = {Attendee{Person("", "ana@x.com"), InviteResponse::accepted, false}};
  (void)bed.provider.save(guestOnCreate, true, bed.store);
  // In a new event a guest goes without an answer, even though the local copy says accepted, and
  // an empty name is left out.
  EXPECT_EQ(bed.lastBody()["attendees"], json::parse(R"([{"email":"ana@x.com"}])"));
  EXPECT_EQ(bed.google.server.requests().back().query, "sendUpdates=all");
}

// The connection closes after Google made the event, or Google answers 500 after making it: the
// event is made once and its guest invited once, and the save succeeds with it. An event made
// again after it was deleted at Google gets an id of its own.
TEST(GoogleCalendarTest, AnEventIsMadeOnceWhateverBecomesOfTheAnswer) {
  using Fault = FakeCalendar::CreateFault;
  for (const Fault fault : {Fault::drop, Fault::serverError}) {
    CalendarChangeBed bed;  // its calendar read left a connection to reuse
    bed.google.createFault = fault;
    bed.google.createFaults = 1;
    Event lunch = bed.stored("");
    lunch.title = "Lunch";
    lunch.attendees = {Attendee{Person("Ana", "ana@x.com"), InviteResponse::needsAction, false}};
    const Event saved = bed.provider.save(lunch, true, bed.store);
    const std::string id = GoogleCalendarProvider::googleEventId("local");
    EXPECT_EQ(saved.providerId, id);
    EXPECT_EQ(saved.title, "Lunch");
    size_t made = 0;
    for (const auto& r : bed.google.server.requests())
      if (r.method == "POST") ++made;
    // The first try made the event but its answer was lost or was an error. The second sends the
    // same id and is refused, which tells the provider that the event exists, and the GET then
    // fetches it.
    EXPECT_EQ(made, 2u) << "a second try, refused as taken";
    EXPECT_EQ(bed.google.callLines().back(), "GET /calendars/me@example.org/events/" + id);
    bed.google.clearCalls();
    bed.provider.syncEvents(bed.cal, bed.store);
    // One Lunch and not two: the sync finds a single event at Google. Review is the bed's own
    // invitation.
    EXPECT_EQ(bed.titles(bed.cal), (Strings{"Lunch", "Review"}));
    EXPECT_EQ(bed.backoffs.size(), 1u);

    // Deleted at Google, then put back: made again under a new id.
    bed.google.cancel("me@example.org", id);
    // The lunch variable still has its empty provider id and the same local id, so the first
    // choice of Google id would be the one just cancelled. The provider has to move on to another.
    const Event again = bed.provider.save(lunch, true, bed.store);
    EXPECT_NE(again.providerId, id);
    EXPECT_EQ(bed.google.event("me@example.org", again.providerId)->at("summary"), "Lunch");
  }
}

// Only what the owner changed is sent, over the event as Google holds it, with its etag: a title,
// a time or a guest changed at Google stands, also when Google's copy changes between the read
// and the write.
TEST(GoogleCalendarTest, AnEditKeepsWhatChangedAtGoogle) {
  CalendarChangeBed bed;
  bed.google.put("me@example.org", timed("g1", "Budget"));
  bed.provider.syncEvents(bed.cal, bed.store);
  // The sync gave the event a local id the test does not know, so it is looked up by Google's id.
  auto stored = [&] {
    for (const auto& e : bed.events(bed.cal))
      if (e.providerId == "g1") return e;
    throw std::runtime_error("not stored");
  };
  const Event before = stored();

  // Renamed, moved and given a guest at Google; Norl still holds the old copy.
  json atGoogle = timed("g1", "Budget 2027", "2027-01-17T10:00:00Z", "2027-01-17T11:00:00Z");
  atGoogle["attendees"] = json::array({{{"email", "bo@x.com"}}});
  bed.google.put("me@example.org", atGoogle);
  Event roomChanged = before;
  roomChanged.location = "Room 4";
  bed.google.clearCalls();
  const Event saved = bed.provider.save(roomChanged, false, bed.store);
  // The edit is compared with the stored copy, not with Google's. Measured against Google's, the
  // old title and time would look like edits and undo the changes made there.
  EXPECT_EQ(bed.lastBody(), json({{"location", "Room 4"}}));
  EXPECT_TRUE(bed.google.server.requests().back().header("if-match"));
  // Google's copy now has a guest the local one lacks, and he is to be told of the change.
  EXPECT_EQ(bed.google.server.requests().back().query, "sendUpdates=all");
  EXPECT_EQ(saved.title, "Budget 2027");
  EXPECT_EQ(toSeconds(saved.start), 1'800'180'000);  // 2027-01-17T10:00:00Z
  ASSERT_EQ(saved.attendees.size(), 1u);
  EXPECT_EQ(saved.attendees[0].person.email, "bo@x.com");
  // Makes Google's title, time and guest part of the stored copy. Without it the next edit would
  // differ from the old copy in those fields too and would send them.
  bed.store.save(saved);

  // Google changes it again between Norl's read and its write: the write is refused (412), read
  // again and made over Google's new copy, so both changes stand.
  Event renamed = saved;
  renamed.title = "Budget, final";
  std::atomic<bool> changed{false};
  bed.google.beforeAnswer = [&](const testing::FakeRequest& r) {
    // Acts on the first PATCH only, before it is answered. The second one goes through, so the
    // save ends after four requests.
    if (r.method != "PATCH" || changed.exchange(true)) return;
    json meanwhile = *bed.google.event("me@example.org", "g1");
    meanwhile["description"] = "Bring numbers";
    meanwhile["attendees"].push_back({{"email", "cy@x.com"}});
    bed.google.put("me@example.org", meanwhile);
  };
  bed.google.clearCalls();
  (void)bed.provider.save(renamed, false, bed.store);
  EXPECT_EQ(bed.google.callLines(), (Strings{"GET /calendars/me@example.org/events/g1",
                                             "PATCH /calendars/me@example.org/events/g1",
                                             "GET /calendars/me@example.org/events/g1",
                                             "PATCH /calendars/me@example.org/events/g1"}));
  // The second write sends the same single field as the first. The description and the guest added
  // in between are not in it, so they stand.
  EXPECT_EQ(bed.lastBody(), json({{"summary", "Budget, final"}}));
  const json now = *bed.google.event("me@example.org", "g1");
  EXPECT_EQ(now["summary"], "Budget, final");
  EXPECT_EQ(now["description"], "Bring numbers");
  EXPECT_EQ(now["location"], "Room 4");
  EXPECT_EQ(now["start"]["dateTime"], "2027-01-17T10:00:00Z");
  EXPECT_EQ(now["attendees"].size(), 2u);
}

// Google lists rooms as resource attendees and may list entries without an address; Norl shows
// neither, so a change must not send a list without them.
TEST(GoogleCalendarTest, ChangesKeepRoomsAndEntriesWithoutAnAddress) {
  CalendarChangeBed bed;
  const json room{{"email", "room-4@resource.calendar.google.com"},
                  {"resource", true},
                  {"displayName", "Room 4"}};
  const json nameless{{"displayName", "Someone by phone"}, {"responseStatus", "accepted"}};
  const json ana{{"email", "ana@x.com"}, {"responseStatus", "accepted"}};
  // The only attendee is a room, which the local copy does not show. Its empty guest list must not
  // be taken for the removal of a guest.
  bed.google.put("me@example.org", json{{"id", "booked"},
                                        {"summary", "Planning"},
                                        {"start", {{"dateTime", "2027-01-16T10:00:00Z"}}},
                                        {"end", {{"dateTime", "2027-01-16T11:00:00Z"}}},
                                        {"attendees", json::array({room})}});
  // Only a room: a new title leaves the guests alone.
  Event renamed = bed.stored("booked");
  renamed.title = "Planning, again";
  (void)bed.provider.save(renamed, false, bed.store);
  EXPECT_EQ(bed.google.callLines().back(), "PATCH /calendars/me@example.org/events/booked");
  EXPECT_FALSE(bed.lastBody().contains("attendees"));
  EXPECT_EQ(bed.google.event("me@example.org", "booked")->at("attendees"), json::array({room}));

  // A guest removed: the room and the entry without an address stay.
  bed.google.put("me@example.org", json{{"id", "booked2"},
                                        {"summary", "Planning"},
                                        {"start", {{"dateTime", "2027-01-16T10:00:00Z"}}},
                                        {"end", {{"dateTime", "2027-01-16T11:00:00Z"}}},
                                        {"attendees", json::array({room, nameless, ana})}});
  Event withAna = bed.stored("booked2");
  withAna.attendees = {Attendee{Person("", "ana@x.com"), InviteResponse::accepted, false}};
  bed.store.save(withAna);  // Norl's copy, as the last sync left it
  // The same event with no guests. The stored copy still has Ana, and that difference is what
  // marks her as removed; the room and the nameless entry were never in the local copy, so they
  // are not.
  Event withoutAna = bed.stored("booked2");
  (void)bed.provider.save(withoutAna, false, bed.store);
  EXPECT_EQ(bed.lastBody()["attendees"], json::array({room, nameless}));
  // With Ana gone, what is left is a room and an entry without an address, neither of which counts
  // as a guest to notify.
  EXPECT_EQ(bed.google.server.requests().back().query, "sendUpdates=none");

  // A guest added: appended to Google's list.
  bed.store.save(withoutAna);
  Event withBo = bed.stored("booked2");
  withBo.attendees = {Attendee{Person("Bo", "bo@x.com"), InviteResponse::needsAction, false}};
  (void)bed.provider.save(withBo, false, bed.store);
  EXPECT_EQ(
      bed.lastBody()["attendees"],
      json::array(
          {room,
           nameless,
           {{"email", "bo@x.com"}, {"displayName", "Bo"}, {"responseStatus", "needsAction"}}}));
  EXPECT_EQ(bed.google.server.requests().back().query, "sendUpdates=all");
}

TEST(GoogleCalendarTest, OnlyTheAccountsOwnGoogleCalendarsAreWritten) {
  CalendarChangeBed bed;
  bed.store.save(CalendarInfo("other", "someone-else", "x@group", "Theirs", AccountColor::work,
                              true, CalendarSource::google));
  bed.store.save(CalendarInfo("loc", "acct", "x", "Local", AccountColor::work, true,
                              CalendarSource::eventkit));
  // Another account's calendar, a calendar of this account from another source, and one that does
  // not exist give the same message, for saves and for deletions alike.
  for (const char* calendarId : {"other", "loc", "missing"}) {
    Event e = bed.stored("inv");
    e.calendarId = calendarId;
    EXPECT_EQ(calendarFailure([&] { (void)bed.provider.save(e, false, bed.store); }),
              "Calendar not found");
    EXPECT_EQ(calendarFailure([&] { bed.provider.remove(e, bed.store); }), "Calendar not found");
  }
  // The check comes before the first request, so not even a read reaches Google.
  EXPECT_TRUE(bed.google.callLines().empty());
}

TEST(GoogleCalendarTest, DeleteAsksOnlyForEventsAtGoogleAndToleratesGoneOnes) {
  CalendarChangeBed bed;
  // An event without a Google id was never there, so there is nothing to ask for.
  bed.provider.remove(bed.stored(""), bed.store);
  EXPECT_TRUE(bed.google.callLines().empty());

  Event mine = bed.stored("inv");
  // The owner alone does not count as someone to notify. The choice follows the event passed in:
  // Google's copy lists another guest, yet the query says none.
  mine.attendees = {Attendee{Person("", "me@example.org"), InviteResponse::accepted, true}};
  bed.provider.remove(mine, bed.store);
  EXPECT_EQ(bed.google.server.requests().back().method, "DELETE");
  EXPECT_EQ(bed.google.server.requests().back().query, "sendUpdates=none");
  LogCapture log;
  // The aim of a deletion is that the event is not there, so an event already gone counts as done
  // and is only logged.
  bed.provider.remove(mine, bed.store);                 // already gone: 410
  bed.provider.remove(bed.stored("never"), bed.store);  // unknown: 404
  EXPECT_TRUE(log.contains("Event never was already deleted at Google"));
}

// Runs the real session hooks instead of the bed's fixed token, to show that discovery uses the
// token held by the account's session.
TEST(GoogleCalendarTest, AddingAnAccountListsItsCalendarsOverTheSharedTokenSource) {
  FakeCalendar google;
  FixedClock clock{dateFromSeconds(1'800'000'000)};
  ManualMainQueue queue{clock};
  NorlStore store{":memory:", queue};
  store.save(Account("g1", AccountKind::google, "me@example.org", "Work", AccountColor::work,
                     AccountStatus::ok, clock.now()));
  google.calendars = {json{{"id", "me@example.org"}, {"primary", true}}};
  GoogleSessions sessions{std::make_shared<HttpSession>(),
                          GoogleEndpoints::at(google.server.base())};
  auto hooks = sessions.hooks(store, nullptr);
  // Comes before discovery, which then has an access token ready: the very first request the fake
  // receives already carries it, with no refresh before it.
  hooks.seed("g1", GoogleSignInResult{"me@example.org", {}, "rt", "fresh-token", 3600});
  hooks.discoverCalendars("g1", store);
  EXPECT_EQ(google.server.requests().at(0).header("authorization"), "Bearer fresh-token");
  ASSERT_EQ(store.children<CalendarInfo>("g1").size(), 1u);
  EXPECT_EQ(store.children<CalendarInfo>("g1")[0].providerId, "me@example.org");
}

}  // namespace
}  // namespace norl::google
