/*
 * Covers the two small records that carry an origin and an actor: Today items and context chips. A
 * shared sample item is built fresh for each test and then modified, so tests do not affect one
 * another. The checks follow the values derived from the fields (ids, sort keys, search text, chip
 * keys) and the JSON that stores them, with source kinds and their titles pinned in between.
 */
#include <gtest/gtest.h>

#include "core/models/ContextChip.h"
#include "core/models/TodayItem.h"
#include "core/support/RecordJson.h"

namespace norl {
namespace {
using testing::decodes;
using testing::toJsonValue;

TodayItem sampleTodayItem() {
  return TodayItem(TodayItem::sourceItemId(SourceKind::github, "t42"), SourceKind::github, "t42",
                   "Review: fix parser", "norl/norl#12", std::nullopt, "needs", std::nullopt,
                   dateFromSeconds(100), Actor::rule(std::string(title(SourceKind::github))));
}

TEST(TodayItem, NewItemJsonAndDocumentValues) {
  const TodayItem t = sampleTodayItem();
  EXPECT_EQ(t.id, "src.github.t42");
  const auto j = toJsonValue(t);
  // The two optionals passed as nullopt are omitted, and so are the unset date and conversation
  // id, which leaves the nine required keys.
  EXPECT_EQ(j.size(), 9u);
  EXPECT_EQ(j["resolved"], false);
  EXPECT_EQ(j["addedBy"], nlohmann::json::parse(R"({"rule":{"_0":"GitHub"}})"));
  EXPECT_EQ(t.sortKey(), 100);
  EXPECT_FALSE(t.parentId());
  EXPECT_EQ(TodayItem::kind, "today");
}

TEST(TodayItem, KeyRules) {
  // The optional fields are filled in so that the key rules see them present in the JSON as well
  // as the required ones.
  TodayItem t = sampleTodayItem();
  t.actionLabel = "Review";
  t.url = "https://github.example/norl/norl/pull/12";
  t.resolved = true;
  t.at = dateFromSeconds(3600.5);
  t.conversationId = "c1";
  testing::expectKeyRules<TodayItem>(
      toJsonValue(t), {"id", "source", "externalId", "title", "detail", "tone", "createdAt",
                       "resolved", "addedBy"});
  // The stored text must match exactly; the display title "GitHub" is not an accepted spelling of
  // the source.
  for (const char* bad : {"GitHub", "Github", "", "jira"}) {
    auto j = toJsonValue(t);
    j["source"] = bad;
    EXPECT_FALSE(decodes<TodayItem>(j)) << bad;
  }
  auto j = toJsonValue(t);
  // An actor is stored as an object naming its case, so a bare string is refused even when it is
  // the rule's name.
  j["addedBy"] = "GitHub";
  EXPECT_FALSE(decodes<TodayItem>(j));
}

TEST(TodayItem, SearchTextAlwaysHasASpace) {
  TodayItem t = sampleTodayItem();
  // Title and detail are joined by one space that stays when either side is empty, so the text is
  // never shorter than one character.
  EXPECT_EQ(t.searchText(), "Review: fix parser norl/norl#12");
  t.detail = "";
  EXPECT_EQ(t.searchText(), "Review: fix parser ");
  t.title = "";
  EXPECT_EQ(t.searchText(), " ");
}

TEST(SourceKind, TextsAndTitles) {
  EXPECT_EQ(enumFromText<SourceKind>("github"), SourceKind::github);
  EXPECT_EQ(title(SourceKind::github), "GitHub");
  std::string all;
  // Building one string pins the order of the list as well as each text and title.
  for (auto s : kAllSourceKinds)
    all += std::string(enumText(s)) + "/" + std::string(title(s)) + " ";
  EXPECT_EQ(all,
            "mail/Mail calendar/Calendar github/GitHub slack/Slack intercom/Intercom "
            "granola/Granola agent/Agent ");
}

TEST(ContextChip, KeyDefaultsAndRules) {
  // Without an explicit key, the chip gets icon, colon and text joined together, so changing the
  // text changes the key. A source chip passes a fixed key instead.
  const ContextChip plain("x1", "c1", "calendar", "Next: Tue 10:00", Actor::agent("a", "Scout"));
  EXPECT_EQ(plain.key, "calendar:Next: Tue 10:00");
  const ContextChip fromSource(ContextChip::sourceChipId("calendar", "c1"), "c1", "calendar",
                               "Next: Tue 10:00", Actor::rule("Calendar"), "calendar");
  EXPECT_EQ(fromSource.id, "calendar.c1");
  EXPECT_EQ(fromSource.key, "calendar");
  EXPECT_EQ(fromSource.parentId(), "c1");
  EXPECT_EQ(fromSource.sortKey(), 0);
  EXPECT_EQ(fromSource.searchText(), "");
  EXPECT_EQ(ContextChip::kind, "chip");
  testing::expectKeyRules<ContextChip>(toJsonValue(fromSource),
                                       {"id", "conversationId", "icon", "text", "addedBy", "key"});
}

}  // namespace
}  // namespace norl
