/*
 * Pins down the stored JSON of a conversation and the answers computed from it: search text,
 * counterpart and inbox visibility. Cases change a fresh sampleConversation(), then either encode
 * it and look at the keys or call the method in question. For broken input they encode a good
 * record, replace one value and expect the whole record to be refused.
 */
#include <gtest/gtest.h>

#include "core/models/Conversation.h"
#include "core/support/RecordJson.h"

namespace norl {
namespace {
using testing::decodes;
using testing::toJsonValue;

Conversation sampleConversation() {
  return Conversation("c1", "acc", "thr-9", "Lunch?", {Person("Bo Li", "bo@x.org")}, "Are you free",
                      dateFromSeconds(10), true, ConversationState::needsYou, Actor::rule("Norl"),
                      {"travel"}, false, 3, false);
}

TEST(ConversationState, StoredTextsAndTitles) {
  EXPECT_EQ(enumFromText<ConversationState>("needs_you"), ConversationState::needsYou);
  EXPECT_EQ(enumText(ConversationState::needsYou), "needs_you");
  // The stored text must match exactly: the enumerator's own name, another case and the empty text
  // are refused.
  for (const char* bad : {"needsYou", "Needs_you", "", "Waiting"})
    EXPECT_FALSE(enumFromText<ConversationState>(bad)) << bad;
  std::vector<std::string_view> titles;
  for (auto s : kAllConversationStates) titles.push_back(title(s));
  EXPECT_EQ(titles,
            (std::vector<std::string_view>{"Your turn", "Their turn", "Nothing to do", "Done"}));
}

TEST(Conversation, NewConversationHasOnlyRequiredKeys) {
  const auto j = toJsonValue(sampleConversation());
  // Optional values that are not set leave no key at all, so a new conversation has just the
  // sixteen keys listed in KeyRules below.
  EXPECT_EQ(j.size(), 16u);
  EXPECT_EQ(j["archived"], false);
  EXPECT_EQ(j["trashed"], false);
  EXPECT_EQ(j["state"], "needs_you");
  EXPECT_EQ(j["stateSetBy"], nlohmann::json::parse(R"({"rule":{"_0":"Norl"}})"));
  EXPECT_EQ(j["messageCount"], 3);
  EXPECT_TRUE(j["messageCount"].is_number_integer());
  EXPECT_EQ(sampleConversation().sortKey(), 10.0);
  EXPECT_EQ(sampleConversation().parentId(), "acc");
}

TEST(Conversation, KeyRules) {
  Conversation c = sampleConversation();
  c.reason = "Bo asks about lunch";
  c.actionLabel = "Answer about lunch";
  c.note = "Drafted a reply";
  c.noteBy = Actor::agent("routine", "Claude");
  c.snoozedUntil = dateFromSeconds(99.5);
  c.handoffId = "h1";
  c.sortRule = "senderAside";
  c.waitingSince = dateFromSeconds(11);
  c.cameBackAt = dateFromSeconds(12);
  c.kindLabel = "Newsletter";
  c.sortedAt = dateFromSeconds(13);
  c.draftTriedAt = dateFromSeconds(14);
  // This count needs more than 32 bits, so a narrower integer on the way to or from JSON would
  // lose it.
  c.messageCount = int64_t{1} << 40;
  testing::expectKeyRules<Conversation>(
      toJsonValue(c), {"id", "accountId", "providerThreadId", "subject", "participants", "snippet",
                       "lastMessageAt", "unread", "state", "stateSetBy", "labels", "archived",
                       "trashed", "hasAttachments", "messageCount", "lastFromMe"});
}

TEST(Conversation, BadNestedValuesAreUnreadable) {
  const auto good = toJsonValue(sampleConversation());
  // The sample has no noteBy, so that row shows that an optional value may be absent but not half
  // filled: the agent lacks its name. An actor must have exactly one case, so both two cases and
  // none fail. A count of 2.5 is not rounded, and 1 does not pass for true.
  struct Row {
    const char* key;
    const char* value;
  } rows[] = {
      {"state", R"("needsYou")"},
      {"stateSetBy", R"({"user":{},"rule":{"_0":"x"}})"},
      {"stateSetBy", R"({})"},
      {"noteBy", R"({"agent":{"id":"a"}})"},
      {"participants", R"([{"name":"x"}])"},
      {"participants", R"({"name":"x","email":"y"})"},
      {"labels", R"(["a",1])"},
      {"messageCount", "2.5"},
      {"lastMessageAt", R"("2025-01-01")"},
      {"unread", "1"},
  };
  for (const auto& r : rows) {
    auto j = good;
    j[r.key] = nlohmann::json::parse(r.value);
    EXPECT_FALSE(decodes<Conversation>(j)) << r.key << "=" << r.value;
  }
}

TEST(Conversation, SearchText) {
  Conversation c = sampleConversation();
  c.subject = "S";
  c.snippet = "P";
  c.participants = {Person("N", "a@x.org"), Person("", "b@x.org")};
  EXPECT_EQ(c.searchText(), "S P N a@x.org  b@x.org");
  c.subject = c.snippet = "";
  c.participants.clear();
  EXPECT_EQ(c.searchText(), " ");
}

TEST(Conversation, Counterpart) {
  const Person me("Me", "me@x.org"), me2("Me too", "me2@x.org"), b("B", "b@x.org"),
      c("C", "c@x.org");
  struct Row {
    const char* name;
    std::vector<Person> participants;
    std::set<std::string> mine;
    std::optional<Person> want;
  } rows[] = {
      {"other party", {me, b, c}, {"me@x.org"}, b},
      {"all mine gives first", {me, me2}, {"me@x.org", "me2@x.org"}, me},
      {"none", {}, {"me@x.org"}, std::nullopt},
      {"no addresses of mine", {me, b}, {}, me},
      {"case differs", {me, b}, {"Me@x.org"}, me},
  };
  for (const auto& r : rows) {
    Conversation conv = sampleConversation();
    conv.participants = r.participants;
    EXPECT_EQ(conv.counterpart(r.mine), r.want) << r.name;
  }
}

TEST(Conversation, InboxVisibility) {
  const Date now = dateFromSeconds(1000);
  Conversation c = sampleConversation();
  EXPECT_TRUE(c.isVisibleInInbox(now));
  // The snooze ends at its exact time: equal to now is visible again, one second later than now is
  // still hidden.
  c.snoozedUntil = now;
  EXPECT_TRUE(c.isVisibleInInbox(now));
  c.snoozedUntil = addSeconds(now, 1);
  EXPECT_FALSE(c.isVisibleInInbox(now));
  for (bool trashed : {false, true}) {
    Conversation d = sampleConversation();
    // One flag is set per pass, archived first and then trashed. The snooze lies in the past, so
    // it cannot be what hides the conversation.
    d.archived = !trashed;
    d.trashed = trashed;
    d.snoozedUntil = dateFromSeconds(0);
    EXPECT_FALSE(d.isVisibleInInbox(now));
    EXPECT_FALSE(d.isVisibleInInbox());
  }
}

}  // namespace
}  // namespace norl
