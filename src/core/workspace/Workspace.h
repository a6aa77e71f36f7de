#pragma once

// The one domain facade: the interface (as the owner), the agent tools (as the calling agent), the
// sorting routine, hand-off runs and the sync loops change mail through it. Every change names the
// Actor it is made for, agents pass their level's hourly caps first, and each change leaves an
// Activity entry that can undo it.
//
// The class is split into files by concern: Workspace.cpp (frame: reads, agent check, Activity),
// WorkspaceConversations.cpp, WorkspaceSenderRules.cpp, WorkspaceRoutine.cpp, WorkspaceDrafts.cpp,
// WorkspaceOutbox.cpp, WorkspaceUpkeep.cpp, WorkspaceToday.cpp, WorkspaceUndo.cpp,
// WorkspaceCalendar.cpp (with free time).
//
// Operations that reach a provider block; call them off the main thread. Any thread may call
// anything: the store serialises its calls, and one agent's capped operations run one at a time
// (agentTurn()). Never take an agent's turn while holding the store's lock.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uversion.h>

#include "core/models/Account.h"
#include "core/models/ActivityEntry.h"
#include "core/models/Actor.h"
#include "core/models/CalendarInfo.h"
#include "core/models/Conversation.h"
#include "core/models/Draft.h"
#include "core/models/Event.h"
#include "core/models/Message.h"
#include "core/models/OutboxItem.h"
#include "core/models/PendingMailChange.h"
#include "core/models/SenderRule.h"
#include "core/models/TodayItem.h"
#include "core/models/UndoPayload.h"
#include "core/util/AheadLock.h"
#include "core/util/Clock.h"
#include "core/util/MonotonicClock.h"
#include "core/util/SerialLanes.h"
#include "core/util/SteadyWaits.h"
#include "core/workspace/ConversationPatch.h"
#include "core/workspace/FreeTime.h"
#include "core/workspace/SendResult.h"
#include "core/workspace/SortDecision.h"
#include "core/workspace/WorkspaceError.h"

U_NAMESPACE_BEGIN
class Calendar;
U_NAMESPACE_END

namespace norl {

class CalendarProvider;
class NorlStore;
class ProviderRegistry;
struct SyncChores;

class Workspace {
 public:
  // The most conversations one agent change may name.
  static constexpr int64_t maxConversationsPerChange = 200;
  // The longest label name an agent may give, in bytes.
  static constexpr size_t maxLabelBytes = 255;

  // Keeps the references (they must outlive the workspace). clock gives the present to every
  // operation; tests pass a FixedClock. steady measures the outbox's undo windows, so a wall clock
  // set back does not hold a message for the length of the step.
  Workspace(NorlStore& store, ProviderRegistry& registry,
            const Clock& clock = SystemClock::shared(),
            const MonotonicClock& steady = SystemMonotonicClock::shared());
  // endServerPushes().
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  [[nodiscard]] NorlStore& store() const { return store_; }
  [[nodiscard]] ProviderRegistry& registry() const { return registry_; }
  [[nodiscard]] Date now() const { return clock_.now(); }

  // Told when a Today item is resolved, so its source can mark it done; set once at start-up.
  std::function<void(const TodayItem&)> onResolveTodayItem;
  // Runs in a conversation change on the calling thread, after the actor's checks and just before
  // the conversations are read for the write; tests set it once to change a conversation in that
  // gap.
  std::function<void(const Actor&)> beforeConversationWrite;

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
  // save is ignored (the change stands); the entry is returned either way. A new id unless one
  // is given (made before the change, so records of the change can name the entry).
  ActivityEntry recordActivity(const Actor& actor, ActivityKind kind, std::string summary,
                               std::optional<std::string> target = std::nullopt,
                               std::optional<UndoPayload> undo = std::nullopt,
                               std::optional<int64_t> count = std::nullopt,
                               std::optional<std::string> id = std::nullopt);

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
  // local change kept. The owner's change returns once it and its entry are stored: its push to
  // the server waits on the account's lane (see waitForServerPushes()).
  std::vector<Conversation> update(const std::vector<std::string>& conversationIds,
                                   const ConversationPatch& patch, const Actor& actor);
  // update() for an agent that leaves the owner's sorting alone: when the patch sets a state, a
  // conversation whose state the owner set by hand, as stored at the moment of the write, is left
  // out of the change and its id added to ownerSet (once, in the order of ids). No entry is
  // written when every one is left out.
  std::vector<Conversation> updateKeepingOwnerState(const std::vector<std::string>& conversationIds,
                                                    const ConversationPatch& patch,
                                                    const Actor& actor,
                                                    std::vector<std::string>& ownerSet);
  // update() with the sender rule written before it and a summary of the caller's own; with
  // ownerSet, as updateKeepingOwnerState().
  std::vector<Conversation> change(const std::vector<std::string>& conversationIds,
                                   const ConversationPatch& patch, const Actor& actor,
                                   const std::optional<SenderChange>& sender,
                                   const std::optional<std::string>& summary,
                                   std::vector<std::string>* ownerSet = nullptr);
  // The owner opened the conversation: marks it read (here, and on the server from the account's
  // lane) and loads its messages. Never throws; failures are logged. No Activity entry. Answers
  // how the load of the messages failed (the screen says so where a body is missing), or nothing
  // when it ran, or had nothing to run through.
  std::exception_ptr markOpened(std::string_view conversationId);

