/*
 * Backs the assistant settings page and the sheet that connects an agent program. In both models
 * an action writes to the store, the routine runner or the agent server, and refresh() rebuilds
 * the displayed maps from what those hold. Level and client texts are parsed with fromText first,
 * and an unknown one changes nothing. The connect model also keeps an agent id and token between
 * calls: prepare() obtains them, copy() or complete() marks them as kept, and abandon() may revoke
 * an agent that was made here and never used.
 */
#include <QClipboard>
#include <QGuiApplication>

#include "app/state/settings/SettingsModels.h"
#include "app/state/settings/SettingsRules.h"
#include "app/state/settings/SettingsText.h"
#include "app/state/shared/AppEnvironment.h"
#include "app/state/shared/UrlOpener.h"
#include "core/store/InstructionsFile.h"
#include "core/sync/AgentServerControlling.h"
#include "core/sync/HandoffRunning.h"
#include "core/sync/RoutineRunning.h"
#include "core/util/Log.h"

namespace norl {

namespace {

using settings::fromText;
using settings::shorthand::k;
using settings::shorthand::q;

}  // namespace

// ---- The Assistant page ----

AgentsModel::AgentsModel(QObject* parent)
    : SettingsModelBase(parent),
      agentRows_(new KeyedRowsModel(
          {"agentId", "agentName", "client", "activityLine", "paused", "levelTitle"}, "agentId",
          this)),
      assistantRows_(new KeyedRowsModel({"client", "fields"}, "client", this)) {}

// Rebuilds page_ and both row models from the environment. env() is dereferenced without a check,
// so the call has to come through update(), which skips refresh() while no environment is set.
void AgentsModel::refresh() {
  AppEnvironment& e = *env();
  const AppSettings& s = e.settings();
  const RoutineSettings routine = s.routineSettings();
  RoutineRunning* r = e.routine().get();
  const auto status = [r](AgentClient c) { return r ? r->status(c) : AssistantStatus::unknown; };

  QVariantList assistants;
  for (const AgentClient c : settings::kChooserClients) {
    const AssistantStatus st = status(c);
    // With the routine on for one client, that row gets inForce and the other rows get
    // onWithOther; with it off, both are false in each row.
    const bool inForce = routine.enabled && routine.client == c;
    const bool onWithOther = routine.enabled && routine.client != c;
    const auto control = settings::assistantRowControl(st, inForce, onWithOther);
    assistants.push_back(QVariantMap{
        {k("client"), UIState::rawText(c)},
        {k("name"), q(assistantName(c))},
        {k("status"), UIState::rawText(st)},
        {k("detail"), settings::assistantRowDetail(c, st, inForce, e.sortedToday(c))},
        {k("control"), control == settings::AssistantRowControl::levelMenu ? k("levelMenu")
                       : control == settings::AssistantRowControl::turnOn  ? k("turnOn")
                                                                           : k("statusControl")},
        {k("levelLabel"), settings::chooserLevelTitle(routine.level)},
        {k("divider"), c == AgentClient::claudeCode}});
  }
  page_[k("assistants")] = assistants;
  assistantRows_->setMaps(assistants, k("client"));

  QVariantMap problem;
  if (const auto p = settings::routineProblem(e.routinePauseLine(), s, e.routineState())) {
    problem[k("sentence")] = p->sentence;
    problem[k("button")] = p->button ? settings::routineButtonTitle(p->button->kind) : QString();
  }
  page_[k("problem")] = problem;

  QVariantList runWith;
  for (const AgentClient c : settings::kChooserClients)
    runWith.push_back(QVariantMap{{k("client"), UIState::rawText(c)},
                                  {k("text"), settings::runWithItem(c, r != nullptr, status(c))}});
  page_[k("runWithItems")] = runWith;
  page_[k("runWithLabel")] = q(assistantName(s.handoff.client));
  page_[k("handoffLevelLabel")] = settings::handoffLevelLabel(s.handoff.level);

  page_[k("hasRoutine")] = r != nullptr;
  page_[k("routineOn")] = routine.enabled;
  page_[k("routineDetail")] = settings::routineSwitchDetail(s);

  page_[k("askBeforeSend")] = s.rules.askBeforeSend;
  page_[k("askDetail")] = settings::askBeforeSendDetail(s.rules);
  page_[k("newRecipientsWait")] = s.rules.newRecipientsWait;
  page_[k("newDetail")] = settings::newRecipientsDetail(s.rules);
  page_[k("undoLabel")] = settings::undoLabel(s.rules.undoSeconds);
  QVariantList undo;
  for (const int64_t seconds : settings::kUndoWindows)
    undo.push_back(QVariantMap{{k("seconds"), static_cast<int>(seconds)},
                               {k("text"), settings::undoLabel(seconds)}});
  page_[k("undoWindows")] = undo;

  QVariantList servers;
  // Servers are looked up for the hand-off client, and a tick means the name is in allowedServers.
  // With a and b allowed and b and c found, the page lists b ticked and c unticked; a is not
  // listed but stays in the settings.
  if (HandoffRunning* h = e.handoffRunner().get()) {
    const auto& allowed = s.handoff.allowedServers;
    for (const std::string& name : h->discoverServers(s.handoff.client))
      servers.push_back(QVariantMap{
          {k("name"), QString::fromStdString(name)},
          {k("ticked"), std::find(allowed.begin(), allowed.end(), name) != allowed.end()}});
  }
  page_[k("servers")] = servers;
  page_[k("serversDetail")] = settings::handoffServersDetail(s.handoff.client);

  page_[k("instructionsSummary")] = settings::instructionsSummary(e.instructionsText());
  page_[k("instructionsText")] = e.instructionsText();

  const std::vector<AgentRecord> connected = e.connectedAgents();
  page_[k("sessionsDetail")] =
      connected.empty()
          ? QStringLiteral(
                "Norl's server on this computer lets them read, sort and answer your mail.")
          : e.agentNamesLine();
  QVariantList agents;
  for (const AgentRecord& a : connected)
    agents.push_back(
        QVariantMap{{k("agentId"), QString::fromStdString(a.id)},
                    {k("agentName"), QString::fromStdString(a.name)},
                    {k("client"), UIState::rawText(a.client)},
                    {k("activityLine"), settings::agentActivityLine(a, e.activity(), e.present())},
                    {k("paused"), a.paused},
                    {k("levelTitle"), q(title(a.level))}});
  agentRows_->setRows(agents);
  QVariantList missing;
  for (const AgentClient c : settings::missingClients(connected))
    missing.push_back(QVariantMap{{k("client"), UIState::rawText(c)}, {k("title"), q(title(c))}});
  page_[k("missing")] = missing;

  AgentServerControlling* server = e.agentServer().get();
  const bool running = server && server->isRunning();
  // lastError() is read only for a server that exists and is not running, so an old error does not
  // show beside a running server; a missing server gives port 0.
  const auto line = settings::serverLine(server != nullptr, running, server ? server->port() : 0,
                                         server && !running ? server->lastError() : std::nullopt);
  page_[k("server")] = QVariantMap{{k("text"), line.text},
                                   {k("tone"), line.tone},
                                   {k("isError"), line.isError},
                                   {k("button"), line.button}};
}

void AgentsModel::setRoutineLevel(const QString& level) {
  const auto l = fromText<AgentLevel>(level);
  if (!env() || !l) return;
  env()->store().updateSettings([l](AppSettings& s) {
    // Works on a copy of the routine settings and assigns it back to s.routine, so the other
    // routine fields keep their values.
    RoutineSettings routine = s.routineSettings();
    routine.level = *l;
    s.routine = routine;
  });
}

// Turns the routine on for this client at the level already stored. The hand-off client in the UI
// state follows even when there is no routine runner.
void AgentsModel::turnOnFor(const QString& client) {
  const auto c = fromText<AgentClient>(client);
  if (!env() || !c) return;
  if (auto& routine = env()->routine())
    routine->turnOn(*c, env()->settings().routineSettings().level);
  env()->ui()->setHandoffClient(*c);
}

// Keeps the routine and hand-off clients equal by writing both in one settings update, then sets
// the same client in the UI state. ownerLooked() comes last, after the new choice is stored.
void AgentsModel::chooseRunWith(const QString& client) {
  const auto c = fromText<AgentClient>(client);
  if (!env() || !c) return;
  env()->store().updateSettings([c](AppSettings& s) {
    RoutineSettings routine = s.routineSettings();
    routine.client = *c;
    s.routine = routine;
    s.handoff.client = *c;
  });
  env()->ui()->setHandoffClient(*c);
  if (auto& routine = env()->routine()) routine->ownerLooked();
}

void AgentsModel::lookAgain() {
  if (!env()) return;
  if (auto& routine = env()->routine()) routine->refreshStatus();
  if (auto& runner = env()->handoffRunner()) runner->refresh();
}

void AgentsModel::setHandoffLevel(const QString& level) {
  const auto l = fromText<AgentLevel>(level);
  if (!env() || !l) return;
  env()->store().updateSettings([l](AppSettings& s) { s.handoff.level = *l; });
}

// Returns true only when the routine was asked to turn on but could not be, for want of an
// environment check passed here but no runner, or with an assistant that is not ready; nothing has
// changed then. Turning off and a successful turn on both return false.
bool AgentsModel::switchRoutine(bool on) {
  if (!env()) return false;
  RoutineRunning* routine = env()->routine().get();
  if (!on) {
    if (routine) routine->turnOff();
    return false;
  }
  const AgentClient client = env()->settings().handoff.client;
  if (routine && routine->status(client) == AssistantStatus::ready) {
    routine->turnOn(client, env()->settings().routineSettings().level);
    return false;
  }
  return true;
}

void AgentsModel::setAskBeforeSend(bool on) {
  if (env()) env()->store().updateSettings([on](AppSettings& s) { s.rules.askBeforeSend = on; });
}

void AgentsModel::setNewRecipientsWait(bool on) {
  if (env())
    env()->store().updateSettings([on](AppSettings& s) { s.rules.newRecipientsWait = on; });
}

void AgentsModel::setUndoSeconds(int seconds) {
  if (env())
    env()->store().updateSettings([seconds](AppSettings& s) { s.rules.undoSeconds = seconds; });
}

void AgentsModel::toggleServer(const QString& name) {
  if (!env()) return;
  const std::string n = name.toStdString();
  // n is captured by reference, which needs updateSettings to run the function before this method
  // returns.
  env()->store().updateSettings([&n](AppSettings& s) {
    s.handoff.allowedServers = settings::toggleServer(s.handoff.allowedServers, n);
  });
}

// Works the problem out again instead of reading page_, so the button acts on the state at the
// time of the press and does nothing if the problem has gone.
void AgentsModel::performProblem() {
  if (!env()) return;
  const auto problem =
      settings::routineProblem(env()->routinePauseLine(), env()->settings(), env()->routineState());
  if (problem && problem->button) env()->perform(*problem->button);
}

void AgentsModel::setAgentLevel(const QString& agentId, const QString& level) {
  const auto l = fromText<AgentLevel>(level);
  if (!env() || !l) return;
  try {
    env()->store().update<AgentRecord>(agentId.toStdString(),
                                       [l](AgentRecord& a) { a.level = *l; });
  } catch (const std::exception&) {
    // The row shows what the store holds.
  }
}

void AgentsModel::resumeAgent(const QString& agentId) {
  if (!env()) return;
  try {
    env()->store().update<AgentRecord>(agentId.toStdString(), [](AgentRecord& a) {
      a.paused = false;
      // The reason goes with the pause, so a resumed agent does not keep an old explanation.
      a.pausedReason.reset();
    });
  } catch (const std::exception&) {
    // The row shows what the store holds.
  }
}

// Revoking goes through the server and not straight to the store, so without a server the call
// does nothing.
void AgentsModel::revokeAgent(const QString& agentId) {
  if (!env() || !env()->agentServer()) return;
  try {
    env()->agentServer()->revokeAgent(agentId.toStdString());
  } catch (...) {
    env()->reportError(std::current_exception());
  }
}

// Stores the wish first, so serverEnabled stays true even if the start fails; the failure is only
// logged here.
void AgentsModel::startServer() {
  if (!env() || !env()->agentServer()) return;
  env()->store().updateSettings([](AppSettings& s) { s.serverEnabled = true; });
  const std::shared_ptr<AgentServerControlling> server = env()->agentServer();
  SettingsTasks::of(*env()).run([server](std::stop_token) { server->start(); },
                                [](std::exception_ptr error, bool) {
                                  if (!error) return;
                                  try {
                                    // Rethrowing is the way to get at the message inside an
                                    // exception_ptr; an exception outside std::exception is
                                    // dropped without a log line.
                                    std::rethrow_exception(error);
                                  } catch (const std::exception& e) {
                                    Log::server.error("Agent server did not start: %{public}s",
                                                      std::string(e.what()));
                                  } catch (...) {
                                  }
                                });
  // The settings models follow servicesRevisionChanged, so raising the number makes them read the
  // server's state again.
  env()->setServicesRevision(env()->servicesRevision() + 1);
}

// stop() is called directly here, not in a task like the start, so it has returned before
// serverEnabled is cleared and the revision raised.
void AgentsModel::stopServer() {
  if (!env() || !env()->agentServer()) return;
  env()->agentServer()->stop();
  env()->store().updateSettings([](AppSettings& s) { s.serverEnabled = false; });
  env()->setServicesRevision(env()->servicesRevision() + 1);
}

QString AgentsModel::defaultInstructions() const {
  return q(InstructionsFile::defaultText);
}

void AgentsModel::saveInstructions(const QString& text) {
  if (!env()) return;
  // Set before the sample mode check, so in sample mode the environment still gets the new text
  // although the file stays as it was.
  env()->setInstructionsText(text);
  // Sample mode never touches the owner's own file.
  if (env()->settings().demoMode || env()->isDemoLaunch()) return;
  try {
    InstructionsFile::write(text.toStdString());
  } catch (...) {
    env()->reportError(std::current_exception());
  }
}

// ---- The connect sheet ----

QString ConnectAgentModel::client() const {
  return UIState::rawText(client_);
}

// Drops the id and token of the previous client, so prepare() has to be called again before there
// is a command to show.
void ConnectAgentModel::setClient(const QString& client) {
  const auto c = fromText<AgentClient>(client);
  if (!c || *c == client_) return;
  client_ = *c;
  agentId_.reset();
  token_.reset();
  update();
}

// Gets a token for client_, either from an agent of that client already connected or by creating
// one. A token in hand ends the call at once, so calling it again creates no second agent.
void ConnectAgentModel::prepare() {
  if (!env() || token_) return;
  AgentServerControlling* server = env()->agentServer().get();
  if (!server) return;
  for (const AgentRecord& a : env()->connectedAgents()) {
    if (a.client != client_) continue;
    // Reusing an agent does not set madeHere_, the flag abandon() needs before it revokes. An
    // agent whose token the server cannot give leads on to the creation of a new one.
    if (auto token = server->token(a.id)) {
      agentId_ = a.id;
      token_ = std::move(token);
      update();
      return;
    }
    break;  // only the first agent of the client is considered
  }
  try {
    auto [record, token] =
        server->createAgent(settings::newAgentName(client_), client_, AgentLevel::send);
    agentId_ = record.id;
    token_ = std::move(token);
    // Set only after createAgent() succeeded; if it throws, id and token stay empty and the update
    // below shows no token.
    madeHere_ = true;
  } catch (...) {
    env()->reportError(std::current_exception());
  }
  update();
}

// Gives the command with the real token in it, for the clipboard; refresh() masks the token before
// display. Empty without an environment, a token or a server.
std::string ConnectAgentModel::fullCommand() const {
  if (!env() || !token_ || !env()->agentServer()) return {};
  return env()->agentServer()->connectSnippet(client_, *token_);
}

void ConnectAgentModel::complete() {
  kept_ = true;
}

// Revokes only with madeHere_ set, kept_ not set, an agent id and no lastSeenAt in its record, so
// a program that has already used its token keeps its access.
void ConnectAgentModel::abandon() {
  if (!madeHere_ || kept_ || !agentId_ || !env()) return;
  for (const AgentRecord& a : env()->agents())
    if (a.id == *agentId_ && a.lastSeenAt) return;  // the program already uses it
  if (AgentServerControlling* server = env()->agentServer().get()) {
    try {
      server->revokeAgent(*agentId_);
    } catch (...) {
      env()->reportError(std::current_exception());
    }
  }
  // Cleared together so that a second call ends at the first check.
  agentId_.reset();
  token_.reset();
  madeHere_ = false;
}

void ConnectAgentModel::copy() {
  if (!env() || !token_) return;
  // Copying counts as keeping: the command may be pasted after the sheet is gone, and revoking the
  // token then would break it.
  kept_ = true;
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    clipboard->clear();
    clipboard->setText(QString::fromStdString(fullCommand()));
  }
  env()->showPlainToast(QStringLiteral("Copied. Paste it in your terminal."));
}

