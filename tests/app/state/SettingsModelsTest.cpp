// The settings helpers over a real in-memory store: sign-ins on their workers (Cancel ends the
// wait and says nothing, a failure says one sentence), source connections, the instructions
// (never written in sample mode) and one settings write per switch.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/state/settings/SettingsModels.h"
#include "app/state/settings/SettingsTasks.h"
#include "app/support/AppFixture.h"
#include "core/support/FakeMailProvider.h"
#include "core/sync/AccountConnecting.h"
#include "core/sync/ProviderError.h"
#include "core/sync/SourceConnecting.h"
#include "core/workspace/Workspace.h"

namespace norl {
namespace {

// Waits for the browser until stopped, or fails, or succeeds, as told.
class FakeAccounts : public AccountConnecting {
 public:
  // Chosen by the test before the sign-in starts. With waitForStop the call returns only after a
  // stop request, so such a test has to cancel before it settles.
  enum class Outcome { waitForStop, fail, succeed };
  // Atomic because the test thread sets it while a worker may be reading it.
  std::atomic<Outcome> outcome{Outcome::waitForStop};
  std::atomic<int> googleCalls{0};
  // Written on the worker, so tests read it after settle() has waited for that worker.
  std::optional<std::string> lastLabel;
  std::atomic<bool> removing{false};

  // Polls the stop token every millisecond. A stopped wait ends in an exception just as a real
  // failure does, so the model has to tell the two apart to stay quiet after a cancel.
  Account addGoogleAccount(const std::optional<std::string>& label, std::stop_token stop) override {
    ++googleCalls;
    lastLabel = label;
    if (outcome == Outcome::fail) throw ProviderError::failed("sign-in timed out after 5 minutes");
    if (outcome == Outcome::succeed) return {};
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    throw ProviderError::failed("Sign-in was stopped");
  }
  // Refuses every password, which makes the form's error path the one under test.
  Account addICloudAccount(const std::string&, const std::string&,
                           const std::optional<std::string>&) override {
    throw ProviderError::needsSignIn("iCloud did not accept the app-specific password");
  }
  bool requestEventKitAccess() override { return false; }
  // Sets the flag first and then takes 30 ms, so the removal is still under way while the test
  // looks at the busy row.
  void removeAccount(const std::string&) override {
    removing = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  void reconnect(const std::string&, std::stop_token) override {}
  [[nodiscard]] bool hasBuiltInGoogleClient() const override { return builtIn; }
  bool builtIn = true;
};

class FakeSources : public SourceConnecting {
 public:
  // Accepts exactly "good". Blanks, or anything else, end as a refused credential.
  std::string connect(SourceKind kind, const std::string& credential) override {
    if (credential == "good") return "Connected as octo";
    throw ProviderError::needsSignIn(
        "GitHub did not accept this GitHub token. Check it and try again.");
  }
  void disconnect(SourceKind) override { ++disconnects; }
  // Counts each question, which lets a test prove that drawing the rows asks nothing. Slack is the
  // one source reported as connected.
  [[nodiscard]] bool isConnected(SourceKind kind) override {
    ++connectedReads;
    return kind == SourceKind::slack;
  }
  // The link is deliberately not a web address, to check that the sheet drops it.
  [[nodiscard]] CredentialHelp credentialHelp(SourceKind) override {
    return {"GitHub token", "Personal access token", "javascript:alert(1)"};
  }
  [[nodiscard]] bool slackBrowserSignInAvailable() const override { return true; }
  // Opens the page before it starts waiting, so the address is recorded even when the sign-in is
  // cancelled.
  std::string connectSlackInBrowser(const OpenURL& openURL, std::stop_token stop) override {
    openURL("https://slack.example/authorize");
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    throw ProviderError::failed("cancelled");
  }
  std::string connectGranolaInBrowser(const OpenURL&, std::stop_token) override {
    return "Connected to Granola";
  }
  int disconnects = 0;
  int connectedReads = 0;
};

class SettingsModelsTest : public AppFixture {
 protected:
  // The account is stored before the environment is made, and the connectors are set before a test
  // gives the environment to a model.
  void SetUp() override {
    account("acc");
    makeEnv();
    env->setAccountConnector(accounts);
    env->setSourceConnector(sources);
  }
  // The order matters: workers finish first, then store notifications are delivered, then events
  // queued on this thread run. Checking earlier could see a model that is still busy.
  void settle() {
    SettingsTasks::of(*env).waitForAll();
    deliver();
    QCoreApplication::processEvents();
  }

