#pragma once

// The one domain facade: the interface (as the owner), the agent tools (as the calling agent), the
// sorting routine, hand-off runs and the sync loops change mail through it. Every change names the
// Actor it is made for, agents pass their level's hourly caps first, and each change leaves an
// Activity entry that can undo it.
//
// The class is split into files by concern: Workspace.cpp (frame: reads, agent check, Activity),
// WorkspaceConversations.cpp, WorkspaceSenderRules.cpp, WorkspaceRoutine.cpp, WorkspaceDrafts.cpp.
//
// Operations that reach a provider block; call them off the main thread. Any thread may call
// anything: the store serialises its calls, and one agent's capped operations run one at a time
// (agentTurn()). Never take an agent's turn while holding the store's lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uversion.h>

#include "core/models/Account.h"
#include "core/models/ActivityEntry.h"
#include "core/models/Actor.h"
#include "core/models/Conversation.h"
#include "core/models/Draft.h"
#include "core/models/SenderRule.h"
#include "core/models/TodayItem.h"
#include "core/models/UndoPayload.h"
#include "core/util/Clock.h"
#include "core/workspace/ConversationPatch.h"
#include "core/workspace/SortDecision.h"
#include "core/workspace/WorkspaceError.h"

U_NAMESPACE_BEGIN
class Calendar;
U_NAMESPACE_END

namespace norl {

class NorlStore;
class ProviderRegistry;

class Workspace {
 public:
  // The most conversations one agent change may name.
  static constexpr int64_t maxConversationsPerChange = 200;
  // The longest label name an agent may give, in bytes.
  static constexpr size_t maxLabelBytes = 255;

  // Keeps both references (they must outlive the workspace). clock gives the present to every
  // operation; tests pass a FixedClock.
  Workspace(NorlStore& store, ProviderRegistry& registry,
            const Clock& clock = SystemClock::shared());
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  [[nodiscard]] NorlStore& store() const { return store_; }
  [[nodiscard]] ProviderRegistry& registry() const { return registry_; }
  [[nodiscard]] Date now() const { return clock_.now(); }

  // Told when a Today item is resolved, so its source can mark it done; set once at start-up.
  std::function<void(const TodayItem&)> onResolveTodayItem;

  // ---- Reads shared by the operations ----

  // Every account, oldest first.
  [[nodiscard]] std::vector<Account> accounts() const;
  [[nodiscard]] std::optional<Account> account(std::string_view id) const;
  // The owner's addresses: every account's address, empty ones skipped.
  [[nodiscard]] std::set<std::string> myEmails() const;

  // ---- Agents: levels are checked by the tools; caps and pauses here ----

  // Passes silently for the owner and rules. For an agent: refuses an unknown or paused agent,
  // and pauses the agent (raising WorkspaceError::paused) when the operation would go past its
  // hourly cap. sending: counts against sendCapPerHour; else adding (at least 1) changes count
  // against changeCapPerHour. Call it inside the agent's turn, before changing anything.
  void checkAgent(const Actor& actor, bool sending, int64_t adding);

  // Holds one agent's turn: while it is held, no other capped operation of the same agent runs,
  // so parallel calls cannot both pass the cap on the same count. Hold it from before
  // checkAgent() until the operation's Activity entry is saved. Empty for the owner and rules.
  // Re-entrant on the same thread.
  class AgentTurn {
   public:
    AgentTurn() = default;
    AgentTurn(AgentTurn&&) noexcept = default;
    AgentTurn& operator=(AgentTurn&&) = delete;
    ~AgentTurn() = default;

   private:
    friend class Workspace;
    // Declared in this order so the lock is released before the mutex can go.
    std::shared_ptr<std::recursive_mutex> mutex_;
    std::unique_lock<std::recursive_mutex> lock_;
  };
  [[nodiscard]] AgentTurn agentTurn(const Actor& actor);

  // ---- Activity ----

  // Saves an Activity entry dated now for an operation whose change is already saved. A failed
  // save is ignored (the change stands); the entry is returned either way.
  ActivityEntry recordActivity(const Actor& actor, ActivityKind kind, std::string summary,
                               std::optional<std::string> target = std::nullopt,
                               std::optional<UndoPayload> undo = std::nullopt,
                               std::optional<int64_t> count = std::nullopt);

  // ---- Conversation changes ----

  // The sender rule a change created or replaced, so undo can put the previous one back.
  struct SenderChange {
    std::string email;
    std::optional<SenderRule> previous;
  };

