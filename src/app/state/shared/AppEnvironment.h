#pragma once

// The one application object: it owns the workspace and the sync engine over the store and the
// registry, holds the services start-up installs, keeps an in-memory copy of every kind of record
// the screens show (reloading only the kinds a store change names), keeps the program's notion of
// the present with a clock of two rates, expires the toast and sets the badge count.
//
// Everything here runs on the main thread, except that the records a store change names are read
// on a worker and swapped in on the main thread. Fields a reload replaces notify on every reload;
// the comparable fields (now, routineState, senderRules, instructionsText, the three revisions)
// notify only when they change. Derived values (counts, sentences) notify through
// derivedChanged() whenever one of their inputs may have changed.

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "app/design/Token.h"
#include "app/state/shared/RoutineButton.h"
#include "app/state/shared/RowChip.h"
#include "app/state/shell/CommandItem.h"
#include "app/state/shell/CommandSearcher.h"
#include "app/state/shell/SnoozeOption.h"
#include "app/state/shell/UIState.h"
#include "core/models/Account.h"
#include "core/models/ActivityEntry.h"
#include "core/models/AgentRecord.h"
#include "core/models/AppSettings.h"
#include "core/models/CalendarInfo.h"
#include "core/models/ContextChip.h"
#include "core/models/Conversation.h"
#include "core/models/Draft.h"
#include "core/models/Event.h"
#include "core/models/Handoff.h"
#include "core/models/Message.h"
#include "core/models/OutboxItem.h"
#include "core/models/RoutineState.h"
#include "core/models/SenderRule.h"
#include "core/models/TodayItem.h"
#include "core/store/NorlStore.h"
#include "core/util/Clock.h"

namespace norl {

class AccountConnecting;
class AgentServerControlling;
class HandoffRunning;
class MailRowsModel;
class ProviderRegistry;
class RoutineRunning;
class ServicesChanged;
class SourceConnecting;
class SyncEngine;
class TodayRowsModel;
class UrlOpener;
class Workspace;

// Where the badge count goes (the tray icon's count); none clears it.
class BadgeSink {
 public:
  virtual ~BadgeSink() = default;
  virtual void setBadge(std::optional<int> count) = 0;
};

// One row of the Today list: a Your-turn conversation ("c:" + id) or an open Today item
// ("t:" + id). Two rows are the same row when their ids are equal. The row points into the
// loaded records it was made from and keeps them alive, so a reload never leaves it dangling and
// making the rows copies no record.
struct TodayRow {
  std::variant<std::shared_ptr<const Conversation>, std::shared_ptr<const TodayItem>> payload;
  [[nodiscard]] std::string id() const;
  [[nodiscard]] const Conversation* conversation() const {
    const auto* c = std::get_if<std::shared_ptr<const Conversation>>(&payload);
    return c ? c->get() : nullptr;
  }
  [[nodiscard]] const TodayItem* item() const {
    const auto* i = std::get_if<std::shared_ptr<const TodayItem>>(&payload);
    return i ? i->get() : nullptr;
  }
  // The Today order key: the conversation's last message or the item's creation.
  [[nodiscard]] Date orderKey() const;
  friend bool operator==(const TodayRow& a, const TodayRow& b) { return a.id() == b.id(); }
};

class AppEnvironment : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Start-up creates the one application state")
  Q_MOC_INCLUDE("app/state/mail/MailRowsModel.h")
  Q_MOC_INCLUDE("app/state/today/TodayRowsModel.h")

