#include "providers/mime/AddressParser.h"

#include <algorithm>
#include <cctype>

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

// An address with RFC 5322's optional parts taken out: comments go (the text of those before or
// after the whole address is kept in comments when asked for), and blanks outside quoted strings
// go next to "." and "@" (the obsolete "jdoe@test . example"). Other blanks separate words, which
// are returned in order.
std::vector<std::string> addressWords(std::string_view s, std::vector<std::string>* comments) {
  std::vector<std::string> words(1);
  struct Comment {
    std::string text;
    size_t before;  // address bytes written before it
  };
  std::vector<Comment> found;
  size_t written = 0;
  bool blank = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (isWhite(c)) {
      blank = true;
      continue;
    }
    if (c == '(' && standsAlone(s, i)) {
      // A comment runs to its matching parenthesis; a backslash escapes the next byte.
      std::string text;
      int depth = 1;
      for (++i; i < s.size(); ++i) {
        const char d = s[i];
        if (d == '\\' && i + 1 < s.size()) {
          text += s[++i];
          continue;
        }
        if (d == '(' && standsAlone(s, i)) ++depth;
        if (d == ')' && standsAlone(s, i) && --depth == 0) break;
        text += d;
      }
      found.push_back({std::move(text), written});
      continue;
    }
    std::string& word = words.back();
    if (blank && !word.empty() && word.back() != '.' && word.back() != '@' && c != '.' && c != '@')
      words.emplace_back();
    blank = false;
    if (c == '"' && standsAlone(s, i)) {
      // A quoted string is copied whole, its blanks included.
      size_t end = i + 1;
      while (end < s.size() && !(s[end] == '"' && standsAlone(s, end))) {
        if (s[end] == '\\' && end + 1 < s.size()) ++end;
        ++end;
      }
      if (end < s.size()) ++end;
      words.back().append(s.substr(i, end - i));
      written += end - i;
      i = end - 1;
      continue;
    }
    words.back().push_back(c);
    ++written;
  }
  if (words.back().empty()) words.pop_back();
  if (comments)
    for (Comment& c : found)
      if (c.before == 0 || c.before == written) comments->push_back(std::move(c.text));
  return words;
}

// True for "local@domain" with a plain domain (letters, digits, dots, hyphens or non-ASCII
// bytes): a word that can stand alone as an address.
bool isAddress(std::string_view word) {
  const size_t at = word.rfind('@');
  if (at == npos || at == 0 || at + 1 == word.size()) return false;
  for (char c : word.substr(at + 1)) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '.' || c == '-' || c == '_' || u >= 0x80)) return false;
  }
  return true;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

Person person(std::string name, std::string_view address) {
  name = std::string(detail::trimWhite(name));
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"' && standsAlone(name, 0) &&
      standsAlone(name, name.size() - 1)) {
    name = name.substr(1, name.size() - 2);
    name = detail::unescapeQuoted(name);
  }
  name = std::string(detail::trimSpaces(EncodedWords::decode(name)));
  if (detail::lower(name) == detail::lower(address)) name.clear();
  // Same as Person(name, address), without a round trip through ICU for ASCII addresses.
  Person p;
  p.name = std::move(name);
  p.email = detail::lower(address);
  return p;
}

// The ends of the angle addresses of an item, each just after its ">" outside quotes and
// comments: "Bob <bob@x> Bobby <bobby@x>" (a comma left out) holds two.
std::vector<size_t> angleAddressEnds(std::string_view s) {
  std::vector<size_t> ends;
  bool inQuotes = false;
  int angle = 0, paren = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // An encoded word is one unit: a "(" inside it (ISO-2022-JP's shift in the Q form) opens
    // no comment.
    if (c == '=' && !inQuotes)
      if (const size_t end = encodedWordEnd(s, i); end != i) {
        i = end - 1;
        continue;
      }
    if (c != '\\' && c != '"' && c != '<' && c != '>' && c != '(' && c != ')') continue;
    if (!standsAlone(s, i)) continue;
    if (c == '\\') {
      if (inQuotes || paren > 0) ++i;
    } else if (c == '"') {
      if (paren == 0) inQuotes = !inQuotes;
    } else if (inQuotes) {
      continue;
    } else if (c == '(') {
      ++paren;
    } else if (c == ')') {
      if (paren > 0) --paren;
    } else if (paren > 0) {
      continue;
    } else if (c == '<') {
      ++angle;
    } else if (angle > 0 && --angle == 0) {
      ends.push_back(i + 1);
    }
  }
  return ends;
}

