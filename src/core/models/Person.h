#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/util/Json.h"

namespace norl {

// A name with an e-mail address: a participant, sender, recipient, organizer or attendee.
struct Person {
  std::string name;   // may be empty
  std::string email;  // lower case when made by the constructor

  Person() = default;
  // Lower-cases the whole address by Unicode rules; trims nothing. Decoding keeps stored texts as
  // they are.
  Person(std::string name, std::string_view email);

  // The name, or the address when the name is empty.
  [[nodiscard]] const std::string& displayName() const { return name.empty() ? email : name; }
  // Upper-cased first characters of the first two space-separated words of displayName().
  [[nodiscard]] std::string initials() const;

  friend bool operator==(const Person&, const Person&) = default;
};

void toJson(JsonOut& out, const Person& p);
void fromJson(const JsonIn& in, Person& p);

// The one test of whether a text is an acceptable e-mail address.
struct EmailAddress {
  EmailAddress() = delete;
  [[nodiscard]] static bool isValid(std::string_view text);
};

}  // namespace norl

template <>
struct std::hash<norl::Person> {
  size_t operator()(const norl::Person& p) const noexcept {
    const size_t a = std::hash<std::string>{}(p.name);
    return a ^ (std::hash<std::string>{}(p.email) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};
