/*
 * Drives hand-offs, the pick of the next meeting, day labels and event creation through an
 * AppEnvironment, then reads the result back from UIState, the store, the toast and a fake runner.
 * A hand-off has two stages: handOffSelection turns what is selected into a HandoffRequest, or
 * opens the mail composer in hand-off mode, and startHandoff passes the trimmed instruction to the
 * runner. The tests start with withCalendar(), because the calendar and the fake runner exist only
 * after it. Events and items saved for a hand-off are followed by deliver() before the app is
 * asked to act on them.
 */
#include <gtest/gtest.h>

#include "app/state/ActionsFixture.h"

namespace norl {
namespace {

// Adds one calendar, "cal", and a recording runner to the three conversations of the base fixture.
class HandoffActionsTest : public ActionsFixture {
 protected:
  // Call this once, before touching handoffs, which is null until then. The calendar belongs to
  // account "acc", so events created in it have an owner whose address can be added to the guests.
  AppEnvironment& withCalendar() {
    AppEnvironment& app = threeInMail();
    store.save(CalendarInfo("cal", "acc", "cal", "Work", AccountColor::work, true,
                            CalendarSource::google));
    deliver();
    handoffs = std::make_shared<FakeHandoffs>();
    app.setHandoffRunner(handoffs);
    return app;
  }
  // Saves the event but does not deliver it, so the caller runs deliver() before acting on it.
  // Without a value for mine, the event carries no answer from the owner.
  Event event(const std::string& id, const std::string& title, Date from, Date to,
              std::optional<InviteResponse> mine = std::nullopt, bool allDay = false) {
    Event e(id, "cal", "", title, from, to, allDay, {}, std::nullopt, false);
    e.myResponse = mine;
    store.save(e);
    return e;
  }
  // Times fall in March 2026 in Berlin, and day 28 is the tests' today. Clocks go forward in the
  // night to the 29th, so 9:00 on the 29th is 23 hours after 9:00 on the 28th, not 24.
  Date at(int hour, int minute, int day = 28) { return berlin(2026, 3, day, hour, minute); }

