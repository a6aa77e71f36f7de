#include "providers/mime/MIMEParser.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/util/Text.h"
#include "providers/mime/Base64.h"
#include "providers/mime/Charset.h"
#include "providers/mime/QuotedPrintable.h"
#include "providers/mime/TextRules.h"
#include "providers/mime/Uuencode.h"

namespace norl::mime {
namespace {

constexpr auto npos = std::string_view::npos;

// "text/plain (a comment)" is text/plain, "base64 (b)" base64: comments and blanks go.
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

bool isBase64Byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=' || c == '-' || c == '_';
}

// True when no more than half of the body's non-blank lines could be base64 (one word of the
// alphabet): a text part labelled base64 that holds sentences is shown as it is written rather
// than decoded into garbage.
bool plainlyNotBase64(std::string_view body) {
  size_t lines = 0, encoded = 0, i = 0;
  while (i < body.size()) {
    size_t e = i;
    while (e < body.size() && body[e] != '\n' && body[e] != '\r') ++e;
    const std::string_view line = detail::trimSpaces(body.substr(i, e - i));
    if (!line.empty()) {
      ++lines;
      if (std::all_of(line.begin(), line.end(), isBase64Byte)) ++encoded;
    }
    i = e + 1;
  }
  return lines > 0 && encoded * 2 <= lines;
}

// The end of a base64 block that opens a text body and is followed by plain lines (a footer a
// list manager or a disclaimer tool appended): from the first non-blank line, lines of the
// standard alphabet whose lengths are whole groups of four (pieces ended by "=" fill included), up
// to a blank line or the first other line. None when there is no such block or nothing follows it.
// A short word of letters alone on the first line ("Dear", but not "SGk=") opens no block.
std::optional<size_t> leadingBase64End(std::string_view body) {
  auto standard = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  };
  size_t i = 0, blockLines = 0, end = npos;
  // At the block's first line, and at the first line of a piece that follows a line with "="
  // fill (encoders that write in pieces): a short word there is text, not base64.
  bool pieceStart = true;
  while (i < body.size()) {
    size_t e = i;
    while (e < body.size() && body[e] != '\n' && body[e] != '\r') ++e;
    const std::string_view line = detail::trimSpaces(body.substr(i, e - i));
    size_t next = e;
    if (next < body.size() && body[next] == '\r') ++next;
    if (next < body.size() && body[next] == '\n') ++next;
    if (line.empty()) {
      if (blockLines > 0) break;
      i = next;
      continue;
    }
    const size_t fill = line.find('=');
    const std::string_view letters = line.substr(0, fill);
    const bool encoded = !letters.empty() && line.size() % 4 == 0 &&
                         std::all_of(letters.begin(), letters.end(), standard) &&
                         (fill == npos || line.find_first_not_of('=', fill) == npos) &&
                         (!pieceStart || fill != npos || line.size() >= 16 ||
                          !std::all_of(letters.begin(), letters.end(), [](char c) {
                            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
                          }));
    if (!encoded) break;
    ++blockLines;
    end = next;
    i = next;
    pieceStart = fill != npos;
  }
  if (blockLines == 0 || end >= body.size()) return std::nullopt;
  // The tail must read as text: a last group written without its fill is still base64.
  for (size_t at = end; at < body.size();) {
    size_t e = at;
    while (e < body.size() && body[e] != '\n' && body[e] != '\r') ++e;
    const std::string_view line = detail::trimSpaces(body.substr(at, e - at));
    if (!std::all_of(line.begin(), line.end(), isBase64Byte)) return end;
    at = e + 1;
  }
  return std::nullopt;
}

Bytes decodeTransfer(std::string_view body, const MIMEPart& part) {
  std::string encoding;
  if (const std::string* cte = part.headers.find("Content-Transfer-Encoding"))
    encoding = detail::lower(typeWithoutComment(*cte));
  if (encoding == "base64") {
    if (part.contentType.starts_with("text/")) {
      // The encoded block is decoded and the plain tail kept as written.
      if (const auto end = leadingBase64End(body)) {
        Bytes text = Base64::decodeLenient(body.substr(0, *end));
        // The tail starts on a line of its own.
        if (!text.empty() && text.back() != '\n')
          text += body[*end - 1] == '\n' && *end >= 2 && body[*end - 2] == '\r' ? "\r\n" : "\n";
        text += Bytes(body.substr(*end));
        return text;
      }
      if (plainlyNotBase64(body)) return Bytes(body);
    }
    return Base64::decodeLenient(body);
  }
  if (encoding == "quoted-printable") return QuotedPrintable::decode(body, false);
  // Not a standard encoding, but old mailers wrote it and readers decode it.
  if (encoding == "x-uuencode" || encoding == "uuencode" || encoding == "x-uue")
    return Uuencode::decode(body);
  return Bytes(body);
}

