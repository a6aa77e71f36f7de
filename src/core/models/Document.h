#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/Json.h"

namespace norl {

// What the store needs of every stored record type:
//   static constexpr std::string_view kind;   the family of documents ("conversation", ...)
//   std::string id;                           identity within the kind
//   std::optional<std::string> parentId() const;  the record it hangs under (absent by default)
//   double sortKey() const;                   orders documents of one kind (0 by default)
//   std::string searchText() const;           full-text entry; empty means none
// plus toJson/fromJson in the stored form.
template <class T>
concept Document = JsonRecord<T> && requires(const T& d) {
  { T::kind } -> std::convertible_to<std::string_view>;
  { d.id } -> std::convertible_to<std::string>;
  { d.parentId() } -> std::same_as<std::optional<std::string>>;
  { d.sortKey() } -> std::convertible_to<double>;
  { d.searchText() } -> std::convertible_to<std::string>;
};

}  // namespace norl
