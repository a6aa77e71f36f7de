#pragma once

// The version of each draft an agent last saved or was shown, so that a send naming no version
// sends only a text that agent saw: another agent may save over a reply between one agent's
// save_draft and its send_draft. Kept in memory for the server's life.

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/models/Draft.h"

namespace norl {

class SeenDrafts {
 public:
  // Past this many remembered drafts the oldest are forgotten (their sends then name no version).
  static constexpr size_t capacity = 4096;

  // The agent saved or was shown the draft as it is now. A look at an older save of the same
  // draft (two calls of one agent finishing out of order) does not replace a newer one.
  void saw(const std::string& agentId, const Draft& draft);
  // The version of that draft the agent last saw, or nothing.
  [[nodiscard]] std::optional<std::string> draftVersion(const std::string& agentId,
                                                        const std::string& draftId) const;
  // The version of the draft of that conversation the agent last saw (a draft of another id gives
  // another version), or nothing.
  [[nodiscard]] std::optional<std::string> conversationVersion(
      const std::string& agentId, const std::string& conversationId) const;

 private:
  struct Seen {
    std::string version;
    Date savedAt{};
  };
  using Key = std::pair<std::string, std::string>;  // agent id, "draft:" or "conversation:" + id
  void keep(Key key, const Seen& seen);
  [[nodiscard]] std::optional<std::string> find(const Key& key) const;

  mutable std::mutex mutex_;
  std::map<Key, Seen> seen_;
  std::deque<Key> order_;  // each key of seen_ once, oldest first
};

}  // namespace norl