  Q_PROPERTY(norl::UIState* ui READ ui CONSTANT)
  Q_PROPERTY(bool isDemoLaunch READ isDemoLaunch CONSTANT)
  Q_PROPERTY(bool isSnapshot READ isSnapshot CONSTANT)
  // The present the screens show: the frozen present of a snapshot run, else now.
  Q_PROPERTY(QDateTime present READ presentTime NOTIFY nowChanged)
  Q_PROPERTY(int eventsRevision READ eventsRevision NOTIFY eventsRevisionChanged)
  Q_PROPERTY(int messagesRevision READ messagesRevision NOTIFY messagesRevisionChanged)
  Q_PROPERTY(int servicesRevision READ servicesRevision WRITE setServicesRevision NOTIFY
                 servicesRevisionChanged)
  Q_PROPERTY(QString instructionsText READ instructionsText WRITE setInstructionsText NOTIFY
                 instructionsTextChanged)
  Q_PROPERTY(norl::MailRowsModel* mailRows READ mailRowsModel CONSTANT)
  Q_PROPERTY(norl::TodayRowsModel* todayRows READ todayRowsModel CONSTANT)
  Q_PROPERTY(QVariantMap filterCounts READ filterCounts NOTIFY derivedChanged)
  Q_PROPERTY(int needsYouTotal READ needsYouTotal NOTIFY derivedChanged)
  Q_PROPERTY(int theirTurnCount READ theirTurnCount NOTIFY derivedChanged)
  Q_PROPERTY(int setAsideToday READ setAsideToday NOTIFY derivedChanged)
  Q_PROPERTY(QString setAsideLine READ setAsideLineText NOTIFY derivedChanged)
  Q_PROPERTY(QString theirTurnLine READ theirTurnLineText NOTIFY derivedChanged)
  Q_PROPERTY(QString agentNamesLine READ agentNamesLine NOTIFY derivedChanged)
  Q_PROPERTY(QString handoffHint READ handoffHint NOTIFY derivedChanged)
  Q_PROPERTY(int visibleTodayCount READ visibleTodayCount NOTIFY derivedChanged)
  // While the search index is made again in the background: how far it is, as a line for the
  // owner ("Indexing mail for search: 42%"); empty otherwise.
  Q_PROPERTY(QString searchIndexNote READ searchIndexNote NOTIFY searchIndexNoteChanged)

 public:
  struct Options {
    bool isDemoLaunch = false;
    // A screenshot run: no store or services observers, no clock, no badge.
    bool isSnapshot = false;
    // The fixed present of a screenshot run.
    std::optional<Date> frozenNow;
    // The present as the clock reads it; tests pass a FixedClock. Must outlive the environment.
    const Clock* clock = nullptr;
    // "NorlServicesChanged", when someone posts it.
    ServicesChanged* servicesChanged = nullptr;
    BadgeSink* badge = nullptr;
    // Where the two layout switches live; QSettings() when none.
    std::shared_ptr<QSettings> layout;
    // Opens links and files; the system's when none. Must outlive the environment.
    UrlOpener* urlOpener = nullptr;
    // Runs on the worker once a read that a store change started has its values, before they
    // go to the main thread (tests hold a read there).
    std::function<void()> onBackgroundRead;
    // Runs on the command bar's search thread as each search with words begins, with the
    // search's stop token (tests hold a search there, or make it fail).
    std::function<void(std::stop_token)> onCommandSearch;
  };

  // Creates the workspace and the sync engine (neither starts anything), reads every kind,
  // reads the instructions file and, unless a snapshot run, follows the store and starts the
  // clock. The store and the registry must outlive it.
  AppEnvironment(NorlStore& store, ProviderRegistry& registry, Options options,
                 QObject* parent = nullptr);
  ~AppEnvironment() override;

  [[nodiscard]] NorlStore& store() const { return store_; }
  [[nodiscard]] ProviderRegistry& registry() const { return registry_; }
  [[nodiscard]] Workspace& workspace() const { return *workspace_; }
  [[nodiscard]] SyncEngine& syncEngine() const { return *syncEngine_; }
  [[nodiscard]] UIState* ui() const { return ui_; }
  [[nodiscard]] bool isDemoLaunch() const { return options_.isDemoLaunch; }
  [[nodiscard]] bool isSnapshot() const { return options_.isSnapshot; }
  [[nodiscard]] const std::optional<Date>& frozenNow() const { return options_.frozenNow; }
  [[nodiscard]] UrlOpener& urlOpener() const;

  // ---- Services, installed once by start-up ----
  [[nodiscard]] const std::shared_ptr<AccountConnecting>& accountConnector() const {
    return accountConnector_;
  }
  [[nodiscard]] const std::shared_ptr<AgentServerControlling>& agentServer() const {
    return agentServer_;
  }
  [[nodiscard]] const std::shared_ptr<HandoffRunning>& handoffRunner() const {
    return handoffRunner_;
  }
  [[nodiscard]] const std::shared_ptr<SourceConnecting>& sourceConnector() const {
    return sourceConnector_;
  }
  [[nodiscard]] const std::shared_ptr<RoutineRunning>& routine() const { return routine_; }
  void setAccountConnector(std::shared_ptr<AccountConnecting> service);
  void setAgentServer(std::shared_ptr<AgentServerControlling> service);
  void setHandoffRunner(std::shared_ptr<HandoffRunning> service);
  void setSourceConnector(std::shared_ptr<SourceConnecting> service);
  void setRoutine(std::shared_ptr<RoutineRunning> service);

