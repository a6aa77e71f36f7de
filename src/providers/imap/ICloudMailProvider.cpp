/*
 * Runs each IMAP conversation of an account from connection to logout. `session` takes the
 * account's lock, has `open` connect, log in and resolve the mailboxes, passes the result to the
 * caller's `body`, then logs out; on a failure it closes the stream instead. While a `Held`
 * exists, calls from the thread that made it go through `inKept`, which reuses one connection in
 * `kept_` under the lock `Held` already took. IMAP errors caught on these paths leave as
 * ProviderError by way of `mapIMAP`.
 */
#include "providers/imap/ICloudMailProvider.h"

#include "core/secrets/Keychain.h"
#include "core/store/NorlStore.h"
#include "core/util/Log.h"
#include "providers/imap/NWByteStream.h"
#include "providers/mime/TextRules.h"

namespace norl::imap {

// Remembers one mailbox, so selecting INBOX, Archive, INBOX sends three SELECTs. A repeated call
// answers with the info of the earlier SELECT, so its counts are as old as that; reset `selected`
// to ask the server again.
IMAPSelectInfo ICloudMailProvider::Session::select(const std::string& mailbox) {
  if (selected && selected->first == mailbox) return selected->second;
  IMAPSelectInfo info = client.select(mailbox);
  selected = std::pair{mailbox, info};
  return info;
}

ICloudMailProvider::ICloudMailProvider(std::string accountId,
                                       std::shared_ptr<smtp::MailSubmitting> smtp,
                                       Password password, Connect connect, const Clock& clock)
    : accountId_(std::move(accountId)),
      smtp_(std::move(smtp)),
      password_(std::move(password)),
      connect_(std::move(connect)),
      clock_(clock) {
  // Reads the member, as the parameter was moved from above. The lambda is called at each `open`,
  // so a password replaced in the Keychain is used from the next connection on.
  if (!password_)
    password_ = [id = accountId_] { return Keychain::shared().get(Keychain::icloudPassword(id)); };
  if (!connect_) connect_ = defaultConnection();
}

ICloudMailProvider::Connect ICloudMailProvider::defaultConnection(std::string host, uint16_t port,
                                                                  TLSTrust trust) {
  return [host = std::move(host), port, trust = std::move(trust)](std::stop_token stop) {
    return IMAPClient::connect(host, port, trust, std::move(stop));
  };
}

ProviderError ICloudMailProvider::mapIMAP(const IMAPError& error) {
  switch (error.code()) {
    case IMAPError::Case::authenticationFailed:
      return ProviderError::needsSignIn("iCloud did not accept the app-specific password");
    case IMAPError::Case::closed:
      return ProviderError::offline("The iCloud mail server closed the connection");
    default:
      break;
  }
  // A session the server ended, an answer too slow, or a refusal the server marks as passing
  // (RFC 5530): the same command may succeed later.
  const std::string text = mime::detail::upper(error.message());
  // Matched on upper-cased text, so the server's letter case does not matter. A NO with the code
  // INUSE gives failedForNow; a BAD gives failed whatever its text.
  const bool passing =
      (error.code() == IMAPError::Case::no &&
       (text.starts_with("THE SERVER ENDED THE SESSION") ||
        text.starts_with("THE SERVER CLOSED THE CONNECTION") || error.hasCode("UNAVAILABLE") ||
        error.hasCode("INUSE") || error.hasCode("SERVERBUG"))) ||
      (error.code() == IMAPError::Case::protocolError &&
       text.find("TOO SLOWLY") != std::string::npos);
  return passing ? ProviderError::failedForNow(error.what()) : ProviderError::failed(error.what());
}

std::vector<std::string> ICloudMailProvider::usernames(
    const std::string& email, const std::optional<std::string>& preferred) {
  std::string local;
  size_t pos = 0;
  // Takes the first non-empty piece between @ signs: "@anna@x" skips the empty piece at 0 and
  // gives "anna". With no such piece, the whole input stands in for the local part.
  while (pos <= email.size()) {
    const size_t at = std::min(email.find('@', pos), email.size());
    if (at > pos) {
      local = email.substr(pos, at - pos);
      break;
    }
    pos = at + 1;
  }
  if (local.empty()) local = email;
  // The whole address before its local part: on a server with several domains the bare local
  // part may be another user, who must never be offered the owner's password first.
  std::vector<std::string> names{email, local};
  if (preferred) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == *preferred) {
        std::string first = names[i];
        names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
        names.insert(names.begin(), first);
        break;
      }
    }
  }
  return names;
}

