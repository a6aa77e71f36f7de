// Giving work to an agent program (what a hand-off is about, the request the panel shows,
// starting it) and the owner's calendar actions: answering an invitation, creating an event and
// sending an event an agent held back for approval.

#include "app/state/calendar/CalendarDays.h"
#include "app/state/shared/AddressList.h"
#include "app/state/shared/AppEnvironment.h"
#include "app/state/shared/Formatting.h"
#include "app/state/today/TodayRules.h"
#include "core/sync/HandoffRunning.h"
#include "core/util/Id.h"
#include "core/workspace/Workspace.h"

namespace norl {

namespace {

// The shortest event the owner creates.
constexpr double kShortestEventSeconds = 900;

const QString kSeparator = QStringLiteral(" \u00B7 ");

}  // namespace

// Picks the subject from what is in front: an open command bar wins over the place behind it.
// Conversations go to the composer, while events and Today items become a request with an empty
// instruction, which startHandoff() ignores until the owner has typed one.
void AppEnvironment::handOffSelection() {
  UIState& ui = *ui_;
  if (ui.commandBarOpen()) {
    commandBarHandOff();
    return;
  }
  switch (ui.place()) {
    case Place::mail: {
      const auto conversation = selectedConversation();
      if (!conversation) return;
      if (!ui.conversationOpen()) select(conversation->id, true);
      ui.setComposer(ComposerMode::handoff);  // the owner types the instruction there
      return;
    }
    case Place::calendar: {
      const auto& eventId = ui.selectedEventId();
      if (!eventId) return;
      if (const auto event = store_.get<Event>(*eventId)) handOff(*event, QString());
      return;
    }
    case Place::today: {
      if (const auto& selection = ui.todaySelection()) {
        // Only rows on screen count. A selection hidden by the collapsed list matches nothing, and
        // the next event is taken as if nothing were selected.
        for (const auto& row : visibleTodayRows()) {
          if (row.id() != *selection) continue;
          if (const auto* item = row.item()) {
            ui.setHandoffRequest(HandoffRequest{{HandoffTarget::todayItem(item->id)},
                                                QString::fromStdString(item->title) + kSeparator +
                                                    QString::fromStdString(item->detail),
                                                QString()});
          } else {
            // The composer is set after the conversation opens, because select() puts it back to
            // resting when the selected conversation changes.
            openConversation(row.conversation()->id);
            ui.setComposer(ComposerMode::handoff);
          }
          return;
        }
      }
      if (const auto event = nextEvent()) handOff(*event, QString());
      return;
    }
  }
}

void AppEnvironment::commandBarHandOff() {
  // A copy, because commandResults() refers to a cache that is replaced when the bar's inputs
  // change. While a new search runs, the cache still holds the rows of the one before, so the
  // hand-off covers what is listed.
  const std::vector<Conversation> found = commandResults().conversations;
  if (found.empty()) return;  // the bar stays open
  ui_->setCommandBarOpen(false);
  HandoffRequest request;
  for (const auto& c : found) request.targets.push_back(HandoffTarget::conversation(c.id));
  request.title = found.size() == 1 ? QString::fromStdString(found.front().subject)
                                    : QStringLiteral("%1 conversations").arg(found.size());
  ui_->setHandoffRequest(request);
}

// Starts straight from the composer, without setting a request for the panel. A blank instruction
// returns early and leaves the composer as it is.
void AppEnvironment::handOffConversation(const Conversation& conversation) {
  const QString instruction = ui_->handoffInstruction().trimmed();
  if (instruction.isEmpty()) return;
  startHandoff(HandoffRequest{{HandoffTarget::conversation(conversation.id)},
                              QString::fromStdString(conversation.subject),
                              instruction},
               ui_->handoffClient());
  // Started or not, the composer rests again.
  ui_->setHandoffInstruction(QString());
  ui_->setComposer(ComposerMode::resting);
  endEditing();
}

// Only prepares the request: the agent starts later, through startHandoff(). The event's selection
// and brief are cleared first, so callers pass an event of their own, not just an id held in the
// UI state.
void AppEnvironment::handOff(const Event& event, const QString& instruction) {
  ui_->setSelectedEventId(std::nullopt);
  ui_->setBriefEventId(std::nullopt);
  ui_->setHandoffRequest(HandoffRequest{{HandoffTarget::event(event.id)},
                                        QString::fromStdString(event.title) + kSeparator +
                                            dayLabel(event.start) + u' ' + Fmt::time(event.start),
                                        instruction});
}

void AppEnvironment::handOffEvent(const QString& eventId, const QString& instruction) {
  if (const auto event = store_.get<Event>(eventId.toStdString())) handOff(*event, instruction);
}

// Every hand-off ends up here, from the composer or from the panel. Without a client, the one
// chosen in the UI state is used. When no runner is set or the start throws, the pending request
// stays, so the owner can try again without retyping.
void AppEnvironment::startHandoff(const HandoffRequest& request,
                                  std::optional<AgentClient> client) {
  const QString instruction = request.instruction.trimmed();
  if (instruction.isEmpty()) return;
  if (!handoffRunner_) {
    showPlainToast(QStringLiteral("No agent is set up to take this."));
    return;
  }
  const AgentClient chosen = client.value_or(ui_->handoffClient());
  try {
    // Only stores the hand-off and queues its run: quick enough for the main thread.
    handoffRunner_->start(instruction.toStdString(), request.targets, chosen);
  } catch (const std::exception& error) {
    reportError(error);
    return;
  }
  // The request is still read below this line, so it must not refer to the optional in the UI
  // state that is cleared here. Callers therefore pass a copy or a temporary.
  ui_->setHandoffRequest(std::nullopt);
  // One conversation gets no toast; a single event or Today item does, and so do three
  // conversations together.
  const bool oneConversation = request.targets.size() == 1 &&
                               request.targets.front().which == HandoffTarget::Case::conversation;
  if (!oneConversation)
    showPlainToast(QStringLiteral("%1 is on it. The result shows in Activity.")
                       .arg(chosen == AgentClient::codex ? QStringLiteral("Codex")
                                                         : QStringLiteral("Claude")));
}

void AppEnvironment::startHandoffRequest(const QString& client) {
  const auto& request = ui_->handoffRequest();
  if (!request) return;
  const HandoffRequest copy = *request;
  // An empty text and one that names no known client both end as no client, and startHandoff()
  // then falls back to the UI state's choice.
  startHandoff(copy, client.isEmpty() ? std::nullopt : agentClientFromText(client.toStdString()));
}

// Looks only from now to the coming midnight: at 22:00 the window is the two hours left of today.
std::optional<Event> AppEnvironment::nextEvent() const {
  const Date t = present();
  return TodayRules::nextEvent(workspace_->events(t, addDays(startOfDay(t), 1)), t);
}

// An empty map means there is no next event. A missing join link becomes an empty string, and of
// the brief only its presence is passed on.
QVariantMap AppEnvironment::nextEventMap() const {
  const auto event = nextEvent();
  if (!event) return {};
  return {{QStringLiteral("id"), QString::fromStdString(event->id)},
          {QStringLiteral("calendarId"), QString::fromStdString(event->calendarId)},
          {QStringLiteral("title"), QString::fromStdString(event->title)},
          {QStringLiteral("start"), UIState::toDateTime(event->start)},
          {QStringLiteral("end"), UIState::toDateTime(event->end)},
          {QStringLiteral("joinURL"), QString::fromStdString(event->joinURL.value_or(""))},
          {QStringLiteral("hasBrief"), event->brief.has_value()}};
}

QString AppEnvironment::dayLabel(Date date) const {
  return TodayRules::dayLabel(date, present());
}

QString AppEnvironment::dayLabel(const QDateTime& date) const {
  return date.isValid() ? dayLabel(UIState::fromDateTime(date)) : QString();
}

void AppEnvironment::respond(const Event& event, InviteResponse response) {
  Workspace* workspace = workspace_.get();
  // The id is copied into the task, which may run after the caller's event is gone.
  runTask(
      [workspace, eventId = event.id, response]() -> std::function<void()> {
        workspace->respond(eventId, response, Actor::user());
        return {};
      },
      TaskKind::server);
}

void AppEnvironment::respondToEvent(const QString& eventId, const QString& response) {
  const auto answer = enumFromText<InviteResponse>(response.toStdString());
  if (!answer || eventId.isEmpty()) return;
  // respond() reads nothing but the id, so the event need not be loaded from the store.
  Event event;
  event.id = eventId.toStdString();
  respond(event, *answer);
}

// Invalid dates create nothing. The owner's address comes from the account behind the calendar;
// when none is found, the guests are saved without the owner among them.
void AppEnvironment::createEvent(const QString& title, const QDateTime& start, const QDateTime& end,
                                 const QString& calendarId, const QString& guests) {
  if (!start.isValid() || !end.isValid()) return;
  std::optional<std::string> ownerEmail;
  const auto calendarInfo = calendar(calendarId.toStdString());
  if (const auto owner = account(calendarInfo ? calendarInfo->accountId : std::string()))
    ownerEmail = QString::fromStdString(owner->email).toLower().toStdString();

  std::vector<Attendee> attendees;
  for (const auto& address : typedAddresses(guests))
    attendees.push_back(Attendee{Person("", address), InviteResponse::needsAction, false});
  // The owner is listed first, as already accepted, but only when there are guests; an event
  // without guests keeps an empty attendee list.
  if (!attendees.empty() && ownerEmail)
    attendees.insert(attendees.begin(),
                     Attendee{Person("", *ownerEmail), InviteResponse::accepted, true});

  const Date from = UIState::fromDateTime(start);
  Date to = UIState::fromDateTime(end);
  // An end that is too early, or even before the start, is moved to 15 minutes after it: 10:00 to
  // 10:05 becomes 10:00 to 10:15, and so does 10:00 to 09:00.
  if (const Date shortest = addSeconds(from, kShortestEventSeconds); shortest >= to) to = shortest;
  const Event event(newId(), calendarId.toStdString(), "",
                    title.isEmpty() ? std::string("New event") : title.toStdString(), from, to,
                    false, std::move(attendees), std::nullopt, false);
  Workspace* workspace = workspace_.get();
  runTask(
      [workspace, event]() -> std::function<void()> {
        workspace->saveEvent(event, Actor::user());
        return {};
      },
      TaskKind::server);
}

// Calls ended, when given, on success and on failure alike, so a caller can rely on it to finish
// its waiting state. The selected event is cleared only on success; after a failure it stays
// selected and the error is reported.
void AppEnvironment::approveEvent(const Event& event, std::function<void()> ended) {
  Workspace* workspace = workspace_.get();
  runTask(
      [this, workspace, eventId = event.id, ended]() -> std::function<void()> {
        try {
          workspace->approveEvent(eventId);
        } catch (...) {
          // The exception is captured inside the catch block, because the returned function runs
          // later, when there is no current exception any more.
          return [this, ended, error = std::current_exception()] {
            if (ended) ended();
            reportError(error);
          };
        }
        return [this, ended] {
          if (ended) ended();
          ui_->setSelectedEventId(std::nullopt);
        };
      },
      TaskKind::server);
}

void AppEnvironment::approveEventById(const QString& eventId) {
  if (eventId.isEmpty()) return;
  // As in respondToEvent(), an event with only its id is enough, since approveEvent() uses nothing
  // else of it.
  Event event;
  event.id = eventId.toStdString();
  approveEvent(event);
}

}  // namespace norl
