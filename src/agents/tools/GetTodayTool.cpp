/*
 * Gathers the owner's day into one answer: the next event, conversations waiting for them, open
 * Today items, the rest of the day's events, the number of held messages and the instructions
 * text. One reading of the clock serves the event range, the next event and the snooze check, so
 * these agree with each other. The lists built here stop at 50 rows.
 */
#include "agents/tools/GetTodayTool.h"

#include <unicode/calendar.h>

#include "agents/tools/ToolHelpers.h"
#include "agents/tools/ToolRows.h"
#include "core/store/InstructionsFile.h"
#include "core/store/NorlStore.h"
#include "core/workspace/Workspace.h"

namespace norl::tools {

namespace {

constexpr size_t kMostRows = 50;
// Conversations read per page while looking for visible ones (snoozed ones are skipped): as many
// as are shown, so a store without snoozed ones reads one page.
constexpr int64_t kPage = kMostRows;

// The newest visible Your turn conversations, read by state from the store's index so a large
// store is never decoded whole.
std::vector<Conversation> yourTurn(const NorlStore& store, Date now) {
  // The offset counts conversations read, not kept. If 3 of the first 50 are snoozed, 47 are kept
  // and the next page starts at 50; the search ends at 50 kept or at a page with fewer than 50
  // rows, which is the last.
  std::vector<Conversation> out;
  for (int64_t offset = 0;; offset += kPage) {
    std::vector<Conversation> page =
        store.inboxConversations(ConversationState::needsYou, kPage, offset);
    for (Conversation& c : page) {
      if (!c.isVisibleInInbox(now)) continue;
      out.push_back(std::move(c));
      if (out.size() == kMostRows) return out;
    }
    if (page.size() < static_cast<size_t>(kPage)) return out;
  }
}

}  // namespace

JSONValue getToday(const ToolArgs&, const ToolContext& context) {
  Workspace& workspace = workspaceOf(context);
  const NorlStore& store = workspace.store();
  // Held in a named local so that it lasts until the return; unnamed, it would end on this line,
  // before the reads below.
  const auto scope = readScope(store, context);
  const Date now = context.clock->now();
  auto calendar = localCalendar();
  const Date endOfDay = startOfNextDay(now, *calendar);

  const std::vector<Event> day = workspace.events(now, endOfDay);
  const auto events = calendarsById(context);
  JSONValue result = JSONValue::object({{"now", timeText(now)}});

  // Takes the first event that is not all-day and has not ended, so a meeting under way counts as
  // next. This relies on the order in which the workspace returns events.
  for (const Event& e : day) {
    if (e.isAllDay || !(e.end > now)) continue;
    JSONValue row = eventRow(e, events);
    if (e.brief) row.set("brief", *e.brief);
    if (!e.attendees.empty()) {
      JSONValue people = JSONValue::array();
      for (const Attendee& a : e.attendees)
        if (!a.isMe) people.push(personText(a.person));
      row.set("people", std::move(people));
    }
    result.set("next_event", std::move(row));
    break;
  }

  const auto conversations = accountsById(context);
  const std::set<std::string> mine = myEmails(conversations);
  JSONValue needsYou = JSONValue::array();
  for (const Conversation& c : yourTurn(store, now))
    needsYou.push(conversationRow(c, context, conversations, mine));
  result.set("needs_you", std::move(needsYou));

  JSONValue items = JSONValue::array();
  for (const TodayItem& t : workspace.openTodayItems()) {
    if (items.arrayValue()->size() == kMostRows) break;
    items.push(todayRow(t));
  }
  result.set("today_items", std::move(items));

  JSONValue rest = JSONValue::array();
  // Starts again at the first event of the day, so the one given as next_event appears here too,
  // as do all-day events.
  for (size_t i = 0; i < day.size() && i < kMostRows; ++i) rest.push(eventRow(day[i], events));
  result.set("rest_of_day", std::move(rest));

  int64_t held = 0;
  // Other pending messages are passed over, and a count of zero leaves the key out.
  for (const OutboxItem& o : workspaceOf(context).pendingOutbox())
    if (o.status == OutboxStatus::held) ++held;
  if (held > 0) result.set("held_messages", held);

  result.set("instructions", InstructionsFile::read());
  return result;
}

}  // namespace norl::tools
