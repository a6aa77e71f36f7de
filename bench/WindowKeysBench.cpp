// The owner's keys on the real window, from the key press to the changed pixels, while agents
// call and a sync takes in new mail. The program itself (`norl`, beside this benchmark in the
// build tree's bin/, or NORL_BINARY) runs pinned to two cores (NORL_WINDOW_CPUS, "6,7") on an Xvfb
// of this benchmark's own with openbox as its window manager, Qt's software renderer drawing (no
// GPU). Its store holds 15,680 conversations, 3,920 of them in Your turn, in accounts that do
// not sync, and an IMAP account on a local Dovecot (its password in a private keyring).
//
// Keys go through the X server's test extension as a keyboard would send them; the damage
// extension tells when the window's pixels changed. A key's figure is the time from sending it
// to the first change of the window's pixels after it; before each key the window has been
// still for 60 ms, so the change is the key's. Beside it, the window's thread's own CPU time
// from the key until the window is still again (its schedstat), which is what the key cost the
// window's thread with software drawing. Keys: e (done: the next row comes up), j and k on the
// Mail list, and a place switch (2 to 1 or 3 and back, Today, Mail, Calendar).
//
// Arguments: 0 quiet; 1 with 16 agents calling (get_today, search_conversations, list_activity
// by turns, each on its own kept-alive connection with its own token, back to back); 2 beside a
// sync of NORL_WINDOW_SYNC (12,000) new messages delivered into the Dovecot inbox after the first
// sync, the keys beginning as the next sync pass logs in (up to a minute later); 3 both.
// NORL_WINDOW_KEYS (60) keys of each kind. NORL_WINDOW_TRACE names a file for each key's figures
// (beside the painted time and the CPU: how long the window's thread waited for a processor and
// ran until the paint). The program runs in a session of its own; NORL_WINDOW_GROUP_NICE sets that
// session's nice value against the machine's other work. Beside the keys: how busy the two cores
// were while they went, and the shares of the program, its window's thread and everything else
// the machine ran there.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../tests/support/LoopbackPorts.h"
#include "LargeMailbox.h"
#include "agents/server/AgentServer.h"
#include "core/models/Account.h"
#include "core/secrets/Keychain.h"
#include "core/store/NorlStore.h"
#include "core/util/MainQueue.h"
#include "providers/accounts/AccountSecretStoring.h"
#include "support/HttpAnswer.h"

extern char** environ;

