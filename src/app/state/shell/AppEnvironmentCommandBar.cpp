// The command bar: what it lists for the typed words and tokens, moving the highlight, performing
// a row; the one Return (send) action of the main window; and the search of older mail on every
// account's server.

#include <algorithm>
#include <memory>

#include "app/state/calendar/CalendarDays.h"
#include "app/state/shared/AppEnvironment.h"
#include "app/state/shared/Composition.h"
#include "core/store/search/UnboundedSearches.h"
#include "core/sync/MailProvider.h"
#include "core/sync/ProviderRegistry.h"
#include "core/triage/SearchQuery.h"
#include "core/util/Log.h"
#include "core/workspace/Workspace.h"

namespace norl {

namespace {

// Conversations listed for an empty query, asked of the search, events asked of the index and
// events listed.
constexpr size_t kEmptyQueryConversations = 5;
constexpr size_t kSearchConversations = 6;
constexpr int64_t kEventIds = 20;
constexpr size_t kEventsListed = 3;

// Without spaces and tabs at both ends; line breaks stay.
std::string trimBlanks(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

void AppEnvironment::setUpActions() {
  commandSearcher_ = std::make_unique<CommandSearcher>(
      [this](const CommandSearcher::Request& request, std::stop_token stop) {
        return searchCommand(request, std::move(stop));
      },
      // The destructor ends the search threads first, so this object is still here; the call is
      // dropped when it goes before the main loop comes to it.
      [this] {
        QMetaObject::invokeMethod(
            this, [this] { collectCommandSearch(); }, Qt::QueuedConnection);
      });
  const auto commandInputs = [this] { commandInputsChanged(); };
  connect(ui_, &UIState::commandTextChanged, this, commandInputs);
  connect(ui_, &UIState::commandTokensChanged, this, commandInputs);
  connect(ui_, &UIState::mailFilterChanged, this, commandInputs);
  connect(this, &AppEnvironment::conversationsChanged, this, commandInputs);
  connect(this, &AppEnvironment::messagesRevisionChanged, this, commandInputs);
  connect(this, &AppEnvironment::eventsRevisionChanged, this, commandInputs);
  // The bar's events and the next meeting depend on the day; derivedChanged follows it.
  connect(this, &AppEnvironment::derivedChanged, this, [this, commandInputs] {
    if (commandCache_.revision && commandCache_.day != dayOf(present())) commandInputs();
  });
  connect(this, &AppEnvironment::eventsRevisionChanged, this, &AppEnvironment::nextEventChanged);
  connect(this, &AppEnvironment::nowChanged, this, &AppEnvironment::nextEventChanged);
  connect(this, &AppEnvironment::settingsChanged, this, &AppEnvironment::routinePauseChanged);
  connect(this, &AppEnvironment::routineStateChanged, this, &AppEnvironment::routinePauseChanged);
}

std::string AppEnvironment::commandQuery() const {
  std::string joined;
  for (const auto& token : ui_->commandTokens()) {
    joined += token.toStdString();
    joined += ' ';
  }
  joined += ui_->commandText().toStdString();
  return trimBlanks(joined);
}

void AppEnvironment::openCommandBar() {
  ui_->setSelectedEventId(std::nullopt);
  ui_->setHandoffRequest(std::nullopt);
  ui_->setCommandBarOpen(true);
  ui_->setCommandSelection(0);
}

void AppEnvironment::commandInputsChanged() {
  ++commandRevision_;
  // A keystroke stops the search of the text before it, whether or not the rows are read again.
  commandSearcher_->cancel();
  Q_EMIT commandRowsChanged();
}

void AppEnvironment::fillCommandCache() const {
  const auto day = dayOf(present());
  if (commandCache_.revision == commandRevision_ && commandCache_.day == day) return;
  std::string query = commandQuery();
  if (query.empty()) {
    commandSearcher_->cancel();
    CommandResults results;
    for (size_t i : needsYouIndexes()) {
      if (results.conversations.size() == kEmptyQueryConversations) break;
      results.conversations.push_back(conversations()[i]);
    }
    setCommandRows(commandRevision_, std::move(query), day, std::move(results));
    return;
  }
  CommandSearcher::Request request{commandRevision_, std::move(query),
                                   ui_->mailFilter() == MailFilter::everything, day,
                                   startOfDay(present())};
  // A screenshot is drawn once, from rows that must be there when it is.
  if (options_.isSnapshot) {
    CommandResults results = searchCommand(request, {});
    setCommandRows(request.revision, std::move(request.query), day, std::move(results));
    return;
  }
  commandSearcher_->request(std::move(request));
}

CommandResults AppEnvironment::searchCommand(const CommandSearcher::Request& request,
                                             std::stop_token stop) const {
  if (options_.onCommandSearch) options_.onCommandSearch(stop);
  std::optional<UnboundedSearches> unbounded;
  if (request.further) unbounded.emplace();
  CommandResults results;
  const SearchQuery parsed = SearchQuery::parse(request.query);
  for (auto& c : parsed.run(store_, kSearchConversations, stop, &results.partial))
    if (!c.archived || request.everything) results.conversations.push_back(std::move(c));

  std::string words;
  for (const auto& from : parsed.from) words += from + " ";
  words = trimBlanks(words + parsed.text);
  if (!words.empty() && !stop.stop_requested()) {
    const std::string& text = parsed.from.empty() ? parsed.text : parsed.from.front();
    for (const auto& id : store_.searchIds(Event::kind, text, kEventIds, stop))
      if (auto event = store_.get<Event>(id); event && event->end >= request.dayStart)
        results.events.push_back(std::move(*event));
    std::stable_sort(results.events.begin(), results.events.end(),
                     [](const Event& a, const Event& b) { return a.start < b.start; });
    if (results.events.size() > kEventsListed) results.events.resize(kEventsListed);
  }
  return results;
}

void AppEnvironment::setCommandRows(uint64_t revision, std::string query,
                                    std::optional<int32_t> day, CommandResults results) const {
  std::vector<CommandItem> items;
  for (const auto& c : results.conversations) items.push_back({c});
  for (const auto& e : results.events) items.push_back({e});
  if (!results.conversations.empty())
    items.push_back({CommandItem::HandOff{static_cast<int>(results.conversations.size())}});
  if (!query.empty()) items.push_back({CommandItem::ServerSearch{}});
  commandCache_ =
      CommandCache{revision, std::move(query), day, std::move(results), std::move(items)};
}

void AppEnvironment::collectCommandSearch() {
  auto found = commandSearcher_->take();
  // An answer to inputs that have changed since is never shown: their own search follows.
  if (!found || found->request.revision != commandRevision_) return;
  CommandSearcher::Request& asked = found->request;
  if (found->error) {
    // Listed as finding nothing, so the failing search is not asked again at once.
    setCommandRows(asked.revision, std::move(asked.query), asked.day, {});
    reportError(found->error);
  } else {
    // Rows cut short by the search's time budget show at once, marked, while the search goes on
    // without it; its answer takes their place.
    if (found->results.partial && !asked.further) {
      CommandSearcher::Request further = asked;
      further.further = true;
      commandSearcher_->request(std::move(further));
    }
    setCommandRows(asked.revision, std::move(asked.query), asked.day, std::move(found->results));
  }
  Q_EMIT commandRowsChanged();
}

void AppEnvironment::waitForCommandRows() {
  fillCommandCache();
  commandSearcher_->wait();
  collectCommandSearch();
}

const CommandResults& AppEnvironment::commandResults() const {
  fillCommandCache();
  return commandCache_.results;
}

const std::vector<CommandItem>& AppEnvironment::commandItems() const {
  fillCommandCache();
  return commandCache_.items;
}

const std::string& AppEnvironment::commandRowsQuery() const {
  fillCommandCache();
  return commandCache_.query;
}

QVariantList AppEnvironment::commandRows() const {
  QVariantList rows;
  for (const auto& item : commandItems()) {
    QVariantMap row{{QStringLiteral("id"), QString::fromStdString(item.id())}};
    if (const auto* c = std::get_if<Conversation>(&item.payload)) {
      row[QStringLiteral("kind")] = QStringLiteral("conversation");
      row[QStringLiteral("conversationId")] = QString::fromStdString(c->id);
      row[QStringLiteral("accountId")] = QString::fromStdString(c->accountId);
      row[QStringLiteral("subject")] = QString::fromStdString(c->subject);
      row[QStringLiteral("snippet")] = QString::fromStdString(c->snippet);
      row[QStringLiteral("state")] = UIState::rawText(c->state);
      row[QStringLiteral("date")] = UIState::toDateTime(c->lastMessageAt);
    } else if (const auto* e = std::get_if<Event>(&item.payload)) {
      row[QStringLiteral("kind")] = QStringLiteral("event");
      row[QStringLiteral("eventId")] = QString::fromStdString(e->id);
      row[QStringLiteral("title")] = QString::fromStdString(e->title);
      row[QStringLiteral("start")] = UIState::toDateTime(e->start);
      row[QStringLiteral("end")] = UIState::toDateTime(e->end);
      row[QStringLiteral("isAllDay")] = e->isAllDay;
      row[QStringLiteral("dayLabel")] = dayLabel(e->start);
    } else if (const auto* h = std::get_if<CommandItem::HandOff>(&item.payload)) {
      row[QStringLiteral("kind")] = QStringLiteral("handOff");
      row[QStringLiteral("count")] = h->count;
    } else {
      row[QStringLiteral("kind")] = QStringLiteral("serverSearch");
    }
    rows.push_back(row);
  }
  return rows;
}

void AppEnvironment::commandMove(int step) {
  const int n = static_cast<int>(commandItems().size());
  if (n == 0) return;
  ui_->setCommandSelection((ui_->commandSelection() + step + n) % n);
  Q_EMIT commandStepped();
}

void AppEnvironment::commandBarActivate() {
  const auto& items = commandItems();
  if (items.empty()) return;
  const int last = static_cast<int>(items.size()) - 1;
  // A copy: performing a row may change what the bar lists.
  const CommandItem item = items[static_cast<size_t>(std::clamp(ui_->commandSelection(), 0, last))];
  perform(item);
}

void AppEnvironment::perform(const CommandItem& item) {
  if (const auto* c = std::get_if<Conversation>(&item.payload)) {
    ui_->setCommandBarOpen(false);
    openConversation(c->id);
  } else if (const auto* e = std::get_if<Event>(&item.payload)) {
    ui_->setCommandBarOpen(false);
    closeOverlays();
    ui_->setPlace(Place::calendar);
    ui_->setCalendarAnchor(e->start);
    ui_->setSelectedEventId(e->id);
  } else if (std::holds_alternative<CommandItem::HandOff>(item.payload)) {
    commandBarHandOff();
  } else {
    serverSearch(QString::fromStdString(commandQuery()));  // the bar stays open
  }
}

void AppEnvironment::performCommand(const QString& rowId) {
  const std::string id = rowId.toStdString();
  for (const auto& item : commandItems())
    if (item.id() == id) {
      const CommandItem copy = item;
      perform(copy);
      return;
    }
}

void AppEnvironment::commandReturn() {
  // What the owner sees in the field is what goes, an input method's composition included.
  commitComposition();
  UIState& ui = *ui_;
  // The sheet is what the owner writes in; a reply behind it waits.
  if (ui.showNewMessage()) {
    Q_EMIT newMessageSendAsked();
    return;
  }
  if (ui.commandBarOpen()) {
    commandBarActivate();
    return;
  }
  if (const auto& request = ui.handoffRequest()) {
    const HandoffRequest copy = *request;
    startHandoff(copy, std::nullopt);
    return;
  }
  if (ui.place() != Place::mail || !ui.conversationOpen()) return;
  const auto conversation = selectedConversation();
  if (!conversation) return;
  switch (ui.composer()) {
    case ComposerMode::reply:
      sendReply(*conversation);
      return;
    case ComposerMode::handoff:
      handOffConversation(*conversation);
      return;
    case ComposerMode::resting:
      if (const auto held = heldOutbox(conversation->id)) {
        try {
          workspace_->release(held->id);
        } catch (const std::exception& error) {
          reportError(error);
        }
      } else if (draftsByConversation_.count(conversation->id)) {
        sendDraft(*conversation);
      }
      return;
  }
}

void AppEnvironment::serverSearch(const QString& query) {
  const std::string words = SearchQuery::parse(query.toStdString()).text;
  if (words.empty()) {
    showPlainToast(QStringLiteral("Type some words to search older mail."));
    return;
  }
  showPlainToast(QStringLiteral("Searching all mail on the server\u2026"));
  // Accounts one after another on one worker; a failing account is only logged.
  runTask(
      [this, accounts = accounts_, words]() -> std::function<void()> {
        size_t total = 0;
        for (const auto& account : accounts) {
          const auto provider = registry_.mail(account);
          if (!provider) continue;
          try {
            total += provider->serverSearch(words, store_).size();
          } catch (const std::exception& error) {
            Log::ui.error("Server search failed for %{public}s: %{public}s", account.id,
                          error.what());
          }
        }
        return [this, total] {
          if (total == 0)
            showPlainToast(QStringLiteral("Nothing older matched."));
          else if (total == 1)
            showPlainToast(QStringLiteral("Found 1 older conversation."));
          else
            showPlainToast(QStringLiteral("Found %1 older conversations.").arg(total));
        };
      },
      TaskKind::server);
}

}  // namespace norl