std::string ICloudMailProvider::login(IMAPClient& client, const std::string& email,
                                      const std::string& password,
                                      const std::optional<std::string>& preferred) {
  IMAPError last = IMAPError::authenticationFailed("no username");
  for (const std::string& name : usernames(email, preferred)) {
    try {
      client.login(name, password);
      return name;
    } catch (const IMAPError& e) {
      // Only a rejected login moves on to the next name. A lost link or other failure says nothing
      // about the name, so it ends the attempt at once.
      if (e.code() != IMAPError::Case::authenticationFailed) throw;
      last = e;
    }
  }
  Log::mail.error("iCloud IMAP login failed for %{private}s: %{public}s", email, last.what());
  throw last;
}

std::string ICloudMailProvider::checkLogin(const std::string& email, const std::string& password,
                                           const Connect& connect) {
  std::unique_ptr<IMAPClient> client;
  try {
    // The empty stop token means nothing can interrupt this connection attempt.
    client = connect({});
  } catch (const IMAPError& e) {
    throw mapIMAP(e);
  }
  std::string user;
  try {
    user = login(*client, email, password, std::nullopt);
  } catch (const IMAPError& e) {
    client->stream().close();
    throw mapIMAP(e);
  } catch (...) {
    client->stream().close();
    throw;
  }
  client->logout();
  return user;
}

// Checks the account, the password and the stop before connecting, so those failures leave no
// connection to close. After connecting, every failure closes the stream here; on success the
// caller owns the client and must end it.
ICloudMailProvider::Opened ICloudMailProvider::open(NorlStore& store, std::stop_token stop) {
  const auto account = store.get<Account>(accountId_);
  if (!account) {
    Log::mail.error("iCloud provider has no account %{public}s", accountId_);
    throw ProviderError::failed("Account not found");
  }
  const auto password = password_();
  if (!password || password->empty()) {
    Log::mail.error("No iCloud password in the Keychain for %{public}s", accountId_);
    throw ProviderError::needsSignIn("No saved iCloud password");
  }
  std::unique_ptr<IMAPClient> client;
  // A stop that came first (a quit) opens nothing.
  if (stop.stop_requested())
    throw ProviderError::offline("Stopped before connecting to the iCloud mail server");
  try {
    client = connect_(stop);
  } catch (const IMAPError& e) {
    throw mapIMAP(e);
  }
  // Set before the login, so that the login's own time-outs count in this clock too.
  if (sessionClock) client->now = [clock = sessionClock] { return clock->now(); };
  client->stopOn(stop);
  try {
    const std::string userKey = "imap.user:" + accountId_;
    const std::string user = login(*client, account->email, *password, store.value(userKey));
    // The accepted name is tried first next time, sparing a server that takes only the local part
    // a rejected login at each connection.
    store.setValue(user, userKey);
    // Must come before the IDLE and NAMESPACE checks below, which read this list.
    if (client->capabilities().empty()) (void)client->capability();
    // Asked to count changes, the server says in each SELECT where its count stands: the mark a
    // waiting change is sent over.
    if (countsChanges(*client)) {
      try {
        (void)client->command("ENABLE CONDSTORE");
      } catch (const IMAPError& e) {
        // A NO or BAD leaves the connection usable, so the session goes on without the feature;
        // other errors end it.
        if (e.code() != IMAPError::Case::no && e.code() != IMAPError::Case::bad) throw;
        Log::mail.info("IMAP ENABLE CONDSTORE refused: %{public}s", e.message());
      }
    }
    if (client->capabilities().count("IDLE"))
      std::call_once(idleNoted_, [] {
        Log::mail.info("iCloud IMAP offers IDLE; Norl polls every minute instead");
      });
    auto boxes = IMAPMailboxes::resolve(client->list(), [&]() -> std::optional<IMAPNamespace> {
      std::lock_guard lock(namespaceLock_);
      if (personal_) return *personal_;
      if (!client->capabilities().count("NAMESPACE")) return std::nullopt;
      try {
        personal_ = client->personalNamespace();
      } catch (const IMAPError& e) {
        if (e.code() != IMAPError::Case::no && e.code() != IMAPError::Case::bad) throw;
        Log::mail.info("IMAP NAMESPACE refused: %{public}s", e.message());
        // Records the refusal as a set outer optional holding an empty inner one, so later
        // sessions do not ask again. An unset outer one means not asked yet.
        personal_.emplace();
      }
      return *personal_;
    });
    return {std::move(client), *account, std::move(boxes)};
  } catch (const IMAPError& e) {
    client->stream().close();
    Log::mail.error("iCloud IMAP error: %{public}s", e.what());
    throw mapIMAP(e);
  } catch (...) {
    client->stream().close();
    throw;
  }
}