namespace norl {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "alice@example.test";
constexpr const char* kPassword = "secret1";
constexpr int kConversations = 15'680;  // a quarter in Your turn: 3,920 rows
constexpr int kAgents = 16;

size_t fromEnv(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

std::string envText(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Starts argv in a process group of its own (a session of its own with `session`), its output to
// `log`, with `extra` added to this program's environment; `keep` (when not -1) is passed on as
// descriptor 3 (LISTEN_FDS).
pid_t spawn(const std::vector<std::string>& argv, const fs::path& log,
            const std::vector<std::string>& extra = {}, int keep = -1, bool session = false) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("LISTEN_")) continue;
    const std::string name(entry.substr(0, entry.find('=') + 1));
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.starts_with(name);
    if (!replaced) environment.emplace_back(entry);
  }
  for (const auto& x : extra) environment.push_back(x);
  if (keep >= 0) {
    posix_spawn_file_actions_adddup2(&actions, keep, 3);
    environment.emplace_back("LISTEN_FDS=1");
  }
  std::vector<char*> env;
  for (auto& e : environment) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session leads a process group of its own too, so the group is stopped alike.
  posix_spawnattr_setflags(&attr, session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

void stopGroup(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

bool runToEnd(const std::vector<std::string>& argv, const fs::path& log) {
  pid_t pid = spawn(argv, log);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Writes n plain messages into a Maildir folder's tmp/ and moves them into `sub` at once (as a
// delivery does), each from one of 97 senders.
void deliver(const fs::path& maildir, const std::string& sub, size_t n, size_t start) {
  std::mt19937 random(20261213 + static_cast<unsigned>(start));
  const char* words[] = {"meeting", "budget", "tomorrow", "report",  "lunch", "plan",   "review",
                         "draft",   "thanks", "please",   "numbers", "team",  "update", "call"};
  fs::create_directories(maildir / "tmp");
  fs::create_directories(maildir / sub);
  std::vector<std::string> names;
  for (size_t i = start; i < start + n; ++i) {
    std::string body;
    while (body.size() < 1500) {
      body += words[random() % 14];
      body += (random() % 12 == 0) ? "\r\n" : " ";
    }
    const std::string name =
        std::to_string(1700000000 + i) + ".M" + std::to_string(i) + ".windowbench";
    std::ofstream(maildir / "tmp" / name, std::ios::binary)
        << "From: Sender " << i % 97 << " <sender" << i % 97 << "@example.org>\r\nTo: " << kUser
        << "\r\nSubject: Question " << i << "\r\nDate: Thu, 17 Dec 2026 10:00:00 +0000"
        << "\r\nMessage-ID: <windowbench" << i << "@example.org>\r\n\r\n"
        << body << "\r\n";
    names.push_back(name);
  }
  for (const auto& name : names) fs::rename(maildir / "tmp" / name, maildir / sub / name);
  if (::getuid() == 0)
    std::system(("chown -R 65534:65534 '" + maildir.parent_path().string() + "'").c_str());
}

// The X side: keys through the test extension, the window's changes through damage.
class Display {
 public:
  explicit Display(const std::string& name) {
    conn_ = xcb_connect(name.c_str(), nullptr);
    if (xcb_connection_has_error(conn_)) throw std::runtime_error("no X connection");
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(conn_, &xcb_damage_id);
    if (!damage || !damage->present) throw std::runtime_error("no damage extension");
    damageEvent_ = damage->first_event + XCB_DAMAGE_NOTIFY;
    free(xcb_damage_query_version_reply(conn_, xcb_damage_query_version(conn_, 1, 1), nullptr));
    loadKeymap();
  }
  ~Display() { xcb_disconnect(conn_); }

  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
    free(r);
    return a;
  }

  // The largest top-level window of process `pid` (openbox lists them on the root).
  std::optional<xcb_window_t> windowOf(pid_t pid) {
    const xcb_atom_t list = atom("_NET_CLIENT_LIST"), wmPid = atom("_NET_WM_PID");
    auto* r = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, root_, list, XCB_ATOM_WINDOW, 0, 1024), nullptr);
    if (!r) return std::nullopt;
    const auto* windows = static_cast<xcb_window_t*>(xcb_get_property_value(r));
    const int count = xcb_get_property_value_length(r) / 4;
    std::optional<xcb_window_t> best;
    int bestArea = 0;
    for (int i = 0; i < count; ++i) {
      auto* p = xcb_get_property_reply(
          conn_, xcb_get_property(conn_, 0, windows[i], wmPid, XCB_ATOM_CARDINAL, 0, 1), nullptr);
      const bool mine =
          p && xcb_get_property_value_length(p) == 4 &&
          *static_cast<uint32_t*>(xcb_get_property_value(p)) == static_cast<uint32_t>(pid);
      free(p);
      if (!mine) continue;
      auto* g = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, windows[i]), nullptr);
      const int area = g ? g->width * g->height : 0;
      free(g);
      if (area > bestArea) {
        bestArea = area;
        best = windows[i];
      }
    }
    free(r);
    return best;
  }

  void watch(xcb_window_t window) {
    window_ = window;
    damage_ = xcb_generate_id(conn_);
    xcb_damage_create(conn_, damage_, window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    xcb_flush(conn_);
  }

  // Waits up to `limit` for the window's next change; its time, or nothing.
  std::optional<Clock::time_point> nextChange(Clock::duration limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
        const bool changed = (e->response_type & 0x7f) == damageEvent_;
        free(e);
        if (changed) {
          const auto at = Clock::now();
          xcb_damage_subtract(conn_, damage_, XCB_NONE, XCB_NONE);
          xcb_flush(conn_);
          return at;
        }
      }
      const auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) return std::nullopt;
      pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
      ::poll(&p, 1,
             static_cast<int>(
                 std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(left).count())));
    }
  }

  // Returns once the window has not changed for `still` (at most `limit`); false when it kept
  // changing.
  bool settle(Clock::duration still, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until)
      if (!nextChange(still)) return true;
    return false;
  }

  // Presses and lets go of the key that types `c`; the time it was sent.
  Clock::time_point press(char c) {
    const auto it = keycodes_.find(c);
    if (it == keycodes_.end()) throw std::runtime_error("no key for a character");
    const auto at = Clock::now();
    xcb_test_fake_input(conn_, XCB_KEY_PRESS, it->second, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(conn_, XCB_KEY_RELEASE, it->second, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(conn_);
    return at;
  }

 private:
  void loadKeymap() {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    const uint8_t first = setup->min_keycode;
    const uint8_t count = static_cast<uint8_t>(setup->max_keycode - first + 1);
    auto* r = xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, first, count),
                                             nullptr);
    if (!r) return;
    const auto* syms = xcb_get_keyboard_mapping_keysyms(r);
    for (int k = 0; k < count; ++k) {
      const xcb_keysym_t sym = syms[k * r->keysyms_per_keycode];
      // Latin letters and digits are their own keysyms.
      if ((sym >= 'a' && sym <= 'z') || (sym >= '0' && sym <= '9'))
        keycodes_.emplace(static_cast<char>(sym), static_cast<xcb_keycode_t>(first + k));
    }
    free(r);
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
  xcb_damage_damage_t damage_ = 0;
  uint8_t damageEvent_ = 0;
  std::map<char, xcb_keycode_t> keycodes_;
};

