#include "providers/google/MeetingLinks.h"

#include <gtest/gtest.h>

namespace norl::google {
namespace {

TEST(MeetingLinksTest, FindsTheFirstRecognisedLink) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> texts;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"plain meet link",
       {"Join: https://meet.google.com/abc-defg-hij."},
       "https://meet.google.com/abc-defg-hij"},
      {"sub-domain of zoom, trailing punctuation",
       {"Zoom <https://us02web.zoom.us/j/123?pwd=x>!?"},
       "https://us02web.zoom.us/j/123?pwd=x"},
      {"letter case kept",
       {"HTTPS://Teams.Microsoft.com/l/meetup-join/X"},
       "HTTPS://Teams.Microsoft.com/l/meetup-join/X"},
      {"other links skipped",
       {"https://example.com/a then https://teams.live.com/meet/9"},
       "https://teams.live.com/meet/9"},
      {"look-alike host refused",
       {"https://evilzoom.us/j/1 https://zoom.us.evil.com/j/2"},
       std::nullopt},
      {"absent texts skipped, order kept",
       {std::nullopt, "no link", "https://zoom.us/j/1", "https://meet.google.com/x"},
       "https://zoom.us/j/1"},
      {"user part and port", {"https://me@zoom.us:443/j/5"}, "https://me@zoom.us:443/j/5"},
      {"bad port", {"https://zoom.us:abc/j/5"}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MeetingLinks::first(c.texts), c.expected) << c.name;
}

}  // namespace
}  // namespace norl::google