  // Applies the patch to every named conversation as the actor, saves them in one batch, pushes
  // what the mail server must know, and records one undoable entry. Returns the changed
  // conversations in the order of ids. Refuses (WorkspaceError) before writing anything: an
  // agent naming more than 200 ids, agent label names with line breaks or control characters or
  // over 255 bytes, agents past their caps, an unknown id. A provider failure is logged and the
  // local change kept.
  std::vector<Conversation> update(const std::vector<std::string>& conversationIds,
                                   const ConversationPatch& patch, const Actor& actor);
  // update() with the sender rule written before it and a summary of the caller's own.
  std::vector<Conversation> change(const std::vector<std::string>& conversationIds,
                                   const ConversationPatch& patch, const Actor& actor,
                                   const std::optional<SenderChange>& sender,
                                   const std::optional<std::string>& summary);
  // The owner opened the conversation: marks it read (here and on the server) and loads its
  // messages. Never throws; failures are logged. No Activity entry.
  void markOpened(std::string_view conversationId);

  // ---- Sender rules (the owner's) ----

  // The conversation's sender as the owner sees it (the newest message not from the owner, else
  // the first participant who is not the owner), lower-cased; absent when it is the owner.
  [[nodiscard]] std::optional<std::string> senderEmail(const Conversation& conversation) const;
  // Every rule, newest first.
  [[nodiscard]] std::vector<SenderRule> senderRules() const;
  // "Not Mine": sets the conversation aside and counts up the sender's set-aside rule. Returns the
  // rule when it now takes effect (count above 1).
  std::optional<SenderRule> notMine(std::string_view conversationId);
  // "Move to Your Turn": for a conversation in Nothing to do also writes a keep rule for its
  // sender, and returns it.
  std::optional<SenderRule> moveToYourTurn(std::string_view conversationId);
  // Deletes the rule of that address (any letter case). No Activity entry.
  void forget(std::string_view sender);

  // ---- Routine sorting decisions ----

  // How many more changes the routine may make in the hour before `now`.
  [[nodiscard]] int64_t routineRoom(Date now) const;
  // Writes the routine's decisions for a batch. given: the conversations as handed to the agent;
  // startedAt: when the batch began. Conversations that got a message meanwhile, or that the
  // owner sorted by hand, are not overridden. Raises the store's error when the batch save fails.
  SortOutcome applySort(const std::vector<SortDecision>& decisions,
                        const std::vector<Conversation>& given, Date startedAt, const Actor& actor);
  // Today's open timeline rows on the day of `day` (days as `calendar` counts them), by time.
  [[nodiscard]] std::vector<TodayItem> timelineItems(Date day, const icu::Calendar& calendar) const;
  // The one "HH:mm" clock text of the workspace (en_US_POSIX, the system's time zone).
  [[nodiscard]] static std::string clock(Date date);

  // ---- Drafts ----

  // Saves the draft as the actor and returns it as stored. One draft per conversation: any other
  // draft of the conversation is replaced. An agent may not replace or change the owner's draft,
  // and may attach only files from the attachment cache or a hand-off run folder. An agent's draft
  // puts its conversation in Your turn with "Draft ready".
  Draft saveDraft(Draft draft, const Actor& actor);
  // Deletes the draft. An agent may not delete the owner's draft.
  void deleteDraft(std::string_view draftId, const Actor& actor);
  // The conversation's draft; the oldest when several are stored.
  [[nodiscard]] std::optional<Draft> draft(std::string_view conversationId) const;
  // Addresses that are not new recipients for this draft (exact text, no case folding).
  [[nodiscard]] std::set<std::string> knownRecipients(const Draft& draft) const;

  // The folders whose regular files an agent may attach: the attachment cache and the folder of
  // hand-off run folders (a file must sit inside one run folder of it). Fixed on first use.
  struct AgentFileFolders {
    std::filesystem::path attachments;
    std::filesystem::path handoffRuns;
  };
  [[nodiscard]] const AgentFileFolders& agentFileFolders() const;

 private:
  NorlStore& store_;
  ProviderRegistry& registry_;
  const Clock& clock_;

  // One lock per agent id for agentTurn(); entries go once nobody holds or waits for them.
  std::mutex turnsMutex_;
  std::map<std::string, std::weak_ptr<std::recursive_mutex>, std::less<>> turns_;

  mutable std::once_flag foldersOnce_;
  mutable AgentFileFolders folders_;
};

}  // namespace norl
