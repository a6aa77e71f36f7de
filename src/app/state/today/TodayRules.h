#pragma once

// Every decision of the Today screen as a plain function of the present and the records it reads:
// the greeting and date line, the texts of a row, the next meeting and how soon it is, the agenda's
// split at the present, the all-clear sentence and the agent line. Calendar arithmetic is in the
// user's current calendar and zone.

#include <QString>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/state/calendar/CalendarDays.h"
#include "app/state/shared/RowChip.h"
#include "core/models/Account.h"
#include "core/models/ActivityEntry.h"
#include "core/models/AgentClient.h"
#include "core/models/AppSettings.h"
#include "core/models/CalendarInfo.h"
#include "core/models/Conversation.h"
#include "core/models/Draft.h"
#include "core/models/Event.h"
#include "core/models/RoutineState.h"
#include "core/models/TodayItem.h"
#include "core/util/Clock.h"

namespace norl {

// One row of the agenda's part ahead: a meeting or a timed Today item, with its row key.
struct AgendaEntry {
  std::string key;  // "e:" + event id, "t:" + item id
  std::variant<Event, TodayItem> entry;
};

// The agenda split at the present.
struct AgendaDay {
  std::vector<Event> overMeetings;
  std::vector<TodayItem> overItems;
  std::vector<AgendaEntry> ahead;
  // The day has a timed meeting or a timed item: the line at the present shows.
  bool hasRows = false;
};

// What the agent line's button does.
enum class AgentLineAction {
  none,
  lookFyi,
  lookWaiting,
  getApp,
  signIn,
  tryAgain,
  turnOn,
  review,
};

struct AgentLineText {
  QString text;
  AgentLineAction action = AgentLineAction::none;
  bool operator==(const AgentLineText&) const = default;
};

// What the agent line reads.
struct AgentLineInput {
  RoutineSettings routine;
  RoutineState state;
  bool isSnapshot = false;
  bool routineInstalled = false;
  bool todayRowsEmpty = false;
  int setAsideToday = 0;
  std::optional<QString> setAsideLine;
  std::optional<QString> theirTurnLine;
  // The routine's pause sentence and remedy, when it is on and paused.
  std::optional<AgentLineText> pauseLine;
  const std::vector<ActivityEntry>* activity = nullptr;
  const std::map<std::string, Draft>* drafts = nullptr;
  Date present{};
};

class TodayRules {
 public:
  TodayRules() = delete;

  // "Today", "Tomorrow" or the weekday's name.
  [[nodiscard]] static QString dayLabel(Date date, Date present);
  // "Good morning" 5-11, "Good afternoon" 12-17, else "Good evening".
  [[nodiscard]] static QString greeting(Date present);
  // Timed meetings that start after the present and before the end of its day.
  [[nodiscard]] static int meetingsAhead(const std::vector<Event>& events, Date present);
  // "Monday, March 3 · 4 things are your turn · 2 meetings ahead".
  [[nodiscard]] static QString dateLine(Date present, int rows, int meetings);

  // A row's title: the item's title, else the counterpart's name or address, else the subject.
  [[nodiscard]] static QString rowTitle(const Conversation& conversation,
                                        const std::set<std::string>& myEmails);
  // An item's chip: its action label, in the agent tone only for the tone "agent".
  [[nodiscard]] static std::optional<RowChip> itemChip(const TodayItem& item);
  // A row's time: whole hours for rows of today older than 150 minutes, else the time label.
  [[nodiscard]] static QString rowTime(Date date, Date present);

  // The next meeting of today: the first not all-day, not declined one starting after five
  // minutes ago; else the first not all-day one still running.
  [[nodiscard]] static std::optional<Event> nextEvent(const std::vector<Event>& events,
                                                      Date present);
  // How soon the next meeting starts: "now" once it has started.
  [[nodiscard]] static QString howSoon(Date start, Date present);
  // Where a meeting lives: its calendar's account label, else the calendar's name, else nothing.
  [[nodiscard]] static QString owner(const std::optional<CalendarInfo>& calendar,
                                     const std::optional<Account>& account);
  // The next-up card's second line without a brief: other guests, length and owner.
  [[nodiscard]] static QString peopleLine(const Event& event, const QString& owner);
  // An agenda row's second line: the calendar's name when it differs from the owner, else the
  // length, then the owner.
  [[nodiscard]] static QString agendaSubtitle(const Event& event,
                                              const std::optional<CalendarInfo>& calendar,
                                              const QString& owner);
  // The day's timed meetings and items around the present.
  [[nodiscard]] static AgendaDay agenda(const std::vector<Event>& dayEvents,
                                        const std::vector<TodayItem>& timeline, Date present);
  // The rows of the part ahead in time order; a meeting before an item at the same time.
  [[nodiscard]] static std::vector<AgendaEntry> upcoming(const std::vector<Event>& meetingsAhead,
                                                         const std::vector<TodayItem>& timeline,
                                                         Date present);

  // At most three timed meetings starting after the present and before the end of tomorrow.
  [[nodiscard]] static std::vector<Event> allClearMeetings(const std::vector<Event>& events,
                                                           Date present);
  // "Next is {title} {day}at {time}, {relative}." or "No meetings ahead.".
  [[nodiscard]] static QString allClearSentence(const std::optional<Event>& first, Date present);

  [[nodiscard]] static std::optional<AgentLineText> agentLine(const AgentLineInput& input);
};

}  // namespace norl
