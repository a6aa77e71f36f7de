/*
 * Checks the stored form of drafts and of the outbox items that wrap them. Clocks are passed in,
 * so the times set by the constructors can be compared exactly. An outbox item holds a whole
 * draft, and the later cases follow that link: the item takes its parent from the draft, nests the
 * draft's own JSON, and becomes unreadable when the draft inside it is.
 */
#include <gtest/gtest.h>

#include "core/models/Draft.h"
#include "core/models/OutboxItem.h"
#include "core/support/RecordJson.h"

namespace norl {
namespace {
using testing::decodes;
using testing::toJsonValue;

// A clock that moves on by one second at every reading, to tell the readings apart.
class TickingClock final : public Clock {
 public:
  explicit TickingClock(double start) : next_(start) {}
  // Hands out the current value first and then moves on, so a clock started at 100 gives 100, then
  // 101.
  Date now() const override { return dateFromSeconds(next_++); }

 private:
  // Mutable because now() is const in the Clock interface, yet each reading has to advance it.
  mutable double next_;
};

Draft newMessageDraft(const Clock& clock) {
  return Draft("d1", std::nullopt, "acc", {}, {}, "Hello", "", {}, Actor::user(), clock);
}

TEST(Draft, NewMessageHasNoConversationAndSortsByUpdate) {
  const TickingClock clock(100);
  const Draft d = newMessageDraft(clock);
  // The constructor reads the clock twice, first for createdAt and then for updatedAt. The
  // differing values show that sortKey follows updatedAt.
  EXPECT_EQ(toSeconds(d.createdAt), 100);
  EXPECT_EQ(toSeconds(d.updatedAt), 101);
  EXPECT_EQ(d.sortKey(), 101);
  EXPECT_FALSE(d.parentId());
  const auto j = toJsonValue(d);
  EXPECT_FALSE(j.contains("conversationId"));
  EXPECT_EQ(j["to"], nlohmann::json::array());
  EXPECT_EQ(j["cc"], nlohmann::json::array());
  EXPECT_EQ(j["attachmentPaths"], nlohmann::json::array());
  auto nulled = j;
  nulled["conversationId"] = nullptr;
  EXPECT_FALSE(decodeJson<Draft>(nulled.dump()).conversationId);
  EXPECT_EQ(Draft::kind, "draft");
  // The subject is Hello, yet a draft offers no text to search.
  EXPECT_EQ(d.searchText(), "");
}

TEST(Draft, KeyRules) {
  const FixedClock clock(dateFromSeconds(1765619655.125));
  const Draft d("d1", "c1", "acc", {Person("Bo", "bo@x.org")}, {Person("", "cc@x.org")}, "Re: Hi",
                "Sure", {"/home/me/a.pdf"}, Actor::agent("ag", "Scout"), clock);
  EXPECT_EQ(d.parentId(), "c1");
  testing::expectKeyRules<Draft>(
      toJsonValue(d), {"id", "accountId", "to", "cc", "subject", "body", "attachmentPaths",
                       "author", "createdAt", "updatedAt"});
}

TEST(OutboxItem, NewItemAndDocumentValues) {
  const FixedClock clock(dateFromSeconds(100));
  const OutboxItem item("o1", newMessageDraft(clock), Actor::user(), dateFromSeconds(500),
                        OutboxStatus::waiting, std::nullopt, clock);
  // The sort key comes from the clock's 100 and not from the send time, 500.
  EXPECT_EQ(item.sortKey(), 100);
  // The item has no parent because its draft has no conversation; in KeyRules below the draft
  // names c1 and so does the item.
  EXPECT_FALSE(item.parentId());
  EXPECT_EQ(OutboxItem::kind, "outbox");
  const auto j = toJsonValue(item);
  for (const char* key : {"holdReason", "error", "sentMessageId"}) EXPECT_FALSE(j.contains(key));
  EXPECT_EQ(j["status"], "waiting");
  EXPECT_EQ(j["draft"], toJsonValue(item.draft));
}

TEST(OutboxItem, KeyRules) {
  const FixedClock clock(dateFromSeconds(100.5));
  OutboxItem item(
      "o1",
      Draft("d1", "c1", "acc", {Person("Bo", "bo@x.org")}, {}, "S", "B", {}, Actor::user(), clock),
      Actor::agent("ag", "Scout"), dateFromSeconds(110.5), OutboxStatus::failed, "Bo is new",
      clock);
  item.error = "Offline: no route";
  item.sentMessageId = "m1";
  EXPECT_EQ(item.parentId(), "c1");
  testing::expectKeyRules<OutboxItem>(toJsonValue(item),
                                      {"id", "draft", "author", "queuedAt", "sendAfter", "status"});
}

TEST(OutboxItem, StatusTextsAndBrokenDrafts) {
  const FixedClock clock(dateFromSeconds(100));
  const auto good = toJsonValue(OutboxItem("o1", newMessageDraft(clock), Actor::user(),
                                           dateFromSeconds(105), OutboxStatus::held, "x", clock));
  auto cancelled = good;
  cancelled["status"] = "cancelled";
  EXPECT_EQ(decodeJson<OutboxItem>(cancelled.dump()).status, OutboxStatus::cancelled);
  // Status texts are matched letter for letter, so another case or the one-l spelling makes the
  // item unreadable and does not fall back to some default.
  for (const char* bad : {"Cancelled", "canceled", "", "WAITING"}) {
    auto j = good;
    j["status"] = bad;
    EXPECT_FALSE(decodes<OutboxItem>(j)) << bad;
    EXPECT_FALSE(enumFromText<OutboxStatus>(bad)) << bad;
  }
  // An empty cc is stored as an empty array, so a draft without the key is broken, and the item
  // fails with it.
  auto noCc = good;
  noCc["draft"].erase("cc");
  EXPECT_FALSE(decodes<OutboxItem>(noCc));
  auto badAuthor = good;
  badAuthor["draft"]["author"] = nlohmann::json::object();
  EXPECT_FALSE(decodes<OutboxItem>(badAuthor));
}

}  // namespace
}  // namespace norl
