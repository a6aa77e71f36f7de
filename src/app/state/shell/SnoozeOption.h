#pragma once

#include <QString>

#include "core/util/Clock.h"

namespace norl {

// One preset of the snooze panel: "Later today", "Tomorrow 9:00", "Monday 9:00" ...
struct SnoozeOption {
  QString label;
  Date date{};
  bool operator==(const SnoozeOption&) const = default;
};

}  // namespace norl
