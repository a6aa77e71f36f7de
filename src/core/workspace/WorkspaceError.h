#pragma once

#include <string>
#include <utility>

#include "core/util/Error.h"

namespace norl {

enum class WorkspaceErrorCase { notFound, notAllowed, paused, invalid };

// The refusal of a workspace operation. what() is shown to the owner in toasts and given to agents
// as the text of a failed tool call: "Not found: ", "Not allowed: ", "Paused: " or "Invalid: "
// followed by the detail.
class WorkspaceError : public TypedError<WorkspaceErrorCase> {
 public:
  using Case = WorkspaceErrorCase;

  // Names the missing record by kind and id ("conversation " + id).
  [[nodiscard]] static WorkspaceError notFound(std::string detail) {
    return {Case::notFound, "Not found: ", std::move(detail)};
  }
  [[nodiscard]] static WorkspaceError notAllowed(std::string detail) {
    return {Case::notAllowed, "Not allowed: ", std::move(detail)};
  }
  [[nodiscard]] static WorkspaceError paused(std::string detail) {
    return {Case::paused, "Paused: ", std::move(detail)};
  }
  [[nodiscard]] static WorkspaceError invalid(std::string detail) {
    return {Case::invalid, "Invalid: ", std::move(detail)};
  }

  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }

  friend bool operator==(const WorkspaceError& a, const WorkspaceError& b) {
    return a.code() == b.code() && a.detail_ == b.detail_;
  }

 private:
  WorkspaceError(Case c, const char* prefix, std::string detail)
      : TypedError(c, prefix + detail), detail_(std::move(detail)) {}
  std::string detail_;
};

}  // namespace norl
