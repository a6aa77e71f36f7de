/*
 * Pins the JSON format in which undo steps are stored and the way each step is recognised when
 * read back. A payload is an object with one known key naming its case, whose value holds that
 * case's fields. Small builder functions supply the records, and the tests compare payloads mainly
 * through their JSON. The rest covers optional and empty fields, how keys are counted, malformed
 * input, and lists that mix two shapes of conversation revert.
 */
#include <gtest/gtest.h>

#include "core/models/UndoPayload.h"
#include "core/support/RecordJson.h"

namespace norl {
namespace {

using testing::toJsonValue;
using C = UndoPayload::Case;
// Parsing raw text gives expected values that do not depend on the encoder under test.
nlohmann::json undoParsed(const char* s) {
  return nlohmann::json::parse(s);
}

Conversation undoConversation() {
  return Conversation("c1", "acc", "thr", "Lunch?", {Person("Bo", "bo@x.org")}, "Free?",
                      dateFromSeconds(10), true, ConversationState::needsYou, Actor::rule("Norl"),
                      {"a"}, false, 1, false);
}

// The two snapshots differ only in state and archived. Every call builds an equal value, which
// lets a test compare a decoded revert with a new one.
ConversationRevert revert() {
  Conversation after = undoConversation();
  after.state = ConversationState::fyi;
  after.archived = true;
  return ConversationRevert(undoConversation(), after);
}

// The clock must be fixed: the table calls this once for the payload and once for the expected
// JSON, and a running clock could make the two differ.
Draft draft() {
  return Draft("d1", std::string("c1"), "acc", {Person("Bo", "bo@x.org")}, {}, "Re: Lunch?", "Yes.",
               {}, Actor::agent("a1", "Claude"), FixedClock(dateFromSeconds(20.5)));
}

TodayItem todayItem() {
  return TodayItem("t1", SourceKind::github, "42", "Review PR", "norl#42", "Review", "needs",
                   "https://example.com/pr/42", dateFromSeconds(30), Actor::rule("GitHub"));
}

Event event() {
  return Event("e1", "cal1", "p1", "Standup", dateFromSeconds(3600), dateFromSeconds(5400), false,
               {}, std::nullopt, false);
}

// Every case in its stored one-key shape, read back and written out unchanged.
TEST(UndoPayload, EveryCaseRoundTripsInItsStoredShape) {
  const SenderRule previous("bo@x.org", ConversationState::fyi, 1, dateFromSeconds(5));
  // The expected case is listed beside the payload so that it is checked both on the built value
  // and on the decoded one.
  struct Row {
    UndoPayload payload;
    C which;
    nlohmann::json json;
  };
  const Row rows[] = {
      {UndoPayload::conversations({revert()}),
       C::conversations,
       {{"conversations", {{"_0", {toJsonValue(revert())}}}}}},
      {UndoPayload::conversationsAndSender({revert()}, "bo@x.org", previous),
       C::conversationsAndSender,
       {{"conversationsAndSender",
         {{"_0", {toJsonValue(revert())}},
          {"email", "bo@x.org"},
          {"previous", toJsonValue(previous)}}}}},
      {UndoPayload::deleteDraft("d1"), C::deleteDraft,
       undoParsed(R"({"deleteDraft":{"id":"d1"}})")},
      {UndoPayload::restoreDraft(draft()),
       C::restoreDraft,
       {{"restoreDraft", {{"_0", toJsonValue(draft())}}}}},
      {UndoPayload::cancelOutbox("o1"), C::cancelOutbox,
       undoParsed(R"({"cancelOutbox":{"id":"o1"}})")},
      {UndoPayload::deleteTodayItem("t1"), C::deleteTodayItem,
       undoParsed(R"({"deleteTodayItem":{"id":"t1"}})")},
      {UndoPayload::restoreTodayItem(todayItem()),
       C::restoreTodayItem,
       {{"restoreTodayItem", {{"_0", toJsonValue(todayItem())}}}}},
      {UndoPayload::deleteChips({"k1", "k2"}), C::deleteChips,
       undoParsed(R"({"deleteChips":{"ids":["k1","k2"]}})")},
      {UndoPayload::deleteEvent("e1"), C::deleteEvent,
       undoParsed(R"({"deleteEvent":{"id":"e1"}})")},
      {UndoPayload::restoreEvent(event()),
       C::restoreEvent,
       {{"restoreEvent", {{"_0", toJsonValue(event())}}}}},
  };
  for (const auto& r : rows) {
    // The case value is used as an index, so the name table must stay in the order of the enum.
    const auto name = UndoPayload::kCaseNames[static_cast<size_t>(r.which)];
    EXPECT_EQ(r.payload.which(), r.which) << name;
    EXPECT_EQ(toJsonValue(r.payload), r.json) << name;
    // Decoding starts from the expected JSON, not from the encoder's output, so a mistake shared
    // by both directions cannot cancel out.
    const auto back = decodeJson<UndoPayload>(r.json.dump());
    EXPECT_EQ(back.which(), r.which) << name;
    EXPECT_EQ(toJsonValue(back), r.json) << name;
  }
}

TEST(UndoPayload, AbsentPreviousAndEmptyLists) {
  const auto p = decodeJson<UndoPayload>(R"({"conversationsAndSender":{"_0":[],"email":"x"}})");
  // A null result means another case is held, so the assertion stops the test before the pointer
  // is used.
  ASSERT_NE(p.as<UndoPayload::ConversationsAndSender>(), nullptr);
  EXPECT_FALSE(p.as<UndoPayload::ConversationsAndSender>()->previous.has_value());
  EXPECT_TRUE(p.as<UndoPayload::ConversationsAndSender>()->reverts.empty());
  EXPECT_EQ(toJsonValue(p), undoParsed(R"({"conversationsAndSender":{"_0":[],"email":"x"}})"));
  // A null previous reads as absent and is not written back as null, so both inputs end in the
  // same JSON.
  EXPECT_EQ(toJsonValue(decodeJson<UndoPayload>(
                R"({"conversationsAndSender":{"_0":[],"email":"x","previous":null}})")),
            undoParsed(R"({"conversationsAndSender":{"_0":[],"email":"x"}})"));

  const auto chips = decodeJson<UndoPayload>(R"({"deleteChips":{"ids":[]}})");
  ASSERT_NE(chips.as<UndoPayload::DeleteChips>(), nullptr);
  EXPECT_TRUE(chips.as<UndoPayload::DeleteChips>()->ids.empty());
}

TEST(UndoPayload, CaseKeyRules) {
  // Unknown keys are ignored both beside the case key and inside it; "note" does not count towards
  // the one key required.
  const auto p = decodeJson<UndoPayload>(R"({"cancelOutbox":{"id":"o1","x":2},"note":1})");
  ASSERT_NE(p.as<UndoPayload::CancelOutbox>(), nullptr);
  EXPECT_EQ(p.as<UndoPayload::CancelOutbox>()->id, "o1");

  // Only known case names are counted: the first text has two, the empty object none, and
  // "archive" also none, so all three raise the same error.
  for (const char* bad : {R"({"cancelOutbox":{"id":"o1"},"deleteDraft":{"id":"d1"}})", R"({})",
                          R"({"archive":{"id":"x"}})"}) {
    // The exception is caught by hand because its message is checked too; reaching the line after
    // the decode means nothing was thrown.
    try {
      (void)decodeJson<UndoPayload>(bad);
      ADD_FAILURE() << bad;
    } catch (const DecodeError& e) {
      EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.") << bad;
    }
  }
}

TEST(UndoPayload, DecodingFailures) {
  // All keys are present and only the state is unknown. Although previous is optional, a present
  // but invalid rule must fail the whole payload and not be dropped.
  const std::string badRule = R"({"id":"x","email":"x","state":"aside","count":1,"createdAt":1})";
  const std::string failures[] = {
      R"({"restoreDraft":{"id":"d1"}})",  // the draft must be under "_0"
      R"({"restoreDraft":{"_0":{"id":"d1"}}})",
      R"({"restoreEvent":{"_0":{}}})",
      R"({"restoreTodayItem":{"_0":"t1"}})",
      R"({"deleteDraft":"d1"})",
      R"({"deleteDraft":{}})",
      R"({"deleteDraft":{"id":7}})",
      R"({"deleteChips":{"ids":"k1"}})",
      R"({"deleteChips":{"ids":[1]}})",
      R"({"conversations":{}})",
      R"({"conversations":{"_0":{}}})",
      R"({"conversations":{"_0":[{"id":"c1"}]}})",
      R"({"conversationsAndSender":{"_0":[]}})",
      R"({"conversationsAndSender":{"_0":[],"email":"x","previous":)" + badRule + "}}",
      R"([])",
  };
  for (const auto& json : failures) EXPECT_FALSE(tryDecodeJson<UndoPayload>(json)) << json;
}

// Entries written before reverts named their fields hold whole stored conversations.
TEST(UndoPayload, OlderRevertsAreWholeConversations) {
  Conversation old = undoConversation();
  // The state differs from the base conversation, so applying the revert below has a visible
  // result.
  old.state = ConversationState::waiting;
  const nlohmann::json json = {
      {"conversations", {{"_0", {toJsonValue(old), toJsonValue(revert())}}}}};
  const auto p = decodeJson<UndoPayload>(json.dump());
  ASSERT_NE(p.as<UndoPayload::Conversations>(), nullptr);
  // This refers into p, which has to outlive it.
  const auto& reverts = p.as<UndoPayload::Conversations>()->reverts;
  ASSERT_EQ(reverts.size(), 2u);
  EXPECT_EQ(reverts[0].id, "c1");
  EXPECT_FALSE(reverts[0].fields.empty());
  // A whole conversation becomes a revert that carries fields; applied to a needsYou conversation
  // it gives back waiting.
  EXPECT_EQ(reverts[0].apply(undoConversation()).state, ConversationState::waiting);
  // The second entry keeps its own form, so the shape is decided per entry and not once for the
  // list.
  EXPECT_EQ(reverts[1], revert());
}

}  // namespace
}  // namespace norl
