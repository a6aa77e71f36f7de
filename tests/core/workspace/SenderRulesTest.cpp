/*
 * Checks how the owner's moves of a conversation teach a rule about its sender, and how that
 * sender is found and its rule listed or forgotten. notMine sets a conversation aside and writes
 * or counts up an fyi rule; moveToYourTurn brings it back and can turn that rule into a needsYou
 * one. When a rule is written, the undo payload of the activity entry keeps the rule that stood
 * before, or nothing if there was none. The three fixture conversations share one sender, so
 * repeated moves meet the same rule.
 */
#include <gtest/gtest.h>

#include "core/support/WorkspaceHarness.h"

namespace norl {
namespace {

using testing::WorkspaceHarness;

class SenderRulesTest : public ::testing::Test {
 protected:
  SenderRulesTest() {
    h.addAccount("acc", "me@example.com");
    for (const char* id : {"c1", "c2", "c3"}) {
      h.addConversation(id, "acc", std::string("Offer ") + id, ConversationState::needsYou,
                        {Person("Me", "me@example.com"), Person("Shop", "deals@shop.com")});
      h.addMessage(std::string("m-") + id, id, Person("Shop", "Deals@Shop.com"),
                   {Person("", "me@example.com")}, -100, false);
    }
  }
  Workspace& ws() { return *h.workspace; }
  ActivityEntry lastEntry() { return h.entries().back(); }

  WorkspaceHarness h;
};

TEST_F(SenderRulesTest, NotMineCountsUpAndTakesEffectTheSecondTime) {
  auto c = h.conversation("c1");
  c.reason = "Asked you";
  c.actionLabel = "Reply";
  h.store.save(c);

  // An empty result does not mean that nothing was stored: the rule exists with count 1 but has no
  // effect on later mail yet.
  EXPECT_FALSE(ws().notMine("c1"));
  auto rule = h.store.get<SenderRule>("deals@shop.com");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->count, 1);
  EXPECT_EQ(rule->state, ConversationState::fyi);
  EXPECT_EQ(rule->createdAt, h.now());
  c = h.conversation("c1");
  EXPECT_EQ(c.state, ConversationState::fyi);
  EXPECT_FALSE(c.reason);
  EXPECT_FALSE(c.actionLabel);
  EXPECT_EQ(lastEntry().summary, "You set “Offer c1” aside");
  // The payload pointer below is taken from this named copy. Taken from a temporary lastEntry() it
  // would not outlive its statement.
  const auto entry = lastEntry();
  const auto* undo = entry.undo->as<UndoPayload::ConversationsAndSender>();
  ASSERT_NE(undo, nullptr);
  EXPECT_EQ(undo->email, "deals@shop.com");
  // No rule stood before, so undoing this entry deletes the rule instead of putting one back.
  EXPECT_FALSE(undo->previous);

  h.clock.advance(60);
  const auto second = ws().notMine("c2");
  ws().waitForServerPushes();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->count, 2);
  // createdAt moves to the moment the rule takes effect, replacing the time of the first count.
  EXPECT_EQ(second->createdAt, h.now());
  EXPECT_EQ(lastEntry().summary,
            "You set “Offer c2” aside. Mail from deals@shop.com is set aside from now on");
  EXPECT_EQ(lastEntry().undo->as<UndoPayload::ConversationsAndSender>()->previous->count, 1);

  h.clock.advance(60);
  const auto third = ws().notMine("c3");
  ws().waitForServerPushes();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->count, 3);
  // From the second time on the date stays: the clock is at 120 seconds, the rule still says 60.
  // The summary no longer announces the rule either.
  EXPECT_EQ(third->createdAt, h.at(60));
  EXPECT_EQ(lastEntry().summary, "You set “Offer c3” aside");
}

TEST_F(SenderRulesTest, NotMineReplacesAKeepRule) {
  // A rule of the opposite direction is not counted up. The count starts again at 1 rather than
  // reaching 2, so this first notMine returns nothing.
  const SenderRule keep("deals@shop.com", ConversationState::needsYou, 1, h.at(-1000));
  h.store.save(keep);
  EXPECT_FALSE(ws().notMine("c1"));
  const auto rule = h.store.get<SenderRule>("deals@shop.com");
  EXPECT_EQ(rule->state, ConversationState::fyi);
  EXPECT_EQ(rule->count, 1);
  EXPECT_EQ(lastEntry().undo->as<UndoPayload::ConversationsAndSender>()->previous, keep);
}

