#pragma once

#include <string>
#include <string_view>

namespace norl {

// Makes a mail's HTML safe to show in the script-less body view: a fixed head with a content
// policy (no scripts, frames, forms, media or remote loads unless allowed) and a readable base
// style.
class MailHTML {
 public:
  MailHTML() = delete;
  // The head followed by the mail's HTML, unchanged.
  [[nodiscard]] static std::string prepare(std::string_view html, bool allowRemote);
  // True when the HTML would load something from the network (images, styles, backgrounds).
  [[nodiscard]] static bool hasRemoteContent(std::string_view html);
};

}  // namespace norl
