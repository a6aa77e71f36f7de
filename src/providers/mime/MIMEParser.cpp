#include "providers/mime/MIMEParser.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "providers/mime/Base64.h"
#include "providers/mime/Charset.h"
#include "providers/mime/QuotedPrintable.h"
#include "providers/mime/TextRules.h"

namespace norl::mime {
namespace {

constexpr auto npos = std::string_view::npos;

// "text/plain (a comment)" is text/plain: comments and the blanks around them go.
std::string typeWithoutComment(const std::string& value) {
  if (value.find('(') == std::string::npos) return value;
  std::string out;
  int depth = 0;
  for (char c : value) {
    if (c == '(') {
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (depth == 0 && c != ' ' && c != '\t') {
      out += c;
    }
  }
  return out;
}

Bytes decodeTransfer(std::string_view body, const MIMEHeaders& headers) {
  std::string encoding;
  if (const std::string* cte = headers.find("Content-Transfer-Encoding"))
    encoding = detail::lower(detail::trimSpaces(*cte));
  if (encoding == "base64") return Base64::decodeLenient(body);
  if (encoding == "quoted-printable") return QuotedPrintable::decode(body, false);
  return Bytes(body);
}

// The text of the plain-text leaves of a multipart kept whole at the nesting limit, in UTF-8: read
// with a stack of its own instead of deeper recursion, so its words are kept and its MIME source
// is not shown as text.
Bytes leafText(std::string_view body, const std::string& boundary, int& partsLeft) {
  std::string out;
  std::vector<std::string_view> stack;
  auto push = [&](std::string_view b, const std::string& boundary) {
    const auto pieces = MIMEParser::splitMultipart(b, boundary);
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) stack.push_back(*it);
  };
  push(body, boundary);
  while (!stack.empty() && partsLeft > 0) {
    --partsLeft;
    const std::string_view data = stack.back();
    stack.pop_back();
    const auto [header, content] = MIMEParser::splitHeaderBody(data);
    const MIMEHeaders headers = MIMEHeaders::parseBytes(header);
    std::string type = "text/plain";
    std::map<std::string, std::string> params;
    if (const std::string* ct = headers.find("Content-Type")) {
      HeaderValue hv = HeaderValue::parse(*ct);
      type = typeWithoutComment(hv.value);
      params = std::move(hv.params);
      if (type.find('/') == std::string::npos) type = "text/plain";
    }
    if (type.rfind("multipart/", 0) == 0) {
      auto b = params.find("boundary");
      if (b != params.end() && !b->second.empty() && b->second.size() <= MIMEParser::kMaxBoundary &&
          content.find("--" + b->second) != std::string_view::npos) {
        push(content, b->second);
        continue;
      }
    } else if (type != "text/plain") {
      continue;
    }
    if (const std::string* d = headers.find("Content-Disposition"))
      if (HeaderValue::parse(*d).value == "attachment") continue;
    const auto charset = params.find("charset");
    const std::string text = Charset::decode(
        decodeTransfer(content, headers),
        charset == params.end() ? std::nullopt : std::optional<std::string_view>(charset->second));
    if (!out.empty()) out += "\n";
    out += text;
  }
  return out;
}

MIMEPart parseEntity(std::string_view data, std::string partId, std::string_view defaultType,
                     int depth, int& partsLeft) {
  --partsLeft;
  MIMEPart part;
  const auto [header, body] = MIMEParser::splitHeaderBody(data);
  part.headers = MIMEHeaders::parseBytes(header);
  if (const std::string* ct = part.headers.find("Content-Type")) {
    HeaderValue hv = HeaderValue::parse(*ct);
    part.contentType = typeWithoutComment(hv.value);
    part.params = std::move(hv.params);
  }
  if (part.contentType.empty()) part.contentType = defaultType;
  // A type without a subtype is no valid type: such a part is read as plain text.
  if (part.contentType.find('/') == std::string::npos) part.contentType = "text/plain";

  if (part.isMultipart() && depth < MIMEParser::kMaxDepth) {
    auto b = part.params.find("boundary");
    if (b != part.params.end() && !b->second.empty() &&
        b->second.size() <= MIMEParser::kMaxBoundary &&
        body.find("--" + b->second) != std::string_view::npos) {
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
  if (part.isMultipart() && depth >= MIMEParser::kMaxDepth) {
    auto b = part.params.find("boundary");
    if (b != part.params.end() && !b->second.empty() &&
        b->second.size() <= MIMEParser::kMaxBoundary &&
        body.find("--" + b->second) != std::string_view::npos) {
      part.body = leafText(body, b->second, partsLeft);
      part.params["charset"] = "utf-8";
      part.partId = partId.empty() ? "1" : std::move(partId);
      return part;
    }
  }

  part.body = decodeTransfer(body, part.headers);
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
  // A line that can be part of a header block: a field ("Name:" or "Name :"), a continuation,
  // or an mbox "From " line at the very start.
  auto headerLine = [&](size_t at, size_t end) {
    if (at == 0 && data.compare(0, 5, "From ") == 0) return true;
    if (data[at] == ' ' || data[at] == '\t') return true;
    size_t i = at;
    while (i < end && data[i] >= 0x21 && data[i] <= 0x7e && data[i] != ':') ++i;
    if (i == at) return false;
    while (i < end && (data[i] == ' ' || data[i] == '\t')) ++i;
    return i < end && data[i] == ':';
  };
  // Data that opens with a line break has no header fields.
  size_t firstLf = npos;
  if (n >= 1 && data[0] == '\n')
    firstLf = 0;
  else if (n >= 2 && data[0] == '\r' && data[1] == '\n')
    firstLf = 1;
  // The first LF followed by LF or by CR LF.
  size_t blank = npos;
  for (size_t i = 0; i < n;) {
    const void* hit = std::memchr(data.data() + i, '\n', n - i);
    const size_t p = hit == nullptr ? n : static_cast<const char*>(hit) - data.data();
    // A header block with no blank line before the body ends at the first line that is no
    // header field: the body starts there instead of being read as headers.
    size_t lineEnd = p;
    if (lineEnd > i && data[lineEnd - 1] == '\r') --lineEnd;
    if (firstLf == npos && lineEnd > i && !headerLine(i, lineEnd)) {
      if (i == 0) return {data.substr(0, 0), data};
      return {data.substr(0, i - 1), data.substr(i)};
    }
    if (hit == nullptr) break;
    if (p + 1 < n &&
        (data[p + 1] == '\n' || (data[p + 1] == '\r' && p + 2 < n && data[p + 2] == '\n'))) {
      blank = p;
      break;
    }
    i = p + 1;
  }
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
