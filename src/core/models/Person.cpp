/*
 * Builds a name and address pair, derives initials from it, moves it to and from JSON, and tests
 * whether a text can serve as an address. The test stands apart: neither the constructor nor
 * decoding calls it, so a Person can hold an address that would not pass.
 */
#include "core/models/Person.h"

#include <vector>

#include "core/util/Text.h"

namespace norl {

Person::Person(std::string name, std::string_view email)
    : name(std::move(name)), email(text::toLower(email)) {}

std::string Person::initials() const {
  const std::string& shown = displayName();
  std::string letters;
  int words = 0;
  size_t pos = 0;
  while (pos < shown.size() && words < 2) {
    // Without a further space, find gives npos and min turns it into the text's length, so the
    // last word ends there and pos + 1 cannot wrap round.
    const size_t end = std::min(shown.find(' ', pos), shown.size());
    // An empty stretch between two spaces is no word: "ada  king lee" gives "a", skips the gap,
    // gives "k" and stops, so the result is "AK".
    if (end > pos) {
      letters += text::graphemePrefix(std::string_view(shown).substr(pos, end - pos), 1);
      ++words;
    }
    pos = end + 1;
  }
  return text::toUpper(letters);
}

void toJson(JsonOut& out, const Person& p) {
  out.put("name", p.name).put("email", p.email);
}

void fromJson(const JsonIn& in, Person& p) {
  p.name = in.get<std::string>("name");
  p.email = in.get<std::string>("email");
}

namespace {
bool forbiddenScalar(char32_t c) {
  if (c == U'<' || c == U'>' || c == U',') return true;
  if ((c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
  const std::string_view cat = text::generalCategory(c);
  return cat == "Cc" || cat == "Cf" || cat == "Zs" || cat == "Zl" || cat == "Zp";
}
}  // namespace

bool EmailAddress::isValid(std::string_view address) {
  // Bytes that are not UTF-8 are no address at all.
  if (!text::isValidUtf8(address)) return false;
  const size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
  if (address.find('@', at + 1) != std::string_view::npos) return false;
  for (char32_t c : text::scalars(address))
    if (forbiddenScalar(c)) return false;
  const std::string_view domain = address.substr(at + 1);
  return domain.find('.') != std::string_view::npos && domain.front() != '.' &&
         domain.back() != '.';
}

}  // namespace norl
