// Drafts: one per conversation; the owner's are never replaced, changed or deleted by an agent.

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "core/models/Message.h"
#include "core/store/NorlStore.h"
#include "core/util/HeldFiles.h"
#include "core/workspace/Workspace.h"

namespace norl {

namespace {

// Saves, deletes and looks up drafts, and limits which files an agent may attach. An agent's paths
// are resolved and checked before the store is touched; saveDraft then tests ownership, removes
// the conversation's other drafts and stores the new one under a single store lock. The
// conversation's state and the activity entry with its undo follow after the lock is released. Who
// supplied each attachment path is carried from draft to draft, and knownRecipients gathers the
// addresses that a draft's recipients can be compared with.
std::string recipientNames(const std::vector<Person>& people) {
  std::string out;
  for (const auto& p : people) {
    if (!out.empty()) out += ", ";
    out += p.name.empty() ? p.email : p.name;
  }
  return out;
}

// How many components `path` lies below `root` (both resolved); 0 when it is not below it.
size_t depthBelow(const std::filesystem::path& path, const std::filesystem::path& root) {
  // resolved() gives an empty path for a folder that does not exist, and nothing counts as below
  // that.
  if (root.empty()) return 0;
  // For the root /d/handoff, /d/handoff/run1/a.txt gives run1/a.txt and depth 2, while /d/other
  // gives ../other and so 0.
  const auto rel = path.lexically_relative(root);
  if (rel.empty() || rel == ".") return 0;
  size_t depth = 0;
  for (const auto& part : rel) {
    if (part == "..") return 0;
    ++depth;
  }
  return depth;
}

// Follows symbolic links and needs the path to exist, so a link is judged by where it leads. Any
// failure gives an empty path.
std::filesystem::path resolved(const std::filesystem::path& p) {
  std::error_code ec;
  auto out = std::filesystem::canonical(p, ec);
  return ec ? std::filesystem::path() : out;
}

// Paths an agent gave stay marked as the agent's when the owner saves the draft (or the draft
// that replaces it), so the checks at sending are decided by who gave each path.
void keepAgentPaths(Draft& draft, const std::optional<Draft>& earlier,
                    const std::vector<Draft>& others) {
  std::set<std::string> fromAgents(draft.agentAttachmentPaths.begin(),
                                   draft.agentAttachmentPaths.end());
  auto add = [&fromAgents](const Draft& before) {
    for (const auto& path : before.attachmentPaths)
      if (before.isAgentPath(path)) fromAgents.insert(path);
  };
  if (earlier) add(*earlier);
  for (const auto& other : others) add(other);
  // Rebuilt from the current attachments, so marks for dropped files disappear: attachments a and
  // b with marks b and c leave only b.
  draft.agentAttachmentPaths.clear();
  for (const auto& path : draft.attachmentPaths)
    if (fromAgents.contains(path)) draft.agentAttachmentPaths.push_back(path);
}

}  // namespace

Workspace::AgentFileFolders Workspace::agentFileFolders(const NorlStore& store) {
  AgentFileFolders folders;
  const auto data = NorlStore::defaultDirectory();
  folders.attachments = data / "attachments";
  // Hand-off runs keep their folders beside the database, or in the data folder for a store
  // held in memory.
  if (store.path() == ":memory:") {
    folders.handoffRuns = data / "handoff";
  } else {
    std::error_code ec;
    // A bare file name has an empty parent, which would tie the run folder to the working
    // directory at each later use. Made absolute, /d/norl.db gives /d/handoff.
    auto file = std::filesystem::absolute(store.path(), ec);
    if (ec) file = store.path();
    folders.handoffRuns = file.parent_path() / "handoff";
  }
  return folders;
}

const Workspace::AgentFileFolders& Workspace::agentFileFolders() const {
  // Computed once per workspace, even with several threads calling, and not rewritten here
  // afterwards, so the returned reference stays valid as long as the workspace does.
  std::call_once(foldersOnce_, [this] { folders_ = agentFileFolders(store_); });
  return folders_;
}

// Agents may attach only what the program downloaded or what their own run made: anything else
// (the owner's documents, keys, the database) must not leave by mail on an agent's word.
std::string Workspace::checkedAgentAttachment(const std::string& path,
                                              const AgentFileFolders& folders) {
  const std::filesystem::path given(path);
  // A relative path would depend on the working directory, so it is left empty and refused below.
  const auto real = given.is_absolute() ? resolved(given) : std::filesystem::path();
  // The roots are resolved too, or a link in the data folder's own path would make every
  // comparison fail. A file may lie directly in attachments, but hand-off files must be inside a
  // run's folder: handoff/run1/a.txt has depth 2 and passes, handoff/a.txt has depth 1 and does
  // not.
  const bool inside = !real.empty() && (depthBelow(real, resolved(folders.attachments)) >= 1 ||
                                        depthBelow(real, resolved(folders.handoffRuns)) >= 2);
  if (!inside)
    throw WorkspaceError::notAllowed(
        "agents may attach only files from Norl's attachment cache or a hand-off run folder: " +
        path);
  struct stat info {};
  if (::stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    throw WorkspaceError::invalid("not a regular file: " + path);
  // Decided from the file's stat data and not its path, so the name it was reached by plays no
  // part.
  if (heldFiles::isHeld(info))
    throw WorkspaceError::notAllowed("agents may not attach a file of Norl's store: " + path);
  // The resolved path is returned and stored in the draft, so later use names the file that was
  // checked, not a link to it.
  return real.string();
}

Draft Workspace::saveDraft(Draft draft, const Actor& actor) {
  const AgentTurn turn = agentTurn(actor);
  checkAgent(actor, false, 1);
  if (actor.isAgent()) {
    // One refused path throws here and fails the whole save, before any draft is read or removed.
    for (auto& path : draft.attachmentPaths)
      path = checkedAgentAttachment(path, agentFileFolders());
    draft.agentAttachmentPaths = draft.attachmentPaths;
  }

  // Whatever author the caller filled in is overwritten, since the ownership checks rely on this
  // field.
  draft.author = actor;
  draft.updatedAt = now();

  std::optional<Draft> earlier;
  std::optional<Draft> replaced;
  {
    // The owner's draft cannot slip in between the check and the replacement.
    auto held = store_.lock();
    // Read inside the lock and before the save, because the undo entry and the attachment marks
    // need the draft as it was.
    earlier = store_.get<Draft>(draft.id);

    std::vector<Draft> others;
    if (draft.conversationId) {
      if (!store_.get<Conversation>(*draft.conversationId))
        throw WorkspaceError::notFound("conversation " + *draft.conversationId);
      const auto drafts = store_.children<Draft>(*draft.conversationId);
      const bool ownersDraft = std::any_of(
          drafts.begin(), drafts.end(), [](const Draft& d) { return d.author == Actor::user(); });
      if (actor.isAgent() && ownersDraft)
        throw WorkspaceError::notAllowed(std::string(kOwnersDraftInConversation));
      for (const auto& d : drafts)
        if (d.id != draft.id) others.push_back(d);
    }
    // The owner's draft under this id but filed elsewhere (a new message, another conversation).
    if (actor.isAgent() && earlier && earlier->author == Actor::user())
      throw WorkspaceError::notAllowed(std::string(kOwnersDraft));
    if (!account(draft.accountId)) throw WorkspaceError::notFound("account " + draft.accountId);

    // Every refusal above comes before the first removal, so a rejected save leaves the existing
    // drafts alone. The marks must be carried over before the save, or the stored draft would lack
    // them.
    if (!actor.isAgent()) keepAgentPaths(draft, earlier, others);
    for (const auto& other : others) store_.remove<Draft>(other.id);
    if (!others.empty()) replaced = others.front();
    store_.save(draft);
  }

  if (actor.isAgent() && draft.conversationId) {
    store_.update<Conversation>(*draft.conversationId, [&](Conversation& c) {
      // stateSetBy changes only along with the state, so a conversation that already needs the
      // owner keeps the record of who set it. An existing action label is kept as well.
      if (c.state != ConversationState::needsYou) {
        c.state = ConversationState::needsYou;
        c.stateSetBy = actor;
      }
      if (!c.actionLabel) c.actionLabel = "Draft ready";
    });
  }

  std::string verb = "drafted";
  // An earlier version under the same id takes precedence over a replaced draft, both in the
  // wording and in the undo below.
  if (earlier)
    verb = "edited";
  else if (replaced)
    verb = "replaced " + replaced->author.label() + "'s draft with";
  UndoPayload undo = earlier    ? UndoPayload::restoreDraft(*earlier)
                     : replaced ? UndoPayload::restoreDraft(*replaced)
                                : UndoPayload::deleteDraft(draft.id);
  recordActivity(
      actor, ActivityKind::change,
      actor.label() + " " + verb + " a reply to " + recipientNames(draft.to),
      draft.conversationId ? std::optional("conversation:" + *draft.conversationId) : std::nullopt,
      std::move(undo));
  return draft;
}

void Workspace::deleteDraft(std::string_view draftId, const Actor& actor) {
  const AgentTurn turn = agentTurn(actor);
  checkAgent(actor, false, 1);
  std::optional<Draft> deleted;
  {
    // Held across the read, the author check and the removal, so the draft that is removed is the
    // one that was checked.
    auto held = store_.lock();
    deleted = store_.get<Draft>(draftId);
    if (!deleted) throw WorkspaceError::notFound("draft " + std::string(draftId));
    if (actor.isAgent() && deleted->author == Actor::user())
      throw WorkspaceError::notAllowed(std::string(kOwnersDraft));
    store_.remove<Draft>(draftId);
  }
  // The owner's own deletion leaves no activity entry, and so no undo from here.
  if (actor == Actor::user()) return;
  recordActivity(actor, ActivityKind::change, actor.label() + " deleted a draft",
                 deleted->conversationId ? std::optional("conversation:" + *deleted->conversationId)
                                         : std::nullopt,
                 UndoPayload::restoreDraft(*deleted));
}

std::optional<Draft> Workspace::draft(std::string_view conversationId) const {
  auto drafts = store_.children<Draft>(conversationId);
  if (drafts.empty()) return std::nullopt;
  return std::move(drafts.front());
}

std::set<std::string> Workspace::knownRecipients(const Draft& draft) const {
  std::set<std::string> known = myEmails();
  auto addAll = [&known](const std::vector<Person>& people) {
    for (const auto& p : people) known.insert(p.email);
  };
  // For a reply, everyone in the conversation counts as known, including people who only wrote to
  // the owner. The rest of the mail is not searched. A conversation that is not stored falls
  // through to the search below.
  if (draft.conversationId) {
    if (const auto conversation = store_.get<Conversation>(*draft.conversationId)) {
      addAll(conversation->participants);
      for (const auto& m : store_.children<Message>(conversation->id)) {
        known.insert(m.from.email);
        addAll(m.to);
        addAll(m.cc);
      }
      return known;
    }
  }
  // For a new message only the people the owner has written to count; having sent mail to the
  // owner is not enough.
  for (const auto& m : store_.all<Message>()) {
    if (!m.isFromMe) continue;
    addAll(m.to);
    addAll(m.cc);
  }
  return known;
}

}  // namespace norl
