#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "core/util/Json.h"

namespace norl {

// Where a Today item comes from; the text also names a source in storage keys and loop names.
enum class SourceKind { mail, calendar, github, slack, intercom, granola, agent };

template <>
struct EnumNames<SourceKind> {
  static constexpr std::array values{std::pair{SourceKind::mail, std::string_view("mail")},
                                     std::pair{SourceKind::calendar, std::string_view("calendar")},
                                     std::pair{SourceKind::github, std::string_view("github")},
                                     std::pair{SourceKind::slack, std::string_view("slack")},
                                     std::pair{SourceKind::intercom, std::string_view("intercom")},
                                     std::pair{SourceKind::granola, std::string_view("granola")},
                                     std::pair{SourceKind::agent, std::string_view("agent")}};
};

inline constexpr std::array kAllSourceKinds{
    SourceKind::mail,     SourceKind::calendar, SourceKind::github, SourceKind::slack,
    SourceKind::intercom, SourceKind::granola,  SourceKind::agent};

// The display name ("GitHub", ...), which also names the rule actor of a source's own items.
[[nodiscard]] constexpr std::string_view title(SourceKind s) {
  switch (s) {
    case SourceKind::mail:
      return "Mail";
    case SourceKind::calendar:
      return "Calendar";
    case SourceKind::github:
      return "GitHub";
    case SourceKind::slack:
      return "Slack";
    case SourceKind::intercom:
      return "Intercom";
    case SourceKind::granola:
      return "Granola";
    case SourceKind::agent:
      return "Agent";
  }
  return {};
}

}  // namespace norl
