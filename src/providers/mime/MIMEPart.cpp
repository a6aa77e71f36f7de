#include "providers/mime/MIMEPart.h"

#include "providers/mime/EncodedWords.h"
#include "providers/mime/TextRules.h"

namespace norl::mime {

std::optional<std::string> MIMEPart::charset() const {
  if (auto it = params.find("charset"); it != params.end()) return it->second;
  return std::nullopt;
}

std::optional<HeaderValue> MIMEPart::disposition() const {
  if (const std::string* v = headers.find("Content-Disposition")) return HeaderValue::parse(*v);
  return std::nullopt;
}

std::optional<std::string> MIMEPart::filename() const {
  return filename(disposition());
}

std::optional<std::string> MIMEPart::filename(const std::optional<HeaderValue>& d) const {
  std::optional<std::string> candidate;
  if (d) {
    if (auto it = d->params.find("filename"); it != d->params.end()) candidate = it->second;
  }
  if (!candidate) {
    if (auto it = params.find("name"); it != params.end()) candidate = it->second;
  }
  if (!candidate || candidate->empty()) return std::nullopt;
  return EncodedWords::decode(*candidate);
}

std::optional<std::string> MIMEPart::contentId() const {
  if (const std::string* v = headers.find("Content-ID")) return std::string(detail::trimSpaces(*v));
  return std::nullopt;
}

}  // namespace norl::mime
