// Notes into the events they were taken in, the last meeting's notes into upcoming events with the
// same people, and "Notes from" chips on conversations with people from past meetings.

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "core/store/NorlStore.h"
#include "sources/SourceText.h"
#include "sources/TodayItemSync.h"
#include "sources/granola/GranolaSource.h"

namespace norl {
namespace {

// Seconds between a note's date and an event's start, either way; a distance of exactly 600 still
// matches.
constexpr double kMatchTolerance = 600;
constexpr double kBefore = 172800;
// Eight days, one more than kUpcoming. It must not be the smaller of the two, or apply would look
// for upcoming events it never read.
constexpr double kAfter = 691200;
constexpr double kUpcoming = 604800;
constexpr int64_t kGranolaConversationLimit = 2000;

std::set<std::string> others(const std::set<std::string>& people,
                             const std::set<std::string>& mine) {
  std::set<std::string> out;
  for (const auto& p : people)
    if (!mine.contains(p)) out.insert(p);
  return out;
}

bool sharesAny(const std::vector<std::string>& people, const std::set<std::string>& guests) {
  return std::any_of(people.begin(), people.end(),
                     [&](const std::string& p) { return guests.contains(p); });
}

}  // namespace

// An equal calendar event id wins outright, whatever the event's time, guests or hold flag.
// Otherwise an event must pass the hold, time and shared guest tests, and the closest one wins.
std::optional<Event> GranolaSource::match(const CachedNote& note, const std::vector<Event>& events,
                                          const std::set<std::string>& myEmails) {
  if (note.calendarEventId) {
    for (const auto& event : events)
      if (event.externalEventId == note.calendarEventId) return event;
  }
  // The user's own addresses count on neither side, as they would tie a note to unrelated events.
  // If nobody else is left, only the calendar id can match.
  std::vector<std::string> people;
  for (const auto& p : note.people)
    if (!myEmails.contains(p)) people.push_back(p);
  const Event* best = nullptr;
  double bestDistance = 0;
  for (const auto& event : events) {
    if (event.isHold) continue;
    const double distance = std::abs(toSeconds(event.start) - toSeconds(note.date));
    if (distance > kMatchTolerance) continue;
    if (!sharesAny(people, others(event.guestEmails(), myEmails))) continue;
    // The strict comparison keeps the first event on a tie: for a note at 10:05, events at 10:00
    // and 10:10 are both 300 seconds off, and the one listed first stays.
    if (!best || distance < bestDistance) {
      best = &event;
      bestDistance = distance;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

std::string GranolaSource::monthDay(Date date, const std::string& timeZone) {
  return SourceText::format("MMMM d", date, timeZone);
}

void GranolaSource::apply(NorlStore& store) {
  const auto notes = loadCache(store);
  const Date now = context_.now();
  const auto mine = Conversations::myEmails(store);
  const auto gone = goneNotes(store);
  // Starts from now, so with no notes the range still begins two days back. Dates of gone notes
  // widen it too, or the events that must lose those notes might not be read.
  double earliest = toSeconds(now);
  for (const auto& note : notes) earliest = std::min(earliest, toSeconds(note.date));
  for (const auto& [id, date] : gone) earliest = std::min(earliest, toSeconds(date));
  const auto events = store.range<Event>(earliest - kBefore, toSeconds(now) + kAfter);

  // The note each event should carry, decided on the events as read.
  std::map<std::string, MeetingNote> wanted;
  std::set<std::string> matched;
  for (const auto& note : notes) {
    const auto event = match(note, events, mine);
    if (!event) continue;
    matched.insert(event->id);
    wanted[event->id] = note.meetingNote();
  }
  for (const auto& event : events) {
    // Keeps events with now <= start < now + 7 days.
    if (event.start < now || !(toSeconds(event.start) < toSeconds(now) + kUpcoming)) continue;
    if (matched.contains(event.id) || event.isHold) continue;
    // A note dated at or after the event's start is left in place. An earlier one was carried over
    // from a past meeting and may give way to a newer one.
    if (event.meetingNote && !(event.meetingNote->date < event.start)) continue;
    const auto people = others(event.guestEmails(), mine);
    if (people.empty()) continue;
    const CachedNote* latest = nullptr;
    for (const auto& note : notes) {
      // Notes of meetings still to come are never carried over.
      if (!(note.date < now) || !sharesAny(note.people, people)) continue;
      if (!latest || note.date > latest->date) latest = &note;
    }
    if (latest) wanted[event.id] = latest->meetingNote();
  }

  // Each event is read again under the store's lock and only its note is changed, so a sync
  // that saved the event meanwhile is kept.
  {
    auto held = store.lock();
    std::vector<Event> changed;
    for (const auto& [id, note] : wanted) {
      auto fresh = store.get<Event>(id);
      if (!fresh || fresh->meetingNote == note) continue;
      fresh->meetingNote = note;
      changed.push_back(std::move(*fresh));
    }
    // A note deleted at Granola leaves the events that carried it, its meeting's and the ones
    // after it that were given it.
    for (const auto& event : events) {
      if (wanted.contains(event.id) || !event.meetingNote || !gone.contains(event.meetingNote->id))
        continue;
      auto fresh = store.get<Event>(event.id);
      // Checked again on the fresh copy, as the event may have been given another note since the
      // range was read.
      if (!fresh || !fresh->meetingNote || !gone.contains(fresh->meetingNote->id)) continue;
      fresh->meetingNote.reset();
      changed.push_back(std::move(*fresh));
    }
    store.saveAll(changed);
    // Cleared only after the save: if saving throws, the list is still there for the next apply.
    if (!gone.empty()) store.removeValue("granola.gone");
  }

  // Newest first, so the first note that names the person is the latest, and the inner loop can
  // stop there.
  auto byDate = notes;
  std::stable_sort(byDate.begin(), byDate.end(),
                   [](const CachedNote& a, const CachedNote& b) { return a.date > b.date; });
  std::map<std::string, std::string> desired;
  for (const auto& [conversation, email] :
       Conversations::open(store, kGranolaConversationLimit, now)) {
    for (const auto& note : byDate) {
      if (note.date > now) continue;
      if (std::find(note.people.begin(), note.people.end(), email) == note.people.end()) continue;
      desired[conversation.id] = "Notes from " + monthDay(note.date, timeZone_);
      break;
    }
  }
  // Runs even when no conversation has a chip, so ChipSync gets the whole wanted set, empty or
  // not.
  ChipSync::sync(std::string(icon), TodayItemSync::actor(SourceKind::granola), desired, store);
}

}  // namespace norl