  // ---- Changes the mail server has not taken yet ----
  //
  // A conversation change meant for the server is kept as a PendingMailChange, saved in the same
  // transaction as the local change, until the server takes it. A server that cannot be reached,
  // answers 5xx, asks to wait or loses the connection gets it again on the account's later sync
  // passes, with a growing wait. A permanent refusal, or tries that run out, give it up: the
  // conversation shows what the server holds again, the account's status says so, and so does the
  // change's Activity entry.

  // Tries that the server answered, at most, before a change is given up.
  static constexpr int64_t kMaxChangeAttempts = 10;
  // How long a change that never reached the server is kept trying, in seconds (a week).
  static constexpr double kMaxChangeAge = 7 * 86400;
  // The first wait after a try the server answered with a passing fault, doubled each such try up
  // to kMaxChangeWait, in seconds. A server that cannot be reached sets no wait: every pass tries
  // the first change again, and once one reaches the server every change goes, in order.
  static constexpr double kFirstChangeWait = 30;
  static constexpr double kMaxChangeWait = 3600;
  // A server asking to wait (Retry-After) is waited out within the pass up to this long at a
  // time, and this long in all; a longer wait ends the pass, the changes kept in order.
  static constexpr double kMaxReplayWait = 60;
  static constexpr double kMaxReplayWaitTotal = 300;
  // How long the account's status keeps saying that a change was not taken, in seconds.
  static constexpr double kRefusedNoticeAge = 86400;
  // Added to an Activity entry while its change waits for the server.
  static constexpr std::string_view kWaitingNote = " (not on the server yet; Norl will try again)";

  // Sends the account's pending changes that are due, the earliest made first, over one session
  // with the server where the provider keeps one; stops at a server that cannot be reached, or
  // asks to wait longer than the pass may, and at a stop. Never throws. Returns what the
  // account's status must say about a change the server did not take within the last day, or
  // nothing.
  std::optional<std::string> sendPendingChanges(const std::string& accountId,
                                                std::stop_token stop = {});
  // How a replay waits out a server's Retry-After (or less, at a stop); tests put their own here.
  std::function<void(double seconds, std::stop_token stop)> replayWait;

  // The owner's changes (and undos and opened conversations) are told to the mail server off the
  // caller's thread: one lane per account, in the order made, so the window never waits on a
  // server. What a quit leaves untold stays kept and goes on later sync passes. Returns once
  // every change handed to the lanes so far has been tried.
  void waitForServerPushes();
  // At a quit: the owner's pushes under way get quitPushGrace to end; then every push still
  // waiting on a server (the lanes', an agent's, a sync pass's replay) is stopped, and later ones
  // fail at once. What the server did not take stays waiting in the store for the next start.
  void endServerPushes();
  static constexpr std::chrono::milliseconds kQuitPushGrace{2000};
  std::chrono::milliseconds quitPushGrace = kQuitPushGrace;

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
  // The same folders for a workspace over this store.
  [[nodiscard]] static AgentFileFolders agentFileFolders(const NorlStore& store);
  // An agent's attachment: the resolved path of a regular file inside the folders. Raises
  // WorkspaceError (notAllowed outside them, invalid for anything but a regular file).
  [[nodiscard]] static std::string checkedAgentAttachment(const std::string& path,
                                                          const AgentFileFolders& folders);

  // ---- Outbox and sending ----

