#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace norl::google {

// Finds video-meeting join links (Google Meet, Zoom, Microsoft Teams) in free text.
class MeetingLinks {
 public:
  MeetingLinks() = delete;

  // The first recognised meeting link in the texts, searched in order (absent ones skipped), each
  // from its start and only its first kSearchedBytes; trailing punctuation is dropped. None when
  // no text holds one.
  [[nodiscard]] static std::optional<std::string> first(
      const std::vector<std::optional<std::string>>& texts);

  // Join links sit near the start of an invitation; a description of megabytes took seconds of
  // matching per event, on every read of its calendar. A link cut by the bound is not taken.
  static constexpr size_t kSearchedBytes = 64 * 1024;

  // The recognised meeting hosts; a sub-domain of one counts too.
  static constexpr const char* hosts[] = {"meet.google.com", "zoom.us", "teams.microsoft.com",
                                          "teams.live.com"};
};

}  // namespace norl::google