  // ---- The present ----
  [[nodiscard]] Date now() const { return now_; }
  // frozenNow in a snapshot run, else now: what every day test and relative label uses.
  [[nodiscard]] Date present() const { return options_.frozenNow.value_or(now_); }
  [[nodiscard]] QDateTime presentTime() const { return UIState::toDateTime(present()); }

  // ---- Loaded records ----
  [[nodiscard]] const std::vector<Account>& accounts() const { return accounts_; }
  [[nodiscard]] const std::vector<Account>& allAccounts() const { return allAccounts_; }
  [[nodiscard]] const std::vector<Conversation>& conversations() const { return *conversations_; }
  // The loaded conversation at that position, sharing the loaded list's lifetime.
  [[nodiscard]] std::shared_ptr<const Conversation> sharedConversation(size_t index) const {
    return {conversations_, &(*conversations_)[index]};
  }
  [[nodiscard]] const std::map<std::string, Draft>& draftsByConversation() const {
    return draftsByConversation_;
  }
  [[nodiscard]] const std::map<std::string, std::vector<ContextChip>>& chipsByConversation() const {
    return chipsByConversation_;
  }
  [[nodiscard]] const std::vector<TodayItem>& todayItems() const { return *todayItems_; }
  [[nodiscard]] const std::vector<TodayItem>& timelineItems() const { return timelineItems_; }
  [[nodiscard]] const RoutineState& routineState() const { return routineState_; }
  [[nodiscard]] const std::vector<CalendarInfo>& calendars() const { return calendars_; }
  [[nodiscard]] const std::vector<AgentRecord>& agents() const { return agents_; }
  [[nodiscard]] const std::vector<ActivityEntry>& activity() const { return activity_; }
  [[nodiscard]] const std::vector<Handoff>& handoffs() const { return handoffs_; }
  [[nodiscard]] const std::vector<OutboxItem>& outbox() const { return outbox_; }
  [[nodiscard]] const AppSettings& settings() const { return settings_; }
  [[nodiscard]] const std::map<std::string, SenderRule>& senderRules() const {
    return senderRules_;
  }
  [[nodiscard]] int eventsRevision() const { return eventsRevision_; }
  [[nodiscard]] int messagesRevision() const { return messagesRevision_; }
  [[nodiscard]] int servicesRevision() const { return servicesRevision_; }
  // Raised by the wiring and the settings screens after they change a service.
  void setServicesRevision(int revision);
  [[nodiscard]] const QString& instructionsText() const { return instructionsText_; }
  // Only the field: the instructions editor writes the file itself.
  void setInstructionsText(const QString& text);

  // Reads the named kinds again (every kind when none is given) and refreshes the badge, at once
  // on the calling (main) thread.
  void reload(const std::optional<std::set<std::string>>& kinds = std::nullopt);
  // Store changes are followed off the main thread: one read at a time on a worker, its values
  // swapped in on the main thread; kinds that change meanwhile are read next. This waits for
  // those reads and swaps their values in now.
  void waitForReloads();
  // True while a reload swaps its values in and announces them, one signal per kind. A listener
  // that follows several of those signals can wait for applied(), which comes once at the end,
  // when every list and row model is up to date.
  [[nodiscard]] bool isApplying() const { return applying_ > 0; }
  // Sets or clears the badge count from the loaded records.
  void updateBadge();
  // The clock's handler: follows the system's time zone, moves now on every tick while something
  // is live, else every 20 s, and drops an expired toast.
  void tick();
  // Looks whether the system's time zone changed (by this look or another's); when it did, every
  // day and clock text, list and preset is made again in the new zone. True on a change.
  bool followZone();

