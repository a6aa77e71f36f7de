/*
 * Holds the values a parsed IMAP response is made of and reads typed data out of them. The number
 * parsers return nothing for malformed or out-of-range text instead of throwing. An IMAPFetch
 * turns the alternating names and values of a FETCH response into a map, and its getters look
 * items up through item(). Both the stored and the requested name pass through canonicalItemName,
 * so the two meet however the server spelled them. A getter treats an absent item and one of the
 * wrong kind alike: nothing, an empty set or false.
 */
#include "providers/imap/IMAPResponse.h"

#include <charconv>
#include <limits>

#include "providers/mime/MailDate.h"
#include "providers/mime/TextRules.h"

namespace norl::imap {

// from_chars takes no sign or leading space for an unsigned type, and the check on `end` refuses
// trailing text, so "12x" gives nothing. 9223372036854775808 fits the 64 bits but is refused by
// the signed limit.
std::optional<uint64_t> parseModseq(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::nullopt;
  return value;
}

std::optional<uint32_t> parseUInt32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // With at most ten digits the 64-bit sum below cannot overflow. "0000000000042" has 13
  // characters, loses its zeros here and reads as 42. A lone sign leaves an empty text and is
  // refused.
  if (text.empty() || text.size() > 10) {
    // Leading zeros may make a small number long.
    while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
    if (text.empty() || text.size() > 10) return std::nullopt;
  }
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  // "-0" is the only negative number an unsigned reading accepts.
  if (negative && value != 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::optional<int64_t> parseCount(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, since signed overflow is undefined. With n = 922337203685477580 a
    // further 7 gives exactly the maximum and passes; an 8 is refused.
    if (n > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

IMAPValue IMAPValue::atom(std::string text) {
  IMAPValue v;
  v.kind_ = Kind::atom;
  v.bytes_ = std::move(text);
  return v;
}

IMAPValue IMAPValue::string(Bytes bytes) {
  IMAPValue v;
  v.kind_ = Kind::string;
  v.bytes_ = std::move(bytes);
  return v;
}

IMAPValue IMAPValue::list(std::vector<IMAPValue> items) {
  IMAPValue v;
  v.kind_ = Kind::list;
  v.items_ = std::move(items);
  return v;
}

std::optional<std::string> IMAPValue::text() const {
  if (kind_ == Kind::atom) return bytes_;
  if (kind_ == Kind::string) return mime::detail::utf8OrLatin1(bytes_);
  return std::nullopt;
}

std::optional<Bytes> IMAPValue::data() const {
  if (kind_ == Kind::atom || kind_ == Kind::string) return bytes_;
  return std::nullopt;
}

std::optional<uint32_t> IMAPValue::number() const {
  if (kind_ == Kind::atom) return parseUInt32(bytes_);
  // text() has a value for every string, so it can be dereferenced unchecked.
  if (kind_ == Kind::string) return parseUInt32(*text());
  return std::nullopt;
}

// Rebuilds the name word by word: `body.peek[header.fields ("From"  to)]<0>` becomes
// `BODY[HEADER.FIELDS (FROM TO)]<0>`. A name without a bracket is only put in upper case and freed
// of ".PEEK".
std::string canonicalItemName(std::string_view name) {
  const size_t open = name.find('[');
  std::string out = mime::detail::upper(std::string(name.substr(0, open)));
  out = mime::detail::replaced(out, ".PEEK", "");
  if (open == std::string_view::npos) return out;
  out += '[';
  bool space = false;
  int depth = 1;
  size_t i = open + 1;
  auto put = [&](std::string_view word) {
    // One space between words; none just inside a parenthesis or bracket.
    if (space && !out.empty() && out.back() != '(' && out.back() != '[' && word.front() != ')' &&
        word.front() != ']')
      out += ' ';
    space = false;
    out += word;
  };
  while (i < name.size() && depth > 0) {
    const char c = name[i];
    if (c == ' ' || c == '\t') {
      space = true;
      ++i;
    } else if (c == '"') {
      std::string word;
      for (++i; i < name.size() && name[i] != '"'; ++i) {
        // A backslash takes the next character literally, so an escaped quote does not end the
        // word.
        if (name[i] == '\\' && i + 1 < name.size()) ++i;
        word += name[i];
      }
      if (i < name.size()) ++i;  // the closing quote
      // put() looks at the word's first character, so an empty quoted word goes in as its two
      // quotes.
      put(word.empty() ? std::string_view("\"\"") : std::string_view(mime::detail::upper(word)));
    } else if (c == '(' || c == ')' || c == ']') {
      // Nothing raises depth again, so the first bracket that closes outside quotes ends the
      // section.
      if (c == ']') --depth;
      put(std::string_view(&c, 1));
      ++i;
    } else {
      const size_t start = i;
      while (i < name.size() && name[i] != ' ' && name[i] != '\t' && name[i] != '"' &&
             name[i] != '(' && name[i] != ')' && name[i] != ']')
        ++i;
      put(mime::detail::upper(std::string(name.substr(start, i - start))));
    }
  }
  // What follows the section (a partial fetch's <origin>) as it came.
  out += mime::detail::upper(std::string(name.substr(i)));
  return out;
}

IMAPFetch::IMAPFetch(std::optional<uint32_t> n, const std::vector<IMAPValue>& values) : number(n) {
  const std::vector<IMAPValue>* pairs = &values;
  // The pairs may come flat or wrapped in one parenthesised list; both are read the same way.
  if (!values.empty() && values.front().list()) pairs = values.front().list();
  // A last name without a value is left out. A name that is a list or NIL is skipped together with
  // its value, which keeps the pairs in step.
  for (size_t i = 0; i + 1 < pairs->size(); i += 2) {
    auto key = (*pairs)[i].text();
    if (!key) continue;
    // Of an item given twice the later value stands.
    items.insert_or_assign(canonicalItemName(*key), (*pairs)[i + 1]);
  }
}

const IMAPValue* IMAPFetch::item(std::string_view name) const {
  // The pointer leads into `items` and is good only while that entry stays there.
  auto it = items.find(canonicalItemName(name));
  return it == items.end() ? nullptr : &it->second;
}

std::optional<uint32_t> IMAPFetch::uid() const {
  const IMAPValue* v = item("UID");
  return v ? v->number() : std::nullopt;
}

// Flags keep the case the server used, unlike the comparison in hasFlag.
std::set<std::string> IMAPFetch::flags() const {
  std::set<std::string> out;
  const IMAPValue* v = item("FLAGS");
  if (!v || !v->list()) return out;
  for (const IMAPValue& f : *v->list())
    if (auto t = f.text()) out.insert(std::move(*t));
  return out;
}

// Only the server's flag is lowered, so an argument containing capitals matches nothing.
bool IMAPFetch::hasFlag(std::string_view lowered) const {
  const IMAPValue* v = item("FLAGS");
  if (!v || !v->list()) return false;
  for (const IMAPValue& f : *v->list())
    if (auto t = f.text(); t && mime::detail::lower(*t) == lowered) return true;
  return false;
}

std::optional<Date> IMAPFetch::internalDate() const {
  const IMAPValue* v = item("INTERNALDATE");
  if (!v) return std::nullopt;
  auto t = v->text();
  if (!t) return std::nullopt;
  return mime::MailDate::parseIMAPInternal(*t);
}

std::optional<int64_t> IMAPFetch::size() const {
  const IMAPValue* v = item("RFC822.SIZE");
  if (!v) return std::nullopt;
  // number() reads 32 bits, so a size of 4294967296 or more comes back as nothing.
  auto n = v->number();
  if (!n) return std::nullopt;
  return static_cast<int64_t>(*n);
}

std::optional<uint64_t> IMAPFetch::modseq() const {
  const IMAPValue* v = item("MODSEQ");
  // The number is expected inside a list of its own, as in MODSEQ (12345); a bare atom gives
  // nothing.
  if (!v || !v->list() || v->list()->empty()) return std::nullopt;
  const auto text = v->list()->front().text();
  return text ? parseModseq(*text) : std::nullopt;
}

std::optional<Bytes> IMAPFetch::header() const {
  const IMAPValue* v = item("BODY[HEADER]");
  return v ? v->data() : std::nullopt;
}

std::optional<Bytes> IMAPFetch::body() const {
  // BODY.PEEK[] has the same key, but a partial BODY[]<0> keeps its origin and is not found here.
  // NIL gives nothing, while an empty string gives empty bytes.
  const IMAPValue* v = item("BODY[]");
  return v ? v->data() : std::nullopt;
}

}  // namespace norl::imap
