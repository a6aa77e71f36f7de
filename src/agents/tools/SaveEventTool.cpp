/*
 * Creates, changes or cancels a calendar event for an agent. With an event_id the stored event is
 * loaded and the given arguments are laid over it; without one a new event is built in a calendar.
 * Both ways then share the checks on times and link and the merging of guests, and the event is
 * saved only after these pass. Cancelling leaves early, before the title and times are read.
 */
#include "agents/tools/SaveEventTool.h"

#include <map>

#include "agents/tools/ToolHelpers.h"
#include "agents/tools/ToolRows.h"
#include "core/store/NorlStore.h"
#include "core/util/Id.h"
#include "core/workspace/Workspace.h"

namespace norl::tools {

namespace {

// The calendar's account address as a person, when both are known.
std::optional<Person> accountPerson(Workspace& workspace, const std::string& calendarId) {
  const auto calendar = workspace.store().get<CalendarInfo>(calendarId);
  if (!calendar) return std::nullopt;
  const auto account = workspace.account(calendar->accountId);
  if (!account) return std::nullopt;
  return Person("", account->email);
}

// A non-empty text sets the field, an empty one clears it, an absent one leaves it.
void setText(std::optional<std::string>& field, const std::optional<std::string>& given) {
  if (!given) return;
  field = given->empty() ? std::nullopt : given;
}

}  // namespace

JSONValue saveEvent(const ToolArgs& args, const ToolContext& context) {
  const bool cancel = args.optBool("cancel").value_or(false);
  // Absent means the attendees stay as they are, while an empty list removes the guests. lineArray
  // gives an empty list for both, so presence is asked separately.
  std::optional<std::vector<Person>> guests;
  if (hasArgument(args, "guests")) {
    guests.emplace();
    for (const std::string& text : args.lineArray("guests", kLineCharacters))
      guests->push_back(parsePerson(text));
  }
  Workspace& workspace = workspaceOf(context);
  const Actor actor = agentActor(context);
  const std::optional<std::string> eventId = args.optString("event_id");

  Event event;
  if (eventId) {
    const std::optional<Event> stored = workspace.store().get<Event>(*eventId);
    if (!stored) throw ToolError("No event with id " + *eventId);
    if (cancel) {
      workspace.deleteEvent(*eventId, actor);
      return JSONValue::object({{"cancelled", *eventId}});
    }
    event = *stored;
    if (auto title = args.optLine("title", kLineCharacters)) event.title = *title;
    if (auto start = args.optDate("start")) event.start = *start;
    if (auto end = args.optDate("end")) event.end = *end;
  } else {
    if (cancel) throw ToolError("event_id is required to cancel");
    const std::optional<std::string> calendarId = args.optString("calendar_id");
    std::optional<CalendarInfo> calendar;
    if (calendarId) calendar = workspace.store().get<CalendarInfo>(*calendarId);
    // A missing or unknown calendar_id falls back to the first enabled calendar; the call fails
    // only when none is enabled.
    if (!calendar) {
      const auto shown = workspace.enabledCalendars();
      if (shown.empty())
        throw ToolError(calendarId ? "No calendar with id " + *calendarId
                                   : std::string("No calendar"));
      calendar = shown.front();
    }
    const std::string title = args.line("title", kLineCharacters);
    const Date start = args.date("start");
    const Date end = args.date("end");
    event = Event(newId(), calendar->id, "", title, start, end, false, {}, std::nullopt, false);
    event.organizer = accountPerson(workspace, calendar->id);
  }
  // Checked on the merged event, since a call may move only one end: a stored 10:00 to 11:00 whose
  // start moves to 11:30 is refused, and so is an event of no length.
  if (!(event.end > event.start)) throw ToolError("end must be after start");

  setText(event.location, args.optLine("location", kLineCharacters));
  setText(event.notes, args.optText("notes", kNoteCharacters));
  const std::optional<std::string> joinURL = args.optLine("join_url", kPathCharacters);
  // The owner joins with a click: only web links are taken.
  if (joinURL && !joinURL->empty() && !isWebLink(*joinURL))
    throw ToolError("join_url must be an http or https link");
  setText(event.joinURL, joinURL);

  if (guests) {
    std::vector<Attendee> owners;
    for (const Attendee& a : event.attendees)
      if (a.isMe) owners.push_back(a);
    // An event without an entry for the owner gets one, already accepted, once guests are named.
    // If the calendar or its account is not found, the list goes on without it.
    if (owners.empty() && !guests->empty())
      if (auto me = accountPerson(workspace, event.calendarId))
        owners.push_back(Attendee{*me, InviteResponse::accepted, true});
    std::map<std::string, Attendee> current;
    for (const Attendee& a : event.attendees) current.try_emplace(a.person.email, a);
    // The new list is the owner, then the named guests in the order given, and a guest not named
    // drops out. With A accepted and B on the event, guests A and C give the owner, A still
    // accepted, and C with no answer yet.
    std::vector<Attendee> list = owners;
    for (const Person& guest : *guests) {
      const bool isOwner = std::any_of(owners.begin(), owners.end(), [&](const Attendee& o) {
        return o.person.email == guest.email;
      });
      if (isOwner) continue;
      auto it = current.find(guest.email);
      list.push_back(it != current.end() ? it->second
                                         : Attendee{guest, InviteResponse::needsAction, false});
    }
    event.attendees = std::move(list);
  }

  const Event saved = workspace.saveEvent(event, actor);
  return eventRow(saved, calendarsById(context));
}

}  // namespace norl::tools
