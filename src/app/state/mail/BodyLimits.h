#pragma once

// What one message body may cost the window: past these its web view is never made and the
// message shows its text version instead. A body's layout and drawing grow with its size, its
// elements and its tables inside tables (each level lays out its inner ones again), and every
// body is drawn in the window's own process.

#include <cstddef>
#include <string_view>

namespace norl {

struct BodyLimits {
  std::size_t bytes = 4 * 1024 * 1024;
  std::size_t elements = 30000;  // start tags
  int tableDepth = 24;           // tables inside tables
};

[[nodiscard]] bool exceedsBodyLimits(std::string_view html, const BodyLimits& limits = {});

// The tallest a body's view grows; a taller document scrolls inside it.
inline constexpr double kBodyHeightCap = 8000;

}  // namespace norl
