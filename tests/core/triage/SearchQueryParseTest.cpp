/*
 * Checks how SearchQuery::parse turns a typed line into filters and free text, without a store.
 * The table compares whole queries, so a row also fails when a filter it does not name gets set.
 * Separate tests cover the cut of long lines and the dates, whose expected values localDay builds
 * from ICU's calendar.
 */
#include <gtest/gtest.h>

#include <unicode/calendar.h>
#include <unicode/timezone.h>

#include <memory>

#include "core/triage/SearchQuery.h"

namespace norl {
namespace {

// The start of a local day, as the parser's formatter reads "yyyy-MM-dd".
Date localDay(int year, int month, int day) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> cal(icu::Calendar::createInstance(status));
  // Drops the current time the calendar starts with; set below leaves the milliseconds alone, and
  // they would otherwise stay in the result.
  cal->clear();
  // ICU counts months from 0, so May goes in as 4.
  cal->set(year, month - 1, day, 0, 0, 0);
  return dateFromSeconds(cal->getTime(status) / 1000.0);
}

struct ParseRow {
  const char* name;
  const char* line;
  // Fields a row leaves out keep their defaults.
  SearchQuery expected;
};

TEST(SearchQueryParse, Table) {
  using S = ConversationState;
  const ParseRow rows[] = {
      {"empty line", "", {}},
      {"only spaces", "   ", {}},
      {"filters and a word",
       "from:Ann is:needs report",
       {.text = "report", .from = {"ann"}, .states = {S::needsYou}}},
      {"key case is ignored", "IS:Unread", {.unreadOnly = true}},
      {"stored state name is free text", "is:needs_you", {.text = "is:needs_you"}},
      {"every state word",
       "is:waiting is:FYI is:done is:needs",
       {.states = {S::waiting, S::fyi, S::done, S::needsYou}}},
      {"in lower-cased, later wins", "in:Personal in:Work", {.accountLabel = "work"}},
      {"to terms", "to:Bob@Example.com to:carol", {.to = {"bob@example.com", "carol"}}},
      {"has attachments", "has:attachments", {.hasAttachment = true}},
      {"has attach", "has:Attach", {.hasAttachment = true}},
      {"has pdf is free text", "has:pdf", {.text = "has:pdf"}},
      {"unknown key stays as typed", "note:X", {.text = "note:X"}},
      {"leading colon", ":x", {.text = ":x"}},
      {"unknown key without value", "x:", {.text = "x:"}},
      {"value keeps later colons", "from:a:b", {.from = {"a:b"}}},
      {"unparsable date sets no filter and is not text",
       "before:yesterday Budget",
       {.text = "Budget"}},
      {"tabs stay inside a token", "a\tb  c", {.text = "a\tb c"}},
      {"several from terms", "from:ann from:bob", {.from = {"ann", "bob"}}},
      {"empty from value", "from:", {.from = {""}}},
      {"unicode lower-casing", "from:\u00c9MILE", {.from = {"\u00e9mile"}}},
  };
  for (const ParseRow& r : rows) EXPECT_EQ(SearchQuery::parse(r.line), r.expected) << r.name;
}

TEST(SearchQueryParse, LongLinesAreCutToBoundedTermsAndBytes) {
  // An agent's line of 16,000 one-letter words keeps its first 64 tokens, filters included.
  std::string line = "from:ann ";
  for (int i = 0; i < 16000; ++i) line += "a ";
  const SearchQuery many = SearchQuery::parse(line);
  EXPECT_EQ(many.from, std::vector<std::string>{"ann"});
  std::string words;
  // The filter uses up one of the allowed tokens, so 63 of the 64 are words.
  for (size_t i = 0; i < SearchQuery::termLimit - 1; ++i) words += i ? " a" : "a";
  EXPECT_EQ(many.text, words);

  // Bytes past the limit are dropped, never half a character.
  const std::string padded = std::string(SearchQuery::lineBytes - 4, ' ') + "ab \u00e9t\u00e9";
  // The spaces, "ab" and one more space fill all but the last byte of the limit. The first
  // accented letter takes two bytes and would be split there, so it is dropped whole.
  EXPECT_EQ(SearchQuery::parse(padded).text, "ab");
}

TEST(SearchQueryParse, DatesAreTheStartOfTheLocalDay) {
  const SearchQuery q = SearchQuery::parse("before:2024-05-01 after:2024-04-02");
  EXPECT_EQ(q.before, localDay(2024, 5, 1));
  EXPECT_EQ(q.after, localDay(2024, 4, 2));
  EXPECT_TRUE(q.text.empty());
  // A later unparsable value clears an earlier date; trailing text does not parse.
  EXPECT_EQ(SearchQuery::parse("after:2024-04-02 after:soon").after, std::nullopt);
  // The date must be the entire value: one trailing letter leaves the filter unset.
  EXPECT_EQ(SearchQuery::parse("before:2024-05-01x").before, std::nullopt);
  // Month 13 is refused, not rolled over into January 2025.
  EXPECT_EQ(SearchQuery::parse("before:2024-13-01").before, std::nullopt);
}

}  // namespace
}  // namespace norl
