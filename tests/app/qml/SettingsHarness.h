#pragma once

// An application state for the settings and first-run tests: an in-memory store on the Qt main
// queue, made afresh by reset(), with a few record builders.

#include <QDir>
#include <QObject>
#include <QQmlEngine>

#include <memory>

#include "app/state/shared/AppContext.h"
#include "app/state/shared/AppEnvironment.h"
#include "app/state/shared/QtMainQueue.h"
#include "core/models/Account.h"
#include "core/store/NorlStore.h"
#include "core/sync/AccountConnecting.h"
#include "core/sync/ProviderRegistry.h"

namespace norl {

// Adds an account with every call; records nothing else.
class HarnessConnector : public AccountConnecting {
 public:
  explicit HarnessConnector(NorlStore& store) : store_(store) {}
  Account addGoogleAccount(const std::optional<std::string>&, std::stop_token) override {
    return {};
  }
  Account addICloudAccount(const std::string& email, const std::string&,
                           const std::optional<std::string>& label) override {
    Account a("icloud-1", AccountKind::icloud, email, label.value_or("iCloud"), AccountColor::work,
              AccountStatus::ok, std::chrono::system_clock::now());
    store_.save(a);
    return a;
  }
  bool requestEventKitAccess() override {
    ++accessRequests;
    return false;
  }
  void removeAccount(const std::string& id) override { store_.remove<Account>(id); }
  void reconnect(const std::string&, std::stop_token) override {}
  int accessRequests = 0;

 private:
  NorlStore& store_;
};

class SettingsHarness : public QObject {
  Q_OBJECT
  Q_PROPERTY(AppEnvironment* env READ env NOTIFY envChanged)
  Q_PROPERTY(int accessRequests READ accessRequests)

 public:
  explicit SettingsHarness(QObject* parent = nullptr) : QObject(parent) { reset(); }
  [[nodiscard]] AppEnvironment* env() const { return env_.get(); }
  [[nodiscard]] int accessRequests() const { return connector_ ? connector_->accessRequests : 0; }

  // A fresh empty store and application state, with an account connector.
  Q_INVOKABLE void reset() {
    env_.reset();
    store_ = std::make_unique<NorlStore>(":memory:", queue_);
    AppEnvironment::Options options;
    options.layout = std::make_shared<QSettings>(
        QDir::temp().filePath(QStringLiteral("norl-settings-tests.ini")), QSettings::IniFormat);
    env_ = std::make_unique<AppEnvironment>(*store_, registry_, options);
    QQmlEngine::setObjectOwnership(env_.get(), QQmlEngine::CppOwnership);
    connector_ = std::make_shared<HarnessConnector>(*store_);
    env_->setAccountConnector(connector_);
    // The views that read the application through App see this one too.
    AppContext::shared().setEnv(env_.get());
    Q_EMIT envChanged();
  }
  Q_INVOKABLE void addAccount(const QString& id, const QString& kind) {
    const auto k = enumFromText<AccountKind>(kind.toStdString()).value_or(AccountKind::google);
    store_->save(Account(id.toStdString(), k, id.toStdString() + "@example.com", id.toStdString(),
                         AccountColor::work, AccountStatus::ok, std::chrono::system_clock::now()));
  }
  Q_INVOKABLE bool onboardingDone() const { return store_->settings().onboardingDone; }

 Q_SIGNALS:
  void envChanged();

 private:
  QtMainQueue queue_;
  ProviderRegistry registry_;
  std::unique_ptr<NorlStore> store_;
  std::shared_ptr<HarnessConnector> connector_;
  std::unique_ptr<AppEnvironment> env_;
};

}  // namespace norl
