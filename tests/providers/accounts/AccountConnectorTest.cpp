/*
 * Runs AccountConnector through adding, reconnecting and removing accounts against a store in a
 * real SQLite file and a registry filled by ProviderFactory. The fixture replaces the outside
 * world: browser sign-in, iCloud password check, session hooks and secrets are fakes that record
 * their calls and return or throw what the test has set beforehand. Most checks read the result
 * back through the store, while the removal tests also open the database file on a second
 * connection and look for leftover rows and keys. The later removal tests start a sync or search
 * on another thread, wait until it is really under way, remove the account, and then check once
 * that work has ended.
 */
#include "providers/accounts/AccountConnector.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

#include "core/models/CalendarInfo.h"
#include "core/models/ContextChip.h"
#include "core/models/Conversation.h"
#include "core/models/Draft.h"
#include "core/models/Event.h"
#include "core/models/Message.h"
#include "core/models/OutboxItem.h"
#include "core/models/PendingMailChange.h"
#include "core/secrets/Keychain.h"
#include "core/secrets/SecretStoring.h"
#include "core/store/NorlStore.h"
#include "core/sync/PendingChanges.h"
#include "core/sync/ProviderError.h"
#include "core/sync/SyncEngine.h"
#include "core/util/Log.h"
#include "providers/accounts/AccountSecretStoring.h"
#include "providers/accounts/ProviderFactory.h"
#include "providers/google/GmailProvider.h"
#include "providers/google/GoogleCalendarProvider.h"
#include "providers/google/support/FakeGmail.h"
#include "providers/imap/ICloudMailProvider.h"
#include "providers/imap/support/MailPeers.h"
#include "providers/localcal/LocalCalendarProvider.h"
#include "providers/localcal/VdirCalendarStore.h"
#include "providers/smtp/MailSubmitting.h"
#include "providers/smtp/SMTPClient.h"
#include "providers/support/AttachmentFiles.h"
#include "providers/support/MailIndex.h"
#include "providers/support/TempDir.h"

namespace norl {
namespace {

namespace fs = std::filesystem;

// Secrets held in a plain map. The map is public because tests read saved tokens from it and also
// plant or erase entries behind the connector's back, as when a password has vanished before a
// reconnect.
class MapSecrets final : public accounts::AccountSecretStoring {
 public:
  std::optional<std::string> get(const std::string& name) override {
    auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }
  // The value comes first and the name second. Both are strings, so swapped arguments would
  // compile and file the secret under its own text.
  void set(const std::string& value, const std::string& name) override { values[name] = value; }
  void remove(const std::string& name) override { values.erase(name); }
  std::map<std::string, std::string> values;
};

// Turns a ProviderError into its text so a test can compare the exact wording shown to the owner.
// A call that succeeds gives "(no error)", which makes the failed comparison readable. Other
// exception types are not caught here and fail the test on their own.
template <class F>
std::string connectFailure(F&& f) {
  try {
    f();
  } catch (const ProviderError& e) {
    return e.what();
  }
  return "(no error)";
}

// Members are built in the order they are declared and before the constructor body runs, so the
// store, calendars, registry, secrets and timer exist when the factory is installed and the
// connector created. The fakes from services() capture this fixture, so a connector built from
// them must not be used after it.
class AccountConnectorTest : public ::testing::Test {
 protected:
  AccountConnectorTest() {
    ProviderFactory::install(registry, store, secrets, calendars, timer);
    connector = std::make_unique<AccountConnector>(store, registry, services());
  }
  // What the connector is given: sign-ins and checks the test steers, these secrets.
  AccountConnector::Services services() {
    AccountConnector::Services s;
    // The call is recorded before anything can throw, so a test can inspect the client id and
    // login hint of a sign-in that failed. An absent secret or hint is recorded as an empty
    // string. A requested stop wins over signInError, and without either the prepared nextSignIn
    // is returned.
    s.googleSignIn = [this](const std::string& id, const std::optional<std::string>& secret,
                            const std::optional<std::string>& hint, std::stop_token stop) {
      signIns.push_back({id, secret.value_or(""), hint.value_or("")});
      if (stop.stop_requested()) throw ProviderError::failed("stopped");
      if (signInError) throw ProviderError::failed(*signInError);
      return nextSignIn;
    };
    s.icloudCheck = [this](const std::string& email, const std::string& password,
                           const AccountConnector::MailServer& server) {
      checks.push_back({email, password});
      checkedAt.push_back(server);
      if (checkError) throw *checkError;
      return "user-" + email;
    };
    s.bundledGoogleClient = google::GoogleClient{"built.apps.googleusercontent.com", std::nullopt};
    s.secrets = secrets;
    s.sessions.seed = [this](const std::string& id, const google::GoogleSignInResult& r) {
      seeded[id] = r.accessToken;
    };
    // The id is noted before the throw, so a listing that fails still counts as attempted.
    s.sessions.discoverCalendars = [this](const std::string& id, NorlStore&) {
      discovered.push_back(id);
      if (discoverFails) throw ProviderError::failed("Google returned 500: boom");
    };
    s.sessions.forget = [this](const std::string& id) { forgotten.push_back(id); };
    s.calendars = &calendars;
    s.clock = &clock;
    return s;
  }

  // Every row of the store file as another program reads it: documents (kind, id, JSON), then
  // key-value entries (key, value; long values included).
  struct Listing {
    std::vector<std::array<std::string, 3>> docs;
    std::vector<std::pair<std::string, std::string>> values;
  };
  // Reads through its own read-only connection, so it sees what has been committed to the file and
  // nothing the store merely holds in memory. The checks inside are EXPECT and not ASSERT because
  // gtest's fatal assertions return without a value and cannot be used in a function that returns
  // one.
  Listing listing() {
    Listing out;
    sqlite3* db = nullptr;
    const std::string file = (dir.path() / "norl.sqlite").string();
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    const auto rows = [&](const char* sql, int columns, auto&& each) {
      sqlite3_stmt* st = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sql;
      while (sqlite3_step(st) == SQLITE_ROW) {
        // Rows have room for three columns, so a query passed to this helper must not ask for
        // more. A NULL column is skipped and stays an empty string, and two-column queries leave
        // the third entry empty.
        std::array<std::string, 3> row;
        for (int i = 0; i < columns; ++i)
          if (const auto* t = sqlite3_column_text(st, i)) row[i] = reinterpret_cast<const char*>(t);
        each(row);
      }
      sqlite3_finalize(st);
    };
    rows("SELECT kind, id, CAST(data AS TEXT) FROM docs", 3,
         [&](const auto& r) { out.docs.push_back(r); });
    rows("SELECT key, coalesce(value, '') FROM kv", 2,
         [&](const auto& r) { out.values.emplace_back(r[0], r[1]); });
    rows("SELECT key, value FROM kv_long", 2,
         [&](const auto& r) { out.values.emplace_back(r[0], r[1]); });
    sqlite3_close(db);
    return out;
  }
  // What a key names after its prefix ("body:" + a message id, "imap.mid:" + an account id ...).
  static std::string ownerOf(const std::string& key) {
    const size_t colon = key.find(':');
    if (colon == std::string::npos) return {};
    const std::string rest = key.substr(colon + 1);
    return rest.substr(0, rest.find(':'));
  }
  // Accepts the 8-4-4-4-12 form of a UUID: 36 characters, hyphens at positions 8, 13, 18 and 23,
  // hex digits elsewhere. Short ids that tests make up, such as "c1", do not match, which is why
  // expectNothingOf also takes a list of removed ids.
  static bool looksLikeId(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i)
      if ((i == 8 || i == 13 || i == 18 || i == 23) ? s[i] != '-' : !std::isxdigit(s[i]))
        return false;
    return true;
  }
  // The prefixes of the key-value entries that name the account or one of its documents: what
  // its sync and sending wrote.
  std::set<std::string> familiesOf(const std::string& accountId) {
    // Works in two steps: first collect the account's id and the id of each document whose JSON
    // contains it, then keep the prefixes of keys owned by one of those. "body:" is found this way
    // although its keys name a message and not the account. Call it before the removal, since
    // afterwards the documents that link such keys to the account are gone.
    const Listing all = listing();
    std::set<std::string> mine{accountId};
    for (const auto& [kind, id, data] : all.docs)
      if (data.find(accountId) != std::string::npos) mine.insert(id);
    std::set<std::string> families;
    for (const auto& [key, value] : all.values)
      if (mine.contains(ownerOf(key))) families.insert(key.substr(0, key.find(':') + 1));
    return families;
  }

