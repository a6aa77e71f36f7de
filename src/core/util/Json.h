#pragma once

// The one facade through which records meet JSON. It carries the stored-form rules once:
// an optional field is an absent key, null reads as absent, unknown keys are ignored, enums are
// stored by their text, and enums with values are one-key objects ("_0" for an unlabelled value).
// Record code uses JsonOut / JsonIn only, never the JSON library itself.

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/util/Clock.h"
#include "core/util/Error.h"

namespace norl {

// A stored value that does not have the shape its record requires.
class DecodeError : public NorlError {
 public:
  using NorlError::NorlError;
};

inline constexpr std::string_view kInvalidCaseKeys = "Invalid number of keys found, expected one.";

// Specialise for each stored enumeration:
//   template <> struct EnumNames<ConversationState> {
//     static constexpr std::array values{std::pair{ConversationState::needsYou, "needs_you"}, ...};
//   };
template <class E>
struct EnumNames;

template <class E>
concept StoredEnum = std::is_enum_v<E> && requires { EnumNames<E>::values; };

template <StoredEnum E>
[[nodiscard]] constexpr std::string_view enumText(E e) {
  for (const auto& [value, name] : EnumNames<E>::values)
    if (value == e) return name;
  return {};
}

template <StoredEnum E>
[[nodiscard]] constexpr std::optional<E> enumFromText(std::string_view text) {
  for (const auto& [value, name] : EnumNames<E>::values)
    if (name == text) return value;
  return std::nullopt;
}

class JsonOut;
class JsonIn;

// A record (or nested value) with free functions toJson(JsonOut&, const T&) and
// fromJson(const JsonIn&, T&), found by argument-dependent lookup.
template <class T>
concept JsonRecord = requires(const T& c, T& m, JsonOut& o, const JsonIn& i) {
  toJson(o, c);
  fromJson(i, m);
};

namespace json_detail {
using Json = nlohmann::json;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsSet : std::false_type {};
template <class T>
struct IsSet<std::set<T>> : std::true_type {};

template <class T>
void encode(Json& dst, const T& v);
template <class T>
void decode(const Json& src, T& out);

[[noreturn]] void typeMismatch(std::string_view expected, const Json& got);

// The compact text nlohmann's dump(-1, ' ', false, replace) gives, written in one pass that
// copies the plain runs of strings whole (the serializer decodes every byte of every string,
// most of the cost of saving a message with its body).
[[nodiscard]] std::string dumpCompact(const Json& j);

// Pieces of that text, appended to out: a string, an integer, a number that is not one (null
// when not finite), and a whole value.
void appendString(std::string& out, std::string_view s);
void appendInteger(std::string& out, int64_t n);
void appendFloat(std::string& out, double d);
void appendCompact(std::string& out, const Json& j);

// The members of one object written straight to text, for encodeJson: each key with its value's
// compact text, given out in key order as the tree's map orders them (a key put again keeps its
// last value). Spares building, walking and freeing a tree of the record.
class TextObject {
 public:
  // The buffer to write the value of key into, up to done().
  std::string& member(std::string_view key);
  void done();
  // An object under key, written into the object given.
  TextObject& child(std::string_view key);
  void appendTo(std::string& out) const;

 private:
  struct Member {
    size_t keyAt, keyLength, valueAt, valueLength;
    int child;  // the index of its object in children_, or -1 for a value in text_
  };
  std::string text_;  // keys and values back to back
  std::vector<Member> members_;
  std::vector<std::unique_ptr<TextObject>> children_;
};

template <class T>
void encodeText(std::string& out, const T& v);

}  // namespace json_detail

// Writes the fields of one JSON object.
class JsonOut {
 public:
  explicit JsonOut(nlohmann::json& target) : j_(&target) {
    if (!j_->is_object()) *j_ = nlohmann::json::object();
  }
  explicit JsonOut(json_detail::TextObject& target) : text_(&target) {}

  // Writes key = value; an absent optional writes no key at all.
  template <class T>
  JsonOut& put(std::string_view key, const T& value) {
    if constexpr (json_detail::IsOptional<T>::value) {
      if (value) write(key, *value);
    } else {
      write(key, value);
    }
    return *this;
  }
  JsonOut& put(std::string_view key, const char* value) { return put(key, std::string(value)); }

  // A nested object under key (for the case object of an enum with values).
  JsonOut nested(std::string_view key) {
    if (text_) return JsonOut(text_->child(key));
    auto& slot = (*j_)[std::string(key)];
    slot = nlohmann::json::object();
    return JsonOut(slot);
  }

