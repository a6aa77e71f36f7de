/*
 * Checks the functions that prepare and read a sorting run, without a store or a program. toSort
 * picks a batch, prompt numbers its rows from 1, check turns the answer text into rows plus a list
 * of problems, and decision maps a row's number back to its conversation; toDraft picks what is
 * due for a draft. The time is passed in as kNow, so no result depends on the wall clock. Two
 * tests change the process-wide ICU time zone and set it back at their end.
 */
#include "agents/routine/RoutineSorting.h"

#include <gtest/gtest.h>
#include <unicode/calendar.h>
#include <unicode/timezone.h>

#include "agents/mcp/JSONValue.h"
#include "agents/routine/SortProgram.h"

namespace norl {
namespace {

const Date kNow = dateFromSeconds(1796029200);  // 2026-11-30 10:00 in Amsterdam

// Builds a conversation that toSort would offer: a rule set its state and nothing marks it as
// sorted, snoozed or answered. Each test then changes just the fields it is about. A larger
// secondsAgo means an older last message.
Conversation conversation(const std::string& id, double secondsAgo) {
  Conversation c(id, "acc", "t-" + id, "S " + id, {Person("Bo", "bo@example.com")}, "snip",
                 addSeconds(kNow, -secondsAgo), false, ConversationState::needsYou,
                 Actor::rule("Norl"), {}, false, 1, false);
  return c;
}

std::vector<std::string> ids(const std::vector<Conversation>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.id);
  return out;
}

TEST(RoutineSortingTest, OnlyConversationsNobodyHasSortedSinceTheirLastMessageAreOffered) {
  std::vector<Conversation> all;
  auto add = [&](const std::string& id, double ago, auto change) {
    Conversation c = conversation(id, ago);
    change(c);
    all.push_back(c);
  };
  // The first six are to be offered. The others, apart from too-old, are only 10 seconds old, so
  // it is their one change and not their age that keeps them out.
  add("plain", 100, [](Conversation&) {});
  add("same-time-a", 50, [](Conversation&) {});
  add("same-time-b", 50, [](Conversation&) {});
  add("agent", 200, [](Conversation& c) { c.stateSetBy = Actor::agent("a", "A"); });
  // The sorting 400 seconds ago is older than the message 300 seconds ago, so it no longer counts.
  // In the case named sorted both times are equal, and that does count.
  add("sorted-before-new-mail", 300, [&](Conversation& c) { c.sortedAt = addSeconds(kNow, -400); });
  add("snooze-over", 400, [&](Conversation& c) { c.snoozedUntil = addSeconds(kNow, -1); });
  add("owner-set", 10, [](Conversation& c) { c.stateSetBy = Actor::user(); });
  add("owner-wrote", 10, [](Conversation& c) { c.lastFromMe = true; });
  add("archived", 10, [](Conversation& c) { c.archived = true; });
  add("trashed", 10, [](Conversation& c) { c.trashed = true; });
  add("snoozed", 10, [&](Conversation& c) { c.snoozedUntil = addSeconds(kNow, 60); });
  add("set-aside", 10, [](Conversation& c) { c.sortRule = "senderAside"; });
  add("sorted", 10, [&](Conversation& c) { c.sortedAt = c.lastMessageAt; });
  add("too-old", 9000, [](Conversation&) {});
  // The cut-off 1000 seconds ago drops too-old. The result runs newest first: plain was added
  // first but, at 100 seconds, follows the two at 50.
  EXPECT_EQ(ids(RoutineSorting::toSort(all, addSeconds(kNow, -1000), kNow)),
            (std::vector<std::string>{"same-time-a", "same-time-b", "plain", "agent",
                                      "sorted-before-new-mail", "snooze-over"}));
  EXPECT_EQ(RoutineSorting::toSort(all, std::nullopt, kNow).back().id, "too-old");
}

TEST(RoutineSortingTest, AnswersAreCheckedRowByRow) {
  // count is the number of rows that were sent; numbers up to it without an accepted answer are
  // reported. Problems are compared in order, those of single rows before the unanswered numbers.
  struct Case {
    const char* name;
    std::string answer;
    int64_t count;
    std::vector<int64_t> rows;
    std::vector<std::string> problems;
  };
  // A whole number names a row whether it comes as "3", as 1.0 or under id, while 2.5 names none.
  // Accepted rows come out ordered by number, so answers for 3, 1 and 2 give 1, 2, 3. The first
  // valid row for a number wins, but a row with an unknown state does not use the number up: after
  // done, the later fyi for row 2 still counts.
  const Case cases[] = {
      {"prose around the list", "Sure! [{\"n\":1,\"state\":\"fyi\"}] Hope it helps.", 1, {1}, {}},
      {"numbers as text, whole doubles and ids",
       R"([{"n":"3","state":"fyi"},{"n":1.0,"state":"waiting"},{"id":2,"state":"needs_you"}])",
       3,
       {1, 2, 3},
       {}},
      {"a half row",
       R"([{"n":2.5,"state":"fyi"},{"state":"fyi"},7,{"n":1,"state":"fyi"}])",
       1,
       {1},
       {"row 2.5 is not one Norl sent", "row without a number is not one Norl sent",
        "a row is not an object"}},
      {"twice",
       R"([{"n":1,"state":"fyi"},{"n":1,"state":"waiting"},{"n":2,"state":"fyi"}])",
       3,
       {1, 2},
       {"row 1 came twice, the first one counts",
        "no answer for row 3, it stays as the rules sorted it"}},
      {"done releases the number",
       R"([{"n":2,"state":"done"},{"n":2,"state":"fyi"},{"n":1}])",
       2,
       {2},
       {"row 2 has an unknown state", "row 1 has an unknown state",
        "no answer for row 1, it stays as the rules sorted it"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SortAnswer a = RoutineSorting::check(c.answer, c.count);
    std::vector<int64_t> rows;
    for (const auto& r : a.rows) rows.push_back(r.n);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(a.problems, c.problems);
  }
  // None of these has a [ with a ] after it. The message counts bad.size() although the call adds
  // blanks and a line break, so the answer is trimmed first: "] nothing [" is reported as 11
  // characters.
  for (const std::string bad : {"] nothing [", "no list at all", "[1, 2"}) {
    try {
      (void)RoutineSorting::check("  " + bad + "\n", 1);
      ADD_FAILURE() << bad;
    } catch (const SortFailure& f) {
      EXPECT_EQ(f.code(), SortFailure::Case::failed);
      EXPECT_EQ(f.text(),
                "The answer was not a JSON list (" + std::to_string(bad.size()) + " characters)");
    }
  }
}

TEST(RoutineSortingTest, RowValuesAreCleanedAndKeptOnlyWhereTheyApply) {
  // An unusable value costs only itself, not the row. Row 2 loses a reason that is a number, a
  // kind that is not in the list and an action label, which does not go with fyi, yet keeps its
  // time, padded from 9:5 to 09:05.
  const SortAnswer a = RoutineSorting::check(R"([
    {"n":1,"state":"needs_you","reason":"  She asked\nyou  ","action_label":"Send the deck","kind":"newsletter"},
    {"n":2,"state":"fyi","reason":7,"action_label":"Dropped","kind":"Spam","at":{"title":"Parcel","start":"9:5","end":"8:00"}},
    {"n":3,"state":"fyi","at":{"start":"10:00"}}])",
                                             3);
  ASSERT_EQ(a.rows.size(), 3u);
  EXPECT_EQ(a.rows[0].reason, "She asked you");
  EXPECT_EQ(a.rows[0].actionLabel, "Send the deck");
  EXPECT_EQ(a.rows[0].kind, "Newsletter");
  EXPECT_EQ(a.rows[1].reason, "");
  EXPECT_EQ(a.rows[1].actionLabel, std::nullopt);
  EXPECT_EQ(a.rows[1].kind, std::nullopt);
  EXPECT_EQ(a.rows[1].atStart, "09:05");
  EXPECT_EQ(a.rows[2].atTitle, std::nullopt);

  // Must come before createInstance, because an ICU calendar made without a zone takes the default
  // zone of that moment.
  icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("Europe/Amsterdam"));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> cal(icu::Calendar::createInstance(status));
  const std::vector<Conversation> batch{conversation("x", 1), conversation("y", 2),
                                        conversation("z", 3)};
  // Row numbers start at 1, so n = 2 picks the second conversation of the batch, y.
  const SortDecision d = RoutineSorting::decision(a.rows[1], batch, kNow, *cal);
  EXPECT_EQ(d.conversationId, "y");
  ASSERT_TRUE(d.at);
  EXPECT_EQ(d.at->title, "Parcel");
  EXPECT_EQ(toSeconds(d.at->start), 1796029200 - 55 * 60);  // 09:05 that day
  EXPECT_EQ(d.at->end, std::nullopt);                       // before the start
  icu::TimeZone::adoptDefault(icu::TimeZone::detectHostTimeZone());
}