  // Nothing of the account is stored: no document and no key-value entry names it, and no entry
  // names a document that is gone (one of `removed`, or any id no stored document has).
  // Sent and cancelled outbox items and the Activity log are history that outlives the account.
  void expectNothingOf(const std::string& accountId, const char* when,
                       const std::set<std::string>& removed = {}) {
    EXPECT_FALSE(store.get<Account>(accountId)) << when;
    // The documents are walked to the end before the keys, because deciding that a key names
    // something gone needs the full set of stored ids.
    const Listing all = listing();
    std::set<std::string> stored;
    for (const auto& [kind, id, data] : all.docs) {
      // The id is added before outbox and activity rows are skipped, so a key that belongs to one
      // of those surviving rows is not reported as orphaned.
      stored.insert(id);
      if (kind == "outbox" || kind == "activity") continue;
      EXPECT_EQ(data.find(accountId), std::string::npos) << when << ": " << kind << " " << id;
    }
    for (const auto& [key, value] : all.values) {
      EXPECT_EQ(key.find(accountId), std::string::npos) << when << ": " << key;
      EXPECT_EQ(value.find(accountId), std::string::npos) << when << ": " << key << " = " << value;
      const std::string owner = ownerOf(key);
      // Two ways to be an orphan: the owner is in the caller's list, or it looks like a generated
      // id and no document has it. With "some:c1" only the list can catch it, because "c1" is not
      // 36 characters long. Keys of another account pass, as that account's own document is
      // stored.
      EXPECT_FALSE(removed.contains(owner) || (looksLikeId(owner) && !stored.contains(owner)))
          << when << ": " << key << " names what is gone";
    }
  }

  // Both tokens are derived from the address, so a test can tell from a saved token which sign-in
  // it came from.
  google::GoogleSignInResult google(const std::string& email,
                                    std::optional<std::string> domain = std::nullopt) {
    return google::GoogleSignInResult{email, std::move(domain), "refresh-" + email,
                                      "access-" + email, 3600};
  }
  Account addGoogle(const std::string& email, std::optional<std::string> label = std::nullopt,
                    std::optional<std::string> domain = std::nullopt) {
    // The prepared result must be in place before the connector is called, because the fake
    // sign-in returns whatever nextSignIn holds at that moment. Moving the clock keeps two adds
    // from falling on the same instant.
    nextSignIn = google(email, std::move(domain));
    clock.advance(1);
    return connector->addGoogleAccount(label);
  }
  Account addICloud(const std::string& email, std::optional<std::string> label = std::nullopt) {
    clock.advance(1);
    return connector->addICloudAccount(email, "abcd-efgh", label);
  }

