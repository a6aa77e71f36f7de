#include "core/util/Json.h"

namespace norl {
namespace json_detail {

void typeMismatch(std::string_view expected, const Json& got) {
  throw DecodeError("Expected " + std::string(expected) + " but found " + got.type_name() +
                    " instead.");
}

}  // namespace json_detail

std::pair<std::string_view, JsonIn> JsonIn::singleCaseOf(const std::string_view* names,
                                                         size_t count) const {
  const nlohmann::json* value = nullptr;
  std::string_view found;
  int hits = 0;
  for (size_t i = 0; i < count; ++i) {
    auto it = j_.find(names[i]);
    if (it == j_.end()) continue;
    ++hits;
    found = names[i];
    value = &*it;
  }
  if (hits != 1) throw DecodeError(std::string(kInvalidCaseKeys));
  if (!value->is_object()) json_detail::typeMismatch("an object", *value);
  return {found, JsonIn(*value)};
}

namespace {

// Arrays and objects nested deeper than this are refused (Gmail's deepest MIME tree the client
// reads is 64 parts, two levels each).
constexpr int kMaxJsonDepth = 256;

// The deepest nesting of arrays and objects in the text, counted outside strings; stops counting
// once past `limit`. The parser itself copes with any depth, but copying or walking the value
// recurses once per level, so a deep answer from a server would overflow the stack.
bool nestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

nlohmann::json parseJsonText(std::string_view text) {
  static constexpr std::string_view kUnreadable =
      "The data couldn't be read because it isn't in the correct format.";
  if (nestsDeeperThan(text, kMaxJsonDepth))
    throw DecodeError(std::string(kUnreadable) + " It nests deeper than " +
                      std::to_string(kMaxJsonDepth) + " levels.");
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // Only where it failed: the parser's own text quotes the bytes it last read, which may be the
    // start of a token, and these messages reach logs and the owner.
    throw DecodeError(std::string(kUnreadable) + " (at byte " + std::to_string(e.byte) + ")");
  } catch (const nlohmann::json::exception&) {
    throw DecodeError(std::string(kUnreadable));
  }
}

}  // namespace norl
