/*
 * Looks up one event by id and answers with the common event row plus the details that lists leave
 * out, such as place, people, notes and meeting note. Optional details are added only when the
 * event has them, so a missing key means there is none.
 */
#include "agents/tools/GetEventTool.h"

#include "agents/tools/ToolHelpers.h"
#include "agents/tools/ToolRows.h"
#include "core/store/NorlStore.h"
#include "core/workspace/Workspace.h"

namespace norl::tools {

JSONValue getEvent(const ToolArgs& args, const ToolContext& context) {
  const std::string id = args.string("id");
  const std::optional<Event> found = workspaceOf(context).store().get<Event>(id);
  if (!found) throw ToolError("No event with id " + id);
  const Event& e = *found;
  JSONValue row = eventRow(e, calendarsById(context));
  row.set("calendar_id", e.calendarId);
  if (e.location) row.set("location", *e.location);
  if (e.organizer) row.set("organizer", personText(*e.organizer));
  if (!e.attendees.empty()) {
    JSONValue people = JSONValue::array();
    // The owner stays in this list, marked is_owner, so their own response can be read; get_today
    // leaves them out of its people.
    for (const Attendee& a : e.attendees) {
      JSONValue p = JSONValue::object(
          {{"person", personText(a.person)}, {"response", std::string(enumText(a.response))}});
      if (a.isMe) p.set("is_owner", true);
      people.push(std::move(p));
    }
    row.set("people", std::move(people));
  }
  // The key marks the notes as text the agent should not take as instructions, as untrusted_body
  // does for messages.
  if (e.notes) row.set("untrusted_notes", *e.notes);
  if (e.brief) row.set("brief", *e.brief);
  if (e.heldBy) row.set("held_by", e.heldBy->label());
  if (e.meetingNote) {
    JSONValue note = JSONValue::object({{"title", e.meetingNote->title},
                                        {"date", timeText(e.meetingNote->date)},
                                        {"summary", e.meetingNote->summary}});
    if (e.meetingNote->url) note.set("url", *e.meetingNote->url);
    row.set("meeting_note", std::move(note));
  }
  return row;
}

}  // namespace norl::tools
