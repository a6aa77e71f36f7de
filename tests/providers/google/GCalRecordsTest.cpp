/*
 * Checks how Google Calendar's JSON records are decoded and encoded, and how their times turn into
 * Date values and back. The utc helper works out the expected instants with calendar arithmetic of
 * its own, so they do not lean on the parsing under test. The time tests first pass a zone by
 * name; the last one passes none and sets the system's zone through SystemZone before its calls.
 */
#include "providers/google/GCalRecords.h"

#include <gtest/gtest.h>

#include "providers/google/support/SystemZone.h"

namespace norl::google {
namespace {

TEST(GCalRecordsTest, StrictDecodingWithSelfUnderItsOwnKey) {
  // One bad item fails the whole list: here the second event lacks its id, and below the text
  // "true" is not taken for a boolean.
  EXPECT_FALSE(tryDecodeJson<GCalEvents>(R"({"items":[{"id":"a"},{"summary":"no id"}]})"));
  EXPECT_FALSE(tryDecodeJson<GCalList>(R"({"items":[{"id":"c","primary":"true"}]})"));
  const auto e = decodeJson<GCalEvent>(R"({"id":"e","attendees":[
      {"displayName":"Room without address"},
      {"email":"me@x.com","self":true},
      {"email":"ana@x.com","isSelf":true,"resource":null}]})");
  ASSERT_EQ(e.attendees->size(), 3u);
  EXPECT_FALSE((*e.attendees)[0].email);
  // The field isSelf is filled from the key self; the third attendee's isSelf key is ignored, and
  // its null resource counts as absent.
  EXPECT_EQ((*e.attendees)[1].isSelf, true);
  EXPECT_FALSE((*e.attendees)[2].isSelf);
  EXPECT_FALSE((*e.attendees)[2].resource);

  GCalPerson p;
  p.email = "me@x.com";
  p.isSelf = true;
  EXPECT_EQ(nlohmann::json::parse(encodeJson(p)),
            nlohmann::json::parse(R"({"email":"me@x.com","self":true})"));
}

Date utc(int y, int mo, int d, int h = 0, int mi = 0, double s = 0) {
  // Days from civil (proleptic Gregorian), enough for these tests.
  y -= mo <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  // Years start in March here, which puts the leap day last. For 2 March 2026, era is 5, yoe 26,
  // doy 1 and doe 9497, which gives 20514 days since 1970.
  const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const double days = era * 146097.0 + doe - 719468;
  return dateFromSeconds(days * 86400 + h * 3600 + mi * 60 + s);
}

TEST(GCalRecordsTest, ParsingTimesAndDates) {
  struct Row {
    const char* name;
    std::optional<GCalTime> time;
    std::optional<GCalDates::Parsed> expected;
  };
  const std::string ny = "America/New_York";
  const Row rows[] = {
      {"offset decides, not timeZone",
       GCalTime{"2026-03-02T09:00:00-07:00", std::nullopt, "Europe/Paris"},
       GCalDates::Parsed{utc(2026, 3, 2, 16), false}},
      {"fraction of a second", GCalTime{"2026-03-02T09:00:00.250Z", std::nullopt, std::nullopt},
       GCalDates::Parsed{utc(2026, 3, 2, 9, 0, 0.25), false}},
      {"no zone designator: nothing, the date is not looked at",
       GCalTime{"2026-03-02T09:00:00", "2026-03-02", "UTC"}, std::nullopt},
      {"a date is the local midnight", GCalTime{std::nullopt, "2026-03-02", std::nullopt},
       GCalDates::Parsed{utc(2026, 3, 2, 5), true}},
      {"a date with slashes", GCalTime{std::nullopt, "2026/03/02", std::nullopt}, std::nullopt},
      {"nothing set", GCalTime{}, std::nullopt},
      {"no time at all", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(GCalDates::parse(row.time, ny), row.expected) << row.name;

  // An all-day event over the spring change lasts 23 hours.
  const auto start = GCalDates::parse(GCalTime{std::nullopt, "2026-03-08", std::nullopt}, ny);
  const auto end = GCalDates::parse(GCalTime{std::nullopt, "2026-03-09", std::nullopt}, ny);
  // Midnight in New York is 05:00 UTC on 8 March but 04:00 UTC on 9 March.
  EXPECT_EQ(toSeconds(end->date) - toSeconds(start->date), 23 * 3600);
}

TEST(GCalRecordsTest, FormattingGivesOneOfDateOrDateTime) {
  // The fraction shows that seconds are cut, not rounded: 12.75 becomes 12.
  const Date late = utc(2026, 3, 2, 23, 30, 12.75);
  EXPECT_EQ(GCalDates::format(late, false),
            (GCalTime{"2026-03-02T23:30:12Z", std::nullopt, std::nullopt}));
  // East of UTC this instant is already the next day.
  EXPECT_EQ(GCalDates::format(late, true, "Asia/Tokyo"),
            (GCalTime{std::nullopt, "2026-03-03", std::nullopt}));
  EXPECT_EQ(GCalDates::format(late, true, "America/New_York").date, "2026-03-02");
  EXPECT_EQ(GCalDates::internetDate(late), "2026-03-02T23:30:12Z");
}

using testing::SystemZone;

TEST(GCalRecordsTest, DaysFollowTheSystemsZoneAsItStandsAtEachCall) {
  const GCalTime day{std::nullopt, "2026-03-02", std::nullopt};
  {
    SystemZone zone("Europe/Berlin");
    EXPECT_EQ(GCalDates::parse(day), (GCalDates::Parsed{utc(2026, 3, 1, 23), true}));
    EXPECT_EQ(GCalDates::format(utc(2026, 3, 2, 23, 30), true).date, "2026-03-03");
  }
  // Tokyo's midnight is 15:00 UTC the day before; a zone remembered from the Berlin block would
  // still give 23:00.
  SystemZone zone("Asia/Tokyo");
  EXPECT_EQ(GCalDates::parse(day), (GCalDates::Parsed{utc(2026, 3, 1, 15), true}));
}

}  // namespace
}  // namespace norl::google
