#include <gtest/gtest.h>

#include "app/state/ActionsFixture.h"

namespace norl {
namespace {

class RepliesTest : public ActionsFixture {
 protected:
  void message(const std::string& id, const std::string& conversationId, const Person& from,
               bool mine, double minutesAgo) {
    store.save(Message(id, conversationId, "acc", "p" + id, std::nullopt, {}, from, {}, {},
                       addSeconds(start(), -60 * minutesAgo), "s", "body", std::nullopt, {}, mine,
                       std::nullopt));
  }
  // The draft the outbox holds for the conversation.
  std::optional<Draft> queued(const std::string& conversationId) {
    for (const auto& item : store.all<OutboxItem>())
      if (item.draft.conversationId == conversationId) return item.draft;
    return std::nullopt;
  }
  Draft draftIn(const std::string& conversationId, const std::string& body,
                const std::string& to = "other@example.net") {
    return env->workspace().saveDraft(
        Draft("d-" + conversationId, conversationId, "acc", {Person("", to)}, {}, "Re: x", body, {},
              Actor::user(), clock),
        Actor::user());
  }
};

TEST_F(RepliesTest, ReplySubjectGetsRePutInFrontOnce) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Quarterly numbers", "Re: Quarterly numbers"},
      {"RE: numbers", "RE: numbers"},
      {"re:numbers", "re:numbers"},
      {"Reply needed", "Re: Reply needed"},
      {"", "Re: "},
  };
  AppEnvironment& app = threeInMail();
  for (const auto& [subject, expected] : cases) {
    auto c = *store.get<Conversation>("c1");
    c.subject = subject;
    store.save(c);
    deliver();
    app.ui()->setReplyText("Thanks");
    app.sendReply(*store.get<Conversation>("c1"));
    deliver();
    ASSERT_TRUE(queued("c1")) << subject;
    EXPECT_EQ(queued("c1")->subject, expected);
    for (const auto& item : store.all<OutboxItem>()) store.remove<OutboxItem>(item.id);
  }
}

TEST_F(RepliesTest, RecipientsComeFromTheNewestOtherSenderElseTheParticipants) {
  AppEnvironment& app = threeInMail();
  const Person me("Me", "acc@example.com"), ann("Ann", "ann@example.net"),
      bob("Bob", "bob@example.net");
  // The newest message is the owner's; the one before came from Bob.
  message("m1", "c1", ann, false, 30);
  message("m2", "c1", bob, false, 20);
  message("m3", "c1", me, true, 10);
  // Every message is the owner's: the other participants, in their order.
  auto c2 = *store.get<Conversation>("c2");
  c2.participants = {me, bob, ann};
  store.save(c2);
  message("m4", "c2", me, true, 10);
  // Only the owner takes part: the counterpart rule gives the owner.
  auto c3 = *store.get<Conversation>("c3");
  c3.participants = {me};
  store.save(c3);
  deliver();
  EXPECT_EQ(app.replyRecipients(*store.get<Conversation>("c1")), std::vector<Person>{bob});
  EXPECT_EQ(app.replyRecipients(*store.get<Conversation>("c2")), (std::vector<Person>{bob, ann}));
  EXPECT_EQ(app.replyRecipients(*store.get<Conversation>("c3")), std::vector<Person>{me});
  c3.participants.clear();
  store.save(c3);
  deliver();
  EXPECT_TRUE(app.replyRecipients(*store.get<Conversation>("c3")).empty());
}

TEST_F(RepliesTest, SendingAReply) {
  AppEnvironment& app = threeInMail();
  UIState& ui = *app.ui();
  app.select("c1", true);
  ui.setComposer(ComposerMode::reply);
  ui.setReplyText(" \n  ");
  app.sendReply(*store.get<Conversation>("c1"));
  EXPECT_EQ(ui.replyText(), " \n  ");  // nothing to send: nothing changes
  EXPECT_FALSE(queued("c1"));

  // An agent's draft in the conversation is replaced by the reply.
  store.save(Draft("agent-draft", std::string("c1"), "acc", {}, {}, "Re: x", "agent text", {},
                   Actor::agent("a1", "Claude")));
  ui.setReplyText("  Sounds good.\n");
  app.sendReply(*store.get<Conversation>("c1"));
  EXPECT_EQ(ui.replyText(), "");
  EXPECT_EQ(ui.composer(), ComposerMode::resting);
  ASSERT_TRUE(queued("c1"));
  EXPECT_EQ(queued("c1")->body, "Sounds good.");
  EXPECT_EQ(queued("c1")->to, std::vector<Person>{Person("Other c1", "other-c1@example.net")});
  EXPECT_FALSE(store.get<Draft>("agent-draft"));

  // No one to write to: the draft is kept, the refusal shown, the text stays.
  auto c2 = *store.get<Conversation>("c2");
  c2.participants.clear();
  store.save(c2);
  deliver();
  app.select("c2", true);
  ui.setComposer(ComposerMode::reply);
  ui.setReplyText("Hello?");
  app.sendReply(*store.get<Conversation>("c2"));
  EXPECT_EQ(toast(), "The draft has no recipient.");
  EXPECT_EQ(ui.replyText(), "Hello?");
  EXPECT_EQ(ui.composer(), ComposerMode::reply);
  deliver();
  EXPECT_EQ(app.draftsByConversation().count("c2"), 1u);
}

