#pragma once

#include <optional>
#include <string>
#include <vector>

namespace norl::google {

// Finds video-meeting join links (Google Meet, Zoom, Microsoft Teams) in free text.
class MeetingLinks {
 public:
  MeetingLinks() = delete;

  // The first recognised meeting link in the texts, searched in order (absent ones skipped), each
  // from its start; trailing punctuation is dropped. None when no text holds one.
  [[nodiscard]] static std::optional<std::string> first(
      const std::vector<std::optional<std::string>>& texts);

  // The recognised meeting hosts; a sub-domain of one counts too.
  static constexpr const char* hosts[] = {"meet.google.com", "zoom.us", "teams.microsoft.com",
                                          "teams.live.com"};
};

}  // namespace norl::google
