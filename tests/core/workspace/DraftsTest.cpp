/*
 * Checks how drafts are saved, replaced, deleted and looked up, and which recipients and
 * attachments the workspace accepts as known or allowed. Saving a draft touches several records at
 * once: the draft, any draft it replaces, the activity entry with its undo payload and, for an
 * agent, the conversation's state. The actor passed to the call decides the rules, with agents
 * held to limits that do not bind the owner. The tests read the result back from the store and the
 * log.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/support/WorkspaceHarness.h"

namespace norl {
namespace {

using testing::WorkspaceHarness;

class DraftsTest : public ::testing::Test {
 protected:
  DraftsTest() {
    h.addAccount("acc", "me@example.com");
    h.addConversation("c1", "acc", "Lunch", ConversationState::waiting);
  }
  Workspace& ws() { return *h.workspace; }
  // The author given here is a placeholder: saveDraft puts the acting party in its place, as the
  // first test shows. Passing nullopt as the conversation makes a new message instead of a reply.
  Draft reply(const std::string& id, std::optional<std::string> conversation = "c1") {
    return Draft(id, std::move(conversation), "acc",
                 {Person("Ann", "ann@x.org"), Person("", "bo@x.org")}, {Person("Cc", "cc@x.org")},
                 "Re: Lunch", "Sure", {}, Actor::user(), h.clock);
  }
  ActivityEntry lastEntry() { return h.entries().back(); }

  WorkspaceHarness h;
  // Members are initialised in the order they are declared, so h has to stand above agent, which
  // is made through it.
  const Actor agent = h.addAgent("a1", "Helper").actor();
};

TEST_F(DraftsTest, FirstSaveEditAndReplacement) {
  const auto saved = ws().saveDraft(reply("d1"), agent);
  EXPECT_EQ(saved.author, agent);
  EXPECT_EQ(saved.updatedAt, h.now());
  auto e = lastEntry();
  EXPECT_EQ(e.summary, "Helper drafted a reply to Ann, bo@x.org");
  EXPECT_EQ(e.target, "conversation:c1");
  // Undoing a first save means deleting the draft, as there is no earlier version to go back to.
  EXPECT_EQ(e.undo->as<UndoPayload::DeleteDraft>()->id, "d1");
  EXPECT_FALSE(e.count);

  h.clock.advance(10);
  // The copy keeps the id d1, which makes the next save an edit. Its undo holds the whole earlier
  // draft, so the old body "Sure" can come back.
  auto edited = saved;
  edited.body = "Sure, noon?";
  ws().saveDraft(edited, agent);
  e = lastEntry();
  EXPECT_EQ(e.summary, "Helper edited a reply to Ann, bo@x.org");
  EXPECT_EQ(e.undo->as<UndoPayload::RestoreDraft>()->draft.body, "Sure");

  // The owner's draft with a new id replaces the agent's.
  h.clock.advance(10);
  ws().saveDraft(reply("d2"), Actor::user());
  // A conversation keeps one reply draft, so saving d2 removes d1 from the store. The undo payload
  // is then what still holds d1's text.
  EXPECT_FALSE(h.store.get<Draft>("d1"));
  EXPECT_EQ(h.store.children<Draft>("c1").size(), 1u);
  e = lastEntry();
  EXPECT_EQ(e.summary, "You replaced Helper's draft with a reply to Ann, bo@x.org");
  EXPECT_EQ(e.undo->as<UndoPayload::RestoreDraft>()->draft.id, "d1");
  EXPECT_EQ(ws().draft("c1")->id, "d2");
}

TEST_F(DraftsTest, OwnersOwnDraftReplacedByTheOwnerNamesYou) {
  ws().saveDraft(reply("d1"), Actor::user());
  h.clock.advance(1);
  ws().saveDraft(reply("d2"), Actor::user());
  EXPECT_EQ(lastEntry().summary, "You replaced You's draft with a reply to Ann, bo@x.org");
}

TEST_F(DraftsTest, AgentCannotReplaceChangeOrDeleteTheOwnersDraft) {
  ws().saveDraft(reply("mine"), Actor::user());
  const std::string refusal =
      "Not allowed: the owner is writing a draft in this conversation. Leave it, or add a note "
      "instead";
  // Under a new id or the owner's own id, the refusal names the conversation.
  for (const char* id : {"new-id", "mine"}) {
    try {
      ws().saveDraft(reply(id), agent);
      ADD_FAILURE() << id;
    } catch (const WorkspaceError& e) {
      EXPECT_EQ(e.what(), refusal) << id;
    }
  }
  // The owner's draft id reused for a draft filed without its conversation.
  try {
    // Without a conversation there is no reply draft to find, so here the id alone has to lead to
    // the owner's draft. The message speaks of "this draft" accordingly.
    ws().saveDraft(reply("mine", std::nullopt), agent);
    ADD_FAILURE();
  } catch (const WorkspaceError& e) {
    EXPECT_EQ(e.what(),
              std::string("Not allowed: the owner is writing this draft. Leave it, or add "
                          "a note instead"));
  }
  // The owner's new message cannot be taken over under its id either.
  ws().saveDraft(reply("letter", std::nullopt), Actor::user());
  EXPECT_THROW(ws().saveDraft(reply("letter", std::nullopt), agent), WorkspaceError);
  try {
    ws().deleteDraft("mine", agent);
    FAIL();
  } catch (const WorkspaceError& e) {
    EXPECT_EQ(e.code(), WorkspaceErrorCase::notAllowed);
  }
  EXPECT_EQ(h.store.get<Draft>("mine")->author, Actor::user());
  EXPECT_EQ(h.store.get<Draft>("letter")->author, Actor::user());
  // A refused save must not move the conversation to needsYou, as an accepted agent draft would.
  EXPECT_EQ(h.conversation("c1").state, ConversationState::waiting);
}

TEST_F(DraftsTest, AgentsDraftPutsTheConversationInYourTurn) {
  ws().saveDraft(reply("d1"), agent);
  auto c = h.conversation("c1");
  EXPECT_EQ(c.state, ConversationState::needsYou);
  EXPECT_EQ(c.stateSetBy, agent);
  // The label is filled in because c1 had none; an existing one is kept, as c2 shows below.
  EXPECT_EQ(c.actionLabel, "Draft ready");

  h.addConversation("c2", "acc", "Other", ConversationState::needsYou);
  c = h.conversation("c2");
  c.actionLabel = "Decide";
  c.archived = true;
  h.store.save(c);
  auto d = reply("d2", "c2");
  ws().saveDraft(d, agent);
  c = h.conversation("c2");
  EXPECT_EQ(c.actionLabel, "Decide");
  // c2 was already in needsYou, so there was no state to set and the earlier setter stays, as do
  // the label "Decide" and the archived mark.
  EXPECT_EQ(c.stateSetBy, Actor::rule("Norl"));
  EXPECT_TRUE(c.archived);

  // The owner's drafts leave the conversation alone.
  h.addConversation("c3", "acc", "Third", ConversationState::waiting);
  ws().saveDraft(reply("d3", "c3"), Actor::user());
  EXPECT_EQ(h.conversation("c3").state, ConversationState::waiting);
  EXPECT_FALSE(h.conversation("c3").actionLabel);
}

TEST_F(DraftsTest, MissingConversationOrAccountRefusesAndDeletesNothing) {
  ws().saveDraft(reply("d1"), agent);
  try {
    ws().saveDraft(reply("d2", "nope"), agent);
    FAIL();
  } catch (const WorkspaceError& e) {
    EXPECT_EQ(e, WorkspaceError::notFound("conversation nope"));
  }
  // d3 belongs to c1, where it would replace d1. With an unknown account the save fails before
  // that, and d1 is still there afterwards.
  auto orphan = reply("d3");
  orphan.accountId = "gone";
  try {
    ws().saveDraft(orphan, agent);
    FAIL();
  } catch (const WorkspaceError& e) {
    EXPECT_EQ(e, WorkspaceError::notFound("account gone"));
  }
  EXPECT_TRUE(h.store.get<Draft>("d1"));
  EXPECT_FALSE(h.store.get<Draft>("d3"));
}

TEST_F(DraftsTest, NewMessageDraftHasNoTargetAndTouchesNoConversation) {
  const auto before = h.conversation("c1");
  ws().saveDraft(reply("n1", std::nullopt), agent);
  ws().saveDraft(reply("n2", std::nullopt), agent);
  EXPECT_TRUE(h.store.get<Draft>("n1"));  // new messages are not limited to one
  EXPECT_FALSE(lastEntry().target);
  EXPECT_EQ(lastEntry().summary, "Helper drafted a reply to Ann, bo@x.org");
  EXPECT_EQ(h.conversation("c1").state, before.state);
}

TEST_F(DraftsTest, DeletingWritesAnEntryOnlyForAgentsAndRules) {
  ws().saveDraft(reply("d1"), agent);
  // Taken after d1 was saved, so the two further entries are the agent's deletion of d1 and the
  // owner's save of d2. The owner's own deletion adds none.
  const size_t entries = h.entries().size();
  h.clock.advance(1);
  ws().deleteDraft("d1", agent);
  auto e = lastEntry();
  EXPECT_EQ(e.summary, "Helper deleted a draft");
  EXPECT_EQ(e.target, "conversation:c1");
  EXPECT_EQ(e.undo->as<UndoPayload::RestoreDraft>()->draft.id, "d1");
  // The conversation keeps its state and label.
  EXPECT_EQ(h.conversation("c1").actionLabel, "Draft ready");

  ws().saveDraft(reply("d2"), Actor::user());
  ws().deleteDraft("d2", Actor::user());
  EXPECT_EQ(h.entries().size(), entries + 2);  // the owner's save only
  // Deleting a draft that is already gone is an error, not a silent success.
  EXPECT_THROW(ws().deleteDraft("d2", Actor::user()), WorkspaceError);

  ws().saveDraft(reply("d3"), Actor::user());
  h.clock.advance(1);
  // A rule may delete the owner's draft, which an agent may not.
  ws().deleteDraft("d3", Actor::rule("Cleanup"));
  EXPECT_EQ(lastEntry().summary, "Cleanup deleted a draft");
}

TEST_F(DraftsTest, DraftForTakesTheOldest) {
  auto older = reply("old");
  older.updatedAt = h.at(-100);
  auto newer = reply("new");
  newer.updatedAt = h.at(-10);
  // Saving to the store directly gets round the one-draft limit of saveDraft. The newer draft is
  // put first, so the result has to come from updatedAt and not from the order of saving.
  h.store.saveAll(std::vector<Draft>{newer, older});  // as a cancelled send can leave them
  EXPECT_EQ(ws().draft("c1")->id, "old");
  EXPECT_FALSE(ws().draft("c2"));
}

TEST_F(DraftsTest, KnownRecipients) {
  h.addConversation("c2", "acc", "Other", ConversationState::needsYou, {Person("P", "part@x.org")});
  h.addMessage("m1", "c1", Person("Ann", "ann@x.org"), {Person("", "me@example.com")}, -100, false,
               {Person("", "copied@x.org")});
  h.addMessage("m2", "c2", Person("Me", "me@example.com"), {Person("", "sent-to@x.org")}, -50, true,
               {Person("", "sent-cc@x.org")});
  h.addMessage("m3", "c2", Person("Stranger", "stranger@x.org"), {Person("", "me@example.com")},
               -40, false);

  EXPECT_EQ(ws().knownRecipients(reply("r", "c1")),
            (std::set<std::string>{"me@example.com", "ann@x.org", "copied@x.org"}));
  EXPECT_EQ(ws().knownRecipients(reply("r", "c2")),
            (std::set<std::string>{"me@example.com", "part@x.org", "sent-to@x.org", "sent-cc@x.org",
                                   "stranger@x.org"}));
  // With no conversation, or one that does not exist, just the account's own address and the
  // recipients of sent messages remain. Ann and Stranger wrote in but were never written to, so
  // they are left out.
  const std::set<std::string> everyoneIWrote{"me@example.com", "sent-to@x.org", "sent-cc@x.org"};
  EXPECT_EQ(ws().knownRecipients(reply("r", std::nullopt)), everyoneIWrote);
  EXPECT_EQ(ws().knownRecipients(reply("r", "gone")), everyoneIWrote);
}

// Agents attach only regular files of the attachment cache or of a hand-off run folder.
class AgentAttachmentTest : public ::testing::Test {
 protected:
  // dir is declared before h because the database file is created inside it. The files made here
  // cover both allowed places, plus near misses: a file beside the run folders, one outside them,
  // a link from a run folder to that outside file, and a directory.
  AgentAttachmentTest() : dir(makeDir()), h((dir / "norl.sqlite").string()) {
    h.addAccount("acc", "me@example.com");
    h.addConversation("c1");
    agent = h.addAgent("a1", "Helper").actor();
    const auto& folders = h.workspace->agentFileFolders();
    cache = folders.attachments / "msg-1";
    run = folders.handoffRuns / "run-1";
    std::filesystem::create_directories(cache);
    std::filesystem::create_directories(run);
    write(cache / "invoice.pdf");
    write(run / "notes.txt");
    write(folders.handoffRuns / "loose.txt");
    write(dir / "secret.txt");
    std::filesystem::create_symlink(dir / "secret.txt", run / "link.txt");
    std::filesystem::create_directories(run / "folder");
  }
  ~AgentAttachmentTest() override {
    // The error_code overloads report a failed removal without throwing; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::remove_all(cache, ec);
  }
  static std::filesystem::path makeDir() {
    // mkdtemp writes the chosen name over the X's, so it needs a string it may change, and the
    // same string is then returned as the path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "norl-ws-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return tmpl;
  }
  static void write(const std::filesystem::path& p) { std::ofstream(p) << "data"; }
  Draft draftWith(std::vector<std::string> paths) {
    // A new id for every call, d-1, d-2 and so on, keeps one draft from being taken for an edit of
    // another.
    return Draft("d-" + std::to_string(++n), "c1", "acc", {Person("", "ann@x.org")}, {}, "S", "B",
                 std::move(paths), agent, h.clock);
  }

  std::filesystem::path dir;
  WorkspaceHarness h;
  Actor agent;
  std::filesystem::path cache, run;
  int n = 0;
};

TEST_F(AgentAttachmentTest, CacheAndRunFilesPass) {
  // The second path goes through folder/.. and still ends inside the run folder. Stored paths are
  // the resolved ones, so the detour is gone from the saved draft.
  const auto saved = h.workspace->saveDraft(
      draftWith({(cache / "invoice.pdf").string(), (run / "folder" / ".." / "notes.txt").string()}),
      agent);
  EXPECT_EQ(saved.attachmentPaths,
            (std::vector<std::string>{std::filesystem::canonical(cache / "invoice.pdf").string(),
                                      std::filesystem::canonical(run / "notes.txt").string()}));
}

TEST_F(AgentAttachmentTest, EverythingElseIsRefused) {
  const std::string outside =
      "Not allowed: agents may attach only files from Norl's attachment cache or a hand-off run "
      "folder: ";
  // The place is judged after links and .. are resolved, which is why link.txt and the climbing
  // path fail. loose.txt lies directly in the runs folder and not in a run of its own, and a
  // relative path is refused even if it names a real run file. The directory is in an allowed
  // place and fails on its type instead.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/etc/hostname", outside},
      {(dir / "secret.txt").string(), outside},
      {(run / "link.txt").string(), outside},
      {(run / ".." / ".." / "secret.txt").string(), outside},
      {(h.workspace->agentFileFolders().handoffRuns / "loose.txt").string(), outside},
      {(run / "missing.txt").string(), outside},
      {"run-1/notes.txt", outside},
      {(run / "folder").string(), "Invalid: not a regular file: "}};
  for (const auto& [path, prefix] : cases) {
    try {
      // The bad path travels with a good one, so one refused file has to stop the whole save. The
      // message repeats the path as given, not as resolved.
      h.workspace->saveDraft(draftWith({(cache / "invoice.pdf").string(), path}), agent);
      ADD_FAILURE() << path;
    } catch (const WorkspaceError& e) {
      EXPECT_EQ(e.what(), prefix + path);
    }
  }
  EXPECT_TRUE(h.store.all<Draft>().empty());
}

TEST_F(AgentAttachmentTest, TheOwnersPathsAreNotLimited) {
  // draftWith names the agent as author, but the limit depends on the actor of the call, here the
  // owner, whose paths are stored unchanged.
  auto d = draftWith({"/etc/hostname", (dir / "secret.txt").string()});
  EXPECT_EQ(h.workspace->saveDraft(d, Actor::user()).attachmentPaths, d.attachmentPaths);
}

}  // namespace
}  // namespace norl