  // ---- Derived lists and counts ----
  // The two long lists as models, rebuilt on reload, filter or scope change.
  [[nodiscard]] MailRowsModel* mailRowsModel() const { return mailRows_; }
  [[nodiscard]] TodayRowsModel* todayRowsModel() const { return todayRows_; }
  [[nodiscard]] std::vector<Conversation> mailRows() const;
  [[nodiscard]] std::vector<Conversation> needsYouConversations() const;
  [[nodiscard]] std::vector<TodayRow> todayRows() const;
  [[nodiscard]] int count(MailFilter filter) const;
  [[nodiscard]] int needsYouCount(std::string_view accountId) const;
  [[nodiscard]] int needsYouTotal() const;
  [[nodiscard]] int theirTurnCount() const;
  [[nodiscard]] int setAsideToday() const;
  [[nodiscard]] std::optional<QString> setAsideLine() const;
  [[nodiscard]] std::optional<QString> theirTurnLine() const;
  [[nodiscard]] QString setAsideLineText() const { return setAsideLine().value_or(QString()); }
  [[nodiscard]] QString theirTurnLineText() const { return theirTurnLine().value_or(QString()); }
  [[nodiscard]] QVariantMap filterCounts() const;
  [[nodiscard]] std::optional<Conversation> selectedConversation() const;
  [[nodiscard]] std::optional<Account> account(std::string_view id) const;
  [[nodiscard]] std::optional<CalendarInfo> calendar(std::string_view id) const;
  [[nodiscard]] std::set<std::string> myEmails() const;
  [[nodiscard]] std::vector<Message> messages(std::string_view conversationId) const;
  [[nodiscard]] std::optional<OutboxItem> waitingOutbox() const;
  [[nodiscard]] std::optional<OutboxItem> waitingOutbox(std::string_view conversationId) const;
  [[nodiscard]] std::optional<OutboxItem> heldOutbox(std::string_view conversationId) const;
  [[nodiscard]] std::optional<OutboxItem> failedOutbox(std::string_view conversationId) const;
  [[nodiscard]] std::optional<OutboxItem> toastOutbox() const;
  [[nodiscard]] std::optional<QString> whyIfKnown(const Conversation& conversation) const;
  [[nodiscard]] std::optional<RowChip> rowChip(const Conversation& conversation) const;
  [[nodiscard]] QString handoffHint() const;
  [[nodiscard]] std::vector<AgentRecord> connectedAgents() const;
  [[nodiscard]] QString agentNamesLine() const;
  [[nodiscard]] std::optional<AgentClient> agentClient(const std::optional<Actor>& actor) const;
  [[nodiscard]] int sortedToday(AgentClient client) const;
  [[nodiscard]] std::vector<TodayItem> timelineToday() const;

  // ---- Time labels against the present ----
  // QML passes `present` so its binding follows the clock; without it, present().
  Q_INVOKABLE QString timeLabel(const QDateTime& date,
                                const QDateTime& present = QDateTime()) const;
  Q_INVOKABLE QString relative(const QDateTime& date, const QDateTime& present = QDateTime()) const;
  Q_INVOKABLE QString ago(const QDateTime& date, const QDateTime& present = QDateTime()) const;
  Q_INVOKABLE QString backLabel(const QDateTime& date,
                                const QDateTime& present = QDateTime()) const;
  Q_INVOKABLE QString duration(const QDateTime& start, const QDateTime& end) const;
  Q_INVOKABLE QString cleanSnippet(const QString& snippet) const;

  // ---- Navigation and selection ----
  void go(Place place);
  Q_INVOKABLE void closeOverlays();
  Q_INVOKABLE void escape();
  Q_INVOKABLE void backToList();
  // Escape while a text field has the keyboard; true when it handled the key.
  Q_INVOKABLE bool escapeWhileEditing();
  Q_INVOKABLE void moveSelection(int delta);
  // j/k and the arrows: moveSelection, and in Mail the list that shows the selection (on Today the
  // selected row) takes the keyboard (selectionStepped), so a screen reader hears the row and
  // Return goes on from it.
  void stepSelection(int delta);
  void select(const std::string& conversationId, bool open);
  // How the loads of a conversation's messages that opening it started stand: how many run, and
  // the plain sentence of the last one's failure (empty when it did not fail, or none ran).
  struct MessagesLoad {
    int running = 0;
    QString failure;
  };
  [[nodiscard]] MessagesLoad messagesLoad(const std::string& conversationId) const;
  // What opening does at the server, again: marks the conversation read there and loads its
  // messages (the missing bodies' Try again).
  void loadOpened(const std::string& conversationId);
  [[nodiscard]] std::vector<TodayRow> visibleTodayRows() const;
  [[nodiscard]] int visibleTodayCount() const;
  Q_INVOKABLE void shiftCalendar(int count);
  Q_INVOKABLE void openSelection();
  void open(const TodayRow& row);
  void openConversation(const std::string& conversationId);
  [[nodiscard]] std::optional<Conversation> actionConversation() const;
  [[nodiscard]] std::optional<std::string> nextTodaySelection(const std::string& rowId) const;
  [[nodiscard]] std::optional<std::string> nextConversation(
      const std::string& conversationId) const;

