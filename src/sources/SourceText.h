#pragma once

// Text routines for what services send: internet dates, HTML entities and tags, and one-line
// truncation for Today rows.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/Clock.h"

namespace norl {

struct SourceText {
  // An RFC 3339 date and time ("2024-05-01T10:00:00Z", "2024-05-01T10:00:00.123+02:00"), with or
  // without fractional seconds; nothing for anything else (no zone, a date alone, empty text).
  [[nodiscard]] static std::optional<Date> date(const std::optional<std::string>& text);
  // The date in whole seconds as UTC: "2024-05-01T10:00:00Z".
  [[nodiscard]] static std::string iso(Date date);
  // The shortest decimal text that reads back as the same double, always with a decimal point
  // ("1714557600.0", "1714557600.25"): how times are written into key-value entries and secrets.
  [[nodiscard]] static std::string decimal(double value);
  // Reads what decimal() wrote (any plain decimal number); nothing for other text.
  [[nodiscard]] static std::optional<double> readDecimal(const std::optional<std::string>& text);

  // The date written with an ICU pattern ("EEEE", "HH:mm", "MMMM d") in the en_US_POSIX locale and
  // the time zone (an Olson id; empty for this computer's).
  [[nodiscard]] static std::string format(const char* pattern, Date date,
                                          const std::string& timeZone);

  // &nbsp; &lt; &gt; &quot; &#39; &#x27; &apos; and, last, &amp; (so "&amp;lt;" becomes "&lt;").
  [[nodiscard]] static std::string decodeEntities(std::string_view text);
  // Line-ending tags become line feeds, every other tag goes, then entities are decoded.
  [[nodiscard]] static std::string stripHTML(std::string_view text);
  // The first non-blank line, blanks squeezed, control and bidirectional-control characters
  // dropped, cut to at most `limit` user-perceived characters with "…" when longer.
  [[nodiscard]] static std::string truncate(std::string_view text, size_t limit);
  // A name as a row shows it: truncate's line without invisible characters (the joiners of
  // scripts and emoji kept), and empty when nothing of it would be seen, so the caller's
  // fallback stands in.
  [[nodiscard]] static std::string name(std::string_view text, size_t limit);
};

// A JSON value that services send as a string or as a number (ids, mostly).
struct LooseString {
  std::optional<std::string> value;

  // null, true/false, objects and arrays give nothing; an integer its decimal text; another
  // number within the 64-bit range the decimal text of its integer part.
  [[nodiscard]] static LooseString from(const nlohmann::json& json);

  friend bool operator==(const LooseString&, const LooseString&) = default;
};

}  // namespace norl
