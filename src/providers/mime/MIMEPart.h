#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "providers/mime/Bytes.h"
#include "providers/mime/HeaderValue.h"
#include "providers/mime/MIMEHeaders.h"

namespace norl::mime {

// One MIME entity: its header fields, media type and parameters, transfer-decoded body (leaves)
// or children (split multiparts), and its IMAP-style section number.
struct MIMEPart {
  MIMEHeaders headers;
  std::string contentType;                    // "type/subtype", lower case
  std::map<std::string, std::string> params;  // Content-Type parameters
  Bytes body;                                 // empty for a split multipart
  std::vector<MIMEPart> parts;
  std::string partId;                       // "" for a split root, "1", "1.2", ...
  std::optional<std::string> attachmentId;  // set by providers that have their own ids
  std::optional<int64_t> declaredSize;

  [[nodiscard]] bool isMultipart() const { return contentType.rfind("multipart/", 0) == 0; }
  // The "charset" parameter exactly as stored.
  [[nodiscard]] std::optional<std::string> charset() const;
  // The charset the part's text is in: the "charset" parameter, else for HTML the charset its
  // <meta> names within the first 1,024 bytes, as browsers look for it.
  [[nodiscard]] std::optional<std::string> textCharset() const;
  [[nodiscard]] std::optional<HeaderValue> disposition() const;
  // The disposition's "filename", else the type's "name", encoded words decoded; none when empty.
  [[nodiscard]] std::optional<std::string> filename() const;
  // The same from a disposition already parsed (a part's parameters are read once).
  [[nodiscard]] std::optional<std::string> filename(
      const std::optional<HeaderValue>& disposition) const;
  // The Content-ID with spaces and tabs trimmed, angle brackets kept.
  [[nodiscard]] std::optional<std::string> contentId() const;

  friend bool operator==(const MIMEPart&, const MIMEPart&) = default;
};

}  // namespace norl::mime