  // The same operations by the names QML passes.
  Q_INVOKABLE void goTo(const QString& place);
  Q_INVOKABLE void selectConversation(const QString& conversationId, bool open);
  Q_INVOKABLE void openTodayRow(const QString& rowId);
  Q_INVOKABLE void openConversationById(const QString& conversationId);

  // Waits for the background work this object started (changes, opening conversations) and for
  // the servers to be told of the owner's changes.
  void waitForWorkers();

  // ---- Actions: triage, toasts and undo; replies and sending; the command bar and search;
  // hand-offs and calendar actions; sample data, attachments, first run, the routine line.
  // Each changes the view state at once; a blocking workspace or provider call runs on a worker
  // and its ending (toast, selection, reportError) comes back to the main thread, so nothing
  // waits and the task that ends last owns the toast. ----
  Q_PROPERTY(QString commandQuery READ commandQueryText NOTIFY commandRowsChanged)
  Q_PROPERTY(QVariantList commandRows READ commandRows NOTIFY commandRowsChanged)
  Q_PROPERTY(QVariantList snoozeChoices READ snoozeChoices NOTIFY nowChanged)
  Q_PROPERTY(QVariantMap nextEvent READ nextEventMap NOTIFY nextEventChanged)
  Q_PROPERTY(QString routinePauseSentence READ routinePauseSentence NOTIFY routinePauseChanged)
  // "getApp", "signIn", "tryAgain", or empty when the line offers no button.
  Q_PROPERTY(QString routineButton READ routineButtonKind NOTIFY routinePauseChanged)

 public:
  // Triage, toasts and undo.
  Q_INVOKABLE void done();
  void snooze(Date until);
  Q_INVOKABLE void snoozeUntil(const QDateTime& until);
  [[nodiscard]] std::vector<SnoozeOption> snoozeOptions() const;
  [[nodiscard]] QVariantList snoozeChoices() const;
  Q_INVOKABLE void notMine();
  Q_INVOKABLE void moveToYourTurn();
  void setState(ConversationState state, const std::string& conversationId);
  Q_INVOKABLE void setStateFor(const QString& state, const QString& conversationId);
  void markUnread(const std::string& conversationId);
  Q_INVOKABLE void markUnreadById(const QString& conversationId);
  void showUndoToast(const QString& text, const std::string& target);
  // The one failure path: logs the error and shows its plain sentence for 4 s.
  void reportError(const std::exception_ptr& error);
  void reportError(const std::exception& error);
  // One plain sentence for the owner.
  [[nodiscard]] static QString plainText(const std::exception_ptr& error);
  [[nodiscard]] static QString plainText(const std::exception& error);
  // A toast without Undo, shown for 4 s.
  void showPlainToast(const QString& text);
  // While the store cannot save (its data folder gone), the sentence that says so, shown where
  // the toast goes whenever no other toast is up; empty once the folder is back.
  [[nodiscard]] const QString& storeNotice() const { return storeNotice_; }
  [[nodiscard]] const QString& searchIndexNote() const { return searchIndexNote_; }
  // Reads how far the search index's remaking is (the clock does, every second) and updates the
  // note when its whole percent changed or the index became whole.
  void followSearchIndex();
  Q_INVOKABLE void undoLast();
  void undoSend(const OutboxItem& item);
  Q_INVOKABLE void undoSendItem(const QString& outboxId);
  void undo(const std::string& activityId);
  Q_INVOKABLE void undoActivity(const QString& activityId);
  // The toast's Undo: reverses its entry and takes the toast away.
  Q_INVOKABLE void undoToast();