// What a thread of another process has had of the processor, from its schedstat: the time it ran
// and the time it was ready to run but waited for a processor.
struct ThreadTimes {
  Clock::duration ran{};
  Clock::duration waited{};
};
ThreadTimes threadTimes(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
  long long ran = 0;
  long long waited = 0;
  in >> ran >> waited;
  return {std::chrono::nanoseconds(ran), std::chrono::nanoseconds(waited)};
}
Clock::duration threadCpu(pid_t pid, pid_t tid) {
  return threadTimes(pid, tid).ran;
}

// The processor time of a whole process (its threads, those gone among them), from its stat.
Clock::duration processCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  long long ticks = 0;
  for (int n = 3; fields >> field && n <= 15; ++n)
    if (n == 14 || n == 15) ticks += std::stoll(field);
  return std::chrono::nanoseconds(ticks * (1'000'000'000LL / ::sysconf(_SC_CLK_TCK)));
}

// The cores of a list as taskset takes it ("6,7", "4-7").
std::vector<int> coresOf(const std::string& list) {
  std::vector<int> cores;
  std::istringstream in(list);
  for (std::string part; std::getline(in, part, ',');) {
    const size_t dash = part.find('-');
    const int first = std::stoi(part.substr(0, dash));
    const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
    for (int c = first; c <= last; ++c) cores.push_back(c);
  }
  return cores;
}

// How long the given cores have been busy (anything but idle and waiting for the disk), summed.
Clock::duration coresBusy(const std::vector<int>& cores) {
  std::ifstream in("/proc/stat");
  Clock::duration busy{};
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("cpu") || line.size() < 4 || !std::isdigit(line[3])) continue;
    std::istringstream fields(line.substr(3));
    int core = -1;
    fields >> core;
    if (std::find(cores.begin(), cores.end(), core) == cores.end()) continue;
    long long v[8] = {};
    for (long long& x : v) fields >> x;
    const long long ticks = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];  // not idle, not iowait
    busy += std::chrono::nanoseconds(ticks * (1'000'000'000LL / ::sysconf(_SC_CLK_TCK)));
  }
  return busy;
}

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// Sixteen agents, each on a kept-alive connection of its own, calling back to back.
class Agents {
 public:
  Agents(int port, std::vector<std::string> tokens) {
    for (int a = 0; a < static_cast<int>(tokens.size()); ++a)
      threads_.emplace_back(
          [this, port, a, token = tokens[static_cast<size_t>(a)]] { run(port, a, token); });
  }
  ~Agents() { stop(); }
  void stop() {
    running_ = false;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  std::vector<double> latencies() {
    std::lock_guard g(mutex_);
    return latencies_;
  }
  [[nodiscard]] size_t failures() const { return failures_; }

 private:
  void run(int port, int agent, const std::string& token) {
    const char* calls[] = {
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_today","arguments":{}}})",
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search_conversations","arguments":{"query":"numbers"}}})",
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_activity","arguments":{}}})",
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ++failures_;
      return;
    }
    std::string buf;
    std::vector<double> mine;
    for (int i = agent; running_; ++i) {
      const std::string body = calls[i % 3];
      const std::string request =
          "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body;
      const auto t0 = Clock::now();
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
        ++failures_;
        break;
      }
      const bench::HttpAnswer answer = bench::readHttpAnswer(fd, buf);
      if (buf.find("\"isError\":true", answer.body) < answer.end()) ++failures_;
      buf.erase(0, answer.end());
      mine.push_back(ms(Clock::now() - t0));
    }
    ::close(fd);
    std::lock_guard g(mutex_);
    latencies_.insert(latencies_.end(), mine.begin(), mine.end());
  }

