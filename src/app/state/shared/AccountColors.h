#pragma once

// Each account's colour name, looked up once while a list's rows are made: a list holds thousands
// of rows of a few accounts, and each lookup copied the account.

#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/state/shell/UIState.h"
#include "core/models/Account.h"

namespace norl {

class AccountColors {
 public:
  using Lookup = std::function<std::optional<Account>(std::string_view id)>;
  explicit AccountColors(const Lookup& lookup) : lookup_(lookup) {}

  // The colour name of the account, empty for an account the lookup does not know.
  [[nodiscard]] const QString& of(const std::string& accountId) {
    auto it = colors_.find(accountId);
    if (it == colors_.end()) {
      const auto account = lookup_(accountId);
      it = colors_.emplace(accountId, account ? UIState::rawText(account->color) : QString()).first;
    }
    return it->second;
  }

 private:
  const Lookup& lookup_;
  std::unordered_map<std::string, QString> colors_;
};

}  // namespace norl
