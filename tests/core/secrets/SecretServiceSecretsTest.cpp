/*
 * Runs the Secret Service backend against a real keyring, and once against no bus at all. The
 * suite setup starts a private session through a shell script and points the environment at it
 * before a test builds a backend; if that fails, the tests are skipped with the reason. Teardown
 * stops both processes and restores the environment. The absent case runs in a child process and
 * reports through its exit code and error output.
 */
#include "core/secrets/SecretServiceSecrets.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/secrets/Keychain.h"
#include "core/util/Log.h"

namespace norl {
namespace {
namespace fs = std::filesystem;

// A private D-Bus session with a real gnome-keyring, started once for these tests with a
// throw-away HOME (tests/peers/keyring.sh), and stopped by pid afterwards.
class SecretServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "norl-keyring-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // The old values are saved before anything is changed, so teardown can restore them even after
    // a failed start.
    saveEnv("HOME");
    saveEnv("XDG_RUNTIME_DIR");
    saveEnv("DBUS_SESSION_BUS_ADDRESS");
    // Error output goes to a file, which leaves standard output for the three lines parsed below
    // and keeps the reason for a skip.
    const std::string command = std::string(NORL_SOURCE_DIR) + "/tests/peers/keyring.sh '" +
                                dir_.string() + "' 2>'" + (dir_ / "start.err").string() + "'";
    FILE* out = ::popen(command.c_str(), "r");
    std::string text;
    char buf[512];
    while (out && std::fgets(buf, sizeof buf, out)) text += buf;
    // pclose waits for the script and returns its status; -1 stands for a shell that could not be
    // started.
    const int status = out ? ::pclose(out) : -1;
    std::vector<std::string> lines;
    // Only text ended by a newline counts as a line: "a\n1\n2\n" gives three entries, while a last
    // piece without one is dropped.
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(text.substr(start, nl - start));
    // The script must print the bus address, the bus pid and the keyring pid, in that order.
    if (status != 0 || lines.size() != 3) {
      std::FILE* err = std::fopen((dir_ / "start.err").c_str(), "r");
      std::string reason;
      while (err && std::fgets(buf, sizeof buf, err)) reason += buf;
      if (err) std::fclose(err);
      skipReason_ =
          "the Secret Service (gnome-keyring in a private D-Bus session) could not "
          "start here: " +
          reason;
      // Leaving here keeps both pids at -1 and the environment unchanged.
      return;
    }
    busPid_ = std::stoi(lines[1]);
    keyringPid_ = std::stoi(lines[2]);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", lines[0].c_str(), 1);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
  }

  static void TearDownTestSuite() {
    // The check matters: kill with -1 would signal every process the user may signal. The keyring
    // is stopped before the bus it is connected to.
    if (keyringPid_ > 0) ::kill(keyringPid_, SIGTERM);
    if (busPid_ > 0) ::kill(busPid_, SIGTERM);
    for (const auto& [name, value] : savedEnv_) {
      // A variable that was not set is removed again, since an empty value is not the same as
      // none.
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running.
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
  }

  static void saveEnv(const char* name) {
    const char* v = std::getenv(name);
    savedEnv_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }

  // Static because the suite setup and teardown are static and share these values with every test.
  static inline fs::path dir_;
  static inline std::string skipReason_;
  static inline pid_t busPid_ = -1;
  static inline pid_t keyringPid_ = -1;
  static inline std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
};

TEST_F(SecretServiceTest, StoresReplacesAndRemovesItems) {
  Keychain keychain(std::make_shared<SecretServiceSecrets>());
  LogCapture log;
  const std::string name = Keychain::googleRefreshToken("acct-1");
  EXPECT_FALSE(keychain.get(name));
  EXPECT_FALSE(keychain.lastReadFailure(name));

  ASSERT_TRUE(keychain.set("1//refresh-ä", name)) << ::testing::PrintToString(log.messages("core"));
  EXPECT_EQ(keychain.get(name), "1//refresh-ä");
  // Writing under a name already in use must replace the item, not add a second one.
  ASSERT_TRUE(keychain.set("second", name));
  EXPECT_TRUE(keychain.set("other", Keychain::icloudPassword("acct-1")));

  // A fresh connection sees one item per name, holding the latest value.
  SecretServiceSecrets fresh;
  EXPECT_EQ(fresh.lookup(name).value, "second");
  EXPECT_EQ(fresh.lookup(Keychain::icloudPassword("acct-1")).value, "other");

  keychain.remove(name);
  EXPECT_FALSE(keychain.get(name));
  // Removing one item leaves the other account entry alone.
  EXPECT_EQ(keychain.get(Keychain::icloudPassword("acct-1")), "other");
  keychain.remove(name);  // already gone
  EXPECT_TRUE(log.records().empty()) << ::testing::PrintToString(log.messages("core"));
}

// Without any Secret Service (here: no session bus at all) every operation reports the failure
// and nothing falls back to a file. Runs in a fresh process, since D-Bus connections are cached.
TEST(SecretServiceAbsent, FailuresAreReportedNeverPapered) {
  // This style starts the test program again for the child instead of only forking, so no
  // connection opened earlier is carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because a later setenv may invalidate the pointer returned by getenv.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/norl-no-bus", 1);
  // The child combines its checks in ok and exits with 0 only if all hold: the write and the read
  // both fail, exactly two log lines appear, and the secret is in neither. The printed problem
  // must also match the pattern.
  EXPECT_EXIT(
      {
        Keychain keychain(std::make_shared<SecretServiceSecrets>());
        LogCapture log;
        const std::string name = Keychain::agentToken("a1");
        bool ok = !keychain.set("norl_cc_secret", name);
        ok = ok && !keychain.get(name);
        const auto failure = keychain.lastReadFailure(name);
        ok = ok && failure && !failure->message.empty();
        const auto lines = log.messages("core");
        ok = ok && lines.size() == 2 &&
             lines[0].rfind("Keyring write failed for agent.token.a1: ", 0) == 0 &&
             lines[1].rfind("Keyring read failed for agent.token.a1: ", 0) == 0 &&
             !log.contains("norl_cc_secret");
        if (failure)
          std::fprintf(stderr, "problem: %s\n",
                       Keychain::readProblem("agent token", failure).c_str());
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "problem: Norl could not open the saved agent token in the keyring \\(");
  // The parent changed its own environment as well, so it is put back for later tests.
  if (saved)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  else
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace norl