 private:
  template <class T>
  void write(std::string_view key, const T& value) {
    if (text_) {
      json_detail::encodeText(text_->member(key), value);
      text_->done();
    } else {
      json_detail::encode((*j_)[std::string(key)], value);
    }
  }

  nlohmann::json* j_ = nullptr;              // the tree written into, or
  json_detail::TextObject* text_ = nullptr;  // the text
};

// Reads the fields of one JSON object. Every failure is a DecodeError.
class JsonIn {
 public:
  explicit JsonIn(const nlohmann::json& source) : j_(source) {
    if (!j_.is_object()) json_detail::typeMismatch("an object", j_);
  }

  // True when the key is present with a value other than null.
  [[nodiscard]] bool has(std::string_view key) const {
    auto it = j_.find(key);
    return it != j_.end() && !it->is_null();
  }

  // A required field: missing, null or of the wrong type fails.
  template <class T>
  [[nodiscard]] T get(std::string_view key) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null())
      throw DecodeError("No value associated with key \"" + std::string(key) + "\"");
    T out{};
    decodeField(*it, key, out);
    return out;
  }

  // An optional field: missing or null is absent; a value of the wrong type fails.
  template <class T>
  [[nodiscard]] std::optional<T> opt(std::string_view key) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return std::nullopt;
    T out{};
    decodeField(*it, key, out);
    return out;
  }

  // Missing or null gives the fallback; a value of the wrong type fails.
  template <class T>
  [[nodiscard]] T getOr(std::string_view key, T fallback) const {
    auto v = opt<T>(key);
    return v ? std::move(*v) : std::move(fallback);
  }

  // Tolerant read: missing, null or undecodable gives the fallback.
  template <class T>
  [[nodiscard]] T lenient(std::string_view key, T fallback) const {
    try {
      return getOr<T>(key, std::move(fallback));
    } catch (const DecodeError&) {
      return fallback;
    }
  }

  // A nested object under key (required).
  [[nodiscard]] JsonIn object(std::string_view key) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null())
      throw DecodeError("No value associated with key \"" + std::string(key) + "\"");
    return JsonIn(*it);
  }

  // The one case key of an enum with values, among caseNames; other keys are ignored. Fails with
  // "Invalid number of keys found, expected one." for none or several, and when the case value is
  // not an object.
  template <size_t N>
  [[nodiscard]] std::pair<std::string_view, JsonIn> singleCase(
      const std::array<std::string_view, N>& caseNames) const {
    return singleCaseOf(caseNames.data(), N);
  }
  [[nodiscard]] std::pair<std::string_view, JsonIn> singleCaseOf(const std::string_view* names,
                                                                 size_t count) const;

  [[nodiscard]] const nlohmann::json& raw() const { return j_; }

 private:
  template <class T>
  static void decodeField(const nlohmann::json& v, std::string_view key, T& out) {
    try {
      json_detail::decode(v, out);
    } catch (const DecodeError& e) {
      throw DecodeError(std::string(e.what()) + " (key \"" + std::string(key) + "\")");
    }
  }
  const nlohmann::json& j_;
};

namespace json_detail {

template <class T>
void encode(Json& dst, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    dst = v;
  } else if constexpr (std::is_same_v<T, bool>) {
    dst = v;
  } else if constexpr (std::is_integral_v<T>) {
    dst = static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    dst = std::isfinite(v) ? static_cast<double>(v) : 0.0;
  } else if constexpr (std::is_same_v<T, Date>) {
    // JSON has no NaN or infinity; an impossible date is written as the epoch rather than null.
    dst = std::isfinite(toSeconds(v)) ? toSeconds(v) : 0.0;
  } else if constexpr (StoredEnum<T>) {
    dst = std::string(enumText(v));
  } else if constexpr (IsOptional<T>::value) {
    if (v) encode(dst, *v);
    else dst = nullptr;
  } else if constexpr (IsVector<T>::value || IsSet<T>::value) {
    dst = Json::array();
    for (const auto& item : v) {
      Json e;
      encode(e, item);
      dst.push_back(std::move(e));
    }
  } else if constexpr (IsStringMap<T>::value) {
    dst = Json::object();
    for (const auto& [k, item] : v) encode(dst[k], item);
  } else if constexpr (std::is_same_v<T, Json>) {
    dst = v;
  } else {
    static_assert(JsonRecord<T>, "no stored JSON form for this type");
    dst = Json::object();
    JsonOut out(dst);
    toJson(out, v);
  }
}

