// Qt Quick Test runner of the Mail place: MailScreensTests.qml beside this file (not named tst_*,
// so the components runner leaves it alone), with the Norl module
// and a fixture singleton (MailTest's Fixture) holding an application state over a real
// in-memory store, a fixed clock in Berlin and the sample workspace.
#include <QtQml/qqmlextensionplugin.h>
#include <QQmlEngine>
#include <QtQuickTest>

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <QDateTime>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimeZone>

#include <cstdlib>
#include <ctime>
#include <memory>

#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include "app/design/DesignSystem.h"
#include "app/design/Token.h"
#include "app/state/mail/MailBodies.h"
#include "app/state/shared/AppEnvironment.h"
#include "app/support/GatedBodies.h"
#include "core/demo/DemoData.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/sync/ServicesChanged.h"
#include "core/util/MainQueue.h"

Q_IMPORT_QML_PLUGIN(NorlPlugin)

namespace norl {

Date berlinTime(int y, int mo, int d, int h, int mi) {
  const QDateTime t(QDate(y, mo, d), QTime(h, mi), QTimeZone("Europe/Berlin"));
  return dateFromSeconds(static_cast<double>(t.toSecsSinceEpoch()));
}

class MailFixture : public QObject {
  Q_OBJECT
  Q_PROPERTY(AppEnvironment* env READ env NOTIFY envChanged)
  // Where the tests leave pictures of what they see (NORL_MAIL_SHOTS); empty: nowhere.
  Q_PROPERTY(QString shots READ shots CONSTANT)

 public:
  MailFixture() : clock_(berlinTime(2026, 3, 28, 10, 0)), queue_(clock_), services_(queue_) {
    registry_.makeMail = [this](const Account& a) -> std::shared_ptr<MailProvider> {
      return gated_ && a.id == "acc" ? bodies_ : nullptr;
    };
  }

  [[nodiscard]] AppEnvironment* env() const { return env_.get(); }
  [[nodiscard]] QString shots() const { return qEnvironmentVariable("NORL_MAIL_SHOTS"); }

  // A fresh store: the sample workspace, or `plain` conversations of Your turn numbered c0, c1 …
  // an hour apart.
  Q_INVOKABLE void reset(int plain = 0) {
    // A load still waiting at the gate would keep the state from going.
    bodies_->release();
    env_.reset();
    gated_ = false;
    registry_.forget("acc");
    store_ = std::make_unique<NorlStore>(":memory:", queue_);
    if (plain == 0) {
      DemoData::seed(*store_, clock_.now());
    } else {
      Account a("acc", AccountKind::google, "me@example.com", "Work", AccountColor::work,
                AccountStatus::ok, addSeconds(clock_.now(), -86400 * 30));
      store_->save(a);
      std::vector<Conversation> list;
      for (int i = 0; i < plain; ++i) {
        const std::string id = "c" + std::to_string(i);
        list.emplace_back(id, "acc", "t-" + id, "Subject " + id,
                          std::vector<Person>{Person("Person " + id, id + "@example.net")},
                          "snippet", addSeconds(clock_.now(), -3600.0 * i), false,
                          ConversationState::needsYou, Actor::user(), std::vector<std::string>{},
                          false, 1, false);
      }
      store_->saveAll(list);
    }
    clock_.advance(0.06);
    queue_.runReady();
    AppEnvironment::Options options;
    options.clock = &clock_;
    options.servicesChanged = &services_;
    options.layout = std::make_shared<QSettings>(dir_.filePath(QStringLiteral("layout.ini")),
                                                 QSettings::IniFormat);
    env_ = std::make_unique<AppEnvironment>(*store_, registry_, options);
    Q_EMIT envChanged();
  }