  // Declared first so that it is created before the store and calendars that keep files in it, and
  // destroyed after them. The clock comes next for the same reason: both queues and the calendar
  // store refer to it.
  test::TempDir dir;
  FixedClock clock{dateFromSeconds(1'800'000'000)};
  ManualMainQueue queue{clock};
  ManualMainQueue timer{clock};
  // A file, so a test can reach it through a second connection.
  NorlStore store{(dir.path() / "norl.sqlite").string(), queue};
  // Outlives the registry, whose cached providers observe it.
  localcal::VdirCalendarStore calendars{dir.path() / "calendars", clock,
                                        localcal::VdirCalendarStore::Watching::off};
  ProviderRegistry registry;
  std::shared_ptr<MapSecrets> secrets = std::make_shared<MapSecrets>();
  std::unique_ptr<AccountConnector> connector;

  google::GoogleSignInResult nextSignIn;
  std::optional<std::string> signInError;
  // Holds a whole ProviderError and not just a text, so a test also picks the kind of failure. It
  // is thrown at each check until the test resets it.
  std::optional<ProviderError> checkError;
  bool discoverFails = false;
  std::vector<std::array<std::string, 3>> signIns;
  std::vector<std::array<std::string, 2>> checks;
  std::vector<AccountConnector::MailServer> checkedAt;
  std::map<std::string, std::string> seeded;
  std::vector<std::string> discovered, forgotten;
};

TEST_F(AccountConnectorTest, AddingGoogleAccounts) {
  // Demo mode is switched on first so that finding it off further down shows that adding a real
  // account ended it.
  store.updateSettings([](AppSettings& s) { s.demoMode = true; });
  const Account work = addGoogle("ana@corp.example", std::nullopt, "corp.example");
  EXPECT_EQ(work.kindOf, AccountKind::google);
  EXPECT_EQ(work.label, "Work");
  EXPECT_EQ(work.color, AccountColor::work);
  EXPECT_EQ(work.status, AccountStatus::ok);
  EXPECT_EQ(work.id.size(), 36u);
  EXPECT_EQ(secrets->values["google.refresh." + work.id], "refresh-ana@corp.example");
  EXPECT_EQ(seeded[work.id], "access-ana@corp.example");
  EXPECT_EQ(discovered, std::vector<std::string>{work.id});
  EXPECT_FALSE(store.settings().demoMode);
  EXPECT_EQ(signIns.back()[0], "built.apps.googleusercontent.com");

  // Adding the same address again keeps the record; a label changes only when given.
  store.update<Account>(work.id, [](Account& a) { a.status = AccountStatus::needsSignIn; });
  // The saved status was set to needsSignIn just above, so getting ok back shows that adding a
  // known address also serves as signing in again. The id must stay the same, since mail, drafts
  // and secrets are filed under it.
  EXPECT_EQ(addGoogle("ana@corp.example").id, work.id);
  EXPECT_EQ(store.get<Account>(work.id)->label, "Work");
  EXPECT_EQ(store.get<Account>(work.id)->status, AccountStatus::ok);
  EXPECT_EQ(addGoogle("ana@corp.example", std::string("Job")).label, "Job");
  EXPECT_EQ(store.all<Account>().size(), 1u);

  const Account personal = addGoogle("ana@gmail.com");
  EXPECT_EQ(personal.label, "Personal");
  EXPECT_EQ(personal.color, AccountColor::personal);
  // Job and Personal are taken by now. The first googlemail.com address is named after its domain,
  // Googlemail; the second finds that taken as well and falls back to its whole address, so two
  // accounts never end up with the same label here.
  EXPECT_EQ(addGoogle("bo@googlemail.com").label, "Googlemail");
  EXPECT_EQ(addGoogle("cy@googlemail.com").label, "cy@googlemail.com");
  EXPECT_EQ(store.get<Account>(personal.id)->color, AccountColor::personal);

  // A failed calendar listing right after sign-in still gives the account.
  discoverFails = true;
  LogCapture log;
  const Account more = addGoogle("dee@other.example");
  EXPECT_TRUE(store.get<Account>(more.id));
  EXPECT_TRUE(log.contains("Calendar list failed right after sign-in for " + more.id +
                           ": Google returned 500: boom"));
}

// A keyring that takes no secret (no Secret Service on the session's bus, as on a desktop
// without one): adding an account says so and keeps nothing, rather than showing an account whose
// password is gone at its first sync; a sign-in again keeps the token saved before.
TEST_F(AccountConnectorTest, AKeyringThatSavesNothingAddsNoAccount) {
  // A keyring backend that can be read but not written: lookups answer from the map, each store
  // call reports a failure, and erasing claims success. Filling the map directly is the way to
  // give it a secret from earlier.
  struct Refusing final : SecretStoring {
    SecretLookup lookup(const std::string& name) override {
      const auto it = kept.find(name);
      return it == kept.end() ? SecretLookup{} : SecretLookup{it->second, std::nullopt};
    }
    std::optional<SecretFailure> store(const std::string&, const std::string&) override {
      return SecretFailure{
          19, "Object does not exist at path /org/freedesktop/secrets/collection/login"};
    }
    std::optional<SecretFailure> erase(const std::string&) override { return std::nullopt; }
    std::map<std::string, std::string> kept;
  };
  auto refusing = std::make_shared<Refusing>();
  // The keychain is shared by the whole process. Restore puts the previous backend back however
  // the test ends, including by an exception; otherwise later tests in the same run would write to
  // a keyring that refuses.
  const auto previous = Keychain::shared().useBackend(refusing);
  struct Restore {
    std::shared_ptr<SecretStoring> backend;
    ~Restore() { Keychain::shared().useBackend(backend); }
  } restore{previous};
  // A second connector on the same store and registry, with the same fakes, but saving through the
  // real keychain wrapper. The fixture's own connector keeps using the map, so the test can still
  // add an account normally when it needs one.
  AccountConnector::Services s = services();
  s.secrets = std::make_shared<accounts::KeychainSecrets>();
  AccountConnector keyring(store, registry, std::move(s));
  const size_t before = store.all<Account>().size();
  const std::string told =
      "The keyring did not save the sign-in, so the account was not connected. Norl keeps "
      "passwords and tokens only in the keyring: start the desktop's keyring, then try again.";

  LogCapture log;
  EXPECT_EQ(connectFailure([&] { keyring.addICloudAccount("me@icloud.com", "pw", std::nullopt); }),
            told);
  nextSignIn = google("ana@corp.example");
  EXPECT_EQ(connectFailure([&] { keyring.addGoogleAccount(std::nullopt); }), told);
  EXPECT_EQ(store.all<Account>().size(), before) << "an account without its secret was kept";
  EXPECT_TRUE(log.contains("Keyring write failed for icloud.password."));

  // Signed in before, the token expired; the new one cannot be saved: the account still asks
  // for sign-in and the old token stays.
  const Account g = addGoogle("bo@corp.example");
  refusing->kept["google.refresh." + g.id] = "old";
  store.update<Account>(g.id, [](Account& a) { a.status = AccountStatus::needsSignIn; });
  nextSignIn = google("bo@corp.example");
  // The status must not become ok before the new token is saved: an account shown as signed in
  // while still holding the expired token would fail at its next sync with no hint why.
  EXPECT_EQ(connectFailure([&] { keyring.reconnect(g.id); }), told);
  EXPECT_EQ(store.get<Account>(g.id)->status, AccountStatus::needsSignIn);
  EXPECT_EQ(Keychain::shared().get("google.refresh." + g.id), "old");
}

// The owner's Cancel reaches the Google sign-in's wait for the browser; nothing is stored.
TEST_F(AccountConnectorTest, AStoppedGoogleSignInAddsNothing) {
  std::stop_source cancel;
  // The stop is requested before the call, so the fake throws as soon as it sees the token. The
  // exception therefore shows that the connector hands the caller's token on to the sign-in.
  cancel.request_stop();
  EXPECT_THROW(connector->addGoogleAccount(std::nullopt, cancel.get_token()), ProviderError);
  EXPECT_TRUE(store.all<Account>().empty());
  EXPECT_TRUE(connector->hasBuiltInGoogleClient());
}

TEST_F(AccountConnectorTest, ChoosingTheGoogleClient) {
  // The saved client secret belongs to the owner's client id and must travel with it alone. With
  // an id in Settings, trimmed of its spaces and tab, "s3" goes along; once the id is blank, the
  // built-in client is used with no secret, although "s3" is still stored.
  secrets->values["google.client.secret"] = "s3";
  store.updateSettings(
      [](AppSettings& s) { s.googleClientId = "  mine.apps.googleusercontent.com\t"; });
  addGoogle("a@x.example");
  EXPECT_EQ(signIns.back()[0], "mine.apps.googleusercontent.com");
  EXPECT_EQ(signIns.back()[1], "s3");
  store.updateSettings([](AppSettings& s) { s.googleClientId = "   "; });  // only spaces: absent
  addGoogle("a@x.example");
  EXPECT_EQ(signIns.back()[0], "built.apps.googleusercontent.com");
  EXPECT_EQ(signIns.back()[1], "");

  // Settings still holds the blank id from above and this connector has no built-in client, so
  // neither source gives one. The sign-in stub would return an empty result without complaint, so
  // the expected message shows that the refusal comes before any sign-in.
  AccountConnector::Services none;
  none.googleSignIn = [](auto&&...) { return google::GoogleSignInResult{}; };
  none.bundledGoogleClient = std::nullopt;
  none.secrets = secrets;
  none.calendars = &calendars;
  AccountConnector bare(store, registry, none);
  LogCapture log;
  EXPECT_EQ(connectFailure([&] { bare.addGoogleAccount(std::nullopt); }),
            "Add the Google client id in Settings first");
  EXPECT_TRUE(log.contains(
      "Google sign-in started without a client id: none in Settings and none built in"));
}

TEST_F(AccountConnectorTest, AddingICloudAccounts) {
  // Starts from a local account so the test can watch it disappear: once an iCloud account exists,
  // that one carries this computer's calendars, and ensureLocalAccount then returns false and
  // creates nothing.
  ASSERT_TRUE(connector->ensureLocalAccount());
  EXPECT_EQ(connectFailure([&] { connector->addICloudAccount("me", "x", std::nullopt); }),
            "Enter the full iCloud address");
  EXPECT_EQ(
      connectFailure([&] { connector->addICloudAccount("me@icloud.com", " \n", std::nullopt); }),
      "Enter the app-specific password");
  checkError = ProviderError::needsSignIn("iCloud did not accept the app-specific password");
  EXPECT_EQ(connectFailure([&] { addICloud("me@icloud.com"); }),
            "Needs sign-in: iCloud did not accept the app-specific password");
  // The one account is the local one from the start of the test, so neither the two rejected
  // inputs nor the failed check stored anything.
  EXPECT_TRUE(store.all<Account>().size() == 1u);
  checkError.reset();

  // Both values arrive with stray spaces as if pasted. The address is trimmed and lowercased,
  // while the password is trimmed with its case and hyphens kept; the check, the record and the
  // secret must agree on the cleaned forms.
  const Account a =
      connector->addICloudAccount("  Me@iCloud.com\n", "  abcd-efgh-ijkl ", std::nullopt);
  EXPECT_EQ(checks.back()[0], "me@icloud.com");
  EXPECT_EQ(checks.back()[1], "abcd-efgh-ijkl");
  EXPECT_EQ(a.email, "me@icloud.com");
  EXPECT_EQ(a.label, "iCloud");
  EXPECT_EQ(secrets->values["icloud.password." + a.id], "abcd-efgh-ijkl");
  EXPECT_EQ(store.value("imap.user:" + a.id), "user-me@icloud.com");
  EXPECT_FALSE(
      store.get<Account>("local"));  // the iCloud account carries this computer's calendars now
  EXPECT_FALSE(connector->ensureLocalAccount());

  // The address is already connected, so the existing label stays even though one is given, unlike
  // Google accounts, where a given label replaces the old one. The next address finds iCloud taken
  // and is named after its domain, Mac.
  EXPECT_EQ(addICloud("me@icloud.com", std::string("Other")).label, "iCloud");  // label not applied
  EXPECT_EQ(addICloud("you@mac.com").label, "Mac");
  EXPECT_TRUE(connector->requestEventKitAccess());
  EXPECT_FALSE(store.get<Account>("local"));
}

TEST_F(AccountConnectorTest, LabelsAndColours) {
  EXPECT_EQ(AccountConnector::defaultLabel(AccountKind::local, "", std::nullopt),
            "On this computer");
  EXPECT_EQ(AccountConnector::defaultLabel(AccountKind::demo, "", std::nullopt), "Demo");
  // The address is compared without regard to case. A hosted domain reported by the sign-in
  // outweighs the address, so even a gmail.com address counts as Work when one is given.
  EXPECT_EQ(AccountConnector::defaultLabel(AccountKind::google, "x@GMAIL.com", std::nullopt),
            "Personal");
  EXPECT_EQ(
      AccountConnector::defaultLabel(AccountKind::google, "x@gmail.com", std::string("gmail.com")),
      "Work");
  auto acct = [](AccountKind k, const char* label) {
    return Account("i", k, "z@z.example", label, AccountColor::work, AccountStatus::ok, Date{});
  };
  // Each account made by acct has the colour work, so the results below depend on how many
  // accounts count and not on which colours are in use. Demo and local do not count: that leaves
  // one, and the second colour, personal, is next. Three that count come round to the first colour
  // again, which is what the vector of three shows.
  const std::vector<Account> some{acct(AccountKind::demo, "Demo"),
                                  acct(AccountKind::local, "On this computer"),
                                  acct(AccountKind::google, "Work")};
  EXPECT_EQ(AccountConnector::nextColor(some), AccountColor::personal);
  std::vector<Account> four(3, acct(AccountKind::icloud, "x"));
  EXPECT_EQ(AccountConnector::nextColor(four), AccountColor::work);
  // Work is taken in the list, so the label comes from the domain. The empty pieces around the
  // stray dots and second @ are passed over, giving Dept and not an empty label.
  EXPECT_EQ(
      AccountConnector::uniqueLabel(AccountKind::google, "a@.@.dept.example", std::nullopt, some),
      "Dept");
  // The account's own label does not count as taken.
  EXPECT_EQ(AccountConnector::uniqueLabel(AccountKind::google, "z@z.example", std::nullopt, some),
            "Work");
}

TEST_F(AccountConnectorTest, CalendarAccessMakesTheLocalAccountAndSyncs) {
  EXPECT_TRUE(connector->requestEventKitAccess());
  const auto local = store.get<Account>("local");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->label, "On this computer");
  EXPECT_EQ(local->kindOf, AccountKind::local);
  EXPECT_EQ(local->color, AccountColor::icloud);
  // Read straight after the call, with no sync loop running, so the calendar must have been synced
  // inside requestEventKitAccess. The calendar directory starts empty, so the single calendar
  // named Calendar was created along the way.
  const auto cals = store.children<CalendarInfo>("local");
  ASSERT_EQ(cals.size(), 1u);
  EXPECT_EQ(cals[0].name, "Calendar");
}

TEST_F(AccountConnectorTest, MigratingLocalCalendars) {
  // Sets up calendars that name the local account while no such account is stored. The migration
  // creates the account they point to, and its existence is what makes the second call do nothing.
  store.save(CalendarInfo("c1", "local", "local/calendar", "Calendar", AccountColor::icloud, true,
                          CalendarSource::eventkit));
  LogCapture log;
  connector->migrateLocalCalendars();
  EXPECT_TRUE(store.get<Account>("local"));
  EXPECT_EQ(log.messages("calendar"),
            std::vector<std::string>{
                "Moved this computer's calendars under the On this computer account"});
  log.clear();
  connector->migrateLocalCalendars();  // the account exists: nothing to do
  EXPECT_TRUE(log.messages("calendar").empty());
}

TEST_F(AccountConnectorTest, RemovingAnAccountRemovesWhatWasStoredForIt) {
  const Account a = addGoogle("ana@corp.example");
  const Account b = addGoogle("bo@other.example");
  Conversation c("c1", a.id, "thread-1", "Hi", {}, "", dateFromSeconds(1), false,
                 ConversationState::needsYou, Actor::user(), {}, false, 1, false);
  store.save(c);
  Message m("m1", "c1", a.id, "p1", std::nullopt, {}, Person("Ana", "ana@corp.example"), {}, {},
            dateFromSeconds(1), "Hi", "", std::nullopt,
            {AttachmentRef{"att", "a.pdf", "application/pdf", 1, std::nullopt}}, false,
            std::nullopt);
  store.save(m);
  store.setValue(std::string("c1"), "thread:" + a.id + ":thread-1");
  store.setValue(std::string("1"), "body:m1");
  // Written below AttachmentFiles::baseDirectory(), outside the database, so the database listing
  // cannot see it. The removal has to delete the message's directory separately, which the test
  // checks at the end.
  AttachmentFiles::save("pdf", m, 0, store);
  // Three cases: a reply inside a conversation that goes away, a new mail tied to the account
  // alone, and one of the other account. The first two must go and the third must stay, so drafts
  // cannot be removed by conversation alone.
  const Draft reply("d1", std::string("c1"), a.id, {}, {}, "Re", "", {}, Actor::user(), clock);
  const Draft fresh("d2", std::nullopt, a.id, {}, {}, "New", "", {}, Actor::user(), clock);
  const Draft other("d3", std::nullopt, b.id, {}, {}, "Other", "", {}, Actor::user(), clock);
  store.saveAll(std::vector<Draft>{reply, fresh, other});
  store.save(ContextChip("k1", "c1", "star", "VIP", Actor::user()));
  // One outbox item for each status listed. After the removal waiting, held and failed are gone,
  // while sending, sent and cancelled remain: o4, o5 and o6.
  for (auto [id, status] : {std::pair{"o1", OutboxStatus::waiting},
                            {"o2", OutboxStatus::held},
                            {"o3", OutboxStatus::failed},
                            {"o4", OutboxStatus::sending},
                            {"o5", OutboxStatus::sent},
                            {"o6", OutboxStatus::cancelled}})
    store.save(OutboxItem(id, fresh, Actor::user(), clock.now(), status, std::nullopt, clock));
  store.save(CalendarInfo("cal1", a.id, "primary", "Ana", AccountColor::work, true,
                          CalendarSource::google));
  store.save(
      Event("e1", "cal1", "g1", "Meet", clock.now(), clock.now(), false, {}, std::nullopt, false));
  const std::vector<std::string> imapKeys = {"imap.user:" + a.id,    "imap.inbox:" + a.id,
                                             "imap.deleted:" + a.id, "imap.unreadable:" + a.id,
                                             "imap.follow:" + a.id,  "imap.follow.sent:" + a.id};
  for (const auto& key : imapKeys) store.setValue(std::string("x"), key);
  store.setValue(std::string("x"), "gcal.full:cal1");
  // A change still waiting for the server, one of another account, and a refusal to tell.
  PendingMailChange waiting;
  waiting.id = "c1";
  waiting.accountId = a.id;
  waiting.archived = PendingFlag{true, false};
  // Copied first and then given its own id and account, so the two pending changes differ in
  // nothing else and the removal must choose by account.
  PendingMailChange others = waiting;
  others.id = "c9";
  others.accountId = b.id;
  store.saveAll(std::vector<PendingMailChange>{waiting, others});
  store.setValue(std::string("1\nrefused"), refusedChangeKey(a.id));
  // Whatever else the providers, the writer and sending keep names the account, or a document
  // of it, after the key's prefix; another account's entries of the same families stay.
  std::vector<std::string> othersKeys;
  for (const std::string& family :
       {"imap.mid:", "imap.subj:", "imap.unconfirmed:", "thread:", "gmail.full:"}) {
    store.setValue(std::string("c1"), family + a.id + ":<x@example.org>");
    store.setValue(std::string("c9"), family + b.id + ":<x@example.org>");
    othersKeys.push_back(family + b.id + ":<x@example.org>");
  }
  // These mix keys owned by the account with keys owned by its calendar and conversation. The
  // prefix "some:" belongs to no provider, so it goes only if the removal works from what a key
  // names and not from a fixed list of prefixes.
  for (const std::string& key : {"imap.own:" + a.id, "gmail.labelNames:" + a.id,
                                 changeMarkKey(a.id), std::string("localcal.files:cal1"),
                                 std::string("localcal.index:cal1"), std::string("some:c1")})
    store.setValue(std::string("x"), key);

  connector->removeAccount(a.id);
  // The ids are listed because they are too short to be recognised as generated ones; without the
  // list, a leftover such as "body:m1" would go unnoticed.
  expectNothingOf(a.id, "after the removal", {"c1", "m1", "cal1", "e1", "d1", "d2", "k1"});
  for (const std::string& key : othersKeys) EXPECT_TRUE(store.value(key)) << key;
  ASSERT_EQ(store.all<PendingMailChange>().size(), 1u);
  EXPECT_EQ(store.all<PendingMailChange>()[0].id, "c9");
  EXPECT_FALSE(store.value(refusedChangeKey(a.id)));
  EXPECT_FALSE(store.get<Account>(a.id));
  EXPECT_TRUE(store.all<Conversation>().empty());
  EXPECT_TRUE(store.all<Message>().empty());
  EXPECT_TRUE(store.all<ContextChip>().empty());
  ASSERT_EQ(store.all<Draft>().size(), 1u);
  EXPECT_EQ(store.all<Draft>()[0].id, "d3");
  std::set<std::string> outbox;
  for (const auto& o : store.all<OutboxItem>()) outbox.insert(o.id);
  EXPECT_EQ(outbox, (std::set<std::string>{"o4", "o5", "o6"}));
  EXPECT_TRUE(store.all<CalendarInfo>().empty());
  EXPECT_TRUE(store.all<Event>().empty());
  EXPECT_FALSE(secrets->values.count("google.refresh." + a.id));
  EXPECT_TRUE(secrets->values.count("google.refresh." + b.id));
  for (const std::string& key :
       {"thread:" + a.id + ":thread-1", std::string("body:m1"), std::string("gcal.full:cal1")})
    EXPECT_FALSE(store.value(key)) << key;
  for (const auto& key : imapKeys) EXPECT_FALSE(store.value(key)) << key;
  EXPECT_FALSE(fs::exists(AttachmentFiles::baseDirectory() / "m1"));
  EXPECT_EQ(forgotten, std::vector<std::string>{a.id});
  // A second removal reports the account as unknown instead of quietly succeeding.
  EXPECT_EQ(connectFailure([&] { connector->removeAccount(a.id); }), "Account not found");
}

// A removal cut short (here a store error on one conversation) keeps every conversation whole:
// those of the batches done are gone with their messages and keys, the others are untouched, and
// running the removal again finishes it.
// Body marks left by earlier versions for messages removed without them: the sweep the sync
// engine runs after start removes those and keeps the marks of stored messages.
TEST_F(AccountConnectorTest, TheSweepAfterStartRemovesBodyMarksOfMessagesNoLongerStored) {
  Message kept;
  kept.id = "m-kept";
  kept.conversationId = "c1";
  store.save(kept);
  for (const char* id : {"m-kept", "m-gone"}) store.setValue("1", MailIndex::bodyKey(id));
  // A thread key whose account and thread are not stored either. It must survive, which shows that
  // the sweep is limited to body marks.
  store.setValue("c1", MailIndex::threadKey("acct", "t-gone"));
  registry.sweepFiles();
  EXPECT_EQ(store.value(MailIndex::bodyKey("m-kept")), "1");
  EXPECT_FALSE(store.value(MailIndex::bodyKey("m-gone")));
  EXPECT_EQ(store.value(MailIndex::threadKey("acct", "t-gone")), "c1");
}

TEST_F(AccountConnectorTest, RemovalCutShortLeavesWholeConversationsAndRunsAgain) {
  const Account a = addGoogle("ana@corp.example");
  std::vector<Conversation> conversations;
  std::vector<Message> messages;
  // Each conversation consists of four parts: its document, one message, a thread key and a body
  // key. 450 of them are more than two batches of 200, so there is work before, in and after the
  // batch that will fail.
  for (int i = 0; i < 450; ++i) {
    const std::string id = "c" + std::to_string(i);
    conversations.emplace_back(id, a.id, "t" + id, "Hi", std::vector<Person>{}, "",
                               dateFromSeconds(i), false, ConversationState::needsYou,
                               Actor::user(), std::vector<std::string>{}, false, 1, false);
    messages.emplace_back("m" + id, id, a.id, "p" + id, std::nullopt, std::vector<std::string>{},
                          Person("Ana", "ana@corp.example"), std::vector<Person>{},
                          std::vector<Person>{}, dateFromSeconds(i), "Hi", "", std::nullopt,
                          std::vector<AttachmentRef>{}, false, std::nullopt);
    store.setValue(id, MailIndex::threadKey(a.id, "t" + id));
    store.setValue(std::string("1"), MailIndex::bodyKey("m" + id));
  }
  store.saveAll(conversations);
  store.saveAll(messages);

  const auto exec = [&](const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "norl.sqlite").string().c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << error;
    sqlite3_free(error);
    sqlite3_close(db);
  };
  // A trigger created without TEMP is saved in the database file, so it also fires for the store's
  // own connection. RAISE(ABORT) makes the delete of c250 fail, which reaches the caller as a
  // StoreError.
  exec(
      "CREATE TRIGGER cut BEFORE DELETE ON docs WHEN old.kind = 'conversation' AND "
      "old.id = 'c250' BEGIN SELECT RAISE(ABORT, 'disk gone'); END;");
  EXPECT_THROW(connector->removeAccount(a.id), StoreError);

