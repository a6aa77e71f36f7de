#include "providers/mime/AddressParser.h"

#include "providers/mime/EncodedWords.h"
#include "providers/mime/TextRules.h"

namespace norl::mime {
namespace {

using detail::findChar;
using detail::standsAlone;
constexpr auto npos = std::string_view::npos;

bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// When an RFC 2047 encoded word ("=?charset?B?text?=") starts at i, the position just after it;
// otherwise i. The word is one unit of a display name: a comma or colon inside it separates
// nothing. Each scan stops at the next "?" or blank, so the list stays linear.
size_t encodedWordEnd(std::string_view s, size_t i) {
  if (i + 1 >= s.size() || s[i] != '=' || s[i + 1] != '?') return i;
  size_t p = i + 2;
  const size_t charset = p;
  while (p < s.size() && s[p] != '?' && !isWhite(s[p])) ++p;
  if (p == charset || p + 2 >= s.size() || s[p] != '?') return i;
  const char enc = s[p + 1];
  if (!(enc == 'b' || enc == 'B' || enc == 'q' || enc == 'Q') || s[p + 2] != '?') return i;
  p += 3;
  while (p < s.size() && s[p] != '?' && !isWhite(s[p])) ++p;
  if (p + 1 >= s.size() || s[p] != '?' || s[p + 1] != '=') return i;
  return p + 2;
}

// The first c outside double quotes and encoded words; backslashes play no part.
size_t firstUnquoted(char c, std::string_view s) {
  bool inQuotes = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!inQuotes && s[i] == '=') {
      if (const size_t end = encodedWordEnd(s, i); end != i) i = end - 1;
      continue;
    }
    if (s[i] != '"' && s[i] != c) continue;
    if (!standsAlone(s, i)) continue;
    if (s[i] == '"') {
      inQuotes = !inQuotes;
    } else if (!inQuotes) {
      return i;
    }
  }
  return npos;
}

}  // namespace

std::vector<Person> AddressParser::parseList(std::optional<std::string_view> text) {
  std::vector<Person> out;
  if (!text || text->empty()) return out;
  const std::string_view s = *text;
  bool inQuotes = false, escaped = false;
  int angle = 0, paren = 0;
  size_t start = 0;
  auto close = [&](size_t end) {
    if (auto p = parseOne(s.substr(start, end - start))) out.push_back(std::move(*p));
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (escaped) {
      escaped = false;
      continue;
    }
    if (c == '=' && !inQuotes) {
      if (const size_t end = encodedWordEnd(s, i); end != i) i = end - 1;
      continue;
    }
    switch (c) {
      case '\\':
      case '"':
      case '<':
      case '>':
      case '(':
      case ')':
      case ',':
      case ';':
        break;
      default:
        continue;
    }
    if (!standsAlone(s, i)) continue;
    if (c == '\\') {
      if (inQuotes) escaped = true;
    } else if (c == '"') {
      inQuotes = !inQuotes;
    } else if (inQuotes) {
      continue;
    } else if (c == '<') {
      ++angle;
    } else if (c == '>') {
      if (angle > 0) --angle;
    } else if (c == '(') {
      ++paren;
    } else if (c == ')') {
      if (paren > 0) --paren;
    } else if (angle == 0 && paren == 0) {
      close(i);
      start = i + 1;
    }
  }
  close(s.size());
  return out;
}

std::optional<Person> AddressParser::parseOne(std::string_view input) {
  std::string_view s = detail::trimWhite(input);
  if (const size_t colon = firstUnquoted(':', s); colon != npos) {
    const std::string_view before = s.substr(0, colon);
    if (findChar(before, '<') == npos && findChar(before, '@') == npos)
      s = detail::trimSpaces(s.substr(colon + 1));
  }
  if (s.empty()) return std::nullopt;

  std::string address, name;
  const size_t lt = detail::rfindChar(s, '<');
  const size_t gt = lt == npos ? npos : findChar(s, '>', lt + 1);
  if (gt != npos) {
    address = s.substr(lt + 1, gt - lt - 1);
    name = s.substr(0, lt);
  } else {
    const size_t open = findChar(s, '(');
    const size_t close = open == npos ? npos : detail::rfindChar(s, ')');
    if (open != npos && close != npos && close > open) {
      name = s.substr(open + 1, close - open - 1);
      address = std::string(s.substr(0, open)) + std::string(s.substr(close + 1));
    } else {
      address = s;
    }
  }
  address = std::string(detail::trimWhite(address));
  // An obsolete source route ("@a,@b:x@example.test") goes before the address a reply reaches.
  if (!address.empty() && address.front() == '@')
    if (const size_t colon = findChar(address, ':'); colon != npos)
      address = std::string(detail::trimWhite(std::string_view(address).substr(colon + 1)));
  if (findChar(address, '@') == npos) return std::nullopt;

  name = std::string(detail::trimWhite(name));
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"' && standsAlone(name, 0) &&
      standsAlone(name, name.size() - 1)) {
    name = name.substr(1, name.size() - 2);
    name = detail::unescapeQuoted(name);
  }
  name = std::string(detail::trimSpaces(EncodedWords::decode(name)));
  if (detail::lower(name) == detail::lower(address)) name.clear();
  // Same as Person(name, address), without a round trip through ICU for ASCII addresses.
  Person person;
  person.name = std::move(name);
  person.email = detail::lower(address);
  return person;
}

std::vector<std::string> AddressParser::messageIds(std::optional<std::string_view> text) {
  std::vector<std::string> out;
  if (!text) return out;
  const std::string_view s = *text;
  size_t pos = 0;
  while (true) {
    const size_t lt = findChar(s, '<', pos);
    if (lt == npos) break;
    const size_t gt = findChar(s, '>', lt + 1);
    if (gt == npos) break;
    out.emplace_back(s.substr(lt, gt - lt + 1));
    pos = gt + 1;
  }
  return out;
}

std::string AddressParser::format(const Person& person) {
  const std::string& name = person.name;
  if (name.empty()) return person.email;
  bool printable = true;
  for (unsigned char c : name)
    if (c < 0x20 || c > 0x7e) printable = false;
  if (!printable) return EncodedWords::encodeIfNeeded(name) + " <" + person.email + ">";
  if (name.find_first_of("()<>[]:;@\\,.\"") != std::string::npos) {
    std::string quoted;
    for (char c : name) {
      if (c == '\\' || c == '"') quoted.push_back('\\');
      quoted.push_back(c);
    }
    return "\"" + quoted + "\" <" + person.email + ">";
  }
  return name + " <" + person.email + ">";
}

}  // namespace norl::mime
