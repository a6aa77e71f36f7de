/*
 * Keeps one typed field per piece of view state and offers many of them in two forms: enums,
 * optional ids and Dates for C++, plain text and QDateTime for QML. The text forms convert through
 * the static helpers near the end and then call the typed setters, so a field has a single way in.
 * EnumNames gives the words that QML reads and writes. Fields do not act on one another: closing a
 * panel or changing the place clears nothing else, and callers that want this set the other fields
 * themselves.
 */
#pragma once

// The view state of the windows: which place shows, what is selected, which overlay, panel or
// sheet is open, what is typed, the toast on screen. It holds none of the owner's records.
//
// Every field notifies only when an assignment changes its value; changing a collection field in
// place always notifies. The two layout switches are kept in QSettings, written at every
// assignment.

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/models/AgentClient.h"
#include "core/models/Handoff.h"
#include "core/util/Clock.h"
#include "core/util/Json.h"

namespace norl {

// rawText and enumFromText translate by word, so an enumerator added here or below needs a pair in
// its EnumNames table, and QML has to use exactly that word.
enum class Place { today, mail, calendar };
enum class MailFilter { needsYou, waiting, fyi, everything };
enum class CalendarMode { day, week, list };
enum class ComposerMode { resting, reply, handoff };
// title() builds the shown names from these words, with agents as its special case; a new tab
// whose name is not simply its capitalised word needs a case there too.
enum class SettingsTab { accounts, calendars, agents, sources, activity, general };

template <>
struct EnumNames<Place> {
  // The array's length is deduced from the pairs, so adding one needs no count. Spelling out
  // std::string_view keeps the second type a view; a bare literal would be deduced as a character
  // pointer.
  static constexpr std::array values{std::pair{Place::today, std::string_view("today")},
                                     std::pair{Place::mail, std::string_view("mail")},
                                     std::pair{Place::calendar, std::string_view("calendar")}};
};
template <>
struct EnumNames<MailFilter> {
  // These words are case-sensitive values for QML, not labels: renaming "needsYou" here breaks the
  // bindings that compare with or assign it.
  static constexpr std::array values{
      std::pair{MailFilter::needsYou, std::string_view("needsYou")},
      std::pair{MailFilter::waiting, std::string_view("waiting")},
      std::pair{MailFilter::fyi, std::string_view("fyi")},
      std::pair{MailFilter::everything, std::string_view("everything")}};
};
template <>
struct EnumNames<CalendarMode> {
  static constexpr std::array values{std::pair{CalendarMode::day, std::string_view("day")},
                                     std::pair{CalendarMode::week, std::string_view("week")},
                                     std::pair{CalendarMode::list, std::string_view("list")}};
};
// The composer's modes have no stored form; QML reads these words.
template <>
struct EnumNames<ComposerMode> {
  static constexpr std::array values{std::pair{ComposerMode::resting, std::string_view("resting")},
                                     std::pair{ComposerMode::reply, std::string_view("reply")},
                                     std::pair{ComposerMode::handoff, std::string_view("handoff")}};
};
template <>
struct EnumNames<SettingsTab> {
  // "agents" stays the word for setting and comparing the tab, although title() shows that page as
  // "Assistant".
  static constexpr std::array values{
      std::pair{SettingsTab::accounts, std::string_view("accounts")},
      std::pair{SettingsTab::calendars, std::string_view("calendars")},
      std::pair{SettingsTab::agents, std::string_view("agents")},
      std::pair{SettingsTab::sources, std::string_view("sources")},
      std::pair{SettingsTab::activity, std::string_view("activity")},
      std::pair{SettingsTab::general, std::string_view("general")}};
};

// The page's name in the settings window ("Assistant" for agents).
[[nodiscard]] QString title(SettingsTab tab);

// A hand-off waiting in the hand-off panel for the owner to start it.
struct HandoffRequest {
  // Part of the equality below, so two requests with the same wording but other targets count as
  // different, and HandoffTarget has to be comparable.
  std::vector<HandoffTarget> targets;
  QString title;
  // Changed in place while the panel is open; separate from UIState's own handoffInstruction_, and
  // neither is copied to the other here.
  QString instruction;
  bool operator==(const HandoffRequest&) const = default;
};

// The one short message over the main window.
struct TransientToast {
  QString id;  // new for every toast, so two toasts are never equal
  QString text;
  std::optional<std::string> activityId;  // the change its Undo reverses; none: no Undo
  // Plain data: neither this struct nor UIState runs a timer on it.
  Date expires{};
  // A toast with a fresh id.
  [[nodiscard]] static TransientToast make(QString text, std::optional<std::string> activityId,
                                           Date expires);
  // Needed by the guard in setTransientToast. Members are compared in order, so two toasts from
  // make() already differ at the id; a copy of the same toast is equal and causes no signal.
  bool operator==(const TransientToast&) const = default;
};

// The text properties and the typed accessors share one field and one NOTIFY signal, so a change
// made from C++ also reaches QML bindings. A property without WRITE is derived: QML can follow it,
// while the change has to come through a C++ setter or, for the instruction, the editing property.
// As a QObject it belongs to the thread it lives in, and the setters take no lock.
class UIState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The view state belongs to the application state")

