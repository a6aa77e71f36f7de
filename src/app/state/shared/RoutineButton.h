#pragma once

// The one-button remedy offered beside the sorting routine's pause sentence.

#include <optional>
#include <string_view>

#include <QString>

#include "core/models/AgentClient.h"

namespace norl {

struct RoutineButton {
  enum class Kind {
    getApp,    // the assistant's program is missing: offer its download page
    signIn,    // the assistant is signed out: offer its sign-in
    tryAgain,  // the routine paused after repeated failures: resume it
  };
  Kind kind = Kind::tryAgain;
  AgentClient client = AgentClient::claudeCode;  // meaningful for getApp and signIn only

  friend bool operator==(const RoutineButton& a, const RoutineButton& b) {
    return a.kind == b.kind && (a.kind == Kind::tryAgain || a.client == b.client);
  }
};

// The routine's pause sentence and the button beside it, if any.
struct RoutinePauseLine {
  QString sentence;
  std::optional<RoutineButton> button;
  bool operator==(const RoutinePauseLine&) const = default;
};

}  // namespace norl
