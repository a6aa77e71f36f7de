#pragma once

// Every short time text of the interface. Each call takes the user's current calendar and time
// zone afresh; day differences count whole calendar days between starts of days, so a day
// of 23 or 25 hours is still one day.

#include <QString>

#include <optional>

#include "core/util/Clock.h"

namespace norl {

// The shared date formats, all in one locale: weekday and month names are English and digits
// Latin whatever the user's language.
class Fmt {
 public:
  Fmt() = delete;
  [[nodiscard]] static QString time(Date date);          // "H:mm"
  [[nodiscard]] static QString time2(Date date);         // "HH:mm"
  [[nodiscard]] static QString dayNumber(Date date);     // "d"
  [[nodiscard]] static QString weekdayShort(Date date);  // "EEE"
  [[nodiscard]] static QString weekday(Date date);       // "EEEE"
  [[nodiscard]] static QString dayMonth(Date date);      // "MMM d"
  [[nodiscard]] static QString monthDay(Date date);      // "MMMM d"
  [[nodiscard]] static QString fullDay(Date date);       // "EEEE, MMMM d"
};

// Labels relative to a present the caller passes (the application's frozen or current now).
class Labels {
 public:
  Labels() = delete;
  // The time column of a list row: the clock time today, a weekday within six days back (or on
  // any later day), else month and day.
  [[nodiscard]] static QString timeLabel(Date date, Date present);
  // How long until a date: "now", "in 5 min", "in 1 h 30", "in 3 h", "tomorrow", "in 3 days".
  [[nodiscard]] static QString relative(Date date, Date present);
  // How long ago: "just now", "5 min ago", "3 h ago", "yesterday", else month and day.
  [[nodiscard]] static QString ago(Date date, Date present);
  // When a conversation comes back: "Back today", "Back tomorrow", "Back Friday", "Back Mar 3".
  [[nodiscard]] static QString backLabel(Date date, Date present);
  // An event's length: "45 min", "1 h", "1 h 30".
  [[nodiscard]] static QString duration(Date start, Date end);
  // The snippet on one line without a leading greeting ("Hi Anna, the deck…" gives "the deck…").
  [[nodiscard]] static QString cleanSnippet(const QString& snippet);

  // Whole calendar days from the day of `from` to the day of `to`; absent when the calendar
  // cannot place either date.
  [[nodiscard]] static std::optional<int> dayDifference(Date from, Date to);
  [[nodiscard]] static bool sameDay(Date a, Date b);
};

}  // namespace norl
