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
  // The stored ids of the messages it acts on: those the owner saw when making it, so a message
  // that came later is left as it is. Absent: every message of the conversation.
  std::optional<std::vector<std::string>> messageIds = std::nullopt;
  // The provider's mark of the server's state the change was made over (see changeMarkKey): a
  // message the server changed since keeps what the server holds. Absent: whatever it holds.
  std::optional<std::string> since = std::nullopt;

  [[nodiscard]] bool isEmpty() const {
    return !read && !archived && !trashed && addLabels.empty() && removeLabels.empty();
  }
  friend bool operator==(const RemoteMailChange&, const RemoteMailChange&) = default;
};

}  // namespace norl
