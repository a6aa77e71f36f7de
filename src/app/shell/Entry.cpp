#include "app/shell/Entry.h"

#include <QtWebEngineQuick/qtwebenginequickglobal.h>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "app/design/DesktopAppearance.h"
#include "app/shell/Bootstrap.h"
#include "app/shell/LaunchSwitches.h"
#include "app/shell/LiveCapture.h"
#include "app/shell/NorlApp.h"
#include "app/shell/QuitGuard.h"
#include "app/shell/SingleInstance.h"
#include "app/shell/SnapshotRenderer.h"
#include "app/shell/TrayIcon.h"
#include "app/state/mail/MailBodies.h"
#include "app/state/shared/AppEnvironment.h"
#include "core/util/Log.h"

namespace norl {

namespace {

int signalPipe[2] = {-1, -1};
// Set once SIGTERM or SIGINT came; read on the main thread only.
bool quitAsked = false;

void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the event loop, so the program quits as if asked to. One that comes
// before the main loop runs (while a start-up notice waits for the owner) closes the notice
// and is kept, so start-up ends instead of running on.
void quitOnSignals(QObject* parent, const std::function<void()>& quitting) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, parent);
  QObject::connect(notifier, &QSocketNotifier::activated, parent, [quitting] {
    char byte;
    [[maybe_unused]] auto n = ::read(signalPipe[0], &byte, 1);
    quitAsked = true;
    quitting();
    for (int i = 0; i < 8; ++i) {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal || !modal->close()) break;
    }
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

QStringList arguments(int argc, char** argv) {
  QStringList out;
  for (int i = 0; i < argc; ++i) out << QString::fromLocal8Bit(argv[i]);
  return out;
}

void nameApplication() {
  QCoreApplication::setOrganizationName(QStringLiteral("Norl"));
  QCoreApplication::setApplicationName(QStringLiteral("Norl"));
  QGuiApplication::setDesktopFileName(QStringLiteral("norl"));
}

int renderSnapshots(int argc, char** argv, const QString& dir) {
  // Pictures never depend on the display: no window system, the software scene graph.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("QT_QUICK_BACKEND", "software", 1);
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  // What the web engine must know of mail bodies comes before the application exists.
  MailBodies::prepareEngine();
  QtWebEngineQuick::initialize();
  QApplication app(argc, argv);
  nameApplication();
  return SnapshotRenderer::run(dir);
}

}  // namespace

int Entry::main(int argc, char** argv) {
  const LaunchSwitches switches = LaunchSwitches::parse(arguments(argc, argv), QDir::currentPath());
  if (switches.help) {
    std::fputs(LaunchSwitches::usage, stdout);
    return 0;
  }
  if (switches.renderSnapshots) return renderSnapshots(argc, argv, *switches.renderSnapshots);

  MailBodies::prepareEngine();
  QtWebEngineQuick::initialize();
  QApplication app(argc, argv);
  nameApplication();
  // A normal launch lives on in the tray; a demo launch ends with its main window.
  QApplication::setQuitOnLastWindowClosed(switches.demo);

  // One normal launch per user; demo launches run beside it.
  std::unique_ptr<SingleInstance> instance;
  if (!switches.demo) {
    const QString name = SingleInstance::defaultName();
    const QString message = switches.url.value_or(QStringLiteral("show"));
    // Something holds the socket and may be a Norl still starting: never a second one.
    const auto unanswered = [&name] {
      Log::ui.error(
          "Norl is already running but did not answer at %{public}s; not starting "
          "another",
          name.toStdString());
      return 1;
    };
    for (int attempt = 0;; ++attempt) {
      const SingleInstance::HandOver handed = SingleInstance::handOver(name, message);
      if (handed == SingleInstance::HandOver::handed) return 0;
      if (handed == SingleInstance::HandOver::noAnswer) return unanswered();
      instance = std::make_unique<SingleInstance>(name);
      const SingleInstance::Claim claim = instance->listen();
      if (claim == SingleInstance::Claim::listening) {
        Log::ui.info("Later launches hand over to %{public}s", name.toStdString());
        break;
      }
      if (claim == SingleInstance::Claim::failed) {
        Log::ui.error("Cannot listen for later launches at %{public}s", name.toStdString());
        instance.reset();
        break;
      }
      instance.reset();
      if (claim == SingleInstance::Claim::unanswered) return unanswered();
      // Another launch holds the instance and listens in a moment: hand over to it then.
      if (attempt == 50) {
        Log::ui.error("Norl is already starting at %{public}s; not starting another",
                      name.toStdString());
        return 1;
      }
      QThread::msleep(100);
    }
  }
  // Asked to end, the program ends within this limit however its tear-down goes; a demo's
  // throw-away store goes with it even then.
  std::optional<std::filesystem::path> demoFolder;
  QuitGuard quitGuard(std::chrono::seconds(10), [&demoFolder] {
    Log::ui.error("Norl did not finish quitting within 10 s; ending now");
    std::error_code ec;
    if (demoFolder) std::filesystem::remove_all(*demoFolder, ec);
  });
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [&quitGuard] { quitGuard.arm(); });
  quitOnSignals(&app, [&quitGuard] { quitGuard.arm(); });

  std::unique_ptr<TrayIcon> tray;
  std::unique_ptr<NorlApp> shell;
  if (!switches.demo && QSystemTrayIcon::isSystemTrayAvailable())
    tray = std::make_unique<TrayIcon>([&shell] {
      if (shell) shell->showMain();
    });

  Bootstrap::Options options;
  options.switches = switches;
  options.badge = tray.get();
  options.notice = [](const QString& sentence) {
    QMessageBox::warning(nullptr, QStringLiteral("Norl"), sentence);
  };
  Bootstrap boot(std::move(options));
  demoFolder = boot.demoFolder();
  if (quitAsked) return 0;  // asked to end while the notice was shown: an orderly tear-down
  AppEnvironment& env = boot.env();
  if (tray) tray->follow(env);

  // Live windows follow the desktop's scheme and contrast.
  DesktopAppearance appearance;
  shell = std::make_unique<NorlApp>(env, switches.demo);
  shell->showMain();
  shell->warmUpViews();
  if (instance) {
    QObject::connect(
        instance.get(), &SingleInstance::received, shell.get(), [&shell](const QString& message) {
          // Where a link leads, never its query: sign-in codes stay out of the log.
          const QUrl url(message);
          Log::ui.info("A later launch handed over %{public}s",
                       message == QLatin1String("show")
                           ? std::string("show")
                           : (url.scheme() + QStringLiteral("://") + url.host()).toStdString());
          if (message == QLatin1String("show"))
            shell->showMain();
          else
            shell->openUrl(message);
        });
    instance->startDelivering();
    Log::ui.info("Norl is running; later launches hand over to %{public}s",
                 SingleInstance::defaultName().toStdString());
  }
  if (switches.url) shell->openUrl(*switches.url);

  if (switches.capture) {
    // The walks act on sample ids and rewrite mail without undo: only on a sample store.
    if (switches.demo && boot.demoFolder()) {
      const QString dir = *switches.capture;
      const auto walk = switches.walk;
      QTimer::singleShot(2500, &env, [&env, &shell, dir, walk] {
        LiveCapture::run(
            env, [&shell] { return shell ? shell->mainWindow() : nullptr; }, dir, walk,
            LiveCapture::Options());
      });
    } else {
      Log::ui.error("Capture ignored: it runs only in a demo launch");
    }
  }

  const int status = quitAsked ? 0 : app.exec();
  shell.reset();
  return status;
}

}  // namespace norl
