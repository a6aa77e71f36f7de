#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/models/Message.h"
#include "providers/mime/MIMEPart.h"

namespace norl::mime {

// What a message shows: its plain text, its HTML if any, and its attachments in tree order.
struct MIMEContent {
  std::string text;                 // trimmed; rendered from the HTML when there is no plain part
  std::optional<std::string> html;  // every shown part in order, as decoded, untrimmed
  std::vector<AttachmentRef> attachments;

  [[nodiscard]] static MIMEContent extract(const MIMEPart& root);

  friend bool operator==(const MIMEContent&, const MIMEContent&) = default;
};

}  // namespace norl::mime