  Q_PROPERTY(QString place READ placeText WRITE setPlaceText NOTIFY placeChanged)
  Q_PROPERTY(
      bool firstRunActive READ firstRunActive WRITE setFirstRunActive NOTIFY firstRunActiveChanged)
  Q_PROPERTY(bool sidebarCollapsed READ sidebarCollapsed WRITE setSidebarCollapsed NOTIFY
                 sidebarCollapsedChanged)
  Q_PROPERTY(bool mailListCollapsed READ mailListCollapsed WRITE setMailListCollapsed NOTIFY
                 mailListCollapsedChanged)
  Q_PROPERTY(int firstRunStep READ firstRunStep WRITE setFirstRunStep NOTIFY firstRunStepChanged)
  Q_PROPERTY(
      QString mailFilter READ mailFilterText WRITE setMailFilterText NOTIFY mailFilterChanged)
  Q_PROPERTY(QString accountScope READ accountScopeText WRITE setAccountScopeText NOTIFY
                 accountScopeChanged)
  Q_PROPERTY(QString selectedConversationId READ selectedConversationIdText WRITE
                 setSelectedConversationIdText NOTIFY selectedConversationIdChanged)
  Q_PROPERTY(bool conversationOpen READ conversationOpen WRITE setConversationOpen NOTIFY
                 conversationOpenChanged)
  Q_PROPERTY(QString composer READ composerText WRITE setComposerText NOTIFY composerChanged)
  Q_PROPERTY(QString replyText READ replyText WRITE setReplyText NOTIFY replyTextChanged)
  Q_PROPERTY(QString handoffInstruction READ handoffInstruction WRITE setHandoffInstruction NOTIFY
                 handoffInstructionChanged)
  Q_PROPERTY(QString handoffClient READ handoffClientText WRITE setHandoffClientText NOTIFY
                 handoffClientChanged)
  Q_PROPERTY(bool editingDraft READ editingDraft WRITE setEditingDraft NOTIFY editingDraftChanged)
  Q_PROPERTY(QString draftText READ draftText WRITE setDraftText NOTIFY draftTextChanged)
  Q_PROPERTY(bool showEarlier READ showEarlier WRITE setShowEarlier NOTIFY showEarlierChanged)
  Q_PROPERTY(bool snoozeOpen READ snoozeOpen WRITE setSnoozeOpen NOTIFY snoozeOpenChanged)
  Q_PROPERTY(bool snoozeDatePicker READ snoozeDatePicker WRITE setSnoozeDatePicker NOTIFY
                 snoozeDatePickerChanged)
  Q_PROPERTY(QString todaySelection READ todaySelectionText WRITE setTodaySelectionText NOTIFY
                 todaySelectionChanged)
  Q_PROPERTY(
      bool todayExpanded READ todayExpanded WRITE setTodayExpanded NOTIFY todayExpandedChanged)
  Q_PROPERTY(QString calendarMode READ calendarModeText WRITE setCalendarModeText NOTIFY
                 calendarModeChanged)
  Q_PROPERTY(QDateTime calendarAnchor READ calendarAnchorTime WRITE setCalendarAnchorTime NOTIFY
                 calendarAnchorChanged)
  Q_PROPERTY(QString selectedEventId READ selectedEventIdText WRITE setSelectedEventIdText NOTIFY
                 selectedEventIdChanged)
  Q_PROPERTY(QDateTime newEventStart READ newEventStartTime WRITE setNewEventStartTime NOTIFY
                 newEventStartChanged)
  Q_PROPERTY(
      bool commandBarOpen READ commandBarOpen WRITE setCommandBarOpen NOTIFY commandBarOpenChanged)
  Q_PROPERTY(QString commandText READ commandText WRITE setCommandText NOTIFY commandTextChanged)
  Q_PROPERTY(QStringList commandTokens READ commandTokens WRITE setCommandTokens NOTIFY
                 commandTokensChanged)
  Q_PROPERTY(int commandSelection READ commandSelection WRITE setCommandSelection NOTIFY
                 commandSelectionChanged)
  Q_PROPERTY(
      bool showNewMessage READ showNewMessage WRITE setShowNewMessage NOTIFY showNewMessageChanged)
  Q_PROPERTY(
      QString settingsTab READ settingsTabText WRITE setSettingsTabText NOTIFY settingsTabChanged)
  Q_PROPERTY(QString briefEventId READ briefEventIdText WRITE setBriefEventIdText NOTIFY
                 briefEventIdChanged)
  Q_PROPERTY(
      bool assistantSheet READ assistantSheet WRITE setAssistantSheet NOTIFY assistantSheetChanged)
  Q_PROPERTY(bool askingGoogleClient READ askingGoogleClient WRITE setAskingGoogleClient NOTIFY
                 askingGoogleClientChanged)
  Q_PROPERTY(bool hasHandoffRequest READ hasHandoffRequest NOTIFY handoffRequestChanged)
  Q_PROPERTY(QString handoffRequestTitle READ handoffRequestTitle NOTIFY handoffRequestChanged)
  // The panel edits the instruction in place.
  Q_PROPERTY(QString handoffRequestInstruction READ handoffRequestInstruction WRITE
                 editHandoffRequestInstruction NOTIFY handoffRequestChanged)
  Q_PROPERTY(bool hasToast READ hasToast NOTIFY transientToastChanged)
  Q_PROPERTY(QString toastText READ toastText NOTIFY transientToastChanged)
  Q_PROPERTY(bool toastHasUndo READ toastHasUndo NOTIFY transientToastChanged)
  Q_PROPERTY(QStringList downloadingAttachments READ downloadingAttachmentList NOTIFY
                 downloadingAttachmentsChanged)

