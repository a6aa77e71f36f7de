/*
 * Checks which meeting link MeetingLinks::first picks out of a list of optional texts, comparing
 * the whole returned string. The first test covers host matching, trimming and the order of the
 * texts. The second builds its texts from kSearchedBytes, so its cases stay at the edge of the
 * search if that bound changes. Both run a table of cases and print the case name when one fails.
 */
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

// Only the start of a long text is searched, and a link the bound cuts is not taken cut.
TEST(MeetingLinksTest, OnlyTheStartOfALongTextIsSearched) {
  const size_t bound = MeetingLinks::kSearchedBytes;
  // These 20 bytes end exactly at the bound, because the filler before the link is bound - 20
  // spaces. The seven digits 3456789 fall past it. The cut piece would be a well-formed Zoom link
  // by itself, so a search that took it would return a wrong meeting instead of nothing.
  const std::string cutLink = "https://zoom.us/j/12";  // the first bytes of the link below
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"link at the start of 4 MB", "https://meet.google.com/a " + std::string(4 << 20, 'w'),
       "https://meet.google.com/a"},
      {"link just inside the bound",
       std::string(bound - 30, ' ') + "https://zoom.us/j/1 " + std::string(4096, 'x'),
       "https://zoom.us/j/1"},
      {"link past the bound", std::string(bound, ' ') + "https://zoom.us/j/1", std::nullopt},
      {"link across the bound",
       std::string(bound - cutLink.size(), ' ') + "https://zoom.us/j/123456789", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MeetingLinks::first({c.text}), c.expected) << c.name;
}

}  // namespace
}  // namespace norl::google
