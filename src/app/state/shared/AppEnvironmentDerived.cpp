// The lists, counts, sentences and chips the screens show, derived from the loaded records and
// the view state. Nothing here is stored; each value is computed when it is read.

#include <unicode/calendar.h>

#include <algorithm>
#include <memory>

#include "app/state/calendar/CalendarRules.h"
#include "app/state/mail/MailFilterState.h"
#include "app/state/mail/MailRowsModel.h"
#include "app/state/shared/AppEnvironment.h"
#include "app/state/shared/Formatting.h"
#include "app/state/today/TodayRowsModel.h"
#include "core/triage/Triage.h"
#include "core/util/LocalDay.h"

namespace norl {

namespace {

// Makes a fresh ICU calendar in the default locale and time zone on each call. Null means ICU
// reported a failure through its status code, and each caller then falls back on its own empty
// answer: nullopt, zero or an empty list.
std::unique_ptr<icu::Calendar> currentCalendar() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
  if (U_FAILURE(status)) return nullptr;
  return calendar;
}

// Every value other than codex takes the second word, so a client added to the enum would show
// under that name until it gets a branch here.
QString agentWord(AgentClient client) {
  return client == AgentClient::codex ? QStringLiteral("Codex") : QStringLiteral("Claude");
}

// Queued counts as live, so a row's chip already says the agent is working before the run has
// started.
bool isLive(HandoffStatus status) {
  return status == HandoffStatus::queued || status == HandoffStatus::running;
}

}  // namespace

std::optional<int32_t> AppEnvironment::dayOf(Date date) const {
  const auto calendar = currentCalendar();
  if (!calendar) return std::nullopt;
  return julianDay(*calendar, date);
}

// With no account scope set, the whole list is copied unchanged; otherwise the matches keep the
// order they came in.
std::vector<Conversation> AppEnvironment::scoped(const std::vector<Conversation>& list) const {
  const auto& scope = ui_->accountScope();
  if (!scope) return list;
  std::vector<Conversation> out;
  for (const auto& c : list)
    if (c.accountId == *scope) out.push_back(c);
  return out;
}

// Returns positions in conversations(), not records, so they hold only until that list is replaced
// or reordered. The scope and filter tests must stay the same as in count(), or the number beside
// a filter would disagree with the rows under it.
std::vector<size_t> AppEnvironment::mailRowIndexes() const {
  const auto& scope = ui_->accountScope();
  const MailFilter filter = ui_->mailFilter();
  std::vector<size_t> rows;
  for (size_t i = 0; i < conversations().size(); ++i) {
    const auto& c = conversations()[i];
    if (scope && c.accountId != *scope) continue;
    if (filterLists(filter, c.state)) rows.push_back(i);
  }
  // The comparison has to be strictly greater, as std::stable_sort requires; conversations with
  // equal times keep their loaded order.
  const auto newest = [this](size_t a, size_t b) {
    return conversations()[a].lastMessageAt > conversations()[b].lastMessageAt;
  };
  std::stable_sort(rows.begin(), rows.end(), newest);
  // Conversations that came back go below the others. This runs after the sort and is stable, so
  // both groups stay newest first: A at 10:00 (came back), B at 9:00, C at 8:00 (came back) and D
  // at 7:00 end up as B, D, A, C.
  if (filter == MailFilter::needsYou)
    std::stable_partition(rows.begin(), rows.end(),
                          [this](size_t i) { return !conversations()[i].cameBackAt; });
  return rows;
}

std::vector<Conversation> AppEnvironment::mailRows() const {
  std::vector<Conversation> out;
  for (size_t i : mailRowIndexes()) out.push_back(conversations()[i]);
  return out;
}

// Differs from mailRowIndexes with the needsYou filter in two ways: the account scope is ignored,
// and conversations that came back keep their place by time.
std::vector<size_t> AppEnvironment::needsYouIndexes() const {
  std::vector<size_t> rows;
  for (size_t i = 0; i < conversations().size(); ++i)
    if (conversations()[i].state == ConversationState::needsYou) rows.push_back(i);
  std::stable_sort(rows.begin(), rows.end(), [this](size_t a, size_t b) {
    return conversations()[a].lastMessageAt > conversations()[b].lastMessageAt;
  });
  return rows;
}

std::vector<Conversation> AppEnvironment::needsYouConversations() const {
  std::vector<Conversation> out;
  for (size_t i : needsYouIndexes()) out.push_back(conversations()[i]);
  return out;
}

