#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/util/Clock.h"
#include "core/util/Json.h"

namespace norl {

enum class AccountKind { google, icloud, demo, local };
enum class AccountStatus { ok, syncing, needsSignIn, error };
// The colour tag of an account (and of calendars). New accounts take allCases in turn, so the
// order matters.
enum class AccountColor { work, personal, icloud };

template <>
struct EnumNames<AccountKind> {
  static constexpr std::array values{std::pair{AccountKind::google, std::string_view("google")},
                                     std::pair{AccountKind::icloud, std::string_view("icloud")},
                                     std::pair{AccountKind::demo, std::string_view("demo")},
                                     std::pair{AccountKind::local, std::string_view("local")}};
};
template <>
struct EnumNames<AccountStatus> {
  static constexpr std::array values{
      std::pair{AccountStatus::ok, std::string_view("ok")},
      std::pair{AccountStatus::syncing, std::string_view("syncing")},
      std::pair{AccountStatus::needsSignIn, std::string_view("needsSignIn")},
      std::pair{AccountStatus::error, std::string_view("error")}};
};
template <>
struct EnumNames<AccountColor> {
  static constexpr std::array values{
      std::pair{AccountColor::work, std::string_view("work")},
      std::pair{AccountColor::personal, std::string_view("personal")},
      std::pair{AccountColor::icloud, std::string_view("icloud")}};
};

inline constexpr std::array kAllAccountColors{AccountColor::work, AccountColor::personal,
                                              AccountColor::icloud};

// One connected source of mail and calendars.
struct Account {
  static constexpr std::string_view kind = "account";
  // The account that holds this computer's own calendars.
  static constexpr std::string_view localId = "local";

  std::string id;
  AccountKind kindOf = AccountKind::google;
  std::string email;
  std::string label;
  AccountColor color = AccountColor::work;
  AccountStatus status = AccountStatus::ok;
  std::optional<std::string> statusDetail;  // explains needsSignIn or error
  Date createdAt{};
  std::optional<std::string> syncCursor;  // opaque, written only by the account's mail provider
  std::optional<Date> lastSyncAt;
  // Where an IMAP account's mail lives; unset means the iCloud servers (IMAP 993 with TLS,
  // submission 587 with STARTTLS).
  std::optional<std::string> imapHost;
  std::optional<uint16_t> imapPort;
  std::optional<std::string> smtpHost;
  std::optional<uint16_t> smtpPort;

  Account() = default;
  // Lower-cases the address by Unicode rules.
  Account(std::string id, AccountKind kind, std::string_view email, std::string label,
          AccountColor color, AccountStatus status, Date createdAt);

  [[nodiscard]] std::optional<std::string> parentId() const { return std::nullopt; }
  [[nodiscard]] double sortKey() const { return toSeconds(createdAt); }
  [[nodiscard]] std::string searchText() const { return {}; }
};

void toJson(JsonOut& out, const Account& a);
void fromJson(const JsonIn& in, Account& a);

}  // namespace norl
