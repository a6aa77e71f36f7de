/*
 * Checks that a sender rule is keyed by its lower-cased address, survives its stored form, and has
 * an effect that depends on both state and count. The JSON tests start from one valid rule and
 * alter it, and the effect test walks a table of state and count pairs.
 */
#include <gtest/gtest.h>

#include "core/models/Document.h"
#include "core/models/SenderRule.h"
#include "core/support/RecordJson.h"

namespace norl {
namespace {

static_assert(Document<SenderRule>);

TEST(SenderRule, LowerCasesTheAddressIntoIdAndEmail) {
  const SenderRule r("News@Example.COM", ConversationState::fyi, 1, dateFromSeconds(50.5));
  EXPECT_EQ(r.id, "news@example.com");
  EXPECT_EQ(r.email, "news@example.com");
  // Lower-casing covers letters outside ASCII too, so É and é lead to the same id.
  EXPECT_EQ(SenderRule("\u00c9MILE@x.org", ConversationState::fyi, 1, {}).id, "\u00e9mile@x.org");
  EXPECT_EQ(r.sortKey(), 50.5);
  EXPECT_EQ(SenderRule::kind, "sender_rule");
}

TEST(SenderRule, StoredForm) {
  const SenderRule keep("a@b.c", ConversationState::needsYou, 1, dateFromSeconds(7));
  const auto j = testing::toJsonValue(keep);
  EXPECT_EQ(j,
            nlohmann::json::parse(
                R"({"id":"a@b.c","email":"a@b.c","state":"needs_you","count":1,"createdAt":7})"));
  EXPECT_EQ(decodeJson<SenderRule>(j.dump()), keep);
  testing::expectKeyRules<SenderRule>(j, {"id", "email", "state", "count", "createdAt"});

  for (const char* state : {R"("needsYou")", R"("aside")", "1"}) {
    // Each round starts from a fresh copy, so the state is the one thing wrong when decoding
    // fails.
    auto bad = j;
    bad["state"] = nlohmann::json::parse(state);
    EXPECT_FALSE(testing::decodes<SenderRule>(bad)) << state;
  }
}

TEST(SenderRule, Effect) {
  struct Row {
    ConversationState state;
    int64_t count;
    bool setsAside, keeps;
  };
  // One fyi answer is not enough to set a sender aside; the second is. A needsYou rule keeps the
  // sender from the first, and waiting or done have neither effect whatever their count here.
  const Row rows[] = {
      {ConversationState::fyi, 1, false, false},     {ConversationState::fyi, 2, true, false},
      {ConversationState::fyi, 5, true, false},      {ConversationState::needsYou, 1, false, true},
      {ConversationState::waiting, 3, false, false}, {ConversationState::done, 2, false, false},
  };
  for (const auto& r : rows) {
    const SenderRule rule("x@y.z", r.state, r.count, {});
    EXPECT_EQ(rule.setsAside(), r.setsAside) << enumText(r.state) << " " << r.count;
    EXPECT_EQ(rule.keeps(), r.keeps) << enumText(r.state) << " " << r.count;
  }
}

}  // namespace
}  // namespace norl