  // Shared with the environment, so a test can change the outcome or read the counters after
  // handing the fake over.
  std::shared_ptr<FakeAccounts> accounts = std::make_shared<FakeAccounts>();
  std::shared_ptr<FakeSources> sources = std::make_shared<FakeSources>();
};

TEST_F(SettingsModelsTest, GoogleSignInCancelEndsTheWaitAndSaysNothing) {
  store.updateSettings([](AppSettings& s) { s.googleClientId = "x.apps.googleusercontent.com"; });
  deliver();
  AccountsModel model;
  model.setEnv(env.get());
  EXPECT_EQ(model.addGoogle(false).toStdString(), "started");
  EXPECT_TRUE(model.busy());
  // The fake is still waiting at this point, as its outcome was never changed. Without the cancel
  // its loop would not end.
  model.cancelGoogle();
  settle();
  EXPECT_FALSE(model.busy());
  EXPECT_FALSE(env->ui()->hasToast()) << "a cancel shows nothing";

  // The same model is used again, which also shows that a cancel leaves it able to start another
  // sign-in. The thrown text comes back as a sentence, with a capital and a full stop.
  accounts->outcome = FakeAccounts::Outcome::fail;
  model.addGoogle(false);
  settle();
  EXPECT_FALSE(model.busy());
  EXPECT_EQ(env->ui()->toastText().toStdString(), "Sign-in timed out after 5 minutes.");
  EXPECT_EQ(accounts->lastLabel, std::nullopt) << "the connector labels it outside the first run";
}

// With the mail server out of reach, two conversations marked done are kept for it: the
// account's row says so, and when its last pass reached the server; once a pass sends them, the
// row is up to date again.
TEST_F(SettingsModelsTest, AccountRowSaysWhichChangesWaitForTheServer) {
  auto server = std::make_shared<testing::FakeMailProvider>("acc");
  // Hands out one shared provider, so the test can turn its failures on and off while the
  // environment is using it.
  registry.makeMail = [server](const Account&) { return server; };
  // 120 seconds before the environment's present, which is where "2 min ago" in the expected rows
  // comes from.
  const Date reached = addSeconds(env->present(), -120);
  store.update<Account>("acc", [&](Account& a) { a.lastSyncAt = reached; });
  store.saveAll(std::vector<Conversation>{
      conversation("c1", ConversationState::needsYou, addSeconds(clock.now(), -3600)),
      conversation("c2", ConversationState::needsYou, addSeconds(clock.now(), -7200))});
  deliver();
  AccountsModel model;
  model.setEnv(env.get());
  // Waits for the pushes before settling, because a push changes what the store holds and the row
  // is built from that. value(0) on an empty list gives an empty text rather than a crash, so a
  // missing row shows up as a failed comparison.
  const auto status = [&] {
    // The server is told from the account's lane, off this thread.
    env->workspace().waitForServerPushes();
    settle();
    return model.rows().value(0).toMap().value(QStringLiteral("status")).toString().toStdString();
  };
  ASSERT_EQ(status(), "Up to date, 2 min ago");

  // From here each change is kept and counted: the first gives "1 change", the second "2 changes",
  // while the time of the last contact stays at 2 minutes.
  server->failChanges(ProviderError::offline("no route to host"));
  ConversationPatch done;
  done.state = ConversationState::done;
  env->workspace().update({"c1"}, done, Actor::user());
  EXPECT_EQ(status(), "1 change not on the server yet \u00b7 server last reached 2 min ago");
  env->workspace().update({"c2"}, done, Actor::user());
  EXPECT_EQ(status(), "2 changes not on the server yet \u00b7 server last reached 2 min ago");

  server->failChanges(std::nullopt);
  clock.advance(3600);
  env->workspace().sendPendingChanges("acc");
  // rfind with position 0 matches at the start only, so this tests the prefix and leaves the age
  // after the comma open.
  EXPECT_EQ(status().rfind("Up to date, ", 0), 0u) << status();
}

TEST_F(SettingsModelsTest, GoogleClientSheetWhenThereIsNoClient) {
  // With no built-in client and none stored, addGoogle asks for one and never calls the connector.
  accounts->builtIn = false;
  AccountsModel model;
  model.setEnv(env.get());
  EXPECT_EQ(model.addGoogle(false).toStdString(), "askClient");
  EXPECT_EQ(accounts->googleCalls, 0);
  EXPECT_FALSE(model.clientAcceptable(QStringLiteral("id"), QStringLiteral("secret")));
  // Spaces and the tab around the ID are dropped before it is stored, as the last check of this
  // test shows.
  model.saveGoogleClient(QStringLiteral("  id.apps.googleusercontent.com\t"),
                         QStringLiteral(" s "));
  // The sign-in right after the save sees the client before the store's notification.
  accounts->outcome = FakeAccounts::Outcome::succeed;
  // There is no deliver() between saving and this call on purpose: the model must not depend on
  // the notification to know about the new client.
  EXPECT_EQ(model.addGoogle(false).toStdString(), "started");
  settle();
  EXPECT_EQ(store.settings().googleClientId, "id.apps.googleusercontent.com");
}

TEST_F(SettingsModelsTest, SampleLaunchRefusesToAddAccounts) {
  AppEnvironment::Options options;
  options.isDemoLaunch = true;
  options.clock = &clock;
  options.layout =
      std::make_shared<QSettings>(dir.filePath(QStringLiteral("demo.ini")), QSettings::IniFormat);
  // A second environment over the same store, with its own layout file. The model is declared
  // after it and so is destroyed before it.
  AppEnvironment demo(store, registry, options);
  demo.setAccountConnector(accounts);
  AccountsModel model;
  model.setEnv(&demo);
  EXPECT_EQ(model.addGoogle(true).toStdString(), "refused");
  EXPECT_FALSE(model.mayAddICloud());
  EXPECT_EQ(demo.ui()->toastText().toStdString(),
            "Quit and open Norl without sample mode to add your accounts.");
  EXPECT_EQ(accounts->googleCalls, 0);
}

TEST_F(SettingsModelsTest, FirstRunLabelsItsFirstGoogleAccountWork) {
  // Leaves no account, so the one being added is the first. The true passed to addGoogle marks the
  // first run, and the connector then receives "Work" instead of no label.
  store.remove<Account>("acc");
  deliver();
  accounts->outcome = FakeAccounts::Outcome::succeed;
  AccountsModel model;
  model.setEnv(env.get());
  model.addGoogle(true);
  settle();
  EXPECT_EQ(accounts->lastLabel, "Work");
}

TEST_F(SettingsModelsTest, RemovalKeepsItsRowBusyOffTheMainThread) {
  AccountsModel model;
  model.setEnv(env.get());
  model.remove(QStringLiteral("acc"));
  // Read before settle(): the row has to be marked busy by the call itself, not when the worker
  // reports back.
  EXPECT_EQ(model.removing(), QStringList{QStringLiteral("acc")});
  settle();
  EXPECT_TRUE(accounts->removing);
  EXPECT_TRUE(model.removing().isEmpty());
}

TEST_F(SettingsModelsTest, ICloudRefusalShowsTheAppSpecificSentence) {
  ICloudModel form;
  form.setEnv(env.get());
  form.setEmail(QStringLiteral("me@icloud.com"));
  // Spaces aside, this has 15 letters where an app-specific password has 16, so the hint appears.
  form.setPassword(QStringLiteral("my apple password"));
  EXPECT_TRUE(form.showHint());
  EXPECT_TRUE(form.canConnect()) << "the hint does not disable Connect";
  form.connectAccount();
  EXPECT_TRUE(form.busy());
  settle();
  EXPECT_FALSE(form.busy());
  EXPECT_EQ(form.error().toStdString(),
            "iCloud refused this password. Use an app-specific password, not your Apple Account "
            "password, with your @icloud.com address.");
  EXPECT_FALSE(form.showHint()) << "no hint while an error shows";
  // Editing the address leaves the error in place, while editing the password clears it, since the
  // error is about the password.
  form.setEmail(QStringLiteral("me2@icloud.com"));
  EXPECT_FALSE(form.error().isEmpty()) << "typing the address keeps the error";
  form.setPassword(QStringLiteral("abcd-efgh-ijkl-mnop"));
  EXPECT_TRUE(form.error().isEmpty());
}

TEST_F(SettingsModelsTest, SourcesReadConnectionsOncePerChangeAndSignInsEndQuietlyOnCancel) {
  SourcesModel model;
  model.setEnv(env.get());
  // Taken after setEnv, so reads made while the model is set up do not count.
  const int reads = sources->connectedReads;
  for (int i = 0; i < 5; ++i) (void)model.rows();
  EXPECT_EQ(sources->connectedReads, reads) << "reading the rows asks the keyring nothing";
  store.save(
      ActivityEntry("e1", clock.now(), Actor::agent("a", "Claude"), ActivityKind::read, "x"));
  deliver();
  EXPECT_EQ(sources->connectedReads, reads) << "nor does a change of other records";
  // Raising the revision is what makes the model ask again. The four reads are one each for
  // GitHub, Slack, Granola and Intercom, and they happen without a deliver().
  env->setServicesRevision(env->servicesRevision() + 1);
  EXPECT_EQ(sources->connectedReads, reads + 4) << "a services change reads each source once";
  // The Slack row is third. The fake reports Slack as connected, so its toggles show.
  const QVariantMap slack = model.rows()[2].toMap();
  EXPECT_EQ(slack.value(QStringLiteral("block")).toString().toStdString(), "slackToggles");

  model.signIn(QStringLiteral("slack"));
  EXPECT_TRUE(model.rows()[2].toMap().value(QStringLiteral("signingIn")).toBool());
  model.cancel(QStringLiteral("slack"));
  settle();
  EXPECT_FALSE(env->ui()->hasToast());
  EXPECT_FALSE(model.rows()[2].toMap().value(QStringLiteral("signingIn")).toBool());
  // An assertion, because back() on an empty list would be undefined.
  ASSERT_FALSE(opener.launched.empty());
  EXPECT_EQ(opener.launched.back().toString().toStdString(), "https://slack.example/authorize");

  // A successful sign-in raises the revision by exactly one, which is how other readers learn that
  // a connection changed.
  const int revision = env->servicesRevision();
  model.signIn(QStringLiteral("granola"));
  settle();
  EXPECT_EQ(env->ui()->toastText().toStdString(), "Granola: Connected to Granola");
  EXPECT_EQ(env->servicesRevision(), revision + 1);

  model.setSlack(QStringLiteral("mentions"), false);
  deliver();
  // The settings are optional values: the switch that was touched holds false, while the untouched
  // one stays unset, which is not the same as false.
  EXPECT_EQ(store.settings().sources.slackMentions, false);
  EXPECT_EQ(store.settings().sources.slackDirectMessages, std::nullopt) << "only that switch";
}

TEST_F(SettingsModelsTest, PastedCredentialFailureKeepsTheSheetOpen) {
  SourceConnectModel sheet;
  sheet.setKind(QStringLiteral("github"));
  sheet.setEnv(env.get());
  EXPECT_EQ(sheet.help().value(QStringLiteral("link")).toString(), QString())
      << "a link that is no web address gets no button";
  int connected = 0;
  QObject::connect(&sheet, &SourceConnectModel::connected, [&] { ++connected; });
  // The fake refuses this, and the sheet shows its own short sentence rather than the connector's
  // message. The connected signal must not fire.
  sheet.setCredential(QStringLiteral("   "));
  sheet.connectSource();
  settle();
  EXPECT_EQ(sheet.error().toStdString(), "That key did not work. Check it and try again.");
  EXPECT_EQ(connected, 0);
  sheet.setCredential(QStringLiteral("good"));
  sheet.connectSource();
  settle();
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(env->ui()->toastText().toStdString(), "GitHub: Connected as octo");
}

TEST_F(SettingsModelsTest, InstructionsAreNeverWrittenInSampleMode) {
  store.updateSettings([](AppSettings& s) { s.demoMode = true; });
  deliver();
  AgentsModel model;
  model.setEnv(env.get());
  const QString before = env->instructionsText();
  model.saveInstructions(QStringLiteral("## My rules\n- Be brief\n"));
  // In sample mode the edit still shows for this session, and without a warning toast.
  EXPECT_EQ(env->instructionsText().toStdString(), "## My rules\n- Be brief\n");
  EXPECT_FALSE(env->ui()->hasToast());
  // The page is rebuilt on update(), so the summary of the new text is read after it. The summary
  // drops the heading and the "- " before the item.
  model.update();
  EXPECT_EQ(model.page().value(QStringLiteral("instructionsSummary")).toString().toStdString(),
            "Be brief");
}

TEST_F(SettingsModelsTest, EachSwitchWritesOnlyItsOwnField) {
  AgentsModel model;
  model.setEnv(env.get());
  AppSettings before = store.settings();
  model.setUndoSeconds(20);
  model.toggleServer(QStringLiteral("github"));
  // One choice sets two fields, the hand-off client and the routine's client, but must not switch
  // the routine on or off.
  model.chooseRunWith(QStringLiteral("codex"));
  deliver();
  AppSettings after = store.settings();
  EXPECT_EQ(after.rules.undoSeconds, 20);
  EXPECT_EQ(after.handoff.allowedServers, std::vector<std::string>{"github"});
  EXPECT_EQ(after.handoff.client, AgentClient::codex);
  EXPECT_EQ(after.routineSettings().client, AgentClient::codex);
  EXPECT_EQ(after.routineSettings().enabled, before.routineSettings().enabled);
  // Puts the four touched fields back and compares the whole settings as JSON, so a stray write to
  // a field not named here would also be caught.
  after.rules.undoSeconds = before.rules.undoSeconds;
  after.handoff.allowedServers = before.handoff.allowedServers;
  after.handoff.client = before.handoff.client;
  after.routine = before.routine;
  EXPECT_EQ(encodeJson(after), encodeJson(before)) << "nothing else changed";
  EXPECT_EQ(env->ui()->handoffClient(), AgentClient::codex);
}

}  // namespace
}  // namespace norl