// Merges conversations and items into one list, newest first, by sorting light keys and building
// the rows only once the order is known.
std::vector<TodayRow> AppEnvironment::todayRows() const {
  // Just one of the two pointers is set, and which one tells the kind of row. Both point into
  // lists held by the environment, which must not change while the keys are in use.
  struct Key {
    Date at;
    const Conversation* conversation;
    const TodayItem* item;
  };
  std::vector<Key> keys;
  for (size_t i : needsYouIndexes())
    keys.push_back({conversations()[i].lastMessageAt, &conversations()[i], nullptr});
  for (const auto& item : *todayItems_) keys.push_back({item.createdAt, nullptr, &item});
  // Stable: on equal keys conversations (listed first) stay ahead of items.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const Key& a, const Key& b) { return a.at > b.at; });
  std::vector<TodayRow> rows;
  rows.reserve(keys.size());
  // The two-argument shared_ptr constructor shares ownership of the whole list while pointing at
  // one element. A row therefore copies no record, and it keeps its list alive even after the
  // environment has moved on to a new one.
  for (const Key& k : keys)
    rows.push_back(
        k.conversation
            ? TodayRow{std::shared_ptr<const Conversation>(conversations_, k.conversation)}
            : TodayRow{std::shared_ptr<const TodayItem>(todayItems_, k.item)});
  return rows;
}

// Equals the size of mailRowIndexes for the same filter, without the cost of sorting.
int AppEnvironment::count(MailFilter filter) const {
  const auto& scope = ui_->accountScope();
  return static_cast<int>(
      std::count_if(conversations().begin(), conversations().end(), [&](const Conversation& c) {
        return (!scope || c.accountId == *scope) && filterLists(filter, c.state);
      }));
}

// Keyed by each filter's raw text. Every entry makes its own pass over the loaded conversations
// and respects the account scope.
QVariantMap AppEnvironment::filterCounts() const {
  QVariantMap map;
  for (MailFilter f :
       {MailFilter::needsYou, MailFilter::waiting, MailFilter::fyi, MailFilter::everything})
    map.insert(UIState::rawText(f), count(f));
  return map;
}

// Takes the account from the caller and ignores the scope chosen in the view, so accounts outside
// the scope still get a number.
int AppEnvironment::needsYouCount(std::string_view accountId) const {
  return static_cast<int>(
      std::count_if(conversations().begin(), conversations().end(), [&](const Conversation& c) {
        return c.state == ConversationState::needsYou && c.accountId == accountId;
      }));
}

int AppEnvironment::needsYouTotal() const {
  return static_cast<int>(
      std::count_if(conversations().begin(), conversations().end(),
                    [](const Conversation& c) { return c.state == ConversationState::needsYou; }));
}

// Covers all loaded accounts; count(MailFilter::waiting) is the one that follows the scope.
int AppEnvironment::theirTurnCount() const {
  return static_cast<int>(
      std::count_if(conversations().begin(), conversations().end(),
                    [](const Conversation& c) { return c.state == ConversationState::waiting; }));
}

int AppEnvironment::setAsideToday() const {
  const auto calendar = currentCalendar();
  if (!calendar) return 0;
  // Today's bounds, found once: the count runs over every loaded conversation each time a change
  // is shown, and placing each date on its day through the calendar took most of that time.
  const Date start = startOfDay(present(), *calendar);
  // The end is found by going through the calendar, not by adding 24 hours, because a day on which
  // the clocks change is shorter or longer than that.
  const Date end = startOfDay(addDays(start, 1, *calendar), *calendar);
  return static_cast<int>(
      std::count_if(conversations().begin(), conversations().end(), [&](const Conversation& c) {
        // The range is half open: a message exactly at midnight this morning counts, one exactly
        // at the next midnight does not. It is the latest message's time that is tested, not the
        // moment the conversation became fyi.
        return c.state == ConversationState::fyi && !(c.lastMessageAt < start) &&
               c.lastMessageAt < end;
      }));
}

// Nullopt stands for no sentence at all, which is also the result when no calendar could be made,
// since the count is then zero.
std::optional<QString> AppEnvironment::setAsideLine() const {
  const int n = setAsideToday();
  if (n == 0) return std::nullopt;
  return QStringLiteral("%1 set aside today.").arg(n);
}

