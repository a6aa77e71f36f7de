#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/util/Clock.h"

namespace norl::mime {

// Dates of mail headers and of IMAP, read and written with fixed English (en_US_POSIX) patterns.
// The shared formatters are guarded by one lock, so every operation is safe from any thread.
struct MailDate {
  MailDate() = delete;

  // A Date field value: RFC 5322 with or without weekday, seconds, zone or century, with common
  // zone names and comments. None when no pattern reads the whole text.
  [[nodiscard]] static std::optional<Date> parse(std::optional<std::string_view> text);
  // The Date field of outgoing mail in this computer's current zone.
  [[nodiscard]] static std::string format(Date date);
  // The same in the given zone (an ICU zone id such as "UTC" or "Europe/Paris").
  [[nodiscard]] static std::string format(Date date, std::string_view zoneId);
  // "2-Jan-2024": the UTC day for IMAP SEARCH SINCE.
  [[nodiscard]] static std::string imapSearchDate(Date date);
  // An IMAP INTERNALDATE ("02-Jan-2024 09:05:00 +0100"); none when it does not read.
  [[nodiscard]] static std::optional<Date> parseIMAPInternal(std::string_view text);
};

}  // namespace norl::mime
