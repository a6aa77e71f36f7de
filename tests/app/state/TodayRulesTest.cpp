/*
 * Pins the wording, filtering and ordering that TodayRules gives the day view, and the window
 * sizes, countdown and agent texts of MainWindowRules. The time-dependent rules take the present
 * as an argument, so the tests pass a fixed Berlin time and never depend on the real clock. Two
 * small builders make the meetings and timeline items, and most expectations are offsets from that
 * present. The cases cluster at the edges of each rule, where a changed comparison would show
 * first.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include "app/state/shell/MainWindowRules.h"
#include "app/state/today/TodayRules.h"
#include "app/support/Berlin.h"

namespace norl {
namespace {

// Monday, March 2 2026, 10:00.
const Date kNow = berlin(2026, 3, 2, 10, 0);

// The length is in minutes while addSeconds takes seconds, hence the factor of 60. The title is
// built from e.id because id has already been moved from by then.
Event meeting(std::string id, Date start, double minutes, bool allDay = false) {
  Event e;
  e.id = std::move(id);
  e.calendarId = "cal";
  e.title = "Meeting " + e.id;
  e.start = start;
  e.end = addSeconds(start, minutes * 60);
  e.isAllDay = allDay;
  return e;
}

TodayItem timed(std::string id, Date at) {
  TodayItem item;
  item.id = std::move(id);
  item.title = "Item " + item.id;
  item.at = at;
  return item;
}

// The rows sit on both sides of each switch, at 5:00, 12:00 and 18:00. The evening greeting runs
// through midnight up to 4:59, so 0:00 and 4:59 belong to it.
TEST(TodayRulesTest, GreetingByHour) {
  const struct {
    int hour, minute;
    const char* expected;
  } rows[] = {{4, 59, "Good evening"},   {5, 0, "Good morning"},     {11, 59, "Good morning"},
              {12, 0, "Good afternoon"}, {17, 59, "Good afternoon"}, {18, 0, "Good evening"},
              {0, 0, "Good evening"}};
  for (const auto& r : rows)
    EXPECT_EQ(TodayRules::greeting(berlin(2026, 3, 2, r.hour, r.minute)).toStdString(), r.expected)
        << r.hour << ":" << r.minute;
}

TEST(TodayRulesTest, DateLineCountsMeetingsStillAheadToday) {
  const std::vector<Event> events{
      meeting("running", addSeconds(kNow, -600), 60),  // under way: not counted
      meeting("at-now", kNow, 30),                     // starts exactly now: not counted
      meeting("all-day", berlin(2026, 3, 2, 0, 0), 1440, true),
      meeting("later", berlin(2026, 3, 2, 15, 0), 30),
      meeting("tomorrow-early", berlin(2026, 3, 3, 0, 5), 30),  // never counted
  };
  // Of the five, "later" at 15:00 is the one left: a meeting must start strictly after the
  // present, on the same day, and not last all day.
  EXPECT_EQ(TodayRules::meetingsAhead(events, kNow), 1);
  // The counts are passed in: first the things, then the meetings. Each noun takes its own
  // singular at 1, and with no meetings the last part goes together with its separator.
  EXPECT_EQ(TodayRules::dateLine(kNow, 4, 2).toStdString(),
            "Monday, March 2 \u00B7 4 things are your turn \u00B7 2 meetings ahead");
  EXPECT_EQ(TodayRules::dateLine(kNow, 1, 1).toStdString(),
            "Monday, March 2 \u00B7 1 thing is your turn \u00B7 1 meeting ahead");
  EXPECT_EQ(TodayRules::dateLine(kNow, 2, 0).toStdString(),
            "Monday, March 2 \u00B7 2 things are your turn");
}

// Up to and including 150 minutes back the clock time stays; from 151 on whole hours are shown,
// rounded down, so 190 minutes give "3 h". A change of day outranks the hours: yesterday at 18:00
// is just 16 hours back but reads "Sun". Ten days back becomes a date.
TEST(TodayRulesTest, RowTime) {
  const struct {
    const char* name;
    Date date;
    const char* expected;
  } rows[] = {
      {"40 min ago", addSeconds(kNow, -40 * 60), "9:20"},
      {"150 min ago keeps the clock", addSeconds(kNow, -150 * 60), "7:30"},
      {"151 min ago", addSeconds(kNow, -151 * 60), "2 h"},
      {"3 h 10 ago", addSeconds(kNow, -190 * 60), "3 h"},
      {"later today", addSeconds(kNow, 3600), "11:00"},
      {"yesterday", berlin(2026, 3, 1, 18, 0), "Sun"},
      {"10 days ago", berlin(2026, 2, 20, 9, 0), "Feb 20"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(TodayRules::rowTime(r.date, kNow).toStdString(), r.expected) << r.name;
}

// Minutes are kept at 150 ("in 2 h 30") but dropped at 200, which would otherwise read 3 h 20. A
// start at or before the present gives "now" rather than a negative distance.
TEST(TodayRulesTest, HowSoonOfTheNextMeeting) {
  const struct {
    double minutes;
    const char* expected;
  } rows[] = {{25, "in 25 min"}, {90, "in 1 h 30"}, {150, "in 2 h 30"}, {180, "in 3 h"},
              {200, "in 3 h"},   {-5, "now"},       {0, "now"}};
  for (const auto& r : rows)
    EXPECT_EQ(TodayRules::howSoon(addSeconds(kNow, r.minutes * 60), kNow).toStdString(), r.expected)
        << r.minutes;
}

TEST(TodayRulesTest, NextEventSkipsDeclinedAllDayAndLongStarted) {
  auto declined = meeting("declined", addSeconds(kNow, 600), 30);
  declined.myResponse = InviteResponse::declined;
  const auto started = meeting("started", addSeconds(kNow, -240), 60);
  const auto longRunning = meeting("long", addSeconds(kNow, -3600), 120);
  const auto allDay = meeting("all-day", berlin(2026, 3, 2, 0, 0), 1440, true);
  // The meeting that began 4 minutes ago still counts as next. The declined one, 10 minutes ahead,
  // is passed over, and so is the all-day one although it comes first in the list.
  EXPECT_EQ(TodayRules::nextEvent({allDay, declined, started}, kNow)->id, "started");
  // Nothing starting: the meeting still running stands in.
  EXPECT_EQ(TodayRules::nextEvent({allDay, longRunning, declined}, kNow)->id, "long");
  // The search ends with today: tomorrow's 9:00 meeting is not offered, nor does the all-day one
  // fill the gap.
  EXPECT_FALSE(
      TodayRules::nextEvent({allDay, meeting("tomorrow", berlin(2026, 3, 3, 9, 0), 30)}, kNow));
}

TEST(TodayRulesTest, PeopleLineAndAgendaSubtitle) {
  auto e = meeting("m", berlin(2026, 3, 2, 14, 0), 45);
  // The attendee whose last field is true is left out of the line, and one without a name appears
  // by address.
  e.attendees = {{Person("Ana Ruiz", "ana@x.com"), InviteResponse::accepted, false},
                 {Person("", "me@x.com"), InviteResponse::accepted, true},
                 {Person("", "bo@x.com"), InviteResponse::accepted, false}};
  EXPECT_EQ(TodayRules::peopleLine(e, "Work").toStdString(),
            "Ana Ruiz, bo@x.com \u00B7 45 min \u00B7 Work");
  // With nobody to list, the people part disappears along with its separator, whereas an empty
  // last argument keeps its separator and leaves the line ending in a space.
  e.attendees.clear();
  e.end = addSeconds(e.start, 90 * 60);
  EXPECT_EQ(TodayRules::peopleLine(e, "Work").toStdString(), "1 h 30 \u00B7 Work");
  EXPECT_EQ(TodayRules::peopleLine(e, "").toStdString(), "1 h 30 \u00B7 ");

  CalendarInfo cal;
  cal.name = "Team";
  // The calendar's name leads when it differs from the label passed in. When both are "Work", or
  // there is no calendar, the length of 90 minutes takes its place, so the same word never stands
  // twice.
  EXPECT_EQ(TodayRules::agendaSubtitle(e, cal, "Work").toStdString(), "Team \u00B7 Work");
  cal.name = "Work";
  EXPECT_EQ(TodayRules::agendaSubtitle(e, cal, "Work").toStdString(), "1 h 30 \u00B7 Work");
  EXPECT_EQ(TodayRules::agendaSubtitle(e, std::nullopt, "").toStdString(), "1 h 30 \u00B7 ");
  // Right-to-left names keep their own direction inside the line.
  cal.name = "\u05E6\u05D5\u05D5\u05EA";
  // U+2068 and U+2069 open and close a Unicode directional isolate. Each name gets its own pair
  // and the separator stays outside, so the order of the parts holds.
  EXPECT_EQ(
      TodayRules::agendaSubtitle(e, cal, QString::fromUtf8("\u0639\u0645\u0644")).toStdString(),
      "\u2068\u05E6\u05D5\u05D5\u05EA\u2069 \u00B7 \u2068\u0639\u0645\u0644\u2069");
  e.attendees = {
      {Person("\u0646\u0627\u062F\u064A\u0629", "n@x.com"), InviteResponse::accepted, false}};
  // Wrapping is decided per part: the Latin "Work" in the same line stays bare.
  EXPECT_EQ(TodayRules::peopleLine(e, "Work").toStdString(),
            "\u2068\u0646\u0627\u062F\u064A\u0629\u2069 \u00B7 1 h 30 \u00B7 Work");
  e.attendees.clear();
  cal.name = "Work";
  Account account;
  account.label = "Personal";
  // The account's label wins over the calendar's name, which serves when there is no account.
  // Without a calendar the result is empty, even if an account is given.
  EXPECT_EQ(TodayRules::owner(cal, account).toStdString(), "Personal");
  EXPECT_EQ(TodayRules::owner(cal, std::nullopt).toStdString(), "Work");
  EXPECT_EQ(TodayRules::owner(std::nullopt, account).toStdString(), "");
}

TEST(TodayRulesTest, AgendaSplitsAtThePresent) {
  const auto endsNow = meeting("ends-now", addSeconds(kNow, -1800), 30);  // over
  const auto eleven = meeting("eleven-done", berlin(2026, 3, 2, 8, 0), 60);
  const auto running = meeting("running", addSeconds(kNow, -600), 60);
  const auto tie = meeting("tie", berlin(2026, 3, 2, 13, 0), 30);
  const auto allDay = meeting("all-day", berlin(2026, 3, 2, 0, 0), 1440, true);
  const std::vector<TodayItem> timeline{
      timed("at-nine", berlin(2026, 3, 2, 9, 0)), timed("at-now", kNow),
      timed("tie", berlin(2026, 3, 2, 13, 0)), timed("noon", berlin(2026, 3, 2, 12, 0))};
  // A meeting is over once its end is reached, so the one from 9:30 to 10:00 is past, while the
  // one from 9:50 to 10:50 is still ahead.
  const auto day = TodayRules::agenda({eleven, endsNow, allDay, running, tie}, timeline, kNow);
  ASSERT_EQ(day.overMeetings.size(), 2u);
  EXPECT_EQ(day.overMeetings[0].id, "eleven-done");
  EXPECT_EQ(day.overMeetings[1].id, "ends-now");
  ASSERT_EQ(day.overItems.size(), 2u);  // an item at the present is over
  EXPECT_EQ(day.overItems[1].id, "at-now");
  std::vector<std::string> keys;
  for (const auto& row : day.ahead) keys.push_back(row.key);
  // Rows are sorted by time, not by input: noon comes after the 13:00 item in the timeline but
  // before it here. At equal times the meeting precedes the item, and the prefixes keep the two
  // "tie" keys apart.
  EXPECT_EQ(keys, (std::vector<std::string>{"e:running", "t:noon", "e:tie", "t:tie"}));
  EXPECT_TRUE(day.hasRows);
  // An all-day meeting makes no row, so a day with nothing else counts as empty.
  EXPECT_FALSE(TodayRules::agenda({allDay}, {}, kNow).hasRows);
}

// Minutes are spelled out below an hour, while longer waits use the short form. A start 20 seconds
// off already reads "now". At 23 hours ahead, the day word stands in for the distance too, hence
// "tomorrow" twice.
TEST(TodayRulesTest, AllClearSentence) {
  const struct {
    const char* name;
    Date start;
    const char* expected;
  } rows[] = {
      {"25 minutes", addSeconds(kNow, 25 * 60), "Next is Sync at 10:25, in 25 minutes."},
      {"90 minutes", addSeconds(kNow, 90 * 60), "Next is Sync at 11:30, in 1 h 30."},
      {"4 hours", addSeconds(kNow, 240 * 60), "Next is Sync at 14:00, in 4 h."},
      {"under half a minute", addSeconds(kNow, 20), "Next is Sync at 10:00, now."},
      {"tomorrow", berlin(2026, 3, 3, 9, 0), "Next is Sync tomorrow at 9:00, tomorrow."},
  };
  for (const auto& r : rows) {
    Event e = meeting("s", r.start, 30);
    e.title = "Sync";
    EXPECT_EQ(TodayRules::allClearSentence(e, kNow).toStdString(), r.expected) << r.name;
  }
  // Just after midnight, under an hour ahead.
  const Date late = berlin(2026, 3, 2, 23, 50);
  // The day word follows the calendar date and the distance follows the minutes: 23:50 to 0:20 is
  // tomorrow, yet 30 minutes away.
  Event e = meeting("s", berlin(2026, 3, 3, 0, 20), 30);
  e.title = "Sync";
  EXPECT_EQ(TodayRules::allClearSentence(e, late).toStdString(),
            "Next is Sync tomorrow at 0:20, in 30 minutes.");
  EXPECT_EQ(TodayRules::allClearSentence(std::nullopt, kNow).toStdString(), "No meetings ahead.");
}

// The span opens after the present and closes before midnight at the end of tomorrow, so a start
// at exactly 0:00 on March 4 is out.
TEST(TodayRulesTest, AllClearMeetingsStopAtTheHorizon) {
  const std::vector<Event> events{
      meeting("running", addSeconds(kNow, -60), 60), meeting("a", berlin(2026, 3, 2, 11, 0), 30),
      meeting("all-day", berlin(2026, 3, 3, 0, 0), 1440, true),
      meeting("b", berlin(2026, 3, 3, 9, 0), 30), meeting("horizon", berlin(2026, 3, 4, 0, 0), 30)};
  std::vector<std::string> ids;
  for (const auto& e : TodayRules::allClearMeetings(events, kNow)) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  // Five meetings from 10:10 to 10:50 all fall inside the span; the list is cut at three.
  std::vector<Event> many;
  for (int i = 1; i <= 5; ++i)
    many.push_back(meeting(std::to_string(i), addSeconds(kNow, i * 600.0), 10));
  EXPECT_EQ(TodayRules::allClearMeetings(many, kNow).size(), 3u);
}

// Without an action label there is no chip. The tone is a plain string, and "urgent" ends up with
// the same tone as "needs".
TEST(TodayRulesTest, ItemChipTone) {
  TodayItem item;
  EXPECT_FALSE(TodayRules::itemChip(item));
  item.actionLabel = "Review";
  item.tone = "agent";
  EXPECT_EQ(TodayRules::itemChip(item)->tone, Tone::agent);
  item.tone = "needs";
  EXPECT_EQ(TodayRules::itemChip(item)->tone, Tone::needs);
  item.tone = "urgent";
  EXPECT_EQ(TodayRules::itemChip(item)->tone, Tone::needs);
}

// The second argument holds the user's own addresses, which are left out of the title. A
// participant without a name is shown by address.
TEST(TodayRulesTest, RowTitleFallsBackToSubject) {
  Conversation c;
  c.subject = "Quarterly numbers";
  EXPECT_EQ(TodayRules::rowTitle(c, {}).toStdString(), "Quarterly numbers");
  c.participants = {Person("", "me@x.com"), Person("", "ana@x.com")};
  EXPECT_EQ(TodayRules::rowTitle(c, {"me@x.com"}).toStdString(), "ana@x.com");
}

TEST(MainWindowRulesTest, WindowSizing) {
  using R = MainWindowRules;
  // A plan holds the minimum size, then the size to apply, where nullopt keeps the current one.
  // The final flag is true whenever a main window gets a new size, and false for the settings
  // window even though it gets one.
  EXPECT_EQ(R::onNewWindow(false, {1000, 700}), (WindowPlan{{800, 500}, std::nullopt, false}));
  // One side below the minimum is enough, here the width and next the height. The window then
  // takes the full 1240 × 780 instead of growing just that side.
  EXPECT_EQ(R::onNewWindow(false, {700, 800}), (WindowPlan{{800, 500}, QSize(1240, 780), true}));
  EXPECT_EQ(R::onNewWindow(false, {1300, 480}), (WindowPlan{{800, 500}, QSize(1240, 780), true}));
  EXPECT_EQ(R::onNewWindow(true, {1400, 900}), (WindowPlan{{760, 600}, QSize(760, 600), true}));
  EXPECT_EQ(R::onFirstRunSwitch(false), (WindowPlan{{800, 500}, QSize(1240, 780), true}));
  EXPECT_EQ(R::onFirstRunSwitch(true), (WindowPlan{{760, 600}, QSize(760, 600), true}));
  // A screen of 1600 × 1000 pixels at scale 2 leaves 800 × 500 points: neither the window nor
  // its minimum is larger; a screen with room changes nothing.
  const QSize small(800, 500);
  EXPECT_EQ(R::onNewWindow(false, {1240, 780}, small), (WindowPlan{small, small, true}));
  EXPECT_EQ(R::onNewWindow(false, {800, 500}, small), (WindowPlan{small, std::nullopt, false}));
  // Each side is limited separately: 760 fits into 800, while 600 is cut to 500.
  EXPECT_EQ(R::onNewWindow(true, {1240, 780}, small),
            (WindowPlan{{760, 500}, QSize(760, 500), true}));
  EXPECT_EQ(R::onFirstRunSwitch(false, small), (WindowPlan{small, small, true}));
  EXPECT_EQ(R::onNewWindow(false, {1240, 780}, {1600, 1000}),
            (WindowPlan{{800, 500}, std::nullopt, false}));
  // The settings window: 900 × 640, within a small screen's room.
  EXPECT_EQ(R::onSettingsWindow(), (WindowPlan{{900, 640}, QSize(900, 640), false}));
  EXPECT_EQ(R::onSettingsWindow(small), (WindowPlan{small, small, false}));
  EXPECT_EQ(R::onSettingsWindow({1600, 1000}), (WindowPlan{{900, 640}, QSize(900, 640), false}));
}

// Rounding up means 0 appears only when the time has run out: 0.4 seconds still show 1. Past the
// deadline the value stays at 0 instead of going negative.
TEST(MainWindowRulesTest, RemainingSecondsRoundUp) {
  const struct {
    double left;
    int expected;
  } rows[] = {{9.2, 10}, {10, 10}, {0.4, 1}, {0, 0}, {-3, 0}};
  for (const auto& r : rows)
    EXPECT_EQ(MainWindowRules::remainingSeconds(addSeconds(kNow, r.left), kNow), r.expected)
        << r.left;
}

TEST(MainWindowRulesTest, AgentMarksAndSendingText) {
  const auto record = [](AgentClient client) {
    AgentRecord r;
    r.client = client;
    return r;
  };
  using R = MainWindowRules;
  // Both Claude clients share one mark, so two records yield a single entry.
  EXPECT_EQ(R::agentMarks({record(AgentClient::claudeDesktop), record(AgentClient::claudeCode)}),
            std::vector<AgentClient>{AgentClient::claudeCode});
  // The marks have an order of their own: codex was passed first but comes out second.
  EXPECT_EQ(R::agentMarks({record(AgentClient::codex), record(AgentClient::claudeDesktop)}),
            (std::vector<AgentClient>{AgentClient::claudeCode, AgentClient::codex}));
  EXPECT_TRUE(R::agentMarks({record(AgentClient::other)}).empty());
  // Only an agent is named in the text; a rule's name is dropped, as the last case shows.
  EXPECT_EQ(R::sendingText(Actor::agent("a1", "Claude Code")).toStdString(), "Sent by Claude Code");
  EXPECT_EQ(R::sendingText(Actor::user()).toStdString(), "Sent");
  EXPECT_EQ(R::sendingText(Actor::rule("Norl")).toStdString(), "Sent");
}

}  // namespace
}  // namespace norl
