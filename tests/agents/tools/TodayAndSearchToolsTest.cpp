/*
 * Fills a store for each test, runs the agent tools that report today's state, list accounts and
 * search conversations, and checks the JSON they answer and the activity they record. A ToolBed
 * supplies the store, the agent and a clock that starts at 2026-11-30 10:00, UTC+1; bed.at(n) is n
 * seconds from that start, while addConversation takes an age in seconds, so a smaller number
 * means newer mail. The add helpers' results are held here as local values, so a field changed on
 * one reaches the tools only after bed.store.save.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "agents/support/ToolBed.h"
#include "agents/tools/DecodedDocuments.h"
#include "agents/tools/NorlTools.h"
#include "agents/tools/ToolHelpers.h"
#include "core/models/ActivityEntry.h"
#include "core/models/Draft.h"
#include "core/models/OutboxItem.h"
#include "core/models/TodayItem.h"
#include "core/store/InstructionsFile.h"
#include "core/store/NorlStore.h"
#include "support/ScriptSearchCases.h"

namespace norl {
namespace {

using test::ToolBed;

// Keeps the order of the list, so callers can check sorting as well as membership. The list must
// be a JSON array whose elements each carry a text id, since both lookups are dereferenced
// unchecked.
std::vector<std::string> itemIds(const JSONValue& list) {
  std::vector<std::string> out;
  for (const JSONValue& v : *list.arrayValue()) out.push_back(*v.find("id")->stringValue());
  return out;
}

// Covers both sides of the limit: 20000 characters come back unchanged, while 20001 lose the last
// one and gain the marker line. The marker is added on top of the 20000, not counted within them.
TEST(ToolHelpers, BodiesAreCutAt20000Characters) {
  const std::string exact(20000, 'a');
  EXPECT_EQ(tools::cutBody(exact), exact);
  EXPECT_EQ(tools::cutBody(exact + "b"), exact + "\n[cut by Norl]");
  // Clusters, not bytes: 20000 two-byte letters stay whole.
  std::string wide;
  // Each round adds one letter of two bytes, so the text ends at 40000 bytes but still 20000
  // characters. A limit counted in bytes would cut it in half.
  for (int i = 0; i < 20000; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(tools::cutBody(wide), wide);
}

// One account with a shown and a hidden calendar; the false passed for the second is what hides
// it. Events put in the hidden one must not reach the answer.
class GetTodayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bed.addAccount("acc", "me@example.com", "Work");
    bed.addCalendar("cal", "acc", "Work cal");
    bed.addCalendar("hidden", "acc", "Hidden", false);
  }
  ToolBed bed;
};

// Sixty plain conversations overfill the list, and the special ones are all newer than those
// sixty. One that was wrongly let in would therefore sit at the top and push n48 out, instead of
// being lost beyond the cut.
TEST_F(GetTodayTest, NeedsYouHoldsTheFiftyNewestVisibleOnesOnly) {
  for (int i = 0; i < 60; ++i)
    bed.addConversation("n" + std::to_string(i), ConversationState::needsYou, 100.0 * (i + 1));
  Conversation snoozed = bed.addConversation("snoozed", ConversationState::needsYou, 1);
  snoozed.snoozedUntil = bed.at(3600);
  bed.store.save(snoozed);
  Conversation archived = bed.addConversation("archived", ConversationState::needsYou, 2);
  archived.archived = true;
  bed.store.save(archived);
  Conversation trashed = bed.addConversation("trashed", ConversationState::needsYou, 3);
  trashed.trashed = true;
  bed.store.save(trashed);
  // A snooze that ended ten seconds ago no longer hides the conversation, unlike the one above
  // that ends in an hour.
  Conversation woke = bed.addConversation("woke", ConversationState::needsYou, 4);
  woke.snoozedUntil = bed.at(-10);
  bed.store.save(woke);
  bed.addConversation("fyi", ConversationState::fyi, 5);

  const JSONValue today = bed.call("get_today");
  const auto got = itemIds(*today.find("needs_you"));
  // An assertion that stops the test, because the fixed positions read below need a full list.
  // With woke taking the first place, 49 remain for n0 to n48.
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got[0], "woke");
  EXPECT_EQ(got[1], "n0");
  EXPECT_EQ(got[49], "n48");
  // With nothing held, the key is left out altogether rather than sent as 0.
  EXPECT_EQ(today.find("held_messages"), nullptr);
  EXPECT_EQ(*today.find("now")->stringValue(), "2026-11-30T10:00:00+01:00");
  EXPECT_EQ(*today.find("instructions")->stringValue(), InstructionsFile::read());
}

TEST_F(GetTodayTest, NextEventAndRestOfDayAtHalfPastEleven) {
  // Only the clock moves: bed.at still counts from 10:00, so the event times below keep their
  // meaning. Midnight is bed.at(14 * 3600).
  bed.bed.clock.set(bed.at(13 * 3600 + 1800));  // 23:30
  // Runs from 23:00 to 00:30, so it has begun and also crosses midnight, yet it still counts both
  // as the next event and as part of today.
  bed.addEvent("late", "cal", "Late call", bed.at(13 * 3600), bed.at(14 * 3600 + 1800),
               {Attendee{Person("", "me@example.com"), InviteResponse::accepted, true}});
  bed.addEvent("morning", "cal", "Morning", bed.at(-3600), bed.at(0));
  bed.addEvent("hidden", "hidden", "Hidden one", bed.at(13 * 3600), bed.at(14 * 3600));
  // Starts one second after midnight, which is just enough to fall outside the rest of the day.
  bed.addEvent("tomorrow", "cal", "Tomorrow", bed.at(14 * 3600 + 1), bed.at(15 * 3600));
  const JSONValue today = bed.call("get_today");
  EXPECT_EQ(*today.find("next_event")->find("id")->stringValue(), "late");
  // The only attendee is the account's own address, which is left out of people; the key stays,
  // with an empty list.
  EXPECT_EQ(today.find("next_event")->find("people")->encoded(), "[]");
  EXPECT_EQ(itemIds(*today.find("rest_of_day")), std::vector<std::string>{"late"});
}

TEST_F(GetTodayTest, AllDayEventsAreNeverTheNextEvent) {
  // Spans local midnight to midnight, ten hours back and fourteen ahead. It is under way at 10:00,
  // so only its all-day flag keeps it from being the next event.
  Event allDay = bed.addEvent("allday", "cal", "Holiday", bed.at(-10 * 3600), bed.at(14 * 3600));
  allDay.isAllDay = true;
  bed.store.save(allDay);
  JSONValue today = bed.call("get_today");
  EXPECT_EQ(today.find("next_event"), nullptr);
  EXPECT_EQ(itemIds(*today.find("rest_of_day")), std::vector<std::string>{"allday"});

  // Declined by both the guest and the owner, and still reported: a response neither removes the
  // event from next_event nor drops the guest from people or the guest count.
  Event meeting =
      bed.addEvent("m", "cal", "Meeting", bed.at(3600), bed.at(7200),
                   {Attendee{Person("Bo", "bo@example.com"), InviteResponse::declined, false}});
  meeting.brief = "Bring numbers";
  meeting.myResponse = InviteResponse::declined;
  bed.store.save(meeting);
  today = bed.call("get_today");
  const JSONValue* next = today.find("next_event");
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(*next->find("id")->stringValue(), "m");
  EXPECT_EQ(*next->find("brief")->stringValue(), "Bring numbers");
  EXPECT_EQ(next->find("people")->encoded(), R"(["Bo <bo@example.com>"])");
  EXPECT_EQ(*next->find("guests")->intValue(), 1);
}

TEST_F(GetTodayTest, TodayItemsAndHeldMessages) {
  TodayItem open("t1", SourceKind::github, "x1", "Review PR", "", std::nullopt, "needs",
                 std::string("https://example.com/pr"), bed.at(-60), Actor::rule("GitHub"));
  // A copy that differs only in id and in being resolved, so its absence from the answer can have
  // no other cause.
  TodayItem done = open;
  done.id = "t2";
  done.resolved = true;
  bed.store.saveAll(std::vector<TodayItem>{open, done});
  Draft d("d1", std::nullopt, "acc", {Person("", "x@example.com")}, {}, "Hi", "b", {},
          Actor::user(), bed.bed.clock);
  // Both outbox items share one draft and one send time and differ in status. Only the held one is
  // counted, which gives 1 below.
  bed.store.save(OutboxItem("o1", d, Actor::agent(bed.agent.id, "Ada"), bed.at(10),
                            OutboxStatus::held, "x@example.com is new", bed.bed.clock));
  bed.store.save(OutboxItem("o2", d, Actor::user(), bed.at(10), OutboxStatus::sent, std::nullopt,
                            bed.bed.clock));
  const JSONValue today = bed.call("get_today");
  // Compares the encoded text, so this also fixes which keys an item has and that they come in
  // alphabetical order. The time is 60 seconds before 10:00, written with the local offset.
  EXPECT_EQ(
      today.find("today_items")->encoded(),
      R"([{"id":"t1","source":"github","time":"2026-11-30T09:59:00+01:00","title":"Review PR",)"
      R"("url":"https://example.com/pr"}])");
  EXPECT_EQ(*today.find("held_messages")->intValue(), 1);
}

// With documents kept decoded across calls, as the server runs it, every call still answers from
// the store as it is: whatever changed since the last call shows.
TEST_F(GetTodayTest, KeptDecodedAcrossCallsItFollowsEveryWrite) {
  // The context keeps only the address of this object, so it has to outlive every call made
  // through that context.
  ToolDocuments decoded;
  ToolContext context = bed.context();
  context.decoded = &decoded;
  // Runs the tool directly instead of through bed.call, so that each call uses the same context
  // and with it the same decoded documents.
  auto today = [&] { return NorlTools::named("get_today")->run(ToolArgs{}, context); };
  Conversation c1 = bed.addConversation("c1", ConversationState::needsYou, 60);
  Event e1 = bed.addEvent("e1", "cal", "Standup", bed.at(3600), bed.at(5400));
  TodayItem item("t1", SourceKind::github, "x1", "Review PR", "", std::nullopt, "needs",
                 std::nullopt, bed.at(-60), Actor::rule("GitHub"));
  bed.store.save(item);
  for (int i = 0; i < 2; ++i) {  // the second call reads what the first decoded
    const JSONValue first = today();
    EXPECT_EQ(itemIds(*first.find("needs_you")), std::vector<std::string>{"c1"});
    EXPECT_EQ(*(*first.find("needs_you")->arrayValue())[0].find("subject")->stringValue(),
              c1.subject);
    EXPECT_EQ(*first.find("next_event")->find("title")->stringValue(), "Standup");
    EXPECT_EQ(itemIds(*first.find("today_items")), std::vector<std::string>{"t1"});
  }

  // One write of each sort that a kept copy could miss: a changed conversation, a new one, a
  // changed event and an item that leaves the list by being resolved.
  c1.subject = "Renamed";
  bed.store.save(c1);
  bed.addConversation("c2", ConversationState::needsYou, 30);
  e1.title = "Moved standup";
  bed.store.save(e1);
  item.resolved = true;
  bed.store.save(item);
  const JSONValue second = today();
  // c2 is 30 seconds old and c1 is 60, so the new conversation goes first and the renamed one
  // moves to index 1.
  EXPECT_EQ(itemIds(*second.find("needs_you")), (std::vector<std::string>{"c2", "c1"}));
  EXPECT_EQ(*(*second.find("needs_you")->arrayValue())[1].find("subject")->stringValue(),
            "Renamed");
  EXPECT_EQ(*second.find("next_event")->find("title")->stringValue(), "Moved standup");
  EXPECT_EQ(second.find("today_items")->encoded(), "[]");
}

// Only departures from the normal state are spelled out: status appears for the account that needs
// a sign-in, and hidden for the calendar that is switched off. An account without calendars still
// gets an empty list.
TEST(ListAccounts, AccountsWithTheirCalendars) {
  ToolBed bed;
  bed.addAccount("acc", "me@example.com", "Work");
  Account other = bed.addAccount("acc2", "me@home.example", "Home");
  other.status = AccountStatus::needsSignIn;
  bed.store.save(other);
  bed.addCalendar("cal", "acc", "Work cal");
  bed.addCalendar("off", "acc", "Off", false);
  const JSONValue list = bed.call("list_accounts");
  ASSERT_EQ(list.arrayValue()->size(), 2u);
  const JSONValue& work = (*list.arrayValue())[0];
  EXPECT_EQ(work.find("status"), nullptr);
  EXPECT_EQ(*work.find("kind")->stringValue(), "google");
  // Searches the encoded text for each whole calendar object, so their order is left open while
  // their exact keys are not.
  const std::string calendars = work.find("calendars")->encoded();
  EXPECT_NE(calendars.find(R"({"id":"cal","name":"Work cal"})"), std::string::npos);
  EXPECT_NE(calendars.find(R"({"hidden":true,"id":"off","name":"Off"})"), std::string::npos);
  const JSONValue& home = (*list.arrayValue())[1];
  EXPECT_EQ(*home.find("status")->stringValue(), "needsSignIn");
  EXPECT_EQ(home.find("calendars")->encoded(), "[]");
}

// Holds 27 conversations that a search may return: 25 waiting, aged 1000 to 1024 seconds, and two
// newer ones. The trashed one is the newest of all, so it would lead the results if it were let
// through.
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bed.addAccount("acc", "me@example.com", "Work");
    for (int i = 0; i < 25; ++i)
      bed.addConversation("w" + std::to_string(i), ConversationState::waiting, 1000 + i);
    bed.addConversation("needs", ConversationState::needsYou, 10);
    bed.addConversation("fyi", ConversationState::fyi, 20, {Person("News", "news@example.com")});
    Conversation trashed = bed.addConversation("trashed", ConversationState::fyi, 5);
    trashed.trashed = true;
    bed.store.save(trashed);
  }
  ToolBed bed;
};

// Each row names the leading ids and the total. Without arguments the default limit cuts the 27
// candidates to 20; a limit of 50 returns all 27. State words are matched loosely, ignoring
// capitals and taking a blank for the underscore.
TEST_F(SearchTest, Arguments) {
  struct Row {
    const char* name;
    const char* args;
    std::vector<std::string> first;  // the leading ids
    size_t count;
  };
  const Row rows[] = {
      {"no arguments: 20 newest, never trashed", "{}", {"needs", "fyi", "w0"}, 20},
      {"stored state", R"({"state":"needs_you"})", {"needs"}, 1},
      {"capitals and a blank", R"({"state":"NEEDS YOU"})", {"needs"}, 1},
      {"needs alone", R"({"state":"needs"})", {"needs"}, 1},
      {"the state replaces is: words", R"({"query":"is:waiting","state":"fyi"})", {"fyi"}, 1},
      {"free text and from:", R"({"query":"from:news"})", {"fyi"}, 1},
      {"limit 1", R"({"limit":1})", {"needs"}, 1},
      {"limit 50", R"({"limit":50})", {"needs"}, 27},
  };
  for (const Row& row : rows) {
    const JSONValue found = bed.call("search_conversations", row.args);
    const auto got = itemIds(*found.find("conversations"));
    EXPECT_EQ(got.size(), row.count) << row.name;
    // A wrong count does not stop the test, so the loop is bounded by both lengths and never reads
    // past a short answer.
    for (size_t i = 0; i < row.first.size() && i < got.size(); ++i)
      EXPECT_EQ(got[i], row.first[i]) << row.name;
  }
}

TEST_F(SearchTest, ErrorsComeBeforeAnyRead) {
  struct Row {
    const char* args;
    const char* error;
  } rows[] = {
      {R"({"state":"their turn"})", "state must be one of needs_you, waiting, fyi, done"},
      {R"({"query":5})", "query must be a string"},
      {R"({"limit":2.5})", "limit must be an integer"},
      {R"({"limit":-3})", "limit must be between 1 and 50"},
      {R"({"limit":500})", "limit must be between 1 and 50"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(bed.fail("search_conversations", row.args), row.error) << row.args;
  // A search that runs leaves an activity entry, so an empty store shows that every refused call
  // ended before that point.
  EXPECT_TRUE(bed.store.all<ActivityEntry>().empty());
}

// The wording follows the arguments: without a query the agent listed conversations, with one it
// searched, and the query is quoted. A search concerns no single item, so the entry has no target.
TEST_F(SearchTest, RecordsEachReadInActivity) {
  (void)bed.call("search_conversations");
  (void)bed.call("search_conversations", R"({"query":"from:news"})");
  const auto entries = bed.store.all<ActivityEntry>();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].summary, "Ada listed conversations");
  EXPECT_EQ(entries[1].summary, "Ada searched mail for \u201Cfrom:news\u201D");
  EXPECT_EQ(entries[1].activityKind, ActivityKind::read);
  EXPECT_FALSE(entries[1].target);
}

TEST_F(SearchTest, ActivityQuotesAShortCutOfAHugeQuery) {
  // The first 200 characters differ from the rest, so the expected summary shows exactly where the
  // cut falls: one character more would let an x in.
  const std::string words(200, 'w');
  (void)bed.call("search_conversations",
                 R"({"query":")" + words + std::string(100000, 'x') + "\"}");
  const auto entries = bed.store.all<ActivityEntry>();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].summary, "Ada searched mail for \u201C" + words + "\u2026\u201D");
}

// A word is found in mail of every script as its readers write it: inside a run of Chinese,
// Japanese or Thai letters, without Arabic or Hebrew vowel marks, with either Turkish I.
TEST(SearchScripts, WordsAreFoundInEveryScript) {
  ToolBed bed;
  bed.addAccount("acc", "me@example.com", "Work");
  // Grows by one with each mail, so that no two conversations share a time.
  double secondsAgo = 100;
  for (const test::ScriptMail& mail : test::kScriptMails) {
    const std::string id(mail.id);
    const Person sender(std::string(mail.sender), std::string(mail.address));
    Conversation c = bed.addConversation(id, ConversationState::needsYou, secondsAgo++, {sender});
    c.subject = mail.subject;
    // Emptied so that no snippet text from the helper can cause a match that the table does not
    // expect.
    c.snippet = "";
    bed.store.save(c);
    if (!mail.body.empty())
      bed.addMessage("m-" + id, id, sender, secondsAgo, std::string(mail.body));
  }
  for (const test::ScriptQuery& q : test::kScriptQueries) {
    const JSONValue found =
        bed.call("search_conversations", nlohmann::json{{"query", std::string(q.query)}}.dump());
    const auto ids = itemIds(*found.find("conversations"));
    // Compares presence with the expected value, so rows that must not find their mail are checked
    // too. Other mails in the result are ignored.
    EXPECT_EQ(std::find(ids.begin(), ids.end(), std::string(q.mail)) != ids.end(), q.found)
        << q.query << " in " << q.mail;
  }
}

// A control character in a query parts words as a space does: the search finds what the other
// words find, and never fails with the index's own message.
TEST(SearchScripts, ControlCharactersPartWords) {
  ToolBed bed;
  bed.addAccount("acc", "me@example.com", "Work");
  Conversation c = bed.addConversation("plan", ConversationState::needsYou, 10);
  c.subject = "Budget plan 会议";
  bed.store.save(c);
  // Strings holding a NUL need an explicit length, since the constructor would otherwise stop
  // there: 6 + 1 + 4 = 11 for the first. A query of nothing but a control character finds nothing,
  // and a word that matches nowhere empties the result even when the other word matches.
  struct Row {
    std::string query;
    std::vector<std::string> found;
  } rows[] = {
      {std::string("budget\0plan", 11), {"plan"}}, {std::string("\0", 1), {}},
      {"budget\x01\x7f\tplan", {"plan"}},          {std::string("会议\0\"", 8), {"plan"}},
      {std::string("budget\0nothing", 14), {}},
  };
  for (const Row& row : rows) {
    const JSONValue found =
        bed.call("search_conversations", nlohmann::json{{"query", row.query}}.dump());
    EXPECT_EQ(itemIds(*found.find("conversations")), row.found) << nlohmann::json(row.query).dump();
  }
}

// An answer the search's time budget cut short says so, and is never empty while matches exist.
TEST(SearchScripts, AnAnswerCutShortByTheBudgetIsMarkedPartial) {
  ToolBed bed;
  bed.addAccount("acc", "me@example.com", "Work");
  // Groups the 2000 conversations and their renaming into one transaction. Ages fall from 5000 to
  // 3001 seconds, so r1999 is the newest.
  bed.store.transaction([&] {
    for (int i = 0; i < 2000; ++i) {
      Conversation c =
          bed.addConversation("r" + std::to_string(i), ConversationState::needsYou, 5000 - i);
      c.subject = "Quarterly report " + std::to_string(i);
      bed.store.save(c);
    }
  });
  // With no time allowed, the search must still return the five newest matches, not just any five.
  bed.store.setSearchBudget({std::chrono::milliseconds(0), 1});
  const JSONValue cut = bed.call("search_conversations", R"({"query":"report","limit":5})");
  EXPECT_EQ(itemIds(*cut.find("conversations")),
            (std::vector<std::string>{"r1999", "r1998", "r1997", "r1996", "r1995"}));
  ASSERT_NE(cut.find("partial"), nullptr);
  EXPECT_EQ(cut.find("partial")->encoded(), "true");
  bed.store.setSearchBudget({});
  // Five of 2000 matches again, this time without the mark: reaching the limit does not make an
  // answer partial, only running out of budget does.
  const JSONValue whole = bed.call("search_conversations", R"({"query":"report","limit":5})");
  EXPECT_EQ(whole.find("partial"), nullptr);
  EXPECT_EQ(itemIds(*whole.find("conversations")).size(), 5u);
}

}  // namespace
}  // namespace norl