template <class T>
void decode(const Json& src, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!src.is_string()) typeMismatch("a string", src);
    out = src.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!src.is_boolean()) typeMismatch("a boolean", src);
    out = src.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    // Integers read back exactly; a float is accepted only when it holds a whole number in range.
    if (src.is_number_integer() && !src.is_number_unsigned()) {
      const int64_t v = src.get<int64_t>();
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
        typeMismatch("an integer in range", src);
      out = static_cast<T>(v);
    } else if (src.is_number_unsigned()) {
      const uint64_t v = src.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) typeMismatch("an integer in range", src);
      out = static_cast<T>(v);
    } else if (src.is_number_float()) {
      const double d = src.get<double>();
      if (!(std::floor(d) == d) || d < static_cast<double>(std::numeric_limits<T>::min()) ||
          d >= static_cast<double>(std::numeric_limits<T>::max()))
        typeMismatch("an integer", src);
      out = static_cast<T>(d);
    } else {
      typeMismatch("an integer", src);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!src.is_number()) typeMismatch("a number", src);
    out = static_cast<T>(src.get<double>());
  } else if constexpr (std::is_same_v<T, Date>) {
    if (!src.is_number()) typeMismatch("a number of seconds", src);
    out = dateFromSeconds(src.get<double>());
  } else if constexpr (StoredEnum<T>) {
    if (!src.is_string()) typeMismatch("a string", src);
    auto v = enumFromText<T>(src.get_ref<const std::string&>());
    if (!v)
      throw DecodeError("Cannot initialize from invalid value " + src.get_ref<const std::string&>());
    out = *v;
  } else if constexpr (IsOptional<T>::value) {
    if (src.is_null()) {
      out.reset();
    } else {
      typename T::value_type v{};
      decode(src, v);
      out = std::move(v);
    }
  } else if constexpr (IsVector<T>::value) {
    if (!src.is_array()) typeMismatch("an array", src);
    out.clear();
    out.reserve(src.size());
    for (const auto& e : src) {
      typename T::value_type v{};
      decode(e, v);
      out.push_back(std::move(v));
    }
  } else if constexpr (IsSet<T>::value) {
    if (!src.is_array()) typeMismatch("an array", src);
    out.clear();
    for (const auto& e : src) {
      typename T::value_type v{};
      decode(e, v);
      out.insert(std::move(v));
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (!src.is_object()) typeMismatch("an object", src);
    out.clear();
    for (auto it = src.begin(); it != src.end(); ++it) {
      typename T::mapped_type v{};
      decode(it.value(), v);
      out.emplace(it.key(), std::move(v));
    }
  } else if constexpr (std::is_same_v<T, Json>) {
    out = src;
  } else {
    static_assert(JsonRecord<T>, "no stored JSON form for this type");
    JsonIn in(src);
    fromJson(in, out);
  }
}

// What encode() and then dumpCompact() give, written without the tree.
template <class T>
void encodeText(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    appendString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    appendInteger(out, static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    appendFloat(out, std::isfinite(v) ? static_cast<double>(v) : 0.0);
  } else if constexpr (std::is_same_v<T, Date>) {
    appendFloat(out, std::isfinite(toSeconds(v)) ? toSeconds(v) : 0.0);
  } else if constexpr (StoredEnum<T>) {
    appendString(out, enumText(v));
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      encodeText(out, *v);
    else
      out += "null";
  } else if constexpr (IsVector<T>::value || IsSet<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.push_back(',');
      first = false;
      encodeText(out, item);
    }
    out.push_back(']');
  } else if constexpr (IsStringMap<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, item] : v) {
      if (!first) out.push_back(',');
      first = false;
      appendString(out, k);
      out.push_back(':');
      encodeText(out, item);
    }
    out.push_back('}');
  } else if constexpr (std::is_same_v<T, Json>) {
    appendCompact(out, v);
  } else {
    static_assert(JsonRecord<T>, "no stored JSON form for this type");
    TextObject object;
    JsonOut members(object);
    toJson(members, v);
    object.appendTo(out);
  }
}

}  // namespace json_detail

// A value to compact JSON text. Never fails: invalid UTF-8 in a text becomes U+FFFD.
template <class T>
[[nodiscard]] std::string encodeJson(const T& value) {
  std::string out;
  json_detail::encodeText(out, value);
  return out;
}

// JSON text to a value; DecodeError when the text is not JSON or the value has the wrong shape.
[[nodiscard]] nlohmann::json parseJsonText(std::string_view text);

template <class T>
[[nodiscard]] T decodeJson(std::string_view text) {
  const nlohmann::json j = parseJsonText(text);
  T out{};
  json_detail::decode(j, out);
  return out;
}

// Absent when the text does not decode: the reading rule of stored documents.
template <class T>
[[nodiscard]] std::optional<T> tryDecodeJson(std::string_view text) noexcept {
  try {
    return decodeJson<T>(text);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace norl