TEST(RoutineSortingTest, ClockTimes) {
  // Whatever follows the minutes is dropped, so 7:30pm gives 07:30. An hour of 24, a minute of 60,
  // a missing part or a JSON number instead of text gives no time.
  const std::pair<JSONValue, std::optional<std::string>> cases[] = {
      {"9:5", "09:05"},        {"14:30:00", "14:30"},   {"7:30pm", "07:30"},
      {"24:00", std::nullopt}, {"12:60", std::nullopt}, {"7", std::nullopt},
      {":30:", std::nullopt},  {930, std::nullopt}};
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.encoded());
    EXPECT_EQ(RoutineSorting::clockTime(&value), expected);
  }
  EXPECT_EQ(RoutineSorting::clockTime(nullptr), std::nullopt);
}

TEST(RoutineSortingTest, ThePromptListsTheRowsAfterTheRules) {
  ::setenv("TZ", "Europe/Amsterdam", 1);
  icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("Europe/Amsterdam"));
  const std::vector<PromptRow> rows{
      {"Bo <bo@example.com>", "Hi/there", "Can you?", 2, true, "needs_you", "Bo asked you"}};
  // Instructions made of blanks count as none, and without kept senders their paragraph is left
  // out, so the answer format follows directly.
  const std::string bare = RoutineSorting::prompt(rows, " \n ", {}, kNow);
  const std::string expectedStart =
      "You sort the inbox of the owner of Norl, a mail app. Today is Monday, November 30, 2026 "
      "and it is 10:00 on the owner's clock.\n\n";
  EXPECT_EQ(bare.substr(0, expectedStart.size()), expectedStart);
  EXPECT_NE(bare.find("The owner's own instructions:\nNone.\n\nAnswer with JSON only"),
            std::string::npos);
  EXPECT_NE(bare.find("For fyi add a kind: Newsletter, Offer, Receipt, Automatic, Notification or "
                      "Digest.\n"),
            std::string::npos);
  // The rows are one line of JSON with its keys in alphabetical order. The 15 below is the length
  // of the heading with its line break, so the comparison reaches the very end of the prompt:
  // nothing may follow the rows, not even a line break.
  const std::string rowsLine =
      R"([{"from":"Bo <bo@example.com>","messages":2,"n":1,"rule":{"state":"needs_you","why":"Bo asked you"},"subject":"Hi/there","text":"Can you?","unread":true}])";
  EXPECT_EQ(bare.substr(bare.size() - rowsLine.size() - 15), "Conversations:\n" + rowsLine);
  int lines = 0;
  for (char ch : bare) lines += ch == '\n';
  EXPECT_EQ(lines, 21);  // 21 lines before the one of the rows

  const std::string kept = RoutineSorting::prompt(rows, "Be brief.", {"a@x.org", "b@y.org"}, kNow);
  EXPECT_NE(kept.find("The owner's own instructions:\nBe brief.\n\nThe owner asked to always see "
                      "mail from: a@x.org, b@y.org. Mail from senders the owner set aside is not "
                      "shown to you.\n\nAnswer"),
            std::string::npos);
  icu::TimeZone::adoptDefault(icu::TimeZone::detectHostTimeZone());
  ::unsetenv("TZ");
}

