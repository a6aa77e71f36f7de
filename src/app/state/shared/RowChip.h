#pragma once

#include <QString>

#include "app/design/Token.h"

namespace norl {

// The chip at the end of a conversation row: a short text with a status tone.
struct RowChip {
  QString text;
  Tone tone = Tone::none;
  bool operator==(const RowChip&) const = default;
};

}  // namespace norl
