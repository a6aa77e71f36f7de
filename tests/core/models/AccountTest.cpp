/*
 * Pins the stored JSON form of Account and the rules for reading it back. One sample account is
 * encoded, altered key by key and decoded again, so that a renamed key or a changed enum text,
 * which would make saved accounts unreadable, shows up here.
 */
#include <gtest/gtest.h>

#include "core/models/Account.h"
#include "core/support/RecordJson.h"

namespace norl {
namespace {
using testing::decodes;
using testing::toJsonValue;

Account sampleAccount() {
  return Account("a1", AccountKind::icloud, "Ada@ICloud.COM", "iCloud", AccountColor::icloud,
                 AccountStatus::ok, dateFromSeconds(1765619655.25));
}

// Only the constructor normalises the address. Decoding keeps the stored text, so code comparing
// addresses can't assume that a decoded one is lower-case.
TEST(Account, ConstructorLowerCasesAddressDecodingDoesNot) {
  const Account a = sampleAccount();
  EXPECT_EQ(a.email, "ada@icloud.com");
  auto j = toJsonValue(a);
  j["email"] = "Ada@ICloud.COM";
  EXPECT_EQ(decodeJson<Account>(j.dump()).email, "Ada@ICloud.COM");
}

TEST(Account, NewAccountJsonAndDocumentValues) {
  const Account a = sampleAccount();
  EXPECT_EQ(toJsonValue(a), nlohmann::json::parse(R"({"id":"a1","kindOf":"icloud",
      "email":"ada@icloud.com","label":"iCloud","color":"icloud","status":"ok",
      "createdAt":1765619655.25})"));
  EXPECT_EQ(Account::kind, "account");
  // Exact comparison works because .25 has an exact binary form.
  EXPECT_EQ(a.sortKey(), 1765619655.25);
  EXPECT_FALSE(a.parentId());
  EXPECT_EQ(a.searchText(), "");
}

TEST(Account, KeyRules) {
  // The three optional fields are filled in here and don't belong to the list of required keys
  // below.
  Account a = sampleAccount();
  a.status = AccountStatus::needsSignIn;
  a.statusDetail = "Token revoked";
  a.syncCursor = "4711";
  a.lastSyncAt = dateFromSeconds(1765619000.5);
  testing::expectKeyRules<Account>(
      toJsonValue(a), {"id", "kindOf", "email", "label", "color", "status", "createdAt"});
}

TEST(Account, UnknownEnumTextsAndRenamedKindAreUnreadable) {
  const auto good = toJsonValue(sampleAccount());
  struct Row {
    const char* key;
    nlohmann::json value;
  } rows[] = {{"status", "Syncing"},
              {"kindOf", "gmail"},
              {"color", "Work"},
              {"status", "needs_sign_in"},
              {"kindOf", 1}};
  for (const auto& r : rows) {
    // Starts from the valid JSON each time, so the one replaced value is the only cause of
    // failure.
    auto j = good;
    j[r.key] = r.value;
    EXPECT_FALSE(decodes<Account>(j)) << r.key << "=" << r.value;
  }
  auto renamed = good;
  renamed["kind"] = renamed["kindOf"];
  renamed.erase("kindOf");
  EXPECT_FALSE(decodes<Account>(renamed));
}

TEST(Account, ColourOrderForNewAccounts) {
  // The modulo keeps the index in range once it passes the last colour.
  EXPECT_EQ(kAllAccountColors[4 % kAllAccountColors.size()], AccountColor::personal);
  EXPECT_EQ(enumText(kAllAccountColors[0]), "work");
  EXPECT_EQ(enumText(kAllAccountColors[2]), "icloud");
}

}  // namespace
}  // namespace norl