  // Passes when the four parts are all present or all absent, and returns which of the two it is.
  const auto whole = [&](int i) {
    const std::string id = "c" + std::to_string(i);
    const bool c = store.get<Conversation>(id).has_value();
    const bool m = store.get<Message>("m" + id).has_value();
    const bool t = store.value(MailIndex::threadKey(a.id, "t" + id)).has_value();
    const bool b = store.value(MailIndex::bodyKey("m" + id)).has_value();
    EXPECT_TRUE(c == m && m == t && t == b) << id << " is half removed";
    return c;
  };
  // The first batch, c0 to c199, was committed and is gone. c250 lies in the second, c200 to c399,
  // so the failure undoes that batch as a whole: c200 to c249 are back although they come before
  // the bad row, and c400 onwards was not reached.
  for (int i = 0; i < 450; ++i) EXPECT_EQ(whole(i), i >= 200) << "c" << i;
  // The account document has to be the last to go, because a second removal finds its work through
  // it and would otherwise answer that the account was not found.
  EXPECT_TRUE(store.get<Account>(a.id)) << "the account stays until its mail is gone";

  exec("DROP TRIGGER cut;");
  connector->removeAccount(a.id);
  EXPECT_FALSE(store.get<Account>(a.id));
  EXPECT_TRUE(store.all<Conversation>().empty());
  EXPECT_TRUE(store.all<Message>().empty());
  // The documents are known to be gone by now, so for these samples the helper fails if a thread
  // key or body key was left behind.
  for (int i = 0; i < 450; i += 50) whole(i);
}

// The account's first sync, standing in for thousands of threads: it stores conversation after
// conversation, in bulk transactions, until its loop is told to stop.
class EndlessFirstSync final : public MailProvider {
 public:
  explicit EndlessFirstSync(std::string accountId) : accountId_(std::move(accountId)) {}
  std::string accountId() const override { return accountId_; }
  void sync(NorlStore& store, bool, std::stop_token stop) override {
    // The stop request is looked at between batches only, so a batch that has begun is always
    // written and committed in full. Whoever stops this sync must wait for it to return and not
    // just ask.
    for (int batch = 0; !stop.stop_requested(); ++batch) {
      NorlStore::Transaction tx = store.beginBulk();
      for (int i = 0; i < 20; ++i) {
        const std::string id = accountId_ + "-" + std::to_string(batch) + "-" + std::to_string(i);
        store.save(Conversation(id, accountId_, "t" + id, "Hi", {}, "", dateFromSeconds(batch),
                                false, ConversationState::needsYou, Actor::user(), {}, false, 1,
                                false));
        store.save(Message("m" + id, id, accountId_, "p" + id, std::nullopt, {},
                           Person("Ana", "ana@corp.example"), {}, {}, dateFromSeconds(batch), "Hi",
                           "", std::nullopt, {}, false, std::nullopt));
      }
      // Committed before the counter goes up, so awaitBatches(3) returning means that three
      // batches are in the store and not merely in progress.
      tx.commit();
      std::lock_guard lock(mutex_);
      ++batches_;
      wrote_.notify_all();
    }
    // Set as the very last step, so once ended() is true this sync writes nothing more.
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  void awaitBatches(int n) {
    std::unique_lock lock(mutex_);
    wrote_.wait(lock, [&] { return batches_ >= n; });
  }
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  void loadMessages(const Conversation&, NorlStore&) override {}
  Message send(const Draft&, NorlStore&) override { throw ProviderError::failed("no"); }
  void apply(const RemoteMailChange&, const Conversation&, NorlStore&,
             std::stop_token = {}) override {}
  std::vector<std::string> serverSearch(std::string_view, NorlStore&) override { return {}; }

 private:
  const std::string accountId_;
  // Guards the counter and the flag, which the engine's sync thread writes and the test thread
  // reads.
  std::mutex mutex_;
  std::condition_variable wrote_;
  int batches_ = 0;
  bool ended_ = false;
};

// A removal while the account's sync is storing its mail ends with none of the account left:
// the sync's pass ends before the removal returns, and nothing it stored stays behind.
TEST_F(AccountConnectorTest, RemovalDuringTheAccountsSyncLeavesNothingOfIt) {
  const Account a = addGoogle("ana@corp.example");
  const Account b = addGoogle("bo@corp.example");
  store.save(Conversation("kept", b.id, "tk", "Hi", {}, "", dateFromSeconds(1), false,
                          ConversationState::needsYou, Actor::user(), {}, false, 1, false));
  auto sync = std::make_shared<EndlessFirstSync>(a.id);
  registry.makeMail = [&](const Account& account) -> std::shared_ptr<MailProvider> {
    return account.id == a.id ? sync : nullptr;
  };
  registry.makeCalendars = [](const Account&) {
    return std::vector<std::shared_ptr<CalendarProvider>>();
  };
  // Adding the account may have left providers cached in the registry. Forgetting them makes the
  // engine ask the replaced makeMail and so receive the endless sync.
  registry.forget(a.id);
  ManualLoopTimer loopTimer{clock.now()};
  SyncEngine engine(store, registry, {}, loopTimer);
  engine.restartAccounts();
  // Makes sure that the sync is in the middle of writing when the removal starts. It does not
  // finish by itself, so the removal has to bring it to a stop.
  sync->awaitBatches(3);

  connector->removeAccount(a.id);
  EXPECT_TRUE(sync->ended()) << "the account's sync still runs after its removal";
  EXPECT_FALSE(store.get<Account>(a.id));
  EXPECT_TRUE(store.children<Conversation>(a.id).empty());
  std::vector<std::string> left;
  for (const Conversation& c : store.all<Conversation>()) left.push_back(c.id);
  EXPECT_EQ(left, std::vector<std::string>{"kept"});
  for (const Message& m : store.all<Message>()) ADD_FAILURE() << "message " << m.id << " left";
}

// The same with the account's own Gmail provider taking in a first sync of thousands of threads
// through its ingest batches, removed while it writes: nothing of the account stays, also once
// the engine has stopped every loop.
TEST_F(AccountConnectorTest, RemovalDuringAGmailFirstSyncLeavesNothingOfIt) {
  const Account a = addGoogle("ana@corp.example");
  // With a quota this large and a wait that does nothing, throttling plays no part in the timing.
  auto throttle = std::make_shared<google::QuotaThrottle>(1'000'000'000, 60, clock,
                                                          [](double, std::stop_token) {});
  testing::FakeGmail gmail(throttle);
  // Message times are in milliseconds and fall by one from thread to thread, so s0 is the newest.
  // 1'799'990'000'000 ms is 10,000 seconds before the fixture clock's 1'800'000'000 s, so the mail
  // is recent but not in the future.
  for (int i = 0; i < 3000; ++i) {
    const std::string id = "s" + std::to_string(i);
    gmail.add(testing::FakeGmail::thread(
        id, {testing::FakeGmail::message(id + "m", id, {"SENT"}, "me@example.org", "About " + id,
                                         1'799'990'000'000 - i)}));
  }
  std::mutex fetchedMutex;
  std::condition_variable fetchedChanged;
  int fetched = 0;
  // Called while the sync is fetching, on a thread other than the test's, hence the lock. Paths
  // without the slash after "threads", such as a listing, are not counted, so the number stands
  // for single threads fetched.
  gmail.onRequest = [&](const std::string& path) {
    if (!path.starts_with("/threads/")) return;
    std::lock_guard lock(fetchedMutex);
    ++fetched;
    fetchedChanged.notify_all();
  };
  registry.makeMail = [&](const Account& account) -> std::shared_ptr<MailProvider> {
    if (account.id != a.id) return nullptr;
    return std::make_shared<google::GmailProvider>(
        a.id,
        std::make_shared<const google::GoogleAPI>(
            std::make_shared<google::HttpSession>(),
            std::make_shared<google::StaticAccessToken>("tok"), throttle, Log::mail,
            [](double, std::stop_token) {}),
        gmail.base(), clock);
  };
  registry.makeCalendars = [](const Account&) {
    return std::vector<std::shared_ptr<CalendarProvider>>();
  };
  registry.forget(a.id);
  ManualLoopTimer loopTimer{clock.now()};
  SyncEngine engine(store, registry, {}, loopTimer);
  engine.restartAccounts();
  {
    // The limit only stops a hung test.
    std::unique_lock lock(fetchedMutex);
    // 400 of 3000 threads is far enough for batches to have been written and far from the end. The
    // enclosing block gives the mutex back before the removal; were it still held, the request
    // hook would block the very sync that the removal has to stop.
    ASSERT_TRUE(
        fetchedChanged.wait_for(lock, std::chrono::minutes(5), [&] { return fetched >= 400; }));
  }
  ASSERT_FALSE(store.children<Conversation>(a.id).empty()) << "the sync wrote nothing yet";

  connector->removeAccount(a.id);
  // Checked twice because a late write could slip in between: first as the removal returns, then
  // after the engine has stopped and no loop can write any more.
  expectNothingOf(a.id, "when the removal returns");
  engine.stop();
  expectNothingOf(a.id, "once every loop has ended");
}

// And with an iCloud account's provider over a real IMAP server, whose large first sync writes
// its batches while the next one is fetched.
TEST_F(AccountConnectorTest, RemovalDuringAnICloudFirstSyncLeavesNothingOfIt) {
  test::DovecotPeer peer;
  {
    // Opening INBOX once has the server create the mailbox's directories. The loop below writes
    // straight into "cur", and an ofstream creates no directories.
    auto client = peer.login();
    (void)client->select("INBOX");
    client->logout();
  }
  const auto cur = peer.dir() / "mail" / test::kPeerUser / "Maildir" / "cur";
  for (int i = 0; i < 4000; ++i) {
    // Names follow the Maildir pattern, for example "1700000000.M0.test:2,": the counter keeps
    // them unique, and nothing after "2," means no flags, so the messages are unread.
    const auto file =
        cur / (std::to_string(1700000000 + i) + ".M" + std::to_string(i) + ".test:2,");
    std::ofstream(file, std::ios::binary)
        << test::testMessage("Note " + std::to_string(i), "Hello", "bob@b.test");
    // The temporary stream above is closed at the end of its statement, so the file is complete
    // here. Files written by root would belong to root, so they are handed to the unprivileged id
    // 65534.
    if (getuid() == 0) ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  }
  const Account a = addICloud(test::kPeerUser);
  registry.makeMail = [&](const Account& account) -> std::shared_ptr<MailProvider> {
    if (account.id != a.id) return nullptr;
    auto provider = std::make_shared<imap::ICloudMailProvider>(
        a.id, nullptr, [] { return std::string(test::kPeerPassword); },
        imap::ICloudMailProvider::defaultConnection("127.0.0.1", static_cast<uint16_t>(peer.port()),
                                                    peer.trust()));
    // Set above the 4000 messages so that the limit does not end the sync early.
    provider->inboxLimit = 5000;
    return provider;
  };
  registry.makeCalendars = [](const Account&) {
    return std::vector<std::shared_ptr<CalendarProvider>>();
  };
  registry.forget(a.id);
  ManualLoopTimer loopTimer{clock.now()};
  SyncEngine engine(store, registry, {}, loopTimer);
  engine.restartAccounts();
  // Polled: the server gives no sign of how far the sync is. The limit only stops a hung test.
  for (int i = 0; i < 6000 && store.childIds("conversation", a.id).size() < 300; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The polling loop also ends when its time is up, 6000 rounds of 10 ms or about a minute, so
  // this tells a sync that got going from one that did not.
  ASSERT_GE(store.childIds("conversation", a.id).size(), 300u);

  connector->removeAccount(a.id);
  expectNothingOf(a.id, "when the removal returns");
  engine.stop();
  expectNothingOf(a.id, "once every loop has ended");
}

// After a whole sync of an iCloud account over a real IMAP server, a message sent and one whose
// verdict was lost: what the sync and sending wrote (listed by family) goes with the account.
TEST_F(AccountConnectorTest, RemovingAnICloudAccountAfterItsSyncAndSendsLeavesNothing) {
  test::DovecotPeer peer;
  for (int i = 0; i < 12; ++i)
    peer.append("INBOX", test::testMessage("Planning " + std::to_string(i), "Hello", "bob@b.test"));
  // Stands in for the SMTP server. With lose set, it fails with the text for a mail that may have
  // gone out, so the provider cannot know whether the message was delivered.
  struct Submitter final : smtp::MailSubmitting {
    bool lose = false;
    void submit(const std::string&, const std::vector<std::string>&, const mime::Bytes&,
                const std::string&, const std::string&) override {
      if (lose) throw ProviderError::failed(smtp::kMayHaveBeenSent);
    }
  };
  auto submitter = std::make_shared<Submitter>();
  const Account a = addICloud(test::kPeerUser);
  const Account b = addICloud("bo@icloud.example");
  // Same key family as the removed account's but owned by the other one, to catch a removal that
  // clears by prefix alone.
  store.setValue(std::string("kept"), "imap.mid:" + b.id + ":<kept@b.test>");
  imap::ICloudMailProvider provider(
      a.id, submitter, [] { return std::string(test::kPeerPassword); },
      imap::ICloudMailProvider::defaultConnection("127.0.0.1", static_cast<uint16_t>(peer.port()),
                                                  peer.trust()));
  provider.sync(store, true, {});
  Draft draft;
  draft.id = "d-sent";
  draft.accountId = a.id;
  draft.to = {Person("Bob", "bob@b.test")};
  draft.subject = "Lunch tomorrow";
  draft.body = "Noon?";
  (void)provider.send(draft, store);
  submitter->lose = true;
  draft.id = "d-lost";
  draft.subject = "Dinner tonight";
  EXPECT_THROW((void)provider.send(draft, store), ProviderError);
  provider.sync(store, false, {});
  // Collected while the account's documents still exist. Requiring these families first keeps the
  // later check from passing simply because nothing had been written.
  const auto families = familiesOf(a.id);
  for (const char* family :
       {"imap.user:", "imap.inbox:", "imap.mid:", "imap.subj:", "imap.unconfirmed:", "body:"})
    EXPECT_TRUE(families.contains(family)) << family << " was not written";
  // Puts the list of families into gtest's report, where a newly added one can be noticed.
  RecordProperty("families", ::testing::PrintToString(families));

  connector->removeAccount(a.id);
  expectNothingOf(a.id, "after the removal");
  EXPECT_EQ(store.value("imap.mid:" + b.id + ":<kept@b.test>"), "kept");
}

// The same for a Gmail account after its whole first sync.
TEST_F(AccountConnectorTest, RemovingAGmailAccountAfterItsSyncLeavesNothing) {
  const Account a = addGoogle("ana@corp.example");
  auto throttle = std::make_shared<google::QuotaThrottle>(1'000'000'000, 60, clock,
                                                          [](double, std::stop_token) {});
  testing::FakeGmail gmail(throttle);
  for (int i = 0; i < 12; ++i) {
    const std::string id = "s" + std::to_string(i);
    // Each thread has a received message and a sent reply 500,000 ms, or 500 seconds, later, so
    // both directions are stored before the removal.
    gmail.add(testing::FakeGmail::thread(
        id, {testing::FakeGmail::message(id + "a", id, {"INBOX"}, "bo@x.com", "About " + id,
                                         1'799'990'000'000 - i),
             testing::FakeGmail::message(id + "b", id, {"SENT"}, "ana@corp.example",
                                         "Re: About " + id, 1'799'990'500'000 - i)}));
  }
  google::GmailProvider provider(a.id,
                                 std::make_shared<const google::GoogleAPI>(
                                     std::make_shared<google::HttpSession>(),
                                     std::make_shared<google::StaticAccessToken>("tok"), throttle,
                                     Log::mail, [](double, std::stop_token) {}),
                                 gmail.base(), clock);
  provider.sync(store, true, {});
  provider.sync(store, false, {});
  const auto families = familiesOf(a.id);
  for (const char* family : {"thread:", "changeMark:"})
    EXPECT_TRUE(families.contains(family)) << family << " was not written";
  RecordProperty("families", ::testing::PrintToString(families));
  ASSERT_FALSE(store.children<Conversation>(a.id).empty());

  connector->removeAccount(a.id);
  expectNothingOf(a.id, "after the removal");
}

// A search on the mail server writes the threads it finds outside any sync loop; one still
// fetching when the account is removed stores nothing of the account afterwards.
TEST_F(AccountConnectorTest, AServerSearchUnderWayAtTheRemovalStoresNothingAfterIt) {
  const Account a = addGoogle("ana@corp.example");
  auto throttle = std::make_shared<google::QuotaThrottle>(1'000'000'000, 60, clock,
                                                          [](double, std::stop_token) {});
  testing::FakeGmail gmail(throttle);
  for (int i = 0; i < 5; ++i) {
    const std::string id = "s" + std::to_string(i);
    gmail.add(testing::FakeGmail::thread(
        id, {testing::FakeGmail::message(id + "m", id, {"INBOX"}, "bo@x.com", "Plans " + id,
                                         1'799'990'000'000 - i)}));
    gmail.searches["plans"].push_back({id + "m", id});
  }
  std::mutex m;
  std::condition_variable changed;
  bool fetching = false, removed = false;
  // Holds the search at a known point: the first thread request reports that fetching has begun,
  // and each request then waits until the test sets removed. The search thus has results on the
  // way but nothing stored yet when the account goes.
  gmail.onRequest = [&](const std::string& path) {
    if (!path.starts_with("/threads/")) return;
    std::unique_lock lock(m);
    fetching = true;
    changed.notify_all();
    changed.wait(lock, [&] { return removed; });
  };
  // Created directly and not through the registry, so dropping the registry's cached providers
  // does not reach it. The late write has to be refused by other means.
  auto provider = std::make_shared<google::GmailProvider>(
      a.id,
      std::make_shared<const google::GoogleAPI>(std::make_shared<google::HttpSession>(),
                                                std::make_shared<google::StaticAccessToken>("tok"),
                                                throttle, Log::mail,
                                                [](double, std::stop_token) {}),
      gmail.base(), clock);
  // Whether the search returns or throws after the removal does not matter here, but an exception
  // leaving a thread's function would end the whole process, so it is swallowed.
  std::thread search([&] {
    try {
      (void)provider->serverSearch("plans", store);
    } catch (const std::exception&) {
    }
  });
  {
    std::unique_lock lock(m);
    changed.wait(lock, [&] { return fetching; });
  }
  // Must return while the search is still blocked. The flag that releases the search is set
  // afterwards, so a removal that waited for the search would hang here.
  connector->removeAccount(a.id);
  {
    std::lock_guard lock(m);
    removed = true;
    changed.notify_all();
  }
  // Joined before the check, so whatever the search was going to write has been tried by then.
  search.join();
  expectNothingOf(a.id, "once the search has ended");
}

TEST_F(AccountConnectorTest, Reconnecting) {
  const Account g = addGoogle("ana@corp.example");
  store.update<Account>(g.id, [](Account& a) {
    a.status = AccountStatus::needsSignIn;
    a.statusDetail = "expired";
  });
  nextSignIn = google("someone@else.example");
  // A token of its own for the wrong person: finding the original still saved shows that the
  // address is compared before the secret is replaced.
  nextSignIn.refreshToken = "other";
  LogCapture log;
  EXPECT_EQ(connectFailure([&] { connector->reconnect(g.id); }),
            "You signed in as someone@else.example. Sign in as ana@corp.example.");
  EXPECT_EQ(signIns.back()[2], "ana@corp.example");  // the login hint
  EXPECT_EQ(secrets->values["google.refresh." + g.id], "refresh-ana@corp.example");
  EXPECT_EQ(store.get<Account>(g.id)->status, AccountStatus::needsSignIn);
  nextSignIn = google("ana@corp.example");
  nextSignIn.refreshToken = "new";
  connector->reconnect(g.id);
  EXPECT_EQ(secrets->values["google.refresh." + g.id], "new");
  EXPECT_EQ(store.get<Account>(g.id)->status, AccountStatus::ok);
  EXPECT_FALSE(store.get<Account>(g.id)->statusDetail);

  const Account i = addICloud("me@icloud.com");
  // The record exists but its password is gone. Reconnecting an iCloud account uses the saved
  // password and asks for none, so without one it can just report that a password is needed.
  secrets->values.erase("icloud.password." + i.id);
  EXPECT_EQ(connectFailure([&] { connector->reconnect(i.id); }),
            "Needs sign-in: Enter the app-specific password again");
  secrets->values["icloud.password." + i.id] = "pw";
  connector->reconnect(i.id);
  EXPECT_EQ(checks.back()[1], "pw");
  EXPECT_EQ(connectFailure([&] { connector->reconnect("nobody"); }), "Account not found");
}

// An account whose record names its own IMAP server is checked there, never at iCloud's: signing
// in again, and adding the same address again.
TEST_F(AccountConnectorTest, EveryCheckGoesToTheAccountsOwnServer) {
  const Account i = addICloud("me@icloud.com");
  EXPECT_EQ(checkedAt.back(), (AccountConnector::MailServer{"imap.mail.me.com", 993}));
  store.update<Account>(i.id, [](Account& a) {
    a.imapHost = "mail.example.test";
    a.imapPort = 1993;
  });
  connector->reconnect(i.id);
  EXPECT_EQ(checkedAt.back(), (AccountConnector::MailServer{"mail.example.test", 1993}));
  (void)addICloud("me@icloud.com");
  EXPECT_EQ(checkedAt.back(), (AccountConnector::MailServer{"mail.example.test", 1993}));

  // The check that ships, against a real server named by the record.
  test::DovecotPeer peer;
  // icloudCheck is left unset, so the connector falls back to its built-in check, which logs in to
  // a real server. The trust setting lets it accept the test server's certificate.
  AccountConnector::Services services;
  services.secrets = secrets;
  services.calendars = &calendars;
  services.clock = &clock;
  services.mailTrust = peer.trust();
  AccountConnector shipped(store, registry, services);
  store.update<Account>(i.id, [&](Account& a) {
    a.email = test::kPeerUser;
    a.imapHost = "127.0.0.1";
    a.imapPort = static_cast<uint16_t>(peer.port());
    a.status = AccountStatus::needsSignIn;
  });
  secrets->values["icloud.password." + i.id] = test::kPeerPassword;
  // Removed so that the value read at the end must come from this reconnect. The fake check would
  // have put "user-" in front, so the plain name also shows that the built-in check ran.
  store.removeValue("imap.user:" + i.id);
  shipped.reconnect(i.id);
  EXPECT_EQ(store.get<Account>(i.id)->status, AccountStatus::ok);
  EXPECT_EQ(store.value("imap.user:" + i.id), test::kPeerUser);
}

TEST_F(AccountConnectorTest, ThisComputersCalendarsAreServedOnce) {
  ASSERT_TRUE(connector->requestEventKitAccess());
  const Account local = *store.get<Account>("local");
  // The local account has calendars but no mail, so the registry gives no mail provider for it.
  EXPECT_FALSE(registry.mail(local));
  EXPECT_EQ(registry.calendars(local).size(), 1u);

  const Account first = addICloud("one@icloud.com");
  const Account second = addICloud("two@icloud.com");
  // This computer's calendars belong to one account at a time, here the iCloud account added
  // first. If the second served them too, each event would appear twice.
  EXPECT_EQ(registry.calendars(first).size(), 1u);
  EXPECT_TRUE(registry.calendars(second).empty());
  EXPECT_TRUE(registry.mail(first));

  // Removing the first hands this computer's calendars to the second at once.
  connector->removeAccount(first.id);
  EXPECT_EQ(registry.calendars(second).size(), 1u);
  // Removing the last brings the local account back (access was granted).
  connector->removeAccount(second.id);
  ASSERT_TRUE(store.get<Account>("local"));
  EXPECT_EQ(registry.calendars(*store.get<Account>("local")).size(), 1u);

  const Account g = addGoogle("ana@corp.example");
  ASSERT_EQ(registry.calendars(g).size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<google::GoogleCalendarProvider>(registry.calendars(g)[0]));
  const auto gmail = std::dynamic_pointer_cast<google::GmailProvider>(registry.mail(g));
  ASSERT_TRUE(gmail);
  EXPECT_EQ(gmail->accountId(), g.id);
  // This account is never stored: the registry chooses providers from the record it is handed,
  // without looking it up.
  const Account demo("demo1", AccountKind::demo, "demo@example.com", "Demo", AccountColor::work,
                     AccountStatus::ok, Date{});
  EXPECT_TRUE(registry.mail(demo));
  EXPECT_EQ(registry.calendars(demo).size(), 1u);
}

}  // namespace
}  // namespace norl
