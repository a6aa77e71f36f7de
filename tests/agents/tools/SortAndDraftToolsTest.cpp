/*
 * Checks how agents sort conversations and keep drafts through the tools, and above all where the
 * owner's own choices win over theirs. One fixture stores conversations sorted by different hands,
 * the other conversations with different senders and participants. Tests call a tool with JSON,
 * then compare the answer with the stored records, because a call may be applied to some
 * conversations in part. Refused calls are followed by a look at the store to see that no draft,
 * activity or outgoing mail was left behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agents/support/ToolBed.h"
#include "core/models/ActivityEntry.h"
#include "core/models/Draft.h"
#include "core/models/OutboxItem.h"
#include "core/store/NorlStore.h"
#include "support/StoreFiles.h"

namespace norl {
namespace {

using test::ToolBed;

// Takes the id of each object in the list, in the list's order, so tests can check the order as
// well as the members. The value must be an array whose elements each have a string id.
std::vector<std::string> listedIds(const JSONValue& list) {
  std::vector<std::string> out;
  for (const JSONValue& v : *list.arrayValue()) out.push_back(*v.find("id")->stringValue());
  return out;
}

// Holds two conversations an agent may sort freely and one, "owner", whose state was set by the
// owner's hand.
class UpdateConversationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bed.addAccount("acc", "me@example.com", "Work");
    bed.addConversation("a", ConversationState::needsYou, 10);
    bed.addConversation("b", ConversationState::fyi, 20);
    Conversation mine = bed.addConversation("owner", ConversationState::waiting, 30);
    // This mark, not the state itself, is what makes the tools keep the state. The reason and
    // action label are filled in so that a test can tell whether an agent overwrote them.
    mine.stateSetBy = Actor::user();
    mine.reason = "I am waiting on Bo";
    mine.actionLabel = "Chase Bo";
    bed.store.save(mine);
  }
  ToolBed bed;
};

TEST_F(UpdateConversationsTest, ArgumentErrorsComeBeforeAnyChange) {
  // An empty label list and a null snooze both count as giving nothing. The row with "a" and
  // "nope" shows that one unknown id refuses the whole call, even though the other id is good.
  struct Row {
    const char* args;
    const char* error;
  } rows[] = {
      {"{}", "ids is required"},
      {R"({"ids":[]})", "ids is required"},
      {R"({"ids":["a"],"state":"Their turn"})",
       "state must be one of needs_you, waiting, fyi, done"},
      {R"({"ids":["a"],"kind_label":"newsletter"})",
       "kind_label must be one of Newsletter, Offer, Receipt, Automatic, Notification, Digest, or "
       "empty"},
      {R"({"ids":["a"],"snoozed_until":"next week"})", "snoozed_until must be an ISO 8601 date"},
      {R"({"ids":["a"],"add_labels":[]})",
       "Nothing to change: give a state, read, archived, snoozed_until, labels or trashed"},
      {R"({"ids":["a"],"snoozed_until":null})",
       "Nothing to change: give a state, read, archived, snoozed_until, labels or trashed"},
      {R"({"ids":["a","nope"],"read":true})", "No conversation with id nope"},
      {R"({"ids":["a"],"read":"yes"})", "read must be true or false"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(bed.fail("update_conversations", row.args), row.error) << row.args;
  std::string many = R"({"state":"bogus","ids":[)";
  // One more id than the limit of 100, all of them the same, so repeats count too. The bogus state
  // is there to show that the limit is checked before the state.
  for (int i = 0; i < 101; ++i) many += std::string(i ? "," : "") + "\"x\"";
  EXPECT_EQ(bed.fail("update_conversations", many + "]}"), "100 conversations at most per call");
  // An applied change leaves an activity entry, so an empty list shows that none of the refused
  // calls got as far as a write.
  EXPECT_TRUE(bed.store.all<ActivityEntry>().empty());
  EXPECT_TRUE(bed.store.get<Conversation>("a")->unread == false);
}

TEST_F(UpdateConversationsTest, OwnerSetStatesAreKeptWhileTheRestApplies) {
  // Mixes both kinds in one call. The answer lists "a", which took the whole change, before
  // "owner", which took only the part that leaves its sorting alone, so the order differs from the
  // ids given.
  const JSONValue got =
      bed.call("update_conversations",
               R"({"ids":["owner","a"],"state":"done","read":true,"reason":"Handled"})");
  EXPECT_EQ(listedIds(*got.find("updated")), (std::vector<std::string>{"a", "owner"}));
  EXPECT_EQ(got.find("kept_owner_state")->encoded(), R"(["owner"])");
  EXPECT_EQ(*got.find("note")->stringValue(),
            "The owner set the state of these by hand, so it was kept.");
  const Conversation a = *bed.store.get<Conversation>("a");
  EXPECT_EQ(a.state, ConversationState::done);
  // The call did not ask for archiving; moving to done brings it along. That is why "owner", whose
  // state was kept, must also still be unarchived.
  EXPECT_TRUE(a.archived);
  EXPECT_EQ(a.stateSetBy, Actor::agent(bed.agent.id, "Ada"));
  const Conversation owner = *bed.store.get<Conversation>("owner");
  EXPECT_EQ(owner.state, ConversationState::waiting);
  // A reason given with a state belongs to that state, so it is dropped together with it and the
  // owner's words remain.
  EXPECT_EQ(owner.reason, "I am waiting on Bo");
  EXPECT_FALSE(owner.archived);
}

// The owner presses Done between the tool's look at the conversations and the agent's write: the
// owner's state stands, and the rest of the agent's call still applies to it.
TEST_F(UpdateConversationsTest, TheOwnersSortingJustBeforeTheWriteStands) {
  bool pressed = false;
  // Runs inside the agent's call, after the tool has looked and before it writes. The owner's
  // update is itself a conversation write, so the flag is set first and writes by the owner are
  // passed over; otherwise the hook could call itself again.
  bed.workspace->beforeConversationWrite = [&](const Actor& actor) {
    if (pressed || !actor.isAgent()) return;
    pressed = true;
    ConversationPatch done;
    done.state = ConversationState::done;
    (void)bed.workspace->update({"a"}, done, Actor::user());
  };
  // When the tool looks, neither conversation is owner-set, so the conflict can only be noticed at
  // the write. "b" gets everything and is listed first, while "a" is listed after it as kept.
  const JSONValue got =
      bed.call("update_conversations",
               R"({"ids":["a","b"],"state":"needs_you","reason":"Asks you","read":true})");
  // Makes sure the hook did run; without it the checks below would not be about a race at all.
  ASSERT_TRUE(pressed);
  EXPECT_EQ(listedIds(*got.find("updated")), (std::vector<std::string>{"b", "a"}));
  ASSERT_NE(got.find("kept_owner_state"), nullptr);
  EXPECT_EQ(got.find("kept_owner_state")->encoded(), R"(["a"])");
  const Conversation a = *bed.store.get<Conversation>("a");
  EXPECT_EQ(a.state, ConversationState::done);
  EXPECT_EQ(a.stateSetBy, Actor::user());
  // Archived by the owner's Done, not by the agent. The agent's reason is missing since it went
  // with the refused state, but its read flag was applied.
  EXPECT_TRUE(a.archived);
  EXPECT_FALSE(a.reason.has_value());
  EXPECT_FALSE(a.unread);
  const Conversation b = *bed.store.get<Conversation>("b");
  EXPECT_EQ(b.state, ConversationState::needsYou);
  EXPECT_EQ(b.reason, "Asks you");
}

// The owner-set rule guards a state change only: a reason or action label alone reaches every id.
TEST_F(UpdateConversationsTest, AReasonOrLabelWithoutAStateReachesOwnerSortedToo) {
  const JSONValue got =
      bed.call("update_conversations", R"({"ids":["owner","a"],"action_label":"Pay it"})");
  // No state is given, so nothing is split off: the ids come back in the order they were sent, and
  // there is no kept_owner_state in the answer.
  EXPECT_EQ(listedIds(*got.find("updated")), (std::vector<std::string>{"owner", "a"}));
  EXPECT_EQ(got.find("kept_owner_state"), nullptr);
  EXPECT_EQ(bed.store.get<Conversation>("owner")->actionLabel, "Pay it");
  EXPECT_EQ(bed.store.get<Conversation>("owner")->state, ConversationState::waiting);
  EXPECT_EQ(bed.store.get<Conversation>("a")->actionLabel, "Pay it");
}

TEST_F(UpdateConversationsTest, AllOwnerSetMeansNoWorkspaceCall) {
  // A single id may be given as a bare string, and "needs" is taken as a state. As the state is
  // the only change asked for, nothing is left to apply, which gives an empty list and no activity
  // entry.
  const JSONValue got = bed.call("update_conversations", R"({"ids":"owner","state":"needs"})");
  EXPECT_EQ(got.find("updated")->encoded(), "[]");
  EXPECT_EQ(got.find("kept_owner_state")->encoded(), R"(["owner"])");
  EXPECT_TRUE(bed.store.all<ActivityEntry>().empty());
}

TEST_F(UpdateConversationsTest, SnoozeKindLabelAndTrash) {
  (void)bed.call(
      "update_conversations",
      R"({"ids":["b"],"snoozed_until":"2026-12-01T09:00:00+01:00","kind_label":"Receipt"})");
  Conversation b = *bed.store.get<Conversation>("b");
  // 09:00 on 1 December is 23 hours after the bed's start at 10:00 on 30 November.
  EXPECT_EQ(b.snoozedUntil, bed.at(23 * 3600));
  EXPECT_EQ(b.kindLabel, "Receipt");
  (void)bed.call("update_conversations", R"({"ids":["b"],"snoozed_until":"","kind_label":""})");
  b = *bed.store.get<Conversation>("b");
  // An empty string ends the snooze. The check allows either no date or one that is not in the
  // future, as both mean the conversation is no longer snoozed.
  EXPECT_FALSE(b.snoozedUntil && *b.snoozedUntil > bed.at(0));
  (void)bed.call("update_conversations", R"({"ids":["b"],"trashed":true})");
  EXPECT_TRUE(bed.store.get<Conversation>("b")->trashed);
}

// Sets up three conversations that differ in whom a reply can go to: others have written in "c1",
// only the owner has written in "mine", and "alone" has no one but the owner.
class SaveDraftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bed.addAccount("acc", "me@example.com", "Work");
    Conversation c =
        bed.addConversation("c1", ConversationState::needsYou, 60,
                            {Person("Bo", "bo@example.com"), Person("Cy", "cy@example.com")});
    c.subject = "Lunch";
    bed.store.save(c);
    bed.addMessage("m1", "c1", Person("Cy", "cy@example.com"), 3600);
    bed.addMessage("m2", "c1", Person("Bo", "bo@example.com"), 1800);
    // The owner's own message comes last, so a reply that simply went to the last sender would be
    // addressed to the owner.
    bed.addMessage("m3", "c1", Person("", "me@example.com"), 60, "ok", true);
    Conversation mine =
        bed.addConversation("mine", ConversationState::waiting, 60,
                            {Person("", "me@example.com"), Person("Dee", "dee@example.com")});
    // Already has a reply prefix, in capitals, to show that no second one is put in front.
    mine.subject = "RE: Plans";
    bed.store.save(mine);
    bed.addMessage("m4", "mine", Person("", "me@example.com"), 60, "hi", true);
    bed.addConversation("alone", ConversationState::waiting, 60, {Person("", "me@example.com")});
  }
  ToolBed bed;
};

TEST_F(SaveDraftTest, ReplyDefaults) {
  const JSONValue got = bed.call("save_draft", R"({"conversation_id":"c1","body":"Sure"})");
  // Bo wrote the last message that is not the owner's, so he alone gets the reply; Cy, who wrote
  // before him, is not added.
  EXPECT_EQ(got.find("to")->encoded(), R"(["Bo <bo@example.com>"])");
  EXPECT_EQ(*got.find("subject")->stringValue(), "Re: Lunch");
  EXPECT_EQ(*got.find("conversation_id")->stringValue(), "c1");
  EXPECT_EQ(*got.find("next")->stringValue(),
            "Call send_draft with this draft_id to send it, or leave it for the owner.");
  const Draft d = *bed.store.get<Draft>(*got.find("draft_id")->stringValue());
  EXPECT_EQ(d.accountId, "acc");
  EXPECT_EQ(d.author, Actor::agent(bed.agent.id, "Ada"));

  const JSONValue own = bed.call("save_draft", R"({"conversation_id":"mine","body":"x"})");
  // Nobody else has written here, so the recipient comes from the participants, leaving out the
  // owner.
  EXPECT_EQ(own.find("to")->encoded(), R"(["Dee <dee@example.com>"])");
  EXPECT_EQ(*own.find("subject")->stringValue(), "RE: Plans");
  EXPECT_EQ(bed.fail("save_draft", R"({"conversation_id":"alone","body":"x"})"),
            "Nobody to reply to: give to");
  // Giving a recipient is enough to write in "alone". The empty subject is kept as asked, whereas
  // a new message without a subject is refused.
  EXPECT_EQ(
      *bed.call(
              "save_draft",
              R"({"conversation_id":"alone","body":"x","to":"Zed <ZED@example.com>","subject":""})")
           .find("subject")
           ->stringValue(),
      "");
}

TEST_F(SaveDraftTest, SavingAgainKeepsIdRecipientsAndSubjectButNotAttachments) {
  const std::filesystem::path cache = bed.bed.dir / "data" / "Norl" / "attachments";
  std::filesystem::create_directories(cache);
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before the tool looks at it.
  std::ofstream(cache / "a.txt") << "x";
  const std::string first =
      *bed.call("save_draft", (R"({"conversation_id":"c1","body":"v1","to":["cy@example.com"],)"
                               R"("subject":"Hello","attachment_paths":[")" +
                               (cache / "a.txt").string() + "\"]}"))
           .find("draft_id")
           ->stringValue();
  EXPECT_EQ(bed.store.get<Draft>(first)->attachmentPaths.size(), 1u);
  // Moves time on between the two saves, so that a creation date rewritten by the second one would
  // show at the end.
  bed.bed.clock.advance(60);
  // Gives only a body. The recipient must stay Cy from the first save and not go back to Bo, the
  // default for this conversation.
  const JSONValue second = bed.call("save_draft", R"({"conversation_id":"c1","body":"v2"})");
  EXPECT_EQ(*second.find("draft_id")->stringValue(), first);
  EXPECT_EQ(second.find("to")->encoded(), R"(["cy@example.com"])");
  const Draft d = *bed.store.get<Draft>(first);
  EXPECT_EQ(d.subject, "Hello");
  EXPECT_EQ(d.body, "v2");
  // Attachments are taken from each call alone: leaving the paths out means none, unlike the
  // recipients and subject.
  EXPECT_TRUE(d.attachmentPaths.empty());
  EXPECT_EQ(d.createdAt, bed.at(0));
}

// A link to the database, its log or its shared memory, hard or symbolic, in the attachment
// cache or a hand-off folder, is never attached.
TEST_F(SaveDraftTest, NoLinkToAFileOfTheStoreIsAttached) {
  const std::filesystem::path data = bed.bed.dir / "data" / "Norl";
  // Both are folders a draft could otherwise attach from, so the refusal has to come from what the
  // link leads to and not from where it lies.
  for (const auto& folder : {data / "attachments" / "m9", data / "handoff" / "run1"}) {
    std::filesystem::create_directories(folder);
    for (const auto& link : test::linksToStore(bed.store.path(), folder, "x")) {
      // Adds the link's name to a failure message, since one assertion serves many links.
      SCOPED_TRACE(link.name);
      EXPECT_EQ(
          bed.fail("save_draft", R"({"conversation_id":"c1","body":"x","attachment_paths":[")" +
                                     link.path.string() + "\"]}"),
          "Norl does not attach files of its own store: " + link.path.string());
    }
  }
  EXPECT_TRUE(bed.store.all<Draft>().empty());
}

TEST_F(SaveDraftTest, TheOwnersDraftIsNeverTakenOver) {
  // Saved straight to the store with the owner as author, which is what the refusals below depend
  // on.
  bed.store.save(Draft("owners", std::string("c1"), "acc", {Person("Bo", "bo@example.com")}, {},
                       "Re: Lunch", "mine", {}, Actor::user(), bed.bed.clock));
  EXPECT_EQ(bed.fail("save_draft", R"({"conversation_id":"c1","body":"agent text"})"),
            "Not allowed: the owner is writing a draft in this conversation. Leave it, or add a "
            "note instead");
  // Nor sent: the owner's half-written reply leaves only when the owner sends it.
  for (const char* args : {R"({"draft_id":"owners"})", R"({"conversation_id":"c1"})"})
    EXPECT_EQ(bed.fail("send_draft", args),
              "Not allowed: the owner is writing a draft in this conversation. Leave it, or add a "
              "note instead")
        << args;
  EXPECT_TRUE(bed.store.all<OutboxItem>().empty());
  EXPECT_EQ(bed.store.get<Draft>("owners")->body, "mine");
}

TEST_F(SaveDraftTest, NewMessagesAndErrors) {
  // The rows also fix the order of the checks. A bad address is reported though no account is
  // given, the account is asked for before the recipient, and the recipient before the subject.
  // Addresses are quoted back as they were written.
  struct Row {
    const char* args;
    const char* error;
  } rows[] = {
      {R"({"to":"a@example.com"})", "body is required"},
      {R"({"body":"x","to":["not an address"]})", "not an address is not an email address"},
      {R"({"body":"x","cc":["Bo <bo@>"]})", "Bo <bo@> is not an email address"},
      {R"({"body":"x","attachment_paths":["relative.txt"]})",
       "Attachment paths must be absolute: relative.txt"},
      {R"({"body":"x","conversation_id":"nope"})", "No conversation with id nope"},
      {R"({"body":"x"})", "account_id is required"},
      {R"({"body":"x","account_id":"nope","to":"a@example.com","subject":"s"})",
       "No account with id nope"},
      {R"({"body":"x","account_id":"acc","subject":"s"})", "to is required for a new message"},
      {R"({"body":"x","account_id":"acc","to":"a@example.com","subject":""})",
       "subject is required for a new message"},
  };
  for (const Row& row : rows) EXPECT_EQ(bed.fail("save_draft", row.args), row.error) << row.args;
  EXPECT_TRUE(bed.store.all<Draft>().empty());
  const JSONValue got =
      bed.call("save_draft",
               R"({"body":"x","account_id":"acc","to":["Al <AL@example.com>"],"subject":"Hi"})");
  // A new message belongs to no conversation, so the key is left out instead of being empty. The
  // address is put in lower case while the name stays as typed.
  EXPECT_EQ(got.find("conversation_id"), nullptr);
  EXPECT_EQ(got.find("to")->encoded(), R"(["Al <al@example.com>"])");
}

TEST_F(SaveDraftTest, DeleteDraft) {
  const std::string id = *bed.call("save_draft", R"({"conversation_id":"c1","body":"x"})")
                              .find("draft_id")
                              ->stringValue();
  EXPECT_EQ(bed.fail("delete_draft"), "Give draft_id or conversation_id");
  // The draft_id takes precedence: an unknown one fails even though the conversation beside it has
  // a draft. That draft is still there for the delete by conversation below.
  EXPECT_EQ(bed.fail("delete_draft", R"({"draft_id":"nope","conversation_id":"c1"})"),
            "No draft with id nope");
  EXPECT_EQ(bed.fail("delete_draft", R"({"conversation_id":"mine"})"),
            "No draft on conversation mine");
  EXPECT_EQ(bed.call("delete_draft", R"({"conversation_id":"c1"})").encoded(),
            R"({"deleted":")" + id + "\"}");
  EXPECT_FALSE(bed.store.get<Draft>(id));
  // With true the newest entry comes first, so this is the deletion and not the earlier save.
  EXPECT_EQ(bed.store.all<ActivityEntry>(true).front().summary, "Ada deleted a draft");
}

}  // namespace
}  // namespace norl
