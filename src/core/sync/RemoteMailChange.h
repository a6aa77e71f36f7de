#pragma once

#include <optional>
#include <string>
#include <vector>

namespace norl {

// A change pushed to a mail server for one conversation; an absent flag means "no change".
struct RemoteMailChange {
  std::optional<bool> read = std::nullopt;
  std::optional<bool> archived = std::nullopt;
  std::optional<bool> trashed = std::nullopt;
  std::vector<std::string> addLabels = {};
  std::vector<std::string> removeLabels = {};

  [[nodiscard]] bool isEmpty() const {
    return !read && !archived && !trashed && addLabels.empty() && removeLabels.empty();
  }
  friend bool operator==(const RemoteMailChange&, const RemoteMailChange&) = default;
};

}  // namespace norl
