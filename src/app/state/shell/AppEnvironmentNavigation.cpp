// Moving around the main window: places, the layered Escape, stepping and opening selections,
// opening a conversation from anywhere, moving the calendar. Only opening a conversation starts
// background work (marking it opened), on a worker; nothing waits for it.

#include <unicode/calendar.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>
#include <memory>

#include "app/state/shared/AppEnvironment.h"
#include "app/state/shared/UrlOpener.h"
#include "app/state/today/TodayRowsModel.h"
#include "core/sync/RoutineRunning.h"
#include "core/workspace/Workspace.h"

namespace norl {

namespace {

// The row a step lands on: from the found row by the delta, from none by the direction, clamped
// to the list without wrapping.
size_t stepTarget(std::optional<size_t> current, int delta, size_t count) {
  long long target;
  if (current)
    target = static_cast<long long>(*current) + delta;
  else if (delta >= 1)
    target = delta - 1;
  else
    target = static_cast<long long>(count) + delta;
  return static_cast<size_t>(std::clamp<long long>(target, 0, static_cast<long long>(count) - 1));
}

// The id after the given one, or before it when it is last; none when absent or alone.
template <class Ids>
std::optional<std::string> neighbour(const Ids& ids, const std::string& id) {
  const auto it = std::find(ids.begin(), ids.end(), id);
  if (it == ids.end()) return std::nullopt;
  if (std::next(it) != ids.end()) return *std::next(it);
  if (it != ids.begin()) return *std::prev(it);
  return std::nullopt;
}

}  // namespace

void AppEnvironment::go(Place place) {
  closeOverlays();
  ui_->setPlace(place);
  // The owner has just looked at the mail: the sorting routine may sort at once.
  if (place != Place::calendar && routine_) routine_->ownerLooked();
}

void AppEnvironment::goTo(const QString& place) {
  if (const auto p = enumFromText<Place>(place.toStdString())) go(*p);
}

void AppEnvironment::closeOverlays() {
  ui_->setCommandBarOpen(false);
  ui_->setHandoffRequest(std::nullopt);
  ui_->setSelectedEventId(std::nullopt);
  ui_->setSnoozeOpen(false);
  ui_->setBriefEventId(std::nullopt);
}

void AppEnvironment::escape() {
  UIState& ui = *ui_;
  const bool inMail = ui.place() == Place::mail;
  if (ui.commandBarOpen())
    ui.setCommandBarOpen(false);
  else if (ui.handoffRequest())
    ui.setHandoffRequest(std::nullopt);
  else if (ui.snoozeOpen())
    ui.setSnoozeOpen(false);
  else if (ui.selectedEventId())
    ui.setSelectedEventId(std::nullopt);
  else if (ui.briefEventId())
    ui.setBriefEventId(std::nullopt);
  else if (inMail && ui.editingDraft())
    ui.setEditingDraft(false);
  else if (inMail && ui.composer() != ComposerMode::resting)
    ui.setComposer(ComposerMode::resting);
  else if (inMail && ui.conversationOpen())
    backToList();
}

void AppEnvironment::backToList() {
  ui_->setConversationOpen(false);
  ui_->setComposer(ComposerMode::resting);
  ui_->setEditingDraft(false);
}

bool AppEnvironment::escapeWhileEditing() {
  UIState& ui = *ui_;
  if (ui.commandBarOpen()) {
    ui.setCommandBarOpen(false);
    return true;
  }
  if (ui.handoffRequest()) {
    ui.setHandoffRequest(std::nullopt);
    return true;
  }
  if (ui.place() == Place::mail && ui.composer() != ComposerMode::resting) {
    ui.setComposer(ComposerMode::resting);
    endEditing();
    return true;
  }
  if (ui.editingDraft()) {
    ui.setEditingDraft(false);
    endEditing();
    return true;
  }
  return false;
}

void AppEnvironment::endEditing() {
  // The text field gives up the keyboard: focus goes back to the window's root.
  auto* window = qobject_cast<QQuickWindow*>(QGuiApplication::focusWindow());
  if (window && window->contentItem()) window->contentItem()->forceActiveFocus();
}

void AppEnvironment::moveSelection(int delta) {
  switch (ui_->place()) {
    case Place::calendar:
      shiftCalendar(delta);
      return;
    case Place::mail: {
      const auto rows = mailRowIndexes();
      if (rows.empty()) return;
      std::optional<size_t> current;
      if (const auto& id = ui_->selectedConversationId())
        for (size_t i = 0; i < rows.size(); ++i)
          if (conversations()[rows[i]].id == *id) {
            current = i;
            break;
          }
      const size_t target = stepTarget(current, delta, rows.size());
      // An open conversation stays open, so the neighbour opens.
      select(conversations()[rows[target]].id, ui_->conversationOpen());
      return;
    }
    case Place::today: {
      const auto rows = visibleTodayRows();
      if (rows.empty()) return;
      std::optional<size_t> current;
      if (const auto& id = ui_->todaySelection())
        for (size_t i = 0; i < rows.size(); ++i)
          if (rows[i].id() == *id) {
            current = i;
            break;
          }
      ui_->setTodaySelection(rows[stepTarget(current, delta, rows.size())].id());
      return;
    }
  }
}

void AppEnvironment::stepSelection(int delta) {
  moveSelection(delta);
  if (ui_->place() == Place::mail || ui_->place() == Place::today) Q_EMIT selectionStepped();
}

void AppEnvironment::select(const std::string& conversationId, bool open) {
  UIState& ui = *ui_;
  if (ui.selectedConversationId() != conversationId) {
    ui.setComposer(ComposerMode::resting);
    ui.setReplyText(QString());
    ui.setHandoffInstruction(QString());
    ui.setEditingDraft(false);
    ui.setShowEarlier(false);
    ui.setSnoozeOpen(false);
  }
  // The load counts as running before the pane shows the conversation, so a missing body reads
  // as coming from the first moment.
  const bool load = open && !options_.isSnapshot;
  if (load) countLoad(conversationId, 1, nullptr);
  ui.setSelectedConversationId(conversationId);
  if (!open) return;
  ui.setConversationOpen(true);
  if (load) runLoad(conversationId);
}

AppEnvironment::MessagesLoad AppEnvironment::messagesLoad(const std::string& conversationId) const {
  const auto it = messagesLoads_.find(conversationId);
  return it == messagesLoads_.end() ? MessagesLoad{} : it->second;
}

void AppEnvironment::loadOpened(const std::string& conversationId) {
  if (options_.isSnapshot) return;
  countLoad(conversationId, 1, nullptr);
  runLoad(conversationId);
}

void AppEnvironment::countLoad(const std::string& conversationId, int delta,
                               const std::exception_ptr& failure) {
  MessagesLoad& load = messagesLoads_[conversationId];
  load.running = std::max(0, load.running + delta);
  // An ending tells how the last load went; a start keeps the failure for when it ends.
  if (delta < 0) load.failure = failure ? plainText(failure) : QString();
  if (load.running == 0 && load.failure.isEmpty()) messagesLoads_.erase(conversationId);
  Q_EMIT messagesLoadChanged(QString::fromStdString(conversationId));
}

void AppEnvironment::runLoad(const std::string& conversationId) {
  // Marks it read here and at the server and loads its messages; failures are logged there, and
  // the load's own is kept for the screen.
  Workspace* workspace = workspace_.get();
  runTask(
      [this, workspace, conversationId]() -> std::function<void()> {
        std::exception_ptr failure;
        try {
          failure = workspace->markOpened(conversationId);
        } catch (...) {
          // It never throws; were it to, the line would say downloading for good.
          failure = std::current_exception();
        }
        return [this, conversationId, failure] { countLoad(conversationId, -1, failure); };
      },
      TaskKind::server);
}

void AppEnvironment::selectConversation(const QString& conversationId, bool open) {
  if (!conversationId.isEmpty()) select(conversationId.toStdString(), open);
}

std::vector<TodayRow> AppEnvironment::visibleTodayRows() const {
  auto rows = todayRows();
  if (!ui_->todayExpanded() && rows.size() >= 6) rows.resize(5);
  return rows;
}

int AppEnvironment::visibleTodayCount() const {
  const int all = todayRows_->count();
  return !ui_->todayExpanded() && all >= 6 ? 5 : all;
}

void AppEnvironment::shiftCalendar(int count) {
  const int period = ui_->calendarMode() == CalendarMode::day ? 1 : 7;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
  if (U_SUCCESS(status)) {
    calendar->setTime(toSeconds(ui_->calendarAnchor()) * 1000.0, status);
    calendar->add(UCAL_DATE, count * period, status);
    const UDate moved = calendar->getTime(status);
    if (U_SUCCESS(status)) ui_->setCalendarAnchor(dateFromSeconds(moved / 1000.0));
  }
  ui_->setSelectedEventId(std::nullopt);
}

void AppEnvironment::openSelection() {
  switch (ui_->place()) {
    case Place::today: {
      const auto rows = visibleTodayRows();
      if (rows.empty()) return;
      const auto& selection = ui_->todaySelection();
      const auto it = std::find_if(rows.begin(), rows.end(), [&](const TodayRow& row) {
        return selection && row.id() == *selection;
      });
      open(it == rows.end() ? rows.front() : *it);
      return;
    }
    case Place::mail: {
      if (!ui_->selectedConversationId()) {
        const auto rows = mailRowIndexes();
        ui_->setSelectedConversationId(
            rows.empty() ? std::nullopt : std::optional<std::string>(conversations()[rows[0]].id));
      }
      if (const auto id = ui_->selectedConversationId()) select(*id, true);
      return;
    }
    case Place::calendar:
      return;
  }
}

void AppEnvironment::open(const TodayRow& row) {
  if (const auto* c = row.conversation()) {
    openConversation(c->id);
    return;
  }
  // A link from a source or an agent: the opener lets only web links through.
  if (const auto* item = row.item(); item && item->url)
    urlOpener().openLink(QString::fromStdString(*item->url));
}

void AppEnvironment::openTodayRow(const QString& rowId) {
  for (const auto& r : todayRows_->rows())
    if (QString::fromStdString(r.row.id()) == rowId) {
      open(r.row);
      return;
    }
}

void AppEnvironment::openConversation(const std::string& conversationId) {
  closeOverlays();
  ui_->setPlace(Place::mail);  // directly: the routine is not told, unlike go()
  const Conversation* loaded = loadedConversation(conversationId);
  if (loaded && ui_->mailFilter() != MailFilter::everything) {
    switch (loaded->state) {
      case ConversationState::needsYou:
        ui_->setMailFilter(MailFilter::needsYou);
        break;
      case ConversationState::waiting:
        ui_->setMailFilter(MailFilter::waiting);
        break;
      case ConversationState::fyi:
        ui_->setMailFilter(MailFilter::fyi);
        break;
      case ConversationState::done:
        break;
    }
  }
  if (const auto& scope = ui_->accountScope(); scope && !(loaded && loaded->accountId == *scope))
    ui_->setAccountScope(std::nullopt);
  select(conversationId, true);
}

void AppEnvironment::openConversationById(const QString& conversationId) {
  if (!conversationId.isEmpty()) openConversation(conversationId.toStdString());
}

std::optional<Conversation> AppEnvironment::actionConversation() const {
  switch (ui_->place()) {
    case Place::mail:
      return selectedConversation();
    case Place::today: {
      const auto& selection = ui_->todaySelection();
      if (!selection || selection->rfind("c:", 0) != 0) return std::nullopt;
      if (const auto* c = loadedConversation(selection->substr(2))) return *c;
      return std::nullopt;
    }
    case Place::calendar:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> AppEnvironment::nextTodaySelection(const std::string& rowId) const {
  std::vector<std::string> ids;
  for (const auto& row : visibleTodayRows()) ids.push_back(row.id());
  return neighbour(ids, rowId);
}

std::optional<std::string> AppEnvironment::nextConversation(
    const std::string& conversationId) const {
  std::vector<std::string> ids;
  for (size_t i : mailRowIndexes()) ids.push_back(conversations()[i].id);
  return neighbour(ids, conversationId);
}

}  // namespace norl
