#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/models/AgentClient.h"
#include "core/util/Json.h"

namespace norl {

// Who did something: the owner, an agent (the sorting routine included) or a built-in rule.
// Stored as a one-key object: {"user":{}}, {"agent":{"id":…,"name":…}}, {"rule":{"_0":…}}.
class Actor {
 public:
  struct User {
    friend bool operator==(const User&, const User&) = default;
  };
  struct Agent {
    std::string id;    // the agent's record id, or routineId for the sorting routine
    std::string name;  // the name shown for it
    friend bool operator==(const Agent&, const Agent&) = default;
  };
  struct Rule {
    std::string name;  // e.g. "Norl" for the whose-turn rules, or a source's name
    friend bool operator==(const Rule&, const Rule&) = default;
  };
  enum class Case { user, agent, rule };

  // The agent id under which the sorting routine acts.
  static constexpr std::string_view routineId = "routine";

  Actor() = default;  // the owner
  [[nodiscard]] static Actor user() { return Actor(User{}); }
  [[nodiscard]] static Actor agent(std::string id, std::string name) {
    return Actor(Agent{std::move(id), std::move(name)});
  }
  [[nodiscard]] static Actor rule(std::string name) { return Actor(Rule{std::move(name)}); }
  // The sorting routine working through this client, named after its assistant ("Claude").
  [[nodiscard]] static Actor routine(AgentClient client);

  [[nodiscard]] Case which() const { return static_cast<Case>(value_.index()); }
  [[nodiscard]] const Agent* asAgent() const { return std::get_if<Agent>(&value_); }
  [[nodiscard]] const Rule* asRule() const { return std::get_if<Rule>(&value_); }
  [[nodiscard]] const std::variant<User, Agent, Rule>& value() const { return value_; }

  // The actor as named to the owner and in logs: "You", the agent's name, or the rule's text.
  [[nodiscard]] std::string label() const;
  [[nodiscard]] bool isAgent() const { return which() == Case::agent; }
  [[nodiscard]] std::optional<std::string> agentId() const;
  [[nodiscard]] bool isRoutine() const;

  friend bool operator==(const Actor&, const Actor&) = default;

 private:
  explicit Actor(std::variant<User, Agent, Rule> v) : value_(std::move(v)) {}
  std::variant<User, Agent, Rule> value_;
};

void toJson(JsonOut& out, const Actor& a);
void fromJson(const JsonIn& in, Actor& a);

}  // namespace norl

template <>
struct std::hash<norl::Actor> {
  size_t operator()(const norl::Actor& a) const noexcept {
    size_t h = static_cast<size_t>(a.which()) * 0x9e3779b97f4a7c15ULL;
    auto mix = [&h](const std::string& s) {
      h ^= std::hash<std::string>{}(s) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    };
    if (const auto* g = a.asAgent()) {
      mix(g->id);
      mix(g->name);
    } else if (const auto* r = a.asRule()) {
      mix(r->name);
    }
    return h;
  }
};