  std::atomic<bool> running_{true};
  std::atomic<size_t> failures_{0};
  std::mutex mutex_;
  std::vector<double> latencies_;
  std::vector<std::thread> threads_;
};

// Everything the window runs beside: the folder, Xvfb, openbox, a keyring, Dovecot, and norl.
struct Bed {
  fs::path root;
  pid_t xvfb = -1, openbox = -1, bus = -1, keyring = -1, dovecot = -1, norl = -1;
  std::string display;
  int imapPort = 0;
  int agentPort = 0;
  std::vector<std::string> tokens;
  fs::path maildir;

  Bed() {
    std::string tmpl = (fs::temp_directory_path() / "norl-windowbench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("no folder");
    root = tmpl;
    ::chmod(root.c_str(), 0755);
    const std::string peers = std::string(NORL_SOURCE_DIR) + "/tests/peers/";
    startX();
    startKeyring(peers);
    startDovecot(peers);
    makeStore();
    startNorl();
  }
  ~Bed() {
    stopGroup(norl);
    stopGroup(dovecot);
    stopGroup(openbox);
    stopGroup(xvfb);
    if (keyring > 0) ::kill(keyring, SIGTERM);
    if (bus > 0) ::kill(bus, SIGTERM);
    if (!std::getenv("NORL_WINDOW_KEEP")) {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  }

  void startX() {
    // Two servers started at once may reach for the same display number: one then fails.
    for (int attempt = 0; attempt < 5 && display.empty(); ++attempt) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
      // The descriptor Xvfb writes its display number to.
      xvfb = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                    "+extension", "DAMAGE", "+extension", "XTEST"},
                   root / "xvfb.log", {}, fds[1]);
      ::close(fds[1]);
      char buf[32] = {};
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 10000) == 1 && ::read(fds[0], buf, sizeof buf - 1) > 0)
        display = ":" + std::string(buf, std::strcspn(buf, "\n"));
      ::close(fds[0]);
      // A number another server took meanwhile gives a display that takes no client.
      bool answers = false;
      for (int i = 0; i < 50 && !display.empty() && !answers; ++i) {
        xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
        answers = !xcb_connection_has_error(c);
        xcb_disconnect(c);
        if (!answers) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!answers) {
        display.clear();
        stopGroup(xvfb);
      }
    }
    if (display.empty()) throw std::runtime_error("Xvfb did not start");
    openbox = spawn({"openbox"}, root / "openbox.log", {"DISPLAY=" + display});
  }

  void startKeyring(const std::string& peers) {
    const fs::path out = root / "keyring.out";
    if (!runToEnd({"/bin/sh", "-c",
                   "sh '" + peers + "keyring.sh' '" + (root / "keyring").string() + "' > '" +
                       out.string() + "'"},
                  root / "keyring.log"))
      throw std::runtime_error("the keyring did not start");
    std::ifstream in(out);
    std::string address;
    std::getline(in, address);
    in >> bus >> keyring;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    accounts::KeychainSecrets().set(kPassword, Keychain::icloudPassword("imap"));
  }

  void startDovecot(const std::string& peers) {
    if (!runToEnd({"/bin/sh", peers + "test-ca.sh", root.string()}, root / "setup.log"))
      throw std::runtime_error("no certificate");
    maildir = root / "mail" / kUser / "Maildir";
    deliver(maildir, "cur", 200, 0);
    const norl::test::LoopbackListener listener;
    imapPort = listener.port();
    dovecot = spawn({"/bin/sh", peers + "dovecot.sh", root.string(), std::to_string(imapPort)},
                    root / "dovecot.out", {}, listener.fd());
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(root / "dovecot.log");
      std::string all((std::istreambuf_iterator<char>(in)), {});
      if (all.find("starting up for imap") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("Dovecot did not start");
  }

  // The IMAP logins Dovecot has seen: one a sync pass.
  size_t logins() const {
    std::ifstream in(root / "dovecot.log");
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find("Login: user=") != std::string::npos) ++n;
    return n;
  }

  void makeStore() {
    const fs::path folder = root / "data" / "Norl";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    ManualMainQueue queue(SystemClock::shared());
    NorlStore store((folder / NorlStore::defaultFileName).string(), queue);
    bench::fillLargeMailbox(store, SystemClock::shared(), kConversations);
    // Those accounts have no sign-in here: they wait for one rather than try the network.
    for (const Account& a : store.all<Account>())
      store.update<Account>(a.id, [](Account& x) { x.status = AccountStatus::needsSignIn; });
    Account imap("imap", AccountKind::icloud, kUser, "Mail", AccountColor::icloud,
                 AccountStatus::ok, std::chrono::system_clock::now());
    imap.imapHost = "127.0.0.1";
    imap.imapPort = static_cast<uint16_t>(imapPort);
    imap.smtpHost = "127.0.0.1";
    store.save(imap);
    store.setValue(std::string(kUser), "imap.user:imap");
    const norl::test::LoopbackListener free;
    agentPort = free.port();
    store.updateSettings([&](AppSettings& s) {
      s.onboardingDone = true;
      s.serverEnabled = true;
      s.serverPort = agentPort;
    });
    auto server = AgentServer::make(store, nullptr, std::make_shared<MemoryAgentSecrets>());
    for (int a = 0; a < kAgents; ++a)
      tokens.push_back(
          server->createAgent("Agent " + std::to_string(a), AgentClient::other, AgentLevel::read)
              .second);
  }

  void startNorl() {
    const fs::path exe = fs::read_symlink("/proc/self/exe").parent_path();
    const std::string binary =
        envText("NORL_BINARY", (exe.parent_path() / "bin" / "norl").string());
    const std::string cpus = envText("NORL_WINDOW_CPUS", "6,7");
    fs::create_directories(root / "home");
    fs::create_directories(root / "config");
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    // NORL_WINDOW_NICE starts it at that nice value (negative needs the right to): on a machine
    // shared with other work, so that work weighs on the two cores less.
    const std::string nice = envText("NORL_WINDOW_NICE", "0");
    norl = spawn({"nice", "-n", nice, "taskset", "-c", cpus, binary}, root / "norl.log",
                 {"DISPLAY=" + display, "XDG_DATA_HOME=" + (root / "data").string(),
                  "XDG_CONFIG_HOME=" + (root / "config").string(),
                  "SSL_CERT_FILE=" + (root / "ca.pem").string(), "QT_QPA_PLATFORM=xcb",
                  "QT_QUICK_BACKEND=software", "LIBGL_ALWAYS_SOFTWARE=1",
                  // Its own: a second program finds the first through this folder.
                  "XDG_RUNTIME_DIR=" + (root / "run").string()},
                 -1, true);
    if (norl <= 0) throw std::runtime_error("norl did not start");
    // In a session of its own, as a program started from the desktop is: the system shares a
    // core between sessions first, then among a session's threads by their nice values.
    // NORL_WINDOW_GROUP_NICE weighs the session against the machine's other work (below 0 needs
    // the right to), to tell the program's own delays from the other work's.
    if (const char* groupNice = std::getenv("NORL_WINDOW_GROUP_NICE"); groupNice && *groupNice) {
      std::ofstream group("/proc/" + std::to_string(norl) + "/autogroup");
      group << groupNice << std::flush;
      if (!group) throw std::runtime_error("the session's nice value was not taken");
    }
  }
};

