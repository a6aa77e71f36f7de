/*
 * Answers questions about a parsed part from the headers, parameters and body it already holds,
 * changing none of them. The charset comes from the Content-Type parameter or, for HTML, from a
 * scan of the body's opening bytes. A file name comes from Content-Disposition or else from the
 * type's parameters. Whatever is absent comes back as nullopt.
 */
#include "providers/mime/MIMEPart.h"

#include <algorithm>

#include "core/util/Text.h"
#include "providers/mime/EncodedWords.h"
#include "providers/mime/TextRules.h"

namespace norl::mime {

std::optional<std::string> MIMEPart::charset() const {
  if (auto it = params.find("charset"); it != params.end()) return it->second;
  return std::nullopt;
}

namespace {

// The charset of an HTML document's <meta charset="..."> or <meta http-equiv="Content-Type"
// content="text/html; charset=...">, in its first 1,024 bytes.
std::optional<std::string> metaCharset(std::string_view html) {
  const std::string head = text::asciiLower(html.substr(0, 1024));
  for (size_t at = head.find("<meta"); at != std::string::npos; at = head.find("<meta", at + 5)) {
    // A tag cut off by the 1,024-byte limit has no ">", so it is read to the end of the head.
    const size_t close = std::min(head.find('>', at), head.size());
    const std::string_view tag = std::string_view(head).substr(at, close - at);
    size_t c = tag.find("charset");
    if (c == std::string_view::npos) continue;
    c += 7;
    while (c < tag.size() && (tag[c] == ' ' || tag[c] == '\t')) ++c;
    if (c >= tag.size() || tag[c] != '=') continue;
    ++c;
    while (c < tag.size() && (tag[c] == ' ' || tag[c] == '\t' || tag[c] == '"' || tag[c] == '\''))
      ++c;
    // Stopping at quotes and ";" serves both tag forms: content="text/html; charset=UTF-8" gives
    // "utf-8", lower case because the head was lowered.
    const size_t end = std::min(tag.find_first_of(" \t\"';/>", c), tag.size());
    if (end > c) return std::string(tag.substr(c, end - c));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> MIMEPart::textCharset() const {
  // An empty parameter counts as absent, so HTML still gets its meta lookup.
  if (auto cs = charset(); cs && !cs->empty()) return cs;
  if (contentType == "text/html") return metaCharset(body);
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
    // An empty "filename" still counts as found: "name" is then not consulted and the result is
    // none.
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