// Every line of a message that can be a delimiter line ("--" + boundary, alone or with "--"
// after it), found in one pass and filed by boundary. Splitting an entity looks up the lines of
// its own boundary instead of scanning its body again, so reading stays linear however deep
// multiparts nest.
class DelimiterLines {
 public:
  struct Line {
    size_t start;  // of the line
    size_t next;   // after its line feed, or the end of the data
    bool closing;
  };

  explicit DelimiterLines(std::string_view data) {
    const size_t n = data.size();
    for (size_t at = 0; at < n;) {
      const void* lf = std::memchr(data.data() + at, '\n', n - at);
      const size_t lineEnd = lf ? static_cast<const char*>(lf) - data.data() : n;
      const size_t next = lf ? lineEnd + 1 : n;
      ++detail::scanSteps;
      if (lineEnd - at > 2 && data[at] == '-' && data[at + 1] == '-') {
        size_t trimmed = lineEnd;
        while (trimmed > at &&
               (data[trimmed - 1] == ' ' || data[trimmed - 1] == '\t' || data[trimmed - 1] == '\r'))
          --trimmed;
        const std::string_view rest = data.substr(at + 2, trimmed - at - 2);
        if (!rest.empty() && rest.size() <= MIMEParser::kMaxBoundary)
          lines_[rest].push_back({at, next, false});
        if (rest.size() > 2 && rest.size() <= MIMEParser::kMaxBoundary + 2 &&
            rest.substr(rest.size() - 2) == "--")
          lines_[rest.substr(0, rest.size() - 2)].push_back({at, next, true});
      }
      at = next;
    }
  }

  // The delimiter lines of boundary that start inside [from, to), in order.
  [[nodiscard]] std::span<const Line> within(std::string_view boundary, size_t from,
                                             size_t to) const {
    const auto it = lines_.find(boundary);
    if (it == lines_.end()) return {};
    const std::vector<Line>& all = it->second;
    auto byStart = [](const Line& l, size_t at) { return l.start < at; };
    const auto first = std::lower_bound(all.begin(), all.end(), from, byStart);
    const auto last = std::lower_bound(first, all.end(), to, byStart);
    return {first, last};
  }

 private:
  std::unordered_map<std::string_view, std::vector<Line>> lines_;
};

