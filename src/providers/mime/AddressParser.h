#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/Person.h"

namespace norl::mime {

// People and message identities in header fields.
struct AddressParser {
  AddressParser() = delete;

  // Every address of an address field (From, To, Cc, Reply-To), in order; groups are read.
  [[nodiscard]] static std::vector<Person> parseList(std::optional<std::string_view> text);
  // One address ("Name <a@b>", "a@b (Name)" or "a@b"); none without an "@".
  [[nodiscard]] static std::optional<Person> parseOne(std::string_view text);
  // The angle-bracketed identifiers of the text, brackets kept.
  [[nodiscard]] static std::vector<std::string> messageIds(std::optional<std::string_view> text);
  // The person as written in an outgoing address field.
  [[nodiscard]] static std::string format(const Person& person);
};

}  // namespace norl::mime