std::optional<QString> AppEnvironment::theirTurnLine() const {
  const int n = theirTurnCount();
  if (n == 0) return std::nullopt;
  // One needs its own sentence because the verb and the pronouns change along with the number.
  if (n == 1) return QStringLiteral("1 is their turn and will come back on its own.");
  return QStringLiteral("%1 are their turn and will come back on their own.").arg(n);
}

// The index maps an id to a position, so it has to be rebuilt whenever the list changes. The
// pointer is null for an id that is not loaded and must not be kept past the next change of the
// list.
const Conversation* AppEnvironment::loadedConversation(std::string_view id) const {
  const auto it = conversationIndex_.find(std::string(id));
  return it == conversationIndex_.end() ? nullptr : &conversations()[it->second];
}

// Looks in the loaded list first and then in the store, so a selection outside the loaded
// conversations can still be shown.
std::optional<Conversation> AppEnvironment::selectedConversation() const {
  const auto& id = ui_->selectedConversationId();
  if (!id) return std::nullopt;
  if (const auto* c = loadedConversation(*id)) return *c;
  return store_.get<Conversation>(*id);
}

std::optional<Account> AppEnvironment::account(std::string_view id) const {
  for (const auto& a : allAccounts_)
    if (a.id == id) return a;
  return std::nullopt;
}

std::optional<CalendarInfo> AppEnvironment::calendar(std::string_view id) const {
  for (const auto& c : calendars_)
    if (c.id == id) return c;
  return std::nullopt;
}

// Accounts without an address are skipped, so the set never holds an empty string. Addresses go in
// as stored, with no change of case.
std::set<std::string> AppEnvironment::myEmails() const {
  std::set<std::string> emails;
  for (const auto& a : accounts_)
    if (!a.email.empty()) emails.insert(a.email);
  return emails;
}

// Reads the store on every call. Oldest comes first, the reverse of the conversation lists, and
// messages with equal dates keep the store's order.
std::vector<Message> AppEnvironment::messages(std::string_view conversationId) const {
  auto list = store_.children<Message>(conversationId);
  std::stable_sort(list.begin(), list.end(),
                   [](const Message& a, const Message& b) { return a.date < b.date; });
  return list;
}

namespace {

// A draft that belongs to no conversation matches none; the test for a value must come before it
// is read.
bool belongsTo(const OutboxItem& item, std::string_view conversationId) {
  return item.draft.conversationId && *item.draft.conversationId == conversationId;
}

// Among the waiting items that pass, the latest queued; the first listed among equals.
template <class Pass>
std::optional<OutboxItem> latestWaiting(const std::vector<OutboxItem>& outbox, Pass pass) {
  // Points at the best item so far, so only the winner is copied. With queue times 5, 9 and 9 the
  // second item wins, because the third is not strictly later.
  const OutboxItem* best = nullptr;
  for (const auto& item : outbox)
    if (item.status == OutboxStatus::waiting && pass(item) &&
        (!best || item.queuedAt > best->queuedAt))
      best = &item;
  if (!best) return std::nullopt;
  return *best;
}

// Goes by list order alone and stops at the first match, where latestWaiting compares queue times.
template <class Pass>
std::optional<OutboxItem> firstWith(const std::vector<OutboxItem>& outbox, OutboxStatus status,
                                    Pass pass) {
  for (const auto& item : outbox)
    if (item.status == status && pass(item)) return item;
  return std::nullopt;
}

}  // namespace

// Considers the whole outbox, including drafts tied to no conversation.
std::optional<OutboxItem> AppEnvironment::waitingOutbox() const {
  return latestWaiting(outbox_, [](const OutboxItem&) { return true; });
}

std::optional<OutboxItem> AppEnvironment::waitingOutbox(std::string_view conversationId) const {
  return latestWaiting(outbox_,
                       [&](const OutboxItem& item) { return belongsTo(item, conversationId); });
}

std::optional<OutboxItem> AppEnvironment::heldOutbox(std::string_view conversationId) const {
  return firstWith(outbox_, OutboxStatus::held,
                   [&](const OutboxItem& item) { return belongsTo(item, conversationId); });
}

std::optional<OutboxItem> AppEnvironment::failedOutbox(std::string_view conversationId) const {
  return firstWith(outbox_, OutboxStatus::failed,
                   [&](const OutboxItem& item) { return belongsTo(item, conversationId); });
}

