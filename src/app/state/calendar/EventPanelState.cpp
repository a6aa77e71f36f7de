/*
 * Turns one calendar event into the map of texts and flags that a panel shows, and carries out the
 * panel's actions on that event. The environment and the event id are the inputs: a change of
 * either reads the event from the store into a copy, and a second step formats that copy with its
 * calendar, account, settings and the present time. The actions work on the same copy and do
 * nothing while there is no environment or no event.
 */
#include "app/state/calendar/EventPanelState.h"

#include <QUrl>

#include "app/state/calendar/CalendarRules.h"
#include "app/state/calendar/EventTexts.h"
#include "app/state/shared/Formatting.h"
#include "app/state/shared/UrlOpener.h"
#include "core/util/Log.h"
#include "core/workspace/Workspace.h"
#include "providers/localcal/LocalCalendarBridge.h"

namespace norl {

namespace {

QString panelText(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace

EventPanelState::EventPanelState(QObject* parent) : QObject(parent) {}

void EventPanelState::setEnv(AppEnvironment* env) {
  if (env == env_) return;
  // Drops every connection from the old environment at once; otherwise its changes would still
  // refresh this panel.
  if (env_) disconnect(env_, nullptr, this, nullptr);
  env_ = env;
  if (env_) {
    connect(env_, &AppEnvironment::eventsRevisionChanged, this, &EventPanelState::reread);
    // These changes alter only what surrounds the event, such as the account name or the start
    // chip, so the copy is formatted again without a store read.
    for (auto signal : {&AppEnvironment::calendarsChanged, &AppEnvironment::accountsChanged,
                        &AppEnvironment::activityChanged, &AppEnvironment::settingsChanged,
                        &AppEnvironment::nowChanged})
      connect(env_, signal, this, &EventPanelState::rebuild);
  }
  Q_EMIT envChanged();
  reread();
}

void EventPanelState::setEventId(const QString& id) {
  if (id == eventId_) return;
  eventId_ = id;
  Q_EMIT eventIdChanged();
  reread();
}

// With no environment or an empty id the copy is dropped, and rebuild then publishes an empty map.
void EventPanelState::reread() {
  if (env_ && !eventId_.isEmpty())
    event_ = env_->store().get<Event>(eventId_.toStdString());
  else
    event_.reset();
  rebuild();
}

void EventPanelState::rebuild() {
  QVariantMap view;
  if (env_ && event_) {
    const Event& e = *event_;
    const auto calendar = systemCalendar();
    const Date present = env_->present();
    const auto info = env_->calendar(e.calendarId);
    QString accountName;
    // The account's label is preferred and the calendar's own name stands in when the account is
    // not found; with no calendar the name stays empty.
    if (info) {
      const auto account = env_->account(info->accountId);
      accountName = account ? panelText(account->label) : panelText(info->name);
    }
    const AgentClient client = env_->settings().handoff.client;
    const auto people = panelPeopleLine(e);
    const auto answer = ownerAnswer(e);
    // peopleIsHold is true only when there is a people line although the event has no guest names.
    view = QVariantMap{
        {QStringLiteral("title"), panelText(e.title)},
        {QStringLiteral("color"), info ? UIState::rawText(info->color) : QStringLiteral("work")},
        {QStringLiteral("hold"), e.isHold},
        {QStringLiteral("timeLine"), panelTimeLine(e, accountName, present, *calendar)},
        {QStringLiteral("peopleLine"), people.value_or(QString())},
        {QStringLiteral("peopleIsHold"), people && guestNames(e).isEmpty()},
        {QStringLiteral("held"), e.pendingApproval()},
        {QStringLiteral("heldDetail"), heldDetail(e)},
        {QStringLiteral("sendLabel"), heldSendLabel(e)},
        {QStringLiteral("hasJoin"), e.joinURL.has_value()},
        {QStringLiteral("offersAnswers"), offersAnswers(e)},
        {QStringLiteral("responseSymbol"), responseSymbol(answer)},
        {QStringLiteral("responseText"), responseText(answer)},
        {QStringLiteral("startsChip"), startsChip(e, present).value_or(QString())},
        {QStringLiteral("client"), UIState::rawText(client)},
        {QStringLiteral("askBrief"),
         QStringLiteral("Ask %1 for a brief").arg(agentShortName(client))},
        {QStringLiteral("calendarLink"), info && info->source == CalendarSource::eventkit},
    };
    if (e.meetingNote) {
      // A missing address gives an empty QUrl, which is invalid, and one without a scheme, such as
      // "notes/a", is relative; noteLink is false for both.
      const QUrl url(e.meetingNote->url ? panelText(*e.meetingNote->url) : QString(),
                     QUrl::StrictMode);
      view.insert(QStringLiteral("hasNote"), true);
      view.insert(QStringLiteral("noteHeader"),
                  QStringLiteral("Last time \u00B7 %1").arg(Fmt::monthDay(e.meetingNote->date)));
      view.insert(QStringLiteral("noteLink"), url.isValid() && !url.scheme().isEmpty());
      view.insert(QStringLiteral("summaryLines"), summaryLines(e.meetingNote->summary));
    } else {
      view.insert(QStringLiteral("hasNote"), false);
    }
    if (e.brief) {
      view.insert(QStringLiteral("brief"), panelText(*e.brief));
      view.insert(QStringLiteral("briefBy"),
                  QStringLiteral("Brief by %1").arg(briefAuthor(e, env_->activity(), client)));
    }
    // Set for every event, while brief and briefBy exist only when there is a brief.
    view.insert(QStringLiteral("hasBrief"), e.brief.has_value());
  }
  // Many refreshes, clock ticks among them, give the same texts; comparing the maps spares the
  // bindings a needless update.
  if (view == view_) return;
  view_ = std::move(view);
  Q_EMIT viewChanged();
}

void EventPanelState::join() {
  if (env_ && event_ && event_->joinURL) env_->urlOpener().openLink(panelText(*event_->joinURL));
}

void EventPanelState::openNote() {
  if (env_ && event_ && event_->meetingNote && event_->meetingNote->url)
    env_->urlOpener().openLink(panelText(*event_->meetingNote->url));
}

// Refused while a send is running. If the workspace throws, the error is reported and the
// selection stays, so the event remains open.
void EventPanelState::discard() {
  if (!env_ || !event_ || sending_) return;
  try {
    env_->workspace().discardEvent(event_->id);
  } catch (const std::exception& error) {
    env_->reportError(error);
    return;
  }
  env_->ui()->setSelectedEventId(std::nullopt);
}

void EventPanelState::send() {
  // A second click while the first send runs must not send the held item twice.
  if (!env_ || !event_ || sending_) return;
  // Set before the call, so that a callback run before approveEvent returns still leaves the flag
  // false.
  sending_ = true;
  Q_EMIT sendingChanged();
  // The callback may outlive this object, so it holds a QPointer and does nothing once the panel
  // is gone.
  env_->approveEvent(*event_, [self = QPointer<EventPanelState>(this)] {
    if (!self) return;
    self->sending_ = false;
    Q_EMIT self->sendingChanged();
  });
}

// Text that names no InviteResponse value is ignored.
void EventPanelState::respond(const QString& answer) {
  const auto response = enumFromText<InviteResponse>(answer.toStdString());
  if (env_ && event_ && response) env_->respond(*event_, *response);
}

void EventPanelState::askBrief() {
  if (env_ && event_)
    env_->handOff(*event_, QStringLiteral("Write a short brief for this meeting."));
}

void EventPanelState::openCalendar() {
  if (!env_ || !event_) return;
  const auto info = env_->calendar(event_->calendarId);
  // The same condition as calendarLink in the view, checked again at the time of the call.
  if (!info || info->source != CalendarSource::eventkit) return;
  // A stored occurrence is named by its series' identifier, a bar and its date.
  const std::string series = event_->providerId.substr(0, event_->providerId.find('|'));
  // The lookup needs the series alone: "S1|D" gives "S1", and an identifier without a bar is used
  // whole, since substr then runs to the end.
  if (const auto file = localcal::LocalCalendarBridge::store().eventFile(series))
    env_->urlOpener().openFile(*file);
  else
    Log::ui.error("No calendar file for the event %{public}s", event_->id);
}

}  // namespace norl
