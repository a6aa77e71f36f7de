/*
 * Builds the services an environment runs on and hands them over. makeServices() decides between
 * real and preview parts: a snapshot gets no real hand-off runner, sample mode gets a runner that
 * uses the real one where the agent is installed, and otherwise the real runner and routine are
 * used directly. installServices() then sets the results on the environment, except for the
 * routine, which makeServices() sets itself. Work that leaves the main thread is tied to the
 * environment's life by a weak pointer, or to the store's by a pass through the shutdown gate.
 */
#include "app/shell/Wiring.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

#include "agents/routine/Routine.h"
#include "agents/runs/HandoffRunner.h"
#include "agents/runs/ShutdownGate.h"
#include "agents/server/AgentsFactory.h"
#include "app/state/shared/AppEnvironment.h"
#include "core/store/NorlStore.h"
#include "core/util/Log.h"
#include "core/workspace/Workspace.h"
#include "providers/accounts/AccountConnector.h"
#include "providers/google/GoogleSessions.h"
#include "providers/google/URLOpening.h"
#include "sources/SourceConnector.h"
#include "sources/SourceFactory.h"
#include "sources/slack/SlackOAuth.h"

namespace norl {

// ---- SampleHandoffRunner ----

std::string SampleHandoffRunner::start(const std::string& instruction,
                                       const std::vector<HandoffTarget>& targets,
                                       std::optional<AgentClient> client) {
  // The default client only serves to choose the runner; the caller's own value, possibly empty,
  // is what gets passed on. The test matches availability(), so the runner that answered there is
  // the one that starts.
  const AgentClient chosen = client.value_or(store_.settings().handoff.client);
  if (real_ && real_->availability(chosen).installed)
    return real_->start(instruction, targets, client);
  return preview_->start(instruction, targets, client);
}

void SampleHandoffRunner::stop(const std::string& handoffId) {
  // No record is kept of which runner started a hand-off, so both are told. The real runner may be
  // missing; the preview has to be there.
  if (real_) real_->stop(handoffId);
  preview_->stop(handoffId);
}

HandoffRunning::Availability SampleHandoffRunner::availability(AgentClient client) {
  if (real_) {
    auto answer = real_->availability(client);
    // An answer of "not installed" is not passed on; the preview is asked instead, so that a
    // sample can play without the program.
    if (answer.installed) return answer;
  }
  return preview_->availability(client);
}

std::vector<std::string> SampleHandoffRunner::discoverServers(AgentClient client) {
  return real_ ? real_->discoverServers(client) : std::vector<std::string>{};
}

void SampleHandoffRunner::refresh() {
  if (real_) real_->refresh();
}

// ---- makeServices ----

bool isSampleMode(const AppEnvironment& env) {
  // makeServices() reads this once. Changing the setting later does not exchange services that are
  // already installed.
  return env.isDemoLaunch() || env.store().settings().demoMode;
}

namespace {

std::shared_ptr<AccountConnector> makeAccountConnector(AppEnvironment& env) {
  AccountConnector::Services services;
  auto secrets = std::make_shared<accounts::KeychainSecrets>();
  services.secrets = secrets;
  auto& google = google::GoogleSessions::shared();
  services.googleSignIn = google.signIn(std::make_shared<google::XdgOpen>());
  // The session hooks and the connector share one secrets object and the same store.
  services.sessions = google.hooks(env.store(), secrets);
  return std::make_shared<AccountConnector>(env.store(), env.registry(), std::move(services));
}

}  // namespace

// Has effects on the environment beyond the returned services: it sets the routine and replaces
// the workspace's handler for resolved Today items.
Services makeServices(AppEnvironment& env, WiringOptions options) {
  Services out;
  NorlStore& store = env.store();
  Workspace& workspace = env.workspace();

  auto accounts = makeAccountConnector(env);
  accounts->migrateLocalCalendars();
  out.accountConnector = accounts;

  // The server is started by the caller (start-up, or never in a snapshot scene).
  AgentServer::Options serverOptions;
  serverOptions.announcer = options.announcer;
  serverOptions.port = options.agentServerPort;
  auto secrets = options.agentSecrets ? options.agentSecrets
                                      : std::shared_ptr<AgentSecretStoring>(
                                            std::make_shared<KeychainAgentSecrets>());
  auto server = AgentServer::make(workspace, secrets, serverOptions);
  server->handler().setRefusalReader(tools::workspaceRefusal);
  out.agentServer = server;
  if (env.isSnapshot()) out.agentServer = std::make_shared<StandInAgentServer>(server);

  // Snapshot scenes look for no program: their hand-offs always play in preview.
  std::shared_ptr<HandoffRunner> real;
  if (!env.isSnapshot()) {
    HandoffRunner::Options runnerOptions;
    runnerOptions.announcer = options.announcer;
    runnerOptions.home = options.handoffHome;
    real = HandoffRunner::make(workspace, *server, runnerOptions);
    if (options.probePrograms) real->refresh();
  }

  std::shared_ptr<RoutineRunning> routine;
  // The second condition covers a snapshot outside sample mode, which has no real runner either.
  // In sample mode outside a snapshot the real runner exists and is passed in next to the preview.
  if (isSampleMode(env) || !real) {
    auto preview = std::make_shared<PreviewHandoffRunner>(store, workspace, options.preview);
    out.handoffRunner = std::make_shared<SampleHandoffRunner>(real, preview, store);
    routine = std::make_shared<PreviewRoutine>(store);
  } else {
    Routine::Options routineOptions;
    routineOptions.announcer = options.announcer;
    auto real_routine = Routine::make(workspace, real, routineOptions);
    if (options.probePrograms) real_routine->start();
    routine = real_routine;
    out.handoffRunner = real;
  }
  env.setRoutine(routine);

  auto sources = std::make_shared<SourceConnector>(store);
  sources->slackClientId = [] () -> std::optional<std::string> {
    if (auto client = SlackClient::bundled()) return client->id;
    return std::nullopt;
  };
  // The result may arrive when the environment is already gone. The pointer is checked inside the
  // queued call, on the main thread, and result is copied because the reference ends with the
  // callback.
  QPointer<AppEnvironment> weakEnv(&env);
  sources->onLateSlackConnect = [weakEnv](const SourceConnector::LateResult& result) {
    // The connector calls from its own thread; the environment is touched on the main thread only.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [weakEnv, result] {
      AppEnvironment* e = weakEnv.data();
      if (!e) return;
      // A text is shown as a message for 4 seconds; the other kind holds an exception and is
      // reported as an error. The revision goes up in both cases.
      if (const auto* message = std::get_if<std::string>(&result)) {
        e->ui()->setTransientToast(TransientToast::make(
            QStringLiteral("Slack: ") + QString::fromStdString(*message), std::nullopt,
            addSeconds(e->now(), 4)));
      } else {
        e->reportError(std::get<std::exception_ptr>(result));
      }
      e->setServicesRevision(e->servicesRevision() + 1);
    }, Qt::QueuedConnection);
  };
  out.sourceConnector = sources;

  // Resolved Today items are marked done at their source too, off the main thread. The pass is
  // taken here, before the work is queued: a quit that closed the gate starts nothing, one that
  // comes later waits for it before the store goes.
  auto work = options.backgroundWork ? options.backgroundWork : std::make_shared<ShutdownGate>();
  auto markDone = options.markDone ? options.markDone : [](const TodayItem& item, NorlStore& s) {
    SourceFactory().markDone(item, s);
  };
  workspace.onResolveTodayItem = [&store, work, markDone](const TodayItem& item) {
    auto pass = enterBackgroundWork(work);
    if (!pass) return;
    // The item is copied into the task, but the store is only referenced; the pass held by the
    // task is what makes the quit wait for it. It is given back when the task is destroyed.
    QThreadPool::globalInstance()->start(
        [&store, item, markDone, pass = std::move(pass)] { markDone(item, store); });
  };
  return out;
}

// Gives null when the gate refuses entry, else an object that keeps the pass for as long as
// someone holds it. The gate must not be null. Being a shared pointer, the result can be captured
// in a task that has to be copyable.
std::shared_ptr<void> enterBackgroundWork(const std::shared_ptr<ShutdownGate>& gate) {
  // The pass is given back before the gate it holds goes: the quit may end the moment it is.
  struct Held {
    // Members are destroyed in reverse order, so the pass must stay declared after the gate.
    std::shared_ptr<ShutdownGate> gate;
    ShutdownGate::Pass pass;
  };
  auto held = std::make_shared<Held>(Held{gate, gate->enter()});
  if (!held->pass) return nullptr;
  return held;
}

void installServices(AppEnvironment& env, WiringOptions options) {
  // The services are built completely before the first one is set.
  Services services = makeServices(env, std::move(options));
  env.setAccountConnector(services.accountConnector);
  env.setAgentServer(services.agentServer);
  env.setHandoffRunner(services.handoffRunner);
  env.setSourceConnector(services.sourceConnector);
}

}  // namespace norl
