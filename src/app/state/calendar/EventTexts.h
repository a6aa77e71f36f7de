#pragma once

// The texts and marks of one event as the calendar's block, list row, event panel and held-invite
// box show them. Pure functions of the event, the records they name and the present.

#include <unicode/calendar.h>
#include <unicode/timezone.h>

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/models/ActivityEntry.h"
#include "core/models/AgentClient.h"
#include "core/models/CalendarInfo.h"
#include "core/models/Event.h"
#include "core/util/Clock.h"

namespace norl {

// "Codex" for codex, "Claude" for every other program, as sentences name them.
[[nodiscard]] QString agentShortName(AgentClient client);
// Who placed a hold or held an invitation: the agent's name, the rule's text, "You", else
// `nobody` ("an agent" inside a sentence, "An agent" at its start).
[[nodiscard]] QString holderName(const std::optional<Actor>& heldBy, const QString& nobody);

// A hold, or new invitations waiting for the owner: drawn dashed in the agent colour.
[[nodiscard]] bool heldLook(const Event& event);

// What a week-grid block of `height` points shows besides its title.
struct BlockText {
  int titleLines = 1;
  double topPadding = 1;
  std::optional<QString> secondLine;  // "Held for you", "Held by …" or "09:30 to 10:15"
};
// The "HH:mm" texts of one pass over many events: a busy week repeats a few dozen times across
// hundreds of blocks, and each formatting asks the locale's formatter afresh.
class TimeTexts {
 public:
  TimeTexts();
  ~TimeTexts();
  TimeTexts(const TimeTexts&) = delete;
  TimeTexts& operator=(const TimeTexts&) = delete;
  [[nodiscard]] QString time2(Date date);

 private:
  std::unique_ptr<icu::TimeZone> zone_;           // the user's, taken once for the pass
  std::unordered_map<long long, QString> texts_;  // by minute of the local day
};
[[nodiscard]] BlockText blockText(const Event& event, double height);
[[nodiscard]] BlockText blockText(const Event& event, double height, TimeTexts& times);

// "Today", "Tomorrow", else the weekday name.
[[nodiscard]] QString dayLabel(Date date, Date present, const icu::Calendar& calendar);

// One day of the event list: its header and its rows, today's split by the now line.
struct ListRow {
  const Event* event = nullptr;
  bool past = false;
  bool showJoin = false;
};
struct ListSection {
  Date day{};
  QString label;     // "Today", "Tomorrow", "Sunday"
  QString dateText;  // "Friday, December 12" after Today and Tomorrow, else "December 14"
  bool isToday = false;
  std::vector<ListRow> before;  // today's finished events (all rows on other days)
  std::vector<ListRow> after;   // today's running and coming events
};
// The event that offers "Join": the next one with a link later today, else one with a link
// running now.
[[nodiscard]] const Event* joinEvent(const std::vector<Event>& events, Date present,
                                     const icu::Calendar& calendar);
// The days of `range` with events, in order; days without events are left out.
[[nodiscard]] std::vector<ListSection> listSections(const std::vector<Event>& events,
                                                    Date rangeStart, Date rangeEnd, Date present,
                                                    const icu::Calendar& calendar);
// "All day", or "9:00 to 10:00".
[[nodiscard]] QString listTimeText(const Event& event);
// The day and time of an event shown on `day`, as a screen reader says it with a block or a row:
// "Wednesday, March 25, 10:00 to 10:45", "Saturday, March 28, All day".
[[nodiscard]] QString spokenWhen(Date day, const Event& event);
// The same for a block of the week, whose own second line (the time, or a hold in its place) is
// not said again: "Wednesday, March 25, 10:00 to 10:45, Held for you".
[[nodiscard]] QString spokenBlockWhen(Date day, const Event& event);
// Who takes part: "Held by …" for a hold, else the other guests (first words from three on),
// else the calendar's name.
[[nodiscard]] QString peopleLine(const Event& event, const std::optional<CalendarInfo>& calendar);

// A status chip of a list row.
struct EventChip {
  QString text;
  QString tone;
};
[[nodiscard]] std::vector<EventChip> listChips(const Event& event, bool past);

// The other guests by name, or address when the name is empty.
[[nodiscard]] QStringList guestNames(const Event& event);
// The owner's answer: myResponse, else the answer of the owner's own attendee entry.
[[nodiscard]] std::optional<InviteResponse> ownerAnswer(const Event& event);
[[nodiscard]] QString responseText(std::optional<InviteResponse> answer);
[[nodiscard]] QString responseSymbol(std::optional<InviteResponse> answer);
// Whether the panel offers Going, Maybe and No.
[[nodiscard]] bool offersAnswers(const Event& event);
// "Friday · 09:30 to 10:00 · Work".
[[nodiscard]] QString panelTimeLine(const Event& event, const QString& accountName, Date present,
                                    const icu::Calendar& calendar);
// The guests joined, or for a hold without guests "Held by You. No guests."; none otherwise.
[[nodiscard]] std::optional<QString> panelPeopleLine(const Event& event);
// "In 25 min" while the event is still to start; none once it has.
[[nodiscard]] std::optional<QString> startsChip(const Event& event, Date present);
// The note's lines, empty ones dropped, each kept as written.
[[nodiscard]] QStringList summaryLines(const std::string& summary);
// Who wrote the brief: the actor of the newest Activity entry about the event that mentions
// "brief", else the hand-off assistant.
[[nodiscard]] QString briefAuthor(const Event& event, const std::vector<ActivityEntry>& activity,
                                  AgentClient client);

// The held-invite box's sentence and its send button.
[[nodiscard]] QString heldDetail(const Event& event);
[[nodiscard]] QString heldSendLabel(const Event& event);

// A calendar option of the new-event sheet: "Work · Anna's Google".
[[nodiscard]] QString calendarOptionText(const QString& calendarName, const QString& accountLabel);

}  // namespace norl
