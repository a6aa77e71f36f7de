/*
 * Drives the app environment's user actions end to end and reads the results back from the store,
 * the UI state, the instructions file and a recording URL opener. The fixture swaps the keyring
 * for one in memory before a test body runs and puts the old one back once the environment is
 * gone. Most tests follow one path: write accounts or settings, call an action, let pending store
 * notifications or workers finish with deliver() or settle(), then check. A fake mail provider
 * counts downloads and a fake routine notes the calls that reach it, so doing nothing can be
 * checked as well as doing something.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/state/ActionsFixture.h"
#include "core/demo/DemoData.h"
#include "core/secrets/Keychain.h"
#include "core/secrets/MemorySecrets.h"
#include "core/store/InstructionsFile.h"
#include "core/sync/RoutineRunning.h"

namespace fs = std::filesystem;

namespace norl {
namespace {

// Binary mode keeps the bytes as they are on disk. A missing file gives an empty string, the same
// as an empty file, so a test for absence has to use fs::exists instead.
std::string bytesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces whatever the file held. The stream closes when the function returns, so a read straight
// afterwards sees the full content.
void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Notes just signIn and resume, in call order. The other overrides leave no trace, so an exact
// comparison of calls says nothing about them.
class RecordingRoutine : public RoutineRunning {
 public:
  std::vector<std::string> calls;
  AssistantStatus status(AgentClient) override { return AssistantStatus::ready; }
  void refreshStatus() override {}
  void signIn(AgentClient client) override {
    calls.push_back("signIn " + std::string(enumText(client)));
  }
  void turnOn(AgentClient, AgentLevel) override {}
  void turnOff() override {}
  void ownerLooked() override {}
  [[nodiscard]] bool isRunning() const override { return true; }
  void resume() override { calls.push_back("resume"); }
};

class SampleActionsTest : public ActionsFixture {
 protected:
  // The constructor runs before SetUp and the test body, so an environment made in a test already
  // finds the in-memory keyring.
  SampleActionsTest() {
    previousSecrets = Keychain::shared().useBackend(std::make_shared<MemorySecrets>());
  }
  // The order matters: workers finish, then the environment goes, and only then does the previous
  // keyring return, so no worker still running can reach it. The remove takes an error_code
  // because a missing file is normal here and an exception leaving a destructor would end the
  // process.
  ~SampleActionsTest() override {
    if (env) env->waitForWorkers();
    env.reset();
    Keychain::shared().useBackend(previousSecrets);
    std::error_code ec;
    fs::remove(InstructionsFile::path(), ec);
  }
  std::shared_ptr<SecretStoring> previousSecrets;
};

TEST_F(SampleActionsTest, LoadingKeepsTheOwnersInstructionsByteForByte) {
  // The owner's own database, beside the instructions file.
  NorlStore owners((NorlStore::defaultDirectory() / NorlStore::defaultFileName).string(), queue);
  // 0xff, 0xfe and an 0xe9 followed by a newline are not valid UTF-8. Passing them through a
  // decoded string and back would change them, so equal bytes later prove the file was not
  // rewritten from text.
  const std::string notUtf8 = "# Mine\n\xff\xfe caf\xe9\n";
  writeBytes(InstructionsFile::path(), notUtf8);
  AppEnvironment::Options options;
  options.clock = &clock;
  options.layout = std::make_shared<QSettings>(dir.filePath("layout.ini"), QSettings::IniFormat);
  options.urlOpener = &opener;
  // Held by pointer so that it can be destroyed before the store it refers to is erased at the end
  // of the test.
  auto app = std::make_unique<AppEnvironment>(owners, registry, options);
  // Must hold before loading; otherwise the later check that the first run closed would prove
  // nothing.
  ASSERT_TRUE(app->ui()->firstRunActive());

  app->loadSampleData();
  EXPECT_EQ(bytesOf(InstructionsFile::path()), notUtf8);
  EXPECT_EQ(app->instructionsText().toStdString(), DemoData::sampleInstructions());
  EXPECT_FALSE(app->ui()->firstRunActive());
  EXPECT_EQ(app->ui()->place(), Place::today);
  EXPECT_TRUE(owners.settings().demoMode);

  // With no file before, none after.
  fs::remove(InstructionsFile::path());
  app->loadSampleData();
  EXPECT_FALSE(fs::exists(InstructionsFile::path()));
  app.reset();
  // The database lies in the default directory, not in the test's own folder, so its rows are
  // cleared once the environment no longer uses them.
  owners.eraseAll();
}

TEST_F(SampleActionsTest, RemovingBringsTheFirstRunBackOnlyWithoutOtherAccounts) {
  AppEnvironment& app = makeEnv();
  account("local", AccountKind::local);
  // The owner had GitHub and Slack on; only GitHub's credential is in the keyring.
  store.updateSettings([](AppSettings& s) {
    s.sources.githubEnabled = true;
    s.sources.slackEnabled = true;
  });
  app.loadSampleData();
  deliver();
  // Set after the sample is loaded and before it is removed. Both sources were on before, so the
  // different outcome below, GitHub on and Slack off, comes from the credential found at removal.
  Keychain::shared().set("token", Keychain::sourceKey("github"));
  // A selection and an open conversation are set first, so that finding both cleared afterwards
  // means removal did it.
  app.ui()->setSelectedConversationId(std::string("c-priya"));
  app.ui()->setConversationOpen(true);

  app.removeSampleData();
  deliver();
  EXPECT_TRUE(app.accounts().empty());
  EXPECT_TRUE(app.ui()->firstRunActive());
  EXPECT_EQ(app.ui()->firstRunStep(), 1);
  EXPECT_FALSE(app.ui()->selectedConversationId());
  EXPECT_FALSE(app.ui()->conversationOpen());
  const auto sources = store.settings().sources;
  EXPECT_TRUE(sources.githubEnabled);
  EXPECT_FALSE(sources.slackEnabled);
  EXPECT_FALSE(sources.granolaEnabled);
  EXPECT_FALSE(sources.intercomEnabled);
  EXPECT_EQ(app.instructionsText().toStdString(), InstructionsFile::read());

  // A real account keeps the first run closed.
  app.finishFirstRun();
  EXPECT_TRUE(store.settings().onboardingDone);
  EXPECT_FALSE(app.ui()->firstRunActive());
  account("gmail");
  app.loadSampleData();
  app.removeSampleData();
  EXPECT_FALSE(app.ui()->firstRunActive());
}

TEST_F(SampleActionsTest, OpeningAttachments) {
  account("acc");
  auto provider = fakeMail("acc");
  deliver();
  AppEnvironment& app = makeEnv();
  const fs::path cache = NorlStore::defaultDirectory() / "attachments-test";
  fs::create_directories(cache);
  const fs::path file = cache / "deck.pdf";
  writeBytes(file, "pdf");
  Message message("m1", "c1", "acc", "p1", std::nullopt, {}, Person("A", "a@example.net"), {}, {},
                  start(), "s", "b", std::nullopt, {}, false, std::nullopt);
  AttachmentRef ref{"att1", "deck.pdf", "application/pdf", 3, file.string()};

  // Already downloaded: opened at once.
  app.openAttachment(ref, message);
  ASSERT_EQ(opener.launched.size(), 1u);
  EXPECT_EQ(provider->downloads, 0);

  // Its file went: downloaded again, once however often it is asked for.
  ref.localPath = (cache / "gone.pdf").string();
  provider->downloadPath = file.string();
  // The first call puts att1 in the downloading set, and the second finds it there and starts
  // nothing. That gives one download and one more launch, two in total with the launch from the
  // local copy.
  app.openAttachment(ref, message);
  app.openAttachment(ref, message);
  EXPECT_EQ(app.ui()->downloadingAttachments(), std::set<std::string>{"att1"});
  settle();
  EXPECT_EQ(provider->downloads, 1);
  EXPECT_EQ(opener.launched.size(), 2u);
  EXPECT_TRUE(app.ui()->downloadingAttachments().empty());

  // A failed download says so and may be tried again.
  provider->downloadPath.clear();
  LogCapture log;
  app.openAttachment(ref, message);
  settle();
  // The toast capitalises the provider's message and ends it with a full stop, while the log keeps
  // the message as it was thrown.
  EXPECT_EQ(toast(), "The server lost it.");
  EXPECT_TRUE(log.contains("Attachment download failed for att1: the server lost it"));
  EXPECT_TRUE(app.ui()->downloadingAttachments().empty());

  // An account that is not loaded: no task, a toast of 4 s.
  message.accountId = "elsewhere";
  // Read before the call, from the clock the environment was given, so the expiry can be compared
  // exactly.
  const Date madeAt = clock.now();
  app.openAttachment(ref, message);
  EXPECT_EQ(toast(), "This attachment cannot be downloaded from its account.");
  EXPECT_EQ(app.ui()->transientToast()->expires, addSeconds(madeAt, 4));
  EXPECT_TRUE(app.ui()->downloadingAttachments().empty());
  fs::remove_all(cache);
}

TEST_F(SampleActionsTest, TheRoutinePauseLineAndItsButton) {
  AppEnvironment& app = makeEnv();
  RoutineState state;
  state.pause = RoutinePause::missing;
  store.save(state);
  deliver();
  EXPECT_FALSE(app.routinePauseLine());  // switched off: no line whatever is stored

  struct Case {
    AgentClient client;
    RoutinePause pause;
    QString sentence;
    QString button;
  };
  const std::vector<Case> cases = {
      {AgentClient::claudeCode, RoutinePause::missing,
       "Claude is not on this computer any more. Simple rules keep sorting.", "getApp"},
      {AgentClient::codex, RoutinePause::signedOut,
       "ChatGPT is signed out. Simple rules keep sorting.", "signIn"},
      {AgentClient::other, RoutinePause::limit,
       "The assistant reached your plan's limit. Sorting resumes later.", ""},
      {AgentClient::claudeDesktop, RoutinePause::failed,
       "Sorting with Claude stopped after several failures. Simple rules keep sorting.",
       "tryAgain"},
  };
  // Each round writes both the settings and the stored state, since the line depends on the two
  // together, and deliver() has to run before the environment shows them.
  for (const auto& c : cases) {
    store.updateSettings([&](AppSettings& s) {
      RoutineSettings routine;
      routine.enabled = true;
      routine.client = c.client;
      s.routine = routine;
    });
    state.pause = c.pause;
    store.save(state);
    deliver();
    EXPECT_EQ(app.routinePauseSentence(), c.sentence);
    EXPECT_EQ(app.routineButtonKind(), c.button);
  }

  // Without a routine installed the buttons do nothing; with one they reach it.
  app.perform(RoutineButton{RoutineButton::Kind::tryAgain, AgentClient::claudeCode});
  auto routine = std::make_shared<RecordingRoutine>();
  app.setRoutine(routine);
  // The loop's last case is still stored, a failed pause whose button is tryAgain, so this arrives
  // at the routine as resume.
  app.performRoutineButton();  // the line's own: try again
  app.perform(RoutineButton{RoutineButton::Kind::signIn, AgentClient::codex});
  EXPECT_EQ(routine->calls, (std::vector<std::string>{"resume", "signIn codex"}));
  // AgentClient::other leads to no page, so nothing is opened; codex below opens exactly one.
  app.perform(RoutineButton{RoutineButton::Kind::getApp, AgentClient::other});
  EXPECT_TRUE(opener.launched.empty());
  app.perform(RoutineButton{RoutineButton::Kind::getApp, AgentClient::codex});
  ASSERT_EQ(opener.launched.size(), 1u);
  EXPECT_EQ(opener.launched[0].scheme(), "https");
}

}  // namespace
}  // namespace norl
