/*
 * Pins the exact words and layout hints the calendar shows or speaks for an event: block lines,
 * spoken times, list sections, guests, answers, the start chip and held approvals. Tests build
 * events from the two helpers below with fixed Berlin wall-clock times, pass the current time in
 * where a text depends on it, and compare whole strings. Many are tables of rows whose name or
 * input is printed on failure. Where one event is reused through a test, its fields carry over
 * from step to step, so the order of the statements matters there.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include <string>
#include <vector>

#include "app/state/calendar/CalendarRules.h"
#include "app/state/calendar/EventTexts.h"
#include "app/state/shared/Formatting.h"
#include "app/support/Berlin.h"

namespace norl {
namespace {

// The id does double duty: list checks find an event by it, and the brief author check matches it
// inside an activity target such as "event:ev".
Event timedEvent(const std::string& id, Date start, Date end) {
  return Event(id, "cal", "", "Title " + id, start, end, false, {}, std::nullopt, false);
}

// Set me for the owner's own entry, which the people texts leave out of the guest names. Attendee
// takes the response before this flag, the reverse of the order here.
Attendee guest(const std::string& name, const std::string& email, bool me = false,
               InviteResponse response = InviteResponse::needsAction) {
  return Attendee{Person(name, email), response, me};
}

class EventTextsTest : public ::testing::Test {
 protected:
  // Passed to the functions that sort times into days: listSections, joinEvent and panelTimeLine.
  std::unique_ptr<icu::Calendar> cal = systemCalendar();
};

TEST_F(EventTextsTest, BlockThresholds) {
  // The event stays the same for all rows, so the height alone decides the layout.
  Event e = timedEvent("a", berlin(2026, 12, 9, 9, 30), berlin(2026, 12, 9, 10, 15));
  struct Row {
    double height;
    int lines;
    double top;
    const char* second;
  } rows[] = {{18, 1, 1, ""},
              {23.9, 1, 1, ""},
              {24, 1, 4, ""},
              {33.9, 1, 4, ""},
              {34, 2, 4, "09:30 to 10:15"}};
  // Rows sit on both sides of each step, and the lower bound belongs to the roomier layout: 23.9
  // keeps a padding of 1 while 24 gets 4, and 33.9 has one title line while 34 has two and gains
  // the time.
  for (const auto& row : rows) {
    const auto text = blockText(e, row.height);
    EXPECT_EQ(text.titleLines, row.lines) << row.height;
    EXPECT_EQ(text.topPadding, row.top) << row.height;
    // An absent second line becomes an empty QString here, so one text column covers blocks with
    // and without it.
    EXPECT_EQ(text.secondLine.value_or(QString()).toStdString(), row.second) << row.height;
  }
}

TEST_F(EventTextsTest, TimesOfOnePassReadAsEachAlone) {
  // Texts are shared by minute of the local day: across days, both clock changes, seconds
  // within a minute and times before 1970.
  const std::vector<Date> dates = {
      berlin(2026, 3, 28, 9, 30),
      addSeconds(berlin(2026, 3, 28, 9, 30), 86400),  // a day later, past the spring change
      addSeconds(berlin(2026, 3, 28, 9, 30), 59.5),
      berlin(2026, 3, 29, 1, 59),
      berlin(2026, 3, 29, 3, 0),
      addSeconds(berlin(2026, 10, 25, 2, 30), -3600),  // the autumn hour, twice
      berlin(2026, 10, 25, 2, 30),
      berlin(1969, 7, 20, 21, 17),
      addSeconds(berlin(1969, 7, 20, 21, 17), 1.5),
  };
  // One instance serves all the dates, so a text kept for an earlier date would show up if it were
  // wrongly reused for a later one. Before 1970 the seconds are negative: rounding them toward
  // zero instead of down would move 21:17:01.5 into the minute of 21:18.
  TimeTexts times;
  for (const Date d : dates) EXPECT_EQ(times.time2(d), Fmt::time2(d)) << toSeconds(d);
}

TEST_F(EventTextsTest, BlockSecondLineAndHeldLook) {
  const Event base = timedEvent("a", berlin(2026, 12, 9, 9), berlin(2026, 12, 9, 10));
  struct Row {
    const char* name;
    bool isHold;
    std::optional<Actor> heldBy;
    // Awaiting approval outranks the holder in the text: with Scout as holder the line reads "Held
    // for you", not "Held by Scout".
    bool awaiting;
    std::optional<InviteResponse> pending;
    const char* second;
    // Kept apart from the text because the two can differ: a pending answer still reads "Held for
    // you" but does not get the held look.
    bool held;
  } rows[] = {
      {"plain", false, std::nullopt, false, std::nullopt, "09:00 to 10:00", false},
      {"owner's hold", true, Actor::user(), false, std::nullopt, "Held by You", true},
      {"hold of nobody", true, std::nullopt, false, std::nullopt, "Held by an agent", true},
      {"agent's hold", true, Actor::agent("x", "Scout"), false, std::nullopt, "Held by Scout",
       true},
      {"held invitation", false, Actor::agent("x", "Scout"), true, std::nullopt, "Held for you",
       true},
      {"held answer keeps its colours", false, Actor::agent("x", "Scout"), true,
       InviteResponse::accepted, "Held for you", false},
  };
  for (const auto& row : rows) {
    // A fresh copy for each row, so no hold or approval leaks from the row before.
    Event e = base;
    e.isHold = row.isHold;
    e.heldBy = row.heldBy;
    e.setPendingApproval(row.awaiting);
    e.pendingResponse = row.pending;
    // A height of 50 is well past the 34 at which a second line appears, so the optional can be
    // dereferenced.
    EXPECT_EQ(blockText(e, 50).secondLine->toStdString(), row.second) << row.name;
    EXPECT_EQ(heldLook(e), row.held) << row.name;
  }
}

// A reader hears the day the event is shown on, not the day it began: a night event shown on its
// second day says that day.
TEST_F(EventTextsTest, SpokenWhenNamesTheShownDayAndTheTimes) {
  Event night = timedEvent("n", berlin(2026, 3, 24, 22), berlin(2026, 3, 25, 1, 30));
  // The date comes from the first argument and the times from the event, so the start on March 24
  // is not mentioned. Spoken hours have no leading zero, 1:30, whereas the block's own line writes
  // 09:30.
  EXPECT_EQ(spokenWhen(berlin(2026, 3, 25, 0), night),
            QStringLiteral("Wednesday, March 25, 22:00 to 1:30"));
  Event allDay = night;
  // The copy still runs from March 24 to 25, yet March 28 is spoken below: the given day is used
  // as it is, without a check that the event covers it.
  allDay.isAllDay = true;
  EXPECT_EQ(spokenWhen(berlin(2026, 3, 28, 0), allDay),
            QStringLiteral("Saturday, March 28, All day"));
}

// A block says its day and time once, and whether it is held, which its second line shows in
// place of the time (and a short block does not show at all).
TEST_F(EventTextsTest, ABlockSaysItsTimeOnceAndWhetherItIsHeld) {
  const Date wednesday = berlin(2026, 3, 25, 0);
  Event e = timedEvent("b", berlin(2026, 3, 25, 9), berlin(2026, 3, 25, 10, 15));
  EXPECT_EQ(spokenBlockWhen(wednesday, e), QStringLiteral("Wednesday, March 25, 9:00 to 10:15"));
  e.isHold = true;
  e.heldBy = Actor::agent("x", "Scout");
  EXPECT_EQ(spokenBlockWhen(wednesday, e),
            QStringLiteral("Wednesday, March 25, 9:00 to 10:15, Held by Scout"));
  // isHold and heldBy are still set from above, so this shows that the approval text replaces
  // "Held by Scout" and is not added after it.
  e.setPendingApproval(true);
  EXPECT_EQ(spokenBlockWhen(wednesday, e),
            QStringLiteral("Wednesday, March 25, 9:00 to 10:15, Held for you"));
}

TEST_F(EventTextsTest, ListSplitsTodayAtTheNowLineAndPicksTheJoinEvent) {
  // Friday 11 December 2026 at 12:00; the list runs from today for seven days.
  const Date now = berlin(2026, 12, 11, 12);
  std::vector<Event> events = {
      timedEvent("yesterday", berlin(2026, 12, 10, 9), berlin(2026, 12, 10, 10)),
      timedEvent("done", berlin(2026, 12, 11, 9), berlin(2026, 12, 11, 10)),
      timedEvent("running", berlin(2026, 12, 11, 11, 30), berlin(2026, 12, 11, 12, 30)),
      timedEvent("later", berlin(2026, 12, 11, 15), berlin(2026, 12, 11, 16)),
      timedEvent("tomorrow", berlin(2026, 12, 12, 9), berlin(2026, 12, 12, 10)),
      timedEvent("sunday", berlin(2026, 12, 13, 23), berlin(2026, 12, 14, 1)),
  };
  // The indexes follow the order of the list above: running, later and tomorrow get a link, so the
  // choice of the Join event has to rest on time and day.
  events[2].joinURL = "https://meet.example.com/running";
  events[3].joinURL = "https://meet.example.com/later";
  events[4].joinURL = "https://meet.example.com/tomorrow";
  const auto sections = listSections(events, berlin(2026, 12, 11), berlin(2026, 12, 18), now, *cal);
  // Friday to Monday. Yesterday lies before the range, and the days from the 15th on have no
  // events and therefore no section.
  ASSERT_EQ(sections.size(), 4u);
  EXPECT_EQ(sections[0].label.toStdString(), "Today");
  EXPECT_EQ(sections[0].dateText.toStdString(), "Friday, December 11");
  // The split goes by the end of an event: "done" ended at 10:00 and comes before the line, while
  // "running" ends at 12:30, after noon, and comes after it.
  ASSERT_EQ(sections[0].before.size(), 1u);
  EXPECT_EQ(sections[0].before[0].event->id, "done");
  EXPECT_TRUE(sections[0].before[0].past);
  ASSERT_EQ(sections[0].after.size(), 2u);
  EXPECT_EQ(sections[0].after[0].event->id, "running");
  EXPECT_FALSE(sections[0].after[0].past);  // in progress, not dimmed
  // The running event has a link too, but a later one today that also has a link takes the button
  // from it.
  EXPECT_FALSE(sections[0].after[0].showJoin);
  EXPECT_TRUE(sections[0].after[1].showJoin);  // the next one with a link today
  EXPECT_EQ(sections[1].label.toStdString(), "Tomorrow");
  EXPECT_EQ(sections[1].dateText.toStdString(), "Saturday, December 12");
  // Only today is split at the current time; the events of other days are all found in before,
  // even those still to come.
  EXPECT_FALSE(sections[1].before[0].showJoin);  // tomorrow never
  // Past tomorrow the weekday becomes the label, so the date text leaves it out: "Sunday" with
  // "December 13", but "Tomorrow" with "Saturday, December 12".
  EXPECT_EQ(sections[2].label.toStdString(), "Sunday");
  EXPECT_EQ(sections[2].dateText.toStdString(), "December 13");
  // Crossing midnight: listed under both days.
  EXPECT_EQ(sections[3].label.toStdString(), "Monday");
  EXPECT_EQ(sections[3].before[0].event->id, "sunday");

  // Without a later meeting today, the running one offers Join.
  events[3].joinURL.reset();
  // The event of tomorrow still has its link and is passed over. The result is a pointer that has
  // to be tested before use.
  const Event* join = joinEvent(events, now, *cal);
  ASSERT_TRUE(join);
  EXPECT_EQ(join->id, "running");
  // A finished event of an earlier day in the range is not dimmed.
  const auto week = listSections(events, berlin(2026, 12, 7), berlin(2026, 12, 14), now, *cal);
  // The range starts on Monday the 7th, but days without events are skipped, so the first section
  // is Thursday the 10th.
  EXPECT_EQ(week[0].before[0].event->id, "yesterday");
  EXPECT_FALSE(week[0].before[0].past);
  EXPECT_TRUE(listSections({}, berlin(2026, 12, 7), berlin(2026, 12, 14), now, *cal).empty());
}

TEST_F(EventTextsTest, PeopleLine) {
  // Its name, "Team", is what the line falls back to when there are no guests besides the owner.
  const CalendarInfo work("cal", "acc", "cal", "Team", AccountColor::work, true,
                          CalendarSource::google);
  Event e = timedEvent("a", berlin(2026, 12, 9, 9), berlin(2026, 12, 9, 10));
  struct Row {
    const char* name;
    std::vector<Attendee> attendees;
    bool hold;
    // Absent while the calendar is not loaded; without guests the line is then empty.
    std::optional<CalendarInfo> calendar;
    const char* expected;
  } rows[] = {
      {"no guests: the calendar's name", {guest("Me", "me@x.com", true)}, false, work, "Team"},
      {"no guests, calendar not loaded", {}, false, std::nullopt, ""},
      {"two guests in full, an address for a nameless one",
       {guest("Me", "me@x.com", true), guest("Anna Berg", "anna@x.com"), guest("", "bo@x.com")},
       false,
       work,
       "Anna Berg, bo@x.com"},
      {"three or more: first words",
       {guest("Anna Berg", "anna@x.com"), guest("", "bo@x.com"), guest("Carl von Linde", "c@x.com"),
        guest("Dee", "d@x.com")},
       false,
       work,
       "Anna, bo@x.com, Carl, Dee"},
      {"a hold names its holder",
       {guest("Anna Berg", "anna@x.com")},
       true,
       work,
       "Held by an agent"},
      // A right-to-left name keeps its own direction without turning the line around.
      {"a right-to-left guest is isolated",
       {guest("\u0646\u0627\u062F\u064A\u0629 \u0639\u0644\u064A", "n@x.com"),
        guest("Anna Berg", "anna@x.com")},
       false,
       work,
       "\u2068\u0646\u0627\u062F\u064A\u0629 \u0639\u0644\u064A\u2069, Anna Berg"},
      {"and so is its first word",
       {guest("\u05E0\u05D5\u05E2\u05D4 \u05DB\u05D4\u05DF", "n@x.com"), guest("Bo", "b@x.com"),
        guest("Cy", "c@x.com")},
       false,
       work,
       "\u2068\u05E0\u05D5\u05E2\u05D4\u2069, Bo, Cy"},
  };
  // Both fields are overwritten for each row. heldBy is never set, which is why the hold reads
  // "Held by an agent"; that text wins over the guest and the calendar name.
  for (const auto& row : rows) {
    e.attendees = row.attendees;
    e.isHold = row.hold;
    // Up to two guests are written in full, from three on by first word, so "Carl von Linde"
    // becomes "Carl". The expected text includes the invisible isolate marks, which appear around
    // right-to-left names only.
    EXPECT_EQ(peopleLine(e, row.calendar).toStdString(), row.expected) << row.name;
  }
}

TEST_F(EventTextsTest, PanelAnswersAndPeople) {
  Event e = timedEvent("a", berlin(2026, 12, 9, 9), berlin(2026, 12, 9, 10));
  // With no attendees and no answer stored, the owner's answer reads as one still to be given.
  EXPECT_EQ(responseText(ownerAnswer(e)).toStdString(), "Reply");
  EXPECT_EQ(responseSymbol(ownerAnswer(e)).toStdString(), "envelope");
  EXPECT_FALSE(offersAnswers(e));
  EXPECT_FALSE(panelPeopleLine(e));
  e.attendees = {guest("Me", "me@x.com", true, InviteResponse::tentative)};
  EXPECT_TRUE(offersAnswers(e));  // only the owner: no people line, but the menu
  EXPECT_FALSE(panelPeopleLine(e));
  EXPECT_EQ(responseText(ownerAnswer(e)).toStdString(), "Maybe");
  // The owner's attendee entry still says tentative, so this shows that myResponse takes
  // precedence over it.
  e.myResponse = InviteResponse::declined;
  EXPECT_EQ(responseText(ownerAnswer(e)).toStdString(), "Not going");
  EXPECT_EQ(responseSymbol(InviteResponse::accepted).toStdString(), "checkmark");
  e.isHold = true;
  e.attendees.clear();
  e.heldBy = Actor::user();
  // A hold has a people line even without guests, unlike the plain event at the start.
  EXPECT_EQ(panelPeopleLine(e)->toStdString(), "Held by You. No guests.");
  EXPECT_FALSE(offersAnswers(e));
  // A held invitation offers no answers; a held answer does.
  e.isHold = false;
  e.attendees = {guest("Anna", "anna@x.com")};
  e.setPendingApproval(true);
  EXPECT_FALSE(offersAnswers(e));
  // The approval is still pending; the held answer alone brings the menu back.
  e.pendingResponse = InviteResponse::accepted;
  EXPECT_TRUE(offersAnswers(e));
}

TEST_F(EventTextsTest, StartsChipAndTimeLine) {
  const Date now = berlin(2026, 12, 11, 12);
  Event e = timedEvent("a", addSeconds(now, 25 * 60), addSeconds(now, 3600));
  EXPECT_EQ(startsChip(e, now)->toStdString(), "In 25 min");
  // Twenty seconds is less than half a minute and reads "Now" rather than a count of minutes.
  e.start = addSeconds(now, 20);
  EXPECT_EQ(startsChip(e, now)->toStdString(), "Now");
  // At the very moment of the start the chip is gone, so "Now" belongs to the last seconds before
  // it.
  e.start = now;
  EXPECT_FALSE(startsChip(e, now));
  e.start = berlin(2026, 12, 12, 9, 30);
  e.end = berlin(2026, 12, 12, 10);
  EXPECT_EQ(panelTimeLine(e, QStringLiteral("Work"), now, *cal).toStdString(),
            "Tomorrow \u00B7 09:30 to 10:00 \u00B7 Work");
}

TEST_F(EventTextsTest, SummaryLinesAndBriefAuthor) {
  // Blank lines are dropped, but the spaces at the end of a line stay. Joining with a bar makes
  // both visible in one string.
  EXPECT_EQ(summaryLines("First\n\nSecond  \n").join(QLatin1Char('|')).toStdString(),
            "First|Second  ");
  EXPECT_TRUE(summaryLines("\n\n").isEmpty());

  const Event e = timedEvent("ev", berlin(2026, 12, 9, 9), berlin(2026, 12, 9, 10));
  auto entry = [](const Actor& actor, const std::string& summary, const std::string& target) {
    ActivityEntry a;
    a.actor = actor;
    a.summary = summary;
    a.target = target;
    return a;
  };
  // With no activity to go by, the name of the agent client stands in as the author.
  EXPECT_EQ(briefAuthor(e, {}, AgentClient::claudeCode).toStdString(), "Claude");
  EXPECT_EQ(briefAuthor(e, {}, AgentClient::codex).toStdString(), "Codex");
  const std::vector<ActivityEntry> activity = {
      entry(Actor::agent("x", "Scout"), "Wrote a Brief", "event:ev"),     // case matters
      entry(Actor::agent("y", "Other"), "wrote a brief", "event:other"),  // another event
      entry(Actor::user(), "You wrote the brief", "event:ev"),
      entry(Actor::agent("z", "Late"), "brief again", "event:ev"),
  };
  // The third entry decides: the first fails on its capital B, the second on its target. The
  // fourth also names this event and contains "brief", but the earlier entry wins.
  EXPECT_EQ(briefAuthor(e, activity, AgentClient::claudeCode).toStdString(), "You");
}

TEST_F(EventTextsTest, HeldDetail) {
  Event e = timedEvent("a", berlin(2026, 12, 9, 9), berlin(2026, 12, 9, 10));
  // Set once for all rows; the loop changes only the holder, the answer and the reason.
  e.setPendingApproval(true);
  struct Row {
    const char* name;
    std::optional<Actor> heldBy;
    std::optional<InviteResponse> pending;
    // When present it follows the sentence after a space and gets a full stop, with no trimming:
    // the leading space of " clashes with lunch" gives two spaces in the result.
    std::optional<std::string> reason;
    const char* detail;
    const char* send;
  } rows[] = {
      {"agent's invites", Actor::agent("x", "Scout"), std::nullopt, std::nullopt,
       "Scout wanted to send the invites.", "Send invites"},
      {"nobody's yes", std::nullopt, InviteResponse::accepted, std::nullopt,
       "An agent wanted to answer yes.", "Send answer"},
      {"owner's no with a reason as stored", Actor::user(), InviteResponse::declined,
       " clashes with lunch", "You wanted to answer no.  clashes with lunch.", "Send answer"},
      {"needs action reads maybe", Actor::rule("Rules"), InviteResponse::needsAction, "",
       "Rules wanted to answer maybe. .", "Send answer"},
      {"tentative reads maybe", std::nullopt, InviteResponse::tentative, std::nullopt,
       "An agent wanted to answer maybe.", "Send answer"},
  };
  for (const auto& row : rows) {
    e.heldBy = row.heldBy;
    e.pendingResponse = row.pending;
    e.pendingReason = row.reason;
    EXPECT_EQ(heldDetail(e).toStdString(), row.detail) << row.name;
    // The label depends on whether an answer is pending, not on which one: without it the invites
    // are what is sent.
    EXPECT_EQ(heldSendLabel(e).toStdString(), row.send) << row.name;
  }
  // The separator is written even when the second part is a null QString.
  EXPECT_EQ(calendarOptionText(QStringLiteral("Work"), QString()).toStdString(), "Work \u00B7 ");
}

}  // namespace
}  // namespace norl
