/*
 * Pins how an activity log entry is stored, which stored forms are refused, and when an entry can
 * be undone. Most tests start from one plain entry without target, undo payload or count, and add
 * or replace just what they are about. The entry's own kind is a field of the JSON, separate from
 * the static kind that names the document type.
 */
#include <gtest/gtest.h>

#include "core/models/ActivityEntry.h"
#include "core/models/Document.h"
#include "core/support/RecordJson.h"

namespace norl {
namespace {

// Fails at compile time if the type stops meeting the Document concept.
static_assert(Document<ActivityEntry>);
using testing::toJsonValue;

ActivityEntry plain() {
  return ActivityEntry("e1", dateFromSeconds(100), Actor::agent("a1", "Claude"),
                       ActivityKind::change, "Claude archived 3 conversations");
}

TEST(ActivityEntry, PlainEntryHasSixKeys) {
  const auto j = toJsonValue(plain());
  // The absent target, undo and count are left out rather than written as null.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"id":"e1","date":100,"actor":{"agent":{"id":"a1",
      "name":"Claude"}},"kind":"change","summary":"Claude archived 3 conversations",
      "undone":false})"));
  const auto back = decodeJson<ActivityEntry>(j.dump());
  EXPECT_EQ(back.actor, Actor::agent("a1", "Claude"));
  EXPECT_EQ(back.activityKind, ActivityKind::change);
  EXPECT_FALSE(back.target || back.undo || back.count);
  EXPECT_EQ(plain().sortKey(), 100);  // 1970-01-01 00:01:40 UTC
  EXPECT_EQ(ActivityEntry::kind, "activity");
  EXPECT_EQ(plain().searchText(), "");
}

TEST(ActivityEntry, FullEntryKeyRules) {
  ActivityEntry e("e2", dateFromSeconds(1765619655.75), Actor::user(), ActivityKind::send,
                  "You sent \"Lunch?\"", "conversation:c1", UndoPayload::cancelOutbox("o1"), 1);
  EXPECT_FALSE(e.undone);
  e.undone = true;
  const auto j = toJsonValue(e);
  EXPECT_EQ(j["undo"], nlohmann::json::parse(R"({"cancelOutbox":{"id":"o1"}})"));
  // The activityKind member is written under the key "kind"; the static ActivityEntry::kind,
  // "activity", doesn't appear in the JSON.
  EXPECT_EQ(j["kind"], "send");
  testing::expectKeyRules<ActivityEntry>(j, {"id", "date", "actor", "kind", "summary", "undone"});

  const auto back = decodeJson<ActivityEntry>(j.dump());
  EXPECT_TRUE(back.undone);  // an undone entry keeps its payload
  ASSERT_TRUE(back.undo.has_value());
  EXPECT_EQ(back.undo->which(), UndoPayload::Case::cancelOutbox);
  EXPECT_EQ(back.count, 1);
  EXPECT_EQ(back.target, "conversation:c1");
}

TEST(ActivityEntry, DecodingFailures) {
  // Swaps one key of a valid entry. The value is parsed as JSON, so a text needs its own quotes
  // inside the raw string, while 1.5 goes in as a number.
  auto with = [](const char* key, const char* value) {
    auto j = toJsonValue(plain());
    j[key] = nlohmann::json::parse(value);
    return j.dump();
  };
  // An explicit null for an optional key reads the same as a missing key.
  const auto nulls = decodeJson<ActivityEntry>(
      R"({"id":"e1","date":1,"actor":{"user":{}},"kind":"read","summary":"s","undone":false,
          "target":null,"undo":null,"count":null})");
  EXPECT_FALSE(nulls.target || nulls.undo || nulls.count);

  struct Row {
    const char* name;
    std::string json;
  };
  const Row failures[] = {
      {"unknown kind", with("kind", R"("deleted")")},
      {"kind of the wrong case", with("kind", R"("Change")")},
      {"undo without a known case", with("undo", R"({"archive":{"id":"x"}})")},
      {"undo with two cases",
       with("undo", R"({"deleteDraft":{"id":"d"},"deleteEvent":{"id":"e"}})")},
      {"actor that does not decode", with("actor", R"({"robot":{}})")},
      {"count fractional", with("count", "1.5")},
      {"undone as text", with("undone", R"("false")")},
      {"without undone", R"({"id":"e1","date":1,"actor":{"user":{}},"kind":"read","summary":"s"})"},
  };
  // The row name is printed on failure, since the JSON alone wouldn't say which rule was broken.
  for (const auto& r : failures) EXPECT_FALSE(tryDecodeJson<ActivityEntry>(r.json)) << r.name;
}

// Two conditions must hold together: there is a payload, and the entry hasn't been undone yet. The
// payload stays after undoing, so its presence alone isn't enough.
TEST(ActivityEntry, CanUndo) {
  auto e = plain();
  EXPECT_FALSE(e.canUndo());
  e.undo = UndoPayload::deleteEvent("ev1");
  EXPECT_TRUE(e.canUndo());
  e.undone = true;
  EXPECT_FALSE(e.canUndo());
}

TEST(ActivityEntry, EveryKindHasItsText) {
  const char* texts[] = {"read", "change", "send", "held", "handoff", "paused", "error"};
  for (const char* t : texts) {
    const auto k = enumFromText<ActivityKind>(t);
    // An ASSERT, because the optional is dereferenced two lines further on.
    ASSERT_TRUE(k) << t;
    auto e = plain();
    e.activityKind = *k;
    EXPECT_EQ(toJsonValue(e)["kind"], t);
  }
}

}  // namespace
}  // namespace norl