  // Puts the draft in the outbox as the actor (the draft leaves the store). The owner's sends
  // wait out the undo window; an agent's send is held for the owner when a hold rule applies.
  // Refuses (WorkspaceError) before writing anything: missing draft, no recipient, an invalid
  // address, an agent below the send level or past its caps, and a draft whose version() is not
  // the one given (it changed since the caller saw it).
  SendResult send(std::string_view draftId, const Actor& actor,
                  const std::optional<std::string>& version = std::nullopt);
  // Lets a held message go after a new undo window. Only a held item is released; any other
  // status is refused, so a stale button never sends twice. A missing item is nothing to do.
  void release(std::string_view outboxId);
  // Takes a waiting, held or failed message back and restores its draft. False when it is gone,
  // already leaving, sent or cancelled.
  bool cancel(std::string_view outboxId);
  // Sends a failed message again after a new undo window.
  void retry(std::string_view outboxId);
  // Items neither sent nor cancelled, newest first.
  [[nodiscard]] std::vector<OutboxItem> pendingOutbox() const;
  // Sends every due item through its account's provider, newest first, one at a time. Never
  // throws: failures end up in the item.
  void processOutbox();
  // At start-up: an item a quit caught while sending is marked sent when its account's sent mail
  // holds its Message-ID, and failed otherwise (not found, or the provider cannot tell). Never
  // throws.
  void recoverInterruptedSends();

  // ---- Whose-turn upkeep (never throw; failures are logged) ----

  // Once per store: gives conversations sorted before rules were recorded the rule for their state.
  // Runs every batch below to the end.
  void backfillWhoseTurn();
  // One batch of it, the next conversations newest first, saved in one short transaction with
  // the place it reached, so the next batch (or the next start, after a quit) goes on from
  // there. Answers whether any is left; false once the backfill is done, or when a save failed
  // (it then runs again at the next start).
  bool backfillWhoseTurnStep(std::stop_token stop = {});
  static constexpr int64_t kBackfillBatch = 500;
  // Waiting conversations past the return days come back to Your turn, or go quiet when no answer
  // can be expected. Returns those that came back.
  std::vector<Conversation> returnWaiting(Date now, std::stop_token stop = {});
  // Closes open timeline rows of days before the day of `now`.
  void expireTimelineItems(Date now, const icu::Calendar& calendar);
  // The outbox and upkeep operations above, bound to this workspace for the sync engine. The
  // workspace must outlive the engine.
  [[nodiscard]] SyncChores syncChores();

  // ---- Today items, notes and chips ----

  // Saves the item as added by the actor. An agent may not overwrite an item that it did not add.
  TodayItem addTodayItem(TodayItem item, const Actor& actor);
  // Marks the item done and tells its source through onResolveTodayItem.
  void resolveTodayItem(std::string_view id, const Actor& actor);
  // Items not yet done, newest first.
  [[nodiscard]] std::vector<TodayItem> openTodayItems() const;
  struct ChipText {
    std::string icon;
    std::string text;
  };
  // Chips (each replaces the actor's chip of the same icon), a note, a reason or an action label
  // on a conversation. Absent leaves a field alone; an empty text clears it.
  void annotate(std::string_view conversationId, const std::vector<ChipText>& chips,
                const std::optional<std::string>& note, const std::optional<std::string>& reason,
                const std::optional<std::string>& actionLabel, const Actor& actor);
  // A brief on an event (local only); an empty text clears it.
  void annotate(std::string_view eventId, const std::string& brief, const Actor& actor);

  // ---- Undo ----

  // Reverses one Activity entry through its payload and marks it undone. An agent may undo only
  // its own entries, and only while it is not paused and its level allows changes.
  void undo(std::string_view activityId, const Actor& actor);
  // The entry the owner's plain undo reverses: among the 50 newest, the newest undoable entry of
  // the owner, else of anyone.
  [[nodiscard]] std::optional<ActivityEntry> lastUndoable() const;

  // ---- Calendar ----