TEST(RoutineSortingTest, DraftsAreDueForRoutineSortedOrReturnedConversationsWithoutADraft) {
  std::vector<Conversation> all;
  auto add = [&](const std::string& id, auto change) {
    Conversation c = conversation(id, 100);
    // Sorting by a rule alone does not make a draft due, so the starting point here is a
    // conversation the routine sorted.
    c.stateSetBy = Actor::routine(AgentClient::claudeCode);
    change(c);
    all.push_back(c);
  };
  add("routine", [](Conversation&) {});
  add("came-back", [&](Conversation& c) {
    c.stateSetBy = Actor::rule("Norl");
    c.cameBackAt = addSeconds(kNow, -10);
    c.draftTriedAt = addSeconds(kNow, -50);  // tried before it came back
  });
  add("rule", [](Conversation& c) { c.stateSetBy = Actor::rule("Norl"); });
  add("waiting", [](Conversation& c) { c.state = ConversationState::waiting; });
  add("handed-off", [](Conversation& c) { c.handoffId = "h"; });
  add("owner-wrote", [](Conversation& c) { c.lastFromMe = true; });
  add("tried", [&](Conversation& c) { c.draftTriedAt = c.lastMessageAt; });
  add("has-draft", [](Conversation&) {});
  add("archived", [](Conversation& c) { c.archived = true; });
  // Whether a draft exists is asked by id through the callback. Both expected conversations have
  // the same time and come out in the order they were added.
  const auto due = RoutineSorting::toDraft(
      all, [](const std::string& id) { return id == "has-draft"; }, kNow);
  EXPECT_EQ(ids(due), (std::vector<std::string>{"routine", "came-back"}));
}

}  // namespace
}  // namespace norl
