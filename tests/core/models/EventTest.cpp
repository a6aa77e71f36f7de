/*
 * Covers calendars, events and the attendee and meeting note values nested in events. Most cases
 * begin with sampleEvent(), a half-hour event with no optional values, then set members or replace
 * JSON values and check the encoded keys, the decoded result or a computed answer. Approval has
 * its own path: it is set through a method and stored under a key that may be true, false or
 * absent. Equality and hashing of the nested values are checked last.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "core/models/CalendarInfo.h"
#include "core/models/Event.h"
#include "core/support/RecordJson.h"

namespace norl {
namespace {
using testing::decodes;
using testing::toJsonValue;

Event sampleEvent() {
  return Event("e1", "cal1", "", "Sync", dateFromSeconds(100), dateFromSeconds(1900), false, {},
               std::nullopt, false);
}

TEST(CalendarInfo, KeyRulesAndDocumentValues) {
  CalendarInfo c("cal1", "acc", "primary", "Work", AccountColor::personal, true,
                 CalendarSource::eventkit);
  // Without a token the key is left out, not written as null.
  EXPECT_FALSE(toJsonValue(c).contains("syncToken"));
  EXPECT_EQ(c.sortKey(), 0);
  EXPECT_EQ(c.searchText(), "");
  EXPECT_EQ(c.parentId(), "acc");
  c.syncToken = "tok";
  testing::expectKeyRules<CalendarInfo>(
      toJsonValue(c), {"id", "accountId", "providerId", "name", "color", "enabled", "source"});
  auto j = toJsonValue(c);
  // The source text is matched with case, so this spelling makes the calendar unreadable.
  j["source"] = "EventKit";
  EXPECT_FALSE(decodes<CalendarInfo>(j));
}

TEST(Event, NewEventHasNineKeys) {
  const auto j = toJsonValue(sampleEvent());
  std::set<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.insert(it.key());
  EXPECT_EQ(keys, (std::set<std::string>{"id", "calendarId", "providerId", "title", "start", "end",
                                         "isAllDay", "attendees", "isHold"}));
  EXPECT_EQ(sampleEvent().sortKey(), 100);
  EXPECT_EQ(sampleEvent().parentId(), "cal1");
}

TEST(Event, KeyRules) {
  Event e = sampleEvent();
  e.location = "Room 1";
  e.notes = "Agenda";
  e.attendees = {{Person("Me", "me@x.org"), InviteResponse::accepted, true},
                 {Person("Bo", "bo@x.org"), InviteResponse::needsAction, false}};
  e.organizer = Person("Bo", "bo@x.org");
  e.joinURL = "https://meet.example/abc";
  e.myResponse = InviteResponse::tentative;
  e.heldBy = Actor::agent("ag", "Scout");
  e.brief = "Bo wants numbers";
  e.meetingNote = MeetingNote{"n1", "Sync notes", dateFromSeconds(90.5), "We agreed", "https://n"};
  e.externalEventId = "g-123";
  // Approval goes through a setter, unlike the members around it, and ends up under the key
  // "awaitingApproval".
  e.setPendingApproval(true);
  e.pendingReason = "You asked to approve every invite before it leaves";
  e.pendingResponse = InviteResponse::declined;
  e.pendingReplaces = "e0";
  testing::expectKeyRules<Event>(
      toJsonValue(e), {"id", "calendarId", "providerId", "title", "start", "end", "isAllDay",
                       "attendees", "isHold"});
}

TEST(Event, BadNestedValuesAreUnreadable) {
  const auto good = toJsonValue(sampleEvent());
  // The sample has none of the optional keys used here, so each such row adds a value that is
  // present but broken, and that alone must refuse the event. The second attendees row lacks isMe,
  // the organizer lacks a name, the meeting note lacks its date, and heldBy names two actors at
  // once.
  struct Row {
    const char* key;
    const char* value;
  } rows[] = {
      {"myResponse", R"("needsaction")"},
      {"myResponse", R"("NeedsAction")"},
      {"pendingResponse", R"("maybe")"},
      {"attendees",
       R"([{"person":{"name":"a","email":"b"},"response":"NeedsAction","isMe":false}])"},
      {"attendees", R"([{"person":{"name":"a","email":"b"},"response":"accepted"}])"},
      {"organizer", R"({"email":"b"})"},
      {"heldBy", R"({"user":{},"agent":{"id":"a","name":"b"}})"},
      {"meetingNote", R"({"id":"n","title":"t","summary":"s"})"},
      {"awaitingApproval", R"("true")"},
  };
  for (const auto& r : rows) {
    auto j = good;
    j[r.key] = nlohmann::json::parse(r.value);
    EXPECT_FALSE(decodes<Event>(j)) << r.key << "=" << r.value;
  }
  // The exact spelling decodes, so the two needsAction rows above fail because of their letter
  // case.
  auto j = good;
  j["myResponse"] = "needsAction";
  EXPECT_EQ(decodeJson<Event>(j.dump()).myResponse, InviteResponse::needsAction);
}

TEST(Event, PendingApprovalStoredAsTrueOrAbsent) {
  Event e = sampleEvent();
  e.setPendingApproval(true);
  EXPECT_EQ(toJsonValue(e)["awaitingApproval"], true);
  e.setPendingApproval(false);
  EXPECT_FALSE(toJsonValue(e).contains("awaitingApproval"));

  // A stored false reads as not pending but is written back as false, so loading and saving leaves
  // such a record unchanged. Calling the setter with false is what removes the key.
  auto j = toJsonValue(sampleEvent());
  j["awaitingApproval"] = false;
  Event stored = decodeJson<Event>(j.dump());
  EXPECT_FALSE(stored.pendingApproval());
  EXPECT_EQ(toJsonValue(stored)["awaitingApproval"], false);
  stored.setPendingApproval(false);
  EXPECT_FALSE(toJsonValue(stored).contains("awaitingApproval"));
}

TEST(Event, GuestEmailsAndDuration) {
  Event e = sampleEvent();
  EXPECT_TRUE(e.guestEmails().empty());
  e.attendees = {{Person("Me", "me@x.org"), InviteResponse::accepted, true},
                 {Person("Bo", "bo@x.org"), InviteResponse::accepted, false},
                 {Person("Bo L.", "bo@x.org"), InviteResponse::declined, false}};
  // The attendee marked as me is left out, and Bo's two entries share one address, so one remains.
  // A declined answer does not remove a guest.
  EXPECT_EQ(e.guestEmails(), std::set<std::string>{"bo@x.org"});

  // Seconds are divided by 60 and cut toward zero. 5459 seconds are 90.98 minutes and give 90;
  // 59.9 seconds give 0. An end before the start gives a negative length: -1830 seconds are -30.5
  // minutes and give -30, where rounding down would give -31.
  struct Row {
    double start, end;
    int64_t minutes;
  } rows[] = {{36000, 36000 + 5459, 90}, {0, 59.9, 0}, {1830, 0, -30}, {0, 0, 0}};
  for (const auto& r : rows) {
    e.start = dateFromSeconds(r.start);
    e.end = dateFromSeconds(r.end);
    EXPECT_EQ(e.durationMinutes(), r.minutes) << r.start << " " << r.end;
  }
}

TEST(Event, SearchText) {
  Event e = sampleEvent();
  // Title, location and notes keep their separators even when empty, which leaves two spaces here.
  // Each attendee then adds one more space, a name, a space and an address, so a nameless guest
  // shows up after a double space.
  EXPECT_EQ(e.searchText(), "Sync  ");
  e.attendees = {{Person("Guest", "g@x.org"), InviteResponse::needsAction, false}};
  EXPECT_EQ(e.searchText(), "Sync   Guest g@x.org");
  e.location = "Room";
  e.notes = "N";
  e.attendees.push_back({Person("", "h@x.org"), InviteResponse::accepted, false});
  EXPECT_EQ(e.searchText(), "Sync Room N Guest g@x.org  h@x.org");
}

TEST(MeetingNote, EqualityAndHashCoverUrl) {
  const MeetingNote a{"n1", "T", dateFromSeconds(5), "S", std::nullopt};
  MeetingNote b = a;
  b.url = "https://n";
  EXPECT_NE(a, b);
  EXPECT_EQ(decodeJson<MeetingNote>(encodeJson(b)), b);
  EXPECT_EQ(decodeJson<MeetingNote>(encodeJson(a)), a);
  // The second a must hash like the first and compare equal to be dropped, while b, differing just
  // in its url, stays.
  EXPECT_EQ((std::unordered_set<MeetingNote>{a, b, a}).size(), 2u);
  const Attendee x{Person("A", "a@x.org"), InviteResponse::accepted, false};
  Attendee y = x;
  y.isMe = true;
  EXPECT_NE(x, y);
  // The two attendees differ in isMe alone, which is enough to keep both.
  EXPECT_EQ((std::unordered_set<Attendee>{x, y, x}).size(), 2u);
}

}  // namespace
}  // namespace norl
