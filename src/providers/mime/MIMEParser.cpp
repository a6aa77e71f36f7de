#include "providers/mime/MIMEParser.h"

#include <algorithm>
#include <cstring>

#include "providers/mime/Base64.h"
#include "providers/mime/QuotedPrintable.h"
#include "providers/mime/TextRules.h"

namespace norl::mime {
namespace {

constexpr auto npos = std::string_view::npos;

MIMEPart parseEntity(std::string_view data, std::string partId, std::string_view defaultType,
                     int depth, int& partsLeft) {
  --partsLeft;
  MIMEPart part;
  const auto [header, body] = MIMEParser::splitHeaderBody(data);
  part.headers = MIMEHeaders::parseBytes(header);
  if (const std::string* ct = part.headers.find("Content-Type")) {
    HeaderValue hv = HeaderValue::parse(*ct);
    part.contentType = std::move(hv.value);
    part.params = std::move(hv.params);
  }
  if (part.contentType.empty()) part.contentType = defaultType;

  if (part.isMultipart() && depth < MIMEParser::kMaxDepth) {
    auto b = part.params.find("boundary");
    if (b != part.params.end() && !b->second.empty() &&
        b->second.size() <= MIMEParser::kMaxBoundary) {
      const std::string_view childType =
          part.contentType == "multipart/digest" ? "message/rfc822" : "text/plain";
      const std::vector<std::string_view> pieces = MIMEParser::splitMultipart(body, b->second);
      part.parts.reserve(std::min<size_t>(pieces.size(), static_cast<size_t>(partsLeft)));
      for (size_t i = 0; i < pieces.size() && partsLeft > 0; ++i) {
        std::string childId =
            partId.empty() ? std::to_string(i + 1) : partId + "." + std::to_string(i + 1);
        part.parts.push_back(
            parseEntity(pieces[i], std::move(childId), childType, depth + 1, partsLeft));
      }
      part.partId = std::move(partId);
      return part;
    }
  }

  std::string encoding;
  if (const std::string* cte = part.headers.find("Content-Transfer-Encoding"))
    encoding = detail::lower(detail::trimSpaces(*cte));
  if (encoding == "base64") {
    part.body = Base64::decodeLenient(body);
  } else if (encoding == "quoted-printable") {
    part.body = QuotedPrintable::decode(body, false);
  } else {
    part.body = body;
  }
  part.partId = partId.empty() ? "1" : std::move(partId);
  return part;
}

}  // namespace

MIMEPart MIMEParser::parse(std::string_view data) {
  return parsePart(data, "", "text/plain");
}

MIMEPart MIMEParser::parsePart(std::string_view data, std::string_view partId,
                               std::string_view defaultType) {
  int partsLeft = kMaxParts;
  return parseEntity(data, std::string(partId), defaultType, 0, partsLeft);
}

std::pair<std::string_view, std::string_view> MIMEParser::splitHeaderBody(std::string_view data) {
  const size_t n = data.size();
  // The first LF followed by LF or by CR LF.
  size_t blank = npos;
  for (size_t i = 0; i < n;) {
    const void* hit = std::memchr(data.data() + i, '\n', n - i);
    if (hit == nullptr) break;
    const size_t p = static_cast<const char*>(hit) - data.data();
    if (p + 1 < n &&
        (data[p + 1] == '\n' || (data[p + 1] == '\r' && p + 2 < n && data[p + 2] == '\n'))) {
      blank = p;
      break;
    }
    i = p + 1;
  }
  // Data that opens with a line break has no header fields.
  size_t firstLf = npos;
  if (n >= 1 && data[0] == '\n')
    firstLf = 0;
  else if (n >= 2 && data[0] == '\r' && data[1] == '\n')
    firstLf = 1;
  if (firstLf != npos && firstLf != blank) return {data.substr(0, 0), data.substr(firstLf + 1)};
  if (blank != npos) {
    const size_t bodyStart = data[blank + 1] == '\n' ? blank + 2 : blank + 3;
    return {data.substr(0, blank), data.substr(bodyStart)};
  }
  return {data, data.substr(n)};
}

std::vector<std::string_view> MIMEParser::splitMultipart(std::string_view body,
                                                         std::string_view boundary) {
  std::vector<std::string_view> parts;
  if (boundary.empty() || boundary.size() > kMaxBoundary) return parts;
  std::string delimiter = "--";
  delimiter += boundary;
  const size_t d = delimiter.size();
  const size_t n = body.size();
  bool opened = false;
  size_t start = 0;
  // Line by line: only a line's first bytes are compared with the delimiter, so the work stays
  // linear in the body whatever the boundary and the content look like.
  for (size_t at = 0; at < n;) {
    const void* lf = std::memchr(body.data() + at, '\n', n - at);
    const size_t lineEnd = lf ? static_cast<const char*>(lf) - body.data() : n;
    const size_t next = lf ? lineEnd + 1 : n;
    detail::scanSteps += 1 + std::min(lineEnd - at, d);
    if (lineEnd - at < d || body.compare(at, d, delimiter) != 0) {
      at = next;
      continue;
    }
    size_t trimmed = lineEnd;
    while (trimmed > at &&
           (body[trimmed - 1] == ' ' || body[trimmed - 1] == '\t' || body[trimmed - 1] == '\r'))
      --trimmed;
    const size_t len = trimmed - at;
    const bool opening = len == d;
    const bool closing = len == d + 2 && body[at + d] == '-' && body[at + d + 1] == '-';
    if (!opening && !closing) {
      at = next;
      continue;
    }
    if (opened) {
      size_t end = at;
      if (start < end && body[end - 1] == '\n') {
        --end;
        if (start < end && body[end - 1] == '\r') --end;
      }
      if (end < start) end = start;
      parts.push_back(body.substr(start, end - start));
    }
    if (closing) return parts;
    opened = true;
    start = next;
    at = next;
  }
  if (opened && start < n) parts.push_back(body.substr(start));
  return parts;
}

}  // namespace norl::mime