// Only the latest waiting item is a candidate. If A was queued before B and B's conversation is
// open, nothing is returned; A is not offered in its place.
std::optional<OutboxItem> AppEnvironment::toastOutbox() const {
  auto item = waitingOutbox();
  if (!item) return std::nullopt;
  if (ui_->place() == Place::mail && ui_->conversationOpen()) {
    const auto selected = selectedConversation();
    const std::optional<std::string> openId =
        selected ? std::optional<std::string>(selected->id) : std::nullopt;
    // That conversation's own view shows it.
    if (openId == item->draft.conversationId) return std::nullopt;
  }
  return item;
}

std::optional<QString> AppEnvironment::whyIfKnown(const Conversation& conversation) const {
  const auto other = conversation.counterpart(myEmails());
  // Rules are looked up by lowercased address, so the keys of senderRules_ have to be lowercase to
  // be found. Going through QString lowercases by Unicode rules, which a byte-by-byte conversion
  // would not.
  const std::string email =
      other ? QString::fromStdString(other->email).toLower().toStdString() : std::string();
  const auto rule = senderRules_.find(email);
  const auto calendar = currentCalendar();
  if (!calendar) return std::nullopt;
  // A sender without a rule is passed as null, so the reason can still come from the conversation
  // itself.
  const auto why = Triage::why(conversation, rule == senderRules_.end() ? nullptr : &rule->second,
                               present(), *calendar);
  if (!why) return std::nullopt;
  return QString::fromStdString(*why);
}

// Gathers what rowChip needs from the handoffs and the outbox, so that each row costs a few
// lookups and not a scan of both lists. Run it after either list changes and before the rows are
// rebuilt, or the chips show the earlier state.
void AppEnvironment::rebuildChipIndex() {
  auto index = std::make_unique<ChipIndex>();
  for (const auto& h : handoffs_) {
    if (!isLive(h.status)) continue;
    // The client is kept by handoff id only; liveTargets records just that some live handoff
    // covers a conversation, not whose it is.
    index->liveHandoffs.emplace(h.id, h.client);
    for (const auto& t : h.targets)
      if (t.which == HandoffTarget::Case::conversation) index->liveTargets.insert(t.id);
  }
  for (const auto& item : outbox_) {
    // Mail that belongs to no conversation has no row to put a chip on.
    if (!item.draft.conversationId) continue;
    const std::string& id = *item.draft.conversationId;
    // Only waiting and held items are indexed; the other outbox states give a row no chip from
    // here.
    if (item.status == OutboxStatus::waiting)
      index->waitingByAgent.emplace(id, item.author.isAgent());  // the first in order decides
    else if (item.status == OutboxStatus::held)
      index->held.insert(id);
  }
  // The new index replaces the old one only when complete, so an exception on the way leaves the
  // old one in place.
  chipIndex_ = std::move(index);
}

// The first match wins, so the order of the tests is the order of importance: live agent work,
// then outgoing mail, drafts, the return date and last the stored labels. A conversation with both
// a waiting mail and a saved draft shows "Sending" or "Answered", not "Draft ready". Without an
// index there is no chip.
std::optional<RowChip> AppEnvironment::rowChip(const Conversation& c) const {
  if (!chipIndex_) return std::nullopt;
  const ChipIndex& index = *chipIndex_;
  // The id may name a handoff that has ended. It is then missing from the index, and the later
  // tests decide.
  if (c.handoffId) {
    if (const auto it = index.liveHandoffs.find(*c.handoffId); it != index.liveHandoffs.end())
      return RowChip{agentWord(it->second) + QStringLiteral(" working"), Tone::agent};
  }
  // The set of targets does not say which client is at work, so the word comes from the current
  // handoff setting.
  if (index.liveTargets.count(c.id))
    return RowChip{agentWord(settings_.handoff.client) + QStringLiteral(" working"), Tone::agent};
  // The stored flag says whether an agent wrote the first waiting item: true gives "Answered",
  // false gives "Sending".
  if (const auto it = index.waitingByAgent.find(c.id); it != index.waitingByAgent.end())
    return it->second ? RowChip{QStringLiteral("Answered"), Tone::done}
                      : RowChip{QStringLiteral("Sending"), Tone::neutral};
  // The same text is both the chip and the stored action label it is compared with, so rewording
  // it here would stop stored labels from matching.
  const QString held = QStringLiteral("Held for you");
  if (index.held.count(c.id) || (c.actionLabel && *c.actionLabel == held.toStdString()))
    return RowChip{held, Tone::needs};
  if (draftsByConversation_.count(c.id))
    return RowChip{c.cameBackAt ? QStringLiteral("Send the nudge") : QStringLiteral("Draft ready"),
                   Tone::agent};
  // Stands before the action label, so a conversation with a return date shows that date even when
  // it also has a label.
  if (const auto back = Triage::returnDate(c, settings_.returnDays()))
    return RowChip{Labels::backLabel(*back, present()), Tone::neutral};
  // "Held for you" was dealt with above. Of the labels left, "Draft ready" takes the agent tone,
  // matching the chip for a saved draft, and the others ask for attention.
  if (c.actionLabel && !c.actionLabel->empty())
    return RowChip{QString::fromStdString(*c.actionLabel),
                   *c.actionLabel == "Draft ready" ? Tone::agent : Tone::needs};
  if (c.lastFromMe && c.noteBy && c.noteBy->isAgent())
    return RowChip{QStringLiteral("Answered"), Tone::done};
  // A kind label shows only while the conversation is fyi; in any other state it is passed over.
  if (c.state == ConversationState::fyi && c.kindLabel && !c.kindLabel->empty())
    return RowChip{QString::fromStdString(*c.kindLabel), Tone::neutral};
  return std::nullopt;
}

