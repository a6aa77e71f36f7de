#pragma once

// Real mail servers for tests, each started on a loopback port of its own with a throw-away folder
// and a certificate from a test authority made for the run, and stopped by its process id. The
// test binds the port itself and hands the listening socket to the server, so no test running
// beside it can take the port in between.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "providers/imap/IMAPClient.h"
#include "providers/imap/NetSocket.h"
#include "providers/support/TempDir.h"
#include "support/LoopbackPorts.h"

namespace norl::test {

// A child process in its own process group, stopped with the group when the value goes. A
// listener, when given, is the child's descriptor 3, announced the systemd way (LISTEN_FDS=1).
class PeerProcess {
 public:
  PeerProcess(const std::vector<std::string>& argv, const std::filesystem::path& logFile,
              const LoopbackListener* listener = nullptr);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  void stop();
  [[nodiscard]] bool running();
  // Sends the signal to the child alone.
  void signal(int number) const;

 private:
  pid_t pid_ = -1;
};

// Waits until the peer has written a line holding `text` to its log, and gives that line; nothing
// when the peer ended first. The limit only stops a hung test.
std::optional<std::string> waitForLogLine(PeerProcess& peer, const std::filesystem::path& log,
                                          const std::string& text, double limitSeconds = 300);

// A folder holding ca.pem (the authority to trust) and cert.pem/key.pem (a server's, for
// 127.0.0.1 and localhost).
class TestCertificates {
 public:
  TestCertificates();
  // One set for the whole test program, made when first asked for: making one costs several
  // programs run, and no peer needs an authority of its own. Test programs of one build share the
  // set for a day, each from a copy of its own.
  [[nodiscard]] static const TestCertificates& shared();
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
  [[nodiscard]] imap::TLSTrust trust() const { return {(dir() / "ca.pem").string()}; }

 private:
  // A copy of the set kept in the folder, made there first when it holds none from the last day.
  explicit TestCertificates(const std::filesystem::path& kept);
  void make() const;
  TempDir dir_;
};

inline constexpr const char* kPeerUser = "alice@example.test";
inline constexpr const char* kPeerPassword = "secret1";

// How a server lays out the owner's mailboxes.
struct MailboxLayout {
  // Every mailbox under the inbox (prefix "INBOX.", separator "."), with no special-use flags.
  bool underInbox = false;
  // The mailboxes made there at login (the default set when empty).
  std::string made;
};

// Dovecot with implicit TLS; its one user alice@example.test / secret1. capabilities, when not
// empty, replaces the announced capability list (to take MOVE or UIDPLUS away); settings are
// more lines of its configuration (a server's limits). A peer that goes with its server running
// leaves that server, emptied, to the next peer of the same kind the test program makes: starting
// a server costs more than most tests.
class DovecotPeer {
 public:
  explicit DovecotPeer(std::string capabilities = "", std::string settings = "",
                       MailboxLayout layout = {});
  ~DovecotPeer();

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] imap::TLSTrust trust() const { return certs_.trust(); }
  [[nodiscard]] const std::filesystem::path& dir() const;
  // A connected client, greeting read, not logged in.
  [[nodiscard]] std::unique_ptr<imap::IMAPClient> connect() const;
  // A connected client logged in as the one user.
  [[nodiscard]] std::unique_ptr<imap::IMAPClient> login() const;
  // Stores a message in the mailbox with the flags (over IMAP, as another client would).
  // internalDate, when given, is IMAP's date-time text ("01-Jan-2020 10:00:00 +0000").
  void append(const std::string& mailbox, const std::string& message,
              const std::vector<std::string>& flags = {},
              const std::string& internalDate = "") const;
  // Another user of the server, with mail of its own (Dovecot reads its users again as they
  // change, so the running server knows it at once).
  void addUser(const std::string& name, const std::string& password) const;
  // Runs doveadm against this server's configuration; gives its output.
  std::string doveadm(const std::vector<std::string>& args) const;
  // Stops the server; its port stays held, refusing connections, until start() runs it again
  // with the same mail.
  void stop();
  void start();

  // The server: its folder, port and process (the peers' own business).
  struct Server;

 private:
  [[nodiscard]] std::string kind() const;
  const TestCertificates& certs_ = TestCertificates::shared();
  std::string capabilities_;
  std::string settings_;
  MailboxLayout layout_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

// An SMTP submission server (STARTTLS before AUTH PLAIN or LOGIN, the one user) that writes each
// message it takes to N.eml with its envelope in N.json under received().
class SMTPPeer {
 public:
  SMTPPeer();
  ~SMTPPeer();
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] imap::TLSTrust trust() const { return certs_.trust(); }
  [[nodiscard]] std::filesystem::path received() const { return dir_.path() / "out"; }
  // The n-th message taken (from 1) and its envelope as JSON text.
  [[nodiscard]] std::string message(int n) const;
  [[nodiscard]] std::string envelope(int n) const;

 private:
  const TestCertificates& certs_ = TestCertificates::shared();
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

// A short RFC 5322 message.
std::string testMessage(const std::string& subject, const std::string& body,
                        const std::string& from = "bob@example.test",
                        const std::string& extraHeaders = "");

}  // namespace norl::test