TEST_F(SenderRulesTest, WithoutASenderTheConversationStillMoves) {
  h.addConversation("own", "acc", "Note to self", ConversationState::needsYou,
                    {Person("Me", "me@example.com")});
  h.addMessage("m-own", "own", Person("Me", "me@example.com"), {}, -10, true);
  EXPECT_FALSE(ws().notMine("own"));
  EXPECT_EQ(h.conversation("own").state, ConversationState::fyi);
  EXPECT_TRUE(h.store.all<SenderRule>().empty());
  // With no rule touched, the payload is the plain Conversations kind, without a sender.
  EXPECT_NE(lastEntry().undo->as<UndoPayload::Conversations>(), nullptr);
  EXPECT_THROW(ws().notMine("missing"), WorkspaceError);
}

TEST_F(SenderRulesTest, MoveToYourTurnTeachesAKeepRuleOnlyFromNothingToDo) {
  EXPECT_FALSE(ws().moveToYourTurn("c1"));  // already Your turn: no rule
  EXPECT_TRUE(h.store.all<SenderRule>().empty());
  EXPECT_EQ(lastEntry().summary, "You moved “Offer c1” to Your turn");

  auto c = h.conversation("c2");
  c.state = ConversationState::waiting;
  h.store.save(c);
  // Leaving waiting teaches nothing. Only a conversation that was set aside as fyi says something
  // about its sender.
  EXPECT_FALSE(ws().moveToYourTurn("c2"));
  EXPECT_EQ(h.conversation("c2").state, ConversationState::needsYou);

  ws().notMine("c3");
  ws().waitForServerPushes();
  const auto aside = h.store.get<SenderRule>("deals@shop.com");
  h.clock.advance(5);
  // One move is enough here, unlike notMine, which returns a rule only from the second time. The
  // fyi rule is replaced, and the count is that of the new rule.
  const auto keep = ws().moveToYourTurn("c3");
  ws().waitForServerPushes();
  ASSERT_TRUE(keep);
  EXPECT_EQ(keep->state, ConversationState::needsYou);
  EXPECT_EQ(keep->count, 1);
  EXPECT_EQ(keep->createdAt, h.now());
  EXPECT_EQ(h.conversation("c3").state, ConversationState::needsYou);
  EXPECT_EQ(lastEntry().summary,
            "You moved “Offer c3” to Your turn. Mail from deals@shop.com is no longer set aside");
  EXPECT_EQ(lastEntry().undo->as<UndoPayload::ConversationsAndSender>()->previous, aside);
}

TEST_F(SenderRulesTest, MoveToYourTurnWithOnlyTheOwnerWritesNoRule) {
  // The state is fyi, so a rule would be due, but the owner is the only participant and there is
  // no address to write it for.
  h.addConversation("own", "acc", "Note", ConversationState::fyi, {Person("Me", "me@example.com")});
  h.addMessage("m-own", "own", Person("Me", "me@example.com"), {}, -10, true);
  EXPECT_FALSE(ws().moveToYourTurn("own"));
  EXPECT_TRUE(h.store.all<SenderRule>().empty());
}

TEST_F(SenderRulesTest, SenderEmailIsTheNewestForeignSenderLowerCased) {
  // Four messages compete: -500, -100 from the fixture, -60, and the owner's at -50. The owner's
  // is the newest but is passed over, so the one at -60 decides.
  h.addMessage("m-old", "c1", Person("Old", "first@shop.com"), {}, -500, false);
  h.addMessage("m-mine", "c1", Person("Me", "me@example.com"), {}, -50, true);
  auto newest = h.addMessage("m-new", "c1", Person("Shop", ""), {}, -60, false);
  newest.from.email = "Sales@Shop.COM";  // as a provider may have stored it
  h.store.save(newest);
  EXPECT_EQ(ws().senderEmail(h.conversation("c1")), "sales@shop.com");

  // Only the owner's messages: the first participant who is not the owner.
  const auto c = h.addConversation("p", "acc", "P", ConversationState::fyi,
                                   {Person("Me", "me@example.com"), Person("B", "B@x.org")});
  EXPECT_EQ(ws().senderEmail(c), "b@x.org");
  // A newest foreign message from one of the owner's own addresses gives none.
  auto self = h.addMessage("m-self", "p", Person("Me", ""), {}, -1, false);
  self.from.email = "ME@example.com";
  h.store.save(self);
  EXPECT_FALSE(ws().senderEmail(h.conversation("p")));
}

TEST_F(SenderRulesTest, RulesNewestFirstAndForgetIgnoresCase) {
  // Saved oldest first, so the expected order must come from createdAt (-5 before -10), not from
  // the order of saving.
  h.store.save(SenderRule("a@x.org", ConversationState::fyi, 2, h.at(-10)));
  h.store.save(SenderRule("b@x.org", ConversationState::needsYou, 1, h.at(-5)));
  const auto rules = ws().senderRules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].email, "b@x.org");
  ws().forget("A@X.org");
  EXPECT_FALSE(h.store.get<SenderRule>("a@x.org"));
  EXPECT_NO_THROW(ws().forget("nobody@x.org"));
  EXPECT_TRUE(h.entries().empty());
}

}  // namespace
}  // namespace norl