  // Calendars shown to the owner.
  [[nodiscard]] std::vector<CalendarInfo> enabledCalendars() const;
  // Events of the enabled calendars that overlap [from, to), by start (looking back two days).
  [[nodiscard]] std::vector<Event> events(Date from, Date to) const;
  // The provider serving the calendar: the first calendar provider of its account.
  [[nodiscard]] std::shared_ptr<CalendarProvider> calendarProvider(
      std::string_view calendarId) const;
  // Puts a hold on the calendar (the first enabled one when none is named or found).
  Event createHold(const std::optional<std::string>& calendarId, const std::string& title,
                   Date start, Date end, const Actor& actor);
  // Answers an invitation. Returns the reason when an agent's answer is held for the owner.
  std::optional<std::string> respond(std::string_view eventId, InviteResponse response,
                                     const Actor& actor);
  // Addresses the owner has written to, been written by in a thread the owner wrote in, or owns.
  [[nodiscard]] std::set<std::string> knownPeople() const;
  // Why an agent's event with guests must wait for the owner, or nothing.
  [[nodiscard]] std::optional<std::string> inviteHoldReason(const Event& event,
                                                            const std::optional<Event>& previous,
                                                            const Actor& actor) const;
  // Creates or changes an event; an agent's invitation that needs approval is stored as a held
  // copy and returned instead.
  Event saveEvent(Event event, const Actor& actor);
  // The owner sends a held answer or invitation.
  Event approveEvent(std::string_view id);
  // The owner drops a held answer or invitation.
  void discardEvent(std::string_view id);
  void deleteEvent(std::string_view id, const Actor& actor);

  // ---- Free time ----

  // Free stretches of at least `minutes` inside the working hours of the system calendar's
  // weekdays in [from, to), between the busy events of the enabled calendars. Raises
  // WorkspaceError::invalid for ranges longer than 366 days; stops at FreeTime::maxSlots.
  [[nodiscard]] std::vector<FreeSlot> freeSlots(Date from, Date to, int64_t minutes,
                                                int64_t dayStartHour, int64_t dayEndHour) const;
  // The same in the given calendar (its time zone and weekend).
  [[nodiscard]] std::vector<FreeSlot> freeSlots(Date from, Date to, int64_t minutes,
                                                int64_t dayStartHour, int64_t dayEndHour,
                                                const icu::Calendar& calendar) const;

 private:
  // Makes a new event at its calendar's provider. A passing fault (offline, a 5xx) keeps it, to be
  // sent again by the calendar's sync: the provider names it by its id, so it is made only once.
  Event createAtProvider(CalendarProvider& provider, Event event);
  // Refusals when an agent would touch the owner's draft.
  static constexpr std::string_view kOwnersDraftInConversation =
      "the owner is writing a draft in this conversation. Leave it, or add a note instead";
  static constexpr std::string_view kOwnersDraft =
      "the owner is writing this draft. Leave it, or add a note instead";
  void leaveOwnersDrafts(std::string_view draftId,
                         const std::optional<std::string>& conversationId) const;
  [[nodiscard]] bool inOutbox(const Draft& draft) const;

  // ---- Pending changes (WorkspacePendingChanges.cpp) ----
  // busy: the server asked to wait retryAfter seconds, which the caller may wait out; nothing of
  // the try was stored.
  enum class PushOutcome { sent, pending, unreachable, busy, refused };
  struct Pushed {
    PushOutcome outcome = PushOutcome::sent;
    std::string error;  // for pending, unreachable, busy and refused
    double retryAfter = 0;
  };
  // Folds the change into the conversation's pending record; call inside the transaction that
  // saves the conversation. `before` is the conversation before the change.
  void keepForServer(const Conversation& before, const RemoteMailChange& change,
                     const std::optional<std::string>& activityId);
  // Sends the conversation's pending change now, one at a time per account. Never throws.
  // opening: the owner's opening of the conversation, logged as a failed mark read.
  Pushed pushPending(const std::string& conversationId, bool opening = false);
  // As pushPending, with the account's push lock held. waitable: how long the caller may wait out
  // a server asking to wait (it then gets busy). stop ends the wait on the server.
  Pushed pushHeld(const std::string& conversationId, bool opening, double waitable,
                  std::stop_token stop);
  // The account's waiting changes due at `at`, in the order made, under its push lock.
  void replay(const std::string& accountId, Date at, std::stop_token stop);
  // A try that found the account signed out marks it so at once.
  void noteSignedOut(const std::string& conversationId, const std::exception_ptr& error);
  // What became of a failed try, stored; the given-up fields are put back as the server holds them.
  Pushed settleFailure(const std::string& conversationId, const RemoteMailChange& sent,
                       const std::exception_ptr& error, bool opening, double waitable);
  // The server took `sent` (nothing: there was no server to tell); what is left waits on.
  void settleTaken(const std::string& conversationId, const std::optional<RemoteMailChange>& sent);
  // Hands the owner's change of these conversations to their accounts' lanes; an entry id names
  // the Activity entry that says when it waits for the server.
  void tellServerLater(const std::vector<Conversation>& changed,
                       const std::optional<std::string>& entryId, bool opening = false);
  // Adds the waiting note to the entry, once, while a change of the account named by it waits.
  void noteWaiting(const std::string& entryId, const std::string& accountId);
  void noteRefused(const PendingMailChange& pending, const std::string& error);
  void noteSettled(const std::vector<std::string>& activityIds);
  [[nodiscard]] std::shared_ptr<AheadLock> pushLock(const std::string& accountId);
  // What the account's status and the change's Activity entry say of a change given up.
  [[nodiscard]] static std::string refusedText(const std::string& subject,
                                               const std::string& error);
  [[nodiscard]] static std::string refusedNote(const std::string& subject, const std::string& error,
                                               bool many);