void ICloudMailProvider::session(NorlStore& store,
                                 const std::function<void(Session&, const Account&)>& body,
                                 std::stop_token stop) {
  // Needs no lock: only this thread ever stores its own id here, so a match means it holds the
  // session and already owns `mutex_`.
  if (heldBy_.load() == std::this_thread::get_id()) {
    inKept(store, body, stop);
    return;
  }
  mutex_.lock();
  // Declared before `opened`, so it is destroyed after it: the client is gone before the next
  // session gets the lock.
  struct Unlock {
    AsyncMutex& m;
    ~Unlock() { m.unlock(); }
  } unlock{mutex_};

  // Outside the try, as `open` closes its own connection and maps its own errors.
  Opened opened = open(store, stop);
  try {
    Session s{*opened.client, opened.boxes, std::nullopt};
    body(s, opened.account);
  } catch (const IMAPError& e) {
    opened.client->stream().close();
    Log::mail.error("iCloud IMAP error: %{public}s", e.what());
    throw mapIMAP(e);
  } catch (...) {
    opened.client->stream().close();
    throw;
  }
  opened.client->logout();
}

void ICloudMailProvider::Kept::drop() {
  // The session goes first because it refers to the client that `opened` owns. `grouped` outlives
  // the connection.
  session.reset();
  if (opened) opened->client->stream().close();
  opened.reset();
}

void ICloudMailProvider::inKept(NorlStore& store,
                                const std::function<void(Session&, const Account&)>& body,
                                std::stop_token stop) {
  Kept& k = *kept_;
  // If `open` throws, both optionals stay empty and the next call tries again.
  if (!k.opened || k.opened->client->ended()) {
    k.drop();
    k.opened.emplace(open(store, stop));
    k.session.emplace(Session{*k.opened->client, k.opened->boxes, std::nullopt});
  } else if (stop.stop_possible()) {
    // The connection kept from an earlier call stops with this one's stop.
    k.opened->client->stopOn(stop);
  }
  try {
    body(*k.session, k.opened->account);
  } catch (const IMAPError& e) {
    Log::mail.error("iCloud IMAP error: %{public}s", e.what());
    // A refusal leaves the connection as good as it was; anything else may not have.
    if ((e.code() == IMAPError::Case::no || e.code() == IMAPError::Case::bad) &&
        !k.opened->client->ended())
      k.session->selected.reset();
    else
      k.drop();
    throw mapIMAP(e);
  } catch (...) {
    k.drop();
    throw;
  }
}

class ICloudMailProvider::Held final : public MailProvider::HeldSession {
 public:
  // `kept_` must exist before `heldBy_` names this thread, since `inKept` dereferences it
  // unchecked. Sessions from any other thread wait for the lock until this object goes.
  explicit Held(ICloudMailProvider& provider) : p_(provider) {
    p_.mutex_.lock();
    p_.kept_ = std::make_unique<Kept>();
    p_.heldBy_.store(std::this_thread::get_id());
  }
  // Undoes the constructor with the unlock last, so the next holder cannot set `heldBy_` or
  // `kept_` while they are still being cleared here.
  ~Held() override {
    p_.heldBy_.store(std::thread::id{});
    if (p_.kept_->opened) p_.kept_->opened->client->logout();
    p_.kept_.reset();
    p_.mutex_.unlock();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  ICloudMailProvider& p_;
};

// Waits for the lock but connects nothing; the first session opened does that. The provider must
// outlive the returned object.
std::unique_ptr<MailProvider::HeldSession> ICloudMailProvider::holdSession(NorlStore&) {
  return std::make_unique<Held>(*this);
}

// FROM with "anna" gives FROM "anna" UNDELETED; with "Zoë" the value is a literal and CHARSET
// UTF-8 goes in front, where SEARCH requires it. `key` is sent raw, so it must never carry text
// from the owner or a server.
std::vector<IMAPArg> searchCriteria(const std::string& key, const std::string& value) {
  IMAPArg v = IMAPClient::astring(value);
  // A message flagged \Deleted is on its way out (a move on a server without MOVE leaves it so).
  if (v.kind == IMAPArg::Kind::literal)
    return {IMAPArg::raw("CHARSET UTF-8 " + key), std::move(v), IMAPArg::raw("UNDELETED")};
  return {IMAPArg::raw(key), std::move(v), IMAPArg::raw("UNDELETED")};
}

}  // namespace norl::imap