// Every level other than read gets the drafting sentence.
QString AppEnvironment::handoffHint() const {
  return agentWord(settings_.handoff.client) +
         (settings_.handoff.level == AgentLevel::read
              ? QStringLiteral(" only reads. Nothing changes.")
              : QStringLiteral(" only drafts. You read it and send it."));
}

std::vector<AgentRecord> AppEnvironment::connectedAgents() const {
  std::vector<AgentRecord> out;
  for (const auto& a : agents_)
    if (!a.isHandoff) out.push_back(a);
  return out;
}

// Uses the same test as connectedAgents, so the names and the list agree.
QString AppEnvironment::agentNamesLine() const {
  QStringList names;
  for (const auto& a : agents_)
    if (!a.isHandoff) names << QString::fromStdString(a.name);
  return names.isEmpty() ? QStringLiteral("No agent yet") : names.join(QStringLiteral(", "));
}

// Searches all agents, handoff entries included, unlike connectedAgents. Nullopt covers no actor,
// an actor that is not an agent, and an agent no longer in the list.
std::optional<AgentClient> AppEnvironment::agentClient(const std::optional<Actor>& actor) const {
  if (!actor) return std::nullopt;
  const auto* agent = actor->asAgent();
  if (!agent) return std::nullopt;
  for (const auto& a : agents_)
    if (a.id == agent->id) return a.client;
  return std::nullopt;
}

int AppEnvironment::sortedToday(AgentClient client) const {
  const auto calendar = currentCalendar();
  if (!calendar) return 0;
  const auto today = julianDay(*calendar, present());
  const std::string name(assistantName(client));
  int total = 0;
  for (const auto& e : activity_) {
    // The actor's label must equal the assistant's name exactly, so the two texts have to change
    // together.
    if (!e.actor.isRoutine() || e.actor.label() != name) continue;
    // Changes that name a target are left out; only those recorded without one add to the total.
    if (e.activityKind != ActivityKind::change || e.target) continue;
    if (julianDay(*calendar, e.date) != today) continue;
    // An entry with no count, or a count below 2, stands for one: entries with no count, 5 and 0
    // add up to 1 + 5 + 1 = 7.
    total += e.count && *e.count >= 2 ? static_cast<int>(*e.count) : 1;
  }
  return total;
}

// Items without a time are left out, and the rest keep the order of timelineItems_. Days are
// compared as day numbers, with today's worked out once before the loop.
std::vector<TodayItem> AppEnvironment::timelineToday() const {
  const auto calendar = currentCalendar();
  if (!calendar) return {};
  const auto today = julianDay(*calendar, present());
  std::vector<TodayItem> out;
  for (const auto& item : timelineItems_)
    if (item.at && julianDay(*calendar, *item.at) == today) out.push_back(item);
  return out;
}

