/*
 * Feeds the Today screen: the getters read the environment's present state, let TodayRules decide,
 * and pack the result into strings and maps for QML. Two signals tell bindings to read again,
 * rowsChanged for the card's rows and dayChanged for what follows the clock. During a reload, or
 * while the screen is out of sight, a change mostly just raises a waiting flag, which the end of
 * the reload or setLive turns into one announcement. Row actions put the row into the shared
 * selection first, because the environment's commands act on that selection. Meetings come through
 * events(), whose cache setEnv must drop.
 */
#include "app/state/today/TodayState.h"

#include <utility>

#include "app/state/shared/AppContext.h"
#include "app/state/shared/Formatting.h"
#include "app/state/shared/QtStrings.h"
#include "app/state/shared/UrlOpener.h"
#include "app/state/today/TodayRowsModel.h"
#include "core/workspace/Workspace.h"

namespace norl {

TodayState::TodayState(QObject* parent)
    : QObject(parent), shownRows_(new KeyedRowsModel({"rowId", "fields"}, "rowId", this)) {
  // Whoever emits rowsChanged refreshes the keyed model too, so a new cause of change needs no
  // more than the signal. Being connected first, this slot runs before QML's own bindings to the
  // signal, which then find shownRows up to date.
  connect(this, &TodayState::rowsChanged, this,
          [this] { shownRows_->setMaps(rows(), QStringLiteral("id")); });
}

// Moves the connections from the old environment to the new one, drops what was remembered of the
// old, then announces everything once, even when not live.
void TodayState::setEnv(AppEnvironment* env) {
  if (env_ == env) return;
  // The pointer is a QPointer, so it is null here if the old environment has been destroyed. The
  // interface state and the rows model are senders of their own and need their own disconnect.
  if (env_) {
    disconnect(env_, nullptr, this, nullptr);
    disconnect(env_->ui(), nullptr, this, nullptr);
    disconnect(env_->todayRowsModel(), nullptr, this, nullptr);
  }
  env_ = env;
  // The key is just a day and a revision number, and two environments can have the same pair;
  // without the reset the new one could be shown the old one's meetings.
  cacheKey_.reset();
  rowsWaiting_ = dayWaiting_ = false;
  if (env) {
    // The rows are read from the Today rows model, which a reload rebuilds only after it has
    // announced the records it read: the rows follow the rebuild itself, never the records'
    // signals (read at those, the card kept the rows of before the reload).
    // A reload announces each kind it read; the rows and the day are announced once, after
    // the last (elsewhere at once).
    const auto rowsMoved = [this] {
      if (env_->isApplying() || !live_)
        rowsWaiting_ = true;
      else
        Q_EMIT rowsChanged();
    };
    const auto dayMoved = [this] {
      if (env_->isApplying() || !live_)
        dayWaiting_ = true;
      else
        Q_EMIT dayChanged();
    };
    connect(env->todayRowsModel(), &QAbstractItemModel::modelReset, this, rowsMoved);
    connect(env, &AppEnvironment::chipsChanged, this, rowsMoved);
    // The fold goes straight to rowsChanged and is not held back, so a press on it shows at once.
    connect(env->ui(), &UIState::todayExpandedChanged, this, &TodayState::rowsChanged);
    // The list must hold signals of one and the same type, since auto deduces a single element
    // type for it; a signal with other arguments needs its own connect.
    for (auto signal : {&AppEnvironment::nowChanged, &AppEnvironment::eventsRevisionChanged,
                        &AppEnvironment::todayChanged, &AppEnvironment::conversationsChanged,
                        &AppEnvironment::calendarsChanged, &AppEnvironment::accountsChanged,
                        &AppEnvironment::settingsChanged, &AppEnvironment::routineStateChanged,
                        &AppEnvironment::activityChanged, &AppEnvironment::draftsChanged,
                        &AppEnvironment::derivedChanged})
      connect(env, signal, this, dayMoved);
    connect(env, &AppEnvironment::applied, this, [this] {
      // While hidden the flags stay up, and setLive announces them later.
      if (!live_) return;
      // The flag is cleared before the signal goes out, so a change caused by a slot can raise it
      // again without being lost.
      if (std::exchange(rowsWaiting_, false)) Q_EMIT rowsChanged();
      if (std::exchange(dayWaiting_, false)) Q_EMIT dayChanged();
    });
  }
  Q_EMIT envChanged();
  Q_EMIT rowsChanged();
  Q_EMIT dayChanged();
}

void TodayState::setLive(bool live) {
  if (live_ == live) return;
  live_ = live;
  Q_EMIT liveChanged();
  // If the screen comes back in the middle of a reload, the flags are left for the applied
  // handler, which runs once the new records are in place.
  if (!live_ || (env_ && env_->isApplying())) return;
  if (std::exchange(rowsWaiting_, false)) Q_EMIT rowsChanged();
  if (std::exchange(dayWaiting_, false)) Q_EMIT dayChanged();
}

// Returns a reference to the cache: it is refilled by the first call after midnight or after a new
// events revision, so callers should not keep the reference.
const std::vector<Event>& TodayState::events() const {
  if (!env_) {
    cache_.clear();
    return cache_;
  }
  const Date day = startOfDay(env_->present());
  const std::pair<Date, int> key{day, env_->eventsRevision()};
  if (cacheKey_ != key) {
    // With a present of March 3, 10:00 this asks for March 3, 00:00 to March 5, 00:00. The key is
    // stored after the read, so a read that throws is tried again at the next call.
    cache_ = env_->workspace().events(day, addDays(day, 2));
    cacheKey_ = key;
  }
  return cache_;
}

// Counts the rows behind the fold as well; foldText, dateLine and the agent line rely on the full
// number.
int TodayState::rowCount() const {
  return env_ ? env_->todayRowsModel()->count() : 0;
}

QVariantList TodayState::rows() const {
  QVariantList out;
  if (!env_) return out;
  const auto& all = env_->todayRowsModel()->rows();
  size_t shown = all.size();
  // Folding starts at six rows: five rows show in full, eight show five and leave three to the
  // fold. The 5 here and the one in foldText must stay the same.
  if (!env_->ui()->todayExpanded() && all.size() >= 6) shown = 5;
  for (size_t i = 0; i < shown; ++i) {
    const auto& r = all[i];
    QVariantMap row{{"id", qs(r.row.id())}, {"date", UIState::toDateTime(r.row.orderKey())}};
    std::optional<RowChip> chip;
    if (const auto* c = r.row.conversation()) {
      row["kind"] = QStringLiteral("conversation");
      row["source"] = QStringLiteral("mail");
      // A conversation without a counterpart, such as one with nobody else in it, is titled by its
      // subject.
      row["title"] = r.counterpart ? qsShown(r.counterpart->displayName()) : qsShown(c->subject);
      row["detail"] = qsShown(c->subject);
      // The known reason comes first; without one the cleaned snippet stands in, so hasWhy is true
      // for conversations either way.
      row["why"] = env_->whyIfKnown(*c).value_or(Labels::cleanSnippet(qs(c->snippet)));
      row["hasWhy"] = true;
      chip = r.chip;
    } else if (const auto* item = r.row.item()) {
      row["kind"] = QStringLiteral("item");
      row["source"] = qs(enumText(item->source));
      row["title"] = qs(item->title);
      row["detail"] = qs(item->detail);
      row["why"] = QString();
      row["hasWhy"] = false;
      chip = TodayRules::itemChip(*item);
    }
    // Both keys are set even without a chip, so QML reads empty strings and not undefined.
    row["chipText"] = chip ? chip->text : QString();
    row["chipTone"] = chip ? qs(toneText(chip->tone)) : QString();
    out.push_back(row);
  }
  return out;
}

// Makes sense for more than five rows only: with eight rows the folded text is "Show 3 more".
QString TodayState::foldText() const {
  if (!env_) return {};
  if (env_->ui()->todayExpanded()) return QStringLiteral("Show less");
  return QStringLiteral("Show %1 more").arg(rowCount() - 5);
}

QString TodayState::greeting() const {
  return env_ ? TodayRules::greeting(env_->present()) : QString();
}

QString TodayState::dateLine() const {
  if (!env_) return {};
  return TodayRules::dateLine(env_->present(), rowCount(),
                              TodayRules::meetingsAhead(events(), env_->present()));
}

// Needs an environment; the callers have checked for one. An event whose calendar is unknown has
// no account either, and the rules then get two empty values.
QString TodayState::ownerOf(const Event& event) const {
  const auto calendar = env_->calendar(event.calendarId);
  return TodayRules::owner(calendar, calendar ? env_->account(calendar->accountId) : std::nullopt);
}

std::optional<Event> TodayState::nextMeeting() const {
  if (!env_) return std::nullopt;
  return TodayRules::nextEvent(events(), env_->present());
}

QVariantMap TodayState::nextEvent() const {
  const auto event = nextMeeting();
  // A meeting is found only with an environment, so this check also covers the uses of env_ below.
  if (!event) return {};
  const auto calendar = env_->calendar(event->calendarId);
  return {{"id", qs(event->id)},
          {"title", qs(event->title)},
          {"startText", Fmt::time2(event->start)},
          {"howSoon", TodayRules::howSoon(event->start, env_->present())},
          {"color", qs(enumText(calendar ? calendar->color : AccountColor::work))},
          {"hasBrief", event->brief.has_value()},
          {"secondLine",
           event->brief ? qs(*event->brief) : TodayRules::peopleLine(*event, ownerOf(*event))},
          {"hasJoin", event->joinURL.has_value()}};
}

// The "e:" prefix keeps a meeting's key apart from that of a timed item with the same id, which
// gets "t:". An unknown calendar falls back to the work colour.
QVariantMap TodayState::eventRow(const Event& event, bool past) const {
  const auto calendar = env_->calendar(event.calendarId);
  return {{"key", QStringLiteral("e:") + qs(event.id)},
          {"kind", QStringLiteral("event")},
          {"id", qs(event.id)},
          {"time", Fmt::time(event.start)},
          {"title", qs(event.title)},
          {"subtitle", TodayRules::agendaSubtitle(event, calendar, ownerOf(event))},
          {"color", qs(enumText(calendar ? calendar->color : AccountColor::work))},
          {"hold", event.isHold},
          {"past", past}};
}

QVariantMap TodayState::itemRow(const TodayItem& item, bool past) const {
  return {{"key", QStringLiteral("t:") + qs(item.id)},
          {"kind", QStringLiteral("item")},
          {"id", qs(item.id)},
          {"time", item.at ? Fmt::time(*item.at) : QString()},
          {"title", qs(item.title)},
          {"subtitle", item.detail.empty()
                           ? QStringLiteral("From your mail")
                           : isolated(qs(item.detail)) + QStringLiteral(" \u00B7 From your mail")},
          {"past", past}};
}

QVariantMap TodayState::agenda() const {
  if (!env_) return {};
  const Date present = env_->present();
  const Date day = startOfDay(present);
  const Date tomorrow = addDays(day, 1);
  std::vector<Event> today;
  // The cache also holds tomorrow, so today's part is cut out by overlap. A meeting from 23:30
  // yesterday to 00:30 today counts; one that ended at 00:00 sharp does not.
  for (const auto& e : events())
    if (e.end > day && e.start < tomorrow) today.push_back(e);
  const AgendaDay split = TodayRules::agenda(today, env_->timelineToday(), present);
  QVariantList over, ahead;
  for (const auto& e : split.overMeetings) over.push_back(eventRow(e, true));
  for (const auto& item : split.overItems) over.push_back(itemRow(item, true));
  for (const auto& row : split.ahead) {
    if (const auto* e = std::get_if<Event>(&row.entry))
      ahead.push_back(eventRow(*e, false));
    else
      ahead.push_back(itemRow(std::get<TodayItem>(row.entry), false));
  }
  return {{"hasRows", split.hasRows},
          {"over", over},
          {"ahead", ahead},
          {"nowText", Fmt::time(present)}};
}

QString TodayState::allClearSentence() const {
  if (!env_) return {};
  const auto meetings = TodayRules::allClearMeetings(events(), env_->present());
  return TodayRules::allClearSentence(
      meetings.empty() ? std::nullopt : std::optional<Event>(meetings.front()), env_->present());
}

QVariantList TodayState::allClearMeetings() const {
  QVariantList out;
  if (!env_) return out;
  for (const auto& e : TodayRules::allClearMeetings(events(), env_->present()))
    out.push_back(eventRow(e, false));
  return out;
}

// Gathers what the rule reads from the environment. It is worked out afresh on each call, so the
// text, the button and the action are decided by the same rule.
std::optional<AgentLineText> TodayState::agentLine() const {
  if (!env_) return std::nullopt;
  AgentLineInput in;
  in.routine = env_->settings().routineSettings();
  in.state = env_->routineState();
  in.isSnapshot = env_->isSnapshot();
  in.routineInstalled = env_->routine() != nullptr;
  in.todayRowsEmpty = rowCount() == 0;
  in.setAsideToday = env_->setAsideToday();
  in.setAsideLine = env_->setAsideLine();
  in.theirTurnLine = env_->theirTurnLine();
  // The two pointers lead into the environment's own containers and are used just for the call to
  // the rule below; the input must not be kept.
  in.activity = &env_->activity();
  in.drafts = &env_->draftsByConversation();
  in.present = env_->present();
  if (const auto pause = env_->routinePauseLine()) {
    // A pause without a button keeps none, so its sentence shows alone.
    AgentLineAction action = AgentLineAction::none;
    if (pause->button) switch (pause->button->kind) {
        case RoutineButton::Kind::getApp:
          action = AgentLineAction::getApp;
          break;
        case RoutineButton::Kind::signIn:
          action = AgentLineAction::signIn;
          break;
        case RoutineButton::Kind::tryAgain:
          action = AgentLineAction::tryAgain;
          break;
      }
    in.pauseLine = AgentLineText{pause->sentence, action};
  }
  return TodayRules::agentLine(in);
}

QString TodayState::agentLineText() const {
  const auto line = agentLine();
  return line ? line->text : QString();
}

// Both "look" actions carry the same word; runAgentLineAction tells them apart and picks the mail
// filter.
QString TodayState::agentLineButton() const {
  const auto line = agentLine();
  if (!line) return {};
  switch (line->action) {
    case AgentLineAction::lookFyi:
    case AgentLineAction::lookWaiting:
      return QStringLiteral("Look");
    case AgentLineAction::getApp:
      return QStringLiteral("Get the app");
    case AgentLineAction::signIn:
      return QStringLiteral("Sign in");
    case AgentLineAction::tryAgain:
      return QStringLiteral("Try again");
    case AgentLineAction::turnOn:
      return QStringLiteral("Turn on");
    case AgentLineAction::review:
      return QStringLiteral("Review");
    case AgentLineAction::none:
      break;
  }
  return {};
}

QString TodayState::handoffMenuText() const {
  const bool codex = env_ && env_->settings().handoff.client == AgentClient::codex;
  return codex ? QStringLiteral("Hand to Codex") : QStringLiteral("Hand to Claude");
}

QString TodayState::rowTime(const QDateTime& date, const QDateTime& present) const {
  if (!date.isValid()) return {};
  // The present passed by QML wins, then the environment's clock, then a default date when neither
  // exists.
  const Date now =
      present.isValid() ? UIState::fromDateTime(present) : (env_ ? env_->present() : Date{});
  return TodayRules::rowTime(UIState::fromDateTime(date), now);
}

// The caller has to read wasSelected before calling, because the row is selected here before the
// flag is looked at. Conversation ids start with "c:" and open on the first click.
void TodayState::clickRow(const QString& rowId, bool wasSelected) {
  if (!env_) return;
  env_->ui()->setTodaySelectionText(rowId);
  if (rowId.startsWith(QStringLiteral("c:")) || wasSelected) env_->openTodayRow(rowId);
}

void TodayState::openRow(const QString& rowId) {
  if (env_) env_->openTodayRow(rowId);
}

// The hand-off takes no row and works on the selection, so the row has to be selected first;
// doneRow and notMineRow follow the same order.
void TodayState::handOffRow(const QString& rowId) {
  if (!env_) return;
  env_->ui()->setTodaySelectionText(rowId);
  env_->handOffSelection();
}

void TodayState::doneRow(const QString& rowId) {
  if (!env_) return;
  env_->ui()->setTodaySelectionText(rowId);
  env_->done();
}

void TodayState::notMineRow(const QString& rowId) {
  if (!env_) return;
  env_->ui()->setTodaySelectionText(rowId);
  env_->notMine();
}

void TodayState::toggleExpanded() {
  if (!env_) return;
  env_->ui()->setTodayExpanded(!env_->ui()->todayExpanded());
}

void TodayState::brief() {
  const auto event = nextMeeting();
  if (!event) return;
  // A brief or a note that exists is shown; otherwise the meeting is handed to the agent with a
  // request to write one.
  if (event->brief || event->meetingNote) {
    env_->ui()->setBriefEventId(event->id);
    return;
  }
  env_->handOff(*event, QStringLiteral("Write a short brief for this meeting."));
}

void TodayState::join() {
  const auto event = nextMeeting();
  if (event && event->joinURL) env_->urlOpener().openLink(qs(*event->joinURL));
}

void TodayState::clearSelection() {
  if (env_) env_->ui()->setTodaySelection(std::nullopt);
}

// Looks among the meetings of today and tomorrow only; another id does nothing.
void TodayState::openEvent(const QString& eventId) {
  if (!env_) return;
  for (const auto& e : events())
    if (qs(e.id) == eventId) {
      env_->go(Place::calendar);
      env_->ui()->setCalendarAnchor(e.start);
      env_->ui()->setSelectedEventId(e.id);
      return;
    }
}

void TodayState::openTimelineItem(const QString& itemId) {
  if (!env_) return;
  for (const auto& item : env_->timelineToday())
    if (qs(item.id) == itemId) {
      // An item without a conversation has nothing to open, so the click ends here.
      if (item.conversationId) env_->openConversation(*item.conversationId);
      return;
    }
}

void TodayState::runAgentLineAction() {
  // The action is decided again at the press and not taken from QML, so it follows the state of
  // that moment.
  const auto line = agentLine();
  if (!line) return;
  UIState& ui = *env_->ui();
  switch (line->action) {
    case AgentLineAction::lookFyi:
    case AgentLineAction::lookWaiting:
      env_->go(Place::mail);
      env_->backToList();
      ui.setMailFilter(line->action == AgentLineAction::lookFyi ? MailFilter::fyi
                                                                : MailFilter::waiting);
      return;
    case AgentLineAction::turnOn:
      ui.setAssistantSheet(true);
      return;
    case AgentLineAction::review:
      ui.setSettingsTab(SettingsTab::activity);
      AppContext::shared().openSettings();
      return;
    case AgentLineAction::getApp:
    case AgentLineAction::signIn:
    case AgentLineAction::tryAgain:
      // The three pause actions differ in their word but share this one call, which is not told
      // which of them was shown.
      env_->performRoutineButton();
      return;
    case AgentLineAction::none:
      return;
  }
}

void TodayState::newMessage() {
  if (!env_) return;
  env_->closeOverlays();
  env_->ui()->setShowNewMessage(true);
}

}  // namespace norl
