// Members of a JSON object read out of its text, without building the object.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace norl::json_detail {

// False unless text is one well-formed JSON value (white space around it allowed). When it is and
// the value is an object, out[i] is the text of the value of its first member named keys[i] (as
// written, without the white space around it); members of nested values never count. A name is
// compared as written, escapes and all. out must be as long as keys; it is cleared first.
bool memberTexts(std::string_view text, std::span<const std::string_view> keys,
                 std::span<std::optional<std::string_view>> out);

}  // namespace norl::json_detail
