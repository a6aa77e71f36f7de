#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "agents/tools/NorlTool.h"

namespace norl {

// The ordered table of the twenty agent tools (also the order of a tools/list reply). Built once on
// first use and never changed.
struct NorlTools {
  [[nodiscard]] static const std::vector<NorlTool>& all();
  // The tool of that exact name, or null.
  [[nodiscard]] static const NorlTool* named(std::string_view name);

  // The kind labels a fyi conversation may carry, in the order agents are offered them.
  static constexpr std::array<std::string_view, 6> kindLabels{"Newsletter", "Offer",        "Receipt",
                                                              "Automatic",  "Notification", "Digest"};
};

// The run operation of the tool of that name. The tool implementations define it; a tool without
// one answers that it is not available.
[[nodiscard]] NorlTool::Run toolRun(std::string_view name);

}  // namespace norl