  // Shared with the app, so a test can still read starts and set refuse after the app has taken
  // the runner.
  std::shared_ptr<FakeHandoffs> handoffs;
};

TEST_F(HandoffActionsTest, TheCommandBarHandsOffWhatItFound) {
  AppEnvironment& app = withCalendar();
  UIState& ui = *app.ui();
  app.openCommandBar();
  ui.setCommandText("nothing matches this");
  // The rows must have caught up with the new text, otherwise the hand-off could act on those of
  // the earlier one.
  app.waitForCommandRows();
  app.handOffSelection();
  EXPECT_TRUE(ui.commandBarOpen());
  EXPECT_FALSE(ui.handoffRequest());

  ui.setCommandText("subject c2");
  app.waitForCommandRows();
  app.handOffSelection();
  EXPECT_FALSE(ui.commandBarOpen());
  ASSERT_TRUE(ui.handoffRequest());
  EXPECT_EQ(ui.handoffRequest()->title, "Subject c2");
  EXPECT_EQ(ui.handoffRequest()->targets,
            std::vector<HandoffTarget>{HandoffTarget::conversation("c2")});

  // With no text the hand-off covers several conversations, so the title is a count instead of a
  // subject. It also replaces the request for c2, which is still set here.
  app.openCommandBar();
  ui.setCommandText("");
  app.handOffSelection();
  EXPECT_EQ(ui.handoffRequest()->title, "3 conversations");
  EXPECT_EQ(ui.handoffRequest()->instruction, "");
}

TEST_F(HandoffActionsTest, HandingOffWhatTheOwnerLooksAt) {
  AppEnvironment& app = withCalendar();
  UIState& ui = *app.ui();
  // Mail: the selected conversation opens with the composer in hand-off mode; no panel.
  app.select("c2", false);
  app.handOffSelection();
  EXPECT_TRUE(ui.conversationOpen());
  EXPECT_EQ(ui.composer(), ComposerMode::handoff);
  EXPECT_FALSE(ui.handoffRequest());

  // Today without a selection: the next meeting, titled with its day and time.
  ui.setPlace(Place::today);
  // A Today selection would take precedence, so it is cleared to reach the fallback to the next
  // meeting.
  ui.setTodaySelection(std::nullopt);
  app.handOffSelection();
  EXPECT_FALSE(ui.handoffRequest());  // no meeting: nothing
  event("standup", "Standup", at(9, 5, 29), at(9, 20, 29));
  deliver();
  app.handOffSelection();
  EXPECT_FALSE(ui.handoffRequest());  // tomorrow's is not next today
  event("review", "Review", at(15, 0), at(16, 0));
  deliver();
  app.handOffSelection();
  ASSERT_TRUE(ui.handoffRequest());
  EXPECT_EQ(ui.handoffRequest()->title, "Review \u00B7 Today 15:00");
  EXPECT_EQ(ui.handoffRequest()->targets,
            std::vector<HandoffTarget>{HandoffTarget::event("review")});

  // A Today item row.
  store.save(todayItem("t1", addSeconds(start(), 60)));
  deliver();
  // The selection key is the item's id behind a "t:" prefix. The request for the review is still
  // set, so the new title proves that it was replaced.
  ui.setTodaySelection(std::string("t:t1"));
  app.handOffSelection();
  EXPECT_EQ(ui.handoffRequest()->title, "Item t1 \u00B7 detail");

  // Calendar: the selected event, which closes its panel; a deleted one does nothing.
  ui.setHandoffRequest(std::nullopt);
  ui.setPlace(Place::calendar);
  ui.setSelectedEventId(std::string("standup"));
  app.handOffSelection();
  // The hour has no leading zero while the minutes keep theirs: 9:05.
  EXPECT_EQ(ui.handoffRequest()->title, "Standup \u00B7 Tomorrow 9:05");
  EXPECT_FALSE(ui.selectedEventId());
  // The standup's request would otherwise still be set and fail the check for the missing event.
  ui.setHandoffRequest(std::nullopt);
  ui.setSelectedEventId(std::string("gone"));
  app.handOffSelection();
  EXPECT_FALSE(ui.handoffRequest());
}

// Labels follow calendar days, not hours from now: 23:59 is still Today, and 0:01, two minutes
// later, is Tomorrow. From the second day on the weekday is used, and 30 March 2026 is a Monday.
TEST_F(HandoffActionsTest, DayLabels) {
  AppEnvironment& app = withCalendar();
  EXPECT_EQ(app.dayLabel(at(23, 59)), "Today");
  EXPECT_EQ(app.dayLabel(at(0, 1, 29)), "Tomorrow");
  EXPECT_EQ(app.dayLabel(at(9, 0, 30)), "Monday");
}

// The first pass skips declined meetings, all-day events and meetings that began too long ago: at
// 10:00 a start at 9:56 still wins, one at 9:54 loses to the 11:00 meeting. If nothing is left,
// the second pass takes a running meeting, such as 9:00 to 10:30, or a declined one still to come.
// Events that are over or start tomorrow never count, and "-" stands for no event.
TEST_F(HandoffActionsTest, NextEventInTwoPasses) {
  AppEnvironment& app = withCalendar();  // the present is 10:00
  struct Case {
    std::vector<Event> events;
    std::string expected;
  };
  const auto e = [&](const char* id, Date from, Date to,
                     std::optional<InviteResponse> mine = std::nullopt, bool allDay = false) {
    Event x(id, "cal", "", id, from, to, allDay, {}, std::nullopt, false);
    x.myResponse = mine;
    return x;
  };
  const std::vector<Case> cases = {
      {{e("six-ago", at(9, 54), at(11, 0)), e("in-an-hour", at(11, 0), at(11, 30))}, "in-an-hour"},
      {{e("four-ago", at(9, 56), at(11, 0)), e("in-an-hour", at(11, 0), at(11, 30))}, "four-ago"},
      {{e("declined", at(11, 0), at(12, 0), InviteResponse::declined),
        e("all-day", at(0, 0), at(0, 0, 29), std::nullopt, true),
        e("running", at(9, 0), at(10, 30))},
       "running"},
      // In the second pass a declined meeting still to come counts.
      {{e("declined", at(11, 0), at(12, 0), InviteResponse::declined)}, "declined"},
      {{e("over", at(8, 0), at(9, 0)), e("tomorrow", at(9, 0, 29), at(10, 0, 29))}, "-"},
  };
  for (const auto& c : cases) {
    for (const auto& old : store.all<Event>()) store.remove<Event>(old.id);
    store.saveAll(c.events);
    // No deliver() comes between saving and asking, so nextEvent has to see the saved events at
    // once.
    const auto next = app.nextEvent();
    EXPECT_EQ(next ? next->id : "-", c.expected);
  }
}

TEST_F(HandoffActionsTest, StartingAHandoff) {
  AppEnvironment& app = withCalendar();
  UIState& ui = *app.ui();
  // An instruction of nothing but white space counts as empty: the runner is not called, the
  // request stays and no toast appears, which toast() reports as "-".
  const HandoffRequest blank{{HandoffTarget::event("e1")}, "t", " \n "};
  ui.setHandoffRequest(blank);
  app.startHandoff(blank, std::nullopt);
  EXPECT_TRUE(handoffs->starts.empty());
  EXPECT_EQ(ui.handoffRequest(), blank);
  EXPECT_EQ(toast(), "-");

  struct Case {
    std::vector<HandoffTarget> targets;
    std::optional<AgentClient> client;
    QString toast;
  };
  // Only a single conversation starts without a toast. Several conversations, an event or a Today
  // item get one, and it names Claude Desktop simply as Claude.
  const std::vector<Case> cases = {
      {{HandoffTarget::conversation("c1")}, std::nullopt, "-"},
      {{HandoffTarget::conversation("c1"), HandoffTarget::conversation("c2")},
       std::nullopt,
       "Claude is on it. The result shows in Activity."},
      {{HandoffTarget::event("e1")},
       AgentClient::codex,
       "Codex is on it. The result shows in Activity."},
      {{HandoffTarget::todayItem("t1")},
       AgentClient::claudeDesktop,
       "Claude is on it. The result shows in Activity."},
  };
  for (const auto& c : cases) {
    // Cleared so that the toast of the previous case cannot satisfy this one.
    ui.setTransientToast(std::nullopt);
    const HandoffRequest request{c.targets, "t", "  Reply kindly \n"};
    ui.setHandoffRequest(request);
    app.startHandoff(request, c.client);
    EXPECT_FALSE(ui.handoffRequest());
    EXPECT_EQ(toast(), c.toast);
    EXPECT_EQ(handoffs->starts.back().instruction, "Reply kindly");
    // Without a chosen client the runner gets Claude Code. Starts pile up over the cases, hence
    // back().
    EXPECT_EQ(handoffs->starts.back().client, c.client.value_or(AgentClient::claudeCode));
  }

  // Refused by the runner: the error toast, and the panel keeps its request.
  handoffs->refuse = WorkspaceError::invalid("hand-offs run with Claude Code or Codex, not Other");
  const HandoffRequest request{{HandoffTarget::event("e1")}, "t", "Go"};
  ui.setHandoffRequest(request);
  app.startHandoff(request, AgentClient::other);
  // The runner's message is shown as a sentence, with a capital first letter and a full stop
  // added.
  EXPECT_EQ(toast(), "Hand-offs run with Claude Code or Codex, not Other.");
  EXPECT_EQ(ui.handoffRequest(), request);

  // No runner installed.
  app.setHandoffRunner(nullptr);
  app.startHandoff(request, std::nullopt);
  EXPECT_EQ(toast(), "No agent is set up to take this.");
  EXPECT_EQ(ui.handoffRequest(), request);
}

TEST_F(HandoffActionsTest, TheComposerRestsAfterAHandoffStartedOrNot) {
  AppEnvironment& app = withCalendar();
  UIState& ui = *app.ui();
  app.select("c1", true);
  ui.setComposer(ComposerMode::handoff);
  ui.setHandoffClient(AgentClient::codex);
  ui.setHandoffInstruction("  ");
  app.handOffConversation(*store.get<Conversation>("c1"));
  EXPECT_EQ(ui.composer(), ComposerMode::handoff);  // nothing typed: nothing changes

  ui.setHandoffInstruction("Ask for the invoice");
  // In hand-off mode the command-Return action starts the hand-off with the composer's client and
  // instruction.
  app.commandReturn();
  ASSERT_EQ(handoffs->starts.size(), 1u);
  EXPECT_EQ(handoffs->starts[0].client, AgentClient::codex);
  EXPECT_EQ(handoffs->starts[0].targets,
            std::vector<HandoffTarget>{HandoffTarget::conversation("c1")});
  EXPECT_EQ(ui.handoffInstruction(), "");
  EXPECT_EQ(ui.composer(), ComposerMode::resting);
  EXPECT_EQ(toast(), "-");

  handoffs->refuse = WorkspaceError::notFound("conversation c1");
  ui.setComposer(ComposerMode::handoff);
  ui.setHandoffInstruction("Again");
  app.handOffConversation(*store.get<Conversation>("c1"));
  EXPECT_EQ(toast(), "That item is gone.");
  // Unlike the panel, which keeps its request after a refusal, the composer drops the typed text
  // and rests either way.
  EXPECT_EQ(ui.handoffInstruction(), "");
  EXPECT_EQ(ui.composer(), ComposerMode::resting);
}

TEST_F(HandoffActionsTest, CreatingEvents) {
  AppEnvironment& app = withCalendar();
  // This calendar names an account that is not in the store, so there is no owner address to add
  // to its events.
  store.save(CalendarInfo("orphan", "no-account", "o", "Lost", AccountColor::work, true,
                          CalendarSource::google));
  deliver();
  struct Case {
    QString title;
    int minutes;
    QString calendar;
    QString guests;
    std::string storedTitle;
    int storedMinutes;
    std::vector<std::pair<std::string, InviteResponse>> attendees;
  };
  // An empty title becomes "New event", and 10 minutes are stretched to 15. Guests are split at
  // commas and semicolons, lowercased, and dropped when they hold no address, as "someone" is. The
  // owner is put first, as accepted, only when a guest remains and the account is known.
  const std::vector<Case> cases = {
      {"", 10, "cal", "", "New event", 15, {}},
      {"Sync", 15, "cal", "no address here", "Sync", 15, {}},
      {"Plan",
       45,
       "cal",
       "ANN@Example.net;bob@example.org, someone",
       "Plan",
       45,
       {{"acc@example.com", InviteResponse::accepted},
        {"ann@example.net", InviteResponse::needsAction},
        {"bob@example.org", InviteResponse::needsAction}}},
      {"Lost",
       60,
       "orphan",
       "ann@example.net",
       "Lost",
       60,
       {{"ann@example.net", InviteResponse::needsAction}}},
  };
  for (const auto& c : cases) {
    for (const auto& old : store.all<Event>()) store.remove<Event>(old.id);
    const Date from = at(14, 0);
    app.createEvent(c.title, UIState::toDateTime(from),
                    UIState::toDateTime(addSeconds(from, 60.0 * c.minutes)), c.calendar, c.guests);
    settle();
    const auto events = store.all<Event>();
    // Stops here unless exactly one event was stored, because the lines below read events[0].
    ASSERT_EQ(events.size(), 1u) << c.title.toStdString();
    EXPECT_EQ(events[0].title, c.storedTitle);
    EXPECT_EQ(events[0].end, addSeconds(from, 60.0 * c.storedMinutes));
    std::vector<std::pair<std::string, InviteResponse>> got;
    for (const auto& a : events[0].attendees) {
      got.emplace_back(a.person.email, a.response);
      EXPECT_EQ(a.isMe, a.person.email == "acc@example.com");
    }
    EXPECT_EQ(got, c.attendees) << c.title.toStdString();
  }
}

TEST_F(HandoffActionsTest, CalendarFailuresKeepThePanel) {
  AppEnvironment& app = withCalendar();
  UIState& ui = *app.ui();
  ui.setPlace(Place::calendar);
  ui.setSelectedEventId(std::string("nothing-held"));
  app.approveEventById("nothing-held");
  settle();
  EXPECT_EQ(toast(), "That item is gone.");
  EXPECT_EQ(ui.selectedEventId(), std::string("nothing-held"));

  // Both failures give the same sentence, so without this the second check could pass on the first
  // toast.
  ui.setTransientToast(std::nullopt);
  app.respondToEvent("missing", "accepted");
  settle();
  EXPECT_EQ(toast(), "That item is gone.");
}

}  // namespace
}  // namespace norl
