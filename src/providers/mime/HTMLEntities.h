#pragma once

#include <span>
#include <string_view>

namespace norl::mime::detail {

// One HTML5 named character reference: the name without "&" and ";", its text in UTF-8, and
// whether browsers also read it without the semicolon (the older names, such as "amp" or "copy").
struct HtmlEntity {
  std::string_view name;
  std::string_view text;
  bool bare;
};

// Every named reference of HTML5, sorted by name in byte order (so case-sensitively).
[[nodiscard]] std::span<const HtmlEntity> htmlEntities();

}  // namespace norl::mime::detail