void ConnectAgentModel::setLevel(const QString& level) {
  const auto l = fromText<AgentLevel>(level);
  if (!env() || !l || !agentId_) return;
  try {
    env()->store().update<AgentRecord>(*agentId_, [l](AgentRecord& a) { a.level = *l; });
  } catch (const std::exception&) {
    // The ring follows the stored record.
  }
}

void ConnectAgentModel::refresh() {
  AppEnvironment& e = *env();
  std::optional<AgentRecord> record;
  if (agentId_)
    for (const AgentRecord& a : e.agents())
      if (a.id == *agentId_) record = a;
  // Without a record the ring shows send, the level that prepare() gives a new agent, so it does
  // not jump once the agent exists.
  const AgentLevel current = record ? record->level : AgentLevel::send;
  sheet_[k("title")] = QStringLiteral("Connect ") + q(title(client_));
  sheet_[k("instruction")] = settings::connectInstruction(client_);
  sheet_[k("hasToken")] = token_.has_value();
  sheet_[k("command")] = token_ ? settings::maskToken(QString::fromStdString(fullCommand()),
                                                      QString::fromStdString(*token_))
                                : QStringLiteral("The server is not available in this build.");
  // Connected means that the agent has been seen at least once, not that it is connected now.
  const bool connected = record && record->lastSeenAt.has_value();
  sheet_[k("connected")] = connected;
  sheet_[k("status")] = settings::connectionStatusLine(client_, connected);
  QVariantList levels;
  for (const AgentLevel l : kAllAgentLevels)
    levels.push_back(
        QVariantMap{{k("level"), UIState::rawText(l)},
                    {k("title"), q(title(l))},
                    {k("detail"), settings::connectLevelDetail(l, e.settings().rules.undoSeconds)},
                    {k("current"), l == current}});
  sheet_[k("levels")] = levels;
}

}  // namespace norl
