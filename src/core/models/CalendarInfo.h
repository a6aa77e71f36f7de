#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/models/Account.h"
#include "core/util/Json.h"

namespace norl {

// Where a calendar comes from, which is also which calendar provider serves it.
enum class CalendarSource { google, eventkit, demo };

template <>
struct EnumNames<CalendarSource> {
  static constexpr std::array values{
      std::pair{CalendarSource::google, std::string_view("google")},
      std::pair{CalendarSource::eventkit, std::string_view("eventkit")},
      std::pair{CalendarSource::demo, std::string_view("demo")}};
};

// One calendar of an account.
struct CalendarInfo {
  static constexpr std::string_view kind = "calendar";

  std::string id;
  std::string accountId;
  std::string providerId;  // the calendar's id at its provider
  std::string name;
  AccountColor color = AccountColor::work;
  bool enabled = true;  // shown to the owner
  CalendarSource source = CalendarSource::google;
  std::optional<std::string> syncToken;

  CalendarInfo() = default;
  CalendarInfo(std::string id, std::string accountId, std::string providerId, std::string name,
               AccountColor color, bool enabled, CalendarSource source);

  [[nodiscard]] std::optional<std::string> parentId() const { return accountId; }
  [[nodiscard]] double sortKey() const { return 0; }
  [[nodiscard]] std::string searchText() const { return {}; }
};

void toJson(JsonOut& out, const CalendarInfo& c);
void fromJson(const JsonIn& in, CalendarInfo& c);

}  // namespace norl