 public:
  // Reads the two layout switches from `layout` (QSettings() when none); `created` is the first
  // calendar anchor.
  explicit UIState(std::shared_ptr<QSettings> layout = nullptr,
                   Date created = std::chrono::system_clock::now(), QObject* parent = nullptr);

  [[nodiscard]] Place place() const { return place_; }
  void setPlace(Place value);
  // Gives "today", "mail" or "calendar". QML compares with these words, since the enums are not
  // registered with it here.
  [[nodiscard]] QString placeText() const { return rawText(place_); }
  // A text that is no raw value changes nothing.
  void setPlaceText(const QString& raw);
  // Independent of firstRunStep: ending the first run leaves the step where it was, so starting it
  // again needs the step set as well.
  [[nodiscard]] bool firstRunActive() const { return firstRunActive_; }
  void setFirstRunActive(bool value);
  // Answers from the field loaded at construction, not from QSettings. A change made to the
  // settings elsewhere is not noticed while this object lives.
  [[nodiscard]] bool sidebarCollapsed() const { return sidebarCollapsed_; }
  void setSidebarCollapsed(bool value);
  [[nodiscard]] bool mailListCollapsed() const { return mailListCollapsed_; }
  void setMailListCollapsed(bool value);
  [[nodiscard]] int firstRunStep() const { return firstRunStep_; }
  void setFirstRunStep(int value);
  [[nodiscard]] MailFilter mailFilter() const { return mailFilter_; }
  void setMailFilter(MailFilter value);
  [[nodiscard]] QString mailFilterText() const { return rawText(mailFilter_); }
  // A text that is no raw value changes nothing.
  void setMailFilterText(const QString& raw);
  // Refers to the field itself, so what it shows changes with the next setAccountScope. Copy the
  // value if the old scope is needed after a change; the same holds for the other getters that
  // return a reference.
  [[nodiscard]] const std::optional<std::string>& accountScope() const { return accountScope_; }
  void setAccountScope(const std::optional<std::string>& value);
  // Text cannot tell none from a stored empty id, as both read as "". The text setter turns ""
  // into none, so QML cannot store an empty id.
  [[nodiscard]] QString accountScopeText() const { return optionalText(accountScope_); }
  // An empty text is none.
  void setAccountScopeText(const QString& id) { setAccountScope(optionalId(id)); }
  // Which conversation is selected and whether it is open are separate fields.
  // setConversationOpen(false) leaves the id in place, so the selection survives closing.
  [[nodiscard]] const std::optional<std::string>& selectedConversationId() const {
    return selectedConversationId_;
  }
  void setSelectedConversationId(const std::optional<std::string>& value);
  [[nodiscard]] QString selectedConversationIdText() const {
    return optionalText(selectedConversationId_);
  }
  // An empty text is none.
  void setSelectedConversationIdText(const QString& id) {
    setSelectedConversationId(optionalId(id));
  }
  [[nodiscard]] bool conversationOpen() const { return conversationOpen_; }
  void setConversationOpen(bool value);
  // Changing the mode does not clear replyText or handoffInstruction; what was typed is still
  // there when the mode comes back.
  [[nodiscard]] ComposerMode composer() const { return composer_; }
  void setComposer(ComposerMode value);
  [[nodiscard]] QString composerText() const { return rawText(composer_); }
  // A text that is no raw value changes nothing.
  void setComposerText(const QString& raw);
  [[nodiscard]] const QString& replyText() const { return replyText_; }
  void setReplyText(const QString& value);
  // The composer's text for a hand-off. The request in the panel carries an instruction of its
  // own, reached through handoffRequestInstruction.
  [[nodiscard]] const QString& handoffInstruction() const { return handoffInstruction_; }
  void setHandoffInstruction(const QString& value);
  [[nodiscard]] AgentClient handoffClient() const { return handoffClient_; }
  void setHandoffClient(AgentClient value);
  [[nodiscard]] QString handoffClientText() const { return rawText(handoffClient_); }
  // A text that is no raw value changes nothing.
  void setHandoffClientText(const QString& raw);
  // Leaving the editing state keeps draftText as typed; a caller that discards the edit has to
  // reset the text itself.
  [[nodiscard]] bool editingDraft() const { return editingDraft_; }
  void setEditingDraft(bool value);
  [[nodiscard]] const QString& draftText() const { return draftText_; }
  void setDraftText(const QString& value);
  [[nodiscard]] bool showEarlier() const { return showEarlier_; }
  void setShowEarlier(bool value);
  [[nodiscard]] bool snoozeOpen() const { return snoozeOpen_; }
  void setSnoozeOpen(bool value);
  // Not tied to snoozeOpen: closing the snooze panel leaves this flag, so the code that closes one
  // decides about the other.
  [[nodiscard]] bool snoozeDatePicker() const { return snoozeDatePicker_; }
  void setSnoozeDatePicker(bool value);
  // Kept apart from selectedConversationId, so the today list and the mail list can each remember
  // their own choice.
  [[nodiscard]] const std::optional<std::string>& todaySelection() const { return todaySelection_; }
  void setTodaySelection(const std::optional<std::string>& value);
  [[nodiscard]] QString todaySelectionText() const { return optionalText(todaySelection_); }
  // An empty text is none.
  void setTodaySelectionText(const QString& id) { setTodaySelection(optionalId(id)); }
  [[nodiscard]] bool todayExpanded() const { return todayExpanded_; }
  void setTodayExpanded(bool value);
  [[nodiscard]] CalendarMode calendarMode() const { return calendarMode_; }
  void setCalendarMode(CalendarMode value);
  [[nodiscard]] QString calendarModeText() const { return rawText(calendarMode_); }
  // A text that is no raw value changes nothing.
  void setCalendarModeText(const QString& raw);
  [[nodiscard]] Date calendarAnchor() const { return calendarAnchor_; }
  void setCalendarAnchor(Date value);
  [[nodiscard]] QDateTime calendarAnchorTime() const { return toDateTime(calendarAnchor_); }
  void setCalendarAnchorTime(const QDateTime& time) {
    // The anchor has no empty state, so an invalid time is ignored and the calendar stays where it
    // is. newEventStart can be none, and there an invalid time clears it.
    if (time.isValid()) setCalendarAnchor(fromDateTime(time));
  }
  [[nodiscard]] const std::optional<std::string>& selectedEventId() const {
    return selectedEventId_;
  }
  void setSelectedEventId(const std::optional<std::string>& value);
  [[nodiscard]] QString selectedEventIdText() const { return optionalText(selectedEventId_); }
  // An empty text is none.
  void setSelectedEventIdText(const QString& id) { setSelectedEventId(optionalId(id)); }
  [[nodiscard]] const std::optional<Date>& newEventStart() const { return newEventStart_; }
  void setNewEventStart(const std::optional<Date>& value);
  // An invalid time is none.
  [[nodiscard]] QDateTime newEventStartTime() const {
    // A default QDateTime is invalid, and the setter below reads an invalid one as none. The two
    // directions agree, so writing back what was read keeps none as none.
    return newEventStart_ ? toDateTime(*newEventStart_) : QDateTime();
  }
  void setNewEventStartTime(const QDateTime& time) {
    // The cast gives both branches one type: without it, a Date and nullopt have no common type
    // and the expression does not compile.
    setNewEventStart(time.isValid() ? std::optional<Date>(fromDateTime(time)) : std::nullopt);
  }
  [[nodiscard]] bool commandBarOpen() const { return commandBarOpen_; }
  void setCommandBarOpen(bool value);
  [[nodiscard]] const QString& commandText() const { return commandText_; }
  void setCommandText(const QString& value);
  [[nodiscard]] const QStringList& commandTokens() const { return commandTokens_; }
  void setCommandTokens(const QStringList& value);
  // An index with no upper or lower limit here, so the code that uses it has to check it against
  // the rows it currently has.
  [[nodiscard]] int commandSelection() const { return commandSelection_; }
  void setCommandSelection(int value);
  // May be empty, so test it before reading through it. Keep no pointer into the request either: a
  // later setHandoffRequest can replace or destroy what it points to.
  [[nodiscard]] const std::optional<HandoffRequest>& handoffRequest() const {
    return handoffRequest_;
  }
  void setHandoffRequest(const std::optional<HandoffRequest>& value);
  [[nodiscard]] bool showNewMessage() const { return showNewMessage_; }
  void setShowNewMessage(bool value);
  [[nodiscard]] SettingsTab settingsTab() const { return settingsTab_; }
  void setSettingsTab(SettingsTab value);
  [[nodiscard]] QString settingsTabText() const { return rawText(settingsTab_); }
  // A text that is no raw value changes nothing.
  void setSettingsTabText(const QString& raw);
  // The transient toast alone. Whether a waiting message takes its place on screen is decided in
  // ShellState, not here.
  [[nodiscard]] const std::optional<TransientToast>& transientToast() const {
    return transientToast_;
  }
  void setTransientToast(const std::optional<TransientToast>& value);
  [[nodiscard]] const std::optional<std::string>& briefEventId() const { return briefEventId_; }
  void setBriefEventId(const std::optional<std::string>& value);
  [[nodiscard]] QString briefEventIdText() const { return optionalText(briefEventId_); }
  // An empty text is none.
  void setBriefEventIdText(const QString& id) { setBriefEventId(optionalId(id)); }
  [[nodiscard]] bool assistantSheet() const { return assistantSheet_; }
  void setAssistantSheet(bool value);
  // A set, so an attachment is in it once however often it is inserted, and a single removal takes
  // it out; overlapping downloads of one id are not counted.
  [[nodiscard]] const std::set<std::string>& downloadingAttachments() const {
    return downloadingAttachments_;
  }
  void setDownloadingAttachments(const std::set<std::string>& value);
  [[nodiscard]] bool askingGoogleClient() const { return askingGoogleClient_; }
  void setAskingGoogleClient(bool value);