  // Replies, drafts and sending.
  Q_INVOKABLE void reply();
  void sendReply(const Conversation& conversation);
  Q_INVOKABLE void sendReplyFor(const QString& conversationId);
  void sendDraft(const Conversation& conversation);
  Q_INVOKABLE void sendDraftFor(const QString& conversationId);
  [[nodiscard]] std::vector<Person> replyRecipients(const Conversation& conversation) const;
  Q_INVOKABLE QVariantList replyRecipientsFor(const QString& conversationId) const;
  void discardDraft(const Conversation& conversation);
  Q_INVOKABLE void discardDraftFor(const QString& conversationId);
  void discardHeld(const OutboxItem& item);
  Q_INVOKABLE void discardHeldItem(const QString& outboxId);
  // True when the message was saved and handed to the outbox.
  Q_INVOKABLE bool sendNewMessage(const QString& accountId, const QString& to,
                                  const QString& subject, const QString& body);

  // The command bar and search.
  [[nodiscard]] std::string commandQuery() const;
  [[nodiscard]] QString commandQueryText() const { return QString::fromStdString(commandQuery()); }
  Q_INVOKABLE void openCommandBar();
  // The rows the bar lists, made once per change of their inputs (query, tokens, loaded
  // conversations, filter, message and event revisions, the day), not on every paint. An empty
  // query lists Your-turn conversations at once. Words are searched on a thread of the bar's own,
  // one search at a time: a change of the inputs stops the search under way, and only the
  // newest search's rows are swapped in (on the main thread, with commandRowsChanged). Until
  // they are, the bar goes on listing the rows it had.
  [[nodiscard]] const CommandResults& commandResults() const;
  [[nodiscard]] const std::vector<CommandItem>& commandItems() const;
  // The query the listed rows answer: commandQuery() once its search has ended.
  [[nodiscard]] const std::string& commandRowsQuery() const;
  // Brings the rows up to date with the inputs now, waiting for their search (tests and the
  // benchmark; the window waits for commandRowsChanged instead).
  void waitForCommandRows();
  [[nodiscard]] QVariantList commandRows() const;
  // Moves the command bar's highlight; tells commandStepped, so a screen reader hears the row.
  Q_INVOKABLE void commandMove(int step);
  Q_INVOKABLE void commandBarActivate();
  void perform(const CommandItem& item);
  // perform() of the row with that id.
  Q_INVOKABLE void performCommand(const QString& rowId);
  Q_INVOKABLE void commandReturn();
  Q_INVOKABLE void serverSearch(const QString& query);

  // Hand-offs and calendar actions.
  Q_INVOKABLE void handOffSelection();
  Q_INVOKABLE void commandBarHandOff();
  void handOffConversation(const Conversation& conversation);
  void handOff(const Event& event, const QString& instruction);
  Q_INVOKABLE void handOffEvent(const QString& eventId, const QString& instruction);
  void startHandoff(const HandoffRequest& request, std::optional<AgentClient> client);
  // Starts the request in the hand-off panel; an empty client means the view state's.
  Q_INVOKABLE void startHandoffRequest(const QString& client = QString());
  [[nodiscard]] std::optional<Event> nextEvent() const;
  [[nodiscard]] QVariantMap nextEventMap() const;
  [[nodiscard]] QString dayLabel(Date date) const;
  Q_INVOKABLE QString dayLabel(const QDateTime& date) const;
  void respond(const Event& event, InviteResponse response);
  Q_INVOKABLE void respondToEvent(const QString& eventId, const QString& response);
  Q_INVOKABLE void createEvent(const QString& title, const QDateTime& start, const QDateTime& end,
                               const QString& calendarId, const QString& guests);
  // `ended` runs on the main thread once the send has ended, whatever its outcome.
  void approveEvent(const Event& event, std::function<void()> ended = {});
  Q_INVOKABLE void approveEventById(const QString& eventId);

  // Sample data, attachments, first run and the routine line.
  Q_INVOKABLE void loadSampleData();
  Q_INVOKABLE void removeSampleData();
  void openAttachment(const AttachmentRef& attachment, const Message& message);
  Q_INVOKABLE void openAttachmentOf(const QString& messageId, const QString& attachmentId);
  Q_INVOKABLE void finishFirstRun();
  [[nodiscard]] std::optional<RoutinePauseLine> routinePauseLine() const;
  [[nodiscard]] QString routinePauseSentence() const;
  [[nodiscard]] QString routineButtonKind() const;
  void perform(const RoutineButton& button);
  // perform() of the button the routine line offers now.
  Q_INVOKABLE void performRoutineButton();

