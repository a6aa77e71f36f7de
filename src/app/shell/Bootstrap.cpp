#include "app/shell/Bootstrap.h"

#include <QGuiApplication>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>

#include <system_error>

#include "agents/runs/ShutdownGate.h"
#include "app/state/shared/AppEnvironment.h"
#include "app/state/shared/QtMainQueue.h"
#include "core/demo/DemoData.h"
#include "core/store/DataFolderLock.h"
#include "core/store/InstructionsFile.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/sync/ServicesChanged.h"
#include "core/sync/SyncEngine.h"
#include "core/util/Log.h"
#include "core/workspace/Workspace.h"
#include "providers/accounts/ProviderFactory.h"
#include "providers/localcal/LocalCalendarBridge.h"
#include "sources/SourceFactory.h"

namespace norl {

namespace fs = std::filesystem;

std::string Bootstrap::fallbackSentence(const std::string& error) {
  return "Could not open the store, running on an empty one in memory: " + error;
}

Bootstrap::Bootstrap(Options options) : options_(std::move(options)) {
  if (options_.mainQueue) {
    queue_ = options_.mainQueue;
  } else {
    ownQueue_ = std::make_unique<QtMainQueue>();
    queue_ = ownQueue_.get();
  }
  services_ = std::make_unique<ServicesChanged>(*queue_);
  registry_ = std::make_unique<ProviderRegistry>();
  openStore();
  ProviderFactory::install(*registry_, *store_);
  SourceFactory::install(*registry_, std::make_shared<SourceFactory>());

  AppEnvironment::Options envOptions;
  envOptions.isDemoLaunch = isDemoLaunch();
  envOptions.clock = options_.clock;
  envOptions.servicesChanged = services_.get();
  envOptions.badge = options_.badge;
  env_ = std::make_unique<AppEnvironment>(*store_, *registry_, envOptions);
  if (sampleInstructions_) env_->setInstructionsText(QString::fromStdString(*sampleInstructions_));

  WiringOptions wiring = options_.wiring;
  if (!wiring.announcer) wiring.announcer = services_.get();
  work_ = wiring.backgroundWork ? wiring.backgroundWork : std::make_shared<ShutdownGate>();
  wiring.backgroundWork = work_;
  installServices(*env_, wiring);

  // The server may take seconds to bind; start-up does not wait for it. A quit waits for the
  // start (it reads the settings from the store), and one that came first keeps it from starting.
  if (options_.startAgentServer && store_->settings().serverEnabled && env_->agentServer()) {
    std::shared_ptr<AgentServerControlling> server = env_->agentServer();
    QThreadPool::globalInstance()->start([server, pass = enterBackgroundWork(work_), work = work_] {
      if (!pass || work->isClosed()) return;
      try {
        server->start();
      } catch (const std::exception& e) {
        Log::server.error("Agent server did not start: %{public}s", std::string(e.what()));
      }
    });
  }

  if (!isDemoLaunch()) InstructionsFile::ensureExists();
  env_->syncEngine().start();
  if (!isDemoLaunch() && store_->settings().onboardingDone &&
      localcal::LocalCalendarBridge::notAskedYet()) {
    AppEnvironment* env = env_.get();
    QTimer::singleShot(0, env, [env] {
      if (env->accountConnector() && env->accountConnector()->requestEventKitAccess())
        env->syncEngine().restartAccounts();
    });
  }

  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    AppEnvironment* env = env_.get();
    QObject::connect(app, &QGuiApplication::applicationStateChanged, env,
                     [env](Qt::ApplicationState state) {
                       env->syncEngine().setForeground(state == Qt::ApplicationActive);
                     });
  }

  if (isDemoLaunch() && options_.switches.place) {
    AppEnvironment* env = env_.get();
    const Place place = *options_.switches.place;
    const auto open = options_.switches.open;
    QTimer::singleShot(0, env, [env, place, open] {
      env->go(place);
      if (open) env->select(*open, true);
    });
  }
}

Bootstrap::~Bootstrap() {
  // Searches under way (an agent's, the command bar's) end at once: the steps below wait for them.
  if (store_) store_->stopSearches();
  if (env_) {
    // Pushes to a mail server that does not answer would hold every step below (an agent's
    // request, a sync pass): they get a short grace, then stop and wait for the next start.
    env_->workspace().endServerPushes();
    // Everything that works in the background ends before the store goes: the routine (its sort
    // run), the hand-off runner (its programs' groups), the agent server (the requests it is
    // answering), the sync loops.
    if (const auto& routine = env_->routine()) routine->shutdown();
    if (const auto& runner = env_->handoffRunner()) runner->shutdown();
    if (const auto& server = env_->agentServer()) server->stop();
    env_->syncEngine().stop();
  }
  // Work started on the shared thread pool (a Today item marked done at its source, the server's
  // start) ends before what it uses goes; later work finds the gate closed.
  if (work_) work_->closeAndWait();
  // A start that was under way at the stop above may have left the server listening.
  if (env_)
    if (const auto& server = env_->agentServer()) server->stop();
  env_.reset();
  if (demoFolder_) {
    // The demo's store is a throw-away: it goes with the demo.
    store_.reset();
    std::error_code ec;
    fs::remove_all(*demoFolder_, ec);
    if (ec)
      Log::ui.error("Could not remove %{public}s: %{public}s", demoFolder_->string(), ec.message());
  }
}

void Bootstrap::openStore() {
  auto fallback = [&](const std::string& error) {
    fallbackReason_ = fallbackSentence(error);
    Log::ui.error("%{public}s", *fallbackReason_);
    demoFolder_.reset();
    sampleInstructions_.reset();
    store_.reset();
    store_ = std::make_unique<NorlStore>(":memory:", *queue_);
    if (!isDemoLaunch() && options_.notice)
      options_.notice(QString::fromStdString(*fallbackReason_));
  };

  if (isDemoLaunch()) {
    std::error_code ec;
    const fs::path root = options_.temporaryRoot.value_or(fs::temp_directory_path(ec));
    const fs::path folder =
        root /
        ("norl-demo-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString());
    fs::create_directories(folder, ec);
    if (!ec) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return fallback(folder.string() + ": " + ec.message());
    try {
      store_ = std::make_unique<NorlStore>((folder / NorlStore::defaultFileName).string(), *queue_);
      sampleInstructions_ = DemoData::seedKeepingInstructions(*store_, options_.clock->now());
      store_->updateSettings([](AppSettings& s) { s.serverPort = AppSettings::kDemoServerPort; });
    } catch (const std::exception& e) {
      return fallback(e.what());
    }
    demoFolder_ = folder;
    Log::ui.info("Demo store at %{public}s", folder.string());
    return;
  }
  try {
    const fs::path folder = NorlStore::defaultDirectory();
    // A second program on the folder (another login session) would write the one store beside
    // this one, and both outboxes would send its items.
    dataLock_ = std::make_unique<DataFolderLock>(folder);
    if (dataLock_->takenElsewhere()) {
      dataLock_.reset();
      return fallback(std::string(DataFolderLock::runningElsewhere));
    }
    // A file system without locks still opens the store, as it did before the lock.
    if (!dataLock_->held())
      Log::ui.error("Could not lock the data folder: %{public}s", dataLock_->error());
    store_ = std::make_unique<NorlStore>((folder / NorlStore::defaultFileName).string(), *queue_);
    // Read in the background, so the owner's first search finds them.
    store_->keepSearchFiguresLoaded();
  } catch (const std::exception& e) {
    fallback(e.what());
  }
}

}  // namespace norl
