/*
 * Carries out the changes of the view state. The usual setter returns on an equal value, otherwise
 * stores first and emits after, so a binding that reads back during the signal sees the new value;
 * the guard also ends the echo of two-way bindings. Text setters parse a word and go through the
 * typed setter, sharing its guard and signal. The collapse switches write to QSettings ahead of
 * the guard, and the in-place edits emit without comparing.
 */
#include "app/state/shell/UIState.h"

#include <QUuid>

#include <cmath>
#include <utility>

namespace norl {

// The stored word with its first letter raised: "calendars" gives "Calendars". Only agents has a
// shown name that differs from its word. raw[0] is changed without a length test, so a tab's word
// in EnumNames must not be empty.
QString title(SettingsTab tab) {
  if (tab == SettingsTab::agents) return QStringLiteral("Assistant");
  QString raw = UIState::rawText(tab);
  raw[0] = raw[0].toUpper();
  return raw;
}

TransientToast TransientToast::make(QString text, std::optional<std::string> activityId,
                                    Date expires) {
  // Showing the same text twice gives two ids, so the second toast passes the guard in
  // setTransientToast and is announced again.
  return TransientToast{QUuid::createUuid().toString(QUuid::WithoutBraces), std::move(text),
                        std::move(activityId), expires};
}

UIState::UIState(std::shared_ptr<QSettings> layout, Date created, QObject* parent)
    : QObject(parent),
      layout_(layout ? std::move(layout) : std::make_shared<QSettings>()),
      calendarAnchor_(created) {
  // Set directly rather than through the setters, which would write the values just read back to
  // the settings. A key not yet stored reads as false.
  sidebarCollapsed_ = layout_->value(QStringLiteral("sidebarCollapsed"), false).toBool();
  mailListCollapsed_ = layout_->value(QStringLiteral("mailListCollapsed"), false).toBool();
}

void UIState::writeLayout(const QString& key, bool value) {
  layout_->setValue(key, value);
}

QDateTime UIState::toDateTime(Date date) {
  // Rounded to the nearest millisecond rather than cut: 1.2346 seconds become 1234.6 and then
  // 1235. Finer parts of a Date are lost, so a trip through QDateTime and back can give a slightly
  // different Date.
  return QDateTime::fromMSecsSinceEpoch(
      static_cast<qint64>(std::llround(toSeconds(date) * 1000.0)));
}

// The caller checks that the time is valid first, as the setters in UIState.h do; an invalid one
// has no moment to convert.
Date UIState::fromDateTime(const QDateTime& time) {
  return dateFromSeconds(static_cast<double>(time.toMSecsSinceEpoch()) / 1000.0);
}

void UIState::editHandoffRequestInstruction(const QString& instruction) {
  // The instruction lives inside the request, so without one there is nowhere to put the text and
  // it is dropped silently.
  if (!handoffRequest_) return;
  handoffRequest_->instruction = instruction;
  Q_EMIT handoffRequestChanged();
}

QStringList UIState::downloadingAttachmentList() const {
  QStringList ids;
  // The set keeps its ids sorted and single, so the list comes out in string order, not in the
  // order the downloads began.
  for (const auto& id : downloadingAttachments_) ids << QString::fromStdString(id);
  return ids;
}

void UIState::insertDownloadingAttachment(const std::string& id) {
  downloadingAttachments_.insert(id);
  Q_EMIT downloadingAttachmentsChanged();
}

void UIState::removeDownloadingAttachment(const std::string& id) {
  downloadingAttachments_.erase(id);
  Q_EMIT downloadingAttachmentsChanged();
}

void UIState::setPlace(Place value) {
  if (value == place_) return;
  place_ = value;
  Q_EMIT placeChanged();
}

void UIState::setPlaceText(const QString& raw) {
  if (const auto value = enumFromText<Place>(raw.toStdString())) setPlace(*value);
}

void UIState::setFirstRunActive(bool value) {
  if (value == firstRunActive_) return;
  firstRunActive_ = value;
  Q_EMIT firstRunActiveChanged();
}

void UIState::setSidebarCollapsed(bool value) {
  // The layout switches are written back on every assignment, equal or not.
  writeLayout(QStringLiteral("sidebarCollapsed"), value);
  if (value == sidebarCollapsed_) return;
  sidebarCollapsed_ = value;
  Q_EMIT sidebarCollapsedChanged();
}

void UIState::setMailListCollapsed(bool value) {
  // The layout switches are written back on every assignment, equal or not.
  writeLayout(QStringLiteral("mailListCollapsed"), value);
  if (value == mailListCollapsed_) return;
  mailListCollapsed_ = value;
  Q_EMIT mailListCollapsedChanged();
}

// No range is checked here; the caller keeps the step within the pages it has.
void UIState::setFirstRunStep(int value) {
  if (value == firstRunStep_) return;
  firstRunStep_ = value;
  Q_EMIT firstRunStepChanged();
}

void UIState::setMailFilter(MailFilter value) {
  if (value == mailFilter_) return;
  mailFilter_ = value;
  Q_EMIT mailFilterChanged();
}

void UIState::setMailFilterText(const QString& raw) {
  if (const auto value = enumFromText<MailFilter>(raw.toStdString())) setMailFilter(*value);
}

void UIState::setAccountScope(const std::optional<std::string>& value) {
  // Two empty optionals are equal, and an empty one differs from every id. Clearing a scope that
  // is already clear therefore stays silent.
  if (value == accountScope_) return;
  accountScope_ = value;
  Q_EMIT accountScopeChanged();
}

void UIState::setSelectedConversationId(const std::optional<std::string>& value) {
  if (value == selectedConversationId_) return;
  selectedConversationId_ = value;
  Q_EMIT selectedConversationIdChanged();
}

void UIState::setConversationOpen(bool value) {
  if (value == conversationOpen_) return;
  conversationOpen_ = value;
  Q_EMIT conversationOpenChanged();
}

void UIState::setComposer(ComposerMode value) {
  if (value == composer_) return;
  composer_ = value;
  Q_EMIT composerChanged();
}

void UIState::setComposerText(const QString& raw) {
  if (const auto value = enumFromText<ComposerMode>(raw.toStdString())) setComposer(*value);
}

void UIState::setReplyText(const QString& value) {
  if (value == replyText_) return;
  replyText_ = value;
  Q_EMIT replyTextChanged();
}

void UIState::setHandoffInstruction(const QString& value) {
  if (value == handoffInstruction_) return;
  handoffInstruction_ = value;
  Q_EMIT handoffInstructionChanged();
}

void UIState::setHandoffClient(AgentClient value) {
  if (value == handoffClient_) return;
  handoffClient_ = value;
  Q_EMIT handoffClientChanged();
}

void UIState::setHandoffClientText(const QString& raw) {
  if (const auto value = enumFromText<AgentClient>(raw.toStdString())) setHandoffClient(*value);
}

void UIState::setEditingDraft(bool value) {
  if (value == editingDraft_) return;
  editingDraft_ = value;
  Q_EMIT editingDraftChanged();
}

void UIState::setDraftText(const QString& value) {
  if (value == draftText_) return;
  draftText_ = value;
  Q_EMIT draftTextChanged();
}

void UIState::setShowEarlier(bool value) {
  if (value == showEarlier_) return;
  showEarlier_ = value;
  Q_EMIT showEarlierChanged();
}

void UIState::setSnoozeOpen(bool value) {
  if (value == snoozeOpen_) return;
  snoozeOpen_ = value;
  Q_EMIT snoozeOpenChanged();
}

void UIState::setSnoozeDatePicker(bool value) {
  if (value == snoozeDatePicker_) return;
  snoozeDatePicker_ = value;
  Q_EMIT snoozeDatePickerChanged();
}

void UIState::setTodaySelection(const std::optional<std::string>& value) {
  if (value == todaySelection_) return;
  todaySelection_ = value;
  Q_EMIT todaySelectionChanged();
}

void UIState::setTodayExpanded(bool value) {
  if (value == todayExpanded_) return;
  todayExpanded_ = value;
  Q_EMIT todayExpandedChanged();
}

void UIState::setCalendarMode(CalendarMode value) {
  if (value == calendarMode_) return;
  calendarMode_ = value;
  Q_EMIT calendarModeChanged();
}

void UIState::setCalendarModeText(const QString& raw) {
  if (const auto value = enumFromText<CalendarMode>(raw.toStdString())) setCalendarMode(*value);
}

void UIState::setCalendarAnchor(Date value) {
  // The exact moments are compared: two times on the same day are different anchors and do notify.
  if (value == calendarAnchor_) return;
  calendarAnchor_ = value;
  Q_EMIT calendarAnchorChanged();
}

void UIState::setSelectedEventId(const std::optional<std::string>& value) {
  if (value == selectedEventId_) return;
  selectedEventId_ = value;
  Q_EMIT selectedEventIdChanged();
}

void UIState::setNewEventStart(const std::optional<Date>& value) {
  if (value == newEventStart_) return;
  newEventStart_ = value;
  Q_EMIT newEventStartChanged();
}

void UIState::setCommandBarOpen(bool value) {
  if (value == commandBarOpen_) return;
  commandBarOpen_ = value;
  Q_EMIT commandBarOpenChanged();
}

void UIState::setCommandText(const QString& value) {
  if (value == commandText_) return;
  commandText_ = value;
  Q_EMIT commandTextChanged();
}

void UIState::setCommandTokens(const QStringList& value) {
  if (value == commandTokens_) return;
  commandTokens_ = value;
  Q_EMIT commandTokensChanged();
}

// Not checked against any list, and changing the command text or tokens does not reset it. Whoever
// changes those has to move the selection too.
void UIState::setCommandSelection(int value) {
  if (value == commandSelection_) return;
  commandSelection_ = value;
  Q_EMIT commandSelectionChanged();
}

void UIState::setHandoffRequest(const std::optional<HandoffRequest>& value) {
  // Compares targets, title and instruction together. A different value replaces the whole
  // request, including what was typed through editHandoffRequestInstruction, and nullopt takes it
  // away.
  if (value == handoffRequest_) return;
  handoffRequest_ = value;
  Q_EMIT handoffRequestChanged();
}

void UIState::setShowNewMessage(bool value) {
  if (value == showNewMessage_) return;
  showNewMessage_ = value;
  Q_EMIT showNewMessageChanged();
}

void UIState::setSettingsTab(SettingsTab value) {
  if (value == settingsTab_) return;
  settingsTab_ = value;
  Q_EMIT settingsTabChanged();
}

void UIState::setSettingsTabText(const QString& raw) {
  if (const auto value = enumFromText<SettingsTab>(raw.toStdString())) setSettingsTab(*value);
}

void UIState::setTransientToast(const std::optional<TransientToast>& value) {
  // Replaces whatever toast is up; there is no queue. The expiry time is stored but not watched
  // here, so taking a toast down needs a call with nullopt.
  if (value == transientToast_) return;
  transientToast_ = value;
  Q_EMIT transientToastChanged();
}

void UIState::setBriefEventId(const std::optional<std::string>& value) {
  if (value == briefEventId_) return;
  briefEventId_ = value;
  Q_EMIT briefEventIdChanged();
}

void UIState::setAssistantSheet(bool value) {
  if (value == assistantSheet_) return;
  assistantSheet_ = value;
  Q_EMIT assistantSheetChanged();
}

void UIState::setDownloadingAttachments(const std::set<std::string>& value) {
  // Replacing the whole set goes through the guard, unlike insertDownloadingAttachment and
  // removeDownloadingAttachment, which emit even when the set stays as it was.
  if (value == downloadingAttachments_) return;
  downloadingAttachments_ = value;
  Q_EMIT downloadingAttachmentsChanged();
}

void UIState::setAskingGoogleClient(bool value) {
  if (value == askingGoogleClient_) return;
  askingGoogleClient_ = value;
  Q_EMIT askingGoogleClientChanged();
}

}  // namespace norl