 Q_SIGNALS:
  void commandRowsChanged();
  void nextEventChanged();
  void routinePauseChanged();
  // The owner stepped through the mail list or Today's rows with a key.
  void selectionStepped();
  // The owner moved the command bar's highlight with a key.
  void commandStepped();
  // Command-Return while New message is open: the sheet sends what it holds.
  void newMessageSendAsked();

 private:
  // Follows the inputs of the command bar, the next event and the routine line.
  void setUpActions();
  // Where a task runs: the owner's changes only write the store and must never wait behind a
  // task that waits on a server (loading a conversation, a calendar change, a server search).
  enum class TaskKind { local, server };
  // Runs work on a worker of its kind; the ending it returns runs on the main thread. A throw
  // reports the error instead.
  void runTask(std::function<std::function<void()>()> work, TaskKind kind = TaskKind::local);
  // A load of a conversation's messages started (delta 1) or ended (delta -1, with its failure).
  void countLoad(const std::string& conversationId, int delta, const std::exception_ptr& failure);
  // Runs what opening does at the server on a worker, and counts its end.
  void runLoad(const std::string& conversationId);
  // Drops the selection off a conversation that is about to leave the list shown.
  void leave(const Conversation& conversation, ConversationState state);
  // Selects the conversation after the one leaving Mail, or clears the selection.
  void selectAfterLeaving(const std::optional<std::string>& next);
  [[nodiscard]] Date wallClock() const { return clockNow(); }
  [[nodiscard]] std::optional<Conversation> conversationById(const std::string& id) const;
  // Makes the rows for the inputs now, or asks the search thread for them.
  void fillCommandCache() const;
  // The inputs changed: the search under way, if any, is of no use any more.
  void commandInputsChanged();
  // Swaps in the rows of the search that ended, when they answer the inputs now.
  void collectCommandSearch();
  void setCommandRows(uint64_t revision, std::string query, std::optional<int32_t> day,
                      CommandResults results) const;
  // The bar's search for words, on any thread.
  CommandResults searchCommand(const CommandSearcher::Request& request, std::stop_token stop) const;

  struct CommandCache {
    std::optional<uint64_t> revision;  // of the inputs the rows were made for; none at first
    std::string query;
    std::optional<int32_t> day;
    CommandResults results;
    std::vector<CommandItem> items;
  };
  mutable CommandCache commandCache_;
  uint64_t commandRevision_ = 0;  // raised on every change of the bar's inputs
  std::unique_ptr<CommandSearcher> commandSearcher_;

 Q_SIGNALS:
  void servicesInstalled();
  void nowChanged();
  void accountsChanged();
  void conversationsChanged();
  void draftsChanged();
  void chipsChanged();
  void todayChanged();
  void routineStateChanged();
  void calendarsChanged();
  void agentsChanged();
  void activityChanged();
  void handoffsChanged();
  void outboxChanged();
  void storeNoticeChanged();
  void searchIndexNoteChanged();
  void settingsChanged();
  void senderRulesChanged();
  void eventsRevisionChanged();
  void messagesRevisionChanged();
  // A load of the conversation's messages started or ended (messagesLoad).
  void messagesLoadChanged(const QString& conversationId);
  void servicesRevisionChanged();
  void instructionsTextChanged();
  // Some input of the derived counts and sentences may have changed.
  void derivedChanged();
  // A reload has swapped in and announced all its values.
  void applied();
  // The system's time zone changed: what caches days or clock times makes them again (nowChanged
  // follows, for the texts bound to the present).
  void zoneChanged();

 private:
  // What the row chips look up, rebuilt when hand-offs or the outbox are reloaded, so a row's
  // chip costs no scan of either list.
  struct ChipIndex {
    std::unordered_map<std::string, AgentClient> liveHandoffs;  // queued or running, by id
    std::unordered_set<std::string> liveTargets;  // conversations a live hand-off names
    // The first waiting outbox item of each conversation: whether an agent queued it.
    std::unordered_map<std::string, bool> waitingByAgent;
    std::unordered_set<std::string> held;
  };
  struct Loaded;
  // Fresh values of the named kinds; any thread.
  [[nodiscard]] std::unique_ptr<Loaded> read(
      const std::optional<std::set<std::string>>& kinds) const;
  // Swaps them in and notifies, on the main thread.
  void apply(Loaded& loaded);
  // A store change: its kinds wait for the next background read.
  void follow(const std::optional<std::set<std::string>>& kinds);
  void startRead();
  void collectRead();