struct Figures {
  std::map<std::string, std::vector<double>> painted, cpu, waited;
};

void BM_WindowKeys(benchmark::State& state) {
  const bool withAgents = state.range(0) & 1;
  const bool withSync = state.range(0) & 2;
  const size_t keys = fromEnv("NORL_WINDOW_KEYS", 60);
  Figures f;
  std::vector<double> agentCalls;
  size_t agentFailures = 0;
  double agentSeconds = 0;
  double coresBusyPct = 0, norlPct = 0, windowPct = 0, loadBegan = 0, loadEnded = 0;
  for (auto _ : state) {
    try {
      Bed bed;
      Display x(bed.display);
      std::optional<xcb_window_t> window;
      for (int i = 0; i < 600 && !window; ++i) {
        window = x.windowOf(bed.norl);
        if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // nice and taskset exec what they run, so the pid is norl's.
      if (!window) {
        state.SkipWithError("the window did not show");
        return;
      }
      x.watch(*window);
      // The first frames and the first sync of the small inbox.
      x.settle(std::chrono::milliseconds(1500), std::chrono::seconds(30));
      x.press('2');
      x.settle(std::chrono::milliseconds(500), std::chrono::seconds(10));
      x.press('j');
      x.settle(std::chrono::milliseconds(500), std::chrono::seconds(10));

      if (withSync) {
        // A first sync takes in only the newest messages; the next pass, a minute later, takes in
        // every new one. The keys begin as it logs in.
        const size_t logins = bed.logins();
        deliver(bed.maildir, "new", fromEnv("NORL_WINDOW_SYNC", 12000), 1000);
        for (int i = 0; i < 900 && bed.logins() == logins; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      std::unique_ptr<Agents> agents;
      if (withAgents) agents = std::make_unique<Agents>(bed.agentPort, bed.tokens);
      const auto began = Clock::now();
      // Who had the two cores while the keys went: the program (its window's thread apart) and
      // everything else the machine ran there.
      const std::vector<int> cores = coresOf(envText("NORL_WINDOW_CPUS", "6,7"));
      const Clock::duration busy0 = coresBusy(cores), norl0 = processCpu(bed.norl),
                            window0 = threadCpu(bed.norl, bed.norl);
      loadBegan = loadAverage();
      // NORL_WINDOW_TRACE: a file that gets one line a key (seconds since the keys began, kind,
      // painted ms, the window thread's CPU ms), to tell when in a run the slow keys come.
      std::ofstream trace;
      if (const char* path = std::getenv("NORL_WINDOW_TRACE")) trace.open(path);

      auto one = [&](const std::string& kind, char c) {
        x.settle(std::chrono::milliseconds(60), std::chrono::seconds(2));
        const auto cpu0 = threadCpu(bed.norl, bed.norl);
        const ThreadTimes before = threadTimes(bed.norl, bed.norl);
        const auto sent = x.press(c);
        const auto changed = x.nextChange(std::chrono::seconds(5));
        const ThreadTimes painted = threadTimes(bed.norl, bed.norl);
        x.settle(std::chrono::milliseconds(60), std::chrono::seconds(2));
        const auto cpu1 = threadCpu(bed.norl, bed.norl);
        if (!changed) return;  // nothing drawn: counted by its absence
        f.painted[kind].push_back(ms(*changed - sent));
        f.cpu[kind].push_back(ms(cpu1 - cpu0));
        // Until the paint: how long the window's thread waited for a processor, and ran.
        f.waited[kind].push_back(ms(painted.waited - before.waited));
        if (trace)
          trace << std::chrono::duration<double>(sent - began).count() << ' ' << kind << ' '
                << ms(*changed - sent) << ' ' << ms(cpu1 - cpu0) << ' '
                << ms(painted.waited - before.waited) << ' ' << ms(painted.ran - before.ran)
                << std::endl;
      };
      for (size_t i = 0; i < keys; ++i) {
        one("j", 'j');
        one("j", 'j');
        one("k", 'k');
        one("e", 'e');
        if (i % 2 == 0) {
          one("place", i % 4 == 0 ? '1' : '3');
          one("place", '2');
        }
      }
      agentSeconds = std::chrono::duration<double>(Clock::now() - began).count();
      const double span = agentSeconds * 1000 * static_cast<double>(cores.size());
      coresBusyPct = 100 * ms(coresBusy(cores) - busy0) / span;
      norlPct = 100 * ms(processCpu(bed.norl) - norl0) / span;
      windowPct = 100 * ms(threadCpu(bed.norl, bed.norl) - window0) / span;
      loadEnded = loadAverage();
      if (agents) {
        agents->stop();
        agentCalls = agents->latencies();
        agentFailures = agents->failures();
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  for (const auto& [kind, v] : f.painted) {
    state.counters[kind + "_p50_ms"] = percentile(v, 0.5);
    state.counters[kind + "_p99_ms"] = percentile(v, 0.99);
    state.counters[kind + "_cpu_p50_ms"] = percentile(f.cpu[kind], 0.5);
    state.counters[kind + "_cpu_p99_ms"] = percentile(f.cpu[kind], 0.99);
    state.counters[kind + "_waited_p99_ms"] = percentile(f.waited[kind], 0.99);
    state.counters[kind + "_n"] = static_cast<double>(v.size());
  }
  // Shares of the two cores over the keys (100 is both cores whole): busy at all, the program's,
  // its window's thread's, and the rest of the machine's there.
  state.counters["cores_busy_pct"] = coresBusyPct;
  state.counters["norl_pct"] = norlPct;
  state.counters["window_pct"] = windowPct;
  state.counters["others_pct"] = std::max(0.0, coresBusyPct - norlPct);
  state.counters["load_began"] = loadBegan;
  state.counters["load_ended"] = loadEnded;
  if (withAgents) {
    state.counters["agent_calls"] = static_cast<double>(agentCalls.size());
    state.counters["agent_calls_per_s"] = static_cast<double>(agentCalls.size()) / agentSeconds;
    state.counters["agent_p50_ms"] = percentile(agentCalls, 0.5);
    state.counters["agent_p99_ms"] = percentile(agentCalls, 0.99);
    state.counters["agent_max_ms"] = percentile(agentCalls, 1.0);
    state.counters["agent_failures"] = static_cast<double>(agentFailures);
  }
}
BENCHMARK(BM_WindowKeys)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norl
