#include "providers/imap/support/MailPeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "providers/imap/NWByteStream.h"

extern char** environ;

namespace norl::test {
namespace fs = std::filesystem;

namespace {
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binds the port again, waiting while a connection the server left keeps it taken.
std::unique_ptr<LoopbackListener> holdAgain(int port, bool wait) {
  for (int tries = 0;; ++tries) {
    try {
      return std::make_unique<LoopbackListener>(port, LoopbackListener::Mode::boundOnly);
    } catch (const std::runtime_error&) {
      if (!wait) return nullptr;
      if (tries == 1000) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace

PeerProcess::PeerProcess(const std::vector<std::string>& argv, const fs::path& logFile,
                         const LoopbackListener* listener) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 7) != "LISTEN_") environment.emplace_back(*e);
  if (listener) {
    // Also when the socket already is descriptor 3: dup2 onto itself clears close-on-exec.
    posix_spawn_file_actions_adddup2(&actions, listener->fd(), 3);
    environment.emplace_back("LISTEN_FDS=1");
  }
  std::vector<char*> env;
  for (auto& e : environment) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

PeerProcess::~PeerProcess() {
  stop();
}

void PeerProcess::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

bool PeerProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void PeerProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Helpers of the group that outlived their leader.
}

std::optional<std::string> waitForLogLine(PeerProcess& peer, const fs::path& log,
                                          const std::string& text, double limitSeconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limitSeconds);
  for (;;) {
    // Read before asking whether the peer still runs, so a line written just before its end counts.
    const bool running = peer.running();
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) return line;
    if (!running || std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TestCertificates::TestCertificates() {
  make();
}

void TestCertificates::make() const {
  runCapture(
      {"/bin/sh", (sourceDir() / "tests" / "peers" / "test-ca.sh").string(), dir().string()});
}

TestCertificates::TestCertificates(const fs::path& kept) {
  // The certificates last two days; a set younger than one serves every test run meanwhile.
  std::error_code error;
  const auto made = fs::last_write_time(kept / "ca.pem", error);
  if (!error && fs::exists(kept / "other-key.pem") &&
      fs::file_time_type::clock::now() - made < std::chrono::hours(24)) {
    fs::copy(kept, dir(), fs::copy_options::recursive | fs::copy_options::overwrite_existing,
             error);
    // Unless a new set took the old one's place meanwhile, which would leave a mixed copy.
    if (!error && fs::last_write_time(kept / "ca.pem", error) == made && !error &&
        readFile(kept / "ca.pem") == readFile(dir() / "ca.pem"))
      return;
  }
  make();
  // Put in place whole or not at all: other test programs may be reading the folder.
  const fs::path staging = kept.string() + "." + std::to_string(::getpid());
  fs::remove_all(staging, error);
  fs::copy(dir(), staging, fs::copy_options::recursive, error);
  if (error) return;
  const fs::path old = staging.string() + ".old";
  fs::rename(kept, old, error);
  fs::rename(staging, kept, error);
  fs::remove_all(old, error);
  fs::remove_all(staging, error);
}

const TestCertificates& TestCertificates::shared() {
#ifdef NORL_BINARY_DIR
  static const TestCertificates certificates(fs::path(NORL_BINARY_DIR) / "test-certificates");
#else
  static const TestCertificates certificates;
#endif
  return certificates;
}

struct DovecotPeer::Server {
  std::string kind;
  TempDir dir;
  int port = 0;
  std::unique_ptr<LoopbackListener> held;  // while no process serves the port
  std::unique_ptr<PeerProcess> process;

  // Leaves the running server as a new one would be: no session open (each login its log names
  // has ended), the mail and any other user gone, and a log of its own. False when it cannot.
  bool empty();
};

namespace {

size_t occurrences(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Waits until the condition holds, looking again every few milliseconds; false when the limit
// passed first.
template <class Condition>
bool waitUntil(Condition&& holds, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

constexpr const char* kUsers = "alice@example.test:{PLAIN}secret1::::::\n";

// Servers whose peers went, by kind, for the next peer of that kind; stopped when the program
// ends.
std::mutex idleMutex;
std::multimap<std::string, std::unique_ptr<DovecotPeer::Server>>& idleServers() {
  static std::multimap<std::string, std::unique_ptr<DovecotPeer::Server>> servers;
  return servers;
}
constexpr size_t kMostIdle = 4;

}  // namespace

bool DovecotPeer::Server::empty() {
  if (!process || !process->running()) return false;
  const fs::path log = dir.path() / "dovecot.log";
  const bool ended = waitUntil(
      [&] {
        const std::string text = readFile(log);
        return occurrences(text, "imap-login: Info: Login: ") ==
               occurrences(text, ">: Info: Disconnected");
      },
      std::chrono::seconds(2));
  // A failed login makes the server slow to answer the same address for a while.
  if (!ended || readFile(log).find("auth failed") != std::string::npos) return false;
  std::error_code error;
  fs::remove_all(dir.path() / "mail", error);
  if (error) return false;
  fs::create_directory(dir.path() / "mail", error);
  if (error) return false;
  if (::getuid() == 0 && ::chown((dir.path() / "mail").c_str(), 65534, 65534) != 0) return false;
  if (readFile(dir.path() / "users") != kUsers) {
    std::ofstream users(dir.path() / "users", std::ios::trunc);
    users << kUsers;
  }
  // Dovecot opens its log again when told, making the file anew.
  fs::rename(log, dir.path() / "dovecot.old.log", error);
  if (error) return false;
  process->signal(SIGUSR1);
  return waitUntil([&] { return fs::exists(log); });
}

std::string DovecotPeer::kind() const {
  return capabilities_ + '\n' + settings_ + '\n' + (layout_.underInbox ? "under inbox " : "") +
         layout_.made;
}

DovecotPeer::DovecotPeer(std::string capabilities, std::string settings, MailboxLayout layout)
    : capabilities_(std::move(capabilities)),
      settings_(std::move(settings)),
      layout_(std::move(layout)) {
  {
    std::lock_guard lock(idleMutex);
    auto& idle = idleServers();
    if (const auto found = idle.find(kind()); found != idle.end()) {
      server_ = std::move(found->second);
      idle.erase(found);
    }
  }
  if (server_ && server_->process && server_->process->running()) {
    port_ = server_->port;
    return;
  }
  server_ = std::make_unique<Server>();
  server_->kind = kind();
  fs::copy_file(certs_.dir() / "cert.pem", dir() / "cert.pem");
  fs::copy_file(certs_.dir() / "key.pem", dir() / "key.pem");
  server_->held = std::make_unique<LoopbackListener>(LoopbackListener::Mode::listening, true);
  port_ = server_->port = server_->held->port();
  start();
}

const fs::path& DovecotPeer::dir() const {
  return server_->dir.path();
}

void DovecotPeer::start() {
  Server& s = *server_;
  if (s.process && s.process->running()) return;
  // The old log holds the line the wait looks for.
  std::error_code ignored;
  fs::rename(dir() / "dovecot.log", dir() / "dovecot.old.log", ignored);
  if (!s.held) s.held = holdAgain(port_, true);
  s.held->listen();
  std::vector<std::string> argv{
      "/bin/sh",      (sourceDir() / "tests" / "peers" / "dovecot.sh").string(),
      dir().string(), std::to_string(port_),
      capabilities_,  settings_};
  if (layout_.underInbox) {
    argv.emplace_back("inbox-prefix");
    if (!layout_.made.empty()) argv.push_back(layout_.made);
  }
  s.process = std::make_unique<PeerProcess>(argv, dir() / "peer.log", s.held.get());
  s.held.reset();
  if (!waitForLogLine(*s.process, dir() / "dovecot.log", ") starting up for imap"))
    throw std::runtime_error("Dovecot did not start: " + readFile(dir() / "peer.log"));
}

void DovecotPeer::stop() {
  server_->process->stop();
  // Held so no other test takes the port, and bound only, so connections are refused. A client
  // still connected keeps the port taken until it notices; start() waits for it then.
  server_->held = holdAgain(port_, false);
}

DovecotPeer::~DovecotPeer() {
  if (!server_) return;
  if (server_->empty()) {
    std::lock_guard lock(idleMutex);
    auto& idle = idleServers();
    if (idle.size() < kMostIdle) {
      idle.emplace(server_->kind, std::move(server_));
      return;
    }
  }
  if (server_->process) server_->process->stop();
}

std::unique_ptr<imap::IMAPClient> DovecotPeer::connect() const {
  return imap::IMAPClient::connect("127.0.0.1", static_cast<uint16_t>(port_), trust());
}

std::unique_ptr<imap::IMAPClient> DovecotPeer::login() const {
  auto client = connect();
  client->login(kPeerUser, kPeerPassword);
  return client;
}

void DovecotPeer::append(const std::string& mailbox, const std::string& message,
                         const std::vector<std::string>& flags,
                         const std::string& internalDate) const {
  auto client = login();
  if (internalDate.empty()) {
    (void)client->append(mailbox, flags, message);
  } else {
    std::string list;
    for (const auto& f : flags) list += (list.empty() ? "" : " ") + f;
    client->command({imap::IMAPArg::raw("APPEND"), imap::IMAPClient::astring(mailbox),
                     imap::IMAPArg::raw("(" + list + ")"),
                     imap::IMAPArg::raw("\"" + internalDate + "\""),
                     imap::IMAPArg::literal(message)});
  }
  client->logout();
}

void DovecotPeer::addUser(const std::string& name, const std::string& password) const {
  {
    std::ofstream users(dir() / "users", std::ios::app);
    users << name << ":{PLAIN}" << password << "::::::\n";
  }
  // Dovecot looks at the file at most once a second: a server that answered a moment ago may not
  // know the user yet.
  const bool known = waitUntil([&] {
    try {
      (void)doveadm({"user", name});
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  });
  if (!known) throw std::runtime_error("Dovecot does not know the new user " + name);
}

std::string DovecotPeer::doveadm(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"/usr/bin/doveadm", "-c", (dir() / "dovecot.conf").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCapture(argv);
}

SMTPPeer::SMTPPeer() {
  const LoopbackListener listener;
  port_ = listener.port();
  process_ = std::make_unique<PeerProcess>(
      std::vector<std::string>{"/usr/bin/python3",
                               (sourceDir() / "tests" / "peers" / "smtp-server.py").string(),
                               std::to_string(port_), (certs_.dir() / "cert.pem").string(),
                               (certs_.dir() / "key.pem").string(), received().string()},
      dir_.path() / "peer.log", &listener);
  if (!waitForLogLine(*process_, dir_.path() / "peer.log", "listening"))
    throw std::runtime_error("the SMTP server did not start: " +
                             readFile(dir_.path() / "peer.log"));
}

SMTPPeer::~SMTPPeer() {
  process_->stop();
}

std::string SMTPPeer::message(int n) const {
  return readFile(received() / (std::to_string(n) + ".eml"));
}
std::string SMTPPeer::envelope(int n) const {
  return readFile(received() / (std::to_string(n) + ".json"));
}

std::string testMessage(const std::string& subject, const std::string& body,
                        const std::string& from, const std::string& extraHeaders) {
  return "From: " + from + "\r\nTo: alice@example.test\r\nSubject: " + subject +
         "\r\nDate: Mon, 7 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" +
         std::to_string(std::hash<std::string>{}(subject + body)) + "@example.test>\r\n" +
         extraHeaders + "\r\n" + body + "\r\n";
}

}  // namespace norl::test