  [[nodiscard]] std::optional<int32_t> dayOf(Date date) const;
  [[nodiscard]] std::vector<size_t> mailRowIndexes() const;
  [[nodiscard]] std::vector<size_t> needsYouIndexes() const;
  [[nodiscard]] Date clockNow() const;
  void setNow(Date now);
  void rebuildChipIndex();
  void rebuildMailRows();
  void rebuildTodayRows();
  [[nodiscard]] const Conversation* loadedConversation(std::string_view id) const;
  [[nodiscard]] std::vector<Conversation> scoped(const std::vector<Conversation>& list) const;
  void endEditing();

  NorlStore& store_;
  ProviderRegistry& registry_;
  Options options_;
  std::unique_ptr<Workspace> workspace_;
  std::unique_ptr<SyncEngine> syncEngine_;
  UIState* ui_ = nullptr;

  std::shared_ptr<AccountConnecting> accountConnector_;
  std::shared_ptr<AgentServerControlling> agentServer_;
  std::shared_ptr<HandoffRunning> handoffRunner_;
  std::shared_ptr<SourceConnecting> sourceConnector_;
  std::shared_ptr<RoutineRunning> routine_;

  Date now_{};
  Date lastSlowTick_{};
  uint64_t zoneGeneration_ = 0;
  std::vector<Account> accounts_;
  std::vector<Account> allAccounts_;
  // Replaced whole by a reload, never changed in place: the rows point into them.
  std::shared_ptr<const std::vector<Conversation>> conversations_ =
      std::make_shared<const std::vector<Conversation>>();
  std::unordered_map<std::string, size_t> conversationIndex_;  // id -> position in conversations_
  std::map<std::string, Draft> draftsByConversation_;
  std::map<std::string, std::vector<ContextChip>> chipsByConversation_;
  std::shared_ptr<const std::vector<TodayItem>> todayItems_ =
      std::make_shared<const std::vector<TodayItem>>();
  std::vector<TodayItem> timelineItems_;
  RoutineState routineState_;
  std::vector<CalendarInfo> calendars_;
  std::vector<AgentRecord> agents_;
  std::vector<ActivityEntry> activity_;
  std::vector<Handoff> handoffs_;
  std::vector<OutboxItem> outbox_;
  AppSettings settings_;
  std::map<std::string, SenderRule> senderRules_;
  int eventsRevision_ = 0;
  int messagesRevision_ = 0;
  // Only conversations with a load running or failed.
  std::unordered_map<std::string, MessagesLoad> messagesLoads_;
  int servicesRevision_ = 0;
  QString instructionsText_;
  QString storeNotice_;  // the data folder's notice, else the full disk's
  QString fileGoneNotice_;
  QString diskFullNotice_;
  void setStoreNotices(std::optional<QString> fileGone, std::optional<QString> diskFull);
  QString searchIndexNote_;
  std::unique_ptr<ChipIndex> chipIndex_;
  std::optional<int32_t> presentDay_;  // the day the row models were built for
  // Depth of apply(): a listener may reload while it runs.
  int applying_ = 0;

  MailRowsModel* mailRows_ = nullptr;
  TodayRowsModel* todayRows_ = nullptr;

  StoreSubscription storeSubscription_;
  uint64_t servicesSubscription_ = 0;
  QTimer* clock_ = nullptr;
  std::unique_ptr<UrlOpener> ownOpener_;
  QThreadPool workers_;
  QThreadPool serverWorkers_;

  // Following the store: the kinds changed since the last read began (none inside: every kind),
  // whether a read is under way, and its values once it ended.
  struct WaitingKinds {
    std::optional<std::set<std::string>> kinds;
  };
  std::optional<WaitingKinds> waitingKinds_;
  bool reading_ = false;
  std::mutex readMutex_;
  std::condition_variable readEnded_;
  std::unique_ptr<Loaded> readDone_;
  QThreadPool readers_;
};

}  // namespace norl