// Works in a fixed order: build the new rows, look for a neighbour while the model still holds the
// old ones, replace them, then move the selection. The chip index must already be up to date,
// since every row asks rowChip.
void AppEnvironment::rebuildMailRows() {
  const auto emails = myEmails();
  std::vector<MailRowsModel::Row> rows;
  const auto indexes = mailRowIndexes();
  rows.reserve(indexes.size());
  for (size_t i : indexes) {
    const Conversation& c = conversations()[i];
    rows.push_back(MailRowsModel::Row{sharedConversation(i), rowChip(c), c.counterpart(emails),
                                      draftsByConversation_.count(c.id) > 0});
  }
  // The selected conversation leaving the list from elsewhere (done on another device, moved
  // by an agent) hands the selection, and with it the keyboard, to its neighbour as the rows
  // stood: the one below it, else the one above. An open conversation stays open.
  std::optional<std::string> neighbour;
  const auto& selected = ui_->selectedConversationId();
  if (selected && !ui_->conversationOpen()) {
    const auto shown = [&](std::string_view id) {
      return std::any_of(rows.begin(), rows.end(),
                         [&](const MailRowsModel::Row& r) { return r.conversation->id == id; });
    };
    const QString id = QString::fromStdString(*selected);
    // The selection's position in the old rows. It stays -1 when the selection was not listed
    // there either, and the selection is then left alone.
    int at = -1;
    for (int i = 0; i < mailRows_->count() && at < 0; ++i)
      if (mailRows_->idAt(i) == id) at = i;
    // Old rows A, B, C, D with B selected and new rows A, D: C is gone too, so D is chosen. If
    // only A is left, nothing below qualifies and the second loop goes up to A. If no old row is
    // left, the selection does not change.
    if (at >= 0 && !shown(*selected)) {
      for (int i = at + 1; i < mailRows_->count() && !neighbour; ++i)
        if (shown(mailRows_->idAt(i).toStdString())) neighbour = mailRows_->idAt(i).toStdString();
      for (int i = at - 1; i >= 0 && !neighbour; --i)
        if (shown(mailRows_->idAt(i).toStdString())) neighbour = mailRows_->idAt(i).toStdString();
    }
  }
  // Must follow the neighbour search: it discards the old order, and it moves from the rows that
  // the search reads.
  mailRows_->reset(std::move(rows), [this](std::string_view id) { return account(id); });
  // Comes last so that the selection names a row the model already holds.
  if (neighbour) ui_->setSelectedConversationId(neighbour);
}

void AppEnvironment::rebuildTodayRows() {
  const auto emails = myEmails();
  std::vector<TodayRow> today = todayRows();
  std::vector<TodayRowsModel::Row> rows;
  rows.reserve(today.size());
  for (auto& row : today) {
    // The row is moved in first and read through r from then on, because the source is empty after
    // the move. Items keep both optional fields empty, as only conversations have a chip and a
    // counterpart.
    TodayRowsModel::Row r{std::move(row), std::nullopt, std::nullopt};
    if (const auto* c = r.row.conversation()) {
      r.chip = rowChip(*c);
      r.counterpart = c->counterpart(emails);
    }
    rows.push_back(std::move(r));
  }
  todayRows_->reset(std::move(rows), [this](std::string_view id) { return account(id); });
}

// An invalid second date stands for the present, here and in the three label methods that follow.
QString AppEnvironment::timeLabel(const QDateTime& date, const QDateTime& at) const {
  return Labels::timeLabel(UIState::fromDateTime(date),
                           at.isValid() ? UIState::fromDateTime(at) : present());
}
QString AppEnvironment::relative(const QDateTime& date, const QDateTime& at) const {
  return Labels::relative(UIState::fromDateTime(date),
                          at.isValid() ? UIState::fromDateTime(at) : present());
}
QString AppEnvironment::ago(const QDateTime& date, const QDateTime& at) const {
  return Labels::ago(UIState::fromDateTime(date),
                     at.isValid() ? UIState::fromDateTime(at) : present());
}
QString AppEnvironment::backLabel(const QDateTime& date, const QDateTime& at) const {
  return Labels::backLabel(UIState::fromDateTime(date),
                           at.isValid() ? UIState::fromDateTime(at) : present());
}
// Both ends are used as given; an invalid end is not replaced by the present.
QString AppEnvironment::duration(const QDateTime& start, const QDateTime& end) const {
  return Labels::duration(UIState::fromDateTime(start), UIState::fromDateTime(end));
}
QString AppEnvironment::cleanSnippet(const QString& snippet) const {
  return Labels::cleanSnippet(snippet);
}

}  // namespace norl
