#include "providers/mime/MIMEHeaders.h"

#include "core/util/Text.h"
#include "providers/mime/Charset.h"
#include "providers/mime/EncodedWords.h"
#include "providers/mime/HeaderValue.h"
#include "providers/mime/TextRules.h"

namespace norl::mime {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (detail::isAscii(a) && detail::isAscii(b)) return text::iequalsAscii(a, b);
  return detail::lower(a) == detail::lower(b);
}

// An mbox "From sender date" line: no field, though its time holds a colon ("From :" with a
// blank before the colon is the From field).
bool isEnvelopeLine(std::string_view line) {
  if (!line.starts_with("From ")) return false;
  const size_t next = line.find_first_not_of(" \t", 5);
  return next != std::string_view::npos && line[next] != ':';
}

}  // namespace

MIMEHeaders MIMEHeaders::parse(std::string_view text) {
  MIMEHeaders h;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // A line ends at LF, CR LF or a lone CR.
    size_t e = i;
    while (e < n && text[e] != '\n' && text[e] != '\r') ++e;
    const std::string_view line = text.substr(i, e - i);
    if (e < n) {
      i = (text[e] == '\r' && e + 1 < n && text[e + 1] == '\n') ? e + 2 : e + 1;
    } else {
      i = n;
    }
    if (line.empty()) break;
    if ((line[0] == ' ' || line[0] == '\t') && detail::standsAlone(line, 0)) {
      if (!h.fields.empty()) {
        std::string& v = h.fields.back().value;
        v.push_back(' ');
        v += detail::trimSpaces(line);
      }
      continue;
    }
    if (isEnvelopeLine(line)) continue;
    const size_t colon = detail::findChar(line, ':');
    if (colon == std::string_view::npos) continue;
    h.fields.push_back({std::string(detail::trimSpaces(line.substr(0, colon))),
                        std::string(detail::trimSpaces(line.substr(colon + 1)))});
  }
  return h;
}

namespace {

// Raw 8-bit bytes inside the Q-encoded words of a value, written as "=XX": they are then read
// once, in the word's own charset, when the words are decoded (a mailer that wrote
// "=?iso-8859-1?Q?Fr\xF6sche?=" meant the charset's byte).
std::string escapeRawBytesInWords(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  size_t at = 0;
  while (at < value.size()) {
    const size_t open = value.find("=?", at);
    if (open == std::string_view::npos) break;
    // "=?charset?Q?text?=": the text runs from the third "?" to the "?=" after it.
    const size_t q1 = value.find('?', open + 2);
    const size_t q2 = q1 == std::string_view::npos ? q1 : value.find('?', q1 + 1);
    const size_t close = q2 == std::string_view::npos ? q2 : value.find("?=", q2 + 1);
    if (close == std::string_view::npos || q2 != q1 + 2 ||
        (value[q1 + 1] != 'Q' && value[q1 + 1] != 'q')) {
      out += value.substr(at, open + 2 - at);
      at = open + 2;
      continue;
    }
    out += value.substr(at, q2 + 1 - at);
    for (const char c : value.substr(q2 + 1, close - q2 - 1)) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x80) {
        out += c;
      } else {
        out += '=';
        out += hex[b >> 4];
        out += hex[b & 15];
      }
    }
    out += "?=";
    at = close + 2;
  }
  out += value.substr(at);
  return out;
}

}  // namespace

MIMEHeaders MIMEHeaders::parseBytes(std::string_view bytes,
                                    std::optional<std::string_view> textCharset) {
  MIMEHeaders h = parse(bytes);
  if (detail::isValidUtf8(bytes)) return h;
  std::optional<std::string> charset;
  if (textCharset) {
    charset = std::string(*textCharset);
  } else if (const std::string* ct = h.find("Content-Type")) {
    HeaderValue type = HeaderValue::parse(*ct);
    if (text::asciiLower(type.value).rfind("text/", 0) == 0)
      if (auto it = type.params.find("charset"); it != type.params.end()) charset = it->second;
  }
  if (charset && !Charset::encoding(*charset)) charset.reset();
  // Each field is read on its own: a stray byte in one field leaves the UTF-8 of the others
  // (names, subjects, file names) as written.
  for (HeaderField& f : h.fields) {
    if (!detail::isValidUtf8(f.name)) f.name = Charset::decode(f.name, std::nullopt);
    if (detail::isValidUtf8(f.value)) continue;
    f.value = escapeRawBytesInWords(f.value);
    if (detail::isValidUtf8(f.value)) continue;
    if (charset) {
      std::string read = Charset::decode(f.value, std::string_view(*charset));
      if (read.find("\uFFFD") == std::string::npos) {
        f.value = std::move(read);
        continue;
      }
    }
    f.value = Charset::decode(f.value, std::nullopt);
  }
  return h;
}

const std::string* MIMEHeaders::find(std::string_view name) const {
  for (const auto& f : fields)
    if (sameName(f.name, name)) return &f.value;
  return nullptr;
}

std::optional<std::string> MIMEHeaders::operator[](std::string_view name) const {
  if (const std::string* v = find(name)) return *v;
  return std::nullopt;
}

std::vector<std::string> MIMEHeaders::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields)
    if (sameName(f.name, name)) out.push_back(f.value);
  return out;
}

std::set<std::string> MIMEHeaders::names() const {
  std::set<std::string> out;
  for (const auto& f : fields) out.insert(detail::lower(f.name));
  return out;
}

std::optional<std::string> MIMEHeaders::decoded(std::string_view name) const {
  if (const std::string* v = find(name)) return EncodedWords::decode(*v);
  return std::nullopt;
}

}  // namespace norl::mime
