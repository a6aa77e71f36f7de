#pragma once

#include <string>
#include <string_view>

namespace norl::mime {

// The fixed table from file-name extension to the MIME type announced for an attachment.
struct MIMETypes {
  MIMETypes() = delete;

  // The extension in any case, without the dot; "application/octet-stream" when unknown.
  [[nodiscard]] static std::string forExtension(std::string_view extension);
};

}  // namespace norl::mime