// The children's media type when they declare none.
std::string_view childType(const MIMEPart& multipart) {
  return multipart.contentType == "multipart/digest" ? "message/rfc822" : "text/plain";
}

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data), delimiters_(data) {}

  MIMEPart entity(std::string_view data, std::string partId, std::string_view defaultType,
                  int depth) {
    --partsLeft_;
    MIMEPart part;
    const std::string_view body = head(part, data, defaultType);
    if (part.isMultipart()) {
      std::vector<std::string_view> pieces = split(part, body);
      if (!pieces.empty()) {
        part.partId = std::move(partId);
        const std::string_view type = childType(part);
        if (depth < MIMEParser::kMaxDepth) {
          part.parts.reserve(std::min<size_t>(pieces.size(), static_cast<size_t>(partsLeft_)));
          for (size_t i = 0; i < pieces.size() && partsLeft_ > 0; ++i)
            part.parts.push_back(entity(pieces[i], childId(part.partId, i), type, depth + 1));
        } else {
          flatten(part, pieces, type);
        }
        return part;
      }
    }
    part.body = decodeTransfer(body, part);
    part.partId = partId.empty() ? "1" : std::move(partId);
    return part;
  }

 private:
  static std::string childId(const std::string& parent, size_t index) {
    return parent.empty() ? std::to_string(index + 1) : parent + "." + std::to_string(index + 1);
  }

  // Reads the entity's header block into part; returns its body.
  static std::string_view head(MIMEPart& part, std::string_view data,
                               std::string_view defaultType) {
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
    return body;
  }

  // The body parts of a multipart body, as MIMEParser::splitMultipart cuts them; none when the
  // boundary is unusable or no part is found (the entity is then kept whole, as a leaf).
  std::vector<std::string_view> split(const MIMEPart& part, std::string_view body) const {
    std::vector<std::string_view> parts;
    const auto b = part.params.find("boundary");
    if (b == part.params.end() || b->second.empty() || b->second.size() > MIMEParser::kMaxBoundary)
      return parts;
    const size_t from = static_cast<size_t>(body.data() - data_.data());
    const size_t to = from + body.size();
    bool opened = false;
    size_t start = from;
    for (const DelimiterLines::Line& line : delimiters_.within(b->second, from, to)) {
      ++detail::scanSteps;
      if (opened) {
        size_t end = line.start;
        if (start < end && data_[end - 1] == '\n') {
          --end;
          if (start < end && data_[end - 1] == '\r') --end;
        }
        if (end < start) end = start;
        parts.push_back(data_.substr(start, end - start));
      }
      if (line.closing) return parts;
      opened = true;
      start = std::min(line.next, to);
    }
    if (opened && start < to) parts.push_back(data_.substr(start, to - start));
    return parts;
  }

  // At the nesting limit the multipart's descendants are read with a stack of their own and its
  // leaves, HTML and attachments included, become its children; an alternative below keeps one
  // level of its own so only one of its renderings is shown. Every word and file stays.
  void flatten(MIMEPart& part, const std::vector<std::string_view>& pieces, std::string_view type) {
    struct Item {
      std::string_view data;
      std::string_view defaultType;
      int group;  // the alternative of part.parts it goes into, or -1
    };
    std::vector<Item> stack;
    auto push = [&](const std::vector<std::string_view>& ps, std::string_view t, int group) {
      for (auto it = ps.rbegin(); it != ps.rend(); ++it) stack.push_back({*it, t, group});
    };
    push(pieces, type, -1);
    while (!stack.empty() && partsLeft_ > 0) {
      const Item item = stack.back();
      stack.pop_back();
      --partsLeft_;
      MIMEPart child;
      const std::string_view body = head(child, item.data, item.defaultType);
      if (child.isMultipart()) {
        const std::vector<std::string_view> inner = split(child, body);
        if (!inner.empty()) {
          int group = item.group;
          const std::string_view innerType = childType(child);
          if (group < 0 && child.contentType == "multipart/alternative") {
            child.partId = childId(part.partId, part.parts.size());
            part.parts.push_back(std::move(child));
            group = static_cast<int>(part.parts.size()) - 1;
          }
          push(inner, innerType, group);
          continue;
        }
      }
      child.body = decodeTransfer(body, child);
      MIMEPart& into = item.group < 0 ? part : part.parts[static_cast<size_t>(item.group)];
      child.partId = childId(into.partId, into.parts.size());
      into.parts.push_back(std::move(child));
    }
  }

  std::string_view data_;
  DelimiterLines delimiters_;
  int partsLeft_ = MIMEParser::kMaxParts;
};

}  // namespace

namespace {

std::optional<std::string> messageTextCharset(const MIMEPart& part, int depth) {
  if (depth > MIMEParser::kMaxDepth) return std::nullopt;
  if (!part.parts.empty()) {
    for (const MIMEPart& child : part.parts)
      if (auto cs = messageTextCharset(child, depth + 1)) return cs;
    return std::nullopt;
  }
  if (part.contentType != "text/plain" && part.contentType != "text/html") return std::nullopt;
  if (const auto d = part.disposition(); d && text::asciiLower(d->value) == "attachment")
    return std::nullopt;
  return part.textCharset();
}

}  // namespace

std::optional<std::string> MIMEParser::textCharset(const MIMEPart& root) {
  return messageTextCharset(root, 0);
}

MIMEPart MIMEParser::parse(std::string_view data) {
  MIMEPart root = parsePart(data, "", "text/plain");
  // Raw 8-bit Subject and From are most often in the charset of the message's text.
  const bool crOnly = data.find('\r') != npos && data.find('\n') == npos;
  const std::string_view header = splitHeaderBody(data).first;
  if (!crOnly && !detail::isValidUtf8(header))
    if (const auto charset = textCharset(root))
      root.headers = MIMEHeaders::parseBytes(header, *charset);
  return root;
}

MIMEPart MIMEParser::parsePart(std::string_view data, std::string_view partId,
                               std::string_view defaultType) {
  // A message whose lines end in CR alone (no line feed anywhere) is read with LF line ends, so
  // its header block ends and its body is found.
  if (data.find('\r') != npos && data.find('\n') == npos) {
    std::string lines(data);
    std::replace(lines.begin(), lines.end(), '\r', '\n');
    return parsePart(lines, partId, defaultType);
  }
  Reader reader(data);
  return reader.entity(data, std::string(partId), defaultType, 0);
}

std::pair<std::string_view, std::string_view> MIMEParser::splitHeaderBody(std::string_view data) {
  const size_t n = data.size();
  // A line that can be part of a header block: a field ("Name:" or "Name :"), a continuation,
  // or an mbox "From " line, which some programs write after fields of their own.
  auto headerLine = [&](size_t at, size_t end) {
    if (end - at >= 5 && data.compare(at, 5, "From ") == 0) return true;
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