  NorlStore& store_;
  ProviderRegistry& registry_;
  const Clock& clock_;

  // One lock per account: its pending changes are sent one at a time, in order. The owner's own
  // change goes before the agents' and sync passes' waiting to send theirs.
  std::mutex pushLocksMutex_;
  std::map<std::string, std::shared_ptr<AheadLock>, std::less<>> pushLocks_;

  // One lock per agent id for agentTurn(); entries go once nobody holds or waits for them.
  std::mutex turnsMutex_;
  std::map<std::string, std::weak_ptr<std::recursive_mutex>, std::less<>> turns_;

  // What checkAgent() counts, per agent: its send and change entries, read from the store once
  // (busy agents fill an hour of Activity with many thousands of entries, and every capped call
  // would read them all) and then kept up by recordActivity().
  struct CapMark {
    std::string entryId;
    double at = 0;  // the entry's date, in seconds
    bool send = false;
    int64_t changes = 0;
  };
  struct CapLedger {
    bool ready = false;          // read from the store; else being read
    std::vector<CapMark> marks;  // while being read: those recorded meanwhile
  };
  std::mutex capsMutex_;
  std::map<std::string, CapLedger, std::less<>> caps_;
  // The agent's sends and counted changes dated in [from, to).
  std::pair<int64_t, int64_t> capCounts(const std::string& agentId, double from, double to);

  mutable std::once_flag foldersOnce_;
  mutable AgentFileFolders folders_;

  // Outbox items a processOutbox() run has taken and not finished. Guarded by sendLock_ alone,
  // held only for one insert, look-up or removal.
  mutable std::mutex sendLock_;
  std::set<std::string, std::less<>> sending_;
  // The undo window of each waiting outbox item, by item id.
  SteadyWaits undoWindows_;
  // What became of sends this run whose outcome the store refused (a full disk): the item's
  // status and, for a failed send, its error; guarded by sendLock_. Each processOutbox() run
  // stores them again until they land, so the item does not stay "sending" until the next start
  // takes it for a send that a quit cut short.
  struct UnstoredOutcome {
    OutboxStatus status = OutboxStatus::failed;
    std::optional<std::string> error;
  };
  std::map<std::string, UnstoredOutcome, std::less<>> unstoredOutcomes_;
  void keepOutcome(const std::string& outboxId, UnstoredOutcome outcome);
  void storeKeptOutcomes();
  [[nodiscard]] bool inFlight(std::string_view outboxId) const;
  // One attempt of send(): none when the draft changed between its checks and its removal.
  std::optional<SendResult> trySend(std::string_view draftId, const Actor& actor,
                                    const std::optional<std::string>& version);
  // Hands one taken outbox item to its provider and stores the outcome.
  void sendOne(const std::string& outboxId);
  // Stores what the server accepted: the message, the item as sent, its conversation, and, for
  // a message whose whole body the send returned, its body mark. Never throws; when the results
  // cannot be stored the item is still marked sent.
  void storeSent(const OutboxItem& item, Message message, const Account& owner,
                 bool wholeBody = false);

  // Requested by endServerPushes: ends every push's wait on a server.
  std::stop_source pushStop_;
  // The owner's pushes, one lane per account id. Last, so it stops (its threads use the rest)
  // before anything else goes.
  SerialLanes serverLanes_;
};

}  // namespace norl
