#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norl {

// The compact text of a JSON object made without some of its members, which are put in later:
// for text whose bulk is made on one thread and finished on another, which decides those
// members. with() gives what encodeJson gives for the whole object.
class JsonMembers {
 public:
  JsonMembers() = default;
  // The members of object (a JSON object) except those named in without.
  JsonMembers(const nlohmann::json& object, std::initializer_list<std::string_view> without);
  // The object's text with the members of more (a JSON object, none of whose keys are here)
  // among its own, in key order.
  [[nodiscard]] std::string with(const nlohmann::json& more) const;

 private:
  std::string text_;  // each member as "key":value, back to back, in key order
  std::vector<std::pair<std::string, size_t>> ends_;  // each member's key and where it ends
};

}  // namespace norl
