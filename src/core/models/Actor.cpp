#include "core/models/Actor.h"

#include <array>

namespace norl {

std::string Actor::label() const {
  switch (which()) {
    case Case::user:
      return "You";
    case Case::agent:
      return asAgent()->name;
    case Case::rule:
      return asRule()->name;
  }
  return {};
}

std::optional<std::string> Actor::agentId() const {
  if (const auto* a = asAgent()) return a->id;
  return std::nullopt;
}

bool Actor::isRoutine() const {
  const auto* a = asAgent();
  return a && a->id == routineId;
}

void toJson(JsonOut& out, const Actor& a) {
  switch (a.which()) {
    case Actor::Case::user:
      out.nested("user");
      break;
    case Actor::Case::agent:
      out.nested("agent").put("id", a.asAgent()->id).put("name", a.asAgent()->name);
      break;
    case Actor::Case::rule:
      out.nested("rule").put("_0", a.asRule()->name);
      break;
  }
}

void fromJson(const JsonIn& in, Actor& a) {
  static constexpr std::array<std::string_view, 3> kCases{"user", "agent", "rule"};
  const auto [name, body] = in.singleCase(kCases);
  if (name == "user") {
    a = Actor::user();
  } else if (name == "agent") {
    a = Actor::agent(body.get<std::string>("id"), body.get<std::string>("name"));
  } else {
    a = Actor::rule(body.get<std::string>("_0"));
  }
}

}  // namespace norl