  // `count` plain messages in conversation `id` of a fresh store made by reset(plain), Ann's
  // and the owner's in turn, the owner's last, a minute apart, each with its body downloaded.
  Q_INVOKABLE void addMessages(const QString& id, int count) {
    const std::string c = id.toStdString();
    const Person ann("Ann", "ann@example.net");
    const Person me("Owner", "me@example.com");
    std::vector<Message> messages;
    for (int i = 0; i < count; ++i) {
      const bool mine = (count - i) % 2 == 1;
      std::string text = "Message " + std::to_string(i) + ".\n\n";
      for (int p = 0; p < 4; ++p) text += "A line of the reply that says a little more about it. ";
      messages.emplace_back(c + "m" + std::to_string(i), c, "acc", c + "p" + std::to_string(i),
                            std::nullopt, std::vector<std::string>{}, mine ? me : ann,
                            std::vector<Person>{mine ? ann : me}, std::vector<Person>{},
                            addSeconds(clock_.now(), -60.0 * (count - i)), "Re: thread", text,
                            std::nullopt, std::vector<AttachmentRef>{}, mine, std::nullopt);
    }
    store_->saveAll(messages);
    for (const auto& m : messages)
      store_->setValue(std::string("1"), MailProvider::bodyMarkKey(m.id));
    clock_.advance(0.06);
    queue_.runReady();
  }

  // In conversation `id` of a fresh store made by reset(plain): Ann's message `id` + "u" whose
  // body was never downloaded, then the owner's `id` + "e" whose body is empty (and marked so).
  // The account's server fetches bodies through the gate below from now on.
  Q_INVOKABLE void addUndownloaded(const QString& id) {
    const std::string c = id.toStdString();
    const Person ann("Ann", "ann@example.net");
    const Person me("Owner", "me@example.com");
    std::vector<Message> messages;
    messages.emplace_back(c + "u", c, "acc", c + "pu", std::nullopt, std::vector<std::string>{},
                          ann, std::vector<Person>{me}, std::vector<Person>{},
                          addSeconds(clock_.now(), -120), "Re: thread", "", std::nullopt,
                          std::vector<AttachmentRef>{}, false, std::nullopt);
    messages.emplace_back(c + "e", c, "acc", c + "pe", std::nullopt, std::vector<std::string>{}, me,
                          std::vector<Person>{ann}, std::vector<Person>{},
                          addSeconds(clock_.now(), -60), "Re: thread", "", std::nullopt,
                          std::vector<AttachmentRef>{}, true, std::nullopt);
    store_->saveAll(messages);
    store_->setValue(std::string("1"), MailProvider::bodyMarkKey(c + "e"));
    gated_ = true;
    deliver();
  }
  // The body fetches wait from now on; releaseBodies lets them go, failing offline with `error`
  // (empty: they bring the bodies).
  Q_INVOKABLE void holdBodies() { bodies_->hold(); }
  Q_INVOKABLE void releaseBodies(const QString& error) {
    if (error.isEmpty())
      bodies_->release();
    else
      bodies_->release(ProviderError::offline(error.toStdString()));
  }
  Q_INVOKABLE bool bodiesWaiting() const { return bodies_->waiting(); }
  // Hands the store's news to the application state.
  Q_INVOKABLE void deliver() {
    clock_.advance(0.06);
    queue_.runReady();
    if (env_) env_->waitForReloads();
  }

 Q_SIGNALS:
  void envChanged();

 private:
  QTemporaryDir dir_;
  FixedClock clock_;
  ManualMainQueue queue_;
  ServicesChanged services_;
  ProviderRegistry registry_;
  std::shared_ptr<testing::GatedBodies> bodies_ = std::make_shared<testing::GatedBodies>("acc");
  bool gated_ = false;
  std::unique_ptr<NorlStore> store_;
  std::unique_ptr<AppEnvironment> env_;
};

}  // namespace norl

class Setup : public QObject {
  Q_OBJECT
 public Q_SLOTS:
  void applicationAvailable() {
    norl::F::loadInterfaceFont();
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    norl::DesignSystem::install(*engine);
    // One fixture for the whole run, kept to the end of the process.
    static auto* fixture = new norl::MailFixture;
    static const bool registered = [] {
      qmlRegisterSingletonInstance("MailTest", 1, 0, "Fixture", fixture);
      return true;
    }();
    (void)registered;
  }
};

int main(int argc, char** argv) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("Europe/Berlin"));
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("en_US"), status);
  // The tests run as root on machines without the browser sandbox's helper.
  setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  norl::MailBodies::prepareEngine();
  QtWebEngineQuick::initialize();
  QTEST_SET_MAIN_SOURCE_PATH
  Setup setup;
  return quick_test_main_with_setup(argc, argv, "norl_mail_qml", QUICK_TEST_SOURCE_DIR, &setup);
}

#include "MailQmlTestMain.moc"
