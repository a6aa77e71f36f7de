/*
 * Checks how upcoming calendar events turn into one short chip per open conversation, matched by
 * the counterpart's email address. The first tests cover the text alone: the shortened title, then
 * the day and time in the owner's zone. The last one fills the store with events and
 * conversations, lets the source poll, and compares the chips left in the store. Times are offsets
 * from the bed's fixed now, so the expected days and hours can be worked out by hand.
 */
#include "sources/calendar/CalendarChipsSource.h"

#include <gtest/gtest.h>

#include "core/models/Account.h"
#include "core/models/CalendarInfo.h"
#include "core/models/ContextChip.h"
#include "sources/support/SourceBed.h"

namespace norl {
namespace {

TEST(CalendarChipsTextTest, TitlesLoseTheCounterpartAndTheWordsAroundIt) {
  // Names match whole words without regard to case, so "Alex" leaves "Alexander" alone. If the
  // full name is not found, its first word is tried: "Ben Stone" still removes "Ben" along with
  // the "<>" before it. A title that is nothing but the name becomes "Meeting". The long title is
  // cut to 31 characters plus the ellipsis, 32 in all.
  const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
      {"Sync with Alex", "Alex Doe", "Sync"},
      {"Alex Doe", " Alex Doe ", "Meeting"},
      {"weekly review", "", "Weekly review"},
      {"Alex's onboarding", "Alex", "Onboarding"},
      {"ALEX and the team", "alex", "The team"},
      {"Alexander sync", "Alex", "Alexander sync"},
      {"1:1 · Alex", "Alex", "1:1"},
      {"Intro: Ann <> Ben", "Ben Stone", "Intro: Ann"},
      {"Coffee with  Ann   Lee", "Ann Lee", "Coffee with Lee"},  // the full name does not occur
      {"Q (Ann) review", "A", "Q (Ann) review"},                 // one letter removes nothing
      {"Planning for the next quarter with Ann", "", "Planning for the next quarter w…"},
      {"émile check-in", "", "Émile check-in"},
  };
  for (const auto& [title, name, expected] : rows)
    EXPECT_EQ(CalendarChipsSource::shortTitle(title, name), expected) << title;
}

class CalendarChipsSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bed.store.save(Account("acc", AccountKind::google, "me@example.com", "Me", AccountColor::work,
                           AccountStatus::ok, bed.at(0)));
    // The second calendar differs in its flag, which is false, so its events must not produce
    // chips.
    bed.store.saveAll(std::vector<CalendarInfo>{
        CalendarInfo("cal", "acc", "p", "Work", AccountColor::work, true, CalendarSource::google),
        CalendarInfo("off", "acc", "q", "Hidden", AccountColor::work, false,
                     CalendarSource::google)});
  }
  // An event `hours` from now lasting an hour, with the owner and these guests.
  Event event(const std::string& id, double hours, std::vector<std::string> guests,
              std::string title = "Review", std::string calendar = "cal") {
    // The owner attends each event too, marked by the last flag. Guests get an empty name, so a
    // match with a conversation can only come from the address.
    std::vector<Attendee> attendees{
        {Person("Me", "me@example.com"), InviteResponse::accepted, true}};
    for (const auto& g : guests)
      attendees.push_back({Person("", g), InviteResponse::accepted, false});
    return Event(id, calendar, id, std::move(title), bed.at(hours * 3600),
                 bed.at(hours * 3600 + 3600), false, attendees, std::nullopt, false);
  }
  Conversation conversation(const std::string& id, const std::string& name,
                            const std::string& email) {
    return Conversation(id, "acc", id, "Subject", {Person(name, email)}, "", bed.at(-60), false,
                        ConversationState::needsYou, Actor::user(), {}, false, 1, false);
  }
  // Adds the icon to the key for chips that are not the calendar's, so two sources' chips on one
  // conversation do not overwrite each other in the map.
  std::map<std::string, std::string> chips() {
    std::map<std::string, std::string> out;
    for (const auto& chip : bed.store.all<ContextChip>())
      out[chip.conversationId + (chip.icon == "calendar" ? "" : "/" + chip.icon)] = chip.text;
    return out;
  }

  test::SourceBed bed;  // now is Wednesday 2024-05-01 10:00 UTC
  CalendarChipsSource source{bed.clock, "UTC"};
};