TEST_F(RepliesTest, ReplyOpensTheDraftOrTheComposer) {
  AppEnvironment& app = threeInMail();
  UIState& ui = *app.ui();
  draftIn("c1", "Draft text");
  deliver();
  app.select("c1", true);
  app.reply();
  EXPECT_TRUE(ui.editingDraft());
  EXPECT_EQ(ui.draftText(), "Draft text");
  EXPECT_EQ(ui.composer(), ComposerMode::resting);

  app.select("c2", false);
  app.reply();
  EXPECT_TRUE(ui.conversationOpen());
  EXPECT_EQ(ui.composer(), ComposerMode::reply);

  // From Today, the selected conversation row opens in Mail first.
  ui.setPlace(Place::today);
  ui.setTodaySelection(std::string("c:c3"));
  app.reply();
  EXPECT_EQ(ui.place(), Place::mail);
  EXPECT_EQ(selected(), "c3");
  EXPECT_EQ(ui.composer(), ComposerMode::reply);

  ui.setPlace(Place::calendar);
  ui.setComposer(ComposerMode::resting);
  app.reply();
  EXPECT_EQ(ui.composer(), ComposerMode::resting);
}

TEST_F(RepliesTest, SendingTheStoredDraft) {
  AppEnvironment& app = threeInMail();
  UIState& ui = *app.ui();
  const Draft stored = draftIn("c1", "As stored");
  draftIn("c2", "As stored");
  deliver();
  clock.advance(60);
  app.sendDraft(*store.get<Conversation>("c1"));  // not editing: sent unchanged, not saved again
  ASSERT_TRUE(queued("c1"));
  EXPECT_EQ(queued("c1")->body, "As stored");
  EXPECT_EQ(queued("c1")->updatedAt, stored.updatedAt);

  ui.setEditingDraft(true);
  ui.setDraftText("Typed  \n");
  app.sendDraft(*store.get<Conversation>("c2"));
  ASSERT_TRUE(queued("c2"));
  EXPECT_EQ(queued("c2")->body, "Typed  \n");  // as typed
  EXPECT_FALSE(ui.editingDraft());
}

TEST_F(RepliesTest, DiscardingDraftsAndHeldMessages) {
  AppEnvironment& app = threeInMail();
  UIState& ui = *app.ui();
  draftIn("c1", "x");
  deliver();
  ui.setEditingDraft(true);
  app.discardDraft(*store.get<Conversation>("c1"));
  EXPECT_FALSE(ui.editingDraft());
  EXPECT_FALSE(store.get<Draft>("d-c1"));

  // A held message goes with its draft; its conversation's reason line is emptied.
  auto c2 = *store.get<Conversation>("c2");
  c2.reason = "Held for you";
  c2.actionLabel = "Approve reply";
  store.save(c2);
  draftIn("c2", "held");
  const auto sent = app.workspace().send("d-c2", Actor::user());
  (void)sent;
  auto item = app.workspace().pendingOutbox().front();
  item.status = OutboxStatus::held;
  store.save(item);
  deliver();
  app.discardHeld(item);
  settle();
  EXPECT_EQ(store.get<OutboxItem>(item.id)->status, OutboxStatus::cancelled);
  EXPECT_FALSE(store.get<Draft>("d-c2"));
  EXPECT_EQ(store.get<Conversation>("c2")->reason.value_or("-"), "-");
  EXPECT_EQ(store.get<Conversation>("c2")->actionLabel.value_or("-"), "-");

  // One already sent: nothing is cancelled or deleted, the reason line still empties.
  auto c3 = *store.get<Conversation>("c3");
  c3.reason = "Sent";
  store.save(c3);
  draftIn("c3", "gone");
  OutboxItem left(std::string("o-left"), *store.get<Draft>("d-c3"), Actor::user(), start(),
                  OutboxStatus::sent, std::nullopt, clock);
  store.save(left);
  deliver();
  app.discardHeld(left);
  settle();
  EXPECT_EQ(store.get<OutboxItem>("o-left")->status, OutboxStatus::sent);
  EXPECT_TRUE(store.get<Draft>("d-c3"));
  EXPECT_EQ(store.get<Conversation>("c3")->reason.value_or("-"), "-");
  EXPECT_EQ(toast(), "-");
}

TEST_F(RepliesTest, NewMessages) {
  AppEnvironment& app = threeInMail();
  EXPECT_FALSE(app.sendNewMessage("acc", "nobody, at all", "Hi", "Body"));
  EXPECT_EQ(toast(), "-");

  EXPECT_TRUE(app.sendNewMessage("acc", "Ann@Example.NET; word,  BOB@example.org", "Hi", "Body"));
  const auto items = store.all<OutboxItem>();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].draft.to,
            (std::vector<Person>{Person("", "ann@example.net"), Person("", "bob@example.org")}));
  EXPECT_FALSE(items[0].draft.conversationId);
  EXPECT_EQ(items[0].draft.subject, "Hi");

  // Passes the "@" test, not the workspace's check: refused, and no orphan draft stays behind.
  EXPECT_FALSE(app.sendNewMessage("acc", "ann@", "Hi", "Body"));
  EXPECT_EQ(toast(), "\"ann@\" is not a valid email address.");
  EXPECT_TRUE(store.all<Draft>().empty());
}

}  // namespace
}  // namespace norl
