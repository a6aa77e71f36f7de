#pragma once

// The JSON value of the agent side. Its text form is fixed once here so every reply an agent reads
// has the same shape: compact, members sorted by key, slashes unescaped, whole doubles without ".0".

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/util/Error.h"

namespace norl {

// Text that is not JSON, or JSON nested deeper than the parser allows.
class JSONParseError : public NorlError {
 public:
  using NorlError::NorlError;
};

class JSONValue {
 public:
  using Array = std::vector<JSONValue>;
  using Object = std::map<std::string, JSONValue, std::less<>>;
  enum class Kind { boolean, integer, number, string, array, object, null };

  // Parsing refuses deeper nesting than this, so hostile bodies cannot exhaust the stack.
  static constexpr int kMaxDepth = 128;

  JSONValue() = default;
  JSONValue(std::nullptr_t) {}
  JSONValue(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  JSONValue(T i) : v_(static_cast<int64_t>(i)) {}
  template <std::floating_point T>
  JSONValue(T d) : v_(static_cast<double>(d)) {}
  JSONValue(const char* s) : v_(std::string(s)) {}
  JSONValue(std::string s) : v_(std::move(s)) {}
  JSONValue(std::string_view s) : v_(std::string(s)) {}
  JSONValue(Array a) : v_(std::move(a)) {}
  JSONValue(Object o) : v_(std::move(o)) {}

  // One member of a literal below (defined after the class).
  struct Member;
  struct OptionalMember;

  // A list literal.
  static JSONValue array(std::initializer_list<JSONValue> items = {});
  // A key-value literal; a key given twice keeps the last value.
  static JSONValue object(std::initializer_list<Member> members = {});
  // An object of the present members only: an absent member writes no key at all.
  static JSONValue obj(std::initializer_list<OptionalMember> members);
  // A string value when the text is present.
  [[nodiscard]] static std::optional<JSONValue> opt(const std::optional<std::string>& s);

  // Any JSON text, top-level scalars included. Throws JSONParseError.
  [[nodiscard]] static JSONValue parse(std::string_view text);

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] bool isNull() const noexcept { return kind() == Kind::null; }
  [[nodiscard]] bool isString() const noexcept { return kind() == Kind::string; }
  [[nodiscard]] bool isObject() const noexcept { return kind() == Kind::object; }
  [[nodiscard]] bool isArray() const noexcept { return kind() == Kind::array; }

  [[nodiscard]] std::optional<std::string> stringValue() const;
  // The string payload itself, or null for another kind.
  [[nodiscard]] const std::string* stringPointer() const noexcept {
    return std::get_if<std::string>(&v_);
  }
  // The integer of an int, or of a whole double below 1e15 in magnitude.
  [[nodiscard]] std::optional<int64_t> intValue() const;
  [[nodiscard]] std::optional<bool> boolValue() const;
  // The payload of a double only (an int gives absent).
  [[nodiscard]] std::optional<double> doubleValue() const;
  [[nodiscard]] const Array* arrayValue() const noexcept { return std::get_if<Array>(&v_); }
  [[nodiscard]] const Object* objectValue() const noexcept { return std::get_if<Object>(&v_); }
  // The member under key; null when this is no object or the key is missing.
  [[nodiscard]] const JSONValue* find(std::string_view key) const;

  // Builders for values made in steps. set turns a null into an object, push a null into an array.
  void set(std::string key, JSONValue value);
  void push(JSONValue value);

  // Compact text; "null" for the whole value when a double anywhere is not finite.
  [[nodiscard]] std::string encoded() const;
  [[nodiscard]] std::string encodedString() const { return encoded(); }
  // Two-space indented text with sorted keys and unescaped slashes, for text people paste.
  [[nodiscard]] std::optional<std::string> encodedPretty() const;

  // Same case and equal payloads; doubles compare numerically, strings under canonical equivalence.
  friend bool operator==(const JSONValue& a, const JSONValue& b);

  // Bridges to the record facade's JSON, for records that hold a JSONValue field.
  [[nodiscard]] nlohmann::json toNlohmann() const;
  [[nodiscard]] static JSONValue fromNlohmann(const nlohmann::json& j);

 private:
  // Alternatives in the order of Kind.
  std::variant<bool, int64_t, double, std::string, Array, Object, std::nullptr_t> v_{nullptr};
};

// The value is moved out of the literal rather than copied (the elements of a braced list are
// const, their mutable parts are not); the key is read while the call runs.
struct JSONValue::Member {
  std::string_view key;
  mutable JSONValue value;
};
struct JSONValue::OptionalMember {
  std::string_view key;
  mutable std::optional<JSONValue> value;
};

}  // namespace norl