TEST_F(CalendarChipsSourceTest, ChipTextsNameTheDayAndTime) {
  // 4.5 hours after 10:00 is 14:30 the same day; the 28.5 below gives the same time on Thursday.
  Event sync = event("e", 4.5, {}, "Sync with Alex");
  EXPECT_EQ(CalendarChipsSource::chipText(sync, "Alex Doe", bed.at(0), "UTC"), "Sync today 14:30");
  sync.start = bed.at(28.5 * 3600);
  EXPECT_EQ(CalendarChipsSource::chipText(sync, "Alex Doe", bed.at(0), "UTC"),
            "Sync Thursday 14:30");
  // Los Angeles is seven hours behind UTC in May, so 14:30 reads 07:30. Now is 03:00 on Wednesday
  // there, so the day is still Thursday.
  EXPECT_EQ(CalendarChipsSource::chipText(sync, "Alex Doe", bed.at(0), "America/Los_Angeles"),
            "Sync Thursday 07:30");
  Event offsite = event("o", 14, {}, "Offsite");
  // Fourteen hours ahead is midnight on Thursday. An all-day event names the day and drops the
  // time.
  offsite.isAllDay = true;
  EXPECT_EQ(CalendarChipsSource::chipText(offsite, "", bed.at(0), "UTC"), "Offsite Thursday");
  // A running event that began yesterday is shown as today but keeps its real start time. The
  // empty name leaves "with Alex" in the title.
  sync.start = bed.at(-14 * 3600);  // yesterday evening, still running
  EXPECT_EQ(CalendarChipsSource::chipText(sync, "", bed.at(0), "UTC"),
            "Sync with Alex today 20:00");
}

TEST_F(CalendarChipsSourceTest, ChipsFollowTheNextMeetingWithEachCounterpart) {
  Event declined = event("declined", 1, {"ann@x.com"});
  declined.myResponse = InviteResponse::declined;
  Event hold = event("hold", 1, {"ann@x.com"});
  hold.isHold = true;
  // Began fifteen hours ago, at 19:00 on Tuesday, and ends in an hour, so it still counts as the
  // next meeting.
  Event running = event("running", -15, {"cy@x.com"}, "Late standup");
  running.end = bed.at(3600);
  // Also ends in an hour, but its start thirty hours back leaves it out: Dee gets no chip.
  Event old = event("old", -30, {"dee@x.com"});
  old.end = bed.at(3600);
  // For Ann, the declined, held, hidden and ended events are passed over, and the one in 3 hours
  // beats the one in 30. Ed's meeting, eight days off, is too far ahead for a chip.
  bed.store.saveAll(std::vector<Event>{
      declined, hold, event("hidden", 1, {"ann@x.com"}, "Review", "off"),
      event("ended", -2, {"ann@x.com"}), event("later", 30, {"Ann@X.com"}, "Roadmap with Ann"),
      event("sooner", 3, {"ann@x.com", "ben@x.com"}, "Design review"), running, old,
      event("far", 24 * 8, {"ed@x.com"})});
  bed.store.saveAll(std::vector<Conversation>{
      conversation("c-ann", "Ann", "ann@x.com"), conversation("c-ben", "Ben", "ben@x.com"),
      conversation("c-cy", "Cy", "cy@x.com"), conversation("c-dee", "Dee", "dee@x.com"),
      conversation("c-ed", "Ed", "ed@x.com")});
  bed.store.save(ContextChip("intercom.c-ann", "c-ann", "intercom", "2 open conversations",
                             Actor::rule("Intercom")));

  EXPECT_EQ(source.poll(bed.store, {}), 300);
  EXPECT_EQ(chips(),
            (std::map<std::string, std::string>{{"c-ann", "Design review today 13:00"},
                                                {"c-ben", "Design review today 13:00"},
                                                {"c-cy", "Late standup today 19:00"},
                                                {"c-ann/intercom", "2 open conversations"}}));

  // A done conversation is no longer open, so its calendar chip goes. The chip from the other
  // source stays, since it has another owner.
  bed.store.update<Conversation>("c-ann",
                                 [](Conversation& c) { c.state = ConversationState::done; });
  bed.store.update<Event>("sooner", [](Event& e) { e.title = "Design sync"; });
  // Applies the changed conversation and title from the store at once, without waiting for the
  // next poll.
  source.refresh(bed.store);
  EXPECT_EQ(chips(),
            (std::map<std::string, std::string>{{"c-ben", "Design sync today 13:00"},
                                                {"c-cy", "Late standup today 19:00"},
                                                {"c-ann/intercom", "2 open conversations"}}));
}

}  // namespace
}  // namespace norl
