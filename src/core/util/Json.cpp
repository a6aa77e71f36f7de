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

nlohmann::json parseJsonText(std::string_view text) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw DecodeError(std::string("The data couldn't be read because it isn't in the correct format. ") +
                      e.what());
  }
}

}  // namespace norl