// The "<" of an item's angle address: the last one outside quoted strings and comments, so
// "Bob <bob@x> (via <list@x>)" is Bob's. None when every "<" stands inside a comment; when one
// stands only inside quotes (or unbalanced ones), the last "<" anywhere, as a careless writer
// may have meant it.
size_t angleStart(std::string_view s) {
  size_t last = npos;
  bool inQuotes = false, inComment = false;
  int paren = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // An encoded word is one unit: a "(" inside it (ISO-2022-JP's shift in the Q form) opens
    // no comment.
    if (c == '=' && !inQuotes)
      if (const size_t end = encodedWordEnd(s, i); end != i) {
        i = end - 1;
        continue;
      }
    if (c != '\\' && c != '"' && c != '<' && c != '(' && c != ')') continue;
    if (!standsAlone(s, i)) continue;
    if (c == '\\') {
      if (inQuotes || paren > 0) ++i;
    } else if (c == '"') {
      if (paren == 0) inQuotes = !inQuotes;
    } else if (inQuotes) {
      continue;
    } else if (c == '(') {
      ++paren;
    } else if (c == ')') {
      if (paren > 0) --paren;
    } else if (paren > 0) {
      inComment = true;
    } else {
      last = i;
    }
  }
  if (last != npos || inComment) return last;
  return detail::rfindChar(s, '<');
}

std::vector<Person> readAddress(std::string_view s);

// The people of one item of an address list: one, or several when the item is only addresses
// with blanks between them ("a@x.test b@y.test") or holds several angle addresses.
std::vector<Person> readItem(std::string_view input) {
  std::vector<Person> out;
  std::string_view s = detail::trimWhite(input);
  if (const size_t colon = firstUnquoted(':', s); colon != npos) {
    const std::string_view before = s.substr(0, colon);
    if (findChar(before, '<') == npos && findChar(before, '@') == npos)
      s = detail::trimSpaces(s.substr(colon + 1));
  }
  if (s.empty()) return out;
  const std::vector<size_t> ends = angleAddressEnds(s);
  if (ends.size() < 2) return readAddress(s);
  // Each angle address takes the words before it as its name; what follows the last one (a
  // comment) stays with it.
  size_t from = 0;
  for (size_t k = 0; k < ends.size(); ++k) {
    const size_t to = k + 1 == ends.size() ? s.size() : ends[k];
    for (Person& p : readAddress(detail::trimWhite(s.substr(from, to - from))))
      out.push_back(std::move(p));
    from = to;
  }
  return out;
}

// One item without a group name: an address, or several blank-separated bare addresses.
std::vector<Person> readAddress(std::string_view s) {
  std::vector<Person> out;
  if (s.empty()) return out;
  const size_t lt = angleStart(s);
  const size_t gt = lt == npos ? npos : findChar(s, '>', lt + 1);
  if (gt != npos) {
    std::string address = joined(addressWords(s.substr(lt + 1, gt - lt - 1), nullptr));
    // An obsolete source route ("@a,@b:x@example.test") goes before the address a reply reaches.
    if (!address.empty() && address.front() == '@')
      if (const size_t colon = findChar(address, ':'); colon != npos)
        address = std::string(detail::trimWhite(std::string_view(address).substr(colon + 1)));
    if (findChar(address, '@') != npos)
      out.push_back(person(std::string(s.substr(0, lt)), address));
    return out;
  }
  std::vector<std::string> comments;
  const std::vector<std::string> words = addressWords(s, &comments);
  if (words.size() > 1 && std::all_of(words.begin(), words.end(), isAddress)) {
    for (const auto& w : words) out.push_back(person("", w));
    return out;
  }
  const std::string address = joined(words);
  if (findChar(address, '@') != npos) out.push_back(person(joined(comments), address));
  return out;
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
    for (Person& p : readItem(s.substr(start, end - start))) out.push_back(std::move(p));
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
  std::vector<Person> people = readItem(input);
  if (people.empty()) return std::nullopt;
  return std::move(people.front());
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
