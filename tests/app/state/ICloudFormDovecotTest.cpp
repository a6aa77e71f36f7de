// The iCloud form against a real IMAP server (Dovecot with implicit TLS): the right password adds
// the account; a wrong one gets the app-specific password sentence and adds nothing; a server
// whose certificate is not trusted, or that is not there, is told as such.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <map>

#include "app/state/settings/SettingsModels.h"
#include "app/state/settings/SettingsTasks.h"
#include "app/support/AppFixture.h"
#include "providers/accounts/AccountConnector.h"
#include "providers/imap/ICloudMailProvider.h"
#include "providers/imap/support/MailPeers.h"

namespace norl {
namespace {

class MapSecrets : public accounts::AccountSecretStoring {
 public:
  std::optional<std::string> get(const std::string& name) override {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& value, const std::string& name) override { values[name] = value; }
  void remove(const std::string& name) override { values.erase(name); }
  std::map<std::string, std::string> values;
};

class ICloudFormDovecot : public AppFixture {};

TEST_F(ICloudFormDovecot, TheRightPasswordAddsTheAccountAWrongOneIsRefused) {
  test::DovecotPeer dovecot;
  makeEnv();
  AccountConnector::Services services;
  services.secrets = std::make_shared<MapSecrets>();
  services.bundledGoogleClient = std::nullopt;
  const int port = dovecot.port();
  const imap::TLSTrust trust = dovecot.trust();
  services.icloudCheck = [port, trust](const std::string& email, const std::string& password,
                                       const AccountConnector::MailServer&) {
    return imap::ICloudMailProvider::checkLogin(
        email, password,
        imap::ICloudMailProvider::defaultConnection("127.0.0.1", static_cast<uint16_t>(port),
                                                    trust));
  };
  env->setAccountConnector(std::make_shared<AccountConnector>(store, registry, services));

  ICloudModel form;
  form.setEnv(env.get());
  int connected = 0;
  QObject::connect(&form, &ICloudModel::connected, [&] { ++connected; });
  // The right password first: the server slows every login after a refused one.
  form.setEmail(QString::fromLatin1(test::kPeerUser));
  form.setPassword(QString::fromLatin1(test::kPeerPassword));
  form.connectAccount();
  SettingsTasks::of(*env).waitForAll();
  EXPECT_EQ(form.error().toStdString(), "");
  EXPECT_EQ(connected, 1);
  auto accounts = store.all<Account>();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].kindOf, AccountKind::icloud);
  EXPECT_EQ(accounts[0].email, test::kPeerUser);
  EXPECT_EQ(accounts[0].label, "iCloud");

  form.setPassword(QStringLiteral("wrongpassword"));
  form.connectAccount();
  SettingsTasks::of(*env).waitForAll();
  EXPECT_EQ(form.error().toStdString(),
            "iCloud refused this password. Use an app-specific password, not your Apple Account "
            "password, with your @icloud.com address.");
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(store.all<Account>().size(), 1u);
}

// The form asks the server the test names, trusting what the test says.
void useServer(AppEnvironment& env, NorlStore& store, ProviderRegistry& registry, int port,
               const imap::TLSTrust& trust) {
  AccountConnector::Services services;
  services.secrets = std::make_shared<MapSecrets>();
  services.bundledGoogleClient = std::nullopt;
  services.icloudCheck = [port, trust](const std::string& email, const std::string& password,
                                       const AccountConnector::MailServer&) {
    return imap::ICloudMailProvider::checkLogin(
        email, password,
        imap::ICloudMailProvider::defaultConnection("127.0.0.1", static_cast<uint16_t>(port),
                                                    trust));
  };
  env.setAccountConnector(std::make_shared<AccountConnector>(store, registry, services));
}

TEST_F(ICloudFormDovecot, AServerThatCannotBeAskedIsToldAsSuch) {
  test::DovecotPeer dovecot;
  makeEnv();
  ICloudModel form;
  form.setEnv(env.get());
  form.setEmail(QString::fromLatin1(test::kPeerUser));
  form.setPassword(QString::fromLatin1(test::kPeerPassword));

  // Its certificate is the test's own, which this computer does not trust.
  useServer(*env, store, registry, dovecot.port(), imap::TLSTrust{});
  form.connectAccount();
  SettingsTasks::of(*env).waitForAll();
  EXPECT_TRUE(
      form.error().startsWith(QStringLiteral("The mail server's certificate is not trusted")))
      << form.error().toStdString();
  EXPECT_TRUE(form.error().contains(QStringLiteral("the password was not sent")))
      << form.error().toStdString();

  // Nothing answers on its port any more.
  dovecot.stop();
  useServer(*env, store, registry, dovecot.port(), dovecot.trust());
  form.connectAccount();
  SettingsTasks::of(*env).waitForAll();
  EXPECT_TRUE(form.error().startsWith(QStringLiteral("The mail server could not be reached: ")))
      << form.error().toStdString();
  EXPECT_FALSE(form.error().contains(QStringLiteral("Check the address and the password")));
  EXPECT_TRUE(store.all<Account>().empty());
}

}  // namespace
}  // namespace norl