  [[nodiscard]] bool hasHandoffRequest() const { return handoffRequest_.has_value(); }
  // Empty both without a request and for a request with an empty title. Use hasHandoffRequest to
  // tell whether there is one.
  [[nodiscard]] QString handoffRequestTitle() const {
    return handoffRequest_ ? handoffRequest_->title : QString();
  }
  [[nodiscard]] QString handoffRequestInstruction() const {
    return handoffRequest_ ? handoffRequest_->instruction : QString();
  }
  // Changes the open request's instruction in place: always notifies; nothing without a request.
  void editHandoffRequestInstruction(const QString& instruction);
  [[nodiscard]] bool hasToast() const { return transientToast_.has_value(); }
  [[nodiscard]] QString toastText() const {
    return transientToast_ ? transientToast_->text : QString();
  }
  [[nodiscard]] bool toastHasUndo() const {
    // Tests whether an id is present, not what it says: an activityId holding an empty string
    // still counts as having an Undo.
    return transientToast_ && transientToast_->activityId.has_value();
  }
  [[nodiscard]] QStringList downloadingAttachmentList() const;
  // In-place changes of the set: both always notify.
  void insertDownloadingAttachment(const std::string& id);
  void removeDownloadingAttachment(const std::string& id);

  template <class E>
  [[nodiscard]] static QString rawText(E value) {
    const std::string_view text = enumText(value);
    // The length is passed along because a string_view need not end in a zero byte. The helper
    // serves AgentClient as well as the enums in this header, as long as enumText accepts the
    // type.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  }
  // The reading half of a pair with optionalId: none gives "", and "c1" gives "c1" back.
  [[nodiscard]] static QString optionalText(const std::optional<std::string>& id) {
    return id ? QString::fromStdString(*id) : QString();
  }
  [[nodiscard]] static std::optional<std::string> optionalId(const QString& id) {
    // Must match optionalText, which gives "" for none. Without this line, clearing a property
    // from QML would store an id of no characters, which the typed side takes for a real
    // selection.
    if (id.isEmpty()) return std::nullopt;
    return id.toStdString();
  }
  // Static, so ShellState and SnoozeSheetState convert with the same rounding and unit as the
  // properties here. Both directions go through milliseconds since the epoch, so the time zone
  // held by a QDateTime does not shift the moment.
  [[nodiscard]] static QDateTime toDateTime(Date date);
  [[nodiscard]] static Date fromDateTime(const QDateTime& time);

 Q_SIGNALS:
  // These carry no value: a receiver reads the new one through the getter, which works because the
  // setters store before they emit. ShellState lists several of them in one braced loop, so giving
  // one a parameter would break its connections.
  void placeChanged();
  void firstRunActiveChanged();
  void sidebarCollapsedChanged();
  void mailListCollapsedChanged();
  void firstRunStepChanged();
  void mailFilterChanged();
  void accountScopeChanged();
  void selectedConversationIdChanged();
  void conversationOpenChanged();
  void composerChanged();
  void replyTextChanged();
  void handoffInstructionChanged();
  void handoffClientChanged();
  void editingDraftChanged();
  void draftTextChanged();
  void showEarlierChanged();
  void snoozeOpenChanged();
  void snoozeDatePickerChanged();
  void todaySelectionChanged();
  void todayExpandedChanged();
  void calendarModeChanged();
  void calendarAnchorChanged();
  void selectedEventIdChanged();
  void newEventStartChanged();
  void commandBarOpenChanged();
  void commandTextChanged();
  void commandTokensChanged();
  void commandSelectionChanged();
  // Serves three properties: whether there is a request, its title and its instruction. Typing in
  // the panel therefore makes bindings on the other two read again as well.
  void handoffRequestChanged();
  void showNewMessageChanged();
  void settingsTabChanged();
  // Serves hasToast, toastText and toastHasUndo together, since one assignment can change all
  // three.
  void transientToastChanged();
  void briefEventIdChanged();
  void assistantSheetChanged();
  void downloadingAttachmentsChanged();
  void askingGoogleClientChanged();

 private:
  // For the two collapse switches; a further field meant to outlast the run needs both a call here
  // in its setter and a read in the constructor.
  void writeLayout(const QString& key, bool value);

  // Shared with the caller that passed it, and not null after construction. It is declared ahead
  // of the fields whose stored values the constructor reads from it.
  std::shared_ptr<QSettings> layout_;
  Place place_ = Place::today;
  bool firstRunActive_ = false;
  bool sidebarCollapsed_ = false;
  bool mailListCollapsed_ = false;
  // Steps count from 1, not 0.
  int firstRunStep_ = 1;
  MailFilter mailFilter_ = MailFilter::needsYou;
  // None means all accounts: ShellState::showAllAccounts sets it so, and toggleAccount returns to
  // it on a second click.
  std::optional<std::string> accountScope_;
  std::optional<std::string> selectedConversationId_;
  bool conversationOpen_ = false;
  ComposerMode composer_ = ComposerMode::resting;
  QString replyText_;
  QString handoffInstruction_;
  AgentClient handoffClient_ = AgentClient::claudeCode;
  bool editingDraft_ = false;
  QString draftText_;
  bool showEarlier_ = false;
  bool snoozeOpen_ = false;
  bool snoozeDatePicker_ = false;
  std::optional<std::string> todaySelection_;
  bool todayExpanded_ = false;
  CalendarMode calendarMode_ = CalendarMode::week;
  // The empty value is replaced in the constructor by `created`, so the calendar starts at that
  // moment rather than at the epoch.
  Date calendarAnchor_{};
  std::optional<std::string> selectedEventId_;
  std::optional<Date> newEventStart_;
  bool commandBarOpen_ = false;
  QString commandText_;
  QStringList commandTokens_;
  int commandSelection_ = 0;
  std::optional<HandoffRequest> handoffRequest_;
  bool showNewMessage_ = false;
  // Matches the tab that ShellState::openAssistantSettings chooses, so setting it there on a fresh
  // state passes without a signal.
  SettingsTab settingsTab_ = SettingsTab::agents;
  std::optional<TransientToast> transientToast_;
  std::optional<std::string> briefEventId_;
  bool assistantSheet_ = false;
  // Held in memory and not written to QSettings, so a new UIState starts with no downloads marked.
  std::set<std::string> downloadingAttachments_;
  bool askingGoogleClient_ = false;
};

}  // namespace norl
